// The program end to end: the built binary against fixture servers, with the
// exit status and the exact output asserted.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/h2servers.h"
#include "tests/e2e/subprocess.h"
#include "tests/fixtures/fixtures.h"

namespace e2e {
namespace {

using fixtures::Server;
using fixtures::TlsOptions;

// ConformingTls is a conforming TLS server: TLS 1.2 and up only, and
// "h2" as the only application protocol it agrees to.
TlsOptions ConformingTls() {
  TlsOptions o;
  o.minVersion = TLS1_2_VERSION;
  // Equal bounds leave TLS 1.2 as the only version a handshake can settle on, so a client that
  // offers at most TLS 1.1 is refused.
  o.maxVersion = TLS1_2_VERSION;
  o.requireH2 = true;
  return o;
}

// The handler copies `b` because it runs for connections that arrive after this function has
// returned.
std::unique_ptr<Server> H2OverTls(H2Behaviour b, TlsOptions o = ConformingTls()) {
  return Server::Tls(o, [b](fixtures::Conn& c) { ServeH2(c, b); });
}

std::unique_ptr<Server> H2OverTcp(H2Behaviour b) {
  return Server::Tcp([b](fixtures::Conn& c) { ServeH2(c, b); });
}

// Listed in the order in which the probe reports them: the verbose test builds its expected output
// from this array, so a swapped name fails it.
constexpr const char* kAllTests[] = {"TestShortPreface", "TestUnknownFrameType",
                                     "TestTLSApplicationProtocol", "TestTLSMaxVersion",
                                     "TestClientPrefaceWithStreamId"};

TEST(ProbeTest, ConformingServerPassesEverything) {
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "TLS" : "TCP");
    // `{}` is an H2Behaviour with every fault off. Over TCP the two TLS checks run as well: a
    // ClientHello starts with 0x16, not 'P', so ReadPreface closes at the first octet and the
    // client gets an EOF, which both checks accept.
    auto server = tls ? H2OverTls({}) : H2OverTcp({});
    ProbeRun run = RunProbe(ProbeArgs(*server, tls), SharedWorkDir());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "PASS\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST(ProbeTest, VerboseShowsEveryTestInRegistryOrder) {
  auto server = H2OverTls({});
  ProbeRun run = RunProbe(ProbeArgs(*server, true, {"-test.v"}), SharedWorkDir());
  std::string want;
  for (const char* name : kAllTests) {
    want += std::string("=== RUN   ") + name + "\n--- PASS: " + name + " (X.XXs)\n";
  }
  want += "PASS\n";
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(Normalise(run.out), want);
}

TEST(ProbeTest, ShortPrefaceMakesOneConnectionAtATime) {
  auto server = H2OverTcp({});
  ProbeRun run = RunProbe(ProbeArgs(*server, false, {"-test.run=ShortPreface"}), SharedWorkDir());
  EXPECT_EQ(run.status, 0);
  // One connection per attempt. A maximum of one open at a time shows that the probe finishes with
  // each connection before it dials the next.
  EXPECT_EQ(server->accepted(), 23);
  EXPECT_EQ(server->maxConcurrent(), 1);
}

TEST(ProbeTest, NoListenerFailsAllButTheApplicationProtocolCheck) {
  const std::string port = std::to_string(fixtures::UnusedPort());
  ProbeRun run = RunProbe({"-server_host=127.0.0.1", "-server_port=" + port, "-use_test_ca",
                           "-server_host_override=localhost"},
                          SharedWorkDir());
  const std::string refused = "dial tcp 127.0.0.1:PORT: connect: connection refused";
  // TestTLSApplicationProtocol has no block here: it passes on any error, a refused connection
  // included, and a pass is not printed without -test.v.
  std::string want = "--- FAIL: TestShortPreface (X.XXs)\n";
  for (int i = 0; i < 23; ++i)
    want += "\thttp2interop_test.cc:N: Expected an EOF but was " + refused + "\n";
  want += "--- FAIL: TestUnknownFrameType (X.XXs)\n\thttp2interop_test.cc:N: " + refused + "\n";
  // This check accepts only errors that contain "EOF" or "remote error", and a refused dial has
  // neither.
  want += "--- FAIL: TestTLSMaxVersion (X.XXs)\n\thttp2interop_test.cc:N: Error " + refused +
          " not in [EOF remote error]\n";
  want +=
      "--- FAIL: TestClientPrefaceWithStreamId (X.XXs)\n\thttp2interop_test.cc:N: Expected an "
      "EOF but was " +
      refused + "\n";
  want += "FAIL\n";
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(Normalise(run.out), want);
}

struct FailureCase {
  const char* name;
  // A factory, not a server: ValuesIn copies the rows, which a unique_ptr member would not allow,
  // and each test starts its own server only when it runs.
  std::function<std::unique_ptr<Server>()> server;
  // Selects the probe's flags, not the kind of server: RawTls10ServerHello sets it although its
  // fixture is a plain TCP server that writes TLS records itself.
  bool tls;
  // The pattern is not anchored: "TLS" selects both TestTLSApplicationProtocol and
  // TestTLSMaxVersion.
  const char* test;    // -test.run pattern
  const char* output;  // normalised standard output
};

std::string Repeat(const std::string& line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line;
  return out;
}

// Has to stay above kFailureCases, which stores this string's c_str(): namespace-scope objects in
// one file are initialised in order of definition. Being const, the string keeps that pointer
// valid while the tests run.
const std::string kResetBlock = "--- FAIL: TestShortPreface (X.XXs)\n" +
                                Repeat(
                                    "\thttp2interop_test.cc:N: Expected an EOF but was read tcp "
                                    "127.0.0.1:PORT->127.0.0.1:PORT: connection reset by peer\n",
                                    23) +
                                "FAIL\n";

// Writes raw TLS octets in answer to the client hello, then waits for the
// client to go away, or closes at once with `thenClose`.
std::unique_ptr<Server> RawTlsAnswer(fixtures::Bytes answer, bool thenClose = false) {
  return Server::Tcp([answer, thenClose](fixtures::Conn& c) {
    if (fixtures::ReadClientHelloRecord(c).empty()) return;
    c.Write(answer);
    if (thenClose) return c.Close();
    // Three seconds outlast the probe's one-second deadline, so the client ends the exchange, not
    // this handler.
    c.ReadSome(1, std::chrono::milliseconds(3000));
  });
}

const FailureCase kFailureCases[] = {
    {"ResetsOnBadPreface",
     [] { return H2OverTcp({.onBadPreface = H2Behaviour::OnBadPreface::kReset}); }, false,
     "ShortPreface", kResetBlock.c_str()},
    {"GoawayThenCloseOnUnknownType", [] { return H2OverTls({.goawayOnUnknownType = true}); }, true,
     "UnknownFrameType",
     "--- FAIL: TestUnknownFrameType (X.XXs)\n"
     "\thttp2interop.cc:N: Unable to parse frame\n"
     "\thttp2interop_test.cc:N: EOF\n"
     "FAIL\n"},
    {"OwnPingFirst", [] { return H2OverTcp({.sendOwnPingFirst = true}); }, false,
     "UnknownFrameType",
     "--- FAIL: TestUnknownFrameType (X.XXs)\n"
     "\thttp2interop_test.cc:N: Bad ping {Header:{Length:8 Type:PING Flags:0 Reserved: "
     "StreamID:0} Data:[115 101 114 118 101 114 33 33]}\n"
     "FAIL\n"},
    {"WrongAckData", [] { return H2OverTls({.wrongAckData = true}); }, true, "UnknownFrameType",
     "--- FAIL: TestUnknownFrameType (X.XXs)\n"
     "\thttp2interop_test.cc:N: Bad ping {Header:{Length:8 Type:PING Flags:1 Reserved: "
     "StreamID:0} Data:[55 54 53 52 51 50 49 48]}\n"
     "FAIL\n"},
    {"SevenOctetAck", [] { return H2OverTcp({.shortAck = true}); }, false, "UnknownFrameType",
     "--- FAIL: TestUnknownFrameType (X.XXs)\n"
     "\thttp2interop.cc:N: Unable to parse frame\n"
     "\thttp2interop_test.cc:N: Invalid Payload length 7\n"
     "FAIL\n"},
    {"AcceptsTls11",
     [] {
       TlsOptions o;
       // The range from 1.0 to 1.2 includes TLS 1.1. The probe offers 0x0302 at most, the server
       // takes it, and the message prints that number in hex as 302.
       o.minVersion = TLS1_VERSION;
       o.maxVersion = TLS1_2_VERSION;
       o.allowLegacy = true;
       return H2OverTls({}, o);
     },
     true, "TLSMaxVersion",
     "--- FAIL: TestTLSMaxVersion (X.XXs)\n"
     "\thttp2interop_test.cc:N: Error tls: server selected unsupported protocol version 302 not "
     "in [EOF remote error]\n"
     "FAIL\n"},
    {"RawTls10ServerHello", [] { return RawTlsAnswer(fixtures::ServerHelloRecord(0x0301)); }, true,
     "TLSMaxVersion",
     "--- FAIL: TestTLSMaxVersion (X.XXs)\n"
     "\thttp2interop_test.cc:N: Error tls: server selected unsupported protocol version 301 not "
     "in [EOF remote error]\n"
     "FAIL\n"},
    {"SelectsH2AfterH2cOffer",
     [] {
       TlsOptions o = ConformingTls();
       // With requireH2 off, the server can name "h2" though the client offered "h2c". Its early
       // SETTINGS frame then gives the client something to read, so the error the check wants
       // never comes and it reports <nil>.
       o.requireH2 = false;
       o.selectProtocol = "h2";
       return H2OverTls({.settingsFirst = true}, o);
     },
     true, "TLSApplicationProtocol",
     "--- FAIL: TestTLSApplicationProtocol (X.XXs)\n"
     "\thttp2interop_test.cc:N: Expected an error <nil>\n"
     "FAIL\n"},
    {"PlainH2SpeaksFirstOnTlsChecks", [] { return H2OverTcp({.settingsFirst = true}); }, false,
     "TLS",
     "--- FAIL: TestTLSMaxVersion (X.XXs)\n"
     "\thttp2interop_test.cc:N: Error tls: first record does not look like a TLS handshake not "
     "in [EOF remote error]\n"
     "FAIL\n"},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in its
// messages; without it, it would dump the struct's bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ProbeFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(ProbeFailureTest, ReportsExactly) {
  const FailureCase& c = GetParam();
  auto server = c.server();
  ProbeRun run =
      RunProbe(ProbeArgs(*server, c.tls, {std::string("-test.run=") + c.test}), SharedWorkDir());
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(Normalise(run.out), c.output);
}

// The row names become part of the test names, so each must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Servers, ProbeFailureTest, testing::ValuesIn(kFailureCases),
                         [](const auto& param) { return std::string(param.param.name); });

