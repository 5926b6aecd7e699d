#pragma once

// The one way the async primitives of this folder hand a completion back to a waiting task:
// the waiter's handler is posted to its own executor, never run on the thread that releases.

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

namespace skiff::detail {

template <class... Args>
class AsyncWaiter {
  struct Base {
    virtual ~Base() = default;
    virtual void call(Args... args) = 0;
  };
  template <class Handler>
  struct Holder final : Base {
    explicit Holder(Handler h) : handler(std::move(h)) {}
    void call(Args... args) override { std::move(handler)(std::move(args)...); }
    Handler handler;
  };

 public:
  AsyncWaiter() = default;
  // Keeps the handler together with its own executor (the awaiting task's).
  template <class Handler>
  static AsyncWaiter wrap(Handler handler) {
    AsyncWaiter waiter;
    waiter.executor_ = boost::asio::get_associated_executor(handler);
    waiter.handler_ = std::make_unique<Holder<Handler>>(std::move(handler));
    return waiter;
  }

  void post(Args... args) && {
    boost::asio::post(executor_, [handler = std::move(handler_), ... args = std::move(args)]() mutable {
      handler->call(std::move(args)...);
    });
  }

 private:
  boost::asio::any_io_executor executor_;
  std::unique_ptr<Base> handler_;
};

template <class... Args>
void post_completion(AsyncWaiter<Args...> waiter, Args... args) {
  std::move(waiter).post(std::move(args)...);
}

}  // namespace skiff::detail
