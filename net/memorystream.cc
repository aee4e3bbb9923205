/*
 * Plays a scripted peer for code that talks to a byte stream. Reads drain a queue of non-empty
 * chunks from the front and return the end Error once the queue is empty, while writes are copied
 * into a log that can be joined afterwards. Close only raises a counter, which later reads and
 * writes test.
 */
#include "net/memorystream.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace net {

MemoryStream::MemoryStream(std::span<const uint8_t> input, size_t max_read) {
  AddInput(input);
  SetMaxRead(max_read);
}

MemoryStream::MemoryStream(const std::vector<std::vector<uint8_t>>& chunks) {
  for (const auto& chunk : chunks) AddInput(chunk);
}

void MemoryStream::AddInput(std::span<const uint8_t> chunk) {
  // An empty chunk would make a read return 0 octets without an Error, which
  // no real stream does.
  if (chunk.empty()) return;
  chunks_.emplace_back(chunk.begin(), chunk.end());
}

void MemoryStream::SetMaxRead(size_t max_read) {
  assert(max_read > 0);
  max_read_ = max_read;
}

void MemoryStream::SetEnd(base::Error end, bool with_last_octets) {
  assert(end);
  end_ = std::move(end);
  end_with_last_octets_ = with_last_octets;
}

void MemoryStream::FailWritesFrom(size_t index, base::Error err) {
  assert(err);
  fail_writes_from_ = index;
  write_error_ = std::move(err);
}

base::Result<size_t> MemoryStream::Read(std::span<uint8_t> buf) {
  ++read_calls_;
  if (closed()) return {0, ClosedError()};
  if (buf.empty()) return {0, {}};
  if (chunks_.empty()) return {0, end_};

  const std::vector<uint8_t>& chunk = chunks_.front();
  // With 2 octets left of a 10-octet chunk, a limit of 3 and a 512-octet buffer, n is 2; it is at
  // least 1 as long as the limit is.
  size_t n = std::min({buf.size(), max_read_, chunk.size() - offset_});
  std::memcpy(buf.data(), chunk.data() + offset_, n);
  offset_ += n;
  consumed_ += n;
  if (offset_ == chunk.size()) {
    // Dropping a used-up chunk at once keeps offset_ below the front chunk's size and lets an
    // empty queue mean that no input is left. `chunk` dangles from here on.
    chunks_.pop_front();
    offset_ = 0;
  }
  if (chunks_.empty() && end_with_last_octets_) return {n, end_};
  return {n, {}};
}

base::Error MemoryStream::Write(std::span<const uint8_t> data) {
  // Failed attempts take a number too: after FailWritesFrom(2, err), attempts 0 and 1 are recorded
  // and later ones fail.
  size_t index = write_calls_++;
  if (closed()) return ClosedError();
  if (fail_writes_from_ && index >= *fail_writes_from_) return write_error_;
  writes_.emplace_back(data.begin(), data.end());
  return {};
}

base::Error MemoryStream::Close() {
  ++close_calls_;
  return {};
}

base::Error MemoryStream::SetDeadline(Clock::time_point deadline) {
  ++deadline_calls_;
  deadline_ = deadline;
  return {};
}

std::vector<uint8_t> MemoryStream::written() const {
  std::vector<uint8_t> all;
  for (const auto& w : writes_) all.insert(all.end(), w.begin(), w.end());
  return all;
}

size_t MemoryStream::remaining() const {
  size_t n = 0;
  for (const auto& chunk : chunks_) n += chunk.size();
  // offset_ is 0 when the queue is empty, so this cannot wrap.
  return n - offset_;
}

const base::Error& MemoryStream::ClosedError() {
  static const base::Error err = base::Error::New("use of closed memory stream");
  return err;
}

}  // namespace net
