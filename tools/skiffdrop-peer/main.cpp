// skiffdrop-peer: a headless instance of the back end for tests. It opens the database in
// --data-dir, stores --id, --download-dir, --port and --name in the settings when given, starts
// the transfer server and (unless --no-discovery) the discovery service, prints the program's own
// output lines and every event as one line "event <name> <json payload>", and takes commands on
// standard input, one per line:
//
//   list         prints "devices " and the discovered devices as JSON
//   probe ID     probes the discovered device ID once ("probe ID reachable HEALTH_ID" or
//                "probe ID unreachable"), then runs a forced refresh for it ("probe-done ID")
//   offline      sends the offline notice ("offline-sent")
//   pause ID, resume ID, cancel ID, retry ID
//                runs pause_transfer (resume_transfer, ...) for the file transfer ID, the same
//                command the window's transfer card runs; a refusal is one line on standard
//                error, "Failed to pause transfer ID: TEXT"
//
// With --json-lines it also takes the window's commands, one JSON object a line, through the
// same dispatcher the window uses:
//
//   {"id":1,"cmd":"get_devices","args":{}}        ("args" may be left out: {})
//
// and answers each as its call ends, in any order: {"id":1,"ok":<answer>} or
// {"id":1,"error":"<text>"}; a line that is not such an object gets {"id":null,"error":"..."}.
// In this mode events are printed as {"event":"<name>","payload":<json>} and the program's own
// output lines as {"out":"<line>"}; lines that do not start with "{" are the line commands above.
//
// In this mode it also delivers waiting texts in the background, as the window does.
// --max-live-devices N lowers the live-device table's cap, so that a short flood reaches it.
//
// With --send-to IP:PORT PATH... and --text-to IP:PORT TEXT... it sends those files (folders are
// expanded) and texts to that peer after start through the send_files and send_text commands
// (the peer's identity comes from its /health), prints "queued ID PATH" or "queued ID text" for
// each message (as its own output lines, so {"out":"queued ID PATH"} with --json-lines), and
// exits once every transfer has ended: 0 when all completed, 1 otherwise.
//
// Every line it prints is whole, on standard output and standard error alike, also when both go
// to one file: a line break inside a line is written as "\n".
//
// `skiffdrop-peer --checksum PATH` only hashes the file as a send job does (on the blocking pool)
// and prints "checksum HEX SECONDS".
//
// On SIGINT or SIGTERM it sends the offline notice once (with discovery on) and exits 0.
//
// Discovery broadcasts, so the peer only starts it inside a named network namespace (the
// end-to-end tests make one per host); in the machine's own namespace it runs without it.

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.h"
#include "commands/headless_app_handle.h"
#include "discovery/device_lists.h"
#include "discovery/discovery_service.h"
#include "discovery/health_client.h"
#include "discovery/reachability.h"
#include "discovery/saved_devices.h"
#include "models/records.h"
#include "startup/startup.h"
#include "transfer/send/send_job.h"
#include "transfer/transfer_manager.h"
#include "util/async_runtime.h"
#include "util/decimal.h"
#include "util/events.h"
#include "util/json.h"
#include "util/task_strand.h"
#include "util/text.h"

#include "sending.h"

namespace asio = boost::asio;

