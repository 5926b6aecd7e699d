/*
 * Answers the history commands with JSON and deletes messages along with their transfer state. One
 * device's conversation is kept between calls: its two readers take the conversation's lock, let
 * bring_up_to_date apply changed rows and in-memory copies, then answer the whole list or the
 * difference to an earlier answer named by its tag. The other reads query the database anew on the
 * blocking pool. Deletes first refuse active transfers, then remove rows, and only after that
 * discard unfinished downloads and forget transfers. The functions at the end unpack call
 * arguments for the command table.
 */
#include "commands/history_commands.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commands/command_rows.h"
#include "db/chat_messages.h"
#include "db/history_page.h"
#include "transfer/message_list.h"
#include "transfer/message_removal.h"
#include "transfer/message_table.h"
#include "util/json.h"

namespace skiff::commands {

namespace asio = boost::asio;

namespace {

// Runs a database read on the pool and puts the common load-failure text before its error, so
// callers pass the error on as it is. The callable is moved to the pool and must therefore own
// whatever it uses.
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
  // The keys are views into the ids of the stored rows, so no row may be moved or overwritten
  // while the table is in use. Should an id occur twice, emplace keeps the first row's index.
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
  // The loop below overwrites rows, which would leave these views pointing at replaced strings.
  row_of.clear();
  std::vector<ChatMessage> only_memory;
  // Unlike the table above, this one owns its keys, because the copies they come from are moved
  // away right after the lookup.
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
  // A copy may carry another timestamp than the row it replaced, so the order is checked again.
  // The check costs one pass, and the stable sort keeps arrival order among equal times when it is
  // needed.
  if (!std::is_sorted(stored.begin(), stored.end(), earlier)) std::stable_sort(stored.begin(), stored.end(), earlier);
  if (only_memory.empty()) return stored;
  std::stable_sort(only_memory.begin(), only_memory.end(), earlier);
  std::vector<ChatMessage> merged;
  merged.reserve(stored.size() + only_memory.size());
  // On equal times std::merge takes from the first range, which puts rows before copies without a
  // row. Rows at 10, 20, 20 and extra copies at 15, 20 give 10, 15, 20, 20, 20, the last being the
  // copy.
  std::merge(std::make_move_iterator(stored.begin()), std::make_move_iterator(stored.end()),
             std::make_move_iterator(only_memory.begin()), std::make_move_iterator(only_memory.end()),
             std::back_inserter(merged), earlier);
  return merged;
}

namespace {

// Brings the device's kept conversation up to date with the rows changed since and the in-memory
// copies that changed, or builds it anew when the changes are not known (a first call, more
// changes than the store keeps track of, a table emptied) or do not fit (a copy removed from
// memory, a row moved away from its copy). The changed copies, all copies for a build anew, are
// written back before the answer; a failed write-back leaves no kept conversation, so that the
// next call writes them all again. The caller holds the conversation's lock.
asio::awaitable<Status> bring_up_to_date(const std::shared_ptr<AppState>& state, KeptConversation& kept,
                                         const std::string& device_id) {
  SharedDeviceMessages store = state->transfer_manager->device_messages;
  std::shared_ptr<Database> db = state->database;
  std::shared_ptr<MessageSaveOrder> order = state->transfer_manager->save_order;
  // At most two passes: an update that does not fit continues the loop, whose step sets anew, and
  // a pass that builds anew always returns.
  for (bool anew = !kept.build;; anew = true) {
    // Counted before anything is read: a change after this point is read again next time.
    const std::uint64_t stored_changes = db->message_changes();
    // No answer here means that the changes cannot be listed, which turns this pass into a build
    // anew.
    std::optional<Database::RowChanges> changed_rows;
    if (!anew) changed_rows = db->message_rows_changed_since(kept.stored_changes);
    if (!changed_rows) anew = true;
    std::vector<ChatMessage> copies;
    std::uint64_t memory_writes = 0;
    std::uint64_t copies_taken = 0;
    MessageList::Mark memory_taken;
    {
      auto access = co_await store->read();
      memory_writes = store->writes();
      // Drawn under the same access as the copies, so that the write-back can tell saves made
      // after this moment from earlier ones.
      copies_taken = next_change_number();
      // A device without a list is treated as one with an empty list; the static object gives the
      // reference something lasting to bind to.
      static const MessageList kNone;
      auto list = access->find(device_id);
      const MessageList& memory = list == access->end() ? kNone : list->second;
      // The write counter belongs to the whole store, so an unchanged value rules out changes for
      // this device too and the list need not be looked at. A changed value may stem from another
      // device; take_memory then finds out what differs here, and its refusal forces a build anew.
      if (!anew && memory_writes != kept.memory_writes && !kept.build->take_memory(memory, copies)) anew = true;
      if (anew) {
        // Replaces whatever a refused take_memory may have collected: a build anew needs all
        // copies. The mark records the state of the list they were taken from.
        copies = memory.items();
        memory_taken = memory.mark();
      }
    }
    std::vector<std::int64_t> asked;
    if (!anew) asked = std::move(changed_rows->rowids);
    // The row ids are captured as a copy because they are needed again below, to find out which of
    // them no longer have a row.
    auto read = [db, device_id, anew, asked] {
      return anew ? get_device_history_rows(*db, device_id) : get_chat_message_rows(*db, asked);
    };
    Result<std::vector<StoredMessage>> rows = co_await on_pool(*state, std::move(read));
    if (!rows) {
      // take_memory may already have been given the new copies, so a build whose rows could not be
      // read is dropped as well and the next call starts anew.
      kept.build.reset();
      co_return fail(kLoadHistoryFailed + rows.error().text);
    }
    // Only the copies that differ from what was last written of them go back, in one
    // transaction. The copies were taken before the read: the write-back keeps what a transfer
    // stored meanwhile.
    const std::vector<ChatMessage>* written = &copies;
    auto write_back = [db, order, written, copies_taken]() -> Status {
      return write_back_messages(*order, *db, *written, copies_taken);
    };
    Status saved = co_await on_pool(*state, std::move(write_back));
    if (!saved) {
      kept.build.reset();
      co_return fail("Failed to save message history: " + saved.error().text);
    }
    if (anew) {
      kept.build.emplace();
      kept.build->rebuild(std::move(*rows), copies, memory_taken);
      kept.stored_changes = stored_changes;
      // The cached JSON is matched by version alone, without the generation, so a version left
      // from the previous build could match the new one by accident.
      kept.json_version.reset();
    } else {
      // Both lists are walked in step, which needs the rows to come back in the order they were
      // asked for. An id that was asked for but has no row was deleted: asked 4, 7, 9 and rows 4,
      // 9 leave 7 in gone.
      std::vector<std::int64_t> gone;
      std::size_t next = 0;
      for (std::int64_t rowid : asked) {
        if (next < rows->size() && (*rows)[next].rowid == rowid) {
          ++next;
        } else {
          gone.push_back(rowid);
        }
      }
      // The rows do not fit the kept build, so the next pass reads everything again. The counters
      // in kept are still the old ones at this point.
      if (!kept.build->take_rows(*rows, gone, device_id)) continue;
      kept.stored_changes = changed_rows->upto;
    }
    // The counter value seen when the copies were taken, not the present one: a write made during
    // the database work must show up as a difference in the next call.
    kept.memory_writes = memory_writes;
    kept.build->commit();
    co_return Status{};
  }
}

// The generation tells one build from another and the version tells states within a build, so both
// are needed to name an answer. Generation 7 at version 12 gives "7.12".
std::string conversation_tag(const ConversationBuild& build) {
  return std::to_string(build.generation()) + "." + std::to_string(build.version());
}

// "{generation}.{version}" of a tag this process made; none for anything else.
std::optional<std::pair<std::uint64_t, std::uint64_t>> read_tag(std::string_view tag) {
  const std::size_t dot = tag.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view text) -> std::optional<std::uint64_t> {
    // Twenty digits are the length of the largest 64-bit value, so longer text is turned away
    // before any arithmetic. An empty part is refused too, and since only the first dot splits the
    // tag, "1.2.3" fails on the dot left in its second part.
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
  };
  auto generation = number(tag.substr(0, dot));
  auto version = number(tag.substr(dot + 1));
  if (!generation || !version) return std::nullopt;
  return std::make_pair(*generation, *version);
}

// Writes the difference form of the answer; the indexes in changes refer to the present list. With
// five messages, keep 3 and replaced {1}, "replace" holds message 1 with its index and "tail"
// holds messages 3 and 4. When keep equals the length of the list, the tail is an empty array.
std::string changes_json(const ConversationBuild& build, const std::string& known,
                         const ConversationBuild::Changes& changes) {
  const std::vector<ChatMessage>& messages = build.messages();
  std::string out = "{\"tag\":" + json::quote(conversation_tag(build)) + ",\"base\":" + json::quote(known) +
                    ",\"keep\":" + std::to_string(changes.keep) + ",\"replace\":[";
  for (std::size_t i = 0; i < changes.replaced.size(); ++i) {
    if (i > 0) out += ',';
    out += '[' + std::to_string(changes.replaced[i]) + ',' + chat_message_to_json(messages[changes.replaced[i]]) + ']';
  }
  out += "],\"tail\":[";
  for (std::size_t i = changes.keep; i < messages.size(); ++i) {
    if (i > changes.keep) out += ',';
    out += chat_message_to_json(messages[i]);
  }
  out += "]}";
  return out;
}

}  // namespace

