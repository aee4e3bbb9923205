/*
 * Pins down the exact text that the formatter gives for values, format strings, joined values and
 * quoted strings. The small types declared first each supply their text in a different way: a free
 * String function, a String member, a Fields visitor or a virtual Format. The tables call the
 * formatter while they are being built, so the loops after them only compare finished strings.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace base {
namespace {

enum class Color : uint8_t { kRed = 1, kOther = 9 };
// The empty text for kOther shows that a value without text keeps its place: Inner{8, kOther}
// comes out as "{8 }", with the separating blank still there.
std::string String(Color c) { return c == Color::kRed ? "RED" : ""; }

struct Inner {
  int64_t Length = 0;
  Color Kind = Color::kRed;
  template <class F>
  void Fields(F&& f) const {
    // The order of these calls is the order of the output, and the name given here is what the
    // plus form prints before the colon.
    f("Length", Length);
    f("Kind", Kind);
  }
};

struct Outer {
  Inner Header;
  std::vector<uint8_t> Data;
  template <class F>
  void Fields(F&& f) const {
    f("Header", Header);
    f("Data", Data);
  }
};

struct Named {
  std::string String() const { return "named"; }
};

struct Base {
  virtual ~Base() = default;
  virtual void Format(Printer& p, bool plus) const = 0;
};
struct Derived : Base {
  Outer o;
  // Hands over the member, not the object itself, so the output shows Outer's braces and no extra
  // level for Derived.
  void Format(Printer& p, bool plus) const override { p.Value(o, plus); }
};

TEST(FormatTest, DefaultForms) {
  // The octets 48 and 49 are the characters "0" and "1"; the wanted "[48 49]" fixes that octets
  // print as decimal numbers and not as text.
  Outer o{{8, Color::kOther}, {48, 49}};
  struct Case {
    std::string got, want;
  } cases[] = {
      {FormatValue(Error()), "<nil>"},
      {FormatValue(Error::New("x y")), "x y"},
      {FormatValue(true), "true"},
      {FormatValue(uint8_t{200}), "200"},
      {FormatValue(int64_t{-5}), "-5"},
      {FormatValue(Color::kRed), "RED"},
      {FormatValue(Named{}), "named"},
      {FormatValue(o), "{{8 } [48 49]}"},
      {FormatValue(o, true), "{Header:{Length:8 Kind:} Data:[48 49]}"},
      {FormatValue(&o), "&{{8 } [48 49]}"},
      {FormatValue(std::vector<uint8_t>{}), "[]"},
      {FormatValue(std::vector<std::string>{"EOF", "remote error"}), "[EOF remote error]"},
      {FormatValue(std::array<int, 2>{1, 2}), "[1 2]"},
      {FormatValue(static_cast<const Inner*>(nullptr)), "<nil>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  Derived d;
  d.o = o;
  // Base has no Fields, so through this pointer the text can only come from the virtual Format,
  // which must also be passed the plus flag.
  const Base* b = &d;
  EXPECT_EQ(FormatValue(b, true), "&{Header:{Length:8 Kind:} Data:[48 49]}");
}

TEST(FormatTest, Sprintf) {
  // Negative hex is a sign and a magnitude, so -255 gives "-ff" and not a two's complement
  // pattern. Too few or too many arguments show up in the text itself.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("a %s b", "x"), "a x b"},
      {Sprintf("%d|%x|%x", 42, 0x302, -255), "42|302|-ff"},
      {Sprintf("%v and %+v", Inner{3, Color::kRed}, Inner{3, Color::kRed}),
       "{3 RED} and {Length:3 Kind:RED}"},
      {Sprintf("%q", std::string("a\"b\\c\n")), R"("a\"b\\c\n")"},
      {Sprintf("%.2fs", 23.051), "23.05s"},
      {Sprintf("%.2fs", 0.004), "0.00s"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("x", 1, "y"), "x%!(EXTRA 1, y)"},
      {Sprintf("Error %v not in %+v", Error::New("e"), std::vector<std::string>{"EOF", "a b"}),
       "Error e not in [EOF a b]"},
      {Sprintf("%"), "%!(NOVERB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, SprintValuesJoinsWithBlanks) {
  EXPECT_EQ(SprintValues(), "");
  EXPECT_EQ(SprintValues("Expected an EOF but was", Error()), "Expected an EOF but was <nil>");
  EXPECT_EQ(SprintValues("a", "b", 3), "a b 3");
}

TEST(FormatTest, QuoteEscapes) {
  // The row with "\x00" gives its length, 3, because a string built from the bare literal would
  // stop at the leading zero octet.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {std::string("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"\a\b\f\r\t\v", R"("\a\b\f\r\t\v")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},            // printable UTF-8 kept
      {"\xff\xfe", R"("\xff\xfe")"},                 // not UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},                 // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // surrogate
      {"\xc2\x85", R"("\u0085")"},                   // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},               // line separator
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // astral, printable
      {"\xe2\x82", R"("\xe2\x82")"},                 // truncated sequence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace base
