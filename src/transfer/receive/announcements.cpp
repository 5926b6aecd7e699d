#include "transfer/receive/announcements.h"

#include <algorithm>
#include <functional>

#include "models/records.h"
#include "transfer/manifest.h"
#include "transfer/receive/incoming_files.h"
#include "transfer/receive/published_outcome.h"
#include "transfer/receive/receive_files.h"
#include "transfer/server/request_checks.h"
#include "transfer/receive/sender_bookkeeping.h"

namespace skiff {

namespace asio = boost::asio;

namespace {

bool is_untouched(const ChatMessage& message) {
  return message.status == kStatusPending && message.progress.value_or(0.0f) <= 0.0f && message.speed.value_or(0) == 0;
}

ChatMessage pending_incoming(const TransferAnnouncedFile& file, const std::string& sender_id) {
  ChatMessage message = incoming_file_message(file, sender_id);
  message.status = kStatusPending;
  message.progress = 0.0f;
  return message;
}

bool is_untouched_announced(const ChatMessage& message) {
  return message.direction == kDirectionReceive && message.file_type != kFileTypeText && is_untouched(message);
}

std::size_t count_pending_announced(const MessageList& list) {
  return static_cast<std::size_t>(std::count_if(list.begin(), list.end(), is_untouched_announced));
}

enum class Registration { kSave, kUnchanged, kConflict, kTooMany };

// Drops the entries (of `address` alone, or all) whose file is no longer an untouched announced
// one in memory.
void drop_moved_on(AnnouncementSources& sources, const DeviceMessages& messages, const std::string* address) {
  std::unordered_set<std::string> untouched;
  for (const auto& [device, list] : messages) {
    for (const ChatMessage& message : list) {
      if (is_untouched_announced(message)) untouched.insert(message.message_id);
    }
  }
  for (auto by = sources.by_address.begin(); by != sources.by_address.end();) {
    if (address == nullptr || by->first == *address) {
      std::erase_if(by->second, [&](const std::string& id) {
        if (untouched.contains(id)) return false;
        sources.address_of.erase(id);
        return true;
      });
    }
    by = by->second.empty() ? sources.by_address.erase(by) : std::next(by);
  }
}

// Whether one more untouched announced file from `address` stays within the bounds per address
// and in all; entries that have moved on are dropped first when a bound is reached.
bool has_room_for(AnnouncementSources& sources, const DeviceMessages& messages, const std::string& address) {
  auto held = [&] {
    auto found = sources.by_address.find(address);
    return found == sources.by_address.end() ? std::size_t{0} : found->second.size();
  };
  if (held() >= kMaxPendingAnnouncedFilesPerAddress) drop_moved_on(sources, messages, &address);
  if (held() >= kMaxPendingAnnouncedFilesPerAddress) return false;
  if (sources.address_of.size() >= kMaxPendingAnnouncedFilesInAll) drop_moved_on(sources, messages, nullptr);
  return sources.address_of.size() < kMaxPendingAnnouncedFilesInAll;
}

void note_source(AnnouncementSources& sources, const std::string& message_id, const std::string& address) {
  auto [at, added] = sources.address_of.try_emplace(message_id, address);
  if (!added && at->second != address) {
    auto old = sources.by_address.find(at->second);
    if (old != sources.by_address.end()) {
      old->second.erase(message_id);
      if (old->second.empty()) sources.by_address.erase(old);
    }
    at->second = address;
  }
  sources.by_address[address].insert(message_id);
}

// The facts an announcement gives of a file, as the manifest its chunks will carry.
TransferManifest facts_of(const TransferAnnouncedFile& file, const std::string& sender_id) {
  TransferManifest facts;
  facts.message_id = file.message_id;
  facts.file_id = file.file_id;
  facts.file_name = file.file_name;
  facts.file_size = file.file_size;
  facts.file_type = file.file_type;
  facts.sender_device_id = sender_id;
  facts.timestamp = file.timestamp;
  return facts;
}

bool ends_received(const Result<std::optional<ChatMessage>>& known) {
  return known && *known && (*known)->status == kStatusCompleted;
}

}  // namespace

asio::awaitable<bool> is_transfer_paused(SharedDeviceMessages device_messages, std::string device_id,
                                         std::string message_id) {
  co_return co_await is_message_paused(std::move(device_messages), std::move(device_id), std::move(message_id));
}

asio::awaitable<Status> migrate_chunk_list(std::shared_ptr<BlockingPool> pool, std::filesystem::path bitmap_path,
                                           std::filesystem::path list_path, std::uint64_t total_chunks) {
  auto migrate = [bitmap_path, list_path, total_chunks] {
    return migrate_chunk_list(bitmap_path, list_path, total_chunks);
  };
  co_return co_await pool->run(std::move(migrate));
}

asio::awaitable<Result<std::vector<std::uint64_t>>> read_chunk_bitmap(std::shared_ptr<BlockingPool> pool,
                                                                      std::filesystem::path bitmap_path,
                                                                      std::uint64_t total_chunks) {
  auto read = [bitmap_path, total_chunks] { return read_chunk_bitmap(bitmap_path, total_chunks); };
  co_return co_await pool->run(std::move(read));
}

namespace {

struct Registered {
  Registration outcome = Registration::kSave;
  ChatMessage pending;
  std::uint64_t change = 0;
};

// The file against the sender's list in memory: added there as pending when it is new and
// there is room, left alone when it is there already and has moved on.
asio::awaitable<Registered> register_in_memory(const TransferTaskContext& context, const TransferAnnouncedFile& file,
                                               const std::string& sender_id, const std::string& peer_ip) {
  Registered registered{Registration::kSave, pending_incoming(file, sender_id), 0};
  auto access = co_await context.device_messages->write();
  static const MessageList kNoMessages;
  auto sender_list = access->find(sender_id);
  const MessageList& list = sender_list != access->end() ? sender_list->second : kNoMessages;
  const ChatMessage* found = list.find(file.message_id);
  if (found == nullptr) {
    AnnouncementSources& sources = *context.announcement_sources;
    if (count_pending_announced(list) >= kMaxPendingAnnouncedFiles || !has_room_for(sources, *access, peer_ip)) {
      registered.outcome = Registration::kTooMany;
    } else {
      (*access)[sender_id].push_back(registered.pending);
      note_source(sources, file.message_id, peer_ip);
    }
  } else if (!is_incoming_file_of(*found, sender_id)) {
    registered.outcome = Registration::kConflict;
  } else if (!is_untouched(*found)) {
    registered.outcome = Registration::kUnchanged;
  }
  registered.change = next_change_number();
  co_return registered;
}

Status refusal_of(Registration outcome) {
  if (outcome == Registration::kConflict) return fail(kMessageIdConflicts, ErrorKind::kConflict);
  if (outcome == Registration::kTooMany) return fail(kTooManyPendingAnnouncedFiles);
  return {};
}

// One file whose stored state the caller has just read (none, or an incoming file of this
// sender): registered in memory first, so that its pending record is saved in the step that
// saves the sender, one step for both.
asio::awaitable<Status> register_known_file(TransferAnnouncedFile file, std::optional<ChatMessage> known,
                                            std::string sender_id, RequestHeaders headers, std::string peer_ip,
                                            TransferTaskContext context, std::function<void()> also) {
  const Status valid = validate_announced_file(file);
  std::optional<Registered> registered;
  if (valid && !(known && is_final_status(known->status))) {
    Registered in_memory = co_await register_in_memory(context, file, sender_id, peer_ip);
    registered = std::move(in_memory);
  }
  std::optional<MessageChange> save;
  if (registered && registered->outcome == Registration::kSave) {
    save = MessageChange{registered->pending, registered->change};
  }
  std::function<void()> then;
  if (save || also) {
    then = [context, save = std::move(save), also = std::move(also)] {
      if (save) save_and_emit_now(context, *save);
      if (also) also();
    };
  }
  co_await remember_sender_device(headers, peer_ip, sender_id, context, std::move(then));
  if (!valid) co_return valid;
  if (!registered) co_return Status{};
  co_return refusal_of(registered->outcome);
}

}  // namespace

asio::awaitable<Status> register_announcement(TransferAnnouncement announcement, RequestHeaders headers,
                                              std::string peer_ip, TransferTaskContext context,
                                              std::function<void()> also,
                                              std::optional<std::optional<ChatMessage>> first_known) {
  const std::string sender_id = announcement.sender_device_id;
  if (Status sender = validate_sender_device_id(sender_id); !sender) co_return sender;
  if (announcement.files.size() > kMaxAnnouncedFiles) co_return fail(kTooManyAnnouncedFiles);
  // A first file whose stored state is known and cannot be another device's that the sender's
  // save would take over.
  if (first_known && announcement.files.size() == 1 &&
      (!*first_known || is_incoming_file_of(**first_known, sender_id))) {
    co_return co_await register_known_file(std::move(announcement.files.front()), std::move(*first_known), sender_id,
                                           std::move(headers), std::move(peer_ip), std::move(context),
                                           std::move(also));
  }
  std::shared_ptr<TransferStore> store = context.database;
  // The first file's stored record is read in the blocking step that saves the sender.
  using Lookup = Result<std::optional<ChatMessage>>;
  std::shared_ptr<Lookup> first_stored;
  std::string first_id;
  if (!announcement.files.empty() && validate_announced_file(announcement.files.front())) {
    first_stored = std::make_shared<Lookup>();
    first_id = announcement.files.front().message_id;
  }
  std::function<void()> then;
  if (first_stored || also) {
    then = [store, first_stored, first_id, also = std::move(also)] {
      if (first_stored) *first_stored = store->get_chat_message(first_id);
      if (also) also();
    };
  }
  co_await remember_sender_device(headers, peer_ip, sender_id, context, std::move(then));

  for (const TransferAnnouncedFile& file : announcement.files) {
    if (Status valid = validate_announced_file(file); !valid) co_return valid;

    std::string message_id = file.message_id;
    Lookup stored;
    if (first_stored) {
      stored = std::move(*first_stored);
      first_stored.reset();
    } else {
      auto lookup = [store, message_id] { return store->get_chat_message(message_id); };
      stored = co_await context.runtime.blocking->run(std::move(lookup));
    }
    // Without the stored record a conflicting id could not be told apart from a new one.
    if (!stored) co_return fail(kFailedToReadStoredMessage);
    if (*stored) {
      if (!is_incoming_file_of(**stored, sender_id)) co_return fail(kMessageIdConflicts, ErrorKind::kConflict);
      if (is_final_status((*stored)->status)) continue;
    }

    Registered registered = co_await register_in_memory(context, file, sender_id, peer_ip);
    if (Status refused = refusal_of(registered.outcome); !refused) co_return refused;
    if (registered.outcome == Registration::kUnchanged) continue;
    co_await persist_and_emit(context, std::move(registered.pending), registered.change);
  }
  co_return Status{};
}

asio::awaitable<RouteResult> handle_transfer_announce(RouteInput& input) {
  auto body = co_await read_request_body(input.headers, input.reader, input.options.body_timeout);
  if (!body) co_return fail(body.error());
  auto announcement = transfer_announcement_from_json(*body);
  if (!announcement) co_return fail(announcement.error());
  if (announcement->sender_device_id.empty()) {
    auto header = input.headers.find("x-device-id");
    if (header != input.headers.end()) announcement->sender_device_id = header->second;
  }
  std::vector<TransferManifest> facts;
  for (const TransferAnnouncedFile& file : announcement->files) facts.push_back(facts_of(file, announcement->sender_device_id));
  Status registered =
      co_await register_announcement(std::move(*announcement), input.headers, input.peer_ip, input.context);
  if (!registered) co_return fail(registered.error());
  const std::filesystem::path folder = input.receive_dir;
  for (TransferManifest& file : facts) {
    co_await register_incoming_file(input.context, std::move(file), false, input.peer_ip, folder);
  }
  co_return std::string("ok");
}

asio::awaitable<RouteResult> handle_probe(RouteInput& input) {
  auto body = co_await read_request_body(input.headers, input.reader, input.options.body_timeout);
  if (!body) co_return fail(body.error());
  auto parsed = transfer_manifest_from_json(*body);
  if (!parsed) co_return fail(parsed.error());
  const TransferManifest manifest = std::move(*parsed);
  if (Status valid = validate_manifest(manifest); !valid) co_return fail(valid.error());
  // A file under way keeps the manifest and folder it was registered with, unless its own peer
  // registers it again; the check comes before the sender's row is written with this address.
  if (Status source = co_await check_probe_source(input.context, manifest, input.peer_ip); !source) {
    co_return fail(source.error());
  }
  const std::filesystem::path folder = co_await incoming_folder(input.context, manifest.message_id, input.receive_dir);
  // A file published here by a run that stopped before it stored the completion: the probe
  // answers it complete, and nothing is sent again. A row that cannot be read fails the
  // registration below. Any other state read here serves the registration too.
  Result<std::optional<ChatMessage>> known = co_await known_message(input.context, manifest.message_id);
  bool complete = false;
  const bool received_before = ends_received(known);
  std::optional<std::optional<ChatMessage>> first_known;
  if (known && *known && may_have_been_published(**known, manifest.sender_device_id)) {
    Result<bool> published = co_await complete_published_file(input.context, manifest);
    complete = published.value_or(false);
  } else if (known) {
    first_known = std::move(*known);
  }

  TransferAnnouncement announcement;
  announcement.sender_device_id = manifest.sender_device_id;
  announcement.files.push_back(announced_file_of(manifest));
  // The side files are read in the step that saves the sender; the answer uses them only when
  // the registration succeeds.
  using Held = Result<std::vector<std::uint64_t>>;
  auto held = std::make_shared<Held>(fail(kFailedToReadStoredMessage));
  auto read_held = [held, folder, manifest] { *held = held_chunks_on_disk(folder, manifest); };
  Status registered = co_await register_announcement(std::move(announcement), input.headers, input.peer_ip,
                                                     input.context, std::move(read_held), std::move(first_known));
  if (!registered) co_return fail(registered.error());
  if (!*held) co_return fail(held->error());
  if (!complete && !received_before) {
    co_await register_incoming_file(input.context, manifest, true, input.peer_ip, folder);
  }

  ProbeResponse response;
  response.received_chunks = std::move(**held);
  std::erase_if(response.received_chunks, [&](std::uint64_t index) { return index >= manifest.total_chunks; });
  std::sort(response.received_chunks.begin(), response.received_chunks.end());
  response.received_chunks.erase(std::unique(response.received_chunks.begin(), response.received_chunks.end()),
                                 response.received_chunks.end());
  response.complete = complete;
  response.announced = true;
  co_return probe_response_to_json(response);
}

}  // namespace skiff
