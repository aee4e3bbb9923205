#include "tools/http2_interop/unknownframe.h"

namespace http2interop {

base::Result<std::vector<uint8_t>> UnknownFrame::MarshalPayload() const { return {Data, {}}; }

base::Result<std::vector<uint8_t>> UnknownFrame::MarshalBinary() {
  Header.Length = static_cast<int64_t>(Data.size());
  auto [out, err] = Header.MarshalBinary();
  if (err) return {{}, err};
  // Appended straight from Data: the header buffer has room for it, and a
  // copy through MarshalPayload would only allocate once more.
  out.insert(out.end(), Data.begin(), Data.end());
  return {std::move(out), {}};
}

base::Error UnknownFrame::ParsePayload(net::ByteStream& stream) {
  auto [payload, err] = readPayload(stream, Header.Length);
  if (err) return err;
  return UnmarshalPayload(payload.view());
}

base::Error UnknownFrame::UnmarshalPayload(std::span<const uint8_t> payload) {
  if (Header.Length != static_cast<int64_t>(payload.size())) {
    return base::Errorf("Invalid Payload length %d != %d", Header.Length, payload.size());
  }
  Data.assign(payload.begin(), payload.end());
  return {};
}

}  // namespace http2interop
