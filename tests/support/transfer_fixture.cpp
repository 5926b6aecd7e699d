/*
 * Runs a transfer manager on a real database in a temporary folder and lets tests observe and
 * disturb it. The manager reaches the database through a store that can inject failures, while the
 * fixture's own row helpers go to the database directly and are unaffected by them. Events and
 * console lines arrive from runtime threads, so the recorders guard them with a mutex and wake
 * waiting tests through a condition variable. A restart replaces the runtime, database, store and
 * manager but keeps the folder and both recorders.
 */
#include "transfer_fixture.h"

#include <gtest/gtest.h>

#include "db/chat_messages.h"
#include "db/device_rows.h"
#include "raw_tcp_client.h"
#include "transfer/control/interrupted_transfers.h"
#include "transfer/database_store.h"
#include "transfer/message_table.h"
#include "transfer/server/transfer_server.h"

namespace skiff::test {

namespace {

// `done` runs with the mutex held, so it may read the guarded data. It is tested before the first
// wait, so something already recorded returns at once, and its last answer is the result on
// time-out.
template <class Pred>
bool wait_on(std::mutex& mutex, std::condition_variable& changed, std::chrono::milliseconds timeout, Pred done) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, timeout, done);
}

bool contains(const std::vector<std::string>& lines, std::string_view text) {
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Counts matching lines, not occurrences: a line that holds the text twice adds one.
std::size_t count_in(const std::vector<std::string>& lines, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : lines) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace

void RecordingEventSink::emit(std::string_view name, std::string_view payload_json) {
  {
    std::lock_guard lock(mutex_);
    // The time is taken under the lock, so the stored order is also the order of the times.
    events_.push_back({std::string(name), std::string(payload_json), std::chrono::steady_clock::now()});
  }
  // Notifying after the lock is released lets a woken waiter take the mutex without first blocking
  // on this thread.
  changed_.notify_all();
}

std::vector<RecordedEvent> RecordingEventSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::size_t RecordingEventSink::count(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& event : events_) n += event.name == name ? 1 : 0;
  return n;
}

// Counts everything recorded since the last clear(), including events from before this call. To
// wait for a second event after one has been seen, pass 2 or clear first.
bool RecordingEventSink::wait_for(std::string_view name, std::size_t wanted, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& event : events_) n += event.name == name ? 1 : 0;
    return n >= wanted;
  });
}

void RecordingEventSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void RecordingConsole::out(std::string_view line) {
  {
    std::lock_guard lock(mutex_);
    out_.emplace_back(line);
  }
  changed_.notify_all();
}

void RecordingConsole::err(std::string_view line) {
  {
    std::lock_guard lock(mutex_);
    err_.emplace_back(line);
  }
  changed_.notify_all();
}

std::vector<std::string> RecordingConsole::out_lines() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::vector<std::string> RecordingConsole::err_lines() const {
  std::lock_guard lock(mutex_);
  return err_;
}

// `lines` is out_ or err_ itself, passed by reference without the lock; it is only read inside the
// predicate, where mutex_ is held. A copy would never show lines that arrive during the wait.
bool RecordingConsole::wait_for(const std::vector<std::string>& lines, std::string_view text,
                                std::chrono::milliseconds timeout) {
  return wait_on(mutex_, changed_, timeout, [&] { return contains(lines, text); });
}

bool RecordingConsole::wait_for_out(std::string_view text, std::chrono::milliseconds timeout) {
  return wait_for(out_, text, timeout);
}

bool RecordingConsole::wait_for_err(std::string_view text, std::chrono::milliseconds timeout) {
  return wait_for(err_, text, timeout);
}

std::size_t RecordingConsole::count_out(std::string_view text) const {
  std::lock_guard lock(mutex_);
  return count_in(out_, text);
}

std::size_t RecordingConsole::count_err(std::string_view text) const {
  std::lock_guard lock(mutex_);
  return count_in(err_, text);
}

Result<Settings> FaultyStore::load_settings() {
  if (fail_load_settings) return fail(kInjectedFailure);
  return inner_->load_settings();
}

Result<std::optional<ChatMessage>> FaultyStore::get_chat_message(std::string_view message_id) {
  if (fail_get_chat_message) return fail(kInjectedFailure);
  return inner_->get_chat_message(message_id);
}

// The order matters to tests: the plain flag fails the save before either hook runs, whereas a
// save refused by fail_upsert_when has already been shown to before_upsert. In none of these
// failures does the message reach the inner store.
Status FaultyStore::upsert_chat_message(const ChatMessage& message) {
  if (fail_upsert_chat_message) return fail(kInjectedFailure);
  if (before_upsert) before_upsert(message);
  if (fail_upsert_when && fail_upsert_when(message)) return fail(kInjectedFailure);
  return inner_->upsert_chat_message(message);
}

Result<std::vector<Device>> FaultyStore::load_devices() {
  if (fail_load_devices) return fail(kInjectedFailure);
  return inner_->load_devices();
}

Result<Device> FaultyStore::merge_devices_by_address(const Device& device) {
  if (fail_merge) return fail(kInjectedFailure);
  return inner_->merge_devices_by_address(device);
}

Status FaultyStore::save_device(const Device& device) {
  if (fail_save_device) return fail(kInjectedFailure);
  return inner_->save_device(device);
}

TransferServerOptions TransferFixture::loopback_options() {
  TransferServerOptions options;
  options.bind_address = "127.0.0.1";
  options.close_linger_timeout = std::chrono::milliseconds(500);
  return options;
}

