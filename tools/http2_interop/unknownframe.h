// The opaque frame: any type code, payload kept as undecoded octets.
#ifndef HTTP2_INTEROP_UNKNOWNFRAME_H_
#define HTTP2_INTEROP_UNKNOWNFRAME_H_

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "net/bytestream.h"
#include "tools/http2_interop/frameheader.h"

namespace http2interop {

// UnknownFrame carries a frame whose payload the codec does not decode:
// every received type other than SETTINGS and PING (DATA, GOAWAY,
// WINDOW_UPDATE and the undefined codes alike). It fixes no type code, so it
// also sends frames of any type with any payload. An empty one of type 10
// renders as {{0 UNKNOWN(10) 0  0} []}.
//
// GetHeader, ParsePayload and Format come from FrameKind; ParsePayload reads
// Header.Length octets and decodes them with UnmarshalPayload.
class UnknownFrame final : public FrameKind<UnknownFrame> {
 public:
  // Data is the payload; at most 16777215 octets can be encoded.
  std::vector<uint8_t> Data;

  UnknownFrame() = default;
  explicit UnknownFrame(const FrameHeader& header, std::vector<uint8_t> data = {})
      : FrameKind(header), Data(std::move(data)) {}

  // MarshalBinary sets Header.Length to Data.size(), kept whatever follows,
  // leaves Header.Type as it is, and returns header and a copy of Data in one
  // buffer. Fails only as FrameHeader::MarshalBinary does (Data longer than
  // 16777215 octets, or a negative StreamID), returning no octets.
  base::Result<std::vector<uint8_t>> MarshalBinary() override;

  // UnmarshalPayload sets Data to a copy of `payload`. Fails, keeping Data,
  // with "Invalid Payload length %d != %d" (Header.Length, payload size)
  // when they differ.
  base::Error UnmarshalPayload(std::span<const uint8_t> payload);

  // MarshalPayload returns a copy of Data. It never fails.
  base::Result<std::vector<uint8_t>> MarshalPayload() const;

  template <class F>
  void Fields(F&& f) const {
    f("Header", Header);
    f("Data", Data);
  }
};

}  // namespace http2interop

#endif  // HTTP2_INTEROP_UNKNOWNFRAME_H_
