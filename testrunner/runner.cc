#include "testrunner/runner.h"

#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/format.h"
#include "testrunner/duration.h"
#include "testrunner/flags.h"
#include "testrunner/output.h"
#include "trace/trace.h"

namespace testrunner {
namespace {

// The runner's option values, set once by RegisterFlags.
struct Options {
  const std::string* run = nullptr;
  const bool* verbose = nullptr;
  const uint64_t* count = nullptr;
  const std::string* cpu = nullptr;
  const std::chrono::nanoseconds* timeout = nullptr;
  const std::string* coverprofile = nullptr;
  const std::string* trace = nullptr;
  const std::string* outputdir = nullptr;
};
Options options;

// The name of the test now running, for the alarm's diagnostic.
std::mutex running_mu;
std::string running_name;

void SetRunning(std::string name) {
  std::lock_guard lock(running_mu);
  running_name = std::move(name);
}

// Alarm ends the process with status 2 once `limit` has passed, unless Stop
// comes first. It owns a timer thread for its whole life.
class Alarm {
 public:
  explicit Alarm(std::chrono::nanoseconds limit) : limit_(limit) {
    const auto now = std::chrono::steady_clock::now();
    // A limit beyond the clock's range can never pass; adding it would wrap
    // into the past and fire at once.
    const auto room = std::chrono::steady_clock::time_point::max() - now;
    const bool unreachable = limit > room;
    const auto deadline =
        unreachable ? std::chrono::steady_clock::time_point::max()
                    : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    thread_ = std::thread([this, deadline, unreachable] { Wait(deadline, unreachable); });
  }
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;
  ~Alarm() { Stop(); }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Wait(std::chrono::steady_clock::time_point deadline, bool unreachable) {
    std::unique_lock lock(mu_);
    if (unreachable) {
      cv_.wait(lock, [this] { return stopped_; });
      return;
    }
    if (cv_.wait_until(lock, deadline, [this] { return stopped_; })) return;
    std::string text = base::Sprintf("test timed out after %v\n", FormatDuration(limit_));
    {
      std::lock_guard running(running_mu);
      if (!running_name.empty()) text += base::Sprintf("running test: %s\n", running_name);
    }
    WriteStderr(text);
    ExitProcess(2);
  }

