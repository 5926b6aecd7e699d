// Chunks and probes of a registered incoming file from a host that is not its peer, or with a
// manifest that is not the one the file was registered with: refused, and nothing of them is
// written; the genuine sender, a second instance on its address and a resumed transfer go on.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "support/receive_test_base.h"

namespace skiff {
namespace {

using test::kComplete;
using test::kNotComplete;

using test::WireManifest;

const std::string kStranger = "127.0.0.3";

struct Intrusion {
  const char* name;
  // The host the request comes from ("" for the sender's own address).
  std::string source;
  std::function<void(WireManifest&)> change;
  bool as_probe = false;
  // A chunk that names another sender meets a record that is not that sender's.
  unsigned refusal = 403;
};

void PrintTo(const Intrusion& c, std::ostream* out) {
  *out << c.name;
}

class RegisteredFiles : public test::ReceiveServerTest, public testing::WithParamInterface<Intrusion> {
 protected:
  void SetUp() override { fx_.save_peer("peer-a"); }
};

TEST_P(RegisteredFiles, AStrangerOrAnotherManifestWritesNothing) {
  const Intrusion& c = GetParam();
  const std::string content = pattern(3000, 11);
  WireManifest genuine = test::manifest_for(content, 1000, "msg-reg", "photo.jpg");
  ASSERT_EQ(send(test::probe_request(genuine)).status, 200u);
  ASSERT_EQ(send_chunk(genuine, content, 0).body, kNotComplete);

  WireManifest forged = genuine;
  c.change(forged);
  const std::string forged_bytes(1000, 'F');
  if (c.as_probe) {
    EXPECT_EQ(send(test::probe_request(forged), c.source).status, 403u) << c.name;
  } else {
    for (std::uint64_t index : {1, 2}) {
      test::RawResponse refused = send(test::chunk_request(forged, index, forged_bytes), c.source);
      EXPECT_EQ(refused.status, c.refusal) << c.name << ": " << refused.raw();
    }
  }
  // Nothing of it was recorded: the sender's own chunks complete the file with its bytes.
  auto held = session("msg-reg");
  ASSERT_TRUE(held) << c.name;
  EXPECT_EQ(held->received_bytes.load(), 1000u) << c.name;
  EXPECT_EQ(send_chunk(genuine, content, 1).body, kNotComplete) << c.name;
  EXPECT_EQ(send_chunk(genuine, content, 2).body, kComplete) << c.name;
  EXPECT_EQ(read_file(dir() / "photo.jpg"), content) << c.name;
  EXPECT_EQ(fx_.stored_message("msg-reg").value_or(ChatMessage{}).status, kStatusCompleted) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    EachIntrusion, RegisteredFiles,
    testing::Values(Intrusion{"StrangerWithTheManifest", kStranger, [](WireManifest&) {}},
                    Intrusion{"StrangerWithoutChecksum", kStranger, [](WireManifest& m) { m.checksum.clear(); }},
                    Intrusion{"SenderWithoutChecksum", "", [](WireManifest& m) { m.checksum.clear(); }},
                    Intrusion{"OtherChecksum", "", [](WireManifest& m) { m.checksum = test::sha256_hex("other"); }},
                    Intrusion{"OtherSize", "",
                              [](WireManifest& m) {
                                m.file_size = 2500;
                                m.total_chunks = 3;
                              }},
                    Intrusion{"OtherChunkSize", "",
                              [](WireManifest& m) {
                                m.chunk_size = 1500;
                                m.total_chunks = 2;
                              }},
                    Intrusion{"OtherFileId", "", [](WireManifest& m) { m.file_id = test::sha256_hex("other file"); }},
                    Intrusion{"OtherSender", "", [](WireManifest& m) { m.sender_device_id = "peer-b"; }, false, 500},
                    Intrusion{"StrangerProbe", kStranger, [](WireManifest& m) { m.checksum.clear(); }, true}),
    [](const testing::TestParamInfo<Intrusion>& param) { return std::string(param.param.name); });

// An announced file has no checksum yet: its first chunk fixes the manifest, and a later chunk
// with another one is refused.
TEST_F(RegisteredFiles, TheFirstChunkOfAnAnnouncedFileFixesItsManifest) {
  const std::string content = pattern(3000, 12);
  WireManifest m = test::manifest_for(content, 1000, "msg-ann", "notes.txt");
  const std::string files = test::announced_file_json(m.message_id, m.file_id, m.file_name, m.file_size);
  ASSERT_EQ(send(test::announce_request(test::announcement_json("peer-a", {files}))).body, "ok");
  WireManifest other_size = m;
  other_size.file_size = 2000;
  other_size.total_chunks = 2;
  EXPECT_EQ(send(test::chunk_request(other_size, 0, content.substr(0, 1000))).status, 403u);
  ASSERT_EQ(send_chunk(m, content, 0).body, kNotComplete);
  WireManifest unchecked = m;
  unchecked.checksum.clear();
  EXPECT_EQ(send(test::chunk_request(unchecked, 1, content.substr(1000, 1000))).status, 403u);
  EXPECT_EQ(send(test::chunk_request(m, 1, content.substr(1000, 1000)), kStranger).status, 403u);
  EXPECT_EQ(send_chunk(m, content, 1).body, kNotComplete);
  EXPECT_EQ(send_chunk(m, content, 2).body, kComplete);
  EXPECT_EQ(read_file(dir() / "notes.txt"), content);
}

// Two instances on one address each send their own file; a sender that probes again (a resume)
// registers its manifest anew and goes on from what is held.
TEST_F(RegisteredFiles, InstancesOnOneAddressAndAResumedTransferGoOn) {
  fx_.save_peer("peer-b");
  const std::string a_content = pattern(2000, 13);
  const std::string b_content = pattern(2000, 14);
  WireManifest a = test::manifest_for(a_content, 1000, "msg-a", "a.bin");
  WireManifest b = test::manifest_for(b_content, 1000, "msg-b", "b.bin");
  b.sender_device_id = "peer-b";
  ASSERT_EQ(send(test::probe_request(a)).status, 200u);
  ASSERT_EQ(send(test::probe_request(b)).status, 200u);
  ASSERT_EQ(send_chunk(a, a_content, 0).body, kNotComplete);
  ASSERT_EQ(send_chunk(b, b_content, 0).body, kNotComplete);

  test::RawResponse again = send(test::probe_request(a));
  ASSERT_EQ(again.status, 200u);
  EXPECT_NE(again.body.find("\"received_chunks\":[0]"), std::string::npos) << again.body;
  EXPECT_EQ(send_chunk(a, a_content, 1).body, kComplete);
  EXPECT_EQ(send_chunk(b, b_content, 1).body, kComplete);
  EXPECT_EQ(read_file(dir() / "a.bin"), a_content);
  EXPECT_EQ(read_file(dir() / "b.bin"), b_content);
}

// A name whose direction controls would show another extension is stored and published without
// them.
TEST_F(RegisteredFiles, ANameThatHidesItsExtensionKeepsNoDirectionControls) {
  const std::string content = pattern(500, 15);
  WireManifest m = test::manifest_for(content, 500, "msg-bidi", "photo\xE2\x80\xAEgpj.exe");
  ASSERT_EQ(send(test::probe_request(m)).status, 200u);
  EXPECT_EQ(fx_.stored_message("msg-bidi").value_or(ChatMessage{}).file_name, "photo_gpj.exe");
  ASSERT_EQ(send_chunk(m, content, 0).body, kComplete);
  const ChatMessage stored = fx_.stored_message("msg-bidi").value_or(ChatMessage{});
  EXPECT_EQ(stored.file_name, "photo_gpj.exe");
  EXPECT_EQ(stored.file_path, (dir() / "photo_gpj.exe").string());
  EXPECT_EQ(read_file(dir() / "photo_gpj.exe"), content);
}

}  // namespace
}  // namespace skiff