namespace {

struct Options {
  std::filesystem::path data_dir;
  std::optional<std::string> device_id;
  std::optional<std::filesystem::path> download_dir;
  std::optional<std::uint16_t> port;
  std::optional<std::string> name;
  std::string bind_address = skiff::kListenAllAddresses;
  std::optional<std::size_t> max_live_devices;
  bool discovery = true;
  bool json_lines = false;
  skiff::peer::SendPlan sends;
};

// Every line the peer prints, its own and the core's, on either stream, is written whole by the
// one line writer of the core, so scripts can read it line by line.
void say(std::string_view line) {
  skiff::write_whole_line(skiff::LineStream::kOut, line);
}

// Set once before anything prints.
bool g_json_lines = false;

class PrintingEventSink final : public skiff::EventSink {
 public:
  void emit(std::string_view name, std::string_view payload_json) override {
    if (g_json_lines) {
      say("{\"event\":" + skiff::json::quote(name) + ",\"payload\":" + std::string(payload_json) + "}");
      return;
    }
    say("event " + std::string(name) + " " + std::string(payload_json));
  }
};

// Standard error keeps plain lines in both modes.
class PrintingConsole final : public skiff::Console {
 public:
  void out(std::string_view line) override {
    if (g_json_lines) return say("{\"out\":" + skiff::json::quote(line) + "}");
    say(line);
  }
};

int usage(const char* text) {
  skiff::write_whole_line(skiff::LineStream::kErr, std::string("skiffdrop-peer: ") + text);
  skiff::write_whole_line(skiff::LineStream::kErr,
                          "usage: skiffdrop-peer --data-dir DIR [--id ID] [--download-dir DIR] [--port PORT] [--name NAME] "
                          "[--bind ADDRESS] [--max-live-devices N] [--no-discovery] [--json-lines] [--send-to IP:PORT "
                          "PATH...] [--text-to IP:PORT TEXT...]");
  return 2;
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  bool have_data_dir = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "--no-discovery") {
      options.discovery = false;
      continue;
    }
    if (flag == "--json-lines") {
      options.json_lines = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    if (flag == "--send-to" || flag == "--text-to") {
      // IP:PORT and then every argument up to the next flag.
      auto target = skiff::peer::parse_target(argv[++i]);
      if (!target) return std::nullopt;
      auto& list = flag == "--send-to" ? options.sends.paths : options.sends.texts;
      (flag == "--send-to" ? options.sends.files_to : options.sends.text_to) = target;
      while (i + 1 < argc && std::string_view(argv[i + 1]).rfind("--", 0) != 0) list.emplace_back(argv[++i]);
      if (list.empty()) return std::nullopt;
      continue;
    }
    std::string value = argv[++i];
    if (flag == "--data-dir") {
      options.data_dir = value;
      have_data_dir = true;
    } else if (flag == "--id") {
      options.device_id = value;
    } else if (flag == "--download-dir") {
      options.download_dir = value;
    } else if (flag == "--port") {
      auto port = skiff::parse_decimal<std::uint16_t>(value, {.plus_sign = false});
      if (!port || *port == 0) return std::nullopt;
      options.port = *port;
    } else if (flag == "--name") {
      options.name = value;
    } else if (flag == "--bind") {
      options.bind_address = value;
    } else if (flag == "--max-live-devices") {
      auto cap = skiff::parse_decimal<std::size_t>(value, {.plus_sign = false});
      if (!cap || *cap == 0) return std::nullopt;
      options.max_live_devices = *cap;
    } else {
      return std::nullopt;
    }
  }
  if (!have_data_dir) return std::nullopt;
  return options;
}

// What the standard-input commands work on.
struct Peer {
  skiff::AsyncRuntime* runtime = nullptr;
  skiff::Dispatcher* dispatcher = nullptr;
  bool json_lines = false;
  std::shared_ptr<skiff::DiscoveryService> discovery;  // none with --no-discovery
};

std::string probe_line(const std::string& id, const skiff::ProbeReport& report) {
  if (!report.health) return "probe " + id + " unreachable";
  return "probe " + id + " reachable " + skiff::escape_control_chars(report.health->device_id);
}

asio::awaitable<void> probe_command(std::shared_ptr<skiff::DiscoveryService> service, std::string id) {
  std::optional<skiff::Device> target;
  for (auto& device : skiff::list_discovered_devices(*service)) {
    if (device.device_id == id) target = device;
  }
  if (!target) {
    say(probe_line(id, skiff::ProbeReport{}));
    co_return;
  }
  skiff::ProbeTarget probe;
  probe.device = *target;
  probe.started_at = service->now();
  skiff::ProbeReport report = co_await skiff::probe_device_health(std::move(probe));
  say(probe_line(id, report));
  std::vector<skiff::Device> devices;
  devices.push_back(*target);
  co_await skiff::refresh_device_reachability(service, std::move(devices), true);
  say("probe-done " + id);
}

