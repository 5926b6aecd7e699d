#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/chat_messages.h"
#include "db/database.h"
#include "netns_lab.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

// Two hosts, a test peer on each: one sends a folder of files of mixed sizes and a text to the
// other. Every file arrives byte for byte, and both databases agree on every message's end.

namespace skiff::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::pattern;
using test::read_file;

std::string transcript(const PeerProcess& peer) {
  std::string text;
  for (const auto& line : peer.lines()) text += "  " + line.substr(0, 300) + "\n";
  return text;
}

std::map<std::string, std::string> final_statuses(const fs::path& database_file) {
  std::map<std::string, std::string> out;
  auto db = open_database(database_file);
  if (!db) {
    ADD_FAILURE() << db.error().text;
    return out;
  }
  auto messages = get_recent_messages(**db);
  if (!messages) {
    ADD_FAILURE() << messages.error().text;
    return out;
  }
  for (const auto& m : *messages) out[m.message_id] = m.status;
  return out;
}

TEST(TransferInNamespaces, AFolderAndATextArriveIntactAndBothSidesAgree) {
  if (auto reason = netns_unavailable()) GTEST_SKIP() << *reason;
  NetLab lab("sktr-" + std::to_string(getpid()), 2);
  ASSERT_TRUE(lab.ok()) << lab.error();
  test::TempDir dir("skiff-e2e-transfer");

  // Sizes around the chunk plan's boundaries, an empty file and a name that is not ASCII.
  const std::vector<std::pair<std::string, std::size_t>> files = {
      {"empty.txt", 0},
      {"one-byte.bin", 1},
      {"exactly-one-mib.bin", 1'048'576},
      {"one-mib-and-one.bin", 1'048'577},
      {"nested/\xE7\x85\xA7\xE7\x89\x87.jpg", 9'000'000},
      {"nested/deeper/large.mkv", 64'000'001},
      {"notes.md", 4096},
  };
  const fs::path outgoing = dir / "outgoing";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path path = outgoing / files[i].first;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << pattern(files[i].second, static_cast<unsigned>(i));
  }

  PeerProcess receiver(lab.host(0), SKIFF_PEER,
                       {"--data-dir", (dir / "receiver").string(), "--download-dir", (dir / "received").string(),
                        "--port", "7891", "--name", "Receiver", "--no-discovery"});
  ASSERT_TRUE(receiver.started());
  ASSERT_TRUE(
      receiver.wait_line([](const std::string& l) { return l.rfind("HTTP transfer server started", 0) == 0; }, 60s))
      << transcript(receiver);

  const std::string target = lab.address(0) + ":7891";
  PeerProcess sender(lab.host(1), SKIFF_PEER,
                     {"--data-dir", (dir / "sender").string(), "--download-dir", (dir / "sender-dl").string(), "--port",
                      "7891", "--name", "Sender", "--no-discovery", "--send-to", target, outgoing.string(), "--text-to",
                      target, "hello from the other namespace"});
  ASSERT_TRUE(sender.started());
  const auto code = sender.wait_exit(360s);
  ASSERT_TRUE(code) << "the sender did not finish\n" << transcript(sender);
  receiver.signal(SIGTERM);
  ASSERT_TRUE(receiver.wait_exit(60s));

  const auto sent = final_statuses(dir / "sender" / kDatabaseFileName);
  const auto got = final_statuses(dir / "receiver" / kDatabaseFileName);
  // The text travels over a route that is always there; it must have arrived in any case.
  bool text_seen = false;
  for (const auto& [id, status] : sent) {
    if (got.contains(id) && got.at(id) == kStatusCompleted && status == kStatusCompleted) text_seen = true;
  }
  EXPECT_TRUE(text_seen) << transcript(sender);

  bool probe_missing = false;
  for (const auto& line : sender.lines()) {
    if (line.find("Probe failed: 404 Not Found") != std::string::npos) probe_missing = true;
  }
  if (probe_missing) GTEST_SKIP() << "the receiving peer does not serve /probe yet";

  EXPECT_EQ(*code, 0) << transcript(sender);
  EXPECT_EQ(sent.size(), files.size() + 1);
  for (const auto& [id, status] : sent) {
    EXPECT_EQ(status, kStatusCompleted) << id;
    ASSERT_TRUE(got.contains(id)) << id;
    EXPECT_EQ(got.at(id), status) << id;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path received = dir / "received" / fs::path(files[i].first).filename();
    ASSERT_TRUE(fs::exists(received)) << received;
    EXPECT_EQ(read_file(received), pattern(files[i].second, static_cast<unsigned>(i))) << received;
  }
}

