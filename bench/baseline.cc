// bench_baseline: the floor the probe's full run is measured against. It
// makes the same 27 connections in the same order as the five checks, with
// the same TLS settings, writes the same octets in the same writes and reads
// until the same end, with no runner, no option table, no frame records, no
// message formatting and no verdicts: plain sockets and GnuTLS.
//
//   bench_baseline --server 127.0.0.1:PORT (--tls --ca CA.pem --name NAME | --tcp)
//                  [--only short|unknown|alpn|maxversion|streamid] [--times]
//                  [--split-push]
//   bench_baseline --exit-at-start
//
// --tls makes the connections of the three frame checks over TLS (the
// probe's default); --tcp makes them plain, as -use_tls=false does. The two
// TLS negotiation checks speak TLS either way. --times writes each check's
// duration to standard error. --split-push makes every TLS record a write of
// its own (GnuTLS otherwise gathers a handshake flight into one sendmsg), to
// price that difference. The exit status is 0 when every exchange ended
// the way a conforming server ends it, 1 otherwise. --exit-at-start exits at
// once: the floor of starting a process that loads GnuTLS.
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kReadLen = 256;  // the checks read in pieces of this size
constexpr int kTimeoutMs = 1000;  // connect limit and connection deadline

// The probe's TLS client enables TLS 1.0 up to the ceiling and never 1.3;
// the floor (TLS 1.2) is applied to the server's answer, which never comes
// to that against this server.
constexpr const char* kPriorityTls12 = "NORMAL:-VERS-ALL:+VERS-TLS1.2:+VERS-TLS1.1:+VERS-TLS1.0";
constexpr const char* kPriorityTls11 = "NORMAL:-VERS-ALL:+VERS-TLS1.1:+VERS-TLS1.0";

struct Settings {
  std::string host, port;
  bool tls = true;
  std::string caFile, serverName;
  std::string only;
  bool times = false;
  // Hand GnuTLS a push function that writes one record at a time, as a
  // client with its own transport and no vectored push does.
  bool splitPush = false;
};

// Process-wide TLS state, made once: credentials holding the test root, and
// the two priority caches.
struct TlsShared {
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t tls12 = nullptr, tls11 = nullptr;
};

