#include "tools/http2_interop/frameio.h"

#include "tools/http2_interop/ping.h"
#include "tools/http2_interop/settings.h"
#include "tools/http2_interop/unknownframe.h"

namespace http2interop {

base::Result<std::unique_ptr<Frame>> parseFrame(net::ByteStream& stream) {
  FrameHeader header;
  if (base::Error err = header.Parse(stream)) return {nullptr, err};

  std::unique_ptr<Frame> frame;
  switch (header.Type) {
    case FrameType::kSettings:
      frame = std::make_unique<SettingsFrame>(header);
      break;
    case FrameType::kPing:
      frame = std::make_unique<PingFrame>(header);
      break;
    default:
      frame = std::make_unique<UnknownFrame>(header);
      break;
  }
  if (base::Error err = frame->ParsePayload(stream)) return {nullptr, err};
  return {std::move(frame), {}};
}

base::Error streamFrame(net::ByteStream& stream, Frame& frame) {
  auto [octets, err] = frame.MarshalBinary();
  if (err) return err;
  return stream.Write(octets);
}

}  // namespace http2interop
