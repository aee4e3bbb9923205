/*
 * Pins down how a PING frame is encoded, decoded and printed, and what state a failure leaves
 * behind. Encoding cases start from a header and Data, then compare the wire octets and the header
 * fields that MarshalBinary rewrites. Decoding is tested both from a complete buffer and from a
 * memory stream that delivers the payload in differently sized pieces. Failure cases of decoding
 * preload Data with a sentinel, so a partial update would show up.
 */
#include "tools/http2_interop/ping.h"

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

const Bytes kData = codectest::Text("01234567");
// Eight octets like kData, so a frame that wrongly kept or replaced its Data differs in content
// and not merely in size.
const Bytes kSentinel = codectest::Text("sentinel");

// The PING the probe sends.
constexpr uint8_t kPingWire[] = {
    0x00, 0x00, 0x08,                                // Length: 8
    0x06,                                            // Type: PING
    0x00,                                            // Flags: none
    0x00, 0x00, 0x00, 0x00,                          // StreamID: 0
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37,  // Data: "01234567"
};

// The length is a free parameter because many cases need a header that disagrees with the payload
// or with the fixed size of 8.
FrameHeader PingHeader(int64_t length, uint8_t flags = 0) {
  return {length, FrameType::kPing, flags, Reserved::kClear, 0};
}