asio::awaitable<void> offline_command(std::shared_ptr<skiff::DiscoveryService> service) {
  skiff::Status status = co_await skiff::broadcast_offline(service);
  say(status ? std::string("offline-sent") : "offline-failed " + status.error().text);
}

// Whether this process runs in a named network namespace that `ip netns add` made (those are
// bound under /run/netns); anything else counts as the machine's own.
bool in_test_network_namespace() {
  struct stat self {};
  if (::stat("/proc/self/ns/net", &self) != 0) return false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    struct stat named {};
    if (::stat(entry.path().c_str(), &named) == 0 && named.st_dev == self.st_dev && named.st_ino == self.st_ino) {
      return true;
    }
  }
  return false;
}

using Command = std::function<void(Peer&, const std::string& argument)>;

Command control_row(const char* word) {
  return [word](Peer& peer, const std::string& id) { skiff::peer::apply_control_line(*peer.dispatcher, word, id); };
}

// One row per command word; the argument is the rest of the line after one blank.
const std::map<std::string, Command>& commands() {
  static const std::map<std::string, Command> table{
      {"list",
       [](Peer& peer, const std::string&) {
         if (!peer.discovery) return say("devices []");
         auto service = peer.discovery;
         asio::post(peer.runtime->executor(),
                    [service] { say("devices " + skiff::devices_to_json(skiff::list_discovered_devices(*service))); });
       }},
      {"probe",
       [](Peer& peer, const std::string& id) {
         if (!peer.discovery) return say("probe " + id + " unreachable");
         skiff::spawn_task(peer.runtime->executor(), probe_command(peer.discovery, id), asio::detached);
       }},
      {"offline",
       [](Peer& peer, const std::string&) {
         if (!peer.discovery) return say("offline-sent");
         skiff::spawn_task(peer.runtime->executor(), offline_command(peer.discovery), asio::detached);
       }},
      {"pause", control_row("pause")},
      {"resume", control_row("resume")},
      {"cancel", control_row("cancel")},
      {"retry", control_row("retry")},
  };
  return table;
}

// One JSON command line: handed to the dispatcher, answered when the call ends.
void json_command(Peer& peer, const std::string& line) {
  auto refuse = [](const std::string& text) { say("{\"id\":null,\"error\":" + skiff::json::quote(text) + "}"); };
  auto parsed = nlohmann::json::parse(line, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return refuse("a command line must be one JSON object");
  const auto cmd = parsed.find("cmd");
  if (cmd == parsed.end() || !cmd->is_string()) return refuse("a command line needs \"cmd\" with a string");
  const auto id = parsed.find("id");
  const std::string id_json =
      id == parsed.end() ? "null" : id->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  skiff::CommandArgs args;
  const auto given = parsed.find("args");
  if (given == parsed.end()) {
    args.json = "{}";
  } else if (given->is_object()) {
    args.json = given->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }  // anything else is not an object of arguments: the call's bytes-payload refusal answers it
  peer.dispatcher->invoke(cmd->get<std::string>(), std::move(args), [id_json](bool ok, std::string json) {
    say("{\"id\":" + id_json + (ok ? ",\"ok\":" : ",\"error\":") + json + "}");
  });
}

void read_commands(Peer& peer) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (peer.json_lines && line.find_first_not_of(" \t") != std::string::npos &&
        line[line.find_first_not_of(" \t")] == '{') {
      json_command(peer, line);
      continue;
    }
    const auto blank = line.find(' ');
    const std::string word = line.substr(0, blank);
    const std::string argument = blank == std::string::npos ? "" : line.substr(blank + 1);
    auto found = commands().find(word);
    if (found == commands().end()) {
      say("unknown-command " + word);
      continue;
    }
    found->second(peer, argument);
  }
}

}  // namespace

