/*
 * Checks the text form of nanosecond durations in both directions. The first table goes from count
 * to canonical text and back, the second gives the reader looser spellings too, and the third
 * pairs refused texts with their exact complaints. Parsing returns a value and an error together,
 * so the loops look at both; no state passes from one row to the next.
 */
#include "testrunner/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using std::chrono::nanoseconds;
using testrunner::FormatDuration;
using testrunner::ParseDuration;

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// Its magnitude is one more than kMax, so it cannot be negated within int64_t; the rows that use
// it cover that edge for writing and reading.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Below a second one unit carries the fraction; from a second up, hours, minutes and seconds are
// used and inner zeros stay. So 3601 s plus 1 ns gives "1h0m1.000000001s", while plain zero is "0"
// without a unit.
TEST(Duration, FormatsCanonicalTextAndReadsItBack) {
  const struct {
    int64_t ns;
    std::string text;
  } cases[] = {
      {0, "0"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000, "1\u00b5s"},
      {1'500, "1.5\u00b5s"},
      {1'000'001, "1.000001ms"},
      {500'000'000, "500ms"},
      {kSecond, "1s"},
      {kSecond + 500'000'000, "1.5s"},
      {kSecond + 1, "1.000000001s"},
      {59 * kSecond, "59s"},
      {90 * kSecond, "1m30s"},
      {60 * kSecond + 500'000'000, "1m0.5s"},
      {3600 * kSecond, "1h0m0s"},
      {7200 * kSecond, "2h0m0s"},
      {3601 * kSecond + 1, "1h0m1.000000001s"},
      {-kSecond, "-1s"},
      {-1'500, "-1.5\u00b5s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.text);
    auto [d, err] = ParseDuration(c.text);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(d.count(), c.ns);
  }
}

// Terms add up in whatever order they come and may repeat: "30m1h" is 1800 s + 3600 s = 5400 s.
// Fractions are cut, not rounded, so a third of an hour written with 22 digits gives
// 1'199'999'999'999 ns, one short of 20 minutes.
TEST(Duration, ReadsEveryUnitSignAndFraction) {
  const struct {
    std::string text;
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"-0.0h", 0},
      {"7ns", 7},
      {"7us", 7'000},
      {"7\u00b5s", 7'000},  // micro sign
      {"7\u03bcs", 7'000},  // Greek mu
      {"7ms", 7'000'000},
      {"7s", 7 * kSecond},
      {"7m", 420 * kSecond},
      {"7h", 25200 * kSecond},
      {"+5s", 5 * kSecond},
      {"-1.5s", -1'500'000'000},
      {"1.5h", 5400 * kSecond},
      {"1h30m", 5400 * kSecond},
      {"30m1h", 5400 * kSecond},
      {"1s1s", 2 * kSecond},
      {"1h1m1s1ms1us1ns", 3661 * kSecond + 1'001'001},
      {"1.s", kSecond},
      {".5s", 500'000'000},
      {"0.000000001s", 1},
      {"0.0000000019s", 1},  // finer than a nanosecond: dropped
      {"1.0000000000000000000000001s", kSecond},
      {"00000000000000000000000001s", kSecond},
      {"0.3333333333333333333333h", 1'199'999'999'999},
      {"9223372036854775807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"2562047h47m16.854775807s", kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [d, err] = ParseDuration(c.text);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(d.count(), c.ns);
  }
}

// A unit runs up to the next digit or dot, which is why "1e9s" complains about "e" but "1s " about
// "s ". Range is checked on the sum as well: in "2562047h2562047h" each term fits alone.
TEST(Duration, RefusesMalformedAndOutOfRangeText) {
  const struct {
    std::string text;
    std::string complaint;
  } cases[] = {
      {"", "invalid duration \"\""},
      {"-", "invalid duration \"-\""},
      {"+-1s", "invalid duration \"+-1s\""},
      {"s", "invalid duration \"s\""},
      {".s", "invalid duration \".s\""},
      {".", "invalid duration \".\""},
      {" 1s", "invalid duration \" 1s\""},
      {"1s.", "invalid duration \"1s.\""},
      {"1", "missing unit in duration \"1\""},
      {"00", "missing unit in duration \"00\""},
      {"-5", "missing unit in duration \"-5\""},
      {"1s2", "missing unit in duration \"1s2\""},
      {"1..5s", "missing unit in duration \"1..5s\""},
      {"1x", "unknown unit \"x\" in duration \"1x\""},
      {"1S", "unknown unit \"S\" in duration \"1S\""},
      {"1 s", "unknown unit \" s\" in duration \"1 s\""},
      {"1s ", "unknown unit \"s \" in duration \"1s \""},
      {"1e9s", "unknown unit \"e\" in duration \"1e9s\""},
      {"0x10s", "unknown unit \"x\" in duration \"0x10s\""},
      {"1\xffs", "unknown unit \"\\xffs\" in duration \"1\\xffs\""},
      {"9223372036854775808ns", "out-of-range duration \"9223372036854775808ns\""},
      {"-9223372036854775809ns", "out-of-range duration \"-9223372036854775809ns\""},
      {"2562048h", "out-of-range duration \"2562048h\""},
      {"2562047h47m16.854775808s", "out-of-range duration \"2562047h47m16.854775808s\""},
      {"99999999999999999999999h", "out-of-range duration \"99999999999999999999999h\""},
      {"5124095576030431h", "out-of-range duration \"5124095576030431h\""},
      {"2562047h2562047h", "out-of-range duration \"2562047h2562047h\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [d, err] = ParseDuration(c.text);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.complaint);
    // A refused text gives zero, even when a good term came first, as in "1s2".
    EXPECT_EQ(d.count(), 0);
  }
}

}  // namespace
