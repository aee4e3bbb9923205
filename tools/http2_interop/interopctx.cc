#include "tools/http2_interop/interopctx.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "tools/http2_interop/options.h"

namespace http2interop {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Line is one line of the text: its characters without the line break, and
// where the next line starts.
struct Line {
  std::string_view text;
  size_t next;
};

Line lineAt(std::string_view text, size_t pos) {
  const size_t nl = text.find('\n', pos);
  if (nl == std::string_view::npos) return {text.substr(pos), text.size()};
  return {text.substr(pos, nl - pos), nl + 1};
}

// boundaryLabel returns the label of a line "<prefix>LABEL-----" followed by
// nothing but blanks, or false.
bool boundaryLabel(std::string_view line, std::string_view prefix, std::string_view& label) {
  if (!line.starts_with(prefix)) return false;
  line.remove_prefix(prefix.size());
  while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
  if (!line.ends_with(kDashes)) return false;
  line.remove_suffix(kDashes.size());
  if (line.find('-') == 0 || line.ends_with('-')) return false;
  label = line;
  return true;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// decodeBase64 decodes padded base64 (RFC 4648, section 4), ignoring blanks
// anywhere. It fails on any other character outside the alphabet, on a
// length that is not a multiple of four, and on padding anywhere but at the
// end.
bool decodeBase64(std::string_view in, std::vector<uint8_t>& out) {
  std::string chars;
  for (char c : in) {
    if (!isBlank(c)) chars.push_back(c);
  }
  out.clear();
  if (chars.size() % 4 != 0) return false;
  for (size_t i = 0; i < chars.size(); i += 4) {
    const bool last = i + 4 == chars.size();
    // Padding may fill the last one or two places of the last group only.
    const size_t pad = chars[i + 3] != '=' ? 0 : chars[i + 2] != '=' ? 1 : 2;
    if (pad > 0 && !last) return false;
    uint32_t acc = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int v = k < 4 - pad ? base64Value(chars[i + k]) : 0;
      if (v < 0) return false;
      acc = acc << 6 | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<uint8_t>(acc >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(acc >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(acc));
  }
  return true;
}

}  // namespace

std::vector<PemBlock> pemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  size_t pos = 0;
  while (pos < text.size()) {
    const Line begin = lineAt(text, pos);
    pos = begin.next;
    std::string_view label;
    if (!boundaryLabel(begin.text, kBegin, label)) continue;

    // The block runs to the first END line with the same label. A BEGIN
    // line met first means this block was never closed: it is dropped and
    // the walk resumes at that line, so one broken block does not swallow
    // the next.
    size_t contentEnd = std::string_view::npos;
    size_t after = begin.next;
    for (size_t p = begin.next; p < text.size();) {
      const Line line = lineAt(text, p);
      std::string_view other;
      if (boundaryLabel(line.text, kBegin, other)) {
        after = p;
        break;
      }
      if (boundaryLabel(line.text, kEnd, other) && other == label) {
        contentEnd = p;
        after = line.next;
        break;
      }
      p = line.next;
    }
    if (contentEnd == std::string_view::npos) {
      pos = after;
      continue;
    }

    PemBlock block;
    block.label = std::string(label);
    const std::string_view contents = text.substr(begin.next, contentEnd - begin.next);
    // Base64 has no colon, so a colon can only come from a header line.
    block.hasHeaders = contents.find(':') != std::string_view::npos;
    if (!block.hasHeaders) {
      block.decoded = decodeBase64(contents, block.contents);
      if (!block.decoded) block.contents.clear();
    }
    blocks.push_back(std::move(block));
    pos = after;
  }
  return blocks;
}

std::vector<std::vector<uint8_t>> pemCertificates(std::string_view text) {
  std::vector<std::vector<uint8_t>> out;
  for (PemBlock& b : pemBlocks(text)) {
    if (b.label == "CERTIFICATE" && !b.hasHeaders && b.decoded)
      out.push_back(std::move(b.contents));
  }
  return out;
}

base::Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", base::Errorf("open %s: %s", path, base::ErrnoText(errno))};
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return {"", base::Errorf("read %s: %s", path, base::ErrnoText(err))};
    }
  }
  ::close(fd);
  return {std::move(data), base::Error()};
}

std::unique_ptr<HTTP2InteropCtx> InteropCtx(testrunner::TestHandle& t) {
  auto ctx = std::make_unique<HTTP2InteropCtx>();
  ctx->T = &t;
  // The pointers are set when the options are registered; a program or test
  // that registered none sees the options' defaults.
  ctx->ServerHost = serverHost != nullptr ? *serverHost : "";
  ctx->ServerPort = serverPort != nullptr ? *serverPort : 443;
  ctx->ServerHostnameOverride = serverHostOverride != nullptr ? *serverHostOverride : "";
  ctx->UseTLS = useTls != nullptr ? *useTls : true;
  ctx->UseTestCa = useTestCa != nullptr ? *useTestCa : false;

  ctx->serverSpec = ctx->ServerHost;
  if (ctx->ServerPort != -1) ctx->serverSpec += base::Sprintf(":%d", ctx->ServerPort);
  ctx->authority =
      ctx->ServerHostnameOverride.empty() ? ctx->ServerHost : ctx->ServerHostnameOverride;

  if (ctx->UseTestCa) {
    auto [pem, err] = readFile(std::string(kTestCaPath));
    if (err) t.fatal(err);
    auto roots = std::make_shared<net::RootSet>();
    // A block that is no certificate is skipped; only an empty result fails.
    for (const std::vector<uint8_t>& der : pemCertificates(pem)) roots->AddDer(der);
    if (roots->Count() == 0) t.fatal(base::Error::New("Unable to parse pem data"));
    ctx->rootCAs = std::move(roots);
  }
  return ctx;
}

}  // namespace http2interop