// Answers the whole conversation. The lock is held until the answer has been made, so a second
// call for the same device waits and then finds the build already up to date, apart from what
// changed meanwhile.
asio::awaitable<Result<Answer>> get_chat_history(std::shared_ptr<AppState> state, std::string device_id) {
  std::shared_ptr<KeptConversation> kept = state->conversations->of(device_id);
  AsyncMutex::Guard guard = co_await kept->lock->lock();
  Status ready = co_await bring_up_to_date(state, *kept, device_id);
  if (!ready) co_return fail(ready.error().text);
  // An unset json_version compares unequal to every version, so a build anew always leads here.
  // Otherwise an unchanged conversation is answered from the cached text without serializing it
  // again.
  if (kept->json_version != kept->build->version()) {
    kept->json = chat_messages_to_json(kept->build->messages());
    kept->json_version = kept->build->version();
  }
  co_return kept->json;
}

// Tries the cheapest answer first: "same" for an equal tag, then the difference, then the whole
// list. The lock covers the tag and the messages together, so the tag sent names exactly the state
// sent with it.
asio::awaitable<Result<Answer>> get_chat_history_changes(std::shared_ptr<AppState> state, std::string device_id,
                                                         std::string known) {
  std::shared_ptr<KeptConversation> kept = state->conversations->of(device_id);
  AsyncMutex::Guard guard = co_await kept->lock->lock();
  Status ready = co_await bring_up_to_date(state, *kept, device_id);
  if (!ready) co_return fail(ready.error().text);
  const ConversationBuild& build = *kept->build;
  const std::string tag = conversation_tag(build);
  if (known == tag) co_return "{\"tag\":" + json::quote(tag) + ",\"same\":true}";
  auto held = read_tag(known);
  // Versions can be compared only within one generation. A tag from an earlier build, text that is
  // no tag, or a version that changes_since gives no difference for all fall through to the whole
  // list.
  if (held && held->first == build.generation()) {
    if (auto changes = build.changes_since(held->second)) co_return changes_json(build, known, *changes);
  }
  co_return "{\"tag\":" + json::quote(tag) + ",\"value\":" + chat_messages_to_json(build.messages()) + "}";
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
  // The lambda owns the query text, and the view is made inside it, so the view points into the
  // copy that lives as long as the read does. A missing query stays distinct from an empty one.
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

// Deletes one message that has a row; one known only in memory is answered as not found. The row
// goes first, so a failed database delete returns with the memory copy and the transfer still
// untouched.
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
  // Row and memory copy can differ in status, since a transfer may have moved on after its last
  // save, so either one being active is enough to refuse.
  if (is_active_file_transfer(**stored) || (live != memory.end() && is_active_file_transfer(*live))) {
    co_return fail(kActiveTransferDelete);
  }
  auto remove = [db, message_id] { return delete_chat_message(*db, message_id); };
  Status removed = co_await on_pool(*state, std::move(remove));
  if (!removed) co_return fail("Failed to delete message: " + removed.error().text);
  TransferTaskContext context = task_context(*state->transfer_manager);
  std::optional<ChatMessage> taken = co_await take_memory_message(context, device_id, message_id);
  // Both versions are handed on, because the memory copy can hold details that its row lacks.
  std::vector<ChatMessage> copies{**stored};
  if (taken) copies.push_back(*taken);
  std::filesystem::path receive_dir = co_await current_receive_folder(*state->transfer_manager);
  co_await discard_unfinished_downloads(context, std::move(receive_dir), std::move(copies));
  // Nothing of the message may run again: a peer's "retry" would otherwise revive its job.
  co_await forget_message_transfer(context, message_id);
  // The event carries the memory copy, so a message that was only in the database is deleted
  // without one.
  if (taken) {
    try {
      state->transfer_manager->app_handle->emit(kEventChatMessageDeleted, chat_message_to_json(*taken));
    } catch (...) {
      // A surface that cannot take the event loses it; the deletion stands.
    }
  }
  co_return Answer(kNullAnswer);
}

