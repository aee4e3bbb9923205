// Regression test: a process that used the TLS client ends without leaving
// anything behind for the leak checker.
//
// The parsed priority strings are kept for the whole process. They used to
// sit in a function-local static vector, which is destroyed at exit; the
// leak check runs after that and found every parsed priority unreferenced.
// (Only a build with LeakSanitizer can fail this test: its exit status then
// says so.)
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "net/memorystream.h"
#include "net/tls.h"

namespace net {
namespace {

// A fatal handshake_failure alert, the whole reply of the scripted server.
constexpr uint8_t kHandshakeFailure[] = {
    0x15,        // ContentType: alert
    0x03, 0x03,  // ProtocolVersion: TLS 1.2
    0x00, 0x02,  // length
    0x02,        // AlertLevel: fatal
    0x28,        // AlertDescription: handshake_failure (40)
};

void HandshakeAndExit() {
  for (uint16_t ceiling : {kTls12, kTls11, kTls10}) {
    TlsConfig config;
    config.nextProtos = {"h2"};
    config.serverName = "localhost";
    config.maxVersion = ceiling;
    auto tls = TlsClient(std::make_unique<MemoryStream>(kHandshakeFailure), config);
    uint8_t buf[16];
    auto [n, err] = tls->Read(buf);
    if (!err || n != 0) std::exit(1);
  }
  std::exit(0);
}

TEST(TlsClientExitDeathTest, ProcessThatUsedTheClientExitsCleanly) {
  EXPECT_EXIT(HandshakeAndExit(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace net
