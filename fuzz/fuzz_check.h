// Shared helpers of the fuzz targets.
#ifndef FUZZ_FUZZ_CHECK_H_
#define FUZZ_FUZZ_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

// FUZZ_CHECK stops the run with a message when a property the target
// asserts does not hold. libFuzzer treats the abort as a crash and saves the
// input, so a broken property is reported exactly like a memory error.
#define FUZZ_CHECK(cond, ...)                                                         \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      std::fprintf(stderr, "%s:%d: check failed: %s\n  ", __FILE__, __LINE__, #cond); \
      std::fprintf(stderr, __VA_ARGS__);                                              \
      std::fputc('\n', stderr);                                                       \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)

namespace fuzz {

// Input is a cursor over the fuzz input that hands out leading octets for
// the target's choices. Past the end every choice reads as zero, so short
// inputs still drive the code under test.
class Input {
 public:
  explicit Input(std::span<const uint8_t> data) : data_(data) {}

  uint8_t Byte() {
    if (data_.empty()) return 0;
    const uint8_t b = data_[0];
    data_ = data_.subspan(1);
    return b;
  }

  // Rest returns everything not yet handed out.
  std::span<const uint8_t> Rest() const { return data_; }

 private:
  std::span<const uint8_t> data_;
};

inline std::string_view AsText(std::span<const uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

}  // namespace fuzz

#endif  // FUZZ_FUZZ_CHECK_H_
