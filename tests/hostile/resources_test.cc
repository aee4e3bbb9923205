// What a run of the checks leaves behind, in process: the inner routines of
// all five checks against each hostile server, with this process's open
// descriptors compared before and after, and the number of connections the
// short-preface attempts hold at once.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "testrunner/testhandle.h"
#include "tests/e2e/h2servers.h"
#include "tests/fixtures/fixtures.h"
#include "tests/hostile/hostile_servers.h"
#include "tests/hostile/probe_testing.h"
#include "tools/http2_interop/http2interop.h"

namespace hostile {
namespace {

using fixtures::Server;
using http2interop::HTTP2InteropCtx;

// OpenDescriptors lists the descriptors open in this process, each as
// "N -> what it refers to", in order; the listing's own is left out.
std::vector<std::string> OpenDescriptors() {
  std::vector<std::string> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    ADD_FAILURE() << "opendir /proc/self/fd: errno " << errno;
    return out;
  }
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == std::to_string(own)) continue;
    char target[PATH_MAX] = {};
    const ssize_t n = ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
    out.push_back(name + " -> " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?"));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

// FullRun calls the inner routines as a run of all five tests does, in
// registry order, and returns the text of every Error. `afterShortPreface`
// runs between the 23 short-preface attempts and the other checks.
std::vector<std::string> FullRun(const HTTP2InteropCtx& ctx,
                                 const std::function<void()>& afterShortPreface) {
  std::vector<std::string> errors;
  auto note = [&](const base::Error& err) { errors.push_back(err ? err.message() : "<nil>"); };
  const std::string_view preface = http2interop::connectionPreface;
  for (int i = 0; i < kShortPrefaceAttempts; ++i) {
    std::string prefix(preface.substr(0, static_cast<size_t>(i)));
    prefix.push_back('X');
    note(http2interop::testShortPreface(ctx, prefix));
  }
  afterShortPreface();
  note(http2interop::testUnknownFrameType(ctx));
  note(http2interop::testTLSApplicationProtocol(ctx));
  note(http2interop::testTLSMaxVersion(ctx, 0x0302));
  note(http2interop::testClientPrefaceWithStreamId(ctx));
  return errors;
}

// WaitUntilIdle waits (bounded) until the server has closed every
// connection, so that its descriptors are not counted as the client's.
bool WaitUntilIdle(const Server& server) {
  const auto deadline = std::chrono::steady_clock::now() + 2 * kPatience;
  while (server.openConnections() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// How the connections held at once are counted for a server.
enum class Watch {
  // The server's own count: exact when the client cannot end an attempt
  // before the server closes it (nothing it was sent decides the attempt
  // before the close does), since the client's next connect then follows
  // the server's close.
  kServerCount,
  // A PeerTracker, for servers that wait for the client to close.
  kPeers,
  kNone,  // nothing listening
};

struct ResourceCase {
  const char* name;
  // Builds the server; handlers that wait for the client go through the
  // tracker. Null: nothing listens.
  std::function<std::unique_ptr<Server>(PeerTracker&)> server;
  bool tls;  // the HTTP/2 checks over TLS
  Watch watch;
};

void PrintTo(const ResourceCase& c, std::ostream* os) { *os << c.name; }

std::unique_ptr<Server> TcpNeverReading(fixtures::Handler h) {
  fixtures::TcpOptions o;
  o.receiveBuffer = 1;
  return Server::TcpWithOptions(o, std::move(h));
}

const ResourceCase kQuickCases[] = {
    {"ConformingOverTls",
     [](PeerTracker&) {
       return Server::Tls(Tls12(), [](fixtures::Conn& c) { e2e::ServeH2(c, {}); });
     },
     true, Watch::kServerCount},
    {"ConformingOverTcp",
     [](PeerTracker&) { return Server::Tcp([](fixtures::Conn& c) { e2e::ServeH2(c, {}); }); },
     false, Watch::kServerCount},
    {"HalfCloseOverTcp", [](PeerTracker& t) { return Server::Tcp(t.Track(HalfClose())); }, false,
     Watch::kPeers},
    {"HalfCloseOverTls", [](PeerTracker& t) { return Server::Tls(Tls12(), t.Track(HalfClose())); },
     true, Watch::kPeers},
    {"ResetInsideTheServerHello",
     [](PeerTracker&) {
       return Server::Tcp(
           AnswerHello(Prefix(fixtures::ServerHelloRecord(0x0303), 20), Then::kReset));
     },
     true, Watch::kServerCount},
    {"ResetAtAccept",
     [](PeerTracker&) { return Server::Tcp([](fixtures::Conn& c) { c.Reset(); }); }, true,
     Watch::kServerCount},
    // Three octets of a record body: the client can only wait for more, so
    // it learns nothing before the server's close.
    {"RecordCutShortThenClose",
     [](PeerTracker&) {
       return Server::Tcp(AnswerHello(Concat({{22, 3, 3, 0, 64}, Garbage(3)}), Then::kClose));
     },
     true, Watch::kServerCount},
    {"GarbageThenStay",
     [](PeerTracker& t) {
       return Server::Tcp(
           t.Track(AnswerHello(Concat({{22, 3, 3, 0xFF, 0xFF}, Garbage(64)}), Then::kStay)));
     },
     true, Watch::kPeers},
    {"FrameCutShort",
     [](PeerTracker& t) { return Server::Tcp(t.Track(SendThenEnd(MaxLengthFrame(1000)))); }, false,
     Watch::kPeers},
    {"NothingListening", nullptr, true, Watch::kNone},
};

// Every connection of these ends at its deadline: a full run takes 27 s.
const ResourceCase kSlowCases[] = {
    {"DripsItsSettings",
     [](PeerTracker& t) { return Server::Tcp(t.Track(Drip(ServerSettings()))); }, false,
     Watch::kPeers},
    {"DripsItsServerHello",
     [](PeerTracker& t) {
       return Server::Tcp(
           t.Track(Drip(fixtures::ServerHelloRecord(0x0302), Start::kAfterClientHello)));
     },
     true, Watch::kPeers},
    {"SendsAMaxLengthFrameSlowly",
     [](PeerTracker& t) {
       return Server::Tls(Tls12(), t.Track(SlowFrame(kData, kMaxFrameLength)));
     },
     true, Watch::kPeers},
    {"FloodsWindowUpdates",
     [](PeerTracker& t) {
       return Server::Tcp(t.Track(Flood(Frame(kWindowUpdate, 0, 0, {0, 0, 0x10, 0}))));
     },
     false, Watch::kPeers},
    {"FloodsSettingsOverTls",
     [](PeerTracker& t) { return Server::Tls(Tls12(), t.Track(Flood(ServerSettings()))); }, true,
     Watch::kPeers},
    {"NeverReads", [](PeerTracker& t) { return TcpNeverReading(t.Track(NeverReads())); }, false,
     Watch::kPeers},
};

// Probed is one case's server, context and what the run saw.
struct Probed {
  explicit Probed(const ResourceCase& c) : which(c), t(c.name) {
    if (c.server) server = c.server(tracker);
    Target target;
    target.port = server ? server->port() : fixtures::UnusedPort();
    target.tls = c.tls;
    ctx = HandCtx(target, t);
  }

  void Run() {
    errors = FullRun(*ctx, [&] {
      if (server) {
        serverMax = server->maxConcurrent();
        peerMax = tracker.MaxOpen();
      }
    });
  }

  // Check asserts what holds after the run for every case.
  void Check() {
    SCOPED_TRACE(which.name);
    if (!server) return;
    EXPECT_TRUE(WaitUntilIdle(*server));
    EXPECT_EQ(server->accepted(), kConnectionsOfAFullRun);
    if (which.watch == Watch::kServerCount) {
      EXPECT_EQ(serverMax, 1);
    }
    if (which.watch == Watch::kPeers) {
      EXPECT_EQ(peerMax, 1);
    }
  }

  const ResourceCase& which;
  PeerTracker tracker;
  std::unique_ptr<Server> server;
  testrunner::TestHandle t;
  std::unique_ptr<HTTP2InteropCtx> ctx;
  std::vector<std::string> errors;
  int serverMax = -1;
  int peerMax = -1;
};

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

class ResourceTest : public testing::TestWithParam<ResourceCase> {};

TEST_P(ResourceTest, FullRunLeavesNoDescriptorAndHoldsOneConnectionAtATime) {
  Probed p(GetParam());
  const std::vector<std::string> before = OpenDescriptors();
  p.Run();
  p.Check();
  EXPECT_EQ(OpenDescriptors(), before) << "errors of the run:\n" << Join(p.errors);
}

INSTANTIATE_TEST_SUITE_P(Servers, ResourceTest, testing::ValuesIn(kQuickCases),
                         [](const auto& param) { return std::string(param.param.name); });

// The deadline-bound servers, each on a thread of its own so that the runs,
// 27 seconds each, overlap; descriptors are compared over all of them.
TEST(ResourceSlowTest, DeadlineBoundServersLeaveNoDescriptor) {
  std::vector<std::unique_ptr<Probed>> probed;
  for (const ResourceCase& c : kSlowCases) probed.push_back(std::make_unique<Probed>(c));
  const std::vector<std::string> before = OpenDescriptors();
  std::vector<std::thread> threads;
  for (auto& p : probed) threads.emplace_back([&p] { p->Run(); });
  for (std::thread& t : threads) t.join();
  std::string errors;
  for (auto& p : probed) {
    p->Check();
    errors += std::string(p->which.name) + ":\n" + Join(p->errors);
  }
  EXPECT_EQ(OpenDescriptors(), before) << errors;
}

// A server whose receive buffer is tiny and that never reads holds back
// most of the unknown-frame check's 2,264 octets in the client's send
// queue, and yet no write waits: on the loopback interface the kernel grows
// a connection's send buffer to megabytes. The check therefore ends at the
// read for the PING acknowledgement, at the deadline. (The client's FIN then
// waits behind the held-back octets, so the server never sees the close; the
// handler samples its queue until the test has its result.)
TEST(ResourceSlowTest, NeverReadingServerHoldsBackWritesWithoutBlockingThem) {
  std::atomic<int> queued{-1};
  std::atomic<bool> done{false};
  auto server = TcpNeverReading([&](fixtures::Conn& conn) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!done && std::chrono::steady_clock::now() < until) {
      int n = -1;
      if (::ioctl(conn.fd(), FIONREAD, &n) == 0) queued = n;
      if (WaitForPeerClose(conn, 20ms)) return;
    }
  });
  ASSERT_TRUE(server);
  testrunner::TestHandle t("never reads");
  Target target;
  target.port = server->port();
  target.tls = false;
  auto ctx = HandCtx(target, t);

  const auto start = std::chrono::steady_clock::now();
  const base::Error err = http2interop::testUnknownFrameType(*ctx);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  done = true;

  EXPECT_TRUE(err.message().starts_with("read tcp 127.0.0.1:")) << err.message();
  EXPECT_TRUE(err.message().ends_with(": i/o timeout")) << err.message();
  EXPECT_NE(t.output().find("Unable to parse frame"), std::string::npos) << t.output();
  EXPECT_EQ(t.output().find("Unable to stream frame"), std::string::npos) << t.output();
  EXPECT_GE(took.count(), 0.9);
  EXPECT_LE(took.count(), 2.5);
  EXPECT_TRUE(WaitUntilIdle(*server));
  // What the server's kernel had taken in when the client gave up: a part.
  EXPECT_GT(queued.load(), 0);
  EXPECT_LT(queued.load(), static_cast<int>(2264));
}

}  // namespace
}  // namespace hostile
