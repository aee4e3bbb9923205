// bench_measure: runs commands as child processes, alternating between them
// round after round, and reports for each the wall time, the CPU time
// (user + sys, from wait4's rusage) and the peak resident set (ru_maxrss).
//
//   bench_measure [--rounds N] [--warmup N] [--cwd DIR] [--limit SECONDS]
//                 -- NAME [--expect-stdout TEXT] CMD ARGS... [--- NAME ...]...
//
// Each round runs every command once, in the order given; --warmup rounds
// run first and are not counted. A child runs in DIR with standard input
// from /dev/null and its output captured; a child that does not exit with
// status 0, or (when its NAME is followed by --expect-stdout) prints
// anything else than TEXT on standard output, makes the whole measurement
// fail. A child still running
// after --limit seconds (default 60) is killed.
//
// With two or more commands, the second is the reference: the ratio of each
// other command to it is computed per round, and its median reported.
//
// Output: a table for people, then one machine-readable line per figure:
//   RESULT <name> <metric> median min q1 q3 max
// with the metrics wall_ms, cpu_ms (user_ms + sys_ms), user_ms, sys_ms,
// rss_kb, minflt (minor page faults), and for the pair ratio_wall, ratio_cpu, ratio_rss.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Command {
  std::string name;
  std::vector<std::string> argv;
  bool checkStdout = false;
  std::string expectStdout;
};

struct Sample {
  double wallMs = 0, cpuMs = 0, userMs = 0, sysMs = 0, rssKb = 0, minflt = 0;
};

struct Options {
  int rounds = 10, warmup = 1, limitSeconds = 60;
  std::string cwd = ".";
};

double nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::string slurp(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// runOnce runs `cmd` to its end and fills `sample`; false, with a message
// on standard error, when it could not run or its outcome was not the
// expected one.
bool runOnce(const Command& cmd, const Options& opt, Sample& sample) {
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  if (out == nullptr || err == nullptr) {
    std::perror("bench_measure: tmpfile");
    return false;
  }
  std::vector<char*> argv;
  for (const std::string& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const double start = nowMs();
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("bench_measure: fork");
    return false;
  }
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(fileno(out), 1);
    ::dup2(fileno(err), 2);
    if (::chdir(opt.cwd.c_str()) != 0) _exit(126);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  // Wait for the exit through a pidfd, so that the limit can be enforced
  // without polling the clock.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, opt.limitSeconds * 1000);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
      std::fprintf(stderr, "bench_measure: %s still running after %d s; killed\n", cmd.name.c_str(),
                   opt.limitSeconds);
      ::kill(pid, SIGKILL);
    }
    ::close(pidfd);
  }
  int status = 0;
  rusage ru{};
  while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  const double end = nowMs();

  sample.wallMs = end - start;
  auto ms = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3;
  };
  sample.userMs = ms(ru.ru_utime);
  sample.sysMs = ms(ru.ru_stime);
  sample.cpuMs = sample.userMs + sample.sysMs;
  sample.rssKb = static_cast<double>(ru.ru_maxrss);
  sample.minflt = static_cast<double>(ru.ru_minflt);

  const std::string stdoutText = slurp(fileno(out));
  const std::string stderrText = slurp(fileno(err));
  std::fclose(out);
  std::fclose(err);
  const bool exitedZero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const bool stdoutOk = !cmd.checkStdout || stdoutText == cmd.expectStdout;
  if (exitedZero && stdoutOk) return true;
  std::fprintf(stderr, "bench_measure: %s: unexpected outcome (status %d%s)\n", cmd.name.c_str(),
               WIFEXITED(status) ? WEXITSTATUS(status) : -1,
               WIFSIGNALED(status) ? ", killed by a signal" : "");
  std::fprintf(stderr, "--- stdout (first 2000 octets):\n%.2000s\n--- stderr:\n%.2000s\n",
               stdoutText.c_str(), stderrText.c_str());
  return false;
}

// quantile interpolates linearly between the order statistics.
double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const double pos = q * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<size_t>(pos);
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

