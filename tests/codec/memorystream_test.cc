/*
 * Exercises the in-memory stream that the frame codec tests read from: how it splits reads, how it
 * ends, and what it records about writes, deadlines and closing. Drain pulls a stream dry in a
 * bounded loop and returns the octets, the sizes of the non-empty reads and the error that stopped
 * it, so a case can compare the split as well as the content. The tests for empty buffers, writes
 * and closing call the stream directly, because there the result of a single call matters.
 */
#include "net/memorystream.h"

#include <gtest/gtest.h>

#include <array>

#include "codec_testing.h"

namespace net {
namespace {

using codectest::Bytes;

// Reads until an Error, recording the size of every read.
struct Drained {
  Bytes octets;
  std::vector<size_t> sizes;
  base::Error end;
};
Drained Drain(MemoryStream& s, size_t buf_size = 64) {
  Drained d;
  // The cap turns a stream that never reports an error into a failed expectation on end instead of
  // a hang.
  for (int guard = 0; guard < 1000; ++guard) {
    Bytes buf(buf_size);
    auto [n, err] = s.Read(buf);
    // Octets are stored before the error is examined, since one read may return both.
    d.octets.insert(d.octets.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
    if (n > 0) d.sizes.push_back(n);
    if (err) {
      d.end = err;
      break;
    }
  }
  return d;
}

TEST(MemoryStreamTest, ReadsRespectChunksLimitAndBuffer) {
  struct Case {
    const char* name;
    std::vector<Bytes> chunks;
    size_t max_read;
    size_t buf_size;
    // With chunks {1, 2, 3} and {4, 5} and a limit of 2, the sizes are 2, then the 1 left in the
    // first chunk, then 2.
    std::vector<size_t> want_sizes;
  } cases[] = {
      {"one chunk, no limit", {{1, 2, 3, 4, 5}}, MemoryStream::kUnlimited, 64, {5}},
      {"one chunk, limit 2", {{1, 2, 3, 4, 5}}, 2, 64, {2, 2, 1}},
      {"small buffer", {{1, 2, 3, 4, 5}}, MemoryStream::kUnlimited, 3, {3, 2}},
      {"chunks are never joined", {{1}, {2, 3}, {4, 5}}, MemoryStream::kUnlimited, 64, {1, 2, 2}},
      {"empty chunks are skipped",
       {{}, {1, 2}, {}, {3, 4, 5}},
       MemoryStream::kUnlimited,
       64,
       {2, 3}},
      {"limit inside chunks", {{1, 2, 3}, {4, 5}}, 2, 64, {2, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream s(c.chunks);
    // Unlimited cases skip the setter and so cover the default.
    if (c.max_read != MemoryStream::kUnlimited) s.SetMaxRead(c.max_read);
    Drained d = Drain(s, c.buf_size);
    EXPECT_EQ(d.octets, (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(d.sizes, c.want_sizes);
    EXPECT_TRUE(d.end.Is(base::EndOfStream)) << d.end.message();
    EXPECT_EQ(s.consumed(), 5u);
    EXPECT_EQ(s.remaining(), 0u);
  }
}

TEST(MemoryStreamTest, EndIsRepeatedAndChosable) {
  const Bytes input = {7, 8, 9};
  MemoryStream plain(input);
  Drained d = Drain(plain);
  EXPECT_TRUE(d.end.Is(base::EndOfStream));
  std::array<uint8_t, 4> buf{};
  auto [n, again] = plain.Read(buf);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(again.Is(base::EndOfStream)) << "the end repeats on every later read";

  base::Error timeout = base::Error::New("i/o timeout");
  MemoryStream timed(input);
  timed.SetEnd(timeout);
  d = Drain(timed);
  EXPECT_EQ(d.octets, input);
  EXPECT_TRUE(d.end.Is(timeout));

  // Three octets at two per read: the second read returns the last octet together with the end.
  MemoryStream with_data(input, 2);
  with_data.SetEnd(base::EndOfStream, /*with_last_octets=*/true);
  auto first = with_data.Read(buf);
  EXPECT_EQ(first.value, 2u);
  EXPECT_FALSE(first.err);
  auto last = with_data.Read(buf);
  EXPECT_EQ(last.value, 1u);
  EXPECT_TRUE(last.err.Is(base::EndOfStream)) << "the last octets carry the end";
}

TEST(MemoryStreamTest, EmptyBufferReadsNothing) {
  MemoryStream s(Bytes{1});
  // An octet is waiting, yet an empty buffer yields neither data nor an error; the call still
  // counts.
  auto [n, err] = s.Read({});
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(err);
  EXPECT_EQ(s.consumed(), 0u);
  EXPECT_EQ(s.read_calls(), 1u);
}

TEST(MemoryStreamTest, RecordsEachWriteAndFailsChosenOnes) {
  MemoryStream s;
  base::Error reset = base::Error::New("connection reset by peer");
  // Writes are numbered from 0, so the first two succeed. Refused writes raise write_calls but
  // leave no octets behind.
  s.FailWritesFrom(2, reset);
  EXPECT_FALSE(s.Write(Bytes{1, 2}));
  EXPECT_FALSE(s.Write(Bytes{3}));
  EXPECT_TRUE(s.Write(Bytes{4}).Is(reset));
  EXPECT_TRUE(s.Write(Bytes{5}).Is(reset));
  EXPECT_EQ(s.writes(), (std::vector<Bytes>{{1, 2}, {3}}));
  EXPECT_EQ(s.written(), (Bytes{1, 2, 3}));
  EXPECT_EQ(s.write_calls(), 4u);
}

TEST(MemoryStreamTest, CloseAndDeadlineAreRecorded) {
  MemoryStream s(Bytes{1, 2});
  EXPECT_FALSE(s.deadline().has_value());
  auto when = Clock::now() + std::chrono::seconds(1);
  EXPECT_FALSE(s.SetDeadline(when));
  EXPECT_EQ(s.deadline(), when);
  EXPECT_EQ(s.deadline_calls(), 1u);

  EXPECT_FALSE(s.Close());
  EXPECT_FALSE(s.Close()) << "closing again returns no Error";
  EXPECT_EQ(s.close_calls(), 2u);
  // Both octets are still unread here, so the empty result shows that closing takes precedence
  // over pending data.
  std::array<uint8_t, 2> buf{};
  auto [n, err] = s.Read(buf);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(err.Is(MemoryStream::ClosedError()));
  EXPECT_TRUE(s.Write(Bytes{1}).Is(MemoryStream::ClosedError()));
  EXPECT_TRUE(s.writes().empty());
}

}  // namespace
}  // namespace net
