// Helpers shared by the hostile-server tests: running the built probe with
// its time measured, the pieces of its normalised verbose output, and
// interop contexts built by hand for calling the checks' inner routines.
#ifndef TESTS_HOSTILE_PROBE_TESTING_H_
#define TESTS_HOSTILE_PROBE_TESTING_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testrunner/testhandle.h"
#include "tests/e2e/subprocess.h"
#include "tests/fixtures/fixtures.h"
#include "tools/http2_interop/interopctx.h"

namespace hostile {

// WorkDir holds the test CA where -use_test_ca looks for it; ProbeArgs
// points the probe at a fixture server.
inline const std::string& WorkDir() { return e2e::SharedWorkDir(); }
using e2e::ProbeArgs;

// TimedRun is a run of the probe and how long it took, start to exit.
struct TimedRun {
  e2e::ProbeRun run;
  std::chrono::duration<double> took{};
};
// RunTimed runs the probe in WorkDir(), killing it after `limit`.
TimedRun RunTimed(const std::vector<std::string>& args,
                  std::chrono::seconds limit = std::chrono::seconds(90));

// The pieces of verbose standard output after e2e::Normalise.
// Passed: the RUN line and the PASS line of `test`.
std::string Passed(std::string_view test);
// Failed: the RUN line, the FAIL line and one message line per entry.
std::string Failed(std::string_view test, const std::vector<std::string>& lines);
// FromTest and FromCheck: a message as the outer tests (http2interop_test.cc)
// or the inner routines (http2interop.cc) report it.
std::string FromTest(std::string_view message);
std::string FromCheck(std::string_view message);
// Times repeats `line` n times.
std::vector<std::string> Times(const std::string& line, int n);

// The connection errors as they read after normalising.
inline constexpr std::string_view kReadTimeout =
    "read tcp 127.0.0.1:PORT->127.0.0.1:PORT: i/o timeout";
inline constexpr std::string_view kReadReset =
    "read tcp 127.0.0.1:PORT->127.0.0.1:PORT: connection reset by peer";

// The five tests in registry order, and how many connections each opens.
inline constexpr std::string_view kShortPreface = "TestShortPreface";
inline constexpr std::string_view kUnknownFrameType = "TestUnknownFrameType";
inline constexpr std::string_view kApplicationProtocol = "TestTLSApplicationProtocol";
inline constexpr std::string_view kMaxVersion = "TestTLSMaxVersion";
inline constexpr std::string_view kStreamId = "TestClientPrefaceWithStreamId";
inline constexpr int kShortPrefaceAttempts = 23;
inline constexpr int kConnectionsOfAFullRun = kShortPrefaceAttempts + 4;

// Tls12 is a TLS server that speaks TLS 1.2 alone and agrees only to "h2",
// answering any other offer with a no_application_protocol alert.
fixtures::TlsOptions Tls12();

// Where a hand-built context points and what it trusts.
struct Target {
  uint16_t port = 0;
  bool tls = true;
  std::string host = "127.0.0.1";
  std::string hostOverride = "localhost";
  bool testCa = true;  // false: the system's roots
};
// HandCtx builds the context InteropCtx would build for `target`, without
// reading options or the working directory; `t` receives what the checks
// log. The test CA comes from the fixtures' credentials.
std::unique_ptr<http2interop::HTTP2InteropCtx> HandCtx(const Target& target,
                                                       testrunner::TestHandle& t);

}  // namespace hostile

#endif  // TESTS_HOSTILE_PROBE_TESTING_H_