// Servers that refuse TLS 1.1 pass the version-ceiling check however they do it.
TEST(ProbeTest, RefusingTls11PassesWhateverTheWay) {
  struct Case {
    const char* name;
    std::unique_ptr<Server> server;
  };
  // All four servers stay up until the test ends. The last one announces a record of 0x0040, or
  // 64, octets, sends two of them and closes, so the client meets the end of input in mid-record.
  Case cases[] = {
      {"library refuses with protocol_version", H2OverTls({})},
      {"fatal handshake_failure", RawTlsAnswer(fixtures::AlertRecord(2, 40))},
      {"closes after the hello", Server::Tcp([](fixtures::Conn& c) {
         fixtures::ReadClientHelloRecord(c);
         c.Close();
       })},
      {"closes inside a record",
       RawTlsAnswer(fixtures::Bytes{0x16, 0x03, 0x02, 0x00, 0x40, 0x02, 0x00}, true)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeRun run =
        RunProbe(ProbeArgs(*c.server, true, {"-test.run=TLSMaxVersion"}), SharedWorkDir());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "PASS\n");
  }
}

TEST(ProbeTest, ServerAnsweringAboveTheCeilingFails) {
  auto server = RawTlsAnswer(fixtures::ServerHelloRecord(0x0303));
  ProbeRun run = RunProbe(ProbeArgs(*server, true, {"-test.run=TLSMaxVersion"}), SharedWorkDir());
  EXPECT_EQ(run.status, 1);
  // Only the end of the message is matched, so the wording before it can change without failing
  // this test.
  EXPECT_NE(run.out.find("above the offered 302 not in [EOF remote error]"), std::string::npos)
      << run.out;
}

