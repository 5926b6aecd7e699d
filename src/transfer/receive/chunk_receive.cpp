#include "transfer/receive/chunk_receive.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "models/records.h"
#include "platform/system_error.h"
#include "platform/writeback.h"
#include "transfer/manifest.h"
#include "transfer/receive/announcements.h"
#include "transfer/receive/incoming_files.h"
#include "transfer/receive/partial_downloads.h"
#include "transfer/message_table.h"
#include "transfer/receive/publish.h"
#include "transfer/receive/published_outcome.h"
#include "transfer/receive/receive_files.h"
#include "transfer/receive/receive_session.h"
#include "transfer/server/request_checks.h"
#include "transfer/table_ops.h"
#include "util/async_runtime.h"
#include "util/task_strand.h"

namespace skiff {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// The largest piece written on the request's own thread.
constexpr std::size_t kInlineWriteBytes = 65'536;

std::string complete_answer(bool complete) {
  return chunk_upload_response_to_json(ChunkUploadResponse{complete});
}

void start_showing_bytes(const TransferTaskContext& context, const std::shared_ptr<ReceiveSession>& session,
                         const TransferManifest& manifest);

// Reads the body piece by piece and writes each piece at its place before the next is read. The
// bytes count in the session's flow as they come off the connection.
asio::awaitable<Status> write_body(BufferedReader& reader, const TransferTaskContext& context,
                                   const TransferManifest& manifest, const std::shared_ptr<ReceiveSession>& session,
                                   std::uint64_t offset, std::uint64_t length) {
  const std::string& message_id = manifest.message_id;
  const std::size_t buffer_size =
      static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(length, 1), kChunkPieceBytes));
  auto buffer = std::make_shared<std::vector<char>>(buffer_size);
  std::shared_ptr<PartFile> part_file = session->part_file;
  std::uint64_t remaining = length;
  std::uint64_t done = 0;
  while (remaining > 0) {
    if (co_await holds_id(context.canceled_transfers, message_id)) co_return transfer_canceled();
    if (co_await holds_id(context.paused_transfers, message_id)) co_return transfer_paused();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer_size));
    const auto deadline = Clock::now() + kChunkPieceTimeout;
    for (std::size_t copied = 0; copied < n;) {
      if (reader.buffered().empty()) {
        auto failure = co_await reader.fill(deadline);
        if (failure) {
          switch (failure->kind) {
            case BufferedReader::ReadFailure::kTimedOut: co_return fail(kTimedOutReadingChunk, ErrorKind::kTimedOut);
            case BufferedReader::ReadFailure::kEndOfStream: co_return fail(kEarlyEof, ErrorKind::kIo);
            case BufferedReader::ReadFailure::kStream: co_return fail(failure->text);
          }
        }
        continue;
      }
      const std::string_view arrived = reader.buffered().substr(0, n - copied);
      std::memcpy(buffer->data() + copied, arrived.data(), arrived.size());
      copied += arrived.size();
      reader.consume(arrived.size());
      session->flow.add(arrived.size());
      if (session->flow.take_report_turn(kProgressReportInterval)) start_showing_bytes(context, session, manifest);
    }
    const std::uint64_t at = offset + done;
    auto write = [part_file, buffer, n, at] {
      return write_chunk_at(*part_file, std::string_view(buffer->data(), n), at);
    };
    // A small piece only goes into the page cache: handing it to the pool would cost more than
    // the write (a small file's one piece, or a file's short last one).
    Status written;
    if (n <= kInlineWriteBytes) {
      written = write();
    } else {
      written = co_await context.runtime.blocking->run(std::move(write));
    }
    if (!written) co_return written;
    remaining -= n;
    done += n;
  }
  co_return Status{};
}

float progress_percent(std::uint64_t received, std::uint64_t size, bool complete) {
  if (complete) return 100.0f;
  if (size == 0) return 0.0f;
  return unfinished_progress_percent(received, size);
}

