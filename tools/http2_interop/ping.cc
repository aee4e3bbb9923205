/*
 * Encodes and decodes PING frames; the 8-octet rule is checked in MarshalPayload on the way out
 * and in UnmarshalPayload on the way in.
 */
#include "tools/http2_interop/ping.h"

namespace http2interop {

base::Result<std::vector<uint8_t>> PingFrame::MarshalPayload() const {
  if (Data.size() != kPingPayloadLen) {
    return {{}, base::Errorf("Invalid Payload length %d", Data.size())};
  }
  return {Data, {}};
}

base::Result<std::vector<uint8_t>> PingFrame::MarshalBinary() {
  auto [payload, err] = MarshalPayload();
  if (err) return {{}, err};
  Header.Length = static_cast<int64_t>(payload.size());
  Header.Type = FrameType::kPing;
  return marshalFrame(Header, payload);
}

base::Error PingFrame::UnmarshalPayload(std::span<const uint8_t> payload) {
  // Once this check passes, Header.Length equals the payload size, so the message below reports
  // the real size, such as 7.
  if (base::Error err = checkPayloadLength(Header, payload)) return err;
  if (payload.size() != kPingPayloadLen) {
    return base::Errorf("Invalid Payload length %d", Header.Length);
  }
  Data.assign(payload.begin(), payload.end());
  return {};
}

}  // namespace http2interop
