/*
 * Tests a frame that carries arbitrary octets under whatever type its header names, without
 * interpreting them. Encoding recomputes the length from Data but leaves the type alone, so it can
 * produce frames that the typed classes refuse. Decoding copies exactly the number of octets the
 * header announces, from a buffer or a memory stream, and keeps the old Data on failure. The
 * extremes of the 24-bit length field are tried in both directions.
 */
#include "tools/http2_interop/unknownframe.h"

#include <gtest/gtest.h>

#include <string>

#include "codec_testing.h"
#include "net/memorystream.h"

namespace http2interop {
namespace {

using codectest::Bytes;
using codectest::ChunkingName;
using codectest::kChunkings;
using codectest::Overlaps;

// Preloaded into Data before decoding; still finding it after an error shows that nothing was
// stored.
const Bytes kSentinel = {0xDE, 0xAD};

TEST(UnknownFrameTest, MarshalBinary) {
  struct Case {
    const char* name;
    FrameHeader header;
    Bytes data;
    // The preset length 100 becomes 1 for a single octet of data. SETTINGS with 3 octets and PING
    // with none are encoded as they stand, since the size rules of those types are not applied
    // here.
    Bytes want;
  } cases[] = {
      {"empty probe of type 10",
       {0, FrameType{10}, 0, Reserved::kClear, 0},
       {},
       {
           0x00, 0x00, 0x00,        // Length: 0
           0x0A,                    // Type: UNKNOWN(10)
           0x00,                    // Flags: none
           0x00, 0x00, 0x00, 0x00,  // StreamID: 0
       }},
      {"type 255 on stream 3",
       {0, FrameType{255}, 0, Reserved::kClear, 3},
       {0x01, 0x02},
       {
           0x00, 0x00, 0x02,        // Length: 2
           0xFF,                    // Type: UNKNOWN(255)
           0x00,                    // Flags: none
           0x00, 0x00, 0x00, 0x03,  // StreamID: 3
           0x01, 0x02,              // Data
       }},
      {"a preset length is replaced",
       {100, FrameType::kData, 0x01, Reserved::kClear, 1},
       {0xAA},
       {0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0xAA}},
      {"type SETTINGS with a payload SETTINGS would refuse",
       {0, FrameType::kSettings, 0, Reserved::kClear, 0},
       {0x01, 0x02, 0x03},
       {0x00, 0x00, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03}},
      {"type PING with no data",
       {8, FrameType::kPing, 0, Reserved::kClear, 0},
       {},
       {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnknownFrame f(c.header, c.data);
    auto [out, err] = f.MarshalBinary();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(out.capacity(), out.size()) << "payload appended without reallocating";
    // The encoded frame holds its own copy, so changing it does not alter Data.
    EXPECT_FALSE(Overlaps(out, f.Data));
    EXPECT_EQ(f.Header.Length, static_cast<int64_t>(c.data.size()));
    EXPECT_EQ(f.Header.Type, c.header.Type) << "the type is sent as set";
    EXPECT_EQ(f.Data, c.data);
  }
}

TEST(UnknownFrameTest, MarshalBinaryFailuresKeepTheLength) {
  struct Case {
    const char* name;
    StreamID stream;
    // The second case is one octet more than the length field can express: 16777215 + 1 =
    // 16777216.
    size_t size;
    std::string want;
  } cases[] = {
      {"negative stream", -1, 2, "Invalid Stream ID: -1"},
      {"data beyond the length field", 0, size_t{kMaxFrameLength} + 1,
       "Invalid frame header length: 16777216"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnknownFrame f({5, FrameType{77}, 0, Reserved::kClear, c.stream}, Bytes(c.size, 0));
    auto [out, err] = f.MarshalBinary();
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(out.empty());
    // The length is updated before the header is encoded, so the original 5 is gone even though
    // encoding failed.
    EXPECT_EQ(f.Header.Length, static_cast<int64_t>(c.size));
    EXPECT_EQ(f.Header.Type, FrameType{77});
  }
}

// The upper boundary itself must be accepted: 16777215 octets of data give 16777224 with the
// header, and the three length octets are all FF.
TEST(UnknownFrameTest, LargestPayloadEncodes) {
  UnknownFrame f({0, FrameType::kData, 0, Reserved::kClear, 1},
                 Bytes(static_cast<size_t>(kMaxFrameLength), 0x5A));
  auto [out, err] = f.MarshalBinary();
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(out.size(), kFrameHeaderLen + static_cast<size_t>(kMaxFrameLength));
  EXPECT_EQ(out.capacity(), out.size());
  EXPECT_EQ((Bytes(out.begin(), out.begin() + 3)), (Bytes{0xFF, 0xFF, 0xFF}));
}

TEST(UnknownFrameTest, UnmarshalPayload) {
  struct Case {
    const char* name;
    int64_t length;
    Bytes payload;
    // Empty means success. Unlike PING or SETTINGS there is no size rule, so the header length
    // only has to equal the buffer size.
    std::string want_err;
  } cases[] = {
      {"empty", 0, {}, ""},
      {"five octets", 5, {1, 2, 3, 4, 5}, ""},
      {"length differs from buffer", 5, {1, 2}, "Invalid Payload length 5 != 2"},
      {"empty buffer for a length", 1, {}, "Invalid Payload length 1 != 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnknownFrame f({c.length, FrameType::kData, 0, Reserved::kClear, 1}, kSentinel);
    base::Error err = f.UnmarshalPayload(c.payload);
    EXPECT_EQ(err ? err.message() : "", c.want_err);
    EXPECT_EQ(f.Data, c.want_err.empty() ? c.payload : kSentinel);
    // Checked on success alone, because after a failure Data still holds the sentinel.
    if (!err) {
      EXPECT_FALSE(Overlaps(f.Data, c.payload));
    }
  }
}

TEST(UnknownFrameTest, ParsePayloadUnderEveryChunking) {
  const Bytes payload = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (size_t max_read : kChunkings) {
    SCOPED_TRACE(ChunkingName(max_read));
    net::MemoryStream s(codectest::Concat({payload, Bytes{0xEE}}), max_read);
    // GOAWAY is a type with its own payload layout, yet the 17 octets must come back untouched.
    UnknownFrame f({17, FrameType::kGoAway, 0, Reserved::kClear, 0});
    EXPECT_FALSE(f.ParsePayload(s));
    EXPECT_EQ(f.Data, payload);
    // The octet after the payload must stay in the stream for the next frame.
    EXPECT_EQ(s.remaining(), 1u);
  }
}

TEST(UnknownFrameTest, ParsePayloadFailuresKeepData) {
  struct Case {
    const char* name;
    int64_t length;
    Bytes input;
    // The end keeps its identity only when no payload octet has arrived. The last case has 3
    // octets for an announced 16777215 and must report a cut-off payload.
    base::Error want;
  } cases[] = {
      {"end before the payload", 3, {}, base::EndOfStream},
      {"end inside the payload", 3, {1}, base::UnexpectedEndOfStream},
      {"largest length, short stream", kMaxFrameLength, {1, 2, 3}, base::UnexpectedEndOfStream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::MemoryStream s(c.input);
    UnknownFrame f({c.length, FrameType{10}, 0, Reserved::kClear, 0}, kSentinel);
    base::Error err = f.ParsePayload(s);
    EXPECT_TRUE(err.Is(c.want)) << err.message();
    EXPECT_EQ(f.Data, kSentinel);
  }
}

TEST(UnknownFrameTest, ParsePayloadRefusesALengthNoHeaderCanCarry) {
  // Only a caller can set these; nothing is read and nothing is allocated.
  for (int64_t length : {int64_t{-1}, kMaxFrameLength + 1, int64_t{1} << 40}) {
    SCOPED_TRACE(length);
    // Octets are available, so zero read calls can only come from the length being refused
    // beforehand.
    net::MemoryStream s(Bytes{1, 2, 3});
    UnknownFrame f({length, FrameType{10}, 0, Reserved::kClear, 0}, kSentinel);
    base::Error err = f.ParsePayload(s);
    // Below zero, one above the maximum, and 2 to the power of 40, which also shows that the
    // length is not narrowed to 32 bits before it is checked or printed.
    EXPECT_EQ(err.message(), base::Sprintf("Invalid frame header length: %d", length));
    EXPECT_EQ(s.read_calls(), 0u);
    EXPECT_EQ(f.Data, kSentinel);
  }
}

TEST(UnknownFrameTest, TextForms) {
  // A type without a name prints as UNKNOWN with its number.
  UnknownFrame probe({0, FrameType{200}, 0, Reserved::kClear, 0});
  ASSERT_FALSE(probe.MarshalBinary().err);
  // This frame is never encoded, so the text shows the header exactly as given, with the set
  // reserved bit printed as R.
  UnknownFrame data({2, FrameType::kData, 1, Reserved::kSet, 3}, {0, 255});
  EXPECT_EQ(base::FormatValue(&probe), "&{{0 UNKNOWN(200) 0  0} []}");
  EXPECT_EQ(base::FormatValue(data), "{{2 DATA 1 R 3} [0 255]}");
  EXPECT_EQ(base::FormatValue(data, true),
            "{Header:{Length:2 Type:DATA Flags:1 Reserved:R StreamID:3} Data:[0 255]}");
}

}  // namespace
}  // namespace http2interop
