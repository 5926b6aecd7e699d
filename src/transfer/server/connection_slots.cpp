/*
 * Shares out a limited number of connection slots among remote addresses, with a queue of waiters
 * for each address. A new connection calls enter and then take, which yields its slot at once,
 * after a hand-over, or not at all when the time runs out. Destroying a slot passes it to the
 * address's first waiter or lowers the counts. One mutex guards the counts, queues and idle lists,
 * and address entries are dropped once nothing uses them.
 */
#include "transfer/server/connection_slots.h"

#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace skiff {

namespace asio = boost::asio;

// A connection waiting for a slot of its address. `granted` and the queue entry change only
// under the slots' mutex; the timer is touched only on the waiting connection's executor.
struct ConnectionSlots::Waiter {
  Waiter(asio::any_io_executor executor, std::shared_ptr<ConnectionSlots> owner, std::string from)
      : timer(std::move(executor)), slots(std::move(owner)), address(std::move(from)) {}
  asio::steady_timer timer;
  // Keeps the slots object alive during the wait. The queue holds the waiter in turn, and that
  // cycle ends when the waiter leaves the queue.
  std::shared_ptr<ConnectionSlots> slots;
  std::string address;
  bool granted = false;
};

ConnectionSlots::Slot::Slot(Slot&& other) noexcept
    : slots_(std::move(other.slots_)), address_(std::move(other.address_)), idle_key_(other.idle_key_) {
  other.idle_key_ = 0;
}

ConnectionSlots::Slot& ConnectionSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    // Takes over the slot held so far and gives it back at the end of this block, after the new
    // one is in place.
    Slot gone(std::move(*this));
    slots_ = std::move(other.slots_);
    address_ = std::move(other.address_);
    idle_key_ = std::exchange(other.idle_key_, 0);
  }
  return *this;
}

// A moved-from slot has a null slots_ and does nothing here, so temporaries can be destroyed while
// the mutex is held. The idle record goes first, and the local pointer keeps the owner alive
// through give_back.
ConnectionSlots::Slot::~Slot() {
  if (!slots_) return;
  busy();
  std::shared_ptr<ConnectionSlots> slots = std::move(slots_);
  slots->give_back(address_);
}

bool ConnectionSlots::Slot::idle(int handle) {
  if (!slots_) return true;
  std::lock_guard lock(slots_->mutex_);
  auto at = slots_->addresses_.find(address_);
  if (at == slots_->addresses_.end()) return true;
  if (!at->second.waiting.empty()) return false;
  // Key 0 means not recorded, so a repeated call adds no second entry; real keys start at 1.
  if (idle_key_ == 0) {
    idle_key_ = ++slots_->next_idle_key_;
    at->second.idle.push_back(IdleConnection{idle_key_, handle});
  }
  return true;
}

// Must come before the socket is closed: enter shuts down recorded handles under this same mutex,
// and a closed descriptor's number may soon belong to another connection.
void ConnectionSlots::Slot::busy() {
  if (!slots_ || idle_key_ == 0) return;
  std::lock_guard lock(slots_->mutex_);
  auto at = slots_->addresses_.find(address_);
  if (at != slots_->addresses_.end()) slots_->drop_idle(at->second, idle_key_);
  idle_key_ = 0;
}

asio::awaitable<std::optional<ConnectionSlots::Slot>> ConnectionSlots::Entry::take(std::chrono::milliseconds limit) {
  if (slot_) co_return std::exchange(slot_, std::nullopt);
  if (!waiter_) co_return std::nullopt;
  std::shared_ptr<Waiter> waiter = std::move(waiter_);
  std::shared_ptr<ConnectionSlots> slots = waiter->slots;
  {
    // The hand-over's wake-up is posted to this executor, so it cannot slip in between this look
    // and the start of the wait.
    std::lock_guard lock(slots->mutex_);
    // A hand-over between enter and take found no wait to cancel, so only the flag tells of it.
    if (waiter->granted) co_return Slot(slots, waiter->address);
  }
  waiter->timer.expires_after(limit);
  auto wait = waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)co_await std::move(wait);
  // Expiry and cancel both end up here; the granted flag decides, not the timer's error code.
  co_return slots->finish_wait(waiter);
}

ConnectionSlots::Entry ConnectionSlots::enter(const std::string& address, asio::any_io_executor executor) {
  Entry entry;
  std::lock_guard lock(mutex_);
  auto at = addresses_.try_emplace(address).first;
  AddressState& state = at->second;
  // With a share of 16, an address's 17th connection queues even if the server has room, while one
  // below its share is refused when the server is full.
  if (state.held < limits_.per_address) {
    if (held_ >= limits_.total) {
      // Removes the entry that try_emplace may just have made, or refused addresses would pile up
      // in the map.
      forget_if_unused(at);
      return entry;
    }
    ++state.held;
    ++held_;
    entry.slot_ = Slot(shared_from_this(), address);
    return entry;
  }
  if (state.waiting.size() >= limits_.waiting_per_address || waiting_ >= limits_.waiting_in_all) return entry;
  entry.waiter_ = std::make_shared<Waiter>(std::move(executor), shared_from_this(), address);
  state.waiting.push_back(entry.waiter_);
  ++waiting_;
  // Room from the address's own idle connections: the one idle longest goes.
  if (!state.idle.empty()) {
    ::shutdown(state.idle.front().handle, SHUT_RDWR);
    state.idle.pop_front();
  }
  return entry;
}

void ConnectionSlots::give_back(const std::string& address) {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    auto at = addresses_.find(address);
    if (at == addresses_.end()) return;
    AddressState& state = at->second;
    if (!state.waiting.empty()) {
      // Handed on: the address and the server hold as many slots as before.
      next = std::move(state.waiting.front());
      state.waiting.pop_front();
      --waiting_;
      next->granted = true;
    } else {
      --state.held;
      --held_;
      forget_if_unused(at);
    }
  }
  // Posted after the mutex is released, because the timer belongs to the waiter's executor; the
  // captured pointer keeps the waiter alive until then.
  if (next) {
    auto wake = [next] { next->timer.cancel(); };
    asio::post(next->timer.get_executor(), std::move(wake));
  }
}

// Under the mutex a waiter is either granted or still queued, so withdrawing it here ensures that
// give_back cannot hand a slot to a connection that has stopped waiting.
std::optional<ConnectionSlots::Slot> ConnectionSlots::finish_wait(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  // A slot handed over while the wait was ending is this connection's all the same.
  if (waiter->granted) return Slot(shared_from_this(), waiter->address);
  auto at = addresses_.find(waiter->address);
  if (at == addresses_.end()) return std::nullopt;
  auto& waiting = at->second.waiting;
  auto found = std::find(waiting.begin(), waiting.end(), waiter);
  if (found == waiting.end()) return std::nullopt;
  waiting.erase(found);
  --waiting_;
  forget_if_unused(at);
  return std::nullopt;
}

// Finding no match is normal: enter may already have removed the record when it shut the socket
// down.
void ConnectionSlots::drop_idle(AddressState& state, std::uint64_t key) {
  state.idle.remove_if([key](const IdleConnection& connection) { return connection.key == key; });
}

// May erase the entry, so callers must not use the iterator or references into the entry
// afterwards.
void ConnectionSlots::forget_if_unused(Addresses::iterator at) {
  const AddressState& state = at->second;
  if (state.held == 0 && state.waiting.empty() && state.idle.empty()) addresses_.erase(at);
}

}  // namespace skiff
