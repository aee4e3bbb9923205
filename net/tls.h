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

// RootSet is a set of trusted certificate authorities.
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
  // Application protocols offered by ALPN, in order.
  std::vector<std::string> nextProtos;
  // Sent as server-name indication (unless an IP literal) and verified
  // against the server's certificate.
  std::string serverName;
  // Version floor and ceiling; 0 means unset (TLS 1.0 and TLS 1.2).
  uint16_t minVersion = 0;
  uint16_t maxVersion = 0;
};

// TlsClient wraps `transport` in a TLS client that uses `config`. No octet is
// exchanged yet: the handshake runs at the first Read or Write, and a
// handshake failure is that call's Error. Deadlines apply to the transport,
// so they bound the handshake too. Close sends close-notify when the
// handshake completed, then closes the transport.
std::unique_ptr<ByteStream> TlsClient(std::unique_ptr<ByteStream> transport, TlsConfig config);

}  // namespace net

#endif  // NET_TLS_H_
