#pragma once

// An async mutual-exclusion lock: a waiter suspends its task instead of blocking its thread,
// and the lock may be held across awaits. Ownership is handed to waiters in arrival order.
// Waiting is not cancellable; every waiter is eventually granted the lock.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/detail/async_waiter.h"

namespace skiff {

class AsyncMutex {
  struct State {
    std::mutex mutex;
    bool locked = false;
    std::deque<detail::AsyncWaiter<>> waiters;

    bool try_lock() {
      std::lock_guard lock(mutex);
      if (locked) return false;
      locked = true;
      return true;
    }
    void unlock() {
      std::unique_lock lock(mutex);
      if (waiters.empty()) {
        locked = false;
        return;
      }
      // The lock stays taken: ownership passes straight to the oldest waiter.
      auto next = std::move(waiters.front());
      waiters.pop_front();
      lock.unlock();
      detail::post_completion(std::move(next));
    }
    void enqueue(detail::AsyncWaiter<> waiter) {
      std::unique_lock lock(mutex);
      if (!locked) {
        locked = true;
        lock.unlock();
        detail::post_completion(std::move(waiter));
        return;
      }
      waiters.push_back(std::move(waiter));
    }
  };

 public:
  // Owns the lock while it lives; releasing it wakes the next waiter.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const { return state_ != nullptr; }
    void unlock() {
      if (auto state = std::move(state_)) state->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex() : state_(std::make_shared<State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock() {
    std::shared_ptr<State> state = state_;
    if (!state->try_lock()) {
      // Named, not a temporary: GCC 12 destroys some temporaries of a co_await expression twice.
      auto initiation = [state](auto handler) { state->enqueue(detail::AsyncWaiter<>::wrap(std::move(handler))); };
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(initiation,
                                                                                          boost::asio::use_awaitable);
    }
    co_return Guard(std::move(state));
  }

  std::optional<Guard> try_lock() {
    if (!state_->try_lock()) return std::nullopt;
    return Guard(state_);
  }

 private:
  std::shared_ptr<State> state_;
};

// A value that is only reached through an AsyncMutex.
template <class T>
class AsyncLocked {
 public:
  class Access {
   public:
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }

   private:
    friend class AsyncLocked;
    Access(AsyncMutex::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    AsyncMutex::Guard guard_;
    T* value_;
  };

  AsyncLocked() = default;
  explicit AsyncLocked(T value) : value_(std::move(value)) {}

  boost::asio::awaitable<Access> lock() {
    AsyncMutex::Guard guard = co_await mutex_.lock();
    co_return Access(std::move(guard), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_{};
};

}  // namespace skiff
