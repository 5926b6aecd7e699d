/*
 * Holds the JSON readers and writers for the messages between devices to exact text, covering the
 * JSON written as well as the wording and position of errors. Writers put keys in declared order,
 * and readers take either an object or an array of the fields in that order. The readers that
 * start from text end their errors with a line and column, which a small helper spells out, while
 * the one that starts from an already parsed value gives no position. The last tests use two of
 * the records to check syntax, escapes and nesting.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "models/peer_messages.h"

namespace skiff {
namespace {

// Keys stand in declared order without spaces, because the writer's output is compared with this
// byte for byte. The reader cases also cut it up: dropping the first character removes the opening
// brace, so other fields can be put in front.
const std::string kAnnounce =
    R"({"type":"device_announce","device_id":"id-1","device_name":"Box","device_type":"desktop",)"
    R"("ip":"10.0.0.2","port":7891,"timestamp":1700000000})";

// Builds the tail of an error text. Columns count bytes from 1, and an error normally points at
// the last byte of the offending token: in {"port":"7891"} the value fills columns 9 to 14, so the
// error says 14. Empty input gives column 0.
std::string col(std::size_t column, std::size_t line = 1) {
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

TEST(DiscoveryMessageJson, WriterAndReaderAgree) {
  DiscoveryMessage m{"device_announce", "id-1", "Box", "desktop", "10.0.0.2", 7891, 1700000000};
  EXPECT_EQ(discovery_message_to_json(m), kAnnounce);
  auto read = discovery_message_from_json(kAnnounce);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, m);
  m.timestamp = -5;
  // The closing brace in the text looked for also proves that the timestamp is the last key
  // written.
  EXPECT_NE(discovery_message_to_json(m).find("\"timestamp\":-5}"), std::string::npos);
}

TEST(DiscoveryMessageJson, ReaderCases) {
  struct Case {
    std::string input;
    std::string error;  // empty: reads
  };
  // Left without its closing brace so that the column can be followed: the second "type" key fills
  // columns 13 to 18, and the error is placed at 18. A repeated key is therefore refused as soon
  // as it is read, before its value.
  const std::string dup = R"({"type":"a","type":"a")";
  // Unknown keys are skipped, and any word is accepted as the type. Integers outside the field's
  // range are an "invalid value", but a number with a fraction or exponent, or one below the i64
  // range, counts as floating point and is an "invalid type". An array that is too short fails at
  // its closing bracket with the length found, while an eighth element is reported as trailing
  // characters at that element, column 53. White space after the record is allowed, and a line
  // break starts the column count again.
  const std::vector<Case> cases = {
      {R"({"version":3,"extra":{"x":[1,2,{"y":null}]},)" + kAnnounce.substr(1), ""},
      {R"({"type":"other_word",)" + kAnnounce.substr(kAnnounce.find("\"device_id")), ""},
      {dup + "}", "duplicate field `type`" + col(18)},
      {R"({"port":"7891"})", "invalid type: string \"7891\", expected u16" + col(14)},
      {R"({"port":70000})", "invalid value: integer `70000`, expected u16" + col(13)},
      {R"({"port":-1})", "invalid value: integer `-1`, expected u16" + col(10)},
      {R"({"port":7.0})", "invalid type: floating point `7.0`, expected u16" + col(11)},
      {R"({"port":null})", "invalid type: null, expected u16" + col(12)},
      {R"({"port":})", "expected value" + col(9)},
      {R"({"timestamp":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64" + col(32)},
      {R"({"timestamp":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected i64" + col(33)},
      {R"({"timestamp":1e3})", "invalid type: floating point `1000.0`, expected i64" + col(16)},
      {R"({"device_id":5})", "invalid type: integer `5`, expected a string" + col(14)},
      {R"(["device_announce","id","n","desktop","1.2.3.4",0,1])", ""},
      {R"(["device_announce","id","n","desktop","1.2.3.4",0])",
       "invalid length 6, expected struct DiscoveryMessage with 7 elements" + col(50)},
      {R"(["device_announce","id","n","desktop","1.2.3.4",0,1,2])", "trailing characters" + col(53)},
      {R"("text")", "invalid type: string \"text\", expected struct DiscoveryMessage" + col(6)},
      {"", "EOF while parsing a value" + col(0)},
      {"{\n\"port\": \"x\"\n}", "invalid type: string \"x\", expected u16" + col(11, 2)},
      {kAnnounce + " \r\n\t", ""},
      {kAnnounce + " x", "trailing characters" + col(kAnnounce.size() + 2)},
      {R"({"type":"a\u0062"})", "missing field `device_id`" + col(18)},
      {R"({"type":"a","device_id":"b",)", "EOF while parsing a value" + col(28)},
  };
  for (const auto& c : cases) {
    auto read = discovery_message_from_json(c.input);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so the error is not
      // touched after a successful read.
      EXPECT_TRUE(read) << c.input << " -> " << read.error().text;
    } else {
      // This must be an ASSERT: the next line takes the error, which exists only if the read
      // failed.
      ASSERT_FALSE(read) << c.input;
      EXPECT_EQ(read.error().text, c.error) << c.input;
    }
  }
}

TEST(DiscoveryMessageJson, MissingFieldsNamedInDeclaredOrder) {
  const std::string no_port_no_time = R"({"type":"t","device_id":"i","device_name":"n","device_type":"d","ip":"x"})";
  // Both the port and the timestamp are missing, and the one declared first is named. Absence is
  // only known at the closing brace, the last byte here, so the column equals the length of the
  // text.
  EXPECT_EQ(discovery_message_from_json(no_port_no_time).error().text,
            "missing field `port`" + col(no_port_no_time.size()));
  const std::string no_time = R"({"type":"t","device_id":"i","device_name":"n","device_type":"d","ip":"x","port":0})";
  EXPECT_EQ(discovery_message_from_json(no_time).error().text, "missing field `timestamp`" + col(no_time.size()));
}

TEST(DeviceHealthJson, ReadsAndRejects) {
  const DeviceHealth h{"id", "Name", "desktop", 7891, 1700000000};
  const std::string text = device_health_to_json(h);
  EXPECT_EQ(text,
            R"({"device_id":"id","device_name":"Name","device_type":"desktop","port":7891,"timestamp":1700000000})");
  EXPECT_EQ(*device_health_from_json(text + "\n"), h);
  // A second value after the record is refused at its first byte, one past the end of the valid
  // text, whereas the line break tried just before is accepted.
  EXPECT_EQ(device_health_from_json(text + "{}").error().text, "trailing characters" + col(text.size() + 1));
  auto upper = device_health_from_json(R"(["a","b","ANDROID",1,2])");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->device_type, "ANDROID");  // taken unchanged; receivers normalise
  EXPECT_EQ(device_health_from_json(R"(["a","b"])").error().text,
            "invalid length 2, expected struct DeviceHealth with 5 elements" + col(9));
}

TEST(TransferMessagesJson, WritersKeepDeclaredOrder) {
  // The empty checksum and the negative timestamp show that both are written as they are, neither
  // left out nor clamped.
  TransferManifest m{"m", "f", "a.txt", 10, "document", 4, 3, "", "s", -5};
  EXPECT_EQ(transfer_manifest_to_json(m),
            R"({"message_id":"m","file_id":"f","file_name":"a.txt","file_size":10,"file_type":"document",)"
            R"("chunk_size":4,"total_chunks":3,"checksum":"","sender_device_id":"s","timestamp":-5})");
  EXPECT_EQ(*transfer_manifest_from_json(transfer_manifest_to_json(m)), m);

  TransferAnnouncement a{"s", {{"m", "f", "n", 1, "other", 2}}};
  EXPECT_EQ(transfer_announcement_to_json(a),
            R"({"sender_device_id":"s","files":[{"message_id":"m","file_id":"f","file_name":"n","file_size":1,)"
            R"("file_type":"other","timestamp":2}]})");
  EXPECT_EQ(*transfer_announcement_from_json(transfer_announcement_to_json(a)), a);
  // An empty list must still be written as [], because the reader refuses null for "files".
  EXPECT_EQ(transfer_announcement_to_json({"s", {}}), R"({"sender_device_id":"s","files":[]})");

  EXPECT_EQ(probe_response_to_json({{0, 2}, false, true}),
            R"({"received_chunks":[0,2],"complete":false,"announced":true})");
  EXPECT_EQ(chunk_upload_response_to_json({true}), R"({"complete":true})");
  // Absent optionals are written as null and keep their place, so every status has the same five
  // keys.
  EXPECT_EQ(remote_transfer_status_to_json({"m", "paused", std::nullopt, std::nullopt, std::nullopt}),
            R"({"message_id":"m","status":"paused","progress":null,"speed":null,"error":null})");
  // A whole float keeps its ".0", while the speed is an integer and has none.
  EXPECT_EQ(remote_transfer_status_to_json({"m", "transferring", 50.0f, 10, "e"}),
            R"({"message_id":"m","status":"transferring","progress":50.0,"speed":10,"error":"e"})");
  EXPECT_EQ(remote_transfer_control_to_json({"m", "pause"}), R"({"message_id":"m","action":"pause"})");
}

TEST(TransferMessagesJson, ProbeResponseForms) {
  // "announced" is the one field of this record that may be missing, and it then reads as false.
  auto no_announced = probe_response_from_json(R"({"received_chunks":[],"complete":false})");
  ASSERT_TRUE(no_announced);
  EXPECT_FALSE(no_announced->announced);
  // The array form may leave out the last element for the same reason. With one element "complete"
  // is missing too, so the read fails, and the text still speaks of 3 elements.
  auto two = probe_response_from_json("[[0,1],false]");
  ASSERT_TRUE(two) << two.error().text;
  EXPECT_EQ(*two, (ProbeResponse{{0, 1}, false, false}));
  EXPECT_EQ(probe_response_from_json("[[0,1]]").error().text,
            "invalid length 1, expected struct ProbeResponse with 3 elements" + col(7));
  EXPECT_EQ(probe_response_from_json(R"({"received_chunks":null,"complete":true})").error().text,
            "invalid type: null, expected a sequence" + col(23));
  // The error points into the list: the opening bracket is at column 20, the 1 at 21, the comma at
  // 22, and -2 ends at 24.
  EXPECT_EQ(probe_response_from_json(R"({"received_chunks":[1,-2],"complete":true})").error().text,
            "invalid value: integer `-2`, expected u64" + col(24));
}

TEST(TransferMessagesJson, RemoteStatusForms) {
  auto minimal = remote_transfer_status_from_json(R"({"message_id":"m","status":"paused"})");
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->progress || minimal->speed || minimal->error);
  // An integer is accepted where a float is expected; the reverse, a float for an integer field,
  // is refused.
  auto fifty = remote_transfer_status_from_json(R"({"message_id":"m","status":"s","progress":50})");
  ASSERT_TRUE(fifty);
  EXPECT_EQ(*fifty->progress, 50.0f);
  // A null counts as the field having been seen, so the second "progress" is a duplicate although
  // the first held no value. Its key ends at column 57.
  EXPECT_EQ(remote_transfer_status_from_json(R"({"message_id":"m","status":"s","progress":null,"progress":null})")
                .error()
                .text,
            "duplicate field `progress`" + col(57));
  // Optionals may be missing from an object but not from an array, where position alone tells
  // fields apart: a sender has to write null for each, as the next case does.
  EXPECT_EQ(remote_transfer_status_from_json(R"(["m","s",null,null])").error().text,
            "invalid length 4, expected struct RemoteTransferStatus with 5 elements" + col(19));
  EXPECT_TRUE(remote_transfer_status_from_json(R"(["m","s",null,null,null])"));
  EXPECT_EQ(remote_transfer_status_from_json(R"({"message_id":"m","status":"s","speed":-1})").error().text,
            "invalid value: integer `-1`, expected u64" + col(41));
  EXPECT_EQ(remote_transfer_status_from_json(R"({"message_id":"m","status":"s","progress":"1"})").error().text,
            "invalid type: string \"1\", expected f32" + col(45));
  // The number has more digits than a float can hold and must land on the float nearest to it,
  // which is the same one as 99.4f.
  auto rounded = remote_transfer_status_from_json(R"({"message_id":"m","status":"s","progress":99.40000000001})");
  ASSERT_TRUE(rounded);
  EXPECT_EQ(*rounded->progress, 99.4f);
}

TEST(TransferMessagesJson, ManifestAndChunkAnswerCases) {
  // Lacks "file_size" and "chunk_size" and has no comma at either end, so each case can append its
  // own values for the two.
  const std::string base = R"("message_id":"m","file_id":"f","file_name":"n","file_type":"t","total_chunks":1,)"
                           R"("checksum":"","sender_device_id":"s","timestamp":1)";
  EXPECT_TRUE(transfer_manifest_from_json("{" + base + R"(,"file_size":1,"chunk_size":1,"x":[{}]})"));
  // The 17 is the opening brace, a comma, the 11 characters of "file_size" with its quotes, a
  // colon and the 3 of 1.0. The 32 below comes about the same way, with the chunk size added after
  // a file size of 1.
  EXPECT_EQ(transfer_manifest_from_json("{" + base + R"(,"file_size":1.0,"chunk_size":1})").error().text,
            "invalid type: floating point `1.0`, expected u64" + col(base.size() + 17));
  EXPECT_EQ(transfer_manifest_from_json("{" + base + R"(,"file_size":1,"chunk_size":1e3})").error().text,
            "invalid type: floating point `1000.0`, expected u64" + col(base.size() + 32));
  const std::string without_checksum =
      R"({"message_id":"m","file_id":"f","file_name":"n","file_size":1,"file_type":"t","chunk_size":1,)"
      R"("total_chunks":1,"sender_device_id":"s","timestamp":1})";
  EXPECT_EQ(transfer_manifest_from_json(without_checksum).error().text,
            "missing field `checksum`" + col(without_checksum.size()));
  EXPECT_EQ(chunk_upload_response_from_json(R"({"complete":1})").error().text,
            "invalid type: integer `1`, expected a boolean" + col(13));
  EXPECT_EQ(chunk_upload_response_from_json("[]").error().text,
            "invalid length 0, expected struct ChunkUploadResponse with 1 element" + col(2));
  EXPECT_EQ(transfer_announcement_from_json(R"({"sender_device_id":"s","files":null})").error().text,
            "invalid type: null, expected a sequence" + col(36));
  // An error inside a nested file keeps its column in the whole text, 48, and does not start again
  // at the inner object.
  EXPECT_EQ(transfer_announcement_from_json(R"({"sender_device_id":"s","files":[{"message_id":1}]})").error().text,
            "invalid type: integer `1`, expected a string" + col(48));
  EXPECT_EQ(remote_transfer_control_from_json(R"({"message_id":"m","action":"pause"}x)").error().text,
            "trailing characters" + col(36));
}

TEST(TransferMessagesJson, AnnouncedFileFromParsedValue) {
  using nlohmann::json;
  // The keys are deliberately out of declared order, since an object is read by name.
  auto object = transfer_announced_file_from_value(
      json::parse(R"({"timestamp":2,"message_id":"m","file_id":"f","file_name":"n","file_size":1,"file_type":"t"})"));
  ASSERT_TRUE(object);
  EXPECT_EQ(*object, (TransferAnnouncedFile{"m", "f", "n", 1, "t", 2}));
  EXPECT_TRUE(transfer_announced_file_from_value(json::parse(R"(["m","f","n",1,"t",2])")));
  // Too many elements are worded differently here than by the text readers, which speak of
  // trailing characters.
  EXPECT_EQ(transfer_announced_file_from_value(json::parse(R"(["m","f","n",1,"t",2,3])")).error().text,
            "invalid length 7, expected fewer elements in array");
  EXPECT_EQ(transfer_announced_file_from_value(json("x")).error().text,
            "invalid type: string \"x\", expected struct TransferAnnouncedFile");
  EXPECT_EQ(transfer_announced_file_from_value(json::parse(R"({"message_id":"m"})")).error().text,
            "missing field `file_id`");
}

TEST(JsonReader, SplitInputAtEveryByteNeverReadsAPrefixAsARecord) {
  // Every proper prefix of a valid body is refused, and refusing never crashes.
  const std::string body = R"({"message_id":"m","status":"transferring","progress":12.5,"speed":7,"error":"x\"y"})";
  // Starts at the empty string and stops one byte short of the full body. The cuts fall inside
  // keys, the escaped quote, the fraction and between tokens; after "12" the number would be
  // complete in itself, but the open object must still make the read fail.
  for (std::size_t n = 0; n < body.size(); ++n) {
    EXPECT_FALSE(remote_transfer_status_from_json(body.substr(0, n))) << n;
  }
  EXPECT_TRUE(remote_transfer_status_from_json(body));
}

TEST(JsonReader, StringEscapesAndSyntax) {
  // Covers a two-byte character, a surrogate pair that has to be joined into one four-byte
  // character, an escaped slash and a tab.
  auto escaped = remote_transfer_control_from_json(R"({"message_id":"\u00e9\ud83d\ude00\/\t","action":"x"})");
  ASSERT_TRUE(escaped) << escaped.error().text;
  EXPECT_EQ(escaped->message_id, "\xC3\xA9\xF0\x9F\x98\x80/\t");
  // Each text is only the start of the expected error, so most cases leave the position out. The
  // cases with the key "x" put the bad syntax in an unknown field: a skipped value must still be
  // valid JSON. In the last case the outer bracket opens the array form and the second one stands
  // where the message id's string belongs.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"message_id":"\ud83d","action":"x"})", "unexpected end of hex escape"},
      {R"({"message_id":"\q","action":"x"})", "invalid escape"},
      {"{\"message_id\":\"a\x01\",\"action\":\"x\"}",
       "control character (\\u0000-\\u001F) found while parsing a string"},
      {"{\"message_id\":\"\xff\",\"action\":\"x\"}", "invalid unicode code point"},
      {R"({"message_id":"m","action":"x",})", "trailing comma"},
      {R"({"message_id" "m","action":"x"})", "expected `:`"},
      {R"({"message_id":"m","action":"x" "z":1})", "expected `,` or `}`"},
      {R"({message_id:"m"})", "key must be a string"},
      {R"({"x":01,"message_id":"m","action":"a"})", "invalid number"},
      {R"({"x":[1,],"message_id":"m","action":"a"})", "trailing comma"},
      {R"({"x":tru,"message_id":"m","action":"a"})", "expected ident"},
      {R"({"x":1e999,"message_id":"m","action":"a"})", "number out of range"},
      {std::string(200, '['), "invalid type: sequence, expected a string at line 1 column 1"},
  };
  for (const auto& [input, prefix] : cases) {
    auto read = remote_transfer_control_from_json(input);
    ASSERT_FALSE(read) << input;
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // "starts with" test.
    EXPECT_EQ(read.error().text.rfind(prefix, 0), 0u) << input << " -> " << read.error().text;
  }
  // Deep nesting in a skipped value is refused, not recursed into without bound.
  const std::string deep =
      R"({"x":)" + std::string(1000, '[') + std::string(1000, ']') + R"(,"message_id":"m","action":"a"})";
  // The rest of the record is complete and the brackets are balanced, so the depth is the only
  // thing to refuse.
  EXPECT_EQ(remote_transfer_control_from_json(deep).error().text.rfind("recursion limit exceeded", 0), 0u);
}

}  // namespace
}  // namespace skiff
