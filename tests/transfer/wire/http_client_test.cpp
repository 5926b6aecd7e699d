#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "support/eventually.h"
#include "support/scripted_http_server.h"
#include "support/scripted_runtime.h"
#include "transfer/wire/http_client.h"

namespace skiff {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::ScriptedHttpServer;
using test::ScriptedReply;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A body of `size` bytes of a fixed pattern, optionally ending early.
class PatternSource final : public BodySource {
 public:
  PatternSource(std::uint64_t size, std::uint64_t ends_after) : size_(size), ends_after_(ends_after) {}
  asio::awaitable<Result<std::size_t>> read(char* data, std::size_t size) override {
    const std::uint64_t stop = std::min(size_, ends_after_);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, stop - position_));
    for (std::size_t i = 0; i < n; ++i) data[i] = pattern(position_ + i);
    position_ += n;
    largest_piece_ = std::max(largest_piece_, n);
    co_return n;
  }
  Status rewind() override {
    position_ = 0;
    ++rewinds_;
    return {};
  }
  static char pattern(std::uint64_t i) { return static_cast<char>('a' + i % 23); }
  std::size_t largest_piece_ = 0;
  int rewinds_ = 0;

 private:
  std::uint64_t size_;
  std::uint64_t ends_after_;
  std::uint64_t position_ = 0;
};

class HttpClientTest : public testing::Test {
 protected:
  HttpRequest post(std::string target, std::string body = "{}") {
    HttpRequest request;
    request.host = "127.0.0.1";
    request.port = server_.port();
    request.target = std::move(target);
    request.body = std::move(body);
    request.timeout = 5s;
    return request;
  }
  Result<HttpResponse> send(HttpRequest request) { return runtime_.run(client_->send(std::move(request))); }

  ScriptedHttpServer server_;
  test::ScriptedRuntime runtime_{2};
  std::shared_ptr<HttpClient> client_ = std::make_shared<HttpClient>(runtime_.executor());
};

TEST_F(HttpClientTest, SendsExactlyTheListedHeadersInOrder) {
  server_.queue_replies({ScriptedReply{.status = 201, .body = "{\"x\":1}", .headers = {{"Content-Type", "text/x"}}}});
  HttpRequest request = post("/probe", "{\"a\":true}");
  request.headers = {{"X-Device-Id", "dev-1"},
                     {"X-Device-Name", "Caf\xC3\xA9 \xE4\xBD\xA0\xE5\xA5\xBD\twith tab"},
                     {"Content-Type", "application/json"}};
  const auto response = send(request);
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->status, 201u);
  EXPECT_EQ(response->body, "{\"x\":1}");
  EXPECT_EQ(response->content_type, "text/x");
  EXPECT_FALSE(response->body_error);

  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/probe");
  const Headers expected = {{"Host", "127.0.0.1:" + std::to_string(server_.port())},
                            {"X-Device-Id", "dev-1"},
                            {"X-Device-Name", "Caf\xC3\xA9 \xE4\xBD\xA0\xE5\xA5\xBD\twith tab"},
                            {"Content-Type", "application/json"},
                            {"Content-Length", "10"}};
  EXPECT_EQ(seen[0].headers, expected);
  EXPECT_EQ(seen[0].body, "{\"a\":true}");
}

TEST_F(HttpClientTest, HeaderValuesWithControlCharactersAreRefusedBeforeAnythingIsSent) {
  using namespace std::string_literals;
  for (const std::string& bad :
       std::vector<std::string>{"evil\r\nX-Injected: 1"s, "line\nbreak"s, "nul\0x"s, "del\x7F"s, "bell\a"s}) {
    HttpRequest request = post("/text");
    request.headers = {{"X-Device-Name", bad}};
    const auto response = send(request);
    ASSERT_FALSE(response) << bad;
    EXPECT_NE(response.error().text.find("X-Device-Name"), std::string::npos) << response.error().text;
  }
  HttpRequest bad_name = post("/text");
  bad_name.headers = {{"X-Bad Name", "v"}};
  EXPECT_FALSE(send(bad_name));
  HttpRequest bad_target = post("/text\r\nX: y");
  EXPECT_FALSE(send(bad_target));
  EXPECT_EQ(server_.connections_accepted(), 0);
}

