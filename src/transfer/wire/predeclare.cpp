/*
 * Posts a ready-made announcement to a peer once and turns the transport result and the answer's
 * status into a plain success or failure.
 */
#include "transfer/wire/predeclare.h"

#include "transfer/wire/send_requests.h"
#include "util/http_status.h"

namespace skiff {

boost::asio::awaitable<Status> post_announcement(std::shared_ptr<HttpClient> client, std::string ip,
                                                 std::uint16_t port, std::string own_device_name,
                                                 std::uint16_t own_port, TransferAnnouncement announcement) {
  // Used only in the failure text below; the request carries host, port and target separately.
  const std::string url = "http://" + ip + ":" + std::to_string(port) + "/transfer-announce";
  HttpRequest request =
      json_post(ip, port, "/transfer-announce", device_headers(announcement.sender_device_id, own_device_name, own_port),
                transfer_announcement_to_json(announcement), kAnnounceTimeout);
  Result<HttpResponse> response = co_await client->send(std::move(request));
  if (!response) co_return fail(response.error());
  // Looser than `is_success_status`, which `announce_transfer` applies for the same target: a 302
  // passes here but fails there.
  if (response->status >= 400 && response->status <= 599) {
    co_return fail("HTTP status " + status_line_text(response->status) + " for url (" + url + ")");
  }
  co_return Status{};
}

}  // namespace skiff
