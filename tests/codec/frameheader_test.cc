/*
 * Checks the nine-octet HTTP/2 frame header in both directions, then the two helpers under it:
 * readExactly, which fills a buffer from a stream, and Cursor, which takes big-endian integers
 * from a buffer. One table of wire images drives both ways of decoding, from a buffer and from a
 * stream. An Error converts to true when there is one, so EXPECT_FALSE around a call means that it
 * succeeded. Refused or incomplete input must leave the caller's header as it was.
 */
#include "tools/http2_interop/frameheader.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "codec_testing.h"
#include "net/memorystream.h"

namespace http2interop {
namespace {

using codectest::Bytes;
using codectest::ChunkingName;
using codectest::kChunkings;

// A PING acknowledgement header on stream 0.
constexpr uint8_t kPingAckHeader[] = {
    0x00, 0x00, 0x08,        // Length: 8
    0x06,                    // Type: PING
    0x01,                    // Flags: ACK
    0x00, 0x00, 0x00, 0x00,  // R: clear, StreamID: 0
};

// Every field at its widest.
constexpr uint8_t kAllOnesHeader[] = {
    0xFF, 0xFF, 0xFF,        // Length: 16777215
    0xFF,                    // Type: UNKNOWN(255)
    0xFF,                    // Flags: all set
    0xFF, 0xFF, 0xFF, 0xFF,  // R: set, StreamID: 2147483647
};

// Only the R bit set in the stream identifier field.
constexpr uint8_t kReservedOnlyHeader[] = {
    0x00, 0x00, 0x00,        // Length: 0
    0x04,                    // Type: SETTINGS
    0x00,                    // Flags: none
    0x80, 0x00, 0x00, 0x00,  // R: set, StreamID: 0
};

// A DATA frame header on a high stream, flags END_STREAM | PADDED.
constexpr uint8_t kDataHeader[] = {
    0x00, 0x01, 0x00,        // Length: 256
    0x00,                    // Type: DATA
    0x09,                    // Flags: 0x09
    0x00, 0x00, 0x01, 0x01,  // R: clear, StreamID: 257
};

// `wire` only refers to its octets; the arrays above have static storage, so the views stay valid
// for the whole run.
struct DecodeCase {
  const char* name;
  std::span<const uint8_t> wire;
  FrameHeader want;
};

const DecodeCase kDecodeCases[] = {
    {"PING ack", kPingAckHeader, {8, FrameType::kPing, 1, Reserved::kClear, 0}},
    {"all ones", kAllOnesHeader, {16777215, FrameType{255}, 0xFF, Reserved::kSet, 2147483647}},
    {"R bit only", kReservedOnlyHeader, {0, FrameType::kSettings, 0, Reserved::kSet, 0}},
    {"DATA", kDataHeader, {256, FrameType::kData, 0x09, Reserved::kClear, 257}},
};

TEST(FrameHeaderTest, UnmarshalBinaryAcceptsEveryValue) {
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    // Starts from values that differ from the wanted Length, Type, Flags and StreamID in each
    // case, so a field that the decoder forgot to set would show. Reserved starts as set, which
    // exposes a missed write in the two cases that want it clear.
    FrameHeader h{1, FrameType::kGoAway, 2, Reserved::kSet, 3};
    EXPECT_FALSE(h.UnmarshalBinary(c.wire));
    EXPECT_EQ(h, c.want) << base::FormatValue(h, true);
  }
}

TEST(FrameHeaderTest, ParseTakesExactlyNineOctetsUnderEveryChunking) {
  for (const DecodeCase& c : kDecodeCases) {
    for (size_t max_read : kChunkings) {
      SCOPED_TRACE(std::string(c.name) + ", " + ChunkingName(max_read));
      // A trailing octet that a read-ahead would swallow.
      Bytes input = codectest::Concat({c.wire, Bytes{0xEE}});
      // Holds ten octets, of which the header is nine; with max_read 2 the header takes at least
      // five reads, and the last of them must ask for one octet only.
      net::MemoryStream s(input, max_read);
      FrameHeader h;
      EXPECT_FALSE(h.Parse(s));
      EXPECT_EQ(h, c.want) << base::FormatValue(h, true);
      // Nine and not ten: the octet after the header belongs to whoever reads the stream next.
      EXPECT_EQ(s.consumed(), kFrameHeaderLen);
    }
  }
}

TEST(FrameHeaderTest, UnmarshalBinaryRefusesOtherSizes) {
  const FrameHeader before{5, FrameType::kHeaders, 4, Reserved::kSet, 7};
  // No octets at all, and the sizes just below and just above the nine that are accepted.
  for (size_t size : {size_t{0}, size_t{8}, size_t{10}}) {
    SCOPED_TRACE(size);
    Bytes buf(size, 0x11);
    FrameHeader h = before;
    base::Error err = h.UnmarshalBinary(buf);
    EXPECT_EQ(err.message(), base::Sprintf("Invalid frame header length %d", size));
    EXPECT_EQ(h, before);
  }
}

TEST(FrameHeaderTest, ParseAtEndOfStream) {
  const FrameHeader before{5, FrameType::kHeaders, 4, Reserved::kSet, 7};
  // Cuts the header after 0 to 8 octets, which covers an end inside each field and between the
  // fields.
  for (size_t cut = 0; cut < kFrameHeaderLen; ++cut) {
    for (size_t max_read : kChunkings) {
      SCOPED_TRACE(base::Sprintf("end after %d octets, %s", cut, ChunkingName(max_read)));
      net::MemoryStream s{std::span(kDataHeader).first(cut), max_read};
      FrameHeader h = before;
      base::Error err = h.Parse(s);
      if (cut == 0) {
        // An end before the first octet is a clean close between frames, which a caller must be
        // able to tell from a header that broke off.
        EXPECT_TRUE(err.Is(base::EndOfStream)) << err.message();
      } else {
        EXPECT_TRUE(err.Is(base::UnexpectedEndOfStream)) << err.message();
        EXPECT_EQ(err.message(), "unexpected EOF");
      }
      EXPECT_EQ(h, before) << "a failed read leaves the header alone";
    }
  }
}

TEST(FrameHeaderTest, ParsePassesOtherStreamErrorsUnchanged) {
  base::Error timeout = base::Error::New("read tcp: i/o timeout");
  // With four octets already read, an end of stream would turn into UnexpectedEndOfStream; an
  // error of another origin must come back as itself in both positions.
  for (size_t cut : {size_t{0}, size_t{4}}) {
    SCOPED_TRACE(cut);
    net::MemoryStream s{std::span(kDataHeader).first(cut)};
    // Makes the stream report the timeout, in place of the end of the stream, once its octets are
    // used up.
    s.SetEnd(timeout);
    FrameHeader h;
    EXPECT_TRUE(h.Parse(s).Is(timeout));
  }
}

struct EncodeCase {
  const char* name;
  FrameHeader header;
  Bytes want;
};

TEST(FrameHeaderTest, MarshalBinary) {
  const EncodeCase cases[] = {
      {"PING ack",
       {8, FrameType::kPing, 1, Reserved::kClear, 0},
       Bytes(std::begin(kPingAckHeader), std::end(kPingAckHeader))},
      {"largest values",
       {16777215, FrameType{255}, 0xFF, Reserved::kClear, 2147483647},
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF}},
      {"R bit is never sent",
       {0, FrameType::kSettings, 0, Reserved::kSet, 1},
       {0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x01}},
      {"unnamed type",
       {3, FrameType{10}, 0, Reserved::kClear, 0x01020304},
       {0x00, 0x00, 0x03, 0x0A, 0x00, 0x01, 0x02, 0x03, 0x04}},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before encoding, for the comparison below; MarshalBinary has to leave Length and the
    // set R bit of the third case as they are.
    const FrameHeader before = c.header;
    auto [out, err] = c.header.MarshalBinary();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(c.header, before) << "encoding does not change the record";
    // The payload can then be appended without moving the octets. For the largest length this
    // means a capacity of at least 9 + 16777215 = 16777224 octets.
    EXPECT_GE(out.capacity(), kFrameHeaderLen + static_cast<size_t>(c.header.Length))
        << "room for the payload";

    // Decoding what was sent gives the record back, with the R bit clear.
    FrameHeader back;
    ASSERT_FALSE(back.UnmarshalBinary(out));
    FrameHeader want = c.header;
    // The R bit is the one field that does not survive the trip, so the expectation is adjusted
    // for it while the rest must match the original.
    want.Reserved = Reserved::kClear;
    EXPECT_EQ(back, want);
  }
}