// The deadline-bound cases: each waits for the one-second connection deadline.
TEST(ProbeSlowTest, SettingsOnStreamOneIgnored) {
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "TLS" : "TCP");
    auto server = tls ? H2OverTls({.ignoreSettingsOnStream = true})
                      : H2OverTcp({.ignoreSettingsOnStream = true});
    // ServeH2 acknowledges the frame like any other SETTINGS and reads on for up to three seconds,
    // so the client's one-second deadline comes first and it reports a timeout where it expected
    // an EOF.
    ProbeRun run = RunProbe(ProbeArgs(*server, tls, {"-test.run=StreamId"}), SharedWorkDir());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(Normalise(run.out),
              "--- FAIL: TestClientPrefaceWithStreamId (X.XXs)\n"
              "\thttp2interop_test.cc:N: Expected an EOF but was read tcp "
              "127.0.0.1:PORT->127.0.0.1:PORT: i/o timeout\n"
              "FAIL\n");
  }
}

TEST(ProbeSlowTest, NeverAcknowledgedPing) {
  auto server = H2OverTcp({.neverAck = true});
  ProbeRun run =
      RunProbe(ProbeArgs(*server, false, {"-test.run=UnknownFrameType"}), SharedWorkDir());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(Normalise(run.out),
            "--- FAIL: TestUnknownFrameType (X.XXs)\n"
            "\thttp2interop.cc:N: Unable to parse frame\n"
            "\thttp2interop_test.cc:N: read tcp 127.0.0.1:PORT->127.0.0.1:PORT: i/o timeout\n"
            "FAIL\n");
}