  const std::chrono::nanoseconds limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// CpuCounts reads test.cpu: comma-separated numbers above 0, blanks around
// them and empty pieces ignored. A bad piece ends the process with status 1.
std::vector<int64_t> CpuCounts(std::string_view list) {
  std::vector<int64_t> counts;
  for (;;) {
    const size_t comma = list.find(',');
    std::string_view piece = list.substr(0, comma);
    while (!piece.empty() && IsBlank(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && IsBlank(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) {
      // Decimal only: "010" is ten processors, not eight.
      std::string_view number = piece;
      if (number[0] == '+') number.remove_prefix(1);
      int64_t value = 0;
      bool ok = !number.empty();
      for (char c : number) {
        if (c < '0' || c > '9' || value > (INT64_MAX - (c - '0')) / 10) {
          ok = false;
          break;
        }
        value = value * 10 + (c - '0');
      }
      if (!ok || value <= 0) {
        WriteStderr(base::Sprintf("testing: invalid value %q for -test.cpu\n", piece));
        ExitProcess(1);
      }
      counts.push_back(value);
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return counts;
}

// Outcome of one test routine as seen from its own thread.
struct Ending {
  bool unhandled = false;
  std::string what;  // the unhandled exception's description
};

Ending RunOne(const TestEntry& entry, TestHandle& handle, int track) {
  Ending ending;
  std::thread thread([&] {
    trace::SetTrack(track);
    const auto start = std::chrono::steady_clock::now();
    try {
      entry.F(handle);
      handle.MarkFinished();
    } catch (const TestFatal&) {
      // fatal has already marked the handle; a TestFatal thrown by hand is
      // still a failure, never a silent pass.
      handle.MarkFailed();
      handle.MarkFinished();
    } catch (const std::exception& e) {
      ending.unhandled = true;
      ending.what = e.what();
    } catch (...) {
      ending.unhandled = true;
      ending.what = "an exception of unknown type";
    }
    handle.SetDuration(std::chrono::steady_clock::now() - start);
  });
  thread.join();
  return ending;
}

std::string ResultBlock(const TestHandle& handle) {
  return base::Sprintf("--- %s: %s (%s)\n%s", handle.failed() ? "FAIL" : "PASS", handle.name(),
                       DurationText(handle.duration()), handle.output());
}

// TraceTrack starts the trace's track for one run of a test: named after the
// test, with the sweep's number when the tests run more than once.
int TraceTrack(trace::Recorder& t, const std::string& name, uint64_t sweep, bool several) {
  return t.NewTrack(several ? base::Sprintf("%s (sweep %d)", name, sweep) : name);
}

void TraceTest(trace::Recorder& t, int track, const TestHandle& handle,
               std::chrono::steady_clock::time_point start) {
  t.SpanOn(track, "test", handle.name(), start, std::chrono::steady_clock::now(),
           trace::Args()
               .Text("verdict", handle.failed() ? "FAIL" : "PASS")
               .Text("output", handle.output()));
}

// WriteTrace writes the trace to -test.trace, under -test.outputdir when the
// path is relative. A trace that cannot be written is reported and changes
// nothing else: the run's outcome is the tests', not the trace's.
void WriteTrace(const trace::Recorder& t) {
  std::filesystem::path path(*options.trace);
  if (!options.outputdir->empty() && path.is_relative()) {
    // The directory is made when missing, as a place for output should be.
    std::error_code ignored;
    std::filesystem::create_directories(*options.outputdir, ignored);
    path = std::filesystem::path(*options.outputdir) / path;
  }
  if (base::Error err = t.WriteFile(path.string())) {
    WriteStderr(base::Sprintf("testing: cannot write trace: %s\n", err));
  }
}

}  // namespace

void RegisterFlags() {
  FlagSet& set = CommandLine();
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  options.run =
      &set.String("test.run", "", "regular expression to select tests and examples to run");
  options.verbose = &set.Bool("test.v", false, "verbose: print additional output");
  options.count = &set.Uint64("test.count", 1, "run tests and benchmarks `n` times");
  options.cpu =
      &set.String("test.cpu", "", "comma-separated list of number of CPUs to use for each test");
  options.timeout = &set.Duration("test.timeout", nanoseconds(0),
                                  "if positive, sets an aggregate time limit for all tests");
  set.Bool("test.short", false, "run smaller test suite to save time");
  set.Int64("test.parallel", NumCpu(), "maximum test parallelism");
  set.String("test.bench", "", "regular expression to select benchmarks to run");
  set.Duration("test.benchtime", seconds(1), "approximate run time for each benchmark");
  set.Bool("test.benchmem", false, "print memory allocations for benchmarks");
  options.coverprofile = &set.String("test.coverprofile", "",
                                     "write a coverage profile to the named file after execution");
  set.String("test.cpuprofile", "", "write a cpu profile to the named file during execution");
  set.String("test.memprofile", "", "write a memory profile to the named file after execution");
  set.Int64("test.memprofilerate", 0,
            "sampling rate of the memory profile, in bytes allocated per sample (0: the "
            "default rate)");
  set.String("test.blockprofile", "",
             "write a profile of blocked threads to the named file after execution");
  set.Int64("test.blockprofilerate", 1,
            "sampling rate of the block profile, in nanoseconds spent blocked per sample");
  options.trace =
      &set.String("test.trace", "", "write an execution trace to the named file after execution");
  options.outputdir = &set.String("test.outputdir", "", "directory in which to write profiles");
}

int64_t NumCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? online : 1;
}

std::string DurationText(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  const double seconds =
      static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) * 1e-9;
  return base::Sprintf("%.2fs", seconds);
}

int TestRunner::run() {
  if (options.run == nullptr) {
    WriteStderr("testing: the runner's options were never registered\n");
    std::abort();
  }
  // The sweeps are (processor count, repetitions) pairs rather than a
  // materialised list, so a huge test.count costs no memory.
  std::vector<int64_t> cpus = CpuCounts(*options.cpu);
  if (cpus.empty()) cpus.push_back(NumCpu());
  const uint64_t count = *options.count;

  // Of the profiling options only the trace writes anything.
  if (!options.trace->empty()) trace::Enable();

  if (!options.coverprofile->empty()) {
    WriteStderr(
        "testing: cannot use -test.coverprofile because test binary was not built with coverage "
        "enabled\n");
    ExitProcess(2);
  }

  std::optional<Alarm> alarm;
  if (options.timeout->count() > 0) alarm.emplace(*options.timeout);

  bool failed = false;
  if (tests_.empty()) {
    WriteStderr("testing: warning: no tests to run\n");
  } else {
    uint64_t sweep = 0;
    for ([[maybe_unused]] int64_t cpu : cpus) {
      for (uint64_t round = 0; round < count; ++round) {
        ++sweep;
        for (const TestEntry& entry : tests_) {
          auto [selected, err] = match_(*options.run, entry.Name);
          if (err) {
            WriteStderr(base::Sprintf("testing: invalid regexp for -test.run: %s\n", err));
            ExitProcess(1);
          }
          if (!selected) continue;
          TestHandle handle(entry.Name);
          if (*options.verbose) WriteStdout(base::Sprintf("=== RUN   %s\n", entry.Name));
          SetRunning(entry.Name);
          trace::Recorder* t = trace::Active();
          const int track = t ? TraceTrack(*t, entry.Name, sweep, cpus.size() > 1 || count > 1) : 0;
          const auto start = trace::Now();
          const Ending ending = RunOne(entry, handle, track);
          if (t) TraceTest(*t, track, handle, start);
          SetRunning("");
          if (ending.unhandled) {
            handle.MarkFailed();
            WriteStdout(ResultBlock(handle));
            WriteStderr(base::Sprintf("test %s was ended by an unhandled exception: %s\n",
                                      entry.Name, ending.what));
            ExitProcess(2);
          }
          if (handle.failed() || *options.verbose) WriteStdout(ResultBlock(handle));
          failed = failed || handle.failed();
        }
      }
    }
  }

  if (alarm) alarm->Stop();
  WriteStdout(failed ? "FAIL\n" : "PASS\n");
  if (const trace::Recorder* t = trace::Active()) WriteTrace(*t);
  return failed ? 1 : 0;
}

void TestMain(TestRunner& m, int argc, char** argv) {
  // A reader that goes away (`http2_interop | head -1`) must cost us the
  // rest of the output, not the exit status: writes then fail with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  CommandLine().ParseOrExit(argc, argv);
  // No thread is left at this point, so the ordinary exit (which lets
  // sanitizers and coverage tools finish) is safe.
  std::exit(m.run());
}

}  // namespace testrunner
