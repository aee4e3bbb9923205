/*
 * Keeps a table of typed command-line options, fills it from the arguments and renders the usage
 * listing. Registering an option allocates its record and hands back a reference to the value
 * inside; parsing later writes through that same record, so callers read results from the
 * references they kept. Options therefore have to be registered before the arguments are parsed,
 * or they count as undefined. The text parsers report failure as an error value, which the parsing
 * loop turns into a message that ends the scan.
 */
#include "testrunner/flags.h"

#include <cstdlib>

#include "base/format.h"
#include "testrunner/duration.h"
#include "testrunner/output.h"

namespace testrunner {

// Only the value field that matches `kind` is used. Records are held by pointer, so the references
// handed out at registration stay good while further options are added.
struct FlagSet::Flag {
  std::string name;
  FlagKind kind;
  std::string help;
  // Captured at registration, so the usage listing shows the default even after parsing has
  // overwritten the value.
  std::string default_text;
  bool bool_value = false;
  int64_t int_value = 0;
  uint64_t uint_value = 0;
  std::string string_value;
  std::chrono::nanoseconds duration_value{0};
};

namespace {

base::Error ParseError() {
  static const base::Error err = base::Error::New("parse error");
  return err;
}

base::Error RangeError() {
  static const base::Error err = base::Error::New("value out of range");
  return err;
}

// ParseMagnitude reads unsigned digits with the base chosen by the prefix.
base::Result<uint64_t> ParseMagnitude(std::string_view s) {
  // "0x1F" is read as 31 and "010" as 8. A lone "0" is too short for either prefix and stays
  // decimal; "0x" leaves no digits and fails, as does "08", whose 8 is not an octal digit.
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return {0, ParseError()};
  uint64_t v = 0;
  for (char c : s) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return {0, ParseError()};
    }
    if (digit >= base) return {0, ParseError()};
    // Tested before multiplying, because unsigned overflow would wrap silently. In base 10 with v
    // = 1844674407370955161, a next digit of 5 passes and gives exactly UINT64_MAX, while 6 lowers
    // the quotient by one and is refused.
    if (v > (UINT64_MAX - digit) / base) return {0, RangeError()};
    v = v * base + digit;
  }
  return {v, {}};
}

// SplitUsage finds the value word between the first two back quotes of a
// help text and returns it with the help text shown without those quotes.
void SplitUsage(FlagKind kind, std::string_view help, std::string& word, std::string& shown) {
  // Without the npos check, `open + 1` would wrap to 0. A single back quote counts as no pair and
  // stays in the shown text.
  const size_t open = help.find('`');
  const size_t close = open == std::string_view::npos ? open : help.find('`', open + 1);
  if (close != std::string_view::npos) {
    // "write to `file` now" gives the word "file" and the text "write to file now".
    word = help.substr(open + 1, close - open - 1);
    shown = std::string(help.substr(0, open)) + word + std::string(help.substr(close + 1));
    return;
  }
  shown = help;
  switch (kind) {
    case FlagKind::kBool:
      word = "";
      break;
    case FlagKind::kDuration:
      word = "duration";
      break;
    case FlagKind::kInt64:
      word = "int";
      break;
    case FlagKind::kString:
      word = "string";
      break;
    case FlagKind::kUint64:
      word = "uint";
      break;
  }
}

}  // namespace

// Matches these exact spellings only, so "yes" and "tRUE" are errors.
base::Result<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return {true, {}};
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return {false, {}};
  }
  return {false, ParseError()};
}

// The sign is taken off here because ParseMagnitude accepts none: "-0x10" gives -16, and "--5"
// fails at the second dash.
base::Result<int64_t> ParseInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  auto [magnitude, err] = ParseMagnitude(text);
  if (err) return {0, err};
  // A magnitude of 2^63 fits only with a minus sign, as INT64_MIN; negating in unsigned arithmetic
  // avoids signed overflow for it.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (magnitude > kLimit || (!negative && magnitude == kLimit)) return {0, RangeError()};
  const uint64_t bits = negative ? ~magnitude + 1 : magnitude;
  return {static_cast<int64_t>(bits), {}};
}

// Any sign is a parse error, even "+5".
base::Result<uint64_t> ParseUint64(std::string_view text) { return ParseMagnitude(text); }

FlagSet::FlagSet() = default;
FlagSet::~FlagSet() = default;

// Registering a name twice aborts the process.
FlagSet::Flag& FlagSet::Add(std::string name, FlagKind kind, std::string help) {
  auto flag = std::make_unique<Flag>();
  flag->name = name;
  flag->kind = kind;
  flag->help = std::move(help);
  auto [it, inserted] = flags_.emplace(std::move(name), std::move(flag));
  if (!inserted) {
    // The name is printed from the existing entry's key, since `name` may already have been moved
    // from.
    WriteStderr(base::Sprintf("flag redefined: %s\n", it->first));
    std::abort();
  }
  return *it->second;
}

bool& FlagSet::Bool(std::string name, bool def, std::string help) {
  Flag& f = Add(std::move(name), FlagKind::kBool, std::move(help));
  f.bool_value = def;
  f.default_text = def ? "true" : "false";
  return f.bool_value;
}

int64_t& FlagSet::Int64(std::string name, int64_t def, std::string help) {
  Flag& f = Add(std::move(name), FlagKind::kInt64, std::move(help));
  f.int_value = def;
  f.default_text = std::to_string(def);
  return f.int_value;
}

uint64_t& FlagSet::Uint64(std::string name, uint64_t def, std::string help) {
  Flag& f = Add(std::move(name), FlagKind::kUint64, std::move(help));
  f.uint_value = def;
  f.default_text = std::to_string(def);
  return f.uint_value;
}

