#include "tools/http2_interop/connections.h"

#include <utility>

#include "net/tcp.h"

namespace http2interop {

TlsConfig makeTlsConfig(const HTTP2InteropCtx& ctx) {
  TlsConfig config;
  config.roots = ctx.rootCAs;
  config.nextProtos = {"h2"};
  config.serverName = ctx.authority;
  config.minVersion = net::kTls12;
  return config;
}

base::Result<std::unique_ptr<net::ByteStream>> connectWithoutTls(const HTTP2InteropCtx& ctx) {
  auto [tcp, err] = net::DialTcp(ctx.serverSpec, defaultTimeout);
  if (err) return {nullptr, err};
  return {std::move(tcp), base::Error()};
}

base::Result<std::unique_ptr<net::ByteStream>> connectWithTls(const HTTP2InteropCtx& ctx,
                                                              TlsConfig config) {
  auto [tcp, err] = connectWithoutTls(ctx);
  if (err) return {nullptr, err};
  return {net::TlsClient(std::move(tcp), std::move(config)), base::Error()};
}

base::Result<std::unique_ptr<net::ByteStream>> connect(const HTTP2InteropCtx& ctx) {
  auto [conn, err] = ctx.UseTLS ? connectWithTls(ctx, makeTlsConfig(ctx)) : connectWithoutTls(ctx);
  if (err) return {nullptr, err};
  // The deadline counts from the moment the connection exists, so the TLS
  // handshake at the first read or write shares the same second.
  conn->SetDeadline(net::Clock::now() + defaultTimeout).Ignore();
  return {std::move(conn), base::Error()};
}

}  // namespace http2interop