// Whether this update may go out now: at most one per throttle period per message, the
// completing one always.
asio::awaitable<bool> take_progress_slot(SharedTable<Clock::time_point> stamps, std::string id, bool complete) {
  if (complete) {
    auto access = co_await stamps->write();
    access->erase(id);
    co_return true;
  }
  const auto now = Clock::now();
  auto access = co_await stamps->write();
  auto found = access->find(id);
  if (found == access->end()) {
    access->emplace(id, now);
    co_return true;
  }
  const auto elapsed = now > found->second ? now - found->second : Clock::duration::zero();
  if (elapsed < kProgressReportInterval) co_return false;
  found->second = now;
  co_return true;
}

std::optional<std::uint64_t> shown_speed(const ReceiveSession& session) {
  const std::uint64_t speed = session.flow.speed();
  return speed > 0 ? std::optional<std::uint64_t>(speed) : std::nullopt;
}

// Bytes of a chunk are arriving: at most once per throttle period (shared with the chunks'
// own updates), the message shows their speed with the progress of the chunks held, which
// holds until a chunk ends. A message that cannot show them takes no turn of the throttle: the
// first chunk of a file never announced makes its message when it ends. A stored row that is
// final is never written over, as a chunk never records over one (a chunk sent again can still
// be arriving when its file has been published).
asio::awaitable<void> show_bytes_arriving(TransferTaskContext context, std::shared_ptr<ReceiveSession> session,
                                          std::string id, std::string sender_id, std::uint64_t file_size) {
  // Without a speed yet there is nothing to show beside the count the chunk's end reports; the
  // turn stays for that report, and the store is not asked.
  const std::optional<std::uint64_t> speed = shown_speed(*session);
  if (!speed) co_return;
  const std::string status = co_await get_message_status(context.device_messages, sender_id, id);
  if (status != kStatusPending && status != kStatusTransferring) co_return;
  auto stored = co_await stored_message(context, id);
  if (!stored || (*stored && is_final_status((*stored)->status))) co_return;
  if (!co_await take_progress_slot(context.progress_emitted_at, id, false)) co_return;
  const float progress = progress_percent(session->received_bytes.load(), file_size, false);
  co_await show_incoming_flow(context, std::move(sender_id), std::move(id), progress, speed);
}

asio::awaitable<void> show_bytes_then_pass(TransferTaskContext context, std::shared_ptr<ReceiveSession> session,
                                           std::string id, std::string sender_id, std::uint64_t file_size) {
  struct Pass {
    ReceiveSession& session;
    ~Pass() { session.showing_flow = false; }
  } pass{*session};
  co_await show_bytes_arriving(context, session, std::move(id), std::move(sender_id), file_size);
}

// The show runs beside the reads: its look at the stored row and its save wait for the store,
// which a slow disk or another writer can hold for seconds, and the chunk's reads (with their
// time-out) must not wait with it. One show of a session at a time; a turn that finds one
// under way passes.
void start_showing_bytes(const TransferTaskContext& context, const std::shared_ptr<ReceiveSession>& session,
                         const TransferManifest& manifest) {
  if (session->showing_flow.exchange(true)) return;
  spawn_task(context.runtime.executor,
             show_bytes_then_pass(context, session, manifest.message_id, manifest.sender_device_id, manifest.file_size),
             ReportEscapedException{"incoming bytes shown"});
}

struct RecordOutcome {
  // The stored message is completed already: nothing was recorded.
  bool stored_completed = false;
  bool is_new = false;
  Status marked;
};

