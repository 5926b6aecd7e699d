/*
 * Turns a host and port into a known device, queues files and texts to it through named dispatcher
 * commands, and watches the stored messages until they end. Each send first fetches the target's
 * health answer and enters it in the shared discovery state, because the commands take a device id
 * and not an address. The commands answer with message ids, which are then looked up in snapshots
 * of the transfer manager's messages to judge progress. Control lines take a separate path that
 * does not wait for the command's answer.
 */
#include "sending.h"

#include <signal.h>

#include <chrono>
#include <future>
#include <map>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include "discovery/health_client.h"
#include "discovery/live_updates.h"
#include "models/device_rules.h"
#include "models/records.h"
#include "models/peer_messages.h"
#include "util/decimal.h"
#include "util/text.h"

namespace skiff::peer {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

struct Reply {
  bool ok = false;
  json value;  // the answer, or the failure text as a JSON string
};

// Parses without exceptions: text that is not JSON comes back whole as a JSON string, so callers
// can treat both kinds of answer alike.
json parse_reply(const std::string& text) {
  json value = json::parse(text, nullptr, false);
  return value.is_discarded() ? json(text) : value;
}

// A string is returned without its JSON quotes; any other value is dumped, so {"code":5} is shown
// as that JSON text.
std::string failure_text(const Reply& reply) {
  return reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
}

// One command, waited for from a thread that is not the runtime's.
Reply call(Dispatcher& dispatcher, std::string_view name, const json& args) {
  // A promise cannot be copied, so the handler shares it through a pointer, which also keeps it
  // alive until the handler has run.
  auto promise = std::make_shared<std::promise<Reply>>();
  std::future<Reply> answer = promise->get_future();
  // The replace handler matters for paths and texts that are not valid UTF-8: the default one
  // would throw here instead of substituting the bad bytes.
  CommandArgs given{args.dump(-1, ' ', false, json::error_handler_t::replace)};
  const bool known = dispatcher.invoke(name, std::move(given), [promise](bool ok, std::string text) {
    promise->set_value(Reply{ok, parse_reply(text)});
  });
  if (!known) return Reply{false, json("no command " + std::string(name))};
  return answer.get();
}

void err_line(const std::string& line) {
  write_whole_line(LineStream::kErr, escape_control_chars(line));
}

// The target's own identity from its health answer; it may still be starting, so a few tries.
asio::awaitable<Result<DeviceHealth>> fetch_identity(SendTarget target) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(target.ip, ec);
  if (ec) co_return fail("Failed to reach peer " + target.ip + ": not an address");
  const asio::ip::tcp::endpoint endpoint(address, target.port);
  std::string last = "no answer";
  // Each failed try is followed by a 250 ms pause, so giving up takes at least 40 * 250 ms = 10 s
  // plus the requests themselves. Only the last failure is reported.
  for (int attempt = 0; attempt < 40; ++attempt) {
    Result<std::optional<DeviceHealth>> health = co_await fetch_device_health(endpoint, target.ip);
    if (health && *health) co_return **health;
    last = health ? "no usable health answer" : health.error().text;
    asio::steady_timer pause(co_await asio::this_coro::executor, 250ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return fail("Failed to reach peer " + target.ip + ":" + std::to_string(target.port) + ": " + last);
}

// The target, heard just now at its address, as a reachability probe records it; from here on
// the commands find it online and the `get_devices` polls keep it so.
Result<std::string> make_present(AsyncRuntime& runtime, const std::shared_ptr<AppState>& state, SendTarget target) {
  Result<DeviceHealth> health = runtime.run_sync(fetch_identity(target));
  if (!health) return fail(health.error().text);
  Device device;
  device.device_id = health->device_id;
  device.device_name = health->device_name;
  device.device_type = normalize_device_type(health->device_type);
  device.ip = target.ip;
  // The port comes from the health answer and may differ from the one that was dialled, while the
  // address stays the one given.
  device.port = health->port;
  device.last_seen = health->timestamp;
  device.is_online = true;
  upsert_discovered_device(*state->discovery, device);
  return device.device_id;
}

// Copies the messages of every device into one map, so the caller can look ids up after the read
// access has been released. The manager is taken by value so that it outlives the coroutine's
// suspensions.
asio::awaitable<std::map<std::string, ChatMessage>> messages_by_id(std::shared_ptr<TransferManager> manager) {
  std::map<std::string, ChatMessage> out;
  auto access = co_await manager->device_messages->read();
  for (const auto& [device, list] : *access) {
    for (const ChatMessage& message : list) out[message.message_id] = message;
  }
  co_return out;
}

// The queued lines name each file message with its path, as the message holds it.
Result<std::vector<std::string>> send_files(AsyncRuntime& runtime, Dispatcher& dispatcher,
                                            const std::shared_ptr<AppState>& state, SendTarget target,
                                            const std::vector<std::string>& paths, Console& console) {
  Result<std::string> device_id = make_present(runtime, state, target);
  if (!device_id) return fail(device_id.error().text);
  Reply sent = call(dispatcher, "send_files", json{{"deviceId", *device_id}, {"filePaths", paths}});
  if (!sent.ok) return fail(failure_text(sent));
  // Read after the command has answered, so that the new ids can be found in the snapshot.
  const auto messages = runtime.run_sync(messages_by_id(state->transfer_manager));
  std::vector<std::string> ids;
  for (const json& pair : sent.value) {
    const std::string id = pair.at(0).get<std::string>();
    auto found = messages.find(id);
    // A message that is missing or has no path still gets its queued line, with an empty path.
    const std::string path = found != messages.end() && found->second.file_path ? *found->second.file_path : "";
    console.out("queued " + id + " " + path);
    ids.push_back(id);
  }
  return ids;
}

Result<std::vector<std::string>> send_texts(AsyncRuntime& runtime, Dispatcher& dispatcher,
                                            const std::shared_ptr<AppState>& state, SendTarget target,
                                            const std::vector<std::string>& texts, Console& console) {
  Result<std::string> device_id = make_present(runtime, state, target);
  if (!device_id) return fail(device_id.error().text);
  std::vector<std::string> ids;
  // One command per text, in order. The first refusal ends the loop, and texts before it have
  // already been queued.
  for (const std::string& text : texts) {
    Reply sent = call(dispatcher, "send_text", json{{"deviceId", *device_id}, {"text", text}});
    if (!sent.ok) return fail(failure_text(sent));
    const std::string id = sent.value.get<std::string>();
    console.out("queued " + id + " text");
    ids.push_back(id);
  }
  return ids;
}

}  // namespace

std::optional<SendTarget> parse_target(const std::string& text) {
  // Splits at the last colon, so the host part may contain colons itself: "a:b:80" gives "a:b" and
  // 80. The host is not checked here; fetch_identity rejects one that is not an address.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  auto port = parse_decimal<std::uint16_t>(std::string_view(text).substr(colon + 1), {.plus_sign = false});
  if (!port || *port == 0) return std::nullopt;
  return SendTarget{text.substr(0, colon), *port};
}

std::string control_command(const std::string& word) {
  if (word == "pause" || word == "resume" || word == "cancel" || word == "retry") return word + "_transfer";
  return {};
}

// Expects one of the four words control_command knows, since any other gives an empty command
// name. The handler copies the word and id because it may run after this call has returned.
void apply_control_line(Dispatcher& dispatcher, const std::string& word, const std::string& id) {
  const json args{{"messageId", id}};
  dispatcher.invoke(control_command(word), CommandArgs{args.dump(-1, ' ', false, json::error_handler_t::replace)},
                    [word, id](bool ok, std::string text) {
                      if (ok) return;
                      const json reason = parse_reply(text);
                      err_line("Failed to " + word + " transfer " + id + ": " +
                               (reason.is_string() ? reason.get<std::string>() : text));
                    });
}

int run_send_plan(AsyncRuntime& runtime, Dispatcher& dispatcher, std::shared_ptr<AppState> state, SendPlan plan,
                  const sigset_t& stop_signals, Console& console) {
  std::vector<std::string> tracked;
  // Files go before texts, and a failure in either returns 1 at once, without waiting for what was
  // already queued.
  if (plan.files_to && !plan.paths.empty()) {
    auto ids = send_files(runtime, dispatcher, state, *plan.files_to, plan.paths, console);
    if (!ids) {
      err_line("Failed to send files: " + ids.error().text);
      return 1;
    }
    tracked.insert(tracked.end(), ids->begin(), ids->end());
  }
  if (plan.text_to && !plan.texts.empty()) {
    auto ids = send_texts(runtime, dispatcher, state, *plan.text_to, plan.texts, console);
    if (!ids) {
      err_line("Failed to send text: " + ids.error().text);
      return 1;
    }
    tracked.insert(tracked.end(), ids->begin(), ids->end());
  }

  // The window's device list polls `get_devices`; so does the peer while it waits, which keeps
  // the target present for the queued texts and notices it when it comes back.
  auto listing = std::make_shared<std::atomic<bool>>(false);
  // Starts at the clock's epoch, so the first pass normally polls straight away.
  auto last_listing = std::chrono::steady_clock::time_point{};
  std::optional<std::chrono::steady_clock::time_point> ended_since;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // The time test must come first: exchange sets the flag, and only the handler of an invoked
    // poll clears it. The flag keeps a slow answer from letting polls pile up.
    if (now - last_listing >= 1s && !listing->exchange(true)) {
      last_listing = now;
      dispatcher.invoke("get_devices", CommandArgs{"{}"}, [listing](bool, std::string) { listing->store(false); });
    }
    const auto messages = runtime.run_sync(messages_by_id(state->transfer_manager));
    bool all_ended = true;
    bool all_completed = true;
    for (const std::string& id : tracked) {
      auto found = messages.find(id);
      // An id no longer in the snapshot counts as failed, so the plan cannot answer 0 for it.
      const std::string status = found == messages.end() ? std::string(kStatusFailed) : found->second.status;
      all_ended = all_ended && is_final_status(status);
      all_completed = all_completed && status == kStatusCompleted;
    }
    // Also true when nothing is tracked, so an empty plan answers 0 after the settling time.
    if (all_ended) {
      if (!ended_since) ended_since = now;
      // Stays ended for a moment: a retry from the peer reopens a transfer as pending.
      if (now - *ended_since >= 600ms) return all_completed ? 0 : 1;
    } else {
      ended_since.reset();
    }
    // This wait of 0.1 s also paces the loop. A timeout returns -1 and the loop goes on. The
    // caller must have blocked the stop signals in its threads, or they may be delivered the usual
    // way instead of being picked up here.
    timespec wait{0, 100'000'000};
    if (sigtimedwait(&stop_signals, nullptr, &wait) > 0) return 130;
  }
}

}  // namespace skiff::peer
