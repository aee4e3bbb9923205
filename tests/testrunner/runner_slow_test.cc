// The runner's time limit: a deadline-bound run, kept apart so a quick run
// can skip it.
#include <gtest/gtest.h>

#include "tests/testrunner/subprocess.h"

namespace {

TEST(RunnerTimeout, LimitEndsTheProcessWithoutSummary) {
  const auto f = testrunner_test::Run(FAKE_SUITE_BINARY, {"-test.v", "-test.timeout", "1s"},
                                      {"FAKE_SUITE=sleeps"});
  EXPECT_FALSE(f.killed);
  EXPECT_EQ(f.status, 2);
  EXPECT_GE(f.elapsed.count(), 0.9);
  EXPECT_LE(f.elapsed.count(), 2.5);
  // The block of the test that ended before the alarm is there; the running
  // test gets none, and there is no summary line.
  EXPECT_EQ(testrunner_test::Normalise(f.out),
            "=== RUN   TestQuick\n--- PASS: TestQuick (D)\n=== RUN   TestSleeps\n");
  EXPECT_NE(f.err.find("test timed out after 1s"), std::string::npos) << f.err;
}

TEST(RunnerTimeout, FractionalLimitShownInDurationNotation) {
  const auto f =
      testrunner_test::Run(FAKE_SUITE_BINARY, {"-test.timeout=1500ms"}, {"FAKE_SUITE=sleeps"});
  EXPECT_EQ(f.status, 2);
  EXPECT_GE(f.elapsed.count(), 1.4);
  EXPECT_LE(f.elapsed.count(), 3.0);
  EXPECT_EQ(f.out, "");
  EXPECT_NE(f.err.find("test timed out after 1.5s"), std::string::npos) << f.err;
}

}  // namespace
