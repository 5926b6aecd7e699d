#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "discovery/discovery_service.h"
#include "json_peer.h"
#include "netns_lab.h"
#include "transfer/control/message_peer.h"
#include "transfer/receive/announcements.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

// Hostile and faulty conditions in the namespace lab, each against test peers in their own
// namespaces: a flood of discovery datagrams from made-up devices and addresses, clients that
// never finish their request heads, a flood of announcements of made-up files, and a receive
// folder that runs out of space in the middle of a file. The peers must stay bounded in memory
// and rows, free what the flood holds, and go on serving real transfers.
//
// SKIFF_FLOOD_LONG=1 runs the long forms (the default live-table cap, a paced flood of about
// 100 s, more announcements) and prints their figures.

namespace skiff::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool long_form() {
  const char* value = std::getenv("SKIFF_FLOOD_LONG");
  return value != nullptr && std::string(value) == "1";
}

// The sanitizers keep freed memory aside for a while (up to 256 MiB), which would hide what a
// flood really costs: the peers started after this keep none.
void measure_memory_as_it_is() {
  const char* given = std::getenv("ASAN_OPTIONS");
  std::string options = given != nullptr ? std::string(given) + ":" : std::string();
  setenv("ASAN_OPTIONS", (options + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);
}

bool starts_with(const std::string& line, const std::string& prefix) {
  return line.rfind(prefix, 0) == 0;
}

bool contains(const std::string& line, const std::string& part) {
  return line.find(part) != std::string::npos;
}

std::string transcript(const PeerProcess& peer, std::size_t last = 40) {
  std::string out;
  auto lines = peer.lines();
  for (std::size_t i = lines.size() > last ? lines.size() - last : 0; i < lines.size(); ++i) {
    out += "  " + lines[i].substr(0, 400) + "\n";
  }
  return out;
}

// A figure of /proc/PID/status in KiB ("VmRSS", "VmHWM"); 0 when it cannot be read.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (starts_with(line, field + ":")) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

bool wait_server(PeerProcess& peer) {
  return peer.wait_line([](const std::string& l) { return contains(l, "HTTP transfer server started"); }, 60s)
      .has_value();
}

// The result line of a flooder that has ended, as key=value pairs after the mode word.
std::map<std::string, std::string> flooder_result(PeerProcess& flooder, std::chrono::seconds limit) {
  std::map<std::string, std::string> result;
  auto code = flooder.wait_exit(limit);
  EXPECT_TRUE(code && WIFEXITED(*code) && WEXITSTATUS(*code) == 0) << transcript(flooder);
  // The line may still be on its way through the pipe when the process has ended.
  auto line = flooder.wait_line([](const std::string& l) { return l.find('=') != std::string::npos; }, 10s);
  EXPECT_TRUE(line) << "the flooder printed no result\n" << transcript(flooder);
  if (!line) return result;
  std::istringstream words(*line);
  std::string word;
  words >> word;
  result["mode"] = word;
  while (words >> word) {
    auto eq = word.find('=');
    if (eq != std::string::npos) result[word.substr(0, eq)] = word.substr(eq + 1);
  }
  // The refusal text may hold blanks: it is the rest of the line.
  auto at = line->find("first_refusal=");
  if (at != std::string::npos) result["first_refusal"] = line->substr(at + 14);
  // So does an answer's body.
  at = line->find(" body=");
  if (at != std::string::npos) result["body"] = line->substr(at + 6);
  return result;
}

std::map<std::string, std::string> run_flooder(const std::string& netns, std::vector<std::string> args,
                                               std::chrono::seconds limit) {
  PeerProcess flooder(netns, SKIFF_FLOODER, std::move(args));
  EXPECT_TRUE(flooder.started());
  return flooder_result(flooder, limit);
}

unsigned long long number(const std::map<std::string, std::string>& result, const std::string& key) {
  auto found = result.find(key);
  return found == result.end() ? 0 : std::strtoull(found->second.c_str(), nullptr, 10);
}

std::vector<std::string> peer_args(const fs::path& home, const std::string& id, std::vector<std::string> more = {}) {
  std::vector<std::string> args{"--data-dir", (home / "data").string(), "--download-dir", (home / "in").string(),
                                "--id",       id,                       "--name",         "Host " + id};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The ids of the devices the peer lists now; none when it did not answer.
std::optional<std::set<std::string>> listed_ids(PeerProcess& peer, bool online_only) {
  std::size_t from = peer.line_count();
  peer.send("list");
  auto line = peer.wait_line([](const std::string& l) { return starts_with(l, "devices "); }, 30s, from);
  if (!line) return std::nullopt;
  auto json = nlohmann::json::parse(line->substr(8), nullptr, false);
  if (!json.is_array()) return std::nullopt;
  std::set<std::string> ids;
  for (const auto& d : json) {
    if (!online_only || d.value("is_online", false)) ids.insert(d.value("device_id", ""));
  }
  return ids;
}

// Whether the peer's device list shows that device online.
bool lists_online(JsonPeer& peer, const std::string& device_id) {
  auto devices = peer.call("get_devices");
  if (!devices || !devices->is_array()) return false;
  for (const auto& device : *devices) {
    if (device.value("device_id", "") == device_id && device.value("is_online", false)) return true;
  }
  return false;
}

// Sends one file from `sender` to `receiver_id` through the window's command and waits until
// the receiver's folder holds it byte for byte.
void send_and_expect(JsonPeer& sender, const std::string& receiver_id, const fs::path& file,
                     const fs::path& receive_dir) {
  std::string error;
  auto answer = sender.call("send_files",
                            {{"deviceId", receiver_id}, {"filePaths", {file.string()}}, {"preparedMessageIds", nullptr}},
                            &error);
  ASSERT_TRUE(answer && answer->is_array() && answer->size() == 1) << error << "\n" << sender.transcript();
  const std::string message_id = answer->at(0).at(0).get<std::string>();
  EXPECT_TRUE(sender.wait_status(message_id, "completed", 60s)) << sender.transcript();
  EXPECT_EQ(test::read_file(receive_dir / file.filename()), test::read_file(file));
}

TEST(FloodsInNamespaces, DiscoveryFloodKeepsTheLiveTableBoundedAndAGenuinePeerWorking) {
  if (auto reason = netns_unavailable()) GTEST_SKIP() << *reason;
  const bool full = long_form();
  // A lowered cap lets a short flood reach it; the long form keeps the real one.
  const std::size_t cap = full ? kMaxLiveDevices : 64;
  NetLab lab("skhard-" + std::to_string(getpid()), 3);
  ASSERT_TRUE(lab.ok()) << lab.error();
  test::TempDir dir("skiff-e2e-flood");
  measure_memory_as_it_is();

  PeerProcess flooded(lab.host(0), SKIFF_PEER,
                      peer_args(dir / "a", "peer-a", {"--max-live-devices", std::to_string(cap)}));
  JsonPeer genuine(lab.host(1), SKIFF_PEER, peer_args(dir / "b", "peer-b"));
  ASSERT_TRUE(wait_server(flooded)) << transcript(flooded);
  ASSERT_TRUE(wait_server(genuine.process())) << genuine.transcript();
  auto lists_genuine = [&] {
    auto ids = listed_ids(flooded, true);
    return ids && ids->contains("peer-b");
  };
  ASSERT_TRUE(poll_until(lists_genuine, 60s)) << transcript(flooded);
  const long rss_before = status_kib(flooded.pid(), "VmRSS");

  // Sources 10.77.0.4 to .254: every address of the lab's subnet that no host holds. Spread over
  // a few seconds (100 s in the long form), so that the loop takes more than the socket's backlog.
  const std::size_t first_line = flooded.line_count();
  auto flood = run_flooder(lab.host(2),
                           {"discovery", lab.address(0), "100000", "4", "254", "7", full ? "1000" : "20000"},
                           full ? 300s : 60s);
  EXPECT_EQ(number(flood, "sent"), 100000u);

  // The socket's backlog drains at the loop's pace; the table stays within its cap throughout.
  std::size_t most_listed = 0;
  auto drained = [&] {
    auto ids = listed_ids(flooded, false);
    if (!ids) return false;
    most_listed = std::max(most_listed, ids->size());
    return ids->contains("peer-b") && lists_genuine();
  };
  EXPECT_TRUE(poll_until(drained, 60s)) << transcript(flooded);
  std::size_t heard = 0;
  auto lines = flooded.lines();
  for (std::size_t i = first_line; i < lines.size(); ++i) heard += starts_with(lines[i], "Discovered device: Flood");
  // The loop takes about 50 announcements a second, so only the lowered cap is reached in CI's
  // time; the long form measures the real one's neighbourhood.
  if (!full) {
    EXPECT_GT(heard, cap) << "the flood never reached the cap";
  }
  EXPECT_LE(most_listed, cap);

  const long peak = status_kib(flooded.pid(), "VmHWM");
  std::cout << "discovery flood: sent " << number(flood, "sent") << " in " << number(flood, "ms") << " ms, "
            << heard << " announcements processed, at most " << most_listed << " listed (cap " << cap
            << "), VmRSS before " << rss_before << " KiB, VmHWM after " << peak << " KiB\n";
  // Generous for the sanitizers' own overhead; an unbounded table of this flood would pass it.
  EXPECT_LT(peak - rss_before, 96 * 1024);

  const fs::path file = dir / "after-the-flood.bin";
  test::write_file(file, test::pattern(3'000'000, 11));
  send_and_expect(genuine, "peer-a", file, dir / "a" / "in");
}

TEST(FloodsInNamespaces, SlowHeadClientsAreCutOffAndRealTransfersGoOn) {
  if (auto reason = netns_unavailable()) GTEST_SKIP() << *reason;
  NetLab lab("skhard-" + std::to_string(getpid()), 2);
  ASSERT_TRUE(lab.ok()) << lab.error();
  test::TempDir dir("skiff-e2e-slow");
  PeerProcess receiver(lab.host(0), SKIFF_PEER, peer_args(dir / "a", "peer-a", {"--no-discovery"}));
  ASSERT_TRUE(wait_server(receiver)) << transcript(receiver);

  // 64 connections of one host, each stuck in a header line: the host's share (a quarter of
  // them) is read at a time, each cut off 10 s after its request line was read, the rest
  // waiting unread meanwhile.
  auto slow = run_flooder(lab.host(1), {"slow-heads", lab.address(0), "7891", "64", "70"}, 90s);
  EXPECT_EQ(number(slow, "opened"), 64u);
  EXPECT_EQ(number(slow, "closed"), 64u) << "the server kept a head that never ends";
  EXPECT_EQ(number(slow, "answered"), 0u);
  std::cout << "slow heads: " << number(slow, "closed") << " of " << number(slow, "opened")
            << " closed by the server between " << number(slow, "first_ms") << " and " << number(slow, "last_ms")
            << " ms after their request lines\n";

  const fs::path file = dir / "after-the-slow-heads.bin";
  test::write_file(file, test::pattern(2'500'000, 5));
  PeerProcess sender(lab.host(1), SKIFF_PEER,
                     peer_args(dir / "b", "peer-b",
                               {"--no-discovery", "--send-to", lab.address(0) + ":7891", file.string()}));
  auto code = sender.wait_exit(90s);
  ASSERT_TRUE(code) << transcript(sender);
  EXPECT_TRUE(WIFEXITED(*code) && WEXITSTATUS(*code) == 0) << transcript(sender);
  EXPECT_EQ(test::read_file(dir / "a" / "in" / file.filename()), test::read_file(file));
}

// 64 connections from one host that send a blank line every 5 s and nothing else: they take
// no more than their host's share of the server, and not for longer than the first request
// line's time-out; meanwhile a peer on another host delivers a text and a file.
TEST(FloodsInNamespaces, IdleConnectionsOfOneHostLeaveRoomForEveryOtherPeer) {
  if (auto reason = netns_unavailable()) GTEST_SKIP() << *reason;
  NetLab lab("skhard-" + std::to_string(getpid()), 3);
  ASSERT_TRUE(lab.ok()) << lab.error();
  test::TempDir dir("skiff-e2e-idle");
  PeerProcess receiver(lab.host(0), SKIFF_PEER, peer_args(dir / "a", "peer-a", {"--no-discovery"}));
  ASSERT_TRUE(wait_server(receiver)) << transcript(receiver);

  PeerProcess flood(lab.host(2), SKIFF_FLOODER, {"blank-lines", lab.address(0), "7891", "64", "80"});
  ASSERT_TRUE(flood.started());
  const std::string from_flood = "Transfer connection from " + lab.address(2) + ":";
  auto flood_connected = [&] {
    std::size_t seen = 0;
    for (const auto& line : receiver.lines()) seen += starts_with(line, from_flood);
    return seen >= 64;
  };
  ASSERT_TRUE(poll_until(flood_connected, 20s)) << transcript(receiver);

  const fs::path file = dir / "past-the-idle-host.bin";
  test::write_file(file, test::pattern(2'500'000, 17));
  PeerProcess sender(lab.host(1), SKIFF_PEER,
                     peer_args(dir / "b", "peer-b",
                               {"--no-discovery", "--send-to", lab.address(0) + ":7891", file.string(), "--text-to",
                                lab.address(0) + ":7891", "past the idle host"}));
  auto code = sender.wait_exit(50s);
  ASSERT_TRUE(code) << transcript(sender);
  EXPECT_TRUE(WIFEXITED(*code) && WEXITSTATUS(*code) == 0) << transcript(sender);
  EXPECT_EQ(test::read_file(dir / "a" / "in" / file.filename()), test::read_file(file));
  EXPECT_FALSE(flood.wait_exit(0s)) << "the genuine peer was served while the idle host held its connections";

  auto result = flooder_result(flood, 120s);
  std::cout << "idle host: " << number(result, "closed") << " of " << number(result, "opened")
            << " connections closed by the server between " << number(result, "first_ms") << " and "
            << number(result, "last_ms") << " ms\n";
  EXPECT_EQ(number(result, "opened"), 64u);
  EXPECT_EQ(number(result, "answered"), 0u);
  // Blank lines never restart the first line's wait: every connection is gone once it passed.
  EXPECT_EQ(number(result, "closed"), 64u) << "blank lines kept a connection past the request line's time-out";
  EXPECT_LT(number(result, "last_ms"), 75'000u);
}

// The message's status in the peer's conversation with `device_id`; empty when it is not there.
std::string status_in(JsonPeer& peer, const std::string& device_id, const std::string& message_id) {
  auto list = peer.call("get_chat_history", {{"deviceId", device_id}});
  if (!list || !list->is_array()) return "";
  for (const auto& message : *list) {
    if (message.value("message_id", "") == message_id) return message.value("status", "");
  }
  return "";
}

bool reaches_status(JsonPeer& peer, const std::string& device_id, const std::string& message_id,
                    const std::string& status, std::chrono::seconds limit = 30s) {
  return poll_until([&] { return status_in(peer, device_id, message_id) == status; }, limit);
}

// A third host on the same network knows the id of a transfer between two others (ids are no
// secret there). Its pause, cancel and failure reports, to either side and in the peers' own
// words, are refused and change nothing; the peers' own controls go on working, also after the
// sender has moved to another address.
TEST(StrangerInNamespaces, AThirdHostCannotPauseCancelOrFailATransferOfTwoOthers) {
  if (auto reason = netns_unavailable()) GTEST_SKIP() << *reason;
  NetLab lab("skhard-" + std::to_string(getpid()), 3);
  ASSERT_TRUE(lab.ok()) << lab.error();
  test::TempDir dir("skiff-e2e-stranger");
  JsonPeer receiver(lab.host(0), SKIFF_PEER, peer_args(dir / "a", "peer-a"));
  JsonPeer sender(lab.host(1), SKIFF_PEER, peer_args(dir / "b", "peer-b"));
  ASSERT_TRUE(wait_server(receiver.process())) << receiver.transcript();
  ASSERT_TRUE(wait_server(sender.process())) << sender.transcript();
  ASSERT_TRUE(poll_until([&] { return lists_online(sender, "peer-a"); }, 20s)) << sender.transcript();
  ASSERT_TRUE(poll_until([&] { return lists_online(receiver, "peer-b"); }, 20s)) << receiver.transcript();

  auto settings = sender.call("get_settings");
  ASSERT_TRUE(settings);
  auto limit_uploads = [&](int mib_per_second) {
    (*settings)["speed_limit"] = mib_per_second;
    std::string failure;
    EXPECT_EQ(sender.call("update_settings", {{"settings", *settings}}, &failure), nlohmann::json(nullptr)) << failure;
  };
  auto send_slowly = [&](const std::string& name, unsigned seed) -> std::string {
    limit_uploads(1);
    test::write_file(dir / name, test::pattern(30'000'000, seed));
    std::string failure;
    auto sent = sender.call(
        "send_files", {{"deviceId", "peer-a"}, {"filePaths", nlohmann::json::array({(dir / name).string()})}}, &failure);
    if (!sent || sent->size() != 1) {
      ADD_FAILURE() << "send_files: " << failure;
      return "";
    }
    const std::string id = (*sent)[0][0];
    EXPECT_TRUE(reaches_status(receiver, "peer-b", id, "transferring")) << receiver.transcript();
    return id;
  };
  auto act = [&](JsonPeer& actor, const char* command, const std::string& id) {
    std::string failure;
    EXPECT_EQ(actor.call(command, {{"messageId", id}}, &failure), nlohmann::json(nullptr)) << command << ": " << failure;
  };
  auto completes = [&](const std::string& id, const std::string& name, unsigned seed) {
    EXPECT_TRUE(reaches_status(sender, "peer-a", id, "completed", 90s)) << sender.transcript();
    EXPECT_TRUE(reaches_status(receiver, "peer-b", id, "completed", 30s)) << receiver.transcript();
    EXPECT_EQ(test::read_file(dir / "a" / "in" / name), test::pattern(30'000'000, seed));
  };

  const std::string id = send_slowly("watched.bin", 41);
  ASSERT_FALSE(id.empty());
  const std::string sender_ip = lab.address(1);
  const std::string receiver_ip = lab.address(0);
  auto control = [&](const char* action) {
    return nlohmann::json{{"message_id", id}, {"action", action}}.dump();
  };
  auto status = [&](const char* word) {
    return nlohmann::json{{"message_id", id}, {"status", word}, {"progress", 5.0}, {"speed", nullptr},
                          {"error", "stopped by a stranger"}}
        .dump();
  };
  struct Attempt {
    std::string target;
    const char* path;
    const char* device;  // "-": no X-Device-Id
    std::string body;
  };
  const std::vector<Attempt> attempts = {
      {receiver_ip, "/transfer-control", "-", control("cancel")},
      {sender_ip, "/transfer-control", "-", control("pause")},
      {sender_ip, "/transfer-control", "-", control("cancel")},
      {receiver_ip, "/transfer-status", "peer-b", status("canceled")},
      {receiver_ip, "/transfer-status", "-", status("failed")},
      {sender_ip, "/transfer-status", "peer-a", status("paused")},
      {sender_ip, "/transfer-status", "peer-a", status("failed")},
  };
  for (const Attempt& attempt : attempts) {
    SCOPED_TRACE(attempt.target + attempt.path + " " + attempt.body);
    auto answer = run_flooder(lab.host(2),
                              {"request", attempt.target, "7891", attempt.path, attempt.device, attempt.body}, 30s);
    EXPECT_EQ(number(answer, "status"), 403u) << "no answer: " << answer["failure"] << "\n" << receiver.transcript()
                                              << sender.transcript();
    EXPECT_EQ(answer["body"], kNotTheTransferPeer);
  }
  EXPECT_EQ(status_in(sender, "peer-a", id), "transferring") << sender.transcript();
  EXPECT_EQ(status_in(receiver, "peer-b", id), "transferring") << receiver.transcript();

  // The peers themselves, from either side.
  act(receiver, "pause_transfer", id);
  EXPECT_TRUE(reaches_status(sender, "peer-a", id, "paused")) << sender.transcript();
  act(sender, "resume_transfer", id);
  EXPECT_TRUE(reaches_status(receiver, "peer-b", id, "transferring")) << receiver.transcript();
  act(sender, "cancel_transfer", id);
  EXPECT_TRUE(reaches_status(receiver, "peer-b", id, "canceled")) << receiver.transcript();
  limit_uploads(0);
  act(receiver, "retry_transfer", id);
  completes(id, "watched.bin", 41);

  // The sender moves to another address while its next file is paused; the receiver hears it
  // there and obeys it, and a retry from the sender completes the file.
  const std::string moved = send_slowly("moved.bin", 43);
  ASSERT_FALSE(moved.empty());
  act(receiver, "pause_transfer", moved);
  EXPECT_TRUE(reaches_status(sender, "peer-a", moved, "paused")) << sender.transcript();
  const std::string new_ip = "10.77.0.12";
  const std::string ip = "ip -n " + lab.host(1);
  ASSERT_EQ(std::system((ip + " addr del " + sender_ip + "/24 dev eth0 && " + ip + " addr add " + new_ip +
                         "/24 dev eth0 && " + ip + " route replace default dev eth0")
                            .c_str()),
            0);
  ASSERT_TRUE(poll_until([&] {
    auto devices = receiver.call("get_devices");
    if (!devices) return false;
    for (const auto& device : *devices) {
      if (device.value("device_id", "") == "peer-b" && device.value("ip", "") == new_ip) return true;
    }
    return false;
  }, 20s)) << receiver.transcript();
  limit_uploads(0);
  act(sender, "retry_transfer", moved);
  completes(moved, "moved.bin", 43);
}

long long count_rows(const fs::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  long long count = -1;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      count = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return count;
}

TEST(FloodsInNamespaces, AnnouncementsOfInventedFilesAreBoundedPerSender) {
  if (auto reason = netns_unavailable()) GTEST_SKIP() << *reason;
  NetLab lab("skhard-" + std::to_string(getpid()), 2);
  ASSERT_TRUE(lab.ok()) << lab.error();
  test::TempDir dir("skiff-e2e-announce");
  measure_memory_as_it_is();
  PeerProcess receiver(lab.host(0), SKIFF_PEER, peer_args(dir / "a", "peer-a", {"--no-discovery"}));
  ASSERT_TRUE(wait_server(receiver)) << transcript(receiver);
  const long rss_before = status_kib(receiver.pid(), "VmRSS");

  const unsigned long long count = long_form() ? 10'000 : 2'000;
  auto flood =
      run_flooder(lab.host(1), {"announce", lab.address(0), "7891", std::to_string(count), "flood-sender"}, 300s);
  const long peak = status_kib(receiver.pid(), "VmHWM");
  receiver.signal(SIGTERM);
  ASSERT_TRUE(receiver.wait_exit(20s));
  const fs::path database = dir / "a" / "data" / kDatabaseFileName;
  const long long rows = count_rows(database, "SELECT COUNT(*) FROM chat_messages WHERE device_id = 'flood-sender'");
  std::cout << "announcements: " << number(flood, "ok") << " accepted, " << number(flood, "refused")
            << " refused in " << number(flood, "ms") << " ms; " << rows << " rows; VmRSS before " << rss_before
            << " KiB, VmHWM " << peak << " KiB; first refusal: " << flood["first_refusal"] << "\n";
  EXPECT_EQ(number(flood, "lost"), 0u);
  EXPECT_EQ(number(flood, "ok"), kMaxPendingAnnouncedFiles);
  EXPECT_EQ(number(flood, "refused"), count - kMaxPendingAnnouncedFiles);
  EXPECT_EQ(flood["first_refusal"], std::string("500 ") + kTooManyPendingAnnouncedFiles);
  EXPECT_EQ(rows, static_cast<long long>(kMaxPendingAnnouncedFiles));
  EXPECT_LT(peak - rss_before, 64 * 1024);
}

// The sender id is a body field: one host that names a new one for every announcement is held
// to the same bound by its address, with the same refusal, while another host's file arrives.
TEST(FloodsInNamespaces, AnnouncementsUnderEverNewSenderIdsAreBoundedPerAddress) {
  if (auto reason = netns_unavailable()) GTEST_SKIP() << *reason;
  NetLab lab("skhard-" + std::to_string(getpid()), 3);
  ASSERT_TRUE(lab.ok()) << lab.error();
  test::TempDir dir("skiff-e2e-announce-ids");
  JsonPeer receiver(lab.host(0), SKIFF_PEER, peer_args(dir / "a", "peer-a"));
  JsonPeer genuine(lab.host(1), SKIFF_PEER, peer_args(dir / "b", "peer-b"));
  ASSERT_TRUE(wait_server(receiver.process())) << receiver.transcript();
  ASSERT_TRUE(wait_server(genuine.process())) << genuine.transcript();

  const unsigned long long count = kMaxPendingAnnouncedFilesPerAddress + 600;
  auto flood = run_flooder(lab.host(2), {"announce-ids", lab.address(0), "7891", std::to_string(count), "made-up"},
                           300s);
  std::cout << "announcements under new ids: " << number(flood, "ok") << " accepted, " << number(flood, "refused")
            << " refused in " << number(flood, "ms") << " ms; first refusal: " << flood["first_refusal"] << "\n";
  EXPECT_EQ(number(flood, "lost"), 0u);
  EXPECT_EQ(number(flood, "ok"), kMaxPendingAnnouncedFilesPerAddress);
  EXPECT_EQ(number(flood, "refused"), count - kMaxPendingAnnouncedFilesPerAddress);
  EXPECT_EQ(flood["first_refusal"], std::string("500 ") + kTooManyPendingAnnouncedFiles);

  const fs::path file = dir / "beside-the-flood.bin";
  test::write_file(file, test::pattern(1'500'000, 23));
  ASSERT_TRUE(poll_until([&] { return lists_online(genuine, "peer-a"); }, 20s)) << genuine.transcript();
  send_and_expect(genuine, "peer-a", file, dir / "a" / "in");

  receiver.process().signal(SIGTERM);
  ASSERT_TRUE(receiver.process().wait_exit(20s));
  const long long rows = count_rows(dir / "a" / "data" / kDatabaseFileName,
                                    "SELECT COUNT(*) FROM chat_messages WHERE device_id LIKE 'made-up-%'");
  EXPECT_EQ(rows, static_cast<long long>(kMaxPendingAnnouncedFilesPerAddress));
}

TEST(FullDiskInNamespaces, AFileLargerThanTheSpaceFailsCleanlyAndARetryCompletesIt) {
  if (auto reason = netns_unavailable()) GTEST_SKIP() << *reason;
  NetLab lab("skhard-" + std::to_string(getpid()), 2);
  ASSERT_TRUE(lab.ok()) << lab.error();
  test::TempDir dir("skiff-e2e-full");
  const fs::path receive_dir = dir / "a" / "in";
  SmallDisk disk(receive_dir, "8m", "skhard-" + std::to_string(getpid()) + "-full-disk");
  ASSERT_TRUE(disk.ok()) << "cannot mount a tmpfs";

  JsonPeer receiver(lab.host(0), SKIFF_PEER, peer_args(dir / "a", "peer-a"));
  JsonPeer sender(lab.host(1), SKIFF_PEER, peer_args(dir / "b", "peer-b"));
  ASSERT_TRUE(wait_server(receiver.process())) << receiver.transcript();
  ASSERT_TRUE(wait_server(sender.process())) << sender.transcript();

  const fs::path file = dir / "larger-than-the-disk.bin";
  test::write_file(file, test::pattern(20'000'000, 3));
  std::optional<nlohmann::json> answer;
  std::string error;
  ASSERT_TRUE(poll_until([&] {
    answer = sender.call("send_files",
                         {{"deviceId", "peer-a"}, {"filePaths", {file.string()}}, {"preparedMessageIds", nullptr}},
                         &error);
    return answer.has_value();
  }, 60s)) << error;
  const std::string message_id = answer->at(0).at(0).get<std::string>();

  // Both sides end failed, with the system's own words for a full disk.
  auto failed = sender.wait_status(message_id, "failed", 90s);
  ASSERT_TRUE(failed) << sender.transcript();
  const std::string sender_error = failed->value("error", "");
  EXPECT_TRUE(contains(sender_error, "No space left on device")) << sender_error;
  std::cout << "full disk: both sides failed with \"" << sender_error << "\"\n";
  auto told = receiver.wait_status(message_id, "failed", 60s);
  ASSERT_TRUE(told) << receiver.transcript();
  EXPECT_EQ(told->value("error", ""), sender_error);

  // Nothing is published; the partial file and its bitmap stay for the retry.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(receive_dir)) names.insert(entry.path().filename().string());
  std::size_t parts = 0;
  for (const auto& name : names) {
    const bool side = name.ends_with(".part") || name.ends_with(".chunks.bin");
    EXPECT_TRUE(side) << "published or stray: " << name;
    parts += name.ends_with(".part");
  }
  EXPECT_EQ(parts, 1u);
  EXPECT_EQ(names.size(), 2u);

  ASSERT_TRUE(disk.grow("64m"));
  const std::size_t from = sender.process().line_count();
  ASSERT_EQ(sender.call("retry_transfer", {{"messageId", message_id}}, &error), nlohmann::json(nullptr)) << error;
  EXPECT_TRUE(sender.wait_status(message_id, "completed", 90s, from)) << sender.transcript();
  EXPECT_EQ(test::read_file(receive_dir / file.filename()), test::read_file(file));
  names.clear();
  for (const auto& entry : fs::directory_iterator(receive_dir)) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{file.filename().string()});
}

}  // namespace
}  // namespace skiff::e2e
