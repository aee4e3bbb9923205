// The TLS client against OpenSSL servers and raw scripted peers that
// misbehave below any TLS library.
#include "net/tls.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp.h"
#include "tests/fixtures/fixtures.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using fixtures::Bytes;
using fixtures::ClientHelloInfo;
using fixtures::Conn;
using fixtures::Server;
using fixtures::TestCredentials;
using fixtures::TlsOptions;

// Record types and alert codes, as on the wire.
constexpr uint8_t kTypeAlert = 21;
constexpr uint8_t kTypeHandshake = 22;
constexpr uint8_t kTypeApplicationData = 23;
constexpr uint8_t kWarning = 1;
constexpr uint8_t kFatal = 2;
constexpr uint8_t kCloseNotify = 0;
constexpr uint8_t kUnexpectedMessage = 10;
constexpr uint8_t kHandshakeFailure = 40;
constexpr uint8_t kProtocolVersion = 70;
// Extension types, counted in the extension list of the client hello.
constexpr uint16_t kExtServerName = 0;
constexpr uint16_t kExtSignatureAlgorithms = 13;
constexpr uint16_t kExtAlpn = 16;

// An empty SETTINGS frame, as a server speaking HTTP/2 without TLS sends it.
const Bytes kSettingsFrame = {0, 0, 0, 4, 0, 0, 0, 0, 0};

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Joins the parts in order, so that a scripted peer can send several records with a single write.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// CaDer returns the fixtures' CA certificates, decoded from their PEM file.
std::vector<Bytes> CaDer() {
  std::vector<Bytes> out;
  FILE* f = std::fopen(TestCredentials().caPem.c_str(), "r");
  // An unreadable file gives an empty list, which the size check in the RootSet test turns into a
  // failure.
  if (f == nullptr) return out;
  // PEM_read_X509 returns null at the end of the file and also on a block it cannot parse, so the
  // loop stops at either.
  while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself and returns its length, or a negative
    // value on failure. The vector takes a copy, and the buffer goes back through OPENSSL_free.
    const int len = i2d_X509(cert, &der);
    if (len > 0) out.emplace_back(der, der + len);
    OPENSSL_free(der);
    X509_free(cert);
  }
  std::fclose(f);
  return out;
}

std::shared_ptr<const RootSet> TestRoots() {
  // Built once, on first use, and then shared by the configurations. The pointer to const keeps a
  // test from adding roots that later tests would see.
  static const std::shared_ptr<const RootSet> roots = [] {
    auto set = std::make_shared<RootSet>();
    for (const Bytes& der : CaDer()) EXPECT_TRUE(set->AddDer(der));
    return std::shared_ptr<const RootSet>(set);
  }();
  return roots;
}

TEST(RootSet, AddsOnlyOctetsThatDecodeAsCertificates) {
  const std::vector<Bytes> ca = CaDer();
  ASSERT_EQ(ca.size(), 1u);
  // Ten octets short, the outer DER length points past the end of the data.
  Bytes truncated(ca[0].begin(), ca[0].end() - 10);
  RootSet set;
  EXPECT_FALSE(set.AddDer({}));
  // 0x30 is the DER tag of a SEQUENCE, so these octets begin like a certificate and have to be
  // refused on what follows.
  EXPECT_FALSE(set.AddDer(Bytes(100, 0x30)));
  EXPECT_FALSE(set.AddDer(truncated));
  // Refused octets must leave nothing behind in the set.
  EXPECT_EQ(set.Count(), 0u);
  EXPECT_TRUE(set.AddDer(ca[0]));
  EXPECT_EQ(set.Count(), 1u);
}

// The common starting point: it trusts the fixtures' CA, checks for "localhost" and has a floor of
// TLS 1.2. maxVersion keeps its default, and tests change the fields they are about.
TlsConfig BaseConfig() {
  TlsConfig c;
  c.roots = TestRoots();
  c.nextProtos = {"h2"};
  c.serverName = "localhost";
  c.minVersion = kTls12;
  return c;
}

// Client is a TLS stream over a fresh TCP connection, with the TCP
// connection's addresses for matching transport errors.
struct Client {
  std::unique_ptr<ByteStream> tls;
  std::string tcp;  // "L->R"
};

// Dials, sets the deadline and wraps the connection. TlsClient reports no Error itself, so tests
// see a failed handshake in their first Read or Write. If the dial fails, the failure is recorded
// and the returned Client has a null tls.
Client Open(const std::string& address, TlsConfig config,
            Clock::duration deadline = std::chrono::seconds(5)) {
  auto [tcp, err] = DialTcp(address, 1s);
  EXPECT_FALSE(err) << err.message();
  if (!tcp) return {};
  Client c;
  // The addresses have to be taken here, because the connection is moved into the TLS stream
  // below.
  c.tcp = tcp->LocalAddress() + "->" + tcp->RemoteAddress();
  // Set on the TCP stream under TLS, so it limits the handshake as well as the reads and writes
  // after it.
  tcp->SetDeadline(Clock::now() + deadline).Ignore();
  c.tls = TlsClient(std::move(tcp), std::move(config));
  return c;
}

