/*
 * Sends texts through send_text and checks which are refused, which stay pending and which reach a
 * scripted peer over a real socket. The fixture's live table decides the path: a device absent
 * from it leaves the text queued in the database, while a live one is tried at once. Since
 * delivery can finish after the command has answered, the tests poll the stored row before they
 * look at what the receiver got.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "state_fixture.h"
#include "commands/text_commands.h"
#include "support/eventually.h"
#include "support/scripted_receiver.h"

namespace skiff::test {
namespace {

using namespace skiff::commands;
using nlohmann::json;

class TextCommands : public ::testing::Test {
 protected:
  // The answer is JSON text, so the id is parsed out of its quotes. A refusal is recorded as a
  // failure and gives an empty id.
  std::string sent_id(const std::string& device, const std::string& text) {
    Result<commands::Answer> result = f_.run(send_text(f_.state(), device, text));
    EXPECT_TRUE(result) << (result ? "" : result.error().text);
    return result ? json::parse(*result).get<std::string>() : "";
  }
  // A missing row counts as not yet there, so the poll goes on instead of dereferencing nothing.
  bool stored_as(const std::string& id, const char* status) {
    return eventually([&] {
      auto stored = f_.engine().stored_message(id);
      return stored && stored->status == status;
    });
  }

  CommandFixture f_;
};

TEST_F(TextCommands, RefusesBlankAndOversizedTextsAfterTheDeviceSteps) {
  struct Case {
    std::string text;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {"", kTextEmpty},
      {" \n\t\r ", kTextEmpty},
      {"\u3000\u00a0\u2003", kTextEmpty},
      {std::string(kMaxTextBytes + 1, 'a'), kTextTooLarge},
      {std::string(kMaxTextBytes, 'a'), nullptr},
      // Multi-byte characters count by their UTF-8 bytes.
      {std::string(kMaxTextBytes - 3, 'a') + "\u00e9\u00e9", kTextTooLarge},
      {std::string(kMaxTextBytes - 4, 'a') + "\u00e9\u00e9", nullptr},
      {"  leading blanks kept", nullptr},
  };
  for (const Case& c : cases) {
    Result<commands::Answer> result = f_.run(send_text(f_.state(), "nobody", c.text));
    if (c.refusal) {
      ASSERT_FALSE(result) << c.text.size();
      EXPECT_EQ(result.error().text, c.refusal) << c.text.size();
      continue;
    }
    ASSERT_TRUE(result) << result.error().text;
    auto stored = f_.engine().stored_message(json::parse(*result).get<std::string>());
    ASSERT_TRUE(stored);
    // The text is stored in file_name unchanged, leading blanks included.
    EXPECT_EQ(stored->file_name, c.text);
    EXPECT_EQ(stored->device_id, "nobody");
    EXPECT_EQ(stored->status, kStatusPending);
    EXPECT_EQ(stored->file_type, kFileTypeText);
  }
}

TEST_F(TextCommands, AQueuedTextReachesThePeerOnceItAppears) {
  ScriptedReceiver receiver;
  const std::string id = sent_id("peer", "hello later");
  spawn_queued_text_delivery(f_.state(), std::chrono::milliseconds(50));
  EXPECT_TRUE(receiver.texts().empty());
  f_.add_live(CommandFixture::peer("peer", receiver.port()));
  ASSERT_TRUE(stored_as(id, kStatusCompleted));
  ASSERT_FALSE(receiver.texts().empty());
  EXPECT_EQ(receiver.texts().front().header("X-Message-Id"), id);
  EXPECT_EQ(receiver.texts().front().body, "hello later");
}

TEST_F(TextCommands, AnOnlinePeerGetsTheTextAtOnceAndAnUnreachableOneKeepsItPending) {
  ScriptedReceiver receiver;
  f_.add_live(CommandFixture::peer("peer", receiver.port()));
  ASSERT_TRUE(stored_as(sent_id("peer", "now"), kStatusCompleted));

  receiver.server().stop();
  f_.add_live(CommandFixture::peer("gone", receiver.port()));
  const std::string pending = sent_id("gone", "never");
  // Waiting for the logged deferral makes sure the attempt has already failed; otherwise pending
  // could merely mean that it had not been made yet.
  ASSERT_TRUE(f_.engine().console().wait_for_err("Immediate text delivery deferred: "));
  EXPECT_EQ(f_.engine().stored_message(pending)->status, kStatusPending);
}

// The saved and the live record differ only in their id.
TEST_F(TextCommands, FollowsAMachineThatNowAnnouncesANewId) {
  ScriptedReceiver receiver;
  Device old_record = CommandFixture::peer("old-id", receiver.port());
  f_.engine().store_device(old_record);
  f_.engine().store_message(make_message("earlier", "old-id", kStatusCompleted));
  f_.engine().put_in_memory(make_message("in-memory", "old-id", kStatusCompleted));
  f_.add_live(CommandFixture::peer("new-id", receiver.port()));

  const std::string id = sent_id("old-id", "to the new id");
  EXPECT_EQ(f_.engine().stored_message(id)->device_id, "new-id");
  EXPECT_EQ(f_.engine().stored_message("earlier")->device_id, "new-id");
  EXPECT_TRUE(f_.engine().memory_messages("old-id").empty());
  // The moved "in-memory" message and the new text; "earlier" was only ever stored.
  EXPECT_EQ(f_.engine().memory_messages("new-id").size(), 2u);
}

}  // namespace
}  // namespace skiff::test
