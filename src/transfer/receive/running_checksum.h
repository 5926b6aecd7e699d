#pragma once

// The receiver's running SHA-256 of an incoming file: a digest over the contiguous prefix of
// recorded chunks, advanced as chunks are recorded. A chunk beyond the prefix waits until the
// prefix reaches it and is then read back from the partial file (still in the page cache), so at
// completion only what is left is hashed instead of the whole file.
//
// The digest stands for the file's bytes only when each chunk was written exactly once while
// this digest existed: a chunk written again (a resend, a repeat, chunks held from an earlier
// run) may have changed bytes that are already hashed. Then, and whenever the running state is
// missing (a session opened from the side files after a restart), completion hashes the whole
// file as before. It lives in memory only.
//
// `note_write` may be called from any thread; `advance` and `finish` block on file reads, run on
// the blocking pool, and are called one at a time (under the message's receive lock).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "models/peer_messages.h"
#include "util/result.h"

namespace skiff {

class RunningChecksum {
 public:
  RunningChecksum();
  ~RunningChecksum();
  RunningChecksum(const RunningChecksum&) = delete;
  RunningChecksum& operator=(const RunningChecksum&) = delete;

  // The body of chunk `index` is about to be written into the partial file.
  void note_write(std::uint64_t index, std::uint64_t total_chunks);

  // Hashes the chunks from the end of the prefix on for as long as `recorded` holds for them,
  // reading them from `fd`. A read failure gives the running digest up (completion then hashes
  // the whole file and reports the failure there).
  void advance(int fd, const TransferManifest& manifest, const std::function<bool(std::uint64_t)>& recorded);

  // The file's SHA-256 in lower-case hex once every chunk is recorded: from the running digest
  // when it stands for the file's bytes (hashing only what is left), else the whole file at
  // `path` read again.
  Result<std::string> finish(int fd, const TransferManifest& manifest,
                             const std::function<bool(std::uint64_t)>& recorded, const std::filesystem::path& path);

  // Whether the running digest still stands for the bytes written (for tests).
  bool usable() const;

  // At most one pass of `advance` queued or running per file (schedule_running_checksum).
  std::atomic<bool> advancing{false};
  std::atomic<bool> advance_again{false};

 private:
  struct Digest;
  bool covers_every_chunk(std::uint64_t total_chunks) const;
  void give_up();

  mutable std::mutex marks_mutex_;
  bool usable_ = true;
  std::vector<bool> written_;
  std::uint64_t written_count_ = 0;

  std::mutex digest_mutex_;
  std::unique_ptr<Digest> digest_;
  std::uint64_t prefix_chunks_ = 0;
};

struct ReceiveSession;
class BlockingPool;

// The hooks of the chunk receiver. After a new chunk of the session is recorded: queues a pass
// of `advance` on the blocking pool and returns, so the chunk's answer does not wait for the
// hash (a pass already queued or running looks again instead). At completion, on the blocking
// pool under the message's receive lock: the SHA-256 of the partial file at `part`, waiting for
// a running pass first.
void schedule_running_checksum(std::shared_ptr<ReceiveSession> session, std::shared_ptr<const TransferManifest> manifest,
                               BlockingPool& pool);
void advance_running_checksum(ReceiveSession& session, const TransferManifest& manifest);
Result<std::string> received_file_checksum(ReceiveSession& session, const TransferManifest& manifest,
                                           const std::filesystem::path& part);

}  // namespace skiff
