/*
 * Turns values into text in two ways. FormatInto scans a format string and passes each type-erased
 * argument's write function a verb, a plus flag and a precision, while JoinArgs gives every
 * argument the verb 'v'; both append through a Printer that refers to a string owned elsewhere.
 * Quote steps through its input with DecodeRune and lets IsPrintable decide between copying a code
 * point and escaping it.
 */
#include "base/format.h"

#include <charconv>
#include <cstring>

namespace base {
namespace {

// IsPrintable is a conservative view of which code points show as themselves:
// controls (C0, DEL, C1), the non-characters and the line/paragraph
// separators are escaped, everything else is shown.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  // The mask matches the last two code points of every plane, for example U+1FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

// When the result is 0, `rune` may already hold bits of a rejected sequence, so test the count
// before using it.
size_t DecodeRune(std::string_view s, char32_t& rune) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t len;
  // Smallest code point that needs `len` octets. The octets C0 80 decode to 0, below the two-octet
  // minimum 0x80, so they are refused as overlong.
  char32_t min;
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, rune = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, rune = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, rune = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (b & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    char32_t r = 0;
    const size_t n = DecodeRune(s, r);
    if (n == 0) {
      const auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out.push_back(kHexDigits[b >> 4]);
      out.push_back(kHexDigits[b & 0xF]);
      // Dropping a single octet lets decoding resume at the very next one: E2 followed by 'A'
      // gives \xe2 and then a plain A.
      s.remove_prefix(1);
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintable(r)) {
          out.append(s.substr(0, n));
        } else if (r < 0x80) {
          out += "\\x";
          out.push_back(kHexDigits[r >> 4]);
          out.push_back(kHexDigits[r & 0xF]);
        } else {
          const int digits = r > 0xFFFF ? 8 : 4;
          out += digits == 8 ? "\\U" : "\\u";
          for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
            out.push_back(kHexDigits[(r >> shift) & 0xF]);
          }
        }
    }
    s.remove_prefix(n);
  }
  out.push_back('"');
  return out;
}

void Printer::WriteInt(int64_t v) {
  char buf[24];
  // The longest result, -9223372036854775808, has 20 characters, so the buffer suffices and `ec`
  // is not consulted.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void Printer::WriteUint(uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void Printer::WriteHex(uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
  out_.append(buf, end);
}

void Printer::WriteDouble(double v) {
  char buf[32];
  // Without a precision, to_chars writes the shortest text that reads back as the same double, so
  // 0.1 stays 0.1.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

namespace format_internal {

void WriteHexText(Printer& p, std::string_view s) {
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    p.Write(kHexDigits[b >> 4]);
    p.Write(kHexDigits[b & 0xF]);
  }
}

void FormatInto(std::string& out, std::string_view format, const Arg* args, size_t count) {
  Printer p(out);
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      p.Write(format.substr(i));
      break;
    }
    p.Write(format.substr(i, pct - i));
    i = pct + 1;
    bool plus = false;
    while (i < format.size() && std::strchr("+-# 0", format[i]) != nullptr) {
      plus = plus || format[i] == '+';
      ++i;
    }
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;  // width: unused
    // -1 means no precision was given, which WriteArg turns into 6 for %f. A bare dot, as in
    // "%.f", gives 0 instead.
    int precision = -1;
    if (i < format.size() && format[i] == '.') {
      ++i;
      precision = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        precision = precision * 10 + (format[i] - '0');
        ++i;
      }
    }
    if (i >= format.size()) {
      p.Write("%!(NOVERB)");
      break;
    }
    const char verb = format[i++];
    if (verb == '%') {
      p.Write('%');
      continue;
    }
    if (next >= count) {
      p.Write("%!");
      p.Write(verb);
      p.Write("(MISSING)");
      continue;
    }
    // Only a verb that takes a value reaches this point, so %% and a missing argument leave `next`
    // unchanged.
    const Arg& arg = args[next++];
    arg.write(p, arg.value, verb, plus, precision);
  }
  // Sprintf("%d", 1, 2) ends with `next` at 1 and gives "1%!(EXTRA 2)". The NOVERB exit also
  // arrives here, so its unused arguments are still shown.
  if (next < count) {
    p.Write("%!(EXTRA ");
    for (size_t k = next; k < count; ++k) {
      if (k > next) p.Write(", ");
      args[k].write(p, args[k].value, 'v', false, -1);
    }
    p.Write(')');
  }
}

std::string JoinArgs(const Arg* args, size_t count) {
  std::string out;
  Printer p(out);
  for (size_t k = 0; k < count; ++k) {
    if (k > 0) p.Write(' ');
    args[k].write(p, args[k].value, 'v', false, -1);
  }
  return out;
}

}  // namespace format_internal
}  // namespace base