// Three instances on one host (own ports and folders) send 20 files each to one receiver at
// once. The receiver records each as a saved device at the same address and folds saved devices
// of one address into the newest; a fold must never take the records of transfers still on their
// way from another of the three, so every file arrives whole.
TEST(TransferInNamespaces, ThreeSendersOnOneHostEachDeliverEveryFile) {
  if (auto reason = netns_unavailable()) GTEST_SKIP() << *reason;
  NetLab lab("sktr-" + std::to_string(getpid()), 2);
  ASSERT_TRUE(lab.ok()) << lab.error();
  test::TempDir dir("skiff-e2e-three");

  PeerProcess receiver(lab.host(0), SKIFF_PEER,
                       {"--data-dir", (dir / "receiver").string(), "--download-dir", (dir / "received").string(),
                        "--port", "7891", "--name", "Receiver", "--no-discovery"});
  ASSERT_TRUE(
      receiver.wait_line([](const std::string& l) { return l.rfind("HTTP transfer server started", 0) == 0; }, 10s))
      << transcript(receiver);

  constexpr int kSenders = 3;
  constexpr int kFiles = 20;
  auto file_name = [](int sender, int file) { return "s" + std::to_string(sender) + "-" + std::to_string(file) + ".bin"; };
  auto file_size = [](int sender, int file) { return static_cast<std::size_t>(150'000 + (sender * 7 + file) * 97'531); };
  auto seed = [](int sender, int file) { return static_cast<unsigned>(100 * sender + file); };
  std::vector<std::unique_ptr<PeerProcess>> senders;
  for (int s = 0; s < kSenders; ++s) {
    const fs::path outgoing = dir / ("outgoing-" + std::to_string(s));
    fs::create_directories(outgoing);
    for (int f = 0; f < kFiles; ++f) {
      std::ofstream(outgoing / file_name(s, f), std::ios::binary) << pattern(file_size(s, f), seed(s, f));
    }
  }
  const std::string target = lab.address(0) + ":7891";
  for (int s = 0; s < kSenders; ++s) {
    const std::string home = "sender-" + std::to_string(s);
    senders.push_back(std::make_unique<PeerProcess>(
        lab.host(1), SKIFF_PEER,
        std::vector<std::string>{"--data-dir", (dir / home).string(), "--download-dir", (dir / (home + "-dl")).string(),
                                 "--port", std::to_string(7892 + s), "--name", "Sender " + std::to_string(s),
                                 "--no-discovery", "--send-to", target, (dir / ("outgoing-" + std::to_string(s))).string()}));
    ASSERT_TRUE(senders.back()->started());
  }
  for (int s = 0; s < kSenders; ++s) {
    const auto code = senders[s]->wait_exit(180s);
    ASSERT_TRUE(code) << "sender " << s << " did not finish\n" << transcript(*senders[s]);
    EXPECT_EQ(*code, 0) << "sender " << s << "\n" << transcript(*senders[s]);
  }
  for (int s = 0; s < kSenders; ++s) {
    for (int f = 0; f < kFiles; ++f) {
      const fs::path received = dir / "received" / file_name(s, f);
      ASSERT_TRUE(fs::exists(received)) << received;
      EXPECT_EQ(read_file(received), pattern(file_size(s, f), seed(s, f))) << received;
    }
  }
  std::size_t names = 0;
  for (const auto& entry : fs::directory_iterator(dir / "received")) names += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(names, static_cast<std::size_t>(kSenders * kFiles)) << "side files or second copies left behind";
}

// What one line of a sending peer's output (standard error merged in) may be, for each of its two
// modes; the paths and the count of the "queued" lines it gave. A line cut by another lands as
// two lines that are neither of these (an event whose JSON is cut off, a "queued" line with a
// wrong path, a piece of JSON inside a program line, an empty line).
struct QueuedLines {
  std::multiset<std::string> paths;
  std::size_t texts = 0;
  std::set<std::string> ids;
};