void report(const std::string& name, const char* metric, const std::vector<double>& v,
            const char* unit) {
  const double med = quantile(v, 0.5), q1 = quantile(v, 0.25), q3 = quantile(v, 0.75);
  const double mn = *std::min_element(v.begin(), v.end());
  const double mx = *std::max_element(v.begin(), v.end());
  std::printf("  %-10s %-12s median %9.3f %-3s  IQR [%9.3f, %9.3f]  min %9.3f  max %9.3f\n",
              name.c_str(), metric, med, unit, q1, q3, mn, mx);
  std::printf("RESULT %s %s %.4f %.4f %.4f %.4f %.4f\n", name.c_str(), metric, med, mn, q1, q3, mx);
}

int usage() {
  std::fprintf(
      stderr,
      "usage: bench_measure [--rounds N] [--warmup N] [--cwd DIR] [--limit SECONDS]\n"
      "                     -- NAME [--expect-stdout TEXT] CMD ARGS... [--- NAME ...]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) return usage();
    if (arg == "--rounds") {
      opt.rounds = std::atoi(argv[++i]);
    } else if (arg == "--warmup") {
      opt.warmup = std::atoi(argv[++i]);
    } else if (arg == "--cwd") {
      opt.cwd = argv[++i];
    } else if (arg == "--limit") {
      opt.limitSeconds = std::atoi(argv[++i]);
    } else {
      return usage();
    }
  }
  std::vector<Command> commands;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "---" || commands.empty()) {
      if (arg == "---") ++i;
      if (i + 1 >= argc) return usage();
      commands.emplace_back();
      commands.back().name = argv[i];
      if (i + 2 < argc && std::string_view(argv[i + 1]) == "--expect-stdout") {
        commands.back().checkStdout = true;
        commands.back().expectStdout = argv[i + 2];
        i += 2;
      }
      continue;
    }
    commands.back().argv.emplace_back(arg);
  }
  if (commands.empty() || opt.rounds < 1 || opt.limitSeconds < 1) return usage();
  for (const Command& c : commands) {
    if (c.argv.empty()) return usage();
  }

  std::vector<std::vector<Sample>> samples(commands.size());
  for (int round = -opt.warmup; round < opt.rounds; ++round) {
    for (size_t c = 0; c < commands.size(); ++c) {
      Sample s;
      if (!runOnce(commands[c], opt, s)) return 1;
      if (round >= 0) samples[c].push_back(s);
    }
  }

  std::printf("%d rounds (after %d warm-up), commands alternating in the order given\n", opt.rounds,
              opt.warmup);
  for (size_t c = 0; c < commands.size(); ++c) {
    std::vector<double> wall, cpu, user, sys, rss, faults;
    for (const Sample& s : samples[c]) {
      faults.push_back(s.minflt);
      wall.push_back(s.wallMs);
      cpu.push_back(s.cpuMs);
      user.push_back(s.userMs);
      sys.push_back(s.sysMs);
      rss.push_back(s.rssKb);
    }
    report(commands[c].name, "wall_ms", wall, "ms");
    report(commands[c].name, "cpu_ms", cpu, "ms");
    report(commands[c].name, "user_ms", user, "ms");
    report(commands[c].name, "sys_ms", sys, "ms");
    report(commands[c].name, "rss_kb", rss, "KiB");
    report(commands[c].name, "minflt", faults, "");
  }
  // Every command against the second, the reference, round by round.
  for (size_t c = 0; commands.size() >= 2 && c < commands.size(); ++c) {
    if (c == 1) continue;
    std::vector<double> wall, cpu, rss;
    for (int r = 0; r < opt.rounds; ++r) {
      const Sample& a = samples[c][static_cast<size_t>(r)];
      const Sample& b = samples[1][static_cast<size_t>(r)];
      wall.push_back(a.wallMs / b.wallMs);
      cpu.push_back(b.cpuMs > 0 ? a.cpuMs / b.cpuMs : 0);
      rss.push_back(a.rssKb / b.rssKb);
    }
    const std::string name = commands[c].name + "/" + commands[1].name;
    report(name, "ratio_wall", wall, "x");
    report(name, "ratio_cpu", cpu, "x");
    report(name, "ratio_rss", rss, "x");
  }
  return 0;
}
