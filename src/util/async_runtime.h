#pragma once

// The async runtime of the back end: one multi-threaded io_context for network tasks and a
// pool for blocking work. Set-up steps that must finish before start-up goes on use `run_sync`.
// Every task runs on a strand of its own (util/task_strand.h).

#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "util/blocking_pool.h"
#include "util/events.h"
#include "util/task_strand.h"

namespace skiff {

class AsyncRuntime {
 public:
  AsyncRuntime(std::size_t io_threads, std::size_t blocking_threads)
      : work_(boost::asio::make_work_guard(io_)), blocking_(std::make_shared<BlockingPool>(blocking_threads)) {
    for (std::size_t i = 0; i < (io_threads == 0 ? 1 : io_threads); ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;
  ~AsyncRuntime() { stop(); }

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::io_context& io_context() { return io_; }
  const std::shared_ptr<BlockingPool>& blocking() const { return blocking_; }

  // Runs a task to its end on a strand of its own and waits for its value on the calling thread
  // (which must not be one of the runtime's threads). Exceptions are rethrown here.
  template <class T>
  T run_sync(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(task_strand(executor()), std::move(task), boost::asio::use_future).get();
  }

  // Stops every thread; tasks still suspended are destroyed with the io_context.
  void stop() {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    threads_.clear();
    if (blocking_) blocking_->join();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<BlockingPool> blocking_;
  std::vector<std::thread> threads_;
};

// Reports an exception that escaped a task nobody waits for as one line on the console's error
// side: `prefix`, then ": " and the exception's text when it has one.
inline void report_escaped_exception(std::exception_ptr failure, std::string_view prefix,
                                     Console& console = standard_console()) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    console.err(std::string(prefix) + ": " + error.what());
  } catch (...) {
    console.err(prefix);
  }
}

// The completion handler for tasks started with co_spawn that nobody waits for: an escaped
// exception is reported instead of being dropped.
struct ReportEscapedException {
  const char* task_name;
  template <class... Values>
  void operator()(std::exception_ptr failure, Values&&...) const {
    if (!failure) return;
    report_escaped_exception(failure, std::string("Task ") + task_name + " ended with an exception");
  }
};

}  // namespace skiff
