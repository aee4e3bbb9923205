// TestHandle: what a running test reports through.
#ifndef TESTRUNNER_TESTHANDLE_H_
#define TESTRUNNER_TESTHANDLE_H_

#include <chrono>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "base/format.h"

namespace testrunner {

// CallSite captures where a handle operation was called. It converts
// implicitly from the operation's first value, so the location is the
// caller's own statement, also when that statement sits in a helper routine
// the test called. It refers to the value and must not outlive the call.
struct CallSite {
  template <class T>
  CallSite(const T& v, std::source_location where = std::source_location::current())
      : value(base::format_internal::MakeArg(v)), loc(where) {}
  base::format_internal::Arg value;
  std::source_location loc;
};

// FormatSite is CallSite for the format text of fatalf.
struct FormatSite {
  FormatSite(const char* f, std::source_location where = std::source_location::current())
      : format(f), loc(where) {}
  FormatSite(std::string_view f, std::source_location where = std::source_location::current())
      : format(f), loc(where) {}
  std::string_view format;
  std::source_location loc;
};

// TestFatal is thrown by TestHandle::fatal and fatalf to leave the test at
// once; the runner catches it on the test's thread. Destructors of every
// frame in between run on the way out, so open connections close. Tests must
// not catch it.
struct TestFatal {};

// TestHandle collects one test's messages and its failed mark. Every
// operation is safe from any thread; `output` and `failed` are read by the
// runner after the test has ended.
class TestHandle {
 public:
  explicit TestHandle(std::string name) : name_(std::move(name)) {}
  TestHandle(const TestHandle&) = delete;
  TestHandle& operator=(const TestHandle&) = delete;

  // log renders the values in their default text forms, joined by single
  // blanks and followed by a newline, decorates the text with the caller's
  // file and line (see Decorate) and appends it to the output. Nothing is
  // written to any stream.
  void log(std::source_location where = std::source_location::current()) { Append("\n", where); }
  template <class... Ts>
  void log(CallSite first, const Ts&... rest) {
    Append(Join(first, rest...), first.loc);
  }

  // error is log, then marks the test failed; the test goes on.
  void error(std::source_location where = std::source_location::current()) {
    Append("\n", where);
    MarkFailed();
  }
  template <class... Ts>
  void error(CallSite first, const Ts&... rest) {
    Append(Join(first, rest...), first.loc);
    MarkFailed();
  }

  // fatal is log, then marks the test failed and finished and ends the test
  // at once by throwing TestFatal.
  [[noreturn]] void fatal(std::source_location where = std::source_location::current()) {
    Append("\n", where);
    Stop();
  }
  template <class... Ts>
  [[noreturn]] void fatal(CallSite first, const Ts&... rest) {
    Append(Join(first, rest...), first.loc);
    Stop();
  }

  // fatalf fills `format` printf-style (no newline added), decorates and
  // appends the text, then ends the test as fatal does.
  template <class... Ts>
  [[noreturn]] void fatalf(FormatSite format, const Ts&... values) {
    Append(base::Sprintf(format.format, values...), format.loc);
    Stop();
  }

  const std::string& name() const { return name_; }
  bool failed() const;
  bool finished() const;
  std::string output() const;

  // Runner-side bookkeeping: the runner marks a routine that returned as
  // finished and one that was left by an unhandled exception as failed.
  void MarkFinished();
  void MarkFailed();
  void SetDuration(std::chrono::nanoseconds d) { duration_ = d; }
  std::chrono::nanoseconds duration() const { return duration_; }

 private:
  template <class... Ts>
  static std::string Join(const CallSite& first, const Ts&... rest) {
    const base::format_internal::Arg args[] = {first.value,
                                               base::format_internal::MakeArg(rest)...};
    return base::format_internal::JoinArgs(args, 1 + sizeof...(Ts)) + "\n";
  }
  void Append(std::string_view message, const std::source_location& where);
  [[noreturn]] void Stop();

  const std::string name_;
  mutable std::shared_mutex mu_;
  std::string output_;
  bool failed_ = false;
  bool finished_ = false;
  std::chrono::nanoseconds duration_{0};
};

// Decorate turns a message into its output lines: a tab, "file:line: ", the
// message with "\n\t\t" between its lines, and a newline. One trailing newline
// of the message adds no empty line (log's own newline thus disappears, and a
// logged text that ends with a newline leaves one line holding the two tabs).
// `file` is reduced to what follows its last "/" (or, without one, its last
// backslash); an empty file shows as "???" with line 1.
std::string Decorate(std::string_view message, std::string_view file, unsigned line);

}  // namespace testrunner

#endif  // TESTRUNNER_TESTHANDLE_H_
