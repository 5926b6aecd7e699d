#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/settings_rows.h"
#include "models/peer_messages.h"
#include "support/raw_tcp_client.h"
#include "support/transfer_fixture.h"
#include "transfer/wire/http_framing.h"
#include "transfer/server/transfer_server.h"

namespace skiff {
namespace {

using namespace std::chrono_literals;
using test::RawTcpClient;
using test::TransferFixture;

std::string get(const std::string& path, const std::string& method = "GET") {
  return method + " " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

RawTcpClient connect_to(std::uint16_t port) {
  RawTcpClient client;
  EXPECT_TRUE(client.connect(port));
  return client;
}

// The server ends the connection without a byte of answer.
testing::AssertionResult closes_silently(RawTcpClient& client) {
  std::string received;
  if (!client.wait_closed(10s, &received)) return testing::AssertionFailure() << "still open";
  if (!received.empty()) return testing::AssertionFailure() << "answered " << received;
  return testing::AssertionSuccess();
}

// Sends one request on the connection and reads its answer; none when either step fails.
std::optional<test::RawResponse> ask(RawTcpClient& client, const std::string& request) {
  if (!client.send(request)) return std::nullopt;
  return client.read_response();
}

const std::string kKeepAliveTail = "Connection: keep-alive\r\nKeep-Alive: timeout=60\r\n\r\n";

// Listens on 127.0.0.1:port from a plain socket so that the server cannot bind it; -1 on failure.
int hold_loopback_port(std::uint16_t port) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (holder < 0 || ::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(holder, 4) != 0) {
    if (holder >= 0) ::close(holder);
    return -1;
  }
  return holder;
}

TEST(TransferServer, AnswersHealthWithTheExactHeadForGetAndHead) {
  TransferFixture fx;
  auto settings = load_settings(fx.database());
  ASSERT_TRUE(settings.has_value());
  std::uint16_t port = fx.start_on_free_port();
  RawTcpClient client = connect_to(port);
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    auto response = ask(client, get("/health", method));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->head, "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                                  std::to_string(response->body.size()) + "\r\n" + kKeepAliveTail);
    auto health = device_health_from_json(response->body);
    ASSERT_TRUE(health.has_value()) << response->body;
    EXPECT_EQ(health->device_id, settings->device_id);
    EXPECT_EQ(health->device_name, settings->device_name);
    EXPECT_EQ(health->device_type, "desktop");
    EXPECT_EQ(health->port, settings->transfer_port);  // the setting, not the bound port
  }
}

TEST(TransferServer, RoutesByExactMethodAndPathAndKeepsTheConnection) {
  TransferFixture fx;
  std::uint16_t port = fx.start_on_free_port();
  RawTcpClient client = connect_to(port);
  const std::string not_found =
      "HTTP/1.1 404 Not Found\r\nContent-Type: application/json; charset=utf-8\r\n"
      "Content-Length: 9\r\n" +
      kKeepAliveTail + "Not Found";
  const std::vector<std::string> requests = {
      "POST /health HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
      get("/text"),
      "PUT /text HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
      "post /text HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
      "POST /text?x=1 HTTP/1.1\r\nX-Device-Id: a\r\nContent-Length: 0\r\n\r\n",
      get("/health?probe=1"),
      get("/Health"),
      get("/health/"),
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request);
    auto response = ask(client, request);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->raw(), not_found);
  }
  // The same connection still serves.
  auto health = ask(client, get("/health"));
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200u);
}

TEST(TransferServer, ToleratesOddRequestLinesAndAnswersTwoPartLinesWithBadRequest) {
  TransferFixture fx;
  std::uint16_t port = fx.start_on_free_port();
  RawTcpClient client = connect_to(port);
  auto bad = ask(client, "GET /health\r\n\r\n");
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->raw(),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json; charset=utf-8\r\n"
            "Content-Length: 11\r\n" +
                kKeepAliveTail + "Bad Request");
  for (std::string request :
       {std::string("\r\n\r\n  \r\nGET /health HTTP/1.1\r\n\r\n"), std::string("GET    /health     HTTP/1.0\r\n\r\n"),
        std::string("GET /health HTTP/1.1 trailing words\r\n\r\n"), std::string("GET /health HTTP/1.1\n\n")}) {
    SCOPED_TRACE(request);
    auto response = ask(client, request);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200u);
  }
}

