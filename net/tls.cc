#include "net/tls.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/format.h"
#include "trace/trace.h"

namespace net {
namespace {

// The record layer as it appears on the wire (RFC 5246, section 6.2).
constexpr size_t kRecordHeaderLen = 5;
constexpr uint8_t kTypeChangeCipherSpec = 20;
constexpr uint8_t kTypeAlert = 21;
constexpr uint8_t kTypeHandshake = 22;
constexpr size_t kAlertLen = 2;
constexpr size_t kAlertRecordLen = kRecordHeaderLen + kAlertLen;
constexpr uint8_t kLevelWarning = 1;
constexpr uint8_t kLevelFatal = 2;
// The largest record a TLS 1.2 peer may send: 2^14 octets of plaintext plus
// 2048 of expansion, and its header. One transport read asks for that much.
constexpr size_t kMaxRecordLen = kRecordHeaderLen + 16384 + 2048;

// The longest handshake message accepted: room for a long certificate chain.
// A longer one is refused as soon as its header arrives, not after the
// client has buffered megabytes of it.
constexpr size_t kMaxHandshakeMessage = 256 * 1024;
constexpr size_t kHandshakeHeaderLen = 4;

// Alert descriptions the client sends or names.
constexpr int kAlertCloseNotify = 0;
constexpr int kAlertUnexpectedMessage = 10;
constexpr int kAlertBadRecordMac = 20;
constexpr int kAlertRecordOverflow = 22;
constexpr int kAlertHandshakeFailure = 40;
constexpr int kAlertBadCertificate = 42;
constexpr int kAlertCertificateRevoked = 44;
constexpr int kAlertCertificateExpired = 45;
constexpr int kAlertIllegalParameter = 47;
constexpr int kAlertUnknownCa = 48;
constexpr int kAlertDecodeError = 50;
constexpr int kAlertDecryptError = 51;
constexpr int kAlertProtocolVersion = 70;
constexpr int kAlertInsufficientSecurity = 71;
constexpr int kAlertUnsupportedExtension = 110;
constexpr int kNoAlert = -1;

struct AlertName {
  int code;
  std::string_view text;
};
constexpr std::array<AlertName, 23> kAlertNames = {{
    {0, "close notify"},
    {10, "unexpected message"},
    {20, "bad record MAC"},
    {21, "decryption failed"},
    {22, "record overflow"},
    {30, "decompression failure"},
    {40, "handshake failure"},
    {42, "bad certificate"},
    {43, "unsupported certificate"},
    {44, "revoked certificate"},
    {45, "expired certificate"},
    {46, "unknown certificate"},
    {47, "illegal parameter"},
    {48, "unknown certificate authority"},
    {49, "access denied"},
    {50, "error decoding message"},
    {51, "error decrypting message"},
    {70, "protocol version not supported"},
    {71, "insufficient security level"},
    {80, "internal error"},
    {86, "inappropriate fallback"},
    {90, "user canceled"},
    {100, "no renegotiation"},
}};

// AlertText names an alert description: "protocol version not supported",
// or "alert(N)" for a code without a name.
std::string AlertText(int description) {
  for (const AlertName& name : kAlertNames) {
    if (name.code == description) return std::string(name.text);
  }
  return base::Sprintf("alert(%d)", description);
}

base::Error RemoteError(int description) {
  return base::Errorf("remote error: %s", AlertText(description));
}

// Our own texts for the library's failures, and the alert TLS asks the
// client to send for each.
struct Failure {
  int code;
  std::string_view text;
  int alert;
};
constexpr Failure kFailures[] = {
    {GNUTLS_E_UNKNOWN_COMPRESSION_ALGORITHM, "tls: server selected unsupported compression format",
     kAlertUnexpectedMessage},
    {GNUTLS_E_UNKNOWN_CIPHER_SUITE, "tls: server selected an unsupported cipher suite",
     kAlertHandshakeFailure},
    {GNUTLS_E_UNSUPPORTED_VERSION_PACKET, "tls: received a record with an unexpected version",
     kAlertProtocolVersion},
    {GNUTLS_E_UNEXPECTED_PACKET, "tls: unexpected message", kAlertUnexpectedMessage},
    {GNUTLS_E_UNEXPECTED_HANDSHAKE_PACKET, "tls: unexpected handshake message",
     kAlertUnexpectedMessage},
    {GNUTLS_E_UNEXPECTED_PACKET_LENGTH, "tls: malformed message", kAlertDecodeError},
    {GNUTLS_E_RECORD_OVERFLOW, "tls: oversized record received", kAlertRecordOverflow},
    {GNUTLS_E_HANDSHAKE_TOO_LARGE, "tls: handshake message too large", kAlertHandshakeFailure},
    {GNUTLS_E_DECRYPTION_FAILED, "tls: bad record MAC", kAlertBadRecordMac},
    {GNUTLS_E_ERROR_IN_FINISHED_PACKET, "tls: the server's Finished message is wrong",
     kAlertDecryptError},
    {GNUTLS_E_PK_SIG_VERIFY_FAILED, "tls: invalid signature by the server's certificate",
     kAlertDecryptError},
    {GNUTLS_E_RECEIVED_ILLEGAL_EXTENSION, "tls: server sent an extension the client did not offer",
     kAlertUnsupportedExtension},
    {GNUTLS_E_NO_CERTIFICATE_FOUND, "tls: server sent no certificate", kAlertBadCertificate},
    {GNUTLS_E_CERTIFICATE_ERROR, "x509: cannot parse the server's certificate",
     kAlertBadCertificate},
    {GNUTLS_E_SAFE_RENEGOTIATION_FAILED, "tls: secure renegotiation check failed",
     kAlertHandshakeFailure},
    {GNUTLS_E_INSUFFICIENT_SECURITY, "tls: the server's parameters are too weak",
     kAlertInsufficientSecurity},
    {GNUTLS_E_DH_PRIME_UNACCEPTABLE, "tls: the server's parameters are too weak",
     kAlertInsufficientSecurity},
    {GNUTLS_E_RECEIVED_ILLEGAL_PARAMETER, "tls: illegal parameter in a server message",
     kAlertIllegalParameter},
    {GNUTLS_E_ILLEGAL_PARAMETER, "tls: illegal parameter in a server message",
     kAlertIllegalParameter},
};

// Per-type deleters for the library's handles.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using SessionPtr = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, Deleter<gnutls_deinit>>;
using CredentialsPtr = std::unique_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>,
                                       Deleter<gnutls_certificate_free_credentials>>;
using CrtPtr =
    std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, Deleter<gnutls_x509_crt_deinit>>;

// Credentials are the trusted roots in the form a session uses.
struct Credentials {
  CredentialsPtr cred;
  base::Error err;  // why they could not be made
};

std::shared_ptr<const Credentials> NewCredentials() {
  auto creds = std::make_shared<Credentials>();
  gnutls_certificate_credentials_t raw = nullptr;
  if (int rc = gnutls_certificate_allocate_credentials(&raw); rc < 0) {
    creds->err = base::Errorf("tls: cannot allocate credentials: %s", gnutls_strerror(rc));
    return creds;
  }
  creds->cred.reset(raw);
  return creds;
}

// SystemCredentials returns the system's trusted roots, read once per
// process: the bundle is large, so connections share it. It is never freed,
// because a release at exit could run after the library's own clean-up.
std::shared_ptr<const Credentials> SystemCredentials() {
  static const auto* shared = new std::shared_ptr<const Credentials>([] {
    auto creds = NewCredentials();
    if (!creds->err) {
      // A failure leaves the set empty: every chain then fails verification
      // as signed by an unknown authority, which says what went wrong.
      gnutls_certificate_set_x509_system_trust(creds->cred.get());
    }
    return creds;
  }());
  return *shared;
}

// IpLiteral returns the address text of a server name that is an IPv4 or
// IPv6 literal (brackets removed), or an empty text for a host name.
std::string IpLiteral(std::string_view name) {
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  std::string text(name);
  uint8_t addr[16];
  if (inet_pton(AF_INET, text.c_str(), addr) == 1 || inet_pton(AF_INET6, text.c_str(), addr) == 1) {
    return text;
  }
  return "";
}

std::string LowerFirst(std::string text) {
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// CompressionOf returns the compression method a ServerHello body selects:
// after the version (2 octets), the random (32), the session id (1-octet
// length) and the cipher suite (2). Nullopt when the body is too short; the
// library then refuses it as malformed.
std::optional<uint8_t> CompressionOf(std::span<const uint8_t> body) {
  constexpr size_t kSessionIdAt = 2 + 32;
  if (body.size() <= kSessionIdAt) return std::nullopt;
  const size_t at = kSessionIdAt + 1 + body[kSessionIdAt] + 2;
  if (body.size() <= at) return std::nullopt;
  return body[at];
}

// UnitScanner follows the boundaries of length-prefixed units in a stream of
// octets: each a header of `HeaderLen` octets whose last `LenBytes` give the
// length of the body behind it.
template <size_t HeaderLen, size_t LenBytes>
class UnitScanner {
 public:
  // Feed takes the next octets. It returns the length a header among them
  // declares when that exceeds `limit`, and then stops.
  std::optional<size_t> Feed(std::span<const uint8_t> data,
                             size_t limit = std::numeric_limits<size_t>::max()) {
    while (!data.empty()) {
      size_t take;
      if (header_len_ < HeaderLen) {
        take = std::min(HeaderLen - header_len_, data.size());
        std::copy_n(data.begin(), take, header_.begin() + static_cast<ptrdiff_t>(header_len_));
        header_len_ += take;
        if (header_len_ == HeaderLen) {
          body_left_ = 0;
          for (size_t i = HeaderLen - LenBytes; i < HeaderLen; ++i) {
            body_left_ = body_left_ << 8 | header_[i];
          }
          if (body_left_ > limit) return body_left_;
          if (body_left_ == 0) header_len_ = 0;
        }
      } else {
        take = std::min(body_left_, data.size());
        body_left_ -= take;
        if (body_left_ == 0) header_len_ = 0;
      }
      data = data.subspan(take);
    }
    return std::nullopt;
  }

  // AtBoundary reports whether everything fed so far ends with a whole unit.
  bool AtBoundary() const { return header_len_ == 0; }

  // InBody reports whether a whole header has arrived and its body has not.
  bool InBody() const { return header_len_ == HeaderLen; }

 private:
  std::array<uint8_t, HeaderLen> header_{};
  size_t header_len_ = 0;
  size_t body_left_ = 0;
};

// Records: type, version, a 2-octet length (RFC 5246, section 6.2.1).
using RecordScanner = UnitScanner<kRecordHeaderLen, 2>;
// Handshake messages: type, a 3-octet length (RFC 5246, section 7.4).
using MessageScanner = UnitScanner<kHandshakeHeaderLen, 3>;

}  // namespace

struct RootSet::Impl {
  std::vector<CrtPtr> certs;
  // Built from `certs` on first use and shared by every connection that uses
  // the set; AddDer drops it.
  mutable std::mutex mu;
  mutable std::shared_ptr<const Credentials> creds;

