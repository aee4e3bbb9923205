// TCP client streams.
#ifndef NET_TCP_H_
#define NET_TCP_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/bytestream.h"

namespace net {

// TcpStream is a connected TCP socket with TCP_NODELAY set. Reads and writes
// wait with poll() up to the deadline; writes use MSG_NOSIGNAL, so a write to
// a closed or reset connection returns an Error and never raises SIGPIPE.
// Error texts name the operation, the network, the addresses and the reason:
//   "read tcp 127.0.0.1:40312->127.0.0.1:8443: i/o timeout"
//   "read tcp 127.0.0.1:40312->127.0.0.1:8443: connection reset by peer"
//   "write tcp 127.0.0.1:40312->127.0.0.1:8443: broken pipe"
// A clean close by the peer reads as base::EndOfStream itself. Once the
// deadline has passed every read and write fails with the timeout Error, even
// when octets are waiting. A stream belongs to one thread at a time.
class TcpStream : public ByteStream {
 public:
  ~TcpStream() override;

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Error Write(std::span<const uint8_t> data) override;
  base::Error Close() override;
  base::Error SetDeadline(Clock::time_point deadline) override;

  // The addresses as "ip:port" ("[v6]:port" for IPv6).
  const std::string& LocalAddress() const { return local_; }
  const std::string& RemoteAddress() const { return remote_; }

  // Internal: DialTcp builds it around a connected non-blocking socket whose
  // ownership it hands over.
  TcpStream(int fd, std::string local, std::string remote);

 private:
  // Wait waits until `events` are ready on the socket or the deadline passes;
  // `op` ("read" or "write") names the operation in the Error.
  base::Error Wait(short events, const char* op);
  base::Error OpError(const char* op, std::string_view reason) const;

  int fd_;
  std::string local_, remote_;
  bool has_deadline_ = false;
  Clock::time_point deadline_{};
};

// DialTcp connects to `address`, "host:port" (an IPv6 host in brackets, as in
// "[::1]:443"; an empty host, as in ":443", means the local host; the port is
// decimal or a service name). The host is resolved and every address it
// resolves to is tried in order, each within the time that remains; the whole
// connect, resolution included, finishes within `timeout` (a timeout of zero
// or less sets no limit). On failure it returns the Error of the first address
// tried, or of the resolution or the address itself:
//   "dial tcp 127.0.0.1:1: connect: connection refused"
//   "dial tcp: lookup no-such-host.invalid: Name or service not known"
//   "dial tcp 192.0.2.1:80: i/o timeout"
//   "dial tcp localhost: address localhost: missing port in address"
// The stream it returns has no deadline.
base::Result<std::unique_ptr<TcpStream>> DialTcp(std::string_view address,
                                                 std::chrono::nanoseconds timeout);

}  // namespace net

#endif  // NET_TCP_H_