// Holds both parts of a read, since data and an Error can arrive in the same call.
struct ReadResult {
  std::string data;
  base::Error err;
};

ReadResult ReadOnce(ByteStream& s, size_t size = 256) {
  std::vector<uint8_t> buf(size);
  auto [n, err] = s.Read(buf);
  // Copies the n octets that were read; the rest of buf is only its zero filling.
  return {std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n)), err};
}

// RawRead reads a socket below its TLS layer until the peer closes or
// `timeout` passes.
Bytes RawRead(int fd, std::chrono::milliseconds timeout = 3000ms) {
  Bytes out;
  // One deadline for the whole loop, so a peer that trickles octets cannot prolong it.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cast drops fractions, so less than a millisecond left counts as expired and poll is not
    // called with zero.
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    uint8_t buf[4096];
    // MSG_DONTWAIT keeps a spurious wakeup from poll from blocking past the deadline.
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // Zero is the peer's close and a negative value an error, a reset for instance; what came
    // before is returned in both cases.
    if (n <= 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

struct Record {
  uint8_t type;
  Bytes body;
};

// Records splits raw octets into records; a torn tail is dropped.
std::vector<Record> Records(const Bytes& raw) {
  std::vector<Record> out;
  size_t at = 0;
  // A record header is five octets: type, two of version, two of length. at moves only past
  // records that are wholly present, so it stays within raw.size() and the unsigned subtraction
  // cannot wrap.
  while (raw.size() - at >= 5) {
    // The length is big-endian: 0x01 0x2C gives 1 << 8 | 0x2C = 300.
    const size_t len = size_t{raw[at + 3]} << 8 | raw[at + 4];
    if (raw.size() - at - 5 < len) break;
    out.push_back({raw[at], Bytes(raw.begin() + static_cast<ptrdiff_t>(at + 5),
                                  raw.begin() + static_cast<ptrdiff_t>(at + 5 + len))});
    at += 5 + len;
  }
  return out;
}

// ServerHello builds a ServerHello record with every field to choose.
Bytes ServerHello(uint16_t version, uint16_t suite, uint8_t compression = 0,
                  uint16_t recordVersion = 0x0303) {
  // The body is 2 + 32 + 1 + 2 + 1 = 38 octets, with no extensions. The handshake header makes it
  // 42 and the record header 47, the length that the cut and reset tests build on.
  Bytes body = {static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version)};
  for (int i = 0; i < 32; ++i) body.push_back(static_cast<uint8_t>(0x40 + i));  // random
  body.push_back(0);                                                            // session id
  body.push_back(static_cast<uint8_t>(suite >> 8));
  body.push_back(static_cast<uint8_t>(suite));
  body.push_back(compression);
  // Type 2 is a ServerHello, followed by a three-octet length whose top octet is fixed at zero.
  Bytes msg = {2, 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  msg.insert(msg.end(), body.begin(), body.end());
  // Only the low octet of the record length is filled in, which is enough for the 42 octets of
  // msg. Anything that makes the message longer than 255 octets needs the high octet too.
  Bytes rec = {kTypeHandshake, static_cast<uint8_t>(recordVersion >> 8),
               static_cast<uint8_t>(recordVersion), 0, static_cast<uint8_t>(msg.size())};
  rec.insert(rec.end(), msg.begin(), msg.end());
  return rec;
}

// OfferedSuite picks a real cipher suite from the client's offer (no
// signalling value), so a ServerHello built with it is judged on its other
// fields.
uint16_t OfferedSuite(const ClientHelloInfo& hello) {
  for (uint16_t s : hello.cipherSuites) {
    if (s != 0x00FF && s != 0x5600) return s;
  }
  // Reached when the offer is empty or holds nothing but signalling values; the hello is still
  // built, though with a suite the client did not offer.
  return 0x002F;
}

// A raw peer reads the client hello, answers with what `reply` makes of it,
// then closes its side, resets or stays, and records everything the client
// sends afterwards until it closes.
enum class Then { kStay, kClose, kReset };
// An empty reply function means that nothing is sent, so a Script written as {} reads the hello
// and closes.
struct Script {
  std::function<Bytes(const ClientHelloInfo&)> reply;
  Then then = Then::kClose;
};
// Filled from two threads: the handler sets hello and after, the test's thread sets read and tcp.
struct Exchange {
  ReadResult read;  // the client's first read
  std::string tcp;
  ClientHelloInfo hello;
  Bytes after;  // what the client sent after its hello
};

// Runs one connection from start to end. The handler parses the hello, replies and records, while
// this thread opens the client, makes the one read that drives the handshake, and closes. The raw
// peer holds no keys, so the handshake cannot complete and the read is expected to give an Error.
Exchange RunRaw(TlsConfig config, Script script, Clock::duration deadline = 3s) {
  std::mutex mu;
  Exchange ex;
  auto server = Server::Tcp([&](Conn& c) {
    ClientHelloInfo hello = fixtures::ParseClientHello(fixtures::ReadClientHelloRecord(c));
    Bytes reply = script.reply ? script.reply(hello) : Bytes{};
    if (!reply.empty()) c.Write(reply);
    Bytes after;
    if (script.then == Then::kReset) {
      // Nothing can be read after a reset, so after stays empty in this case.
      c.Reset();
    } else {
      // Ends only the sending side: the client sees the close, while the handler can still read
      // the alert it may send.
      if (script.then == Then::kClose) c.ShutdownWrite();
      after = RawRead(c.fd());
    }
    std::lock_guard lock(mu);
    ex.hello = hello;
    ex.after = after;
  });
  EXPECT_TRUE(server);
  if (!server) return ex;
  Client client = Open(server->address(), std::move(config), deadline);
  if (!client.tls) return ex;
  ex.read = ReadOnce(*client.tls);
  // The close lets RawRead in the handler finish at once instead of waiting out its three seconds.
  client.tls->Close().Ignore();
  // The handler stores hello and after as its last step, so ex is complete only after this;
  // returning earlier would race with it.
  server.reset();  // joins the handler
  ex.tcp = client.tcp;
  return ex;
}

Script Reply(Bytes bytes, Then then = Then::kClose) {
  // bytes is captured by copy, because the function runs later on the server's thread, after the
  // argument is gone.
  return {[bytes](const ClientHelloInfo&) { return bytes; }, then};
}

// ExpectOnlyAlert checks that the client sent exactly one record after its
// hello: a fatal alert with `description`.
void ExpectOnlyAlert(const Bytes& after, uint8_t description) {
  auto records = Records(after);
  ASSERT_EQ(records.size(), 1u) << "octets after the hello: " << after.size();
  EXPECT_EQ(records[0].type, kTypeAlert);
  // The body can be compared in the clear, because the handshake failed before any keys were in
  // use.
  EXPECT_EQ(records[0].body, (Bytes{kFatal, description}));
}

TEST(TlsClient, CompletesTls12HandshakeWithAlpnAndSendsCloseNotify) {
  std::mutex mu;
  std::string protocol;
  int version = 0;
  Bytes after_close;
  auto server = Server::Tls({}, [&](Conn& c) {
    Bytes ping;
    if (!c.ReadExactly(ping, 4)) return;
    c.Write("pong");
    Bytes raw = RawRead(c.fd());  // below OpenSSL: the client's last records
    std::lock_guard lock(mu);
    protocol = c.SelectedProtocol();
    version = c.TlsVersion();
    after_close = raw;
  });
  ASSERT_TRUE(server);
  Client client = Open(server->address(), BaseConfig());
  // The first write also carries out the handshake, so its success covers the certificate check
  // and the version choice.
  ASSERT_FALSE(client.tls->Write(AsBytes("ping")));
  ReadResult r = ReadOnce(*client.tls);
  EXPECT_EQ(r.data, "pong");
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_FALSE(client.tls->Close());
  // Closing again must give no Error, and the count of one record below shows that it sends no
  // second alert either.
  EXPECT_FALSE(client.tls->Close());
  EXPECT_TRUE(ReadOnce(*client.tls).err);
  // The handler stores its results after the raw read ends. Joining it first makes it correct to
  // read them here without the lock.
  server.reset();
  EXPECT_EQ(protocol, "h2");
  EXPECT_EQ(version, kTls12);
  // close-notify: one (encrypted) alert record, then the end.
  auto records = Records(after_close);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].type, kTypeAlert);
}

