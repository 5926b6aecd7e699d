#pragma once

// The transfer engine's one piece of shared state. Exactly one exists per process; tasks hold a
// `TransferTaskContext` (a copy of the references of its `TransferState`) instead of the whole
// manager. Every table sits behind its own async read/write lock, taken alone for one
// lookup or change.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "models/records.h"
#include "transfer/message_list.h"
#include "transfer/wire/http_client.h"
#include "transfer/wire/http_framing.h"
#include "transfer/send/speed_limiter.h"
#include "transfer/transfer_store.h"
#include "util/async_mutex.h"
#include "util/async_rw_lock.h"
#include "util/blocking_pool.h"
#include "util/events.h"
#include "util/result.h"
#include "util/semaphore.h"
#include "util/stop_signal.h"

namespace skiff {

inline constexpr std::size_t kJobSlots = 4;
inline constexpr const char* kLaterChangeNotSaved = "A later change of the message could not be saved";

// What is needed to run the send job of an outgoing file message again.
struct OutgoingJob {
  std::string device_id;
  std::string file_path;
  std::string peer_ip;
  std::string local_device_id;
  std::string local_device_name;
  std::string message_id;
  std::string file_id;
  std::uint16_t peer_port = 0;
  std::uint16_t local_port = 0;
};

// The control flags of one outgoing job, read and written atomically without a lock. The verbs
// set them the way each control means; the running job reads them.
struct JobControl {
  std::atomic<bool> paused{false};
  std::atomic<bool> canceled{false};
  std::atomic<bool> resume_pending{false};
  // Set once the run that watches these flags has ended (or will never start): a resume of the
  // message then has to start a new run instead of clearing a flag nobody reads.
  std::atomic<bool> finished{false};
  // Set (before `canceled`) when the peer reports the transfer failed, as a receiver that was
  // restarted does: the run stops as for a cancel but ends failed, so that the job stays for a
  // retry.
  std::atomic<bool> failed_by_peer{false};
  // Held by the run while it ends (its status, the report of it to the peer, the job's removal),
  // and taken by whatever replaces this control before it goes on: nothing of an ended run may
  // land after the status and the reports of the run or action that took its place.
  AsyncMutex end_lock;

