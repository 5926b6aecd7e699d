/*
 * Sends one chunk of a file to a peer and turns the answer into uploaded, paused, canceled or
 * failed. The job's cancel and pause flags are read on entry, before the file is opened. Each
 * attempt opens the file anew and hands the descriptor to a body source, from which the HTTP
 * client pulls the bytes, so throttling and flow counting follow the pace of the reads.
 */
#include "transfer/send/chunk_upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/system_error.h"
#include "transfer/manifest.h"
#include "transfer/wire/send_requests.h"
#include "util/sleep.h"
#include "util/text.h"

namespace skiff {

namespace asio = boost::asio;

namespace detail {

// The chunk's bytes read from an open file at explicit offsets, one piece per call, each piece
// passing the shared limiter before it is handed to the client and counted in the job's flow.
class FileChunkSource final : public BodySource {
 public:
  // Takes ownership of fd: the destructor closes it, and copying is deleted so that it is closed
  // only once.
  FileChunkSource(int fd, std::uint64_t offset, std::uint64_t length, std::shared_ptr<SpeedLimiter> limiter,
                  std::shared_ptr<ByteFlow> flow)
      : fd_(fd), offset_(offset), length_(length), limiter_(std::move(limiter)), flow_(std::move(flow)) {}
  ~FileChunkSource() override { ::close(fd_); }
  FileChunkSource(const FileChunkSource&) = delete;
  FileChunkSource& operator=(const FileChunkSource&) = delete;

  asio::awaitable<Result<std::size_t>> read(char* data, std::size_t size) override {
    // Cannot wrap below zero, since position_ grows by at most `want`. With length_ 1000,
    // position_ 900 and size 256, left and want are both 100.
    const std::uint64_t left = length_ - position_;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
    if (want == 0) co_return std::size_t{0};
    ssize_t got;
    do {
      got = ::pread(fd_, data, want, static_cast<off_t>(offset_ + position_));
    } while (got < 0 && errno == EINTR);
    if (got < 0) co_return fail(platform::last_system_error_text());
    // The file ended before the chunk did, for example after being shortened; the answer is the
    // same 0 as for a finished chunk.
    if (got == 0) co_return std::size_t{0};
    position_ += static_cast<std::uint64_t>(got);
    // Waits after the read, so the limiter is charged for the bytes really read and not for the
    // size asked for.
    if (limiter_) co_await limiter_->throttle(static_cast<std::uint64_t>(got));
    if (flow_) flow_->add(static_cast<std::uint64_t>(got));
    co_return static_cast<std::size_t>(got);
  }

  // Resetting the position is enough because pread takes an explicit offset. Bytes read again are
  // throttled and counted again.
  Status rewind() override {
    position_ = 0;
    return {};
  }

 private:
  int fd_;
  std::uint64_t offset_;
  std::uint64_t length_;
  std::uint64_t position_ = 0;
  std::shared_ptr<SpeedLimiter> limiter_;
  std::shared_ptr<ByteFlow> flow_;
};

// Opens the file and checks that the chunk's offset can be reached.
Result<int> open_chunk(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t index) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("Failed to open chunk " + std::to_string(index) + " for upload");
  // Only a probe, as pread ignores the position set here. A pipe fails it, while an offset past
  // the end of a regular file passes.
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    ::close(fd);
    return fail("Failed to open chunk " + std::to_string(index) + " for upload");
  }
  return fd;
}

}  // namespace detail

asio::awaitable<Result<ChunkUploadOutcome>> upload_chunk(ChunkUploadRequest request) {
  const std::uint64_t index = request.chunk_index;
  if (request.control->canceled.load()) co_return transfer_canceled();
  if (request.control->paused.load()) {
    co_return ChunkUploadOutcome{ChunkUploadOutcome::Kind::kPaused, false, index, 0};
  }
  const TransferManifest& manifest = *request.manifest;
  const ChunkSpan span = chunk_span(manifest.file_size, manifest.chunk_size, index);
  const std::string manifest_text = manifest_header_value(manifest);

  for (int attempt = 0; attempt < kChunkAttempts; ++attempt) {
    // A file that cannot be opened ends the upload at once; the retries are for transport failures
    // and 5xx answers.
    Result<int> fd = detail::open_chunk(*request.path, span.offset, index);
    if (!fd) co_return fail(fd.error());

    HttpRequest http;
    http.method = "POST";
    http.host = request.ip;
    http.port = request.port;
    http.target = "/chunk";
    http.headers = {
        {"X-Manifest", manifest_text},
        {"X-Chunk-Index", std::to_string(index)},
        {"Content-Length", std::to_string(span.length)},
    };
    // The source owns the descriptor from here on. Each attempt needs a new one because the
    // request is moved into the client.
    http.body_source = std::make_shared<detail::FileChunkSource>(*fd, span.offset, span.length, request.limiter,
                                                                request.flow);
    http.timeout = kChunkTimeout;
    http.answer_limit = kAnswerLimit;

    const bool last_attempt = attempt + 1 == kChunkAttempts;
    Result<HttpResponse> response = co_await request.client->send(std::move(http));
    if (!response) {
      if (last_attempt) co_return fail(kChunkNetworkInterrupted + response.error().text);
    } else if (is_success_status(response->status)) {
      // A success status settles the chunk even when its body is cut off or unreadable: `complete`
      // then stays false and nothing is sent again.
      bool complete = false;
      if (!response->body_error) {
        Result<ChunkUploadResponse> answer = chunk_upload_response_from_json(response->body);
        complete = answer && answer->complete;
      }
      co_return ChunkUploadOutcome{ChunkUploadOutcome::Kind::kUploaded, complete, index, span.length};
    } else if (response->status == 410) {
      co_return transfer_canceled();
    } else if (response->status == 409) {
      co_return ChunkUploadOutcome{ChunkUploadOutcome::Kind::kPaused, false, index, 0};
    } else {
      auto failure = require_success(*response, "Chunk upload");
      // Only a 5xx with attempts left goes on to the wait: 503 is tried again, 404 fails on the
      // first attempt.
      if (response->status < 500 || response->status > 599 || last_attempt) co_return failure;
    }
    // attempt counts from 0, so a base of 120 ms gives waits of 120, 240, 480 and 960 ms; the
    // fifth attempt returns before reaching this.
    co_await sleep_for(request.retry_base_wait * (1 << attempt));
  }
  co_return fail("Chunk upload failed");  // not reached: the last attempt always returns
}

}  // namespace skiff
