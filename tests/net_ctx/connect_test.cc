#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "tests/fixtures/fixtures.h"
#include "tests/net_ctx/ctx_testing.h"
#include "tools/http2_interop/connections.h"

namespace http2interop {
namespace {

using namespace std::chrono_literals;

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Recorder keeps what each connection sent, in the order the connections
// ended; with `echo` it sends every chunk straight back.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> received;

  fixtures::Handler Handler(bool echo) {
    return [this, echo](fixtures::Conn& conn) {
      std::string all;
      for (;;) {
        fixtures::Bytes b = conn.ReadSome(65536, 5000ms);
        if (b.empty()) break;
        all.append(b.begin(), b.end());
        if (echo) conn.Write(b);
      }
      std::lock_guard lock(mu);
      received.push_back(all);
    };
  }
};

// Echo writes `text` on `conn` and reads the same number of octets back.
std::string Echo(net::ByteStream& conn, std::string_view text) {
  if (base::Error err = conn.Write(AsBytes(text))) return "write: " + err.message();
  std::string back;
  std::array<uint8_t, 64> buf;
  while (back.size() < text.size()) {
    auto [n, err] = conn.Read(buf);
    back.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (err) return back + " read: " + err.message();
  }
  return back;
}

TEST(ConnectTest, PlainTcpSendsNoTlsBytes) {
  Recorder rec;
  auto server = fixtures::Server::Tcp(rec.Handler(true));
  Options o;
  o.host = "127.0.0.1";
  o.port = server->port();
  o.tls = false;
  testrunner::TestHandle t("connect");
  auto ctx = InteropCtx(t);

  auto [conn, err] = connect(*ctx);
  ASSERT_FALSE(err) << err.message();
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(Echo(*conn, "hello"), "hello");
  EXPECT_FALSE(conn->Close());
  server.reset();
  EXPECT_EQ(rec.received, std::vector<std::string>{"hello"});
}

TEST(ConnectTest, AddressForms) {
  Recorder rec;
  auto v4 = fixtures::Server::Tcp(rec.Handler(true));
  auto v6 = fixtures::Server::Tcp(rec.Handler(true), true);
  const std::string p4 = std::to_string(v4->port());
  struct Case {
    std::string host;
    int64_t port;
    bool ok;
  };
  std::vector<Case> cases = {
      {"127.0.0.1", v4->port(), true},
      {"127.0.0.1:" + p4, -1, true},  // the host carries its own port
      {"127.0.0.1", -1, false},       // no port at all
      {"127.0.0.1", -5, false},
      {"127.0.0.1", fixtures::UnusedPort(), false},
      {"", v4->port(), true},  // ":PORT" is the local host
  };
  if (v6 != nullptr) {
    cases.push_back({"[::1]", v6->port(), true});
    cases.push_back({"::1", v6->port(), false});  // joined without brackets
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " port " + std::to_string(c.port));
    Options o;
    o.host = c.host;
    o.port = c.port;
    o.tls = false;
    testrunner::TestHandle t("connect");
    auto ctx = InteropCtx(t);
    for (bool deadline : {false, true}) {
      SCOPED_TRACE(deadline ? "connect" : "connectWithoutTls");
      auto [conn, err] = deadline ? connect(*ctx) : connectWithoutTls(*ctx);
      if (!c.ok) {
        EXPECT_TRUE(err);
        EXPECT_EQ(conn, nullptr);
        continue;
      }
      ASSERT_FALSE(err) << err.message();
      ASSERT_NE(conn, nullptr);
      EXPECT_EQ(Echo(*conn, "ping"), "ping");
    }
  }
}

