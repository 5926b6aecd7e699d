#include "sending.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "models/peer_messages.h"
#include "transfer/send/file_facts.h"
#include "transfer/send/job_queue.h"
#include "transfer/message_table.h"
#include "transfer/control/local_control.h"
#include "transfer/send/text_delivery.h"
#include "util/decimal.h"
#include "util/text.h"

namespace skiff::peer {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Identity {
  std::string device_id;
  std::string device_name;
};

std::int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The peer's own id from its health answer; it may still be starting, so a few tries.
asio::awaitable<Result<DeviceHealth>> fetch_health(std::shared_ptr<HttpClient> client, SendTarget target) {
  std::string last = "no answer";
  for (int attempt = 0; attempt < 40; ++attempt) {
    HttpRequest request;
    request.method = "GET";
    request.host = target.ip;
    request.port = target.port;
    request.target = "/health";
    request.timeout = 5s;
    Result<HttpResponse> response = co_await client->send(request);
    if (response && response->status == 200 && !response->body_error) {
      Result<DeviceHealth> health = device_health_from_json(response->body);
      if (health) co_return health;
      last = health.error().text;
    } else {
      last = response ? "status " + std::to_string(response->status) : response.error().text;
    }
    asio::steady_timer pause(co_await asio::this_coro::executor, 250ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return fail("Failed to reach peer " + target.ip + ":" + std::to_string(target.port) + ": " + last);
}

asio::awaitable<Result<Identity>> local_identity(std::shared_ptr<TransferManager> manager) {
  std::shared_ptr<TransferStore> store = manager->database;
  auto read = [store] { return store->load_settings(); };
  Result<Settings> settings = co_await manager->runtime.blocking->run(read);
  if (!settings) co_return fail(settings.error());
  co_return Identity{settings->device_id, settings->device_name};
}

// What the send-files command does per file: a pending message, stored and announced, then a
// queued job.
asio::awaitable<Result<std::vector<std::string>>> queue_files(std::shared_ptr<TransferManager> manager,
                                                              SendTarget target, std::vector<std::string> paths) {
  auto client = manager->http_client;
  Result<DeviceHealth> peer = co_await fetch_health(client, target);
  if (!peer) co_return fail(peer.error());
  Result<Identity> me = co_await local_identity(manager);
  if (!me) co_return fail(me.error());
  std::vector<std::string> files;
  for (const auto& path : paths) collect_send_files(path, files);
  std::vector<std::string> ids;
  for (const std::string& file : files) {
    Result<std::string> file_id = compute_file_id(file, me->device_id);
    if (!file_id) co_return fail("Failed to read " + file + ": " + file_id.error().text);
    std::error_code ec;
    const std::uint64_t size = fs::file_size(file, ec);
    ChatMessage message;
    message.message_id = new_uuid_v4();
    message.device_id = peer->device_id;
    message.file_id = *file_id;
    message.file_name = utf8_lossy(fs::path(file).filename().string());
    message.file_size = ec ? 0 : size;
    message.file_type = file_kind(file);
    message.direction = kDirectionSend;
    message.status = kStatusPending;
    message.timestamp = now_millis();
    message.progress = 0.0f;
    message.file_path = file;
    co_await add_transfer_message(task_context(*manager), message);
    OutgoingJob job{peer->device_id,
                    file,
                    target.ip,
                    me->device_id,
                    me->device_name,
                    message.message_id,
                    *file_id,
                    target.port,
                    manager->server_port.load()};
    co_await queue_transfer_job(manager, std::move(job));
    std::cout << "queued " << message.message_id << ' ' << file << '\n' << std::flush;
    ids.push_back(message.message_id);
  }
  co_return ids;
}

asio::awaitable<Result<std::vector<std::string>>> store_texts(std::shared_ptr<TransferManager> manager,
                                                              SendTarget target, std::vector<std::string> texts,
                                                              std::shared_ptr<std::string> peer_id) {
  Result<DeviceHealth> peer = co_await fetch_health(manager->http_client, target);
  if (!peer) co_return fail(peer.error());
  *peer_id = peer->device_id;
  std::vector<std::string> ids;
  for (const std::string& text : texts) {
    ChatMessage message;
    message.message_id = new_uuid_v4();
    message.device_id = peer->device_id;
    message.file_id = message.message_id;
    message.file_name = text;
    message.file_size = text.size();
    message.file_type = kFileTypeText;
    message.direction = kDirectionSend;
    message.status = kStatusPending;
    message.timestamp = now_millis();
    co_await add_transfer_message(task_context(*manager), message);
    std::cout << "queued " << message.message_id << " text\n" << std::flush;
    ids.push_back(message.message_id);
  }
  co_return ids;
}

// As the queued-text loop does: one delivery attempt per pending text and pass.
asio::awaitable<void> deliver_pending(std::shared_ptr<TransferManager> manager, SendTarget target,
                                      std::vector<std::string> ids) {
  Result<Identity> me = co_await local_identity(manager);
  if (!me) co_return;
  for (const std::string& id : ids) {
    Status delivered = co_await deliver_text(manager, id, target.ip, target.port, me->device_id, me->device_name);
    // Failure texts carry the peer's answer body.
    if (!delivered) {
      std::cerr << "Queued text delivery deferred: " << escape_control_chars(delivered.error().text) << '\n'
                << std::flush;
    }
  }
}

asio::awaitable<std::vector<ChatMessage>> all_messages(std::shared_ptr<TransferManager> manager) {
  std::vector<ChatMessage> out;
  auto access = co_await manager->device_messages->read();
  for (const auto& [device, list] : *access) out.insert(out.end(), list.begin(), list.end());
  co_return out;
}

}  // namespace

std::optional<SendTarget> parse_target(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  auto port = parse_decimal<std::uint16_t>(std::string_view(text).substr(colon + 1), {.plus_sign = false});
  if (!port || *port == 0) return std::nullopt;
  return SendTarget{text.substr(0, colon), *port};
}

asio::awaitable<void> control_line(std::shared_ptr<TransferManager> manager, std::string action, std::string id) {
  Status applied = co_await apply_local_control(manager, id, action);
  if (!applied) {
    std::cerr << "Failed to " << action << " transfer " << escape_control_chars(id) << ": "
              << escape_control_chars(applied.error().text) << '\n'
              << std::flush;
  }
}

void apply_control_line(std::shared_ptr<TransferManager> manager, std::string action, std::string id) {
  asio::any_io_executor executor = manager->runtime.executor;
  asio::co_spawn(executor, control_line(std::move(manager), std::move(action), std::move(id)),
                 ReportEscapedException{"transfer control line"});
}

int run_send_plan(AsyncRuntime& runtime, std::shared_ptr<TransferManager> manager, SendPlan plan,
                  const sigset_t& stop_signals) {
  std::vector<std::string> tracked;
  if (plan.files_to && !plan.paths.empty()) {
    auto ids = runtime.run_sync(queue_files(manager, *plan.files_to, plan.paths));
    if (!ids) {
      std::cerr << "Failed to send files: " << escape_control_chars(ids.error().text) << '\n' << std::flush;
      return 1;
    }
    tracked.insert(tracked.end(), ids->begin(), ids->end());
  }
  std::vector<std::string> texts;
  if (plan.text_to && !plan.texts.empty()) {
    auto peer_id = std::make_shared<std::string>();
    auto ids = runtime.run_sync(store_texts(manager, *plan.text_to, plan.texts, peer_id));
    if (!ids) {
      std::cerr << "Failed to send text: " << escape_control_chars(ids.error().text) << '\n' << std::flush;
      return 1;
    }
    texts = *ids;
    tracked.insert(tracked.end(), ids->begin(), ids->end());
  }

  auto last_text_pass = std::chrono::steady_clock::time_point{};
  std::optional<std::chrono::steady_clock::time_point> ended_since;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (!texts.empty() && now - last_text_pass >= 1s) {
      last_text_pass = now;
      asio::co_spawn(runtime.executor(), deliver_pending(manager, *plan.text_to, texts),
                     ReportEscapedException{"text delivery"});
    }
    const std::vector<ChatMessage> messages = runtime.run_sync(all_messages(manager));
    bool all_ended = true;
    bool all_completed = true;
    for (const std::string& id : tracked) {
      auto found =
          std::find_if(messages.begin(), messages.end(), [&](const ChatMessage& m) { return m.message_id == id; });
      const std::string status = found == messages.end() ? std::string(kStatusFailed) : found->status;
      all_ended = all_ended && is_final_status(status);
      all_completed = all_completed && status == kStatusCompleted;
    }
    if (all_ended) {
      if (!ended_since) ended_since = now;
      // Stays ended for a moment: a retry from the peer reopens a transfer as pending.
      if (now - *ended_since >= 600ms) return all_completed ? 0 : 1;
    } else {
      ended_since.reset();
    }
    timespec wait{0, 100'000'000};
    if (sigtimedwait(&stop_signals, nullptr, &wait) > 0) return 130;
  }
}

}  // namespace skiff::peer
