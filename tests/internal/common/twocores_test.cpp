/*
 * Tests OnTwoCores, which runs the first batch on the calling thread and the second on a
 * HelperThread created on demand and kept in the caller's optional for later calls. Batch records
 * its sum and the thread that ran it, so each test can tell which side ran where. The tests also
 * cover skipping an empty second batch and when exceptions from either side reach the caller.
 */
#include "internal/common/twocores.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace wyrl::common {
namespace {

struct Batch {
  Batch() = default;
  explicit Batch(std::vector<int> v) : items(std::move(v)) {}
  // A Batch with no items is what the empty-second-batch test relies on: it runs no second
  // callback and starts no helper.
  bool empty() const { return items.empty(); }

  std::vector<int> items;
  int sum = 0;
  std::thread::id ranOn;
};

void add(Batch& b) {
  b.ranOn = std::this_thread::get_id();
  for (int i : b.items) b.sum += i;
}

TEST(OnTwoCores, RunsTheSecondBatchOnTheHelperAndKeepsItForTheNext) {
  std::optional<HelperThread> helper;
  Batch a({1, 2, 3}), b({10, 20});
  OnTwoCores(helper, a, add, b, add);
  EXPECT_EQ(a.sum, 6);
  EXPECT_EQ(b.sum, 30);
  EXPECT_EQ(a.ranOn, std::this_thread::get_id());
  ASSERT_TRUE(helper.has_value());
  ASSERT_TRUE(helper->available());
  // The helper's thread id is saved so the next call can be checked to reuse that same thread.
  const std::thread::id helperThread = b.ranOn;
  EXPECT_NE(helperThread, std::this_thread::get_id());

  Batch c({4}), d({5});
  OnTwoCores(helper, c, add, d, add);
  EXPECT_EQ(c.sum + d.sum, 9);
  EXPECT_EQ(d.ranOn, helperThread) << "one thread for the whole job";
}

TEST(OnTwoCores, AnEmptySecondBatchStartsNoHelper) {
  std::optional<HelperThread> helper;
  Batch a({1}), b;
  bool secondRan = false;
  OnTwoCores(helper, a, add, b, [&](Batch&) { secondRan = true; });
  EXPECT_EQ(a.sum, 1);
  EXPECT_FALSE(secondRan);
  EXPECT_FALSE(helper.has_value());
}

TEST(OnTwoCores, ExceptionsComeBackOnceBothSidesHaveEnded) {
  std::optional<HelperThread> helper;
  Batch a({1}), b({2});
  // The helper's exception is thrown here.
  EXPECT_THROW(OnTwoCores(helper, a, add, b, [](Batch&) { throw std::runtime_error("second"); }),
               std::runtime_error);
  EXPECT_EQ(a.sum, 1);

  // The first side's exception waits for the helper, which may still be
  // using this frame: it had to finish before the exception arrives.
  std::promise<void> thrown;
  // The second side blocks until the first has thrown, so secondDone can only be true in the catch
  // if OnTwoCores waited for the helper before rethrowing.
  bool secondDone = false;
  try {
    OnTwoCores(
        helper, a,
        [&](Batch&) {
          thrown.set_value();
          throw std::runtime_error("first");
        },
        b,
        [&](Batch&) {
          thrown.get_future().wait();
          secondDone = true;
        });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "first");
    EXPECT_TRUE(secondDone);
  }

  // The helper still runs the next pair.
  Batch c({3}), d({4});
  // After exceptions from both sides, the same helper still runs the next pair.
  OnTwoCores(helper, c, add, d, add);
  EXPECT_EQ(c.sum + d.sum, 7);
}

}  // namespace
}  // namespace wyrl::common
