/*
 * Tries the error value: wrapping adds context in front of the message and keeps the cause's typed
 * payload reachable, and Result holds either a value or such an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace base {
namespace {

// Carries a number so that the test can tell its own payload from another.
struct Tag : ErrorPayload {
  explicit Tag(int v) : value(v) {}
  int value;
};

TEST(ErrorTest, WrapReadsAsContextThenCauseAndKeepsPayloadReachable) {
  const Error root("denied", std::make_shared<const Tag>(7));
  const Error outer = Wrap(Wrap(root, "get secret"), "read config");
  EXPECT_EQ(outer.Message(), "read config: get secret: denied");
  // The whole-chain test finds the payload; the this-error-only test does not.
  ASSERT_NE(outer.As<Tag>(), nullptr);
  EXPECT_EQ(outer.As<Tag>()->value, 7);
  EXPECT_EQ(outer.Payload<Tag>(), nullptr);
  EXPECT_EQ(root.Payload<Tag>()->value, 7);
}

TEST(ErrorTest, ErrnoErrorUsesGoWording) {
  const Error err = ErrnoError(ENOENT, "stat", "/x/namespace");
  EXPECT_EQ(err.Message(), "stat /x/namespace: no such file or directory");
  // The errno must still be found after more context has been wrapped around it.
  EXPECT_TRUE(IsErrno(Wrap(err, "ctx"), ENOENT));
  EXPECT_FALSE(IsErrno(err, EACCES));
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Fail("odd");
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  EXPECT_EQ(half(3).error().Message(), "odd");
}

}  // namespace
}  // namespace base
