// A run that the time limit stops part-way loses nothing already written:
// the result blocks of the tests that finished are there, the diagnostic is
// on standard error, and there is no summary line, whether the streams are
// pipes or regular files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/subprocess.h"
#include "tests/fixtures/fixtures.h"
#include "tests/hostile/hostile_servers.h"
#include "tests/hostile/probe_testing.h"

namespace hostile {
namespace {

using Clock = std::chrono::steady_clock;

// QuickOnTlsSilentOnHttp2 answers the two TLS checks at once and keeps
// silent on HTTP/2: it closes on an offer of "h2c" (the application-protocol
// check passes), answers any other ClientHello with a ServerHello above the
// offered version (the version-ceiling check fails), and says nothing to a
// client preface.
fixtures::Handler QuickOnTlsSilentOnHttp2() {
  return [](fixtures::Conn& conn) {
    const Bytes record = fixtures::ReadClientHelloRecord(conn);
    if (record.empty()) {
      WaitForPeerClose(conn);
      return;
    }
    const fixtures::ClientHelloInfo hello = fixtures::ParseClientHello(record);
    if (hello.alpn == std::vector<std::string>{"h2c"}) return conn.Close();
    if (conn.Write(fixtures::ServerHelloRecord(0x0303))) WaitForPeerClose(conn);
  };
}

// RunToFiles runs the probe as e2e::RunProbe does, but with standard output
// and standard error going to regular files in a directory of its own.
e2e::ProbeRun RunToFiles(const std::vector<std::string>& args, std::chrono::seconds limit) {
  e2e::ProbeRun run;
  char tmpl[] = "/tmp/h2probe-streams-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return run;
  const std::filesystem::path dir = tmpl;
  const std::string out = dir / "stdout", err = dir / "stderr";
  std::vector<std::string> store = {HTTP2_INTEROP_BIN};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || o < 0 || e < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 ||
        ::chdir(WorkDir().c_str()) != 0) {
      ::_exit(127);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid < 0) return run;
  const auto deadline = Clock::now() + limit;
  int wstatus = 0;
  pid_t done = 0;
  while ((done = ::waitpid(pid, &wstatus, WNOHANG)) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &wstatus, 0);
  } else if (WIFEXITED(wstatus)) {
    run.status = WEXITSTATUS(wstatus);
  }
  auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  run.out = slurp(out);
  run.err = slurp(err);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return run;
}

struct StopCase {
  const char* name;
  bool verbose;
  bool files;  // the streams are regular files, not pipes
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

const StopCase kCases[] = {
    {"QuietToPipes", false, false},
    {"VerboseToPipes", true, false},
    {"QuietToFiles", false, true},
    {"VerboseToFiles", true, true},
};

class EarlyStopSlowTest : public testing::TestWithParam<StopCase> {};

TEST_P(EarlyStopSlowTest, TimeLimitKeepsWhatFinishedTestsWrote) {
  const StopCase& c = GetParam();
  auto server = fixtures::Server::Tcp(QuickOnTlsSilentOnHttp2());
  ASSERT_TRUE(server);
  // The two TLS checks end at once; the stream-identifier check would wait
  // a second for its deadline, and the limit comes first.
  std::vector<std::string> args =
      ProbeArgs(*server, false, {"-test.run=TLS|StreamId", "-test.timeout=500ms"});
  if (c.verbose) args.push_back("-test.v");

  const auto start = Clock::now();
  const e2e::ProbeRun run = c.files ? RunToFiles(args, std::chrono::seconds(30))
                                    : e2e::RunProbe(args, WorkDir(), std::chrono::seconds(30));
  const std::chrono::duration<double> took = Clock::now() - start;

  const std::string refused = FromTest(
      "Error tls: server selected protocol version 303 above the offered 302 not in [EOF remote "
      "error]");
  const std::string want =
      c.verbose ? Passed(kApplicationProtocol) + Failed(kMaxVersion, {refused}) + "=== RUN   " +
                      std::string(kStreamId) + "\n"
                : "--- FAIL: " + std::string(kMaxVersion) + " (X.XXs)\n\t" + refused + "\n";
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(e2e::Normalise(run.out), want);  // no summary line
  EXPECT_TRUE(run.err.starts_with("test timed out after 500ms\n")) << run.err;
  EXPECT_GE(took.count(), 0.45);
  EXPECT_LE(took.count(), 2.5);
}

INSTANTIATE_TEST_SUITE_P(Streams, EarlyStopSlowTest, testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace hostile
