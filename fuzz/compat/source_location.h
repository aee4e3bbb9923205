// Build shim for the fuzz targets, force-included (-include) into every
// translation unit of the fuzz build when the compiler lacks it.
//
// libstdc++ 12 defines std::source_location only when the compiler has
// __builtin_source_location, which clang gained in version 15; with clang 14
// <source_location> is empty and the test handle's header does not compile.
// clang 14 does have the older per-field builtins, which is all the code base
// needs: the file name and line of a call site.
#ifndef FUZZ_COMPAT_SOURCE_LOCATION_H_
#define FUZZ_COMPAT_SOURCE_LOCATION_H_

#ifdef __cplusplus
#include <source_location>

#if !defined(__cpp_lib_source_location) && !__has_builtin(__builtin_source_location)
namespace std {

struct source_location {
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION(),
                                           unsigned line = __builtin_LINE(),
                                           unsigned column = __builtin_COLUMN()) noexcept {
    source_location loc;
    loc.file_ = file;
    loc.function_ = function;
    loc.line_ = line;
    loc.column_ = column;
    return loc;
  }

  constexpr source_location() noexcept = default;
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return column_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
  unsigned column_ = 0;
};

}  // namespace std
#endif
#endif  // __cplusplus

#endif  // FUZZ_COMPAT_SOURCE_LOCATION_H_
