// Benchmarks of the frame codec: encoding what the unknown-frame check sends,
// and parsing a long stream of mixed frames. Heap allocations are counted by
// the replacement operator new of alloc_counter.cc and reported as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "bench/alloc_counter.h"
#include "net/bytestream.h"
#include "tools/http2_interop/frameheader.h"
#include "tools/http2_interop/frameio.h"
#include "tools/http2_interop/ping.h"
#include "tools/http2_interop/settings.h"
#include "tools/http2_interop/unknownframe.h"

namespace {

using http2interop::FrameHeader;
using http2interop::FrameType;
using http2interop::PingFrame;
using http2interop::SettingsFrame;
using http2interop::SettingsIdentifier;
using http2interop::SettingsParameter;
using http2interop::UnknownFrame;

constexpr std::string_view kPingData = "01234567";

// The frames the unknown-frame check writes after the preface: an empty
// SETTINGS, one empty frame of each type 10 to 255, and a PING.
constexpr int kFirstUndefinedType = 10;
constexpr int kProbeFrames = 256 - kFirstUndefinedType;
constexpr int kCheckFrames = 1 + kProbeFrames + 1;
static_assert(kProbeFrames == 246 && kCheckFrames == 248);
// 9 octets per frame, 8 of PING payload.
constexpr size_t kCheckOctets =
    kCheckFrames * http2interop::kFrameHeaderLen + http2interop::kPingPayloadLen;
static_assert(kCheckOctets == 2240);

// NullStream swallows writes, counting them. Reads find the stream ended.
class NullStream final : public net::ByteStream {
 public:
  base::Result<size_t> Read(std::span<uint8_t>) override { return {0, base::EndOfStream}; }
  base::Error Write(std::span<const uint8_t> data) override {
    ++writes;
    octets += data.size();
    return {};
  }
  base::Error Close() override { return {}; }
  base::Error SetDeadline(net::Clock::time_point) override { return {}; }

  size_t writes = 0;
  size_t octets = 0;
};

// SpanStream delivers a fixed buffer it does not own, as much as each read
// asks for, without allocating, then reports the end of the stream.
class SpanStream final : public net::ByteStream {
 public:
  explicit SpanStream(std::span<const uint8_t> input) : rest_(input) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {0, {}};
    if (rest_.empty()) return {0, base::EndOfStream};
    const size_t n = std::min(buf.size(), rest_.size());
    std::copy_n(rest_.begin(), n, buf.begin());
    rest_ = rest_.subspan(n);
    return {n, {}};
  }
  base::Error Write(std::span<const uint8_t>) override { return {}; }
  base::Error Close() override { return {}; }
  base::Error SetDeadline(net::Clock::time_point) override { return {}; }

 private:
  std::span<const uint8_t> rest_;
};

// Allocations of one pass over the check's frames, split by where they
// happen: building the records, and streamFrame per frame kind.
struct CheckAllocations {
  uint64_t build = 0;     // frame records and their payload vectors
  uint64_t settings = 0;  // streamFrame of the SETTINGS frame
  uint64_t probes = 0;    // streamFrame of all 246 probes together
  uint64_t ping = 0;      // streamFrame of the PING
  uint64_t encode() const { return settings + probes + ping; }
};

// streamCheckFrames sends the check's frames exactly as the check builds
// them (a fresh record per frame) and, when `allocs` is given, attributes
// the allocations. Returns false if any send failed.
bool streamCheckFrames(net::ByteStream& stream, CheckAllocations* allocs) {
  bool ok = true;
  {
    bench::AllocationScope build;
    SettingsFrame settings;
    if (allocs != nullptr) allocs->build += build.allocations();
    bench::AllocationScope encode;
    ok &= !streamFrame(stream, settings);
    if (allocs != nullptr) allocs->settings += encode.allocations();
  }
  for (int t = kFirstUndefinedType; t <= 255; ++t) {
    bench::AllocationScope build;
    UnknownFrame probe;
    probe.Header.Type = static_cast<FrameType>(t);
    if (allocs != nullptr) allocs->build += build.allocations();
    bench::AllocationScope encode;
    ok &= !streamFrame(stream, probe);
    if (allocs != nullptr) allocs->probes += encode.allocations();
  }
  {
    bench::AllocationScope build;
    PingFrame ping;
    ping.Data.assign(kPingData.begin(), kPingData.end());
    if (allocs != nullptr) allocs->build += build.allocations();
    bench::AllocationScope encode;
    ok &= !streamFrame(stream, ping);
    if (allocs != nullptr) allocs->ping += encode.allocations();
  }
  return ok;
}

