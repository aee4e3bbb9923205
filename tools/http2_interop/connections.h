// Opening connections to the server under test.
#ifndef HTTP2_INTEROP_CONNECTIONS_H_
#define HTTP2_INTEROP_CONNECTIONS_H_

#include <chrono>
#include <memory>

#include "base/error.h"
#include "net/bytestream.h"
#include "net/tls.h"
#include "tools/http2_interop/interopctx.h"

namespace http2interop {

// defaultTimeout bounds every TCP connect, resolution included, and is the
// distance from a connection's opening to its deadline.
inline constexpr std::chrono::nanoseconds defaultTimeout = std::chrono::seconds(1);

// TlsConfig holds the TLS client's settings for one connection.
using TlsConfig = net::TlsConfig;

// makeTlsConfig returns the base TLS settings for `ctx`, which the caller
// owns and may change: ctx.rootCAs as the roots (null: the system's), the
// one protocol "h2", ctx.authority as the server name, TLS 1.2 as the floor
// and no ceiling.
TlsConfig makeTlsConfig(const HTTP2InteropCtx& ctx);

// connectWithoutTls opens a TCP connection to ctx.serverSpec within
// defaultTimeout. On success the value is the connection (no deadline set)
// and the Error is absent; on failure the value is null and the Error is the
// dialler's, unchanged.
base::Result<std::unique_ptr<net::ByteStream>> connectWithoutTls(const HTTP2InteropCtx& ctx);

// connectWithTls opens the TCP connection as connectWithoutTls does and
// wraps it in a TLS client using `config`. No TLS octet is exchanged yet: the
// handshake runs at the first read or write, whose Error a handshake failure
// becomes. No deadline is set. A TCP failure is returned unchanged with a
// null value.
base::Result<std::unique_ptr<net::ByteStream>> connectWithTls(const HTTP2InteropCtx& ctx,
                                                              TlsConfig config);

// connect opens a TLS connection with makeTlsConfig(ctx) when ctx.UseTLS is
// set, a TCP connection otherwise, and sets its deadline to defaultTimeout
// from now (over TLS this bounds the handshake too). Failures are returned
// unchanged with a null value.
base::Result<std::unique_ptr<net::ByteStream>> connect(const HTTP2InteropCtx& ctx);

}  // namespace http2interop

#endif  // HTTP2_INTEROP_CONNECTIONS_H_