// Blocking. Looks the message up again and, unless it is completed, records the chunk in the
// held set and, when it is new there, in the bitmap. The chunk that completes the set starts no
// write-back and no running-hash pass: the completion right after flushes and hashes the file.
RecordOutcome record_chunk(TransferStore& store, const std::shared_ptr<ReceiveSession>& session,
                           const std::shared_ptr<const TransferManifest>& manifest, std::uint64_t index,
                           std::uint64_t offset, std::uint64_t length, BlockingPool& pool) {
  RecordOutcome outcome;
  auto stored = store.get_chat_message(manifest->message_id);
  if (stored && *stored && (*stored)->status == kStatusCompleted) {
    outcome.stored_completed = true;
    return outcome;
  }
  bool completes = false;
  {
    std::lock_guard lock(session->chunks_mutex);
    outcome.is_new = session->received_chunks.insert(index).second;
    completes = session->received_chunks.size() == manifest->total_chunks;
  }
  if (!outcome.is_new) return outcome;
  if (session->bitmap_file) outcome.marked = mark_chunk_received(*session->bitmap_file, index);
  if (outcome.marked && !completes) {
    platform::start_writeback(session->part_file->fd(), offset, length);
    schedule_running_checksum(session, manifest, pool);
  }
  return outcome;
}

}  // namespace

