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

}  // namespace

asio::awaitable<Result<std::filesystem::path>> complete_received_file(TransferManifest manifest,
                                                                      std::shared_ptr<ReceiveSession> session,
                                                                      ReceivePaths paths,
                                                                      std::filesystem::path receive_dir,
                                                                      TransferTaskContext context) {
  std::shared_ptr<BlockingPool> pool = context.runtime.blocking;

  // Size.
  auto measure = [part = paths.part]() -> Result<std::uint64_t> {
    std::error_code ec;
    const auto size = std::filesystem::file_size(part, ec);
    if (ec) return fail(platform::system_error_text(ec));
    return static_cast<std::uint64_t>(size);
  };
  auto size = co_await pool->run(std::move(measure));
  if (!size) co_return fail(size.error());
  if (*size != manifest.file_size) co_return fail(kReceivedFileSizeMismatch);

  // Checksum.
  if (!manifest.checksum.empty()) {
    auto hash = [part = paths.part, session, manifest] { return received_file_checksum(*session, manifest, part); };
    auto digest = co_await pool->run(std::move(hash));
    if (!digest) co_return fail(digest.error());
    if (!equals_ignore_ascii_case(*digest, manifest.checksum)) {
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
      if (!cleared) co_return fail(cleared.error());
      co_return fail(kReceivedFileChecksumMismatch);
    }
  }

  // Flush.
  {
    std::shared_ptr<PartFile> part_file = session->part_file;
    auto flush = [part_file] { return part_file->flush(); };
    Status flushed = co_await pool->run(std::move(flush));
    if (!flushed) co_return fail(flushed.error());
  }

  // The lock covers choosing a free name and taking it, and the gallery copy's own name choice.
  AsyncMutex::Guard publishing = co_await context.publish_lock->lock();

  // Move under a free name; an entry that appears meanwhile is never replaced.
  auto move = [part = paths.part, receive_dir, name = manifest.file_name] {
    return move_to_free_name(part, receive_dir, name);
  };
  auto published = co_await pool->run(std::move(move));
  if (!published) co_return fail(published.error());
  // The name is taken now: the flush below needs no lock, so files completing together flush
  // the folder side by side instead of one after another. Nothing else can take this file's
  // name or its partial-file name meanwhile, so undoing the move stays safe.
  publishing.unlock();

  // Folder flush, undone with the move when it fails.
  {
    std::shared_ptr<ReceiveJanitor> janitor = context.receive_janitor;
    auto sync = [janitor, receive_dir] { return janitor->sync_folder(receive_dir); };
    Status synced = co_await pool->run(std::move(sync));
    if (!synced) {
      auto undo = [from = *published, to = paths.part] { return rename_no_replace(from, to); };
      Status undone = co_await pool->run(std::move(undo));
      if (!undone) {
        co_return fail(std::string(kFailedToSyncReceivedDirectory) + ": " + synced.error().text +
                       "; publish rollback failed: " + undone.error().text);
      }
      co_return fail(kFailedToSyncReceivedDirectory);
    }
  }

  // Side files.
  {
    auto remove = [bitmap = paths.bitmap, list = paths.list] {
      std::error_code ignored;
      std::filesystem::remove(bitmap, ignored);
      std::filesystem::remove(list, ignored);
    };
    co_await pool->run(std::move(remove));
  }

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
