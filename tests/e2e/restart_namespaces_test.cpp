#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "lab_peer.h"
#include "netns_lab.h"
#include "support/db_test_util.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"
#include "transfer/send/job_queue.h"

// Two test peers on two hosts of one bridge, driven through the window's commands, while the
// receiving one is killed and started again on the same folders: in the middle of an upload
// (also behind a dropped link), while it publishes a finished file, and twice during a thousand
// small files, and while many texts are on their way to it with its database on a full disk.
// The sender always ends in a state the user can act on, a retry sends every file once, a cancel
// of a failed transfer removes its partial data on the receiver, no side file is left, and every
// text waiting for the receiver reaches it once it is back.

namespace skiff::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

bool is_side_file(const std::string& name) {
  for (const char* suffix : {".part", ".chunks.bin", ".chunks.json"}) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> side_files_in(const fs::path& folder) {
  std::vector<std::string> side;
  for (const std::string& name : names_in(folder)) {
    if (is_side_file(name)) side.push_back(name);
  }
  return side;
}

// The output of a command line run by the shell.
std::string run_text(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// The bytes still unacknowledged on each open connection from `netns` to `address`:7891.
std::vector<long> unacknowledged_to(const std::string& netns, const std::string& address) {
  const std::string listing =
      run_text("ip netns exec " + netns + " ss -tnH state established dst " + address + " dport = :7891");
  std::vector<long> queues;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    long receive_queue = 0;
    long send_queue = 0;
    if (fields >> receive_queue >> send_queue) queues.push_back(send_queue);
  }
  return queues;
}

// Another program holding the write lock of a peer's database: the peer's saves wait for it
// (up to its busy time-out, then fail), its reads go on.
class HeldDatabase {
 public:
  explicit HeldDatabase(const fs::path& path) : raw_(path) {
    raw_.connection().set_busy_timeout(30s);
    raw_.exec("BEGIN EXCLUSIVE");
  }
  ~HeldDatabase() { (void)raw_.connection().exec("ROLLBACK"); }

 private:
  test::RawDb raw_;
};

class RestartsInNamespaces : public testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = netns_unavailable()) GTEST_SKIP() << *reason;
    lab_.emplace("skrst-" + std::to_string(getpid()), 2);
    ASSERT_TRUE(lab_->ok()) << lab_->error();
    a_ = std::make_unique<LabPeer>(lab_->host(0), data_ / "a", "peer-a");
    b_ = start_receiver();
    ASSERT_TRUE(wait_started(*a_)) << a_->transcript(8);
    ASSERT_TRUE(b_ && wait_started(*b_)) << (b_ ? b_->transcript(8) : "");
    ASSERT_TRUE(sees_online(*a_, "peer-b")) << a_->transcript(8);
    ASSERT_TRUE(sees_online(*b_, "peer-a")) << b_->transcript(8);
  }

  std::unique_ptr<LabPeer> start_receiver() {
    return std::make_unique<LabPeer>(lab_->host(1), data_ / "b", "peer-b");
  }

  // SIGKILL. With `machine`, as a restarted machine goes: the host's link is pulled out before
  // the kill, so that the closing of its connections never reaches the sender.
  void kill_receiver(bool machine) {
    if (machine) {
      ASSERT_TRUE(lab_->unplug(1)) << lab_->error();
    }
    b_->process().signal(SIGKILL);
    ASSERT_TRUE(b_->process().wait_exit(60s));
    b_.reset();
  }
  // The receiver starts again on the same folders; after a machine's kill its host comes back
  // first, with nothing of its connections.
  void start_receiver_again(bool machine) {
    if (machine) {
      ASSERT_TRUE(lab_->restart_host(1)) << lab_->error();
    }
    b_ = start_receiver();
    ASSERT_TRUE(wait_started(*b_)) << b_->transcript(8);
  }
  void restart_receiver(bool machine = false) {
    kill_receiver(machine);
    start_receiver_again(machine);
  }

  void limit_uploads(int mib_per_second) {
    auto settings = a_->call("get_settings");
    ASSERT_TRUE(settings);
    (*settings)["speed_limit"] = mib_per_second;
    std::string failure;
    ASSERT_EQ(a_->call("update_settings", {{"settings", *settings}}, &failure), json(nullptr)) << failure;
  }

  // Sends the files (or folders) and answers their message ids.
  std::vector<std::string> send(const std::vector<fs::path>& paths) {
    json list = json::array();
    for (const fs::path& path : paths) list.push_back(path.string());
    std::string failure;
    auto sent = a_->call("send_files", {{"deviceId", "peer-b"}, {"filePaths", list}}, &failure, 120s);
    EXPECT_TRUE(sent) << failure;
    std::vector<std::string> ids;
    if (sent) {
      for (const auto& pair : *sent) ids.push_back(pair[0]);
    }
    return ids;
  }

  float received_progress(const std::string& id) {
    auto messages = history(*b_, "peer-a");
    auto found = messages.find(id);
    if (found == messages.end() || !found->second.at("progress").is_number()) return 0.0F;
    return found->second.at("progress").get<float>();
  }

  void command(LabPeer& peer, const char* name, const std::string& id) {
    std::string failure;
    ASSERT_EQ(peer.call(name, {{"messageId", id}}, &failure), json(nullptr)) << name << ": " << failure;
  }

  // The retried transfer completes on both sides, byte for byte, and leaves no side file.
  void expect_completes_once(const std::string& id, const std::string& name, const std::string& content) {
    EXPECT_TRUE(reaches_status(*a_, "peer-b", id, "completed", 120s)) << a_->transcript(8);
    EXPECT_TRUE(reaches_status(*b_, "peer-a", id, "completed", 120s)) << b_->transcript(8);
    EXPECT_EQ(test::read_file(received() / name), content);
    std::vector<std::string> copies;
    const std::string stem = fs::path(name).stem().string();
    for (const std::string& entry : names_in(received())) {
      if (entry.rfind(stem, 0) == 0) copies.push_back(entry);
    }
    EXPECT_EQ(copies, std::vector<std::string>{name}) << "one copy, no side files";
  }

  fs::path received() const { return data_ / "b" / "in"; }

  std::optional<NetLab> lab_;
  test::TempDir data_{"skiff-e2e-restart"};
  std::unique_ptr<LabPeer> a_;
  std::unique_ptr<LabPeer> b_;
};

