// The recorder on its own: JSON escaping, hex with hidden octets, finding
// the secrets in TLS records, and the file's events and connection spans.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/trace/json.h"
#include "trace/tlsmask.h"
#include "trace/trace.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tracetest::Json;
using tracetest::ParseJson;

// A failed parse is a non-fatal failure that also prints the text. The caller then gets a null
// Json, on which Get finds nothing.
Json MustParse(const std::string& text) {
  std::string error;
  std::optional<Json> v = ParseJson(text, &error);
  EXPECT_TRUE(v.has_value()) << error << "\n" << text;
  return v.value_or(Json{});
}

// An octet that is not part of valid UTF-8 becomes four visible characters. The backslash is
// itself escaped in the literal, so 0xff is written with two backslashes and a strict reader
// decodes it to a backslash followed by xff.
TEST(JsonString, EscapesWhatJsonRequiresAndOctetsThatAreNotUtf8) {
  struct Case {
    const char* label;
    std::string in;
    std::string out;  // the literal, quotes included
  };
  // The control octets are given with an explicit length of 4, since a plain C string would end at
  // the leading NUL. Each valid multi-octet case has malformed counterparts: cut short, overlong,
  // surrogate or out of range.
  const Case cases[] = {
      {"plain", "tcp read", R"("tcp read")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control octets", std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")"},
      {"two-octet UTF-8 passes", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"three-octet UTF-8 passes", "\xe2\x82\xac", "\"\xe2\x82\xac\""},
      {"four-octet UTF-8 passes", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"an octet that starts nothing", "a\xff", R"("a\\xff")"},
      {"a lone continuation octet", "\x80z", R"("\\x80z")"},
      {"a sequence cut short at the end", "\xc3", R"("\\xc3")"},
      {"a sequence cut short by ASCII", "\xe2\x82z", R"("\\xe2\\x82z")"},
      {"an overlong form", "\xc0\xaf", R"("\\xc0\\xaf")"},
      {"a surrogate", "\xed\xa0\x80", R"("\\xed\\xa0\\x80")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\\xf4\\x90\\x80\\x80")"},
      {"valid after invalid", "\xff\xc3\xa9", "\"\\\\xff\xc3\xa9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(trace::JsonString(c.in), c.out);
  }
}

// Every pair of octets, whatever it is, comes out as a JSON string that a
// strict reader accepts and decodes back to the input where the input was
// UTF-8.
TEST(JsonString, EveryTwoOctetInputIsValidJson) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      // The brace list fixes the length at two, so a NUL octet stays in the input.
      const std::string in = {static_cast<char>(a), static_cast<char>(b)};
      const std::string literal = trace::JsonString(in);
      std::string error;
      std::optional<Json> v = ParseJson(literal, &error);
      // Fatal, so a broken escaper stops at the first bad pair and does not report up to 65536 of
      // them.
      ASSERT_TRUE(v.has_value()) << a << " " << b << ": " << error;
      const bool ascii = a < 0x80 && b < 0x80;
      // A two-octet sequence is 110xxxxx 10xxxxxx. 0xC0 and 0xC1 are left out because they could
      // only encode values below 0x80, which is overlong. So C3 A9 passes, while C0 AF has the
      // right bit pattern but fails the 0xC2 bound.
      const bool utf8_pair = (a & 0xE0) == 0xC0 && a >= 0xC2 && (b & 0xC0) == 0x80;
      if (ascii || utf8_pair) {
        ASSERT_EQ(v->text, in) << a << " " << b;
      } else {
        // At least one of the two octets is invalid here, so its visible escape must appear in the
        // decoded text. The rest of the text is not pinned, as the other octet may be plain ASCII.
        ASSERT_NE(v->text.find("\\x"), std::string::npos) << a << " " << b;
      }
    }
  }
}

// The cap counts octets, not digits: 3 gives six digits. A set flag replaces both digits of its
// octet with xx, and octets past the end of the flags show clear.
TEST(Hex, CapsAndHides) {
  const Bytes data = {0x16, 0x03, 0x03, 0xab, 0xcd};
  EXPECT_EQ(trace::Hex(data, 64), "160303abcd");
  EXPECT_EQ(trace::Hex(data, 3), "160303");
  EXPECT_EQ(trace::Hex(data, 64, {false, false, false, true, true}), "160303xxxx");
  EXPECT_EQ(trace::Hex(data, 64, {true}), "xx0303abcd");  // flags may be shorter
  EXPECT_EQ(trace::Hex({}, 64), "");
}

