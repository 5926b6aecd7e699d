#pragma once

// Every task of the back end runs on a strand of its own. The runtime's io_context runs on
// several threads, and without a strand two handlers of one task's socket, stream or timer can
// run at once: a stream's deadline closing it beside its connect's completion, the second arm
// of `a || b`, a wait canceled from elsewhere. The sockets, streams and timers a task makes
// take the task's own executor (`co_await this_coro::executor`), so their handlers queue on the
// task's strand too. scripts/check_strands.py holds every co_spawn of src/ and tools/ to this.

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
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

// Runs `task` to its end on a strand of its own and answers its value: for a step whose I/O
// objects act on each other (a deadline that closes its stream or cancels its exchange), so
// that it is safe whatever executor its caller runs on. Cancelling the caller cancels it.
template <class T>
boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> task) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  auto run = boost::asio::co_spawn(task_strand(executor), std::move(task), boost::asio::use_awaitable);
  co_return co_await std::move(run);
}

}  // namespace skiff
