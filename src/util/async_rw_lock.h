#pragma once

// An async read/write lock: any number of readers or one writer. Requests are granted in
// arrival order (a waiting writer holds back later readers, so writers cannot starve);
// consecutive waiting readers are let in together. Waiting is not cancellable.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/detail/async_waiter.h"

namespace skiff {

class AsyncRwLock {
  struct Request {
    bool exclusive;
    detail::AsyncWaiter<> waiter;
  };

  struct State {
    std::mutex mutex;
    std::size_t readers = 0;
    bool writer = false;
    std::deque<Request> queue;

    bool try_lock(bool exclusive) {
      std::lock_guard lock(mutex);
      return try_lock_locked(exclusive);
    }
    bool try_lock_locked(bool exclusive) {
      if (writer || !queue.empty()) return false;
      if (exclusive) {
        if (readers != 0) return false;
        writer = true;
      } else {
        ++readers;
      }
      return true;
    }
    void enqueue(bool exclusive, detail::AsyncWaiter<> waiter) {
      std::unique_lock lock(mutex);
      if (try_lock_locked(exclusive)) {
        lock.unlock();
        detail::post_completion(std::move(waiter));
        return;
      }
      queue.push_back(Request{exclusive, std::move(waiter)});
    }
    void unlock(bool exclusive) {
      std::vector<detail::AsyncWaiter<>> granted;
      {
        std::lock_guard lock(mutex);
        if (exclusive) {
          writer = false;
        } else {
          --readers;
        }
        while (!queue.empty() && !writer) {
          Request& front = queue.front();
          if (front.exclusive) {
            if (readers != 0) break;
            writer = true;
          } else {
            ++readers;
          }
          granted.push_back(std::move(front.waiter));
          queue.pop_front();
        }
      }
      for (auto& waiter : granted) detail::post_completion(std::move(waiter));
    }
  };

 public:
  // Holds a shared (reader) or exclusive (writer) grant while it lives.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)), exclusive_(other.exclusive_) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
        exclusive_ = other.exclusive_;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const { return state_ != nullptr; }
    void unlock() {
      if (auto state = std::move(state_)) state->unlock(exclusive_);
    }

   private:
    friend class AsyncRwLock;
    Guard(std::shared_ptr<State> state, bool exclusive) : state_(std::move(state)), exclusive_(exclusive) {}
    std::shared_ptr<State> state_;
    bool exclusive_ = false;
  };

  AsyncRwLock() : state_(std::make_shared<State>()) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  boost::asio::awaitable<Guard> lock_shared() { return acquire(false); }
  boost::asio::awaitable<Guard> lock() { return acquire(true); }

 private:
  boost::asio::awaitable<Guard> acquire(bool exclusive) {
    std::shared_ptr<State> state = state_;
    if (!state->try_lock(exclusive)) {
      // Named, not a temporary: GCC 12 destroys some temporaries of a co_await expression twice.
      auto initiation = [state, exclusive](auto handler) {
        state->enqueue(exclusive, detail::AsyncWaiter<>::wrap(std::move(handler)));
      };
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(initiation,
                                                                                          boost::asio::use_awaitable);
    }
    co_return Guard(std::move(state), exclusive);
  }

  std::shared_ptr<State> state_;
};

// A value behind an AsyncRwLock: `co_await x.read()` for shared access, `co_await x.write()`
// for exclusive access. Hold an access only for one lookup or change, never across other waits.
template <class T>
class AsyncShared {
 public:
  template <class Ref>
  class Access {
   public:
    Ref* operator->() const { return value_; }
    Ref& operator*() const { return *value_; }
    void unlock() { guard_.unlock(); }

   private:
    friend class AsyncShared;
    Access(AsyncRwLock::Guard guard, Ref* value) : guard_(std::move(guard)), value_(value) {}
    AsyncRwLock::Guard guard_;
    Ref* value_;
  };

  AsyncShared() = default;
  explicit AsyncShared(T value) : value_(std::move(value)) {}

  boost::asio::awaitable<Access<const T>> read() {
    AsyncRwLock::Guard guard = co_await lock_.lock_shared();
    co_return Access<const T>(std::move(guard), &value_);
  }
  boost::asio::awaitable<Access<T>> write() {
    AsyncRwLock::Guard guard = co_await lock_.lock();
    writes_.fetch_add(1);
    co_return Access<T>(std::move(guard), &value_);
  }

  // How many write accesses have been granted. Read before a read access, the same count read
  // again later means the value has not been changed in between.
  std::uint64_t writes() const { return writes_.load(); }

 private:
  AsyncRwLock lock_;
  std::atomic<std::uint64_t> writes_{0};
  T value_{};
};

}  // namespace skiff
