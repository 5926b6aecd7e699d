#include "transfer/receive/publish.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/system_error.h"
#include "transfer/manifest.h"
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
Status verify_and_flush(ReceiveSession& session, const TransferManifest& manifest, const std::filesystem::path& part,
                        const std::filesystem::path& bitmap) {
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
      session.flow.restart();
      if (session.bitmap_file) {
        Status cleared = init_chunk_bitmap(*session.bitmap_file, manifest.total_chunks);
        if (!cleared) return fail(cleared.error().text);
      } else {
        // A bitmap that an earlier version kept for this one-chunk file must not claim the chunk.
        std::error_code removing;
        std::filesystem::remove(bitmap, removing);
        if (removing) return fail(platform::system_error_text(removing));
      }
      return fail(kReceivedFileChecksumMismatch);
    }
  }
  return session.part_file->flush();
}

// Blocking. The free name the file is to take, chosen while no other completion moves a file.
std::filesystem::path choose_final_name(std::mutex& publish_lock, const std::filesystem::path& receive_dir,
                                        const std::string& name) {
  std::lock_guard choosing(publish_lock);
  return unique_download_path(receive_dir, name);
}

// Blocking. The move to `target`, unless an entry took that name since it was chosen (then none,
// and a new name is chosen and recorded); the folder flush (the move undone when it fails); then
// the side files. The publish lock covers the move: nothing else can take this file's name or
// its partial-file name meanwhile, so undoing the move stays safe, and files completing together
// share a flush.
Result<std::optional<std::filesystem::path>> move_into_place(std::mutex& publish_lock, ReceiveJanitor& janitor,
                                                             const std::filesystem::path& receive_dir,
                                                             const ReceivePaths& paths,
                                                             const std::filesystem::path& target) {
  Result<bool> moved = false;
  {
    std::lock_guard publishing(publish_lock);
    moved = move_if_free(paths.part, target);
  }
  if (!moved) return fail(moved.error().text);
  if (!*moved) return std::optional<std::filesystem::path>();
  Status synced = janitor.folder_flushes.flush(receive_dir, janitor.sync_folder);
  if (!synced) {
    Status undone = rename_no_replace(target, paths.part);
    if (!undone) {
      return fail(std::string(kFailedToSyncReceivedDirectory) + ": " + synced.error().text +
                  "; publish rollback failed: " + undone.error().text);
    }
    return fail(kFailedToSyncReceivedDirectory);
  }
  std::error_code ignored;
  std::filesystem::remove(paths.bitmap, ignored);
  std::filesystem::remove(paths.list, ignored);
  return std::optional<std::filesystem::path>(target);
}

// The final name goes into the message's copy in memory, then into its row, before the partial
// file takes it (`save_final_name`, in the step of the move): should this side stop between the
// move and the completion's own save, the next probe or chunk of the message finds the published
// file under that name and completes it instead of receiving it a second time. Later changes of
// the message start from the copy in memory, so none of them drops the name again.
asio::awaitable<MessageChange> note_final_name(TransferTaskContext context, TransferManifest manifest,
                                               std::filesystem::path target) {
  auto access = co_await context.device_messages->write();
  MessageList& list = (*access)[manifest.sender_device_id];
  ChatMessage* found = list.find(manifest.message_id);
  if (found == nullptr) {
    ChatMessage message = incoming_file_message(announced_file_of(manifest), manifest.sender_device_id);
    message.status = kStatusTransferring;
    found = &list.push_back(std::move(message));
  }
  found->file_path = target.string();
  co_return MessageChange{*found, next_change_number()};
}

// Blocking. The noted name saved, then the move; a name that cannot be saved is not taken.
Result<std::optional<std::filesystem::path>> save_final_name_and_move(const TransferTaskContext& context,
                                                                      const MessageChange& noted,
                                                                      const std::filesystem::path& receive_dir,
                                                                      const ReceivePaths& paths,
                                                                      const std::filesystem::path& target) {
  if (Status saved = save_now(context, noted); !saved) {
    return fail("Failed to record the received file's name: " + saved.error().text);
  }
  return move_into_place(*context.publish_lock, *context.receive_janitor, receive_dir, paths, target);
}

}  // namespace

asio::awaitable<Result<std::filesystem::path>> complete_received_file(TransferManifest manifest,
                                                                      std::shared_ptr<ReceiveSession> session,
                                                                      ReceivePaths paths,
                                                                      std::filesystem::path receive_dir,
                                                                      TransferTaskContext context) {
  std::shared_ptr<BlockingPool> pool = context.runtime.blocking;

  // Verified and flushed, and a free name chosen, in one step; then the name is noted, saved and
  // taken in the next, chosen again should an entry have taken it meanwhile.
  auto verify = [session, manifest, paths, receive_dir, lock = context.publish_lock]() -> Result<std::filesystem::path> {
    Status verified = verify_and_flush(*session, manifest, paths.part, paths.bitmap);
    if (!verified) return fail(verified.error());
    return choose_final_name(*lock, receive_dir, manifest.file_name);
  };
  Result<std::filesystem::path> target = co_await pool->run(std::move(verify));
  if (!target) co_return fail(target.error().text);

  std::optional<std::filesystem::path> published;
  for (;;) {
    const MessageChange noted = co_await note_final_name(context, manifest, *target);
    auto move = [context, noted, receive_dir, paths, chosen = *target] {
      return save_final_name_and_move(context, noted, receive_dir, paths, chosen);
    };
    Result<std::optional<std::filesystem::path>> moved = co_await pool->run(std::move(move));
    if (!moved) co_return fail(moved.error().text);
    if (*moved) {
      published = std::move(*moved);
      break;
    }
    auto choose = [lock = context.publish_lock, receive_dir, name = manifest.file_name] {
      return choose_final_name(*lock, receive_dir, name);
    };
    target = co_await pool->run(std::move(choose));
  }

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
