#pragma once

// A set of tasks that run at once and can be aborted together. Each task runs on a strand of
// its own with a cancellation signal; `next` waits for the next task to end and hands over its
// result in the order the tasks ended; `abort_all` cancels every running task (it ends at its
// next cancellable await with "Task aborted"). One task at a time may wait in `next`.

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "util/detail/async_waiter.h"
#include "util/result.h"
#include "util/task_strand.h"

namespace skiff {

inline constexpr const char* kTaskAbortedText = "Task aborted";

// What ended a task abnormally: "Task aborted" for a cancellation, the exception's own text for
// anything else.
inline std::string describe_task_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    if (error.code() == boost::asio::error::operation_aborted) return kTaskAbortedText;
    return error.what();
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown failure";
  }
}

// The running tasks of a set that can be aborted together: each task runs on a strand of its
// own with a cancellation signal. Not locked: its owner guards it with the owner's own mutex, so
// that "running" and "finished" change in one step.
class AbortableTasks {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  struct Entry {
    std::uint64_t id = 0;
    Strand strand;
    std::shared_ptr<boost::asio::cancellation_signal> signal;
  };

  Entry add(const boost::asio::any_io_executor& executor) {
    Entry entry{next_id_++, task_strand(executor), std::make_shared<boost::asio::cancellation_signal>()};
    running_.emplace(entry.id, entry);
    return entry;
  }
  void remove(std::uint64_t id) { running_.erase(id); }
  bool empty() const { return running_.empty(); }
  std::size_t size() const { return running_.size(); }
  // Every running task ends at its next cancellable await.
  void abort_all() {
    for (auto& [id, entry] : running_) {
      boost::asio::post(entry.strand,
                        [signal = entry.signal] { signal->emit(boost::asio::cancellation_type::terminal); });
    }
  }

  // Starts `task` on the entry's strand; `done(exception_ptr, T)` is the completion handler.
  template <class T, class Done>
  static void start(const Entry& entry, boost::asio::awaitable<T> task, Done done) {
    boost::asio::co_spawn(entry.strand, std::move(task),
                          boost::asio::bind_cancellation_slot(entry.signal->slot(), std::move(done)));
  }

 private:
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Entry> running_;
};

// T must be default-constructible (the async runtime's requirement for a task's value).
template <class T>
class TaskSet {
  struct State {
    std::mutex mutex;
    AbortableTasks running;
    std::deque<Result<T>> finished;
    std::optional<detail::AsyncWaiter<>> waiter;

    void on_finished(std::uint64_t id, Result<T> result) {
      std::optional<detail::AsyncWaiter<>> woken;
      {
        std::lock_guard lock(mutex);
        running.remove(id);
        finished.push_back(std::move(result));
        woken.swap(waiter);
      }
      if (woken) detail::post_completion(std::move(*woken));
    }
  };

 public:
  explicit TaskSet(boost::asio::any_io_executor executor)
      : executor_(std::move(executor)), state_(std::make_shared<State>()) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  // Tasks still running are aborted; their results are dropped.
  ~TaskSet() { abort_all(); }

  void spawn(boost::asio::awaitable<T> task) {
    const AbortableTasks::Entry entry = [this] {
      std::lock_guard lock(state_->mutex);
      return state_->running.add(executor_);
    }();
    auto state = state_;
    AbortableTasks::start(entry, std::move(task), [state, id = entry.id](std::exception_ptr failure, T value) {
      if (!failure) {
        state->on_finished(id, Result<T>(std::move(value)));
        return;
      }
      state->on_finished(id, fail(describe_task_failure(failure)));
    });
  }

  // The result of the next task to end, or none when no task is running or waiting to be
  // collected.
  boost::asio::awaitable<std::optional<Result<T>>> next() {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (!state->finished.empty()) {
          Result<T> result = std::move(state->finished.front());
          state->finished.pop_front();
          co_return std::optional<Result<T>>(std::move(result));
        }
        if (state->running.empty()) co_return std::nullopt;
      }
      // Named, not a temporary: GCC 12 destroys some temporaries of a co_await expression twice.
      auto initiation = [state](auto handler) {
        std::unique_lock lock(state->mutex);
        if (!state->finished.empty() || state->running.empty()) {
          lock.unlock();
          detail::post_completion(detail::AsyncWaiter<>::wrap(std::move(handler)));
          return;
        }
        state->waiter.emplace(detail::AsyncWaiter<>::wrap(std::move(handler)));
      };
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(initiation,
                                                                                          boost::asio::use_awaitable);
    }
  }

  void abort_all() {
    std::lock_guard lock(state_->mutex);
    state_->running.abort_all();
  }

  std::size_t running() const {
    std::lock_guard lock(state_->mutex);
    return state_->running.size();
  }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace skiff
