#!/usr/bin/env python3
"""Looks at what an HTTP/2 server does on the wire in the situations the
probe's five checks create, independently of the probe.

    interop/wire.py [--tls] [--ca CA] [--wait S] HOST PORT SITUATION...

SITUATION is one of short-preface, settings-stream1, unknown-frames, tls11,
alpn-h2c (or all). --tls wraps the HTTP/2 situations in TLS with ALPN "h2"
(TLS 1.2 at most, as the probe offers); tls11 and alpn-h2c always speak TLS.
Every connection waits at most --wait seconds (default 2) for the server and
reports what came back: the frames or TLS records, and how the connection
ended (clean close, reset, or still open at the deadline).

Traffic goes only to the address given; every connection is bounded in time.
"""
import argparse
import os
import socket
import ssl
import struct
import sys
import time

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
FRAME_TYPES = {0: "DATA", 1: "HEADERS", 2: "PRIORITY", 3: "RST_STREAM", 4: "SETTINGS",
               5: "PUSH_PROMISE", 6: "PING", 7: "GOAWAY", 8: "WINDOW_UPDATE", 9: "CONTINUATION"}
ALERTS = {0: "close_notify", 10: "unexpected_message", 20: "bad_record_mac", 40: "handshake_failure",
          47: "illegal_parameter", 50: "decode_error", 70: "protocol_version",
          71: "insufficient_security", 80: "internal_error", 86: "inappropriate_fallback",
          112: "unrecognized_name", 120: "no_application_protocol"}
RECORD_TYPES = {20: "change_cipher_spec", 21: "alert", 22: "handshake", 23: "application_data"}


