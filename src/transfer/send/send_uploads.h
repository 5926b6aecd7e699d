#pragma once

// The running chunk uploads of one send job: each upload is a task of its own (on a strand,
// abortable), and the job waits for the next one to end, or for its pause or cancel flag.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "transfer/send/chunk_upload.h"
#include "util/result.h"

namespace skiff {

// What `join_chunk_uploads` saw first.
struct UploadJoin {
  enum class Kind {
    kFinished,     // an upload ended: `result` is its outcome or its failure
    kAbnormal,     // an upload task ended abnormally (aborted, threw): `abnormal_text`
    kNoTaskLeft,   // nothing is running and nothing is waiting to be collected
    kInterrupted,  // `paused` or `canceled` was set while waiting
    kReportDue,    // the wait reached the instant given for the job's next look at its progress
  };
  Kind kind = Kind::kNoTaskLeft;
  Result<ChunkUploadOutcome> result = ChunkUploadOutcome{};
  std::string abnormal_text;
};

class UploadTasks {
 public:
  explicit UploadTasks(boost::asio::any_io_executor executor);
  ~UploadTasks();  // aborts every upload still running
  UploadTasks(const UploadTasks&) = delete;
  UploadTasks& operator=(const UploadTasks&) = delete;

  void spawn(boost::asio::awaitable<Result<ChunkUploadOutcome>> task);
  // Every running upload ends at its next await; its end is still collected by join.
  void abort_all();
  // Uploads started and not yet collected.
  std::size_t outstanding() const;
  // Waits until every upload has ended, dropping what they return.
  boost::asio::awaitable<void> drain();

  struct State;

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;

  friend boost::asio::awaitable<UploadJoin> join_chunk_uploads(UploadTasks& tasks, std::shared_ptr<JobControl> control,
                                                               std::optional<std::chrono::steady_clock::time_point>);
};

// The next upload to end, or kInterrupted as soon as `paused` or `canceled` is seen (read at
// once, then every 10 ms), or kReportDue once `report_at` has come, so that the job shows the
// bytes that move while no upload ends. The flags and the instant take part only when neither
// flag was set as the wait began; when a finished upload and a set flag are both there at the
// start, which one wins is drawn at random.
boost::asio::awaitable<UploadJoin> join_chunk_uploads(
    UploadTasks& tasks, std::shared_ptr<JobControl> control,
    std::optional<std::chrono::steady_clock::time_point> report_at = std::nullopt);

}  // namespace skiff
