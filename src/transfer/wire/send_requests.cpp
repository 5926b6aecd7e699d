/*
 * Builds the device headers and the JSON POST that requests to a peer share, and words the failure
 * of a refused answer. The single-file announcement combines these: it wraps a manifest, sends it
 * through the client and checks for a transport failure before the status.
 */
#include "transfer/wire/send_requests.h"

#include "transfer/manifest.h"
#include "util/http_status.h"
#include "util/text.h"

namespace skiff {

HeaderList device_headers(std::string_view device_id, std::string_view device_name, std::uint16_t local_port) {
  return {
      {"X-Device-Id", std::string(device_id)},
      {"X-Device-Name", std::string(device_name)},
      {"X-Device-Type", kLocalDeviceType},
      {"X-Device-Port", std::to_string(local_port)},
  };
}

HttpRequest json_post(std::string ip, std::uint16_t port, std::string target, HeaderList headers, std::string json,
                      std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.method = "POST";
  request.host = std::move(ip);
  request.port = port;
  request.target = std::move(target);
  request.headers = std::move(headers);
  // Appended without looking for an existing entry, so a Content-Type already in `headers` would
  // appear twice.
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(json);
  request.timeout = timeout;
  return request;
}

tl::unexpected<Error> require_success(const HttpResponse& response, std::string_view label) {
  // `trimmed` views this string, so it must stay a named local until the text is built.
  const std::string body = response.body_error ? std::string() : utf8_lossy(response.body);
  const std::string_view trimmed = trim_unicode_whitespace(body);
  // With label "Probe", status 404 and body " gone ", the text is "Probe failed: 404 Not Found:
  // gone"; a blank body ends it after "Not Found".
  std::string text = std::string(label) + " failed: " + status_line_text(response.status);
  if (!trimmed.empty()) {
    text += ": ";
    text += trimmed;
  }
  return fail(std::move(text));
}

// The parameters are taken by value so that the coroutine owns them across the wait for the
// answer.
boost::asio::awaitable<Status> announce_transfer(std::shared_ptr<HttpClient> client, std::string ip, std::uint16_t port,
                                                 std::string local_device_name, std::uint16_t local_port,
                                                 TransferManifest manifest) {
  TransferAnnouncement announcement;
  // The same id goes into the body and the X-Device-Id header, so both name one sender.
  announcement.sender_device_id = manifest.sender_device_id;
  announcement.files.push_back(announced_file_of(manifest));
  HttpRequest request = json_post(std::move(ip), port, "/transfer-announce",
                                  device_headers(manifest.sender_device_id, local_device_name, local_port),
                                  transfer_announcement_to_json(announcement), kAnnounceTimeout);
  Result<HttpResponse> response = co_await client->send(std::move(request));
  if (!response) co_return fail(response.error());
  if (!is_success_status(response->status)) co_return require_success(*response, "Transfer announcement");
  co_return Status{};
}

}  // namespace skiff
