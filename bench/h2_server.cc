// bench_h2_server: a conforming HTTP/2 server for measuring the probe on
// loopback, plain TCP or TLS (OpenSSL), one thread per connection.
//
//   bench_h2_server --tcp [--lifetime SECONDS]
//   bench_h2_server --tls CERT.pem KEY.pem [--lifetime SECONDS]
//
// It listens on an ephemeral port of 127.0.0.1, writes that port and a
// newline to standard output, and serves until SIGTERM, until its parent
// goes away, or until the lifetime (default 900 s) has passed.
//
// Behaviour, chosen so that every check passes without waiting on a
// deadline:
//  - a ClientHello offering nothing newer than TLS 1.1 is answered by
//    closing the TCP connection, before the TLS library sees it;
//  - ALPN: "h2" when offered, otherwise a fatal no_application_protocol;
//  - the preface is compared as it arrives; the first wrong byte closes the
//    connection (with close-notify over TLS);
//  - after the preface: a SETTINGS frame, then SETTINGS frames are
//    acknowledged, PINGs answered with an acknowledgement carrying the same
//    data, a SETTINGS frame on a stream other than 0 answered with GOAWAY
//    and a close, every other frame ignored.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kFrameHeaderLen = 9;
constexpr uint8_t kTypeSettings = 4, kTypePing = 6, kTypeGoAway = 7;
constexpr uint8_t kFlagAck = 0x1;
constexpr uint32_t kProtocolError = 1, kFrameSizeError = 6;
constexpr size_t kPingLen = 8;
// Bound of every read and write, so that a client that stops never keeps
// a thread for long.
constexpr int kIoTimeoutSeconds = 5;
// How long a closing connection waits for the client's own close.
constexpr int kLingerMs = 1000;

// Record header (5) + handshake header (4): client_version follows.
constexpr size_t kClientVersionOffset = 9;
constexpr uint8_t kRecordHandshake = 22;

using Bytes = std::vector<uint8_t>;

Bytes frame(uint8_t type, uint8_t flags, uint32_t stream, std::span<const uint8_t> payload) {
  const size_t n = payload.size();
  const uint8_t header[kFrameHeaderLen] = {static_cast<uint8_t>(n >> 16),
                                           static_cast<uint8_t>(n >> 8),
                                           static_cast<uint8_t>(n),
                                           type,
                                           flags,
                                           static_cast<uint8_t>(stream >> 24),
                                           static_cast<uint8_t>(stream >> 16),
                                           static_cast<uint8_t>(stream >> 8),
                                           static_cast<uint8_t>(stream)};
  Bytes out(kFrameHeaderLen + n);
  std::memcpy(out.data(), header, kFrameHeaderLen);
  if (n > 0) std::memcpy(out.data() + kFrameHeaderLen, payload.data(), n);
  return out;
}

Bytes goaway(uint32_t code) {
  const uint8_t payload[8] = {0,
                              0,
                              0,
                              0,
                              static_cast<uint8_t>(code >> 24),
                              static_cast<uint8_t>(code >> 16),
                              static_cast<uint8_t>(code >> 8),
                              static_cast<uint8_t>(code)};
  return frame(kTypeGoAway, 0, 0, payload);
}

// Conn is one accepted connection, plain or TLS, on a blocking socket whose
// reads and writes time out after kIoTimeoutSeconds.
class Conn {
 public:
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // read returns the count, 0 at the end of the stream or on any failure.
  size_t read(std::span<uint8_t> buf) {
    if (ssl_ != nullptr) {
      size_t got = 0;
      return SSL_read_ex(ssl_, buf.data(), buf.size(), &got) == 1 ? got : 0;
    }
    for (;;) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return 0;
    }
  }

  bool write(std::span<const uint8_t> data) {
    if (ssl_ != nullptr) {
      size_t written = 0;
      return data.empty() || SSL_write_ex(ssl_, data.data(), data.size(), &written) == 1;
    }
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data = data.subspan(static_cast<size_t>(n));
    }
    return true;
  }

  // close ends the connection cleanly: close-notify over TLS, then FIN.
  void close() {
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
    lingeringClose(fd_);
  }

  // lingeringClose sends FIN and then reads until the client has closed
  // too (bounded), so that octets still arriving do not turn the close into
  // a reset. The descriptor itself is closed by the owner.
  static void lingeringClose(int fd) {
    ::shutdown(fd, SHUT_WR);
    std::array<uint8_t, 4096> sink;
    for (int i = 0; i < 64; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, kLingerMs) <= 0) break;
      const ssize_t n = ::recv(fd, sink.data(), sink.size(), 0);
      if (n <= 0 && !(n < 0 && errno == EINTR)) break;
    }
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Reader buffers what the client sent, so that frames can be taken whole.
class Reader {
 public:
  explicit Reader(Conn& conn) : conn_(conn) {}

