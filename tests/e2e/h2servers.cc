/*
 * Plays the server side of one HTTP/2 connection, with the faults that H2Behaviour switches on.
 * ServeH2 lets ReadPreface consume the 24-octet client preface, then loops: nine octets of frame
 * header, the payload, and an answer chosen by frame type. Frame builds what is written back. All
 * state is local to the call, so connections do not influence one another, and a read that fails
 * ends the conversation.
 */
#include "tests/e2e/h2servers.h"

#include <string_view>

namespace e2e {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

using fixtures::Bytes;

// Lays out length (24 bits), type, flags and stream (32 bits), high octet first: a payload of 8
// octets gives the length 0, 0, 8.
Bytes Frame(uint8_t type, uint8_t flags, uint32_t stream, const Bytes& payload) {
  Bytes out;
  out.reserve(9 + payload.size());
  for (int shift : {16, 8, 0}) out.push_back(static_cast<uint8_t>(payload.size() >> shift));
  out.push_back(type);
  out.push_back(flags);
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<uint8_t>(stream >> shift));
  for (uint8_t b : payload) out.push_back(b);
  return out;
}

// GOAWAY with last stream 0 and PROTOCOL_ERROR.
Bytes Goaway() { return Frame(7, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}); }

// ReadPreface compares the preface byte by byte, so that a wrong byte is
// noticed as soon as it arrives. Returns false when the client went away
// or sent a wrong byte.
bool ReadPreface(fixtures::Conn& conn, const H2Behaviour& b) {
  for (size_t i = 0; i < kPreface.size(); ++i) {
    Bytes one;
    if (!conn.ReadExactly(one, 1, std::chrono::milliseconds(3000))) return false;
    if (one[0] != static_cast<uint8_t>(kPreface[i])) {
      switch (b.onBadPreface) {
        case H2Behaviour::OnBadPreface::kClose:
          // Unread input would turn the close into a reset: take what has
          // arrived first.
          conn.ReadSome(65536, std::chrono::milliseconds(0));
          conn.Close();
          return false;
        case H2Behaviour::OnBadPreface::kReset:
          conn.Reset();
          return false;
        case H2Behaviour::OnBadPreface::kWaitForAll: {
          Bytes rest;
          // Takes the rest of the preface: a wrong octet at index 3 leaves 24 - 3 - 1 = 20 to
          // read.
          conn.ReadExactly(rest, kPreface.size() - i - 1, std::chrono::milliseconds(3000));
          conn.ReadSome(1, std::chrono::milliseconds(3000));  // stays silent
          return false;
        }
      }
    }
  }
  return true;
}

}  // namespace

void ServeH2(fixtures::Conn& conn, const H2Behaviour& b) {
  const Bytes settings = Frame(4, 0, 0, {0, 3, 0, 0, 0, 100});  // MAX_CONCURRENT_STREAMS 100
  if (b.settingsFirst) conn.Write(settings);
  if (!ReadPreface(conn, b)) return;
  if (!b.settingsFirst) conn.Write(settings);
  bool sawUnknown = false;
  for (;;) {
    Bytes header, payload;
    if (!conn.ReadExactly(header, 9, std::chrono::milliseconds(3000))) return;
    const size_t length = (size_t{header[0]} << 16) | (size_t{header[1]} << 8) | header[2];
    const uint8_t type = header[3], flags = header[4];
    // The mask drops the reserved top bit, which is not part of the stream number.
    const uint32_t stream = (uint32_t{header[5] & 0x7Fu} << 24) | (uint32_t{header[6]} << 16) |
                            (uint32_t{header[7]} << 8) | header[8];
    if (!conn.ReadExactly(payload, length, std::chrono::milliseconds(3000))) return;
    if (type == 4) {
      if (stream != 0 && !b.ignoreSettingsOnStream) {
        conn.Write(Goaway());
        conn.Close();
        return;
      }
      // An acknowledgement is not acknowledged in turn, or two peers could go on answering each
      // other forever.
      if ((flags & 1) == 0) conn.Write(Frame(4, 1, 0, {}));
    } else if (type == 6 && (flags & 1) == 0) {
      // The GOAWAY waits for the PING so that the frames before it have been read; closing with
      // input unread could reset the connection.
      if (sawUnknown && b.goawayOnUnknownType) {
        conn.Write(Goaway());
        conn.Close();
        return;
      }
      if (b.neverAck) continue;
      if (b.sendOwnPingFirst) conn.Write(Frame(6, 0, 0, {'s', 'e', 'r', 'v', 'e', 'r', '!', '!'}));
      Bytes data = payload;
      if (b.wrongAckData) data = {'7', '6', '5', '4', '3', '2', '1', '0'};
      // Cuts the eight octets of a PING to seven; Frame then writes 7 as the length, so the frame
      // is well formed but its size is wrong for a PING.
      if (b.shortAck) data.resize(7);
      conn.Write(Frame(6, 1, 0, data));
    } else if (type >= 10) {
      sawUnknown = true;
    }
  }
}

}  // namespace e2e
