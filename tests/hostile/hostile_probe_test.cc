// The built probe against servers that misbehave on purpose. Every run must
// end within its connections' deadlines with a clear message in the result
// block and the right exit status, and the process must go on with the next
// test (each case runs several tests, or one test twice).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/subprocess.h"
#include "tests/fixtures/fixtures.h"
#include "tests/hostile/hostile_servers.h"
#include "tests/hostile/probe_testing.h"

namespace hostile {
namespace {

using fixtures::Server;

struct HostileCase {
  const char* name;
  std::function<std::unique_ptr<Server>()> server;
  bool tls;            // the HTTP/2 checks over TLS
  const char* run;     // -test.run
  int count;           // -test.count
  std::string output;  // verbose standard output, normalised
  int status;          // exit status
  int connections;     // connections the whole run opens
  bool deadlineBound;  // every one of them ends at its deadline
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

// EveryHandshakeFails is the output of a full run against a server whose
// TLS answer the client refuses with `why` on every connection. Only the
// application-protocol check passes: any error is what it expects.
std::string EveryHandshakeFails(const std::string& why) {
  return Failed(kShortPreface,
                Times(FromTest("Expected an EOF but was " + why), kShortPrefaceAttempts)) +
         Failed(kUnknownFrameType, {FromTest(why)}) + Passed(kApplicationProtocol) +
         Failed(kMaxVersion, {FromTest("Error " + why + " not in [EOF remote error]")}) +
         Failed(kStreamId, {FromTest("Expected an EOF but was " + why)}) + "FAIL\n";
}

// EndsAtOnce is the output of a full run against a server that ends every
// connection as soon as it has one: the end of stream is what every check
// but the unknown-frame one wants.
const std::string kEndsAtOnce =
    Passed(kShortPreface) +
    Failed(kUnknownFrameType, {FromCheck("Unable to parse frame"), FromTest("EOF")}) +
    Passed(kApplicationProtocol) + Passed(kMaxVersion) + Passed(kStreamId) + "FAIL\n";

std::string Twice(const std::string& block) { return block + block; }

std::unique_ptr<Server> Raw(fixtures::Handler h) { return Server::Tcp(std::move(h)); }
std::unique_ptr<Server> OverTls(fixtures::Handler h) { return Server::Tls(Tls12(), std::move(h)); }

// The client's whole output in the unknown-frame check: preface, SETTINGS,
// 246 empty frames of types 10 to 255 and the PING.
constexpr size_t kUnknownFrameCheckOctets = 24 + 9 + 246 * 9 + 17;
static_assert(kUnknownFrameCheckOctets == 2264);

// AcksAfterAMaxLengthFrame reads all the unknown-frame check sends, then
// answers with a DATA frame of the largest length there is, sent at once,
// and the PING acknowledgement behind it.
fixtures::Handler AcksAfterAMaxLengthFrame() {
  return [](fixtures::Conn& conn) {
    Bytes in;
    if (!conn.ReadExactly(in, kUnknownFrameCheckOctets)) return;
    Bytes out = MaxLengthFrame(kMaxFrameLength);
    const Bytes ack = Frame(kPing, 1, 0, {'0', '1', '2', '3', '4', '5', '6', '7'});
    out.insert(out.end(), ack.begin(), ack.end());
    if (conn.Write(out)) WaitForPeerClose(conn);
  };
}

const std::string kStreamIdTimeout =
    Failed(kStreamId, {FromTest("Expected an EOF but was " + std::string(kReadTimeout))});
const std::string kUnknownFrameTimeout =
    Failed(kUnknownFrameType, {FromCheck("Unable to parse frame"), FromTest(kReadTimeout)});

const HostileCase kQuickCases[] = {
    // A valid handshake record header, then a body of garbage: its first
    // four octets read as a handshake message header of 0xABABAB octets.
    {"GarbageAfterAHandshakeRecordHeader",
     [] {
       return Raw(AnswerHello(Concat({{22, 3, 3, 0, 64}, Garbage(64)}), Then::kClose));
     },
     true, "", 1,
     EveryHandshakeFails("tls: handshake message of 11250603 octets exceeds the limit of 262144"),
     1, kConnectionsOfAFullRun, false},
    {"GarbageAfterAnAlertRecordHeader",
     [] {
       return Raw(AnswerHello({21, 3, 3, 0, 2, 0xAB, 0xCD}, Then::kClose));
     },
     true, "", 1, EveryHandshakeFails("tls: alert record with unknown level 171"), 1,
     kConnectionsOfAFullRun, false},
    {"UnknownHandshakeMessage",
     [] {
       return Raw(AnswerHello({22, 3, 3, 0, 8, 0xAB, 0, 0, 4, 1, 2, 3, 4}, Then::kStay));
     },
     true, "", 1, EveryHandshakeFails("tls: unexpected handshake message"), 1,
     kConnectionsOfAFullRun, false},
    {"OversizedRecordHeader",
     [] {
       return Raw(AnswerHello(Concat({{22, 3, 3, 0xFF, 0xFF}, Garbage(64)}), Then::kStay));
     },
     true, "", 1, EveryHandshakeFails("tls: oversized record received"), 1, kConnectionsOfAFullRun,
     false},
    // Resets in the middle of the handshake: before any answer, inside the
    // first record header, inside the ServerHello.
    {"ResetAfterTheClientHello", [] { return Raw(AnswerHello({}, Then::kReset)); }, true, "", 1,
     EveryHandshakeFails(std::string(kReadReset)), 1, kConnectionsOfAFullRun, false},
    {"ResetInsideTheFirstRecordHeader",
     [] { return Raw(AnswerHello(Prefix(fixtures::ServerHelloRecord(0x0303), 3), Then::kReset)); },
     true, "", 1, EveryHandshakeFails(std::string(kReadReset)), 1, kConnectionsOfAFullRun, false},
    {"ResetInsideTheServerHello",
     [] { return Raw(AnswerHello(Prefix(fixtures::ServerHelloRecord(0x0303), 20), Then::kReset)); },
     true, "", 1, EveryHandshakeFails(std::string(kReadReset)), 1, kConnectionsOfAFullRun, false},
    // Half-closes: the server stops sending at once and keeps reading.
    {"HalfCloseOverTcp", [] { return Raw(HalfClose()); }, false, "", 1, kEndsAtOnce, 1,
     kConnectionsOfAFullRun, false},
    {"HalfCloseOverTls", [] { return OverTls(HalfClose()); }, true, "", 1, kEndsAtOnce, 1,
     kConnectionsOfAFullRun, false},
    {"CloseNotifyThenHalfCloseOverTls", [] { return OverTls(HalfClose(true)); }, true, "", 1,
     kEndsAtOnce, 1, kConnectionsOfAFullRun, false},
    // Frames that end early. A header whose payload never starts ends the
    // stream at a frame boundary, which the stream-identifier check takes
    // for the close it wants.
    {"MaxLengthFrameHeaderThenEnd", [] { return Raw(SendThenEnd(MaxLengthFrame(0))); }, false,
     "StreamId", 2, Twice(Passed(kStreamId)) + "PASS\n", 0, 2, false},
    {"MaxLengthFrameCutShortOverTcp", [] { return Raw(SendThenEnd(MaxLengthFrame(1000))); }, false,
     "StreamId", 2,
     Twice(Failed(kStreamId, {FromTest("Expected an EOF but was unexpected EOF")})) + "FAIL\n", 1,
     2, false},
    {"MaxLengthFrameCutShortOverTls", [] { return OverTls(SendThenEnd(MaxLengthFrame(1000))); },
     true, "StreamId", 2,
     Twice(Failed(kStreamId, {FromTest("Expected an EOF but was unexpected EOF")})) + "FAIL\n", 1,
     2, false},
    {"FrameHeaderCutShort", [] { return Raw(SendThenEnd(Prefix(MaxLengthFrame(0), 5))); }, false,
     "StreamId", 2,
     Twice(Failed(kStreamId, {FromTest("Expected an EOF but was unexpected EOF")})) + "FAIL\n", 1,
     2, false},
    // The largest frame there is, sent at once, does not hide the PING
    // acknowledgement behind it.
    {"MaxLengthFrameBeforeTheAck", [] { return Raw(AcksAfterAMaxLengthFrame()); }, false,
     "UnknownFrameType", 2, Twice(Passed(kUnknownFrameType)) + "PASS\n", 0, 2, false},
};

// Each of these waits for connection deadlines.
const HostileCase kSlowCases[] = {
    // SETTINGS, 15 octets, one every 100 ms: 1.5 s, past the deadline.
    {"DripsItsSettings", [] { return Raw(Drip(ServerSettings())); }, false, "StreamId", 2,
     Twice(kStreamIdTimeout) + "FAIL\n", 1, 2, true},
    // A ServerHello of TLS 1.1 one octet every 100 ms: the version check
    // never sees it whole. The application-protocol check passes on the
    // timeout; the version-ceiling check wants a refusal.
    {"DripsItsServerHello",
     [] { return Raw(Drip(fixtures::ServerHelloRecord(0x0302), Start::kAfterClientHello)); }, true,
     "TLS", 1,
     Passed(kApplicationProtocol) +
         Failed(kMaxVersion,
                {FromTest("Error " + std::string(kReadTimeout) + " not in [EOF remote error]")}) +
         "FAIL\n",
     1, 2, true},
    // 16777215 octets announced, 50 KB/s sent.
    {"SendsAMaxLengthFrameSlowly", [] { return OverTls(SlowFrame(kData, kMaxFrameLength)); }, true,
     "UnknownFrameType", 2, Twice(kUnknownFrameTimeout) + "FAIL\n", 1, 2, true},
    {"FloodsWindowUpdatesOverTcp",
     [] {
       return Raw(Flood(Frame(kWindowUpdate, 0, 0, {0, 0, 0x10, 0})));
     },
     false, "UnknownFrameType", 2, Twice(kUnknownFrameTimeout) + "FAIL\n", 1, 2, true},
    {"FloodsSettingsOverTls", [] { return OverTls(Flood(ServerSettings())); }, true, "StreamId", 2,
     Twice(kStreamIdTimeout) + "FAIL\n", 1, 2, true},
    // The receive buffer is tiny, but the client's kernel takes all 2,264
    // octets into its send buffer (see resources_test.cc), so it is the read
    // for the PING acknowledgement that ends at the deadline. The
    // application-protocol check passes on its timeout.
    {"NeverReads",
     [] {
       fixtures::TcpOptions o;
       o.receiveBuffer = 1;
       return Server::TcpWithOptions(o, NeverReads());
     },
     false, "UnknownFrameType|TLSApplicationProtocol", 1,
     kUnknownFrameTimeout + Passed(kApplicationProtocol) + "FAIL\n", 1, 2, true},
};

void RunCase(const HostileCase& c) {
  auto server = c.server();
  ASSERT_TRUE(server);
  std::vector<std::string> more = {"-test.v", "-test.count=" + std::to_string(c.count)};
  if (*c.run != '\0') more.push_back(std::string("-test.run=") + c.run);
  const TimedRun timed = RunTimed(ProbeArgs(*server, c.tls, more));
  EXPECT_EQ(timed.run.status, c.status) << timed.run.err;
  EXPECT_EQ(e2e::Normalise(timed.run.out), c.output);
  EXPECT_EQ(timed.run.err, "");
  // Generous bounds: a second and a half per connection and two more for
  // the process, at least nine tenths of a second per deadline waited for.
  EXPECT_LE(timed.took.count(), 1.5 * c.connections + 2) << "connections: " << c.connections;
  if (c.deadlineBound) {
    EXPECT_GE(timed.took.count(), 0.9 * c.connections);
  }
}

class HostileProbeTest : public testing::TestWithParam<HostileCase> {};
TEST_P(HostileProbeTest, EndsWithAClearMessage) { RunCase(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Servers, HostileProbeTest, testing::ValuesIn(kQuickCases),
                         [](const auto& param) { return std::string(param.param.name); });

class HostileProbeSlowTest : public testing::TestWithParam<HostileCase> {};
TEST_P(HostileProbeSlowTest, EndsAtTheDeadlineWithAClearMessage) { RunCase(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Servers, HostileProbeSlowTest, testing::ValuesIn(kSlowCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace hostile
