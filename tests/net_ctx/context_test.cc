#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fixtures/fixtures.h"
#include "tests/net_ctx/ctx_testing.h"
#include "tools/http2_interop/connections.h"
#include "tools/http2_interop/interopctx.h"

namespace http2interop {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(InteropCtxTest, FieldsFromOptions) {
  struct Case {
    const char* name;
    std::string host;
    int64_t port;
    std::string hostOverride;
    std::string serverSpec;
    std::string authority;
  };
  const Case cases[] = {
      {"no options: port 443 of the local host", "", 443, "", ":443", ""},
      {"host and port", "h", 80, "", "h:80", "h"},
      {"port in plain decimal", "h", 1234567890123, "", "h:1234567890123", "h"},
      {"port zero", "h", 0, "", "h:0", "h"},
      {"-1 appends no port", "h:8080", -1, "", "h:8080", "h:8080"},
      {"other negative ports keep their sign", "h", -5, "", "h:-5", "h"},
      {"IPv6 literal joined without brackets", "::1", 443, "", "::1:443", "::1"},
      {"IPv6 literal in brackets", "[::1]", 443, "", "[::1]:443", "[::1]"},
      {"override names the server, host is dialled", "127.0.0.1", 8443, "example.test",
       "127.0.0.1:8443", "example.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.host = c.host;
    o.port = c.port;
    o.hostOverride = c.hostOverride;
    testrunner::TestHandle t("ctx");
    auto ctx = InteropCtx(t);
    EXPECT_EQ(ctx->ServerHost, c.host);
    EXPECT_EQ(ctx->ServerPort, c.port);
    EXPECT_EQ(ctx->ServerHostnameOverride, c.hostOverride);
    EXPECT_EQ(ctx->serverSpec, c.serverSpec);
    EXPECT_EQ(ctx->authority, c.authority);
    EXPECT_TRUE(ctx->UseTLS);
    EXPECT_FALSE(ctx->UseTestCa);
    EXPECT_EQ(ctx->rootCAs, nullptr);
    EXPECT_EQ(ctx->T, &t);
    EXPECT_FALSE(ctx->Close());
    EXPECT_FALSE(t.failed());
    EXPECT_EQ(t.output(), "");
  }
}

// Each call reads the values as they are now; unregistered options read as
// their defaults.
TEST(InteropCtxTest, ReadsOptionsAtEveryCall) {
  testrunner::TestHandle t("ctx");
  {
    auto ctx = InteropCtx(t);
    EXPECT_EQ(ctx->serverSpec, ":443");
    EXPECT_TRUE(ctx->UseTLS);
  }
  Options o;
  o.host = "a";
  o.tls = false;
  EXPECT_EQ(InteropCtx(t)->serverSpec, "a:443");
  EXPECT_FALSE(InteropCtx(t)->UseTLS);
  o.host = "b";
  o.port = 1;
  o.tls = true;
  auto ctx = InteropCtx(t);
  EXPECT_EQ(ctx->serverSpec, "b:1");
  EXPECT_TRUE(ctx->UseTLS);
}

TEST(InteropCtxTest, TlsConfigFromContext) {
  Options o;
  o.host = "127.0.0.1";
  o.hostOverride = "example.test";
  testrunner::TestHandle t("ctx");
  auto ctx = InteropCtx(t);
  TlsConfig config = makeTlsConfig(*ctx);
  EXPECT_EQ(config.roots, nullptr);
  EXPECT_EQ(config.nextProtos, std::vector<std::string>{"h2"});
  EXPECT_EQ(config.serverName, "example.test");
  EXPECT_EQ(config.minVersion, 0x0303);
  EXPECT_EQ(config.maxVersion, 0);

  ctx->rootCAs = std::make_shared<net::RootSet>();
  EXPECT_EQ(makeTlsConfig(*ctx).roots, ctx->rootCAs);
}

// --- The PEM walk ---

TEST(PemTest, Blocks) {
  struct Want {
    std::string label;
    bool hasHeaders;
    bool decoded;
    std::string contents;
  };
  struct Case {
    const char* name;
    std::string text;
    std::vector<Want> blocks;
  };
  const Case cases[] = {
      {"explanatory text around two blocks",
       "Subject: x\n-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\nmiddle\n"
       "-----BEGIN CERTIFICATE-----\nREVG\n-----END CERTIFICATE-----\ntrailer",
       {{"CERTIFICATE", false, true, "ABC"}, {"CERTIFICATE", false, true, "DEF"}}},
      {"base64 over several lines, padded, CRLF and blanks",
       "-----BEGIN X-----  \r\n QUJD \r\n\tREU=\r\n-----END X-----\r\n",
       {{"X", false, true, "ABCDE"}}},
      {"one padding pair", "-----BEGIN X-----\nQQ==\n-----END X-----", {{"X", false, true, "A"}}},
      {"empty contents", "-----BEGIN X-----\n-----END X-----\n", {{"X", false, true, ""}}},
      {"label with spaces",
       "-----BEGIN X509 CRL-----\nQUJD\n-----END X509 CRL-----\n",
       {{"X509 CRL", false, true, "ABC"}}},
      {"header lines",
       "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\nQUJD\n-----END CERTIFICATE-----\n",
       {{"CERTIFICATE", true, false, ""}}},
      {"character outside the alphabet",
       "-----BEGIN X-----\nQU*D\n-----END X-----\n",
       {{"X", false, false, ""}}},
      {"missing padding", "-----BEGIN X-----\nQQ\n-----END X-----\n", {{"X", false, false, ""}}},
      {"padding before the end",
       "-----BEGIN X-----\nQQ==QUJD\n-----END X-----\n",
       {{"X", false, false, ""}}},
      {"padding in the third place only",
       "-----BEGIN X-----\nQQ=D\n-----END X-----\n",
       {{"X", false, false, ""}}},
      {"END label differs: no block", "-----BEGIN X-----\nQUJD\n-----END Y-----\n", {}},
      {"no END line: no block", "-----BEGIN X-----\nQUJD\n", {}},
      {"unclosed block does not swallow the next",
       "-----BEGIN X-----\nQUJD\n-----BEGIN Y-----\nREVG\n-----END Y-----\n-----END X-----\n",
       {{"Y", false, true, "DEF"}}},
      {"BEGIN not at a line start", "x-----BEGIN X-----\nQUJD\n-----END X-----\n", {}},
      {"text after the dashes", "-----BEGIN X----- y\nQUJD\n-----END X-----\n", {}},
      {"no text at all", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PemBlock> got = pemBlocks(c.text);
    ASSERT_EQ(got.size(), c.blocks.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].label, c.blocks[i].label);
      EXPECT_EQ(got[i].hasHeaders, c.blocks[i].hasHeaders);
      EXPECT_EQ(got[i].decoded, c.blocks[i].decoded);
      EXPECT_EQ(std::string(got[i].contents.begin(), got[i].contents.end()), c.blocks[i].contents);
    }
  }
}

TEST(PemTest, CertificatesOnlyFromPlainCertificateBlocks) {
  const std::string text =
      "-----BEGIN TRUSTED CERTIFICATE-----\nQUJD\n-----END TRUSTED CERTIFICATE-----\n"
      "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n"
      "-----BEGIN PRIVATE KEY-----\nQUJD\n-----END PRIVATE KEY-----\n"
      "-----BEGIN CERTIFICATE-----\nA: b\n\nQUJD\n-----END CERTIFICATE-----\n"
      "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"
      "-----BEGIN CERTIFICATE-----\nREVG\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(pemCertificates(text), (std::vector<Bytes>{{'A', 'B', 'C'}, {'D', 'E', 'F'}}));
}

// --- Loading the test root ---

std::string CaPem() { return ReadWholeFile(fixtures::TestCredentials().caPem); }

// Relabel returns `pem` with the label of its boundary lines replaced.
std::string Relabel(const std::string& pem, const std::string& label) {
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  const std::string end = "-----END CERTIFICATE-----";
  std::string out = pem;
  out.replace(out.find(begin), begin.size(), "-----BEGIN " + label + "-----");
  out.replace(out.find(end), end.size(), "-----END " + label + "-----");
  return out;
}

TEST(InteropCtxTest, TestRootMissingEndsTheTest) {
  ScratchDir dir;
  Options o;
  o.testCa = true;
  testrunner::TestHandle t("ctx");
  EXPECT_EQ(BuildCtx(t), nullptr);
  EXPECT_TRUE(t.failed());
  EXPECT_TRUE(t.finished());
  EXPECT_TRUE(
      t.output().ends_with(": open src/core/vorla/test_creds/ca.pem: no such file or directory\n"))
      << t.output();
}

TEST(InteropCtxTest, TestRootUnreadableEndsTheTest) {
  ScratchDir dir;
  std::filesystem::create_directories(std::string(kTestCaPath));
  Options o;
  o.testCa = true;
  testrunner::TestHandle t("ctx");
  EXPECT_EQ(BuildCtx(t), nullptr);
  EXPECT_TRUE(t.output().ends_with(": read src/core/vorla/test_creds/ca.pem: is a directory\n"))
      << t.output();
}

TEST(InteropCtxTest, TestRootWithoutUsableCertificate) {
  const std::string ca = CaPem();
  std::string withHeader = ca;
  withHeader.insert(withHeader.find('\n') + 1, "Comment: test root\n\n");
  std::string corrupt = ca;
  corrupt[corrupt.find('\n') + 5] = '*';
  const std::string notDer =
      "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"empty file", ""},
      {"no PEM at all", "just some text\n"},
      {"only other labels", Relabel(ca, "PRIVATE KEY") + Relabel(ca, "X509 CERTIFICATE")},
      {"header lines", withHeader},
      {"base64 error", corrupt},
      {"base64 of something that is no certificate", notDer},
      {"unterminated block", ca.substr(0, ca.find("-----END"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.WriteTestCa(c.content);
    Options o;
    o.testCa = true;
    testrunner::TestHandle t("ctx");
    EXPECT_EQ(BuildCtx(t), nullptr);
    EXPECT_TRUE(t.failed());
    EXPECT_TRUE(t.output().ends_with(": Unable to parse pem data\n")) << t.output();
  }
}

TEST(InteropCtxTest, TestRootKeepsTheGoodCertificates) {
  const std::string ca = CaPem();
  const std::string leaf = ReadWholeFile(fixtures::TestCredentials().good.certPem);
  const std::string broken = "-----BEGIN CERTIFICATE-----\nMIIB!!!!\n-----END CERTIFICATE-----\n";
  const std::string notDer =
      "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string content;
    size_t count;
  };
  const Case cases[] = {
      {"one good", ca, 1},
      {"good then broken", ca + broken, 1},
      {"broken then good", broken + ca, 1},
      {"not DER then good", notDer + ca, 1},
      {"unterminated then good", ca.substr(0, ca.find("-----END")) + ca, 1},
      {"two good", ca + "some text\n" + leaf, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.WriteTestCa(c.content);
    Options o;
    o.testCa = true;
    testrunner::TestHandle t("ctx");
    auto ctx = BuildCtx(t);
    ASSERT_NE(ctx, nullptr) << t.output();
    ASSERT_NE(ctx->rootCAs, nullptr);
    EXPECT_EQ(ctx->rootCAs->Count(), c.count);
    EXPECT_TRUE(ctx->UseTestCa);
    EXPECT_FALSE(t.failed());
    EXPECT_EQ(makeTlsConfig(*ctx).roots, ctx->rootCAs);
  }
}

// Without use_test_ca the file is never opened, whatever it holds.
TEST(InteropCtxTest, TestRootIgnoredUnlessAsked) {
  ScratchDir dir;
  dir.WriteTestCa("garbage");
  Options o;
  testrunner::TestHandle t("ctx");
  auto ctx = BuildCtx(t);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->rootCAs, nullptr);
  EXPECT_FALSE(t.failed());
}

}  // namespace
}  // namespace http2interop
