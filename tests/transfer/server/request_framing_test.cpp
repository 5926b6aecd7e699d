// Requests whose body the server cannot delimit, on every kind of route: each gets one refusal
// and the end of its connection, and nothing of it is served or stored. The requests are raw
// bytes written from the wire format; every one is followed on its connection by a request that
// would be answered if the server took any of the bytes after the head for the next request.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/receive_test_base.h"
#include "transfer/wire/http_framing.h"

namespace skiff {
namespace {

using namespace std::chrono_literals;
using test::RawTcpClient;

constexpr const char* kPeer = "peer-a";
const std::string kNextRequest = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

std::string hex(std::size_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[value % 16]);
    value /= 16;
  } while (value != 0);
  return out;
}

// A request cut at its blank line: the head lines (without the blank line) and the body.
struct Parts {
  std::vector<std::string> lines;
  std::string body;
};

Parts cut(const std::string& request) {
  const std::size_t end = request.find("\r\n\r\n");
  Parts parts;
  parts.body = request.substr(end + 4);
  std::size_t at = 0;
  while (at < end) {
    std::size_t next = request.find("\r\n", at);
    if (next == std::string::npos || next > end) next = end;
    parts.lines.push_back(request.substr(at, next - at));
    at = next + 2;
  }
  return parts;
}

std::string join(const Parts& parts) {
  std::string request;
  for (const auto& line : parts.lines) request += line + "\r\n";
  return request + "\r\n" + parts.body;
}

bool is_length_line(const std::string& line) {
  return line.rfind("Content-Length:", 0) == 0;
}

// Adds `line` right after the Content-Length line (`before`: right before it).
Parts beside_length(Parts parts, const std::string& line, bool before = false) {
  for (std::size_t i = 0; i < parts.lines.size(); ++i) {
    if (!is_length_line(parts.lines[i])) continue;
    parts.lines.insert(parts.lines.begin() + static_cast<std::ptrdiff_t>(before ? i : i + 1), line);
    return parts;
  }
  ADD_FAILURE() << "no Content-Length line";
  return parts;
}

std::string chunked(const std::string& body) {
  std::string out;
  if (!body.empty()) out += hex(body.size()) + "\r\n" + body + "\r\n";
  return out + "0\r\n\r\n";
}

// A route's request for a message id, well formed and announcing its body by one length.
struct RouteRow {
  const char* route;
  std::function<std::string(const std::string& id)> request;
};

const std::string kFileContent = "the file's bytes, one chunk";

std::vector<RouteRow> route_rows() {
  return {
      {"text", [](const std::string& id) { return test::text_request(id, "hello there", kPeer); }},
      {"chunk upload",
       [](const std::string& id) {
         const test::WireManifest manifest = test::manifest_for(kFileContent, kFileContent.size(), id);
         return test::chunk_request(manifest, 0, kFileContent);
       }},
      {"probe",
       [](const std::string& id) { return test::probe_request(test::manifest_for(kFileContent, 1024, id)); }},
      {"announcement",
       [](const std::string& id) {
         return test::announce_request(
             test::announcement_json(kPeer, {test::announced_file_json(id, std::string(64, 'b'), "a.txt")}), kPeer);
       }},
      {"status", [](const std::string& id) { return test::status_push_request(id, "canceled", kPeer); }},
      {"control", [](const std::string& id) { return test::control_request(id, "cancel"); }},
  };
}

// How a request's framing is spoiled, and the one answer it must get.
struct FaultRow {
  const char* fault;
  std::function<std::string(const std::string& request)> spoil;
  unsigned status;
  const char* body;
};

