#include "tools/http2_interop/http2interop.h"

#include <array>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/format.h"
#include "tools/http2_interop/connections.h"
#include "tools/http2_interop/frameheader.h"
#include "tools/http2_interop/frameio.h"
#include "tools/http2_interop/ping.h"
#include "tools/http2_interop/settings.h"
#include "tools/http2_interop/unknownframe.h"

namespace http2interop {
namespace {

std::span<const uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Every read the checks make goes into a buffer of this size; what lands in
// it is never looked at.
constexpr size_t kReadBufferLen = 256;

constexpr std::string_view kPingData = "01234567";

// readOnceOverTls runs the steps both TLS negotiation checks share: connect
// with `config`, set the deadline, one read, judge the read.
base::Error readOnceOverTls(const HTTP2InteropCtx& ctx, TlsConfig config) {
  auto [conn, err] = connectWithTls(ctx, std::move(config));
  if (err) return err;
  // `conn` closes when it goes out of scope, on every return path; the
  // outcome of closing is of no interest.
  conn->SetDeadline(net::Clock::now() + defaultTimeout).Ignore();
  std::array<uint8_t, kReadBufferLen> buf{};
  auto [n, rerr] = conn->Read(buf);
  if (!rerr) return {};
  if (n == 0) return rerr;
  return base::Errorf("Expected no bytes to be read, but was %d", n);
}

}  // namespace

base::Error testShortPreface(const HTTP2InteropCtx& ctx, std::string_view prefacePrefix) {
  auto [conn, err] = connect(ctx);
  if (err) return err;
  if (base::Error werr = conn->Write(AsBytes(prefacePrefix))) return werr;
  std::array<uint8_t, kReadBufferLen> buf;
  for (;;) {
    auto [n, rerr] = conn->Read(buf);
    if (rerr) return rerr;
  }
}

base::Error testClientPrefaceWithStreamId(const HTTP2InteropCtx& ctx) {
  auto [conn, err] = connect(ctx);
  if (err) return err;
  if (base::Error werr = conn->Write(AsBytes(connectionPreface))) return werr;

  SettingsFrame settings;
  settings.Header.StreamID = 1;
  if (base::Error serr = streamFrame(*conn, settings)) return serr;

  for (;;) {
    auto [frame, perr] = parseFrame(*conn);
    if (perr) return perr;
  }
}

base::Error testUnknownFrameType(const HTTP2InteropCtx& ctx) {
  auto [conn, err] = connect(ctx);
  if (err) return err;
  if (base::Error werr = conn->Write(AsBytes(connectionPreface))) return werr;

  // Each frame is logged after a failed send, so the message shows the
  // header fields the encoder filled in.
  SettingsFrame settings;
  if (base::Error serr = streamFrame(*conn, settings)) {
    ctx.T->log("Unable to stream frame", &settings);
    return serr;
  }

  // The counter wraps from 255 to 0, which ends the loop after type 255.
  for (FrameType type = static_cast<FrameType>(10); type != static_cast<FrameType>(0);
       type = static_cast<FrameType>(static_cast<uint8_t>(type) + 1)) {
    UnknownFrame probe;
    probe.Header.Type = type;
    if (base::Error serr = streamFrame(*conn, probe)) {
      ctx.T->log("Unable to stream frame", &probe);
      return serr;
    }
  }

  PingFrame ping;
  ping.Data.assign(kPingData.begin(), kPingData.end());
  if (base::Error serr = streamFrame(*conn, ping)) {
    ctx.T->log("Unable to stream frame", &ping);
    return serr;
  }

  std::unique_ptr<Frame> frame;
  PingFrame* reply = nullptr;
  while (reply == nullptr) {
    auto [next, perr] = parseFrame(*conn);
    if (perr) {
      ctx.T->log("Unable to parse frame");
      return perr;
    }
    frame = std::move(next);
    reply = dynamic_cast<PingFrame*>(frame.get());
  }

  constexpr uint8_t kAckFlag = 0x1;
  if (reply->Data == ping.Data && (reply->Header.Flags & kAckFlag) != 0) return {};
  return base::Errorf("Bad ping %+v", *reply);
}

base::Error testTLSMaxVersion(const HTTP2InteropCtx& ctx, uint16_t version) {
  TlsConfig config = makeTlsConfig(ctx);
  config.maxVersion = version;
  return readOnceOverTls(ctx, std::move(config));
}

base::Error testTLSApplicationProtocol(const HTTP2InteropCtx& ctx) {
  TlsConfig config = makeTlsConfig(ctx);
  config.nextProtos = {"h2c"};
  return readOnceOverTls(ctx, std::move(config));
}

}  // namespace http2interop
