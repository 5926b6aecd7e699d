#pragma once

// The one way the async primitives of this folder hand a completion back to a waiting task:
// the waiter's handler is posted to its own executor, never run on the thread that releases.
//
// A handler that waits in a primitive's queue sits in no queue of its execution context, and
// the suspended task it resumes often holds the very state that holds the queue. A runtime that
// stops with tasks suspended there would keep their frames, and all they hold, for ever. So
// every waiting handler is listed with the context of its executor, and when that context shuts
// down the handlers still waiting are destroyed with it, as the context's own pending
// operations are. A waiter whose handler was destroyed that way completes nothing.

#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

namespace skiff::detail {

// A waiting handler as the registry sees it: something it can destroy.
class WaiterSlot {
 public:
  virtual ~WaiterSlot() = default;
  // Destroys the handler if it has not been taken; the caller holds no lock.
  virtual void drop() = 0;
};

// The waiting handlers of one execution context. Shared between the context's service and the
// slots, so that a slot outliving its context never reaches a deleted service.
struct WaiterList {
  std::mutex mutex;
  bool shut_down = false;
  std::unordered_map<const WaiterSlot*, std::weak_ptr<WaiterSlot>> slots;

  void add(const std::shared_ptr<WaiterSlot>& slot) {
    std::lock_guard lock(mutex);
    if (!shut_down) slots.emplace(slot.get(), slot);
  }
  void remove(const WaiterSlot* slot) {
    std::lock_guard lock(mutex);
    slots.erase(slot);
  }
  // Destroys every handler still waiting. Handlers are destroyed outside the lock: a task's
  // frame may release other waiters while it goes.
  void drop_all() {
    std::vector<std::shared_ptr<WaiterSlot>> waiting;
    {
      std::lock_guard lock(mutex);
      shut_down = true;
      for (auto& [key, weak] : slots) {
        if (auto slot = weak.lock()) waiting.push_back(std::move(slot));
      }
      slots.clear();
    }
    for (auto& slot : waiting) slot->drop();
  }
};

class WaiterRegistry final : public boost::asio::execution_context::service {
 public:
  using key_type = WaiterRegistry;
  static inline boost::asio::execution_context::id id;

  explicit WaiterRegistry(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context), list_(std::make_shared<WaiterList>()) {}

  const std::shared_ptr<WaiterList>& list() const { return list_; }

 private:
  void shutdown() override { list_->drop_all(); }

  std::shared_ptr<WaiterList> list_;
};

template <class... Args>
class AsyncWaiter {
  struct Base : WaiterSlot {
    virtual void call(Args... args) = 0;
    virtual bool dropped() = 0;
  };
  template <class Handler>
  struct Holder final : Base {
    Holder(Handler h, std::shared_ptr<WaiterList> in) : handler(std::make_unique<Handler>(std::move(h))), list(std::move(in)) {}
    ~Holder() override {
      if (list) list->remove(this);
    }
    std::unique_ptr<Handler> take() {
      std::lock_guard lock(mutex);
      return std::move(handler);
    }
    void call(Args... args) override {
      if (auto taken = take()) std::move(*taken)(std::move(args)...);
    }
    void drop() override { take().reset(); }
    bool dropped() override {
      std::lock_guard lock(mutex);
      return handler == nullptr;
    }

    std::mutex mutex;
    std::unique_ptr<Handler> handler;
    std::shared_ptr<WaiterList> list;
  };

 public:
  AsyncWaiter() = default;
  // Keeps the handler together with its own executor (the awaiting task's), listed with that
  // executor's context.
  template <class Handler>
  static AsyncWaiter wrap(Handler handler) {
    AsyncWaiter waiter;
    waiter.executor_ = boost::asio::get_associated_executor(handler);
    auto& context = boost::asio::query(waiter.executor_, boost::asio::execution::context);
    std::shared_ptr<WaiterList> list = boost::asio::use_service<WaiterRegistry>(context).list();
    auto holder = std::make_shared<Holder<Handler>>(std::move(handler), list);
    list->add(holder);
    waiter.handler_ = std::move(holder);
    return waiter;
  }

  // A waiter whose context has shut down has nothing to resume, and its executor may be gone.
  void post(Args... args) && {
    if (handler_->dropped()) return;
    boost::asio::post(executor_, [handler = std::move(handler_), ... args = std::move(args)]() mutable {
      handler->call(std::move(args)...);
    });
  }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<Base> handler_;
};

template <class... Args>
void post_completion(AsyncWaiter<Args...> waiter, Args... args) {
  std::move(waiter).post(std::move(args)...);
}

}  // namespace skiff::detail
