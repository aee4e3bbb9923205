// Frame parsing: parseFrame again and again over an in-memory stream that
// delivers the input in pieces whose sizes the input itself chooses.
//
// Input layout:
//   octet 0      bits 0-2: number of chunk sizes that follow, minus one
//                bits 3-4: how the stream ends (clean end, or a timeout
//                Error; either after the last octets or with them)
//   next 1..8    chunk sizes, each octet + 1; used in turn, round and round
//   the rest     the octets a server sent
//
// Properties checked for every frame read:
//  - a frame comes back exactly when no Error does, of the kind its type
//    code selects, and took exactly 9 + Length octets;
//  - re-encoding it gives back the octets read (the R bit cleared);
//  - an end Error is reported where the frame contract says: EndOfStream
//    only at a frame boundary or after a whole header, UnexpectedEndOfStream
//    only inside a frame;
//  - a payload that its kind refuses was consumed whole, so reading goes on
//    at the next frame.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "fuzz/fuzz_check.h"
#include "net/memorystream.h"
#include "tools/http2_interop/frameheader.h"
#include "tools/http2_interop/frameio.h"
#include "tools/http2_interop/ping.h"
#include "tools/http2_interop/settings.h"
#include "tools/http2_interop/unknownframe.h"

namespace {

using http2interop::FrameType;
using http2interop::kFrameHeaderLen;

const base::Error& TimeoutEnd() {
  static const base::Error err = base::Error::New("read: i/o timeout (fuzz end)");
  return err;
}

bool KindMatches(http2interop::Frame& frame) {
  switch (frame.GetHeader().Type) {
    case FrameType::kSettings:
      return dynamic_cast<http2interop::SettingsFrame*>(&frame) != nullptr;
    case FrameType::kPing:
      return dynamic_cast<http2interop::PingFrame*>(&frame) != nullptr;
    default:
      return dynamic_cast<http2interop::UnknownFrame*>(&frame) != nullptr;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in({data, size});
  const uint8_t control = in.Byte();
  const size_t size_count = (control & 0x07) + 1;
  const unsigned end_mode = (control >> 3) & 0x03;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < size_count; ++i) sizes.push_back(size_t{in.Byte()} + 1);
  const std::span<const uint8_t> wire = in.Rest();

  net::MemoryStream stream;
  for (size_t pos = 0, i = 0; pos < wire.size(); ++i) {
    const size_t n = std::min(sizes[i % sizes.size()], wire.size() - pos);
    stream.AddInput(wire.subspan(pos, n));
    pos += n;
  }
  const base::Error end = end_mode & 1 ? TimeoutEnd() : base::EndOfStream;
  stream.SetEnd(end, (end_mode & 2) != 0);

  for (;;) {
    const size_t before = stream.consumed();
    auto [frame, err] = http2interop::parseFrame(stream);
    const size_t taken = stream.consumed() - before;

    if (!err) {
      FUZZ_CHECK(frame != nullptr, "no frame and no Error");
      http2interop::FrameHeader& header = frame->GetHeader();
      FUZZ_CHECK(KindMatches(*frame), "wrong kind for type %u", static_cast<unsigned>(header.Type));
      FUZZ_CHECK(
          header.Length >= 0 && taken == kFrameHeaderLen + static_cast<size_t>(header.Length),
          "took %zu octets for Length %lld", taken, static_cast<long long>(header.Length));
      // The text forms must render whatever arrived.
      (void)base::FormatValue(frame);
      (void)base::FormatValue(frame, /*plus=*/true);

      auto [octets, marshal_err] = frame->MarshalBinary();
      FUZZ_CHECK(!marshal_err, "re-encoding failed: %s", marshal_err.message().c_str());
      std::vector<uint8_t> expected(wire.begin() + static_cast<ptrdiff_t>(before),
                                    wire.begin() + static_cast<ptrdiff_t>(before + taken));
      expected[5] &= 0x7F;  // the R bit is never sent
      FUZZ_CHECK(octets == expected, "re-encoding differs from the %zu octets read", taken);
      continue;
    }

    FUZZ_CHECK(frame == nullptr, "a frame together with an Error");
    if (err.Is(base::EndOfStream) || err.Is(TimeoutEnd())) {
      FUZZ_CHECK(stream.remaining() == 0, "end Error with %zu octets left", stream.remaining());
      if (err.Is(base::EndOfStream)) {
        FUZZ_CHECK(taken == 0 || taken == kFrameHeaderLen, "EndOfStream after %zu octets", taken);
      }
      break;
    }
    if (err.Is(base::UnexpectedEndOfStream)) {
      FUZZ_CHECK(stream.remaining() == 0, "unexpected EOF with %zu octets left",
                 stream.remaining());
      FUZZ_CHECK(taken > 0 && taken != kFrameHeaderLen, "unexpected EOF after %zu octets", taken);
      break;
    }
    // A payload its kind refused: consumed whole, the stream stays at the
    // next frame boundary.
    FUZZ_CHECK(taken >= kFrameHeaderLen, "decoding Error after only %zu octets", taken);
    const std::span<const uint8_t> head = wire.subspan(before, kFrameHeaderLen);
    const size_t length = (size_t{head[0]} << 16) | (size_t{head[1]} << 8) | head[2];
    FUZZ_CHECK(taken == kFrameHeaderLen + length, "decoding Error after %zu octets, Length %zu",
               taken, length);
  }
  return 0;
}
