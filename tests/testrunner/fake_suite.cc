// A program built like the real entry but with registries of made-up tests,
// chosen by the environment variable FAKE_SUITE, so the runner's tests can
// watch whole runs from outside: streams, exit statuses, early stops.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "testrunner/pattern.h"
#include "testrunner/runner.h"

namespace {

using testrunner::TestEntry;
using testrunner::TestHandle;

std::string matchPat;
std::unique_ptr<testrunner::Pattern> matchRe;

base::Result<bool> matchString(const std::string& pat, const std::string& str) {
  if (matchRe == nullptr || pat != matchPat) {
    matchPat = pat;
    auto [re, err] = testrunner::Pattern::Compile(pat);
    matchRe = std::move(re);
    if (err) return {false, err};
  }
  return {matchRe->Search(str), {}};
}

void Pass(TestHandle&) {}

// Held by a test when fatal strikes; its destructor must run before the
// runner writes the block, like a connection closed on the way out.
struct Guard {
  TestHandle& t;
  ~Guard() { t.log("guard released"); }
};

void FailInHelper(TestHandle& t) { t.fatalf("helper gave up after %d tries", 3); }

const std::vector<TestEntry> kFive = {
    {"TestShortPreface", Pass},
    {"TestUnknownFrameType", Pass},
    {"TestTLSApplicationProtocol", Pass},
    {"TestTLSMaxVersion", Pass},
    {"TestClientPrefaceWithStreamId", Pass},
};

const std::vector<TestEntry> kMixed = {
    {"TestLogs", [](TestHandle& t) { t.log("frame", 1, "seen"); }},
    {"TestErrors",
     [](TestHandle& t) {
       t.error("first\nsecond line");
       t.error("Expected an EOF but was", base::Error());
       t.log("still running");
     }},
    {"TestFatal",
     [](TestHandle& t) {
       Guard guard{t};
       FailInHelper(t);
       t.log("unreachable");
     }},
    {"TestAfterFatal", [](TestHandle& t) { t.log("next test ran"); }},
};

int flaky_runs = 0;
const std::vector<TestEntry> kFlaky = {
    {"TestFlaky",
     [](TestHandle& t) {
       if (++flaky_runs == 2) t.error("failed on run", flaky_runs);
     }},
};

const std::vector<TestEntry> kThrows = {
    {"TestFine", Pass},
    {"TestThrows",
     [](TestHandle& t) {
       t.log("before");
       throw std::runtime_error("boom");
     }},
    {"TestNever", [](TestHandle& t) { t.error("must not run"); }},
};

const std::vector<TestEntry> kThrowsOther = {
    {"TestThrowsInt", [](TestHandle&) { throw 42; }},
};

const std::vector<TestEntry> kSleeps = {
    {"TestQuick", Pass},
    {"TestSleeps", [](TestHandle&) { std::this_thread::sleep_for(std::chrono::seconds(10)); }},
    {"TestNever", [](TestHandle& t) { t.error("must not run"); }},
};

const std::vector<TestEntry> kEmpty = {};

const std::vector<TestEntry>& Registry() {
  const char* name = std::getenv("FAKE_SUITE");
  const std::string which = name == nullptr ? "" : name;
  if (which == "five") return kFive;
  if (which == "mixed") return kMixed;
  if (which == "flaky") return kFlaky;
  if (which == "throws") return kThrows;
  if (which == "throws_other") return kThrowsOther;
  if (which == "sleeps") return kSleeps;
  return kEmpty;
}

}  // namespace

int main(int argc, char** argv) {
  testrunner::RegisterFlags();
  testrunner::TestRunner m(matchString, Registry());
  testrunner::TestMain(m, argc, argv);
}
