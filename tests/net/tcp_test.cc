// The TCP client against scripted loopback servers.
#include "net/tcp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/fixtures.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using fixtures::Bytes;
using fixtures::Conn;
using fixtures::Server;

// Limits the dial only; the reads and writes that follow fall under the separate five-second
// deadline set in MustDial.
constexpr auto kDialTimeout = 1s;

// The span borrows the characters of s, so the source has to outlive the call it is passed to. The
// string literals used below do.
std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A failed dial is recorded with EXPECT, because ASSERT works only in functions that return void.
// The test therefore goes on with a null stream, and callers have to check for that before they
// use it.
std::unique_ptr<TcpStream> MustDial(const std::string& address) {
  auto [stream, err] = DialTcp(address, kDialTimeout);
  EXPECT_FALSE(err) << err.message();
  // Keeps a server that misbehaves from hanging the test. Tests about deadlines replace this one
  // with their own.
  if (stream) stream->SetDeadline(Clock::now() + 5s).Ignore();
  // stream is a structured binding, which a plain return would try to copy, and a unique_ptr
  // cannot be copied.
  return std::move(stream);
}

// ReadAll reads until an Error; it returns the octets and that Error.
std::pair<std::string, base::Error> ReadAll(ByteStream& s) {
  std::string got;
  uint8_t buf[256];
  for (;;) {
    auto [n, err] = s.Read(buf);
    // Appended before the Error is looked at, since one read may deliver octets and an Error
    // together.
    got.append(reinterpret_cast<char*>(buf), n);
    if (err) return {got, err};
  }
}

// ReadN makes one read of up to n octets.
base::Result<size_t> ReadN(ByteStream& s, size_t n) {
  // The octets are dropped with buf; callers want only the count and the Error.
  std::vector<uint8_t> buf(n);
  return s.Read(buf);
}

// EchoOnce answers the first chunk it reads with the same octets.
void EchoOnce(Conn& c) {
  // The handler returns after one echo, and the dial test relies on the end of stream that
  // follows: its ReadAll would otherwise run on to the deadline.
  Bytes got = c.ReadSome();
  c.Write(got);
}

TEST(DialTcp, ConnectsByAddressNameAndEmptyHost) {
  auto v4 = Server::Tcp(EchoOnce);
  auto v6 = Server::Tcp(EchoOnce, /*ipv6=*/true);
  ASSERT_TRUE(v4 && v6);
  // The name and empty-host cases reuse the IPv4 server's port, so the connection has to end up on
  // that server even where the name also resolves to an IPv6 address.
  const std::string port = std::to_string(v4->port());
  struct Case {
    std::string address;
    std::string remote;
  } cases[] = {
      {v4->address(), v4->address()},
      {"localhost:" + port, v4->address()},  // resolved
      {":" + port, v4->address()},           // the local host
      {v6->address(), v6->address()},        // [::1]:port
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto stream = MustDial(c.address);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->RemoteAddress(), c.remote);
    // Both ends of a loopback connection share the host, so the local address must contain the
    // remote one up to its last colon. For "[::1]:4000" that is "[::1]"; searching from the right
    // skips the colons inside the brackets.
    EXPECT_NE(stream->LocalAddress().find(c.remote.substr(0, c.remote.rfind(':'))),
              std::string::npos)
        << stream->LocalAddress();
    ASSERT_FALSE(stream->Write(AsBytes("ping")));
    auto [got, err] = ReadAll(*stream);
    EXPECT_EQ(got, "ping");
    EXPECT_TRUE(err.Is(base::EndOfStream)) << err.message();
  }
}

TEST(DialTcp, RefusedAndUnresolved) {
  // Relies on nothing listening on port 1 of the loopback interface.
  auto [s1, refused] = DialTcp("127.0.0.1:1", kDialTimeout);
  EXPECT_EQ(s1, nullptr);
  EXPECT_EQ(refused.message(), "dial tcp 127.0.0.1:1: connect: connection refused");

  auto [s2, lookup] = DialTcp("no-such-host.invalid:80", kDialTimeout);
  EXPECT_EQ(s2, nullptr);
  // The reason is the resolver's own ("Name or service not known" where no
  // name server answers for .invalid).
  EXPECT_EQ(lookup.message().rfind("dial tcp: lookup no-such-host.invalid: ", 0), 0u)
      << lookup.message();
}

