// Printf-style formatting and the default text forms of values.
//
// Placeholders: %s a text unchanged, %d an integer in decimal, %x an integer
// in lower-case hexadecimal, %v a value in its default text form, %+v the same
// with record field names, %q a text in double quotes with backslash escapes,
// %f / %.Nf a floating-point number, %% a percent sign.
//
// Default text forms, chosen by what a type offers, first match wins:
//  - base::Error: its message text; the absent Error is "<nil>".
//  - texts (std::string, std::string_view, const char*): themselves.
//  - bool: "true" / "false"; integers, octets included: decimal.
//  - a member `void Format(base::Printer& p, bool plus) const`: whatever it
//    prints. Polymorphic types use this (a virtual Format).
//  - a member `std::string String() const`, or a free `String(const T&)`
//    found by argument-dependent lookup (enums): what it returns.
//  - a record: a member template
//        template <class F> void Fields(F&& f) const { f("Length", Length); ... }
//    renders as {v1 v2 ...}, or {Name1:v1 Name2:v2 ...} under %+v.
//  - a pointer, or a smart pointer, to any of these: "&" and the pointee's
//    form; a null pointer is "<nil>".
//  - a range (std::vector, std::span, std::array): "[" elements joined by
//    single blanks "]", so a list of octets shows decimal numbers.
#ifndef BASE_FORMAT_H_
#define BASE_FORMAT_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace base {

// Quote returns `s` in double quotes: backslash before '"' and '\\', the
// usual \a \b \f \n \r \t \v escapes, \xNN for other control octets and for
// octets that are not valid UTF-8, \u / \U for unprintable code points, and
// printable UTF-8 characters unchanged.
std::string Quote(std::string_view s);

// DecodeRune reads one UTF-8 code point from the front of `s` into `rune`.
// It returns the number of octets taken, or 0 when `s` is empty or its front
// is not valid UTF-8 (overlong forms, surrogates and code points above
// U+10FFFF included).
size_t DecodeRune(std::string_view s, char32_t& rune);

// Printer appends text forms to a string it does not own.
class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  void Write(std::string_view s) { out_.append(s); }
  void Write(char c) { out_.push_back(c); }
  void WriteInt(int64_t v);
  void WriteUint(uint64_t v);
  void WriteHex(uint64_t v);
  void WriteDouble(double v);

  // Value appends `v` in its default form (`plus`: with field names).
  template <class T>
  void Value(const T& v, bool plus = false);

 private:
  std::string& out_;
};