TEST(PingFrameTest, MarshalBinary) {
  struct Case {
    const char* name;
    FrameHeader header;
    // In the second case length 3 and SETTINGS become 8 and PING, while flag 1 and stream 9
    // survive. The set reserved bit is not encoded: the stream octets are 00 00 00 09.
    Bytes want;
  } cases[] = {
      {"all-zero header", {}, Bytes(std::begin(kPingWire), std::end(kPingWire))},
      {"type and length overwritten; flags and stream kept",
       {3, FrameType::kSettings, kPingAck, Reserved::kSet, 9},
       codectest::Concat({Bytes{0x00, 0x00, 0x08, 0x06, 0x01, 0x00, 0x00, 0x00, 0x09}, kData})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PingFrame f(c.header, kData);
    auto [out, err] = f.MarshalBinary();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(out.capacity(), out.size()) << "payload appended without reallocating";
    // The output must own its octets, so later changes to it cannot reach the frame's Data.
    EXPECT_FALSE(Overlaps(out, f.Data));
    EXPECT_EQ(f.Header.Length, 8);
    EXPECT_EQ(f.Header.Type, FrameType::kPing);
    EXPECT_EQ(f.Data, kData);
  }
}

TEST(PingFrameTest, MarshalBinaryRefusesOtherDataSizes) {
  const FrameHeader before{3, FrameType::kData, 0, Reserved::kClear, 0};
  // Empty, one below and one above the required 8 octets.
  for (size_t size : {size_t{0}, size_t{7}, size_t{9}}) {
    SCOPED_TRACE(size);
    PingFrame f(before, Bytes(size, 0x30));
    auto [out, err] = f.MarshalBinary();
    EXPECT_EQ(err.message(), base::Sprintf("Invalid Payload length %d", size));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(f.Header, before) << "the header is not touched";

    // Encoding the payload alone refuses the same sizes with the same text.
    auto [payload, perr] = f.MarshalPayload();
    EXPECT_EQ(perr.message(), err.message());
    EXPECT_TRUE(payload.empty());
  }
}

TEST(PingFrameTest, MarshalBinaryHeaderFailureKeepsUpdates) {
  // The data size is valid here, so the failure comes from the header, after length and type were
  // already set. A wrong data size, by contrast, leaves the header as it was.
  PingFrame f({0, FrameType::kData, 0, Reserved::kClear, -1}, kData);
  auto [out, err] = f.MarshalBinary();
  EXPECT_EQ(err.message(), "Invalid Stream ID: -1");
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(f.Header.Length, 8);
  EXPECT_EQ(f.Header.Type, FrameType::kPing);
}

TEST(PingFrameTest, UnmarshalPayload) {
  struct Case {
    const char* name;
    // Set apart from the buffer size to reach two different refusals: 8 against 7 octets is a
    // mismatch and names both numbers, while 7 against 7 agrees but is still not 8.
    int64_t length;
    Bytes payload;
    std::string want_err;  // empty: success, Data then equals payload
  } cases[] = {
      {"eight octets", 8, kData, ""},
      {"length differs from buffer", 8, Bytes(7, 1), "Invalid Payload length 8 != 7"},
      {"empty", 0, {}, "Invalid Payload length 0"},
      {"seven", 7, Bytes(7, 1), "Invalid Payload length 7"},
      {"nine", 9, Bytes(9, 1), "Invalid Payload length 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PingFrame f(PingHeader(c.length), kSentinel);
    base::Error err = f.UnmarshalPayload(c.payload);
    EXPECT_EQ(err ? err.message() : "", c.want_err);
    EXPECT_EQ(f.Data, c.want_err.empty() ? c.payload : kSentinel);
  }
}

TEST(PingFrameTest, DecodedDataIsACopy) {
  Bytes buf = kData;
  PingFrame f(PingHeader(8));
  ASSERT_FALSE(f.UnmarshalPayload(buf));
  EXPECT_FALSE(Overlaps(f.Data, buf));
  // Overwrites the eight octets in place, so a Data that merely referred to buf would now read as
  // zeros.
  buf.assign(8, 0);
  EXPECT_EQ(f.Data, kData) << "changing the buffer afterwards does not reach the frame";
}

TEST(PingFrameTest, ParsePayloadReceivedUnderEveryChunking) {
  // Stream, flags and R bit are not judged.
  const FrameHeader headers[] = {
      PingHeader(8, kPingAck),
      {8, FrameType::kPing, 0xFF, Reserved::kSet, 1},
  };
  for (const FrameHeader& h : headers) {
    for (size_t max_read : kChunkings) {
      SCOPED_TRACE(base::FormatValue(h) + ", " + ChunkingName(max_read));
      // The extra octet stands for whatever follows the frame. It must remain unread, or the next
      // frame would be parsed from the wrong position.
      net::MemoryStream s(codectest::Concat({kData, Bytes{0xEE}}), max_read);
      PingFrame f(h);
      EXPECT_FALSE(f.ParsePayload(s));
      EXPECT_EQ(f.Data, kData);
      EXPECT_EQ(f.Header, h);
      EXPECT_EQ(s.remaining(), 1u);
    }
  }
}

TEST(PingFrameTest, ParsePayloadOfWrongLengthConsumesItFirst) {
  struct Case {
    int64_t length;
    // A wrong length is refused only after that many octets are consumed, which leaves the stream
    // at the end of the payload: length 9 takes 9 of the 16 octets.
    size_t want_consumed;
  } cases[] = {{0, 0}, {7, 7}, {9, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    net::MemoryStream s(Bytes(16, 0x41));
    PingFrame f(PingHeader(c.length), kSentinel);
    base::Error err = f.ParsePayload(s);
    EXPECT_EQ(err.message(), base::Sprintf("Invalid Payload length %d", c.length));
    EXPECT_EQ(s.consumed(), c.want_consumed);
    EXPECT_EQ(f.Data, kSentinel);
    if (c.length == 0) {
      // Zero consumed octets could also follow from an empty read, so the call count is checked
      // too.
      EXPECT_EQ(s.read_calls(), 0u);
    }
  }
}

TEST(PingFrameTest, ParsePayloadPassesReadErrorsUnchanged) {
  base::Error timeout = base::Error::New("i/o timeout");
  struct Case {
    const char* name;
    Bytes input;
    base::Error end;
    // An end before the first payload octet stays EndOfStream; after 3 of 8 octets it becomes
    // UnexpectedEndOfStream. Other errors keep their identity even after a partial read.
    base::Error want;
  } cases[] = {
      {"end before the payload", {}, base::EndOfStream, base::EndOfStream},
      {"end inside the payload",
       {0x30, 0x31, 0x32},
       base::EndOfStream,
       base::UnexpectedEndOfStream},
      {"timeout inside the payload", {0x30}, timeout, timeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::MemoryStream s(c.input);
    s.SetEnd(c.end);
    PingFrame f(PingHeader(8), kSentinel);
    base::Error err = f.ParsePayload(s);
    EXPECT_TRUE(err.Is(c.want)) << err.message();
    EXPECT_EQ(f.Data, kSentinel);
  }
}

TEST(PingFrameTest, TextForms) {
  PingFrame ack(PingHeader(8, kPingAck), kData);
  PingFrame sent(FrameHeader{}, kData);
  // Encoding fills in length 8 and type PING, which the text below relies on.
  ASSERT_FALSE(sent.MarshalBinary().err);
  // Formatting through a base pointer must still print the concrete frame, with a leading
  // ampersand.
  Frame* as_frame = &sent;
  // The double space is where a clear reserved bit prints as nothing.
  EXPECT_EQ(base::FormatValue(ack), "{{8 PING 1  0} [48 49 50 51 52 53 54 55]}");
  EXPECT_EQ(base::Sprintf("Bad ping %+v", ack),
            "Bad ping {Header:{Length:8 Type:PING Flags:1 Reserved: StreamID:0} "
            "Data:[48 49 50 51 52 53 54 55]}");
  EXPECT_EQ(base::SprintValues("Unable to stream frame", as_frame),
            "Unable to stream frame &{{8 PING 0  0} [48 49 50 51 52 53 54 55]}");
}

}  // namespace
}  // namespace http2interop
