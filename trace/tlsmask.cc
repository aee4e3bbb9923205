/*
 * Walks the octets with two nested counters, records outside and handshake messages inside. Scan
 * feeds them one by one to Step, which keeps its place in the members between calls. Input may
 * therefore be cut anywhere, but has to arrive in order and without gaps.
 */
#include "trace/tlsmask.h"

#include <algorithm>

namespace trace {
namespace {

constexpr uint8_t kTypeChangeCipherSpec = 20;
constexpr uint8_t kTypeHandshake = 22;

}  // namespace

std::vector<bool> TlsMask::Scan(std::span<const uint8_t> data, size_t limit) {
  std::vector<bool> hidden(std::min(data.size(), limit));
  // Octets past the limit are stepped too, or the counters would lose their place in the stream.
  for (size_t i = 0; i < data.size(); ++i) {
    const bool secret = Step(data[i]);
    if (i < hidden.size()) hidden[i] = secret;
  }
  return hidden;
}

bool TlsMask::Step(uint8_t octet) {
  if (record_header_len_ < kRecordHeaderLen) {
    record_header_[record_header_len_++] = octet;
    if (record_header_len_ == kRecordHeaderLen) {
      // The length is big-endian: 0x01 0x02 gives 256 + 2 = 258.
      record_left_ = size_t{record_header_[3]} << 8 | record_header_[4];
      // An empty record has no body octet to end it, and the decrement below would wrap around
      // from zero.
      if (record_left_ == 0) record_header_len_ = 0;
    }
    return false;
  }
  const uint8_t type = record_header_[0];
  if (--record_left_ == 0) {
    record_header_len_ = 0;
    // Everything after the peer's ChangeCipherSpec is under the new keys.
    if (type == kTypeChangeCipherSpec) encrypted_ = true;
  }
  if (type != kTypeHandshake || encrypted_) return false;

  // Handshake messages run on across records; only the body of a secret
  // message is flagged.
  if (message_header_len_ < kMessageHeaderLen) {
    message_header_[message_header_len_++] = octet;
    if (message_header_len_ == kMessageHeaderLen) {
      message_left_ =
          size_t{message_header_[1]} << 16 | size_t{message_header_[2]} << 8 | message_header_[3];
      message_secret_ =
          message_header_[0] == kNewSessionTicket || message_header_[0] == kClientKeyExchange;
      if (message_left_ == 0) message_header_len_ = 0;
    }
    return false;
  }
  if (--message_left_ == 0) message_header_len_ = 0;
  return message_secret_;
}

}  // namespace trace
