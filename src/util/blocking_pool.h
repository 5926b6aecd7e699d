#pragma once

// The pool for blocking work (file I/O, hashing, the database). `run` hands the work to a pool
// thread and the result back to the calling task on its own executor, so the async threads
// never block on it.

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace skiff {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads) : pool_(threads) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool() { join(); }

  // Runs `work` on a pool thread while the calling task waits for it, suspended: the task
  // itself never leaves its own executor (its strand), so nothing of its own runs beside a
  // handler of its timers or its cancellation there. An exception escaping `work` is rethrown in
  // the task.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F work) {
    using R = std::invoke_result_t<F&>;
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    using Signature = void(std::exception_ptr, std::optional<Value>);
    boost::asio::thread_pool::executor_type pool = pool_.get_executor();
    // Named, not a temporary: GCC 12 destroys some temporaries of a co_await expression twice.
    auto initiation = [pool](auto handler, F task) {
      // The task's executor keeps its io_context running until the answer is back.
      auto home = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                      boost::asio::execution::outstanding_work.tracked);
      auto call = [handler = std::move(handler), task = std::move(task), home = std::move(home)]() mutable {
        std::exception_ptr failure;
        std::optional<Value> value;
        try {
          if constexpr (std::is_void_v<R>) {
            task();
            value.emplace();
          } else {
            value.emplace(task());
          }
        } catch (...) {
          failure = std::current_exception();
        }
        auto answer = [handler = std::move(handler), failure, value = std::move(value)]() mutable {
          std::move(handler)(failure, std::move(value));
        };
        boost::asio::post(home, std::move(answer));
      };
      boost::asio::post(pool, std::move(call));
    };
    std::optional<Value> value = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
        initiation, boost::asio::use_awaitable, std::move(work));
    if constexpr (!std::is_void_v<R>) co_return std::move(*value);
  }

  boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

  // Stops the threads and destroys the work that had not started: a task waiting there is
  // destroyed with it rather than kept for ever by a pool that its own frame may hold alive.
  void join() {
    pool_.stop();
    pool_.join();
    pool_.destroy_pending();
  }

 private:
  struct Pool : boost::asio::thread_pool {
    using boost::asio::thread_pool::thread_pool;
    void destroy_pending() { shutdown(); }
  };
  Pool pool_;
};

}  // namespace skiff
