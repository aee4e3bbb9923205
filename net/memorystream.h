// An in-memory byte stream for tests and fuzzers.
#ifndef NET_MEMORYSTREAM_H_
#define NET_MEMORYSTREAM_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "net/bytestream.h"

namespace net {

// MemoryStream is a ByteStream whose peer is a script: it delivers a fixed
// input in chosen pieces, then ends the way it was told to, and records every
// write, close and deadline instead of sending anything. It never blocks.
//
// Input is a sequence of chunks. A read never crosses a chunk boundary and
// takes at most `buf.size()` octets and at most the per-read limit, so one
// chunk may take several reads. Once the input is used up, every read returns
// 0 octets and the end Error: base::EndOfStream itself unless SetEnd chose
// another. With SetEnd(err, /*with_last_octets=*/true) the read that delivers
// the last input octets already carries the end Error.
//
// Each successful Write is recorded as one entry of writes(). FailWritesFrom
// makes the n-th write attempt and every later one fail without recording
// their data. After Close, reads and writes fail with ClosedError().
//
// Like every ByteStream it is used by one thread at a time.
class MemoryStream final : public ByteStream {
 public:
  static constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();

  // MemoryStream() has no input: the first read returns the end Error.
  MemoryStream() = default;

  // MemoryStream(input, max_read) delivers `input` as one chunk, at most
  // `max_read` octets per read (which must be at least 1).
  explicit MemoryStream(std::span<const uint8_t> input, size_t max_read = kUnlimited);

  // MemoryStream(chunks) delivers each chunk by itself, in order; empty
  // chunks are skipped.
  explicit MemoryStream(const std::vector<std::vector<uint8_t>>& chunks);

  ~MemoryStream() override = default;

  // AddInput appends one more chunk (skipped when empty).
  void AddInput(std::span<const uint8_t> chunk);

  // SetMaxRead limits every later read to at most `max_read` octets (at
  // least 1).
  void SetMaxRead(size_t max_read);

  // SetEnd chooses the Error that reads return once the input is used up
  // (base::EndOfStream by default; any present Error, such as a timeout).
  void SetEnd(base::Error end, bool with_last_octets = false);

  // FailWritesFrom makes write attempt number `index` (counting from 0) and
  // all later ones return `err`, which must be present.
  void FailWritesFrom(size_t index, base::Error err);

  // ByteStream.
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Error Write(std::span<const uint8_t> data) override;
  base::Error Close() override;
  base::Error SetDeadline(Clock::time_point deadline) override;

  // The octets of every successful write, one entry per write, in order.
  const std::vector<std::vector<uint8_t>>& writes() const { return writes_; }
  // All successfully written octets joined.
  std::vector<uint8_t> written() const;
  // Write calls made, failed ones included.
  size_t write_calls() const { return write_calls_; }

  // Read calls made, including those with an empty buffer.
  size_t read_calls() const { return read_calls_; }
  // Input octets delivered so far, and those not yet delivered.
  size_t consumed() const { return consumed_; }
  size_t remaining() const;

  // Close calls made (a second close is counted too).
  size_t close_calls() const { return close_calls_; }
  bool closed() const { return close_calls_ > 0; }

  // The deadline last set, if any, and how often one was set. The stream
  // itself never times out.
  const std::optional<Clock::time_point>& deadline() const { return deadline_; }
  size_t deadline_calls() const { return deadline_calls_; }

  // ClosedError is what reads and writes return after Close; one identity
  // for all memory streams.
  static const base::Error& ClosedError();

 private:
  std::deque<std::vector<uint8_t>> chunks_;
  size_t offset_ = 0;  // octets of chunks_.front() already delivered
  size_t max_read_ = kUnlimited;
  base::Error end_ = base::EndOfStream;
  bool end_with_last_octets_ = false;

  std::optional<size_t> fail_writes_from_;
  base::Error write_error_;

  std::vector<std::vector<uint8_t>> writes_;
  size_t write_calls_ = 0;
  size_t read_calls_ = 0;
  size_t consumed_ = 0;
  size_t close_calls_ = 0;
  std::optional<Clock::time_point> deadline_;
  size_t deadline_calls_ = 0;
};

}  // namespace net

#endif  // NET_MEMORYSTREAM_H_
