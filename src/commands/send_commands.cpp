/*
 * Sends files to a device and announces files to it ahead of sending. Both commands start with
 * resolve_send_peer, which refreshes reachability, finds the device online and merges it with its
 * saved record. send_files then expands the paths and, file by file, reads the facts, picks a
 * message id, adds a pending message to memory and queues a job; the device's messages are written
 * to the database once at the end. File and database work runs on the blocking pool, so the
 * coroutines do not block on it.
 */
#include "commands/send_commands.h"

#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "commands/command_rows.h"
#include "db/chat_messages.h"
#include "discovery/device_lists.h"
#include "discovery/reachability.h"
#include "models/protocol.h"
#include "platform/shown_paths.h"
#include "platform/system_error.h"
#include "transfer/send/file_facts.h"
#include "transfer/send/job_queue.h"
#include "transfer/message_table.h"
#include "transfer/wire/predeclare.h"
#include "transfer/server/request_checks.h"
#include "util/text.h"

namespace skiff::commands {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The receiving device and this device's own identity, gathered once per command. The address
// comes from the live entry, while the id and port come from the merged record, whose id may
// differ from the one the caller gave.
struct SendPeer {
  Device device;  // the merged record: its id and transfer port
  std::string ip;
  std::string own_id;
  std::string own_name;
};

// Steps shared by both commands: presence refresh, resolution, id change, merge and save.
asio::awaitable<Result<SendPeer>> resolve_send_peer(std::shared_ptr<AppState> state, std::string device_id) {
  Result<std::vector<Device>> saved = co_await saved_devices(state);
  if (!saved) co_return fail(saved.error().text);
  // Saved and live devices are both probed, so a saved device that discovery does not list at the
  // moment still gets its chance. One present in both lists is passed twice.
  std::vector<Device> candidates = *saved;
  std::vector<Device> live = list_discovered_devices(*state->discovery);
  candidates.insert(candidates.end(), live.begin(), live.end());
  co_await refresh_device_reachability(state->discovery, std::move(candidates), false);

  // Both lists are read again because the refresh and the time it took may have changed them; the
  // copies made above are out of date.
  live = list_discovered_devices(*state->discovery);
  saved = co_await saved_devices(state);
  if (!saved) co_return fail(saved.error().text);
  std::optional<Device> online = resolve_online_device(device_id, live, *saved);
  if (!online) co_return fail(kDeviceOffline);
  SendPeer peer;
  peer.ip = online->ip;
  peer.own_id = state->discovery->device_id;
  peer.own_name = try_local_device_name(*state->discovery);
  // The requested id is given away only here, after the lookup has used it. The merged record
  // decides the id from now on.
  Result<Device> merged = co_await adopt_resolved_device(state, std::move(device_id), *online);
  if (!merged) co_return fail(merged.error().text);
  peer.device = std::move(*merged);
  co_return peer;
}

// When missing is set, the other fields keep their defaults and must not be used.
struct FileFacts {
  bool missing = false;
  std::string name;
  std::uint64_t size = 0;
  std::string file_id;
};

// Steps 1 to 4 of one file: a file gone at the first reading is `missing`; one gone after it
// is the system's failure text.
Result<FileFacts> read_file_facts(const std::string& path, const std::string& own_id) {
  FileFacts facts;
  struct stat info {};
  // Any failure of this first stat counts as missing, including a folder that may not be searched,
  // and lets the caller skip the file instead of ending the command.
  if (::stat(path.c_str(), &info) != 0) {
    facts.missing = true;
    return facts;
  }
  const fs::path name = fs::path(path).filename();
  // The name is empty for a path that ends in a slash. Bytes that are not UTF-8 are replaced for
  // showing only; the path itself keeps them.
  facts.name = name.empty() ? "unknown" : utf8_lossy(name.string());
  if (::stat(path.c_str(), &info) != 0) return fail(platform::last_system_error_text());
  facts.size = static_cast<std::uint64_t>(info.st_size);
  Result<std::string> id = compute_file_id(path, own_id);
  if (!id) return fail(id.error().text);
  facts.file_id = std::move(*id);
  return facts;
}

// Looks through the memory of all devices first and asks the database only when nothing is found.
// The read access ends with its block, before the wait for the pool.
asio::awaitable<bool> known_message_id(const std::shared_ptr<AppState>& state, const std::string& id) {
  {
    auto access = co_await state->transfer_manager->device_messages->read();
    if (find_in_any_device(*access, id)) co_return true;
  }
  std::shared_ptr<Database> db = state->database;
  auto read = [db, id] { return get_chat_message(*db, id); };
  Result<std::optional<ChatMessage>> stored = co_await on_pool(*state, std::move(read));
  // An unreadable row may well be a message: the prepared id is not taken on a guess.
  co_return !stored || stored->has_value();
}

// The next prepared id when it is a usable id that names no message yet; otherwise a fresh one,
// so a prepared id can never overwrite another message (another device's, or a received one).
asio::awaitable<std::string> take_message_id(const std::shared_ptr<AppState>& state,
                                             const std::optional<std::vector<std::string>>& prepared,
                                             std::size_t& cursor) {
  if (!prepared || cursor >= prepared->size()) co_return new_uuid_v4();
  // The cursor moves on even when the candidate is refused, so one bad id costs one file its
  // prepared id and does not shift the ids of the files after it.
  const std::string candidate = (*prepared)[cursor++];
  if (is_valid_transfer_id(candidate) && !co_await known_message_id(state, candidate)) co_return candidate;
  console(*state).err("Prepared message id not usable, a new one is taken: " + utf8_lossy(candidate));
  co_return new_uuid_v4();
}

}  // namespace

