#pragma once

// Send-side tests against a scripted receiver: the transfer fixture, the receiver, and outgoing
// jobs whose files and pending messages the fixture makes. Jobs still running when a test ends
// are let end before the runtime stops.

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "models/records.h"
#include "support/scripted_receiver.h"
#include "support/transfer_fixture.h"
#include "transfer/transfer_manager.h"

namespace skiff::test {

// The device id the jobs send to.
inline constexpr const char* kJobPeer = "peer-device";

class SendingTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // Writes `content` to `path` (making its folders), puts the file's pending outgoing message
  // in memory and answers the job that sends it to the receiver.
  OutgoingJob make_job(const std::string& message_id, const std::filesystem::path& path, const std::string& content);
  // The message in memory under the peer, if there is one.
  std::optional<ChatMessage> find_memory(const std::string& message_id);

  TransferFixture fixture_;
  ScriptedReceiver receiver_;
};

}  // namespace skiff::test
