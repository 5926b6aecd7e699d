/*
 * Turns each request the scripted server hands over into a change of state and a reply. Requests
 * enter through answer, which routes them by target: probes and chunks go to their own handlers,
 * the rest is settled in place. The knobs, the files keyed by message id and the recorded traffic
 * share one mutex. One condition variable serves both directions: handlers signal arrivals to the
 * waiting test, and the test signals held probes to go on. Knobs are read while a request is
 * handled, so set them before the traffic they should affect.
 */
#include "support/scripted_receiver.h"

#include "util/base64.h"
#include "util/text.h"

namespace skiff::test {

// The lambda captures this, which works because server_ is the last member declared: the state
// answer uses is built before it and destroyed after it.
ScriptedReceiver::ScriptedReceiver() : server_([this](const ScriptedRequest& request) { return answer(request); }) {}

ScriptedReceiver::~ScriptedReceiver() {
  {
    // A held probe waits without a deadline, so stopping_ has to wake it before the server is
    // stopped. The lock is given up first because the woken handler needs the mutex to finish.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  server_.stop();
}

// Read when a probe creates a file's entry; a file already known keeps its chunks until
// forget_file drops it.
void ScriptedReceiver::hold_chunks(std::set<std::uint64_t> indexes) {
  std::lock_guard lock(mutex_);
  hold_ = std::move(indexes);
}
void ScriptedReceiver::set_probe_announced(bool announced) {
  std::lock_guard lock(mutex_);
  announced_ = announced;
}
void ScriptedReceiver::set_complete_from_start(bool complete) {
  std::lock_guard lock(mutex_);
  complete_from_start_ = complete;
}
void ScriptedReceiver::set_fail_verification(bool fail) {
  std::lock_guard lock(mutex_);
  fail_verification_ = fail;
}
void ScriptedReceiver::set_chunks_answer_incomplete(bool incomplete) {
  std::lock_guard lock(mutex_);
  chunks_answer_incomplete_ = incomplete;
}
void ScriptedReceiver::refuse_chunk_once(std::uint64_t index, unsigned status, std::string body) {
  std::lock_guard lock(mutex_);
  // Keyed by index alone, so the next chunk with that index takes the refusal whatever its
  // message; a second call for the same index replaces the first.
  refusals_[index] = {status, std::move(body)};
}
void ScriptedReceiver::hold_probes(bool hold) {
  std::lock_guard lock(mutex_);
  hold_probes_ = hold;
  // Turning the hold off must also wake the probes already waiting in on_probe.
  changed_.notify_all();
}
void ScriptedReceiver::release_probe(const std::string& message_id) {
  std::lock_guard lock(mutex_);
  // The id stays in the set, so later probes of the same message pass as well.
  released_probes_.insert(message_id);
  changed_.notify_all();
}
void ScriptedReceiver::set_announce_status(unsigned status) {
  std::lock_guard lock(mutex_);
  announce_status_ = status;
}
void ScriptedReceiver::set_control_status(unsigned status) {
  std::lock_guard lock(mutex_);
  control_status_ = status;
}

void ScriptedReceiver::forget_file(const std::string& message_id) {
  std::lock_guard lock(mutex_);
  files_.erase(message_id);
}

// The caller must hold mutex_. With 3 chunks announced and 0 and 2 held, the search fails at 1; a
// total of 0 counts as complete.
bool ScriptedReceiver::complete_locked(const File& file) const {
  for (std::uint64_t i = 0; i < file.manifest.total_chunks; ++i) {
    if (!file.chunks.contains(i)) return false;
  }
  return true;
}

ScriptedReply ScriptedReceiver::answer(const ScriptedRequest& request) {
  // Both handlers lock mutex_ themselves and it is not recursive, so they have to be called before
  // the lock below.
  if (request.target == "/probe") return on_probe(request);
  if (request.target == "/chunk") return on_chunk(request);
  std::lock_guard lock(mutex_);
  if (request.target == "/transfer-status") {
    auto status = remote_transfer_status_from_json(request.body);
    if (!status) return ScriptedReply{.status = 500, .body = status.error().text};
    statuses_[status->message_id].push_back(*status);
    changed_.notify_all();
    return ScriptedReply{};
  }
  if (request.target == "/transfer-announce") {
    ++announcements_;
    return ScriptedReply{.status = announce_status_, .body = announce_status_ == 200 ? "ok" : "Announcement refused"};
  }
  if (request.target == "/transfer-control") {
    auto control = remote_transfer_control_from_json(request.body);
    // A control action is kept only if it parses and the scripted status is 200, so controls()
    // leaves out the refused ones.
    if (control && control_status_ == 200) controls_.push_back(*control);
    changed_.notify_all();
    return ScriptedReply{.status = control_status_, .body = "ok"};
  }
  if (request.target == "/text") {
    texts_.push_back(request);
    return ScriptedReply{};
  }
  return ScriptedReply{.status = 404, .body = "Not found"};
}

ScriptedReply ScriptedReceiver::on_probe(const ScriptedRequest& request) {
  auto manifest = transfer_manifest_from_json(request.body);
  if (!manifest) return ScriptedReply{.status = 500, .body = manifest.error().text};
  std::unique_lock lock(mutex_);
  probes_.push_back(manifest->message_id);
  changed_.notify_all();
  // The probe is recorded before this wait so that wait_for_probes can see it while it is held.
  // Waiting gives up the mutex, so the test can still change knobs, and the code below reads their
  // new values.
  changed_.wait(lock, [&] { return stopping_ || !hold_probes_ || released_probes_.contains(manifest->message_id); });
  auto [it, created] = files_.try_emplace(manifest->message_id);
  File& file = it->second;
  if (created) {
    file.preheld = hold_;
    for (std::uint64_t index : hold_) file.chunks[index] = std::string();
  }
  file.manifest = *manifest;
  ProbeResponse response;
  for (const auto& [index, bytes] : file.chunks) response.received_chunks.push_back(index);
  // Needs at least one real upload: if chunks 0, 1 and 2 of 3 are all preheld, order is empty and
  // the answer lists three chunks but is not complete, unless complete_from_start_ overrides it.
  response.complete = complete_from_start_ || (complete_locked(file) && !fail_verification_ && file.order.size() > 0);
  response.announced = announced_;
  return ScriptedReply{.body = probe_response_to_json(response)};
}

ScriptedReply ScriptedReceiver::on_chunk(const ScriptedRequest& request) {
  auto header = request.header("X-Manifest");
  auto index_text = request.header("X-Chunk-Index");
  if (!header || !index_text) return ScriptedReply{.status = 500, .body = "Missing chunk index"};
  auto json = base64_decode(*header, Base64::kUrlSafe);
  if (!json) return ScriptedReply{.status = 500, .body = "bad manifest"};
  auto manifest = transfer_manifest_from_json(*json);
  if (!manifest) return ScriptedReply{.status = 500, .body = manifest.error().text};
  const std::uint64_t index = std::stoull(*index_text);
  std::lock_guard lock(mutex_);
  // A refused chunk is neither stored nor added to order. The reply takes its status and body
  // before the erase, which ends the refusal after one use.
  if (auto refusal = refusals_.find(index); refusal != refusals_.end()) {
    ScriptedReply reply{.status = refusal->second.first, .body = refusal->second.second};
    reply.close = reply.status == 409 || reply.status == 410;
    refusals_.erase(refusal);
    return reply;
  }
  File& file = files_[manifest->message_id];
  file.manifest = *manifest;
  file.chunks[index] = request.body;
  // A repeated index replaces its bytes but is listed again: chunk 1 sent twice leaves one entry
  // in chunks and two in order.
  file.order.push_back(index);
  changed_.notify_all();
  const bool complete = complete_locked(file) && !fail_verification_ && !chunks_answer_incomplete_;
  return ScriptedReply{.body = chunk_upload_response_to_json(ChunkUploadResponse{complete})};
}

std::optional<std::string> ScriptedReceiver::assembled(const std::string& message_id) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(message_id);
  if (it == files_.end() || !complete_locked(it->second)) return std::nullopt;
  std::string bytes;
  // The map iterates by ascending index, so chunks that arrived as 2, 0, 1 are joined as 0, 1, 2.
  // Preheld chunks add no bytes.
  for (const auto& [index, chunk] : it->second.chunks) bytes += chunk;
  return bytes;
}

std::vector<std::uint64_t> ScriptedReceiver::chunk_order(const std::string& message_id) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(message_id);
  return it == files_.end() ? std::vector<std::uint64_t>{} : it->second.order;
}

