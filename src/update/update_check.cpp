/*
 * Fetches the release manifest, has it verified and reports whether it names a version above the
 * running one. check_for_updates builds the request and judges the HTTP outcome, then hands the
 * body to update_check_result_from_body, which needs no network and does the rest. The blocking
 * form drives the same coroutine on an event loop of its own. Failures come back as texts in the
 * result.
 */
#include "update/update_check.h"

#include <exception>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "update/build_config.h"
#include "update/https_get.h"
#include "update/manifest.h"
#include "update/root_certificates.h"
#include "util/http_status.h"
#include "util/json.h"
#include "util/task_strand.h"

namespace skiff {

std::string update_check_result_to_json(const UpdateCheckResult& result) {
  json::Writer w;
  w.begin_object()
      .field("current_version", result.current_version)
      .field("latest_version", result.latest_version)
      .field("published_at", result.published_at)
      .field("download_page", result.download_page)
      .key("update_available")
      .boolean(result.update_available)
      .end_object();
  return w.take();
}

// The port and both time-outs keep the defaults of UpdateCheckConfig: 443, 5 s and 10 s.
UpdateCheckConfig built_in_update_check_config() {
  UpdateCheckConfig config;
  config.host = std::string(build::kUpdateHost);
  config.public_key = std::string(build::kUpdatePublicKey);
  config.download_page = std::string(build::kUpdateDownloadPage);
  config.trust_anchors_pem = std::string(built_in_root_certificates());
  return config;
}

Result<UpdateCheckResult> update_check_result_from_body(std::string_view body, const UpdateCheckConfig& config) {
  // Repeats the cap for callers that bring a body of their own: 16384 bytes pass, 16385 do not.
  if (body.size() > kUpdateManifestLimit) return fail("update manifest is too large");
  auto manifest = signed_update_manifest_from_json(body);
  // The reader's detailed text is replaced by one fixed message.
  if (!manifest) return fail("update manifest is invalid");
  if (auto verified = verify_update_manifest(*manifest, config.public_key, config.download_page); !verified) {
    return fail(verified.error().text);
  }
  // Comes after verification, so an unsigned version is never compared. The running version is
  // parsed by the same rules, so a build whose version is not major.minor.patch gets a failure
  // here.
  auto order = compare_versions(manifest->payload.version, kRunningVersion);
  if (!order) return fail(order.error().text);
  UpdateCheckResult result;
  result.current_version = std::string(kRunningVersion);
  result.latest_version = manifest->payload.version;
  result.published_at = manifest->payload.published_at;
  result.download_page = manifest->payload.download_page;
  // An equal or older version is a success with false: running 1.4.0, a manifest for 1.10.0 gives
  // true, one for 1.4.0 or 1.3.9 false.
  result.update_available = *order == std::strong_ordering::greater;
  return result;
}

// The config is held by value because its key and download page are needed after the request has
// suspended.
boost::asio::awaitable<Result<UpdateCheckResult>> check_for_updates(UpdateCheckConfig config) {
  HttpsGetRequest request;
  request.host = config.host;
  request.port = config.port;
  request.target = std::string(kReleaseManifestPath);
  request.user_agent = "Skiffdrop/" + std::string(kRunningVersion);
  request.trust_anchors_pem = config.trust_anchors_pem;
  request.connect_timeout = config.connect_timeout;
  request.total_timeout = config.request_timeout;
  request.body_limit = kUpdateManifestLimit;

  auto response = co_await https_get(std::move(request));
  if (!response) co_return fail(response.error().text);
  // https_get returns such a status as a success, so it has to be turned into a failure here.
  if (response->status < 200 || response->status > 299) {
    co_return fail("update service returned HTTP " + status_line_text(response->status));
  }
  // The body was cut off just past the cap, so it must not reach the parser.
  if (response->body_too_large) co_return fail("update manifest is too large");
  co_return update_check_result_from_body(response->body, config);
}

boost::asio::awaitable<Result<UpdateCheckResult>> check_for_updates() {
  co_return co_await check_for_updates(built_in_update_check_config());
}

// Blocks the calling thread until the check is over, because the loop runs on that thread.
Result<UpdateCheckResult> check_for_updates_blocking(UpdateCheckConfig config) {
  boost::asio::io_context io;
  std::optional<Result<UpdateCheckResult>> answer;
  spawn_task(io.get_executor(), check_for_updates(std::move(config)),
             [&answer](std::exception_ptr error, Result<UpdateCheckResult> result) {
               // An exception that escapes the coroutine becomes a fixed text; its own message is
               // dropped.
               if (error) {
                 answer = fail("update check failed unexpectedly");
               } else {
                 answer = std::move(result);
               }
             });
  io.run();
  // The loop also returns when it runs out of work, so an answer that was never set is reported
  // instead of read.
  if (!answer) return fail("update check did not finish");
  return std::move(*answer);
}

}  // namespace skiff
