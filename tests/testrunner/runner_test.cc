// Whole runs of the runner, watched from outside through a program with
// made-up registries (fake_suite.cc): what lands on which stream, and the
// exit status.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "testrunner/runner.h"
#include "tests/testrunner/subprocess.h"

namespace {

using testrunner_test::Finished;
using testrunner_test::Normalise;

// The suite name reaches the child through the FAKE_SUITE environment variable, while `args`
// follow the program name on its command line. Run's default limit of 30 seconds applies, so a
// child that hangs is killed with SIGKILL and shows up as status 137 (128 + 9) instead of blocking
// the tests.
Finished RunSuite(const std::string& suite, const std::vector<std::string>& args) {
  return testrunner_test::Run(FAKE_SUITE_BINARY, args, {"FAKE_SUITE=" + suite});
}

// Verbose lines for a test that passed silently.
std::string Passed(const std::string& name) {
  // "(D)" is the mark Normalise puts in place of a duration, so this text matches only output that
  // went through Normalise. A test that logs something has extra lines in its block and must be
  // spelled out, as the "mixed" cases do.
  return "=== RUN   " + name + "\n--- PASS: " + name + " (D)\n";
}

// One run with its complete expected result. Both streams are compared whole, so an unexpected
// extra line fails the case just as a missing one does.
struct RunCase {
  std::string label;
  std::string suite;
  std::vector<std::string> args;
  int status;
  std::string out;  // after Normalise
  std::string err;
};

// EXPECT checks are used throughout, so one wrong stream does not hide the status or the other
// stream, and the loops over cases carry on. The label is attached to each failure, since the
// failing line is the same for all cases.
void ExpectRun(const RunCase& c) {
  SCOPED_TRACE(c.label);
  const Finished f = RunSuite(c.suite, c.args);
  EXPECT_EQ(f.status, c.status);
  EXPECT_EQ(Normalise(f.out), c.out);
  // Standard error is compared as written, without Normalise, so expected messages must match to
  // the last character.
  EXPECT_EQ(f.err, c.err);
}

// The names stand in the order in which suite "five" is expected to run them. Cases that select a
// subset keep this relative order.
const std::string kAllFive = Passed("TestShortPreface") + Passed("TestUnknownFrameType") +
                             Passed("TestTLSApplicationProtocol") + Passed("TestTLSMaxVersion") +
                             Passed("TestClientPrefaceWithStreamId");

TEST(RunnerSelection, PatternsPickTestsInRegistryOrder) {
  // With two -test.run options only the later counts: TLS then Max leaves TestTLSMaxVersion alone.
  // In the "separate false" case, -test.v does not take the next word as its value; "false" ends
  // option parsing, the pattern after it is not read, and all five tests run verbosely. A pattern
  // that matches nothing still gives PASS and status 0, with no warning.
  const RunCase cases[] = {
      {"no arguments", "five", {}, 0, "PASS\n", ""},
      {"verbose, all", "five", {"-test.v"}, 0, kAllFive + "PASS\n", ""},
      {"TLS",
       "five",
       {"-test.v", "-test.run", "TLS"},
       0,
       Passed("TestTLSApplicationProtocol") + Passed("TestTLSMaxVersion") + "PASS\n",
       ""},
      {"Preface",
       "five",
       {"-test.v", "-test.run=Preface"},
       0,
       Passed("TestShortPreface") + Passed("TestClientPrefaceWithStreamId") + "PASS\n",
       ""},
      {"empty after =", "five", {"-test.v", "-test.run="}, 0, kAllFive + "PASS\n", ""},
      {"no match", "five", {"-test.v", "-test.run=NoSuchTest"}, 0, "PASS\n", ""},
      {"last occurrence counts, two dashes",
       "five",
       {"--test.v", "-test.run=TLS", "--test.run", "Max"},
       0,
       Passed("TestTLSMaxVersion") + "PASS\n",
       ""},
      {"letter case counts", "five", {"-test.v", "-test.run=tls"}, 0, "PASS\n", ""},
      {"alternation and anchors",
       "five",
       {"-test.v", "-test.run=^TestTLSM|Stream"},
       0,
       Passed("TestTLSMaxVersion") + Passed("TestClientPrefaceWithStreamId") + "PASS\n",
       ""},
      {"separate false ends the options",
       "five",
       {"-test.v", "false", "-test.run=TLS"},
       0,
       kAllFive + "PASS\n",
       ""},
      {"left-over arguments are ignored", "five", {"-test.run=Max", "x", "-nope"}, 0, "PASS\n", ""},
  };
  for (const RunCase& c : cases) ExpectRun(c);
}

TEST(RunnerSelection, PatternThatDoesNotCompileStopsBeforeAnyTest) {
  // A bad pattern gives status 1 and leaves standard output empty, without even a "=== RUN" or
  // FAIL line. The message quotes the offending part: the entire `a(b` for the unclosed group, but
  // only one `*` of `**`.
  const RunCase cases[] = {
      {"unclosed group",
       "five",
       {"-test.v", "-test.run=a(b"},
       1,
       "",
       "testing: invalid regexp for -test.run: error parsing regexp: missing closing ): `a(b`\n"},
      {"bad repetition",
       "five",
       {"-test.run", "**"},
       1,
       "",
       "testing: invalid regexp for -test.run: error parsing regexp: missing argument to "
       "repetition operator: `*`\n"},
      // The pattern is compiled on the first entry of the first sweep; with
      // no sweep or no entry it is never looked at.
      {"no sweep", "five", {"-test.count=0", "-test.run=("}, 0, "PASS\n", ""},
      {"empty registry",
       "empty",
       {"-test.run=("},
       0,
       "PASS\n",
       "testing: warning: no tests to run\n"},
  };
  for (const RunCase& c : cases) ExpectRun(c);
}

TEST(RunnerSweeps, CpuListAndCountRepeatTests) {
  // The output of one sweep over the two matching tests. Expected texts below repeat it once per
  // sweep, and the number of sweeps is the count times the number of CPU entries: count 2 with
  // "1,3" gives four.
  const std::string kPrefaces =
      Passed("TestShortPreface") + Passed("TestClientPrefaceWithStreamId");
  // Blanks around a piece are trimmed and empty pieces dropped, so " 4 ,, 2 ," means two sweeps. A
  // list with nothing left, such as ", ,", behaves like no list and gives one sweep. Count 0 runs
  // nothing yet still prints PASS. The huge count is 2^64 - 1, the largest unsigned 64-bit value.
  const RunCase cases[] = {
      {"two numbers",
       "five",
       {"-test.v", "-test.run=Preface", "-test.cpu=1,2"},
       0,
       kPrefaces + kPrefaces + "PASS\n",
       ""},
      {"blanks and empty pieces",
       "five",
       {"-test.v", "-test.run=Preface", "-test.cpu= 4 ,, 2 ,"},
       0,
       kPrefaces + kPrefaces + "PASS\n",
       ""},
      {"only empty pieces",
       "five",
       {"-test.v", "-test.run=Preface", "-test.cpu=, ,"},
       0,
       kPrefaces + "PASS\n",
       ""},
      // Each repetition is a sweep of all selected tests, with fresh handles.
      {"count 2",
       "five",
       {"-test.v", "-test.run=Preface", "-test.count", "2"},
       0,
       kPrefaces + kPrefaces + "PASS\n",
       ""},
      {"count 2 and two numbers",
       "five",
       {"-test.v", "-test.run=Preface", "-test.count=2", "-test.cpu=1,3"},
       0,
       kPrefaces + kPrefaces + kPrefaces + kPrefaces + "PASS\n",
       ""},
      {"count 0", "five", {"-test.v", "-test.count=0"}, 0, "PASS\n", ""},
      // A huge count must not be expanded into a list up front: the run ends
      // at the first test through the bad pattern.
      {"huge count",
       "five",
       {"-test.count=18446744073709551615", "-test.run=("},
       1,
       "",
       "testing: invalid regexp for -test.run: error parsing regexp: missing closing ): `(`\n"},
  };
  for (const RunCase& c : cases) ExpectRun(c);
}

TEST(RunnerSweeps, BadCpuPieceStopsBeforeAnyTest) {
  // Only positive decimal integers are accepted, so "1.5" and "0x2" fail, as does a number too
  // large for 64 bits. The message names the first bad piece after trimming, not the whole list:
  // "1, two ,3" reports "two", and "2,0" fails although its first piece is good. In the last case
  // the tab is trimmed and the quotes appear escaped with backslashes.
  const struct {
    std::string list;
    std::string piece;  // as quoted in the message
  } cases[] = {
      {"0", "0"},
      {"-1", "-1"},
      {"x", "x"},
      {"1, two ,3", "two"},
      {"1.5", "1.5"},
      {"0x2", "0x2"},
      {"2,0", "0"},
      {"99999999999999999999", "99999999999999999999"},
      {"\t\"q\"", "\\\"q\\\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    // test.count 0 too: the list is checked even when no sweep would run.
    const Finished f = RunSuite("five", {"-test.v", "-test.count=0", "-test.cpu=" + c.list});
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err, "testing: invalid value \"" + c.piece + "\" for -test.cpu\n");
  }
}

// ScratchDir is a fresh directory for what a run may write (the trace).
const std::string& ScratchDir() {
  // The function-local static runs the lambda once, on the first call, so later callers in this
  // process get the same directory.
  static const std::string dir = [] {
    // mkdtemp overwrites the X's in place, so the template must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/runner-test-XXXXXX";
    const char* made = mkdtemp(tmpl);
    // `made` points into the local array, so the name is copied into a string before the lambda
    // returns. If no directory could be made, /tmp itself is used.
    return std::string(made != nullptr ? made : "/tmp");
  }();
  return dir;
}

TEST(RunnerChecks, OrderAndTexts) {
  const std::string kCover =
      "testing: cannot use -test.coverprofile because test binary was not built with coverage "
      "enabled\n";
  // The cases fix the order of the checks: the CPU list first (status 1), then coverprofile
  // (status 2), then the registry and the pattern. The position on the command line does not
  // matter: with coverprofile given before -test.cpu=0, the CPU message still wins. The longest
  // timeout equals 2^63 - 1 nanoseconds, so adding it to a positive 64-bit nanosecond clock
  // reading would overflow.
  const RunCase cases[] = {
      {"coverprofile", "five", {"-test.v", "-test.coverprofile=c.out"}, 2, "", kCover},
      {"coverprofile before the pattern",
       "five",
       {"-test.coverprofile=c", "-test.run=("},
       2,
       "",
       kCover},
      {"coverprofile with an empty registry", "empty", {"-test.coverprofile=c"}, 2, "", kCover},
      {"cpu list before coverprofile",
       "five",
       {"-test.coverprofile=c", "-test.cpu=0"},
       1,
       "",
       "testing: invalid value \"0\" for -test.cpu\n"},
      {"profiling options are accepted",
       "five",
       {"-test.cpuprofile=a", "-test.memprofile=b", "-test.memprofilerate=1",
        "-test.blockprofile=c", "-test.blockprofilerate=5", "-test.trace=d",
        "-test.outputdir=" + ScratchDir(), "-test.short", "-test.parallel=3", "-test.bench=.",
        "-test.benchtime=2s", "-test.benchmem"},
       0,
       "PASS\n",
       ""},
      {"no limit when the timeout is negative", "five", {"-test.timeout=-1s"}, 0, "PASS\n", ""},
      {"a timeout beyond the clock's range never fires",
       "five",
       {"-test.timeout=2562047h47m16.854775807s"},
       0,
       "PASS\n",
       ""},
      {"empty registry", "empty", {"-test.v"}, 0, "PASS\n", "testing: warning: no tests to run\n"},
  };
  for (const RunCase& c : cases) ExpectRun(c);
}

TEST(RunnerResults, BlocksShowFailuresAndVerboseShowsAll) {
  // Three messages in one block show that a test goes on after an error. The second line of a
  // message is indented by two tabs and carries no location.
  const std::string kErrors =
      "--- FAIL: TestErrors (D)\n"
      "\tfake_suite.cc:L: first\n"
      "\t\tsecond line\n"
      "\tfake_suite.cc:L: Expected an EOF but was <nil>\n"
      "\tfake_suite.cc:L: still running\n";
  // The guard's destructor ran on the way out of the fatal helper, before the
  // block was written; the statement after the fatal call never ran.
  const std::string kFatal =
      "--- FAIL: TestFatal (D)\n"
      "\tfake_suite.cc:L: helper gave up after 3 tries\n"
      "\tfake_suite.cc:L: guard released\n";
  // Without -test.v only failing blocks appear, with no "=== RUN" lines; passing tests keep their
  // logs to themselves. Each case starts a new process, so the flaky suite counts its runs from 1
  // again: with count 3 only the second run fails, the third passes silently, and the final line
  // is still FAIL.
  const RunCase cases[] = {
      {"quiet", "mixed", {}, 1, kErrors + kFatal + "FAIL\n", ""},
      {"verbose",
       "mixed",
       {"-test.v"},
       1,
       "=== RUN   TestLogs\n--- PASS: TestLogs (D)\n\tfake_suite.cc:L: frame 1 seen\n"
       "=== RUN   TestErrors\n" +
           kErrors + "=== RUN   TestFatal\n" + kFatal +
           "=== RUN   TestAfterFatal\n--- PASS: TestAfterFatal (D)\n"
           "\tfake_suite.cc:L: next test ran\n"
           "FAIL\n",
       ""},
      {"passing tests only", "mixed", {"-test.run=Logs|After"}, 0, "PASS\n", ""},
      {"a failure in either repetition fails the run",
       "flaky",
       {"-test.count=3"},
       1,
       "--- FAIL: TestFlaky (D)\n\tfake_suite.cc:L: failed on run 2\nFAIL\n",
       ""},
      {"repetitions carry the same name",
       "flaky",
       {"-test.v", "-test.count=2"},
       1,
       Passed("TestFlaky") +
           "=== RUN   TestFlaky\n--- FAIL: TestFlaky (D)\n\tfake_suite.cc:L: failed on run 2\n"
           "FAIL\n",
       ""},
  };
  for (const RunCase& c : cases) ExpectRun(c);
}

TEST(RunnerResults, UnhandledExceptionWritesTheBlockThenStops) {
  {
    // The block keeps what was logged before the throw, but no FAIL summary follows, and status 2
    // sets this apart from the 1 of an ordinary failure. Standard error is only searched for the
    // test name and the exception text, so its exact wording is left open.
    const Finished f = RunSuite("throws", {"-test.v"});
    EXPECT_EQ(f.status, 2);
    EXPECT_EQ(Normalise(f.out), Passed("TestFine") +
                                    "=== RUN   TestThrows\n--- FAIL: TestThrows (D)\n"
                                    "\tfake_suite.cc:L: before\n");
    EXPECT_NE(f.err.find("TestThrows"), std::string::npos) << f.err;
    EXPECT_NE(f.err.find("boom"), std::string::npos) << f.err;
  }
  {
    // The same holds without -test.v: the failing block is written although nothing was logged in
    // it.
    const Finished f = RunSuite("throws_other", {});
    EXPECT_EQ(f.status, 2);
    EXPECT_EQ(Normalise(f.out), "--- FAIL: TestThrowsInt (D)\n");
    EXPECT_NE(f.err.find("TestThrowsInt"), std::string::npos) << f.err;
  }
}

TEST(RunnerResults, DurationText) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  // Two decimals, rounded to nearest: 4 ms gives 0.00, 5 ms already gives 0.01, and 23051 ms gives
  // 23.05.
  EXPECT_EQ(testrunner::DurationText(nanoseconds(0)), "0.00s");
  EXPECT_EQ(testrunner::DurationText(milliseconds(4)), "0.00s");
  EXPECT_EQ(testrunner::DurationText(milliseconds(5)), "0.01s");
  EXPECT_EQ(testrunner::DurationText(milliseconds(23051)), "23.05s");
  // Rounding carries into the whole seconds, and long times stay in seconds: 30 hours is 30 * 3600
  // = 108000, not a split into hours and minutes.
  EXPECT_EQ(testrunner::DurationText(nanoseconds(1'999'999'999)), "2.00s");
  EXPECT_EQ(testrunner::DurationText(std::chrono::hours(30)), "108000.00s");
}

}  // namespace
