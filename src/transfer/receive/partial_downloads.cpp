/*
 * Deletes the side files of a received message and then its registration. The overload taking an
 * id only finds the message's record and passes it to the other one, which does the deleting. File
 * removal runs on the blocking pool and the pauses between attempts on a timer, so the coroutine's
 * executor is not held up. The registration goes last because the folder to clean is looked up
 * from it.
 */
#include "transfer/receive/partial_downloads.h"

#include <optional>
#include <system_error>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "transfer/receive/incoming_files.h"
#include "transfer/receive/receive_files.h"
#include "transfer/table_ops.h"

namespace skiff {

namespace asio = boost::asio;

namespace {

using SideFiles = std::vector<std::filesystem::path>;

// One attempt: removes every path and answers whether all of them are gone.
bool remove_side_files(const SideFiles& paths) {
  // A path that cannot be removed does not stop the loop, so one stuck file leaves the others
  // deleted.
  bool all_gone = true;
  for (const auto& path : paths) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    // Since a missing file is no error, later attempts can go through the same full list again.
    if (!ec) continue;  // removed, or there was nothing to remove
    // A failed existence check counts as gone.
    std::error_code exists_ec;
    bool exists = std::filesystem::exists(path, exists_ec);
    if (exists && !exists_ec) all_gone = false;
  }
  return all_gone;
}

// The message's own side files, and those an earlier version kept under the file id alone:
// whatever partial data of this file is left goes.
void add_side_files(SideFiles& paths, const std::filesystem::path& folder, const std::string& file_id,
                    const std::string& message_id) {
  paths.push_back(part_file_path_for(folder, file_id, message_id));
  paths.push_back(chunk_list_path_for(folder, file_id, message_id));
  paths.push_back(chunk_bitmap_path_for(folder, file_id, message_id));
  paths.push_back(legacy_part_file_path(folder, file_id));
  paths.push_back(legacy_chunk_list_path(folder, file_id));
  paths.push_back(legacy_chunk_bitmap_path(folder, file_id));
}

}  // namespace

asio::awaitable<void> discard_partial_download(TransferTaskContext context, std::filesystem::path receive_dir,
                                               std::string message_id) {
  std::optional<ChatMessage> message;
  {
    // The block ends the read access before the database is queried; the message is copied out for
    // that reason.
    auto access = co_await context.device_messages->read();
    auto incoming = [](const ChatMessage& entry) { return entry.direction == kDirectionReceive; };
    if (auto place = find_in_any_device(*access, message_id, incoming)) message = *place.message;
  }
  if (!message) {
    auto stored = co_await stored_message(context, message_id);
    if (!stored) {
      context.runtime.console->err("Failed to discard partial download " + message_id + ": " + stored.error().text);
      co_return;
    }
    // The read worked but there is no such row, so there is nothing to discard or report.
    if (!*stored) co_return;
    message = std::move(**stored);
  }
  co_await discard_partial_download(std::move(context), std::move(receive_dir), std::move(*message));
}

asio::awaitable<void> discard_partial_download(TransferTaskContext context, std::filesystem::path receive_dir,
                                               ChatMessage message) {
  // The memory search filters by direction but the database lookup does not, so a sent message is
  // stopped here.
  if (message.direction != kDirectionReceive) co_return;
  // Refers into `message`, which must therefore stay unmoved until the last line.
  const std::string& id = message.message_id;
  std::filesystem::path started_in = co_await incoming_folder(context, id, receive_dir);
  SideFiles paths;
  add_side_files(paths, started_in, message.file_id, id);
  // Six paths when both folders are the same, twelve when the receive folder changed after the
  // file started.
  if (started_in != receive_dir) add_side_files(paths, receive_dir, message.file_id, id);

  asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (int attempt = 1; attempt <= kDiscardAttempts; ++attempt) {
    // Takes its own copy of the list, as the next attempt needs it again.
    auto remove = [paths] { return remove_side_files(paths); };
    bool gone = co_await context.runtime.blocking->run(remove);
    if (gone) break;
    // The pauses grow from 120 ms after the first failed attempt to 720 ms after the sixth, 2.52 s
    // in total.
    timer.expires_after(kDiscardRetryPause * attempt);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Reached also when the attempts run out, so a file that stays does not keep the message
  // registered.
  co_await erase_entry(context.incoming_files, id);
}

}  // namespace skiff