TEST(TransferServer, ServesPipelinedRequestsInOrderOnOneConnection) {
  TransferFixture fx;
  std::uint16_t port = fx.start_on_free_port();
  RawTcpClient client = connect_to(port);
  std::string batch = get("/health") + get("/nope") + "GET /health\r\n\r\n" + get("/health", "HEAD");
  ASSERT_TRUE(client.send(batch));
  std::vector<unsigned> statuses;
  for (int i = 0; i < 4; ++i) {
    auto response = client.read_response();
    ASSERT_TRUE(response.has_value()) << i;
    statuses.push_back(response->status);
  }
  EXPECT_EQ(statuses, (std::vector<unsigned>{200, 404, 400, 200}));
}

std::string head_with_headers(int header_lines) {
  std::string request = "GET /health HTTP/1.1\r\n";
  for (int i = 0; i < header_lines; ++i) request += "X-H" + std::to_string(i) + ": v\r\n";
  return request + "\r\n";
}

TEST(TransferServer, HeadLimitsHoldAtTheirBoundaries) {
  TransferFixture fx;
  std::uint16_t port = fx.start_on_free_port();
  {
    RawTcpClient client = connect_to(port);
    auto ok = ask(client, head_with_headers(63));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->status, 200u);
    auto too_many = ask(client, head_with_headers(64));
    ASSERT_TRUE(too_many.has_value());
    EXPECT_EQ(too_many->raw(),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json; charset=utf-8\r\n"
              "Content-Length: 25\r\nConnection: close\r\n\r\nRequest headers too large");
    EXPECT_TRUE(client.wait_closed());
  }
  {
    // Header bytes above 262,144 in all: five lines of 60,000 bytes.
    RawTcpClient client = connect_to(port);
    std::string request = "GET /health HTTP/1.1\r\n";
    for (int i = 0; i < 5; ++i) request += "X-Big" + std::to_string(i) + ": " + std::string(60'000, 'b') + "\r\n";
    auto too_big = ask(client, request + "\r\n");
    ASSERT_TRUE(too_big.has_value());
    EXPECT_EQ(too_big->body, "Request headers too large");
    EXPECT_TRUE(client.wait_closed());
  }
  {
    // A header line of exactly 65,536 bytes with its LF is taken.
    std::string prefix = "X-Long: ";
    std::string line = prefix + std::string(kMaxHeadLineBytes - prefix.size() - 2, 'l') + "\r\n";
    ASSERT_EQ(line.size(), kMaxHeadLineBytes);
    RawTcpClient client = connect_to(port);
    auto response = ask(client, "GET /health HTTP/1.1\r\n" + line + "\r\n");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200u);

    // One byte more ends the connection without an answer.
    std::string longer = prefix + std::string(kMaxHeadLineBytes - prefix.size() - 1, 'l') + "\r\n";
    ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\n" + longer + "\r\n"));
    EXPECT_TRUE(closes_silently(client));
  }
  {
    // Bytes that are not UTF-8 in a head line end the connection silently.
    RawTcpClient client = connect_to(port);
    ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\nX-Bad: \xFF\xFE\r\n\r\n"));
    EXPECT_TRUE(closes_silently(client));
  }
}

TEST(TransferServer, HeadTimeOutsCloseSilently) {
  auto options = TransferFixture::loopback_options();
  options.request_line_timeout = 300ms;
  options.header_line_timeout = 200ms;
  TransferFixture fx(options);
  std::uint16_t port = fx.start_on_free_port();
  {
    RawTcpClient idle = connect_to(port);
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(closes_silently(idle));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  }
  {
    RawTcpClient stalled = connect_to(port);
    ASSERT_TRUE(stalled.send("GET /health HTTP/1.1\r\nX-A: 1\r\n"));
    EXPECT_TRUE(closes_silently(stalled));
  }
  {
    // Idle time between requests is bounded by the request-line time-out too.
    RawTcpClient client = connect_to(port);
    ASSERT_TRUE(ask(client, get("/health")).has_value());
    EXPECT_TRUE(client.wait_closed());
  }
}

RawTcpClient connect_from(std::uint16_t port, const std::string& source) {
  RawTcpClient client;
  EXPECT_TRUE(client.connect(port, source)) << source;
  return client;
}

