// The five registered tests: each builds its interop context, runs its inner
// routine and reports the verdict through its TestHandle.
#ifndef HTTP2_INTEROP_HTTP2INTEROP_TEST_H_
#define HTTP2_INTEROP_HTTP2INTEROP_TEST_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "testrunner/testhandle.h"

namespace http2interop {

// TestShortPreface sends 23 cut-short prefaces, each on a fresh connection
// and ending in "X" where preface byte i would be (i = 0 to 22). Every
// attempt that does not end in the server's clean close is reported with
// TestHandle::error; the remaining attempts still run.
void TestShortPreface(testrunner::TestHandle& t);

// TestClientPrefaceWithStreamId passes when the server closes the
// connection after a SETTINGS frame on stream 1; otherwise fatal.
void TestClientPrefaceWithStreamId(testrunner::TestHandle& t);

// TestUnknownFrameType passes when the server ignores frames of types 10 to
// 255 and acknowledges the PING behind them; otherwise fatal.
void TestUnknownFrameType(testrunner::TestHandle& t);

// TestTLSMaxVersion passes when the server refuses a client that offers
// nothing newer than TLS 1.1: it closes the connection or answers with a
// fatal alert. Anything else, a TLS 1.1 or 1.0 server hello included, is
// reported through matchError.
void TestTLSMaxVersion(testrunner::TestHandle& t);

// TestTLSApplicationProtocol passes when an offer of "h2c" alone over TLS
// ends in an error of any kind; fatal when data arrives on a working
// connection.
void TestTLSApplicationProtocol(testrunner::TestHandle& t);

// matchError returns quietly when the text of `err` contains one of
// `matches` (exact bytes, in order). Otherwise it ends the test: "Expected an
// error" for an absent `err`, else "Error %v not in %+v".
void matchError(testrunner::TestHandle& t, const base::Error& err,
                const std::vector<std::string>& matches);

}  // namespace http2interop

#endif  // HTTP2_INTEROP_HTTP2INTEROP_TEST_H_
