// Servers that misbehave on purpose, as handlers for fixtures::Server. Each
// is named for what it does to its client. Every one ends as soon as it
// notices that the client has gone (the server's destructor makes it notice
// at once), and none waits longer than kPatience for a client that neither
// talks nor goes away.
#ifndef TESTS_HOSTILE_HOSTILE_SERVERS_H_
#define TESTS_HOSTILE_HOSTILE_SERVERS_H_

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <set>

#include "tests/fixtures/fixtures.h"

namespace hostile {

using fixtures::Bytes;
using namespace std::chrono_literals;

// How long a handler waits for a client that neither talks nor goes away.
inline constexpr auto kPatience = 5s;

// Frame returns one HTTP/2 frame: the 9-octet header with `payload`'s
// length, then `payload`.
Bytes Frame(uint8_t type, uint8_t flags, uint32_t stream, const Bytes& payload);
// FrameHeader returns a header announcing `length` payload octets.
Bytes FrameHeader(uint32_t length, uint8_t type, uint8_t flags, uint32_t stream);

// Frame types and sizes the servers send.
inline constexpr uint8_t kData = 0;
inline constexpr uint8_t kSettings = 4;
inline constexpr uint8_t kPing = 6;
inline constexpr uint8_t kWindowUpdate = 8;
inline constexpr uint32_t kMaxFrameLength = (1u << 24) - 1;  // 16777215

// Octet builders for answers: `n` octets of garbage (0xAB), the parts one
// after another, the first `n` octets of `octets`.
Bytes Garbage(size_t n);
Bytes Concat(std::initializer_list<Bytes> parts);
Bytes Prefix(Bytes octets, size_t n);

// MaxLengthFrame is a DATA frame header on stream 1 announcing 16777215
// octets, followed by the first `sent` of them (zeros).
Bytes MaxLengthFrame(size_t sent);

// ServerSettings is a SETTINGS frame with one parameter
// (MAX_CONCURRENT_STREAMS 100): 15 octets.
Bytes ServerSettings();

// WaitForPeerClose waits until the client has closed or reset the
// connection, or `limit` has passed, without reading anything. It returns
// true when the client went away.
bool WaitForPeerClose(fixtures::Conn& conn, std::chrono::milliseconds limit = kPatience);

// When a raw TCP server that answers TLS starts its misbehaviour.
enum class Start {
  kAtOnce,            // right after the accept (or the library's handshake)
  kAfterClientHello,  // after reading the client's whole ClientHello record
};

// Drip writes `octets` one at a time, `gap` apart, then waits for the client
// to go away. It reads nothing (but the ClientHello, with kAfterClientHello).
fixtures::Handler Drip(Bytes octets, Start start = Start::kAtOnce,
                       std::chrono::milliseconds gap = 100ms);

// SlowFrame announces a frame of `length` payload octets and sends the
// payload in pieces of `piece` octets, `gap` apart, until it is complete or
// the client goes away.
fixtures::Handler SlowFrame(uint8_t type, uint32_t length, size_t piece = 1024,
                            std::chrono::milliseconds gap = 20ms);

// SendThenEnd writes `octets` at once (a frame cut short, say) and ends its
// side of the connection cleanly; it reads and drops what the client sends
// until the client closes.
fixtures::Handler SendThenEnd(Bytes octets);

// Flood writes `frame` again and again, many copies per write, from the
// accept on, until a write fails. It never sends a PING and reads nothing.
fixtures::Handler Flood(Bytes frame);

// NeverReads accepts and then neither reads nor writes until the client goes
// away. Give the server a tiny receive buffer (fixtures::TcpOptions) so that
// what the client sends fills it. A client whose unsent octets the closed
// window holds back cannot deliver its FIN either: the handler then waits
// for kPatience, or until the server is destroyed.
fixtures::Handler NeverReads();

// What a raw TLS answer does after writing its octets.
enum class Then { kClose, kReset, kStay };

// AnswerHello reads the ClientHello record, writes `answer` (raw octets:
// records of its own making, or garbage) and then closes, resets or waits
// for the client to go away. A client that sends no ClientHello is closed on.
fixtures::Handler AnswerHello(Bytes answer, Then then);

// HalfClose shuts its sending side down at once (after the library's
// handshake on a TLS server, with a close-notify before it when asked) and
// then reads and discards until the client closes.
fixtures::Handler HalfClose(bool closeNotify = false);

// PeerTracker measures how many connections the client holds open at once,
// as the server can tell: each tracked handler registers its connection
// while it runs, and at every registration the tracker counts the
// registered connections whose client end is still open (no FIN or reset
// has arrived) kGrace after the new one arrived. A client that closes a
// connection before it dials the next has sent its FIN (or reset) before
// its next SYN; the grace covers the kernel delivering the two in the other
// order (they may be processed on different processors, the close behind a
// busy flood), so a careful client shows 1 however slowly the server notices
// the close, and a client that holds two connections for longer than the
// grace shows 2. Not so when the server's closed window holds back octets
// the client sent, and the FIN queued behind them: keep such connections out
// of a measurement (the short-preface attempts send too little to fill it).
class PeerTracker {
 public:
  // Track wraps `inner` so that it runs registered. `inner` must leave
  // closing the connection to the server (no Close or Reset of its own):
  // the tracker looks at the descriptors of registered connections from
  // other threads. Drip, SlowFrame, SendThenEnd, Flood, NeverReads, HalfClose
  // and AnswerHello with Then::kStay qualify.
  fixtures::Handler Track(fixtures::Handler inner);
  // MaxOpen is the highest count seen so far (0 before any connection).
  int MaxOpen() const;

  static constexpr auto kGrace = 500ms;

 private:
  mutable std::mutex mu_;
  std::set<fixtures::Conn*> conns_;
  int max_ = 0;
};

}  // namespace hostile

#endif  // TESTS_HOSTILE_HOSTILE_SERVERS_H_