// The send job's hash of one file, timed from the call to its result.
int checksum_command(const char* path) {
  skiff::AsyncRuntime runtime(1, 1);
  const auto start = std::chrono::steady_clock::now();
  auto digest = runtime.run_sync(skiff::compute_file_checksum(runtime.blocking(), path));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  runtime.stop();
  if (!digest) {
    skiff::write_whole_line(skiff::LineStream::kErr, digest.error().text);
    return 1;
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", took.count());
  say("checksum " + *digest + " " + seconds);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--checksum") return checksum_command(argv[2]);
  auto options = parse(argc, argv);
  if (!options) return usage("bad arguments");

  // SIGINT and SIGTERM are taken by sigwait below; every other thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  g_json_lines = options->json_lines;
  auto console = std::make_shared<PrintingConsole>();
  if (options->discovery && !in_test_network_namespace()) {
    console->err("Discovery not started: the test peer runs in the machine's own network namespace");
    options->discovery = false;
  }

  skiff::StartupOptions startup;
  startup.data_dir = options->data_dir;
  startup.events = std::make_shared<PrintingEventSink>();
  startup.console = console;
  startup.adjust = [&](skiff::Settings& settings) {
    if (options->device_id) settings.device_id = *options->device_id;
    if (options->download_dir) settings.download_path = options->download_dir->string();
    if (options->port) settings.transfer_port = *options->port;
    if (options->name) settings.device_name = *options->name;
    return options->device_id || options->download_dir || options->port || options->name;
  };
  startup.run_discovery = options->discovery;
  if (options->max_live_devices) startup.discovery.max_live_devices = *options->max_live_devices;
  if (!options->discovery) {
    // The service still exists for the tables, on a loopback socket of its own that nobody hears.
    startup.discovery.bind_address = boost::asio::ip::address_v4::loopback();
    startup.discovery.port = 0;
    // Nothing is sent either: no broadcast target, whatever a command asks for.
    startup.discovery.targets = [](bool) { return std::vector<boost::asio::ip::udp::endpoint>{}; };
  }
  startup.server.bind_address = options->bind_address;
  // Texts wait for their peer in the background as they do in the window: in JSON-lines mode,
  // and for the texts of --text-to.
  startup.deliver_queued_texts = options->json_lines || !options->sends.texts.empty();

  skiff::AsyncRuntime runtime(4, 4);
  auto state = skiff::start_core(runtime, std::move(startup));
  if (!state) {
    console->err("Failed to setup app: " + state.error().text);
    return 1;
  }
  // Every command the peer runs, from JSON lines, control lines or its send flags, goes through
  // the window's dispatcher.
  skiff::DispatcherOptions dispatcher_options;
  dispatcher_options.environment.console = console;
  skiff::Dispatcher dispatcher(runtime.executor(), runtime.blocking(),
                               std::make_shared<skiff::HeadlessAppHandle>(options->data_dir),
                               std::move(dispatcher_options));
  dispatcher.register_state(*state);
  Peer peer{&runtime, &dispatcher, options->json_lines, options->discovery ? (*state)->discovery : nullptr};

  std::thread(read_commands, std::ref(peer)).detach();

  // With something to send, the peer ends once every transfer has ended.
  int code = 0;
  if (!options->sends.empty()) {
    code = skiff::peer::run_send_plan(runtime, dispatcher, *state, options->sends, stop_signals, *console);
    if (code == 130) code = 1;
  } else {
    int received = 0;
    sigwait(&stop_signals, &received);
  }
  if (peer.discovery) {
    auto sent = runtime.run_sync(skiff::broadcast_offline(peer.discovery));
    if (!sent) console->err("Failed to announce offline before exit: " + sent.error().text);
    say("offline-sent");
  }
  runtime.stop();
  // The command thread may still block on standard input: leave without unwinding it.
  std::_Exit(code);
}