  std::shared_ptr<const Credentials> Creds() const {
    std::lock_guard lock(mu);
    if (!creds) {
      auto fresh = NewCredentials();
      if (!fresh->err) {
        for (const CrtPtr& crt : certs) {
          gnutls_x509_crt_t raw = crt.get();
          // The credentials keep copies of their own.
          gnutls_certificate_set_x509_trust(fresh->cred.get(), &raw, 1);
        }
      }
      creds = std::move(fresh);
    }
    return creds;
  }
};

namespace {

class TlsStream final : public ByteStream {
 public:
  TlsStream(std::unique_ptr<ByteStream> transport, TlsConfig config)
      : transport_(std::move(transport)), config_(std::move(config)) {
    setup_err_ = Setup();
    if (trace::Recorder* t = trace::Active()) t->SetTls(transport_.get(), TraceKey());
  }
  ~TlsStream() override { Close().Ignore(); }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    base::Result<size_t> got = ReadPlain(buf);
    if (trace::Recorder* t = trace::Active()) {
      t->Transfer("tls", "tls read", TraceKey(), trace::Direction::kReceived, buf.first(got.value),
                  got.err);
    }
    return got;
  }
  base::Error Write(std::span<const uint8_t> data) override {
    base::Error err = WritePlain(data);
    if (trace::Recorder* t = trace::Active()) {
      t->Transfer("tls", "tls write", TraceKey(), trace::Direction::kSent, data, err);
    }
    return err;
  }
  base::Error Close() override;
  base::Error SetDeadline(Clock::time_point deadline) override {
    return transport_->SetDeadline(deadline);
  }

