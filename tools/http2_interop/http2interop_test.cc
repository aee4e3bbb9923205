#include "tools/http2_interop/http2interop_test.h"

#include <string>

#include "net/tls.h"
#include "tools/http2_interop/http2interop.h"
#include "tools/http2_interop/interopctx.h"

namespace http2interop {

void TestShortPreface(testrunner::TestHandle& t) {
  auto ctx = InteropCtx(t);
  // No attempt replaces the last preface byte: a server must judge the
  // preface by the first byte that differs, not wait for all 24.
  for (size_t i = 0; i + 1 < connectionPreface.size(); ++i) {
    std::string prefix(connectionPreface.substr(0, i));
    prefix.push_back('X');
    base::Error err = testShortPreface(*ctx, prefix);
    if (!err.Is(base::EndOfStream)) t.error("Expected an EOF but was", err);
  }
}

void TestClientPrefaceWithStreamId(testrunner::TestHandle& t) {
  auto ctx = InteropCtx(t);
  base::Error err = testClientPrefaceWithStreamId(*ctx);
  if (!err.Is(base::EndOfStream)) t.fatal("Expected an EOF but was", err);
}

void TestUnknownFrameType(testrunner::TestHandle& t) {
  auto ctx = InteropCtx(t);
  if (base::Error err = testUnknownFrameType(*ctx)) t.fatal(err);
}

void TestTLSMaxVersion(testrunner::TestHandle& t) {
  auto ctx = InteropCtx(t);
  base::Error err = testTLSMaxVersion(*ctx, net::kTls11);
  // A server that refuses the old version either closes the connection or
  // answers with a fatal alert, as RFC 5246 appendix E.1 asks. A TLS 1.1 or
  // 1.0 server hello means the server accepted it; the client's own refusal
  // of that hello ("server selected unsupported protocol version") is not
  // the server's refusal, so it is not accepted here.
  matchError(t, err, {"EOF", "remote error"});
}

void TestTLSApplicationProtocol(testrunner::TestHandle& t) {
  auto ctx = InteropCtx(t);
  base::Error err = testTLSApplicationProtocol(*ctx);
  if (!err) t.fatal("Expected an error", err);
}

void matchError(testrunner::TestHandle& t, const base::Error& err,
                const std::vector<std::string>& matches) {
  if (!err) t.fatal("Expected an error");
  for (const std::string& match : matches) {
    if (err.message().find(match) != std::string::npos) return;
  }
  t.fatalf("Error %v not in %+v", err, matches);
}

}  // namespace http2interop
