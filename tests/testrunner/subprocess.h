// Runs a program as a child process and collects what it wrote to each
// stream, for tests whose point is exit statuses and stream contents.
#ifndef TESTS_TESTRUNNER_SUBPROCESS_H_
#define TESTS_TESTRUNNER_SUBPROCESS_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace testrunner_test {

struct Finished {
  // The exit status, or 128 plus the signal number when a signal ended the
  // child (so a crash never passes for an ordinary status).
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
  std::chrono::duration<double> elapsed{0};
  bool killed = false;  // true when `limit` passed and the child was killed
};

// Run starts `program` with argv[0] = `program` and then `args`, the current
// environment plus `env` ("NAME=value" entries), standard input closed, and
// waits for it, killing it once `limit` has passed.
inline Finished Run(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {},
                    std::chrono::seconds limit = std::chrono::seconds(30)) {
  Finished result;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return result;

  // Everything the child needs is built before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    const auto left = limit - (std::chrono::steady_clock::now() - start);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    if (ms <= 0) {
      ::kill(pid, SIGKILL);
      result.killed = true;
      break;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(ms));
    if (ready < 0 && errno != EINTR) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[k]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[k].fd);
        fds[k].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  result.elapsed = std::chrono::steady_clock::now() - start;
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.status = 128 + WTERMSIG(wstatus);
  return result;
}

// Normalise replaces what differs from run to run in runner output: the
// duration text at the end of a result block's first line ("(0.00s)\n")
// becomes "(D)\n", and the line number in ".cc:123: " becomes "L".
inline std::string Normalise(const std::string& text) {
  auto digits_from = [&](size_t i) {
    size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    return j;
  };
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '(') {
      const size_t dot = digits_from(i + 1);
      if (dot > i + 1 && text.compare(dot, 1, ".") == 0 && digits_from(dot + 1) == dot + 3 &&
          text.compare(dot + 3, 3, "s)\n") == 0) {
        out += "(D)\n";
        i = dot + 6;
        continue;
      }
    }
    if (text.compare(i, 4, ".cc:") == 0) {
      const size_t end = digits_from(i + 4);
      if (end > i + 4 && text.compare(end, 2, ": ") == 0) {
        out += ".cc:L: ";
        i = end + 2;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

}  // namespace testrunner_test

#endif  // TESTS_TESTRUNNER_SUBPROCESS_H_
