#pragma once

// Grouped folder flushes. A received file's new name is durable once its folder has been
// flushed after the rename; one flush covers every rename made before it began, so files
// published close together can share one. A caller whose rename may have come after the running
// flush began waits for it to end and then takes part in the next one, which the first of those
// callers runs for all of them; each caller gets the outcome of a flush that began after its
// rename. Blocking: called on the blocking pool. A caller waits at most for the flush in progress
// and the one after it, and one caller always runs the flush it waits for, so waiting never
// depends on a thread that is not already working.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "util/result.h"

namespace skiff {

class FolderFlushGroup {
 public:
  using Flush = std::function<Status(const std::filesystem::path&)>;

  // Makes the entries of `folder` as they are now durable with `flush` (run by this caller or
  // by another one for several callers); answers that flush's outcome.
  Status flush(const std::filesystem::path& folder, const Flush& flush);

  // How many callers of `folder` wait for a flush that another caller runs (for tests).
  std::size_t gathered(const std::filesystem::path& folder);

 private:
  struct Round {
    bool done = false;
    Status outcome;
  };
  struct FolderState {
    std::shared_ptr<Round> running;  // the flush in progress
    std::shared_ptr<Round> next;     // callers gathered behind it
    std::size_t gathered = 0;        // how many
  };

  Status run_round(std::unique_lock<std::mutex>& lock, FolderState& state, const std::shared_ptr<Round>& round,
                   const std::filesystem::path& folder, const Flush& flush);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, FolderState> folders_;
};

}  // namespace skiff