TEST(ProbeSlowTest, WaitsForTheFullPreface) {
  // Each of the 23 attempts runs into its own one-second deadline, one after the other, so the run
  // takes about 23 seconds. That has to stay below RunProbe's default limit of 60 seconds, or the
  // probe is killed and the status becomes -1.
  auto server = H2OverTls({.onBadPreface = H2Behaviour::OnBadPreface::kWaitForAll});
  ProbeRun run = RunProbe(ProbeArgs(*server, true, {"-test.run=ShortPreface"}), SharedWorkDir());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(Normalise(run.out),
            "--- FAIL: TestShortPreface (X.XXs)\n" +
                Repeat("\thttp2interop_test.cc:N: Expected an EOF but was read tcp "
                       "127.0.0.1:PORT->127.0.0.1:PORT: i/o timeout\n",
                       23) +
                "FAIL\n");
}

TEST(ProbeSlowTest, SilentTlsServerAfterHandshakePassesApplicationProtocolCheck) {
  TlsOptions o = ConformingTls();
  o.requireH2 = false;
  o.selectProtocol = "h2";
  // The counterpart of SelectsH2AfterH2cOffer: the same choice of "h2", but no frame follows. The
  // handler stays silent for longer than the client's deadline, the client's read times out, and
  // that error is enough for the check to pass.
  auto server =
      Server::Tls(o, [](fixtures::Conn& c) { c.ReadSome(1, std::chrono::milliseconds(3000)); });
  ProbeRun run =
      RunProbe(ProbeArgs(*server, true, {"-test.run=TLSApplicationProtocol"}), SharedWorkDir());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "PASS\n");
}

}  // namespace
}  // namespace e2e
