/*
 * Sends a file's manifest to a peer as JSON and decodes the answer; transport, status, body and
 * decoding are checked in that order, and the first failure ends the call.
 */
#include "transfer/wire/probe_client.h"

#include "transfer/wire/send_requests.h"

namespace skiff {

boost::asio::awaitable<Result<ProbeResponse>> probe_transfer(std::shared_ptr<HttpClient> client, std::string ip,
                                                             std::uint16_t port, std::string device_name,
                                                             std::uint16_t local_port, TransferManifest manifest) {
  HttpRequest request =
      json_post(std::move(ip), port, "/probe", device_headers(manifest.sender_device_id, device_name, local_port),
                transfer_manifest_to_json(manifest), kProbeTimeout);
  // Must be set before the send; `json_post` does not touch this field.
  request.answer_limit = kProbeAnswerLimit;
  Result<HttpResponse> response = co_await client->send(std::move(request));
  if (!response) co_return fail(response.error());
  // Checked before `body_error`, so a 500 with an unreadable body is still reported by its status.
  if (!is_success_status(response->status)) co_return require_success(*response, "Probe");
  if (response->body_error) co_return fail("Failed to read the probe answer: " + *response->body_error);
  Result<ProbeResponse> answer = probe_response_from_json(response->body);
  if (!answer) co_return fail("Failed to decode the probe answer: " + answer.error().text);
  co_return std::move(*answer);
}

}  // namespace skiff
