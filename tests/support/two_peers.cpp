/*
 * Connects two transfer fixtures so that a file queued on one side travels to the other over
 * loopback. Construction starts both servers and reads both device ids, which the later calls use
 * to address jobs and find messages. Each lookup crosses over: the sender's copy is filed under
 * the receiver's id, and the receiver's copy under the sender's. Calls block until their coroutine
 * has finished, but a queued job continues in the background, so tests have to wait for its
 * outcome.
 */
#include "two_peers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "transfer/send/file_facts.h"
#include "transfer/send/job_queue.h"
#include "transfer/control/local_control.h"

namespace skiff::test {

namespace fs = std::filesystem;

namespace {

std::string own_device_id(TransferFixture& fixture) {
  auto settings = fixture.store().load_settings();
  EXPECT_TRUE(settings.has_value());
  return settings ? settings->device_id : std::string();
}

std::optional<ChatMessage> find(TransferFixture& fixture, const std::string& device_id, const std::string& id) {
  for (const ChatMessage& message : fixture.memory_messages(device_id)) {
    if (message.message_id == id) return message;
  }
  return std::nullopt;
}

boost::asio::awaitable<bool> no_pending_controls(SharedTable<PendingControl> table) {
  auto access = co_await table->read();
  co_return access->empty();
}

}  // namespace

TwoPeers::TwoPeers() {
  receiver_port = receiver.start_on_free_port();
  sender_port = sender.start_on_free_port();
  receiver_id = own_device_id(receiver);
  sender_id = own_device_id(sender);
}

// Runs before the member fixtures are destroyed, while both runtimes still work. Four idle looks
// in a row are needed because a job can give back its slot just before a delivery is queued. That
// takes at least 200 ms; the limit of 400 rounds, 20 seconds of sleeping, keeps a stuck job from
// hanging the test run.
TwoPeers::~TwoPeers() {
  // Quiet once no job holds a slot and nothing is waiting for delivery, a few looks in a row.
  for (int quiet = 0, round = 0; quiet < 4 && round < 400; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bool idle = true;
    for (TransferFixture* side : {&sender, &receiver}) {
      idle = idle && side->manager()->job_slots->available() == kJobSlots;
      idle = idle && side->run(no_pending_controls(side->manager()->pending_controls));
    }
    quiet = idle ? quiet + 1 : 0;
  }
}

fs::path TwoPeers::write_source(const std::string& name, const std::string& content) {
  const fs::path path = sender.dir() / "user" / name;
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the content is written out before
  // the path is returned.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// The source file must exist, since fs::file_size throws otherwise. The job carries sender_port as
// well as the target port, so both servers must be running.
OutgoingJob TwoPeers::send(const std::string& message_id, const fs::path& path, std::optional<std::uint16_t> via) {
  OutgoingJob job{receiver_id,   path.string(), "127.0.0.1", sender_id, "Sender", message_id,
                  compute_file_id(path, sender_id).value_or(""), via.value_or(receiver_port), sender_port};
  ChatMessage message = make_message(message_id, receiver_id, kStatusPending);
  message.file_id = job.file_id;
  message.file_name = path.filename().string();
  message.file_size = fs::file_size(path);
  message.file_path = path.string();
  // The message goes in before the job is queued, so the job finds its record however soon it
  // starts.
  sender.put_in_memory(message);
  sender.run(queue_transfer_job(sender.manager(), job));
  return job;
}

std::optional<ChatMessage> TwoPeers::sent(const std::string& message_id) {
  return find(sender, receiver_id, message_id);
}

std::optional<ChatMessage> TwoPeers::received(const std::string& message_id) {
  return find(receiver, sender_id, message_id);
}

// An empty string means there is no such message yet, which lets tests poll without handling an
// optional.
std::string TwoPeers::sent_status(const std::string& message_id) {
  auto message = sent(message_id);
  return message ? message->status : std::string();
}

std::string TwoPeers::received_status(const std::string& message_id) {
  auto message = received(message_id);
  return message ? message->status : std::string();
}

Status TwoPeers::sender_control(const std::string& message_id, const std::string& action) {
  return sender.run(apply_local_control(sender.manager(), message_id, action));
}

Status TwoPeers::receiver_control(const std::string& message_id, const std::string& action) {
  return receiver.run(apply_local_control(receiver.manager(), message_id, action));
}

std::vector<std::string> TwoPeers::receive_folder() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(receiver.download_dir())) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no fixed order; sorting lets tests compare with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace skiff::test