TEST(FrameHeaderTest, MarshalBinaryRefusesOutOfRangeValues) {
  // 16777216 is 2^24, the first length that no longer fits the 24-bit field. 2^40 has only zeros
  // in its low 24 bits, so a check made after cutting the value down would take it for 0. A
  // negative stream must be refused too, as its top bit would land in the R position.
  struct Case {
    int64_t length;
    StreamID stream;
    std::string want;
  } cases[] = {
      {16777216, 0, "Invalid frame header length: 16777216"},
      {-1, 0, "Invalid frame header length: -1"},
      {int64_t{1} << 40, 0, "Invalid frame header length: 1099511627776"},
      {0, -1, "Invalid Stream ID: -1"},
      {8, INT32_MIN, "Invalid Stream ID: -2147483648"},
      // The length is checked first.
      {16777216, -1, "Invalid frame header length: 16777216"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const FrameHeader h{c.length, FrameType::kPing, 0, Reserved::kClear, c.stream};
    auto [out, err] = h.MarshalBinary();
    EXPECT_EQ(err.message(), c.want);
    // A refusal gives no octets, so a caller cannot send half a header by mistake.
    EXPECT_TRUE(out.empty());
  }
}

TEST(FrameHeaderTest, TextForms) {
  // A clear R bit has an empty text but keeps its blanks, hence the two blanks in "{8 PING 1  0}".
  // Type values without a name show their number, from 10 upwards in these rows.
  struct Case {
    std::string got, want;
  } cases[] = {
      {String(FrameType::kData), "DATA"},
      {String(FrameType::kHeaders), "HEADERS"},
      {String(FrameType::kPriority), "PRIORITY"},
      {String(FrameType::kRstStream), "RST_STREAM"},
      {String(FrameType::kSettings), "SETTINGS"},
      {String(FrameType::kPushPromise), "PUSH_PROMISE"},
      {String(FrameType::kPing), "PING"},
      {String(FrameType::kGoAway), "GOAWAY"},
      {String(FrameType::kWindowUpdate), "WINDOW_UPDATE"},
      {String(FrameType::kContinuation), "CONTINUATION"},
      {String(FrameType{10}), "UNKNOWN(10)"},
      {String(FrameType{255}), "UNKNOWN(255)"},
      {String(Reserved::kSet), "R"},
      {String(Reserved::kClear), ""},
      {base::Sprintf("%v|%v", FrameType{200}, Reserved::kSet), "UNKNOWN(200)|R"},
      {base::FormatValue(FrameHeader{8, FrameType::kPing, 1, Reserved::kClear, 0}),
       "{8 PING 1  0}"},
      {base::FormatValue(FrameHeader{8, FrameType::kPing, 1, Reserved::kClear, 0}, true),
       "{Length:8 Type:PING Flags:1 Reserved: StreamID:0}"},
      {base::Sprintf("%v", FrameHeader{16777215, FrameType{255}, 255, Reserved::kSet, 2147483647}),
       "{16777215 UNKNOWN(255) 255 R 2147483647}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// A stream that records how much each read asked for.
class RecordingStream : public net::ByteStream {
 public:
  // Keeps a reference, so the wrapped stream must outlive this one; the test can go on asking it
  // for its counters.
  explicit RecordingStream(net::MemoryStream& inner) : inner_(inner) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // Noted before the read is passed on, so the list holds what was asked for and not what came
    // back.
    asked.push_back(buf.size());
    return inner_.Read(buf);
  }
  base::Error Write(std::span<const uint8_t> data) override { return inner_.Write(data); }
  base::Error Close() override { return inner_.Close(); }
  base::Error SetDeadline(net::Clock::time_point d) override { return inner_.SetDeadline(d); }
  std::vector<size_t> asked;

 private:
  net::MemoryStream& inner_;
};

TEST(ReadExactlyTest, AsksOnlyForTheUnfilledRest) {
  net::MemoryStream inner(Bytes{1, 2, 3, 4, 5, 6, 7, 8}, 3);
  RecordingStream s(inner);
  std::array<uint8_t, 7> buf{};
  EXPECT_FALSE(readExactly(s, buf));
  EXPECT_EQ(buf, (std::array<uint8_t, 7>{1, 2, 3, 4, 5, 6, 7}));
  // Each read returns at most three octets: 7 are asked for and 3 come, then 4 and 3, then 1 and
  // 1. Asking for the full 7 again would run past the end of the buffer or swallow the eighth
  // octet.
  EXPECT_EQ(s.asked, (std::vector<size_t>{7, 4, 1}));
  EXPECT_EQ(inner.remaining(), 1u);
}

TEST(ReadExactlyTest, EmptyBufferDoesNotRead) {
  net::MemoryStream s;
  EXPECT_FALSE(s.Close());
  // Nothing is wanted, so the call must succeed without touching the stream, even a closed one;
  // the read counter proves it.
  EXPECT_FALSE(readExactly(s, {}));
  EXPECT_EQ(s.read_calls(), 0u);
}

TEST(ReadExactlyTest, OctetsThatCompleteTheBufferWinOverTheirError) {
  for (base::Error end : {base::EndOfStream, base::Error::New("connection reset by peer")}) {
    SCOPED_TRACE(end.message());
    net::MemoryStream s(Bytes{1, 2, 3, 4}, 2);
    // The second read returns octets 3 and 4 together with the error. They fill the buffer, so the
    // call succeeds and the error is dropped.
    s.SetEnd(end, /*with_last_octets=*/true);
    std::array<uint8_t, 4> buf{};
    EXPECT_FALSE(readExactly(s, buf));
    EXPECT_EQ(buf, (std::array<uint8_t, 4>{1, 2, 3, 4}));
  }
}

TEST(ReadExactlyTest, EndAndErrorsPartWay) {
  base::Error reset = base::Error::New("connection reset by peer");
  // Only EndOfStream depends on progress: it stays as it is when nothing was read and becomes
  // UnexpectedEndOfStream after at least one octet. It makes no difference whether the end comes
  // with the last octets or in a read of its own.
  struct Case {
    const char* name;
    Bytes input;
    base::Error end;
    bool with_last_octets;
    base::Error want;
  } cases[] = {
      {"nothing, then the end", {}, base::EndOfStream, false, base::EndOfStream},
      {"some, then the end", {1, 2}, base::EndOfStream, false, base::UnexpectedEndOfStream},
      {"some carrying the end", {1, 2}, base::EndOfStream, true, base::UnexpectedEndOfStream},
      {"nothing, then a reset", {}, reset, false, reset},
      {"some, then a reset", {1, 2}, reset, false, reset},
      {"some carrying a reset", {1, 2}, reset, true, reset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One octet per read means that two reads succeed before the end is met, so the count of
    // octets has to be kept across reads.
    net::MemoryStream s(c.input, 1);
    s.SetEnd(c.end, c.with_last_octets);
    std::array<uint8_t, 4> buf{};
    base::Error err = readExactly(s, buf);
    EXPECT_TRUE(err.Is(c.want)) << err.message();
  }
}

// A broken stream that answers every read with neither octets nor an Error.
class StuckStream : public net::ByteStream {
 public:
  base::Result<size_t> Read(std::span<uint8_t>) override {
    ++reads;
    // Zero octets and no error, for a buffer that is not empty; a loop that waits only for octets
    // or an error would never leave.
    return {0, {}};
  }
  base::Error Write(std::span<const uint8_t>) override { return {}; }
  base::Error Close() override { return {}; }
  base::Error SetDeadline(net::Clock::time_point) override { return {}; }
  int reads = 0;
};

TEST(ReadExactlyTest, GivesUpOnAStreamThatMakesNoProgress) {
  StuckStream s;
  std::array<uint8_t, 9> buf{};
  base::Error err = readExactly(s, buf);
  ASSERT_TRUE(err);
  // The stream did not end, so the error must not look like a close to callers that test for one.
  EXPECT_FALSE(err.Is(base::EndOfStream));
  EXPECT_FALSE(err.Is(base::UnexpectedEndOfStream));
  // A loose bound that leaves the exact number of tries to readExactly; what matters is that it
  // stops.
  EXPECT_LT(s.reads, 1000);
}

TEST(CursorTest, AdvancesOnlyOnSuccess) {
  const uint8_t data[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  Cursor c(data);
  uint32_t u32 = 0;
  uint16_t u16 = 0;
  uint8_t u8 = 0;
  ASSERT_TRUE(c.ReadU24(u32));
  EXPECT_EQ(u32, 0x010203u);
  // Three octets are left and four are needed. The cursor must not move either, or the ReadU16
  // below would not find 0x04 and 0x05.
  EXPECT_FALSE(c.ReadU32(u32)) << "only 3 octets are left";
  EXPECT_EQ(u32, 0x010203u) << "a failed read leaves its output alone";
  EXPECT_EQ(c.remaining(), 3u);
  ASSERT_TRUE(c.ReadU16(u16));
  EXPECT_EQ(u16, 0x0405u);
  ASSERT_TRUE(c.ReadU8(u8));
  EXPECT_EQ(u8, 0x06u);
  EXPECT_TRUE(c.empty());
  // At the end even the smallest read fails, and it reports that by its return value instead of
  // reading past the data.
  EXPECT_FALSE(c.ReadU8(u8));
}

}  // namespace
}  // namespace http2interop
