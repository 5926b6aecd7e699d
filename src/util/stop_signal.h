#pragma once

// A one-shot stop signal with one sending end and one receiving end. It fires when the sender
// sends it, and also when the sender is destroyed without sending, so a receiver can never
// wait forever on a sender that went away. Firing twice is the same as firing once.

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/detail/async_waiter.h"

namespace skiff {

namespace detail {

struct StopState {
  std::mutex mutex;
  bool fired = false;
  std::vector<AsyncWaiter<>> waiters;

  void fire() {
    std::vector<AsyncWaiter<>> woken;
    {
      std::lock_guard lock(mutex);
      if (fired) return;
      fired = true;
      woken.swap(waiters);
    }
    for (auto& waiter : woken) post_completion(std::move(waiter));
  }
};

}  // namespace detail

class StopSender {
 public:
  StopSender() = default;
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& other) noexcept {
    if (this != &other) {
      send();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;
  ~StopSender() { send(); }

  void send() {
    if (auto state = std::move(state_)) state->fire();
  }

 private:
  friend std::pair<StopSender, class StopReceiver> make_stop_signal();
  explicit StopSender(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::StopState> state_;
};

class StopReceiver {
 public:
  StopReceiver() = default;

  bool stopped() const {
    std::lock_guard lock(state_->mutex);
    return state_->fired;
  }

  // Completes once the signal has fired (at once when it already has).
  boost::asio::awaitable<void> wait() const {
    std::shared_ptr<detail::StopState> state = state_;
    // Named, not a temporary: GCC 12 destroys some temporaries of a co_await expression twice.
    auto initiation = [state](auto handler) {
      using Waiter = detail::AsyncWaiter<>;
      std::unique_lock lock(state->mutex);
      if (state->fired) {
        lock.unlock();
        detail::post_completion(Waiter::wrap(std::move(handler)));
        return;
      }
      state->waiters.push_back(Waiter::wrap(std::move(handler)));
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(initiation,
                                                                                        boost::asio::use_awaitable);
  }

 private:
  friend std::pair<StopSender, StopReceiver> make_stop_signal();
  explicit StopReceiver(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::StopState> state_;
};

inline std::pair<StopSender, StopReceiver> make_stop_signal() {
  auto state = std::make_shared<detail::StopState>();
  return {StopSender(state), StopReceiver(state)};
}

}  // namespace skiff
