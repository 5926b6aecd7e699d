/*
 * Settles a transfer whose file may already be at its final name, and decides which status wins
 * when a cancel or retry crosses a completion. complete_published_file checks the stored row,
 * takes the message's receive lock, checks the row again, compares the file on disk with the
 * manifest, and only then stores the completion and drops the message's entries from the context's
 * shared maps. The status predicates read just their arguments, so they work the same before and
 * under the lock. Telling the sender is a task of its own, so the caller does not wait for the
 * network.
 */
#include "transfer/receive/published_outcome.h"

#include "transfer/manifest.h"
#include "transfer/message_table.h"
#include "transfer/receive/receive_session.h"
#include "transfer/send/file_facts.h"
#include "transfer/table_ops.h"
#include "transfer/wire/control_delivery.h"
#include "util/async_runtime.h"
#include "util/task_strand.h"
#include "util/text.h"

namespace skiff {

namespace asio = boost::asio;

namespace {

// Takes its arguments by value because it runs as a spawned task that can outlive the caller's
// objects. A failed read of the devices or the settings ends it without a push.
asio::awaitable<void> push_published(TransferTaskContext context, std::string sender_id, std::string message_id) {
  std::shared_ptr<TransferStore> store = context.database;
  auto read_devices = [store] { return store->load_devices(); };
  auto devices = co_await context.runtime.blocking->run(std::move(read_devices));
  auto read_settings = [store] { return store->load_settings(); };
  auto settings = co_await context.runtime.blocking->run(std::move(read_settings));
  if (!devices || !settings) co_return;
  for (const Device& device : *devices) {
    if (device.device_id != sender_id) continue;
    RemoteTransferStatus report{message_id, kStatusCompleted, 100.0f, std::nullopt, std::nullopt};
    (void)co_await push_transfer_status(std::move(report), context.http_client, device.ip, settings->device_id,
                                        device.port);
    co_return;
  }
}

// Blocking. Whether `published` holds the manifest's file while its partial file is gone.
bool holds_published_file(const std::filesystem::path& published, const std::filesystem::path& part,
                          const TransferManifest& manifest) {
  // Without a checksum only the size could be compared, which does not prove that this is the
  // manifest's file.
  if (manifest.checksum.empty()) return false;
  std::error_code ec;
  // A partial file still in place means that the move did not happen. A failed look also answers
  // no, so a message is not completed on a doubt.
  if (std::filesystem::exists(part, ec) || ec) return false;
  // symlink_status does not follow a link, so a symbolic link at the published name is refused.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(published, ec)) || ec) return false;
  const std::uintmax_t size = std::filesystem::file_size(published, ec);
  if (ec || size != manifest.file_size) return false;
  // Hashing reads the whole file, so it comes last, after the cheap checks.
  Result<std::string> digest = file_checksum_blocking(published);
  return digest && equals_ignore_ascii_case(*digest, manifest.checksum);
}

}  // namespace

void tell_sender_published(const TransferTaskContext& context, const ChatMessage& received) {
  spawn_task(context.runtime.executor, push_published(context, received.device_id, received.message_id),
             ReportEscapedException{"published status push"});
}

bool is_published_here(const ChatMessage& message, const std::string& new_status) {
  return (new_status == kStatusCanceled || new_status == kStatusPending) && message.direction == kDirectionReceive &&
         message.status == kStatusCompleted;
}

bool completion_overrides(const ChatMessage& local, const std::string& reported_status) {
  return reported_status == kStatusCompleted && local.direction == kDirectionSend &&
         (local.status == kStatusCanceled || local.status == kStatusFailed);
}

bool may_have_been_published(const ChatMessage& stored, const std::string& sender_id) {
  return is_incoming_file_of(stored, sender_id) && stored.file_path && !stored.file_path->empty() &&
         (stored.status == kStatusFailed || stored.status == kStatusPending);
}

asio::awaitable<Result<bool>> complete_published_file(TransferTaskContext context, TransferManifest manifest) {
  const std::string id = manifest.message_id;
  const std::string sender_id = manifest.sender_device_id;
  // A first look without the lock, in memory where it can: most messages never name a file
  // before they complete.
  Result<std::optional<ChatMessage>> stored = co_await known_message(context, id);
  if (!stored) co_return fail(stored.error());
  if (!*stored || !may_have_been_published(**stored, sender_id)) co_return false;
  std::shared_ptr<AsyncMutex> receive_lock = co_await receive_lock_for(context.receive_locks, id);
  AsyncMutex::Guard held = co_await receive_lock->lock();
  stored = co_await stored_message(context, id);
  if (!stored) co_return fail(stored.error());
  // Another request of the message may have completed it while this one waited for the lock.
  if (*stored && is_incoming_file_of(**stored, sender_id) && (*stored)->status == kStatusCompleted) co_return true;
  if (!*stored || !may_have_been_published(**stored, sender_id)) co_return false;
  ChatMessage message = std::move(**stored);

  const std::filesystem::path published(*message.file_path);
  const ReceivePaths paths = receive_paths(published.parent_path(), manifest);
  auto look = [published, part = paths.part, manifest] {
    return holds_published_file(published, part, manifest);
  };
  const bool holds = co_await context.runtime.blocking->run(std::move(look));
  if (!holds) co_return false;
  // The partial file needs no removal, since holds_published_file requires it to be gone. Errors
  // are ignored because a left-over side file does not change the outcome.
  auto tidy = [paths] {
    std::error_code ignored;
    std::filesystem::remove(paths.bitmap, ignored);
    std::filesystem::remove(paths.list, ignored);
  };
  co_await context.runtime.blocking->run(std::move(tidy));

  message.status = kStatusCompleted;
  message.progress = 100.0f;
  message.speed.reset();
  message.error.reset();
  // Memory is updated first, as persist_and_emit needs the change number that this returns.
  const std::uint64_t change = co_await upsert_memory_message(context.device_messages, sender_id, message);
  co_await persist_and_emit(context, std::move(message), change);
  co_await erase_entry(context.receive_sessions, id);
  co_await erase_entry(context.progress_emitted_at, id);
  co_await erase_entry(context.paused_transfers, id);
  // The lock's entry goes while the lock is still held: receive_lock keeps the mutex alive until
  // this returns, and a request already waiting on it then reads the completed row and answers
  // true.
  co_await erase_entry(context.receive_locks, id);
  co_await erase_entry(context.incoming_files, id);
  co_return true;
}

}  // namespace skiff
