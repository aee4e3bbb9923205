/*
 * Keeps each error as a pointer to one immutable string, so identity comes from that allocation,
 * and turns system error numbers into message tails.
 */
#include "base/error.h"

#include <cstring>

namespace base {

Error Error::New(std::string text) {
  return Error(std::make_shared<const std::string>(std::move(text)));
}

const std::string& Error::message() const {
  // The static outlives the call, so the reference returned for an absent Error stays valid.
  static const std::string kNil = "<nil>";
  return rep_ ? *rep_ : kNil;
}

std::string ErrnoText(int err) {
  const char* desc = strerrordesc_np(err);
  std::string text = desc != nullptr ? desc : "errno " + std::to_string(err);
  // Acronyms such as "EOF" keep their case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

const Error EndOfStream = Error::New("EOF");
const Error UnexpectedEndOfStream = Error::New("unexpected EOF");

}  // namespace base
