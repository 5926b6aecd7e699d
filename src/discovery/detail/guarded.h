#pragma once

// A value behind a reader/writer lock. Holders keep the lock only for the lookups and updates
// of one step: no network I/O, no waiting and no event emission happen inside the callbacks.
// A task that needs two tables nests the callbacks, always in the documented lock order.

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace skiff::detail {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(std::as_const(value_));
  }

  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }

  // A copy when no writer holds the lock at this instant, otherwise none.
  std::optional<T> try_copy() const {
    std::shared_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return value_;
  }

  T copy() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

}  // namespace skiff::detail
