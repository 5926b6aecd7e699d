#pragma once

// The connection slots of one transfer server instance: at most 64 connections are served at
// once, and one remote address holds at most a quarter of them, so that one host cannot lock
// every peer out. A connection beyond its address's share is not refused but waits, without
// being read, until one of that address's own connections ends and hands it its slot; to make
// room, an idle keep-alive connection of the address (one that has served a request and waits
// for the next) is shut down. So several instances on one address go on with their transfers,
// and a host that fills its share with idle connections slows down only itself.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "transfer/wire/http_framing.h"

namespace skiff {

inline constexpr std::size_t kConnectionSharePerAddress = kConnectionLimit / 4;
// Connections of one address, and of all addresses, that may wait for a slot at once; more are
// closed at once like connections over the limit.
inline constexpr std::size_t kWaitingConnectionsPerAddress = kConnectionLimit;
inline constexpr std::size_t kWaitingConnectionsInAll = 4 * kConnectionLimit;

class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
 public:
  struct Limits {
    std::size_t total = kConnectionLimit;
    std::size_t per_address = kConnectionSharePerAddress;
    std::size_t waiting_per_address = kWaitingConnectionsPerAddress;
    std::size_t waiting_in_all = kWaitingConnectionsInAll;
  };
  struct Waiter;

  // One connection's slot, given back (or handed to a waiting connection of the same address)
  // when it is destroyed.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

    // The connection has served a request and waits for the next one on the socket `handle`: a
    // newcomer of its address that finds the share full shuts that socket down. False, with
    // nothing recorded, when a connection of the address waits already: this one should end now
    // and hand its slot on.
    bool idle(int handle);
    // The connection reads or serves a request again; also before it closes its socket.
    void busy();

   private:
    friend class ConnectionSlots;
    Slot(std::shared_ptr<ConnectionSlots> slots, std::string address)
        : slots_(std::move(slots)), address_(std::move(address)) {}
    std::shared_ptr<ConnectionSlots> slots_;
    std::string address_;
    std::uint64_t idle_key_ = 0;
  };

  // What a newly accepted connection gets: a slot now, a wait for one of its address's slots,
  // or neither (the server is full, or too many connections wait already).
  class Entry {
   public:
    bool admitted() const { return slot_.has_value(); }
    bool refused() const { return !slot_ && !waiter_; }
    // The slot: at once when admitted; otherwise once one of the address's connections hands
    // its slot on, within `limit`, or none. Runs on the executor given to `enter`.
    boost::asio::awaitable<std::optional<Slot>> take(std::chrono::milliseconds limit);

   private:
    friend class ConnectionSlots;
    std::optional<Slot> slot_;
    std::shared_ptr<Waiter> waiter_;
  };

  explicit ConnectionSlots(Limits limits) : limits_(limits) {}
  ConnectionSlots() : ConnectionSlots(Limits{}) {}

  // For a connection from `address` (dotted IPv4) whose task runs on `executor`, its strand.
  Entry enter(const std::string& address, boost::asio::any_io_executor executor);

 private:
  struct IdleConnection {
    std::uint64_t key;
    int handle;
  };
  struct AddressState {
    std::size_t held = 0;
    std::deque<std::shared_ptr<Waiter>> waiting;
    std::list<IdleConnection> idle;
  };
  using Addresses = std::unordered_map<std::string, AddressState>;

  void give_back(const std::string& address);
  // After the wait: the slot when it was handed over, else the wait is withdrawn.
  std::optional<Slot> finish_wait(const std::shared_ptr<Waiter>& waiter);
  void drop_idle(AddressState& state, std::uint64_t key);
  void forget_if_unused(Addresses::iterator at);

  const Limits limits_;
  std::mutex mutex_;
  Addresses addresses_;
  std::size_t held_ = 0;
  std::size_t waiting_ = 0;
  std::uint64_t next_idle_key_ = 0;
};

}  // namespace skiff
