#pragma once

// A counting semaphore for tasks: permits are taken without waiting (`try_acquire`) or by
// suspending until one is free (`acquire`, granted in arrival order). A permit returns to its
// semaphore when the `SemaphorePermit` is destroyed, and keeps the semaphore's state alive.
// `close` refuses every waiting and later acquisition; permits already out stay valid.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/detail/async_waiter.h"
#include "util/result.h"

namespace skiff {

inline constexpr const char* kSemaphoreClosedText = "semaphore closed";

namespace detail {

struct SemaphoreState {
  std::mutex mutex;
  std::size_t available = 0;
  bool closed = false;
  std::deque<AsyncWaiter<bool>> waiters;

  void release() {
    std::unique_lock lock(mutex);
    if (!closed && !waiters.empty()) {
      auto next = std::move(waiters.front());
      waiters.pop_front();
      lock.unlock();
      post_completion(std::move(next), true);
      return;
    }
    ++available;
  }
};

}  // namespace detail

class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&&) noexcept = default;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  bool valid() const { return state_ != nullptr; }
  void release() {
    if (auto state = std::move(state_)) state->release();
  }

 private:
  friend class Semaphore;
  explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::SemaphoreState> state_;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
    state_->available = permits;
  }
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  std::optional<SemaphorePermit> try_acquire() {
    std::lock_guard lock(state_->mutex);
    if (state_->closed || state_->available == 0 || !state_->waiters.empty()) return std::nullopt;
    --state_->available;
    return SemaphorePermit(state_);
  }

  // Waits for a permit; fails with "semaphore closed" once the semaphore is closed.
  boost::asio::awaitable<Result<SemaphorePermit>> acquire() {
    std::optional<SemaphorePermit> ready = try_acquire();
    if (ready) co_return std::move(*ready);
    std::shared_ptr<detail::SemaphoreState> state = state_;
    // Named, not a temporary: GCC 12 destroys some temporaries of a co_await expression twice.
    auto initiation = [state](auto handler) {
      using Waiter = detail::AsyncWaiter<bool>;
      std::unique_lock lock(state->mutex);
      if (state->closed) {
        lock.unlock();
        detail::post_completion(Waiter::wrap(std::move(handler)), false);
      } else if (state->available > 0 && state->waiters.empty()) {
        --state->available;
        lock.unlock();
        detail::post_completion(Waiter::wrap(std::move(handler)), true);
      } else {
        state->waiters.push_back(Waiter::wrap(std::move(handler)));
      }
    };
    bool granted = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(bool)>(
        initiation, boost::asio::use_awaitable);
    if (!granted) co_return fail(kSemaphoreClosedText);
    co_return SemaphorePermit(std::move(state));
  }

  void close() {
    std::deque<detail::AsyncWaiter<bool>> refused;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      refused.swap(state_->waiters);
    }
    for (auto& waiter : refused) detail::post_completion(std::move(waiter), false);
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }
  std::size_t available() const {
    std::lock_guard lock(state_->mutex);
    return state_->available;
  }
  // How many `acquire` calls wait for a permit now.
  std::size_t waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
  }

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace skiff
