/*
 * Parses a JSON text strictly into a tree of Json values and offers lookups by member name.
 * ParseJson makes a new Parser for each call; Document asks Value for one value, and Value
 * recurses through Object and Array. All steps share one cursor, pos_, and each returns false on
 * failure, which ends the parse at once. The first error message recorded is the one reported,
 * with the offset where the cursor stopped.
 */
#include "tests/trace/json.h"

#include <cstdlib>

namespace tracetest {
namespace {

// Holds only a view of the text, so the text must outlive the parser. The cursor and error are not
// reset, so one object serves one document.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // The value must fill the text apart from surrounding white space: "1 2" fails with "text after
  // the value at offset 2". `error` may be null and is left untouched on success.
  std::optional<Json> Document(std::string* error) {
    Json v;
    SkipSpace();
    if (Value(v, 0)) {
      SkipSpace();
      if (pos_ == s_.size()) return v;
      Fail("text after the value");
    }
    if (error != nullptr) *error = error_ + " at offset " + std::to_string(pos_);
    return std::nullopt;
  }

 private:
  // Keeps the earliest message, so a caller that fails in turn does not cover the cause: a broken
  // member name still reports, say, "unterminated string". Returning false lets callers write
  // `return Fail(...)`.
  bool Fail(std::string what) {
    if (error_.empty()) error_ = std::move(what);
    return false;
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  // The '\0' at the end matches no expected character, so most callers need no separate end check.
  // A real NUL octet looks the same, which is why String asks AtEnd first.
  char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }
  void SkipSpace() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) {
      ++pos_;
    }
  }
  // What follows the word is not examined here; for "truex" the caller fails on the leftover x.
  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return Fail("bad literal");
    pos_ += word.size();
    return true;
  }

  bool Value(Json& v, int depth) {
    // Bounds the recursion so that deeply nested input fails instead of using up the stack. The
    // outermost value has depth 0, so a value inside 64 containers is accepted and one inside 65
    // is not.
    if (depth > 64) return Fail("nesting too deep");
    switch (Peek()) {
      case '{':
        return Object(v, depth);
      case '[':
        return Array(v, depth);
      case '"':
        v.kind = Json::Kind::kString;
        return String(v.text);
      case 't':
        v.kind = Json::Kind::kBool;
        v.boolean = true;
        return Literal("true");
      case 'f':
        v.kind = Json::Kind::kBool;
        return Literal("false");
      // Sets nothing in `v`, so a null is a Json left as it was constructed.
      case 'n':
        return Literal("null");
      default:
        return Number(v);
    }
  }

  bool Object(Json& v, int depth) {
    v.kind = Json::Kind::kObject;
    ++pos_;
    SkipSpace();
    // The empty object is handled only here, before the loop. After a comma a name is required, so
    // {"a":1,} is refused.
    if (Peek() == '}') return ++pos_, true;
    for (;;) {
      SkipSpace();
      std::string key;
      // String skips the opening quote without looking at it, so the quote has to be checked
      // first.
      if (Peek() != '"' || !String(key)) return Fail("expected a member name");
      SkipSpace();
      if (Peek() != ':') return Fail("expected ':'");
      ++pos_;
      SkipSpace();
      Json member;
      if (!Value(member, depth + 1)) return false;
      // Repeated names are all kept, in input order.
      v.members.emplace_back(std::move(key), std::move(member));
      SkipSpace();
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() == '}') return ++pos_, true;
      return Fail("expected ',' or '}'");
    }
  }

  bool Array(Json& v, int depth) {
    v.kind = Json::Kind::kArray;
    ++pos_;
    SkipSpace();
    if (Peek() == ']') return ++pos_, true;
    for (;;) {
      SkipSpace();
      Json item;
      if (!Value(item, depth + 1)) return false;
      v.items.push_back(std::move(item));
      SkipSpace();
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() == ']') return ++pos_, true;
      return Fail("expected ',' or ']'");
    }
  }

  // Walks the JSON number grammar before converting, because strtod alone would also take forms
  // such as "inf" or hexadecimal. After a leading 0 no further digit is read, so "01" stops at the
  // 1 and the caller rejects it.
  bool Number(Json& v) {
    const size_t start = pos_;
    if (Peek() == '-') ++pos_;
    if (Peek() == '0') {
      ++pos_;
    } else if (Peek() >= '1' && Peek() <= '9') {
      while (Peek() >= '0' && Peek() <= '9') ++pos_;
    } else {
      return Fail("expected a value");
    }
    if (Peek() == '.') {
      ++pos_;
      if (!(Peek() >= '0' && Peek() <= '9')) return Fail("expected a digit after '.'");
      while (Peek() >= '0' && Peek() <= '9') ++pos_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!(Peek() >= '0' && Peek() <= '9')) return Fail("expected an exponent");
      while (Peek() >= '0' && Peek() <= '9') ++pos_;
    }
    v.kind = Json::Kind::kNumber;
    // strtod needs a terminated string, which a view does not promise, hence the copy. A value too
    // large becomes infinity and is not reported as an error.
    v.number = std::strtod(std::string(s_.substr(start, pos_ - start)).c_str(), nullptr);
    return true;
  }

  bool Hex4(unsigned& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = Peek();
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return Fail("bad \\u escape");
      }
      // Each digit shifts the earlier ones up by four bits: "00e9" goes 0, 0, 0xE, 0xE9.
      out = out << 4 | d;
      ++pos_;
    }
    return true;
  }

  // Expects a code point that is not a surrogate; String sees to that. For 0xE9 the two-octet
  // branch gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
  static void AppendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | cp >> 6));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | cp >> 12));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | cp >> 18));
      out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Utf8 takes one valid UTF-8 sequence of two or more octets.
  bool Utf8(std::string& out) {
    const auto b0 = static_cast<unsigned char>(Peek());
    size_t len;
    unsigned cp;
    unsigned min;
    if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
      return Fail("invalid UTF-8");
    }
    // Checked before the loop, which indexes s_ directly without Peek's end check.
    if (pos_ + len > s_.size()) return Fail("invalid UTF-8");
    for (size_t i = 1; i < len; ++i) {
      const auto b = static_cast<unsigned char>(s_[pos_ + i]);
      if ((b & 0xC0) != 0x80) return Fail("invalid UTF-8");
      cp = cp << 6 | (b & 0x3F);
    }
    // `min` refuses overlong forms: C0 80 decodes to 0, below the 0x80 that two octets must reach.
    // Surrogates and values past the Unicode limit are refused too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return Fail("invalid UTF-8");
    }
    out.append(s_.substr(pos_, len));
    pos_ += len;
    return true;
  }

  bool String(std::string& out) {
    ++pos_;  // the opening quote
    for (;;) {
      if (AtEnd()) return Fail("unterminated string");
      const auto c = static_cast<unsigned char>(Peek());
      if (c == '"') return ++pos_, true;
      if (c < 0x20) return Fail("control character in a string");
      if (c >= 0x80) {
        if (!Utf8(out)) return false;
        continue;
      }
      ++pos_;
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      const char e = Peek();
      ++pos_;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          unsigned cp;
          if (!Hex4(cp)) return false;
          // A low half may only be consumed by the branch below, straight after its high half.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return Fail("lone low surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low;
            if (s_.substr(pos_, 2) != "\\u") return Fail("lone high surrogate");
            pos_ += 2;
            if (!Hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return Fail("lone high surrogate");
            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(out, cp);
          break;
        }
        default:
          return Fail("unknown escape");
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

// Searches in input order, so the first of several equal names wins. The pointer refers into
// `members` and is valid only while that vector is unchanged.
const Json* Json::Get(std::string_view key) const {
  for (const auto& [name, value] : members) {
    if (name == key) return &value;
  }
  return nullptr;
}

// A missing member, one of another kind and an empty string all give "", so use Get where the
// difference matters.
std::string Json::Str(std::string_view key) const {
  const Json* v = Get(key);
  return v != nullptr && v->kind == Kind::kString ? v->text : "";
}

// A number written as a string is not converted; it yields `fallback`, like a missing member.
double Json::Num(std::string_view key, double fallback) const {
  const Json* v = Get(key);
  return v != nullptr && v->kind == Kind::kNumber ? v->number : fallback;
}

std::optional<Json> ParseJson(std::string_view text, std::string* error) {
  return Parser(text).Document(error);
}

}  // namespace tracetest
