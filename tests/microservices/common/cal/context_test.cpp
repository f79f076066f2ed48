/*
 * Checks cal::Context as a chain of derived contexts. A value is looked up from the newest context
 * back towards the root, a cancel reaches what was derived from the cancelled context, and a
 * passed deadline shows as an error. The last test reads typed values through
 * cal::GetUInt32FromContext.
 */
#include <gtest/gtest.h>

#include "microservices/common/cal/cal.h"

namespace {

using cal::Context;

TEST(ContextTest, ValuesAreFoundByKindAndName) {
  Context root = Context::Background();
  Context a = Context::WithValue(root, cal::IntKey(4), std::uint32_t{7});
  Context b = Context::WithValue(a, cal::ContextKey{"rest.keystr", std::string("user")}, std::string("u1"));
  Context c = Context::WithValue(b, cal::IntKey(4), std::uint32_t{9});
  ASSERT_NE(c.Value(cal::IntKey(4)), nullptr);
  // The nearest binding wins: c binds key 4 again and hides the 7 that a still holds.
  EXPECT_EQ(std::any_cast<std::uint32_t>(*c.Value(cal::IntKey(4))), 9u);
  EXPECT_EQ(std::any_cast<std::uint32_t>(*a.Value(cal::IntKey(4))), 7u);  // parent unchanged
  EXPECT_EQ(c.Value(cal::ContextKey{"other", std::string("user")}), nullptr);
  EXPECT_EQ(root.Value(cal::IntKey(4)), nullptr);
}

TEST(ContextTest, CancelReachesDerivedContexts) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  // A plain value context sits between the two cancellable ones, so the cancel must pass through
  // it.
  Context child = Context::WithValue(parent, cal::IntKey(1), 1);
  auto [grandchild, cancel2] = Context::WithCancel(child);
  EXPECT_FALSE(grandchild.Done());
  EXPECT_EQ(grandchild.Err(), nullptr);
  cancel();
  EXPECT_TRUE(grandchild.Done());
  ASSERT_NE(grandchild.Err(), nullptr);
  EXPECT_EQ(grandchild.Err()->Error(), "context canceled");
  EXPECT_FALSE(Context::Background().Done());
  cancel2();
}

TEST(ContextTest, DeadlinePassed) {
  // A deadline one second in the past makes Err report at once, without waiting.
  auto at = Context::Clock::now() - std::chrono::seconds(1);
  auto [ctx, cancel] = Context::WithDeadline(Context::Background(), at);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(*ctx.Deadline(), at);
  ASSERT_NE(ctx.Err(), nullptr);
  EXPECT_EQ(ctx.Err()->Error(), "context deadline exceeded");
  cancel();
}

TEST(ContextTest, GetUInt32FromContext) {
  Context c = Context::WithValue(Context::Background(), cal::IntKey(4), std::uint32_t{42});
  c = Context::WithValue(c, cal::IntKey(32), std::uint64_t{5});
  auto got = cal::GetUInt32FromContext(4, c);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 42u);
  // Key 32 is bound but holds a uint64_t, key 5 is not bound; both give the same error.
  for (std::int64_t key : {32, 5}) {
    auto missing = cal::GetUInt32FromContext(key, c);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error()->Error(), "GetUInt32FromContext: key not found");
  }
}

}  // namespace
