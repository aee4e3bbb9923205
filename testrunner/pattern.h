// Test-selection patterns: Perl-style regular expressions without
// back-references or look-around, matched leftmost-first.
#ifndef TESTRUNNER_PATTERN_H_
#define TESTRUNNER_PATTERN_H_

#include <memory>
#include <string_view>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace testrunner {

class Pattern {
 public:
  // Compile compiles `text`. On success the value is the compiled pattern and
  // err is absent; on failure the value is null and err reads
  // "error parsing regexp: REASON: `TEXT`", where TEXT is the part of the
  // pattern at fault (the whole pattern for an unclosed group).
  static base::Result<std::unique_ptr<Pattern>> Compile(std::string_view text);

  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Search reports whether some part of `s` matches (an unanchored search:
  // a pattern that matches the empty text selects everything).
  bool Search(std::string_view s) const;

 private:
  explicit Pattern(std::unique_ptr<re2::RE2> re);
  std::unique_ptr<re2::RE2> re_;
};

}  // namespace testrunner

#endif  // TESTRUNNER_PATTERN_H_
