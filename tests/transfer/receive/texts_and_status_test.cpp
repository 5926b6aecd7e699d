/*
 * Drives a running receive server over raw TCP with hand-built HTTP requests, then compares the
 * answer with what the server left in the database, in memory, among the events and on the
 * console. The requests go to two routes: /text, which stores a chat text and records its sender
 * as a device, and /transfer-status, which merges a peer's report into a message. Failure flags on
 * the fixture's store make single database calls fail, to show what stays unchanged then. Two
 * tests skip the network and call the code behind the routes directly: one for the saving of
 * repeated sender records, one for the removal of partial downloads.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "db/detail/sqlite.h"
#include "db/device_rows.h"
#include "models/peer_messages.h"
#include "support/raw_tcp_client.h"
#include "support/temp_dir.h"
#include "support/transfer_fixture.h"
#include "transfer/control/message_peer.h"
#include "transfer/database_store.h"
#include "transfer/message_table.h"
#include "transfer/receive/partial_downloads.h"
#include "transfer/receive/receive_files.h"
#include "transfer/receive/sender_bookkeeping.h"
#include "transfer/server/request_checks.h"

namespace skiff {
namespace {

using namespace std::chrono_literals;
using test::make_message;
using test::RawTcpClient;
using test::TransferFixture;

// The defaults make a valid text from peer-a, so a test changes only the part it is about. An
// optional without a value leaves its header out, while an empty string still sends the header
// with an empty value; the server may treat the two differently.
struct TextRequest {
  std::string body = "hello";
  std::optional<std::string> device_id = std::string("peer-a");
  std::optional<std::string> message_id = std::string("msg-1");
  std::optional<std::string> timestamp = std::string("1700000000123");
  // Inserted as it stands between the other headers, so each header in it has to end with its own
  // CRLF.
  std::string extra_headers;
};

// Content-Length is the size of the body in bytes, not characters, so bodies with multi-byte or
// invalid UTF-8 and empty ones are framed correctly.
std::string text_request(const TextRequest& r) {
  std::string request = "POST /text HTTP/1.1\r\n";
  if (r.device_id) request += "X-Device-Id: " + *r.device_id + "\r\n";
  if (r.message_id) request += "X-Message-Id: " + *r.message_id + "\r\n";
  if (r.timestamp) request += "X-Message-Timestamp: " + *r.timestamp + "\r\n";
  request += r.extra_headers;
  request += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
  return request;
}

// Tells whether the id is in one of the manager's shared sets. Both parameters are taken by value
// because the coroutine can suspend at the read, and its frame then keeps its own copies alive.
boost::asio::awaitable<bool> holds(SharedIdSet set, std::string id) {
  auto access = co_await set->read();
  co_return access->count(id) != 0;
}

// Serializes the report with the program's own JSON function, so the tests do not fix the field
// names. Without a sender the X-Device-Id header is left out, which is a case of its own for the
// server.
std::string status_request(const RemoteTransferStatus& status, std::optional<std::string> sender = std::nullopt) {
  std::string body = remote_transfer_status_to_json(status);
  std::string request = "POST /transfer-status HTTP/1.1\r\n";
  if (sender) request += "X-Device-Id: " + *sender + "\r\n";
  return request + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class ServerTest : public ::testing::Test {
 protected:
  // Opens a new connection for each request. ASSERT macros cannot be used in a function that
  // returns a value, so a missing response is recorded as a failure and an empty one is returned,
  // which lets the caller's checks go on without reading an empty optional.
  test::RawResponse send(const std::string& request) {
    RawTcpClient client;
    EXPECT_TRUE(client.connect(port_));
    EXPECT_TRUE(client.send(request));
    auto response = client.read_response();
    EXPECT_TRUE(response.has_value());
    return response.value_or(test::RawResponse{});
  }
  TransferFixture fx_;
  // Has to stay below fx_: members are initialized in the order of their declaration, and this
  // initializer already uses the fixture to start the server.
  std::uint16_t port_ = fx_.start_on_free_port();
};

using TextRoute = ServerTest;

TEST_F(TextRoute, StoresAReceivedTextOnceAndAnswersARepeatWithoutStoringAgain) {
  TextRequest request;
  request.body = "  hi there \xE2\x9C\x93  ";
  // The second round sends exactly the same bytes. It has to get the same answer as the first,
  // since a sender that missed the first answer can only repeat the request.
  for (int i = 0; i < 2; ++i) {
    auto response = send(text_request(request));
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, "ok");
  }
  auto stored = fx_.stored_message("msg-1");
  ASSERT_TRUE(stored.has_value());
  // A text message carries its text in file_name, unchanged down to the spaces at both ends, and
  // its file_size stays 0.
  EXPECT_EQ(stored->file_name, request.body);
  EXPECT_EQ(stored->device_id, "peer-a");
  EXPECT_EQ(stored->file_type, "text");
  EXPECT_EQ(stored->direction, "receive");
  EXPECT_EQ(stored->status, "completed");
  EXPECT_EQ(stored->timestamp, 1'700'000'000'123);
  EXPECT_EQ(stored->file_size, 0u);
  EXPECT_EQ(stored->progress, 100.0f);
  auto memory = fx_.memory_messages("peer-a");
  ASSERT_EQ(memory.size(), 1u);
  EXPECT_EQ(memory[0].message_id, "msg-1");
  // Two requests but one message event: the repeat is recognized by its id and content and
  // announces nothing.
  EXPECT_EQ(fx_.events().count("chat-message-updated"), 1u);
  EXPECT_EQ(fx_.events().count("devices-changed"), 2u);  // every request records its sender
}

// The text stored first is the default request, and each row departs from it under the same id
// msg-1. A repeat is accepted only if sender, text and timestamp agree with the stored record;
// otherwise the request fails and the first text stays.
TEST_F(TextRoute, RefusesAReusedIdWithOtherContent) {
  ASSERT_EQ(send(text_request({})).status, 200u);
  struct Row {
    const char* what;
    TextRequest request;
  };
  // Sender and text are those of the stored message, so the missing timestamp alone makes this a
  // conflict.
  TextRequest no_time;
  no_time.timestamp.reset();
  TextRequest other_text;
  other_text.body = "different";
  TextRequest other_sender;
  other_sender.device_id = "peer-b";
  // Another kind, so that the address merge does not fold peer-a into it.
  other_sender.extra_headers = "X-Device-Type: android\r\n";
  const Row rows[] = {{"without timestamp", no_time}, {"other text", other_text}, {"other sender", other_sender}};
  for (const Row& row : rows) {
    auto response = send(text_request(row.request));
    EXPECT_EQ(response.status, 500u) << row.what;
    EXPECT_EQ(response.body, "Message id conflicts with an existing record") << row.what;
  }
  // A stored file transfer with the same id stays as it is.
  ChatMessage file = make_message("msg-file", "peer-a", "completed", "receive");
  fx_.store_message(file);
  auto file_before = fx_.stored_message("msg-file");
  TextRequest clash;
  clash.message_id = "msg-file";
  EXPECT_EQ(send(text_request(clash)).body, "Message id conflicts with an existing record");
  EXPECT_EQ(fx_.stored_message("msg-file"), file_before);
  EXPECT_EQ(fx_.stored_message("msg-1")->file_name, "hello");
}

TEST_F(TextRoute, ReplacesBadIdsAndTimestampsAndTakesEmptyAndLargestBodies) {
  // A dot, an empty value and 129 characters each make an id unacceptable. The text is still
  // taken, under a generated id of 36 characters; three separate messages at the end show that the
  // replacements differ from each other.
  for (std::string bad_id : {std::string("a.b"), std::string(""), std::string(129, 'q')}) {
    TextRequest request;
    request.message_id = bad_id;
    request.device_id = "peer-ids";
    ASSERT_EQ(send(text_request(request)).status, 200u) << bad_id;
  }
  auto messages = fx_.memory_messages("peer-ids");
  ASSERT_EQ(messages.size(), 3u);
  for (const auto& message : messages) EXPECT_EQ(message.message_id.size(), 36u);

  struct Row {
    std::string header;
    std::optional<std::int64_t> expected;  // none: the current time
  };
  // A sign is accepted before the digits. A word, a sign alone, a space between digits and
  // 9223372036854775808, which is one more than the largest int64, do not count as a timestamp,
  // and the server then uses its own clock.
  const Row rows[] = {{"-5", -5}, {"+7", 7}, {"abc", {}}, {"+", {}}, {"1 2", {}}, {"9223372036854775808", {}}};
  int n = 0;
  for (const Row& row : rows) {
    TextRequest request;
    // Each row needs an id of its own: a second text with the same id and another timestamp would
    // be refused as a conflict.
    request.message_id = "time-" + std::to_string(n++);
    request.timestamp = row.header;
    auto before = unix_millis_now();
    ASSERT_EQ(send(text_request(request)).status, 200u) << row.header;
    auto stored = fx_.stored_message(*request.message_id);
    ASSERT_TRUE(stored.has_value());
    if (row.expected) {
      EXPECT_EQ(stored->timestamp, *row.expected);
    } else {
      // The exact time of arrival is unknown, but it cannot be earlier than the moment taken just
      // before the request was sent.
      EXPECT_GE(stored->timestamp, before) << row.header;
    }
  }

  TextRequest empty;
  empty.message_id = "empty";
  empty.body = "";
  ASSERT_EQ(send(text_request(empty)).status, 200u);
  EXPECT_EQ(fx_.stored_message("empty")->file_name, "");

  TextRequest largest;
  largest.message_id = "largest";
  // 1'048'576 bytes are 1024 * 1024, and a text of exactly that size is still accepted whole.
  largest.body = std::string(1'048'576, 'L');
  ASSERT_EQ(send(text_request(largest)).status, 200u);
  EXPECT_EQ(fx_.stored_message("largest")->file_name.size(), 1'048'576u);
  EXPECT_EQ(fx_.stored_message("largest")->file_size, 0u);
}

TEST_F(TextRoute, ChecksTheSenderBeforeAnythingAndTheEncodingAfterRecordingIt) {
  TextRequest anonymous;
  anonymous.device_id.reset();
  auto refused = send(text_request(anonymous));
  EXPECT_EQ(refused.body, "Missing sender device id");
  // The request is turned away before the sender is recorded, so there is neither a device row nor
  // an event.
  EXPECT_TRUE(fx_.stored_devices().empty());
  EXPECT_EQ(fx_.events().count("devices-changed"), 0u);

  TextRequest broken;
  // The byte 0xFF occurs nowhere in valid UTF-8.
  broken.body = "bad \xFF bytes";
  auto response = send(text_request(broken));
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(response.body, "Text message is not valid UTF-8");
  // One device although the text was refused: the sender is recorded before the encoding of the
  // body is checked.
  ASSERT_EQ(fx_.stored_devices().size(), 1u);
  EXPECT_FALSE(fx_.stored_message("msg-1").has_value());
}

TEST_F(TextRoute, AFailedDatabaseReadFailsTheRequestInsteadOfOverwriting) {
  // An outgoing text that already has the id of the incoming one. If a failed read were taken for
  // "no such message", the received text would be written over this row.
  ChatMessage existing = make_message("msg-1", "peer-a", "completed", "send", "text");
  fx_.store_message(existing);
  auto before = fx_.stored_message("msg-1");
  fx_.store().fail_get_chat_message = true;
  auto response = send(text_request({}));
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(response.body, "Failed to read stored message");
  fx_.store().fail_get_chat_message = false;
  EXPECT_EQ(fx_.stored_message("msg-1"), before);
  EXPECT_TRUE(fx_.memory_messages("peer-a").empty());
  EXPECT_EQ(fx_.events().count("chat-message-updated"), 0u);

  // Now the read works and the write fails. A text that could not be saved must not show up in
  // memory or in an event either, or the user would see a message that is gone after a restart.
  fx_.store().fail_upsert_chat_message = true;
  TextRequest fresh;
  fresh.message_id = "fresh";
  EXPECT_EQ(send(text_request(fresh)).body, "Failed to persist received text message");
  EXPECT_TRUE(fx_.memory_messages("peer-a").empty());
  EXPECT_EQ(fx_.events().count("chat-message-updated"), 0u);
}

TEST_F(TextRoute, ConcurrentDeliveriesOfOneTextStoreItOnce) {
  // The eight requests are sent before the first answer is read, so the server can have several of
  // them in hand at once. Reading each answer inside the first loop would turn them into plain
  // repeats, one after the other.
  std::vector<RawTcpClient> clients(8);
  for (auto& client : clients) {
    ASSERT_TRUE(client.connect(port_));
    ASSERT_TRUE(client.send(text_request({})));
  }
  for (auto& client : clients) {
    auto response = client.read_response();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, "ok");
  }
  EXPECT_EQ(fx_.memory_messages("peer-a").size(), 1u);
  EXPECT_EQ(fx_.events().count("chat-message-updated"), 1u);
}

using SenderBookkeeping = ServerTest;

TEST_F(SenderBookkeeping, SavesTheSenderMergesItsAddressAndKeepsWhatTheUserSet) {
  // Both known devices have the address the tests connect from, but only this one has the sender's
  // type, desktop. So it is merged into peer-new and the phone stays. The ports differ, 7891 here
  // and 8080 in the request, which does not prevent the merge.
  Device old_id{"peer-old", "Laptop", "desktop", "127.0.0.1", 7891, 1, false, std::string("Work"), true};
  Device phone{"peer-phone", "Phone", "android", "127.0.0.1", 7891, 1, false, std::nullopt, false};
  fx_.store_device(old_id);
  fx_.store_device(phone);
  ChatMessage history = make_message("old-msg", "peer-old", "completed");
  fx_.store_message(history);

  TextRequest request;
  request.device_id = "peer-new";
  // The type is sent with a capital letter and is expected in lower case in the saved row.
  request.extra_headers = "X-Device-Name: New Name\r\nX-Device-Type: Desktop\r\nX-Device-Port: 8080\r\n";
  auto before = unix_seconds_now();
  ASSERT_EQ(send(text_request(request)).status, 200u);

  auto devices = fx_.stored_devices();
  std::map<std::string, Device> by_id;
  for (const auto& device : devices) by_id[device.device_id] = device;
  ASSERT_EQ(by_id.count("peer-old"), 0u);
  ASSERT_EQ(by_id.count("peer-phone"), 1u);
  const Device& saved = by_id.at("peer-new");
  EXPECT_EQ(saved.device_name, "New Name");
  EXPECT_EQ(saved.device_type, "desktop");
  EXPECT_EQ(saved.ip, "127.0.0.1");
  EXPECT_EQ(saved.port, 8080);
  EXPECT_GE(saved.last_seen, before);
  // The request carries no alias or favourite flag; both come from the merged peer-old, whose
  // message history moves to the new id as well.
  EXPECT_EQ(saved.alias, std::optional<std::string>("Work"));
  EXPECT_TRUE(saved.is_favorite);
  EXPECT_EQ(fx_.stored_message("old-msg")->device_id, "peer-new");

  // Its own alias and favourite flag survive the next request.
  TextRequest again;
  again.device_id = "peer-new";
  again.message_id = "msg-2";
  ASSERT_EQ(send(text_request(again)).status, 200u);
  for (const auto& device : fx_.stored_devices()) {
    if (device.device_id != "peer-new") continue;
    EXPECT_EQ(device.alias, std::optional<std::string>("Work"));
    EXPECT_TRUE(device.is_favorite);
    // This request has no name or port header, so the defaults replace "New Name" and 8080. Only
    // what the user set outlasts a request that does not mention it.
    EXPECT_EQ(device.device_name, "Skiffdrop Device");
    EXPECT_EQ(device.port, 7891);
  }
}

TEST_F(SenderBookkeeping, ARowWithANullAliasDoesNotStopSendersBeingSaved) {
  // Older files hold NULL aliases; one such row anywhere once failed every device read.
  {
    detail::LockedConnection connection(fx_.database());
    // Written as plain SQL so that the aliases are certain to be NULL in the table, whatever the
    // saving code stores for a missing alias.
    ASSERT_TRUE(connection->exec(
        "INSERT INTO devices (device_id, device_name, device_type, ip, port, last_seen, alias, is_favorite) VALUES"
        " ('peer-a', 'Mine', 'desktop', '127.0.0.1', 7891, 1, NULL, 1),"
        " ('other', 'Other', 'android', '10.1.1.1', 7891, 1, NULL, 0)"));
  }
  TextRequest request;
  request.extra_headers = "X-Device-Name: Renamed\r\n";
  ASSERT_EQ(send(text_request(request)).status, 200u);
  ASSERT_TRUE(fx_.events().wait_for("devices-changed", 1));
  EXPECT_EQ(fx_.console().count_err("Failed to persist discovered device"), 0u);
  std::map<std::string, Device> by_id;
  for (const auto& device : fx_.stored_devices()) by_id[device.device_id] = device;
  // The second row has another address and another type, so it is not merged into the sender and
  // both rows remain.
  ASSERT_EQ(by_id.size(), 2u);
  EXPECT_EQ(by_id.at("peer-a").device_name, "Renamed");
  EXPECT_TRUE(by_id.at("peer-a").is_favorite);
  EXPECT_EQ(by_id.at("peer-a").alias, std::nullopt);
}

// Lets the loading, the merging and the saving of devices fail in turn. Recording the sender is a
// side task of the request: each failure goes to the console, and the text is still answered with
// 200.
TEST_F(SenderBookkeeping, StorageFailuresAreReportedAndNeverFailTheRequest) {
  Device known{"peer-a", "Mine", "desktop", "127.0.0.1", 7891, 1, false, std::string("Alias"), true};
  fx_.store_device(known);
  fx_.store().fail_load_devices = true;
  ASSERT_EQ(send(text_request({})).status, 200u);
  EXPECT_TRUE(
      fx_.console().wait_for_err("Failed to persist discovered device peer-a: " + std::string(test::kInjectedFailure)));
  fx_.store().fail_load_devices = false;
  auto devices = fx_.stored_devices();
  ASSERT_EQ(devices.size(), 1u);
  // Without the stored devices the alias and the favourite flag are unknown, and a save at that
  // point would erase them; so the row has to be left exactly as it was.
  EXPECT_EQ(devices[0], known);  // not rewritten without its alias

  fx_.store().fail_merge = true;
  TextRequest second;
  second.message_id = "m2";
  ASSERT_EQ(send(text_request(second)).status, 200u);
  EXPECT_TRUE(fx_.console().wait_for_err("Failed to merge discovered device peer-a: "));
  // The merge is made to work again before the save is made to fail, so that each console line can
  // only come from its own failure.
  fx_.store().fail_merge = false;
  fx_.store().fail_save_device = true;
  TextRequest third;
  third.message_id = "m3";
  ASSERT_EQ(send(text_request(third)).status, 200u);
  EXPECT_TRUE(
      fx_.console().wait_for_err("Failed to persist discovered device peer-a: " + std::string(test::kInjectedFailure)));
  // One event for each of the three requests, although none of them could record its sender
  // completely.
  EXPECT_EQ(fx_.events().count("devices-changed"), 3u);
}

// A sender's requests of one second describe one record: after the first has saved it, the
// others write nothing, until any device row changes or the second does.
TEST(SenderSaves, ARepeatedRecordWritesNothingUntilTheDevicesChange) {
  test::TempDir dir;
  auto opened = open_database(dir / "skiffdrop.db");
  ASSERT_TRUE(opened) << opened.error().text;
  std::shared_ptr<Database> database = *opened;
  std::shared_ptr<TransferStore> store = make_database_store(database);
  Console console;
  SavedSenders senders;
  // Reads the devices afresh from the database on each call, and returns nothing both for an
  // unknown id and for a failed read.
  auto saved = [&](const std::string& id) -> std::optional<Device> {
    auto devices = store->load_devices();
    if (!devices) return std::nullopt;
    for (Device& device : *devices) {
      if (device.device_id == id) return device;
    }
    return std::nullopt;
  };
  const Device described{"peer-s", "Laptop", "desktop", "10.1.1.5", 7891, 1'700'000'000, true, std::nullopt, false};

  EXPECT_TRUE(record_sender_device(*store, console, senders, described));
  // The database's own count of device changes shows that the repeat really wrote nothing; the
  // returned false alone would only be the function's word for it.
  const std::uint64_t after_first = database->device_changes();
  EXPECT_FALSE(record_sender_device(*store, console, senders, described));
  EXPECT_EQ(database->device_changes(), after_first);

  // The user names the device meanwhile: the next request saves again and keeps the name.
  Device named = *saved("peer-s");
  named.alias = "Work";
  // Saved past record_sender_device, so what senders remembers no longer matches the table. The
  // next call has to notice this from the database, and it must not put its own missing alias over
  // "Work".
  ASSERT_TRUE(save_device(*database, named));
  EXPECT_TRUE(record_sender_device(*store, console, senders, described));
  EXPECT_EQ(saved("peer-s")->alias, std::optional<std::string>("Work"));
  EXPECT_FALSE(record_sender_device(*store, console, senders, described));

  // A device that turns up at the same address under another id is taken over.
  ASSERT_TRUE(save_device(*database, Device{"peer-old", "Old", "desktop", "10.1.1.5", 7891, 1, false, {}, false}));
  EXPECT_TRUE(record_sender_device(*store, console, senders, described));
  EXPECT_FALSE(saved("peer-old"));

  // The next second, or another name in the headers, is a record of its own.
  Device later = described;
  later.last_seen += 1;
  EXPECT_TRUE(record_sender_device(*store, console, senders, later));
  EXPECT_EQ(saved("peer-s")->last_seen, later.last_seen);
  Device renamed = later;
  renamed.device_name = "Desk";
  EXPECT_TRUE(record_sender_device(*store, console, senders, renamed));
  EXPECT_EQ(saved("peer-s")->device_name, "Desk");
}

// The reports come from "peer-a", saved at the address the tests connect from.
class RemoteStatus : public ServerTest {
 protected:
  void SetUp() override { fx_.save_peer("peer-a"); }
};

TEST_F(RemoteStatus, MergesIntoTheMemoryCopySavesAndEmits) {
  ChatMessage sending = make_message("m1", "peer-a", "transferring", "send");
  sending.progress = 55.0f;
  fx_.put_in_memory(sending);
  // The values after the status are progress and speed, and {} leaves one out. The reported 40 is
  // below the 55 already reached, so progress stays at 55, while the speed of 900 is taken over.
  auto response = send(status_request({"m1", "transferring", 40.0f, 900, {}}, "peer-a"));
  EXPECT_EQ(response.body, "ok");
  auto memory = fx_.memory_messages("peer-a");
  ASSERT_EQ(memory.size(), 1u);
  EXPECT_EQ(memory[0].progress, 55.0f);
  EXPECT_EQ(memory[0].speed, 900u);
  EXPECT_EQ(fx_.stored_message("m1")->speed, 900u);
  ASSERT_TRUE(fx_.events().wait_for("chat-message-updated", 1));

  // A report that names another device than the message's is not the peer's: nothing changes.
  auto refused = send(status_request({"m1", "completed", 100.0f, {}, {}}, "someone-else"));
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, kNotTheTransferPeer);
  EXPECT_EQ(fx_.memory_messages("peer-a")[0].status, "transferring");
  EXPECT_EQ(fx_.stored_message("m1")->status, "transferring");

  // Without a sender id every list is searched.
  EXPECT_EQ(send(status_request({"m1", "paused", {}, {}, {}})).body, "ok");
  EXPECT_EQ(fx_.memory_messages("peer-a")[0].status, "paused");

  // Paused here: a late "transferring" changes nothing.
  fx_.events().clear();
  EXPECT_EQ(send(status_request({"m1", "transferring", 60.0f, {}, {}})).body, "ok");
  EXPECT_EQ(fx_.memory_messages("peer-a")[0].status, "paused");
  EXPECT_EQ(fx_.events().count("chat-message-updated"), 0u);
  // Nothing in this test paused the transfer locally: the peer's "paused" report is what put the
  // id into this set.
  EXPECT_TRUE(fx_.run(holds(fx_.manager()->paused_transfers, "m1")));
}

TEST_F(RemoteStatus, FinishedTransfersOnlyReopenThroughPending) {
  ChatMessage done = make_message("m2", "peer-a", "completed", "send");
  done.progress = 100.0f;
  fx_.put_in_memory(done);
  EXPECT_EQ(send(status_request({"m2", "transferring", 10.0f, {}, {}})).body, "ok");
  EXPECT_EQ(fx_.memory_messages("peer-a")[0].status, "completed");
  EXPECT_EQ(fx_.events().count("chat-message-updated"), 0u);
  // "pending" is the one report that reopens a finished transfer. It carries no progress, yet the
  // progress goes from 100 back to 0, since the transfer starts over.
  EXPECT_EQ(send(status_request({"m2", "pending", {}, {}, {}})).body, "ok");
  auto reopened = fx_.memory_messages("peer-a")[0];
  EXPECT_EQ(reopened.status, "pending");
  EXPECT_EQ(reopened.progress, 0.0f);
  // The message is pending again and so open to reports; a status the program does not know is
  // then stored as it came.
  EXPECT_EQ(send(status_request({"m2", "strange", {}, {}, {}})).body, "ok");
  EXPECT_EQ(fx_.memory_messages("peer-a")[0].status, "strange");
  // A report about an unknown message is answered with "ok" too, as there is nothing to change.
  EXPECT_EQ(send(status_request({"nobody", "completed", {}, {}, {}})).body, "ok");
}

TEST_F(RemoteStatus, CancelDiscardsTheReceivedPartialFilesAndBlocksLaterReports) {
  ChatMessage incoming = make_message("m3", "peer-a", "transferring", "receive");
  incoming.file_id = std::string(64, 'a');
  fx_.put_in_memory(incoming);
  auto dir = fx_.download_dir();
  // The message's own side files, and those an earlier version named after the file id alone.
  const std::filesystem::path side_files[] = {part_file_path_for(dir, incoming.file_id, "m3"),
                                              chunk_bitmap_path_for(dir, incoming.file_id, "m3"),
                                              chunk_list_path_for(dir, incoming.file_id, "m3"),
                                              legacy_part_file_path(dir, incoming.file_id),
                                              legacy_chunk_bitmap_path(dir, incoming.file_id),
                                              legacy_chunk_list_path(dir, incoming.file_id)};
  for (const auto& path : side_files) std::ofstream(path) << "x";
  EXPECT_EQ(send(status_request({"m3", "canceled", {}, {}, "stopped"})).body, "ok");
  for (const auto& path : side_files) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  EXPECT_EQ(fx_.memory_messages("peer-a")[0].status, "canceled");
  EXPECT_TRUE(fx_.run(holds(fx_.manager()->canceled_transfers, "m3")));

  // Canceled here: reports other than "canceled" and "pending" are not merged.
  fx_.events().clear();
  EXPECT_EQ(send(status_request({"m3", "completed", 100.0f, {}, {}})).body, "ok");
  EXPECT_EQ(fx_.memory_messages("peer-a")[0].status, "canceled");
  EXPECT_EQ(fx_.events().count("chat-message-updated"), 0u);
  // Reopening also takes the id out of the canceled set; while it is in there, reports such as the
  // "completed" above are ignored.
  EXPECT_EQ(send(status_request({"m3", "pending", {}, {}, {}})).body, "ok");
  EXPECT_EQ(fx_.memory_messages("peer-a")[0].status, "pending");
  EXPECT_FALSE(fx_.run(holds(fx_.manager()->canceled_transfers, "m3")));

  // An outgoing message keeps its files.
  ChatMessage outgoing = make_message("m4", "peer-a", "transferring", "send");
  fx_.put_in_memory(outgoing);
  // The file has the name a received partial file of this message would have, so only the
  // direction of the message can be what spares it.
  auto kept = part_file_path_for(dir, outgoing.file_id, outgoing.message_id);
  std::ofstream(kept) << "x";
  EXPECT_EQ(send(status_request({"m4", "canceled", {}, {}, {}})).body, "ok");
  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_EQ(fx_.memory_messages("peer-a")[1].status, "canceled");
}

TEST_F(RemoteStatus, AFailedDatabaseReadFailsTheRequest) {
  // The message is only in the database, so the report cannot be merged without the read that is
  // made to fail.
  fx_.store_message(make_message("m5", "peer-a", "transferring", "send"));
  fx_.store().fail_get_chat_message = true;
  auto response = send(status_request({"m5", "completed", {}, {}, {}}));
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(response.body, "Failed to read stored message");
  fx_.store().fail_get_chat_message = false;
  EXPECT_EQ(fx_.stored_message("m5")->status, "transferring");
}

TEST(DiscardPartialDownload, FindsStoredMessagesAndGivesUpOnFilesThatStay) {
  TransferFixture fx;
  ChatMessage stored = make_message("d1", "peer-a", "transferring", "receive");
  // The characters / : and * are dropped from the id when file names are made of it, so
  // "id/with:odd*chars" becomes "idwithoddchars".
  stored.file_id = "id/with:odd*chars";
  fx.store_message(stored);
  auto dir = fx.download_dir();
  auto part = part_file_path_for(dir, stored.file_id, "d1");
  EXPECT_EQ(part.filename(), "idwithoddchars.d1.part");
  auto legacy_part = legacy_part_file_path(dir, stored.file_id);
  EXPECT_EQ(legacy_part.filename(), "idwithoddchars.part");
  std::ofstream(part) << "x";
  std::ofstream(legacy_part) << "x";
  fx.run(discard_partial_download(fx.context(), dir, "d1"));
  EXPECT_FALSE(std::filesystem::exists(part));
  EXPECT_FALSE(std::filesystem::exists(legacy_part));

  // A side file that cannot be removed (here a non-empty folder) is tried six times, then left.
  auto bitmap = chunk_bitmap_path_for(dir, stored.file_id, "d1");
  std::filesystem::create_directories(bitmap / "inside");
  auto started = std::chrono::steady_clock::now();
  fx.run(discard_partial_download(fx.context(), dir, "d1"));
  // Six tries have five pauses between them, so 2500 ms comes to 500 ms a pause. Only a lower
  // bound is checked, because a busy machine can take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2500ms);
  EXPECT_TRUE(std::filesystem::exists(bitmap));

  // Without the message its file id, and with it the names of the side files, cannot be found. The
  // failure is reported on the console and the call still returns normally.
  fx.store().fail_get_chat_message = true;
  fx.run(discard_partial_download(fx.context(), dir, "d1"));
  EXPECT_TRUE(fx.console().wait_for_err("Failed to discard partial download d1: "));
}

}  // namespace
}  // namespace skiff