// Record and message builders for the mask's cases.
Bytes Record(uint8_t type, const Bytes& body) {
  // The five-octet TLS record header: type, version, then the body length with its high octet
  // first. A 70-octet body gives 00 46. Bodies must stay below 65536, or the length wraps.
  Bytes r = {type, 0x03, 0x03, static_cast<uint8_t>(body.size() >> 8),
             static_cast<uint8_t>(body.size())};
  r.insert(r.end(), body.begin(), body.end());
  return r;
}
Bytes Message(uint8_t type, const Bytes& body) {
  // A handshake header has a three-octet length. The top octet is fixed at zero, so this too holds
  // only for bodies below 65536.
  Bytes m = {type, 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Parentheses pick the constructor that takes a count and a value; braces would pick the one that
// takes a list of elements.
Bytes Filled(size_t n, uint8_t v) { return Bytes(n, v); }

// Expected flags: `plain` clear, `secret` set, ... in turn.
std::vector<bool> Flags(std::initializer_list<std::pair<size_t, bool>> runs) {
  std::vector<bool> out;
  // Each run adds n copies of its flag, so {9, false}, {66, true} gives 75 flags, one per octet of
  // a record holding a 66-octet message.
  for (const auto& [n, set] : runs) out.insert(out.end(), n, set);
  return out;
}

// hidden holds one flag for each octet of stream, record and message headers included.
struct MaskCase {
  const char* label;
  Bytes stream;
  std::vector<bool> hidden;
};

// Shared by the whole-stream test and the chunked one, so a new case is checked both ways. In the
// expected runs, 5 is a record header and 4 a message header.
std::vector<MaskCase> MaskCases() {
  const Bytes hello = Message(1, Filled(40, 0x11));
  const Bytes cke = Message(trace::kClientKeyExchange, Filled(66, 0x5e));
  // This is 14 octets with its header. Cutting it after 7 leaves 3 body octets in the first record
  // and 7 in the second, with a clear record header between them.
  const Bytes ticket = Message(trace::kNewSessionTicket, Filled(10, 0x7a));
  // An empty body makes this message just its four-octet header, so the message after it starts at
  // once.
  const Bytes done = Message(14, {});
  // Six octets in all. In TLS 1.2 the records after it are encrypted and cannot be read as
  // messages, so the same key exchange that is hidden before it is expected clear after it.
  const Bytes ccs = Record(20, {1});
  return {
      {"a client hello shows whole", Record(22, hello), Flags({{5 + 44, false}})},
      {"the key exchange body is hidden, headers are not", Record(22, cke),
       Flags({{5 + 4, false}, {66, true}})},
      {"a ticket split across records, behind another message",
       Concat({Record(22, Concat({done, Bytes(ticket.begin(), ticket.begin() + 7)})),
               Record(22, Bytes(ticket.begin() + 7, ticket.end()))}),
       Flags({{5 + 4 + 4, false}, {3, true}, {5, false}, {7, true}})},
      {"after ChangeCipherSpec nothing is parsed or hidden",
       Concat({Record(22, cke), ccs, Record(22, cke)}),
       Flags({{9, false}, {66, true}, {6, false}, {5 + 70, false}})},
      {"alerts and application data show whole",
       Concat({Record(21, {2, 40}), Record(23, Filled(20, 0x99))}), Flags({{7 + 25, false}})},
      {"an empty record and an empty message change nothing",
       Concat({Record(22, {}), Record(22, done), Record(22, cke)}),
       Flags({{5 + 9 + 9, false}, {66, true}})},
      {"octets that are not TLS", Bytes{'P', 'R', 'I', ' ', '*', ' ', 'H', 'T', 'T', 'P'},
       Flags({{10, false}})},
  };
}

TEST(TlsMask, HidesKeyExchangeAndTicketBodies) {
  for (const MaskCase& c : MaskCases()) {
    SCOPED_TRACE(c.label);
    // Catches a miscounted run in the case table before it can look like a fault of the mask.
    ASSERT_EQ(c.hidden.size(), c.stream.size());
    // A mask carries its place in the stream from call to call, so each case needs a new one.
    trace::TlsMask mask;
    EXPECT_EQ(mask.Scan(c.stream, c.stream.size()), c.hidden);
  }
}

// However the octets arrive, the flags are the same, and a limit cuts only
// the flags, not the following.
TEST(TlsMask, SameFlagsUnderEveryChunking) {
  for (const MaskCase& c : MaskCases()) {
    // Size 1 splits every header, 5 is exactly a record header, and 64 takes the shorter streams
    // in one call.
    for (size_t chunk : {1, 2, 3, 5, 7, 64}) {
      SCOPED_TRACE(std::string(c.label) + ", chunks of " + std::to_string(chunk));
      // Made outside the chunk loop, because a message begun in one chunk must still be hidden in
      // the next.
      trace::TlsMask mask;
      std::vector<bool> got;
      for (size_t at = 0; at < c.stream.size(); at += chunk) {
        const size_t n = std::min(chunk, c.stream.size() - at);
        const std::vector<bool> part =
            mask.Scan(std::span<const uint8_t>(c.stream).subspan(at, n), n);
        got.insert(got.end(), part.begin(), part.end());
      }
      EXPECT_EQ(got, c.hidden);
    }
    trace::TlsMask limited;
    const size_t half = c.stream.size() / 2;
    const std::span<const uint8_t> all(c.stream);
    // The limit caps the returned flags at 3, yet the mask must still follow the whole first half.
    // For the 75-octet key exchange the half is 37, well inside the secret body, so the next call
    // is right only if the octets past the limit were parsed too.
    EXPECT_EQ(limited.Scan(all.first(half), 3).size(), std::min<size_t>(3, half));
    // Here the limit exceeds what is left, and the result is still only as long as the input.
    const std::vector<bool> rest = limited.Scan(all.subspan(half), c.stream.size());
    EXPECT_EQ(rest,
              std::vector<bool>(c.hidden.begin() + static_cast<ptrdiff_t>(half), c.hidden.end()))
        << c.label;
  }
}

// Events collected from a recorder's JSON.
struct Parsed {
  // Owns the values that events and metadata point into, so it must outlive them. A copy of Parsed
  // would keep pointers into the original.
  Json doc;
  std::vector<const Json*> events;  // everything but metadata
  std::vector<const Json*> metadata;
};

Parsed Events(const trace::Recorder& r) {
  Parsed p;
  // The document is put in place before any pointer into it is taken.
  p.doc = MustParse(r.Json());
  EXPECT_EQ(p.doc.Str("displayTimeUnit"), "ms");
  const Json* list = p.doc.Get("traceEvents");
  if (list == nullptr) {
    ADD_FAILURE() << "no traceEvents";
    return p;
  }
  for (const Json& e : list->items) {
    (e.Str("ph") == "M" ? p.metadata : p.events).push_back(&e);
  }
  return p;
}

TEST(Recorder, EventsCarryTheThreadsTrackAndTheirArguments) {
  trace::Recorder r;
  const int a = r.NewTrack("TestA");
  // The quote and the newline check that track names are escaped in the metadata and decode back
  // unchanged.
  const int b = r.NewTrack("Test \"B\"\n");
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  const auto start = trace::Clock::now();
  // The track is set inside the new thread, and the events recorded there name none. Joining
  // before the next span fixes the file order that the indices below rely on.
  std::thread([&] {
    trace::SetTrack(b);
    r.Instant("tcp", "tcp read",
              trace::Args().Text("hex", "\xff").Int("bytes", 7).Bool("ok", true));
    r.Span("tls", "tls handshake", start);
  }).join();
  // SpanOn is given its track, as this thread never set one.
  r.SpanOn(a, "test", "TestA", start, start + std::chrono::microseconds(1500),
           trace::Args().Text("verdict", "PASS"));

  const Parsed p = Events(r);
  std::vector<std::string> names;
  for (const Json* m : p.metadata) {
    // Other kinds of metadata may be present; only thread names are compared.
    if (m->Str("name") == "thread_name") {
      names.push_back(std::to_string(static_cast<int>(m->Num("tid"))) + "=" +
                      m->Get("args")->Str("name"));
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"1=TestA", "2=Test \"B\"\n"}));

  // Fatal, since the lines below index the three events.
  ASSERT_EQ(p.events.size(), 3u);
  const Json& read = *p.events[0];
  EXPECT_EQ(read.Str("ph"), "i");
  EXPECT_EQ(read.Str("s"), "t");
  EXPECT_EQ(read.Num("tid"), b);
  EXPECT_EQ(read.Get("args")->Str("hex"), "\\xff");
  EXPECT_EQ(read.Get("args")->Num("bytes"), 7);
  EXPECT_TRUE(read.Get("args")->Get("ok")->boolean);
  EXPECT_EQ(p.events[1]->Str("ph"), "X");
  EXPECT_EQ(p.events[1]->Num("tid"), b);
  const Json& test = *p.events[2];
  EXPECT_EQ(test.Num("tid"), a);
  // Times are in microseconds. Both spans began at the same start, so their ts must be equal as
  // well.
  EXPECT_DOUBLE_EQ(test.Num("dur"), 1500.0);
  EXPECT_DOUBLE_EQ(test.Num("ts"), p.events[1]->Num("ts"));
  EXPECT_GE(test.Num("ts"), 0);
  EXPECT_EQ(test.Get("args")->Str("verdict"), "PASS");
}

// A ClientKeyExchange record as the TCP layer below TLS writes it.
const Bytes kKeyExchange = Record(22, Message(trace::kClientKeyExchange, Filled(8, 0x5e)));

TEST(Recorder, ConnectionSpansFollowTheirKeysAndHideSecretsOnlyInRawOctets) {
  trace::Recorder r;
  // Only the addresses of these variables matter: they are the keys that connections are looked up
  // by.
  int tcp_stream = 0, tls_stream = 0, other = 0;
  const auto start = trace::Clock::now();
  const int64_t id = r.Open(&tcp_stream, start, trace::Args().Text("address", "127.0.0.1:443"));
  // Ids count from 1, which leaves 0 to mean that a key has no connection.
  EXPECT_EQ(id, 1);
  EXPECT_EQ(r.ConnectionId(&tls_stream), 0);
  // From here on both keys lead to connection 1, so either may be used to record or to close.
  r.SetTls(&tcp_stream, &tls_stream);
  r.SetTls(&other, &other);  // unknown: ignored
  EXPECT_EQ(r.ConnectionId(&tls_stream), 1);
  EXPECT_EQ(r.ConnectionId(&other), 0);

  // The same octets go through both layers: hidden in the tcp event, shown in full in the tls one.
  r.Transfer("tcp", "tcp write", &tcp_stream, trace::Direction::kSent, kKeyExchange, {});
  r.Transfer("tls", "tls write", &tls_stream, trace::Direction::kSent, kKeyExchange, {});
  r.Transfer("tcp", "tcp read", &tcp_stream, trace::Direction::kReceived, Filled(65, 0xab),
             base::Error::New("read tcp: i/o timeout"));
  // Closing by the TLS key must forget the TCP key too, which the next line checks.
  r.Close(&tls_stream);
  EXPECT_EQ(r.ConnectionId(&tcp_stream), 0);
  EXPECT_EQ(r.Open(&tcp_stream, start, {}), 2);  // the key may come back later

  const Parsed p = Events(r);
  // Three transfers, the closed connection, and the one still open, in that order.
  ASSERT_EQ(p.events.size(), 5u);
  const Json& raw = *p.events[0]->Get("args");
  EXPECT_EQ(raw.Num("conn"), 1);
  // The record length 000c is 12, a 4-octet message header plus 8 of body. The message is type 10
  // with length 000008, and its eight body octets show as sixteen x.
  EXPECT_EQ(raw.Str("hex"),
            "160303000c1000000"
            "8"
            "xxxxxxxxxxxxxxxx");
  EXPECT_TRUE(raw.Get("hidden")->boolean);
  const Json& plain = *p.events[1]->Get("args");
  EXPECT_EQ(plain.Num("conn"), 1);
  EXPECT_EQ(plain.Str("hex"), trace::Hex(kKeyExchange, 64));
  // The hidden argument is left out when nothing was hidden, whereas truncated is written either
  // way.
  EXPECT_EQ(plain.Get("hidden"), nullptr);
  const Json& big = *p.events[2]->Get("args");
  // bytes keeps the true count of 65 although the hex stops at the cap.
  EXPECT_EQ(big.Num("bytes"), 65);
  EXPECT_EQ(big.Str("hex").size(), 2 * trace::kHexCap);
  EXPECT_TRUE(big.Get("truncated")->boolean);
  EXPECT_EQ(big.Str("error"), "read tcp: i/o timeout");
  EXPECT_FALSE(plain.Get("truncated")->boolean);
  EXPECT_EQ(plain.Get("error"), nullptr);

  const Json& closed = *p.events[3];
  EXPECT_EQ(closed.Str("name"), "connection");
  EXPECT_EQ(closed.Str("ph"), "X");
  EXPECT_EQ(closed.Get("args")->Num("conn"), 1);
  EXPECT_EQ(closed.Get("args")->Str("address"), "127.0.0.1:443");
  EXPECT_EQ(closed.Get("args")->Str("transport"), "tls");
  // A closed connection has no closed argument; one still open carries it as false.
  EXPECT_EQ(closed.Get("args")->Get("closed"), nullptr);
  EXPECT_LE(closed.Num("ts"), p.events[0]->Num("ts"));
  EXPECT_GE(closed.Num("ts") + closed.Num("dur"), p.events[2]->Num("ts"));
  // Still open when the file is made: shown up to that moment.
  const Json& open = *p.events[4];
  EXPECT_EQ(open.Get("args")->Num("conn"), 2);
  EXPECT_EQ(open.Get("args")->Str("transport"), "tcp");
  EXPECT_FALSE(open.Get("args")->Get("closed")->boolean);
}

TEST(Recorder, ConcurrentThreadsLoseNothing) {
  trace::Recorder r;
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Tracks are made on this thread before each worker starts, so they are numbered 1 to 8.
    const int track = r.NewTrack("T" + std::to_string(i));
    // track is captured by value because it ends with this loop turn, while r outlives the
    // threads, which are joined below.
    threads.emplace_back([&r, track] {
      trace::SetTrack(track);
      for (int n = 0; n < kEach; ++n) {
        r.Instant("t", "e", trace::Args().Int("n", n));
        // The address may be the same on each turn, so the key must be closed before it is opened
        // again.
        int key = 0;
        r.Open(&key, trace::Clock::now(), {});
        r.Close(&key);
      }
    });
  }
  for (auto& t : threads) t.join();
  const Parsed p = Events(r);
  // One extra slot, as tracks count from 1 and index 0 stays unused.
  std::vector<int> per_track(kThreads + 1);
  std::vector<int> next(kThreads + 1);
  for (const Json* e : p.events) {
    const int tid = static_cast<int>(e->Num("tid"));
    // Fatal, because tid indexes the vectors below.
    ASSERT_GE(tid, 1);
    ASSERT_LE(tid, kThreads);
    if (e->Str("name") == "e") {
      // Each thread's events in its own order.
      EXPECT_EQ(e->Get("args")->Num("n"), next[tid]++);
      ++per_track[tid];
    }
  }
  for (int t = 1; t <= kThreads; ++t) EXPECT_EQ(per_track[t], kEach);
  // Each turn leaves one instant and one connection span: 2 * 8 * 500 = 8000.
  EXPECT_EQ(p.events.size(), size_t{2 * kThreads * kEach});
}

TEST(Recorder, WriteFileWritesTheJsonOrSaysWhyNot) {
  trace::Recorder r;
  r.NewTrack("TestA");
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("trace-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "t.json").string();
  // The returned error tests false on success.
  ASSERT_FALSE(r.WriteFile(path));
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // Nothing is recorded between the two calls, so a second Json must give the same text.
  EXPECT_EQ(text.str(), r.Json());

  struct Case {
    std::string path;
    std::string error;
  };
  // The first path lacks its parent directory, which WriteFile must not create; the second is
  // itself a directory.
  const Case cases[] = {
      {(dir / "missing" / "t.json").string(),
       "open " + (dir / "missing" / "t.json").string() + ": no such file or directory"},
      {dir.string(), "open " + dir.string() + ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(r.WriteFile(c.path).message(), c.error);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