// The receiver's machine is restarted while the sender waits for the answers to its chunks: the
// receiver is killed, and its host comes back with nothing of its connections, so that the
// sender's requests to the old process stay open with nothing left to send (they would only
// notice at their keep-alive, 30 s later); it starts again on the same folders. Within a few
// seconds of the restarted receiver answering, the sender shows the transfer failed, and its
// retry sends the file whole.
TEST_F(RestartsInNamespaces, ASenderWhoseReceiversMachineRestartsEndsFailedAndItsRetryCompletes) {
  // The link, not the upload limit, sets the pace: a chunk's body is in the socket at once, so
  // once the socket is empty the body has arrived whole.
  ASSERT_EQ(std::system(("ip netns exec " + lab_->host(0) +
                         " tc qdisc add dev eth0 root tbf rate 40mbit burst 64kb latency 100ms")
                            .c_str()),
            0);
  const std::string content = test::pattern(40 * 1024 * 1024, 41);
  test::write_file(data_ / "big.bin", content);
  const std::vector<std::string> ids = send({data_ / "big.bin"});
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = ids[0];
  ASSERT_TRUE(poll_until([&] { return received_progress(id) >= 30.0F; }, 120s)) << b_->transcript(8);

  {
    // The receiver's saves wait: every chunk in flight is read whole and then waits for the
    // message's save, so the sender has sent everything and waits for answers.
    HeldDatabase held(data_ / "b" / "skiffdrop.db");
    int idle_looks = 0;
    ASSERT_TRUE(poll_until([&] {
      const std::vector<long> queues = unacknowledged_to(lab_->host(0), lab_->address(1));
      const bool idle = !queues.empty() && std::all_of(queues.begin(), queues.end(), [](long q) { return q == 0; });
      idle_looks = idle ? idle_looks + 1 : 0;
      return idle_looks >= 3;
    }, 60s));
    kill_receiver(true);
  }
  start_receiver_again(true);

  // Told by the restarted receiver (its notice, or its refusal of a chunk), not by the time-out
  // of the requests to the old process, whose failure would name the network.
  EXPECT_TRUE(reaches_status(*a_, "peer-b", id, "failed", 60s)) << a_->transcript(8);
  const std::string error = history(*a_, "peer-b").at(id).value("error", "");
  EXPECT_TRUE(error == kInterruptedTransferError || error == kTransferRefusedByPeer) << error;
  EXPECT_EQ(status_in(*b_, "peer-a", id), "failed");
  command(*a_, "retry_transfer", id);
  expect_completes_once(id, "big.bin", content);
}

