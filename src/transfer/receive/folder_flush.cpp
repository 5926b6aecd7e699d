#include "transfer/receive/folder_flush.h"

namespace skiff {

Status FolderFlushGroup::run_round(std::unique_lock<std::mutex>& lock, FolderState& state,
                                   const std::shared_ptr<Round>& round, const std::filesystem::path& folder,
                                   const Flush& flush) {
  state.running = round;
  lock.unlock();
  Status outcome = flush(folder);
  lock.lock();
  round->outcome = outcome;
  round->done = true;
  state.running.reset();
  changed_.notify_all();
  return outcome;
}

Status FolderFlushGroup::flush(const std::filesystem::path& folder, const Flush& flush) {
  std::unique_lock lock(mutex_);
  // std::map keeps its elements in place, so the reference outlives the unlocked stretches.
  FolderState& state = folders_[folder.string()];
  if (!state.running) return run_round(lock, state, std::make_shared<Round>(), folder, flush);
  // The flush in progress may have begun before this caller's rename: join the next one.
  if (!state.next) state.next = std::make_shared<Round>();
  std::shared_ptr<Round> mine = state.next;
  ++state.gathered;
  changed_.wait(lock, [&] { return mine->done || (!state.running && state.next == mine); });
  --state.gathered;
  if (mine->done) return mine->outcome;
  state.next.reset();
  return run_round(lock, state, mine, folder, flush);
}

std::size_t FolderFlushGroup::gathered(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  auto found = folders_.find(folder.string());
  return found == folders_.end() ? 0 : found->second.gathered;
}

}  // namespace skiff
