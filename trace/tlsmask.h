// Finding the secrets in the raw octets of a TLS connection, so that a trace
// can show those octets without them.
#ifndef TRACE_TLSMASK_H_
#define TRACE_TLSMASK_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace trace {

// TLS handshake message types whose bodies a trace never shows: a session
// ticket, and the client's key exchange (the encrypted pre-master secret or
// the client's key share), RFC 5246 section 7.4 and RFC 5077 section 3.3.
inline constexpr uint8_t kNewSessionTicket = 4;
inline constexpr uint8_t kClientKeyExchange = 16;

// TlsMask follows one direction of a TLS 1.0 to 1.2 connection, record by
// record (5-octet headers whose last two octets give the body's length),
// and within the handshake records sent in the clear, message by message
// (4-octet headers with a 3-octet length). It flags the body octets of
// NewSessionTicket and ClientKeyExchange messages, also when a message is
// split across records. Once a ChangeCipherSpec record has passed, that
// direction is encrypted and nothing after it is flagged: ciphertext keeps
// no secret. Record and message headers are never flagged. Octets that are
// not TLS at all are followed the same way, and flag little or nothing.
class TlsMask {
 public:
  // Scan advances over `data`, the next octets in this direction, and
  // returns one flag for each of its first min(data.size(), limit) octets:
  // true where the octet is to be hidden. It follows all of `data` either
  // way, so the next call starts where this one ended.
  std::vector<bool> Scan(std::span<const uint8_t> data, size_t limit);

 private:
  static constexpr size_t kRecordHeaderLen = 5;
  static constexpr size_t kMessageHeaderLen = 4;

  bool Step(uint8_t octet);

  std::array<uint8_t, kRecordHeaderLen> record_header_{};
  size_t record_header_len_ = 0;
  size_t record_left_ = 0;
  bool encrypted_ = false;
  std::array<uint8_t, kMessageHeaderLen> message_header_{};
  size_t message_header_len_ = 0;
  size_t message_left_ = 0;
  bool message_secret_ = false;
};

}  // namespace trace

#endif  // TRACE_TLSMASK_H_
