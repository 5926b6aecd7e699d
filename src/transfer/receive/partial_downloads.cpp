#include "transfer/receive/partial_downloads.h"

#include <array>
#include <optional>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "transfer/receive/receive_files.h"

namespace skiff {

namespace asio = boost::asio;

namespace {

// One attempt: removes every path and answers whether all of them are gone.
bool remove_side_files(const std::array<std::filesystem::path, 6>& paths) {
  bool all_gone = true;
  for (const auto& path : paths) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (!ec) continue;  // removed, or there was nothing to remove
    // A failed existence check counts as gone.
    std::error_code exists_ec;
    bool exists = std::filesystem::exists(path, exists_ec);
    if (exists && !exists_ec) all_gone = false;
  }
  return all_gone;
}

}  // namespace

asio::awaitable<void> discard_partial_download(TransferTaskContext context, std::filesystem::path receive_dir,
                                               std::string message_id) {
  std::optional<std::string> file_id;
  {
    auto access = co_await context.device_messages->read();
    auto incoming = [](const ChatMessage& message) { return message.direction == kDirectionReceive; };
    if (auto place = find_in_any_device(*access, message_id, incoming)) file_id = place.message->file_id;
  }
  if (!file_id) {
    auto stored = co_await stored_message(context, message_id);
    if (!stored) {
      context.runtime.console->err("Failed to discard partial download " + message_id + ": " + stored.error().text);
      co_return;
    }
    if (!*stored || (*stored)->direction != kDirectionReceive) co_return;
    file_id = (*stored)->file_id;
  }

  // The message's own side files, and those an earlier version kept under the file id alone:
  // whatever partial data of this file is left goes with the cancel.
  const std::array<std::filesystem::path, 6> paths{part_file_path_for(receive_dir, *file_id, message_id),
                                                   chunk_list_path_for(receive_dir, *file_id, message_id),
                                                   chunk_bitmap_path_for(receive_dir, *file_id, message_id),
                                                   legacy_part_file_path(receive_dir, *file_id),
                                                   legacy_chunk_list_path(receive_dir, *file_id),
                                                   legacy_chunk_bitmap_path(receive_dir, *file_id)};
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (int attempt = 1; attempt <= kDiscardAttempts; ++attempt) {
    auto remove = [paths] { return remove_side_files(paths); };
    bool gone = co_await context.runtime.blocking->run(remove);
    if (gone) co_return;
    timer.expires_after(kDiscardRetryPause * attempt);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace skiff
