/*
 * Checks the regular expressions that pick tests by name: which names a pattern finds, and what is
 * said about one that does not compile. Compile returns a pattern and an error, and the pattern is
 * searched only after the error has been ruled out.
 */
#include "testrunner/pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using testrunner::Pattern;

// A match may lie anywhere in the name unless the pattern is anchored, and case counts unless
// "(?i)" is given. "T[A-Z]{2}M" finds "TLSM" inside "TestTLSMaxVersion"; "x*" matches a name
// without any x, as zero repetitions are enough.
TEST(Pattern, UnanchoredSearch) {
  const struct {
    std::string pattern, name;
    bool match;
  } cases[] = {
      {"", "TestShortPreface", true},
      {"TLS", "TestTLSMaxVersion", true},
      {"TLS", "TestShortPreface", false},
      {"tls", "TestTLSMaxVersion", false},
      {"(?i)tls", "TestTLSMaxVersion", true},
      {"^TestTLS", "TestTLSMaxVersion", true},
      {"^TLS", "TestTLSMaxVersion", false},
      {"Version$", "TestTLSMaxVersion", true},
      {"Short|Stream", "TestClientPrefaceWithStreamId", true},
      {"T[A-Z]{2}M", "TestTLSMaxVersion", true},
      {"x*", "TestShortPreface", true},
      {"\\d", "Test1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " on " + c.name);
    auto [re, err] = Pattern::Compile(c.pattern);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(re->Search(c.name), c.match);
  }
}

// The part in back quotes is often less than the pattern: "a{1001}" reports `{1001}`, and a
// trailing backslash reports nothing.
TEST(Pattern, CompileErrorsNameTheReasonAndThePartAtFault) {
  const struct {
    std::string pattern, message;
  } cases[] = {
      {"(", "error parsing regexp: missing closing ): `(`"},
      {"Test(Short", "error parsing regexp: missing closing ): `Test(Short`"},
      {"a)", "error parsing regexp: unexpected ): `a)`"},
      {"[a", "error parsing regexp: missing closing ]: `[a`"},
      {"a\\", "error parsing regexp: trailing backslash at end of expression: ``"},
      {"*", "error parsing regexp: missing argument to repetition operator: `*`"},
      {"a**", "error parsing regexp: invalid nested repetition operator: `**`"},
      {"\\8", "error parsing regexp: invalid escape sequence: `\\8`"},
      {"\\1", "error parsing regexp: invalid escape sequence: `\\1`"},
      {"a{1001}", "error parsing regexp: invalid repeat count: `{1001}`"},
      {"[z-a]", "error parsing regexp: invalid character class range: `z-a`"},
      {"(?=x)", "error parsing regexp: invalid or unsupported Perl syntax: `(?=`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto [re, err] = Pattern::Compile(c.pattern);
    ASSERT_TRUE(err);
    // A failed compile must not hand out a pattern.
    EXPECT_EQ(re, nullptr);
    EXPECT_EQ(err.message(), c.message);
  }
}

}  // namespace
