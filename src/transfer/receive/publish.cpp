#include "transfer/receive/publish.h"

#include <cerrno>
#include <memory>
#include <mutex>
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

// Blocking. The partial file's size by its path, its SHA-256 when the manifest carries one, and
// then its bytes flushed to the disk. A mismatch of the SHA-256 resets the resume state: every
// chunk has to come again, and the partial file's bytes are overwritten as they do.
Status verify_and_flush(ReceiveSession& session, const TransferManifest& manifest, const std::filesystem::path& part) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(part, ec);
  if (ec) return fail(platform::system_error_text(ec));
  if (static_cast<std::uint64_t>(size) != manifest.file_size) return fail(kReceivedFileSizeMismatch);
  if (!manifest.checksum.empty()) {
    auto digest = received_file_checksum(session, manifest, part);
    if (!digest) return fail(digest.error().text);
    if (!equals_ignore_ascii_case(*digest, manifest.checksum)) {
      {
        std::lock_guard lock(session.chunks_mutex);
        session.received_chunks.clear();
      }
      session.received_bytes.store(0);
      {
        std::lock_guard lock(session.meter_mutex);
        session.speed_meter.clear();
      }
      Status cleared = init_chunk_bitmap(*session.bitmap_file, manifest.total_chunks);
      if (!cleared) return fail(cleared.error().text);
      return fail(kReceivedFileChecksumMismatch);
    }
  }
  return session.part_file->flush();
}

// Blocking. The move under a free name (an entry that appears meanwhile is never replaced), the
// folder flush (the move undone when it fails), then the side files. The publish lock covers the
// choice of the name and the move: nothing else can take this file's name or its partial-file
// name meanwhile, so undoing the move stays safe, and files completing together share a flush.
Result<std::filesystem::path> publish_verified(std::mutex& publish_lock, ReceiveJanitor& janitor,
                                               const std::filesystem::path& receive_dir, const ReceivePaths& paths,
                                               const std::string& name) {
  Result<std::filesystem::path> moved = fail(kFailedToSyncReceivedDirectory);
  {
    std::lock_guard publishing(publish_lock);
    moved = move_to_free_name(paths.part, receive_dir, name);
  }
  if (!moved) return moved;
  Status synced = janitor.folder_flushes.flush(receive_dir, janitor.sync_folder);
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
}

}  // namespace

asio::awaitable<Result<std::filesystem::path>> complete_received_file(TransferManifest manifest,
                                                                      std::shared_ptr<ReceiveSession> session,
                                                                      ReceivePaths paths,
                                                                      std::filesystem::path receive_dir,
                                                                      TransferTaskContext context) {
  std::shared_ptr<BlockingPool> pool = context.runtime.blocking;

  // Verification, flush and publication in one blocking step.
  Result<std::filesystem::path> published = fail(kFailedToSyncReceivedDirectory);
  {
    auto complete = [session, manifest, paths, receive_dir, lock = context.publish_lock,
                     janitor = context.receive_janitor]() -> Result<std::filesystem::path> {
      Status verified = verify_and_flush(*session, manifest, paths.part);
      if (!verified) return fail(verified.error());
      return publish_verified(*lock, *janitor, receive_dir, paths, manifest.file_name);
    };
    published = co_await pool->run(std::move(complete));
  }
  if (!published) co_return fail(published.error().text);

  co_await erase_entry(context.progress_emitted_at, manifest.message_id);
  co_await erase_entry(context.paused_transfers, manifest.message_id);

  // Gallery copy.
  if (manifest.file_type == kImageFileType) {
    std::shared_ptr<TransferStore> store = context.database;
    auto copy = [store, lock = context.publish_lock, from = *published, name = manifest.file_name]() -> Status {
      auto settings = store->load_settings();
      if (!settings) return fail(settings.error());
      if (!settings->auto_save_images_to_gallery) return {};
      std::lock_guard copying(*lock);
      return copy_to_gallery(from, name);
    };
    Status copied = co_await pool->run(std::move(copy));
    // The failure names the file, whose name the peer chose.
    if (!copied) context.runtime.console->err(kFailedToSaveImageCopy + escape_control_chars(copied.error().text));
  }

  co_return std::move(*published);
}

}  // namespace skiff
