#pragma once

// A running transfer engine for tests: a real database in a sandbox folder behind a store that
// can be told to fail, a multi-threaded runtime, a recording event sink and console, and the
// manager with its server bound to 127.0.0.1 with time-outs the test may shorten.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/database.h"
#include "temp_dir.h"
#include "util/events.h"
#include "transfer/transfer_manager.h"
#include "transfer/transfer_store.h"
#include "util/async_runtime.h"

namespace skiff::test {

struct RecordedEvent {
  std::string name;
  std::string payload;
  std::chrono::steady_clock::time_point at;  // when it was emitted
};

class RecordingEventSink final : public EventSink {
 public:
  void emit(std::string_view name, std::string_view payload_json) override;
  std::vector<RecordedEvent> events() const;
  std::size_t count(std::string_view name) const;
  // Waits until at least `count` events of that name were seen.
  bool wait_for(std::string_view name, std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void clear();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
};

class RecordingConsole final : public Console {
 public:
  void out(std::string_view line) override;
  void err(std::string_view line) override;
  std::vector<std::string> out_lines() const;
  std::vector<std::string> err_lines() const;
  // Waits until a line of that stream contains `text`.
  bool wait_for_out(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  bool wait_for_err(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  std::size_t count_out(std::string_view text) const;
  std::size_t count_err(std::string_view text) const;

 private:
  bool wait_for(const std::vector<std::string>& lines, std::string_view text, std::chrono::milliseconds timeout);
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> out_;
  std::vector<std::string> err_;
};

// Forwards to the real database unless a failure is switched on for an operation.
class FaultyStore final : public TransferStore {
 public:
  explicit FaultyStore(std::shared_ptr<TransferStore> inner) : inner_(std::move(inner)) {}
  Result<Settings> load_settings() override;
  Result<std::optional<ChatMessage>> get_chat_message(std::string_view message_id) override;
  Status upsert_chat_message(const ChatMessage& message) override;
  Result<std::vector<Device>> load_devices() override;
  Result<Device> merge_devices_by_address(const Device& device) override;
  Status save_device(const Device& device) override;

  std::atomic<bool> fail_load_settings{false};
  std::atomic<bool> fail_get_chat_message{false};
  std::atomic<bool> fail_upsert_chat_message{false};
  std::atomic<bool> fail_load_devices{false};
  std::atomic<bool> fail_merge{false};
  std::atomic<bool> fail_save_device{false};
  // Called before every message save, on the saving thread; set before the engine runs.
  std::function<void(const ChatMessage&)> before_upsert;
  // The saves of the messages for which it answers true fail; set before the engine runs.
  std::function<bool(const ChatMessage&)> fail_upsert_when;

 private:
  std::shared_ptr<TransferStore> inner_;
};

inline constexpr const char* kInjectedFailure = "injected storage failure";

class TransferFixture {
 public:
  explicit TransferFixture(TransferServerOptions options = loopback_options());
  ~TransferFixture();

  static TransferServerOptions loopback_options();

  // Starts (or moves) the server; the result of the start.
  Status start(std::uint16_t port);
  // Starts on a free loopback port and answers it (fails the test on error).
  std::uint16_t start_on_free_port();
  // What a kill and a start on the same folders do: every task and connection of this run ends at
  // once, then the database is opened again (its start-up marks the unfinished transfers
  // failed) under a new manager with empty tables and a fresh store (no failures switched on),
  // whose server starts on the port of the old one when that one ran, and the peers of the
  // transfers marked failed are told, as start-up does; it returns once they have been (or were
  // given up), so that what a test does next follows what the peers heard. Recorded events and
  // lines are kept. Answers what opening the database marked failed.
  std::vector<InterruptedTransfer> restart();

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_->run_sync(std::move(task));
  }

  TransferTaskContext context() const { return task_context(*manager_); }
  std::vector<ChatMessage> memory_messages(const std::string& device_id);
  std::optional<ChatMessage> stored_message(const std::string& message_id);
  std::vector<Device> stored_devices();
  void store_message(const ChatMessage& message);
  void store_device(const Device& device);
  // The saved row a peer's own requests leave: `device_id` at `ip`, so that its status reports
  // and control actions are taken as the peer's.
  void save_peer(const std::string& device_id, const std::string& ip = "127.0.0.1");
  void put_in_memory(const ChatMessage& message);

  TempDir& dir() { return dir_; }
  const std::filesystem::path& download_dir() const { return download_dir_; }
  Database& database() { return *database_; }
  FaultyStore& store() { return *store_; }
  RecordingEventSink& events() { return *events_; }
  RecordingConsole& console() { return *console_; }
  const std::shared_ptr<TransferManager>& manager() { return manager_; }
  AsyncRuntime& runtime() { return *runtime_; }

 private:
  // The database, the store and the manager on the current runtime.
  void open();

  TempDir dir_;
  std::filesystem::path download_dir_;
  TransferServerOptions options_;
  std::unique_ptr<AsyncRuntime> runtime_;
  std::shared_ptr<Database> database_;
  std::shared_ptr<FaultyStore> store_;
  std::shared_ptr<RecordingEventSink> events_;
  std::shared_ptr<RecordingConsole> console_;
  std::shared_ptr<TransferManager> manager_;
};

// A message record with the fields tests usually set.
ChatMessage make_message(std::string message_id, std::string device_id, std::string status,
                         std::string direction = kDirectionSend, std::string file_type = "document");

}  // namespace skiff::test
