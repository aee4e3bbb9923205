// The PING frame (type 6): 8 octets of opaque data.
#ifndef HTTP2_INTEROP_PING_H_
#define HTTP2_INTEROP_PING_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "net/bytestream.h"
#include "tools/http2_interop/frameheader.h"

namespace http2interop {

// Wire size of a PING payload.
inline constexpr size_t kPingPayloadLen = 8;

// kPingAck is the acknowledgement bit of a PING's Flags. The codec does not
// interpret it; callers judge it.
inline constexpr uint8_t kPingAck = 0x1;

// PingFrame enforces the 8-octet payload in both directions and nothing
// else: stream identifier and flags go out as set and are accepted as
// received. An acknowledgement carrying "01234567" renders as
// {{8 PING 1  0} [48 49 50 51 52 53 54 55]}.
//
// GetHeader, ParsePayload and Format come from FrameKind; ParsePayload reads
// Header.Length octets before UnmarshalPayload judges them, so a PING of the
// wrong length is consumed whole before it is refused.
class PingFrame final : public FrameKind<PingFrame> {
 public:
  // Data is the opaque payload: exactly 8 octets in a frame that can be
  // encoded or that was decoded.
  std::vector<uint8_t> Data;

  PingFrame() = default;
  explicit PingFrame(const FrameHeader& header, std::vector<uint8_t> data = {})
      : FrameKind(header), Data(std::move(data)) {}

  // MarshalBinary first builds the payload; if Data is not 8 octets it fails
  // as MarshalPayload does and leaves the header alone. Otherwise it sets
  // Header.Length to 8 and Header.Type to PING, both kept whatever follows,
  // and returns header and payload in one buffer, or no octets and the
  // header's Error (a negative StreamID).
  base::Result<std::vector<uint8_t>> MarshalBinary() override;

  // UnmarshalPayload copies the 8 octets of `payload` into Data. Fails,
  // keeping Data, with "Invalid Payload length %d != %d" (Header.Length,
  // payload size) when they differ, otherwise with "Invalid Payload length
  // %d" (Header.Length) when it is not 8.
  base::Error UnmarshalPayload(std::span<const uint8_t> payload);

  // MarshalPayload returns a copy of Data, or fails with "Invalid Payload
  // length %d" (the size of Data) when Data is not 8 octets.
  base::Result<std::vector<uint8_t>> MarshalPayload() const;

  template <class F>
  void Fields(F&& f) const {
    f("Header", Header);
    f("Data", Data);
  }
};

}  // namespace http2interop

#endif  // HTTP2_INTEROP_PING_H_
