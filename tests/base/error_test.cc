#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ErrorTest, AbsentAndPresent) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.message(), "<nil>");
  Error e = Error::New("boom");
  EXPECT_TRUE(e);
  EXPECT_EQ(e.message(), "boom");
}

TEST(ErrorTest, IdentityIsByOriginNotText) {
  Error copy = EndOfStream;
  EXPECT_TRUE(copy.Is(EndOfStream));
  EXPECT_EQ(EndOfStream.message(), "EOF");
  EXPECT_EQ(UnexpectedEndOfStream.message(), "unexpected EOF");
  // An error that merely says "EOF" is not the end of the stream.
  EXPECT_FALSE(Error::New("EOF").Is(EndOfStream));
  EXPECT_FALSE(UnexpectedEndOfStream.Is(EndOfStream));
  EXPECT_FALSE(Error().Is(EndOfStream));
  EXPECT_TRUE(Error().Is(Error()));
}

}  // namespace
}  // namespace base
