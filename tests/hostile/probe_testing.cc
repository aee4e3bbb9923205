/*
 * Produces the expected probe output, the timed probe runs and the in-process contexts that the
 * hostile-server tests use. The text helpers nest: FromTest or FromCheck makes a message, Times
 * may repeat it, and Failed wraps the list in a block. Tests join such blocks in run order and
 * compare the whole text exactly, so every tab and newline counts.
 */
#include "tests/hostile/probe_testing.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <utility>

#include "net/tls.h"

namespace hostile {

TimedRun RunTimed(const std::vector<std::string>& args, std::chrono::seconds limit) {
  const auto start = std::chrono::steady_clock::now();
  TimedRun timed;
  timed.run = e2e::RunProbe(args, WorkDir(), limit);
  timed.took = std::chrono::steady_clock::now() - start;
  return timed;
}

std::string Passed(std::string_view test) {
  const std::string name(test);
  return "=== RUN   " + name + "\n--- PASS: " + name + " (X.XXs)\n";
}

std::string Failed(std::string_view test, const std::vector<std::string>& lines) {
  const std::string name(test);
  std::string out = "=== RUN   " + name + "\n--- FAIL: " + name + " (X.XXs)\n";
  for (const std::string& line : lines) out += "\t" + line + "\n";
  return out;
}

std::string FromTest(std::string_view message) {
  return "http2interop_test.cc:N: " + std::string(message);
}

std::string FromCheck(std::string_view message) {
  return "http2interop.cc:N: " + std::string(message);
}

std::vector<std::string> Times(const std::string& line, int n) {
  // A negative n would wrap to a huge size here and make the constructor throw.
  return std::vector<std::string>(static_cast<size_t>(n), line);
}

fixtures::TlsOptions Tls12() {
  fixtures::TlsOptions o;
  o.minVersion = TLS1_2_VERSION;
  o.maxVersion = TLS1_2_VERSION;
  o.requireH2 = true;
  return o;
}

std::unique_ptr<http2interop::HTTP2InteropCtx> HandCtx(const Target& target,
                                                       testrunner::TestHandle& t) {
  auto ctx = std::make_unique<http2interop::HTTP2InteropCtx>();
  ctx->ServerHost = target.host;
  ctx->ServerPort = target.port;
  ctx->UseTLS = target.tls;
  ctx->UseTestCa = target.testCa;
  ctx->ServerHostnameOverride = target.hostOverride;
  // Only the address is kept, so t must outlive the returned context.
  ctx->T = &t;
  ctx->serverSpec = target.host + ":" + std::to_string(target.port);
  ctx->authority = target.hostOverride.empty() ? target.host : target.hostOverride;
  if (target.testCa) {
    // Built once per process; a filled set is only read, from any thread.
    static const std::shared_ptr<const net::RootSet> roots = [] {
      auto set = std::make_shared<net::RootSet>();
      auto [pem, err] = http2interop::readFile(fixtures::TestCredentials().caPem);
      // This failure is not fatal: the set is still built and kept, and later calls reuse it
      // without reading the file again.
      if (err) ADD_FAILURE() << "test CA: " << err.message();
      for (const std::vector<uint8_t>& der : http2interop::pemCertificates(pem)) {
        set->AddDer(der);
      }
      EXPECT_EQ(set->Count(), 1u);
      return set;
    }();
    ctx->rootCAs = roots;
  }
  return ctx;
}

}  // namespace hostile
