#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/.

The seeds are committed; run this again only to change them. The PEM and TLS
seeds come from a throwaway self-signed certificate made with the openssl
command in a temporary directory, and from a real TLS server (Python's ssl
module over memory buffers, no network) answering a client hello. The private
key never leaves the temporary directory.
"""

import os
import shutil
import ssl
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def write(target, name, data):
    os.makedirs(os.path.join(CORPUS, target), exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(CORPUS, target, name), "wb") as f:
        f.write(data)


def u24(v):
    return v.to_bytes(3, "big")


def u32(v):
    return v.to_bytes(4, "big")


def frame(length, ftype, flags, stream, payload):
    return u24(length) + bytes([ftype, flags]) + u32(stream) + payload


# --- frame: control octet, chunk sizes, then the octets a server sends ----

# One chunk size of 256 octets: each seed arrives nearly whole.
WHOLE = bytes([0x00, 0xFF])
# Three chunk sizes 1, 2 and 5: every frame is split across reads.
SPLIT = bytes([0x02, 0x00, 0x01, 0x04])

SETTINGS = frame(
    12,  # Length: two 6-octet entries
    0x04,  # Type: SETTINGS
    0x00,  # Flags: none
    0,  # StreamID: the connection
    bytes.fromhex("0003 00000064")  # MAX_CONCURRENT_STREAMS = 100
    + bytes.fromhex("0004 0000ffff"),  # INITIAL_WINDOW_SIZE = 65535
)
SETTINGS_ACK = frame(
    0,  # Length: no payload
    0x04,  # Type: SETTINGS
    0x01,  # Flags: ACK
    0,  # StreamID: the connection
    b"",
)
PING = frame(
    8,  # Length: the 8-octet opaque payload
    0x06,  # Type: PING
    0x00,  # Flags: none
    0,  # StreamID: the connection
    b"01234567",  # Data: what the unknown-frame check sends
)
PING_ACK = frame(
    8,  # Length
    0x06,  # Type: PING
    0x01,  # Flags: ACK
    0,  # StreamID
    b"01234567",  # Data: echoed
)
UNKNOWN = frame(
    3,  # Length
    0x0A,  # Type: 10, the first code without a name
    0xFF,  # Flags: all set
    0x80000001,  # R bit set, StreamID 1
    b"abc",
)
GOAWAY = frame(
    8,  # Length
    0x07,  # Type: GOAWAY
    0x00,
    0,
    u32(0) + u32(1),  # last stream 0, PROTOCOL_ERROR
)
BAD_PING = frame(
    7,  # Length: one short of a PING payload, refused by the decoder
    0x06,
    0x00,
    0,
    b"0123456",
)


def frame_seeds():
    write("frame", "settings", WHOLE + SETTINGS)
    write("frame", "settings_ack", WHOLE + SETTINGS_ACK)
    write("frame", "ping", WHOLE + PING)
    write("frame", "server_reply_split", SPLIT + SETTINGS + SETTINGS_ACK + PING_ACK)
    write("frame", "unknown_goaway", WHOLE + UNKNOWN + GOAWAY)
    # Ends with a timeout Error carried by the last read.
    write("frame", "bad_ping_then_truncated", bytes([0x18, 0x03]) + BAD_PING + PING[:12])


# --- quote ---------------------------------------------------------------

def quote_seeds():
    write("quote", "plain", "hello, world")
    write("quote", "escapes", 'say "hi"\\\a\b\f\n\r\t\v\x00\x1b\x7f')
    write("quote", "utf8", "gr\u00fc\u00df \u4e16\u754c \U0001f600 \u00ad\u2028\ufeff\ue000")
    write("quote", "invalid_utf8", b"\xff\xfe \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x82")


# --- duration ------------------------------------------------------------

def duration_seeds():
    for name, text in [
        ("hms", "1h2m3.5s"),
        ("negative_ms", "-250ms"),
        ("micro", "1.5\u00b5s"),
        ("mu_fraction", "+.5\u03bcs1.us"),
        ("zero", "0"),
        ("max", "9223372036854775807ns"),
        ("min", "-2562047h47m16.854775808s"),
    ]:
        write("duration", name, text)


# --- flags: one argument per line ----------------------------------------

def flags_seeds():
    write("flags", "typical", "-test.v\n-test.run\nTestShort.*\n--server_port=8443\n"
          "-use_tls=false\n-server_host\nlocalhost\nleft over\n")
    write("flags", "kinds", "-test.count=0x10\n-test.parallel\n-077\n-test.timeout\n1m30s\n"
          "--test.benchtime=1.5s\n-x\n--\n-x")
    write("flags", "bool_then_word", "-test.v\nfalse\n-test.run\nnothing")
    write("flags", "missing_value", "-test.timeout=2s\n-server_host")
    write("flags", "bad_syntax", "---server_port=1")
    write("flags", "help", "-use_tls=T\n--help")
    write("flags", "undefined", "-test.v=0\n-nosuchflag=1")


# --- pem and tls: a throwaway certificate and a real server --------------

def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def pem_seeds(cert_pem):
    write("pem", "certificate", cert_pem)
    body = cert_pem.split("-----BEGIN CERTIFICATE-----\n")[1].split("-----END")[0]
    write("pem", "mixed",
          "leading text\n"
          "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"
          "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\n" + body +
          "-----END CERTIFICATE-----\n"
          "-----BEGIN CERTIFICATE-----\n" + body[:40] + "!\n-----END CERTIFICATE-----\n"
          + cert_pem)
    write("pem", "unterminated",
          "-----BEGIN CERTIFICATE-----\n" + body + cert_pem)


def handshake(certfile, keyfile, server_setup, client_setup, alpn=("h2",), full=False):
    """Runs a client hello against a server and returns what the server sent.

    With `full` the client goes on to finish the handshake, and the server
    then sends a little application data and a close-notify alert, so the
    result holds the server's whole side of a short connection.
    """
    sctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    sctx.load_cert_chain(certfile, keyfile)
    sctx.options |= ssl.OP_NO_TICKET
    server_setup(sctx)
    cctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    cctx.check_hostname = False
    cctx.verify_mode = ssl.CERT_NONE
    cctx.set_alpn_protocols(list(alpn))
    client_setup(cctx)

    c_in, c_out, s_in, s_out = (ssl.MemoryBIO() for _ in range(4))
    client = cctx.wrap_bio(c_in, c_out, server_hostname="localhost")
    server = sctx.wrap_bio(s_in, s_out, server_side=True)
    sent = b""
    done = {"client": False, "server": False}
    for _ in range(4 if full else 1):
        for name, end in (("client", client), ("server", server)):
            if done[name]:
                continue
            try:
                end.do_handshake()
                done[name] = True
            except (ssl.SSLWantReadError, ssl.SSLError):
                pass
            if name == "client":
                s_in.write(c_out.read())
            else:
                out = s_out.read()
                sent += out
                c_in.write(out)
    if full and done["server"]:
        server.write(b"hello")
        try:
            server.unwrap()
        except (ssl.SSLWantReadError, ssl.SSLError):
            pass
        sent += s_out.read()
    return sent


def tls_seeds(certfile, keyfile):
    def tls12(ctx):
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2

    def legacy(ctx):
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        ctx.minimum_version = ssl.TLSVersion.TLSv1
        ctx.maximum_version = ssl.TLSVersion.TLSv1_1

    def picks_h2(ctx):
        tls12(ctx)
        ctx.set_alpn_protocols(["h2"])

    def none(ctx):
        pass

    # ServerHello, Certificate, ServerKeyExchange, ServerHelloDone.
    write("tls", "server_hello_tls12_h2", handshake(certfile, keyfile, picks_h2, tls12))
    # A whole connection with RSA key exchange, where the fuzz target trusts
    # the certificate: ServerHello, Certificate and ServerHelloDone pass, the
    # client sends its keys, and what follows (ChangeCipherSpec, the
    # encrypted Finished, data, close-notify) meets the encrypted phase.
    def rsa_kx(ctx):
        tls12(ctx)
        ctx.set_ciphers("AES128-GCM-SHA256")
    write("tls", "connection_rsa_kx", handshake(certfile, keyfile, rsa_kx, rsa_kx, full=True))
    write("tls", "connection_ecdhe", handshake(certfile, keyfile, picks_h2, tls12, full=True))
    # The same from a server that speaks nothing newer than TLS 1.1.
    write("tls", "server_hello_tls11", handshake(certfile, keyfile, legacy, legacy))
    # A TLS 1.2 server answering a TLS 1.1 client: a protocol_version alert.
    write("tls", "alert_protocol_version", handshake(certfile, keyfile, tls12, legacy))
    # A server that refuses every offered protocol: no_application_protocol.
    def refuses(ctx):
        tls12(ctx)
        ctx.set_servername_callback(None)
        ctx.set_alpn_protocols(["http/1.1"])
    write("tls", "server_hello_no_alpn", handshake(certfile, keyfile, refuses, tls12))
    # A bare fatal handshake_failure alert in a TLS 1.2 record.
    write("tls", "alert_handshake_failure", bytes([
        0x15,  # ContentType: alert
        0x03, 0x03,  # ProtocolVersion: TLS 1.2
        0x00, 0x02,  # length
        0x02,  # AlertLevel: fatal
        0x28,  # AlertDescription: handshake_failure (40)
    ]))


def write_root_header(der):
    """fuzz/tls_fuzz_root.h: the seeds' certificate, which the TLS target trusts."""
    lines = []
    for i in range(0, len(der), 16):
        lines.append("    " + ", ".join("0x%02x" % b for b in der[i:i + 16]) + ",")
    text = (
        "// Generated by fuzz/make_seeds.py: the self-signed certificate (CN and\n"
        "// DNS:localhost) of the TLS seeds, in DER. The TLS target trusts it, so\n"
        "// that a seed's certificate passes and the handshake reaches the\n"
        "// encrypted phase. Its private key was thrown away.\n"
        "#ifndef FUZZ_TLS_FUZZ_ROOT_H_\n"
        "#define FUZZ_TLS_FUZZ_ROOT_H_\n\n"
        "#include <cstdint>\n\n"
        "namespace fuzz {\n\n"
        "inline constexpr uint8_t kSeedRootDer[] = {\n" + "\n".join(lines) + "\n};\n\n"
        "}  // namespace fuzz\n\n"
        "#endif  // FUZZ_TLS_FUZZ_ROOT_H_\n")
    with open(os.path.join(HERE, "tls_fuzz_root.h"), "w") as f:
        f.write(text)


def main():
    if shutil.which("openssl") is None:
        sys.exit("make_seeds.py needs the openssl command")
    frame_seeds()
    quote_seeds()
    duration_seeds()
    flags_seeds()
    with tempfile.TemporaryDirectory() as tmp:
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem",
                "-out", "cert.pem", "-days", "3650", "-subj", "/CN=localhost",
                "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", cwd=tmp)
        with open(os.path.join(tmp, "cert.pem")) as f:
            pem_seeds(f.read())
        openssl("x509", "-in", "cert.pem", "-outform", "DER", "-out", "cert.der", cwd=tmp)
        with open(os.path.join(tmp, "cert.der"), "rb") as f:
            write_root_header(f.read())
        tls_seeds(os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem"))


if __name__ == "__main__":
    main()