 private:
  enum class Phase { kNew, kReady, kFailed };
  enum class Fill { kOk, kEndOfStream, kError, kWouldBlock };

  base::Result<size_t> ReadPlain(std::span<uint8_t> buf);
  base::Error WritePlain(std::span<const uint8_t> data);
  base::Error Setup();
  base::Error Handshake();
  base::Error RunHandshake();
  // Failed turns the library's failure `rc` into our Error, sending the alert
  // TLS asks for where it asks for one.
  base::Error Failed(int rc);
  base::Error CertificateError();
  void SendAlert(int description);
  base::Error AlertBehindData();

  // The transport callbacks.
  ssize_t Pull(uint8_t* out, size_t len);
  ssize_t Push(const uint8_t* data, size_t len);
  int PullTimeout(unsigned int ms);
  int OnServerHello(std::span<const uint8_t> body);

  // The trace: the key the connection is known by, and the events this
  // layer adds to what the transport records. Only the application data
  // shows in hex here; the raw records show below, secrets hidden.
  const void* TraceKey() const { return static_cast<const ByteStream*>(this); }
  void TraceHandshake(trace::Recorder& t, trace::Clock::time_point start);
  void TraceServerHello(trace::Recorder& t, std::span<const uint8_t> body);
  void TraceAlert(trace::Recorder& t, bool sent, int level, int description);
  // TraceLibraryAlert records an alert that the library read (an encrypted
  // one), as a return code `rc` of its reads shows it.
  void TraceLibraryAlert(ssize_t rc);

  // Retry reports whether the library's `rc` asks for the same call again:
  // not after a failure of ours, and never while only buffered octets may be
  // served (there the library's "again" means nothing more is buffered).
  bool Retry(ssize_t rc) const {
    return !failure_ && !buffered_only_ &&
           (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED ||
            rc == GNUTLS_E_WARNING_ALERT_RECEIVED);
  }

  Fill Need(size_t n);
  ssize_t PullFailed(Fill status);
  ssize_t Abort(base::Error err, int alert);
  size_t Buffered() const { return raw_.size() - raw_pos_; }
  const uint8_t* Peek() const { return raw_.data() + raw_pos_; }

  static ssize_t PullCallback(gnutls_transport_ptr_t self, void* out, size_t len) {
    return static_cast<TlsStream*>(self)->Pull(static_cast<uint8_t*>(out), len);
  }
  static ssize_t PushCallback(gnutls_transport_ptr_t self, const void* data, size_t len) {
    return static_cast<TlsStream*>(self)->Push(static_cast<const uint8_t*>(data), len);
  }
  // The library hands over a whole flight of handshake records at once
  // here; joining them makes one write and one TCP segment instead of one
  // per record.
  static ssize_t VecPushCallback(gnutls_transport_ptr_t self, const giovec_t* iov, int iovcnt) {
    auto* stream = static_cast<TlsStream*>(self);
    if (iovcnt == 1)
      return stream->Push(static_cast<const uint8_t*>(iov[0].iov_base), iov[0].iov_len);
    stream->push_buf_.clear();
    for (int i = 0; i < iovcnt; ++i) {
      const auto* b = static_cast<const uint8_t*>(iov[i].iov_base);
      stream->push_buf_.insert(stream->push_buf_.end(), b, b + iov[i].iov_len);
    }
    return stream->Push(stream->push_buf_.data(), stream->push_buf_.size());
  }
  static int PullTimeoutCallback(gnutls_transport_ptr_t self, unsigned int ms) {
    return static_cast<TlsStream*>(self)->PullTimeout(ms);
  }
  static int HookCallback(gnutls_session_t session, unsigned int htype, unsigned when,
                          unsigned int incoming, const gnutls_datum_t* msg) {
    if (htype != GNUTLS_HANDSHAKE_SERVER_HELLO || when != GNUTLS_HOOK_PRE || !incoming) return 0;
    auto* self = static_cast<TlsStream*>(gnutls_session_get_ptr(session));
    return self->OnServerHello(std::span<const uint8_t>(msg->data, msg->size));
  }

