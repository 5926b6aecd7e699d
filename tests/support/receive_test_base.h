#pragma once

// The server of a TransferFixture driven with raw requests of the receiving routes, one
// connection per request, and the few looks into the receive state those tests need.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raw_tcp_client.h"
#include "receive_requests.h"
#include "transfer/receive/receive_session.h"
#include "transfer_fixture.h"

namespace skiff::test {

class ReceiveServerTest : public ::testing::Test {
 protected:
  // From 127.0.0.1, or from `source` (another loopback address: another host).
  RawResponse send(const std::string& request, const std::string& source = {});
  // Sends chunk `index` of `content`.
  RawResponse send_chunk(const WireManifest& manifest, std::string_view content, std::uint64_t index);

  std::shared_ptr<ReceiveSession> session(const std::string& message_id);
  std::size_t session_count();
  // Every entry of the receive folder, by name.
  std::vector<std::string> folder_names();

  static std::string read_file(const std::filesystem::path& path);
  static void write_file(const std::filesystem::path& path, std::string_view bytes);
  // Bytes that repeat only after a long while, zeros included.
  static std::string pattern(std::size_t size, unsigned seed = 1);

  const std::filesystem::path& dir() const { return fx_.download_dir(); }

  TransferFixture fx_;
  std::uint16_t port_ = fx_.start_on_free_port();
};

}  // namespace skiff::test