// dial connects to the server within kTimeoutMs, resolving the host as the
// probe does, and gives the socket TCP_NODELAY and 1 s read and write
// timeouts. Returns -1 on failure.
int dial(const Settings& s) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(s.host.c_str(), s.port.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      if (errno != EINPROGRESS || ::poll(&p, 1, kTimeoutMs) != 1 ||
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        ::close(fd);
        fd = -1;
      }
    }
  }
  ::freeaddrinfo(res);
  if (fd < 0) return -1;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const timeval tv{kTimeoutMs / 1000, (kTimeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// Conn is one client connection, plain or TLS; the handshake runs at the
// first read or write, as in the probe.
class Conn {
 public:
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { close(); }

  bool open(const Settings& s) {
    fd_ = dial(s);
    return fd_ >= 0;
  }

  bool openTls(const Settings& s, const TlsShared& shared, gnutls_priority_t prio,
               std::string_view alpn) {
    if (!open(s)) return false;
    if (gnutls_init(&session_, GNUTLS_CLIENT) != GNUTLS_E_SUCCESS) return false;
    gnutls_priority_set(session_, prio);
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, shared.cred);
    gnutls_server_name_set(session_, GNUTLS_NAME_DNS, s.serverName.data(), s.serverName.size());
    gnutls_session_set_verify_cert(session_, s.serverName.c_str(), 0);
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                         static_cast<unsigned>(alpn.size())};
    gnutls_alpn_set_protocols(session_, &proto, 1, 0);
    gnutls_transport_set_int(session_, fd_);
    if (s.splitPush) gnutls_transport_set_push_function(session_, &pushOneRecord);
    return true;
  }

  bool write(std::span<const uint8_t> data) {
    if (!handshake()) return false;
    while (!data.empty()) {
      ssize_t n;
      if (session_ != nullptr) {
        n = gnutls_record_send(session_, data.data(), data.size());
        if (n == GNUTLS_E_INTERRUPTED || n == GNUTLS_E_AGAIN) continue;
      } else {
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      data = data.subspan(static_cast<size_t>(n));
    }
    return true;
  }
  bool write(std::string_view text) {
    return write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  }

  // read returns the count; 0 at the end of the stream (close-notify, or a
  // TCP close between records), -1 on any other failure.
  ssize_t read(std::span<uint8_t> buf) {
    if (!handshake()) return -1;
    for (;;) {
      if (session_ != nullptr) {
        const ssize_t n = gnutls_record_recv(session_, buf.data(), buf.size());
        if (n == GNUTLS_E_INTERRUPTED || n == GNUTLS_E_AGAIN) continue;
        if (n == GNUTLS_E_PREMATURE_TERMINATION) return 0;
        return n >= 0 ? n : -1;
      }
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  // close sends close-notify when the handshake completed, then closes.
  void close() {
    if (session_ != nullptr) {
      if (handshakeDone_) gnutls_bye(session_, GNUTLS_SHUT_WR);
      gnutls_deinit(session_);
      session_ = nullptr;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  static ssize_t pushOneRecord(gnutls_transport_ptr_t fd, const void* data, size_t len) {
    return ::send(static_cast<int>(reinterpret_cast<intptr_t>(fd)), data, len, MSG_NOSIGNAL);
  }

  bool handshake() {
    if (session_ == nullptr || handshakeDone_) return fd_ >= 0;
    if (handshakeFailed_) return false;
    int r;
    do {
      r = gnutls_handshake(session_);
    } while (r < 0 && gnutls_error_is_fatal(r) == 0);
    handshakeDone_ = r == GNUTLS_E_SUCCESS;
    handshakeFailed_ = !handshakeDone_;
    return handshakeDone_;
  }

  int fd_ = -1;
  gnutls_session_t session_ = nullptr;
  bool handshakeDone_ = false, handshakeFailed_ = false;
};

bool openFrameConn(Conn& c, const Settings& s, const TlsShared& shared) {
  return s.tls ? c.openTls(s, shared, shared.tls12, "h2") : c.open(s);
}

// readToEnd reads and drops until the stream ends; true when it ended
// cleanly.
bool readToEnd(Conn& c) {
  std::array<uint8_t, kReadLen> buf;
  for (;;) {
    const ssize_t n = c.read(buf);
    if (n <= 0) return n == 0;
  }
}

// 23 connections: the preface cut short at 0..22 octets, then "X".
bool shortPreface(const Settings& s, const TlsShared& shared) {
  bool ok = true;
  for (size_t i = 0; i + 1 < kPreface.size(); ++i) {
    std::string prefix(kPreface.substr(0, i));
    prefix.push_back('X');
    Conn c;
    ok &= openFrameConn(c, s, shared) && c.write(prefix) && readToEnd(c);
  }
  return ok;
}

std::array<uint8_t, 9> header(size_t length, uint8_t type, uint8_t flags, uint32_t stream) {
  return {static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length),
          type,
          flags,
          static_cast<uint8_t>(stream >> 24),
          static_cast<uint8_t>(stream >> 16),
          static_cast<uint8_t>(stream >> 8),
          static_cast<uint8_t>(stream)};
}

// One connection: preface, empty SETTINGS, 246 empty frames of types 10 to
// 255, a PING, each in a write of its own; then read up to the first PING.
bool unknownFrameType(const Settings& s, const TlsShared& shared) {
  Conn c;
  if (!openFrameConn(c, s, shared) || !c.write(kPreface) || !c.write(header(0, 4, 0, 0))) {
    return false;
  }
  for (unsigned t = 10; t <= 255; ++t) {
    if (!c.write(header(0, static_cast<uint8_t>(t), 0, 0))) return false;
  }
  std::array<uint8_t, 17> ping{};
  const auto h = header(8, 6, 0, 0);
  std::copy(h.begin(), h.end(), ping.begin());
  std::memcpy(ping.data() + h.size(), "01234567", 8);
  if (!c.write(ping)) return false;

  // Walk the frame headers of what arrives until a PING is complete.
  std::vector<uint8_t> in;
  size_t pos = 0;
  std::array<uint8_t, kReadLen> buf;
  for (;;) {
    while (in.size() - pos >= 9) {
      const size_t length = (size_t{in[pos]} << 16) | (size_t{in[pos + 1]} << 8) | in[pos + 2];
      if (in.size() - pos < 9 + length) break;
      if (in[pos + 3] == 6) return (in[pos + 4] & 1) != 0;
      pos += 9 + length;
    }
    const ssize_t n = c.read(buf);
    if (n <= 0) return false;
    in.insert(in.end(), buf.begin(), buf.begin() + n);
  }
}

// One TLS connection with `prio` and `alpn`, one read: the server must end
// it with an error.
bool tlsRefused(const Settings& s, const TlsShared& shared, gnutls_priority_t prio,
                std::string_view alpn) {
  Conn c;
  if (!c.openTls(s, shared, prio, alpn)) return false;
  std::array<uint8_t, kReadLen> buf;
  return c.read(buf) <= 0;
}

// One connection: preface, then an empty SETTINGS frame on stream 1; read
// until the server closes.
bool streamId(const Settings& s, const TlsShared& shared) {
  Conn c;
  return openFrameConn(c, s, shared) && c.write(kPreface) && c.write(header(0, 4, 0, 1)) &&
         readToEnd(c);
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_baseline --server HOST:PORT (--tls --ca CA.pem --name NAME | --tcp)\n"
               "                      [--only short|unknown|alpn|maxversion|streamid] [--times]\n"
               "                      [--split-push]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The cost of starting a process that loads GnuTLS, and nothing else.
  if (argc == 2 && std::string_view(argv[1]) == "--exit-at-start") return 0;
  Settings s;
  bool haveMode = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--server" && hasValue) {
      const std::string_view server = argv[++i];
      const size_t colon = server.rfind(':');
      if (colon == std::string_view::npos) return usage();
      s.host = server.substr(0, colon);
      s.port = server.substr(colon + 1);
    } else if (arg == "--tls" || arg == "--tcp") {
      s.tls = arg == "--tls";
      haveMode = true;
    } else if (arg == "--ca" && hasValue) {
      s.caFile = argv[++i];
    } else if (arg == "--name" && hasValue) {
      s.serverName = argv[++i];
    } else if (arg == "--only" && hasValue) {
      s.only = argv[++i];
    } else if (arg == "--times") {
      s.times = true;
    } else if (arg == "--split-push") {
      s.splitPush = true;
    } else {
      return usage();
    }
  }
  // The negotiation checks need the root and name in either mode.
  if (!haveMode || s.host.empty() || s.caFile.empty() || s.serverName.empty()) return usage();
  ::signal(SIGPIPE, SIG_IGN);

  TlsShared shared;
  if (gnutls_certificate_allocate_credentials(&shared.cred) != GNUTLS_E_SUCCESS ||
      gnutls_certificate_set_x509_trust_file(shared.cred, s.caFile.c_str(), GNUTLS_X509_FMT_PEM) <=
          0 ||
      gnutls_priority_init(&shared.tls12, kPriorityTls12, nullptr) != GNUTLS_E_SUCCESS ||
      gnutls_priority_init(&shared.tls11, kPriorityTls11, nullptr) != GNUTLS_E_SUCCESS) {
    std::fprintf(stderr, "bench_baseline: TLS set-up failed\n");
    return 1;
  }

  struct Check {
    const char* name;
    const char* key;
    bool (*run)(const Settings&, const TlsShared&);
  };
  // Registry order of the probe.
  const Check checks[] = {
      {"ShortPreface", "short", shortPreface},
      {"UnknownFrameType", "unknown", unknownFrameType},
      {"TLSApplicationProtocol", "alpn",
       [](const Settings& st, const TlsShared& sh) { return tlsRefused(st, sh, sh.tls12, "h2c"); }},
      {"TLSMaxVersion", "maxversion",
       [](const Settings& st, const TlsShared& sh) { return tlsRefused(st, sh, sh.tls11, "h2"); }},
      {"ClientPrefaceWithStreamId", "streamid", streamId},
  };
  bool ok = true;
  for (const Check& check : checks) {
    if (!s.only.empty() && s.only != check.key) continue;
    const auto start = Clock::now();
    const bool passed = check.run(s, shared);
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    if (s.times) {
      std::fprintf(stderr, "%s %s %lld us\n", passed ? "ok  " : "FAIL", check.name,
                   static_cast<long long>(us));
    }
    ok &= passed;
  }
  gnutls_priority_deinit(shared.tls11);
  gnutls_priority_deinit(shared.tls12);
  gnutls_certificate_free_credentials(shared.cred);
  return ok ? 0 : 1;
}
