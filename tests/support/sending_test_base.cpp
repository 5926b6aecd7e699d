/*
 * Prepares a file on disk, its pending message and the matching job, all tied to one message id,
 * and points the job at the scripted receiver's port.
 */
#include "support/sending_test_base.h"

#include <fstream>

#include "support/scripted_settle.h"
#include "transfer/send/file_facts.h"

namespace skiff::test {

namespace fs = std::filesystem;

// Runs before the members are destroyed, so the fixture and the receiver are still there for the
// jobs that are finishing.
void SendingTest::TearDown() {
  let_jobs_end(fixture_, receiver_.server());
}

OutgoingJob SendingTest::make_job(const std::string& message_id, const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the content is written before
  // compute_file_id gets the path.
  std::ofstream(path, std::ios::binary) << content;
  OutgoingJob job;
  job.device_id = kJobPeer;
  job.file_path = path.string();
  job.peer_ip = "127.0.0.1";
  job.local_device_id = "local-device";
  job.local_device_name = "Local PC";
  job.message_id = message_id;
  job.file_id = compute_file_id(path, "local-device").value_or("");
  job.peer_port = receiver_.port();
  job.local_port = 7891;
  ChatMessage message = make_message(message_id, kJobPeer, kStatusPending);
  message.file_size = content.size();
  message.file_path = job.file_path;
  fixture_.put_in_memory(message);
  return job;
}

std::optional<ChatMessage> SendingTest::find_memory(const std::string& message_id) {
  for (const ChatMessage& m : fixture_.memory_messages(kJobPeer)) {
    if (m.message_id == message_id) return m;
  }
  return std::nullopt;
}

}  // namespace skiff::test
