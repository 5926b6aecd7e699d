#include "transfer/receive/publish.h"

#include <cerrno>
#include <memory>
#include <vector>

#include "platform/system_error.h"
#include "transfer/send/file_facts.h"
#include "transfer/receive/receive_files.h"
#include "transfer/receive/running_checksum.h"
#include "transfer/table_ops.h"
#include "util/text.h"

namespace skiff {

namespace asio = boost::asio;

namespace {

// The optional copy of a published image into the gallery folder; its failure is only reported.
Status copy_to_gallery(const std::filesystem::path& published, const std::string& name) {
  auto gallery = gallery_dir();
  if (!gallery) return fail(kGalleryUnavailable);
  std::error_code ec;
  std::filesystem::create_directories(*gallery, ec);
  if (ec) return fail(platform::system_error_text(ec));
  if (unique_download_path(*gallery, name) == published) return {};
  auto copied = copy_to_free_name(published, *gallery, name);
  if (!copied) return fail(copied.error());
  return {};
}

struct Verified {
  bool checksum_mismatch = false;
  Status outcome;
};

// Blocking. The partial file's size by its path, its SHA-256 when the manifest carries one, and
// then its bytes flushed to the disk.
Verified verify_and_flush(ReceiveSession& session, const TransferManifest& manifest, const std::filesystem::path& part) {
  Verified verified;
  std::error_code ec;
  const auto size = std::filesystem::file_size(part, ec);
  if (ec) {
    verified.outcome = fail(platform::system_error_text(ec));
    return verified;
  }
  if (static_cast<std::uint64_t>(size) != manifest.file_size) {
    verified.outcome = fail(kReceivedFileSizeMismatch);
    return verified;
  }
  if (!manifest.checksum.empty()) {
    auto digest = received_file_checksum(session, manifest, part);
    if (!digest) {
      verified.outcome = fail(digest.error().text);
      return verified;
    }
    if (!equals_ignore_ascii_case(*digest, manifest.checksum)) {
      verified.checksum_mismatch = true;
      return verified;
    }
  }
  verified.outcome = session.part_file->flush();
  return verified;
}

}  // namespace

asio::awaitable<Result<std::filesystem::path>> complete_received_file(TransferManifest manifest,
                                                                      std::shared_ptr<ReceiveSession> session,
                                                                      ReceivePaths paths,
                                                                      std::filesystem::path receive_dir,
                                                                      TransferTaskContext context) {
  std::shared_ptr<BlockingPool> pool = context.runtime.blocking;

  // Size, checksum and flush in one blocking step.
  Verified verified;
  {
    auto verify = [part = paths.part, session, manifest] { return verify_and_flush(*session, manifest, part); };
    verified = co_await pool->run(std::move(verify));
  }
  if (verified.checksum_mismatch) {
    // Every chunk has to come again; the partial file's bytes are overwritten as they do.
    {
      std::lock_guard lock(session->chunks_mutex);
      session->received_chunks.clear();
    }
    session->received_bytes.store(0);
    {
      std::lock_guard lock(session->meter_mutex);
      session->speed_meter.clear();
    }
    std::shared_ptr<ChunkBitmap> bitmap = session->bitmap_file;
    const std::uint64_t total = manifest.total_chunks;
    auto reset = [bitmap, total] { return init_chunk_bitmap(*bitmap, total); };
    Status cleared = co_await pool->run(std::move(reset));
    if (!cleared) co_return fail(cleared.error().text);
    co_return fail(kReceivedFileChecksumMismatch);
  }
  if (!verified.outcome) co_return fail(verified.outcome.error().text);

  // The lock covers choosing a free name and taking it, and the gallery copy's own name choice.
  AsyncMutex::Guard publishing = co_await context.publish_lock->lock();

  // One blocking step: the move under a free name (an entry that appears meanwhile is never
  // replaced), the folder flush (the move undone when it fails), then the side files. The lock
  // ends with the move: nothing else can take this file's name or its partial-file name
  // meanwhile, so undoing the move stays safe, and files completing together share a flush.
  Result<std::filesystem::path> published = fail(kFailedToSyncReceivedDirectory);
  {
    auto publish = [publishing = std::move(publishing), janitor = context.receive_janitor, receive_dir, paths,
                    name = manifest.file_name]() mutable -> Result<std::filesystem::path> {
      auto moved = move_to_free_name(paths.part, receive_dir, name);
      publishing.unlock();
      if (!moved) return moved;
      Status synced = janitor->folder_flushes.flush(receive_dir, janitor->sync_folder);
      if (!synced) {
        Status undone = rename_no_replace(*moved, paths.part);
        if (!undone) {
          return fail(std::string(kFailedToSyncReceivedDirectory) + ": " + synced.error().text +
                      "; publish rollback failed: " + undone.error().text);
        }
        return fail(kFailedToSyncReceivedDirectory);
      }
      std::error_code ignored;
      std::filesystem::remove(paths.bitmap, ignored);
      std::filesystem::remove(paths.list, ignored);
      return moved;
    };
    published = co_await pool->run(std::move(publish));
  }
  if (!published) co_return fail(published.error().text);

  co_await erase_entry(context.progress_emitted_at, manifest.message_id);
  co_await erase_entry(context.paused_transfers, manifest.message_id);

  // Gallery copy.
  if (manifest.file_type == kImageFileType) {
    AsyncMutex::Guard copying = co_await context.publish_lock->lock();
    std::shared_ptr<TransferStore> store = context.database;
    auto copy = [store, from = *published, name = manifest.file_name]() -> Status {
      auto settings = store->load_settings();
      if (!settings) return fail(settings.error());
      if (!settings->auto_save_images_to_gallery) return {};
      return copy_to_gallery(from, name);
    };
    Status copied = co_await pool->run(std::move(copy));
    // The failure names the file, whose name the peer chose.
    if (!copied) context.runtime.console->err(kFailedToSaveImageCopy + escape_control_chars(copied.error().text));
  }

  co_return std::move(*published);
}

}  // namespace skiff
