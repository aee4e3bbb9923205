// The 9-octet HTTP/2 frame header, frame type codes, the Frame contract that
// every frame kind fulfils, and the exact reads that all frame reads use.
//
// The codec belongs to a probe: it encodes whatever header values a caller
// sets and decodes whatever a peer sends. Apart from the length and stream
// identifier ranges of the wire format it validates nothing.
#ifndef HTTP2_INTEROP_FRAMEHEADER_H_
#define HTTP2_INTEROP_FRAMEHEADER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "net/bytestream.h"

namespace http2interop {

// Wire sizes of the frame header.
inline constexpr size_t kFrameHeaderLen = 9;
inline constexpr size_t kFrameLengthLen = 3;  // 24-bit payload length
inline constexpr size_t kFrameTypeLen = 1;
inline constexpr size_t kFrameFlagsLen = 1;
inline constexpr size_t kFrameStreamIDLen = 4;  // R bit and 31-bit identifier
static_assert(kFrameLengthLen + kFrameTypeLen + kFrameFlagsLen + kFrameStreamIDLen ==
              kFrameHeaderLen);

// kMaxFrameLength is the largest payload length the 24-bit field can carry.
inline constexpr int64_t kMaxFrameLength = (int64_t{1} << (8 * kFrameLengthLen)) - 1;
static_assert(kMaxFrameLength == 16777215);

// kReservedBit is the R bit within the 32-bit stream identifier field.
inline constexpr uint32_t kReservedBit = uint32_t{1} << 31;
static_assert(kReservedBit == 0x80000000u);

// FrameType is the 8-bit frame type code. Every code from 0 to 255 is a
// valid value; only 0 to 9 have names.
enum class FrameType : uint8_t {
  kData = 0,
  kHeaders = 1,
  kPriority = 2,
  kRstStream = 3,
  kSettings = 4,
  kPushPromise = 5,
  kPing = 6,
  kGoAway = 7,
  kWindowUpdate = 8,
  kContinuation = 9,
};

// String returns the name of a named code ("DATA" ... "CONTINUATION") and
// "UNKNOWN(n)" for every other code n, e.g. "UNKNOWN(10)".
std::string String(FrameType type);

// Reserved is the R bit of a frame header as received. It is never sent.
enum class Reserved : bool { kClear = false, kSet = true };

// String returns "R" for a set bit and the empty text for a clear one.
std::string String(Reserved reserved);

// StreamID is a stream identifier. Encodable values are 0 to 2^31 - 1; the
// type is signed so that the encoder can refuse negative values a caller set.
using StreamID = int32_t;

// FrameHeader is the 9-octet header of every frame, as a plain value record.
// It renders as {8 PING 1  0} and, with field names, as
// {Length:8 Type:PING Flags:1 Reserved: StreamID:0}.
struct FrameHeader {
  // Length is the payload length. It is wider than the 24-bit wire field so
  // that MarshalBinary can refuse out-of-range values.
  int64_t Length = 0;
  FrameType Type = FrameType::kData;
  uint8_t Flags = 0;  // not interpreted by the codec
  http2interop::Reserved Reserved = http2interop::Reserved::kClear;
  http2interop::StreamID StreamID = 0;

  // MarshalBinary returns the 9 wire octets in a fresh buffer whose capacity
  // leaves room for Length payload octets, so a frame kind can append its
  // payload without reallocating. The R bit is always sent clear.
  // Fails, returning no octets, with "Invalid frame header length: %d" when
  // Length is outside 0 to 16777215, otherwise with "Invalid Stream ID: %v"
  // when StreamID is negative. The record is never changed.
  base::Result<std::vector<uint8_t>> MarshalBinary() const;

  // UnmarshalBinary decodes exactly 9 octets into the five fields, accepting
  // every value. Fails with "Invalid frame header length %d" (the buffer's
  // length) when `buf` is not 9 octets long; the header is then unchanged.
  base::Error UnmarshalBinary(std::span<const uint8_t> buf);

  // Parse reads exactly 9 octets from `stream` (see readExactly) and decodes
  // them. A read Error is returned unchanged (base::EndOfStream before the
  // first octet, base::UnexpectedEndOfStream part-way, or the stream's own),
  // and the header is then unchanged.
  base::Error Parse(net::ByteStream& stream);

  bool operator==(const FrameHeader&) const = default;

  template <class F>
  void Fields(F&& f) const {
    f("Length", Length);
    f("Type", Type);
    f("Flags", Flags);
    f("Reserved", Reserved);
    f("StreamID", StreamID);
  }
};

// readExactly fills all of `buf` from `stream`, reading again and again into
// the unfilled rest. It succeeds at once for an empty `buf`, without touching
// the stream, and succeeds once every octet has arrived even if the last read
// also reported an Error. Otherwise it returns:
//  - base::EndOfStream itself when the stream ended before any octet arrived;
//  - base::UnexpectedEndOfStream when it ended after some but not all;
//  - any other read Error unchanged;
//  - an Error of its own when the stream keeps returning no octets and no
//    Error, which no conforming stream does, instead of waiting forever.
// It never reads beyond buf.size() octets. The contents of `buf` are
// unspecified on failure.
base::Error readExactly(net::ByteStream& stream, std::span<uint8_t> buf);

// Frame is the contract of all frame kinds (SettingsFrame, PingFrame,
// UnknownFrame). Each kind is a record whose first field `Header` holds its
// FrameHeader by value, followed by its payload field, and owns its payload
// storage. Frames are handed about as Frame references; a caller that needs
// one kind tests for it with dynamic_cast.
//
// A frame renders as its record: {{8 PING 1  0} [48 49 50 51 52 53 54 55]},
// a pointer to one with a leading "&".
class Frame {
 public:
  virtual ~Frame() = default;

