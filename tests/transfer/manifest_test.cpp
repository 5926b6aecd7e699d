/*
 * Checks the rules for the manifest that travels in a chunk request's header, and for the
 * announced files and messages derived from it. Several tests are tables that copy a valid value,
 * change it and compare the first failure text, which also fixes the order of the checks when more
 * than one field is wrong. header_of puts a manifest into its wire form, and head_answer passes it
 * through decoding, validation and chunk bounds, stopping at the first stage that refuses. The
 * remaining tests cover the sender's own encoding, the chunk arithmetic and the conversion into
 * messages.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/receive_requests.h"
#include "transfer/manifest.h"
#include "util/base64.h"

namespace skiff {
namespace {

using test::WireManifest;

// Encodes with the test support code instead of manifest_header_value, so the decoder is checked
// independently of the encoder and can be given manifests that break the rules.
std::string header_of(const WireManifest& m) {
  return test::base64url_unpadded(test::manifest_json(m));
}

// What the manifest rules make of a chunk head, in the order the chunk route applies them: the
// first failure text, or the chunk's offset when the head is accepted.
std::string head_answer(std::string_view header, std::uint64_t index, std::uint64_t body_length) {
  auto manifest = decode_manifest_header(header);
  if (!manifest) return manifest.error().text;
  if (Status valid = validate_manifest(*manifest); !valid) return valid.error().text;
  // Bounds come last, so a chunk size of zero or a wrong chunk count has been turned away before
  // it can enter the arithmetic.
  auto offset = check_chunk_bounds(*manifest, index, body_length);
  if (!offset) return offset.error().text;
  // The prefix keeps an accepted offset from being confused with a failure text.
  return "offset " + std::to_string(*offset);
}

TEST(Manifest, ChecksAtTheirBoundaries) {
  // Accepted manifests reach the index check; an index one past the end shows it.
  const WireManifest base = test::manifest_for(std::string(10, 'z'), 4, "msg-check", "check.bin");
  struct Case {
    const char* what;
    std::function<void(WireManifest&)> change;
    std::string answer;
  };
  // The three values have to agree, so rows that should pass set them together. A 64 MiB chunk
  // size for a 10-byte file, for example, needs a count of 1 instead of the base's 3. The returned
  // lambda copies the numbers because it outlives this call.
  auto geometry = [](std::uint64_t file_size, std::uint64_t chunk_size, std::uint64_t total_chunks) {
    return [=](WireManifest& m) {
      m.file_size = file_size;
      m.chunk_size = chunk_size;
      m.total_chunks = total_chunks;
    };
  };
  // Limits are tested in pairs, the last accepted value and the first refused one. The base has 10
  // bytes in chunks of 4, which makes 3 chunks, so counts of 4 and 2 both fail. An empty file
  // still takes one chunk. A size of 64 MiB + 1 leaves the count of 3 wrong too, yet the size is
  // reported, so it is checked first.
  const std::vector<Case> cases = {
      {"base", [](WireManifest&) {}, "Chunk index out of range"},
      {"id of 128", [](WireManifest& m) { m.message_id = std::string(128, 'm'); }, "Chunk index out of range"},
      {"id of 129", [](WireManifest& m) { m.message_id = std::string(129, 'm'); }, "Invalid transfer message id"},
      {"id with a dot", [](WireManifest& m) { m.message_id = "a.b"; }, "Invalid transfer message id"},
      {"file id of 63", [](WireManifest& m) { m.file_id.pop_back(); }, "Invalid transfer file id"},
      {"file id not hex", [](WireManifest& m) { m.file_id[0] = 'g'; }, "Invalid transfer file id"},
      {"upper-case file id", [](WireManifest& m) { m.file_id = std::string(64, 'A'); }, "Chunk index out of range"},
      {"checksum of 63", [](WireManifest& m) { m.checksum.pop_back(); }, "Invalid SHA-256 checksum"},
      {"no checksum", [](WireManifest& m) { m.checksum.clear(); }, "Chunk index out of range"},
      {"blank name", [](WireManifest& m) { m.file_name = " \t "; }, "Invalid transfer file name"},
      {"name of 1024", [](WireManifest& m) { m.file_name = std::string(1024, 'n'); }, "Chunk index out of range"},
      {"name of 1025", [](WireManifest& m) { m.file_name = std::string(1025, 'n'); }, "Invalid transfer file name"},
      {"name with NUL", [](WireManifest& m) { m.file_name = std::string("a\0b", 3); }, "Invalid transfer file name"},
      {"chunk size 0", [](WireManifest& m) { m.chunk_size = 0; }, "Invalid transfer chunk size"},
      {"chunk size 64 MiB", geometry(10, 67'108'864, 1), "Chunk index out of range"},
      {"chunk size 64 MiB + 1", [](WireManifest& m) { m.chunk_size = 67'108'865; }, "Invalid transfer chunk size"},
      {"one chunk too many", [](WireManifest& m) { m.total_chunks = 4; }, "Invalid transfer chunk count"},
      {"one chunk too few", [](WireManifest& m) { m.total_chunks = 2; }, "Invalid transfer chunk count"},
      {"an empty file in one chunk", geometry(0, 4, 1), "Chunk index out of range"},
      {"an empty file in no chunk", geometry(0, 4, 0), "Invalid transfer chunk count"},
      {"a million chunks", geometry(1'000'000, 1, 1'000'000), "Chunk index out of range"},
      {"a million and one", geometry(1'000'001, 1, 1'000'001), "Invalid transfer chunk count"},
      {"no sender", [](WireManifest& m) { m.sender_device_id.clear(); }, "Missing sender device id"},
      {"sender with a slash", [](WireManifest& m) { m.sender_device_id = "../peer"; }, "Invalid sender device id"},
      {"sender of 129", [](WireManifest& m) { m.sender_device_id = std::string(129, 's'); },
       "Invalid sender device id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WireManifest m = base;
    c.change(m);
    // Valid indexes end at total_chunks - 1, so this index gets an accepted manifest refused at
    // the bounds check and nowhere earlier. The body length of 0 plays no part, because the index
    // is checked before the length.
    EXPECT_EQ(head_answer(header_of(m), m.total_chunks, 0), c.answer);
  }
}

TEST(Manifest, TheHeaderMustBeStrictUnpaddedBase64url) {
  WireManifest m = test::manifest_for(std::string(4, 'q'), 4, "msg-b64", "b64.bin");
  // A file name that makes the JSON need padding and use both URL-safe characters.
  m.file_name = "?\?>>~~\xC3\xBF\xC3\xBF?\?>>~~.bin";
  // Unpadded base64 has a length divisible by four exactly when the input length is divisible by
  // three. Each added letter moves the JSON to the next remainder, until the header would need
  // padding and contains a URL-safe character.
  for (;;) {
    const std::string e = header_of(m);
    if (e.size() % 4 != 0 && e.find_first_of("-_") != std::string::npos) break;
    m.file_name += "x";
  }
  const std::string encoded = header_of(m);
  // With a remainder of 0 the padding built below would be four signs, which is not valid padding
  // in any alphabet.
  ASSERT_NE(encoded.size() % 4, 0u);
  std::string standard = encoded;
  // Translates the two URL-safe characters into their standard counterparts, which leaves the same
  // bytes in the wrong alphabet.
  for (auto& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  ASSERT_NE(standard, encoded);
  // The first value is the header correctly padded: a remainder of 2 adds two signs, a remainder
  // of 3 adds one. The decoder must refuse even that.
  for (const std::string& bad : {encoded + std::string(4 - encoded.size() % 4, '='), standard}) {
    SCOPED_TRACE(bad);
    auto decoded = decode_manifest_header(bad);
    ASSERT_FALSE(decoded.has_value());
    // rfind with position 0 is a prefix test; the rest of the text differs between the two values.
    EXPECT_EQ(decoded.error().text.rfind("Invalid symbol ", 0), 0u) << decoded.error().text;
  }
  EXPECT_FALSE(decode_manifest_header("").has_value()) << "an empty value holds no manifest";
  auto decoded = decode_manifest_header(encoded);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
  EXPECT_EQ(decoded->file_name, m.file_name);
  // The file is 4 bytes in one chunk of 4, so index 0 with a full body is accepted at offset 0.
  EXPECT_EQ(head_answer(encoded, 0, 4), "offset 0");
}

TEST(Manifest, TheSendersHeaderValueIsUnpaddedBase64urlOfTheCompactJson) {
  TransferManifest manifest{
      "msg-1", std::string(64, 'f'), "report ~?>.bin", 2500, "document", 1000, 3, std::string(64, '0'),
      "dev-1", 1'700'000'000'000};
  // Names of one, two and three letters take the JSON length through every remainder modulo three,
  // so each possible ending of the encoding is covered.
  for (std::string name : {"a", "ab", "abc", "report ~?>.bin"}) {
    SCOPED_TRACE(name);
    manifest.file_name = name;
    const std::string value = manifest_header_value(manifest);
    // The equals sign is not in this list, so the check rules out padding as well as the standard
    // alphabet.
    EXPECT_EQ(value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(base64_decode(value, Base64::kUrlSafe), transfer_manifest_to_json(manifest));
    // The value must also survive the receiving side's decoder with every compared field
    // unchanged.
    auto back = decode_manifest_header(value);
    ASSERT_TRUE(back.has_value()) << back.error().text;
    EXPECT_EQ(*back, manifest);
  }
}

TEST(Manifest, ChunkIndexAndLength) {
  // Ten bytes in chunks of four: the last chunk carries two.
  const WireManifest m = test::manifest_for(std::string(10, 'i'), 4, "msg-index", "index.bin");
  struct IndexRow {
    const char* text;
    std::string answer;
  };
  // A leading plus is accepted and a minus is not. The largest 64-bit value still parses, while
  // twenty nines exceed it and give the overflow text instead of wrapping round.
  const IndexRow index_rows[] = {
      {"x1", "invalid digit found in string"},
      {"-1", "invalid digit found in string"},
      {"99999999999999999999", "number too large to fit in target type"},
      {"", "cannot parse integer from empty string"},
      {"+2", "2"},
      {"18446744073709551615", "18446744073709551615"},
  };
  for (const IndexRow& row : index_rows) {
    SCOPED_TRACE(row.text);
    auto index = parse_chunk_index(row.text);
    EXPECT_EQ(index ? std::to_string(*index) : index.error().text, row.answer);
  }
  struct BoundsRow {
    std::uint64_t index;
    std::uint64_t body_length;
    std::string answer;
  };
  // Chunks start at 0, 4 and 8, and the last one holds 10 - 8 = 2 bytes. A full 4 bytes at index 2
  // is therefore a mismatch, just as 3 bytes at index 0 is. Index 3 fails for its index even
  // though its length is that of a full chunk.
  const BoundsRow bounds_rows[] = {
      {3, 4, "Chunk index out of range"},
      {2, 4, "Chunk length mismatch"},
      {0, 3, "Chunk length mismatch"},
      {0, 4, "offset 0"},
      {1, 4, "offset 4"},
      {2, 2, "offset 8"},  // the last chunk's remainder
  };
  for (const BoundsRow& row : bounds_rows) {
    SCOPED_TRACE(std::to_string(row.index) + " of " + std::to_string(row.body_length) + " bytes");
    EXPECT_EQ(head_answer(header_of(m), row.index, row.body_length), row.answer);
  }
}

TEST(Manifest, LengthsAndHeldBytesFollowTheChunkGeometry) {
  // Only the three geometry fields are filled in; these helpers need nothing else.
  TransferManifest manifest;
  manifest.file_size = 10;
  manifest.chunk_size = 4;
  manifest.total_chunks = 3;
  EXPECT_EQ(chunk_length(manifest, 0), 4u);
  EXPECT_EQ(chunk_length(manifest, 2), 2u);
  // An index past the end has length 0 and is not an error, which is why it adds nothing to the
  // sum of received bytes.
  EXPECT_EQ(chunk_length(manifest, 3), 0u);
  // Chunk 0 holds 4 bytes and the short chunk 2 holds 2, which makes 6.
  EXPECT_EQ(count_received_bytes({0, 2}, manifest), 6u);
  EXPECT_EQ(count_received_bytes({1, 5}, manifest), 4u) << "indexes beyond the file hold nothing";
}

TEST(AnnouncedFile, ChecksIdsThenNameThenType) {
  TransferAnnouncedFile good{"msg-1", "file-1", "a.txt", 5, "document", 1};
  EXPECT_TRUE(validate_announced_file(good).has_value());
  struct Row {
    const char* what;
    TransferAnnouncedFile file;
    const char* failure;
  };
  // Returns a changed copy and leaves the valid file as it was, so rows cannot affect each other.
  auto with = [&](auto change) {
    TransferAnnouncedFile file = good;
    change(file);
    return file;
  };
  // The padded name is 1025 bytes long although it trims to one letter, so the length is measured
  // before trimming. The row with two faults shows that ids are checked before the name. The size
  // limit is 64 MiB times a million chunks, 67,108,864,000,000 bytes, and one byte more is
  // refused.
  const Row rows[] = {
      {"blank name", with([](auto& f) { f.file_name = "   "; }), "Invalid announced file name"},
      {"1025-byte name", with([](auto& f) { f.file_name = std::string(1025, 'n'); }), "Invalid announced file name"},
      {"long name that trims short", with([](auto& f) { f.file_name = "a" + std::string(1024, ' '); }),
       "Invalid announced file name"},
      {"NUL in name", with([](auto& f) { f.file_name = std::string("a\0b", 3); }), "Invalid announced file name"},
      {"33-byte type", with([](auto& f) { f.file_type = std::string(33, 't'); }), "Invalid announced file type"},
      {"bad message id before bad name", with([](auto& f) {
         f.message_id = "a.b";
         f.file_name = " ";
       }),
       "Invalid announced transfer id"},
      {"bad file id", with([](auto& f) { f.file_id = ""; }), "Invalid announced transfer id"},
      {"more than the largest manifest carries", with([](auto& f) { f.file_size = 67'108'864ull * 1'000'000 + 1; }),
       "Invalid announced file size"},
      {"2^62 bytes", with([](auto& f) { f.file_size = 1ull << 62; }), "Invalid announced file size"},
  };
  for (const Row& row : rows) {
    auto checked = validate_announced_file(row.file);
    ASSERT_FALSE(checked.has_value()) << row.what;
    EXPECT_EQ(checked.error().text, row.failure) << row.what;
  }
  // The exact limits, 1024 bytes of name and the largest size, are still accepted.
  EXPECT_TRUE(validate_announced_file(with([](auto& f) { f.file_name = std::string(1024, 'n'); })).has_value());
  EXPECT_TRUE(validate_announced_file(with([](auto& f) { f.file_size = 67'108'864ull * 1'000'000; })).has_value());
}

TEST(SenderDeviceId, IsPresentAndOfTheIdForm) {
  struct Row {
    std::string id;
    std::string answer;
  };
  // An absent id has its own message, apart from a malformed one. Length is limited to 128, and
  // both a hyphen and an underscore are allowed.
  const Row rows[] = {
      {"", "Missing sender device id"},
      {"peer a", "Invalid sender device id"},
      {std::string(129, 's'), "Invalid sender device id"},
      {std::string(128, 's'), "ok"},
      {"peer-a_1", "ok"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    Status checked = validate_sender_device_id(row.id);
    EXPECT_EQ(checked ? std::string("ok") : checked.error().text, row.answer);
  }
  EXPECT_EQ(validate_sender_device_id("").error().kind, ErrorKind::kBadRequest);
}

TEST(Manifest, BecomesTheAnnouncedFileAndTheIncomingMessageOfItsSender) {
  const TransferManifest manifest{"msg-7",  std::string(64, 'e'), "photo.jpg", 1234, "image", 1234, 1, "",
                                  "peer-a", 1'700'000'000'123};
  // Chunk size, chunk count, checksum and sender are not carried over: an announced file describes
  // the file, not how it is cut up.
  const TransferAnnouncedFile file = announced_file_of(manifest);
  EXPECT_EQ(file,
            (TransferAnnouncedFile{"msg-7", std::string(64, 'e'), "photo.jpg", 1234, "image", 1'700'000'000'123}));

  // The announced file holds no sender, so the device id has to be passed in.
  const ChatMessage message = incoming_file_message(file, "peer-a");
  // Fields that are not assigned below keep their defaults, so the comparison also shows that the
  // conversion leaves them alone.
  ChatMessage expected;
  expected.message_id = "msg-7";
  expected.device_id = "peer-a";
  expected.file_id = std::string(64, 'e');
  expected.file_name = "photo.jpg";
  expected.file_size = 1234;
  expected.file_type = "image";
  expected.direction = "receive";
  expected.timestamp = 1'700'000'000'123;
  EXPECT_EQ(message, expected) << "status, progress and speed are left to the caller";

  struct Row {
    const char* what;
    std::function<void(ChatMessage&)> change;
    bool incoming;
  };
  // The direction, the device and a type other than text decide the answer, while the status has
  // no say. Each false row breaks just one of these.
  const Row rows[] = {
      {"the file as it arrives", [](ChatMessage&) {}, true},
      {"any status", [](ChatMessage& m) { m.status = "completed"; }, true},
      {"an outgoing message", [](ChatMessage& m) { m.direction = "send"; }, false},
      {"another sender's file", [](ChatMessage& m) { m.device_id = "peer-b"; }, false},
      {"a text", [](ChatMessage& m) { m.file_type = "text"; }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ChatMessage record = message;
    row.change(record);
    EXPECT_EQ(is_incoming_file_of(record, "peer-a"), row.incoming);
  }
}

}  // namespace
}  // namespace skiff
