/*
 * Covers the SETTINGS frame, whose payload is a list of six-octet entries: a two-octet identifier
 * and a four-octet value, both big-endian. Decoding is checked from buffers and from memory
 * streams with varied read sizes, encoding against literal wire octets, and a round trip joins the
 * two. Decoding failures must leave Params as they were, which a preloaded sentinel reveals,
 * whereas encoding failures keep the header fields already updated. The last test fixes the
 * printed forms of identifiers, parameters and frames.
 */
#include "tools/http2_interop/settings.h"

#include <gtest/gtest.h>

#include <string>

#include "codec_testing.h"
#include "net/memorystream.h"

namespace http2interop {
namespace {

using codectest::Bytes;
using codectest::ChunkingName;
using codectest::kChunkings;

using Id = SettingsIdentifier;

// MAX_CONCURRENT_STREAMS 100 and INITIAL_WINDOW_SIZE 256.
constexpr uint8_t kTwoParams[] = {
    0x00, 0x03,              // Identifier: MAX_CONCURRENT_STREAMS
    0x00, 0x00, 0x00, 0x64,  // Value: 100
    0x00, 0x04,              // Identifier: INITIAL_WINDOW_SIZE
    0x00, 0x00, 0x01, 0x00,  // Value: 256
};

// Held by a frame before decoding. Success must replace it, even with an empty list, and failure
// must leave it in place.
const std::vector<SettingsParameter> kSentinel = {{Id::kEnablePush, 1}};

// Only the length varies, since it decides how much payload is expected and whether it divides
// into whole entries.
FrameHeader SettingsHeader(int64_t length) {
  return {length, FrameType::kSettings, 0, Reserved::kClear, 0};
}

TEST(SettingsFrameTest, UnmarshalPayload) {
  // Identifiers without a name must not be dropped or rejected, and a repeated one must stay a
  // separate entry in its original position. The value 4294967295 shows that all 32 bits are kept
  // as an unsigned number.
  const Bytes unnamed = {
      0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // UNKNOWN(0) 1
      0x00, 0x07, 0xFF, 0xFF, 0xFF, 0xFF,  // UNKNOWN(7) 4294967295
      0x00, 0x07, 0x00, 0x00, 0x00, 0x02,  // UNKNOWN(7) 2, repeated
  };
  struct Case {
    const char* name;
    int64_t length;
    Bytes payload;
    std::string want_err;  // empty: success
    // The expected Params after the call, on failure as well: refused payloads list the sentinel
    // here.
    std::vector<SettingsParameter> want;
  } cases[] = {
      {"empty", 0, {}, "", {}},
      {"two parameters in wire order",
       12,
       Bytes(std::begin(kTwoParams), std::end(kTwoParams)),
       "",
       {{Id::kMaxConcurrentStreams, 100}, {Id::kInitialWindowSize, 256}}},
      {"unnamed and repeated identifiers are kept",
       18,
       unnamed,
       "",
       {{Id{0}, 1}, {Id{7}, 0xFFFFFFFF}, {Id{7}, 2}}},
      {"not a multiple of 6", 7, Bytes(7, 0), "Invalid Payload length 7", kSentinel},
      {"length differs from buffer", 12, Bytes(6, 0), "Invalid Payload length 12 != 6", kSentinel},
      // The size comparison comes first, even for a length no frame can have.
      {"both wrong", 7, Bytes(6, 0), "Invalid Payload length 7 != 6", kSentinel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from a non-empty list shows that decoding replaces the parameters and does not
    // append: the empty payload must end with no entries.
    SettingsFrame f(SettingsHeader(c.length), kSentinel);
    base::Error err = f.UnmarshalPayload(c.payload);
    EXPECT_EQ(err ? err.message() : "", c.want_err);
    EXPECT_EQ(f.Params, c.want);
  }
}

TEST(SettingsFrameTest, ParsePayloadUnderEveryChunking) {
  for (size_t max_read : kChunkings) {
    SCOPED_TRACE(ChunkingName(max_read));
    // Twelve payload octets plus one that belongs to whatever follows the frame.
    Bytes input = codectest::Concat({kTwoParams, Bytes{0xEE}});
    net::MemoryStream s(input, max_read);
    SettingsFrame f(SettingsHeader(12));
    EXPECT_FALSE(f.ParsePayload(s));
    EXPECT_EQ(f.Params, (std::vector<SettingsParameter>{{Id::kMaxConcurrentStreams, 100},
                                                        {Id::kInitialWindowSize, 256}}));
    EXPECT_EQ(s.remaining(), 1u) << "no read beyond the payload";
  }
}

TEST(SettingsFrameTest, ParsePayloadOfLengthZeroDoesNotRead) {
  // This stream has nothing to deliver, so success depends on a zero length being handled without
  // asking for data. The old parameters are still cleared.
  net::MemoryStream s;
  SettingsFrame f(SettingsHeader(0), kSentinel);
  EXPECT_FALSE(f.ParsePayload(s));
  EXPECT_TRUE(f.Params.empty());
  EXPECT_EQ(s.read_calls(), 0u);
}

TEST(SettingsFrameTest, ParsePayloadFailures) {
  base::Error reset = base::Error::New("connection reset by peer");
  struct Case {
    const char* name;
    int64_t length;
    Bytes input;
    base::Error end;
    base::Error want;  // an identity; absent: compare want_text
    std::string want_text;
    // Shows how far the stream was read. With length 7 and 8 octets of input, the payload is
    // consumed whole before its length is refused, leaving 1.
    size_t want_remaining;
  } cases[] = {
      {"end before the payload", 6, {}, base::EndOfStream, base::EndOfStream, "", 0},
      {"end inside the payload",
       6,
       {0, 3, 0},
       base::EndOfStream,
       base::UnexpectedEndOfStream,
       "",
       0},
      {"reset inside the payload", 6, {0, 3}, reset, reset, "", 0},
      {"bad length is read whole",
       7,
       {1, 2, 3, 4, 5, 6, 7, 0xEE},
       base::EndOfStream,
       {},
       "Invalid Payload length 7",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::MemoryStream s(c.input);
    s.SetEnd(c.end);
    SettingsFrame f(SettingsHeader(c.length), kSentinel);
    base::Error err = f.ParsePayload(s);
    // Stream errors are compared by identity, because callers can tell them apart that way; the
    // length error is built on the spot and is compared by text.
    if (c.want) {
      EXPECT_TRUE(err.Is(c.want)) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.want_text);
    }
    // Entries are not stored piecemeal: a payload cut short leaves the earlier list complete.
    EXPECT_EQ(f.Params, kSentinel);
    EXPECT_EQ(s.remaining(), c.want_remaining);
  }
}

TEST(SettingsFrameTest, MarshalBinary) {
  struct Case {
    const char* name;
    FrameHeader header;
    std::vector<SettingsParameter> params;
    // Length and type come from the frame itself, whatever the header held. In the last case
    // length 8 and PING become 6 and SETTINGS, flag 1 is kept, and the set reserved bit is not
    // encoded, so the stream octets are all zero. Identifier 0xABCD is written as AB CD, high
    // octet first.
    Bytes want;
  } cases[] = {
      {"empty", {}, {}, {0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"empty on stream 1",
       {0, FrameType::kData, 0, Reserved::kClear, 1},
       {},
       {0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x01}},
      {"one parameter",
       {},
       {{Id::kMaxConcurrentStreams, 100}},
       {
           0x00, 0x00, 0x06,        // Length: 6
           0x04,                    // Type: SETTINGS
           0x00,                    // Flags: none
           0x00, 0x00, 0x00, 0x00,  // StreamID: 0
           0x00, 0x03,              // Identifier: MAX_CONCURRENT_STREAMS
           0x00, 0x00, 0x00, 0x64,  // Value: 100
       }},
      {"type and length are overwritten, flags kept",
       {8, FrameType::kPing, 1, Reserved::kSet, 0},
       {{Id{0xABCD}, 0x01020304}},
       {0x00, 0x00, 0x06, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0xAB, 0xCD, 0x01, 0x02, 0x03, 0x04}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsFrame f(c.header, c.params);
    auto [out, err] = f.MarshalBinary();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(out.capacity(), out.size()) << "payload appended without reallocating";
    EXPECT_EQ(f.Header.Type, FrameType::kSettings);
    // Two entries would give 12; an empty list gives 0.
    EXPECT_EQ(f.Header.Length, static_cast<int64_t>(kSettingsEntryLen * c.params.size()));
    EXPECT_EQ(f.Header.Flags, c.header.Flags);
    EXPECT_EQ(f.Header.StreamID, c.header.StreamID);
    EXPECT_EQ(f.Params, c.params);

    // The payload encoded alone must equal what follows the 9 header octets in the full frame.
    auto [payload, perr] = f.MarshalPayload();
    ASSERT_FALSE(perr);
    EXPECT_EQ(payload, Bytes(out.begin() + kFrameHeaderLen, out.end()));
  }
}

TEST(SettingsFrameTest, MarshalBinaryFailureKeepsHeaderUpdates) {
  // One parameter makes the length 6 before the negative stream is refused, so the header has
  // already changed when the error is returned.
  SettingsFrame f({3, FrameType::kPing, 0, Reserved::kClear, -1}, {{Id::kEnablePush, 0}});
  auto [out, err] = f.MarshalBinary();
  EXPECT_EQ(err.message(), "Invalid Stream ID: -1");
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(f.Header.Type, FrameType::kSettings);
  EXPECT_EQ(f.Header.Length, 6);
}

TEST(SettingsFrameTest, MarshalBinaryRefusesPayloadBeyondTheLengthField) {
  // The first count whose payload no longer fits 24 bits.
  constexpr size_t kCount = kMaxFrameLength / kSettingsEntryLen + 1;
  SettingsFrame f;
  // The length field holds at most 16777215. Divided by 6 that gives 2796202 whole entries, so one
  // more is 2796203 entries, or 16777218 octets.
  f.Params.assign(kCount, {Id::kEnablePush, 0});
  auto [out, err] = f.MarshalBinary();
  const int64_t length = static_cast<int64_t>(kCount * kSettingsEntryLen);
  EXPECT_EQ(err.message(), base::Sprintf("Invalid frame header length: %d", length));
  EXPECT_TRUE(out.empty());
  // The oversized length stays in the header although nothing was encoded, so the frame cannot be
  // sent until its parameters are reduced.
  EXPECT_EQ(f.Header.Length, length);
  EXPECT_EQ(f.Header.Type, FrameType::kSettings);
}

TEST(SettingsFrameTest, RoundTripUnderEveryChunking) {
  // The list mixes named and unnamed identifiers and repeats one with a different value, so a
  // decoder that sorted or merged entries would fail the comparison.
  SettingsFrame sent({0, FrameType::kData, 1, Reserved::kClear, 5}, {{Id::kHeaderTableSize, 4096},
                                                                     {Id::kMaxFrameSize, 16384},
                                                                     {Id{0xFFFF}, 0xFFFFFFFF},
                                                                     {Id::kHeaderTableSize, 0}});
  // Encoding also corrects the length to 24 and the type to SETTINGS in sent.Header, which is what
  // the parsed header is compared with later.
  auto [wire, err] = sent.MarshalBinary();
  ASSERT_FALSE(err);
  for (size_t max_read : kChunkings) {
    SCOPED_TRACE(ChunkingName(max_read));
    net::MemoryStream s(wire, max_read);
    SettingsFrame got;
    // The header must be parsed first, because ParsePayload takes the number of octets to read
    // from it.
    ASSERT_FALSE(got.Header.Parse(s));
    ASSERT_FALSE(got.ParsePayload(s));
    EXPECT_EQ(got.Header, sent.Header);
    EXPECT_EQ(got.Params, sent.Params);
    // Header and payload together must account for the whole encoding, however the reads were
    // split.
    EXPECT_EQ(s.remaining(), 0u);
  }
}

TEST(SettingsFrameTest, TextForms) {
  SettingsFrame empty;
  // Without this the header would not yet carry the SETTINGS type that the expected text shows.
  ASSERT_FALSE(empty.MarshalBinary().err);
  SettingsFrame two(SettingsHeader(12),
                    {{Id::kMaxConcurrentStreams, 100}, {Id::kInitialWindowSize, 256}});
  // Taking the address of this base reference checks that printing follows the concrete type and
  // still includes the parameters.
  const Frame& as_frame = two;
  struct Case {
    // Both sides are plain strings, so identifiers, single parameters and whole frames share one
    // table. In the frame texts, the double space marks a clear reserved bit, which prints as
    // nothing.
    std::string got, want;
  } cases[] = {
      {String(Id::kHeaderTableSize), "HEADER_TABLE_SIZE"},
      {String(Id::kEnablePush), "ENABLE_PUSH"},
      {String(Id::kMaxConcurrentStreams), "MAX_CONCURRENT_STREAMS"},
      {String(Id::kInitialWindowSize), "INITIAL_WINDOW_SIZE"},
      {String(Id::kMaxFrameSize), "MAX_FRAME_SIZE"},
      {String(Id::kMaxHeaderListSize), "MAX_HEADER_LIST_SIZE"},
      {String(Id{0}), "UNKNOWN(0)"},
      {String(Id{7}), "UNKNOWN(7)"},
      {String(Id{65535}), "UNKNOWN(65535)"},
      {base::FormatValue(SettingsParameter{Id::kMaxConcurrentStreams, 100}),
       "{MAX_CONCURRENT_STREAMS 100}"},
      {base::FormatValue(SettingsParameter{Id::kMaxConcurrentStreams, 100}, true),
       "{Identifier:MAX_CONCURRENT_STREAMS Value:100}"},
      {base::FormatValue(&empty), "&{{0 SETTINGS 0  0} []}"},
      {base::FormatValue(empty), "{{0 SETTINGS 0  0} []}"},
      {base::FormatValue(&as_frame),
       "&{{12 SETTINGS 0  0} [{MAX_CONCURRENT_STREAMS 100} {INITIAL_WINDOW_SIZE 256}]}"},
      {base::Sprintf("%+v", two),
       "{Header:{Length:12 Type:SETTINGS Flags:0 Reserved: StreamID:0} "
       "Params:[{Identifier:MAX_CONCURRENT_STREAMS Value:100} "
       "{Identifier:INITIAL_WINDOW_SIZE Value:256}]}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace http2interop