// A thousand small files while the receiver's machine is restarted twice: the sender's queue
// never stops behind a file of the old receiver, every transfer ends, and one retry of every
// file that did not complete ends with each file received once, byte for byte, both sides
// completed, and no side file left.
TEST_F(RestartsInNamespaces, AThousandFilesAcrossTwoReceiverRestartsEndCompletedOnceAfterOneRetryEach) {
  constexpr int kFiles = 1000;
  const fs::path folder = data_ / "many";
  fs::create_directories(folder);
  std::map<std::string, std::string> contents;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "small-" + std::to_string(i) + ".bin";
    contents[name] = test::pattern(1 + (i * 37) % 4096, static_cast<unsigned>(i));
    test::write_file(folder / name, contents[name]);
  }
  const std::vector<std::string> ids = send({folder});
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kFiles));
  auto count = [](LabPeer& peer, const std::string& device, const char* status) {
    std::size_t n = 0;
    for (const auto& [id, message] : history(peer, device)) n += message.at("status") == status;
    return n;
  };
  for (std::size_t completed : {std::size_t{300}, std::size_t{600}}) {
    ASSERT_TRUE(poll_until([&] { return count(*b_, "peer-a", "completed") >= completed; }, 240s, 200ms))
        << b_->transcript(8);
    restart_receiver(true);
  }

  // Every transfer ends; none waits behind another.
  auto all_ended = [&] {
    std::size_t ended = 0;
    for (const char* status : {"completed", "failed", "canceled"}) ended += count(*a_, "peer-b", status);
    return ended == static_cast<std::size_t>(kFiles);
  };
  ASSERT_TRUE(poll_until(all_ended, 240s)) << a_->transcript(8);
  for (const auto& [id, message] : history(*a_, "peer-b")) {
    if (message.at("status") != "completed") command(*a_, "retry_transfer", id);
  }
  EXPECT_TRUE(poll_until([&] { return count(*a_, "peer-b", "completed") == static_cast<std::size_t>(kFiles); }, 240s))
      << a_->transcript(8);
  EXPECT_TRUE(poll_until([&] { return count(*b_, "peer-a", "completed") == static_cast<std::size_t>(kFiles); }, 240s))
      << b_->transcript(8);

  std::set<std::string> unexpected;
  for (const std::string& name : names_in(received())) {
    if (!contents.contains(name)) unexpected.insert(name);
  }
  EXPECT_TRUE(unexpected.empty()) << "second copies or side files: " << testing::PrintToString(unexpected);
  for (const auto& [name, content] : contents) {
    EXPECT_EQ(test::read_file(received() / name), content) << name;
  }
}

// Whether the receive folder holds the partial file of a one-chunk file with all of `content`
// written into it: its one chunk is in, and it is recorded and its completion runs next.
bool completion_runs(const fs::path& folder, const std::string& content) {
  for (const std::string& name : names_in(folder)) {
    if (name.ends_with(".part") && test::read_file(folder / name) == content) return true;
  }
  return false;
}