TEST_F(HttpClientTest, KeepAliveConnectionsAreReusedAndPeerClosedOnesNoticed) {
  ASSERT_TRUE(send(post("/a")));
  ASSERT_TRUE(send(post("/b")));
  EXPECT_EQ(server_.connections_accepted(), 1);
  EXPECT_EQ(client_->idle_connections("127.0.0.1", server_.port()), 1u);

  // The peer closes the idle connection (a restart, its idle time-out): the next request goes out
  // on a fresh connection instead of failing.
  server_.drop_connections();
  ASSERT_TRUE(server_.wait_for_requests(2));
  std::this_thread::sleep_for(50ms);  // let the FIN arrive; the check must not depend on it either
  const auto third = send(post("/c"));
  ASSERT_TRUE(third) << third.error().text;
  EXPECT_EQ(third->status, 200u);
  EXPECT_EQ(server_.connections_accepted(), 2);
}

TEST_F(HttpClientTest, APooledConnectionClosedUnderTheRequestIsRetriedOnceFresh) {
  ASSERT_TRUE(send(post("/warm")));
  // The peer takes the next request on the old connection and closes without answering, as a
  // peer does whose idle time-out struck just then.
  server_.queue_replies({ScriptedReply{.action = ScriptedReply::Action::kDrop}});
  const auto response = send(post("/again"));
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->status, 200u);
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].connection, 1);
  EXPECT_EQ(seen[2].connection, 2);
  EXPECT_EQ(seen[2].body, "{}");

  // On a fresh connection the same thing is a failure: nothing says the request was not seen.
  server_.queue_replies({ScriptedReply{.action = ScriptedReply::Action::kDrop}});
  client_ = std::make_shared<HttpClient>(runtime_.executor());
  const auto dropped = send(post("/fresh"));
  ASSERT_FALSE(dropped);
  EXPECT_NE(dropped.error().text.find("closed before an answer"), std::string::npos) << dropped.error().text;
}

TEST_F(HttpClientTest, ClosingAnswersAndPoolLimitsKeepNoConnection) {
  server_.queue_replies({ScriptedReply{.close = true}});
  ASSERT_TRUE(send(post("/closing")));
  EXPECT_EQ(client_->idle_connections("127.0.0.1", server_.port()), 0u);

  HttpClientOptions options;
  options.max_idle_per_host = 2;
  client_ = std::make_shared<HttpClient>(runtime_.executor(), options);
  server_.set_script([](const test::ScriptedRequest&) { return ScriptedReply{.delay = 100ms}; });
  auto a = runtime_.start(client_->send(post("/1")));
  auto b = runtime_.start(client_->send(post("/2")));
  auto c = runtime_.start(client_->send(post("/3")));
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  ASSERT_TRUE(c.get());
  EXPECT_EQ(client_->idle_connections("127.0.0.1", server_.port()), 2u);

  options.pool_idle_timeout = 0s;
  client_ = std::make_shared<HttpClient>(runtime_.executor(), options);
  ASSERT_TRUE(send(post("/4")));
  EXPECT_EQ(client_->idle_connections("127.0.0.1", server_.port()), 0u) << "idle past the time-out: closed";
}

TEST_F(HttpClientTest, OneDeadlineCoversTheWholeExchange) {
  server_.queue_replies({ScriptedReply{.action = ScriptedReply::Action::kStall}});
  HttpRequest stalled = post("/stall");
  stalled.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  const auto response = send(stalled);
  ASSERT_FALSE(response);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(response.error().text,
            "Request to http://127.0.0.1:" + std::to_string(server_.port()) + "/stall timed out after 300 ms");

  // The head came in time, the body did not: the status stays known, the body is unreadable.
  server_.queue_replies(
      {ScriptedReply{.action = ScriptedReply::Action::kStallBody, .body = "{\"comp", .body_length = 100}});
  HttpRequest slow_body = post("/slow");
  slow_body.timeout = 300ms;
  const auto partial = send(slow_body);
  ASSERT_TRUE(partial) << partial.error().text;
  EXPECT_EQ(partial->status, 200u);
  ASSERT_TRUE(partial->body_error);
  EXPECT_NE(partial->body_error->find("timed out"), std::string::npos);
}

