// Two tasks awaited at once: both are waiting before either is resumed, the
// awaiting coroutine goes on only after the later one ended (whichever order
// they end in), an exception of either arrives at the awaiting coroutine,
// and destroying the waiting chain destroys both waits.

#include "base/task_join.h"

#include <gtest/gtest.h>

#include <coroutine>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace tessvane {
namespace {

// Parks coroutines one by one so that a test chooses which to resume;
// counts the waits destroyed without being resumed.
struct Gates {
  // Handles of suspended coroutines, in the order they reached wait(); resume(index) picks one by
  // that position.
  std::vector<std::coroutine_handle<>> parked;
  int destroyed_waits = 0;

  // An awaiter that always suspends; its destructor counts it as destroyed unless await_resume
  // ran, which is what happens when the coroutine frame holding a parked Wait is destroyed.
  struct Wait {
    Gates& gates;
    bool resumed = false;
    ~Wait() {
      if (!resumed) ++gates.destroyed_waits;
    }
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) { gates.parked.push_back(handle); }
    void await_resume() noexcept { resumed = true; }
  };
  Wait wait() { return Wait{*this}; }
  // at() throws std::out_of_range for an index at which no coroutine parked.
  void resume(std::size_t index) { parked.at(index).resume(); }
};

Task<int> waits_for(Gates& gates, int value) {
  co_await gates.wait();
  co_return value;
}

Task<std::string> at_once(std::string value) { co_return value; }

Task<std::string> fails_after_wait(Gates& gates) {
  co_await gates.wait();
  throw std::bad_alloc();
}

// Counts task_finished calls, to check that the root task reports its end once, and only after
// both joined tasks ended.
struct Observer final : TaskObserver {
  int calls = 0;
  void task_finished() noexcept override { ++calls; }
};

// Wraps both() in a coroutine, so a test holds one Task whose start() begins the join.
template <typename A, typename B>
Task<std::pair<A, B>> pair_of(Task<A> first, Task<B> second) {
  auto results = co_await both(std::move(first), std::move(second));
  co_return results;
}

TEST(TaskJoin, BothWaitAtOnceAndTheLaterEndResumes) {
  for (const bool first_ends_first : {true, false}) {
    SCOPED_TRACE(first_ends_first ? "first ends first" : "second ends first");
    Gates gates;
    // The test takes index 0 to be the first argument's wait and index 1 the second's.
    Task<std::pair<int, int>> task = pair_of(waits_for(gates, 1), waits_for(gates, 2));
    Observer observer;
    task.start(&observer);
    ASSERT_EQ(gates.parked.size(), 2u) << "both are waiting before either is resumed";
    gates.resume(first_ends_first ? 0 : 1);
    EXPECT_FALSE(task.done());
    EXPECT_EQ(observer.calls, 0);
    gates.resume(first_ends_first ? 1 : 0);
    ASSERT_TRUE(task.done());
    EXPECT_EQ(observer.calls, 1);
    // The pair keeps argument order, whichever task ended first.
    EXPECT_EQ(task.take_result(), std::make_pair(1, 2));
  }
}

TEST(TaskJoin, TasksThatDoNotWaitEndTheJoinAtOnce) {
  Gates gates;
  Task<std::pair<std::string, std::string>> both_at_once =
      pair_of(at_once("mail from"), at_once("helo"));
  both_at_once.start(nullptr);
  ASSERT_TRUE(both_at_once.done());
  EXPECT_EQ(both_at_once.take_result(), std::make_pair(std::string("mail from"),
                                                       std::string("helo")));

  // at_once ends during start, so only the first task parks and the join waits on it alone.
  Task<std::pair<int, std::string>> one_waits = pair_of(waits_for(gates, 7), at_once("helo"));
  Observer observer;
  one_waits.start(&observer);
  EXPECT_FALSE(one_waits.done());
  ASSERT_EQ(gates.parked.size(), 1u);
  gates.resume(0);
  ASSERT_TRUE(one_waits.done());
  EXPECT_EQ(observer.calls, 1);
  EXPECT_EQ(one_waits.take_result(), std::make_pair(7, std::string("helo")));
}

TEST(TaskJoin, AnExceptionArrivesOnceBothEnded) {
  Gates gates;
  // fails_after_wait parks at index 1 and is resumed first, so its exception is held until index 0
  // ends too.
  Task<std::pair<int, std::string>> task = pair_of(waits_for(gates, 1), fails_after_wait(gates));
  task.start(nullptr);
  ASSERT_EQ(gates.parked.size(), 2u);
  gates.resume(1);
  EXPECT_FALSE(task.done()) << "the other task is still waiting";
  gates.resume(0);
  ASSERT_TRUE(task.done());
  EXPECT_THROW(task.take_result(), std::bad_alloc);
}

// Leaving the block destroys the task while waits are still parked; with one_ended, index 0's wait
// was already resumed and is not counted, giving 1 destroyed wait instead of 2.
TEST(TaskJoin, DestroyingTheWaitingChainDestroysBothWaits) {
  for (const bool one_ended : {false, true}) {
    Gates gates;
    {
      Task<std::pair<int, int>> task = pair_of(waits_for(gates, 1), waits_for(gates, 2));
      task.start(nullptr);
      ASSERT_EQ(gates.parked.size(), 2u);
      if (one_ended) gates.resume(0);
    }
    EXPECT_EQ(gates.destroyed_waits, one_ended ? 1 : 2);
  }
}

}  // namespace
}  // namespace tessvane