TEST(DialTcp, RejectsMalformedAddresses) {
  // The messages name the address twice, once for the dial and once for the part that failed to
  // parse. For "localhost:" the address's own colon and the separator meet, which gives
  // "localhost::". The port 65536 is one above the highest valid port.
  struct Case {
    std::string address;
    std::string want;
  } cases[] = {
      {"localhost", "dial tcp localhost: address localhost: missing port in address"},
      {"[::1]", "dial tcp [::1]: address [::1]: missing port in address"},
      {"localhost:", "dial tcp localhost:: address localhost:: missing port in address"},
      {"::1:443", "dial tcp ::1:443: address ::1:443: too many colons in address"},
      {"[::1:443", "dial tcp [::1:443: address [::1:443: missing ']' in address"},
      {"localhost:-1", "dial tcp localhost:-1: address localhost:-1: invalid port"},
      {"localhost:65536", "dial tcp localhost:65536: address localhost:65536: invalid port"},
      {"localhost:no-such-service",
       "dial tcp localhost:no-such-service: address localhost:no-such-service: invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto [stream, err] = DialTcp(c.address, kDialTimeout);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(err.message(), c.want);
  }
}

TEST(TcpStream, ResetReadsAsResetError) {
  auto server = Server::Tcp([](Conn& c) { c.Reset(); });
  auto stream = MustDial(server->address());
  ASSERT_TRUE(stream);
  auto [n, err] = ReadN(*stream, 16);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(err.message(), "read tcp " + stream->LocalAddress() + "->" + stream->RemoteAddress() +
                               ": connection reset by peer");
}

TEST(TcpStream, HalfCloseEndsReadsButNotWrites) {
  std::atomic<bool> got_after_close{false};
  // The handler ends only its sending side. The client sees the end of the stream while its own
  // direction stays open, so the five octets of "still" must arrive after the client has read to
  // the end.
  auto server = Server::Tcp([&](Conn& c) {
    c.Write("bye");
    c.ShutdownWrite();
    Bytes rest;
    got_after_close = c.ReadExactly(rest, 5) && rest == Bytes{'s', 't', 'i', 'l', 'l'};
  });
  auto stream = MustDial(server->address());
  ASSERT_TRUE(stream);
  auto [got, err] = ReadAll(*stream);
  EXPECT_EQ(got, "bye");
  EXPECT_TRUE(err.Is(base::EndOfStream)) << err.message();
  // Reading on after the end keeps returning the end.
  auto [n, again] = ReadN(*stream, 4);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(again.Is(base::EndOfStream));
  EXPECT_FALSE(stream->Write(AsBytes("still")));
  server.reset();  // joins the handler
  EXPECT_TRUE(got_after_close);
}

TEST(TcpStream, WriteToClosedPeerFailsWithoutSigpipe) {
  auto server = Server::Tcp([](Conn& c) { c.Close(); });
  auto stream = MustDial(server->address());
  ASSERT_TRUE(stream);
  // Block SIGPIPE on this thread, so that one raised by a write stays
  // pending where the test can see it instead of ending the process.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe_set, &old), 0);
  struct sigaction dfl {
  }, saved{};
  dfl.sa_handler = SIG_DFL;
  // POSIX leaves open whether a blocked signal that is also ignored stays pending. The default
  // action is installed for the length of the test so that a raised SIGPIPE can be found.
  sigaction(SIGPIPE, &dfl, &saved);

  // Seeing the end first proves that the peer's close has arrived before anything is written.
  auto [n, eof] = ReadN(*stream, 4);
  EXPECT_TRUE(eof.Is(base::EndOfStream));
  // The first write may still be taken by the kernel; the peer's reset then
  // makes a later one fail.
  std::vector<uint8_t> block(64 * 1024, 'x');
  base::Error err;
  // Stops at the first Error, or after 50 writes with 10 ms between them, about half a second. If
  // they succeed throughout, err stays empty and the assertion further down fails.
  for (int i = 0; i < 50 && !err; ++i) {
    err = stream->Write(block);
    if (!err) std::this_thread::sleep_for(10ms);
  }
  sigset_t pending;
  sigpending(&pending);
  const bool raised = sigismember(&pending, SIGPIPE) == 1;
  if (raised) {
    timespec zero{};
    // Takes the pending signal without waiting. It has to be gone before the old mask returns, or
    // its default action would end the process as soon as it is unblocked.
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  // The signal state is put back ahead of the checks, because a failing ASSERT leaves the function
  // at once and would carry the changed state into later tests.
  sigaction(SIGPIPE, &saved, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  EXPECT_FALSE(raised) << "a write raised SIGPIPE";
  ASSERT_TRUE(err);
  const std::string prefix =
      "write tcp " + stream->LocalAddress() + "->" + stream->RemoteAddress() + ": ";
  // Timing and connection state decide which of the two errors the kernel reports, so both are
  // accepted.
  EXPECT_TRUE(err.message() == prefix + "broken pipe" ||
              err.message() == prefix + "connection reset by peer")
      << err.message();
}

TEST(TcpStream, PassedDeadlineFailsAtOnceEvenWithDataWaiting) {
  auto server = Server::Tcp([](Conn& c) {
    c.Write("data");
    c.ReadSome();
  });
  auto stream = MustDial(server->address());
  ASSERT_TRUE(stream);
  // Gives "data" time to reach the client's socket, so the read below has something it could
  // wrongly return.
  std::this_thread::sleep_for(50ms);
  stream->SetDeadline(Clock::now() - 1ms).Ignore();
  const auto start = Clock::now();
  auto [n, err] = ReadN(*stream, 16);
  EXPECT_EQ(n, 0u);
  const std::string tail =
      stream->LocalAddress() + "->" + stream->RemoteAddress() + ": i/o timeout";
  EXPECT_EQ(err.message(), "read tcp " + tail);
  EXPECT_EQ(stream->Write(AsBytes("x")).message(), "write tcp " + tail);
  // Covers the read and the write together; neither may wait.
  EXPECT_LT(Clock::now() - start, 500ms);
}

TEST(TcpStream, UseAfterCloseFailsAndCloseIsIdempotent) {
  auto server = Server::Tcp([](Conn& c) { c.ReadSome(); });
  auto stream = MustDial(server->address());
  ASSERT_TRUE(stream);
  EXPECT_FALSE(stream->Close());
  EXPECT_FALSE(stream->Close());
  auto [n, err] = ReadN(*stream, 4);
  EXPECT_TRUE(err);
  // A local close must not look like the peer's orderly end, or a caller would take a cut-off
  // stream for a complete one.
  EXPECT_FALSE(err.Is(base::EndOfStream));
  EXPECT_TRUE(stream->Write(AsBytes("x")));
}

// Deadline-bound cases.

TEST(TcpSlow, SilentServerTimesOutAtTheDeadline) {
  // The 5000 ms wait outlasts the client's one-second deadline, so the timeout and not a close by
  // the server has to end the read.
  auto server = Server::Tcp([](Conn& c) { c.ReadSome(65536, 5000ms); });
  auto stream = MustDial(server->address());
  ASSERT_TRUE(stream);
  const auto start = Clock::now();
  stream->SetDeadline(start + 1s).Ignore();
  auto [n, err] = ReadN(*stream, 16);
  const auto took = Clock::now() - start;
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(err.message(), "read tcp " + stream->LocalAddress() + "->" + stream->RemoteAddress() +
                               ": i/o timeout");
  // The lower bound catches a timeout that fires early; the upper one leaves slack for a busy
  // machine.
  EXPECT_GE(took, 900ms);
  EXPECT_LE(took, 2500ms);
  // Every later read fails the same way, at once.
  auto [n2, again] = ReadN(*stream, 16);
  EXPECT_EQ(again.message(), err.message());
}

TEST(TcpSlow, WriteToAPeerThatDoesNotReadTimesOut) {
  // Declared before server, so the flag still exists while the handler's thread is being joined.
  std::atomic<bool> done{false};
  auto server = Server::Tcp([&](Conn&) {
    while (!done) std::this_thread::sleep_for(10ms);  // never reads
  });
  auto stream = MustDial(server->address());
  ASSERT_TRUE(stream);
  const auto start = Clock::now();
  stream->SetDeadline(start + 1s).Ignore();
  // More than any socket buffers hold.
  std::vector<uint8_t> block(64 << 20, 'x');
  base::Error err = stream->Write(block);
  const auto took = Clock::now() - start;
  // Lets the handler's loop end; the server could not join its thread otherwise.
  done = true;
  EXPECT_EQ(err.message(), "write tcp " + stream->LocalAddress() + "->" + stream->RemoteAddress() +
                               ": i/o timeout");
  EXPECT_GE(took, 900ms);
  EXPECT_LE(took, 2500ms);
}

TEST(TcpSlow, ConnectThatIsNotAnsweredTimesOut) {
  // A listener whose accept queue is full drops further handshakes, so the
  // connect stays unanswered on the loopback interface.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  // The port was left at zero for the kernel to choose; this reads back the one it picked.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  std::vector<std::unique_ptr<TcpStream>> fillers;
  base::Error err;
  auto took = Clock::duration{};
  // Nobody accepts, so successful dials fill the queue until one goes unanswered; how many fit is
  // up to the kernel. took is overwritten in each round and ends up holding the time of the
  // failing dial alone.
  for (int i = 0; i < 8; ++i) {
    const auto start = Clock::now();
    auto [stream, e] = DialTcp(address, 1s);
    took = Clock::now() - start;
    if (e) {
      err = e;
      break;
    }
    fillers.push_back(std::move(stream));
  }
  ::close(listener);
  ASSERT_TRUE(err) << "the accept queue never filled";
  EXPECT_EQ(err.message(), "dial tcp " + address + ": i/o timeout");
  EXPECT_GE(took, 900ms);
  EXPECT_LE(took, 2500ms);
}

}  // namespace
}  // namespace net