// The receiver is killed while it completes the finished file, its database writes held up (as
// by a slow disk): after the file took its name in the receive folder but before "completed" was
// stored, or before the move, when the name is stored first. After the restart the sender ends
// completed, or failed and then canceled and retried by the user; either way both sides end
// completed with one copy of the file, byte for byte.
TEST_F(RestartsInNamespaces, AReceiverKilledWhilePublishingKeepsOneCopyThroughCancelAndRetry) {
  limit_uploads(1);
  const std::string content = test::pattern(1'000'000, 43);
  test::write_file(data_ / "report.bin", content);
  const std::vector<std::string> ids = send({data_ / "report.bin"});
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = ids[0];
  // Its one chunk is arriving (at 1 MiB/s, about a second).
  ASSERT_TRUE(poll_until([&] { return !side_files_in(received()).empty(); }, 120s, 20ms)) << b_->transcript(8);
  {
    // Killed once the file is published (the completion's save waits), or once the completion
    // has been held up for a while (its first save waits).
    HeldDatabase held(data_ / "b" / "skiffdrop.db");
    int held_up = 0;
    ASSERT_TRUE(poll_until([&] {
      if (fs::exists(received() / "report.bin")) return true;
      held_up = completion_runs(received(), content) ? held_up + 1 : 0;
      return held_up >= 200;
    }, 120s, 10ms));
    kill_receiver(false);
  }
  start_receiver_again(false);
  limit_uploads(0);
  ASSERT_TRUE(poll_until([&] {
    const std::string status = status_in(*a_, "peer-b", id);
    return status == "completed" || status == "failed";
  }, 120s)) << a_->transcript(8);
  if (status_in(*a_, "peer-b", id) == "failed") {
    command(*a_, "cancel_transfer", id);
    EXPECT_TRUE(reaches_status(*b_, "peer-a", id, "canceled")) << b_->transcript(8);
    command(*a_, "retry_transfer", id);
  }
  expect_completes_once(id, "report.bin", content);
}

// A transfer that failed because its receiver was restarted keeps its partial data there, for a
// retry to resume from; the user's cancel of it, on either side, ends it canceled on both and
// removes that data.
TEST_F(RestartsInNamespaces, ACancelOfAFailedTransferFromEitherSideDiscardsThePartialData) {
  limit_uploads(2);
  for (bool from_receiver : {true, false}) {
    const std::string name = from_receiver ? "first.bin" : "second.bin";
    SCOPED_TRACE(name);
    test::write_file(data_ / name, test::pattern(20'000'000, from_receiver ? 44 : 45));
    const std::vector<std::string> ids = send({data_ / name});
    ASSERT_EQ(ids.size(), 1u);
    const std::string id = ids[0];
    ASSERT_TRUE(poll_until([&] { return received_progress(id) >= 20.0F; }, 120s)) << b_->transcript(8);
    restart_receiver();
    ASSERT_TRUE(reaches_status(*a_, "peer-b", id, "failed", 60s)) << a_->transcript(8);
    ASSERT_EQ(status_in(*b_, "peer-a", id), "failed");
    ASSERT_FALSE(side_files_in(received()).empty()) << "a retry would resume from them";

    command(from_receiver ? *b_ : *a_, "cancel_transfer", id);
    EXPECT_TRUE(reaches_status(*a_, "peer-b", id, "canceled")) << a_->transcript(8);
    EXPECT_TRUE(reaches_status(*b_, "peer-a", id, "canceled")) << b_->transcript(8);
    EXPECT_TRUE(poll_until([&] { return side_files_in(received()).empty(); }, 60s))
        << testing::PrintToString(side_files_in(received()));
    EXPECT_FALSE(fs::exists(received() / name));
  }
  expect_histories_agree(*a_, "peer-a", *b_, "peer-b");
}

// The connections from `netns` to `address`:7891 by the state `ss` names ("ESTAB", "CLOSE-WAIT"...).
std::map<std::string, int> connections_to(const std::string& netns, const std::string& address) {
  const std::string listing = run_text("ip netns exec " + netns + " ss -tanH dst " + address + " dport = :7891");
  std::map<std::string, int> states;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string state;
    if (fields >> state) ++states[state];
  }
  return states;
}

// The receiver keeps its database on a small disk of its own.
class RestartsWithASmallDatabaseDisk : public RestartsInNamespaces {
 protected:
  void SetUp() override {
    if (auto reason = netns_unavailable()) GTEST_SKIP() << *reason;
    disk_.emplace(data_ / "b", "16m", "skrst-" + std::to_string(getpid()) + "-database-disk");
    ASSERT_TRUE(disk_->ok()) << "cannot mount a tmpfs";
    RestartsInNamespaces::SetUp();
  }
  // The receiver goes before its disk.
  void TearDown() override { b_.reset(); }

