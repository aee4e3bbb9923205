// The byte-stream interface shared by TCP, TLS and in-memory streams.
#ifndef NET_BYTESTREAM_H_
#define NET_BYTESTREAM_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace net {

// Clock is the clock of every deadline: monotonic, so a change of the wall
// clock neither fires nor postpones one.
using Clock = std::chrono::steady_clock;

// ByteStream is a connection used through four operations. A stream belongs
// to one thread at a time; it is not copyable. Destroying a stream closes it.
class ByteStream {
 public:
  ByteStream() = default;
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;
  virtual ~ByteStream() = default;

  // Read reads up to buf.size() octets into `buf` and returns how many
  // arrived. It blocks until at least one octet arrives or something ends the
  // wait. When the peer closed the stream cleanly it returns
  // base::EndOfStream itself; at the deadline a timeout Error, on a reset a
  // reset Error. A read may return octets together with an Error (a TLS
  // stream that already holds an alert behind the data). An empty `buf`
  // returns 0 and no Error at once.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;

  // Write writes all of `data` or returns the Error that stopped it. A write
  // to a peer that closed or reset the stream returns an Error; it never
  // raises SIGPIPE.
  virtual base::Error Write(std::span<const uint8_t> data) = 0;

  // Close releases the stream. Later reads and writes fail; closing again
  // does nothing and returns no Error.
  virtual base::Error Close() = 0;

  // SetDeadline sets one absolute deadline for all later reads and writes,
  // replacing any earlier one. A read or write still waiting at the deadline,
  // and every later one, fails with a timeout Error.
  virtual base::Error SetDeadline(Clock::time_point deadline) = 0;
};

}  // namespace net

#endif  // NET_BYTESTREAM_H_
