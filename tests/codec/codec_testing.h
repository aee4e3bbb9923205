// Helpers shared by the codec tests.
#ifndef TESTS_CODEC_CODEC_TESTING_H_
#define TESTS_CODEC_CODEC_TESTING_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "net/memorystream.h"

namespace codectest {

using Bytes = std::vector<uint8_t>;

// Every stream input is re-read with at most this many octets per read.
inline constexpr size_t kChunkings[] = {1, 2, 7, net::MemoryStream::kUnlimited};

inline std::string ChunkingName(size_t max_read) {
  return max_read == net::MemoryStream::kUnlimited ? std::string("all at once")
                                                   : base::Sprintf("%d octets per read", max_read);
}

inline Bytes Concat(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes out;
  for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Overlaps reports whether two octet ranges share any storage.
inline bool Overlaps(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.empty() || b.empty()) return false;
  std::less<const uint8_t*> before;
  return before(a.data(), b.data() + b.size()) && before(b.data(), a.data() + a.size());
}

}  // namespace codectest

#endif  // TESTS_CODEC_CODEC_TESTING_H_
