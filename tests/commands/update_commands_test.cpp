// check_for_updates through the dispatcher against the local HTTPS test server.

#include <gtest/gtest.h>

#include "command_client.h"
#include "commands/dispatcher.h"
#include "support/https_test_server.h"
#include "support/manifest_signer.h"
#include "support/tls_test_certs.h"
#include "update/manifest.h"

namespace skiff::test {
namespace {

// Fills the dispatcher's need for an app handle. The data folder fails on purpose while the other
// two calls succeed and do nothing, so an update check that came to depend on the folder would
// show up here.
class NoState final : public AppHandle {
 public:
  Result<std::filesystem::path> app_data_folder() override { return fail("none"); }
  Status set_autostart(bool) override { return {}; }
  Status refresh_tray_language(const std::string&) override { return {}; }
};

TEST(UpdateCommand, AnswersTheCheckedManifestAndTheServicesRefusal) {
  const TestSigner signer;
  const TlsTestCertificates certificates = make_tls_test_certificates({"localhost"});
  HttpsTestServer server(certificates);
  DispatcherOptions options;
  // The host must be the name the certificate was made for, and the test's own CA is the trust
  // anchor, so the TLS check runs for real.
  options.environment.update_check.host = "localhost";
  options.environment.update_check.port = server.port();
  options.environment.update_check.public_key = signer.public_key_base64();
  options.environment.update_check.download_page = "https://localhost/download";
  options.environment.update_check.trust_anchors_pem = certificates.ca_pem;
  // Declared before the dispatcher, so it is destroyed after the dispatcher that uses its
  // executors.
  AsyncRuntime runtime(2, 1);
  // The command needs no shared state: none is registered.
  Dispatcher dispatcher(runtime.executor(), runtime.blocking(), std::make_shared<NoState>(), std::move(options));

  const UpdateManifestPayload payload{1, "skiffdrop", "1.2.0", "2024-05-01T20:00:00+08:00", "https://localhost/download"};
  server.set_reply(HttpsTestReply{.body = signed_update_manifest_to_json(signer.signed_manifest(payload))});
  auto answer = call(dispatcher, "check_for_updates");
  ASSERT_TRUE(answer.ok) << answer.json;
  // Compared as whole text, so key order counts too. 1.2.0 is newer than 1.1.2, hence
  // update_available is true.
  EXPECT_EQ(answer.json,
            R"({"current_version":"1.1.2","latest_version":"1.2.0","published_at":"2024-05-01T20:00:00+08:00",)"
            R"("download_page":"https://localhost/download","update_available":true})");

  // The server's own reason "Busy" must not appear: the refusal names 503 by its standard phrase.
  server.set_reply(HttpsTestReply{.status = 503, .reason = "Busy", .body = "later"});
  EXPECT_EQ(rejection_text(call(dispatcher, "check_for_updates", std::nullopt)),
            "update service returned HTTP 503 Service Unavailable");
}

}  // namespace
}  // namespace skiff::test