// Queues every file that can be found and answers a JSON array of [message id, file id] pairs in
// the order of queueing. Skipped files have no pair, so the array can be shorter than the list of
// files.
asio::awaitable<Result<Answer>> send_files(std::shared_ptr<AppState> state, std::string device_id,
                                           std::vector<std::string> file_paths,
                                           std::optional<std::vector<std::string>> prepared_message_ids) {
  Result<SendPeer> resolved = co_await resolve_send_peer(state, std::move(device_id));
  if (!resolved) co_return fail(resolved.error().text);
  const SendPeer peer = std::move(*resolved);

  std::shared_ptr<Console> out = state->transfer_manager->runtime.console;
  // The lambda owns the paths and shares the console, as it runs on a pool thread. Skipped entries
  // are reported there and do not fail the command.
  auto expand = [file_paths, out] {
    std::vector<std::string> files;
    auto skipped = [&out](const std::string& line) { out->err(line); };
    // A name that is not UTF-8 comes back from the page in its shown form.
    for (const std::string& path : file_paths) collect_send_files(platform::path_from_shown_text(path), files, skipped);
    return files;
  };
  const std::vector<std::string> files = co_await on_pool(*state, std::move(expand));

  TransferTaskContext context = task_context(*state->transfer_manager);
  nlohmann::json answer = nlohmann::json::array();
  std::size_t cursor = 0;
  for (const std::string& path : files) {
    auto read = [path, own_id = peer.own_id] { return read_file_facts(path, own_id); };
    Result<FileFacts> facts = co_await on_pool(*state, std::move(read));
    if (!facts) co_return fail(facts.error().text);
    if (facts->missing) {
      console(*state).err("File not found: " + utf8_lossy(path));
      // Skipped before an id is taken, so a missing file uses up no prepared id: with ids p1, p2
      // and the first of two files gone, the second file gets p1.
      continue;
    }
    ChatMessage message;
    message.message_id = co_await take_message_id(state, prepared_message_ids, cursor);
    message.device_id = peer.device.device_id;
    message.file_id = facts->file_id;
    message.file_name = facts->name;
    message.file_size = facts->size;
    message.file_type = file_kind(path);
    message.direction = kDirectionSend;
    message.status = kStatusPending;
    message.timestamp = unix_millis_now();
    message.progress = 0.0F;
    message.file_path = path;
    // The message enters memory before its job is queued, so the job finds it there from its first
    // status change on.
    co_await add_transfer_message(context, message);

    OutgoingJob job;
    job.device_id = peer.device.device_id;
    job.file_path = path;
    job.peer_ip = peer.ip;
    job.local_device_id = peer.own_id;
    job.local_device_name = peer.own_name;
    job.message_id = message.message_id;
    job.file_id = message.file_id;
    job.peer_port = peer.device.port;
    job.local_port = state->transfer_manager->server_port.load();
    co_await queue_transfer_job(state->transfer_manager, std::move(job));
    answer.push_back(nlohmann::json::array({message.message_id, message.file_id}));
  }
  // Fails only when there were files and none was left. An expansion that produced no files at all
  // answers an empty array.
  if (answer.empty() && !files.empty()) co_return fail(kAllFilesUnavailable);

  TakenCopies history = co_await take_device_messages(state->transfer_manager->device_messages, peer.device.device_id);
  // The copies were taken after the jobs were queued: a job may have ended and saved its final
  // status since, which the write-back keeps.
  std::shared_ptr<Database> db = state->database;
  std::shared_ptr<MessageSaveOrder> order = state->transfer_manager->save_order;
  // The taken copies move into the lambda with the number that marks when they were taken;
  // write_back_messages needs both to tell older states from newer ones.
  auto save = [db, order, history = std::move(history)]() -> Status {
    return write_back_messages(*order, *db, history.copies, history.taken);
  };
  Status saved = co_await on_pool(*state, std::move(save));
  if (!saved) co_return fail("Failed to save transfer history: " + saved.error().text);
  // Compact output, with invalid UTF-8 replaced; the default handler would throw on it.
  co_return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Tells the device which files are coming, without creating messages or jobs. The device is
// resolved before the empty list is checked, so an offline device is an error even when there is
// nothing to announce.
asio::awaitable<Result<Answer>> predeclare_send_files(std::shared_ptr<AppState> state, std::string device_id,
                                                      std::vector<TransferAnnouncedFile> files) {
  Result<SendPeer> resolved = co_await resolve_send_peer(state, std::move(device_id));
  if (!resolved) co_return fail(resolved.error().text);
  if (files.empty()) co_return Answer(kNullAnswer);
  const SendPeer& peer = *resolved;
  TransferAnnouncement announcement{peer.own_id, std::move(files)};
  // Carries this device's name and server port beside the file list, with the port read at the
  // moment of posting.
  Status posted = co_await post_announcement(state->transfer_manager->http_client, peer.ip, peer.device.port,
                                             peer.own_name, state->transfer_manager->server_port.load(),
                                             std::move(announcement));
  if (!posted) co_return fail(posted.error().text);
  co_return Answer(kNullAnswer);
}

}  // namespace skiff::commands

namespace skiff {

namespace {

boost::asio::awaitable<CommandAnswer> send_files_row(CommandCall& call) {
  auto task = commands::send_files(call.state, call.text(0), call.texts(1), call.texts_or_null(2));
  co_return co_await std::move(task);
}
boost::asio::awaitable<CommandAnswer> predeclare_send_files_row(CommandCall& call) {
  auto task = commands::predeclare_send_files(call.state, call.text(0), call.announced_files(1));
  co_return co_await std::move(task);
}

}  // namespace

// The argument order here must match the indexes used in the functions above. preparedMessageIds
// may be null, in which case each message gets a fresh id.
std::vector<CommandRow> send_command_rows() {
  return {
      {"send_files",
       true,
       {{"deviceId", ArgKind::kText}, {"filePaths", ArgKind::kTexts}, {"preparedMessageIds", ArgKind::kTextsOrNull}},
       send_files_row},
      {"predeclare_send_files",
       true,
       {{"deviceId", ArgKind::kText}, {"files", ArgKind::kAnnouncedFiles}},
       predeclare_send_files_row},
  };
}

}  // namespace skiff
