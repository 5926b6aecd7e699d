/*
 * Checks how an update manifest turns into an answer or an error text. The first tests hand bodies
 * straight to the parsing step; the later ones fetch them from a local TLS server with
 * check_for_updates_blocking. A signer signs the payload and also supplies the public key in the
 * config, so both must come from the same signer for a manifest to verify. Error texts are
 * compared whole where the wording is fixed, and by a part of it where the text may carry details
 * of the connection.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/manifest_signer.h"
#include "support/https_test_server.h"
#include "support/tls_test_certs.h"
#include "update/build_config.h"
#include "update/root_certificates.h"
#include "update/update_check.h"

namespace skiff {
namespace {

using namespace std::chrono_literals;
using test::HttpsTestReply;

// Serves as the host to connect to and as the host in the download page. The fixture's
// certificates and several expected strings spell "localhost" out, so a change here has to be made
// there too.
constexpr std::string_view kHost = "localhost";

// Builds a payload whose page address is put together the same way as in config_for, so payload
// and config agree. A test that wants a mismatch changes a field afterwards, before signing.
UpdateManifestPayload payload_for(std::string version, std::string published_at = "2024-05-01T12:00:00Z") {
  return UpdateManifestPayload{1, "skiffdrop", std::move(version), std::move(published_at),
                               "https://" + std::string(kHost) + "/download"};
}

// Leaves the time-outs at their defaults; a test that needs shorter ones sets them on the returned
// copy.
UpdateCheckConfig config_for(const test::TestSigner& signer, std::uint16_t port, const std::string& ca_pem) {
  UpdateCheckConfig config;
  config.host = std::string(kHost);
  config.port = port;
  config.public_key = signer.public_key_base64();
  config.download_page = "https://" + std::string(kHost) + "/download";
  config.trust_anchors_pem = ca_pem;
  return config;
}

// ---------------------------------------------------------------------------------------------
// From body to answer, without the network.

TEST(UpdateCheckBody, AnswersFromVerifiedManifests) {
  const test::TestSigner signer;
  // The body is handed over directly in this test, so port and trust anchors play no part.
  const UpdateCheckConfig config = config_for(signer, 443, "");
  struct Case {
    std::string version;
    bool update_available;
  };
  // The running version is 1.1.2. An equal or older version is still a valid answer, just without
  // an update. Parts compare as numbers from the left: 1.0.10 is older because its middle 0 is
  // below 1, although 10 is above 2.
  const Case cases[] = {
      {"1.1.2", false}, {"1.1.3", true},  {"1.2.0", true},   {"2.0.0", true},
      {"1.1.1", false}, {"0.9.9", false}, {"1.0.10", false},
  };
  for (const auto& c : cases) {
    const std::string body = signed_update_manifest_to_json(signer.signed_manifest(payload_for(c.version)));
    auto answer = update_check_result_from_body(body, config);
    // ASSERT and not EXPECT, since the lines below dereference the answer and must not run when it
    // holds an error.
    ASSERT_TRUE(answer.has_value()) << c.version << ": " << answer.error().text;
    // The program's own version is written out here, in the table above and in the User-Agent
    // expected further down, so raising the version means changing all of them.
    EXPECT_EQ(answer->current_version, "1.1.2");
    EXPECT_EQ(answer->latest_version, c.version);
    EXPECT_EQ(answer->update_available, c.update_available) << c.version;
  }
}

TEST(UpdateCheckBody, PassesTextsOnAsReceived) {
  const test::TestSigner signer;
  const UpdateCheckConfig config = config_for(signer, 443, "");
  // The offset stays, and the escaped "/" arrives as the character it stands for.
  const SignedUpdateManifest manifest = signer.signed_manifest(payload_for("1.3.0", "2024-05-01T20:00:00.250+08:00"));
  std::string body = signed_update_manifest_to_json(manifest);
  // Done after signing: the body's bytes change but the decoded address does not, so the signature
  // still has to verify. If the text were not found, replace would throw instead of letting the
  // test pass unchanged.
  body.replace(body.find("https://"), 8, "https:\\/\\/");
  auto answer = update_check_result_from_body(body, config);
  ASSERT_TRUE(answer.has_value()) << answer.error().text;
  // Comparing the whole string also pins the order of the fields and the absence of spaces.
  EXPECT_EQ(update_check_result_to_json(*answer),
            R"({"current_version":"1.1.2","latest_version":"1.3.0","published_at":"2024-05-01T20:00:00.250+08:00",)"
            R"("download_page":"https://localhost/download","update_available":true})");
}

TEST(UpdateCheckBody, RefusalsInOrder) {
  const test::TestSigner signer;
  const UpdateCheckConfig config = config_for(signer, 443, "");
  const std::string good = signed_update_manifest_to_json(signer.signed_manifest(payload_for("1.2.0")));
  UpdateManifestPayload other_product = payload_for("1.2.0");
  // Changed before signing, so the signature matches its payload and the identity check is what
  // refuses it.
  other_product.product = "harbor";
  struct Case {
    const char* name;
    std::string body;
    std::string_view error;  // empty: accepted
  };
  // The padding sizes are unsigned differences, so the good manifest must be shorter than the
  // limit or they would wrap. Trailing spaces are valid JSON, which leaves size as the one
  // difference between the first two rows. The third row breaks two rules at once and shows that
  // size is judged before parsing.
  const Case cases[] = {
      {"padded with spaces to the cap", good + std::string(kUpdateManifestLimit - good.size(), ' '), ""},
      {"one byte over the cap", good + std::string(kUpdateManifestLimit - good.size() + 1, ' '),
       "update manifest is too large"},
      {"over the cap and not even JSON", std::string(kUpdateManifestLimit + 1, 'x'), "update manifest is too large"},
      {"a second JSON value after it", good + "{}", "update manifest is invalid"},
      {"not JSON", "<html>maintenance</html>", "update manifest is invalid"},
      {"empty", "", "update manifest is invalid"},
      {"signature missing", good.substr(0, good.find(",\"signature\"")) + "}", "update manifest is invalid"},
      {"correctly signed for another product", signed_update_manifest_to_json(signer.signed_manifest(other_product)),
       "update manifest identity is invalid"},
  };
  for (const auto& c : cases) {
    auto answer = update_check_result_from_body(c.body, config);
    if (c.error.empty()) {
      EXPECT_TRUE(answer.has_value()) << c.name << ": " << answer.error().text;
    } else {
      ASSERT_FALSE(answer.has_value()) << c.name;
      EXPECT_EQ(answer.error().text, c.error) << c.name;
    }
  }
}

TEST(UpdateCheckConfig, BuiltInSettings) {
  // The other tests overwrite host, port, key and trust anchors, so the shipped values are pinned
  // here.
  const UpdateCheckConfig config = built_in_update_check_config();
  EXPECT_EQ(config.host, build::kUpdateHost);
  EXPECT_EQ(config.port, 443);
  EXPECT_EQ(config.download_page, "https://" + config.host + "/download");
  EXPECT_EQ(config.public_key, build::kUpdatePublicKey);
  EXPECT_EQ(config.connect_timeout, 5s);
  EXPECT_EQ(config.request_timeout, 10s);
  // Guards against an empty bundle, which the comparison below would accept if both sides were
  // empty.
  EXPECT_NE(config.trust_anchors_pem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_EQ(config.trust_anchors_pem, built_in_root_certificates());
}

// ---------------------------------------------------------------------------------------------
// Against a local HTTPS server.

class UpdateCheckOverHttps : public testing::Test {
 protected:
  // Members are built in the order they are declared, so the certificates exist before the server
  // takes them. gtest makes a new fixture for each test, so no test sees another's requests.
  UpdateCheckOverHttps() : certificates_(test::make_tls_test_certificates({"localhost"})), server_(certificates_) {}

  // Reads the port from the running server and returns a fresh config, which a test may alter
  // freely.
  UpdateCheckConfig config() const { return config_for(signer_, server_.port(), certificates_.ca_pem); }

  // Signs with the key that config() trusts and replaces the server's reply; call it before the
  // check that should receive it.
  void serve_manifest(const std::string& version) {
    server_.set_reply(
        HttpsTestReply{.body = signed_update_manifest_to_json(signer_.signed_manifest(payload_for(version)))});
  }

  test::TestSigner signer_;
  test::TlsTestCertificates certificates_;
  test::HttpsTestServer server_;
};

TEST_F(UpdateCheckOverHttps, GoodManifestAndTheRequestThatFetchedIt) {
  serve_manifest("1.1.2");
  auto answer = check_for_updates_blocking(config());
  ASSERT_TRUE(answer.has_value()) << answer.error().text;
  EXPECT_EQ(*answer,
            (UpdateCheckResult{"1.1.2", "1.1.2", "2024-05-01T12:00:00Z", "https://localhost/download", false}));

  const auto requests = server_.requests();
  // Must hold before requests[0] is read.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/releases/latest.json");
  // Only the host and the user agent: no other headers of the program's own.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Host", "localhost:" + std::to_string(server_.port())}, {"User-Agent", "Skiffdrop/1.1.2"}};
  // Compares vectors of pairs, so the order of the headers counts as well as their number.
  EXPECT_EQ(requests[0].headers, expected);
}

TEST_F(UpdateCheckOverHttps, NewerAndOlderVersions) {
  serve_manifest("1.2.0");
  auto newer = check_for_updates_blocking(config());
  ASSERT_TRUE(newer.has_value()) << newer.error().text;
  EXPECT_TRUE(newer->update_available);
  EXPECT_EQ(newer->latest_version, "1.2.0");

  // An older release on the server is no error: 1.0.9 is reported as the latest version, but not
  // offered.
  serve_manifest("1.0.9");
  auto older = check_for_updates_blocking(config());
  ASSERT_TRUE(older.has_value()) << older.error().text;
  EXPECT_FALSE(older->update_available);
  EXPECT_EQ(older->latest_version, "1.0.9");
}

TEST_F(UpdateCheckOverHttps, StatusOutsideSuccessNamesTheStandardPhrase) {
  struct Case {
    unsigned status;
    std::string_view error;
  };
  // A redirect is reported like the other failures. 599 has no standard phrase, so the fallback
  // text stands in its place.
  const Case cases[] = {
      {503, "update service returned HTTP 503 Service Unavailable"},
      {404, "update service returned HTTP 404 Not Found"},
      {301, "update service returned HTTP 301 Moved Permanently"},
      {599, "update service returned HTTP 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    // The server's own phrase is not what the answer shows.
    server_.set_reply(HttpsTestReply{.status = c.status, .reason = "Come Back Later", .body = "{}"});
    auto answer = check_for_updates_blocking(config());
    ASSERT_FALSE(answer.has_value()) << c.status;
    EXPECT_EQ(answer.error().text, c.error);
  }
  // A failure status is reported even when its body would be over the cap.
  server_.set_reply(HttpsTestReply{.status = 503, .body = std::string(100000, 'x')});
  // Two errors would fit this reply, status and size; the status has to win.
  EXPECT_EQ(check_for_updates_blocking(config()).error().text, "update service returned HTTP 503 Service Unavailable");
}

TEST_F(UpdateCheckOverHttps, BodyAtTheCapAndOneByteOver) {
  const std::string good = signed_update_manifest_to_json(signer_.signed_manifest(payload_for("1.2.0")));
  const std::string at_cap = good + std::string(kUpdateManifestLimit - good.size(), ' ');
  // A chunked reply announces no total length, so the cap must also hold while the bytes are being
  // counted. Both forms have to give the same result on either side of the limit.
  for (bool chunked : {false, true}) {
    server_.set_reply(HttpsTestReply{.body = at_cap, .chunked = chunked});
    auto answer = check_for_updates_blocking(config());
    ASSERT_TRUE(answer.has_value()) << "chunked " << chunked << ": " << answer.error().text;
    EXPECT_TRUE(answer->update_available);

    server_.set_reply(HttpsTestReply{.body = at_cap + " ", .chunked = chunked});
    answer = check_for_updates_blocking(config());
    ASSERT_FALSE(answer.has_value()) << "chunked " << chunked;
    EXPECT_EQ(answer.error().text, "update manifest is too large");
  }
  // A huge body is refused without being taken in whole.
  server_.set_reply(HttpsTestReply{.body = std::string(4 << 20, ' '), .chunked = true});
  // 4 << 20 is 4 MiB, and being chunked, the reply has no length header that could give it away
  // early.
  EXPECT_EQ(check_for_updates_blocking(config()).error().text, "update manifest is too large");
}

TEST_F(UpdateCheckOverHttps, SlowServerHitsTheTimeOuts) {
  UpdateCheckConfig quick = config();
  quick.connect_timeout = 200ms;
  quick.request_timeout = 400ms;

  // Head and half the body, then silence: the whole-request time-out ends it.
  server_.set_reply(HttpsTestReply{.body = std::string(2000, ' '), .stall = HttpsTestReply::Stall::kAfterHead});
  auto start = std::chrono::steady_clock::now();
  auto answer = check_for_updates_blocking(quick);
  ASSERT_FALSE(answer.has_value());
  EXPECT_NE(answer.error().text.find("timed out"), std::string::npos) << answer.error().text;
  EXPECT_NE(answer.error().text.find("body"), std::string::npos) << answer.error().text;
  // Far above the 400 ms allowed, so a slow machine does not fail the test, yet a hang that ends
  // late does.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

  // A connection that never speaks TLS: the connect time-out covers the handshake.
  server_.set_reply(HttpsTestReply{.stall = HttpsTestReply::Stall::kBeforeHandshake});
  // Raised so that the 200 ms connect time-out is what ends this attempt. If the request time-out
  // did it, 60 s would pass and the 30 s bound below would fail.
  quick.request_timeout = 60s;
  start = std::chrono::steady_clock::now();
  answer = check_for_updates_blocking(quick);
  ASSERT_FALSE(answer.has_value());
  EXPECT_NE(answer.error().text.find("TLS handshake"), std::string::npos) << answer.error().text;
  EXPECT_NE(answer.error().text.find("timed out"), std::string::npos) << answer.error().text;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(UpdateCheckOverHttps, UntrustedCertificateIsRefused) {
  serve_manifest("1.2.0");
  struct Case {
    const char* name;
    std::string trust_anchors;
  };
  // The first root comes from a separate call, so it differs from the server's although the host
  // name is the same.
  const Case cases[] = {
      {"another test root", test::make_tls_test_certificates({"localhost"}).ca_pem},
      {"the built-in public roots", std::string(built_in_root_certificates())},
  };
  for (const auto& c : cases) {
    UpdateCheckConfig untrusting = config();
    untrusting.trust_anchors_pem = c.trust_anchors;
    auto answer = check_for_updates_blocking(untrusting);
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_NE(answer.error().text.find("certificate verify failed"), std::string::npos)
        << c.name << ": " << answer.error().text;
  }
  // The client gives up during the handshake, so no request reaches the server.
  EXPECT_TRUE(server_.requests().empty());
}

TEST(UpdateCheckOverHttpsNames, CertificateForAnotherHostIsRefused) {
  const auto certificates = test::make_tls_test_certificates({"updates.example"}, {"127.0.0.2"});
  test::HttpsTestServer server(certificates);
  const test::TestSigner signer;
  server.set_reply(
      HttpsTestReply{.body = signed_update_manifest_to_json(signer.signed_manifest(payload_for("1.2.0")))});

  auto answer = check_for_updates_blocking(config_for(signer, server.port(), certificates.ca_pem));
  ASSERT_FALSE(answer.has_value());
  EXPECT_NE(answer.error().text.find("certificate verify failed"), std::string::npos) << answer.error().text;

  // An address literal is checked against the certificate's address entries.
  UpdateCheckConfig by_address = config_for(signer, server.port(), certificates.ca_pem);
  by_address.host = "127.0.0.1";
  answer = check_for_updates_blocking(by_address);
  ASSERT_FALSE(answer.has_value());
  EXPECT_NE(answer.error().text.find("certificate verify failed"), std::string::npos) << answer.error().text;
  EXPECT_TRUE(server.requests().empty());
}

TEST(UpdateCheckOverHttpsNames, NothingListeningIsAConnectFailure) {
  std::uint16_t port = 0;
  {
    // A port that was just free.
    const auto certificates = test::make_tls_test_certificates({"localhost"});
    test::HttpsTestServer server(certificates);
    // Noted before the server goes at the end of this block, which closes the port again.
    port = server.port();
  }
  const test::TestSigner signer;
  UpdateCheckConfig config = config_for(signer, port, "");
  // A usable root, so that loading the trust anchors gives no other reason to fail before the
  // connect.
  config.trust_anchors_pem = test::make_tls_test_certificates({"localhost"}).ca_pem;
  auto answer = check_for_updates_blocking(config);
  ASSERT_FALSE(answer.has_value());
  EXPECT_NE(answer.error().text.find("failed to connect to localhost:" + std::to_string(port)), std::string::npos)
      << answer.error().text;
}

}  // namespace
}  // namespace skiff
