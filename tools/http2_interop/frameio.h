// Reading and writing whole frames on a byte stream.
#ifndef HTTP2_INTEROP_FRAMEIO_H_
#define HTTP2_INTEROP_FRAMEIO_H_

#include <memory>

#include "base/error.h"
#include "net/bytestream.h"
#include "tools/http2_interop/frameheader.h"

namespace http2interop {

// parseFrame reads one whole frame from `stream` and returns it as a new
// frame, owned by the caller, of the kind its type code selects: SETTINGS
// gives a SettingsFrame, PING a PingFrame, every other code an UnknownFrame.
// On success exactly 9 + Length octets have been taken from the stream and
// nothing more; frame reads can be mixed with raw reads.
//
// On failure it returns no frame and the first Error unchanged:
//  - base::EndOfStream itself when the stream ends before the header, or
//    right after a whole header that announces a payload;
//  - base::UnexpectedEndOfStream when it ends inside the header or inside
//    the payload;
//  - the stream's own Error (timeout, reset);
//  - the kind's decoding Error for a payload it refuses, which has then been
//    consumed whole, so the next call starts at the next frame.
base::Result<std::unique_ptr<Frame>> parseFrame(net::ByteStream& stream);

// streamFrame encodes `frame` with its MarshalBinary and writes the octets
// in one write. An encoding Error is returned with nothing written; a write
// Error is returned unchanged. The header updates that encoding makes
// (Length, and Type for SETTINGS and PING) stay in `frame` either way.
base::Error streamFrame(net::ByteStream& stream, Frame& frame);

}  // namespace http2interop

#endif  // HTTP2_INTEROP_FRAMEIO_H_
