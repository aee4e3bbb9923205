// The duration notation: ParseDuration and FormatDuration.
//
// Properties checked:
//  - whatever text parses, its formatted form parses back to the same span;
//  - a failed parse gives the zero span and an Error that quotes the input;
//  - the first eight input octets, read as a span of nanoseconds, format to
//    a text that parses back to that span (every 64-bit value, both ends of
//    the range included).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/format.h"
#include "fuzz/fuzz_check.h"
#include "testrunner/duration.h"

namespace {

void CheckRoundTrip(std::chrono::nanoseconds d) {
  const std::string text = testrunner::FormatDuration(d);
  auto [back, err] = testrunner::ParseDuration(text);
  FUZZ_CHECK(!err, "%lld formats as \"%s\", which does not parse: %s",
             static_cast<long long>(d.count()), text.c_str(), err.message().c_str());
  FUZZ_CHECK(back == d, "%lld formats as \"%s\", which parses as %lld",
             static_cast<long long>(d.count()), text.c_str(), static_cast<long long>(back.count()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText({data, size});
  auto [value, err] = testrunner::ParseDuration(text);
  if (err) {
    FUZZ_CHECK(value.count() == 0, "failed parse left %lld", static_cast<long long>(value.count()));
    FUZZ_CHECK(err.message().find(base::Quote(text)) != std::string::npos,
               "message does not quote the input: %s", err.message().c_str());
  } else {
    CheckRoundTrip(value);
  }

  if (size >= sizeof(int64_t)) {
    int64_t raw;
    std::memcpy(&raw, data, sizeof raw);
    CheckRoundTrip(std::chrono::nanoseconds(raw));
  }
  return 0;
}