// Four hosts hold their full shares, 64 connections in all: a fifth host's connection is
// refused, and served again once any connection ends.
TEST(TransferServer, RefusesThe65thConnectionAndAcceptsAgainOnceOneEnds) {
  TransferFixture fx;
  std::uint16_t port = fx.start_on_free_port();
  std::vector<RawTcpClient> open;
  for (int i = 0; i < 64; ++i) {
    open.push_back(connect_from(port, "127.0.0." + std::to_string(1 + i / 16)));
    ASSERT_TRUE(open.back().send(get("/health")));
    ASSERT_TRUE(open.back().read_response().has_value()) << i;  // each one is being served
  }
  RawTcpClient extra = connect_from(port, "127.0.0.5");
  EXPECT_TRUE(closes_silently(extra));
  EXPECT_TRUE(fx.console().wait_for_err(": connection limit reached"));
  EXPECT_EQ(fx.console().count_err("Rejected transfer connection from 127.0.0.5:"), 1u);

  open.front().close();
  bool served = false;
  for (int attempt = 0; attempt < 200 && !served; ++attempt) {
    RawTcpClient next = connect_from(port, "127.0.0.5");
    if (next.send(get("/health")) && next.read_response(2s).has_value()) served = true;
    if (!served) std::this_thread::sleep_for(20ms);  // the slot returns when its task ends
  }
  EXPECT_TRUE(served);
}

// One host that opens connections and sends nothing but blank lines holds a quarter of the
// slots, and each of them only until its first request line's time-out; its further
// connections wait unread for one of its own, while other hosts are served at once.
TEST(TransferServer, OneHostHoldsAQuarterOfTheSlotsAndBlankLinesDoNotExtendItsWait) {
  auto options = TransferFixture::loopback_options();
  options.request_line_timeout = 1500ms;
  TransferFixture fx(options);
  std::uint16_t port = fx.start_on_free_port();
  std::vector<RawTcpClient> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(connect_from(port, "127.0.0.7"));
    ASSERT_TRUE(idle.back().send("\r\n"));
  }
  RawTcpClient genuine = connect_from(port, "127.0.0.1");
  const auto asked = std::chrono::steady_clock::now();
  auto answer = ask(genuine, get("/health"));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200u);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "the other host's request waited";

  // Blank lines on each connection more often than the time-out (one round of looks takes
  // about 640 ms): every connection of the idle host ends about one time-out after it was
  // opened (the waiting ones included), not one time-out after its last blank line.
  const auto opened = std::chrono::steady_clock::now();
  std::size_t closed = 0;
  std::vector<bool> done(idle.size(), false);
  while (closed < idle.size() && std::chrono::steady_clock::now() - opened < 6s) {
    for (std::size_t i = 0; i < idle.size(); ++i) {
      if (done[i]) continue;
      std::string received;
      if (idle[i].wait_closed(10ms, &received)) {
        EXPECT_TRUE(received.empty()) << "answered " << received;
        done[i] = true;
        ++closed;
      } else {
        idle[i].send("\r\n");
      }
    }
  }
  EXPECT_EQ(closed, idle.size()) << "blank lines kept connections past the first line's time-out";
  EXPECT_EQ(fx.console().count_err("Rejected transfer connection from 127.0.0.7:"), 0u)
      << "beyond its share a host waits; it is not refused";
}

