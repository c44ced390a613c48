/*
 * Checks how errors are built, formatted, compared and searched, and that Result carries either a
 * value or an Error. Messages are compared as text, but errors by identity, so the tests keep the
 * very objects they later search for.
 */
#include "core/base/error.hpp"

#include <gtest/gtest.h>

namespace qob::base {
namespace {

const Error kErrMissing = Sentinel("missing");

struct Payload {
  int code;
};

TEST(Error, EmptyIsNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.message(), "");
  EXPECT_TRUE(none.Unwrap().empty());
  EXPECT_EQ(fmt::format("{}", none), "<nil>");
}

TEST(Error, ErrorfWrapsErrorArguments) {
  Error inner = Errorf("open {}: {}", "/x", kErrMissing);
  Error outer = Errorf("pull {}: {}", "ref", inner);
  EXPECT_EQ(outer.message(), "pull ref: open /x: missing");
  EXPECT_TRUE(Is(outer, kErrMissing));
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(Is(outer, Sentinel("missing")));  // identity, not text
  // NewError drops empty causes, so the walk meets no null rep that could match.
  EXPECT_FALSE(Is(outer, Error{}));
  EXPECT_TRUE(Is(Error{}, Error{}));
}

TEST(Error, ErrorfWithoutErrorArgumentsWrapsNothing) {
  Error err = Errorf("invalid version {}", 3);
  EXPECT_EQ(err.message(), "invalid version 3");
  EXPECT_TRUE(err.Unwrap().empty());
}

TEST(Error, EmptyErrorArgumentIsNotACause) {
  // The empty argument still prints its placeholder, but CollectCause skips it.
  Error err = Errorf("context: {}", Error{});
  EXPECT_EQ(err.message(), "context: <nil>");
  EXPECT_TRUE(err.Unwrap().empty());
}

TEST(Error, JoinSeparatesMessagesAndWrapsEach) {
  Error a = NewError("a"), b = NewError("b");
  Error joined = Join({a, Error{}, b});
  EXPECT_EQ(joined.message(), "a\nb");
  EXPECT_TRUE(Is(joined, a));
  EXPECT_TRUE(Is(joined, b));
  EXPECT_FALSE(Join({Error{}, Error{}}));
}

TEST(Error, AsFindsPayloadDepthFirstInOrder) {
  Error first = WithPayload("first", Payload{4});
  Error second = WithPayload("second", Payload{5});
  // The search goes down through the plain error and finds 4 inside it before it reaches the
  // sibling that carries 5.
  Error joined = Join({NewError("plain", {first}), second});
  Error wrapped = Errorf("ctx: {}", joined);
  const Payload* found = As<Payload>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 4);
  EXPECT_EQ(As<int>(wrapped), nullptr);
  EXPECT_EQ(As<Payload>(Error{}), nullptr);
}

TEST(Error, CopiesAreTheSameError) {
  Error a = NewError("x");
  Error copy = a;
  EXPECT_EQ(a, copy);
  // Each NewError call allocates its own Rep, so equal text does not make equal errors.
  EXPECT_NE(a, NewError("x"));
}

Result<int> Half(int n) {
  // Compared with 0, not 1, because -3 % 2 is -1 and must count as odd too.
  if (n % 2 != 0) return std::unexpected(Errorf("odd number {}", n));
  return n / 2;
}

TEST(Error, ResultCarriesValueOrError) {
  EXPECT_EQ(Half(4).value(), 2);
  auto r = Half(3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "odd number 3");
}

}  // namespace
}  // namespace qob::base