  // take fills `out` with exactly n octets; false when the stream ended.
  bool take(size_t n, Bytes& out) {
    while (buf_.size() - pos_ < n) {
      if (pos_ > 0) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
      }
      std::array<uint8_t, 16384> chunk;
      const size_t got = conn_.read(chunk);
      if (got == 0) return false;
      buf_.insert(buf_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    }
    out.assign(buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
               buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return true;
  }

  // takePreface compares the preface as its octets arrive; false on the
  // first wrong octet or when the stream ends first.
  bool takePreface() {
    size_t matched = 0;
    while (matched < kPreface.size()) {
      if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
        std::array<uint8_t, 16384> chunk;
        const size_t got = conn_.read(chunk);
        if (got == 0) return false;
        buf_.assign(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
      }
      while (pos_ < buf_.size() && matched < kPreface.size()) {
        if (buf_[pos_] != static_cast<uint8_t>(kPreface[matched])) return false;
        ++pos_;
        ++matched;
      }
    }
    return true;
  }

 private:
  Conn& conn_;
  Bytes buf_;
  size_t pos_ = 0;
};

void serveH2(Conn& conn) {
  Reader reader(conn);
  if (!reader.takePreface()) {
    conn.close();
    return;
  }
  // MAX_CONCURRENT_STREAMS 100.
  const uint8_t settings[6] = {0, 3, 0, 0, 0, 100};
  if (!conn.write(frame(kTypeSettings, 0, 0, settings))) return;
  Bytes header, payload;
  for (;;) {
    if (!reader.take(kFrameHeaderLen, header)) break;
    const size_t length = (size_t{header[0]} << 16) | (size_t{header[1]} << 8) | header[2];
    const uint8_t type = header[3], flags = header[4];
    const uint32_t stream = (uint32_t{header[5] & 0x7Fu} << 24) | (uint32_t{header[6]} << 16) |
                            (uint32_t{header[7]} << 8) | header[8];
    if (!reader.take(length, payload)) break;
    if (type == kTypeSettings) {
      if (stream != 0) {
        conn.write(goaway(kProtocolError));
        break;
      }
      if ((flags & kFlagAck) == 0 && !conn.write(frame(kTypeSettings, kFlagAck, 0, {}))) return;
    } else if (type == kTypePing && (flags & kFlagAck) == 0) {
      if (payload.size() != kPingLen) {
        conn.write(goaway(kFrameSizeError));
        break;
      }
      if (!conn.write(frame(kTypePing, kFlagAck, 0, payload))) return;
    }
  }
  conn.close();
}

// offersOnlyOldTls peeks at the first record without consuming it and
// reports whether it is a ClientHello whose client_version is below TLS 1.2.
bool offersOnlyOldTls(int fd) {
  std::array<uint8_t, kClientVersionOffset + 2> head{};
  for (;;) {
    const ssize_t n = ::recv(fd, head.data(), head.size(), MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the handshake will fail on its own
    if (static_cast<size_t>(n) == head.size()) break;
    if (head[0] != kRecordHandshake) return false;
    // Wait for the rest of the first octets.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kIoTimeoutSeconds * 1000) <= 0) return false;
    ::usleep(100);
  }
  const unsigned version =
      (unsigned{head[kClientVersionOffset]} << 8) | head[kClientVersionOffset + 1];
  return head[0] == kRecordHandshake && version < TLS1_2_VERSION;
}

void serveConnection(int fd, SSL_CTX* ctx) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const timeval tv{kIoTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (ctx == nullptr) {
    Conn conn(fd, nullptr);
    serveH2(conn);
    return;
  }
  if (offersOnlyOldTls(fd)) {
    Conn::lingeringClose(fd);
    ::close(fd);
    return;
  }
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) {
    ::close(fd);
    return;
  }
  SSL_set_fd(ssl, fd);
  Conn conn(fd, ssl);
  if (SSL_accept(ssl) != 1) return;  // the alert, if any, has been sent
  serveH2(conn);
}

int selectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
             unsigned int inlen, void*) {
  std::span<const unsigned char> list(in, inlen);
  while (!list.empty()) {
    const size_t n = list[0];
    if (n + 1 > list.size()) break;
    if (n == 2 && list[1] == 'h' && list[2] == '2') {
      *out = list.data() + 1;
      *outlen = 2;
      return SSL_TLSEXT_ERR_OK;
    }
    list = list.subspan(n + 1);
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;  // no_application_protocol
}

SSL_CTX* makeTlsContext(const char* cert, const char* key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    return nullptr;
  }
  SSL_CTX_set_alpn_select_cb(ctx, selectH2, nullptr);
  return ctx;
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_h2_server --tcp [--lifetime SECONDS]\n"
               "       bench_h2_server --tls CERT.pem KEY.pem [--lifetime SECONDS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  SSL_CTX* ctx = nullptr;
  bool tcp = false;
  long lifetime = 900;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--tcp") {
      tcp = true;
    } else if (arg == "--tls" && i + 2 < argc) {
      ctx = makeTlsContext(argv[i + 1], argv[i + 2]);
      if (ctx == nullptr) return 1;
      i += 2;
    } else if (arg == "--lifetime" && i + 1 < argc) {
      lifetime = std::strtol(argv[++i], nullptr, 10);
    } else {
      return usage();
    }
  }
  if (tcp == (ctx != nullptr) || lifetime <= 0) return usage();

  ::signal(SIGPIPE, SIG_IGN);
  // Stop with the script that started us, and in any case after `lifetime`.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  ::alarm(static_cast<unsigned>(lifetime));

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener, 128) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("bench_h2_server: listen");
    return 1;
  }
  std::printf("%u\n", unsigned{ntohs(addr.sin_port)});
  std::fflush(stdout);

  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("bench_h2_server: accept");
      return 1;
    }
    std::thread(serveConnection, fd, ctx).detach();
  }
}
