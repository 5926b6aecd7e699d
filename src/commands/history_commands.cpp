#include "commands/history_commands.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commands/command_rows.h"
#include "db/chat_messages.h"
#include "db/history_page.h"
#include "transfer/message_removal.h"
#include "transfer/message_table.h"

namespace skiff::commands {

namespace asio = boost::asio;

namespace {

template <class Read>
asio::awaitable<Result<std::vector<ChatMessage>>> read_list(const std::shared_ptr<AppState>& state, Read read) {
  Result<std::vector<ChatMessage>> rows = co_await on_pool(*state, std::move(read));
  if (!rows) co_return fail(kLoadHistoryFailed + rows.error().text);
  co_return rows;
}

bool any_active(const std::vector<ChatMessage>& messages) {
  return std::any_of(messages.begin(), messages.end(), is_active_file_transfer);
}

bool earlier(const ChatMessage& a, const ChatMessage& b) {
  return a.timestamp < b.timestamp;
}

}  // namespace

// The stored rows (oldest first, rows of equal time in arrival order) with each in-memory copy
// in place of its row, and the copies that have no row merged in after the rows of their time.
// One lookup table and one ordered pass: the work follows the length of the history once, not
// the product of the two lists.
std::vector<ChatMessage> merge_history(std::vector<ChatMessage> stored, std::vector<ChatMessage> memory) {
  std::unordered_map<std::string_view, std::size_t> row_of;
  row_of.reserve(stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) row_of.emplace(stored[i].message_id, i);
  // Where each copy goes, decided before anything moves (the table's keys are the rows' ids).
  constexpr std::size_t kNoRow = static_cast<std::size_t>(-1);
  std::vector<std::size_t> target(memory.size(), kNoRow);
  for (std::size_t i = 0; i < memory.size(); ++i) {
    auto found = row_of.find(memory[i].message_id);
    if (found != row_of.end()) target[i] = found->second;
  }
  row_of.clear();
  std::vector<ChatMessage> only_memory;
  std::unordered_map<std::string, std::size_t> extra_of;
  for (std::size_t i = 0; i < memory.size(); ++i) {
    if (target[i] != kNoRow) {
      stored[target[i]] = std::move(memory[i]);
      continue;
    }
    // A list that holds an id twice: the later copy replaces the earlier one, as for rows.
    auto [at, added] = extra_of.emplace(memory[i].message_id, only_memory.size());
    if (added) {
      only_memory.push_back(std::move(memory[i]));
    } else {
      only_memory[at->second] = std::move(memory[i]);
    }
  }
  if (!std::is_sorted(stored.begin(), stored.end(), earlier)) std::stable_sort(stored.begin(), stored.end(), earlier);
  if (only_memory.empty()) return stored;
  std::stable_sort(only_memory.begin(), only_memory.end(), earlier);
  std::vector<ChatMessage> merged;
  merged.reserve(stored.size() + only_memory.size());
  std::merge(std::make_move_iterator(stored.begin()), std::make_move_iterator(stored.end()),
             std::make_move_iterator(only_memory.begin()), std::make_move_iterator(only_memory.end()),
             std::back_inserter(merged), earlier);
  return merged;
}

asio::awaitable<Result<Answer>> get_chat_history(std::shared_ptr<AppState> state, std::string device_id) {
  SharedDeviceMessages store = state->transfer_manager->device_messages;
  std::shared_ptr<Database> db = state->database;
  // Counted before anything is read: a change after this point makes the next call build anew.
  const std::uint64_t memory_writes = store->writes();
  const std::uint64_t stored_changes = db->message_changes();
  if (auto kept = state->chat_history_answers->find(device_id, memory_writes, stored_changes)) co_return *kept;

  std::vector<ChatMessage> memory = co_await get_device_messages(store, device_id);
  auto read = [db, device_id] { return get_device_history(*db, device_id); };
  Result<std::vector<ChatMessage>> stored = co_await read_list(state, std::move(read));
  if (!stored) co_return fail(stored.error().text);
  // Only the copies that differ from what was last written of them go back, in one transaction.
  // The copies were taken before the read: the write-back keeps a final status that a transfer
  // stored meanwhile.
  std::shared_ptr<MessageSaveOrder> order = state->transfer_manager->save_order;
  const std::vector<ChatMessage>* copies = &memory;
  auto write_back = [db, order, copies]() -> Status {
    auto write = [&db](const std::vector<const ChatMessage*>& changed, std::size_t& written) {
      return write_back_chat_messages(*db, changed, written);
    };
    return order->write_back(*copies, write);
  };
  Status saved = co_await on_pool(*state, std::move(write_back));
  if (!saved) co_return fail("Failed to save message history: " + saved.error().text);
  std::vector<ChatMessage> list = merge_history(std::move(*stored), std::move(memory));
  std::string answer = chat_messages_to_json(list);
  state->chat_history_answers->keep(device_id, memory_writes, stored_changes, answer);
  co_return answer;
}

asio::awaitable<Result<Answer>> get_all_history(std::shared_ptr<AppState> state) {
  std::shared_ptr<Database> db = state->database;
  auto read = [db] { return get_recent_messages(*db); };
  Result<std::vector<ChatMessage>> rows = co_await read_list(state, std::move(read));
  if (!rows) co_return fail(rows.error().text);
  co_return chat_messages_to_json(*rows);
}

asio::awaitable<Result<Answer>> get_history_page(std::shared_ptr<AppState> state, std::uint64_t offset,
                                                 std::uint64_t limit, std::optional<std::string> query) {
  std::shared_ptr<Database> db = state->database;
  auto read = [db, offset, limit, query] {
    std::optional<std::string_view> text;
    if (query) text = *query;
    return query_history_page(*db, offset, limit, text);
  };
  Result<HistoryPage> page = co_await on_pool(*state, std::move(read));
  if (!page) co_return fail(kLoadHistoryFailed + page.error().text);
  co_return history_page_to_json(*page);
}

asio::awaitable<Result<Answer>> search_history(std::shared_ptr<AppState> state, std::string query) {
  std::shared_ptr<Database> db = state->database;
  auto read = [db, query] { return search_messages(*db, query); };
  Result<std::vector<ChatMessage>> rows = co_await read_list(state, std::move(read));
  if (!rows) co_return fail(rows.error().text);
  co_return chat_messages_to_json(*rows);
}

asio::awaitable<Result<Answer>> delete_message(std::shared_ptr<AppState> state, std::string message_id) {
  std::shared_ptr<Database> db = state->database;
  auto read = [db, message_id] { return get_chat_message(*db, message_id); };
  Result<std::optional<ChatMessage>> stored = co_await on_pool(*state, std::move(read));
  if (!stored) co_return fail(kReadMessageFailed + stored.error().text);
  if (!*stored) co_return fail(kMessageNotFound);
  const std::string device_id = (*stored)->device_id;
  std::vector<ChatMessage> memory = co_await get_device_messages(state->transfer_manager->device_messages, device_id);
  auto live = std::find_if(memory.begin(), memory.end(),
                           [&message_id](const ChatMessage& entry) { return entry.message_id == message_id; });
  if (is_active_file_transfer(**stored) || (live != memory.end() && is_active_file_transfer(*live))) {
    co_return fail(kActiveTransferDelete);
  }
  auto remove = [db, message_id] { return delete_chat_message(*db, message_id); };
  Status removed = co_await on_pool(*state, std::move(remove));
  if (!removed) co_return fail("Failed to delete message: " + removed.error().text);
  TransferTaskContext context = task_context(*state->transfer_manager);
  std::optional<ChatMessage> taken = co_await take_memory_message(context, device_id, message_id);
  // Nothing of the message may run again: a peer's "retry" would otherwise revive its job.
  co_await forget_message_transfer(context, message_id);
  if (taken) {
    try {
      state->transfer_manager->app_handle->emit(kEventChatMessageDeleted, chat_message_to_json(*taken));
    } catch (...) {
      // A surface that cannot take the event loses it; the deletion stands.
    }
  }
  co_return Answer(kNullAnswer);
}

asio::awaitable<Result<Answer>> clear_history(std::shared_ptr<AppState> state, std::string device_id) {
  std::shared_ptr<Database> db = state->database;
  auto read = [db, device_id] { return get_messages_for_device(*db, device_id); };
  Result<std::vector<ChatMessage>> stored = co_await read_list(state, std::move(read));
  if (!stored) co_return fail(stored.error().text);
  std::vector<ChatMessage> memory = co_await get_device_messages(state->transfer_manager->device_messages, device_id);
  if (any_active(*stored) || any_active(memory)) co_return fail(kActiveTransferDelete);
  auto remove = [db, device_id] { return delete_messages_for_device(*db, device_id); };
  Status removed = co_await on_pool(*state, std::move(remove));
  if (!removed) co_return fail("Failed to clear history: " + removed.error().text);
  TransferTaskContext context = task_context(*state->transfer_manager);
  co_await forget_device_transfers(context, device_id);
  // Rows of this run that never reached memory still have engine entries.
  for (const ChatMessage& row : *stored) co_await forget_message_transfer(context, row.message_id);
  co_return Answer(kNullAnswer);
}

asio::awaitable<Result<Answer>> clear_all_history(std::shared_ptr<AppState> state) {
  std::shared_ptr<Database> db = state->database;
  auto read = [db] { return get_recent_messages(*db); };
  Result<std::vector<ChatMessage>> recent = co_await read_list(state, std::move(read));
  if (!recent) co_return fail(recent.error().text);
  const bool active_in_memory = co_await has_active_transfers(state->transfer_manager->device_messages);
  if (any_active(*recent) || active_in_memory) co_return fail(kActiveTransferDelete);
  auto remove = [db] { return delete_all_messages(*db); };
  Status removed = co_await on_pool(*state, std::move(remove));
  if (!removed) co_return fail("Failed to clear history: " + removed.error().text);
  co_await forget_all_device_transfers(task_context(*state->transfer_manager));
  co_return Answer(kNullAnswer);
}

}  // namespace skiff::commands

