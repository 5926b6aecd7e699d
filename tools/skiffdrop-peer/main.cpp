// skiffdrop-peer: a headless instance of the back end for tests. It opens the database in
// --data-dir, stores --download-dir, --port and --name in the settings when given, starts the
// transfer server, prints the program's own output lines and every event as one line
// "event <name> <json payload>", and runs until SIGINT or SIGTERM, then exits 0.

#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.h"
#include "db/settings_rows.h"
#include "transfer/database_store.h"
#include "util/events.h"
#include "transfer/transfer_manager.h"
#include "transfer/transfer_server.h"
#include "util/async_runtime.h"

namespace {

struct Options {
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> download_dir;
  std::optional<std::uint16_t> port;
  std::optional<std::string> name;
  std::string bind_address = skiff::kListenAllAddresses;
};

// Events and output lines share one lock so that no two lines interleave.
std::mutex& output_lock() {
  static std::mutex lock;
  return lock;
}

class PrintingEventSink final : public skiff::EventSink {
 public:
  void emit(std::string_view name, std::string_view payload_json) override {
    std::lock_guard lock(output_lock());
    std::cout << "event " << name << ' ' << payload_json << '\n' << std::flush;
  }
};

class PrintingConsole final : public skiff::Console {
 public:
  void out(std::string_view line) override {
    std::lock_guard lock(output_lock());
    std::cout << line << '\n' << std::flush;
  }
  void err(std::string_view line) override {
    std::lock_guard lock(output_lock());
    std::cerr << line << '\n' << std::flush;
  }
};

int usage(const char* text) {
  std::cerr << "skiffdrop-peer: " << text << "\n"
            << "usage: skiffdrop-peer --data-dir DIR [--download-dir DIR] [--port PORT] [--name NAME] "
               "[--bind ADDRESS]\n";
  return 2;
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  bool have_data_dir = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    std::string value = argv[++i];
    if (flag == "--data-dir") {
      options.data_dir = value;
      have_data_dir = true;
    } else if (flag == "--download-dir") {
      options.download_dir = value;
    } else if (flag == "--port") {
      unsigned port = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc{} || end != value.data() + value.size() || port == 0 || port > 65535) return std::nullopt;
      options.port = static_cast<std::uint16_t>(port);
    } else if (flag == "--name") {
      options.name = value;
    } else if (flag == "--bind") {
      options.bind_address = value;
    } else {
      return std::nullopt;
    }
  }
  if (!have_data_dir) return std::nullopt;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) return usage("bad arguments");

  // SIGINT and SIGTERM are taken by sigwait below; every other thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto console = std::make_shared<PrintingConsole>();
  std::error_code ec;
  std::filesystem::create_directories(options->data_dir, ec);
  auto database = skiff::open_database(options->data_dir / skiff::kDatabaseFileName);
  if (!database) {
    console->err(database.error().text);
    return 1;
  }
  auto settings = skiff::load_settings(**database);
  if (!settings) {
    console->err("Failed to load settings: " + settings.error().text);
    return 1;
  }
  if (options->download_dir) settings->download_path = options->download_dir->string();
  if (options->port) settings->transfer_port = *options->port;
  if (options->name) settings->device_name = *options->name;
  if (options->download_dir || options->port || options->name) {
    auto saved = skiff::save_settings(**database, *settings);
    if (!saved) {
      console->err("Failed to save settings: " + saved.error().text);
      return 1;
    }
  }
  std::filesystem::path download_dir = settings->download_path;
  std::filesystem::create_directories(download_dir, ec);
  console->out("Download path: " + download_dir.string());

  skiff::AsyncRuntime runtime(4, 4);
  skiff::TransferRuntime transfer_runtime{runtime.executor(), runtime.blocking(), console};
  skiff::TransferServerOptions server_options;
  server_options.bind_address = options->bind_address;
  auto manager = runtime.run_sync(skiff::create_transfer_manager(download_dir, std::make_shared<PrintingEventSink>(),
                                                                 skiff::make_database_store(*database),
                                                                 transfer_runtime, server_options));
  if (!manager) {
    console->err("Failed to create transfer manager: " + manager.error().text);
    return 1;
  }
  auto started = runtime.run_sync(skiff::start_transfer_server_from_settings(*manager));
  if (!started) {
    console->err("Failed to setup app: " + started.error().text);
    return 1;
  }
  console->out("HTTP transfer server started on port " + std::to_string((*manager)->server_port.load()));

  int received = 0;
  sigwait(&stop_signals, &received);
  runtime.stop();
  return 0;
}
