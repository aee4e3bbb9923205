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
// wait with poll() up to the deadline; writes use MSG_NOSIGNAL. Error texts
// name the operation, the network, the addresses and the reason, e.g.
// "read tcp 127.0.0.1:40312->127.0.0.1:8443: i/o timeout". A clean close by
// the peer reads as base::EndOfStream itself.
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

  // Internal: DialTcp builds it around a connected socket it hands over.
  TcpStream(int fd, std::string local, std::string remote);

 private:
  int fd_;
  std::string local_, remote_;
  bool has_deadline_ = false;
  Clock::time_point deadline_{};
};

// DialTcp connects to `address`, "host:port" (an IPv6 host in brackets). The
// host is resolved and every address it resolves to is tried in order; the
// whole connect, resolution included, finishes within `timeout`. Failures
// read like "dial tcp 127.0.0.1:1: connect: connection refused" or
// "dial tcp: lookup no-such-host.invalid: Name or service not known".
base::Result<std::unique_ptr<TcpStream>> DialTcp(std::string_view address,
                                                 std::chrono::nanoseconds timeout);

}  // namespace net

#endif  // NET_TCP_H_