  // GetHeader returns the frame's own header (not a copy), through which its
  // fields can be read and set.
  virtual FrameHeader& GetHeader() = 0;

  // MarshalBinary returns the complete wire form, header and payload, in one
  // fresh buffer owned by the caller. Before encoding the header, the kind
  // sets Header.Length to the payload length (SETTINGS and PING also set
  // Header.Type); these changes stay in the frame even when the header then
  // fails to encode, whose Error passes up unchanged. On failure no octets
  // are returned.
  virtual base::Result<std::vector<uint8_t>> MarshalBinary() = 0;

  // ParsePayload reads exactly Header.Length octets from `stream` (the
  // header must already be filled) and decodes them into the payload field.
  // A read Error passes up unchanged, with the payload field unchanged; a
  // payload that the kind refuses has been consumed whole before the
  // decoder's Error is returned, so the stream stays at a frame boundary.
  virtual base::Error ParsePayload(net::ByteStream& stream) = 0;

  // Format renders the frame's record (see above); `plus` adds field names.
  virtual void Format(base::Printer& p, bool plus) const = 0;

 protected:
  Frame() = default;
  // Copying is for the kinds themselves; a Frame alone cannot be copied, so
  // nothing is sliced.
  Frame(const Frame&) = default;
  Frame& operator=(const Frame&) = default;
};

// The helpers below serve the frame kinds.

// PayloadBuffer is storage for exactly `size` received payload octets.
struct PayloadBuffer {
  std::unique_ptr<uint8_t[]> octets;
  size_t size = 0;
  std::span<const uint8_t> view() const { return {octets.get(), size}; }
};

// readPayload reads the `length` payload octets that follow a header into a
// fresh buffer of exactly that size. A read Error passes up unchanged. A
// `length` outside 0 to 16777215, which no parsed header holds, fails with
// "Invalid frame header length: %d" before anything is read.
base::Result<PayloadBuffer> readPayload(net::ByteStream& stream, int64_t length);

// checkPayloadLength is the first test of every kind's UnmarshalPayload: it
// fails with "Invalid Payload length %d != %d" (header.Length, payload size)
// when the two differ.
base::Error checkPayloadLength(const FrameHeader& header, std::span<const uint8_t> payload);

// marshalFrame encodes `header` and appends `payload` to the header's buffer,
// which has room for it when header.Length is payload.size(). On a header
// Error it returns that Error and no octets.
base::Result<std::vector<uint8_t>> marshalFrame(const FrameHeader& header,
                                                std::span<const uint8_t> payload);

namespace frame_internal {
// RecordView shows only the Fields() of the record it refers to.
template <class T>
struct RecordView {
  const T& record;
  template <class F>
  void Fields(F&& f) const {
    record.Fields(f);
  }
};
}  // namespace frame_internal

// FrameKind is what all frame kinds share: the Header field, GetHeader,
// ParsePayload (readPayload, then the kind's UnmarshalPayload) and Format
// (the kind's Fields() as a record). `Kind` derives from FrameKind<Kind> and
// provides UnmarshalPayload(std::span<const uint8_t>) and Fields().
template <class Kind>
class FrameKind : public Frame {
 public:
  FrameHeader Header;

  FrameHeader& GetHeader() final { return Header; }

  base::Error ParsePayload(net::ByteStream& stream) final {
    auto [payload, err] = readPayload(stream, Header.Length);
    if (err) return err;
    return static_cast<Kind&>(*this).UnmarshalPayload(payload.view());
  }

  void Format(base::Printer& p, bool plus) const final {
    p.Value(frame_internal::RecordView<Kind>{static_cast<const Kind&>(*this)}, plus);
  }

 protected:
  FrameKind() = default;
  explicit FrameKind(const FrameHeader& header) : Header(header) {}
};

// Cursor reads big-endian integers from octets it does not own. Each Read
// either succeeds and advances or fails and leaves the cursor where it was.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> data) : data_(data) {}

  size_t remaining() const { return data_.size(); }
  bool empty() const { return data_.empty(); }

  [[nodiscard]] bool ReadU8(uint8_t& out) { return readBigEndian(1, out); }
  [[nodiscard]] bool ReadU16(uint16_t& out) { return readBigEndian(2, out); }
  [[nodiscard]] bool ReadU24(uint32_t& out) { return readBigEndian(3, out); }
  [[nodiscard]] bool ReadU32(uint32_t& out) { return readBigEndian(4, out); }

 private:
  template <class T>
  [[nodiscard]] bool readBigEndian(size_t width, T& out) {
    static_assert(std::is_unsigned_v<T>);
    if (width > sizeof(T) || data_.size() < width) return false;
    T value = 0;
    for (size_t i = 0; i < width; ++i) value = static_cast<T>((uint64_t{value} << 8) | data_[i]);
    data_ = data_.subspan(width);
    out = value;
    return true;
  }
  std::span<const uint8_t> data_;
};

// appendBigEndian appends the low `width` octets of `value`, most
// significant first.
void appendBigEndian(std::vector<uint8_t>& out, uint64_t value, size_t width);

}  // namespace http2interop

#endif  // HTTP2_INTEROP_FRAMEHEADER_H_