std::vector<FaultRow> fault_rows() {
  return {
      {"a chunked body without a length",
       [](const std::string& request) {
         Parts parts = cut(request);
         std::erase_if(parts.lines, is_length_line);
         parts.lines.push_back("Transfer-Encoding: chunked");
         parts.body = chunked(parts.body);
         return join(parts);
       },
       501, kTransferEncodingNotSupported},
      {"a chunked body beside a length",
       [](const std::string& request) {
         Parts parts = beside_length(cut(request), "Transfer-Encoding: chunked");
         parts.body = chunked(parts.body);
         return join(parts);
       },
       501, kTransferEncodingNotSupported},
      {"a transfer encoding named oddly, before the length",
       [](const std::string& request) { return join(beside_length(cut(request), "transfer-ENCODING :identity", true)); },
       501, kTransferEncodingNotSupported},
      {"a second length of 0",
       [](const std::string& request) { return join(beside_length(cut(request), "Content-Length: 0")); }, 400,
       kConflictingContentLength},
      {"a first length of 0",
       [](const std::string& request) { return join(beside_length(cut(request), "content-length: 0", true)); }, 400,
       kConflictingContentLength},
      {"a second length longer than the body",
       [](const std::string& request) {
         const Parts parts = cut(request);
         return join(beside_length(parts, "Content-Length: " + std::to_string(parts.body.size() + 40)));
       },
       400, kConflictingContentLength},
  };
}

class RequestFraming : public test::ReceiveServerTest {
 protected:
  void SetUp() override { fx_.save_peer(kPeer); }

  // The message that a control action of the peer would change.
  void put_transfer(const std::string& id) {
    ChatMessage incoming = test::make_message(id, kPeer, kStatusTransferring, kDirectionReceive);
    fx_.put_in_memory(incoming);
  }

  std::string memory_status(const std::string& id) {
    for (const auto& message : fx_.memory_messages(kPeer)) {
      if (message.message_id == id) return message.status;
    }
    return "";
  }
};

TEST_F(RequestFraming, ABodyThatCannotBeDelimitedGetsOneRefusalAndTheCloseAndNothingIsStored) {
  int row_number = 0;
  for (const RouteRow& route : route_rows()) {
    for (const FaultRow& fault : fault_rows()) {
      SCOPED_TRACE(std::string(route.route) + ", " + fault.fault);
      const std::string id = "msg-f" + std::to_string(++row_number);
      put_transfer(id);
      const std::string request = fault.spoil(route.request(id));

      RawTcpClient client;
      ASSERT_TRUE(client.connect(port_));
      ASSERT_TRUE(client.send(request + kNextRequest));
      auto answer = client.read_response();
      ASSERT_TRUE(answer.has_value()) << request;
      EXPECT_EQ(answer->status, fault.status);
      EXPECT_EQ(answer->body, fault.body);
      EXPECT_EQ(answer->headers["connection"], "close");
      std::string after;
      EXPECT_TRUE(client.wait_closed(60s, &after)) << "the connection stayed open";
      EXPECT_EQ(after, "") << "a second answer";

      EXPECT_FALSE(fx_.stored_message(id).has_value()) << "stored";
      EXPECT_EQ(memory_status(id), kStatusTransferring) << "the transfer changed";
      EXPECT_EQ(session(id), nullptr) << "a receive session was opened";
      EXPECT_EQ(folder_names(), std::vector<std::string>{}) << "files in the receive folder";
    }
  }
  EXPECT_EQ(fx_.console().count_err("Transfer request failed"), 0u) << "a refused request reached its route";
}

// A length repeated with the same value is one length: the request is served as it would be
// with one line, and the connection serves the next request.
TEST_F(RequestFraming, ALengthRepeatedAlikeIsServedAsOne) {
  int row_number = 0;
  for (const RouteRow& route : route_rows()) {
    SCOPED_TRACE(route.route);
    const std::string plain_id = "msg-p" + std::to_string(++row_number);
    const std::string repeated_id = "msg-r" + std::to_string(row_number);
    put_transfer(plain_id);
    put_transfer(repeated_id);
    const std::string plain = route.request(plain_id);
    const Parts parts = cut(route.request(repeated_id));
    const std::string repeated =
        join(beside_length(parts, "content-length:  " + std::to_string(parts.body.size()) + " "));

    const test::RawResponse expected = send(plain);
    RawTcpClient client;
    ASSERT_TRUE(client.connect(port_));
    ASSERT_TRUE(client.send(repeated + kNextRequest));
    auto answer = client.read_response();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, expected.status);
    EXPECT_EQ(answer->headers["connection"], expected.headers.at("connection"));
    if (expected.headers.at("connection") == "keep-alive") {
      auto next = client.read_response();
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(next->status, 200u);
    }
  }
}

}  // namespace
}  // namespace skiff
