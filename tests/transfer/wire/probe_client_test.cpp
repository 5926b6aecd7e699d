/*
 * Runs the probe and announcement calls through a real client against a scripted server on the
 * loopback address, then checks both the result the caller gets and the request the server
 * recorded. Replies are queued before the call that consumes them, and one sample manifest
 * supplies the ids and file details on both sides of the comparisons. The status-to-text step is
 * also tested directly on a hand-built response, with no server involved.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/scripted_http_server.h"
#include "support/scripted_runtime.h"
#include "transfer/wire/probe_client.h"
#include "transfer/wire/send_requests.h"

namespace skiff {
namespace {

using test::ScriptedHttpServer;
using test::ScriptedReply;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Returns the same values on each call, so a test can build a second copy to compare with what was
// sent. The sizes agree with each other: 10 bytes in chunks of 10 make one chunk, so 0 is the only
// valid chunk index.
TransferManifest sample_manifest() {
  TransferManifest m;
  m.message_id = "msg-1";
  m.file_id = std::string(64, 'a');
  m.file_name = "report.pdf";
  m.file_size = 10;
  m.file_type = "document";
  m.chunk_size = 10;
  m.total_chunks = 1;
  m.checksum = std::string(64, 'b');
  m.sender_device_id = "local-dev";
  m.timestamp = 1'700'000'000'000;
  return m;
}

class ProbeTest : public testing::Test {
 protected:
  // Blocks until the probe coroutine has finished. The server's port is where the request goes;
  // 7891 is the sender's own port, which only travels in X-Device-Port.
  Result<ProbeResponse> probe(std::string device_name = "My PC") {
    return runtime_.run(probe_transfer(client_, "127.0.0.1", server_.port(), device_name, 7891, sample_manifest()));
  }

  ScriptedHttpServer server_;
  test::ScriptedRuntime runtime_{2};
  // Built from the runtime's executor, so it must stay declared after runtime_; members are also
  // destroyed in reverse, which releases this reference before the runtime goes.
  std::shared_ptr<HttpClient> client_ = std::make_shared<HttpClient>(runtime_.executor());
};

TEST_F(ProbeTest, PostsTheManifestWithTheDeviceHeadersAndReadsTheAnswer) {
  // Indexes beyond the file and repeated ones come back as the peer sent them.
  server_.queue_replies({ScriptedReply{.body = "{\"received_chunks\":[0,7,7],\"complete\":false}"}});
  const auto answer = probe("\xE6\x88\x91\xE7\x9A\x84\xE7\x94\xB5\xE8\x84\x91");
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->received_chunks, (std::vector<std::uint64_t>{0, 7, 7}));
  EXPECT_FALSE(answer->complete);
  EXPECT_FALSE(answer->announced) << "an answer without the key was not announced";

  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/probe");
  // Made with the serializer itself, so this test pins which manifest is sent and its byte length,
  // not the JSON layout.
  const std::string body = transfer_manifest_to_json(sample_manifest());
  // The comparison is ordered and complete: an extra, missing or moved header fails it.
  // X-Device-Id has no argument of its own and matches the manifest's sender_device_id.
  const Headers expected = {{"Host", "127.0.0.1:" + std::to_string(server_.port())},
                            {"X-Device-Id", "local-dev"},
                            {"X-Device-Name", "\xE6\x88\x91\xE7\x9A\x84\xE7\x94\xB5\xE8\x84\x91"},
                            {"X-Device-Type", "desktop"},
                            {"X-Device-Port", "7891"},
                            {"Content-Type", "application/json"},
                            {"Content-Length", std::to_string(body.size())}};
  EXPECT_EQ(seen[0].headers, expected);
  EXPECT_EQ(seen[0].body, body);
}

TEST_F(ProbeTest, RefusedAnswersBecomeTheLabelledStatusText) {
  struct Case {
    unsigned status;
    std::string body;
    std::string text;
  };
  // Whitespace around the body is trimmed, and a body with nothing left drops the colon too. A
  // redirect is reported as a failure like the rest, and the byte 0xFF, which is never valid
  // UTF-8, comes out as the replacement character EF BF BD.
  const std::vector<Case> cases = {
      {400, "Invalid sender device id\n", "Probe failed: 400 Bad Request: Invalid sender device id"},
      {500, "  \r\n\t ", "Probe failed: 500 Internal Server Error"},
      {404, "", "Probe failed: 404 Not Found"},
      {599, "odd", "Probe failed: 599 <unknown status code>: odd"},
      {302, "\xFF moved", "Probe failed: 302 Found: \xEF\xBF\xBD moved"},
  };
  for (const auto& c : cases) {
    server_.queue_replies({ScriptedReply{.status = c.status, .body = c.body}});
    const auto answer = probe();
    ASSERT_FALSE(answer) << c.status;
    EXPECT_EQ(answer.error().text, c.text);
  }
}

TEST_F(ProbeTest, UnreadableSuccessAnswersFailTheProbe) {
  // The three probes below take these replies in order. Each has a success status, so the failure
  // comes from the body: empty, a string where an array belongs, and one byte over the limit. The
  // last fails while being read, hence its different message.
  server_.queue_replies({ScriptedReply{.status = 204, .body = ""}, ScriptedReply{.body = "{\"received_chunks\":\"0\"}"},
                         ScriptedReply{.body = std::string(kProbeAnswerLimit + 1, ' ')}});
  const auto empty = probe();
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().text.find("Failed to decode the probe answer"), std::string::npos) << empty.error().text;
  const auto wrong = probe();
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().text.find("invalid type"), std::string::npos) << wrong.error().text;
  const auto huge = probe();
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().text.find("Failed to read the probe answer"), std::string::npos) << huge.error().text;
}

TEST_F(ProbeTest, ADeviceNameWithALineBreakSendsNothing) {
  // The name becomes a header value, so the line break would otherwise start a second X-Device-Id
  // header. The refusal comes before a connection is opened.
  const auto answer = probe("Evil\r\nX-Device-Id: other");
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().text.find("X-Device-Name"), std::string::npos);
  EXPECT_EQ(server_.connections_accepted(), 0);
}

TEST(RequireSuccess, UnreadableBodiesCountAsEmpty) {
  HttpResponse response;
  response.status = 500;
  response.body = "partial";
  // With body_error set, the "partial" text must not reach the message, since it may be cut off
  // anywhere.
  response.body_error = "the answer body is longer than 65536 bytes";
  EXPECT_EQ(require_success(response, "Text delivery").value().text, "Text delivery failed: 500 Internal Server Error");
  response.body_error.reset();
  response.body = "\n Message id conflicts with an existing record \n";
  EXPECT_EQ(require_success(response, "Text delivery").value().text,
            "Text delivery failed: 500 Internal Server Error: Message id conflicts with an existing record");
}

TEST_F(ProbeTest, AnnouncementCarriesTheManifestsFile) {
  server_.queue_replies({ScriptedReply{}, ScriptedReply{.status = 500, .body = "Too many announced files"}});
  ASSERT_TRUE(runtime_.run(announce_transfer(client_, "127.0.0.1", server_.port(), "PC", 7000, sample_manifest())));
  const auto refused =
      runtime_.run(announce_transfer(client_, "127.0.0.1", server_.port(), "PC", 7000, sample_manifest()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Transfer announcement failed: 500 Internal Server Error: Too many announced files");

  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/transfer-announce");
  EXPECT_EQ(seen[0].header("X-Device-Port"), "7000");
  const auto announcement = transfer_announcement_from_json(seen[0].body);
  ASSERT_TRUE(announcement) << announcement.error().text;
  EXPECT_EQ(announcement->sender_device_id, "local-dev");
  ASSERT_EQ(announcement->files.size(), 1u);
  const TransferManifest m = sample_manifest();
  // An announced file carries no chunk size, chunk count or checksum; those stay in the manifest
  // that the probe sends.
  EXPECT_EQ(announcement->files[0],
            (TransferAnnouncedFile{m.message_id, m.file_id, m.file_name, m.file_size, m.file_type, m.timestamp}));
}

}  // namespace
}  // namespace skiff
