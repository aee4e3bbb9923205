// The program's entry: the registry of tests, the name matcher and the
// hand-over to the runner.
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "testrunner/flags.h"
#include "testrunner/pattern.h"
#include "testrunner/runner.h"
#include "tools/http2_interop/http2interop_test.h"
#include "tools/http2_interop/options.h"

namespace {

// The matcher cache: the pattern last compiled and its compiled form (null at
// start and after a failed compilation, so a bad pattern is compiled again on
// the next call). Only the runner's thread calls matchString, hence no lock.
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

// The registry, in the order the tests run.
const std::vector<testrunner::TestEntry> tests = {
    {"TestShortPreface", http2interop::TestShortPreface},
    {"TestUnknownFrameType", http2interop::TestUnknownFrameType},
    {"TestTLSApplicationProtocol", http2interop::TestTLSApplicationProtocol},
    {"TestTLSMaxVersion", http2interop::TestTLSMaxVersion},
    {"TestClientPrefaceWithStreamId", http2interop::TestClientPrefaceWithStreamId},
};

}  // namespace

int main(int argc, char** argv) {
  testrunner::RegisterFlags();
  http2interop::RegisterFlags();
  testrunner::TestRunner m(matchString, tests);
  testrunner::TestMain(m, argc, argv);
}