  std::unique_ptr<ByteStream> transport_;
  const TlsConfig config_;
  uint16_t floor_ = kTls10;
  uint16_t ceiling_ = kTls12;
  // The name the certificate must match; the session refers to it.
  std::string verify_name_;
  std::shared_ptr<const Credentials> creds_;
  SessionPtr session_;

  Phase phase_ = Phase::kNew;
  bool closed_ = false;
  base::Error setup_err_;
  base::Error handshake_err_;
  base::Error read_err_;
  base::Error write_err_;

  // Raw records from the transport not yet handed to the library.
  std::vector<uint8_t> raw_;
  size_t raw_pos_ = 0;
  std::vector<uint8_t> chunk_;
  std::vector<uint8_t> push_buf_;  // a joined flight of records, reused
  // What has arrived from the transport, to tell a close between records
  // from a close inside one.
  RecordScanner arrived_;
  // Octets of the current record still to hand over; 0 at a boundary.
  size_t record_left_ = 0;
  size_t record_len_ = 0;  // the current record's, header included
  bool record_plain_handshake_ = false;
  // Handshake messages in the clear, to refuse oversized ones early.
  MessageScanner messages_;
  size_t records_seen_ = 0;
  // Set once the server's ChangeCipherSpec has passed: its later records,
  // alerts included, are encrypted and only the library can read them.
  bool peer_encrypting_ = false;
  // In this mode Pull serves only octets already buffered.
  bool buffered_only_ = false;
  bool transport_eof_ = false;
  base::Error eof_err_;
  // The first failure seen in a callback: it outranks whatever the library
  // makes of it, and `failure_alert_` is sent before it is reported.
  base::Error failure_;
  int failure_alert_ = kNoAlert;
};

// CachedPriority parses each priority string once per process; the parsed
// form is shared by every session and never freed. The cache itself is
// never destroyed either: a static vector would be torn down at exit, before
// the leak check and while a thread may still open a session.
base::Result<gnutls_priority_t> CachedPriority(const char* text) {
  static std::mutex mu;
  static auto* const cache = new std::vector<std::pair<std::string, gnutls_priority_t>>;
  std::lock_guard lock(mu);
  for (const auto& [key, prio] : *cache) {
    if (key == text) return {prio, {}};
  }
  gnutls_priority_t prio = nullptr;
  if (int rc = gnutls_priority_init(&prio, text, nullptr); rc < 0) {
    return {nullptr,
            base::Errorf("tls: cannot set the priorities %q: %s", text, gnutls_strerror(rc))};
  }
  cache->emplace_back(text, prio);
  return {prio, {}};
}

base::Error TlsStream::Setup() {
  if (config_.serverName.empty()) {
    return base::Error::New("tls: no server name to verify the server's certificate against");
  }
  if (config_.minVersion != 0) floor_ = config_.minVersion;
  if (config_.maxVersion != 0) ceiling_ = std::min(config_.maxVersion, kTls12);
  if (ceiling_ < kTls10) {
    return base::Errorf("tls: version ceiling %x lies below TLS 1.0, the oldest version offered",
                        ceiling_);
  }

  creds_ = config_.roots ? config_.roots->impl().Creds() : SystemCredentials();
  if (creds_->err) return creds_->err;

  gnutls_session_t raw = nullptr;
  if (int rc = gnutls_init(&raw, GNUTLS_CLIENT); rc < 0) {
    return base::Errorf("tls: cannot create a session: %s", gnutls_strerror(rc));
  }
  session_.reset(raw);
  gnutls_session_t s = session_.get();

  // TLS 1.0 up to the ceiling, never TLS 1.3: with TLS 1.0 enabled the hello
  // travels in a 0x0301 record, and the floor is ours to apply (in the
  // server-hello hook), so that the hello goes out even when the floor lies
  // above the ceiling.
  const char* priority = ceiling_ >= kTls12
                             ? "NORMAL:-VERS-ALL:+VERS-TLS1.2:+VERS-TLS1.1:+VERS-TLS1.0"
                         : ceiling_ >= kTls11 ? "NORMAL:-VERS-ALL:+VERS-TLS1.1:+VERS-TLS1.0"
                                              : "NORMAL:-VERS-ALL:+VERS-TLS1.0";
  auto [prio, perr] = CachedPriority(priority);
  if (perr) return perr;
  if (int rc = gnutls_priority_set(s, prio); rc < 0) {
    return base::Errorf("tls: cannot set the priorities %q: %s", priority, gnutls_strerror(rc));
  }
  if (int rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds_->cred.get()); rc < 0) {
    return base::Errorf("tls: cannot set the credentials: %s", gnutls_strerror(rc));
  }

  // An IP literal is no host name, and server-name indication carries host
  // names only (RFC 6066, section 3), so it goes unsent; the certificate is
  // still checked against the address.
  std::string ip = IpLiteral(config_.serverName);
  verify_name_ = ip.empty() ? config_.serverName : ip;
  if (ip.empty()) {
    if (int rc = gnutls_server_name_set(s, GNUTLS_NAME_DNS, config_.serverName.data(),
                                        config_.serverName.size());
        rc < 0) {
      return base::Errorf("tls: cannot set the server name %q: %s", config_.serverName,
                          gnutls_strerror(rc));
    }
  }
  gnutls_session_set_verify_cert(s, verify_name_.c_str(), 0);