TEST_F(HttpClientTest, AnswerBodiesAreReadOnlyUpToTheCap) {
  server_.queue_replies({ScriptedReply{.body = std::string(kAnswerLimit, 'x')},
                         ScriptedReply{.body = std::string(kAnswerLimit + 1, 'y')}});
  const auto fits = send(post("/fits"));
  ASSERT_TRUE(fits);
  EXPECT_FALSE(fits->body_error);
  EXPECT_EQ(fits->body.size(), kAnswerLimit);
  const auto over = send(post("/over"));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 200u);
  ASSERT_TRUE(over->body_error);
  EXPECT_EQ(client_->idle_connections("127.0.0.1", server_.port()), 0u) << "a connection with unread bytes is closed";
}

TEST_F(HttpClientTest, StreamedBodiesGoInPiecesWithTheCallersLength) {
  const std::uint64_t size = 3 * kBodyPieceSize + 5;
  auto source = std::make_shared<PatternSource>(size, size);
  HttpRequest request = post("/chunk", "");
  request.headers = {{"X-Chunk-Index", "3"}, {"Content-Length", std::to_string(size)}};
  request.body_source = source;
  const auto response = send(request);
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_LE(source->largest_piece_, kBodyPieceSize);
  const auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].body.size(), size);
  for (std::uint64_t i = 0; i < size; i += 4099) ASSERT_EQ(seen[0].body[i], PatternSource::pattern(i)) << i;
  const Headers expected = {{"Host", "127.0.0.1:" + std::to_string(server_.port())},
                            {"X-Chunk-Index", "3"},
                            {"Content-Length", std::to_string(size)}};
  EXPECT_EQ(seen[0].headers, expected);

  // A source that ends before the length is a transport failure, and the connection is dropped.
  HttpRequest short_body = request;
  short_body.body_source = std::make_shared<PatternSource>(size, 1000);
  const auto failed = send(short_body);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text.find("ended after 1000 of"), std::string::npos) << failed.error().text;

  HttpRequest no_length = request;
  no_length.headers = {{"X-Chunk-Index", "3"}};
  EXPECT_FALSE(send(no_length));
}

TEST_F(HttpClientTest, AnAnswerBeforeTheWholeBodyIsTaken) {
  // The peer refuses a paused chunk after its head and stops reading the body.
  server_.queue_replies({ScriptedReply{.status = 409, .body = "Transfer paused", .read_body = false}});
  const std::uint64_t size = 64ull * 1024 * 1024;
  HttpRequest request = post("/chunk", "");
  request.headers = {{"Content-Length", std::to_string(size)}};
  request.body_source = std::make_shared<PatternSource>(size, size);
  const auto response = send(request);
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->status, 409u);
  EXPECT_EQ(response->body, "Transfer paused");
  EXPECT_EQ(client_->idle_connections("127.0.0.1", server_.port()), 0u);
}

