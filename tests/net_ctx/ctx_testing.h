// Helpers for the context and connection tests: option values that the
// test owns, and a scratch working directory.
#ifndef TESTS_NET_CTX_CTX_TESTING_H_
#define TESTS_NET_CTX_CTX_TESTING_H_

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "testrunner/testhandle.h"
#include "tools/http2_interop/interopctx.h"
#include "tools/http2_interop/options.h"

namespace http2interop {

// Options points the program's option values at its own fields, holding the
// options' defaults, for as long as it lives; then the earlier pointers
// return.
struct Options {
  std::string host;
  int64_t port = 443;
  bool tls = true;
  std::string hostOverride;
  bool testCa = false;

  Options()
      : oldHost_(serverHost),
        oldPort_(serverPort),
        oldTls_(useTls),
        oldOverride_(serverHostOverride),
        oldTestCa_(useTestCa) {
    serverHost = &host;
    serverPort = &port;
    useTls = &tls;
    serverHostOverride = &hostOverride;
    useTestCa = &testCa;
  }
  ~Options() {
    serverHost = oldHost_;
    serverPort = oldPort_;
    useTls = oldTls_;
    serverHostOverride = oldOverride_;
    useTestCa = oldTestCa_;
  }
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;

 private:
  const std::string* oldHost_;
  const int64_t* oldPort_;
  const bool* oldTls_;
  const std::string* oldOverride_;
  const bool* oldTestCa_;
};

// ScratchDir makes a temporary directory the working directory and goes back
// (removing it) on destruction.
class ScratchDir {
 public:
  ScratchDir() {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) old_ = cwd;
    char tmpl[] = "/tmp/net_ctx-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
    EXPECT_FALSE(dir_.empty());
    EXPECT_EQ(::chdir(dir_.c_str()), 0);
  }
  ~ScratchDir() {
    EXPECT_EQ(::chdir(old_.c_str()), 0);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // WriteTestCa writes `content` where the context looks for the test root.
  void WriteTestCa(const std::string& content) {
    const std::filesystem::path path(kTestCaPath);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

 private:
  std::string old_;
  std::string dir_;
};

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// BuildCtx calls InteropCtx and turns the end of the test it may cause into
// a null result, leaving the message in `t`.
inline std::unique_ptr<HTTP2InteropCtx> BuildCtx(testrunner::TestHandle& t) {
  try {
    return InteropCtx(t);
  } catch (const testrunner::TestFatal&) {
    return nullptr;
  }
}

}  // namespace http2interop

#endif  // TESTS_NET_CTX_CTX_TESTING_H_
