#pragma once

// A scripted receiving peer for send-side tests: it answers "/probe" with the chunks it holds,
// keeps the bytes of every "/chunk" by index (checking the manifest header), answers complete
// once it holds every chunk, and records status pushes, announcements and control actions.
// Knobs let a test make it refuse, pause, hold requests back or lie.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "models/peer_messages.h"
#include "support/scripted_http_server.h"

namespace skiff::test {

class ScriptedReceiver {
 public:
  ScriptedReceiver();
  ~ScriptedReceiver();

  std::uint16_t port() const { return server_.port(); }
  ScriptedHttpServer& server() { return server_; }

  // What the first probe of a message reports as held; the receiver holds them as empty chunks
  // that count as received.
  void hold_chunks(std::set<std::uint64_t> indexes);
  void set_probe_announced(bool announced);
  // A probe answer of complete true from the start.
  void set_complete_from_start(bool complete);
  // The final probe says complete false even when all chunks arrived.
  void set_fail_verification(bool fail);
  // Chunk answers say complete false even for the last chunk; the final probe decides.
  void set_chunks_answer_incomplete(bool incomplete);
  // Answers a chunk with this status (once per listed index) instead of storing it.
  void refuse_chunk_once(std::uint64_t index, unsigned status, std::string body = {});
  // Requests to "/probe" wait until `release_probes` (per message id) before they are answered.
  void hold_probes(bool hold);
  void release_probe(const std::string& message_id);
  void set_announce_status(unsigned status);
  void set_control_status(unsigned status);
  // Drops everything held of the file, as a receiver that lost its partial state.
  void forget_file(const std::string& message_id);

  // The file's bytes as received (chunks in index order), once every chunk is held.
  std::optional<std::string> assembled(const std::string& message_id) const;
  std::vector<std::uint64_t> chunk_order(const std::string& message_id) const;
  std::vector<RemoteTransferStatus> statuses(const std::string& message_id) const;
  std::vector<std::string> probes() const;  // message ids in arrival order
  std::size_t announcements() const;
  std::vector<RemoteTransferControl> controls() const;
  std::vector<ScriptedRequest> texts() const;

  bool wait_for_status(const std::string& message_id, const std::string& status,
                       std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;
  bool wait_for_probes(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;
  bool wait_for_chunks(const std::string& message_id, std::size_t count,
                       std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;

 private:
  struct File {
    TransferManifest manifest;
    std::map<std::uint64_t, std::string> chunks;
    std::vector<std::uint64_t> order;
    std::set<std::uint64_t> preheld;
  };

  ScriptedReply answer(const ScriptedRequest& request);
  ScriptedReply on_probe(const ScriptedRequest& request);
  ScriptedReply on_chunk(const ScriptedRequest& request);
  bool complete_locked(const File& file) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::set<std::uint64_t> hold_;
  bool announced_ = true;
  bool complete_from_start_ = false;
  bool fail_verification_ = false;
  bool chunks_answer_incomplete_ = false;
  bool hold_probes_ = false;
  bool stopping_ = false;
  std::set<std::string> released_probes_;
  std::map<std::uint64_t, std::pair<unsigned, std::string>> refusals_;
  unsigned announce_status_ = 200;
  unsigned control_status_ = 200;
  std::map<std::string, File> files_;
  std::map<std::string, std::vector<RemoteTransferStatus>> statuses_;
  std::vector<std::string> probes_;
  std::size_t announcements_ = 0;
  std::vector<RemoteTransferControl> controls_;
  std::vector<ScriptedRequest> texts_;
  ScriptedHttpServer server_;
};

}  // namespace skiff::test
