/*
 * Moves one whole frame per call between a byte stream and a frame object. Reading decodes the
 * header first, since its type picks the object that then decodes the payload; writing encodes the
 * frame and sends the result. Both report to the trace recorder when one is active.
 */
#include "tools/http2_interop/frameio.h"

#include "tools/http2_interop/ping.h"
#include "tools/http2_interop/settings.h"
#include "tools/http2_interop/unknownframe.h"
#include "trace/trace.h"

namespace http2interop {
namespace {

// TraceFrame records a frame header sent or received on `stream`, in the
// form the checks' messages show it.
void TraceFrame(trace::Recorder& t, std::string_view name, const net::ByteStream& stream,
                const FrameHeader& header, const base::Error& err) {
  t.Instant("http2", name,
            trace::Args()
                .Int("conn", t.ConnectionId(&stream))
                .Text("header", base::FormatValue(header))
                .Error(err));
}

}  // namespace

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
  // The frame was built from the parsed header because ParsePayload takes its octet count from
  // Header.Length.
  base::Error err = frame->ParsePayload(stream);
  // Tracing comes before the error check, so a frame whose payload fails is still recorded, with
  // its Error.
  if (trace::Recorder* t = trace::Active()) TraceFrame(*t, "frame received", stream, header, err);
  if (err) return {nullptr, err};
  return {std::move(frame), {}};
}

base::Error streamFrame(net::ByteStream& stream, Frame& frame) {
  auto [octets, err] = frame.MarshalBinary();
  if (err) return err;
  base::Error werr = stream.Write(octets);
  if (trace::Recorder* t = trace::Active()) {
    // The header is read after encoding, so a default PingFrame given 8 data octets is traced with
    // Length 8, not 0.
    TraceFrame(*t, "frame sent", stream, frame.GetHeader(), werr);
  }
  return werr;
}

}  // namespace http2interop
