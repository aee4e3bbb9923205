#!/usr/bin/env python3
"""Summarises a capture of one probe run: one line per TCP connection, with
what each side sent in order (TLS handshake messages and alerts, HTTP/2
frames, raw byte counts) and how the connection ended (FIN, RST).

    interop/capture_summary.py CAPTURE SERVER_PORT [KEYLOG]

KEYLOG is a TLS key log of the run (scripts/interop --capture writes one), so
that alerts and HTTP/2 frames inside TLS show too. Needs tshark.
"""
import subprocess
import sys

FIELDS = ["frame.number", "frame.time_relative", "tcp.stream", "tcp.srcport", "tcp.flags.fin",
          "tcp.flags.reset", "tcp.len", "tls.record.content_type", "tls.handshake.type",
          "tls.handshake.version", "tls.handshake.extensions_alpn_str", "tls.alert_message.level",
          "tls.alert_message.desc", "http2.type", "http2.flags", "http2.goaway.error", "http2.magic"]
H2 = {0: "DATA", 1: "HEADERS", 2: "PRIORITY", 3: "RST_STREAM", 4: "SETTINGS", 5: "PUSH_PROMISE",
      6: "PING", 7: "GOAWAY", 8: "WINDOW_UPDATE", 9: "CONTINUATION"}
HS = {1: "ClientHello", 2: "ServerHello", 4: "NewSessionTicket", 11: "Certificate", 12: "ServerKeyExchange",
      14: "ServerHelloDone", 16: "ClientKeyExchange", 20: "Finished"}


def tshark(path, extra):
    cmd = ["tshark", "-n", "-r", path, "-T", "fields", "-E", "separator=\t", "-E", "occurrence=a",
           "-E", "aggregator=,"] + extra
    for f in FIELDS:
        cmd += ["-e", f]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=120).stdout
    rows = {}
    for line in out.splitlines():
        vals = line.split("\t")
        vals += [""] * (len(FIELDS) - len(vals))
        row = dict(zip(FIELDS, vals))
        rows[row["frame.number"]] = row
    return rows


def ints(text):
    out = []
    for v in text.split(","):
        v = v.strip()
        if v:
            try:
                out.append(int(v, 0))
            except ValueError:
                pass
    return out


def describe(tls_row, h2_row):
    """What one packet carries, as short words; empty for a bare ACK."""
    words = []
    hs = ints(tls_row["tls.handshake.type"])
    versions = tls_row["tls.handshake.version"].split(",")
    alpn = tls_row["tls.handshake.extensions_alpn_str"]
    for i, t in enumerate(hs):
        name = HS.get(t, "hs%d" % t)
        if t in (1, 2):
            v = versions[min(i, len(versions) - 1)] if versions and versions[0] else "?"
            name += "(%s%s)" % (v, ", alpn " + alpn if alpn and t == 1 else (", alpn " + alpn if alpn else ", no alpn") if t == 2 else "")
        words.append(name)
    levels, descs = ints(tls_row["tls.alert_message.level"]), ints(tls_row["tls.alert_message.desc"])
    for lv, d in zip(levels, descs):
        words.append("alert(%s %d)" % ({1: "warning", 2: "fatal"}.get(lv, lv), d))
    ctypes = ints(tls_row["tls.record.content_type"])
    if 21 in ctypes and not levels:
        words.append("alert(encrypted)")
    if 20 in ctypes:
        # A ChangeCipherSpec record goes just before the Finished it precedes.
        at = words.index("Finished") if "Finished" in words else len(words)
        words.insert(at, "ChangeCipherSpec")
    types = ints(h2_row.get("http2.type", ""))
    flags = ints(h2_row.get("http2.flags", ""))
    errors = ints(h2_row.get("http2.goaway.error", ""))
    if h2_row.get("http2.magic"):
        words.append("preface")
    for i, t in enumerate(types):
        name = H2.get(t, "type%d" % t)
        if t in (4, 6) and i < len(flags) and flags[i] & 1:
            name += "+ACK"
        if t == 7 and errors:
            name += "(%d)" % errors.pop(0)
        words.append(name)
    n = int(tls_row["tcp.len"] or 0)
    if n and not words:
        words.append("%dB" % n)
    return words


def compress(words):
    """Runs of frames of consecutive unknown types become one range."""
    out, run = [], []
    def flush():
        if len(run) > 2:
            out.append("type%d..type%d" % (run[0], run[-1]))
        else:
            out.extend("type%d" % t for t in run)
        run.clear()
    for w in words:
        if w.startswith("type") and w[4:].isdigit() and (not run or int(w[4:]) == run[-1] + 1):
            run.append(int(w[4:]))
            continue
        flush()
        if w.startswith("type") and w[4:].isdigit():
            run.append(int(w[4:]))
        else:
            out.append(w)
    flush()
    return out


def main():
    path, port = sys.argv[1], sys.argv[2]
    keylog = sys.argv[3] if len(sys.argv) > 3 else ""
    base = ["-o", "tls.keylog_file:" + keylog] if keylog else []
    tls_rows = tshark(path, base)
    h2_rows = tshark(path, base + ["-d", "tcp.port==%s,http2" % port])
    streams = {}
    for num in sorted(tls_rows, key=int):
        row = tls_rows[num]
        sid = int(row["tcp.stream"] or -1)
        st = streams.setdefault(sid, {"start": float(row["frame.time_relative"]), "events": []})
        st["end"] = float(row["frame.time_relative"])
        side = "S" if row["tcp.srcport"] == port else "C"
        if row["http2.type"] or row["http2.magic"]:
            h2 = row                      # HTTP/2 inside decrypted TLS
        elif ints(row["tls.record.content_type"]):
            h2 = {}                       # TLS that could not be decrypted
        else:
            h2 = h2_rows.get(num, {})     # cleartext, read as HTTP/2
        words = describe(row, h2)
        if row["tcp.flags.reset"] in ("1", "True"):
            words.append("RST")
        if row["tcp.flags.fin"] in ("1", "True"):
            words.append("FIN")
        if not words:
            continue
        ev = st["events"]
        if ev and ev[-1][0] == side:
            ev[-1][1].extend(words)
        else:
            ev.append((side, list(words)))
    for sid in sorted(streams):
        st = streams[sid]
        parts = ["%s: %s" % (side, " ".join(compress(words))) for side, words in st["events"]]
        print("#%-3d +%7.3fs %6.3fs  %s" % (sid, st["start"], st["end"] - st["start"], " | ".join(parts)))


if __name__ == "__main__":
    main()