// Clears one device's conversation. Rows and memory are both read before the delete, for the
// active check and because the cleanup afterwards works from these copies.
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
  std::vector<ChatMessage> copies = std::move(*stored);
  // A message held in both places appears twice in this list, and the loop at the end then forgets
  // its transfer twice.
  copies.insert(copies.end(), memory.begin(), memory.end());
  std::filesystem::path receive_dir = co_await current_receive_folder(*state->transfer_manager);
  // Passed as a copy, not moved, because the loop below still needs the ids.
  co_await discard_unfinished_downloads(context, std::move(receive_dir), copies);
  co_await forget_device_transfers(context, device_id);
  // Rows of this run that never reached memory still have engine entries.
  for (const ChatMessage& row : copies) co_await forget_message_transfer(context, row.message_id);
  co_return Answer(kNullAnswer);
}

// Clears every device. The active check covers the rows get_recent_messages returns and the whole
// in-memory store, and it stands before the first change, so a refusal leaves everything as it
// was.
asio::awaitable<Result<Answer>> clear_all_history(std::shared_ptr<AppState> state) {
  std::shared_ptr<Database> db = state->database;
  auto read = [db] { return get_recent_messages(*db); };
  Result<std::vector<ChatMessage>> recent = co_await read_list(state, std::move(read));
  if (!recent) co_return fail(recent.error().text);
  const bool active_in_memory = co_await has_active_transfers(state->transfer_manager->device_messages);
  if (any_active(*recent) || active_in_memory) co_return fail(kActiveTransferDelete);
  // These rows must be read before the delete: afterwards the database can no longer tell which
  // downloads were left unfinished.
  auto read_unfinished = [db] { return get_unfinished_incoming_files(*db); };
  Result<std::vector<ChatMessage>> unfinished = co_await read_list(state, std::move(read_unfinished));
  if (!unfinished) co_return fail(unfinished.error().text);
  auto remove = [db] { return delete_all_messages(*db); };
  Status removed = co_await on_pool(*state, std::move(remove));
  if (!removed) co_return fail("Failed to clear history: " + removed.error().text);
  TransferTaskContext context = task_context(*state->transfer_manager);
  std::vector<ChatMessage> copies = std::move(*unfinished);
  // Collected before forget_all_device_transfers runs, so that files known only to memory are
  // included in the cleanup.
  std::vector<ChatMessage> memory = co_await incoming_files_in_memory(context);
  copies.insert(copies.end(), memory.begin(), memory.end());
  std::filesystem::path receive_dir = co_await current_receive_folder(*state->transfer_manager);
  co_await discard_unfinished_downloads(context, std::move(receive_dir), std::move(copies));
  co_await forget_all_device_transfers(context);
  co_return Answer(kNullAnswer);
}

}  // namespace skiff::commands

namespace skiff {

namespace {

// A call that names an answer it already holds gets the tagged form, and one that names none gets
// the plain list. The two have different shapes, so the caller has to know which one it asked for.
boost::asio::awaitable<CommandAnswer> get_chat_history_row(CommandCall& call) {
  if (call.known_answer) {
    auto task = commands::get_chat_history_changes(call.state, call.text(0), *call.known_answer);
    co_return co_await std::move(task);
  }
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

// The position of an argument in its row is the index by which the function above reads it, as
// with offset 0, limit 1 and query 2 for get_history_page. Reordering one side means reordering
// the other.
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
