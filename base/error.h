// Error values: the outcome of every fallible operation.
#ifndef BASE_ERROR_H_
#define BASE_ERROR_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// Error is either absent (success) or present with a message text. Copies of
// a present Error share one identity: `a.Is(b)` is true exactly when both were
// copied from the same Error::New call. Distinguished errors such as
// EndOfStream are compared that way, never by their text.
//
// Error is cheap to copy and safe to share between threads once made.
class [[nodiscard]] Error {
 public:
  // Error() is the absent Error.
  Error() = default;

  // New returns a present Error with its own identity and message `text`.
  static Error New(std::string text);

  // An Error converts to true when it is present.
  explicit operator bool() const { return rep_ != nullptr; }

  // message returns the message text, or "<nil>" for the absent Error.
  const std::string& message() const;

  // Is reports whether both are absent or both are copies of the same Error.
  bool Is(const Error& other) const { return rep_ == other.rep_; }

  // Ignore documents that an outcome is dropped on purpose.
  void Ignore() const {}

 private:
  explicit Error(std::shared_ptr<const std::string> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const std::string> rep_;
};

// EndOfStream is what a read returns when the peer closed the stream cleanly.
// Its text is "EOF".
extern const Error EndOfStream;

// UnexpectedEndOfStream is what an exact read returns when the stream ends
// after some but not all of the octets it needed. Its text is "unexpected EOF".
extern const Error UnexpectedEndOfStream;

// ErrnoText returns the system's reason for the error number `err` with a
// lower-case first letter, so that it reads as the tail of a message
// ("connection refused", "no such file or directory").
std::string ErrnoText(int err);

// Result pairs an operation's value with its Error. The value is meaningful
// only when `err` is absent. Structured bindings read naturally:
//   auto [n, err] = stream.Read(buf);
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

}  // namespace base

#endif  // BASE_ERROR_H_
