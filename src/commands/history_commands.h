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
// The answer of `get_chat_history` for a caller that holds an earlier one, named by its tag (any
// text; the empty one for none): an object with the answer's own "tag" and either "same": true
// (the answer is the one held), or "base" (the tag held), "keep" and "replace" and "tail" (the
// answer is the held one's first `keep` messages, each [index, message] of "replace" taken
// instead of the held one at that index, followed by the messages of "tail"), or "value" (the
// whole answer).
boost::asio::awaitable<Result<Answer>> get_chat_history_changes(std::shared_ptr<AppState> state,
                                                                std::string device_id, std::string known);
boost::asio::awaitable<Result<Answer>> get_all_history(std::shared_ptr<AppState> state);
boost::asio::awaitable<Result<Answer>> get_history_page(std::shared_ptr<AppState> state, std::uint64_t offset,
                                                        std::uint64_t limit, std::optional<std::string> query);
boost::asio::awaitable<Result<Answer>> search_history(std::shared_ptr<AppState> state, std::string query);

boost::asio::awaitable<Result<Answer>> delete_message(std::shared_ptr<AppState> state, std::string message_id);
boost::asio::awaitable<Result<Answer>> clear_history(std::shared_ptr<AppState> state, std::string device_id);
boost::asio::awaitable<Result<Answer>> clear_all_history(std::shared_ptr<AppState> state);

}  // namespace skiff::commands