  void pause() {
    paused = true;
    resume_pending = false;
  }
  // Goes on at once (the peer's resume, or one that needs no delivery).
  void resume() {
    paused = false;
    resume_pending = false;
  }
  // Goes on once this side's resume control has reached the peer.
  void resume_after_delivery() {
    paused = false;
    resume_pending = true;
  }
  void cancel() {
    canceled = true;
    paused = false;
    resume_pending = false;
  }
  void fail_from_peer() {
    failed_by_peer = true;
    cancel();
  }
};

// The latest control action of a message that still has to reach the peer.
struct PendingControl {
  std::string peer_ip;
  std::uint16_t peer_port = 0;
  std::string action;
};

// The open state of one incoming file, and the upkeep that bounds how many stay open; defined
// by the chunk receiver.
struct ReceiveSession;
struct ReceiveJanitor;
// What each incoming file was registered with and the folder it lives in; defined with the
// incoming-file registry.
struct IncomingFile;
// Where each announced file came from; defined with the announcements.
struct AnnouncementSources;

using DeviceMessages = std::unordered_map<std::string, MessageList>;

// Where the first message of an id stands in any device's list (the first in a list, the lists in
// the table's order): its device and the message. Taken under the table's lock and used before
// it is released.
template <class Message>
struct MessagePlace {
  const std::string* device_id = nullptr;
  Message* message = nullptr;
  explicit operator bool() const { return message != nullptr; }
};

struct AnyMessage {
  bool operator()(const ChatMessage&) const { return true; }
};

// `also` narrows the match (for example to one direction).
template <class Messages, class Also = AnyMessage>
auto find_in_any_device(Messages& messages, std::string_view message_id, Also also = {}) {
  using Message = std::conditional_t<std::is_const_v<Messages>, const ChatMessage, ChatMessage>;
  for (auto& [device, list] : messages) {
    if (Message* message = list.find(message_id, also)) return MessagePlace<Message>{&device, message};
  }
  return MessagePlace<Message>{};
}

// 64 bits of every field of the message (FNV-1a over each field with its length): two versions
// of a message that differ in anything differ here but for a chance of 2^-64.
std::uint64_t message_digest(const ChatMessage& message);

// Keeps the saved row and the events of each message in the order of its changes in memory. A
// change takes its number (`next_change_number`) while it holds the write lock of
// `device_messages`; a save whose number is older than the last one saved for that message is
// dropped together with its event, so the last row and the last event carry the latest state.
// A number taken while the read lock is held tells the copies taken then: every change below it
// is in them, none above it.
//
// It also remembers a digest of the copy of each message that was last written successfully, so
// that a write-back of the in-memory copies writes only those that differ from it: what changed
// since it was saved, what a failed or dropped save left behind, and what was never saved here.
// (A digest, not the copy: the history of a long run would otherwise be held twice.) And the
// number of the change the row holds, so that a write-back of copies taken before a later change
// was saved never writes over that change.
class MessageSaveOrder {
 public:
  // Runs `save` (a blocking save and its event; it answers whether the row was written) unless
  // a later change of the message has been saved already. Answers whether the row holds this
  // change or a later one: not when `save` failed, nor when this change was dropped after a later
  // one whose save failed, since the row then holds neither (a caller that must know its change
  // is stored, such as a name saved before a file takes it, would otherwise go on without it).
  // Blocks on the one lock of all saves, so the database sees the saves of one message in their
  // order.
  template <class F>
  bool run_if_latest(const ChatMessage& message, std::uint64_t change, F&& save) {
    std::lock_guard lock(mutex_);
    Saved& saved = saved_[message.message_id];
    if (change < saved.change) return saved.holds >= change;
    saved.change = change;
    if (save()) {
      saved.digest = message_digest(message);
      saved.holds = change;
      return true;
    }
    saved.digest.reset();
    return false;
  }

  // Hands `write` the copies that differ from their last written copy, in the given order, under
  // the lock of all saves, leaving out those whose row holds a change made after `taken` (the
  // number taken with the copies); `write(changed, written)` answers its status and sets how
  // many of them it wrote. Answers that status and how many copies were handed on.
  template <class Write>
  Status write_back(const std::vector<ChatMessage>& copies, std::uint64_t taken, Write&& write,
                    std::size_t* handed = nullptr) {
    std::lock_guard lock(mutex_);
    std::vector<const ChatMessage*> changed;
    for (const ChatMessage& copy : copies) {
      auto found = saved_.find(copy.message_id);
      if (found == saved_.end() || (found->second.holds < taken && found->second.digest != message_digest(copy))) {
        changed.push_back(&copy);
      }
    }
    if (handed != nullptr) *handed = changed.size();
    if (changed.empty()) return {};
    std::size_t written = 0;
    Status status = write(changed, written);
    for (std::size_t i = 0; i < written && i < changed.size(); ++i) {
      Saved& saved = saved_[changed[i]->message_id];
      saved.digest = message_digest(*changed[i]);
      saved.holds = taken;
    }
    return status;
  }

