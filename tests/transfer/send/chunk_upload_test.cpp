/*
 * Runs upload_chunk against a scripted HTTP server on the local machine and checks both what went
 * over the wire and what came back to the caller. The fixture writes a source file with a matching
 * manifest, request() packs them with the shared client and control, and upload() runs the
 * coroutine to its end. Replies are set up before the upload that meets them, and the server's
 * request count keeps growing through a test. The cases separate answers that are retried, up to
 * five attempts, from those that end the upload at once.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/scripted_http_server.h"
#include "support/scripted_runtime.h"
#include "support/temp_dir.h"
#include "transfer/manifest.h"
#include "transfer/send/chunk_upload.h"
#include "util/text.h"

namespace skiff {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScriptedHttpServer;
using test::ScriptedReply;
using Kind = ChunkUploadOutcome::Kind;

// The shift changes the pattern every 512 bytes, since i * 131 alone repeats every 256. Chunks
// therefore start differently: with 1000-byte chunks the first bytes are 0, 185 and 115, so a body
// read from the wrong offset does not compare equal.
std::string upload_pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return bytes;
}

class ChunkUploadTest : public test::TempDirTest {
 protected:
  void SetUp() override { use_file(upload_pattern(2500), 1000); }

  // May be called again inside a test to replace the default file; requests built earlier keep the
  // manifest and path they copied.
  void use_file(const std::string& bytes, std::uint64_t chunk_size) {
    content_ = bytes;
    path_ = temp_ / "source.bin";
    // The stream is a temporary, closed and flushed at the end of this statement, so the upload
    // reads a complete file.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
    manifest_.message_id = "m-1";
    manifest_.file_id = std::string(64, 'c');
    manifest_.file_name = "\xE6\x96\x87\xE4\xBB\xB6 report.bin";
    manifest_.file_size = bytes.size();
    manifest_.file_type = "other";
    manifest_.chunk_size = chunk_size;
    // Rounds up: 2500 bytes in chunks of 1000 give (2500 + 999) / 1000 = 3 chunks. The formula
    // would give 0 for an empty file, which still needs one request, hence the special case.
    manifest_.total_chunks = bytes.empty() ? 1 : (bytes.size() + chunk_size - 1) / chunk_size;
    manifest_.sender_device_id = "me";
  }

  // Takes the fixture's state as it is now, so retry_base_wait_ and the manifest must be set
  // before this call. The control is shared rather than copied: a flag set on control_ reaches
  // requests built before and after.
  ChunkUploadRequest request(std::uint64_t index) {
    ChunkUploadRequest r;
    r.client = client_;
    r.ip = "127.0.0.1";
    r.port = server_.port();
    r.manifest = std::make_shared<TransferManifest>(manifest_);
    r.path = std::make_shared<fs::path>(path_);
    r.control = control_;
    r.limiter = std::make_shared<SpeedLimiter>(0);
    r.chunk_index = index;
    r.retry_base_wait = retry_base_wait_;
    return r;
  }
  Result<ChunkUploadOutcome> upload(std::uint64_t index) { return runtime_.run(upload_chunk(request(index))); }

  ScriptedHttpServer server_;
  // Must stay declared before client_, whose initializer takes this runtime's executor; members
  // are destroyed in reverse, so the client also goes first.
  test::ScriptedRuntime runtime_{2};
  std::shared_ptr<HttpClient> client_ = std::make_shared<HttpClient>(runtime_.executor());
  std::shared_ptr<JobControl> control_ = std::make_shared<JobControl>();
  // Starts at the production wait, which the doubling test measures; tests that only need the
  // retries to happen lower it to 1 ms.
  std::chrono::milliseconds retry_base_wait_ = kChunkRetryBaseWait;
  std::string content_;
  fs::path path_;
  TransferManifest manifest_;
};

TEST_F(ChunkUploadTest, TheRequestCarriesManifestIndexAndTheChunksBytes) {
  server_.queue_replies({ScriptedReply{.body = "{\"complete\":false}"}, ScriptedReply{.body = "{\"complete\":true}"}});
  // The outcome's fields are the kind, whether the receiver said the file is complete, the chunk
  // index and the bytes sent. Chunk 2 starts at 2000, leaving 500 of the 2500 bytes.
  EXPECT_EQ(upload(1), (ChunkUploadOutcome{Kind::kUploaded, false, 1, 1000}));
  EXPECT_EQ(upload(2), (ChunkUploadOutcome{Kind::kUploaded, true, 2, 500})) << "the last chunk is shorter";

  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/chunk");
  // The value's own form is tested with the manifest rules.
  const std::string manifest_text = manifest_header_value(manifest_);
  // The whole list is compared, so an extra, missing or reordered header fails the test as surely
  // as a wrong value.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Host", "127.0.0.1:" + std::to_string(server_.port())},
      {"X-Manifest", manifest_text},
      {"X-Chunk-Index", "1"},
      {"Content-Length", "1000"}};
  EXPECT_EQ(seen[0].headers, expected);
  EXPECT_EQ(seen[0].body, content_.substr(1000, 1000));
  EXPECT_EQ(seen[1].header("Content-Length"), "500");
  EXPECT_EQ(seen[1].body, content_.substr(2000));
}

TEST_F(ChunkUploadTest, AnEmptyFileSendsOneEmptyChunkWithoutTheLimiter) {
  use_file("", 1);
  auto clock_checked = request(0);
  clock_checked.limiter = std::make_shared<SpeedLimiter>(1);  // 1 byte/s: any piece would wait
  const auto outcome = runtime_.run(upload_chunk(clock_checked));
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(outcome->bytes, 0u);
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Content-Length"), "0");
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(ChunkUploadTest, ServerErrorsAreRetriedWithDoublingWaits) {
  const ScriptedReply busy{.status = 503, .body = " busy \n"};
  server_.queue_replies({busy, busy, busy, busy, ScriptedReply{.body = "{\"complete\":true}"}});
  EXPECT_EQ(upload(0), (ChunkUploadOutcome{Kind::kUploaded, true, 0, 1000}));
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 5u);
  // The gaps must be at least 120, 240, 480 and 960 ms. Only the lower bound is checked, because a
  // busy machine can make a gap longer but not shorter.
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].arrived - seen[i - 1].arrived, 120ms * (1 << (i - 1))) << i;
    EXPECT_EQ(seen[i].body, content_.substr(0, 1000)) << "every attempt reads the chunk afresh";
  }

  // Five busy answers use up all the attempts, so the last one becomes the error. Its body " busy
  // \n" appears there without the surrounding whitespace.
  server_.queue_replies({busy, busy, busy, busy, busy});
  retry_base_wait_ = 1ms;
  const auto exhausted = upload(0);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().text, "Chunk upload failed: 503 Service Unavailable: busy");
  // Both uploads count here: five requests from the first and five from this one.
  EXPECT_EQ(server_.request_count(), 10u);
}

TEST_F(ChunkUploadTest, AnswersThatEndTheUploadAtOnce) {
  // A set outcome means the upload must succeed with exactly that value; otherwise the error must
  // equal the failure text.
  struct Case {
    ScriptedReply reply;
    std::optional<ChunkUploadOutcome> outcome;
    std::string failure;
  };
  // An error answer gives its status and reason, then the body if there is one, while 410 passes
  // on the body alone. The 409 comes without the server reading the body, and still has to be seen
  // as a pause and not as a broken connection. A 2xx answer with an empty or non-JSON body still
  // means the chunk arrived, only with complete left false.
  const std::vector<Case> cases = {
      {ScriptedReply{.status = 404, .body = "Not found"}, std::nullopt,
       "Chunk upload failed: 404 Not Found: Not found"},
      {ScriptedReply{.status = 400, .body = ""}, std::nullopt, "Chunk upload failed: 400 Bad Request"},
      {ScriptedReply{.status = 410, .body = "Transfer canceled", .close = true}, std::nullopt, "Transfer canceled"},
      {ScriptedReply{.status = 409, .body = "Transfer paused", .read_body = false},
       ChunkUploadOutcome{Kind::kPaused, false, 0, 0}, ""},
      {ScriptedReply{.body = ""}, ChunkUploadOutcome{Kind::kUploaded, false, 0, 1000}, ""},
      {ScriptedReply{.body = "ok"}, ChunkUploadOutcome{Kind::kUploaded, false, 0, 1000}, ""},
      {ScriptedReply{.status = 204, .body = ""}, ChunkUploadOutcome{Kind::kUploaded, false, 0, 1000}, ""},
      {ScriptedReply{.body = "{\"complete\":true," + std::string(kAnswerLimit, ' ') + "}"},
       ChunkUploadOutcome{Kind::kUploaded, false, 0, 1000}, ""},
  };
  // Compared with the server's running total, so a single unwanted retry in any case shows up at
  // that case.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    server_.queue_replies({c.reply});
    const auto outcome = upload(0);
    ++sent;
    EXPECT_EQ(server_.request_count(), sent) << "one attempt only, status " << c.reply.status;
    if (c.outcome) {
      ASSERT_TRUE(outcome) << outcome.error().text;
      EXPECT_EQ(*outcome, *c.outcome) << c.reply.status;
    } else {
      ASSERT_FALSE(outcome) << c.reply.status;
      EXPECT_EQ(outcome.error().text, c.failure);
    }
  }
}

TEST_F(ChunkUploadTest, PausedOnTheThirdAttempt) {
  retry_base_wait_ = 1ms;
  server_.queue_replies({ScriptedReply{.status = 502}, ScriptedReply{.status = 500},
                         ScriptedReply{.status = 409, .body = "Transfer paused", .close = true}});
  // The byte count is 0 although earlier attempts were made: a paused chunk does not count as
  // sent.
  EXPECT_EQ(upload(2), (ChunkUploadOutcome{Kind::kPaused, false, 2, 0}));
  EXPECT_EQ(server_.request_count(), 3u);
}

TEST_F(ChunkUploadTest, FlagsAreReadOnceBeforeAnyRequest) {
  control_->paused = true;
  EXPECT_EQ(upload(1), (ChunkUploadOutcome{Kind::kPaused, false, 1, 0}));
  // Paused is still set from above, so this shows that cancel wins when both flags are on.
  control_->canceled = true;
  const auto both = upload(1);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().text, "Transfer canceled");
  // Not even a connection may be opened, which is stricter than counting requests.
  EXPECT_EQ(server_.connections_accepted(), 0);
}

TEST_F(ChunkUploadTest, TransportFailuresAndFileProblems) {
  retry_base_wait_ = 1ms;
  // The peer drops every connection: five attempts, then the network failure.
  server_.set_script(
      [](const test::ScriptedRequest&) { return ScriptedReply{.action = ScriptedReply::Action::kDrop}; });
  const auto dropped = upload(0);
  ASSERT_FALSE(dropped);
  // rfind with position 0 tests for a prefix; the rest of the text depends on the system's own
  // error.
  EXPECT_EQ(dropped.error().text.rfind("Network interrupted while uploading chunk: ", 0), 0u) << dropped.error().text;
  EXPECT_EQ(server_.request_count(), 5u);

  // A file that shrank since the manifest was made ends the body early: retried like a transport
  // failure, and failing the same way.
  server_.set_script(nullptr);
  // Chunk 1 covers bytes 1000 to 1999, of which only 500 are left, while the manifest still
  // promises 1000.
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << content_.substr(0, 1500);
  const auto shrunk = upload(1);
  ASSERT_FALSE(shrunk);
  EXPECT_EQ(shrunk.error().text.rfind("Network interrupted while uploading chunk: ", 0), 0u) << shrunk.error().text;

  // A file that is gone fails at once, also after attempts that met a 503.
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << content_;
  server_.queue_replies({ScriptedReply{.status = 503}});
  // The file is deleted while the server answers, so the attempt that follows this 503 finds
  // nothing to open. That ends the upload although attempts remain.
  server_.set_script([this](const test::ScriptedRequest&) {
    fs::remove(path_);
    return ScriptedReply{.status = 503};
  });
  const auto gone = upload(2);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, "Failed to open chunk 2 for upload");
}

TEST_F(ChunkUploadTest, UnreachablePeerFailsAfterFiveAttempts) {
  retry_base_wait_ = 1ms;
  // Starting and stopping a server yields a port that was just free to bind and now has no
  // listener, so connecting to it is refused.
  ScriptedHttpServer closed;
  const std::uint16_t dead = closed.port();
  closed.stop();
  auto r = request(0);
  r.port = dead;
  const auto outcome = runtime_.run(upload_chunk(r));
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().text.find("Network interrupted while uploading chunk: Failed to connect"),
            std::string::npos)
      << outcome.error().text;
}

}  // namespace
}  // namespace skiff