asio::awaitable<RouteResult> receive_chunk(std::filesystem::path receive_dir, const RequestHeaders& headers,
                                           BufferedReader& reader, std::string peer_ip, TransferTaskContext context) {
  // Manifest.
  auto header = headers.find("x-manifest");
  if (header == headers.end()) co_return fail(kMissingManifest);
  auto decoded = decode_manifest_header(header->second);
  if (!decoded) co_return fail(decoded.error());
  const TransferManifest manifest = std::move(*decoded);
  if (Status valid = validate_manifest(manifest); !valid) co_return fail(valid.error());
  const std::string& id = manifest.message_id;
  const std::string& sender_id = manifest.sender_device_id;

  // Known state. A record under this id that is not this sender's incoming file is never
  // written over; a store that cannot answer cannot tell, so the chunk waits for a retry. The
  // stored row is read again when the chunk is recorded.
  {
    auto stored = co_await known_message(context, id);
    if (!stored) co_return fail(kFailedToReadStoredMessage);
    if (*stored) {
      const ChatMessage& existing = **stored;
      if (!is_incoming_file_of(existing, sender_id)) co_return fail(kMessageIdConflicts, ErrorKind::kConflict);
      if (existing.status == kStatusCompleted) co_return complete_answer(true);
      if (may_have_been_published(existing, sender_id)) {
        Result<bool> published = co_await complete_published_file(context, manifest);
        if (!published) co_return fail(kFailedToReadStoredMessage);
        if (*published) co_return complete_answer(true);
      }
      if (existing.status == kStatusFailed || existing.status == kStatusCanceled) co_return transfer_canceled();
    }
    // Only the message's peer writes into its file, only with the manifest it registered, and
    // into the folder the file was started in.
    auto admitted = co_await admit_chunk(context, manifest, peer_ip, receive_dir, *stored);
    if (!admitted) co_return fail(admitted.error());
    receive_dir = std::move(*admitted);
  }
  if (co_await holds_id(context.canceled_transfers, id)) co_return transfer_canceled();

  // Chunk index and length.
  auto index_text = require_chunk_index(chunk_index_header(headers));
  if (!index_text) co_return fail(index_text.error());
  auto index = parse_chunk_index(*index_text);
  if (!index) co_return fail(index.error());
  auto body_length = request_content_length(headers);
  if (!body_length) co_return fail(body_length.error());
  auto offset = check_chunk_bounds(manifest, *index, *body_length);
  if (!offset) co_return fail(offset.error());

  // Side files and session.
  const ReceivePaths paths = receive_paths(receive_dir, manifest);
  auto leased = co_await find_or_create_session(context, id, manifest, paths, receive_dir);
  if (!leased) co_return fail(leased.error());
  SessionLease session = std::move(*leased);

  // Body.
  session->running_checksum.note_write(*index, manifest.total_chunks);
  if (Status written = co_await write_body(reader, context, manifest, session.shared(), *offset, *body_length);
      !written) {
    co_return fail(written.error());
  }

  // Marks after the body: the bytes stay in the partial file, the chunk is not recorded.
  if (co_await holds_id(context.canceled_transfers, id)) {
    co_await erase_entry(context.receive_sessions, id);
    co_await erase_entry(context.progress_emitted_at, id);
    co_return transfer_canceled();
  }
  if (co_await holds_id(context.paused_transfers, id)) co_return transfer_paused();
  if (co_await is_transfer_paused(context.device_messages, sender_id, id)) co_return transfer_paused();

  // From here on the requests of one message run one at a time.
  std::shared_ptr<AsyncMutex> receive_lock = co_await receive_lock_for(context.receive_locks, id);
  AsyncMutex::Guard held = co_await receive_lock->lock();

  // The stored state again, then the chunk recorded, in one blocking step.
  RecordOutcome recorded;
  {
    auto record = [store = context.database, recorder = session.shared(), pool = context.runtime.blocking,
                   shared_manifest = std::make_shared<const TransferManifest>(manifest), chunk_index = *index,
                   at = *offset, length = *body_length] {
      return record_chunk(*store, recorder, shared_manifest, chunk_index, at, length, *pool);
    };
    recorded = co_await context.runtime.blocking->run(std::move(record));
  }
  if (recorded.stored_completed) {
    // A chunk sent again while its file was being published can open side files of its own
    // once the publication has taken the session's away: nothing would complete or remove them.
    co_await erase_entry(context.receive_sessions, id);
    co_await discard_partial_download(context, receive_dir, id);
    co_return complete_answer(true);
  }
  if (!recorded.marked) co_return fail(recorded.marked.error().text);
  if (recorded.is_new) session->received_bytes.fetch_add(*body_length);

  // Counters.
  std::size_t held_count = 0;
  {
    std::lock_guard lock(session->chunks_mutex);
    held_count = session->received_chunks.size();
  }
  const std::uint64_t received = session->received_bytes.load();
  const std::optional<std::uint64_t> speed = shown_speed(*session);
  const bool complete = held_count == manifest.total_chunks;
  const float progress = progress_percent(received, manifest.file_size, complete);

  // Paused again.
  bool paused = co_await holds_id(context.paused_transfers, id);
  if (!paused) paused = co_await is_transfer_paused(context.device_messages, sender_id, id);
  if (paused && !complete) co_return std::string("ok");

  // Canceled again.
  if (co_await holds_id(context.canceled_transfers, id)) {
    co_await erase_entry(context.progress_emitted_at, id);
    co_await erase_entry(context.receive_sessions, id);
    co_return transfer_canceled();
  }

  std::optional<std::filesystem::path> published;
  if (complete) {
    auto done = co_await complete_received_file(manifest, session.shared(), paths, receive_dir, context);
    if (!done) co_return fail(done.error());
    published = std::move(*done);
  }

  ChatMessage message = incoming_file_message(announced_file_of(manifest), sender_id);
  message.status = complete ? kStatusCompleted : kStatusTransferring;
  message.progress = progress;
  if (!paused) message.speed = speed;
  if (published) message.file_path = published->string();

  if (co_await take_progress_slot(context.progress_emitted_at, id, complete)) {
    const std::uint64_t change = co_await upsert_memory_message(context.device_messages, sender_id, message);
    watch_for_stall(context, sender_id, message);
    co_await persist_and_emit(context, message, change);
  }
  // A cancel that arrived while the file was being published does not undo it: the sender may
  // have stopped waiting for this answer, so it hears the outcome as a status report.
  if (complete && co_await holds_id(context.canceled_transfers, id)) tell_sender_published(context, message);

  if (complete) {
    co_await erase_entry(context.receive_locks, id);
    co_await erase_entry(context.receive_sessions, id);
    co_await erase_entry(context.incoming_files, id);
  }
  co_return complete_answer(complete);
}

asio::awaitable<RouteResult> handle_chunk(RouteInput& input) {
  co_return co_await receive_chunk(input.receive_dir, input.headers, input.reader, input.peer_ip, input.context);
}

}  // namespace skiff
