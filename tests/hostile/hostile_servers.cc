#include "tests/hostile/hostile_servers.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <span>

namespace hostile {
namespace {

using Clock = std::chrono::steady_clock;

// PeerGone reports, without waiting, whether the client end of `fd` has
// closed or reset. The server's own closing (fd < 0) counts as gone too.
bool PeerGone(int fd) {
  if (fd < 0) return true;
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Several copies of a frame per write keep a flood cheap for the server.
constexpr size_t kFloodWrite = 16 * 1024;

}  // namespace

Bytes FrameHeader(uint32_t length, uint8_t type, uint8_t flags, uint32_t stream) {
  Bytes out;
  for (int shift : {16, 8, 0}) out.push_back(static_cast<uint8_t>(length >> shift));
  out.push_back(type);
  out.push_back(flags);
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<uint8_t>(stream >> shift));
  return out;
}

Bytes Frame(uint8_t type, uint8_t flags, uint32_t stream, const Bytes& payload) {
  Bytes out = FrameHeader(static_cast<uint32_t>(payload.size()), type, flags, stream);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes Garbage(size_t n) { return Bytes(n, 0xAB); }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Prefix(Bytes octets, size_t n) {
  octets.resize(std::min(n, octets.size()));
  return octets;
}

Bytes MaxLengthFrame(size_t sent) {
  return Concat({FrameHeader(kMaxFrameLength, kData, 0, 1), Bytes(sent, 0)});
}

Bytes ServerSettings() { return Frame(kSettings, 0, 0, {0, 3, 0, 0, 0, 100}); }

bool WaitForPeerClose(fixtures::Conn& conn, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const int fd = conn.fd();
    if (PeerGone(fd)) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
}

fixtures::Handler Drip(Bytes octets, Start start, std::chrono::milliseconds gap) {
  return [octets, start, gap](fixtures::Conn& conn) {
    if (start == Start::kAfterClientHello && fixtures::ReadClientHelloRecord(conn).empty()) return;
    for (const uint8_t octet : octets) {
      if (!conn.Write(std::span(&octet, 1)) || WaitForPeerClose(conn, gap)) return;
    }
    WaitForPeerClose(conn);
  };
}

fixtures::Handler SlowFrame(uint8_t type, uint32_t length, size_t piece,
                            std::chrono::milliseconds gap) {
  return [=](fixtures::Conn& conn) {
    if (!conn.Write(FrameHeader(length, type, 0, 0))) return;
    const Bytes zeros(piece, 0);
    for (size_t sent = 0; sent < length; sent += piece) {
      const size_t n = std::min<size_t>(piece, length - sent);
      if (!conn.Write(std::span(zeros).first(n)) || WaitForPeerClose(conn, gap)) return;
    }
    WaitForPeerClose(conn);
  };
}

fixtures::Handler SendThenEnd(Bytes octets) {
  return [octets](fixtures::Conn& conn) {
    if (!conn.Write(octets)) return;
    // A half-close rather than a close: input the server has not read would
    // turn a close into a reset. The client sees the end of the stream all
    // the same, and whatever it sends meanwhile is read and dropped.
    conn.ShutdownWrite();
    while (!conn.ReadSome(65536, kPatience).empty()) {
    }
  };
}

fixtures::Handler Flood(Bytes frame) {
  Bytes batch;
  while (batch.size() + frame.size() <= kFloodWrite)
    batch.insert(batch.end(), frame.begin(), frame.end());
  return [batch](fixtures::Conn& conn) {
    while (conn.Write(batch)) {
    }
  };
}

fixtures::Handler NeverReads() {
  return [](fixtures::Conn& conn) { WaitForPeerClose(conn); };
}

fixtures::Handler AnswerHello(Bytes answer, Then then) {
  return [answer, then](fixtures::Conn& conn) {
    if (fixtures::ReadClientHelloRecord(conn).empty()) return;
    if (!answer.empty() && !conn.Write(answer)) return;
    switch (then) {
      case Then::kClose:
        return conn.Close();
      case Then::kReset:
        return conn.Reset();
      case Then::kStay:
        WaitForPeerClose(conn);
        return;
    }
  };
}

fixtures::Handler HalfClose(bool closeNotify) {
  return [closeNotify](fixtures::Conn& conn) {
    if (closeNotify) conn.SendCloseNotify();
    conn.ShutdownWrite();
    while (!conn.ReadSome(65536, kPatience).empty()) {
    }
  };
}

fixtures::Handler PeerTracker::Track(fixtures::Handler inner) {
  return [this, inner = std::move(inner)](fixtures::Conn& conn) {
    {
      // The lock is held through the grace, so no registered connection
      // goes, and every tracked handler leaves closing to the server: the
      // descriptors looked at here stay open meanwhile.
      std::lock_guard lock(mu_);
      const auto until = Clock::now() + kGrace;
      int open = 1;
      for (fixtures::Conn* other : conns_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (!WaitForPeerClose(*other, std::max(left, std::chrono::milliseconds(0)))) ++open;
      }
      conns_.insert(&conn);
      max_ = std::max(max_, open);
    }
    inner(conn);
    std::lock_guard lock(mu_);
    conns_.erase(&conn);
  };
}

int PeerTracker::MaxOpen() const {
  std::lock_guard lock(mu_);
  return max_;
}

}  // namespace hostile
