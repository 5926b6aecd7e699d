/*
 * Builds a running back end for each test and takes it down again. The constructor fills the
 * start-up options with hooks that read the fixture's own members, starts the core, then puts a
 * dispatcher over the resulting state. Tests go in through that dispatcher, while the helpers
 * reach past it into the database, the live tables and the in-memory messages. Because the hooks
 * and the runtime's work use fixture members, the runtime has to stop before those members are
 * destroyed.
 */
#include "command_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "db/settings_rows.h"
#include "platform/autostart.h"
#include "support/raw_tcp_client.h"
#include "transfer/message_table.h"

namespace skiff::test {

Result<std::filesystem::path> TestSurface::app_data_folder() {
  if (fail_data_folder) return fail("no data folder here");
  return data_;
}

Status TestSurface::set_autostart(bool enabled) {
  // Counted before the failure switch is looked at, so a refused attempt counts too.
  ++autostart_calls;
  if (fail_autostart) return fail("autostart refused");
  auto executable = []() -> Result<std::string> { return std::string("/opt/skiff drop/skiffdrop"); };
  return platform::set_autostart_entry(enabled, autostart_ / platform::kAutostartEntryName, executable);
}

Status TestSurface::refresh_tray_language(const std::string&) {
  ++tray_calls;
  if (fail_tray) return fail("no tray");
  return {};
}

void TestSurface::follow_theme(const std::string& theme) {
  themes.push_back(theme);
}

bool TestSurface::autostart_entry_exists() const {
  return std::filesystem::exists(autostart_ / platform::kAutostartEntryName);
}

DatagramTrap::DatagramTrap() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  // The port stays 0 from the zeroed address, so bind picks a free one and getsockname below reads
  // back which.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

DatagramTrap::~DatagramTrap() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> DatagramTrap::take() {
  std::vector<std::string> out;
  char buffer[2048];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    // With MSG_DONTWAIT an empty queue is an error, which ends the loop. An empty datagram gives 0
    // and is kept as an empty string; one longer than 2048 bytes is cut to that size.
    if (n < 0) break;
    out.emplace_back(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

CommandTest::CommandTest() {
  data_dir_ = dir_ / "data";
  database_path_ = data_dir_ / kDatabaseFileName;
  surface_ = std::make_shared<TestSurface>(data_dir_, dir_ / "autostart");
  first_port_ = free_loopback_port();

  StartupOptions startup;
  startup.data_dir = data_dir_;
  startup.events = events_;
  startup.console = console_;
  // Moves the settings into the sandbox: a free port and a download folder under the temporary
  // one.
  startup.adjust = [this](Settings& settings) {
    settings.transfer_port = first_port_;
    settings.download_path = (dir_ / "received").string();
    settings.device_name = "Local";
    return true;
  };
  startup.run_discovery = false;
  startup.discovery.bind_address = boost::asio::ip::address_v4::loopback();
  startup.discovery.port = 0;
  // Copied out so that the lambda holds the number itself and not the fixture.
  const std::uint16_t trap_port = trap_.port();
  startup.discovery.targets = [trap_port](bool) {
    return std::vector<boost::asio::ip::udp::endpoint>{
        boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), trap_port)};
  };
  // Reads the counter anew at each call, so time stands still until a test changes `clock_ticks_`.
  startup.discovery.clock = [this] { return Instant(MonoClock::duration(clock_ticks_.load())); };
  startup.discovery.network = NetworkView{
      [] { return Result<std::vector<platform::InterfaceAddress>>(std::vector<platform::InterfaceAddress>{}); },
      [this]() -> Result<boost::asio::ip::address_v4> {
        // Looked up at each call, so a test can take the network away and give it back while the
        // core runs.
        if (no_interface_) return fail("Network is unreachable (os error 101)");
        return boost::asio::ip::make_address_v4("127.0.0.1");
      }};
  startup.server = TransferFixture::loopback_options();

  auto state = start_core(runtime_, std::move(startup));
  // Fatal gtest assertions cannot be used in a constructor, so a failed start throws.
  if (!state) throw std::runtime_error("start-up failed: " + state.error().text);
  state_ = *state;

  DispatcherOptions options;
  options.environment.console = console_;
  dispatcher_ = std::make_unique<Dispatcher>(runtime_.executor(), runtime_.blocking(), surface_, std::move(options));
  dispatcher_->register_state(state_);
}

CommandTest::~CommandTest() {
  // The dispatcher goes first, as it was built on the runtime's executor and blocking pool. The
  // runtime then stops while the members its hooks read still exist.
  dispatcher_.reset();
  runtime_.stop();
}

std::string CommandTest::refused(std::string_view name, std::string args) {
  return rejection_text(call(name, std::move(args)));
}

Settings CommandTest::stored_settings() {
  auto settings = load_settings(*state_->database);
  EXPECT_TRUE(settings) << settings.error().text;
  // A failed load has already failed the test; the defaults only let it run on to its end.
  return settings ? *settings : Settings{};
}

void CommandTest::put_live(const Device& device) {
  // The hand clock's time, so the device's age is 0 until a test moves that clock. Both tables get
  // an entry under the same id.
  const Instant now = state_->discovery->now();
  state_->discovery->live_devices.write([&](LiveTable& table) { table[device.device_id] = device; });
  state_->discovery->seen_at.write([&](InstantTable& table) { table[device.device_id] = now; });
}

void CommandTest::put_in_memory(const ChatMessage& message) {
  run(upsert_memory_message(state_->transfer_manager->device_messages, message.device_id, message));
}

namespace {
// The manager is taken by value, so the coroutine's frame keeps it alive across the wait. The path
// is copied out before the read access ends.
boost::asio::awaitable<std::filesystem::path> read_folder(std::shared_ptr<TransferManager> manager) {
  auto folder = co_await manager->download_dir->read();
  co_return *folder;
}
}  // namespace

std::filesystem::path CommandTest::live_download_dir() { return run(read_folder(state_->transfer_manager)); }

bool CommandTest::health_answers(std::uint16_t port) {
  RawTcpClient client;
  if (!client.connect(port)) return false;
  if (!client.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) return false;
  auto response = client.read_response();
  return response && response->status == 200;
}

Device make_device(std::string id, std::string ip, std::int64_t last_seen) {
  Device device;
  device.device_id = std::move(id);
  // Built from the field, because `id` has been moved from: "p1" gives "Peer p1".
  device.device_name = "Peer " + device.device_id;
  device.device_type = "desktop";
  device.ip = std::move(ip);
  device.port = 1;  // nothing listens there: probes are refused at once
  device.last_seen = last_seen;
  return device;
}

ChatMessage make_file_message(std::string id, std::string device_id, std::string status) {
  ChatMessage message;
  message.message_id = std::move(id);
  message.device_id = std::move(device_id);
  // Derived from the message id, so distinct messages get distinct file ids: "m1" gives "f-m1".
  message.file_id = "f-" + message.message_id;
  message.file_name = "a.bin";
  message.file_size = 10;
  message.file_type = "other";
  message.direction = "send";
  message.status = std::move(status);
  message.timestamp = 1000;
  return message;
}

}  // namespace skiff::test