std::string& FlagSet::String(std::string name, std::string def, std::string help) {
  Flag& f = Add(std::move(name), FlagKind::kString, std::move(help));
  // Copied before `def` is moved into the value.
  f.default_text = def;
  f.string_value = std::move(def);
  return f.string_value;
}

std::chrono::nanoseconds& FlagSet::Duration(std::string name, std::chrono::nanoseconds def,
                                            std::string help) {
  Flag& f = Add(std::move(name), FlagKind::kDuration, std::move(help));
  f.duration_value = def;
  f.default_text = FormatDuration(def);
  return f.duration_value;
}

// Stores the value only when the text parses, so a failed option keeps what it held before.
base::Error FlagSet::Set(Flag& flag, const std::string& value) {
  switch (flag.kind) {
    case FlagKind::kBool: {
      auto [v, err] = ParseBool(value);
      if (!err) flag.bool_value = v;
      return err;
    }
    case FlagKind::kInt64: {
      auto [v, err] = ParseInt64(value);
      if (!err) flag.int_value = v;
      return err;
    }
    case FlagKind::kUint64: {
      auto [v, err] = ParseUint64(value);
      if (!err) flag.uint_value = v;
      return err;
    }
    case FlagKind::kString:
      flag.string_value = value;
      return {};
    case FlagKind::kDuration: {
      auto [v, err] = ParseDuration(value);
      if (!err) flag.duration_value = v;
      return err;
    }
  }
  return {};
}

// Options are applied as they are met: a repeated one ends with its last value, and those before
// an error stay set.
ParseOutcome FlagSet::Parse(std::span<const std::string> args) {
  using Status = ParseOutcome::Status;
  ParseOutcome outcome;
  size_t i = 0;
  auto fail = [&](std::string message) {
    outcome.status = Status::kError;
    outcome.message = std::move(message);
    return outcome;
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "", "-" and non-options
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--"
        // Stepping past "--" keeps it out of `rest`; the other ways of stopping leave the current
        // word in.
        ++i;
        break;
      }
    }
    std::string_view rest = std::string_view(arg).substr(dashes);
    if (rest.empty() || rest[0] == '-' || rest[0] == '=') {
      return fail(base::Sprintf("bad flag syntax: %s", arg));
    }
    // From here `i` names the following word, which the option may take as its value.
    ++i;
    std::string_view name = rest;
    bool has_value = false;
    std::string value;
    // Splits at the first "=", so "-a=b=c" gives `a` the value "b=c", and "-a=" supplies an empty
    // value rather than none.
    if (const size_t eq = rest.find('=', 1); eq != std::string_view::npos) {
      name = rest.substr(0, eq);
      value = rest.substr(eq + 1);
      has_value = true;
    }
    auto it = flags_.find(name);
    // Looked up before the help check, so a program can define its own "h" or "help".
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        outcome.status = Status::kHelp;
        return outcome;
      }
      return fail(base::Sprintf("flag provided but not defined: -%s", name));
    }
    Flag& flag = *it->second;
    // A boolean never takes the next word: "-v false" sets v to true, and "false" ends the
    // options.
    if (flag.kind == FlagKind::kBool) {
      if (!has_value) {
        flag.bool_value = true;
      } else if (base::Error err = Set(flag, value)) {
        return fail(base::Sprintf("invalid boolean value %q for -%s: %v", value, name, err));
      }
      continue;
    }
    if (!has_value) {
      if (i == args.size()) return fail(base::Sprintf("flag needs an argument: -%s", name));
      // Taken even if it starts with a dash, so "-n -5" passes "-5".
      value = args[i++];
    }
    if (base::Error err = Set(flag, value)) {
      return fail(base::Sprintf("invalid value %q for flag -%s: %v", value, name, err));
    }
  }
  outcome.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return outcome;
}

std::string FlagSet::Usage(std::string_view program) const {
  std::string out = base::Sprintf("Usage of %s:\n", program);
  for (const auto& [name, flag] : flags_) {
    std::string entry = "  -" + name;
    std::string word, help;
    SplitUsage(flag->kind, flag->help, word, help);
    if (!word.empty()) entry += " " + word;
    // Only a one-letter option without a value word, such as "  -v", is 4 characters and keeps its
    // help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += help;
    const std::string& def = flag->default_text;
    if (def != "" && def != "0" && def != "false") {
      entry += flag->kind == FlagKind::kString ? base::Sprintf(" (default %q)", def)
                                               : base::Sprintf(" (default %v)", def);
    }
    out += entry;
    out += '\n';
  }
  return out;
}

// Returns only on success; a help request exits with status 2 just as an error does, but prints no
// message above the usage.
void FlagSet::ParseOrExit(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int k = 1; k < argc; ++k) args.emplace_back(argv[k]);
  const ParseOutcome outcome = Parse(args);
  if (outcome.status == ParseOutcome::Status::kOk) return;
  // Covers an empty argument vector, as a string_view must not be built from a null pointer.
  const std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  std::string text;
  if (outcome.status == ParseOutcome::Status::kError) text = outcome.message + "\n";
  text += Usage(program);
  WriteStderr(text);
  // No other thread runs yet, so the ordinary exit is safe.
  std::exit(2);
}

// Built on the first call, so static initialisers can register options whatever order they run in.
FlagSet& CommandLine() {
  // Never destroyed: a thread that outlives main may still read option values.
  static FlagSet* const table = new FlagSet;
  return *table;
}

}  // namespace testrunner