// BM_EncodeUnknownFrameCheck: one iteration encodes and writes the 248
// frames of the unknown-frame check into a null stream.
void BM_EncodeUnknownFrameCheck(benchmark::State& state) {
  // One attributed pass first, outside the timing.
  CheckAllocations by_kind;
  {
    NullStream probe_stream;
    if (!streamCheckFrames(probe_stream, &by_kind) || probe_stream.writes != kCheckFrames ||
        probe_stream.octets != kCheckOctets) {
      state.SkipWithError("the check's frames did not encode as expected");
      return;
    }
  }

  NullStream stream;
  bench::AllocationScope timed;
  for (auto _ : state) {
    benchmark::DoNotOptimize(streamCheckFrames(stream, nullptr));
    benchmark::ClobberMemory();
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kCheckFrames);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kCheckOctets));
  // Everything the loop allocated (records and encoding), per check pass.
  state.counters["allocs_per_pass"] = static_cast<double>(timed.allocations()) / iterations;
  // streamFrame alone.
  state.counters["encode_allocs_per_pass"] = static_cast<double>(by_kind.encode());
  state.counters["encode_allocs_per_frame"] = static_cast<double>(by_kind.encode()) / kCheckFrames;
  state.counters["settings_allocs"] = static_cast<double>(by_kind.settings);
  state.counters["probe_allocs"] = static_cast<double>(by_kind.probes) / kProbeFrames;
  state.counters["ping_allocs"] = static_cast<double>(by_kind.ping);
  state.counters["build_allocs_per_pass"] = static_cast<double>(by_kind.build);
  state.counters["frames_per_pass"] = kCheckFrames;
}
BENCHMARK(BM_EncodeUnknownFrameCheck);

// BM_EncodeFramesWithPayload: the encoder's allocations per kind when the
// payload is not empty (a SETTINGS with 3 parameters, a PING, a 100-octet
// opaque frame), to check the one-buffer-per-payload-copy rule.
void BM_EncodeFramesWithPayload(benchmark::State& state) {
  SettingsFrame settings(FrameHeader{}, {{SettingsIdentifier::kMaxConcurrentStreams, 100},
                                         {SettingsIdentifier::kInitialWindowSize, 65535},
                                         {SettingsIdentifier::kMaxFrameSize, 16384}});
  PingFrame ping(FrameHeader{}, std::vector<uint8_t>(kPingData.begin(), kPingData.end()));
  FrameHeader opaque_header;
  opaque_header.Type = FrameType::kGoAway;
  UnknownFrame opaque(opaque_header, std::vector<uint8_t>(100, 0xab));

  NullStream stream;
  uint64_t settings_allocs = 0, ping_allocs = 0, opaque_allocs = 0;
  for (auto _ : state) {
    bench::AllocationScope a;
    benchmark::DoNotOptimize(streamFrame(stream, settings));
    settings_allocs += a.allocations();
    bench::AllocationScope b;
    benchmark::DoNotOptimize(streamFrame(stream, ping));
    ping_allocs += b.allocations();
    bench::AllocationScope c;
    benchmark::DoNotOptimize(streamFrame(stream, opaque));
    opaque_allocs += c.allocations();
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * 3);
  state.counters["settings3_allocs"] = static_cast<double>(settings_allocs) / iterations;
  state.counters["ping_allocs"] = static_cast<double>(ping_allocs) / iterations;
  state.counters["opaque100_allocs"] = static_cast<double>(opaque_allocs) / iterations;
}
BENCHMARK(BM_EncodeFramesWithPayload);

// The mixed stream: 10,000 frames from a fixed seed, so every run parses
// the same octets.
constexpr int kMixedFrames = 10000;

struct MixedStream {
  std::vector<uint8_t> octets;
  int settings = 0, pings = 0, opaque = 0;
};

void appendHeader(std::vector<uint8_t>& out, size_t length, uint8_t type, uint8_t flags,
                  uint32_t stream) {
  const uint8_t header[] = {static_cast<uint8_t>(length >> 16),
                            static_cast<uint8_t>(length >> 8),
                            static_cast<uint8_t>(length),
                            type,
                            flags,
                            static_cast<uint8_t>(stream >> 24),
                            static_cast<uint8_t>(stream >> 16),
                            static_cast<uint8_t>(stream >> 8),
                            static_cast<uint8_t>(stream)};
  out.insert(out.end(), std::begin(header), std::end(header));
}

