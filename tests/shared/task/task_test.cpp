/*
 * Checks the pair that NewResultTask returns, a task and the future that receives its outcome.
 * Executing the task delivers the body's value or error, and destroying it before it has run
 * delivers an error too, so a waiter gets an answer either way. Both halves stay on one thread
 * here, so each test executes or resets the task before it calls Wait.
 */
#include "shared/task/task.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

TEST(ResultTaskTest, DeliversTheValue) {
  auto [t, f] = task::NewResultTask<int>([] { return tazuerr::Result<int>(42); });
  t->Execute({});
  auto r = f.Wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
}

TEST(ResultTaskTest, DeliversTheBodysError) {
  auto [t, f] =
      task::NewResultTask<int>([]() -> tazuerr::Result<int> { return std::unexpected(tazuerr::Plain("boom")); });
  t->Execute({});
  auto r = f.Wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(tazuerr::Text(r.error()), "boom");
}

TEST(ResultTaskTest, ThrowingBodyDeliversAnError) {
  auto [t, f] =
      task::NewResultTask<std::string>([]() -> tazuerr::Result<std::string> { throw std::runtime_error("bad"); });
  // The exception must end inside Execute; the waiter gets its what() text after "task failed: ".
  EXPECT_NO_THROW(t->Execute({}));
  auto r = f.Wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(tazuerr::Text(r.error()), "task failed: bad");
}

TEST(ResultTaskTest, DroppedTaskDeliversDroppedError) {
  auto [t, f] = task::NewResultTask<int>([] { return tazuerr::Result<int>(1); });
  EXPECT_FALSE(f.Ready());
  t.reset();  // never ran
  auto r = f.Wait();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(tazuerr::Text(r.error()), task::kDroppedText);
}

TEST(ResultTaskTest, RunTaskDeliversOnceEvenWhenDestroyed) {
  auto [t, f] = task::NewResultTask<int>([] { return tazuerr::Result<int>(7); });
  t->Execute({});
  // Destroying a task that has run must not replace the delivered 7 with the dropped error.
  t.reset();
  auto r = f.Wait();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
}

TEST(TaskTest, FormatsThroughDescribe) {
  auto [t, f] = task::NewResultTask<int>([] { return tazuerr::Result<int>(1); }, "{Op:read}");
  EXPECT_EQ(gofmt::Sprintf("%+v", *t), "{Op:read}");
  t->Execute({});
}

}  // namespace
