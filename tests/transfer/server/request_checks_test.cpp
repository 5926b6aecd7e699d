/*
 * Calls the request and transfer rules directly on literal values, without starting a server or
 * opening a socket, so a failure points at the rule itself. The rules cover what comes in (ids,
 * header values, head lines), how a remote report is merged into a local message, and what goes
 * out (status, body and response head). The larger tests loop over tables with EXPECT checks, so
 * one failing row does not hide the rows after it. Where a header map is reused, its steps build
 * on one another and their order matters.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "transfer/wire/http_framing.h"
#include "transfer/server/request_checks.h"
#include "transfer/receive/sender_bookkeeping.h"
#include "transfer/transfer_manager.h"
#include "transfer/server/transfer_routes.h"

namespace skiff {
namespace {

using namespace std::chrono_literals;

TEST(TransferId, AcceptsOneTo128AsciiLettersDigitsUnderscoresAndHyphens) {
  EXPECT_TRUE(is_valid_transfer_id("a"));
  EXPECT_TRUE(is_valid_transfer_id(std::string(128, 'x')));
  EXPECT_TRUE(is_valid_transfer_id("Az09_-"));
  // 129 characters is one past the longest accepted id. The last value is the single letter é in
  // its two UTF-8 bytes, which a check for letters beyond ASCII would let in.
  for (std::string bad :
       {std::string(), std::string(129, 'x'), std::string("a b"), std::string("a.b"), std::string("\xC3\xA9")}) {
    EXPECT_FALSE(is_valid_transfer_id(bad)) << bad;
  }
  // A header that is too long, empty, badly spelled or absent gives the same text, so the answer
  // does not tell the peer which check failed.
  RequestHeaders headers{{"x-device-id", std::string(129, 'a')}};
  EXPECT_EQ(require_sender_id(headers).error().text, "Missing sender device id");
  headers["x-device-id"] = "";
  EXPECT_EQ(require_sender_id(headers).error().text, "Missing sender device id");
  headers["x-device-id"] = "dev.1";
  EXPECT_EQ(require_sender_id(headers).error().text, "Missing sender device id");
  EXPECT_EQ(require_sender_id(RequestHeaders{}).error().text, "Missing sender device id");
  headers["x-device-id"] = "dev-1";
  EXPECT_EQ(*require_sender_id(headers), "dev-1");
}

TEST(RemoteStatusRules, IgnoresReportsThatWouldMoveFinishedOrPausedTransfersBackwards) {
  struct Row {
    const char* local;
    const char* remote;
    bool ignored;
  };
  // The local status alone does not decide: completed ignores transferring but takes pending, and
  // paused ignores transferring but takes completed. The capitalised "Completed" is not treated as
  // finished, so the comparison is case-sensitive.
  const Row rows[] = {
      {"completed", "transferring", true}, {"completed", "pending", false},    {"failed", "completed", true},
      {"canceled", "paused", true},        {"paused", "transferring", true},   {"paused", "completed", false},
      {"transferring", "paused", false},   {"pending", "transferring", false}, {"Completed", "transferring", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ignores_remote_status(row.local, row.remote), row.ignored) << row.local << " <- " << row.remote;
  }
}

TEST(RemoteStatusRules, MergesProgressSpeedAndErrorByTheReportedStatus) {
  ChatMessage base;
  base.status = "transferring";
  base.direction = "send";
  base.progress = 80.0f;
  base.speed = 500;
  base.error = "old";
  // `current` is the local progress before the merge and `remote` is the report. The last three
  // fields are the local values expected afterwards, where an empty optional means the value must
  // be gone, not merely unchanged.
  struct Row {
    const char* what;
    std::string direction;
    std::optional<float> current;
    RemoteTransferStatus remote;
    std::optional<float> progress;
    std::optional<std::uint64_t> speed;
    std::optional<std::string> error;
  };
  // Progress only rises while transferring (80 against a reported 40 stays 80), but pending may
  // lower it, and pending without a figure resets it to 0. A receiver keeps its own 500 although
  // 900 is reported. Only failed takes over the reported error; canceled keeps "old" even when the
  // report carries "x".
  const Row rows[] = {
      {"lower progress does not lower", "send", 80.0f, {"m", "transferring", 40.0f, 900, {}}, 80.0f, 900, {}},
      {"pending may lower", "send", 80.0f, {"m", "pending", 40.0f, {}, {}}, 40.0f, {}, {}},
      {"pending without progress resets", "send", 80.0f, {"m", "pending", {}, {}, {}}, 0.0f, {}, {}},
      {"clamped above", "send", 80.0f, {"m", "transferring", 150.0f, {}, {}}, 100.0f, {}, {}},
      {"clamped below with absent current", "send", std::nullopt, {"m", "transferring", -5.0f, {}, {}}, 0.0f, {}, {}},
      {"receiver keeps its own speed", "receive", 80.0f, {"m", "transferring", {}, 900, {}}, 80.0f, 500, {}},
      {"paused clears speed", "receive", 80.0f, {"m", "paused", {}, {}, {}}, 80.0f, {}, {}},
      {"failed takes the error", "send", 80.0f, {"m", "failed", {}, {}, "disk full"}, 80.0f, {}, "disk full"},
      {"failed without error clears", "send", 80.0f, {"m", "failed", {}, {}, {}}, 80.0f, {}, {}},
      {"canceled keeps the error", "send", 80.0f, {"m", "canceled", {}, {}, "x"}, 80.0f, {}, "old"},
      {"unknown word keeps the error", "send", 80.0f, {"m", "weird", {}, {}, {}}, 80.0f, {}, "old"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ChatMessage message = base;
    message.direction = row.direction;
    message.progress = row.current;
    apply_remote_status(message, row.remote);
    // The status is copied as reported, even the unknown word "weird".
    EXPECT_EQ(message.status, row.remote.status);
    EXPECT_EQ(message.progress, row.progress);
    EXPECT_EQ(message.speed, row.speed);
    EXPECT_EQ(message.error, row.error);
  }
}

TEST(UploadLimit, ConvertsMibPerSecondAndSaturates) {
  EXPECT_EQ(upload_limit_bytes_per_second(0), 0u);
  // One MiB is 2^20 bytes, so 2^44 - 1 is the largest limit whose product still fits in 64 bits.
  // The next value, 2^44, would give 2^64 and wrap to 0, so the maximum is expected instead.
  EXPECT_EQ(upload_limit_bytes_per_second(17'592'186'044'415ull), 18'446'744'073'708'503'040ull);
  EXPECT_EQ(upload_limit_bytes_per_second(17'592'186'044'416ull), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(upload_limit_bytes_per_second(std::numeric_limits<std::uint64_t>::max()),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(SenderHeaders, PortNameAndKindFallBackToTheirDefaults) {
  struct Row {
    const char* value;
    std::uint16_t port;
  };
  // 1023 and 65536 lie just outside the accepted range, and 7890 falls back to 7891 although it
  // lies inside. One leading plus is allowed. "000008080" has the value 8080 but is still refused,
  // so the number alone does not decide.
  const Row rows[] = {{"8080", 8080}, {"+8080", 8080},  {"1023", 7891},  {"1024", 1024},
                      {"7890", 7891}, {"65535", 65535}, {"65536", 7891}, {"-8080", 7891},
                      {"80a", 7891},  {"+", 7891},      {"", 7891},      {"000008080", 7891}};
  for (const Row& row : rows) {
    RequestHeaders headers{{"x-device-port", row.value}};
    EXPECT_EQ(sender_port_from_header(headers), row.port) << row.value;
  }
  Device plain = sender_device_from_headers({}, "10.0.0.2", "dev-a");
  EXPECT_EQ(plain.device_name, "Skiffdrop Device");
  EXPECT_EQ(plain.device_type, "desktop");
  EXPECT_EQ(plain.port, 7891);
  EXPECT_TRUE(plain.is_online);

  std::string long_name;
  for (int i = 0; i < 200; ++i) long_name += "\xC3\xA9";  // 200 two-byte characters
  Device named =
      sender_device_from_headers({{"x-device-name", long_name}, {"x-device-type", "AnDrOiD"}}, "10.0.0.2", "dev-a");
  // The name has 400 bytes, and the 256 kept are 128 whole characters, so the cut does not split a
  // two-byte character.
  EXPECT_EQ(named.device_name, long_name.substr(0, 256));
  EXPECT_EQ(named.device_type, "android");
  EXPECT_EQ(sender_device_from_headers({{"x-device-name", "   "}, {"x-device-type", "ios"}}, "ip", "d").device_name,
            "Skiffdrop Device");
  EXPECT_EQ(sender_device_from_headers({{"x-device-type", "ios"}}, "ip", "d").device_type, "desktop");
  EXPECT_EQ(sender_device_from_headers({{"x-device-name", "localhost"}}, "ip", "d").device_name, "localhost");
}

TEST(MessageTimestamp, TakesSignedDecimalsWithinRange) {
  EXPECT_EQ(parse_message_timestamp("-5"), -5);
  EXPECT_EQ(parse_message_timestamp("+7"), 7);
  EXPECT_EQ(parse_message_timestamp("0"), 0);
  EXPECT_EQ(parse_message_timestamp("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(parse_message_timestamp("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  // The first two values are one past either end of the 64-bit range and must give no value, not a
  // clamped one.
  for (const char* bad : {"9223372036854775808", "-9223372036854775809", "abc", "+", "-", "", "1 2", "1.5"}) {
    EXPECT_EQ(parse_message_timestamp(bad), std::nullopt) << bad;
  }
}

TEST(HeadParsing, SplitsTheRequestLineAndNormalisesHeaderNames) {
  EXPECT_EQ(split_request_line("GET   /health \t HTTP/1.0 extra\r\n"),
            (std::vector<std::string>{"GET", "/health", "HTTP/1.0", "extra"}));
  // The three escaped bytes are U+2003, an em space, so fields are split at Unicode white space
  // and not only at ASCII blanks.
  EXPECT_EQ(split_request_line("GET\xE2\x80\x83/x HTTP/1.1"), (std::vector<std::string>{"GET", "/x", "HTTP/1.1"}));
  RequestHeaders headers;
  add_header_line(headers, "  X-Device-Id  :   abc  \r\n");
  add_header_line(headers, "no colon here\r\n");
  // Only ASCII letters are lowered in header names: X and N change, while Ü keeps its case.
  add_header_line(headers, "X-Ünïcode-Name: v\r\n");
  EXPECT_EQ(headers.at("x-device-id"), "abc");
  EXPECT_EQ(headers.at("x-Ünïcode-name"), "v");
  // A repeated header replaces the earlier value. The size of 2 below also shows that the line
  // without a colon left no entry.
  add_header_line(headers, "x-device-id: second\r\n");
  EXPECT_EQ(headers.at("x-device-id"), "second");
  EXPECT_EQ(headers.size(), 2u);
}

TEST(ResponseRule, MapsFailureKindsToStatusesAndConnectionHandling) {
  struct Row {
    RouteResult result;
    unsigned status;
    std::string body;
    bool keep_alive;
  };
  // Paused and canceled are the failures that end the connection. A not-found kind replaces its
  // own text with "Not Found", while the 500 rows pass theirs on to the peer.
  const Row rows[] = {
      {std::string("{}"), 200, "{}", true},
      {not_found(), 404, "Not Found", true},
      {transfer_paused(), 409, "Transfer Paused", false},
      {transfer_canceled(), 410, "Transfer Canceled", false},
      // The kind chooses, not the text.
      {fail("Transfer canceled"), 500, "Transfer canceled", true},
      {fail("disk full", ErrorKind::kNotFound), 404, "Not Found", true},
      {fail("disk full", ErrorKind::kStorage), 500, "disk full", true},
  };
  for (const Row& row : rows) {
    RouteAnswer answer = route_answer(row.result);
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer.body, row.body);
    EXPECT_EQ(answer.keep_alive, row.keep_alive);
  }
  EXPECT_EQ(response_head(409, 15, false),
            "HTTP/1.1 409 Conflict\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 15\r\n"
            "Connection: close\r\n\r\n");
  // The first 22 characters cover the status line with its line break (19) and the start of the
  // next header.
  EXPECT_EQ(response_head(410, 17, false).substr(0, 22), "HTTP/1.1 410 Gone\r\nCon");
  EXPECT_EQ(response_head(201, 0, true),
            "HTTP/1.1 201 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 0\r\n"
            "Connection: keep-alive\r\nKeep-Alive: timeout=60\r\n\r\n");
}

}  // namespace
}  // namespace skiff
