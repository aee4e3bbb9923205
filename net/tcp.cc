/*
 * Dials TCP connections and moves octets over them under absolute deadlines. A dial splits the
 * address, parses the port, resolves the host and tries the resulting addresses one after another,
 * all against one shared time budget, until a connection succeeds. The resulting stream owns the
 * descriptor; its reads and writes first try a non-blocking system call and poll only when the
 * kernel has nothing to give or no room to take. A descriptor of -1 marks a closed stream.
 * Operation failures are built in one helper, which also reports them to the active trace
 * recorder.
 */
#include "net/tcp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "trace/trace.h"

namespace net {
namespace {

using std::chrono::nanoseconds;

// OpError compares its reason with this text to recognize a timeout, so every timeout of a stream
// operation has to pass this constant.
constexpr std::string_view kTimeout = "i/o timeout";

// Socket closes its descriptor unless released.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Hands the descriptor to the caller and leaves -1 behind, so the destructor does not close what
  // the new owner now holds.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// AddrInfoList frees a getaddrinfo result.
struct AddrInfoDeleter {
  // unique_ptr calls this only for a non-null list, so freeaddrinfo never sees a null pointer from
  // here.
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Formats an address as host and port, converting the port from network byte order. IPv6 hosts get
// brackets, as in "[::1]:443", to keep their colons apart from the one before the port; other
// families give "?".
std::string SockaddrText(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return base::Sprintf("%s:%d", ip, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    return base::Sprintf("[%s]:%d", ip, ntohs(in6->sin6_port));
  }
  return "?";
}

// Remaining returns the time left until `deadline`, or nullopt when there is
// no deadline.
std::optional<nanoseconds> Remaining(bool has_deadline, Clock::time_point deadline) {
  if (!has_deadline) return std::nullopt;
  // Clamped at zero because ppoll rejects a negative timeout; callers take zero to mean that the
  // time is used up.
  return std::max(nanoseconds(0), deadline - Clock::now());
}

// PollFor waits for `events` on `fd`. It returns 1 when ready, 0 when `left`
// ran out and -1 (errno set) on failure. ppoll keeps the wait precise to the
// nanosecond, where poll would round to milliseconds.
int PollFor(int fd, short events, std::optional<nanoseconds> left) {
  pollfd p{fd, events, 0};
  timespec ts{};
  if (left) {
    // tv_nsec must stay below one billion, so the count is split: 1,500,000,000 ns becomes 1
    // second and 500,000,000 ns.
    ts.tv_sec = static_cast<time_t>(left->count() / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(left->count() % 1'000'000'000);
  }
  for (;;) {
    int rc = ::ppoll(&p, 1, left ? &ts : nullptr, nullptr);
    if (rc < 0 && errno == EINTR) continue;
    return rc;
  }
}

struct HostPort {
  std::string host;
  std::string port;
};

// SplitHostPort splits "host:port", "[v6host]:port" or ":port". On failure it
// returns the reason, to be shown after "address <address>: ".
base::Result<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [](std::string_view reason) {
    return base::Result<HostPort>{{}, base::Error::New(std::string(reason))};
  };
  // The last colon separates the port. For "[::1]:443" it is at index 5, right after the bracket
  // at index 4, which gives host "::1" and port "443".
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t after_host;
  if (!address.empty() && address[0] == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == address.size()) return fail("missing port in address");
    // The last colon has to follow the bracket directly. "[::1]:80:90" has a colon there but a
    // later one too, so it has too many; "[::1]80" has none there, so the port is missing.
    // Indexing end + 1 is in range because the check above returned when the bracket was last.
    if (end + 1 != colon) {
      return fail(address[end + 1] == ':' ? "too many colons in address"
                                          : "missing port in address");
    }
    host = address.substr(1, end - 1);
    after_host = end + 1;
  } else {
    host = address.substr(0, colon);
    // An IPv6 host without brackets is refused, since its last group could not be told from a
    // port: "::1" would split into host ":" and port "1".
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    after_host = colon;
  }
  // The search starts at 1 because a bracket at index 0 is the legitimate opening one.
  if (address.find('[', 1) != std::string_view::npos) return fail("unexpected '[' in address");
  if (address.find(']', after_host) != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  return {{std::string(host), std::string(address.substr(colon + 1))}, {}};
}

// ParsePort accepts a decimal port 0..65535 or a TCP service name.
std::optional<uint16_t> ParsePort(const std::string& port) {
  // An empty text would pass the digit test below and make std::stoul throw.
  if (port.empty()) return std::nullopt;
  bool digits = true;
  for (char c : port) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    // Five digits are enough for 65535, and the limit keeps std::stoul from overflowing. "65536"
    // passes here and fails the range check; "000080" is refused for its length.
    if (port.size() > 5) return std::nullopt;
    unsigned long v = std::stoul(port);
    if (v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
  }
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  // The reentrant lookup can return 0 and still find nothing, so the result pointer is checked as
  // well.
  if (getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  // s_port is in network byte order; both branches return host order, and SetPort converts back.
  return ntohs(static_cast<uint16_t>(found->s_port));
}

// Lookup is a name resolution shared between the dialer and the helper thread
// that runs getaddrinfo: whichever lets go last frees it, so a dialer that
// stops waiting at its deadline leaves the thread nothing dangling.
struct Lookup {
  // Guards the fields below, which the helper thread fills in and the dialer reads once `done` is
  // true.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  // The helper's errno, which the dialer could not read itself because errno belongs to each
  // thread. It matters only when rc is EAI_SYSTEM.
  int sys_errno = 0;
  AddrInfoList result;
};

// Resolve resolves `host` to TCP addresses within `left`. Numeric hosts are
// converted at once; names are resolved on a helper thread, because
// getaddrinfo has no time limit of its own.
base::Result<AddrInfoList> Resolve(const std::string& host, std::optional<nanoseconds> left) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;

  addrinfo* numeric = nullptr;
  hints.ai_flags = AI_NUMERICHOST;
  // No service name is passed, here or below, so the addresses come back without a port and Dial
  // fills it in with SetPort.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &numeric) == 0) {
    return {AddrInfoList(numeric), {}};
  }

  auto lookup = std::make_shared<Lookup>();
  hints.ai_flags = 0;
  try {
    // Everything is captured by value because the detached thread may outlive this call when the
    // dialer gives up.
    std::thread([lookup, host, hints] {
      addrinfo* res = nullptr;
      // The lookup runs before the mutex is taken. A dialer whose wait times out must reacquire
      // the mutex, so holding it during getaddrinfo would keep the dialer past its deadline.
      int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
      int saved = errno;
      std::lock_guard lock(lookup->mu);
      lookup->rc = rc;
      lookup->sys_errno = saved;
      lookup->result.reset(res);
      lookup->done = true;
      lookup->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // Out of threads: a failure of this dial, not of the process.
    return {{}, base::Errorf("dial tcp: lookup %s: %s", host, e.what())};
  }

  std::unique_lock lock(lookup->mu);
  // Testing the flag covers both a helper that finished before the wait began and a spurious
  // wakeup.
  auto is_done = [&] { return lookup->done; };
  if (left) {
    lookup->cv.wait_for(lock, *left, is_done);
  } else {
    lookup->cv.wait(lock, is_done);
  }
  if (!lookup->done) return {{}, base::Errorf("dial tcp: lookup %s: %s", host, kTimeout)};
  if (lookup->rc != 0) {
    std::string reason =
        lookup->rc == EAI_SYSTEM ? base::ErrnoText(lookup->sys_errno) : gai_strerror(lookup->rc);
    return {{}, base::Errorf("dial tcp: lookup %s: %s", host, reason)};
  }
  if (lookup->result == nullptr) {
    return {{}, base::Errorf("dial tcp: lookup %s: no such host", host)};
  }
  // Moving the list out leaves null in the shared Lookup, so the list is freed once, by the
  // caller's owner.
  return {std::move(lookup->result), {}};
}

// LocalHostAddrs stands for the empty host: the IPv4 and IPv6 loopback.
AddrInfoList LocalHostAddrs() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* v4 = nullptr;
  addrinfo* v6 = nullptr;
  getaddrinfo("127.0.0.1", nullptr, &hints, &v4);
  getaddrinfo("::1", nullptr, &hints, &v6);
  // The return codes are not looked at; a null pointer stands for a missing family. If both are
  // null the list is empty and Dial reports that no suitable address was found.
  if (v4 == nullptr) return AddrInfoList(v6);
  addrinfo* tail = v4;
  while (tail->ai_next != nullptr) tail = tail->ai_next;
  tail->ai_next = v6;  // freeaddrinfo walks the joined list
  return AddrInfoList(v4);
}

// Writes the port in place into a resolved address, in network byte order. Other families are left
// alone, and Dial skips them.
void SetPort(sockaddr* sa, uint16_t port) {
  if (sa->sa_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(sa)->sin_port = htons(port);
  } else if (sa->sa_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(sa)->sin6_port = htons(port);
  }
}

// ConnectOne connects to one address within `left`.
base::Result<std::unique_ptr<TcpStream>> ConnectOne(const addrinfo* ai,
                                                    std::optional<nanoseconds> left) {
  const std::string remote = SockaddrText(ai->ai_addr);
  auto fail = [&](std::string_view what) {
    return base::Result<std::unique_ptr<TcpStream>>{nullptr,
                                                    base::Errorf("dial tcp %s: %s", remote, what)};
  };
  // A non-blocking socket makes connect return while the handshake is still under way, so PollFor
  // can enforce the time limit. Close-on-exec keeps the descriptor out of programs this process
  // starts.
  Socket sock(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  if (sock.get() < 0) return fail("socket: " + base::ErrnoText(errno));
  int one = 1;
  // Turns off Nagle's algorithm, so small writes do not wait for earlier data to be acknowledged.
  if (setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return fail("setsockopt: " + base::ErrnoText(errno));
  }
  if (::connect(sock.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
    // An interrupted connect goes on in the background just like one in progress. Calling connect
    // again would be wrong; both cases wait for the socket to become writable.
    if (errno != EINPROGRESS && errno != EINTR) return fail("connect: " + base::ErrnoText(errno));
    int rc = PollFor(sock.get(), POLLOUT, left);
    if (rc < 0) return fail("connect: " + base::ErrnoText(errno));
    if (rc == 0) return fail(kTimeout);
    int so_error = 0;
    socklen_t len = sizeof so_error;
    // Writable only means that the attempt has ended. SO_ERROR tells how: 0 for connected, or an
    // errno value such as ECONNREFUSED.
    if (getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
      return fail("connect: " + base::ErrnoText(errno));
    }
    if (so_error != 0) return fail("connect: " + base::ErrnoText(so_error));
  }
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  std::string local_text = "?";
  // The local address is only for messages and the trace, so failing to get it leaves "?" and does
  // not fail the dial.
  if (getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &local_len) == 0) {
    local_text = SockaddrText(reinterpret_cast<sockaddr*>(&local));
  }
  return {std::make_unique<TcpStream>(sock.release(), std::move(local_text), remote), {}};
}

// The trace's key for a stream: its ByteStream address, which the TLS layer
// above it knows too.
const void* TraceKey(const TcpStream* s) { return static_cast<const ByteStream*>(s); }

void TraceDial(trace::Recorder& t, std::string_view address, trace::Clock::time_point start,
               const base::Result<std::unique_ptr<TcpStream>>& dialed) {
  trace::Args args;
  args.Text("address", address);
  if (dialed.err) return t.Instant("tcp", "tcp connect", args.Error(dialed.err));
  const TcpStream& s = *dialed.value;
  // The connection is opened in the trace first, dated back to the start of the dial, because the
  // event below needs its id.
  const int64_t id =
      t.Open(TraceKey(&s), start,
             trace::Args().Text("address", s.RemoteAddress()).Text("local", s.LocalAddress()));
  const auto took =
      std::chrono::duration_cast<std::chrono::microseconds>(trace::Clock::now() - start);
  t.Instant("tcp", "tcp connect",
            args.Int("conn", id)
                .Text("remote", s.RemoteAddress())
                .Text("local", s.LocalAddress())
                .Text("outcome", "connected")
                .Int("took_us", took.count()));
}

void TraceFailure(trace::Recorder& t, const TcpStream* s, const char* op, bool timeout,
                  const base::Error& err) {
  const int64_t id = t.ConnectionId(TraceKey(s));
  t.Instant("tcp", base::Sprintf("tcp %s", op),
            trace::Args().Int("conn", id).Int("bytes", 0).Error(err));
  if (timeout)
    t.Instant("tcp", "deadline", trace::Args().Int("conn", id).Text("op", op).Error(err));
}

void TraceClose(trace::Recorder& t, const TcpStream* s) {
  t.Instant("tcp", "tcp close", trace::Args().Int("conn", t.ConnectionId(TraceKey(s))));
  t.Close(TraceKey(s));
}

}  // namespace

TcpStream::TcpStream(int fd, std::string local, std::string remote)
    : fd_(fd), local_(std::move(local)), remote_(std::move(remote)) {}

// A destructor cannot return the Error, so it is dropped. After an explicit Close this does
// nothing.
TcpStream::~TcpStream() { Close().Ignore(); }

base::Error TcpStream::OpError(const char* op, std::string_view reason) const {
  // Gives texts of the form "read tcp local->remote: i/o timeout".
  base::Error err = base::Errorf("%s tcp %s->%s: %s", op, local_, remote_, reason);
  if (trace::Recorder* t = trace::Active()) TraceFailure(*t, this, op, reason == kTimeout, err);
  return err;
}

base::Error TcpStream::Wait(short events, const char* op) {
  auto left = Remaining(has_deadline_, deadline_);
  if (left && left->count() == 0) return OpError(op, kTimeout);
  // ppoll also reports an error or hang-up that was not asked for as ready. That is fine, because
  // Read and Write then repeat their system call and get the actual outcome.
  int rc = PollFor(fd_, events, left);
  if (rc < 0) return OpError(op, base::ErrnoText(errno));
  if (rc == 0) return OpError(op, kTimeout);
  return {};
}

base::Result<size_t> TcpStream::Read(std::span<uint8_t> buf) {
  if (fd_ < 0) return {0, OpError("read", "use of closed network connection")};
  // Without this check, recv with a zero-length buffer could return 0 and be mistaken for the
  // peer's close.
  if (buf.empty()) return {0, {}};
  for (;;) {
    // The deadline is checked before every attempt, so a stream past its
    // deadline fails even when octets are waiting.
    if (has_deadline_ && Clock::now() >= deadline_) return {0, OpError("read", kTimeout)};
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (trace::Recorder* t = trace::Active(); t != nullptr && n >= 0) {
      t->Transfer("tcp", "tcp read", TraceKey(this), trace::Direction::kReceived,
                  buf.first(static_cast<size_t>(n)), n == 0 ? base::EndOfStream : base::Error());
    }
    if (n > 0) return {static_cast<size_t>(n), {}};
    // With a non-empty buffer, 0 means that the peer closed in order. The shared EndOfStream is
    // returned as it is, not wrapped by OpError, so callers can recognize it.
    if (n == 0) return {0, base::EndOfStream};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return {0, OpError("read", base::ErrnoText(errno))};
    // After a successful wait the loop tries again. If the octets are gone by then, recv reports
    // EAGAIN and the next wait gets only the time still left.
    if (auto err = Wait(POLLIN, "read")) return {0, err};
  }
}

base::Error TcpStream::Write(std::span<const uint8_t> data) {
  if (fd_ < 0) return OpError("write", "use of closed network connection");
  while (!data.empty()) {
    if (has_deadline_ && Clock::now() >= deadline_) return OpError("write", kTimeout);
    // MSG_NOSIGNAL turns a broken connection into an EPIPE error instead of a SIGPIPE that could
    // end the process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      if (trace::Recorder* t = trace::Active()) {
        t->Transfer("tcp", "tcp write", TraceKey(this), trace::Direction::kSent,
                    data.first(static_cast<size_t>(n)), {});
      }
      // The kernel may take only part: if it accepts 6000 of 10000 octets, the loop goes on with
      // the other 4000. An Error after that does not tell how many octets were already sent.
      data = data.subspan(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return OpError("write", base::ErrnoText(errno));
    if (auto err = Wait(POLLOUT, "write")) return err;
  }
  return {};
}

base::Error TcpStream::Close() {
  if (fd_ < 0) return {};
  // The field is cleared before the system call, so a failed close is never repeated on a number
  // the kernel may have given to another file.
  int fd = std::exchange(fd_, -1);
  if (trace::Recorder* t = trace::Active()) TraceClose(*t, this);
  // On Linux the descriptor is released even when close is interrupted, so EINTR counts as
  // success.
  if (::close(fd) != 0 && errno != EINTR) return OpError("close", base::ErrnoText(errno));
  return {};
}

base::Error TcpStream::SetDeadline(Clock::time_point deadline) {
  has_deadline_ = true;
  deadline_ = deadline;
  return {};
}

// Dial is DialTcp without the trace.
static base::Result<std::unique_ptr<TcpStream>> Dial(std::string_view address,
                                                     std::chrono::nanoseconds timeout) {
  const Clock::time_point start = Clock::now();
  // A zero or negative timeout means no limit, and `deadline` is then ignored.
  const bool limited = timeout.count() > 0;
  const Clock::time_point deadline = start + timeout;
  auto address_error = [&](std::string_view reason) {
    return base::Result<std::unique_ptr<TcpStream>>{
        nullptr, base::Errorf("dial tcp %s: address %s: %s", address, address, reason)};
  };

  auto [hp, split_err] = SplitHostPort(address);
  if (split_err) return address_error(split_err.message());
  std::optional<uint16_t> port = ParsePort(hp.port);
  if (!port) return address_error(hp.port.empty() ? "missing port in address" : "invalid port");

  AddrInfoList addrs;
  if (hp.host.empty()) {
    addrs = LocalHostAddrs();
  } else {
    auto [resolved, err] = Resolve(hp.host, Remaining(limited, deadline));
    // Resolve has already put "dial tcp" and the host into its Error, so it is passed on
    // unchanged.
    if (err) return {nullptr, err};
    addrs = std::move(resolved);
  }

  base::Error first_err;
  for (const addrinfo* ai = addrs.get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    SetPort(ai->ai_addr, *port);
    // Computed anew for each address: with a limit of 5 s, a first address that fails after 2 s
    // leaves 3 s for the next, while one that never answers uses up the whole budget.
    auto left = Remaining(limited, deadline);
    if (left && left->count() == 0) {
      // An earlier connect failure says more than the timeout, so it is kept.
      if (!first_err)
        first_err = base::Errorf("dial tcp %s: %s", SockaddrText(ai->ai_addr), kTimeout);
      break;
    }
    auto [stream, err] = ConnectOne(ai, left);
    if (!err) return {std::move(stream), {}};
    if (!first_err) first_err = err;
  }
  // Reached without an Error only if the list was empty or held no IPv4 or IPv6 address.
  if (!first_err) first_err = base::Errorf("dial tcp %s: no suitable address found", address);
  return {nullptr, first_err};
}

base::Result<std::unique_ptr<TcpStream>> DialTcp(std::string_view address,
                                                 std::chrono::nanoseconds timeout) {
  // Taken before the lookup, so the traced duration covers resolving and failed addresses as well
  // as the final connect.
  const trace::Clock::time_point start = trace::Now();
  auto dialed = Dial(address, timeout);
  if (trace::Recorder* t = trace::Active()) TraceDial(*t, address, start, dialed);
  return dialed;
}

}  // namespace net
