// The per-test interop context: which server a test probes, under which
// name, trusting which authorities.
#ifndef HTTP2_INTEROP_INTEROPCTX_H_
#define HTTP2_INTEROP_INTEROPCTX_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/tls.h"
#include "testrunner/testhandle.h"

namespace http2interop {

// kTestCaPath is the test root certificate file, relative to the working
// directory. It is read only when use_test_ca is set.
inline constexpr std::string_view kTestCaPath = "src/core/vorla/test_creds/ca.pem";

// HTTP2InteropCtx is what one test knows about the server under test. It is
// built by InteropCtx at the start of the test and used only on that test's
// thread. It owns its texts and its root set; the test handle is borrowed,
// so a context must not outlive the test that built it. It holds no
// connection.
struct HTTP2InteropCtx {
  std::string ServerHost;              // copy of server_host
  int64_t ServerPort = 0;              // copy of server_port; -1 appends no port
  bool UseTLS = false;                 // copy of use_tls: connect opens TLS when set
  bool UseTestCa = false;              // copy of use_test_ca
  std::string ServerHostnameOverride;  // copy of server_host_override
  // The handle of the test that built the context (never null in a context
  // from InteropCtx); checks log through it.
  testrunner::TestHandle* T = nullptr;

  // The address dialled: ServerHost, then ":" and ServerPort in decimal
  // unless ServerPort is -1.
  std::string serverSpec;
  // The TLS server name: ServerHostnameOverride when non-empty, else
  // ServerHost.
  std::string authority;
  // The authorities the TLS client trusts; null (the system's roots) unless
  // UseTestCa is set.
  std::shared_ptr<const net::RootSet> rootCAs;

  // Close releases nothing (the context holds no resource) and always
  // returns the absent Error.
  base::Error Close() { return base::Error(); }
};

// InteropCtx builds a new context from the current option values (see
// options.h; an option whose value pointer is unset reads as its default).
// With use_test_ca set it reads kTestCaPath and fills rootCAs with every
// certificate of the file that decodes. It never returns on failure: it ends
// the test through t.fatal (which throws testrunner::TestFatal) with the read
// Error ("open PATH: REASON") when the file cannot be read, or with "Unable to
// parse pem data" when the file yields no certificate.
std::unique_ptr<HTTP2InteropCtx> InteropCtx(testrunner::TestHandle& t);

// PemBlock is one encapsulated block of PEM text (RFC 7468).
struct PemBlock {
  std::string label;              // the text between "BEGIN " and the dashes
  bool hasHeaders = false;        // "Name: value" lines precede the contents
  bool decoded = false;           // the contents are valid base64
  std::vector<uint8_t> contents;  // the decoded octets; empty unless `decoded`
};

// pemBlocks returns the blocks of `text` in order. A block starts with a
// line "-----BEGIN LABEL-----" and ends with the first line "-----END
// LABEL-----" of the same label after it. Text outside blocks is ignored; a
// BEGIN line whose END line is missing (another BEGIN line or the end of the
// text comes first) yields no block. Base64 may be split across lines and
// surrounded by blanks; it must be padded.
std::vector<PemBlock> pemBlocks(std::string_view text);

// pemCertificates returns the contents of every block labelled
// "CERTIFICATE" that has no header lines and decodes, in order. Whether the
// octets are a certificate is left to the caller (net::RootSet::AddDer).
std::vector<std::vector<uint8_t>> pemCertificates(std::string_view text);

// readFile returns the whole file at `path`. Failures read "open PATH:
// REASON" or "read PATH: REASON", REASON being the system's text in lower
// case, e.g. "open ca.pem: no such file or directory".
base::Result<std::string> readFile(const std::string& path);

}  // namespace http2interop

#endif  // HTTP2_INTEROP_INTEROPCTX_H_
