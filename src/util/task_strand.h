#pragma once

// Every task of the back end runs on a strand of its own. The runtime's io_context runs on
// several threads, and without a strand two handlers of one task's socket, stream or timer can
// run at once: a stream's deadline closing it beside its connect's completion, the second arm
// of `a || b`, a wait canceled from elsewhere. The sockets, streams and timers a task makes
// take the task's own executor (`co_await this_coro::executor`), so their handlers queue on the
// task's strand too. scripts/check_strands.py holds every co_spawn of src/ and tools/ to this.

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace skiff {

// The executor under a strand, or `executor` itself when it is none.
inline boost::asio::any_io_executor unstranded(const boost::asio::any_io_executor& executor) {
  using AnyStrand = boost::asio::strand<boost::asio::any_io_executor>;
  using ContextStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
  if (const auto* strand = executor.target<AnyStrand>()) return strand->get_inner_executor();
  if (const auto* strand = executor.target<ContextStrand>()) return strand->get_inner_executor();
  return executor;
}

// A new strand over the threads of `executor`; given a strand, one beside it, not inside it.
inline boost::asio::strand<boost::asio::any_io_executor> task_strand(const boost::asio::any_io_executor& executor) {
  return boost::asio::make_strand(unstranded(executor));
}

// Starts `task` on a strand of its own; `done` is co_spawn's completion handler.
template <class T, class Done>
void spawn_task(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task, Done done) {
  boost::asio::co_spawn(task_strand(executor), std::move(task), std::move(done));
}

namespace detail {

// What joins a caller to the task it runs on another strand: the task's cancellation signal, and
// whether the task has ended. Both are touched only on the task's strand.
struct StrandLink {
  boost::asio::cancellation_signal signal;
  bool ended = false;
};

template <class T>
boost::asio::awaitable<T> marking_end(boost::asio::awaitable<T> task, std::shared_ptr<StrandLink> link) {
  struct MarkEnded {
    StrandLink& link;
    ~MarkEnded() { link.ended = true; }
  } mark{*link};
  co_return co_await std::move(task);
}

}  // namespace detail

// Runs `task` to its end on a strand of its own and answers its value: for a step whose I/O
// objects act on each other (a deadline that closes its stream or cancels its exchange), so
// that it is safe whatever executor its caller runs on. Cancelling the caller cancels it.
//
// The caller's cancellation is carried over by hand rather than by co_spawn: co_spawn's own
// carrier posts a bare pointer to its signal onto the task's strand, and the caller can have
// moved on and put another operation into that slot (freeing the carrier) before the post
// runs. Here what is posted holds the link, and a cancellation that reaches the strand once the
// task has ended does nothing.
template <class T>
boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> task) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  const auto strand = task_strand(executor);
  auto link = std::make_shared<detail::StrandLink>();
  boost::asio::cancellation_state caller_state = co_await boost::asio::this_coro::cancellation_state;
  boost::asio::cancellation_slot caller = caller_state.slot();
  if (caller.is_connected()) {
    caller.assign([link, strand](boost::asio::cancellation_type type) {
      boost::asio::dispatch(strand, [link, type] {
        if (!link->ended) link->signal.emit(type);
      });
    });
  }
  struct ClearCaller {
    boost::asio::cancellation_slot slot;
    ~ClearCaller() {
      if (slot.is_connected()) slot.clear();
    }
  } clear_caller{caller};
  auto body = detail::marking_end(std::move(task), link);
  auto token = boost::asio::bind_cancellation_slot(link->signal.slot(), boost::asio::use_awaitable);
  auto run = boost::asio::co_spawn(strand, std::move(body), std::move(token));
  co_return co_await std::move(run);
}

}  // namespace skiff
