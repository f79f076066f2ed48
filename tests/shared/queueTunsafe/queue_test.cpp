/*
 * Checks the queue from both sides: DequeueTUnsafe takes items out in the order they went in,
 * while NextItem walks them by a cursor and removes nothing. The empty queue is the recurring edge
 * case: before any item, after draining and at the end of a walk. Queue<> without a type argument
 * hands items back as std::any, hence the casts.
 */
#include "shared/queueTunsafe/queueTunsafe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using queueTunsafe::Queue;

TEST(QueueTest, DequeueOnEmptyReturnsNothing) {
  Queue<> q;
  q.Init();
  EXPECT_FALSE(q.DequeueTUnsafe().has_value());
  EXPECT_EQ(q.Len(), 0);
}

TEST(QueueTest, DrainedQueueHasNoHeadAndNoTail) {
  Queue<> q;
  q.EnqueueTUnsafe(std::string("A"));
  q.EnqueueTUnsafe(std::string("B"));
  ASSERT_EQ(q.Len(), 2);
  auto a = q.DequeueTUnsafe();
  auto b = q.DequeueTUnsafe();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(std::any_cast<std::string>(*a), "A");
  EXPECT_EQ(std::any_cast<std::string>(*b), "B");
  EXPECT_EQ(q.Len(), 0);
  EXPECT_FALSE(q.HasHeadForTesting());
  EXPECT_FALSE(q.HasTailForTesting());
  // Usable again after draining: the tail must not dangle.
  q.EnqueueTUnsafe(std::string("C"));
  auto c = q.DequeueTUnsafe();
  ASSERT_TRUE(c);
  EXPECT_EQ(std::any_cast<std::string>(*c), "C");
}

TEST(QueueTest, NextItemOnEmptyQueueGivesEndAtOnce) {
  Queue<> q;
  auto [v, c] = q.NextItem();
  EXPECT_EQ(v, nullptr);
  EXPECT_TRUE(c.End());
}

TEST(QueueTest, NextItemWalksInOrderWithoutChangingTheQueue) {
  Queue<int> q;
  for (int i = 1; i <= 4; ++i) q.EnqueueTUnsafe(i);
  std::vector<int> seen;
  auto [v, c] = q.NextItem();
  // The cursor that comes with item 4 is not yet at its end; only the fifth call gives a null item
  // and End(), so the check must come before v is read.
  while (!c.End()) {
    seen.push_back(*v);
    std::tie(v, c) = q.NextItem(c);
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(q.Len(), 4);
  // The end cursor stays at the end; it does not restart the walk.
  auto [v2, c2] = q.NextItem(c);
  EXPECT_EQ(v2, nullptr);
  EXPECT_TRUE(c2.End());
}

TEST(QueueTest, LongQueueIsFreedWithoutDeepRecursion) {
  // Nested unique_ptr destructors would overflow the stack here.
  auto q = std::make_unique<Queue<int>>();
  for (int i = 0; i < 2000000; ++i) q->EnqueueTUnsafe(i);
  EXPECT_EQ(q->Len(), 2000000);
  q.reset();
}

}  // namespace
