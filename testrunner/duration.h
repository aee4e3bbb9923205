// The duration notation: how the command line reads spans of time and how
// the runner and the usage listing show them.
#ifndef TESTRUNNER_DURATION_H_
#define TESTRUNNER_DURATION_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace testrunner {

// ParseDuration reads an optionally signed sequence of decimal numbers, each
// with an optional fraction and a unit ("ns", "us", "µs" (U+00B5), "μs"
// (U+03BC), "ms", "s", "m", "h"), such as "1h30m", "1.5s" or "-250ms", or the
// single digit "0" (also signed). The parts are added up; a fraction finer
// than a nanosecond is dropped. Each number needs a digit before or after its
// decimal point, so "1.s" and ".5s" are read but "." and ".s" are not.
//
// On success the value holds the span and err is absent. On failure (no
// digits, a missing or unknown unit, a span outside the signed 64-bit range of
// nanoseconds) err says why and quotes the input; the value is zero. The
// range is never wrapped.
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// FormatDuration writes `d` in the notation that ParseDuration reads: hours,
// minutes and seconds as "2h0m0s", "1m30s" or "1.5s" (leading zero units left
// out, every smaller unit down to the seconds shown once one is, the seconds'
// fraction only as far as needed); spans under one second in "ms", "µs" or
// "ns" ("500ms", "1.5µs"); zero as "0"; a negative span with a leading "-".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace testrunner

#endif  // TESTRUNNER_DURATION_H_
