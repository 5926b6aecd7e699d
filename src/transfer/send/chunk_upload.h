#pragma once

// One chunk of a file to the peer: POST "/chunk" with the chunk's bytes streamed from the file
// through the speed limiter, the manifest and the index in headers. Transport failures and 5xx
// answers are tried again (five attempts in all, 120 ms doubling waits); 409 means the transfer
// is paused, 410 that it was canceled.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "models/peer_messages.h"
#include "transfer/wire/http_client.h"
#include "transfer/wire/http_framing.h"
#include "transfer/send/speed_limiter.h"
#include "transfer/speed_meter.h"
#include "transfer/transfer_manager.h"
#include "util/result.h"

namespace skiff {

inline constexpr int kChunkAttempts = 5;
inline constexpr std::chrono::milliseconds kChunkRetryBaseWait{120};
// Begins the failure of a chunk whose every attempt found no answer; the client's text follows.
inline constexpr const char* kChunkNetworkInterrupted = "Network interrupted while uploading chunk: ";

struct ChunkUploadOutcome {
  enum class Kind { kUploaded, kPaused };
  Kind kind = Kind::kUploaded;
  bool complete = false;  // kUploaded: the peer's `complete`; false when its answer is unreadable
  std::uint64_t chunk_index = 0;
  std::uint64_t bytes = 0;  // kUploaded: the chunk's length

  bool operator==(const ChunkUploadOutcome&) const = default;
};

struct ChunkUploadRequest {
  std::shared_ptr<HttpClient> client;
  std::string ip;
  std::uint16_t port = 0;
  std::shared_ptr<const TransferManifest> manifest;
  std::shared_ptr<const std::filesystem::path> path;
  std::shared_ptr<JobControl> control;
  std::shared_ptr<SpeedLimiter> limiter;
  // Counts each piece of the body as it is handed to the client, once the limiter lets it go.
  std::shared_ptr<ByteFlow> flow;
  std::uint64_t chunk_index = 0;
  // The wait after attempt n is retry_base_wait << n.
  std::chrono::milliseconds retry_base_wait = kChunkRetryBaseWait;
};

boost::asio::awaitable<Result<ChunkUploadOutcome>> upload_chunk(ChunkUploadRequest request);

}  // namespace skiff
