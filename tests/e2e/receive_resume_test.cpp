// A file of several chunks is uploaded to the test peer by a client that speaks only raw HTTP
// built from the wire format. The peer is killed with SIGKILL half way through, in the middle
// of a chunk, and started again on the same folders: its chunks are refused until the sender's
// retry is pushed, then a probe answers the chunks held, only the missing ones are uploaded, and
// the published file is byte-identical.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/local_peer.h"
#include "support/raw_tcp_client.h"
#include "support/receive_requests.h"
#include "support/temp_dir.h"

namespace skiff {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

test::RawResponse post_raw(std::uint16_t port, const std::string& request) {
  test::RawTcpClient client;
  EXPECT_TRUE(client.connect(port));
  EXPECT_TRUE(client.send(request));
  auto response = client.read_response(30s);
  EXPECT_TRUE(response.has_value());
  return response.value_or(test::RawResponse{});
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string file_content(std::size_t size) {
  std::string bytes(size, '\0');
  unsigned state = 12345;
  for (auto& b : bytes) {
    state = state * 1103515245u + 12345u;
    b = static_cast<char>((state >> 16) & 0xFF);
  }
  return bytes;
}

TEST(ReceiveAcrossACrash, ResumesFromTheChunksHeldAfterTheSendersRetry) {
  test::TempDir dir("skiff-e2e-receive");
  const fs::path data = dir / "data";
  const fs::path downloads = dir / "downloads";
  const std::uint16_t port = test::free_loopback_port();
  const std::string started = "HTTP transfer server started on port " + std::to_string(port);

  const std::string content = file_content(6 * 65'536 - 1'000);
  test::WireManifest manifest = test::manifest_for(content, 65'536, "resume-msg-1", "holiday video.mp4");
  manifest.sender_device_id = "sender-device-1";
  manifest.file_type = "video";
  ASSERT_EQ(manifest.total_chunks, 6u);
  auto chunk = [&](std::uint64_t index) { return test::chunk_of(content, manifest, index); };
  const std::string not_complete = "{\"complete\":false}";

  auto first = std::make_unique<test::LocalPeer>(SKIFF_PEER, data, downloads, port, "Receiver");
  ASSERT_TRUE(first->started());
  ASSERT_TRUE(first->wait_for_line(started)) << first->output();

  auto probed = post_raw(port, test::probe_request(manifest));
  EXPECT_EQ(probed.status, 200u);
  EXPECT_EQ(probed.body, "{\"received_chunks\":[],\"complete\":false,\"announced\":true}");
  for (std::uint64_t index : {0u, 2u, 1u}) {
    auto answer = post_raw(port, test::chunk_request(manifest, index, chunk(index)));
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.body, not_complete);
  }

  // Half of chunk 3 is on its way when the peer dies.
  {
    test::RawTcpClient client;
    ASSERT_TRUE(client.connect(port));
    const std::string request = test::chunk_request(manifest, 3, chunk(3));
    ASSERT_TRUE(client.send(request.substr(0, request.size() - chunk(3).size() / 2)));
    first->kill();
  }
  first.reset();

  test::LocalPeer second(SKIFF_PEER, data, downloads, port, "Receiver");
  ASSERT_TRUE(second.started());
  ASSERT_TRUE(second.wait_for_line(started)) << second.output();

  // The interrupted transfer stays refused until the sender retries it.
  auto refused = post_raw(port, test::chunk_request(manifest, 3, chunk(3)));
  EXPECT_EQ(refused.status, 410u);
  EXPECT_EQ(refused.body, "Transfer Canceled");

  auto retried = post_raw(port, test::status_push_request(manifest.message_id, "pending", manifest.sender_device_id));
  EXPECT_EQ(retried.status, 200u);
  EXPECT_EQ(retried.body, "ok");

  auto resumed = post_raw(port, test::probe_request(manifest));
  EXPECT_EQ(resumed.status, 200u);
  ASSERT_EQ(resumed.body, "{\"received_chunks\":[0,1,2],\"complete\":false,\"announced\":true}");

  for (std::uint64_t index : {3u, 5u}) {
    auto answer = post_raw(port, test::chunk_request(manifest, index, chunk(index)));
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.body, not_complete);
  }
  auto last = post_raw(port, test::chunk_request(manifest, 4, chunk(4)));
  ASSERT_EQ(last.status, 200u) << last.body;
  EXPECT_EQ(last.body, "{\"complete\":true}");

  EXPECT_EQ(read_file(downloads / "holiday video.mp4"), content);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(downloads)) ++entries;
  EXPECT_EQ(entries, 1u);  // the side files are gone
  EXPECT_TRUE(second.wait_for_line("\"message_id\":\"resume-msg-1\"")) << second.output();
  EXPECT_TRUE(second.wait_for_line("\"status\":\"completed\"")) << second.output();
}

}  // namespace
}  // namespace skiff
