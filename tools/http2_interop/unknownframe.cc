#include "tools/http2_interop/unknownframe.h"

namespace http2interop {

base::Result<std::vector<uint8_t>> UnknownFrame::MarshalPayload() const { return {Data, {}}; }

base::Result<std::vector<uint8_t>> UnknownFrame::MarshalBinary() {
  Header.Length = static_cast<int64_t>(Data.size());
  // Data goes in as it is: a copy through MarshalPayload would only cost one
  // more allocation.
  return marshalFrame(Header, Data);
}

base::Error UnknownFrame::UnmarshalPayload(std::span<const uint8_t> payload) {
  if (base::Error err = checkPayloadLength(Header, payload)) return err;
  Data.assign(payload.begin(), payload.end());
  return {};
}

}  // namespace http2interop
