// The option parser, FlagSet::Parse, over an argument list made from the
// input: the input split at every newline, one argument per line.
//
// A reference model written from the command-line rules runs beside it and
// predicts, for every argument list, the outcome (success with what is left
// over, a help request, or which error message), and the value of every
// option afterwards, including the options set before a fault. Integers are
// converted by the model itself; durations with ParseDuration, which has a
// target of its own.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "fuzz/fuzz_check.h"
#include "testrunner/duration.h"
#include "testrunner/flags.h"

namespace {

using testrunner::FlagKind;
using Status = testrunner::ParseOutcome::Status;

// One option of the table, with the model's idea of its value.
struct Option {
  std::string name;
  FlagKind kind = FlagKind::kBool;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  std::string s;
  std::chrono::nanoseconds d{0};
};

struct Model {
  Status status = Status::kOk;
  std::string message;  // exact text, or the prefix before the converter's complaint
  bool message_is_prefix = false;
  std::vector<std::string> rest;
};

std::optional<bool> RefBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
    return false;
  }
  return std::nullopt;
}

// RefMagnitude reads digits in the base the prefix chooses, up to 2^64 - 1.
std::optional<unsigned __int128> RefMagnitude(std::string_view v) {
  unsigned base = 10;
  if (v.size() >= 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
    v.remove_prefix(2);
  } else if (v.size() >= 2 && v[0] == '0') {
    base = 8;
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  unsigned __int128 m = 0;
  for (char c : v) {
    unsigned digit = 99;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    if (digit >= base) return std::nullopt;
    m = m * base + digit;
    if (m > UINT64_MAX) return std::nullopt;
  }
  return m;
}

std::optional<int64_t> RefInt(std::string_view v) {
  bool negative = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  auto m = RefMagnitude(v);
  if (!m) return std::nullopt;
  const __int128 signed_value = negative ? -static_cast<__int128>(*m) : static_cast<__int128>(*m);
  if (signed_value < INT64_MIN || signed_value > INT64_MAX) return std::nullopt;
  return static_cast<int64_t>(signed_value);
}

// RefSet converts `value` for `opt`; false when the conversion fails.
bool RefSet(Option& opt, const std::string& value) {
  switch (opt.kind) {
    case FlagKind::kBool: {
      auto v = RefBool(value);
      if (v) opt.b = *v;
      return v.has_value();
    }
    case FlagKind::kInt64: {
      auto v = RefInt(value);
      if (v) opt.i = *v;
      return v.has_value();
    }
    case FlagKind::kUint64: {
      auto v = RefMagnitude(value);
      if (v) opt.u = static_cast<uint64_t>(*v);
      return v.has_value();
    }
    case FlagKind::kString:
      opt.s = value;
      return true;
    case FlagKind::kDuration: {
      auto [v, err] = testrunner::ParseDuration(value);
      if (!err) opt.d = v;
      return !err;
    }
  }
  return false;
}

Model RunModel(std::vector<Option>& options, const std::vector<std::string>& args) {
  Model m;
  size_t i = 0;
  auto fail = [&](std::string message, bool prefix = false) {
    m.status = Status::kError;
    m.message = std::move(message);
    m.message_is_prefix = prefix;
    return m;
  };
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.empty() || arg[0] != '-' || arg == "-") break;
    if (arg == "--") {
      ++i;
      break;
    }
    const std::string_view body =
        std::string_view(arg).substr(arg.size() >= 2 && arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    std::string name(body);
    std::optional<std::string> value;
    if (const size_t eq = body.find('=', 1); eq != std::string_view::npos) {
      name = std::string(body.substr(0, eq));
      value = std::string(body.substr(eq + 1));
    }
    Option* opt = nullptr;
    for (Option& o : options) {
      if (o.name == name) opt = &o;
    }
    if (opt == nullptr) {
      if (name == "help" || name == "h") {
        m.status = Status::kHelp;
        return m;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (opt->kind == FlagKind::kBool) {
      if (!value) {
        opt->b = true;
      } else if (!RefSet(*opt, *value)) {
        return fail("invalid boolean value " + base::Quote(*value) + " for -" + name + ": ", true);
      }
      continue;
    }
    if (!value) {
      if (i + 1 == args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (!RefSet(*opt, *value)) {
      return fail("invalid value " + base::Quote(*value) + " for flag -" + name + ": ", true);
    }
  }
  m.rest.assign(args.begin() + static_cast<ptrdiff_t>(i), args.end());
  return m;
}

const char* StatusName(Status s) {
  return s == Status::kOk ? "ok" : s == Status::kHelp ? "help" : "error";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  {
    std::string_view text = fuzz::AsText({data, size});
    if (text.empty()) {
      // No argument at all.
    } else {
      for (;;) {
        const size_t nl = text.find('\n');
        args.emplace_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
      }
    }
  }

  // A table with every kind, a one-letter boolean, value words in help
  // texts and non-zero defaults, like the program's own.
  std::vector<Option> model;
  auto add = [&](std::string name, FlagKind kind) -> Option& {
    Option& o = model.emplace_back();
    o.name = std::move(name);
    o.kind = kind;
    return o;
  };
  add("test.v", FlagKind::kBool);
  add("use_tls", FlagKind::kBool).b = true;
  add("x", FlagKind::kBool);
  add("test.count", FlagKind::kUint64).u = 1;
  add("server_port", FlagKind::kInt64).i = 443;
  add("test.parallel", FlagKind::kInt64).i = 15;
  add("test.run", FlagKind::kString);
  add("server_host", FlagKind::kString).s = "localhost";
  add("test.timeout", FlagKind::kDuration);
  add("test.benchtime", FlagKind::kDuration).d = std::chrono::seconds(1);
  testrunner::FlagSet flags;
  std::vector<void*> refs;
  for (const Option& o : model) {
    switch (o.kind) {
      case FlagKind::kBool:
        refs.push_back(&flags.Bool(o.name, o.b, "turn it on"));
        break;
      case FlagKind::kInt64:
        refs.push_back(&flags.Int64(o.name, o.i, "a signed `number`"));
        break;
      case FlagKind::kUint64:
        refs.push_back(&flags.Uint64(o.name, o.u, "run `n` times"));
        break;
      case FlagKind::kString:
        refs.push_back(&flags.String(o.name, o.s, "some text"));
        break;
      case FlagKind::kDuration:
        refs.push_back(&flags.Duration(o.name, o.d, "a span"));
        break;
    }
  }

  const testrunner::ParseOutcome outcome = flags.Parse(args);
  const Model expected = RunModel(model, args);

  FUZZ_CHECK(outcome.status == expected.status, "status %s, expected %s (message: %s)",
             StatusName(outcome.status), StatusName(expected.status), outcome.message.c_str());
  if (expected.status == Status::kError) {
    const bool matches = expected.message_is_prefix
                             ? outcome.message.rfind(expected.message, 0) == 0 &&
                                   outcome.message.size() > expected.message.size()
                             : outcome.message == expected.message;
    FUZZ_CHECK(matches, "message %s, expected %s%s", base::Quote(outcome.message).c_str(),
               base::Quote(expected.message).c_str(), expected.message_is_prefix ? "..." : "");
  }
  if (expected.status == Status::kOk) {
    FUZZ_CHECK(outcome.rest == expected.rest, "%zu arguments left over, expected %zu",
               outcome.rest.size(), expected.rest.size());
  }
  // Options set before a fault keep their values, so compare in every case.
  for (size_t k = 0; k < model.size(); ++k) {
    const Option& o = model[k];
    bool same = true;
    switch (o.kind) {
      case FlagKind::kBool:
        same = *static_cast<bool*>(refs[k]) == o.b;
        break;
      case FlagKind::kInt64:
        same = *static_cast<int64_t*>(refs[k]) == o.i;
        break;
      case FlagKind::kUint64:
        same = *static_cast<uint64_t*>(refs[k]) == o.u;
        break;
      case FlagKind::kString:
        same = *static_cast<std::string*>(refs[k]) == o.s;
        break;
      case FlagKind::kDuration:
        same = *static_cast<std::chrono::nanoseconds*>(refs[k]) == o.d;
        break;
    }
    FUZZ_CHECK(same, "option -%s has another value than expected", o.name.c_str());
  }

  // The listing does not depend on the values, but it must not trip over
  // anything either.
  const std::string usage = flags.Usage("fuzz");
  FUZZ_CHECK(usage.rfind("Usage of fuzz:\n", 0) == 0, "usage listing starts wrong");
  return 0;
}
