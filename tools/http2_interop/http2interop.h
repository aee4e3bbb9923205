// The inner routines of the five checks: each opens its own connection to
// the server under test, talks to it and returns what the exchange ended
// with. They never mark a test failed; the outer tests judge the result.
#ifndef HTTP2_INTEROP_HTTP2INTEROP_H_
#define HTTP2_INTEROP_HTTP2INTEROP_H_

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "tools/http2_interop/interopctx.h"

namespace http2interop {

// connectionPreface is the HTTP/2 client connection preface, sent as is.
inline constexpr std::string_view connectionPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
static_assert(connectionPreface.size() == 24);

// testShortPreface connects, writes `prefacePrefix` in one write and reads
// (discarding what arrives) until a read fails. It returns the Error of the
// connect, the write or that read, so the result is never absent:
// base::EndOfStream when the server closed cleanly.
base::Error testShortPreface(const HTTP2InteropCtx& ctx, std::string_view prefacePrefix);

// testClientPrefaceWithStreamId connects, writes the preface and an empty
// SETTINGS frame on stream 1, then reads and drops frames until parseFrame
// fails. It returns that Error (or the connect's or a write's); never absent.
base::Error testClientPrefaceWithStreamId(const HTTP2InteropCtx& ctx);

// testUnknownFrameType connects, writes the preface, an empty SETTINGS frame,
// one empty frame of each type 10 to 255 and a PING carrying "01234567", then
// reads up to the first PING frame. It returns an absent Error when that PING
// is an acknowledgement carrying the same data, otherwise what went wrong.
// A failed send or read is logged through ctx.T before it is returned.
base::Error testUnknownFrameType(const HTTP2InteropCtx& ctx);

// testTLSMaxVersion offers TLS with `version` as the ceiling (the floor stays
// at TLS 1.2) and makes one read, which runs the handshake. It returns that
// read's Error: absent when data arrived, or "Expected no bytes to be read,
// but was %d" when data arrived together with an Error.
base::Error testTLSMaxVersion(const HTTP2InteropCtx& ctx, uint16_t version);

// testTLSApplicationProtocol offers "h2c" as the only application protocol
// and judges the one read as testTLSMaxVersion does.
base::Error testTLSApplicationProtocol(const HTTP2InteropCtx& ctx);

}  // namespace http2interop

#endif  // HTTP2_INTEROP_HTTP2INTEROP_H_
