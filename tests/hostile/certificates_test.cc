// Certificates the probe must refuse. Every connection of a run over TLS
// verifies the server's chain and name; only a good chain may complete a
// handshake, and a refusal must say why.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "testrunner/testhandle.h"
#include "tests/e2e/h2servers.h"
#include "tests/e2e/subprocess.h"
#include "tests/fixtures/fixtures.h"
#include "tests/hostile/probe_testing.h"
#include "tools/http2_interop/http2interop.h"
#include "tools/http2_interop/http2interop_test.h"

namespace hostile {
namespace {

using fixtures::CertFiles;
using fixtures::Credentials;

struct CertCase {
  const char* name;
  CertFiles Credentials::*cert;
  std::string host;
  std::string hostOverride;  // "" for none
  bool testCa;               // false: the system's roots
  std::string why;           // the refusal; "" for a chain that must be accepted
};

const CertCase kCases[] = {
    {"GoodChainByName", &Credentials::good, "127.0.0.1", "localhost", true, ""},
    {"GoodChainByAddress", &Credentials::good, "127.0.0.1", "", true, ""},
    {"Expired", &Credentials::expired, "127.0.0.1", "localhost", true,
     "x509: certificate has expired or is not yet valid"},
    {"NotYetValid", &Credentials::notYetValid, "127.0.0.1", "localhost", true,
     "x509: certificate has expired or is not yet valid"},
    {"WrongHostName", &Credentials::otherName, "127.0.0.1", "localhost", true,
     "x509: certificate is valid for other.invalid, not localhost"},
    {"WrongAddress", &Credentials::otherIp, "127.0.0.1", "", true,
     "x509: certificate is valid for 127.0.0.2, not 127.0.0.1"},
    {"NameTheGoodCertificateLacks", &Credentials::good, "127.0.0.1", "other.invalid", true,
     "x509: certificate is valid for localhost, 127.0.0.1, ::1, not other.invalid"},
    {"SelfSigned", &Credentials::selfSigned, "127.0.0.1", "localhost", true,
     "x509: certificate signed by unknown authority"},
    {"SignedByAnUntrustedCa", &Credentials::untrusted, "127.0.0.1", "localhost", true,
     "x509: certificate signed by unknown authority"},
    {"TestCaUnknownToTheSystemRoots", &Credentials::good, "127.0.0.1", "localhost", false,
     "x509: certificate signed by unknown authority"},
};

void PrintTo(const CertCase& c, std::ostream* os) { *os << c.name; }

// CountingServer is a TLS 1.2 server with the case's certificate that
// selects "h2" whatever the client offers and speaks HTTP/2 correctly,
// SETTINGS first. Its handler runs only once its side of the handshake is
// complete, which needs the client's Finished: `handshakes` counts the
// handshakes the client let through.
struct CountingServer {
  std::atomic<int> handshakes{0};
  std::unique_ptr<fixtures::Server> server;

  explicit CountingServer(const CertFiles& cert) {
    fixtures::TlsOptions o;
    o.cert = &cert;
    o.minVersion = TLS1_2_VERSION;
    o.maxVersion = TLS1_2_VERSION;
    o.selectProtocol = "h2";
    server = fixtures::Server::Tls(o, [this](fixtures::Conn& conn) {
      handshakes.fetch_add(1);
      e2e::ServeH2(conn, {.settingsFirst = true});
    });
  }
};

class CertificateTest : public testing::TestWithParam<CertCase> {};

// End to end: the three HTTP/2 checks over TLS and the two TLS checks.
TEST_P(CertificateTest, OnlyAGoodChainCompletesAHandshake) {
  const CertCase& c = GetParam();
  CountingServer s(fixtures::TestCredentials().*c.cert);
  ASSERT_TRUE(s.server);
  std::vector<std::string> args = {"-server_host=" + c.host,
                                   "-server_port=" + std::to_string(s.server->port()), "-test.v"};
  if (!c.hostOverride.empty()) args.push_back("-server_host_override=" + c.hostOverride);
  if (c.testCa) args.push_back("-use_test_ca");
  const TimedRun timed = RunTimed(args);

  // The version-ceiling check passes whatever the certificate: the server
  // refuses the TLS 1.1 hello before it shows one.
  std::string want;
  int wantHandshakes;
  if (c.why.empty()) {
    // The server's choice of "h2" after an "h2c" offer is accepted, and its
    // SETTINGS frame arrives: the one failure a good chain leaves.
    want = Passed(kShortPreface) + Passed(kUnknownFrameType) +
           Failed(kApplicationProtocol, {FromTest("Expected an error <nil>")}) +
           Passed(kMaxVersion) + Passed(kStreamId) + "FAIL\n";
    wantHandshakes = kConnectionsOfAFullRun - 1;
  } else {
    // The application-protocol check passes on any error, this one too.
    want = Failed(kShortPreface,
                  Times(FromTest("Expected an EOF but was " + c.why), kShortPrefaceAttempts)) +
           Failed(kUnknownFrameType, {FromTest(c.why)}) + Passed(kApplicationProtocol) +
           Passed(kMaxVersion) + Failed(kStreamId, {FromTest("Expected an EOF but was " + c.why)}) +
           "FAIL\n";
    wantHandshakes = 0;
  }
  EXPECT_EQ(timed.run.status, 1) << timed.run.err;
  EXPECT_EQ(e2e::Normalise(timed.run.out), want);
  EXPECT_EQ(timed.run.err, "");
  EXPECT_EQ(s.server->accepted(), kConnectionsOfAFullRun);
  EXPECT_EQ(s.handshakes.load(), wantHandshakes);
  EXPECT_LE(timed.took.count(), 1.5 * kConnectionsOfAFullRun + 2);
}

// In process: the TLS checks' inner routines return the refusal itself,
// which the application-protocol check's verdict does not show.
TEST_P(CertificateTest, TlsChecksReturnTheReason) {
  const CertCase& c = GetParam();
  CountingServer s(fixtures::TestCredentials().*c.cert);
  ASSERT_TRUE(s.server);
  testrunner::TestHandle t("certificates");
  Target target;
  target.port = s.server->port();
  target.host = c.host;
  target.hostOverride = c.hostOverride;
  target.testCa = c.testCa;
  auto ctx = HandCtx(target, t);

  const base::Error alpn = http2interop::testTLSApplicationProtocol(*ctx);
  if (c.why.empty()) {
    EXPECT_FALSE(alpn) << alpn.message();
  } else {
    EXPECT_EQ(alpn.message(), c.why);
  }
  EXPECT_EQ(http2interop::testTLSMaxVersion(*ctx, 0x0302).message(),
            "remote error: protocol version not supported");
  EXPECT_EQ(s.handshakes.load(), c.why.empty() ? 1 : 0);
  EXPECT_EQ(t.output(), "");
}

INSTANTIATE_TEST_SUITE_P(Chains, CertificateTest, testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace hostile