// Beyond its share a host's connection waits, unread, until one of its own connections ends;
// a connection of the host that has served a request and waits idle for the next one is shut
// down to make room at once.
TEST(TransferServer, AConnectionBeyondItsHostsShareWaitsForOneOfTheHostsOwn) {
  TransferFixture fx;
  std::uint16_t port = fx.start_on_free_port();
  std::vector<RawTcpClient> busy;
  for (int i = 0; i < 15; ++i) {
    busy.push_back(connect_from(port, "127.0.0.8"));
    ASSERT_TRUE(busy.back().send("POST /text HTTP/1.1\r\n"));  // a head that is still coming
  }
  RawTcpClient pooled = connect_from(port, "127.0.0.8");
  ASSERT_TRUE(ask(pooled, get("/health")).has_value());  // served once, now idle between requests
  RawTcpClient newcomer = connect_from(port, "127.0.0.8");
  ASSERT_TRUE(newcomer.send(get("/health")));
  auto answer = newcomer.read_response(5s);
  ASSERT_TRUE(answer.has_value()) << "the idle connection kept its slot";
  EXPECT_EQ(answer->status, 200u);
  EXPECT_TRUE(pooled.wait_closed(5s)) << "the idle connection made room";

  // Every slot of the host taken by a request under way: the next connection waits for one of
  // them to end.
  newcomer.close();
  busy.push_back(connect_from(port, "127.0.0.8"));
  ASSERT_TRUE(busy.back().send("POST /text HTTP/1.1\r\n"));
  RawTcpClient waiting = connect_from(port, "127.0.0.8");
  ASSERT_TRUE(waiting.send(get("/health")));
  EXPECT_FALSE(waiting.read_response(500ms).has_value()) << "served beyond the host's share";
  busy.front().close();
  answer = waiting.read_response(5s);
  ASSERT_TRUE(answer.has_value()) << "never served after a slot of its host came free";
  EXPECT_EQ(answer->status, 200u);
}

TEST(TransferServer, StartsOnceMovesPortsAndKeepsServingOnAFailedMove) {
  TransferFixture fx;
  std::uint16_t first = fx.start_on_free_port();
  RawTcpClient old_connection = connect_to(first);
  ASSERT_TRUE(ask(old_connection, get("/health")).has_value());

  // Starting on the port already served changes nothing.
  ASSERT_TRUE(fx.start(first).has_value());
  EXPECT_EQ(fx.console().count_out("Transfer server started on port " + std::to_string(first)), 1u);
  EXPECT_EQ(fx.console().count_out("Transfer server stopped"), 0u);

  // A port that another socket holds: the failure, and the old server goes on.
  std::uint16_t taken = test::free_loopback_port();
  const int holder = hold_loopback_port(taken);
  ASSERT_GE(holder, 0);
  auto refused = fx.start(taken);
  ::close(holder);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "Failed to bind transfer server on port " + std::to_string(taken));
  EXPECT_EQ(fx.manager()->server_port.load(), first);
  ASSERT_TRUE(ask(old_connection, get("/health")).has_value());

  // A real move: both lines, the open connection still served, nothing listens on the old port.
  std::uint16_t second = test::free_loopback_port();
  ASSERT_TRUE(fx.start(second).has_value());
  EXPECT_TRUE(fx.console().wait_for_out("Transfer server started on port " + std::to_string(second)));
  EXPECT_TRUE(fx.console().wait_for_out("Transfer server stopped on port " + std::to_string(first)));
  EXPECT_EQ(fx.manager()->server_port.load(), second);
  EXPECT_TRUE(ask(old_connection, get("/health")).has_value());
  RawTcpClient refused_client;
  EXPECT_FALSE(refused_client.connect(first));
  RawTcpClient moved = connect_to(second);
  EXPECT_TRUE(ask(moved, get("/health")).has_value());
}

TEST(TransferServer, FirstStartOnATakenPortFailsAndLeavesNoServer) {
  TransferFixture fx;
  std::uint16_t taken = test::free_loopback_port();
  const int holder = hold_loopback_port(taken);
  ASSERT_GE(holder, 0);
  auto refused = fx.start(taken);
  ::close(holder);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "Failed to bind transfer server on port " + std::to_string(taken));
  EXPECT_EQ(fx.manager()->server_port.load(), 0);
}