 private:
  struct Saved {
    std::uint64_t change = 0;
    // The number of the change the row holds; 0 when not known.
    std::uint64_t holds = 0;
    std::optional<std::uint64_t> digest;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Saved> saved_;
};

class Database;

// Writes back, in one transaction, those of `copies` that differ from what was last written of
// them, `taken` being a change number taken while the copies were (under the read lock of
// `device_messages`). A copy older than a change saved since stays out; and should a transfer
// end meanwhile by a way that keeps no number, a stored final status stays unless the copy's own
// status is final.
Status write_back_messages(MessageSaveOrder& order, Database& db, const std::vector<ChatMessage>& copies,
                           std::uint64_t taken);

// A fresh, ever growing change number (see MessageSaveOrder).
std::uint64_t next_change_number();
template <class Value>
using SharedTable = std::shared_ptr<AsyncShared<std::unordered_map<std::string, Value>>>;
using SharedIdSet = std::shared_ptr<AsyncShared<std::unordered_set<std::string>>>;

// Where discovery hears each device now, by device id. Start-up connects it to the discovery
// service; until then, and in an engine that runs without one, it knows no device.
class HeardDevices {
 public:
  using Lookup = std::function<std::optional<std::string>(const std::string& device_id)>;
  void connect(Lookup lookup) {
    std::lock_guard lock(mutex_);
    lookup_ = std::move(lookup);
  }
  std::optional<std::string> address_of(const std::string& device_id) const {
    Lookup lookup;
    {
      std::lock_guard lock(mutex_);
      lookup = lookup_;
    }
    return lookup ? lookup(device_id) : std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  Lookup lookup_;
};

// The last row saved for each sender from its own requests: the record its request described
// and the store's device count right after the save. A later request of the same second that
// describes the same record, with no device row written since, would write that row again.
struct SavedSenders {
  struct Saved {
    Device described;
    std::uint64_t device_changes = 0;
  };
  std::mutex mutex;
  std::unordered_map<std::string, Saved> by_id;
};

// How the engine reaches the async runtime and its surface.
struct TransferRuntime {
  boost::asio::any_io_executor executor;
  std::shared_ptr<BlockingPool> blocking;
  std::shared_ptr<Console> console = std::make_shared<Console>();
};

// The tables and services that every route and job of the engine works with. Copying it copies
// references, never tables: each task keeps its own copy (`TransferTaskContext`).
struct TransferState {
  std::shared_ptr<EventSink> app_handle;
  std::shared_ptr<AsyncShared<DeviceMessages>> device_messages;
  // Touched only under the write lock of `device_messages`.
  std::shared_ptr<AnnouncementSources> announcement_sources;
  SharedTable<OutgoingJob> outgoing_jobs;
  SharedTable<std::shared_ptr<JobControl>> job_controls;
  SharedTable<std::shared_ptr<AsyncMutex>> receive_locks;
  SharedTable<std::shared_ptr<ReceiveSession>> receive_sessions;
  SharedTable<std::shared_ptr<const IncomingFile>> incoming_files;
  std::shared_ptr<ReceiveJanitor> receive_janitor;
  SharedTable<std::chrono::steady_clock::time_point> progress_emitted_at;
  SharedIdSet canceled_transfers;
  SharedIdSet paused_transfers;
  // When each message was last resumed here (see `note_resumed`).
  SharedTable<std::chrono::steady_clock::time_point> resumed_at;
  SharedTable<PendingControl> pending_controls;
  std::shared_ptr<TransferStore> database;
  // The devices' addresses as discovery hears them, beside the saved ones of `database`.
  std::shared_ptr<HeardDevices> heard_devices = std::make_shared<HeardDevices>();
  std::shared_ptr<SavedSenders> saved_senders = std::make_shared<SavedSenders>();
  std::shared_ptr<MessageSaveOrder> save_order;
  // The one HTTP client of the engine's requests to peers (texts, probes, announcements, chunks,
  // status pushes, control actions).
  std::shared_ptr<HttpClient> http_client;
  std::shared_ptr<SpeedLimiter> speed_limiter;
  std::shared_ptr<AsyncMutex> received_text_lock;
  // Held while a completed file takes its final name and while a gallery copy chooses its name;
  // taken only inside blocking steps, never across an await.
  std::shared_ptr<std::mutex> publish_lock;
  TransferRuntime runtime;
};

// What the server's tasks and the send jobs carry instead of the whole manager.
using TransferTaskContext = TransferState;

// The engine's one state per process: the shared state of every task, and what only the
// manager's own operations use (the download folder, the job slots, the senders in flight, the
// server's slot, port and options).
struct TransferManager : TransferState {
  std::shared_ptr<AsyncShared<std::filesystem::path>> download_dir;
  std::shared_ptr<Semaphore> job_slots;
  AsyncLocked<std::unordered_set<std::string>> control_senders;
  AsyncLocked<std::unordered_set<std::string>> text_senders;
  AsyncLocked<std::optional<StopSender>> server_slot;
  std::atomic<std::uint16_t> server_port{0};
  TransferServerOptions server_options;
};

// Builds the manager from the download folder, the surface and the store; reads the settings
// once for the upload limit, and raises the process's open-file limit to its hard limit (receive
// sessions and connections hold descriptors). Binds and starts nothing.
boost::asio::awaitable<Result<std::shared_ptr<TransferManager>>> create_transfer_manager(
    std::filesystem::path download_dir, std::shared_ptr<EventSink> app_handle, std::shared_ptr<TransferStore> database,
    TransferRuntime runtime, TransferServerOptions server_options = {});

// The receive folder of files that start now.
inline boost::asio::awaitable<std::filesystem::path> current_receive_folder(const TransferManager& manager) {
  auto access = co_await manager.download_dir->read();
  co_return *access;
}

// The task's copy of the manager's shared state.
inline TransferTaskContext task_context(const TransferManager& manager) {
  return static_cast<const TransferState&>(manager);
}

// Sends "chat-message-updated" with the message's JSON; a failure to emit is dropped.
void emit_chat_message_updated(EventSink& app_handle, const ChatMessage& message);
// Sends "devices-changed" with a null payload; a failure to emit is dropped.
void emit_devices_changed(EventSink& app_handle);

// One change of a message made in memory, with its number, still to be saved and emitted.
struct MessageChange {
  ChatMessage message;
  std::uint64_t change = 0;
};

// Blocking: saves and then emits the change, both dropped when a later change of the message was
// saved already; a failed save is one line on standard error. For a blocking step that has other
// work as well; `persist_and_emit` does the same in a step of its own.
void save_and_emit_now(const TransferTaskContext& context, const MessageChange& change);
// Blocking: saves the change without an event and answers the store's outcome (success also
// when a later change of the message was saved already; a failure when it was dropped after a
// later change that could not be saved), for a save that must have happened before the caller
// goes on.
Status save_now(const TransferTaskContext& context, const MessageChange& change);

// Saves the message on the blocking pool; a failure is one line on standard error, and the
// caller goes on as if it had succeeded. Without a change number the save counts as the
// message's latest change at the moment it is made.
boost::asio::awaitable<void> persist_chat_message(TransferTaskContext context, ChatMessage message,
                                                  std::uint64_t change = 0);
// Saves and then emits the message, both dropped when a later change of it was saved already.
boost::asio::awaitable<void> persist_and_emit(TransferTaskContext context, ChatMessage message,
                                              std::uint64_t change = 0);

// The message as the store holds it (none when it holds no such id), read on the blocking pool.
inline boost::asio::awaitable<Result<std::optional<ChatMessage>>> stored_message(const TransferTaskContext& context,
                                                                                 std::string message_id) {
  std::shared_ptr<TransferStore> store = context.database;
  auto lookup = [store, message_id = std::move(message_id)] { return store->get_chat_message(message_id); };
  return context.runtime.blocking->run(std::move(lookup));
}

// The message as this side knows it: its copy in memory, which every change reaches before the
// store does (see `MessageSaveOrder`), or else the store's row, read on the blocking pool (none
// when neither holds the id).
inline boost::asio::awaitable<Result<std::optional<ChatMessage>>> known_message(const TransferTaskContext& context,
                                                                                std::string message_id) {
  {
    auto access = co_await context.device_messages->read();
    if (auto place = find_in_any_device(*access, message_id)) co_return std::optional<ChatMessage>(*place.message);
  }
  co_return co_await stored_message(context, std::move(message_id));
}

// Runs one store call on the blocking pool.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, TransferStore&>> with_store(const TransferTaskContext& context,
                                                                            F call) {
  std::shared_ptr<TransferStore> store = context.database;
  auto work = [store, call = std::move(call)]() mutable { return call(*store); };
  co_return co_await context.runtime.blocking->run(std::move(work));
}

}  // namespace skiff
