// The SETTINGS frame (type 4): a list of (identifier, value) parameters.
#ifndef HTTP2_INTEROP_SETTINGS_H_
#define HTTP2_INTEROP_SETTINGS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "net/bytestream.h"
#include "tools/http2_interop/frameheader.h"

namespace http2interop {

// Wire size of one parameter: a 2-octet identifier and a 4-octet value.
inline constexpr size_t kSettingsIdentifierLen = 2;
inline constexpr size_t kSettingsValueLen = 4;
inline constexpr size_t kSettingsEntryLen = kSettingsIdentifierLen + kSettingsValueLen;
static_assert(kSettingsEntryLen == 6);

// SettingsIdentifier names a setting. Every 16-bit value is valid; only 1 to
// 6 have names.
enum class SettingsIdentifier : uint16_t {
  kHeaderTableSize = 1,
  kEnablePush = 2,
  kMaxConcurrentStreams = 3,
  kInitialWindowSize = 4,
  kMaxFrameSize = 5,
  kMaxHeaderListSize = 6,
};

// String returns the name of a named identifier ("HEADER_TABLE_SIZE" ...
// "MAX_HEADER_LIST_SIZE") and "UNKNOWN(n)" for 0 and every n from 7 up.
std::string String(SettingsIdentifier id);

// SettingsParameter is one setting. It renders as {MAX_CONCURRENT_STREAMS 100}.
struct SettingsParameter {
  SettingsIdentifier Identifier = SettingsIdentifier{0};
  uint32_t Value = 0;

  bool operator==(const SettingsParameter&) const = default;

  template <class F>
  void Fields(F&& f) const {
    f("Identifier", Identifier);
    f("Value", Value);
  }
};

// SettingsFrame converts between a parameter list and its wire form and
// applies none of the protocol's rules: any stream, any flags, any values,
// unnamed and repeated identifiers are kept as they are. An empty one renders
// as {{0 SETTINGS 0  0} []}.
//
// GetHeader, ParsePayload and Format come from FrameKind; ParsePayload reads
// Header.Length octets and decodes them with UnmarshalPayload.
class SettingsFrame final : public FrameKind<SettingsFrame> {
 public:
  // Params are the parameters in wire order.
  std::vector<SettingsParameter> Params;

  SettingsFrame() = default;
  explicit SettingsFrame(const FrameHeader& header, std::vector<SettingsParameter> params = {})
      : FrameKind(header), Params(std::move(params)) {}

  // MarshalBinary sets Header.Length to 6 x Params.size() and Header.Type to
  // SETTINGS, both kept whatever follows, and returns header and payload in
  // one buffer. Fails only as FrameHeader::MarshalBinary does (a negative
  // StreamID, or more than 16777215 payload octets), returning no octets.
  base::Result<std::vector<uint8_t>> MarshalBinary() override;

  // UnmarshalPayload replaces Params by the entries of `payload`. Fails,
  // keeping Params, with "Invalid Payload length %d != %d" (Header.Length,
  // payload size) when they differ, otherwise with "Invalid Payload length
  // %d" (Header.Length) when it is not a multiple of 6.
  base::Error UnmarshalPayload(std::span<const uint8_t> payload);

  // MarshalPayload returns the 6-octet entries of Params in a fresh buffer
  // of exactly that size. It never fails.
  base::Result<std::vector<uint8_t>> MarshalPayload() const;

  template <class F>
  void Fields(F&& f) const {
    f("Header", Header);
    f("Params", Params);
  }
};

}  // namespace http2interop

#endif  // HTTP2_INTEROP_SETTINGS_H_
