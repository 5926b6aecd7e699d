#pragma once

// Two transfer engines in one process, each with its server on loopback: a sender whose jobs go
// to the receiver, and a receiver that records the sender as a saved device when it is probed.
// Each side's messages live under the other side's device id, as between two real instances, so
// status pushes and control actions find them in memory on both sides.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "transfer_fixture.h"

namespace skiff::test {

class TwoPeers {
 public:
  TwoPeers();
  // Lets background jobs, pushes and control deliveries end before the runtimes stop.
  ~TwoPeers();

  // A file of `content` in the sender's own folder.
  std::filesystem::path write_source(const std::string& name, const std::string& content);
  // The file-sending command's part: the pending message in the sender's memory and the job,
  // addressed to the receiver's port or to `via` (a relay in front of it).
  OutgoingJob send(const std::string& message_id, const std::filesystem::path& path,
                   std::optional<std::uint16_t> via = std::nullopt);

  std::optional<ChatMessage> sent(const std::string& message_id);      // the sender's copy
  std::optional<ChatMessage> received(const std::string& message_id);  // the receiver's copy
  std::string sent_status(const std::string& message_id);
  std::string received_status(const std::string& message_id);

  // The user's control action on either side.
  Status sender_control(const std::string& message_id, const std::string& action);
  Status receiver_control(const std::string& message_id, const std::string& action);

  // Side files and published files of the receive folder, by name.
  std::vector<std::string> receive_folder();

  TransferFixture receiver;
  TransferFixture sender;
  std::uint16_t receiver_port = 0;
  std::uint16_t sender_port = 0;
  std::string receiver_id;  // the receiver's own device id
  std::string sender_id;    // the sender's own device id
};

}  // namespace skiff::test
