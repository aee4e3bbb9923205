/*
 * Checks how messages given to a test handle are turned into located, indented text, and how each
 * kind of call changes the handle's state. Decorate is tested alone first, then through the
 * handle's calls, whose text gathers in output(). log leaves the state as it was, error marks the
 * handle failed and returns, and the fatal calls also mark it finished and throw TestFatal.
 * Expected locations come from __LINE__, so a recording line and the call after it must stay
 * adjacent.
 */
#include "testrunner/testhandle.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace {

using testrunner::Decorate;
using testrunner::TestFatal;
using testrunner::TestHandle;

TEST(Decorate, LinesLocationAndTrailingNewline) {
  const struct {
    std::string message, file;
    unsigned line;
    std::string want;
  } cases[] = {
      {"text", "f.cc", 3, "\tf.cc:3: text\n"},
      {"", "f.cc", 3, "\tf.cc:3: \n"},
      {"\n", "f.cc", 3, "\tf.cc:3: \n"},
      {"\n\n", "f.cc", 3, "\tf.cc:3: \n\t\t\n"},
      {"a\nb", "f.cc", 3, "\tf.cc:3: a\n\t\tb\n"},
      {"a\nb\n", "f.cc", 3, "\tf.cc:3: a\n\t\tb\n"},
      {"a\n\nb", "f.cc", 3, "\tf.cc:3: a\n\t\t\n\t\tb\n"},
      {"a\n\n", "f.cc", 3, "\tf.cc:3: a\n\t\t\n"},
      {"\tx", "f.cc", 3, "\tf.cc:3: \tx\n"},
      {"x", "/a/b/test_file.cc", 120, "\ttest_file.cc:120: x\n"},
      {"x", "C:\\src\\win.cc", 9, "\twin.cc:9: x\n"},
      {"x", "dir/a\\b.cc", 9, "\ta\\b.cc:9: x\n"},  // a slash wins over backslashes
      {"x", "", 42, "\t???:1: x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "message [" << c.message << "] file " << c.file);
    EXPECT_EQ(Decorate(c.message, c.file, c.line), c.want);
  }
}

// Each logging statement is on the line recorded just before it.
TEST(TestHandleOps, LogJoinsValuesAndDecoratesWithTheCallersLine) {
  TestHandle t("TestX");
  const unsigned first = __LINE__ + 1;
  t.log("Expected an EOF but was", base::Error());
  const unsigned second = __LINE__ + 1;
  t.log("a", 1, true, std::string("b"), std::vector<int>{1, 2});
  const unsigned third = __LINE__ + 1;
  t.log();
  const unsigned fourth = __LINE__ + 1;
  // log ends the message with a newline of its own, so this text ends in two. Decorate drops one,
  // and the other leaves the empty "\t\t" line expected below.
  t.log("ends with newline\n");
  const unsigned fifth = __LINE__ + 1;
  t.log(base::Error::New("two\nlines"));
  auto at = [](unsigned line) { return "\ttesthandle_test.cc:" + std::to_string(line) + ": "; };
  EXPECT_EQ(t.output(), at(first) + "Expected an EOF but was <nil>\n" + at(second) +
                            "a 1 true b [1 2]\n" + at(third) + "\n" + at(fourth) +
                            "ends with newline\n\t\t\n" + at(fifth) + "two\n\t\tlines\n");
  EXPECT_FALSE(t.failed());
  EXPECT_FALSE(t.finished());
}

TEST(TestHandleOps, ErrorMarksFailedAndReturns) {
  TestHandle t("TestX");
  t.error("first");
  t.error();
  t.log("after");
  EXPECT_TRUE(t.failed());
  EXPECT_FALSE(t.finished());
  const std::string out = t.output();
  EXPECT_NE(out.find(": first\n"), std::string::npos);
  EXPECT_NE(out.find(": after\n"), std::string::npos);
}

// Holds a reference, so the flag outlives the object and can be read after the stack has been
// unwound.
struct Closer {
  bool& closed;
  ~Closer() { closed = true; }
};

void Inner(TestHandle& t, bool& closed) {
  Closer c{closed};
  t.fatal("Expected an EOF but was", base::Error());
}

TEST(TestHandleOps, FatalUnwindsThroughCleanUpAndMarksTheHandle) {
  TestHandle t("TestX");
  bool closed = false;
  bool reached = false;
  // Inner has no statement after fatal, so `closed` can only become true through unwinding, and
  // `reached` stays false only if the exception leaves Inner.
  EXPECT_THROW(
      {
        Inner(t, closed);
        reached = true;
      },
      TestFatal);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(reached);
  EXPECT_TRUE(t.failed());
  EXPECT_TRUE(t.finished());
  EXPECT_NE(t.output().find(": Expected an EOF but was <nil>\n"), std::string::npos);
}

TEST(TestHandleOps, FatalfFormatsWithoutAddingANewline) {
  TestHandle t("TestX");
  const base::Error err = base::Error::New("bad");
  const std::vector<int> list = {1, 2};
  const unsigned line = __LINE__ + 1;
  EXPECT_THROW(t.fatalf("Error %v not in %+v", err, list), TestFatal);
  EXPECT_EQ(t.output(),
            "\ttesthandle_test.cc:" + std::to_string(line) + ": Error bad not in [1 2]\n");
  TestHandle u("TestY");
  EXPECT_THROW(u.fatalf("ends\n"), TestFatal);
  // Comparing everything from the first ": " to the end proves there is no empty continuation
  // line. Unlike log, fatalf adds no newline, so the single one given is the one Decorate drops.
  EXPECT_EQ(u.output().substr(u.output().find(": ")), ": ends\n");
  EXPECT_TRUE(u.failed());
  EXPECT_TRUE(u.finished());
}

// The call site is the statement that called the handle, not the test's
// line that called the helper.
unsigned helper_line = 0;
void LogFromHelper(TestHandle& t) {
  // Recorded at run time inside the helper, because the expected location is the line of t.error
  // and not that of the LogFromHelper call.
  helper_line = __LINE__ + 1;
  t.error("from helper");
}

TEST(TestHandleOps, CallSiteInAHelperIsTheHelpersLine) {
  TestHandle t("TestX");
  LogFromHelper(t);
  EXPECT_EQ(t.output(), "\ttesthandle_test.cc:" + std::to_string(helper_line) + ": from helper\n");
}

// Four threads write 200 messages each to one handle. Only the wholeness of each of the 800
// messages is checked, not their order, which depends on scheduling.
TEST(TestHandleOps, ConcurrentCallsKeepEveryMessageWhole) {
  TestHandle t("TestX");
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&t, k] {
      for (int i = 0; i < 200; ++i) {
        // True for i = 0, 50, 100 and 150, so failing and plain calls are mixed on the same
        // handle.
        if (i % 50 == 0)
          t.error("thread", k, "message", i);
        else
          t.log("thread", k, "message", i);
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string out = t.output();
  for (int k = 0; k < 4; ++k) {
    for (int i = 0; i < 200; ++i) {
      // The leading ": " and the closing newline make the match exact; without the newline,
      // "message 1" would also be found inside "message 10".
      const std::string m =
          ": thread " + std::to_string(k) + " message " + std::to_string(i) + "\n";
      EXPECT_NE(out.find(m), std::string::npos) << m;
    }
  }
  EXPECT_TRUE(t.failed());
}

}  // namespace
