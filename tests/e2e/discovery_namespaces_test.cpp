#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include <nlohmann/json.hpp>

#include "netns_lab.h"
#include "support/temp_dir.h"

// Three hosts on one bridge, a discovery peer on each: they find each other, a probe reaches
// a peer, a peer that stops says goodbye, and a peer that is killed fades out after the
// presence window.

namespace skiff::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kIds{"peer-a", "peer-b", "peer-c"};

bool starts_with(const std::string& line, const std::string& prefix) {
  return line.rfind(prefix, 0) == 0;
}

// id -> online, as the peer lists its devices now.
std::optional<std::map<std::string, bool>> listed(PeerProcess& peer) {
  std::size_t from = peer.line_count();
  peer.send("list");
  auto line = peer.wait_line([](const std::string& l) { return starts_with(l, "devices "); }, 30s, from);
  if (!line) return std::nullopt;
  auto json = nlohmann::json::parse(line->substr(8), nullptr, false);
  if (!json.is_array()) return std::nullopt;
  std::map<std::string, bool> out;
  for (const auto& d : json) out[d.at("device_id").get<std::string>()] = d.at("is_online").get<bool>();
  return out;
}

bool lists_online(PeerProcess& peer, const std::string& id) {
  auto devices = listed(peer);
  return devices && devices->contains(id) && devices->at(id);
}

bool lists_offline(PeerProcess& peer, const std::string& id) {
  auto devices = listed(peer);
  return devices && devices->contains(id) && !devices->at(id);
}

// Polls `condition` every 100 ms until it holds or `deadline` passes.
bool poll_until(const std::function<bool()>& condition, Clock::time_point deadline) {
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

std::string transcript(const PeerProcess& peer) {
  std::string out;
  auto lines = peer.lines();
  std::size_t first = lines.size() > 40 ? lines.size() - 40 : 0;
  for (std::size_t i = first; i < lines.size(); ++i) out += "  " + lines[i] + "\n";
  return out;
}

TEST(DiscoveryInNamespaces, PeersFindEachOtherProbeSayGoodbyeAndFadeOut) {
  if (auto reason = netns_unavailable()) GTEST_SKIP() << *reason;
  NetLab lab("skdisc-" + std::to_string(getpid()), 3);
  ASSERT_TRUE(lab.ok()) << lab.error();

  test::TempDir data;
  std::vector<std::unique_ptr<PeerProcess>> peers;
  for (int i = 0; i < 3; ++i) {
    const auto home = data.path() / kIds[i];
    peers.push_back(std::make_unique<PeerProcess>(
        lab.host(i), SKIFF_PEER,
        std::vector<std::string>{"--data-dir", home.string(), "--download-dir", (home / "in").string(), "--id", kIds[i],
                                 "--name", "Host " + std::to_string(i)}));
    ASSERT_TRUE(peers.back()->started());
  }
  for (auto& peer : peers) {
    ASSERT_TRUE(peer->wait_line([](const std::string& l) { return starts_with(l, "Discovery service started"); }, 60s))
        << transcript(*peer);
  }
  auto& a = *peers[0];
  auto& b = *peers[1];
  auto& c = *peers[2];

  // Every peer lists the other two.
  auto started = Clock::now();
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (i == j) continue;
      EXPECT_TRUE(poll_until([&] { return lists_online(*peers[i], kIds[j]); }, started + 60s))
          << kIds[i] << " does not list " << kIds[j] << "\n"
          << transcript(*peers[i]);
    }
  }
  ASSERT_FALSE(HasFailure());

  // A probe of B's health answer finds it reachable and keeps it online.
  std::size_t from = a.line_count();
  a.send("probe peer-b");
  auto probe = a.wait_line([](const std::string& l) { return starts_with(l, "probe peer-b "); }, 30s, from);
  ASSERT_TRUE(probe) << transcript(a);
  EXPECT_EQ(*probe, "probe peer-b reachable peer-b");
  EXPECT_TRUE(a.wait_line([](const std::string& l) { return l == "probe-done peer-b"; }, 30s, from));
  EXPECT_TRUE(lists_online(a, "peer-b"));

  // C stops: its goodbye takes it off the others' lists, long before its presence would fade.
  std::size_t a_events = a.line_count();
  auto stopped = Clock::now();
  c.signal(SIGTERM);
  EXPECT_TRUE(poll_until([&] { return lists_offline(a, "peer-c") && lists_offline(b, "peer-c"); }, stopped + 20s))
      << transcript(a) << transcript(b);
  EXPECT_TRUE(a.wait_line([](const std::string& l) { return l == "event devices-changed null"; }, 20s, a_events));
  auto status = c.wait_exit(30s);
  ASSERT_TRUE(status) << "the stopped peer did not exit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << transcript(c);
  EXPECT_TRUE(c.wait_line([](const std::string& l) { return l == "offline-sent"; }, 10s));

  // B is killed: no goodbye, so A keeps it until the 30 s presence window has passed.
  auto killed = Clock::now();
  b.signal(SIGKILL);
  ASSERT_TRUE(b.wait_exit(30s));
  EXPECT_TRUE(lists_online(a, "peer-b"));
  ASSERT_TRUE(poll_until([&] { return lists_offline(a, "peer-b"); }, killed + 60s)) << transcript(a);
  auto faded_after = Clock::now() - killed;
  EXPECT_GE(faded_after, 27s) << "went offline before the presence window ran out";
  EXPECT_LE(faded_after, 45s) << "kept long after the presence window ran out";
}

}  // namespace
}  // namespace skiff::e2e
