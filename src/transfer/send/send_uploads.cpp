#include "transfer/send/send_uploads.h"

#include <atomic>
#include <mutex>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "util/task_set.h"
#include "util/task_strand.h"

namespace skiff {

namespace asio = boost::asio;

namespace detail {

constexpr std::chrono::milliseconds kFlagPollInterval{10};
// Finished uploads (at most three at once) and interruption notices share the channel; it is
// sized so that a sender never has to wait.
constexpr std::size_t kEventCapacity = 256;

struct UploadEvent {
  bool notice = false;           // from a join's watch (an interruption, a report due), not an upload
  std::uint64_t generation = 0;  // of the join a notice belongs to
  UploadJoin join;
};

bool flags_set(const JobControl& control) {
  return control.paused.load() || control.canceled.load();
}

}  // namespace detail

struct UploadTasks::State {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, detail::UploadEvent)>;

  explicit State(asio::any_io_executor executor) : events(executor, detail::kEventCapacity) {}

  Channel events;
  mutable std::mutex mutex;
  AbortableTasks running;
  std::size_t outstanding = 0;  // spawned and not yet collected
  std::uint64_t generation = 0;

  void deliver(detail::UploadEvent event) {
    // Cannot fail: the channel holds more than can ever be pending.
    events.try_send(boost::system::error_code{}, std::move(event));
  }
};

UploadTasks::UploadTasks(asio::any_io_executor executor)
    : executor_(executor), state_(std::make_shared<State>(executor)) {}

UploadTasks::~UploadTasks() {
  abort_all();
}

void UploadTasks::spawn(asio::awaitable<Result<ChunkUploadOutcome>> task) {
  const AbortableTasks::Entry entry = [this] {
    std::lock_guard lock(state_->mutex);
    ++state_->outstanding;
    return state_->running.add(executor_);
  }();
  std::shared_ptr<State> state = state_;
  auto finished = [state, id = entry.id](std::exception_ptr failure, Result<ChunkUploadOutcome> result) {
    detail::UploadEvent event;
    if (failure) {
      event.join.kind = UploadJoin::Kind::kAbnormal;
      event.join.abnormal_text = describe_task_failure(failure);
    } else {
      event.join.kind = UploadJoin::Kind::kFinished;
      event.join.result = std::move(result);
    }
    {
      std::lock_guard lock(state->mutex);
      state->running.remove(id);
    }
    state->deliver(std::move(event));
  };
  AbortableTasks::start(entry, std::move(task), std::move(finished));
}

void UploadTasks::abort_all() {
  std::lock_guard lock(state_->mutex);
  state_->running.abort_all();
}

std::size_t UploadTasks::outstanding() const {
  std::lock_guard lock(state_->mutex);
  return state_->outstanding;
}

asio::awaitable<void> UploadTasks::drain() {
  while (outstanding() > 0) {
    auto [ec, event] = co_await state_->events.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    if (event.notice) continue;
    std::lock_guard lock(state_->mutex);
    --state_->outstanding;
  }
}

namespace detail {

// Polls the flags every 10 ms and posts one notice for its join, an interruption or, once
// `report_at` has come, a report due, until the join ends.
asio::awaitable<void> watch_flags(std::shared_ptr<UploadTasks::State> state, std::shared_ptr<JobControl> control,
                                  std::shared_ptr<std::atomic<bool>> done, std::uint64_t generation,
                                  std::optional<std::chrono::steady_clock::time_point> report_at) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!done->load()) {
    const bool interrupted = flags_set(*control);
    if (interrupted || (report_at && std::chrono::steady_clock::now() >= *report_at)) {
      UploadEvent event;
      event.notice = true;
      event.generation = generation;
      event.join.kind = interrupted ? UploadJoin::Kind::kInterrupted : UploadJoin::Kind::kReportDue;
      state->deliver(std::move(event));
      co_return;
    }
    timer.expires_after(kFlagPollInterval);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

bool coin_flip() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1) != 0;
}

}  // namespace detail

asio::awaitable<UploadJoin> join_chunk_uploads(UploadTasks& tasks, std::shared_ptr<JobControl> control,
                                               std::optional<std::chrono::steady_clock::time_point> report_at) {
  std::shared_ptr<UploadTasks::State> state = tasks.state_;
  const bool watch = !detail::flags_set(*control);
  std::uint64_t generation;
  {
    std::lock_guard lock(state->mutex);
    generation = ++state->generation;
  }
  auto collect = [&state](detail::UploadEvent& event) {
    std::lock_guard lock(state->mutex);
    --state->outstanding;
    return std::move(event.join);
  };

  // Something already there: an upload that has ended, set flags, or both (then drawn at random).
  {
    std::optional<detail::UploadEvent> ready;
    while (!ready) {
      bool got = state->events.try_receive(
          [&ready](boost::system::error_code, detail::UploadEvent event) { ready.emplace(std::move(event)); });
      if (!got) break;
      if (ready->notice) ready.reset();  // a notice of an earlier join
    }
    const bool interrupted = watch && detail::flags_set(*control);
    if (ready && interrupted) {
      if (detail::coin_flip()) co_return collect(*ready);
      // The upload stays collected later: put it back before answering.
      state->deliver(std::move(*ready));
      co_return UploadJoin{UploadJoin::Kind::kInterrupted, ChunkUploadOutcome{}, {}};
    }
    if (ready) co_return collect(*ready);
    if (interrupted) co_return UploadJoin{UploadJoin::Kind::kInterrupted, ChunkUploadOutcome{}, {}};
  }
  if (tasks.outstanding() == 0) co_return UploadJoin{UploadJoin::Kind::kNoTaskLeft, ChunkUploadOutcome{}, {}};

  auto done = std::make_shared<std::atomic<bool>>(false);
  // However the wait ends (also when the job itself is aborted in it), the watch stops with it.
  struct StopWatch {
    std::shared_ptr<std::atomic<bool>> done;
    ~StopWatch() { done->store(true); }
  } stop_watch{done};
  if (watch) {
    spawn_task(co_await asio::this_coro::executor, detail::watch_flags(state, control, done, generation, report_at),
               asio::detached);
  }
  for (;;) {
    auto [ec, event] = co_await state->events.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
    if (event.notice) {
      if (event.generation != generation) continue;
      co_return std::move(event.join);
    }
    co_return collect(event);
  }
}

}  // namespace skiff
