/*
 * Sends requests to the fixture's server over fresh connections and looks into its receive state
 * from the test thread. The look-ups run small coroutines through the fixture, because the session
 * table is reached by awaiting read access.
 */
#include "receive_test_base.h"

#include <algorithm>
#include <fstream>

#include "file_bytes.h"

namespace skiff::test {

namespace asio = boost::asio;

RawResponse ReceiveServerTest::send(const std::string& request, const std::string& source) {
  RawTcpClient client;
  // EXPECT is used because ASSERT cannot return from a function with a result. After a failure the
  // caller gets an empty response with status 0.
  EXPECT_TRUE(client.connect(port_, source));
  EXPECT_TRUE(client.send(request));
  auto response = client.read_response();
  EXPECT_TRUE(response.has_value());
  return response.value_or(RawResponse{});
}

RawResponse ReceiveServerTest::send_chunk(const WireManifest& manifest, std::string_view content, std::uint64_t index) {
  return send(chunk_request(manifest, index, chunk_of(content, manifest, index)));
}

std::shared_ptr<ReceiveSession> ReceiveServerTest::session(const std::string& message_id) {
  auto table = fx_.manager()->receive_sessions;
  // The lambda captures nothing and takes its arguments by value, so the coroutine frame holds its
  // own copies. The result is null when no session has the id.
  auto look = [](decltype(table) sessions, std::string id) -> asio::awaitable<std::shared_ptr<ReceiveSession>> {
    auto access = co_await sessions->read();
    auto found = access->find(id);
    co_return found == access->end() ? nullptr : found->second;
  };
  return fx_.run(look(table, message_id));
}

std::size_t ReceiveServerTest::session_count() {
  auto table = fx_.manager()->receive_sessions;
  auto count = [](decltype(table) sessions) -> asio::awaitable<std::size_t> {
    auto access = co_await sessions->read();
    co_return access->size();
  };
  return fx_.run(count(table));
}

std::vector<std::string> ReceiveServerTest::folder_names() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir())) names.push_back(entry.path().filename());
  // directory_iterator gives no fixed order, so sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReceiveServerTest::read_file(const std::filesystem::path& path) {
  // The qualifier is needed: an unqualified read_file would find this member again and recurse
  // without end.
  return test::read_file(path);
}

void ReceiveServerTest::write_file(const std::filesystem::path& path, std::string_view bytes) {
  test::write_file(path, bytes);
}

std::string ReceiveServerTest::pattern(std::size_t size, unsigned seed) {
  return test::pattern(size, seed);
}

}  // namespace skiff::test
