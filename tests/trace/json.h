// A strict JSON reader for the trace tests: it accepts exactly RFC 8259
// texts in valid UTF-8, so a trace that any viewer could choke on fails.
#ifndef TESTS_TRACE_JSON_H_
#define TESTS_TRACE_JSON_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tracetest {

// Json is one parsed value. Objects keep their members in text order.
struct Json {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;  // a string's decoded UTF-8 contents
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;

  // Get returns the member named `key` of an object, or null when there is
  // none or this is no object.
  const Json* Get(std::string_view key) const;
  // Str returns the string member `key`, or "" when absent or no string.
  std::string Str(std::string_view key) const;
  // Num returns the number member `key`, or `fallback`.
  double Num(std::string_view key, double fallback = -1) const;
};

// ParseJson parses the whole of `text`: one value with only white space
// around it. It refuses, with a message naming the offset, anything else:
// trailing commas, bare control characters or invalid UTF-8 in strings,
// unknown escapes, lone surrogates in \u escapes, leading zeros, nesting
// deeper than 64.
std::optional<Json> ParseJson(std::string_view text, std::string* error);

}  // namespace tracetest

#endif  // TESTS_TRACE_JSON_H_