// The failure text stays the port's alone (peers and the settings answer show only it); the
// system's reason travels with it as its cause, for the start-up line and the logs.
TEST(TransferServer, ABindFailureCarriesTheSystemsReasonAsItsCause) {
  struct Row {
    const char* what;
    const char* bind_address;
    bool port_held;
    const char* cause;
  };
  const Row rows[] = {
      {"a port another socket holds", "127.0.0.1", true, "Address already in use (os error 98)"},
      {"an address of no interface here", "192.0.2.1", false, "Cannot assign requested address (os error 99)"},
      {"a bind address that is not one", "no-such-host", false, "could not resolve to any address"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto options = TransferFixture::loopback_options();
    options.bind_address = row.bind_address;
    TransferFixture fx(options);
    const std::uint16_t port = test::free_loopback_port();
    const int holder = row.port_held ? hold_loopback_port(port) : -1;
    if (row.port_held) {
      ASSERT_GE(holder, 0);
    }
    auto refused = fx.start(port);
    if (holder >= 0) ::close(holder);
    ASSERT_FALSE(refused.has_value());
    const std::string text = "Failed to bind transfer server on port " + std::to_string(port);
    EXPECT_EQ(refused.error().text, text);
    EXPECT_EQ(refused.error().cause, row.cause);
    EXPECT_EQ(text_with_cause(refused.error()), text + ": " + row.cause);
    EXPECT_EQ(fx.manager()->server_port.load(), 0);
  }
}

TEST(TransferServer, AnUnreadBodyIsSkippedAndNeverTakenForTheNextRequest) {
  TransferFixture fx;
  std::uint16_t port = fx.start_on_free_port();
  RawTcpClient client = connect_to(port);
  // The body looks like a request: parsed as one, it would add a third answer.
  std::string hidden = get("/health");
  std::string body = hidden + std::string(100, 'x');
  ASSERT_TRUE(client.send("POST /nowhere HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                          body + "POST /text HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                          body + get("/health")));
  auto first = client.read_response();
  auto second = client.read_response();
  auto third = client.read_response();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->status, 404u);
  EXPECT_EQ(second->status, 500u);
  EXPECT_EQ(second->body, "Missing sender device id");
  EXPECT_EQ(third->status, 200u);
  EXPECT_FALSE(client.read_response(300ms).has_value());
  EXPECT_TRUE(fx.console().wait_for_err("Transfer request failed: Missing sender device id"));
}

TEST(TransferServer, AnUnreadableOrHugeBodyLengthClosesAfterTheAnswer) {
  TransferFixture fx;
  std::uint16_t port = fx.start_on_free_port();
  struct Row {
    const char* length;
    const char* body;
  };
  for (Row row : {Row{"12a", "Invalid content length"}, Row{"99999999", "JSON request body too large"}}) {
    SCOPED_TRACE(row.length);
    RawTcpClient client = connect_to(port);
    auto response = ask(client, std::string("POST /transfer-status HTTP/1.1\r\nContent-Length: ") + row.length +
                                    "\r\n\r\n" + get("/health"));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 500u);
    EXPECT_EQ(response->body, row.body);
    EXPECT_EQ(response->headers["connection"], "close");
    // The peer keeps sending body bytes; the answer stays readable and the server closes.
    client.send(std::string(4096, 'z'));
    EXPECT_TRUE(client.wait_closed());
  }
}

TEST(TransferServer, BodyFailuresAreAnsweredWithTheirTexts) {
  auto options = TransferFixture::loopback_options();
  options.body_timeout = 300ms;
  TransferFixture fx(options);
  std::uint16_t port = fx.start_on_free_port();
  struct Row {
    const char* what;
    std::string request;
    bool end_sending;  // the peer closes its side after the request
    const char* body;
  };
  const Row rows[] = {
      {"a body that stops", "POST /transfer-status HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345", false,
       "Timed out while reading JSON request body"},
      {"a body cut off", "POST /transfer-status HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345", true, "early eof"},
      {"a body over 1 MiB", "POST /transfer-status HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", false,
       "JSON request body too large"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RawTcpClient client = connect_to(port);
    ASSERT_TRUE(client.send(row.request));
    if (row.end_sending) client.shutdown_send();
    auto response = client.read_response();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, row.body);
  }
  // A request without a length is answered, and the connection serves the next one.
  {
    RawTcpClient client = connect_to(port);
    auto response = ask(client, "POST /transfer-status HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, "Missing content length");
    auto missing_key = ask(client, "POST /transfer-status HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
    ASSERT_TRUE(missing_key.has_value());
    EXPECT_EQ(missing_key->status, 500u);
    EXPECT_NE(missing_key->body.find("missing field `message_id`"), std::string::npos) << missing_key->body;
  }
}

TEST(TransferServer, HealthFailsWhenTheSettingsCannotBeRead) {
  TransferFixture fx;
  std::uint16_t port = fx.start_on_free_port();
  fx.store().fail_load_settings = true;
  RawTcpClient client = connect_to(port);
  auto response = ask(client, get("/health"));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 500u);
  EXPECT_EQ(response->body, test::kInjectedFailure);
}

}  // namespace
}  // namespace skiff
