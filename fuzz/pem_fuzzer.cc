// The PEM walk of the test root file: pemBlocks and pemCertificates on
// arbitrary text, and every certificate found handed to a root set as
// InteropCtx does.
//
// Properties checked:
//  - pemCertificates is exactly the decoded contents of the blocks labelled
//    CERTIFICATE without header lines, in order;
//  - every block's BEGIN and END lines occur in the text;
//  - a block that did not decode, or has header lines, carries no octets;
//  - all decoded contents together are no longer than three quarters of
//    the text;
//  - the root set counts exactly the certificates it accepted.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "net/tls.h"
#include "tools/http2_interop/interopctx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText({data, size});
  const std::vector<http2interop::PemBlock> blocks = http2interop::pemBlocks(text);

  std::vector<std::vector<uint8_t>> expected;
  size_t octets = 0;
  for (const http2interop::PemBlock& b : blocks) {
    FUZZ_CHECK(text.find("-----BEGIN " + b.label + "-----") != std::string_view::npos,
               "no BEGIN line for label %s", b.label.c_str());
    FUZZ_CHECK(text.find("-----END " + b.label + "-----") != std::string_view::npos,
               "no END line for label %s", b.label.c_str());
    FUZZ_CHECK(b.decoded || b.contents.empty(), "undecoded block with contents");
    FUZZ_CHECK(!b.hasHeaders || !b.decoded, "block with headers decoded");
    octets += b.contents.size();
    if (b.label == "CERTIFICATE" && !b.hasHeaders && b.decoded) expected.push_back(b.contents);
  }
  // Blocks do not overlap, and four base64 characters carry three octets.
  FUZZ_CHECK(octets <= text.size() / 4 * 3, "%zu octets decoded from %zu characters", octets,
             text.size());

  const std::vector<std::vector<uint8_t>> certs = http2interop::pemCertificates(text);
  FUZZ_CHECK(certs == expected, "%zu certificates, expected %zu", certs.size(), expected.size());

  net::RootSet roots;
  size_t accepted = 0;
  for (const std::vector<uint8_t>& der : certs) {
    if (roots.AddDer(der)) ++accepted;
  }
  FUZZ_CHECK(roots.Count() == accepted, "root set counts %zu, accepted %zu", roots.Count(),
             accepted);
  return 0;
}
