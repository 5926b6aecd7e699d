#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "discovery/health_client.h"
#include "http_responder.h"
#include "util/async_runtime.h"

namespace skiff {
namespace {

using namespace std::chrono_literals;
using testing_support::HttpResponder;

const DeviceHealth kHealth{"peer-1", "Peer", "desktop", 7891, 1700000000};

std::string health_json() {
  return device_health_to_json(kHealth);
}

std::string ok_reply(const std::string& body, const std::string& status = "HTTP/1.1 200 OK") {
  return status +
         "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

TEST(ContentLength, TableOfHeads) {
  struct Case {
    const char* what;
    std::string head;
    std::optional<std::uint64_t> expected;
  };
  // A bad value does not end the scan: with 1x followed by 5 the answer is 5. One plus sign is
  // allowed, a minus sign is not. 18446744073709551615 is 2^64 - 1 and parses; one more gives no
  // value. A byte that breaks UTF-8 spoils the whole head, even after a valid length.
  Case cases[] = {
      {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 42\r\n\r\n", 42},
      {"lower case", "HTTP/1.1 200 OK\r\ncontent-length: 7\r\n\r\n", 7},
      {"blanks and a plus", "HTTP/1.1 200 OK\r\n  Content-LENGTH  :  +19  \r\n\r\n", 19},
      {"a letter is skipped for a later valid line",
       "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\nContent-Length: 5\r\n\r\n", 5},
      {"only bad values", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\nContent-Length: +\r\nContent-Length:\r\n\r\n",
       std::nullopt},
      {"bare newlines", "HTTP/1.1 200 OK\nContent-Length: 3\n\n", 3},
      {"largest 64-bit value", "Content-Length: 18446744073709551615\r\n", 18446744073709551615ull},
      {"overflow", "Content-Length: 18446744073709551616\r\n", std::nullopt},
      {"two signs", "Content-Length: ++5\r\n", std::nullopt},
      {"no such header", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", std::nullopt},
      {"other name with the same prefix", "Content-Length-Extra: 5\r\n", std::nullopt},
      {"not UTF-8", "Content-Length: 5\r\nX: \xFF\r\n", std::nullopt},
      {"last line without newline", "HTTP/1.1 200 OK\r\nContent-Length: 8", 8},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.head), c.expected) << c.what;
}

// IPv6 needs brackets, since in ::1:7891 the port cannot be told from the address. Names are not
// resolved, a leading blank is not trimmed, and 65536 is one past the largest port.
TEST(SocketAddress, Forms) {
  EXPECT_TRUE(parse_socket_address("127.0.0.1:7891"));
  EXPECT_TRUE(parse_socket_address("[::1]:7891"));
  EXPECT_FALSE(parse_socket_address("::1:7891"));
  EXPECT_FALSE(parse_socket_address(" 127.0.0.1:7891"));
  EXPECT_FALSE(parse_socket_address("127.0.0.1:"));
  EXPECT_FALSE(parse_socket_address("127.0.0.1:65536"));
  EXPECT_FALSE(parse_socket_address("peer.local:7891"));
  EXPECT_FALSE(parse_socket_address("127.0.0.1"));
}

class HealthFetch : public ::testing::Test {
 protected:
  Result<std::optional<DeviceHealth>> fetch(std::uint16_t port, std::chrono::milliseconds deadline = kProbeDeadline) {
    auto future = boost::asio::co_spawn(
        context_,
        fetch_device_health(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port),
                            "127.0.0.1", deadline),
        boost::asio::use_future);
    // run() returns when the probe has finished and leaves the context stopped. Without restart()
    // a second fetch() in the same test would run nothing, and its future.get() would wait
    // forever.
    context_.run();
    context_.restart();
    return future.get();
  }
  // Folds a failed probe and a reply without a record into nullopt. The responder stops only after
  // fetch() returns, so a script with hold_open keeps the connection for the whole probe.
  std::optional<DeviceHealth> answer(HttpResponder::Script script) {
    HttpResponder responder(std::move(script));
    auto result = fetch(responder.port());
    responder.stop();
    if (!result) return std::nullopt;
    return *result;
  }
  boost::asio::io_context context_;
};

TEST_F(HealthFetch, SendsExactlyTheRequestAndReadsTheAnswer) {
  HttpResponder responder({{ok_reply(health_json())}});
  auto result = fetch(responder.port());
  ASSERT_TRUE(result) << result.error().text;
  ASSERT_TRUE(*result);
  EXPECT_EQ(**result, kHealth);
  responder.stop();
  ASSERT_EQ(responder.requests().size(), 1u);
  EXPECT_EQ(responder.requests()[0], "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

TEST_F(HealthFetch, TableOfReplies) {
  std::string body = health_json();
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  struct Case {
    const char* what;
    HttpResponder::Script script;
    bool accepted;
  };
  // Two cases put extra bytes after the announced body: plain text there is ignored, but a single
  // 0xFF, never valid in UTF-8, refuses the reply. The body split after 10 bytes makes the client
  // read on past the head.
  Case cases[] = {
      {"HTTP/1.0 is accepted", {{ok_reply(body, "HTTP/1.0 200 OK")}}, true},
      {"body in later writes", {{head, body.substr(0, 10), body.substr(10)}}, true},
      {"whitespace after the record", {{ok_reply(body + " \n")}}, true},
      {"bytes beyond the length are ignored", {{head + body + "garbage"}}, true},
      {"status 404", {{ok_reply(body, "HTTP/1.1 404 Not Found")}}, false},
      {"status line in other case", {{ok_reply(body, "http/1.1 200 OK")}}, false},
      {"too short", {{"HTTP/1.1 20"}}, false},
      {"no Content-Length", {{"HTTP/1.1 200 OK\r\n\r\n" + body}}, false},
      {"Content-Length with a letter", {{"HTTP/1.1 200 OK\r\nContent-Length: 9z\r\n\r\n" + body}}, false},
      {"closed before the body is complete", {{head + body.substr(0, body.size() - 3)}}, false},
      {"not a health record", {{ok_reply(R"({"device_id":"x"})")}}, false},
      {"not UTF-8", {{ok_reply(body) + "\xFF"}}, false},
      {"nothing at all", HttpResponder::Script{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.script).has_value(), c.accepted) << c.what;
}

// Announces 50 bytes more than it sends, then closes. The record is whole and counts, unlike the
// table's body that lacks its last 3 bytes.
TEST_F(HealthFetch, ShorterBodyThatIsAlreadyWholeIsAccepted) {
  std::string body = health_json();
  auto got = answer({{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size() + 50) + "\r\n\r\n" + body}});
  EXPECT_TRUE(got);
}

TEST_F(HealthFetch, HugeContentLengthIsRefusedWithoutWaitingForIt) {
  // 2^64 - 1: adding the head must neither wrap around nor make the client read forever.
  auto started = std::chrono::steady_clock::now();
  // The connection stays open after the reply, so a client waiting for the announced bytes would
  // stop only at its deadline. Finishing sooner shows that the number itself was refused.
  auto got = answer({{"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n" + health_json()}, true});
  EXPECT_FALSE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kProbeDeadline);
  // One byte over 64 KiB. The record is complete, as in the test above, so the announced length
  // causes the refusal.
  EXPECT_FALSE(answer({{"HTTP/1.1 200 OK\r\nContent-Length: 65537\r\n\r\n" + health_json()}}));
}

// Sends 1 of 500 announced bytes and keeps the connection, so the 300 ms deadline has to end the
// read.
TEST_F(HealthFetch, PeerThatStallsIsCutOffByTheDeadline) {
  HttpResponder responder({{"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{"}, true});
  auto result = fetch(responder.port(), 300ms);
  EXPECT_FALSE(result && *result);
  responder.stop();
}

TEST_F(HealthFetch, RefusedConnectionIsAnIoFailure) {
  // Taken from a responder that is destroyed before the probe, so nothing listens there any more.
  // The result must be an error, not a success without a record.
  std::uint16_t port;
  {
    HttpResponder closed(HttpResponder::Script{});
    port = closed.port();
  }
  auto result = fetch(port);
  EXPECT_FALSE(result);
}

// A listener on 127.0.0.1 that takes every connection and closes it at once, answering nothing.
class ClosingListener {
 public:
  ClosingListener()
      : acceptor_(context_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      while (!stopping_) {
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket socket = acceptor_.accept(ec);
      }
    });
  }
  ~ClosingListener() {
    // The flag must be set before connecting. The other way round the thread could accept the
    // waking connection, still read false and block in accept() again, and join() would never
    // return.
    stopping_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket waker(context_);
    waker.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  boost::asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Regression (the window program's crash when a peer's link went down): the probe's deadline
// closed its stream on one thread while its connect's completion ran on another. Probes started
// as plain tasks of a runtime with several threads, with deadlines that end as they connect,
// each end with an answer and never beside their own deadline (ThreadSanitizer watches it).
TEST(HealthFetchDeadline, ADeadlineThatEndsAsTheConnectCompletesNeverRunsBesideIt) {
  ClosingListener listener;
  AsyncRuntime runtime(4, 1);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::future<Result<std::optional<DeviceHealth>>>> probes;
    // The modulo yields deadlines of 0, 1, 2, 0, 1, 2, 0 and 1 ms, so each round starts eight
    // probes together, 1600 in all.
    for (int deadline_ms = 0; deadline_ms < 8; ++deadline_ms) {
      probes.push_back(boost::asio::co_spawn(
          runtime.executor(),
          fetch_device_health(listener.endpoint(), "127.0.0.1", std::chrono::milliseconds(deadline_ms % 3)),
          boost::asio::use_future));
    }
    for (auto& probe : probes) {
      auto answer = probe.get();
      EXPECT_FALSE(answer && *answer) << "round " << round;
    }
  }
}

// The leading blank makes the address unparsable. The probe still completes with a report that
// carries the device it was given.
TEST(ProbeDeviceHealth, UnparsableAddressGivesNoHealth) {
  boost::asio::io_context context;
  Device device;
  device.device_id = "p";
  device.ip = " 127.0.0.1";
  device.port = 1;
  auto future = boost::asio::co_spawn(context, probe_device_health(ProbeTarget{device, Instant{}, true}),
                                      boost::asio::use_future);
  context.run();
  auto report = future.get();
  EXPECT_FALSE(report.health);
  EXPECT_EQ(report.device, device);
}

}  // namespace
}  // namespace skiff