def frame(ftype, flags=0, stream=0, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


def describe_frames(data):
    """Names the HTTP/2 frames in data; a trailing partial frame is marked."""
    out, pos = [], 0
    while pos + 9 <= len(data):
        length = int.from_bytes(data[pos:pos + 3], "big")
        ftype, flags = data[pos + 3], data[pos + 4]
        stream = int.from_bytes(data[pos + 5:pos + 9], "big") & 0x7FFFFFFF
        payload = data[pos + 9:pos + 9 + length]
        name = FRAME_TYPES.get(ftype, "type%d" % ftype)
        extra = ""
        if ftype == 7 and len(payload) >= 8:
            last, code = struct.unpack(">II", payload[:8])
            extra = " last=%d error=%d debug=%r" % (last & 0x7FFFFFFF, code, payload[8:])
        elif ftype == 6:
            extra = " data=%r" % payload
        elif ftype == 4:
            extra = " %d params" % (len(payload) // 6)
        elif ftype == 3 and len(payload) == 4:
            extra = " error=%d" % int.from_bytes(payload, "big")
        out.append("%s(flags=%#x stream=%d len=%d%s)" % (name, flags, stream, length, extra))
        if len(payload) < length:
            out[-1] += "[partial]"
        pos += 9 + length
    if pos < len(data):
        out.append("%d bytes not a frame header: %r" % (len(data) - pos, data[pos:pos + 40]))
    return " ".join(out) or "nothing"


def describe_records(data):
    """Names the TLS records in data (alerts with level and description)."""
    out, pos = [], 0
    while pos + 5 <= len(data):
        rtype, ver, length = data[pos], data[pos + 1:pos + 3].hex(), int.from_bytes(data[pos + 3:pos + 5], "big")
        body = data[pos + 5:pos + 5 + length]
        name = RECORD_TYPES.get(rtype)
        if name is None:
            rest = data[pos:]
            if rest[:5] in (b"HTTP/",):
                out.append("not TLS but HTTP/1: %r" % rest.split(b"\r\n", 1)[0])
            else:
                out.append("not TLS but HTTP/2 frames: " + describe_frames(rest))
            return " ".join(out)
        if rtype == 21 and len(body) == 2:
            name += "(%s %s)" % ({1: "warning", 2: "fatal"}.get(body[0], body[0]), ALERTS.get(body[1], body[1]))
        elif rtype == 22 and body:
            hs = {1: "client_hello", 2: "server_hello", 11: "certificate", 12: "server_key_exchange",
                  14: "server_hello_done"}.get(body[0], "hs%d" % body[0])
            if body[0] == 2 and len(body) >= 6:
                hs += " version=%s" % body[4:6].hex()
            name += "(%s)" % hs
        out.append("%s[v%s len=%d]" % (name, ver, length))
        pos += 5 + length
    if pos < len(data):
        out.append("%d trailing bytes" % (len(data) - pos))
    return " ".join(out) or "nothing"


def read_until_end(sock, deadline):
    """Reads until the peer ends the connection or the deadline passes.
    Returns the bytes and how it ended."""
    data = b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return data, "still open at the deadline"
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            return data, "still open at the deadline"
        except ssl.SSLZeroReturnError:
            return data, "close_notify"
        except ssl.SSLError as e:
            return data, "TLS error: %s" % e
        except ConnectionResetError:
            return data, "reset (RST)"
        except OSError as e:
            return data, "error: %s" % e
        if not chunk:
            return data, "closed (FIN)"
        data += chunk


class Target:
    def __init__(self, args):
        self.host, self.port, self.tls, self.wait = args.host, args.port, args.tls, args.wait
        self.ca = args.ca

    def tcp(self):
        s = socket.create_connection((self.host, self.port), timeout=self.wait)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def tls_context(self, alpn):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        if self.ca:
            ctx.load_verify_locations(self.ca)
        else:
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(alpn)
        return ctx

    def h2(self):
        s = self.tcp()
        if not self.tls:
            return s
        t = self.tls_context(["h2"]).wrap_socket(s, server_hostname="localhost")
        return t

    def exchange(self, payloads, start=None):
        start = time.monotonic()
        s = self.h2()
        try:
            for p in payloads:
                try:
                    s.sendall(p)
                except OSError as e:
                    return b"", "write failed: %s" % e, time.monotonic() - start
            data, end = read_until_end(s, start + self.wait)
            return data, end, time.monotonic() - start
        finally:
            s.close()


def short_preface(t):
    ends = {}
    for i in range(23):
        data, end, took = t.exchange([PREFACE[:i] + b"X"])
        print("  i=%2d sent %r: got %s; %s after %.2fs" % (i, PREFACE[:i] + b"X", describe_frames(data) if t.tls or not data.startswith(b"HTTP") else repr(data[:60]), end, took))
        ends.setdefault(end, []).append(i)
    print("  summary: " + "; ".join("%s for i in %s" % (k, v) for k, v in ends.items()))


def settings_stream1(t):
    data, end, took = t.exchange([PREFACE, frame(4, stream=1)])
    print("  got %s; %s after %.2fs" % (describe_frames(data), end, took))


def unknown_frames(t):
    payloads = [PREFACE, frame(4)] + [frame(ft) for ft in range(10, 256)] + [frame(6, payload=b"01234567")]
    start = time.monotonic()
    s = t.h2()
    try:
        for p in payloads:
            s.sendall(p)
        data, end = b"", None
        deadline = start + t.wait
        # Read until the first PING arrives, then a little more to see what follows.
        while end is None:
            chunk, how = read_until_end_once(s, deadline)
            data += chunk
            if how:
                end = how
            elif b"\x06" in [data[i + 3:i + 4] for i in frame_offsets(data)]:
                more, end = read_until_end(s, time.monotonic() + 0.3)
                data += more
                end = "after the PING: " + end
        print("  got %s; %s after %.2fs" % (describe_frames(data), end, time.monotonic() - start))
    finally:
        s.close()


def frame_offsets(data):
    pos, out = 0, []
    while pos + 9 <= len(data):
        out.append(pos)
        pos += 9 + int.from_bytes(data[pos:pos + 3], "big")
    return out


def read_until_end_once(sock, deadline):
    left = deadline - time.monotonic()
    if left <= 0:
        return b"", "still open at the deadline"
    sock.settimeout(left)
    try:
        chunk = sock.recv(65536)
    except socket.timeout:
        return b"", "still open at the deadline"
    except ssl.SSLZeroReturnError:
        return b"", "close_notify"
    except ssl.SSLError as e:
        return b"", "TLS error: %s" % e
    except ConnectionResetError:
        return b"", "reset (RST)"
    if not chunk:
        return b"", "closed (FIN)"
    return chunk, None


def client_hello_tls11(server_name="localhost", alpn=(b"h2",)):
    """A TLS 1.1 ClientHello: record version 0x0301, client_version 0x0302, CBC/SHA1
    suites only, no signature_algorithms, SNI and ALPN."""
    suites = [0xC009, 0xC013, 0xC00A, 0xC014, 0x002F, 0x0035, 0x000A]
    def ext(kind, body):
        return struct.pack(">HH", kind, len(body)) + body
    name = server_name.encode()
    sni = struct.pack(">HBH", len(name) + 3, 0, len(name)) + name
    protos = b"".join(bytes([len(p)]) + p for p in alpn)
    exts = (ext(0, sni) + ext(10, struct.pack(">HHH", 4, 0x0017, 0x0018)) + ext(11, b"\x01\x00")
            + ext(16, struct.pack(">H", len(protos)) + protos) + ext(0xFF01, b"\x00"))
    body = (b"\x03\x02" + os.urandom(32) + b"\x00" + struct.pack(">H", 2 * len(suites))
            + b"".join(struct.pack(">H", c) for c in suites) + b"\x01\x00"
            + struct.pack(">H", len(exts)) + exts)
    hs = b"\x01" + struct.pack(">I", len(body))[1:] + body
    return b"\x16\x03\x01" + struct.pack(">H", len(hs)) + hs


def tls11(t):
    start = time.monotonic()
    s = t.tcp()
    try:
        s.sendall(client_hello_tls11())
        data, end = read_until_end(s, start + t.wait)
        print("  got %s; %s after %.2fs" % (describe_records(data), end, time.monotonic() - start))
    finally:
        s.close()


def alpn_h2c(t):
    start = time.monotonic()
    s = t.tcp()
    try:
        try:
            tl = t.tls_context(["h2c"]).wrap_socket(s, server_hostname="localhost")
        except ssl.SSLError as e:
            print("  handshake failed: %s after %.2fs" % (e, time.monotonic() - start))
            return
        except (ConnectionResetError, OSError) as e:
            print("  handshake failed: %s after %.2fs" % (e, time.monotonic() - start))
            return
        print("  handshake done: %s, ALPN selected %r" % (tl.version(), tl.selected_alpn_protocol()))
        data, end = read_until_end(tl, start + t.wait)
        print("  then got %s; %s after %.2fs" % (describe_frames(data), end, time.monotonic() - start))
        tl.close()
    finally:
        s.close()


SITUATIONS = {"short-preface": short_preface, "settings-stream1": settings_stream1,
              "unknown-frames": unknown_frames, "tls11": tls11, "alpn-h2c": alpn_h2c}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--tls", action="store_true")
    ap.add_argument("--ca")
    ap.add_argument("--wait", type=float, default=2.0)
    ap.add_argument("host")
    ap.add_argument("port", type=int)
    ap.add_argument("situation", nargs="+", choices=list(SITUATIONS) + ["all"])
    args = ap.parse_args()
    if args.host not in ("127.0.0.1", "::1", "localhost"):
        sys.exit("wire.py talks to loopback addresses only")
    t = Target(args)
    names = list(SITUATIONS) if "all" in args.situation else args.situation
    for name in names:
        over = "tls" if args.tls or name in ("tls11", "alpn-h2c") else "cleartext"
        print("%s (%s to %s:%d)" % (name, over, args.host, args.port))
        try:
            SITUATIONS[name](t)
        except (OSError, ssl.SSLError) as e:
            print("  error: %s" % e)


if __name__ == "__main__":
    main()