  if (!config_.nextProtos.empty()) {
    std::vector<gnutls_datum_t> protos;
    for (const std::string& p : config_.nextProtos) {
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                        static_cast<unsigned int>(p.size())});
    }
    // No GNUTLS_ALPN_MANDATORY: the server's choice is not checked.
    if (int rc =
            gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()), 0);
        rc < 0) {
      return base::Errorf("tls: cannot set the application protocols: %s", gnutls_strerror(rc));
    }
  }

  gnutls_session_set_ptr(s, this);
  gnutls_transport_set_ptr(s, this);
  gnutls_transport_set_pull_function(s, &PullCallback);
  gnutls_transport_set_push_function(s, &PushCallback);
  gnutls_transport_set_vec_push_function(s, &VecPushCallback);
  gnutls_transport_set_pull_timeout_function(s, &PullTimeoutCallback);
  // The transport's deadline bounds the handshake; the library's own timer
  // would only add a second, different limit.
  gnutls_handshake_set_timeout(s, 0);
  gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_SERVER_HELLO, GNUTLS_HOOK_PRE,
                                     &HookCallback);
  chunk_.resize(kMaxRecordLen);
  return {};
}

base::Error TlsStream::Handshake() {
  if (phase_ == Phase::kNew) {
    const trace::Clock::time_point start = trace::Now();
    handshake_err_ = RunHandshake();
    phase_ = handshake_err_ ? Phase::kFailed : Phase::kReady;
    if (trace::Recorder* t = trace::Active()) TraceHandshake(*t, start);
  }
  return handshake_err_;
}

base::Error TlsStream::RunHandshake() {
  if (setup_err_) return setup_err_;
  for (;;) {
    int rc = gnutls_handshake(session_.get());
    if (rc == 0) return {};
    if (trace::Active() != nullptr) TraceLibraryAlert(rc);
    // The library asks to be called again when a handshake message spans
    // several records, and after a warning alert in an encrypted record
    // (ignored). Each such return used up a record, so this ends: at the
    // latest, the transport's deadline fails the next pull.
    if (Retry(rc)) continue;
    return Failed(rc);
  }
}

int TlsStream::OnServerHello(std::span<const uint8_t> body) {
  if (trace::Recorder* t = trace::Active()) TraceServerHello(*t, body);
  // Too short to hold a version: the library refuses it as malformed.
  if (body.size() < 2) return 0;
  const uint16_t version = static_cast<uint16_t>(body[0] << 8 | body[1]);
  if (version < floor_ || version < kTls10) {
    failure_ = base::Errorf("tls: server selected unsupported protocol version %x", version);
  } else if (version > ceiling_) {
    // A server may not pick a version above the client's offer (RFC 5246,
    // appendix E.1); going on at the ceiling would pass a broken server.
    failure_ = base::Errorf("tls: server selected protocol version %x above the offered %x",
                            version, ceiling_);
  } else if (CompressionOf(body).value_or(0) != 0) {
    // The library would call this an illegal parameter; say which one.
    failure_ = base::Error::New("tls: server selected unsupported compression format");
    failure_alert_ = kAlertUnexpectedMessage;
    return GNUTLS_E_UNKNOWN_COMPRESSION_ALGORITHM;
  } else {
    return 0;
  }
  failure_alert_ = kAlertProtocolVersion;
  return GNUTLS_E_UNSUPPORTED_VERSION_PACKET;
}

base::Error TlsStream::Failed(int rc) {
  if (failure_) {
    if (failure_alert_ != kNoAlert) SendAlert(std::exchange(failure_alert_, kNoAlert));
    return failure_;
  }
  if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED) return RemoteError(gnutls_alert_get(session_.get()));
  if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) return CertificateError();
  for (const Failure& f : kFailures) {
    if (f.code == rc) {
      SendAlert(f.alert);
      return base::Error::New(std::string(f.text));
    }
  }
  int level = 0;
  int alert = gnutls_error_to_alert(rc, &level);
  if (alert >= 0 && level == GNUTLS_AL_FATAL) SendAlert(alert);
  return base::Errorf("tls: %s", LowerFirst(gnutls_strerror(rc)));
}

