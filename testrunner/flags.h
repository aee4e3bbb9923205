// The option table and the command-line parser.
//
// One process-wide table (CommandLine()) holds every option of the program:
// the runner's and the program's register theirs at start-up, the entry parses
// the command line once, and afterwards everyone reads the current values
// through the references that registration returned. Separate FlagSet objects
// exist for tests and fuzzing; they behave exactly like the process-wide one.
#ifndef TESTRUNNER_FLAGS_H_
#define TESTRUNNER_FLAGS_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace testrunner {

enum class FlagKind { kBool, kInt64, kUint64, kString, kDuration };

// ParseOutcome is what FlagSet::Parse reports.
struct ParseOutcome {
  enum class Status {
    kOk,     // every option was set; `rest` holds the arguments left over
    kHelp,   // -h or -help was given: show the usage listing alone
    kError,  // `message` says what was wrong (no trailing newline)
  };
  Status status = Status::kOk;
  std::string message;
  std::vector<std::string> rest;
};

class FlagSet {
 public:
  FlagSet();
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each registration adds an option with its name, default and help text and
  // returns a reference to its current value, which starts as the default and
  // which Parse overwrites. The reference stays valid as long as the FlagSet.
  // A help text may name the option's value between two back quotes
  // ("run `n` times"); the usage listing then shows that word.
  //
  // Registering a name twice is a programming error: the process writes
  // "flag redefined: NAME" to standard error and aborts.
  bool& Bool(std::string name, bool def, std::string help);
  int64_t& Int64(std::string name, int64_t def, std::string help);
  uint64_t& Uint64(std::string name, uint64_t def, std::string help);
  std::string& String(std::string name, std::string def, std::string help);
  std::chrono::nanoseconds& Duration(std::string name, std::chrono::nanoseconds def,
                                     std::string help);

  // Parse sets the options named in `args`, the arguments after the program's
  // name, from left to right. It stops at the first argument that is empty,
  // "-" or does not begin with "-" (that one and the rest are left over), and
  // after "--" (consumed; the rest is left over). One or two leading dashes
  // mean the same; "-name=value" and "-name value" both work, except that a
  // boolean takes a value only after "=" and is set true without one. A later
  // occurrence of an option overrides an earlier one.
  //
  // The first fault stops the parse; options set before it keep their new
  // values. Nothing is written to any stream.
  ParseOutcome Parse(std::span<const std::string> args);

  // Usage returns the usage listing: "Usage of PROGRAM:\n" and one entry per
  // option, sorted by name in byte order.
  std::string Usage(std::string_view program) const;

  // ParseOrExit parses argv[1..argc) and returns on success. On a fault it
  // writes the message, a newline and the usage listing (on -h or -help, the
  // listing alone) to standard error and ends the process with status 2.
  void ParseOrExit(int argc, const char* const* argv);

 private:
  struct Flag;
  Flag& Add(std::string name, FlagKind kind, std::string help);
  base::Error Set(Flag& flag, const std::string& value);

  // Sorted by name; the nodes never move, so the value references hold.
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags_;
};

// CommandLine is the process-wide option table.
FlagSet& CommandLine();

// ParseBool reads "1", "t", "T", "TRUE", "true", "True" as true and "0", "f",
// "F", "FALSE", "false", "False" as false; anything else is an Error.
base::Result<bool> ParseBool(std::string_view text);

// ParseInt64 and ParseUint64 read a 64-bit integer in decimal, in
// hexadecimal after "0x" or "0X", or in octal after a leading "0"; the signed
// form takes an optional "+" or "-". Malformed text and values outside the
// type's range are an Error, never wrapped or clamped.
base::Result<int64_t> ParseInt64(std::string_view text);
base::Result<uint64_t> ParseUint64(std::string_view text);

}  // namespace testrunner

#endif  // TESTRUNNER_FLAGS_H_
