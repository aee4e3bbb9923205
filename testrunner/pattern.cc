/*
 * Compiles test-selection patterns with RE2 and searches text with the result. Pattern::Compile
 * either wraps a working expression in a Pattern or turns RE2's error code into words through
 * Reason. The constructor is private and Compile calls it only after the ok() check, so Search
 * needs no error path of its own.
 */
#include "testrunner/pattern.h"

#include <re2/re2.h>

#include "base/format.h"

namespace testrunner {
namespace {

// The views returned point at string literals, so they stay valid indefinitely.
std::string_view Reason(RE2::ErrorCode code) {
  switch (code) {
    case RE2::ErrorBadEscape:
      return "invalid escape sequence";
    case RE2::ErrorBadCharClass:
      return "invalid character class";
    case RE2::ErrorBadCharRange:
      return "invalid character class range";
    case RE2::ErrorMissingBracket:
      return "missing closing ]";
    case RE2::ErrorMissingParen:
      return "missing closing )";
    case RE2::ErrorUnexpectedParen:
      return "unexpected )";
    case RE2::ErrorTrailingBackslash:
      return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument:
      return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize:
      return "invalid repeat count";
    case RE2::ErrorRepeatOp:
      return "invalid nested repetition operator";
    case RE2::ErrorBadPerlOp:
      return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8:
      return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture:
      return "invalid named capture";
    case RE2::ErrorPatternTooLarge:
      return "expression too large";
    default:
      return "unexpected error";
  }
}

}  // namespace

Pattern::Pattern(std::unique_ptr<re2::RE2> re) : re_(std::move(re)) {}
// Defined here because destroying re_ needs the complete RE2 type, which the header only
// forward-declares.
Pattern::~Pattern() = default;

base::Result<std::unique_ptr<Pattern>> Pattern::Compile(std::string_view text) {
  RE2::Options opts;
  // RE2 logs parse errors by default; the returned Error is to be the only report.
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(text.data(), text.size()), opts);
  if (!re->ok()) {
    const RE2::ErrorCode code = re->error_code();
    // An unclosed group is only found at the end, so the whole pattern is
    // the part at fault.
    const std::string at_fault =
        code == RE2::ErrorMissingParen ? std::string(text) : re->error_arg();
    return {nullptr, base::Errorf("error parsing regexp: %s: `%s`", Reason(code), at_fault)};
  }
  // Plain new, because std::make_unique cannot reach the private constructor.
  return {std::unique_ptr<Pattern>(new Pattern(std::move(re))), {}};
}

bool Pattern::Search(std::string_view s) const {
  // Pattern "b" finds a match in "abc"; "^b" does not.
  return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *re_);
}

}  // namespace testrunner
