/*
 * Runs the probe as a child process and prepares what goes in and what is compared. RunProbe
 * forks, collects both output pipes until they close or the time limit passes, then reaps the
 * child. ProbeArgs supplies its arguments and SharedWorkDir its working directory, while Normalise
 * makes the collected text comparable between runs.
 */
#include "tests/e2e/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "tests/fixtures/fixtures.h"

namespace e2e {

ProbeRun RunProbe(const std::vector<std::string>& args, const std::string& cwd,
                  std::chrono::seconds limit) {
  ProbeRun run;
  int out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the probe; the copies that dup2 makes on 1
  // and 2 do not carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return run;
  std::vector<std::string> argv_store = {HTTP2_INTEROP_BIN};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_store is complete, since growing it would move the strings.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // While the parent held a write end, read would never report end of file.
  close(out[1]);
  close(err[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // Polling both pipes together keeps the probe from blocking on a full one. An interrupted poll
    // retries with the time left recomputed.
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (!killed && WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  return run;
}

std::string Normalise(std::string text) {
  text = std::regex_replace(text, std::regex(R"(\(\d+\.\d\ds\))"), "(X.XXs)");
  // Also covers bracketed IPv6 hosts: "[::1]:8080" becomes "[::1]:PORT".
  text = std::regex_replace(text, std::regex(R"(((127\.0\.0\.1|\]):)\d+)"), "$1PORT");
  text = std::regex_replace(text, std::regex(R"((\.cc):\d+:)"), "$1:N:");
  return text;
}

std::vector<std::string> ProbeArgs(const fixtures::Server& server, bool tls,
                                   std::vector<std::string> more) {
  std::vector<std::string> args = {"-server_host=127.0.0.1",
                                   "-server_port=" + std::to_string(server.port())};
  if (tls) {
    args.push_back("-use_test_ca");
    args.push_back("-server_host_override=localhost");
  } else {
    args.push_back("-use_tls=false");
  }
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

const std::string& SharedWorkDir() {
  static const std::string dir = MakeWorkDir();
  return dir;
}

std::string MakeWorkDir() {
  char tmpl[] = "/tmp/h2probe-e2e-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (dir == nullptr) return "/nonexistent";
  // The path below `dir` is relative to the probe's working directory, so the run must use this
  // directory as `cwd` for -use_test_ca to find the file.
  const std::filesystem::path creds = std::filesystem::path(dir) / "src/core/vorla/test_creds";
  std::filesystem::create_directories(creds);
  std::filesystem::copy_file(fixtures::TestCredentials().caPem, creds / "ca.pem");
  return dir;
}

}  // namespace e2e
