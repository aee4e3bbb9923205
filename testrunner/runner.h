// The test runner: the registry record, the run protocol and the entry's
// hand-over to it.
//
// A run goes: RegisterFlags() and the program's own registrations fill the
// option table; the entry builds a TestRunner from a name matcher and the
// registry and calls TestMain, which parses the command line and ends the
// process with the status of TestRunner::run.
#ifndef TESTRUNNER_RUNNER_H_
#define TESTRUNNER_RUNNER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "testrunner/testhandle.h"

namespace testrunner {

// TestEntry is one registry record: the test's name, as matched, printed and
// reported, and the routine that runs it and reports only through the handle.
struct TestEntry {
  std::string Name;
  std::function<void(TestHandle&)> F;
};

// Matcher decides whether the pattern `pat` selects the test named `str`. It
// returns {selected, absent} or {false, the pattern's compile Error}.
using Matcher = std::function<base::Result<bool>(const std::string& pat, const std::string& str)>;

// RegisterFlags adds the runner's eighteen "test." options to CommandLine().
// Call it exactly once at start-up, before the program's own options; a
// second call aborts (the names are taken). TestRunner::run reads them.
void RegisterFlags();

// NumCpu returns the number of processors this process may run on (its
// affinity set), at least 1.
int64_t NumCpu();

// DurationText is the duration shown in a result block: seconds with two
// decimals, rounded to the nearest, and "s" ("0.00s", "23.05s").
std::string DurationText(std::chrono::nanoseconds d);

// TestRunner runs the selected entries of a registry. Both the matcher and
// the registry it refers to must outlive it.
class TestRunner {
 public:
  TestRunner(Matcher match, std::span<const TestEntry> tests)
      : match_(std::move(match)), tests_(tests) {}

  // run runs every sweep (test.cpu times test.count) of the entries that
  // test.run selects, one test at a time in registry order, each on a thread
  // of its own with a fresh TestHandle. It writes "=== RUN   NAME" lines (in
  // verbose mode), the result block of every failed test (of every test in
  // verbose mode) and finally "PASS" or "FAIL" to standard output, and
  // returns 0 after PASS, 1 after FAIL.
  //
  // It ends the process itself instead of returning: with status 1 when a
  // test.cpu piece is not a number above 0 or test.run does not compile,
  // with 2 when test.coverprofile is set, when test.timeout passes (no
  // summary), or when a test is left by an exception other than TestFatal
  // (after that test's result block; no later test runs). Requires
  // RegisterFlags() to have been called.
  int run();

 private:
  Matcher match_;
  std::span<const TestEntry> tests_;
};

// TestMain parses argv[1..argc) against CommandLine() (a fault or a help
// request ends the process with status 2), then calls m.run() and ends the
// process with its status. It makes the C streams unbuffered first.
[[noreturn]] void TestMain(TestRunner& m, int argc, char** argv);

}  // namespace testrunner

#endif  // TESTRUNNER_RUNNER_H_