// The folder is the first member, so it is initialised before the paths built from it and
// destroyed after the database and manager pointers. The download folder is created before open()
// hands it to the manager.
TransferFixture::TransferFixture(TransferServerOptions options)
    : dir_("skiff-transfer"),
      download_dir_(dir_ / "downloads"),
      options_(std::move(options)),
      runtime_(std::make_unique<AsyncRuntime>(4, 2)),
      events_(std::make_shared<RecordingEventSink>()),
      console_(std::make_shared<RecordingConsole>()) {
  std::filesystem::create_directories(download_dir_);
  open();
}

// A failure is recorded without throwing, since the constructor calls this too. It leaves manager_
// null, which restart() checks before going on.
void TransferFixture::open() {
  auto opened = open_database(dir_ / "skiffdrop.db");
  if (!opened) {
    ADD_FAILURE() << "open_database: " << opened.error().text;
    return;
  }
  database_ = *opened;
  // Each opening wraps the database in a new FaultyStore, so switches and hooks set earlier are
  // gone after a restart.
  store_ = std::make_shared<FaultyStore>(make_database_store(database_));
  TransferRuntime transfer_runtime{runtime_->executor(), runtime_->blocking(), console_};
  auto created = runtime_->run_sync(create_transfer_manager(download_dir_, events_, store_, transfer_runtime, options_));
  if (!created) {
    ADD_FAILURE() << "create_transfer_manager: " << created.error().text;
    return;
  }
  manager_ = *created;
}

TransferFixture::~TransferFixture() {
  // The runtime is stopped before the manager is released, as in restart(), because its tasks work
  // with the manager.
  runtime_->stop();
  manager_.reset();
}

std::vector<InterruptedTransfer> TransferFixture::restart() {
  // The port must be read before the manager is dropped; 0 means there is no server to start
  // again.
  const std::uint16_t port = manager_ ? manager_->server_port.load() : 0;
  runtime_->stop();
  manager_.reset();
  // The store is let go before the database it was built on, and both before open() opens the same
  // file again.
  store_.reset();
  database_.reset();
  // The old runtime's suspended tasks and their sockets go with it.
  runtime_ = std::make_unique<AsyncRuntime>(4, 2);
  open();
  if (!manager_) return {};
  if (port != 0) {
    Status started = start(port);
    EXPECT_TRUE(started) << started.error().text;
  }
  // The server is already up at this point, so peers that hear of a failed transfer can reach this
  // side. Waiting on the receiver holds the test until the telling is over.
  const StopReceiver told = tell_peers_of_interrupted_transfers(context(), database_->interrupted_at_open());
  run(told.wait());
  return database_->interrupted_at_open();
}

Status TransferFixture::start(std::uint16_t port) {
  return run(start_transfer_server(manager_, port));
}

// Another process can take the port between finding it and binding it, so a failed start tries a
// new one, up to five times. Waiting for the console line makes sure the start has been reported
// before the test goes on.
std::uint16_t TransferFixture::start_on_free_port() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::uint16_t port = free_loopback_port();
    if (start(port)) {
      EXPECT_TRUE(console_->wait_for_out("Transfer server started on port " + std::to_string(port)));
      return port;
    }
  }
  ADD_FAILURE() << "no free port";
  return 0;
}

std::vector<ChatMessage> TransferFixture::memory_messages(const std::string& device_id) {
  return run(get_device_messages(manager_->device_messages, device_id));
}

// Two kinds of nothing: a failed read records a test failure, while a missing row is a normal
// empty answer. Both return nullopt.
std::optional<ChatMessage> TransferFixture::stored_message(const std::string& message_id) {
  auto stored = get_chat_message(*database_, message_id);
  EXPECT_TRUE(stored.has_value());
  return stored ? *stored : std::nullopt;
}

std::vector<Device> TransferFixture::stored_devices() {
  auto devices = load_devices(*database_);
  EXPECT_TRUE(devices.has_value());
  return devices ? *devices : std::vector<Device>{};
}

// ASSERT_TRUE only leaves this helper; the calling test carries on after a failed save unless it
// checks for one.
void TransferFixture::store_message(const ChatMessage& message) {
  ASSERT_TRUE(upsert_chat_message(*database_, message).has_value());
}

void TransferFixture::store_device(const Device& device) {
  ASSERT_TRUE(save_device(*database_, device).has_value());
}

void TransferFixture::save_peer(const std::string& device_id, const std::string& ip) {
  Device device;
  device.device_id = device_id;
  device.device_name = "Peer " + device_id;
  device.device_type = "desktop";
  device.ip = ip;
  device.port = 7891;
  device.last_seen = 1'700'000'000;
  store_device(device);
}

// Fills only the manager's table, under the message's own device id. The database gets no row, so
// stored_message() does not find it through this call.
void TransferFixture::put_in_memory(const ChatMessage& message) {
  run(upsert_memory_message(manager_->device_messages, message.device_id, message));
}

ChatMessage make_message(std::string message_id, std::string device_id, std::string status, std::string direction,
                         std::string file_type) {
  ChatMessage message;
  message.message_id = std::move(message_id);
  message.device_id = std::move(device_id);
  // Built from the member because the parameter has been moved from; "m1" gives "file-m1".
  message.file_id = "file-" + message.message_id;
  message.file_name = "report.pdf";
  message.file_size = 1000;
  message.file_type = std::move(file_type);
  message.direction = std::move(direction);
  message.status = std::move(status);
  message.timestamp = 1'700'000'000'000;
  return message;
}

}  // namespace skiff::test