// connectWithTls only wraps the TCP connection: no octet goes out until the
// first read or write, and closing an unused TLS connection sends nothing.
TEST(ConnectTest, ConnectWithTlsIsSilentUntilFirstUse) {
  Recorder rec;
  auto server = fixtures::Server::Tcp(rec.Handler(false));
  Options o;
  o.host = "127.0.0.1";
  o.port = server->port();
  testrunner::TestHandle t("connect");
  auto ctx = InteropCtx(t);
  {
    auto [conn, err] = connectWithTls(*ctx, makeTlsConfig(*ctx));
    ASSERT_FALSE(err) << err.message();
    ASSERT_NE(conn, nullptr);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(conn->Close());
  }
  auto [dropped, err] = connectWithTls(*ctx, makeTlsConfig(*ctx));
  ASSERT_FALSE(err);
  dropped.reset();  // destroying closes, as Close does
  // Let the fixture see both ends before it goes.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(rec.mu);
      if (rec.received.size() == 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  server.reset();
  EXPECT_EQ(rec.received, (std::vector<std::string>{"", ""}));
}

// The first write of a connection from connect carries a ClientHello built
// from the context: "h2" alone, the authority as server name, TLS 1.2 at most.
TEST(ConnectTest, ClientHelloFollowsTheContext) {
  std::mutex mu;
  std::vector<fixtures::ClientHelloInfo> hellos;
  auto server = fixtures::Server::Tcp([&](fixtures::Conn& conn) {
    fixtures::ClientHelloInfo info =
        fixtures::ParseClientHello(fixtures::ReadClientHelloRecord(conn));
    conn.Write(fixtures::AlertRecord(2, 40));  // handshake_failure
    std::lock_guard lock(mu);
    hellos.push_back(info);
  });
  Options o;
  o.host = "127.0.0.1";
  o.port = server->port();
  o.hostOverride = "localhost";
  testrunner::TestHandle t("connect");
  auto ctx = InteropCtx(t);
  auto [conn, err] = connect(*ctx);
  ASSERT_FALSE(err) << err.message();
  std::array<uint8_t, 16> buf;
  base::Error werr = conn->Write(AsBytes("x"));
  auto [n, rerr] = conn->Read(buf);
  EXPECT_TRUE(werr || rerr);
  EXPECT_EQ(n, 0u);
  conn.reset();
  server.reset();
  ASSERT_EQ(hellos.size(), 1u);
  const fixtures::ClientHelloInfo& hello = hellos[0];
  ASSERT_TRUE(hello.ok);
  EXPECT_EQ(hello.alpn, std::vector<std::string>{"h2"});
  EXPECT_EQ(hello.serverName, "localhost");
  EXPECT_EQ(hello.clientVersion, 0x0303);
}

TEST(ConnectTest, TlsWithTheTestRoot) {
  const fixtures::Credentials& creds = fixtures::TestCredentials();
  struct Seen {
    std::mutex mu;
    std::string alpn;
    int version = 0;
  } seen;
  auto server = fixtures::Server::Tls({}, [&](fixtures::Conn& conn) {
    {
      std::lock_guard lock(seen.mu);
      seen.alpn = conn.SelectedProtocol();
      seen.version = conn.TlsVersion();
    }
    for (;;) {
      fixtures::Bytes b = conn.ReadSome();
      if (b.empty() || !conn.Write(b)) return;
    }
  });
  ScratchDir dir;
  dir.WriteTestCa(ReadWholeFile(creds.caPem));
  struct Case {
    const char* name;
    std::string hostOverride;
    bool testCa;
    bool ok;
  };
  const Case cases[] = {
      {"IP address as the name", "", true, true},
      {"override names the certificate", "localhost", true, true},
      {"override the certificate does not name", "other.invalid", true, false},
      {"system roots do not know the test CA", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.host = "127.0.0.1";
    o.port = server->port();
    o.hostOverride = c.hostOverride;
    o.testCa = c.testCa;
    testrunner::TestHandle t("connect");
    auto ctx = BuildCtx(t);
    ASSERT_NE(ctx, nullptr) << t.output();
    auto [conn, err] = connect(*ctx);
    ASSERT_FALSE(err) << err.message();  // TLS failures show at first use
    const std::string echoed = Echo(*conn, "hello");
    if (!c.ok) {
      EXPECT_NE(echoed, "hello");
      continue;
    }
    EXPECT_EQ(echoed, "hello");
    EXPECT_FALSE(conn->Close());
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.alpn, "h2");
    EXPECT_EQ(seen.version, TLS1_2_VERSION);
  }
}

// A server that accepts and then says nothing: connect succeeds, and the
// first read fails with the connection's deadline, one second after connect.
TEST(ConnectSlowTest, SilentServerTimesOutOneSecondAfterConnect) {
  auto server = fixtures::Server::Tcp([](fixtures::Conn& conn) {
    while (!conn.ReadSome(65536, 10000ms).empty()) {
    }
  });
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "TLS" : "TCP");
    Options o;
    o.host = "127.0.0.1";
    o.port = server->port();
    o.tls = tls;
    testrunner::TestHandle t("connect");
    auto ctx = InteropCtx(t);
    const auto start = net::Clock::now();
    auto [conn, err] = connect(*ctx);
    ASSERT_FALSE(err) << err.message();
    std::array<uint8_t, 16> buf;
    auto [n, rerr] = conn->Read(buf);
    const auto elapsed = net::Clock::now() - start;
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(rerr);
    EXPECT_FALSE(rerr.Is(base::EndOfStream)) << rerr.message();
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LE(elapsed, 2500ms);
    // The deadline has passed for good: the next read fails at once.
    const auto again = net::Clock::now();
    auto [n2, rerr2] = conn->Read(buf);
    EXPECT_TRUE(rerr2);
    EXPECT_LT(net::Clock::now() - again, 500ms);
    (void)n2;
  }
}

}  // namespace
}  // namespace http2interop
