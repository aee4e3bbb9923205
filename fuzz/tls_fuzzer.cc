// The TLS client's handling of what a server sends: the input is every
// octet the server sends, delivered by an in-memory transport at the first
// read, after which the transport reports a clean end. The client's hello
// goes into the transport's record of writes.
//
// The handshake runs with the settings of each kind of connection the probe
// opens: the base settings (TLS 1.2 floor, "h2"), a TLS 1.1 ceiling, "h2c"
// alone towards an IP literal with an empty root set, and the base settings
// with a test root that trusts the seeds' certificate. That last one lets a
// server flight built on a seed pass certificate verification, so the
// client sends its keys and meets the server's ChangeCipherSpec and the
// encrypted records after it.
//
// Each configuration runs twice: with the octets all available at once, and
// handed out a few at a time, as TCP may deliver them.
//
// Properties checked: no server can finish a handshake without the client's
// keys, so every handshake ends with an Error and no octets; the same Error
// comes back from later reads and writes; how the octets are split does not
// change the Error; nothing crashes, hangs or leaks; the first thing the
// client sends is a handshake record.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/tls_fuzz_root.h"
#include "net/memorystream.h"
#include "net/tls.h"

namespace {

std::vector<net::TlsConfig> Configs() {
  std::vector<net::TlsConfig> configs(4);
  configs[0].nextProtos = {"h2"};
  configs[0].serverName = "localhost";
  configs[0].minVersion = net::kTls12;

  configs[1] = configs[0];
  configs[1].minVersion = 0;
  configs[1].maxVersion = net::kTls11;

  configs[2] = configs[0];
  configs[2].nextProtos = {"h2c"};
  configs[2].serverName = "127.0.0.1";
  configs[2].roots = std::make_shared<const net::RootSet>();

  configs[3] = configs[0];
  auto roots = std::make_shared<net::RootSet>();
  FUZZ_CHECK(roots->AddDer(fuzz::kSeedRootDer), "the seeds' certificate does not decode");
  configs[3].roots = std::move(roots);
  return configs;
}

// Handshake runs one connection: the transport hands out the server's
// octets at most `max_read` at a time. It returns the Error of the first
// read after checking what every connection must show.
base::Error Handshake(std::span<const uint8_t> server, const net::TlsConfig& config,
                      size_t max_read) {
  auto transport = std::make_unique<net::MemoryStream>(server, max_read);
  const net::MemoryStream& wire = *transport;
  std::unique_ptr<net::ByteStream> tls = net::TlsClient(std::move(transport), config);

  uint8_t buf[512];
  auto [n, err] = tls->Read(buf);
  FUZZ_CHECK(err, "handshake completed against %zu scripted octets", server.size());
  FUZZ_CHECK(n == 0, "%zu octets of application data from a failed handshake", n);

  const std::vector<uint8_t> sent = wire.written();
  FUZZ_CHECK(!sent.empty() && sent[0] == 0x16, "the client's first record is no handshake");

  auto [n2, err2] = tls->Read(buf);
  FUZZ_CHECK(err2.Is(err) && n2 == 0, "a later read returned %s after %s", err2.message().c_str(),
             err.message().c_str());
  const uint8_t ping[] = {'P', 'I', 'N', 'G'};
  base::Error write_err = tls->Write(ping);
  FUZZ_CHECK(write_err.Is(err), "a later write returned %s after %s", write_err.message().c_str(),
             err.message().c_str());
  tls->Close().Ignore();
  return err;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<net::TlsConfig> configs = Configs();
  // Each configuration also meets the same octets in small pieces, as TCP
  // may deliver them; how they are split must not change the outcome.
  static constexpr size_t kPieces[] = {1, 3, 7, 2};
  static_assert(std::size(kPieces) == 4);
  const std::span<const uint8_t> server(data, size);

  for (size_t i = 0; i < configs.size(); ++i) {
    const base::Error whole = Handshake(server, configs[i], net::MemoryStream::kUnlimited);
    const base::Error pieces = Handshake(server, configs[i], kPieces[i]);
    FUZZ_CHECK(whole.message() == pieces.message(),
               "configuration %zu: \"%s\" at once, \"%s\" in pieces of %zu", i,
               whole.message().c_str(), pieces.message().c_str(), kPieces[i]);
  }
  return 0;
}
