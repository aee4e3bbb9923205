/*
 * Checks whole frames on a stream: parseFrame reads a header and its payload and returns the
 * matching frame type, and streamFrame encodes a frame and sends it. Frames are compared through
 * their printed plus form, which covers the header and the payload in one string. Much of the code
 * is about position: parseFrame must stop exactly behind a frame, also when it refuses the
 * payload, so that the next read starts at the next frame. The last test joins both directions.
 */
#include "tools/http2_interop/frameio.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "codec_testing.h"
#include "net/memorystream.h"
#include "tools/http2_interop/ping.h"
#include "tools/http2_interop/settings.h"
#include "tools/http2_interop/unknownframe.h"

namespace http2interop {
namespace {

using codectest::Bytes;
using codectest::ChunkingName;
using codectest::kChunkings;

enum class Kind { kSettings, kPing, kUnknown };

// Finds the dynamic type by casts, since a frame's header alone does not tell which class was
// built. A null pointer fails the expectation and is then reported as kUnknown, without ending the
// test. The frame is only borrowed.
Kind KindOf(Frame* f) {
  if (dynamic_cast<SettingsFrame*>(f) != nullptr) return Kind::kSettings;
  if (dynamic_cast<PingFrame*>(f) != nullptr) return Kind::kPing;
  EXPECT_NE(dynamic_cast<UnknownFrame*>(f), nullptr);
  return Kind::kUnknown;
}

constexpr uint8_t kSettingsAck[] = {
    0x00, 0x00, 0x00,        // Length: 0
    0x04,                    // Type: SETTINGS
    0x01,                    // Flags: ACK
    0x00, 0x00, 0x00, 0x00,  // StreamID: 0
};

// Six octets are one entry, a 2-octet identifier and a 4-octet value. The frame breaks the
// protocol on purpose, as an acknowledgement with parameters and on a stream other than 0: parsing
// is expected to report such a frame and not to judge it. The top bit of 0x80 is R and does not
// count towards the stream, which is 3.
constexpr uint8_t kSettingsOnStream3[] = {
    0x00, 0x00, 0x06,        // Length: 6
    0x04,                    // Type: SETTINGS
    0x01,                    // Flags: ACK, with parameters all the same
    0x80, 0x00, 0x00, 0x03,  // R: set, StreamID: 3
    0x00, 0x05,              // Identifier: MAX_FRAME_SIZE
    0x00, 0x00, 0x40, 0x00,  // Value: 16384
};

constexpr uint8_t kPingAckWire[] = {
    0x00, 0x00, 0x08,                                // Length: 8
    0x06,                                            // Type: PING
    0x01,                                            // Flags: ACK
    0x00, 0x00, 0x00, 0x00,                          // StreamID: 0
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37,  // Data: "01234567"
};

constexpr uint8_t kWindowUpdate[] = {
    0x00, 0x00, 0x04,        // Length: 4
    0x08,                    // Type: WINDOW_UPDATE
    0x00,                    // Flags: none
    0x00, 0x00, 0x00, 0x00,  // StreamID: 0
    0x00, 0x00, 0xFF, 0xFF,  // Window size increment: 65535, left undecoded
};

constexpr uint8_t kData[] = {
    0x00, 0x00, 0x05,              // Length: 5
    0x00,                          // Type: DATA
    0x01,                          // Flags: END_STREAM
    0x00, 0x00, 0x00, 0x01,        // StreamID: 1
    0x68, 0x65, 0x6C, 0x6C, 0x6F,  // Data: "hello"
};

constexpr uint8_t kEmptyType10[] = {
    0x00, 0x00, 0x00,        // Length: 0
    0x0A,                    // Type: UNKNOWN(10)
    0x00,                    // Flags: none
    0x00, 0x00, 0x00, 0x00,  // StreamID: 0
};

constexpr uint8_t kType255[] = {
    0x00, 0x00, 0x01,        // Length: 1
    0xFF,                    // Type: UNKNOWN(255)
    0xFF,                    // Flags: all set
    0x7F, 0xFF, 0xFF, 0xFF,  // StreamID: 2147483647
    0x00,                    // Data
};

struct ParseCase {
  const char* name;
  std::span<const uint8_t> wire;
  // Checked apart from the text, because the printed form does not name the class: PING and an
  // opaque frame both show Header and Data.
  Kind kind;
  const char* want;  // %+v of the frame
};

const ParseCase kParseCases[] = {
    {"SETTINGS ack", kSettingsAck, Kind::kSettings,
     "&{Header:{Length:0 Type:SETTINGS Flags:1 Reserved: StreamID:0} Params:[]}"},
    {"SETTINGS ack with a parameter on stream 3", kSettingsOnStream3, Kind::kSettings,
     "&{Header:{Length:6 Type:SETTINGS Flags:1 Reserved:R StreamID:3} "
     "Params:[{Identifier:MAX_FRAME_SIZE Value:16384}]}"},
    {"PING ack", kPingAckWire, Kind::kPing,
     "&{Header:{Length:8 Type:PING Flags:1 Reserved: StreamID:0} "
     "Data:[48 49 50 51 52 53 54 55]}"},
    {"WINDOW_UPDATE stays opaque", kWindowUpdate, Kind::kUnknown,
     "&{Header:{Length:4 Type:WINDOW_UPDATE Flags:0 Reserved: StreamID:0} Data:[0 0 255 255]}"},
    {"DATA stays opaque", kData, Kind::kUnknown,
     "&{Header:{Length:5 Type:DATA Flags:1 Reserved: StreamID:1} Data:[104 101 108 108 111]}"},
    {"empty frame of type 10", kEmptyType10, Kind::kUnknown,
     "&{Header:{Length:0 Type:UNKNOWN(10) Flags:0 Reserved: StreamID:0} Data:[]}"},
    {"type 255", kType255, Kind::kUnknown,
     "&{Header:{Length:1 Type:UNKNOWN(255) Flags:255 Reserved: StreamID:2147483647} Data:[0]}"},
};

TEST(ParseFrameTest, DecodesEachKindUnderEveryChunking) {
  for (const ParseCase& c : kParseCases) {
    for (size_t max_read : kChunkings) {
      SCOPED_TRACE(std::string(c.name) + ", " + ChunkingName(max_read));
      // A trailing octet that a read-ahead would swallow.
      net::MemoryStream s(codectest::Concat({c.wire, Bytes{0xEE}}), max_read);
      auto [frame, err] = parseFrame(s);
      // Has to stop the test here, as the lines below use the frame.
      ASSERT_FALSE(err) << err.message();
      ASSERT_NE(frame, nullptr);
      EXPECT_EQ(KindOf(frame.get()), c.kind);
      // `frame` is an owning pointer and prints like a plain one, with a leading "&".
      EXPECT_EQ(base::FormatValue(frame, true), c.want);
      // One octet less than the stream holds; the added 0xEE must still be unread.
      EXPECT_EQ(s.consumed(), c.wire.size());
    }
  }
}

TEST(ParseFrameTest, EndOfStreamAtEveryPosition) {
  // A frame with a payload, and one without.
  for (std::span<const uint8_t> wire :
       {std::span<const uint8_t>(kPingAckWire), std::span<const uint8_t>(kSettingsAck)}) {
    // Includes the full length, so the same loop also shows that the last missing octet makes the
    // difference between an error and a frame.
    for (size_t cut = 0; cut <= wire.size(); ++cut) {
      for (size_t max_read : kChunkings) {
        SCOPED_TRACE(
            base::Sprintf("%d of %d octets, %s", cut, wire.size(), ChunkingName(max_read)));
        net::MemoryStream s(wire.first(cut), max_read);
        auto [frame, err] = parseFrame(s);
        // Must be tested before the cut at kFrameHeaderLen below: the SETTINGS frame has no
        // payload, so its nine octets are both a whole header and a whole frame, and there the
        // parse succeeds.
        if (cut == wire.size()) {
          EXPECT_FALSE(err) << err.message();
          EXPECT_NE(frame, nullptr);
          continue;
        }
        EXPECT_EQ(frame, nullptr);
        if (cut == 0 || cut == kFrameHeaderLen) {
          // Before the header, and right after a header that announces a
          // payload: a clean close.
          EXPECT_TRUE(err.Is(base::EndOfStream)) << err.message();
        } else {
          // For the PING frame these are the cuts 1 to 8, inside the header, and 10 to 16, inside
          // the payload.
          EXPECT_TRUE(err.Is(base::UnexpectedEndOfStream)) << err.message();
        }
      }
    }
  }
}

TEST(ParseFrameTest, OtherReadErrorsPassUnchanged) {
  base::Error timeout = base::Error::New("read tcp 127.0.0.1:1->127.0.0.1:2: i/o timeout");
  // Before the header, inside it, between header and payload, and three octets into the payload.
  for (size_t cut : {size_t{0}, size_t{5}, size_t{9}, size_t{12}}) {
    SCOPED_TRACE(cut);
    net::MemoryStream s{std::span(kPingAckWire).first(cut)};
    s.SetEnd(timeout);
    auto [frame, err] = parseFrame(s);
    EXPECT_TRUE(err.Is(timeout)) << err.message();
    EXPECT_EQ(frame, nullptr);
  }
}

TEST(ParseFrameTest, OpaqueFrameEndingInsideItsPayload) {
  // Announces three octets for a type without a decoder of its own. With none of them the result
  // is a clean end, with one it is an unexpected end, just as for the types that are decoded.
  const Bytes header = {0x00, 0x00, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00};
  net::MemoryStream bare(header);
  EXPECT_TRUE(parseFrame(bare).err.Is(base::EndOfStream));
  net::MemoryStream one(codectest::Concat({header, Bytes{0x01}}));
  EXPECT_TRUE(parseFrame(one).err.Is(base::UnexpectedEndOfStream));
}

TEST(ParseFrameTest, LargestAnnouncedLengthOnAShortStreamIsAnError) {
  // Announces 16777215 octets, while at most 1000 follow. The announced length alone must not
  // produce a frame: the missing octets have to surface as an error.
  const Bytes header = {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  for (size_t payload : {size_t{0}, size_t{1000}}) {
    SCOPED_TRACE(payload);
    net::MemoryStream s(codectest::Concat({header, Bytes(payload, 0x42)}));
    auto [frame, err] = parseFrame(s);
    EXPECT_TRUE(err.Is(payload == 0 ? base::EndOfStream : base::UnexpectedEndOfStream))
        << err.message();
    EXPECT_EQ(frame, nullptr);
  }
}

TEST(ParseFrameTest, LargestFrameIsReadWhole) {
  Bytes wire = {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  // Makes the wire 9 + 16777215 octets long; resize keeps the header and fills the rest with 0x42.
  wire.resize(kFrameHeaderLen + static_cast<size_t>(kMaxFrameLength), 0x42);
  // At most 65536 octets per read, so the payload arrives in more than 200 pieces that have to be
  // joined.
  net::MemoryStream s(wire, 1 << 16);
  auto [frame, err] = parseFrame(s);
  ASSERT_FALSE(err) << err.message();
  auto* opaque = dynamic_cast<UnknownFrame*>(frame.get());
  ASSERT_NE(opaque, nullptr);
  EXPECT_EQ(opaque->Data.size(), static_cast<size_t>(kMaxFrameLength));
  EXPECT_EQ(s.remaining(), 0u);
}

TEST(ParseFrameTest, RefusedPayloadLeavesTheStreamAtTheNextFrame) {
  // PING wants exactly 8 octets and SETTINGS a multiple of 6, so 7 is wrong for both while the
  // framing itself stays intact.
  const Bytes ping7 = {
      0x00, 0x00, 0x07,                          // Length: 7
      0x06,                                      // Type: PING
      0x00,                                      // Flags: none
      0x00, 0x00, 0x00, 0x00,                    // StreamID: 0
      0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36,  // Data: 7 octets
  };
  const Bytes settings7 = {
      0x00, 0x00, 0x07,                          // Length: 7
      0x04,                                      // Type: SETTINGS
      0x00,                                      // Flags: none
      0x00, 0x00, 0x00, 0x00,                    // StreamID: 0
      0x00, 0x03, 0x00, 0x00, 0x00, 0x64, 0x00,  // one entry and one octet
  };
  for (size_t max_read : kChunkings) {
    SCOPED_TRACE(ChunkingName(max_read));
    net::MemoryStream s(codectest::Concat({ping7, settings7, kPingAckWire}), max_read);
    auto first = parseFrame(s);
    EXPECT_EQ(first.err.message(), "Invalid Payload length 7");
    EXPECT_EQ(first.value, nullptr);
    // All 16 octets are gone although the frame was refused: the payload is read before its length
    // is judged. If it stayed behind, the next parse would take 0x30, 0x31, 0x32 for a length.
    EXPECT_EQ(s.consumed(), ping7.size());
    auto second = parseFrame(s);
    EXPECT_EQ(second.err.message(), "Invalid Payload length 7");
    auto third = parseFrame(s);
    ASSERT_FALSE(third.err) << third.err.message();
    // Reached only if both refused frames were consumed to their last octet.
    EXPECT_EQ(KindOf(third.value.get()), Kind::kPing);
  }
}

TEST(ParseFrameTest, BackToBackFramesThenClose) {
  for (size_t max_read : kChunkings) {
    SCOPED_TRACE(ChunkingName(max_read));
    net::MemoryStream s(codectest::Concat({kWindowUpdate, kPingAckWire}), max_read);
    auto first = parseFrame(s);
    ASSERT_FALSE(first.err);
    EXPECT_EQ(first.value->GetHeader().Type, FrameType::kWindowUpdate);
    auto second = parseFrame(s);
    ASSERT_FALSE(second.err);
    EXPECT_EQ(second.value->GetHeader().Type, FrameType::kPing);
    auto third = parseFrame(s);
    // A close right behind a whole frame is the normal end of a connection and not a broken frame.
    EXPECT_TRUE(third.err.Is(base::EndOfStream)) << third.err.message();
    EXPECT_EQ(third.value, nullptr);
  }
}

TEST(ParseFrameTest, MixesWithRawReads) {
  net::MemoryStream s(codectest::Concat({kEmptyType10, Bytes{0xAB, 0xCD}, kSettingsAck}));
  ASSERT_FALSE(parseFrame(s).err);
  std::array<uint8_t, 2> raw{};
  // Reads the two loose octets straight from the stream. This works only because parseFrame keeps
  // no buffer of its own between calls.
  ASSERT_FALSE(readExactly(s, raw));
  EXPECT_EQ(raw, (std::array<uint8_t, 2>{0xAB, 0xCD}));
  auto [frame, err] = parseFrame(s);
  ASSERT_FALSE(err);
  EXPECT_EQ(KindOf(frame.get()), Kind::kSettings);
}

TEST(StreamFrameTest, OneWriteOfTheWholeFrame) {
  struct Case {
    const char* name;
    std::unique_ptr<Frame> frame;
    Bytes want;
  };
  // The headers given here are incomplete: SETTINGS is built with type DATA and WINDOW_UPDATE with
  // length 0. The wanted octets show type 4 and length 4, so encoding fills in what the class and
  // the payload determine, while the stream is kept.
  Case cases[] = {
      {"empty SETTINGS on stream 1",
       std::make_unique<SettingsFrame>(FrameHeader{0, FrameType::kData, 0, Reserved::kClear, 1}),
       {0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x01}},
      {"PING", std::make_unique<PingFrame>(FrameHeader{}, codectest::Text("01234567")),
       codectest::Concat({Bytes{0x00, 0x00, 0x08, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00},
                          codectest::Text("01234567")})},
      {"opaque WINDOW_UPDATE",
       std::make_unique<UnknownFrame>(
           FrameHeader{0, FrameType::kWindowUpdate, 0, Reserved::kClear, 0},
           Bytes{0x00, 0x00, 0xFF, 0xFF}),
       Bytes(std::begin(kWindowUpdate), std::end(kWindowUpdate))},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::MemoryStream s;
    EXPECT_FALSE(streamFrame(s, *c.frame));
    // Stops the test if nothing was written, as the next line reads the first entry.
    ASSERT_EQ(s.write_calls(), 1u);
    EXPECT_EQ(s.writes()[0], c.want);
  }
}

TEST(StreamFrameTest, EncodingFailureWritesNothing) {
  net::MemoryStream s;
  PingFrame ping(FrameHeader{}, codectest::Text("0123456"));
  EXPECT_EQ(streamFrame(s, ping).message(), "Invalid Payload length 7");
  // An opaque frame accepts any payload, so here the refusal has to come from the header's range
  // check.
  UnknownFrame bad_stream({0, FrameType{10}, 0, Reserved::kClear, -1});
  EXPECT_EQ(streamFrame(s, bad_stream).message(), "Invalid Stream ID: -1");
  // Both frames share one stream, so this covers both failures: encoding is finished before the
  // first octet is sent.
  EXPECT_EQ(s.write_calls(), 0u);
}

TEST(StreamFrameTest, WriteFailurePassesUnchangedAndKeepsHeaderUpdates) {
  base::Error broken = base::Error::New("write tcp 127.0.0.1:1->127.0.0.1:2: broken pipe");
  net::MemoryStream s;
  // Index 0 makes the very first write fail.
  s.FailWritesFrom(0, broken);
  PingFrame ping(FrameHeader{}, codectest::Text("01234567"));
  EXPECT_TRUE(streamFrame(s, ping).Is(broken));
  EXPECT_EQ(s.write_calls(), 1u);
  // The frame was built from a default header, yet the text shows length 8 and type PING. Encoding
  // updated the header in the frame itself, and the failed write did not undo that, so a message
  // about the failure describes the frame as it was to be sent.
  EXPECT_EQ(base::SprintValues("Unable to stream frame", &ping),
            "Unable to stream frame &{{8 PING 0  0} [48 49 50 51 52 53 54 55]}");
}

TEST(FrameIoTest, RoundTripUnderEveryChunking) {
  SettingsFrame settings({0, FrameType::kData, 0, Reserved::kClear, 0},
                         {{SettingsIdentifier::kInitialWindowSize, 65535}});
  PingFrame ping({0, FrameType::kData, kPingAck, Reserved::kClear, 0}, codectest::Text("abcdefgh"));
  UnknownFrame goaway({0, FrameType::kGoAway, 0, Reserved::kClear, 0},
                      {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01});
  UnknownFrame empty({0, FrameType{123}, 0x42, Reserved::kClear, 7});
  // Plain pointers to the locals above, which own the frames and outlive both loops.
  Frame* sent[] = {&settings, &ping, &goaway, &empty};

  net::MemoryStream out;
  // Has to run before the comparison below: it also completes the headers, for example turning the
  // length 0 and type DATA given to `ping` into 8 and PING. Without that step the parsed frames
  // would not match.
  for (Frame* f : sent) ASSERT_FALSE(streamFrame(out, *f));
  ASSERT_EQ(out.writes().size(), std::size(sent)) << "one write per frame";

  for (size_t max_read : kChunkings) {
    SCOPED_TRACE(ChunkingName(max_read));
    // Reads back everything written above as one run of octets, from the start for each chunking.
    net::MemoryStream in(out.written(), max_read);
    for (Frame* want : sent) {
      auto [got, err] = parseFrame(in);
      ASSERT_FALSE(err) << err.message();
      // Compares as text, because the parsed frame and the sent one are separate objects behind
      // different pointer types. The plus form shows each header field and the payload.
      EXPECT_EQ(base::FormatValue(got, true), base::FormatValue(want, true));
    }
    EXPECT_TRUE(parseFrame(in).err.Is(base::EndOfStream));
  }
}

}  // namespace
}  // namespace http2interop