namespace format_internal {

template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view>;

template <class T>
concept HasFormat = requires(const T& v, Printer& p) {
  v.Format(p, true);
};

template <class T>
concept HasMemberString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <class T>
concept HasFreeString = requires(const T& v) {
  { String(v) } -> std::convertible_to<std::string>;
};

struct FieldProbe {
  template <class V>
  void operator()(std::string_view, const V&) const {}
};
template <class T>
concept HasFields = requires(const T& v) {
  v.Fields(FieldProbe{});
};

template <class T>
struct IsSmartPointer : std::false_type {};
template <class T, class D>
struct IsSmartPointer<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsSmartPointer<std::shared_ptr<T>> : std::true_type {};

template <class T>
void WriteValue(Printer& p, const T& v, bool plus) {
  if constexpr (std::is_same_v<T, Error>) {
    p.Write(v.message());
  } else if constexpr (TextLike<T>) {
    p.Write(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    p.Write(v ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      p.WriteInt(static_cast<int64_t>(v));
    } else {
      p.WriteUint(static_cast<uint64_t>(v));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    p.WriteDouble(static_cast<double>(v));
  } else if constexpr (HasFormat<T>) {
    v.Format(p, plus);
  } else if constexpr (HasMemberString<T>) {
    p.Write(std::string(v.String()));
  } else if constexpr (HasFreeString<T>) {
    p.Write(std::string(String(v)));
  } else if constexpr (std::is_enum_v<T>) {
    p.Value(static_cast<std::underlying_type_t<T>>(v), plus);
  } else if constexpr (HasFields<T>) {
    p.Write('{');
    bool first = true;
    v.Fields([&](std::string_view name, const auto& field) {
      if (!first) p.Write(' ');
      first = false;
      if (plus) {
        p.Write(name);
        p.Write(':');
      }
      p.Value(field, plus);
    });
    p.Write('}');
  } else if constexpr (std::is_pointer_v<T> || IsSmartPointer<T>::value) {
    if (v == nullptr) {
      p.Write("<nil>");
    } else {
      p.Write('&');
      p.Value(*v, plus);
    }
  } else if constexpr (std::ranges::input_range<const T>) {
    p.Write('[');
    bool first = true;
    for (const auto& element : v) {
      if (!first) p.Write(' ');
      first = false;
      p.Value(element, plus);
    }
    p.Write(']');
  } else {
    static_assert(sizeof(T) == 0, "no text form for this type");
  }
}

// A type-erased reference to one formatting argument. It must not outlive
// the value it refers to.
struct Arg {
  const void* value;
  // Appends the value for verb `verb` ('v', 's', 'd', 'x', 'q', 'f') with
  // `plus` set for %+v; `precision` is -1 when none was given.
  void (*write)(Printer& p, const void* value, char verb, bool plus, int precision);
};

void WriteHexText(Printer& p, std::string_view s);

template <class T>
void WriteArg(Printer& p, const void* raw, char verb, bool plus, int precision) {
  const T& v = *static_cast<const T*>(raw);
  if constexpr (TextLike<T>) {
    if (verb == 'q') return p.Write(Quote(std::string_view(v)));
    if (verb == 'x') return WriteHexText(p, std::string_view(v));
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (verb == 'x') {
      if (v < 0) {
        p.Write('-');
        return p.WriteHex(static_cast<uint64_t>(0) - static_cast<uint64_t>(v));
      }
      return p.WriteHex(static_cast<uint64_t>(v));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (verb == 'f') {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.*f", precision < 0 ? 6 : precision, static_cast<double>(v));
      return p.Write(buf);
    }
  }
  p.Value(v, plus);
}

template <class T>
Arg MakeArg(const T& v) {
  return Arg{&v, &WriteArg<T>};
}

void FormatInto(std::string& out, std::string_view format, const Arg* args, size_t count);

// JoinArgs renders `count` values in their default forms, joined by blanks.
std::string JoinArgs(const Arg* args, size_t count);

}  // namespace format_internal

template <class T>
void Printer::Value(const T& v, bool plus) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_array_v<U> && format_internal::TextLike<U>) {
    Write(std::string_view(v));
  } else {
    format_internal::WriteValue<U>(*this, v, plus);
  }
}

// Sprintf fills `format` with `args` printf-style (see the file comment). A
// placeholder without a value shows "%!v(MISSING)"; values without a
// placeholder are appended as "%!(EXTRA v1, v2)".
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  std::string out;
  const format_internal::Arg list[] = {format_internal::MakeArg(args)..., {nullptr, nullptr}};
  format_internal::FormatInto(out, format, list, sizeof...(Args));
  return out;
}

// SprintValues renders each value in its default form and joins them with
// single blanks, with no newline.
template <class... Args>
std::string SprintValues(const Args&... args) {
  std::string out;
  Printer p(out);
  [[maybe_unused]] bool first = true;
  ((first ? void(first = false) : p.Write(' '), p.Value(args)), ...);
  return out;
}

// FormatValue renders one value in its default form, or with field names.
template <class T>
std::string FormatValue(const T& v, bool plus = false) {
  std::string out;
  Printer p(out);
  p.Value(v, plus);
  return out;
}

// Errorf returns a new present Error whose text is Sprintf(format, args...).
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return Error::New(Sprintf(format, args...));
}

}  // namespace base

#endif  // BASE_FORMAT_H_
