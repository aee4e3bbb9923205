// base::Quote, the %q of the value formatter, on arbitrary octets.
//
// Properties checked:
//  - the result starts and ends with '"' and holds no raw control octet
//    (C0 or DEL) and no unescaped '"' inside;
//  - it is valid UTF-8 and shows no C1 control raw;
//  - reading the escapes back gives exactly the input, so no octet is lost,
//    added or changed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"
#include "fuzz/fuzz_check.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // Quote writes lower-case digits only
}

void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Unquote reads the body of a quoted text back, or returns nothing for an
// escape that Quote never writes.
std::optional<std::string> Unquote(std::string_view body) {
  std::string out;
  for (size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= body.size()) return std::nullopt;
    const char e = body[i + 1];
    i += 2;
    switch (e) {
      case '"':
        out.push_back('"');
        continue;
      case '\\':
        out.push_back('\\');
        continue;
      case 'a':
        out.push_back('\a');
        continue;
      case 'b':
        out.push_back('\b');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'v':
        out.push_back('\v');
        continue;
      default:
        break;
    }
    size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || i + digits > body.size()) return std::nullopt;
    char32_t v = 0;
    for (size_t k = 0; k < digits; ++k) {
      const int h = HexValue(body[i + k]);
      if (h < 0) return std::nullopt;
      v = (v << 4) | static_cast<char32_t>(h);
    }
    i += digits;
    if (e == 'x') {
      out.push_back(static_cast<char>(v));
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
      AppendUtf8(out, v);
    }
  }
  return out;
}

// CheckUtf8 checks that `s` is well-formed UTF-8 and shows no C1 control.
void CheckUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t len = b0 < 0x80             ? 1
                 : (b0 & 0xE0) == 0xC0 ? 2
                 : (b0 & 0xF0) == 0xE0 ? 3
                 : (b0 & 0xF8) == 0xF0 ? 4
                                       : 0;
    FUZZ_CHECK(len != 0 && i + len <= s.size(), "raw octet 0x%02x at %zu", b0, i);
    char32_t r = len == 1 ? b0 : b0 & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      FUZZ_CHECK((b & 0xC0) == 0x80, "broken sequence at %zu", i);
      r = (r << 6) | (b & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    FUZZ_CHECK(r >= kMin[len] && r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF),
               "invalid code point U+%X at %zu", static_cast<unsigned>(r), i);
    FUZZ_CHECK(!(r >= 0x80 && r < 0xA0), "raw C1 control U+%X at %zu", static_cast<unsigned>(r), i);
    i += len;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::AsText({data, size});
  const std::string quoted = base::Quote(input);

  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"',
             "not in double quotes");
  const std::string_view body = std::string_view(quoted).substr(1, quoted.size() - 2);
  for (size_t i = 0; i < body.size(); ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    FUZZ_CHECK(c >= 0x20 && c != 0x7F, "raw control octet 0x%02x at %zu", c, i);
    if (c == '\\') {
      ++i;  // the escaped character
    } else {
      FUZZ_CHECK(c != '"', "unescaped quote at %zu", i);
    }
  }
  CheckUtf8(body);

  const std::optional<std::string> back = Unquote(body);
  FUZZ_CHECK(back.has_value(), "an escape Quote does not write");
  FUZZ_CHECK(*back == input, "escapes do not read back to the input");

  // %q through Sprintf is the same text.
  FUZZ_CHECK(base::Sprintf("%q", input) == quoted, "%%q differs from Quote");
  return 0;
}