namespace skiff {

namespace {

boost::asio::awaitable<CommandAnswer> get_chat_history_row(CommandCall& call) {
  auto task = commands::get_chat_history(call.state, call.text(0));
  co_return co_await std::move(task);
}
boost::asio::awaitable<CommandAnswer> get_all_history_row(CommandCall& call) {
  auto task = commands::get_all_history(call.state);
  co_return co_await std::move(task);
}
boost::asio::awaitable<CommandAnswer> get_history_page_row(CommandCall& call) {
  auto task = commands::get_history_page(call.state, call.u64(0), call.u64(1), call.text_or_null(2));
  co_return co_await std::move(task);
}
boost::asio::awaitable<CommandAnswer> search_history_row(CommandCall& call) {
  auto task = commands::search_history(call.state, call.text(0));
  co_return co_await std::move(task);
}
boost::asio::awaitable<CommandAnswer> delete_message_row(CommandCall& call) {
  auto task = commands::delete_message(call.state, call.text(0));
  co_return co_await std::move(task);
}
boost::asio::awaitable<CommandAnswer> clear_history_row(CommandCall& call) {
  auto task = commands::clear_history(call.state, call.text(0));
  co_return co_await std::move(task);
}
boost::asio::awaitable<CommandAnswer> clear_all_history_row(CommandCall& call) {
  auto task = commands::clear_all_history(call.state);
  co_return co_await std::move(task);
}

}  // namespace

std::vector<CommandRow> history_command_rows() {
  return {
      {"get_chat_history", true, {{"deviceId", ArgKind::kText}}, get_chat_history_row},
      {"get_all_history", true, {}, get_all_history_row},
      {"get_history_page",
       true,
       {{"offset", ArgKind::kU64}, {"limit", ArgKind::kU64}, {"query", ArgKind::kTextOrNull}},
       get_history_page_row},
      {"search_history", true, {{"query", ArgKind::kText}}, search_history_row},
      {"delete_message", true, {{"messageId", ArgKind::kText}}, delete_message_row},
      {"clear_history", true, {{"deviceId", ArgKind::kText}}, clear_history_row},
      {"clear_all_history", true, {}, clear_all_history_row},
  };
}

}  // namespace skiff