  // Fills the disk with a file of its own up to `left` free bytes; `free_space` removes it.
  void fill_leaving(std::uintmax_t left) {
    struct statvfs facts {};
    ASSERT_EQ(statvfs((data_ / "b").c_str(), &facts), 0);
    const std::uintmax_t available = static_cast<std::uintmax_t>(facts.f_bavail) * facts.f_frsize;
    ASSERT_GT(available, left);
    test::write_file(filler(), std::string(available - left, 'x'));
  }
  void free_space() { fs::remove(filler()); }
  fs::path filler() const { return data_ / "b" / "filler.bin"; }

  std::optional<SmallDisk> disk_;
};

// A hundred and twenty texts go to a receiver whose database disk is all but full: it stores a
// few and refuses the rest, which the sender tries again every second. While a round of those
// deliveries waits for the receiver's database, the receiver is killed; the space is freed and it
// starts again. Within seconds every text shows completed on the sender and is held once by the
// receiver, with its words; and the sender keeps no connection that the receiver has closed.
TEST_F(RestartsWithASmallDatabaseDisk, TextsInFlightWhenTheReceiverDiesAllArriveOnceItIsBack) {
  constexpr std::size_t kTexts = 120;
  fill_leaving(192 * 1024);
  std::map<std::string, std::string> texts;
  for (std::size_t i = 0; i < kTexts; ++i) {
    const std::string text = "text " + std::to_string(i) + " " + std::string(3 * 1024, static_cast<char>('a' + i % 26));
    std::string failure;
    auto sent = a_->call("send_text", {{"deviceId", "peer-b"}, {"text", text}}, &failure);
    ASSERT_TRUE(sent && sent->is_string()) << failure;
    texts[sent->get<std::string>()] = text;
  }
  auto completed = [&] {
    std::set<std::string> ids;
    for (const auto& [id, message] : history(*a_, "peer-b")) {
      if (message.at("status") == "completed") ids.insert(id);
    }
    return ids;
  };
  // The receiver's own history cannot be read while its disk is full: the sender tells.
  ASSERT_TRUE(poll_until([&] { return !completed().empty(); }, 60s)) << a_->transcript(8);
  ASSERT_LT(completed().size(), kTexts) << "the disk took every text";
  {
    // Two rounds of the sender's deliveries start and wait for the receiver's saves.
    HeldDatabase held(data_ / "b" / "skiffdrop.db");
    std::this_thread::sleep_for(2s);
    kill_receiver(false);
  }
  free_space();
  start_receiver_again(false);
  const auto back = Clock::now();

  EXPECT_TRUE(poll_until([&] { return completed().size() == kTexts; }, 30s))
      << kTexts - completed().size() << " texts still pending; connections by state: "
      << testing::PrintToString(connections_to(lab_->host(0), lab_->address(1))) << "\n"
      << a_->transcript(8);
  std::cout << "every text completed on the sender "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back).count()
            << " ms after the receiver started again\n";

  auto list = b_->call("get_chat_history", {{"deviceId", "peer-a"}});
  ASSERT_TRUE(list && list->is_array());
  EXPECT_EQ(list->size(), kTexts) << "one message per text";
  for (const json& message : *list) {
    const std::string id = message.at("message_id");
    ASSERT_TRUE(texts.contains(id)) << id;
    EXPECT_EQ(message.value("file_name", ""), texts.at(id)) << id;
    EXPECT_EQ(message.value("status", ""), "completed") << id;
  }
  // A pooled connection that the receiver closed goes within a second, whether or not another
  // request comes to notice it.
  EXPECT_TRUE(poll_until([&] { return connections_to(lab_->host(0), lab_->address(1)).count("CLOSE-WAIT") == 0; }, 5s))
      << testing::PrintToString(connections_to(lab_->host(0), lab_->address(1)));
}

}  // namespace
}  // namespace skiff::e2e
