#pragma once

// The pool for blocking work (file I/O, hashing, the database). `run` moves the calling task
// onto a pool thread for the call and back onto the task's own executor for the result, so the
// async threads never block on it.

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace skiff {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads) : pool_(threads) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool() { join(); }

  // Runs `work` on a pool thread. An exception escaping `work` is rethrown in the task, on
  // the task's executor.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F work) {
    using R = std::invoke_result_t<F&>;
    // Pass named lambdas: GCC 12 destroys a capturing lambda written inside a co_await twice.
    boost::asio::any_io_executor home = co_await boost::asio::this_coro::executor;
    boost::asio::thread_pool::executor_type pool = pool_.get_executor();
    // The token is bound to the pool, so the task resumes there: a plain post(pool, token) would
    // only schedule through the pool and then resume on the task's own executor.
    co_await boost::asio::post(boost::asio::bind_executor(pool, boost::asio::use_awaitable));
    std::exception_ptr failure;
    if constexpr (std::is_void_v<R>) {
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
      co_await boost::asio::post(home, boost::asio::use_awaitable);
      if (failure) std::rethrow_exception(failure);
    } else {
      std::optional<R> result;
      try {
        result.emplace(work());
      } catch (...) {
        failure = std::current_exception();
      }
      co_await boost::asio::post(home, boost::asio::use_awaitable);
      if (failure) std::rethrow_exception(failure);
      co_return std::move(*result);
    }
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
