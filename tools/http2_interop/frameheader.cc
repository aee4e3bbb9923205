#include "tools/http2_interop/frameheader.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <string_view>

namespace http2interop {

namespace {

constexpr std::array<std::string_view, 10> kFrameTypeNames = {
    "DATA",         "HEADERS", "PRIORITY", "RST_STREAM",    "SETTINGS",
    "PUSH_PROMISE", "PING",    "GOAWAY",   "WINDOW_UPDATE", "CONTINUATION",
};
static_assert(kFrameTypeNames.size() == static_cast<size_t>(FrameType::kContinuation) + 1);

// A stream that keeps answering with neither octets nor an Error breaks the
// ByteStream contract; giving up after this many such reads turns a would-be
// endless loop into an Error.
constexpr int kMaxEmptyReads = 100;

const base::Error& noProgressError() {
  static const base::Error err = base::Error::New("read returned no data and no error repeatedly");
  return err;
}

}  // namespace

std::string String(FrameType type) {
  auto code = static_cast<size_t>(type);
  if (code < kFrameTypeNames.size()) return std::string(kFrameTypeNames[code]);
  return base::Sprintf("UNKNOWN(%d)", static_cast<uint8_t>(type));
}

std::string String(Reserved reserved) { return reserved == Reserved::kSet ? "R" : ""; }

base::Result<std::vector<uint8_t>> FrameHeader::MarshalBinary() const {
  // The length is checked first, so a header that is wrong in both ways
  // reports its length.
  if (Length < 0 || Length > kMaxFrameLength) {
    return {{}, base::Errorf("Invalid frame header length: %d", Length)};
  }
  if (StreamID < 0) return {{}, base::Errorf("Invalid Stream ID: %v", StreamID)};

  std::vector<uint8_t> out;
  out.reserve(kFrameHeaderLen + static_cast<size_t>(Length));
  appendBigEndian(out, static_cast<uint64_t>(Length), kFrameLengthLen);
  out.push_back(static_cast<uint8_t>(Type));
  out.push_back(Flags);
  // A valid StreamID has its top bit clear, so the R bit goes out as 0
  // whatever the record's Reserved says.
  appendBigEndian(out, static_cast<uint32_t>(StreamID), kFrameStreamIDLen);
  assert(out.size() == kFrameHeaderLen);
  return {std::move(out), {}};
}

base::Error FrameHeader::UnmarshalBinary(std::span<const uint8_t> buf) {
  if (buf.size() != kFrameHeaderLen) {
    return base::Errorf("Invalid frame header length %d", buf.size());
  }
  Cursor cursor(buf);
  uint32_t length = 0, stream = 0;
  uint8_t type = 0, flags = 0;
  [[maybe_unused]] bool ok = cursor.ReadU24(length) && cursor.ReadU8(type) &&
                             cursor.ReadU8(flags) && cursor.ReadU32(stream);
  assert(ok && cursor.empty());

  // All five fields change together, only once every one has been decoded.
  Length = length;
  Type = static_cast<FrameType>(type);
  Flags = flags;
  Reserved = (stream & kReservedBit) != 0 ? Reserved::kSet : Reserved::kClear;
  StreamID = static_cast<http2interop::StreamID>(stream & ~kReservedBit);
  return {};
}

base::Error FrameHeader::Parse(net::ByteStream& stream) {
  std::array<uint8_t, kFrameHeaderLen> buf;
  if (base::Error err = readExactly(stream, buf)) return err;
  return UnmarshalBinary(buf);
}

base::Error readExactly(net::ByteStream& stream, std::span<uint8_t> buf) {
  size_t filled = 0;
  int empty_reads = 0;
  while (filled < buf.size()) {
    auto [n, err] = stream.Read(buf.subspan(filled));
    assert(n <= buf.size() - filled);
    filled += std::min(n, buf.size() - filled);
    // Octets that complete the buffer count even when their read also
    // reported an Error; the next read will see that Error again.
    if (filled == buf.size()) return {};
    if (err) {
      if (err.Is(base::EndOfStream)) {
        return filled == 0 ? base::EndOfStream : base::UnexpectedEndOfStream;
      }
      return err;
    }
    empty_reads = n == 0 ? empty_reads + 1 : 0;
    if (empty_reads >= kMaxEmptyReads) return noProgressError();
  }
  return {};
}

base::Error checkPayloadLength(const FrameHeader& header, std::span<const uint8_t> payload) {
  if (header.Length == static_cast<int64_t>(payload.size())) return {};
  return base::Errorf("Invalid Payload length %d != %d", header.Length, payload.size());
}

base::Result<PayloadBuffer> readPayload(net::ByteStream& stream, int64_t length) {
  if (length < 0 || length > kMaxFrameLength) {
    return {{}, base::Errorf("Invalid frame header length: %d", length)};
  }
  // Left uninitialised: a header may announce 16 MiB that never arrive, and
  // untouched pages then cost nothing.
  auto size = static_cast<size_t>(length);
  PayloadBuffer buf{std::make_unique_for_overwrite<uint8_t[]>(size), size};
  if (base::Error err = readExactly(stream, {buf.octets.get(), size})) return {{}, err};
  return {std::move(buf), {}};
}

base::Result<std::vector<uint8_t>> marshalFrame(const FrameHeader& header,
                                                std::span<const uint8_t> payload) {
  auto [out, err] = header.MarshalBinary();
  if (err) return {{}, err};
  // The header's buffer was reserved with room for Length payload octets, so
  // this append does not reallocate.
  out.insert(out.end(), payload.begin(), payload.end());
  return {std::move(out), {}};
}

void appendBigEndian(std::vector<uint8_t>& out, uint64_t value, size_t width) {
  assert(width <= sizeof value);
  for (size_t i = width; i-- > 0;) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace http2interop
