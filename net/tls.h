// The TLS client: a byte stream over another byte stream that it owns.
#ifndef NET_TLS_H_
#define NET_TLS_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/bytestream.h"

namespace net {

// RootSet is a set of trusted certificate authorities. Fill it, then share it
// (as std::shared_ptr<const RootSet>) among any number of connections on any
// threads; it must not be changed while a connection uses it.
class RootSet {
 public:
  RootSet();
  ~RootSet();
  RootSet(const RootSet&) = delete;
  RootSet& operator=(const RootSet&) = delete;

  // AddDer decodes one DER-encoded X.509 certificate and adds it. It returns
  // false, and adds nothing, when the octets do not decode.
  bool AddDer(std::span<const uint8_t> der);

  // Count returns how many certificates were added.
  size_t Count() const;

  // Internal: the TLS client's view of the set.
  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// TLS protocol versions as they appear on the wire.
inline constexpr uint16_t kTls10 = 0x0301;
inline constexpr uint16_t kTls11 = 0x0302;
inline constexpr uint16_t kTls12 = 0x0303;

// TlsConfig holds the client's settings for one connection.
struct TlsConfig {
  // Trusted authorities; null means the system's trusted roots (loaded once
  // per process, on first need).
  std::shared_ptr<const RootSet> roots;
  // Application protocols offered by ALPN, in order; empty sends no ALPN
  // extension. The server's choice is not compared with the offer.
  std::vector<std::string> nextProtos;
  // Sent as server-name indication, unless it is an IP literal ("127.0.0.1",
  // "::1", "[::1]"), and verified against the server's certificate (DNS names,
  // or IP addresses for an IP literal). An empty name fails the handshake.
  std::string serverName;
  // Version floor and ceiling; 0 means unset (TLS 1.0 and TLS 1.2). The
  // client hello offers TLS 1.0 up to the ceiling whatever the floor; the
  // floor is applied to the version the server selects. A ceiling above
  // TLS 1.2 counts as TLS 1.2.
  uint16_t minVersion = 0;
  uint16_t maxVersion = 0;
};

// TlsClient wraps `transport` in a TLS client that uses `config`. No octet is
// exchanged yet: the handshake runs at the first Read or Write, and a
// handshake failure is that call's Error (with a count of 0), returned again
// by every later call. Deadlines apply to the transport, so they bound the
// handshake too; the transport's own Errors (timeouts, resets) come back
// unchanged.
//
// What reads return:
//  - the peer closed at a record boundary, or sent close-notify:
//    base::EndOfStream; closed inside a record: base::UnexpectedEndOfStream;
//  - a fatal alert: "remote error: <description>" (e.g. "remote error:
//    protocol version not supported", "remote error: alert(120)"); warning
//    alerts are skipped;
//  - application data together with the outcome of an alert that already
//    waits right behind it (EndOfStream for close-notify);
//  - handshake failures with texts of their own, among them
//    "tls: server selected unsupported protocol version 302" (below the
//    floor), "tls: server selected protocol version 303 above the offered
//    302", "tls: first record does not look like a TLS handshake",
//    "x509: certificate signed by unknown authority".
// Where TLS asks the client to, it sends a fatal alert before failing.
//
// Close sends close-notify when the handshake completed, then closes the
// transport. Destroying the stream closes it.
std::unique_ptr<ByteStream> TlsClient(std::unique_ptr<ByteStream> transport, TlsConfig config);

}  // namespace net

#endif  // NET_TLS_H_