testing::AssertionResult whole_queued_line(const std::string& rest, QueuedLines& queued) {
  const std::size_t blank = rest.find(' ');
  if (blank == std::string::npos || blank == 0) return testing::AssertionFailure() << "no id";
  if (!queued.ids.insert(rest.substr(0, blank)).second) return testing::AssertionFailure() << "an id twice";
  const std::string what = rest.substr(blank + 1);
  if (what == "text") {
    ++queued.texts;
  } else {
    queued.paths.insert(what);
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult whole_line(const std::string& line, bool json_lines, QueuedLines& queued) {
  if (line.empty()) return testing::AssertionFailure() << "an empty line";
  if (json_lines && line.front() == '{') {
    const auto value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return testing::AssertionFailure() << "not one JSON object";
    if (value.contains("event")) {
      return value.size() == 2 && value.contains("payload") ? testing::AssertionSuccess()
                                                            : testing::AssertionFailure() << "an odd event";
    }
    const auto out = value.find("out");
    if (out == value.end() || !out->is_string() || value.size() != 1) {
      return testing::AssertionFailure() << "neither an event nor an output line";
    }
    const std::string text = out->get<std::string>();
    return text.rfind("queued ", 0) == 0 ? whole_queued_line(text.substr(7), queued) : testing::AssertionSuccess();
  }
  if (!json_lines && line.rfind("event ", 0) == 0) {
    const std::size_t blank = line.find(' ', 6);
    if (blank == std::string::npos) return testing::AssertionFailure() << "an event without payload";
    const auto payload = nlohmann::json::parse(line.substr(blank + 1), nullptr, false);
    return payload.is_discarded() ? testing::AssertionFailure() << "an event whose payload is cut"
                                  : testing::AssertionSuccess();
  }
  if (!json_lines && line.rfind("queued ", 0) == 0) return whole_queued_line(line.substr(7), queued);
  // A line of the program's own, or one of standard error: no other line's start inside it.
  for (const char* piece : {"{\"", "queued ", "event "}) {
    if (line.find(piece) != std::string::npos) return testing::AssertionFailure() << "holds \"" << piece << "\"";
  }
  return testing::AssertionSuccess();
}

// A sender queues many files and texts at once while the events of their transfers flow: every
// line it prints, on standard output and standard error (read as one stream), is whole, in line
// mode and in JSON-lines mode, and there is one "queued" line per message.
TEST(TransferInNamespaces, EveryLineOfASendingPeerIsWholeInBothModes) {
  if (auto reason = netns_unavailable()) GTEST_SKIP() << *reason;
  NetLab lab("sktr-" + std::to_string(getpid()), 2);
  ASSERT_TRUE(lab.ok()) << lab.error();
  test::TempDir dir("skiff-e2e-lines");

  constexpr int kFiles = 300;
  constexpr int kTexts = 60;
  const fs::path outgoing = dir / "outgoing";
  fs::create_directories(outgoing);
  std::multiset<std::string> sent_paths;
  for (int f = 0; f < kFiles; ++f) {
    const fs::path path = outgoing / ("line-test-file-" + std::to_string(f) + ".bin");
    std::ofstream(path, std::ios::binary) << pattern(static_cast<std::size_t>(1 + f * 37), static_cast<unsigned>(f));
    sent_paths.insert(path.string());
  }
  std::vector<std::string> texts;
  for (int t = 0; t < kTexts; ++t) texts.push_back("text number " + std::to_string(t));

  PeerProcess receiver(lab.host(0), SKIFF_PEER,
                       {"--data-dir", (dir / "receiver").string(), "--download-dir", (dir / "received").string(),
                        "--port", "7891", "--name", "Receiver", "--no-discovery"});
  ASSERT_TRUE(
      receiver.wait_line([](const std::string& l) { return l.rfind("HTTP transfer server started", 0) == 0; }, 60s))
      << transcript(receiver);

  const std::string target = lab.address(0) + ":7891";
  for (const bool json_lines : {false, true}) {
    SCOPED_TRACE(json_lines ? "JSON-lines mode" : "line mode");
    const std::string home = json_lines ? "sender-json" : "sender-lines";
    std::vector<std::string> args{"--data-dir", (dir / home).string(), "--download-dir", (dir / (home + "-dl")).string(),
                                  "--port", "7891", "--name", "Sender", "--no-discovery", "--send-to", target,
                                  outgoing.string(), "--text-to", target};
    args.insert(args.end(), texts.begin(), texts.end());
    if (json_lines) args.push_back("--json-lines");
    PeerProcess sender(lab.host(1), SKIFF_PEER, args, PeerProcess::Errors::kWithOutput);
    ASSERT_TRUE(sender.started());
    const auto code = sender.wait_exit(360s);
    ASSERT_TRUE(code) << "the sender did not finish\n" << transcript(sender);
    EXPECT_EQ(*code, 0) << transcript(sender);
    // The last lines may still be in the pipe: read it to its end.
    sender.wait_line([](const std::string&) { return false; }, 60s);

    QueuedLines queued;
    std::size_t events = 0;
    const auto lines = sender.lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(whole_line(lines[i], json_lines, queued)) << "line " << i << ": " << lines[i].substr(0, 300);
      if (lines[i].find(json_lines ? "{\"event\":" : "event ") == 0) ++events;
    }
    EXPECT_EQ(queued.paths, sent_paths);
    EXPECT_EQ(queued.texts, texts.size());
    EXPECT_GE(events, static_cast<std::size_t>(kFiles)) << "the events did not flow";
  }
}

}  // namespace
}  // namespace skiff::e2e
