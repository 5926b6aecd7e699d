#pragma once

// Removing messages from the engine for good (a deleted message, a cleared history): the
// in-memory copy and every per-message table entry, so that nothing of the message is left to
// run, resume or be retried by the peer.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "models/records.h"
#include "transfer/transfer_manager.h"
#include "util/result.h"

namespace skiff {

// Removes the first entry with the id from the device's in-memory list and answers it; when the
// list holds none, answers the stored row (none when there is none or it cannot be read).
boost::asio::awaitable<std::optional<ChatMessage>> take_memory_message(TransferTaskContext context,
                                                                       std::string device_id,
                                                                       std::string message_id);

// Drops the message's job record, its JobControl (canceled first, so a running job stops), its
// marks and its receive state.
boost::asio::awaitable<void> forget_message_transfer(TransferTaskContext context, std::string message_id);

// Discards the partial data (`discard_partial_download`) of every incoming file among `messages`
// that is not completed, once each: the record of such a file is being removed, and nothing
// would refer to its side files any more. Completed files and every other message are left
// alone. Runs before the messages are forgotten, while the engine still knows each file's folder.
boost::asio::awaitable<void> discard_unfinished_downloads(TransferTaskContext context,
                                                          std::filesystem::path receive_dir,
                                                          std::vector<ChatMessage> messages);

// Copies of the received files that the in-memory store holds for any device.
boost::asio::awaitable<std::vector<ChatMessage>> incoming_files_in_memory(TransferTaskContext context);

// `forget_device_transfers` for every device the in-memory store holds at the moment it is asked.
boost::asio::awaitable<void> forget_all_device_transfers(TransferTaskContext context);

}  // namespace skiff
