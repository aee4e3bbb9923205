// The wire trace end to end: the built program run with -test.trace against
// fixture servers, the file it writes read back strictly, and the spans and
// events a server's author would look for found in it.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/h2servers.h"
#include "tests/e2e/subprocess.h"
#include "tests/fixtures/fixtures.h"
#include "tests/trace/json.h"

namespace {

namespace fs = std::filesystem;
using e2e::H2Behaviour;
using e2e::ProbeArgs;
using e2e::ProbeRun;
using e2e::RunProbe;
using fixtures::Server;
using fixtures::TlsOptions;
using tracetest::Json;

constexpr const char* kAllTests[] = {"TestShortPreface", "TestUnknownFrameType",
                                     "TestTLSApplicationProtocol", "TestTLSMaxVersion",
                                     "TestClientPrefaceWithStreamId"};
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A conforming server, as the end-to-end tests have it: TLS 1.2 only, and
// "h2" the only application protocol it agrees to.
std::unique_ptr<Server> Conforming(bool tls, H2Behaviour b = {}) {
  if (!tls) return Server::Tcp([b](fixtures::Conn& c) { e2e::ServeH2(c, b); });
  TlsOptions o;
  o.minVersion = TLS1_2_VERSION;
  o.maxVersion = TLS1_2_VERSION;
  o.requireH2 = true;
  return Server::Tls(o, [b](fixtures::Conn& c) { e2e::ServeH2(c, b); });
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string HexOf(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

// One event of the file, as the checks below look at it.
struct Event {
  std::string name, cat, ph;
  double ts = 0, dur = 0;
  int tid = 0;
  const Json* args = nullptr;
  std::string Arg(std::string_view key) const { return args != nullptr ? args->Str(key) : ""; }
  double Num(std::string_view key) const { return args != nullptr ? args->Num(key) : -1; }
  bool Inside(const Event& span) const {
    return tid == span.tid && ts >= span.ts && ts + dur <= span.ts + span.dur;
  }
};

struct Trace {
  Json doc;
  std::map<int, std::string> tracks;  // tid -> thread name
  std::vector<Event> events;          // in file order, metadata excluded

  std::vector<Event> Named(std::string_view name, int tid = -1) const {
    std::vector<Event> out;
    for (const Event& e : events) {
      if (e.name == name && (tid < 0 || e.tid == tid)) out.push_back(e);
    }
    return out;
  }
  int Track(const std::string& name) const {
    for (const auto& [tid, n] : tracks) {
      if (n == name) return tid;
    }
    return -1;
  }
};

// LoadTrace reads the file strictly, checks the shape every event must
// have, and has a second, independent reader (Python's) accept it too.
Trace LoadTrace(const fs::path& path) {
  Trace t;
  const std::string text = ReadFile(path);
  std::string error;
  std::optional<Json> doc = tracetest::ParseJson(text, &error);
  if (!doc) {
    ADD_FAILURE() << path << ": " << error;
    return t;
  }
  t.doc = std::move(*doc);
  EXPECT_EQ(t.doc.Str("displayTimeUnit"), "ms");
  const Json* list = t.doc.Get("traceEvents");
  if (list == nullptr || list->kind != Json::Kind::kArray) {
    ADD_FAILURE() << "no traceEvents array";
    return t;
  }
  for (const Json& e : list->items) {
    const std::string ph = e.Str("ph");
    EXPECT_TRUE(ph == "X" || ph == "B" || ph == "E" || ph == "i" || ph == "M") << ph;
    EXPECT_NE(e.Str("name"), "");
    EXPECT_GT(e.Num("pid"), 0);
    EXPECT_GE(e.Num("tid"), 0);
    if (ph == "M") {
      if (e.Str("name") == "thread_name") {
        t.tracks[static_cast<int>(e.Num("tid"))] = e.Get("args")->Str("name");
      }
      continue;
    }
    EXPECT_GE(e.Num("ts"), 0) << e.Str("name");
    if (ph == "X") {
      EXPECT_GE(e.Num("dur"), 0) << e.Str("name");
    }
    if (ph == "i") {
      EXPECT_EQ(e.Str("s"), "t");
    }
    if (e.Get("args") == nullptr) {
      ADD_FAILURE() << "no args: " << e.Str("name");
      continue;
    }
    t.events.push_back({e.Str("name"), e.Str("cat"), ph, e.Num("ts"),
                        std::max(0.0, e.Num("dur", 0)), static_cast<int>(e.Num("tid")),
                        e.Get("args")});
  }
  const std::string python =
      "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
      "assert isinstance(d[\"traceEvents\"], list)' '" +
      path.string() + "' 2>&1";
  const int rc = std::system(python.c_str());
  if (rc != 127 << 8) {  // 127: no python3 here, nothing to compare with
    EXPECT_EQ(rc, 0) << "python3 refused " << path;
  }
  return t;
}

// WorkDir is a fresh directory holding the test CA where -use_test_ca
// looks for it, removed with everything in it at the end of the scope.
class WorkDir {
 public:
  WorkDir() : path_(e2e::MakeWorkDir()) {}
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  ~WorkDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  operator std::string() const { return path_.string(); }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// The first secret of every line of a key log ("LABEL random secret").
std::vector<std::string> LoggedSecrets(const fs::path& keylog) {
  std::vector<std::string> secrets;
  std::istringstream lines(ReadFile(keylog));
  std::string label, random, secret;
  while (lines >> label >> random >> secret) secrets.push_back(secret);
  return secrets;
}

TEST(WireTrace, ConformingServerWholeRun) {
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "TLS" : "TCP");
    auto server = Conforming(tls);
    const WorkDir dir;
    const fs::path keylog = dir / "keys.log";
    // The library logs the session secrets here, so the test can look for
    // them in the trace.
    setenv("SSLKEYLOGFILE", keylog.c_str(), 1);
    const ProbeRun plain = RunProbe(ProbeArgs(*server, tls), dir);
    const ProbeRun traced = RunProbe(ProbeArgs(*server, tls, {"-test.trace=wire.json"}), dir);
    unsetenv("SSLKEYLOGFILE");
    EXPECT_EQ(traced.status, 0);
    EXPECT_EQ(traced.status, plain.status);
    EXPECT_EQ(traced.out, plain.out);
    EXPECT_EQ(traced.out, "PASS\n");
    EXPECT_EQ(traced.err, "");

    const Trace t = LoadTrace(dir / "wire.json");
    std::vector<std::string> names;
    for (const auto& [tid, name] : t.tracks) names.push_back(name);
    EXPECT_EQ(names, std::vector<std::string>(std::begin(kAllTests), std::end(kAllTests)));

    // A span per test with its verdict, and inside it its connections.
    const size_t kConnections[] = {23, 1, 1, 1, 1};
    size_t total = 0;
    for (size_t i = 0; i < std::size(kAllTests); ++i) {
      SCOPED_TRACE(kAllTests[i]);
      const int tid = t.Track(kAllTests[i]);
      const std::vector<Event> spans = t.Named(kAllTests[i], tid);
      ASSERT_EQ(spans.size(), 1u);
      EXPECT_EQ(spans[0].cat, "test");
      EXPECT_EQ(spans[0].Arg("verdict"), "PASS");
      const std::vector<Event> conns = t.Named("connection", tid);
      EXPECT_EQ(conns.size(), kConnections[i]);
      total += conns.size();
      const bool over_tls = tls || i == 2 || i == 3;  // the TLS checks always use TLS
      for (const Event& c : conns) {
        EXPECT_TRUE(c.Inside(spans[0]));
        EXPECT_EQ(c.Arg("address"), server->address());
        EXPECT_EQ(c.Arg("transport"), over_tls ? "tls" : "tcp");
      }
      EXPECT_EQ(t.Named("tcp connect", tid).size(), kConnections[i]);
      EXPECT_EQ(t.Named("tcp close", tid).size(), kConnections[i]);
    }
    EXPECT_EQ(total, 27u);
    EXPECT_EQ(t.Named("connection").size(), 27u);

    // What the short-preface check wrote: "X", "PX", "PRX", ...
    const std::vector<Event> writes =
        t.Named(tls ? "tls write" : "tcp write", t.Track("TestShortPreface"));
    ASSERT_EQ(writes.size(), 23u);
    for (size_t i = 0; i < writes.size(); ++i) {
      EXPECT_EQ(writes[i].Arg("hex"), HexOf(kPreface.substr(0, i)) + "58") << i;
    }

    // The unknown-frame check's frames, in the program's own header form.
    std::vector<std::string> sent;
    for (const Event& e : t.Named("frame sent", t.Track("TestUnknownFrameType"))) {
      sent.push_back(e.Arg("header"));
    }
    std::vector<std::string> want = {"{0 SETTINGS 0  0}"};
    for (int type = 10; type <= 255; ++type) {
      want.push_back("{0 UNKNOWN(" + std::to_string(type) + ") 0  0}");
    }
    want.push_back("{8 PING 0  0}");
    EXPECT_EQ(sent, want);
    std::vector<std::string> received;
    for (const Event& e : t.Named("frame received", t.Track("TestUnknownFrameType"))) {
      received.push_back(e.Arg("header"));
    }
    EXPECT_NE(std::find(received.begin(), received.end(), "{8 PING 1  0}"), received.end());

    // The TLS checks' handshakes failed: a plain server closes on a TLS
    // hello; a TLS server refuses with the alerts that say why.
    struct Offer {
      const char* test;
      const char* alpn;
      const char* versions;
    };
    for (const Offer& o : {Offer{"TestTLSApplicationProtocol", "h2c", "TLS1.0-TLS1.2"},
                           Offer{"TestTLSMaxVersion", "h2", "TLS1.0-TLS1.1"}}) {
      SCOPED_TRACE(o.test);
      const std::vector<Event> h = t.Named("tls handshake", t.Track(o.test));
      ASSERT_EQ(h.size(), 1u);
      EXPECT_NE(h[0].Arg("error"), "");
      EXPECT_EQ(h[0].Arg("offered_alpn"), o.alpn);
      EXPECT_EQ(h[0].Arg("offered_versions"), o.versions);
    }
    if (!tls) continue;
    const auto alert_codes = [&](const char* test) {
      std::vector<double> codes;
      for (const Event& e : t.Named("tls alert received", t.Track(test))) {
        EXPECT_EQ(e.Arg("level"), "fatal");
        codes.push_back(e.Num("code"));
      }
      return codes;
    };
    EXPECT_EQ(alert_codes("TestTLSApplicationProtocol"), std::vector<double>{120});
    EXPECT_EQ(alert_codes("TestTLSMaxVersion"), std::vector<double>{70});
    EXPECT_EQ(t.Named("tls handshake", t.Track("TestTLSMaxVersion"))[0].Arg("error"),
              "remote error: protocol version not supported");

    // Every HTTP/2 connection over TLS agreed on h2.
    const std::vector<Event> handshakes = t.Named("tls handshake", t.Track("TestShortPreface"));
    ASSERT_EQ(handshakes.size(), 23u);
    for (const Event& h : handshakes) {
      EXPECT_EQ(h.Arg("alpn"), "h2");
      EXPECT_EQ(h.Arg("version"), "TLS1.2");
      EXPECT_NE(h.Arg("cipher_suite"), "");
      EXPECT_NE(h.Arg("certificate_subject").find("O=fixtures"), std::string::npos)
          << h.Arg("certificate_subject");
      EXPECT_EQ(h.Arg("error"), "");
    }
    // The key exchange shows only its headers, and no session secret shows
    // anywhere.
    // A handshake record (22) whose first message is a ClientKeyExchange
    // (16) or a NewSessionTicket (4): its body, as long as the message
    // header says, shows as "xx" octets; what follows it does not.
    std::map<std::string, size_t> hidden_messages;
    for (const Event& e : t.events) {
      if ((e.name != "tcp write" && e.name != "tcp read") || e.tid != t.Track("TestShortPreface")) {
        continue;
      }
      const std::string hex = e.Arg("hex");
      if (hex.size() < 18 || hex.substr(0, 2) != "16") continue;
      const std::string type = hex.substr(10, 2);
      if (type != "10" && type != "04") continue;
      ++hidden_messages[e.name + " " + type];
      const size_t body = 2 * std::stoul(hex.substr(12, 6), nullptr, 16);
      const std::string shown = hex.substr(18, body);
      EXPECT_EQ(shown, std::string(shown.size(), 'x')) << hex;
      if (18 + body < hex.size()) {
        EXPECT_NE(hex.substr(18 + body, 2), "xx") << hex;
      }
    }
    EXPECT_EQ(hidden_messages,
              (std::map<std::string, size_t>{{"tcp read 04", 23}, {"tcp write 10", 23}}));
    const std::vector<std::string> secrets = LoggedSecrets(keylog);
    EXPECT_FALSE(secrets.empty()) << "no key log at " << keylog;
    const std::string file = ReadFile(dir / "wire.json");
    for (const std::string& s : secrets) {
      std::string lower = s;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      EXPECT_EQ(file.find(lower.substr(0, 16)), std::string::npos) << s;
    }
  }
}

TEST(WireTrace, FailingServerSameOutputAndTheFailureInTheTrace) {
  auto server = Conforming(false, {.shortAck = true});
  const WorkDir dir;
  const auto args = ProbeArgs(*server, false, {"-test.run=UnknownFrameType"});
  const ProbeRun plain = RunProbe(args, dir);
  auto traced_args = args;
  traced_args.push_back("-test.trace=t.json");
  const ProbeRun traced = RunProbe(traced_args, dir);
  EXPECT_EQ(traced.status, 1);
  EXPECT_EQ(traced.status, plain.status);
  EXPECT_EQ(e2e::Normalise(traced.out), e2e::Normalise(plain.out));
  EXPECT_EQ(traced.err, plain.err);

  const Trace t = LoadTrace(dir / "t.json");
  const int tid = t.Track("TestUnknownFrameType");
  const std::vector<Event> test = t.Named("TestUnknownFrameType", tid);
  ASSERT_EQ(test.size(), 1u);
  EXPECT_EQ(test[0].Arg("verdict"), "FAIL");
  EXPECT_NE(test[0].Arg("output").find("Invalid Payload length 7"), std::string::npos);
  const std::vector<Event> received = t.Named("frame received", tid);
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().Arg("header"), "{7 PING 1  0}");
  EXPECT_EQ(received.back().Arg("error"), "Invalid Payload length 7");
}

// Where the file goes, and what happens when it cannot go there.
TEST(WireTrace, OutputDirectoryAndUnwritablePaths) {
  auto server = Conforming(true);
  const WorkDir elsewhere;
  struct Case {
    const char* label;
    std::vector<std::string> options;
    std::string written;   // relative to the working directory, or absolute
    std::string notThere;  // a path that must not exist afterwards
    std::string err;       // standard error
  };
  const Case cases[] = {
      {"relative, under the output directory",
       {"-test.outputdir=out", "-test.trace=t.json"},
       "out/t.json",
       "t.json",
       ""},
      {"output directories are made",
       {"-test.outputdir=a/b", "-test.trace=t.json"},
       "a/b/t.json",
       "",
       ""},
      {"relative, no output directory", {"-test.trace=here.json"}, "here.json", "", ""},
      {"absolute ignores the output directory",
       {"-test.outputdir=out", "-test.trace=" + (elsewhere / "abs.json").string()},
       (elsewhere / "abs.json").string(),
       "out/abs.json",
       ""},
      {"a directory that does not exist",
       {"-test.trace=missing/t.json"},
       "",
       "missing",
       "testing: cannot write trace: open missing/t.json: no such file or directory\n"},
      {"a path that is a directory",
       {"-test.trace=src"},
       "",
       "",
       "testing: cannot write trace: open src: is a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const WorkDir dir;
    auto args = ProbeArgs(*server, true, {"-test.run=TLSMaxVersion"});
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProbeRun run = RunProbe(args, dir);
    // A trace that cannot be written leaves the run's outcome alone.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "PASS\n");
    EXPECT_EQ(run.err, c.err);
    if (!c.written.empty()) {
      const fs::path written =
          fs::path(c.written).is_absolute() ? fs::path(c.written) : dir / c.written;
      ASSERT_TRUE(fs::exists(written)) << written;
      EXPECT_EQ(LoadTrace(written).Named("TestTLSMaxVersion").size(), 1u);
    }
    if (!c.notThere.empty()) {
      EXPECT_FALSE(fs::exists(dir / c.notThere));
    }
  }
}

TEST(WireTrace, OtherProfilingOptionsWriteNothing) {
  auto server = Conforming(true);
  const WorkDir dir;
  const auto listing = [&] {
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      paths.push_back(entry.path().string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  const std::vector<std::string> before = listing();
  const ProbeRun run = RunProbe(
      ProbeArgs(*server, true,
                {"-test.run=TLSMaxVersion", "-test.cpuprofile=cpu.out", "-test.memprofile=mem.out",
                 "-test.memprofilerate=1", "-test.blockprofile=block.out",
                 "-test.blockprofilerate=1", "-test.outputdir=prof"}),
      dir);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "PASS\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(listing(), before);
}

TEST(WireTrace, EveryRunOfATestGetsATrackOfItsOwn) {
  auto server = Conforming(true);
  struct Case {
    const char* option;
    std::vector<std::string> tracks;
  };
  const Case cases[] = {
      {"-test.count=1", {"TestTLSMaxVersion"}},
      {"-test.count=2", {"TestTLSMaxVersion (sweep 1)", "TestTLSMaxVersion (sweep 2)"}},
      {"-test.cpu=1,2", {"TestTLSMaxVersion (sweep 1)", "TestTLSMaxVersion (sweep 2)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const WorkDir dir;
    const ProbeRun run = RunProbe(
        ProbeArgs(*server, true, {"-test.run=TLSMaxVersion", c.option, "-test.trace=t.json"}), dir);
    EXPECT_EQ(run.status, 0);
    const Trace t = LoadTrace(dir / "t.json");
    std::vector<std::string> names;
    for (const auto& [tid, name] : t.tracks) {
      names.push_back(name);
      // Each run's span and connection on its own track.
      EXPECT_EQ(t.Named("TestTLSMaxVersion", tid).size(), 1u) << name;
      EXPECT_EQ(t.Named("connection", tid).size(), 1u) << name;
    }
    EXPECT_EQ(names, c.tracks);
  }
}

// Deadline-bound: the server ignores the SETTINGS on stream 1 and stays
// silent, so the read waits out the connection's one second.
TEST(WireTraceSlow, TheDeadlineShows) {
  auto server = Conforming(false, {.ignoreSettingsOnStream = true});
  const WorkDir dir;
  const ProbeRun run =
      RunProbe(ProbeArgs(*server, false, {"-test.run=StreamId", "-test.trace=t.json"}), dir);
  EXPECT_EQ(run.status, 1);
  const Trace t = LoadTrace(dir / "t.json");
  const int tid = t.Track("TestClientPrefaceWithStreamId");
  const std::vector<Event> deadlines = t.Named("deadline", tid);
  ASSERT_EQ(deadlines.size(), 1u);
  EXPECT_EQ(deadlines[0].Arg("op"), "read");
  EXPECT_NE(deadlines[0].Arg("error").find("i/o timeout"), std::string::npos);
  const std::vector<Event> conns = t.Named("connection", tid);
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(deadlines[0].Inside(conns[0]));
  const double waited = (deadlines[0].ts - conns[0].ts) / 1e6;
  EXPECT_GT(waited, 0.9);
  EXPECT_LT(waited, 2.5);
  const std::vector<Event> test = t.Named("TestClientPrefaceWithStreamId", tid);
  ASSERT_EQ(test.size(), 1u);
  EXPECT_EQ(test[0].Arg("verdict"), "FAIL");
}

}  // namespace