base::Error TlsStream::CertificateError() {
  const unsigned status = gnutls_session_get_verify_cert_status(session_.get());
  if (status & (GNUTLS_CERT_SIGNER_NOT_FOUND | GNUTLS_CERT_SIGNER_NOT_CA)) {
    SendAlert(kAlertUnknownCa);
    return base::Error::New("x509: certificate signed by unknown authority");
  }
  if (status & (GNUTLS_CERT_EXPIRED | GNUTLS_CERT_NOT_ACTIVATED)) {
    SendAlert(kAlertCertificateExpired);
    return base::Error::New("x509: certificate has expired or is not yet valid");
  }
  if (status & GNUTLS_CERT_REVOKED) {
    SendAlert(kAlertCertificateRevoked);
    return base::Error::New("x509: certificate has been revoked");
  }
  SendAlert(kAlertBadCertificate);
  if (status & GNUTLS_CERT_UNEXPECTED_OWNER) {
    // Name what the certificate is valid for, as the reader will ask.
    std::string names;
    unsigned count = 0;
    const gnutls_datum_t* peers = gnutls_certificate_get_peers(session_.get(), &count);
    gnutls_x509_crt_t raw = nullptr;
    if (count > 0 && gnutls_x509_crt_init(&raw) >= 0) {
      CrtPtr crt(raw);
      if (gnutls_x509_crt_import(crt.get(), &peers[0], GNUTLS_X509_FMT_DER) >= 0) {
        for (unsigned seq = 0;; ++seq) {
          char buf[1024];
          size_t size = sizeof buf;
          int type = gnutls_x509_crt_get_subject_alt_name(crt.get(), seq, buf, &size, nullptr);
          if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
          std::string name;
          if (type == GNUTLS_SAN_DNSNAME) {
            name.assign(buf, size);
          } else if (type == GNUTLS_SAN_IPADDRESS && (size == 4 || size == 16)) {
            char ip[INET6_ADDRSTRLEN] = {};
            inet_ntop(size == 4 ? AF_INET : AF_INET6, buf, ip, sizeof ip);
            name = ip;
          }
          if (name.empty()) continue;
          if (!names.empty()) names += ", ";
          names += name;
        }
      }
    }
    if (names.empty()) {
      return base::Errorf("x509: certificate names no host or address, not %s", verify_name_);
    }
    return base::Errorf("x509: certificate is valid for %s, not %s", names, verify_name_);
  }
  if (status & GNUTLS_CERT_INSECURE_ALGORITHM) {
    return base::Error::New("x509: certificate is signed with an insecure algorithm");
  }
  if (status & GNUTLS_CERT_SIGNATURE_FAILURE) {
    return base::Error::New("x509: certificate signature is invalid");
  }
  return base::Errorf("x509: certificate verification failed (status %x)", status);
}

void TlsStream::SendAlert(int description) {
  if (trace::Recorder* t = trace::Active()) TraceAlert(*t, true, kLevelFatal, description);
  gnutls_alert_send(session_.get(), GNUTLS_AL_FATAL,
                    static_cast<gnutls_alert_description_t>(description));
}

base::Error TlsStream::AlertBehindData() {
  // Only a whole alert record that already waits right behind the data
  // counts: no octet more is read from the transport for it.
  for (;;) {
    if (gnutls_record_check_pending(session_.get()) > 0 || record_left_ != 0) return {};
    if (Buffered() < kRecordHeaderLen || Peek()[0] != kTypeAlert) return {};
    const size_t length = size_t{Peek()[3]} << 8 | Peek()[4];
    if (Buffered() < kRecordHeaderLen + length) return {};
    uint8_t scratch[64];
    buffered_only_ = true;
    ssize_t rc = gnutls_record_recv(session_.get(), scratch, sizeof scratch);
    buffered_only_ = false;
    if (trace::Active() != nullptr) TraceLibraryAlert(rc);
    if (rc == GNUTLS_E_WARNING_ALERT_RECEIVED) continue;
    if (rc == GNUTLS_E_AGAIN) return {};
    if (rc == 0) {
      read_err_ = failure_ ? failure_ : base::EndOfStream;
    } else if (rc > 0) {
      read_err_ = base::Error::New("tls: application data in an alert record");
    } else {
      read_err_ = Failed(static_cast<int>(rc));
    }
    return read_err_;
  }
}

base::Result<size_t> TlsStream::ReadPlain(std::span<uint8_t> buf) {
  if (closed_) return {0, base::Error::New("tls: use of closed connection")};
  if (buf.empty()) return {0, {}};
  if (auto err = Handshake()) return {0, err};
  if (read_err_) return {0, read_err_};
  for (;;) {
    ssize_t rc = gnutls_record_recv(session_.get(), buf.data(), buf.size());
    if (rc > 0) return {static_cast<size_t>(rc), AlertBehindData()};
    if (trace::Active() != nullptr) TraceLibraryAlert(rc);
    if (Retry(rc)) continue;
    if (rc == GNUTLS_E_REHANDSHAKE && !failure_) {
      // Renegotiation is refused the polite way; reading goes on.
      if (trace::Recorder* t = trace::Active())
        TraceAlert(*t, true, kLevelWarning, GNUTLS_A_NO_RENEGOTIATION);
      gnutls_alert_send(session_.get(), GNUTLS_AL_WARNING, GNUTLS_A_NO_RENEGOTIATION);
      continue;
    }
    if (rc == 0) {
      read_err_ = failure_ ? failure_ : base::EndOfStream;
    } else {
      read_err_ = Failed(static_cast<int>(rc));
    }
    return {0, read_err_};
  }
}

base::Error TlsStream::WritePlain(std::span<const uint8_t> data) {
  if (closed_) return base::Error::New("tls: use of closed connection");
  if (auto err = Handshake()) return err;
  if (write_err_) return write_err_;
  while (!data.empty()) {
    ssize_t rc = gnutls_record_send(session_.get(), data.data(), data.size());
    if (rc <= 0) {
      write_err_ = Failed(static_cast<int>(rc));
      return write_err_;
    }
    data = data.subspan(static_cast<size_t>(rc));
  }
  return {};
}

base::Error TlsStream::Close() {
  if (closed_) return {};
  closed_ = true;
  // close-notify only after a completed handshake; its outcome matters to
  // nobody, the transport closes either way.
  if (phase_ == Phase::kReady) {
    if (trace::Recorder* t = trace::Active())
      TraceAlert(*t, true, kLevelWarning, kAlertCloseNotify);
    gnutls_bye(session_.get(), GNUTLS_SHUT_WR);
  }
  return transport_->Close();
}

