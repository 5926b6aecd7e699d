/*
 * Builds the manager with its shared tables, and carries message changes to the store and the
 * event sink. Single saves go through save_blocking, which lets MessageSaveOrder decide by change
 * number whether a message is still to be written. The awaitable forms draw a number if they were
 * given none and do the save on the blocking pool, while the _now forms do it on the calling
 * thread. message_digest condenses the fields of a message into one number for comparing its
 * states.
 */
#include "transfer/transfer_manager.h"

#include <bit>

#include <limits>
#include <mutex>

#include "db/chat_messages.h"
#include "models/records.h"
#include "platform/open_files.h"
#include "transfer/receive/announcements.h"
#include "transfer/receive/incoming_files.h"
#include "transfer/receive/receive_session.h"

namespace skiff {

namespace asio = boost::asio;

namespace {

template <class Value>
SharedTable<Value> make_table() {
  return std::make_shared<AsyncShared<std::unordered_map<std::string, Value>>>();
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<TransferManager>>> create_transfer_manager(
    std::filesystem::path download_dir, std::shared_ptr<EventSink> app_handle, std::shared_ptr<TransferStore> database,
    TransferRuntime runtime, TransferServerOptions server_options) {
  std::shared_ptr<TransferStore> store = database;
  auto read_settings = [store] { return store->load_settings(); };
  // The settings are read first, on the blocking pool: if that fails, no manager is made.
  Result<Settings> settings = co_await runtime.blocking->run(read_settings);
  if (!settings) co_return fail(settings.error());

  auto manager = std::make_shared<TransferManager>();
  manager->app_handle = app_handle ? std::move(app_handle) : std::make_shared<NullEventSink>();
  manager->device_messages = std::make_shared<AsyncShared<DeviceMessages>>();
  manager->announcement_sources = std::make_shared<AnnouncementSources>();
  manager->outgoing_jobs = make_table<OutgoingJob>();
  manager->job_controls = make_table<std::shared_ptr<JobControl>>();
  manager->receive_locks = make_table<std::shared_ptr<AsyncMutex>>();
  manager->receive_sessions = make_table<std::shared_ptr<ReceiveSession>>();
  manager->incoming_files = make_table<std::shared_ptr<const IncomingFile>>();
  manager->receive_janitor = std::make_shared<ReceiveJanitor>();
  manager->progress_emitted_at = make_table<std::chrono::steady_clock::time_point>();
  manager->canceled_transfers = std::make_shared<AsyncShared<std::unordered_set<std::string>>>();
  manager->paused_transfers = std::make_shared<AsyncShared<std::unordered_set<std::string>>>();
  manager->resumed_at = make_table<std::chrono::steady_clock::time_point>();
  manager->download_dir = std::make_shared<AsyncShared<std::filesystem::path>>(std::move(download_dir));
  manager->http_client = std::make_shared<HttpClient>(runtime.executor);
  manager->speed_limiter = std::make_shared<SpeedLimiter>(upload_limit_bytes_per_second(settings->speed_limit));
  manager->job_slots = std::make_shared<Semaphore>(kJobSlots);
  manager->pending_controls = make_table<PendingControl>();
  manager->received_text_lock = std::make_shared<AsyncMutex>();
  manager->publish_lock = std::make_shared<std::mutex>();
  manager->database = std::move(database);
  manager->save_order = std::make_shared<MessageSaveOrder>();
  // The runtime is moved only here because its executor is used above; from here on the manager's
  // copy is the valid one.
  manager->runtime = std::move(runtime);
  if (!manager->runtime.console) manager->runtime.console = std::make_shared<Console>();
  manager->server_options = std::move(server_options);
  // The open file limit belongs to the process, so it is raised once however many managers are
  // made; a failure is logged and the manager still comes up.
  static std::once_flag raised;
  std::call_once(raised, [&console = *manager->runtime.console] {
    auto limit = platform::raise_open_file_limit();
    if (!limit) console.err("Failed to raise the open file limit: " + limit.error().text);
  });
  co_return manager;
}

void emit_chat_message_updated(EventSink& app_handle, const ChatMessage& message) {
  try {
    app_handle.emit(kEventChatMessageUpdated, chat_message_to_json(message));
  } catch (...) {
    // A surface that cannot take the event loses it; the transfer goes on.
  }
}

void emit_devices_changed(EventSink& app_handle) {
  try {
    app_handle.emit(kEventDevicesChanged, "null");
  } catch (...) {
  }
}

namespace {

class Fnv1a {
 public:
  void bytes(std::string_view text) {
    // The length goes in first, so that neighbouring texts cannot run together: "ab", "c" and "a",
    // "bc" feed different bytes to the hash.
    number(text.size());
    for (unsigned char c : text) mix(c);
  }
  void number(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>(value >> (8 * i)));
  }
  template <class T>
  void optional_text(const std::optional<T>& value) {
    // The mark keeps an absent value apart from an empty one.
    number(value ? 1 : 0);
    if (value) bytes(*value);
  }
  std::uint64_t value() const { return hash_; }

 private:
  void mix(unsigned char c) {
    hash_ ^= c;
    hash_ *= 1099511628211ULL;
  }
  std::uint64_t hash_ = 14695981039346656037ULL;
};

}  // namespace

std::uint64_t message_digest(const ChatMessage& message) {
  Fnv1a h;
  // The order of the fields is part of the digest, and a field not mixed in here can change
  // without the digest showing it.
  for (const std::string* text : {&message.message_id, &message.device_id, &message.file_id, &message.file_name,
                                  &message.file_type, &message.direction, &message.status}) {
    h.bytes(*text);
  }
  h.number(message.file_size);
  h.number(static_cast<std::uint64_t>(message.timestamp));
  h.optional_text(message.thumbnail);
  h.number(message.progress ? 1 : 0);
  if (message.progress) h.number(std::bit_cast<std::uint32_t>(*message.progress));
  h.number(message.speed ? 1 : 0);
  if (message.speed) h.number(*message.speed);
  h.optional_text(message.error);
  h.optional_text(message.file_path);
  return h.value();
}

Status write_back_messages(MessageSaveOrder& order, Database& db, const std::vector<ChatMessage>& copies,
                           std::uint64_t taken) {
  auto write = [&db](const std::vector<const ChatMessage*>& changed, std::size_t& written) {
    return write_back_chat_messages(db, changed, written);
  };
  return order.write_back(copies, taken, write);
}

std::uint64_t next_change_number() {
  static std::atomic<std::uint64_t> counter{0};
  // Numbers start at 1, which leaves 0 free to mean that the caller brought none, as save_in_order
  // reads it.
  return counter.fetch_add(1) + 1;
}

namespace {

// The store's outcome; success also when a later change of the message was saved already, a
// failure when it was dropped after a later change that could not be saved.
Status save_blocking(const TransferTaskContext& context, const ChatMessage& message, std::uint64_t change, bool emit) {
  Status saved;
  // Saving and emitting both happen inside the callable, so a change that the order drops is
  // neither stored nor announced. The event goes out even after a failed store, which is logged.
  const bool stored = context.save_order->run_if_latest(message, change, [&] {
    saved = context.database->upsert_chat_message(message);
    if (!saved) context.runtime.console->err("Failed to persist chat message " + message.message_id + ": " + saved.error().text);
    if (emit) emit_chat_message_updated(*context.app_handle, message);
    return saved.has_value();
  });
  // saved is still a success if the callable did not run, so stored tells the cases apart: a
  // failed upsert returns its own error, and a dropped change returns kLaterChangeNotSaved when
  // stored is false.
  if (!stored && saved) return fail(kLaterChangeNotSaved);
  return saved;
}

asio::awaitable<void> save_in_order(TransferTaskContext context, ChatMessage message, std::uint64_t change,
                                    bool emit) {
  // The number is drawn before the work is queued, so changes rank by when they got here, not by
  // when a pool thread picks them up.
  if (change == 0) change = next_change_number();
  // The closure owns its copies of the context and the message for the pool thread. The outcome is
  // dropped here; save_now is the form that returns it.
  auto save = [context, message = std::move(message), change, emit] { (void)save_blocking(context, message, change, emit); };
  co_await context.runtime.blocking->run(std::move(save));
}

}  // namespace

void save_and_emit_now(const TransferTaskContext& context, const MessageChange& change) {
  (void)save_blocking(context, change.message, change.change, true);
}

// Blocks the calling thread. A change number of 0 is passed on as it is, unlike in save_in_order.
Status save_now(const TransferTaskContext& context, const MessageChange& change) {
  return save_blocking(context, change.message, change.change, false);
}

asio::awaitable<void> persist_chat_message(TransferTaskContext context, ChatMessage message, std::uint64_t change) {
  co_await save_in_order(std::move(context), std::move(message), change, false);
}

asio::awaitable<void> persist_and_emit(TransferTaskContext context, ChatMessage message, std::uint64_t change) {
  co_await save_in_order(std::move(context), std::move(message), change, true);
}

}  // namespace skiff
