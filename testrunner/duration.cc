#include "testrunner/duration.h"

#include <cstdint>

#include "base/format.h"

namespace testrunner {
namespace {

// Wide enough for a 64-bit count times the largest unit without overflow, so
// the range checks below can be plain comparisons.
__extension__ typedef unsigned __int128 Wide;

constexpr Wide kMaxMagnitude = Wide{1} << 63;  // |INT64_MIN|

struct Unit {
  std::string_view name;
  uint64_t nanos;
};
constexpr Unit kUnits[] = {
    {"ns", 1},          {"us", 1'000},        {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},                                            // Greek small letter mu
    {"ms", 1'000'000},  {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

base::Result<std::chrono::nanoseconds> Fail(base::Error err) { return {{}, std::move(err)}; }

// AppendFraction writes v / 10^digits with the fraction's trailing zeros (and
// a then empty decimal point) left out.
void AppendFraction(std::string& out, uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  out += std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  std::string tail(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, frac /= 10) {
    tail[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
  }
  tail.erase(tail.find_last_not_of('0') + 1);
  out += '.';
  out += tail;
}

}  // namespace

base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return {std::chrono::nanoseconds(0), {}};
  if (s.empty()) return Fail(base::Errorf("invalid duration %q", text));

  Wide total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !IsDigit(s[0])) return Fail(base::Errorf("invalid duration %q", text));

    // Whole part. Anything above 2^63 is out of range with every unit, so
    // stopping there keeps the accumulator far from wrapping.
    Wide whole = 0;
    bool has_whole = false;
    while (!s.empty() && IsDigit(s[0])) {
      whole = whole * 10 + static_cast<unsigned>(s[0] - '0');
      if (whole > kMaxMagnitude) return Fail(base::Errorf("out-of-range duration %q", text));
      has_whole = true;
      s.remove_prefix(1);
    }

    // Fraction. Digits past the 18th cannot move the result by a whole
    // nanosecond of the largest unit, so they are read but not kept.
    uint64_t frac = 0;
    uint64_t scale = 1;
    bool has_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (!s.empty() && IsDigit(s[0])) {
        if (scale < 1'000'000'000'000'000'000u) {
          frac = frac * 10 + static_cast<unsigned>(s[0] - '0');
          scale *= 10;
        }
        has_frac = true;
        s.remove_prefix(1);
      }
    }
    if (!has_whole && !has_frac) return Fail(base::Errorf("invalid duration %q", text));

    size_t unit_len = 0;
    while (unit_len < s.size() && s[unit_len] != '.' && !IsDigit(s[unit_len])) ++unit_len;
    const std::string_view unit_name = s.substr(0, unit_len);
    s.remove_prefix(unit_len);
    if (unit_name.empty()) return Fail(base::Errorf("missing unit in duration %q", text));
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unit_name) unit = &u;
    }
    if (unit == nullptr) {
      return Fail(base::Errorf("unknown unit %q in duration %q", unit_name, text));
    }

    total += whole * unit->nanos + Wide{frac} * unit->nanos / scale;
    if (total > kMaxMagnitude) return Fail(base::Errorf("out-of-range duration %q", text));
  }
  if (!negative && total == kMaxMagnitude) {
    return Fail(base::Errorf("out-of-range duration %q", text));
  }
  // Two's complement negation of the magnitude; 2^63 becomes INT64_MIN.
  const uint64_t magnitude = static_cast<uint64_t>(total);
  const uint64_t bits = negative ? ~magnitude + 1 : magnitude;
  return {std::chrono::nanoseconds(static_cast<int64_t>(bits)), {}};
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t count = d.count();
  if (count == 0) return "0";
  std::string out;
  // The magnitude as unsigned, so INT64_MIN has one too.
  uint64_t u = static_cast<uint64_t>(count);
  if (count < 0) {
    out += '-';
    u = ~u + 1;
  }
  constexpr uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    if (u < 1'000) {
      out += std::to_string(u);
      out += "ns";
    } else if (u < 1'000'000) {
      AppendFraction(out, u, 3);
      out += "\u00b5s";
    } else {
      AppendFraction(out, u, 6);
      out += "ms";
    }
    return out;
  }
  const uint64_t seconds = u / kSecond;
  const uint64_t hours = seconds / 3600;
  const uint64_t minutes = seconds / 60 % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  AppendFraction(out, seconds % 60 * kSecond + u % kSecond, 9);
  out += 's';
  return out;
}

}  // namespace testrunner
