#include "base/error.h"

namespace base {

Error Error::New(std::string text) {
  return Error(std::make_shared<const std::string>(std::move(text)));
}

const std::string& Error::message() const {
  static const std::string kNil = "<nil>";
  return rep_ ? *rep_ : kNil;
}

const Error EndOfStream = Error::New("EOF");
const Error UnexpectedEndOfStream = Error::New("unexpected EOF");

}  // namespace base