TlsStream::Fill TlsStream::Need(size_t n) {
  while (Buffered() < n) {
    if (buffered_only_) return Fill::kWouldBlock;
    if (transport_eof_) return Fill::kEndOfStream;
    auto [got, err] = transport_->Read(chunk_);
    if (got > 0) {
      std::span<const uint8_t> fresh(chunk_.data(), got);
      if (raw_pos_ == raw_.size()) {
        raw_.clear();
        raw_pos_ = 0;
      } else if (raw_pos_ > kMaxRecordLen) {
        raw_.erase(raw_.begin(), raw_.begin() + static_cast<ptrdiff_t>(raw_pos_));
        raw_pos_ = 0;
      }
      raw_.insert(raw_.end(), fresh.begin(), fresh.end());
      arrived_.Feed(fresh);
    }
    if (err.Is(base::EndOfStream)) {
      transport_eof_ = true;
      // Only a close inside a record's body cuts a record short; one before
      // a header is complete reads as a plain end of stream.
      eof_err_ = arrived_.InBody() ? base::UnexpectedEndOfStream : base::EndOfStream;
    } else if (err) {
      failure_ = err;
      return Fill::kError;
    }
  }
  return Fill::kOk;
}

ssize_t TlsStream::PullFailed(Fill status) {
  switch (status) {
    case Fill::kEndOfStream:
      if (!failure_) failure_ = eof_err_;
      return 0;
    case Fill::kWouldBlock:
      gnutls_transport_set_errno(session_.get(), EAGAIN);
      return -1;
    case Fill::kError:
    case Fill::kOk:
      break;
  }
  gnutls_transport_set_errno(session_.get(), EIO);
  return -1;
}

ssize_t TlsStream::Abort(base::Error err, int alert) {
  failure_ = std::move(err);
  failure_alert_ = alert;
  gnutls_transport_set_errno(session_.get(), EIO);
  return -1;
}

ssize_t TlsStream::Pull(uint8_t* out, size_t len) {
  if (failure_) {
    gnutls_transport_set_errno(session_.get(), EIO);
    return -1;
  }
  while (record_left_ == 0) {
    // A record starts here: judge its header before the library sees any of
    // it. A close anywhere before the header is whole ends the stream here.
    if (Fill st = Need(kRecordHeaderLen); st != Fill::kOk) return PullFailed(st);
    const uint8_t type = Peek()[0];
    const uint8_t major = Peek()[1];
    const size_t length = size_t{Peek()[3]} << 8 | Peek()[4];
    if (records_seen_++ == 0 && ((type != kTypeHandshake && type != kTypeAlert) || major != 3)) {
      // Not a TLS server at all, most likely (an HTTP/2 frame, a text).
      return Abort(base::Error::New("tls: first record does not look like a TLS handshake"),
                   kAlertUnexpectedMessage);
    }
    if (type == kTypeAlert && !peer_encrypting_) {
      // Alerts in the clear are judged here, where their length and level
      // can be seen; the library would take a longer record's first two
      // octets and an unknown level for a warning.
      if (length != kAlertLen) {
        return Abort(base::Errorf("tls: malformed alert record: length %d", length),
                     kAlertUnexpectedMessage);
      }
      if (Fill st = Need(kAlertRecordLen); st != Fill::kOk) return PullFailed(st);
      const uint8_t level = Peek()[kRecordHeaderLen];
      const uint8_t description = Peek()[kRecordHeaderLen + 1];
      if (trace::Recorder* t = trace::Active()) TraceAlert(*t, false, level, description);
      if (level != kLevelWarning && level != kLevelFatal) {
        return Abort(base::Errorf("tls: alert record with unknown level %d", level),
                     kAlertUnexpectedMessage);
      }
      if (description == kAlertCloseNotify) {
        failure_ = base::EndOfStream;
        return 0;
      }
      if (level == kLevelFatal) return Abort(RemoteError(description), kNoAlert);
      raw_pos_ += kAlertRecordLen;  // a warning: skipped, reading goes on
      continue;
    }
    record_plain_handshake_ = type == kTypeHandshake && !peer_encrypting_;
    if (type == kTypeChangeCipherSpec) peer_encrypting_ = true;
    record_len_ = record_left_ = kRecordHeaderLen + length;
  }
  if (Fill st = Need(1); st != Fill::kOk) return PullFailed(st);
  // Never past the current record, so the next header is judged above.
  const size_t n = std::min({len, Buffered(), record_left_});
  if (record_plain_handshake_) {
    const size_t offset = record_len_ - record_left_;
    const size_t skip = offset < kRecordHeaderLen ? std::min(n, kRecordHeaderLen - offset) : 0;
    if (auto big = messages_.Feed({Peek() + skip, n - skip}, kMaxHandshakeMessage)) {
      return Abort(base::Errorf("tls: handshake message of %d octets exceeds the limit of %d", *big,
                                kMaxHandshakeMessage),
                   kAlertHandshakeFailure);
    }
  }
  std::memcpy(out, Peek(), n);
  raw_pos_ += n;
  record_left_ -= n;
  return static_cast<ssize_t>(n);
}

int TlsStream::PullTimeout(unsigned int ms) {
  if (Buffered() > 0 || failure_ || transport_eof_) return 1;
  if (ms == 0 || buffered_only_) return 0;
  // Any other wait is bounded by the transport's deadline.
  return Need(1) == Fill::kOk || transport_eof_ ? 1 : -1;
}