TEST(TlsClient, RefusesATls11ServerBelowTheFloor) {
  TlsOptions legacy;
  // Both settings serve to make the OpenSSL server speak TLS 1.1 and nothing newer.
  legacy.allowLegacy = true;
  legacy.maxVersion = TLS1_1_VERSION;
  auto server = Server::Tls(legacy, [](Conn& c) { c.Write("unexpected"); });
  ASSERT_TRUE(server);
  TlsConfig config = BaseConfig();
  config.maxVersion = kTls11;  // the floor, TLS 1.2, lies above it
  Client client = Open(server->address(), config);
  // A floor above the ceiling is not refused in advance: the hello goes out offering TLS 1.1, and
  // the server's answer is what fails. The message shows the version in hexadecimal, 0x0302 as
  // 302.
  ReadResult r = ReadOnce(*client.tls);
  EXPECT_EQ(r.data, "");
  EXPECT_EQ(r.err.message(), "tls: server selected unsupported protocol version 302");
  // The failure is final.
  EXPECT_EQ(ReadOnce(*client.tls).err.message(), r.err.message());
  EXPECT_EQ(client.tls->Write(AsBytes("x")).message(), r.err.message());
}

TEST(TlsClient, JudgesTheServersVersionAgainstFloorAndCeiling) {
  // A zero leaves a bound to the client's default, which offers up to 303 and still refuses 300. A
  // server version above the offer gets a message of its own, even where it meets the floor: with
  // floor 303, ceiling 302 and server 303 the complaint is "above the offered 302".
  struct Case {
    uint16_t floor, ceiling, server;
    std::string want;
  } cases[] = {
      {kTls12, kTls11, kTls11, "tls: server selected unsupported protocol version 302"},
      {kTls12, kTls11, kTls10, "tls: server selected unsupported protocol version 301"},
      {kTls12, 0, kTls11, "tls: server selected unsupported protocol version 302"},
      {0, 0, 0x0300, "tls: server selected unsupported protocol version 300"},
      {0, 0, 0x0200, "tls: server selected unsupported protocol version 200"},
      // Above the offer: a protocol violation, never "going on".
      {kTls12, kTls11, kTls12, "tls: server selected protocol version 303 above the offered 302"},
      {0, kTls10, kTls11, "tls: server selected protocol version 302 above the offered 301"},
      {0, 0, 0x0304, "tls: server selected protocol version 304 above the offered 303"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    TlsConfig config = BaseConfig();
    config.minVersion = c.floor;
    config.maxVersion = c.ceiling;
    Exchange ex = RunRaw(config, {[&](const ClientHelloInfo& hello) {
                                    // The suite is one the client offered and the record version
                                    // is the same in each case, so only the version inside the
                                    // hello can decide the outcome.
                                    return ServerHello(c.server, OfferedSuite(hello), 0, 0x0301);
                                  },
                                  Then::kStay});
    EXPECT_TRUE(ex.hello.ok);
    EXPECT_EQ(ex.read.data, "");
    EXPECT_EQ(ex.read.err.message(), c.want);
    EXPECT_EQ(ex.read.err.message().find("EOF"), std::string::npos);
    ExpectOnlyAlert(ex.after, kProtocolVersion);
  }
}

TEST(TlsClient, ClientHelloFollowsTheSettings) {
  // TLS 1.2-only suites: AEAD ones and those with SHA-256/384 MACs.
  auto needs_tls12 = [](uint16_t s) {
    // For example, 0xC02F lies between 0xC02B and 0xC032 and needs TLS 1.2, while 0xC013 falls
    // into none of the ranges and does not.
    return (s >= 0x009C && s <= 0x00A7) || (s >= 0xC02B && s <= 0xC032) ||
           (s >= 0xCCA8 && s <= 0xCCAE) || (s >= 0xC09C && s <= 0xC0AF) || s == 0x003C ||
           s == 0x003D || (s >= 0x0067 && s <= 0x006D) || (s >= 0xC023 && s <= 0xC02A);
  };
  struct Case {
    uint16_t floor, ceiling;
    std::string serverName;
    uint16_t wantVersion;
    std::string wantSni;
    // Only the last case replaces this, with an empty list, and then the hello must carry no ALPN
    // extension.
    std::vector<std::string> alpn = {"h2", "http/1.1"};
  } cases[] = {
      {kTls12, kTls11, "localhost", kTls11, "localhost"},  // the hello goes out all the same
      {kTls12, 0, "localhost", kTls12, "localhost"},
      {0, kTls10, "localhost", kTls10, "localhost"},
      {kTls12, 0, "127.0.0.1", kTls12, ""},  // IP literals are not host names
      {kTls12, 0, "[::1]", kTls12, ""},
      {kTls12, 0, "localhost", kTls12, "localhost", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serverName + " ceiling " + std::to_string(c.ceiling));
    TlsConfig config = BaseConfig();
    config.minVersion = c.floor;
    config.maxVersion = c.ceiling;
    config.serverName = c.serverName;
    config.nextProtos = c.alpn;
    Exchange ex = RunRaw(config, {});
    ASSERT_TRUE(ex.hello.ok);
    // The record header says TLS 1.0 whatever version the hello inside it offers.
    EXPECT_EQ(ex.hello.recordVersion, kTls10);
    EXPECT_EQ(ex.hello.clientVersion, c.wantVersion);
    EXPECT_EQ(ex.hello.alpn, c.alpn);
    EXPECT_EQ(ex.hello.serverName, c.wantSni);
    const auto& ext = ex.hello.extensions;
    // Counting instead of searching also catches an extension that is sent twice.
    EXPECT_EQ(std::count(ext.begin(), ext.end(), kExtServerName), c.wantSni.empty() ? 0 : 1);
    EXPECT_EQ(std::count(ext.begin(), ext.end(), kExtAlpn), c.alpn.empty() ? 0 : 1);
    const bool tls12 = c.wantVersion >= kTls12;
    // The extension belongs to TLS 1.2, so a hello with a lower ceiling must leave it out.
    EXPECT_EQ(std::count(ext.begin(), ext.end(), kExtSignatureAlgorithms), tls12 ? 1 : 0);
    const auto& suites = ex.hello.cipherSuites;
    // A hello capped below TLS 1.2 may contain none of these suites, as no such server could
    // choose them; one that offers TLS 1.2 must contain at least one.
    EXPECT_EQ(std::any_of(suites.begin(), suites.end(), needs_tls12), tls12);
    // The peer closed without answering: the end of the stream.
    EXPECT_TRUE(ex.read.err.Is(base::EndOfStream)) << ex.read.err.message();
    EXPECT_TRUE(ex.after.empty());  // no close-notify without a handshake
  }
}

TEST(TlsClient, AlertsFromTheServer) {
  struct Case {
    // A fatal alert becomes a "remote error", with the bare number where the client has no text
    // for the code, as in alert(120). A close-notify ends the stream at either level. An alert
    // body must be exactly two octets, so lengths 0, 1 and 3 are malformed.
    Bytes reply;
    std::string want;   // "" for EndOfStream
    int sentBack = -1;  // the alert the client answers with
  } cases[] = {
      {fixtures::AlertRecord(kFatal, kProtocolVersion),
       "remote error: protocol version not supported"},
      {fixtures::AlertRecord(kFatal, kHandshakeFailure), "remote error: handshake failure"},
      {fixtures::AlertRecord(kFatal, 120), "remote error: alert(120)"},
      {fixtures::AlertRecord(kFatal, 255), "remote error: alert(255)"},
      {fixtures::AlertRecord(kWarning, kCloseNotify), ""},
      {fixtures::AlertRecord(kFatal, kCloseNotify), ""},
      // A warning is skipped: the ServerHello behind it is judged.
      {Concat({fixtures::AlertRecord(kWarning, 112), fixtures::ServerHelloRecord(kTls11)}),
       "tls: server selected unsupported protocol version 302", kProtocolVersion},
      {Concat({fixtures::AlertRecord(kWarning, 112), fixtures::AlertRecord(kWarning, 90),
               fixtures::AlertRecord(kFatal, 80)}),
       "remote error: internal error"},
      // Malformed alert records.
      {{kTypeAlert, 3, 3, 0, 3, kFatal, kProtocolVersion, 0},
       "tls: malformed alert record: length 3",
       kUnexpectedMessage},
      {{kTypeAlert, 3, 3, 0, 1, kFatal},
       "tls: malformed alert record: length 1",
       kUnexpectedMessage},
      {{kTypeAlert, 3, 3, 0, 0}, "tls: malformed alert record: length 0", kUnexpectedMessage},
      {fixtures::AlertRecord(3, kProtocolVersion), "tls: alert record with unknown level 3",
       kUnexpectedMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.empty() ? "EOF" : c.want);
    // The peer keeps its side open, so an end of stream here can come only from the alert and not
    // from a TCP close.
    Exchange ex = RunRaw(BaseConfig(), Reply(c.reply, Then::kStay));
    EXPECT_EQ(ex.read.data, "");
    if (c.want.empty()) {
      EXPECT_TRUE(ex.read.err.Is(base::EndOfStream)) << ex.read.err.message();
    } else {
      EXPECT_EQ(ex.read.err.message(), c.want);
    }
    if (c.sentBack >= 0) {
      ExpectOnlyAlert(ex.after, static_cast<uint8_t>(c.sentBack));
    } else {
      // The client answers with an alert only when it rejects something itself; an alert from the
      // server gets no reply.
      EXPECT_TRUE(ex.after.empty()) << ex.after.size() << " octets";
    }
  }
}

TEST(TlsClient, EndOfStreamDependsOnRecordBoundaries) {
  struct Case {
    std::string name;
    std::function<Bytes(const ClientHelloInfo&)> reply;
    // Chooses between the two kinds of end. The line is drawn at the complete five-octet header:
    // three octets of it still count as a plain end, while five that promise a body make the
    // missing body unexpected.
    bool unexpected;
  } cases[] = {
      {"nothing", nullptr, false},
      {"whole record",
       [](const ClientHelloInfo& h) { return ServerHello(kTls12, OfferedSuite(h)); }, false},
      // A close before a record header is complete ends the stream at a
      // record boundary as far as the reader can tell.
      {"part of a header",
       [](const ClientHelloInfo&) {
         return Bytes{kTypeHandshake, 3, 3};
       },
       false},
      {"header only",
       [](const ClientHelloInfo&) {
         // The header promises 40 octets and none follow.
         return Bytes{kTypeHandshake, 3, 3, 0, 40};
       },
       true},
      {"part of a body",
       [](const ClientHelloInfo& h) {
         Bytes b = ServerHello(kTls12, OfferedSuite(h));
         // Leaves 44 of the 47 octets: the header still announces 42, but only 39 of them arrive.
         b.resize(b.size() - 3);
         return b;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange ex = RunRaw(BaseConfig(), {c.reply, Then::kClose});
    EXPECT_EQ(ex.read.data, "");
    const base::Error& want = c.unexpected ? base::UnexpectedEndOfStream : base::EndOfStream;
    EXPECT_TRUE(ex.read.err.Is(want)) << ex.read.err.message();
    // The client sends no alert when the stream simply ends, in whichever way it ends.
    EXPECT_TRUE(ex.after.empty());
  }
}

TEST(TlsClient, RefusesAFirstRecordThatIsNotTls) {
  // The first two cases begin with octets that are no record type, 0 and 'H'. The third has a real
  // type that cannot come first, and the fourth a handshake type with the version 0x1603.
  const Bytes cases[] = {
      kSettingsFrame,
      Bytes(AsBytes("HTTP/1.1 400 Bad Request\r\n\r\n").begin(),
            AsBytes("HTTP/1.1 400 Bad Request\r\n\r\n").end()),
      {kTypeApplicationData, 3, 3, 0, 2, 0, 0},
      {kTypeHandshake, 0x16, 3, 0, 2, 0, 0},  // no TLS version
  };
  for (const Bytes& reply : cases) {
    // The first octet differs from case to case, so it is enough to identify the one that failed.
    SCOPED_TRACE(reply[0]);
    Exchange ex = RunRaw(BaseConfig(), Reply(reply, Then::kStay));
    EXPECT_EQ(ex.read.err.message(), "tls: first record does not look like a TLS handshake");
    ExpectOnlyAlert(ex.after, kUnexpectedMessage);
  }
}

TEST(TlsClient, RefusesServerHelloFieldsItDidNotOffer) {
  // In each reply one field is wrong and the others are acceptable, so the message and the alert
  // can be traced to that field: compression method 1 in the first, a suite that was not offered
  // in the second.
  struct Case {
    std::function<Bytes(const ClientHelloInfo&)> reply;
    std::string want;
    uint8_t alert;
  } cases[] = {
      {[](const ClientHelloInfo& h) { return ServerHello(kTls12, OfferedSuite(h), 1); },
       "tls: server selected unsupported compression format", kUnexpectedMessage},
      {[](const ClientHelloInfo&) { return ServerHello(kTls12, 0x0000); },
       "tls: server selected an unsupported cipher suite", kHandshakeFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Exchange ex = RunRaw(BaseConfig(), {c.reply, Then::kStay});
    EXPECT_EQ(ex.read.err.message(), c.want);
    ExpectOnlyAlert(ex.after, c.alert);
  }
}

TEST(TlsClient, AcceptsAnApplicationProtocolItDidNotOffer) {
  std::mutex mu;
  std::string protocol;
  TlsOptions options;
  // The server settles on "h2" although the client offers only "h2c" below. The client is expected
  // to complete the handshake and deliver the data all the same.
  options.selectProtocol = "h2";
  auto server = Server::Tls(options, [&](Conn& c) {
    c.Write(kSettingsFrame);
    // Holds the connection open until the client sends something or closes, so the settings frame
    // is not followed at once by an end of stream.
    c.ReadSome();
    std::lock_guard lock(mu);
    protocol = c.SelectedProtocol();
  });
  ASSERT_TRUE(server);
  TlsConfig config = BaseConfig();
  config.nextProtos = {"h2c"};
  Client client = Open(server->address(), config);
  ReadResult r = ReadOnce(*client.tls);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.data, std::string(kSettingsFrame.begin(), kSettingsFrame.end()));
  client.tls->Close().Ignore();
  server.reset();
  EXPECT_EQ(protocol, "h2");
}

// Corked makes what `send` writes leave in one TCP segment, so that all of it
// arrives at the client together.
void Corked(Conn& c, const std::function<void()>& send) {
  int on = 1, off = 0;
  // While the cork is in, the kernel holds back partial segments; taking it out sends what has
  // gathered. Without it the close-notify could travel in a later segment, and the first read
  // might return before it arrives.
  setsockopt(c.fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  send();
  setsockopt(c.fd(), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
}

TEST(TlsClient, ReportsTheCloseBehindApplicationData) {
  struct Case {
    std::string name;
    std::function<void(Conn&)> handler;
    size_t buffer;
    // The expected reads, in order. A close-notify that is already waiting is reported together
    // with the last of the data. With a buffer of 3, "dat" comes without an Error because "a" is
    // still to be read, and "a" then brings the end. A bare TCP close shows up only on the next
    // read.
    std::vector<std::pair<std::string, const base::Error*>> reads;  // null: no Error
  };
  const Case cases[] = {
      {"data and close-notify together",
       [](Conn& c) {
         Corked(c, [&] {
           c.Write("data");
           c.SendCloseNotify();
         });
       },
       256,
       {{"data", &base::EndOfStream}, {"", &base::EndOfStream}}},
      {"the data outgrows the buffer",
       [](Conn& c) {
         Corked(c, [&] {
           c.Write("data");
           c.SendCloseNotify();
         });
       },
       3,
       {{"dat", nullptr}, {"a", &base::EndOfStream}}},
      {"close-notify alone", [](Conn& c) { c.SendCloseNotify(); }, 256, {{"", &base::EndOfStream}}},
      {"TCP close between records",
       [](Conn& c) {
         c.Write("data");
         c.Close();
       },
       256,
       {{"data", nullptr}, {"", &base::EndOfStream}}},
      {"TCP close inside a record",
       [](Conn& c) {
         // The header announces 64 octets and 8 follow. It is sent straight on the socket, because
         // OpenSSL would not write an incomplete record.
         const Bytes torn = {kTypeApplicationData, 3, 3, 0, 64, 1, 2, 3, 4, 5, 6, 7, 8};
         ::send(c.fd(), torn.data(), torn.size(), MSG_NOSIGNAL);
         c.Close();
       },
       256,
       {{"", &base::UnexpectedEndOfStream}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler runs once the client's "go" is read: a close with unread
    // octets would be a reset.
    auto server = Server::Tls({}, [&](Conn& conn) {
      Bytes go;
      if (conn.ReadExactly(go, 2)) c.handler(conn);
    });
    ASSERT_TRUE(server);
    Client client = Open(server->address(), BaseConfig());
    // Sending "go" completes the handshake first, so the reads below deal with nothing but what
    // the handler sent.
    ASSERT_FALSE(client.tls->Write(AsBytes("go")));
    // Let everything the server sends arrive before the first read.
    std::this_thread::sleep_for(100ms);
    for (const auto& [data, err] : c.reads) {
      ReadResult r = ReadOnce(*client.tls, c.buffer);
      EXPECT_EQ(r.data, data);
      // A null expectation demands that the read gives no Error at all, so an end reported too
      // early fails here.
      if (err == nullptr) {
        EXPECT_FALSE(r.err) << r.err.message();
      } else {
        EXPECT_TRUE(r.err.Is(*err)) << r.err.message();
      }
    }
  }
}

TEST(TlsClient, TransportErrorsPassThroughUnchanged) {
  auto server = Server::Tls({}, [](Conn& c) {
    // Waiting for the client's octets places the reset after the handshake, in the middle of an
    // established session.
    c.ReadSome();
    c.Reset();
  });
  ASSERT_TRUE(server);
  Client client = Open(server->address(), BaseConfig());
  ASSERT_FALSE(client.tls->Write(AsBytes("go")));
  ReadResult r = ReadOnce(*client.tls);
  // The text is exactly the TCP stream's own, with its addresses and without a "tls:" prefix.
  EXPECT_EQ(r.err.message(), "read tcp " + client.tcp + ": connection reset by peer");
}

TEST(TlsClient, VerifiesTheCertificate) {
  const auto& creds = TestCredentials();
  // The name is matched against the certificate's host names or, for a literal, its IP addresses,
  // with brackets around an IPv6 address accepted. The last case uses the good certificate with
  // the system's roots, which do not include the fixtures' CA, so the signer is unknown.
  struct Case {
    const fixtures::CertFiles* cert;
    std::string serverName;
    bool systemRoots;
    std::string want;  // "" for success
  } cases[] = {
      {&creds.good, "localhost", false, ""},
      {&creds.good, "127.0.0.1", false, ""},
      {&creds.good, "[::1]", false, ""},
      {&creds.otherName, "localhost", false,
       "x509: certificate is valid for other.invalid, not localhost"},
      {&creds.otherIp, "127.0.0.1", false,
       "x509: certificate is valid for 127.0.0.2, not 127.0.0.1"},
      {&creds.untrusted, "localhost", false, "x509: certificate signed by unknown authority"},
      {&creds.selfSigned, "localhost", false, "x509: certificate signed by unknown authority"},
      {&creds.expired, "localhost", false, "x509: certificate has expired or is not yet valid"},
      {&creds.notYetValid, "localhost", false, "x509: certificate has expired or is not yet valid"},
      {&creds.good, "localhost", true, "x509: certificate signed by unknown authority"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert->certPem + " as " + c.serverName);
    TlsOptions options;
    options.cert = c.cert;
    auto server = Server::Tls(options, [](Conn& conn) { conn.Write("ok"); });
    ASSERT_TRUE(server);
    TlsConfig config = BaseConfig();
    config.serverName = c.serverName;
    // Null roots make the client fall back to the system's own set.
    if (c.systemRoots) config.roots = nullptr;
    Client client = Open(server->address(), config);
    ReadResult r = ReadOnce(*client.tls);
    if (c.want.empty()) {
      EXPECT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(r.data, "ok");
    } else {
      EXPECT_EQ(r.err.message(), c.want);
      // Data from a server that failed the check must not reach the caller, even though the
      // handler tries to send some.
      EXPECT_EQ(r.data, "");
    }
  }
}

TEST(TlsClient, SettingsThatCannotWorkFailBeforeAnyOctetIsSent) {
  struct Case {
    std::string serverName;
    uint16_t ceiling;
    std::string want;
  } cases[] = {
      {"", 0, "tls: no server name to verify the server's certificate against"},
      {"localhost", 0x0300,
       "tls: version ceiling 300 lies below TLS 1.0, the oldest version offered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    TlsConfig config = BaseConfig();
    config.serverName = c.serverName;
    config.maxVersion = c.ceiling;
    Exchange ex = RunRaw(config, {});
    // The peer was waiting for a hello, and the client closed without sending one, so there was
    // nothing to parse. This is what shows that the settings were refused before the handshake
    // began.
    EXPECT_FALSE(ex.hello.ok);
    EXPECT_EQ(ex.read.err.message(), c.want);
  }
}

TEST(TlsClient, SurvivesHostileInput) {
  // One full record of 0x4000 = 16384 octets whose handshake header claims 0xFFFFFF = 16777215,
  // far above the limit of 262144.
  Bytes giant = {kTypeHandshake, 3, 3, 0x40, 0x00, 2, 0xFF, 0xFF, 0xFF};  // a 16 MB ServerHello
  giant.resize(5 + 0x4000, 0);
  // The lengths in the messages come straight from the input. In the record of garbage the
  // handshake header reads AB AB AB AB: type 0xAB and length 0xABABAB = 11250603. The client
  // judges that declared length before it looks at the unknown type.
  struct Case {
    std::string name;
    Script script;
    std::string want;
  } cases[] = {
      {"garbage", Reply(Bytes(300, 0xAB), Then::kStay),
       "tls: first record does not look like a TLS handshake"},
      {"handshake record of garbage",
       Reply(Concat({{kTypeHandshake, 3, 3, 0, 32}, Bytes(32, 0xAB)})),
       "tls: handshake message of 11250603 octets exceeds the limit of 262144"},
      {"unknown handshake message",
       Reply({kTypeHandshake, 3, 3, 0, 8, 0xAB, 0, 0, 4, 1, 2, 3, 4}, Then::kStay),
       "tls: unexpected handshake message"},
      {"truncated server hello",
       Reply({kTypeHandshake, 3, 3, 0, 8, 2, 0, 0, 4, 3, 3, 0, 0}, Then::kStay),
       "tls: malformed message"},
      {"oversized record", Reply({kTypeHandshake, 3, 3, 0xFF, 0xFF}, Then::kStay),
       "tls: oversized record received"},
      {"a 16 KB header and no body", Reply({kTypeHandshake, 3, 3, 0x40, 0x00}), "unexpected EOF"},
      {"a giant handshake message",
       {[&](const ClientHelloInfo&) {
          Bytes all = giant;
          Bytes more = {kTypeHandshake, 3, 3, 0x40, 0x00};
          more.resize(5 + 0x4000, 0);
          // Makes 17 records with 278528 octets of body, more than the limit, so a client that
          // went by the octets received instead of the declared length would have enough to pass
          // it.
          for (int i = 0; i < 16; ++i) all.insert(all.end(), more.begin(), more.end());
          return all;
        },
        Then::kStay},
       "tls: handshake message of 16777215 octets exceeds the limit of 262144"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    Exchange ex = RunRaw(BaseConfig(), c.script);
    // Below the three seconds that RunRaw allows by default, so a client that merely sat waiting
    // for its deadline would fail here.
    EXPECT_LT(Clock::now() - start, 2500ms);
    EXPECT_TRUE(ex.read.err);
    EXPECT_EQ(ex.read.data, "");
    EXPECT_EQ(ex.read.err.message(), c.want);
  }
}

TEST(TlsClient, ResetAtAnyPointIsTheTransportsError) {
  // The answer: a ServerHello and the header and part of the body of a
  // record that the reset cuts short. Octets of it sent before the reset:
  const size_t hello_len = ServerHello(kTls12, 0).size();
  // With a 47-octet hello the cuts fall before the first octet, inside the first header, right
  // after it, inside the hello's body, after the whole hello, inside the second header and, at
  // 147, 95 octets into the second body of 0x07D0 = 2000.
  const size_t cuts[] = {0, 3, 5, 20, hello_len, hello_len + 3, hello_len + 100};
  for (size_t cut : cuts) {
    SCOPED_TRACE(cut);
    Exchange ex = RunRaw(BaseConfig(), {[cut](const ClientHelloInfo& h) {
                                          Bytes b = Concat({ServerHello(kTls12, OfferedSuite(h)),
                                                            {kTypeHandshake, 3, 3, 0x07, 0xD0},
                                                            Bytes(2000, 0)});
                                          b.resize(cut);
                                          return b;
                                        },
                                        Then::kReset});
    // A plain close at these points would give one of the two ends of stream; a reset has to come
    // through as itself wherever it strikes.
    EXPECT_EQ(ex.read.err.message(), "read tcp " + ex.tcp + ": connection reset by peer");
  }
}

// Deadline-bound cases.

TEST(TlsSlow, HandshakeIsBoundedByTheTransportDeadline) {
  struct Case {
    std::string name;
    Bytes reply;
  } cases[] = {
      {"silent", {}},
      {"a 16 KB header and no body", {kTypeHandshake, 3, 3, 0x40, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    // The peer stays silent but connected, so only the client's one-second deadline can end the
    // read. The second case shows that receiving a header does not extend it.
    Exchange ex = RunRaw(BaseConfig(), Reply(c.reply, Then::kStay), 1s);
    const auto took = Clock::now() - start;
    EXPECT_EQ(ex.read.err.message(), "read tcp " + ex.tcp + ": i/o timeout");
    EXPECT_GE(took, 900ms);
    // The time includes joining the handler, so the client's close must also have ended the peer's
    // raw read before its own three seconds were up.
    EXPECT_LE(took, 2500ms);
  }
}

}  // namespace
}  // namespace net