TEST_F(HttpClientTest, UnreachablePeersAndCancellation) {
  ScriptedHttpServer closed;
  const std::uint16_t dead_port = closed.port();
  closed.stop();
  HttpRequest unreachable = post("/x");
  unreachable.port = dead_port;
  const auto refused = send(unreachable);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("Failed to connect to 127.0.0.1:"), std::string::npos) << refused.error().text;

  HttpRequest bad_host = post("/x");
  bad_host.host = "not-an-address";
  EXPECT_FALSE(send(bad_host));

  // A canceled exchange ends at once and closes its connection.
  server_.queue_replies({ScriptedReply{.action = ScriptedReply::Action::kStall}});
  asio::cancellation_signal abort;
  std::promise<bool> ended;
  HttpRequest stalled = post("/stall");
  stalled.timeout = 60s;
  asio::co_spawn(runtime_.executor(), client_->send(stalled),
                 asio::bind_cancellation_slot(abort.slot(), [&ended](std::exception_ptr failure, Result<HttpResponse>) {
                   ended.set_value(failure != nullptr);
                 }));
  ASSERT_TRUE(server_.wait_for_requests(1));
  asio::post(runtime_.executor(), [&abort] { abort.emit(asio::cancellation_type::terminal); });
  auto future = ended.get_future();
  ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(future.get()) << "the canceled task ends with the cancellation";
  EXPECT_EQ(client_->idle_connections("127.0.0.1", server_.port()), 0u);
}

// Many exchanges at once with a peer that never ends its answer: each ends at its deadline,
// whatever step it is at then. A peer that sends a byte at a time keeps a composed read going
// from one read to the next; a deadline that only canceled the read in flight was lost whenever
// it passed between two of them, and the exchange waited for the rest of the answer. (Half an
// answer held open is the case of OneDeadlineCoversTheWholeExchange.)
TEST_F(HttpClientTest, EveryExchangeEndsAtItsDeadlineWhateverThePeerSends) {
  struct Case {
    const char* peer;
    ScriptedReply reply;
  };
  const Case cases[] = {
      {"answers nothing", ScriptedReply{.action = ScriptedReply::Action::kStall}},
      {"answers a byte at a time", ScriptedReply{.action = ScriptedReply::Action::kTrickle, .pace = 200us}},
  };
  constexpr int kExchanges = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    server_.set_script([reply = c.reply](const test::ScriptedRequest&) { return reply; });
    std::vector<std::future<Result<HttpResponse>>> exchanges;
    for (int i = 0; i < kExchanges; ++i) {
      HttpRequest request = post("/text");
      request.timeout = 100ms + std::chrono::milliseconds(i);
      exchanges.push_back(runtime_.start(client_->send(std::move(request))));
    }
    const auto limit = std::chrono::steady_clock::now() + 3s;
    int ended = 0;
    for (auto& exchange : exchanges) {
      if (exchange.wait_until(limit) != std::future_status::ready) continue;
      ++ended;
      const Result<HttpResponse> response = exchange.get();
      ASSERT_FALSE(response);
      EXPECT_NE(response.error().text.find("timed out after"), std::string::npos) << response.error().text;
    }
    EXPECT_EQ(ended, kExchanges) << "exchanges still waiting for their peer 3 s after their deadline";
    server_.drop_connections();
  }
}

// An idle pooled connection is closed once the peer has closed it, and once it has been idle for
// the pool's idle time, without another request coming to find out: none stays open past those
// rules (it stayed, half closed, for as long as no request came).
TEST_F(HttpClientTest, IdleConnectionsCloseWhenThePeerClosesThemOrTheirTimeIsUpWithoutAnotherRequest) {
  HttpClientOptions quick;
  quick.pool_check_every = 20ms;
  client_ = std::make_shared<HttpClient>(runtime_.executor(), quick);
  ASSERT_TRUE(send(post("/first")));
  ASSERT_EQ(client_->idle_connections("127.0.0.1", server_.port()), 1u);
  server_.drop_connections();
  EXPECT_TRUE(test::eventually([&] { return client_->idle_connections("127.0.0.1", server_.port()) == 0; }, 2s));

  quick.pool_idle_timeout = 1s;
  client_ = std::make_shared<HttpClient>(runtime_.executor(), quick);
  ASSERT_TRUE(send(post("/second")));
  ASSERT_TRUE(test::eventually([&] { return server_.open_connections() == 1; }, 2s));
  // Only the server is asked: a look at the pool would sweep it.
  EXPECT_TRUE(test::eventually([&] { return server_.open_connections() == 0; }, 3s));
}

}  // namespace
}  // namespace skiff