std::vector<RemoteTransferStatus> ScriptedReceiver::statuses(const std::string& message_id) const {
  std::lock_guard lock(mutex_);
  auto it = statuses_.find(message_id);
  return it == statuses_.end() ? std::vector<RemoteTransferStatus>{} : it->second;
}

std::vector<std::string> ScriptedReceiver::probes() const {
  std::lock_guard lock(mutex_);
  return probes_;
}

std::size_t ScriptedReceiver::announcements() const {
  std::lock_guard lock(mutex_);
  return announcements_;
}

std::vector<RemoteTransferControl> ScriptedReceiver::controls() const {
  std::lock_guard lock(mutex_);
  return controls_;
}

std::vector<ScriptedRequest> ScriptedReceiver::texts() const {
  std::lock_guard lock(mutex_);
  return texts_;
}

bool ScriptedReceiver::wait_for_status(const std::string& message_id, const std::string& status,
                                       std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] {
    auto it = statuses_.find(message_id);
    if (it == statuses_.end()) return false;
    // Searches the whole history, so a status that was already followed by another one still
    // matches.
    for (const auto& s : it->second) {
      if (s.status == status) return true;
    }
    return false;
  });
}

bool ScriptedReceiver::wait_for_probes(std::size_t count, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return probes_.size() >= count; });
}

bool ScriptedReceiver::wait_for_chunks(const std::string& message_id, std::size_t count,
                                       std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] {
    auto it = files_.find(message_id);
    // Counts uploads, including repeats, and not preheld chunks; forget_file sets the count back
    // to nothing.
    return it != files_.end() && it->second.order.size() >= count;
  });
}

}  // namespace skiff::test
