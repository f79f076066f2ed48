/*
 * Checks that the db layer hands out one store handle and that its hold works as a reader-writer
 * lock: shared holders can overlap, while an exclusive holder has to wait for them and keeps new
 * ones out.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "microservices/common/db/db.h"

namespace {

TEST(Accessor, ReturnsTheOneStoreHandle) {
  EXPECT_EQ(db::Instance(), tazusql::Instance());
  EXPECT_EQ(db::Instance(), db::Instance());
}

TEST(Hold, ExclusiveWaitsUntilSharedHoldersLeave) {
  auto reader = std::make_unique<db::SharedHold>();
  auto second = std::make_unique<db::SharedHold>();  // readers share
  std::atomic<bool> got{false};
  std::thread writer([&] {
    db::ExclusiveHold w;
    got = true;
  });
  EXPECT_FALSE(db::Instance()->Hold().try_lock());
  EXPECT_FALSE(got.load());  // cannot be set while a reader holds the store
  reader.reset();
  EXPECT_FALSE(got.load());
  second.reset();
  // The flag is certain to be set once the writer thread has ended, so the join comes before the
  // last check.
  writer.join();
  EXPECT_TRUE(got.load());
}

TEST(Hold, SharedCannotBeHadDuringTheExclusiveHold) {
  {
    db::ExclusiveHold w;
    EXPECT_FALSE(db::Instance()->Hold().try_lock_shared());
  }
  ASSERT_TRUE(db::Instance()->Hold().try_lock_shared());
  db::Instance()->Hold().unlock_shared();
}

}  // namespace
