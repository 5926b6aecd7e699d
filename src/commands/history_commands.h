#pragma once

// Reading and deleting the message history. Only `get_chat_history` consults the in-memory
// store (and writes its copies back); the other reads answer what the database holds. Deletes
// refuse while a file transfer they would remove is active, remove rows first and memory second,
// and drop every engine entry of what they removed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/command_support.h"
#include "models/records.h"

namespace skiff::commands {

inline constexpr const char* kActiveTransferDelete = "传输中的文件不能直接删除，请先取消或等待完成";
inline constexpr const char* kMessageNotFound = "Message not found";

// The stored rows of a device (oldest first, equal times in arrival order) merged with its
// in-memory copies, which take their rows' places; copies without a row go after the rows of
// their time. Oldest first.
std::vector<ChatMessage> merge_history(std::vector<ChatMessage> stored, std::vector<ChatMessage> memory);

boost::asio::awaitable<Result<Answer>> get_chat_history(std::shared_ptr<AppState> state, std::string device_id);
boost::asio::awaitable<Result<Answer>> get_all_history(std::shared_ptr<AppState> state);
boost::asio::awaitable<Result<Answer>> get_history_page(std::shared_ptr<AppState> state, std::uint64_t offset,
                                                        std::uint64_t limit, std::optional<std::string> query);
boost::asio::awaitable<Result<Answer>> search_history(std::shared_ptr<AppState> state, std::string query);

boost::asio::awaitable<Result<Answer>> delete_message(std::shared_ptr<AppState> state, std::string message_id);
boost::asio::awaitable<Result<Answer>> clear_history(std::shared_ptr<AppState> state, std::string device_id);
boost::asio::awaitable<Result<Answer>> clear_all_history(std::shared_ptr<AppState> state);

}  // namespace skiff::commands