ssize_t TlsStream::Push(const uint8_t* data, size_t len) {
  if (auto err = transport_->Write(std::span<const uint8_t>(data, len))) {
    if (!failure_) failure_ = err;
    gnutls_transport_set_errno(session_.get(), EIO);
    return -1;
  }
  return static_cast<ssize_t>(len);
}

std::string VersionName(uint16_t version) {
  switch (version) {
    case kTls10:
      return "TLS1.0";
    case kTls11:
      return "TLS1.1";
    case kTls12:
      return "TLS1.2";
    default:
      return base::Sprintf("%x", version);
  }
}

void TlsStream::TraceHandshake(trace::Recorder& t, trace::Clock::time_point start) {
  trace::Args args;
  std::string alpn_offered;
  for (const std::string& p : config_.nextProtos) {
    alpn_offered += (alpn_offered.empty() ? "" : ",") + p;
  }
  args.Int("conn", t.ConnectionId(TraceKey()))
      .Text("server_name", config_.serverName)
      .Text("offered_versions", VersionName(kTls10) + "-" + VersionName(ceiling_))
      .Text("version_floor", VersionName(floor_))
      .Text("offered_alpn", alpn_offered);
  if (handshake_err_) return t.Span("tls", "tls handshake", start, args.Error(handshake_err_));

  gnutls_session_t s = session_.get();
  const char* suite = gnutls_ciphersuite_get(s);
  gnutls_datum_t alpn{};
  std::string selected;
  if (gnutls_alpn_get_selected_protocol(s, &alpn) == 0) {
    selected.assign(reinterpret_cast<const char*>(alpn.data), alpn.size);
  }
  args.Text("version", gnutls_protocol_get_name(gnutls_protocol_get_version(s)))
      .Text("cipher_suite", suite != nullptr ? suite : "")
      .Text("alpn", selected);
  unsigned count = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(s, &count);
  gnutls_x509_crt_t raw = nullptr;
  if (count > 0 && gnutls_x509_crt_init(&raw) >= 0) {
    CrtPtr crt(raw);
    gnutls_datum_t dn{};
    if (gnutls_x509_crt_import(crt.get(), &peers[0], GNUTLS_X509_FMT_DER) >= 0 &&
        gnutls_x509_crt_get_dn3(crt.get(), &dn, 0) >= 0) {
      args.Text("certificate_subject",
                std::string_view(reinterpret_cast<const char*>(dn.data), dn.size));
      gnutls_free(dn.data);
    }
  }
  t.Span("tls", "tls handshake", start, args);
}

void TlsStream::TraceServerHello(trace::Recorder& t, std::span<const uint8_t> body) {
  trace::Args args;
  args.Int("conn", t.ConnectionId(TraceKey()));
  if (body.size() >= 2)
    args.Text("version", VersionName(static_cast<uint16_t>(body[0] << 8 | body[1])));
  constexpr size_t kSessionIdAt = 2 + 32;
  if (body.size() > kSessionIdAt && body.size() > kSessionIdAt + 1 + body[kSessionIdAt] + 1) {
    args.Text("cipher_suite_code",
              trace::Hex(body.subspan(kSessionIdAt + 1 + body[kSessionIdAt], 2), 2));
  }
  t.Instant("tls", "tls server hello", args);
}

void TlsStream::TraceAlert(trace::Recorder& t, bool sent, int level, int description) {
  const std::string level_text = level == kLevelWarning ? "warning"
                                 : level == kLevelFatal ? "fatal"
                                                        : base::Sprintf("level(%d)", level);
  t.Instant("tls", sent ? "tls alert sent" : "tls alert received",
            trace::Args()
                .Int("conn", t.ConnectionId(TraceKey()))
                .Text("level", level_text)
                .Text("description", AlertText(description))
                .Int("code", description));
}

void TlsStream::TraceLibraryAlert(ssize_t rc) {
  trace::Recorder* t = trace::Active();
  if (t == nullptr) return;
  if (rc == GNUTLS_E_WARNING_ALERT_RECEIVED || rc == GNUTLS_E_FATAL_ALERT_RECEIVED) {
    TraceAlert(*t, false, rc == GNUTLS_E_FATAL_ALERT_RECEIVED ? kLevelFatal : kLevelWarning,
               gnutls_alert_get(session_.get()));
  } else if (rc == 0 && !failure_) {
    // The library ends the stream on an encrypted close-notify; every other
    // end (of the transport, or an alert in the clear) set failure_.
    TraceAlert(*t, false, kLevelWarning, kAlertCloseNotify);
  }
}

}  // namespace

RootSet::RootSet() : impl_(std::make_unique<Impl>()) {}
RootSet::~RootSet() = default;

bool RootSet::AddDer(std::span<const uint8_t> der) {
  gnutls_x509_crt_t raw = nullptr;
  if (gnutls_x509_crt_init(&raw) < 0) return false;
  CrtPtr crt(raw);
  const gnutls_datum_t datum{const_cast<unsigned char*>(der.data()),
                             static_cast<unsigned int>(der.size())};
  if (der.empty() || gnutls_x509_crt_import(crt.get(), &datum, GNUTLS_X509_FMT_DER) < 0) {
    return false;
  }
  std::lock_guard lock(impl_->mu);
  impl_->certs.push_back(std::move(crt));
  impl_->creds.reset();
  return true;
}

size_t RootSet::Count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->certs.size();
}

std::unique_ptr<ByteStream> TlsClient(std::unique_ptr<ByteStream> transport, TlsConfig config) {
  return std::make_unique<TlsStream>(std::move(transport), std::move(config));
}

}  // namespace net
