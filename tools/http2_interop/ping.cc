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
  auto [out, header_err] = Header.MarshalBinary();
  if (header_err) return {{}, header_err};
  // MarshalBinary reserved room for the payload, so this does not reallocate.
  out.insert(out.end(), payload.begin(), payload.end());
  return {std::move(out), {}};
}

base::Error PingFrame::ParsePayload(net::ByteStream& stream) {
  auto [payload, err] = readPayload(stream, Header.Length);
  if (err) return err;
  return UnmarshalPayload(payload.view());
}

base::Error PingFrame::UnmarshalPayload(std::span<const uint8_t> payload) {
  if (Header.Length != static_cast<int64_t>(payload.size())) {
    return base::Errorf("Invalid Payload length %d != %d", Header.Length, payload.size());
  }
  if (payload.size() != kPingPayloadLen) {
    return base::Errorf("Invalid Payload length %d", Header.Length);
  }
  Data.assign(payload.begin(), payload.end());
  return {};
}

}  // namespace http2interop