const MixedStream& mixedStream() {
  static const MixedStream mixed = [] {
    MixedStream m;
    std::mt19937 rng(20240607);
    auto uniform = [&](uint32_t lo, uint32_t hi) {
      return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
    };
    // Opaque payload lengths: mostly small control frames, some medium
    // frames, a few of the 16384-octet default maximum.
    auto opaqueLength = [&]() -> size_t {
      const uint32_t pick = uniform(0, 99);
      if (pick < 70) return uniform(0, 64);
      if (pick < 95) return uniform(65, 2048);
      return 16384;
    };
    for (int i = 0; i < kMixedFrames; ++i) {
      const uint32_t kind = uniform(0, 3);
      if (kind == 0) {
        const uint32_t params = uniform(0, 6);
        appendHeader(m.octets, params * http2interop::kSettingsEntryLen, 4, 0, 0);
        for (uint32_t p = 0; p < params; ++p) {
          const uint32_t id = uniform(1, 6), value = uniform(0, 1u << 30);
          const uint8_t entry[] = {0,
                                   static_cast<uint8_t>(id),
                                   static_cast<uint8_t>(value >> 24),
                                   static_cast<uint8_t>(value >> 16),
                                   static_cast<uint8_t>(value >> 8),
                                   static_cast<uint8_t>(value)};
          m.octets.insert(m.octets.end(), std::begin(entry), std::end(entry));
        }
        ++m.settings;
      } else if (kind == 1) {
        appendHeader(m.octets, http2interop::kPingPayloadLen, 6, uniform(0, 1) ? 1 : 0, 0);
        m.octets.insert(m.octets.end(), kPingData.begin(), kPingData.end());
        ++m.pings;
      } else {
        // Any type but SETTINGS and PING: DATA, HEADERS, GOAWAY, ... and
        // the undefined codes.
        uint8_t type = 0;
        do {
          type = static_cast<uint8_t>(uniform(0, 255));
        } while (type == 4 || type == 6);
        const size_t length = opaqueLength();
        appendHeader(m.octets, length, type, 0, uniform(0, 1000));
        for (size_t b = 0; b < length; ++b) m.octets.push_back(static_cast<uint8_t>(b));
        ++m.opaque;
      }
    }
    return m;
  }();
  return mixed;
}

// BM_ParseMixedFrames: one iteration parses the whole 10,000-frame stream
// with parseFrame, dropping each frame as the checks do.
void BM_ParseMixedFrames(benchmark::State& state) {
  const MixedStream& mixed = mixedStream();
  {
    // Outside the timing: every frame parses and the stream ends cleanly.
    SpanStream stream(mixed.octets);
    int frames = 0;
    for (;;) {
      auto [frame, err] = http2interop::parseFrame(stream);
      if (err) {
        if (!err.Is(base::EndOfStream) || frames != kMixedFrames) {
          state.SkipWithError("the mixed stream did not parse");
          return;
        }
        break;
      }
      ++frames;
    }
  }

  bench::AllocationScope timed;
  for (auto _ : state) {
    SpanStream stream(mixed.octets);
    for (int i = 0; i < kMixedFrames; ++i) {
      auto [frame, err] = http2interop::parseFrame(stream);
      benchmark::DoNotOptimize(frame.get());
    }
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kMixedFrames);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(mixed.octets.size()));
  state.counters["allocs_per_frame"] =
      static_cast<double>(timed.allocations()) / iterations / kMixedFrames;
  state.counters["stream_octets"] = static_cast<double>(mixed.octets.size());
  state.counters["settings"] = mixed.settings;
  state.counters["pings"] = mixed.pings;
  state.counters["opaque"] = mixed.opaque;
}
BENCHMARK(BM_ParseMixedFrames)->Unit(benchmark::kMicrosecond);

// BM_ScanMixedFramesFloor: the same stream read as parseFrame reads it (an
// exact 9-octet header read, then an exact payload read) into one reused
// buffer, with no frame records: the floor parseFrame is compared with.
void BM_ScanMixedFramesFloor(benchmark::State& state) {
  const MixedStream& mixed = mixedStream();
  std::vector<uint8_t> payload(size_t{1} << 24);
  for (auto _ : state) {
    SpanStream stream(mixed.octets);
    for (int i = 0; i < kMixedFrames; ++i) {
      std::array<uint8_t, http2interop::kFrameHeaderLen> header;
      if (http2interop::readExactly(stream, header)) break;
      const size_t length = (size_t{header[0]} << 16) | (size_t{header[1]} << 8) | header[2];
      if (http2interop::readExactly(stream, {payload.data(), length})) break;
      benchmark::DoNotOptimize(payload.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kMixedFrames);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(mixed.octets.size()));
}
BENCHMARK(BM_ScanMixedFramesFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
