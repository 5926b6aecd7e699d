/*
 * Runs the peer program as a child process and talks to it with curl over loopback, judging it by
 * its answers and printed lines. The start line has to be awaited before the first request, and
 * the peer is terminated last.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/local_peer.h"
#include "support/raw_tcp_client.h"
#include "support/temp_dir.h"

namespace skiff {
namespace {

using namespace std::chrono_literals;

// Returns what the command wrote to standard output, or an empty string if no pipe could be
// opened. The shell parses the command, so arguments with spaces need quotes.
std::string run_command(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

TEST(TestPeer, ServesHealthReceivesATextFromCurlAndStopsOnSigterm) {
  test::TempDir dir("skiff-peer");
  std::uint16_t port = test::free_loopback_port();
  test::LocalPeer peer(SKIFF_PEER, dir / "data", dir / "downloads", port,
                       "Peer One");
  ASSERT_TRUE(peer.started());
  ASSERT_TRUE(peer.wait_for_line("HTTP transfer server started on port " + std::to_string(port))) << peer.output();
  EXPECT_NE(peer.output().find("Transfer server started on port " + std::to_string(port)), std::string::npos);

  std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::string health = run_command("curl -s --max-time 10 " + base + "/health");
  EXPECT_NE(health.find("\"device_name\":\"Peer One\""), std::string::npos) << health;
  EXPECT_NE(health.find("\"port\":" + std::to_string(port)), std::string::npos) << health;

  std::string answer = run_command(
      "curl -s --max-time 10 -X POST -H 'X-Device-Id: curl-peer' -H 'X-Message-Id: m-1' "
      "--data-binary 'hello from curl' " +
      base + "/text");
  EXPECT_EQ(answer, "ok");
  ASSERT_TRUE(peer.wait_for_line("event chat-message-updated {\"message_id\":\"m-1\",\"device_id\":\"curl-peer\""))
      << peer.output();
  // A text message carries its text in file_name.
  EXPECT_NE(peer.output().find("\"file_name\":\"hello from curl\""), std::string::npos);
  EXPECT_NE(peer.output().find("event devices-changed null"), std::string::npos);

  // Zero means that the peer ended normally after the request to stop.
  EXPECT_EQ(peer.terminate(), 0);
}

}  // namespace
}  // namespace skiff
