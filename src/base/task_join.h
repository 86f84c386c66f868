#pragma once
// both(first, second): awaits two tasks at once. Both are started when the
// awaiting coroutine suspends, each runs until it first waits, and the
// awaiting coroutine resumes when the later of the two has ended, with both
// results. Whatever one of them waits on (a DNS reply, a timer) is in
// flight while the other waits too: on an event loop the two waits overlap.
//
// Ownership and cancellation as for Task: the awaiter lives in the awaiting
// coroutine's frame and owns both tasks; destroying that frame while it
// waits destroys both, cancelling what each was waiting for.
//
// An exception that ends either task (std::bad_alloc) is thrown again where
// the pair is awaited, once both have ended.

#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <utility>

#include "base/task.h"

namespace tessvane {
namespace task_join_detail {

struct JoinCount {
  // One for each task and one for the start, so that a task ending during
  // the start does not resume the awaiting coroutine before it suspended.
  std::size_t remaining = 3;
  std::coroutine_handle<> awaiting;
};

// A coroutine that awaits one task and, at its end, counts down and resumes
// the awaiting coroutine when it was the last.
class Driver {
 public:
  struct promise_type {
    JoinCount* count = nullptr;
    std::exception_ptr error;

    Driver get_return_object() noexcept {
      return Driver(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    auto final_suspend() const noexcept {
      struct Last {
        bool await_ready() const noexcept { return false; }
        std::coroutine_handle<> await_suspend(
            std::coroutine_handle<promise_type> handle) const noexcept {
          JoinCount& count = *handle.promise().count;
          if (--count.remaining == 0) return count.awaiting;
          return std::noop_coroutine();
        }
        void await_resume() const noexcept {}
      };
      return Last{};
    }
    void return_void() const noexcept {}
    void unhandled_exception() noexcept { error = std::current_exception(); }
  };

  Driver() noexcept = default;
  Driver(Driver&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Driver& operator=(Driver&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  ~Driver() { reset(); }

  void start(JoinCount& count) noexcept {
    handle_.promise().count = &count;
    handle_.resume();
  }
  void rethrow() const {
    if (handle_.promise().error) std::rethrow_exception(handle_.promise().error);
  }

 private:
  explicit Driver(std::coroutine_handle<promise_type> handle) noexcept : handle_(handle) {}
  void reset() noexcept {
    if (handle_) std::exchange(handle_, {}).destroy();
  }

  std::coroutine_handle<promise_type> handle_;
};

template <typename T>
Driver drive(Task<T>& task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

}  // namespace task_join_detail

template <typename A, typename B>
class [[nodiscard]] BothAwaiter {
 public:
  BothAwaiter(Task<A> first, Task<B> second) noexcept
      : first_(std::move(first)), second_(std::move(second)) {}
  BothAwaiter(const BothAwaiter&) = delete;
  BothAwaiter& operator=(const BothAwaiter&) = delete;

  bool await_ready() const noexcept { return false; }
  // Stays suspended unless both tasks ended during the start.
  bool await_suspend(std::coroutine_handle<> awaiting) {
    count_.awaiting = awaiting;
    first_driver_ = task_join_detail::drive(first_, first_result_);
    second_driver_ = task_join_detail::drive(second_, second_result_);
    first_driver_.start(count_);
    second_driver_.start(count_);
    return --count_.remaining != 0;
  }
  std::pair<A, B> await_resume() {
    first_driver_.rethrow();
    second_driver_.rethrow();
    return {std::move(*first_result_), std::move(*second_result_)};
  }

 private:
  Task<A> first_;
  Task<B> second_;
  std::optional<A> first_result_;
  std::optional<B> second_result_;
  task_join_detail::JoinCount count_;
  // Last, so that they are destroyed before the tasks they await.
  task_join_detail::Driver first_driver_;
  task_join_detail::Driver second_driver_;
};

// co_await both(f(), g()) gives the pair of their results.
template <typename A, typename B>
BothAwaiter<A, B> both(Task<A> first, Task<B> second) noexcept {
  return BothAwaiter<A, B>(std::move(first), std::move(second));
}

}  // namespace tessvane
