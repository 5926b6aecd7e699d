// The request head and body readers over an in-memory stream: every request of a table is read
// with its bytes split at every position, one byte per read, and with a stream that fails at
// its n-th read for every n until the reading succeeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "transfer/wire/http_framing.h"

namespace skiff {
namespace {

namespace asio = boost::asio;
namespace beast_test = boost::beast::test;

// Reads request after request as the connection loop does (a head, then the announced body when
// there is one) and writes down what each read gave, one line each.
asio::awaitable<void> write_transcript(BufferedReader& reader, std::vector<std::string>& lines) {
  // Default options hold the limits that the rows of reader_cases() are written against, so a
  // changed default for the header count or the body size shows up as a failing row.
  const TransferServerOptions options;
  for (;;) {
    // The outcome is one of four alternatives. ConnectionDone, HeadTooLarge and FramingRefused
    // each write one line and end the transcript; a RequestHead alone lets the loop go on.
    HeadOutcome outcome = co_await read_request_head(reader, options);
    if (std::holds_alternative<ConnectionDone>(outcome)) {
      lines.emplace_back("done");
      co_return;
    }
    if (std::holds_alternative<HeadTooLarge>(outcome)) {
      lines.emplace_back("too large");
      co_return;
    }
    if (const auto* refused = std::get_if<FramingRefused>(&outcome)) {
      lines.push_back("refused " + std::to_string(refused->status) + " " + refused->text);
      co_return;
    }
    const RequestHead& head = std::get<RequestHead>(outcome);
    std::string line = "head";
    for (const auto& part : head.parts) line += " [" + part + "]";
    // Copying into a std::map puts the names in byte order, so the line does not depend on the
    // iteration order of the header container. That order is textual: h1, h10, h11 and h19 come
    // before h2, as the row with 63 headers expects.
    const std::map<std::string, std::string> sorted(head.headers.begin(), head.headers.end());
    for (const auto& [name, value] : sorted) line += " " + name + "=" + value;
    lines.push_back(std::move(line));
    // The presence of the header decides, not its value. With Content-Length: 0 the body is still
    // read and gives the line "body " with nothing after it.
    if (!head.headers.contains("content-length")) continue;
    // The body comes from the same reader as the head, because bytes past the head may already sit
    // in its buffer. In "helloGET /health" the body read must take exactly five bytes and leave
    // the G for the next head.
    Result<std::string> body = co_await read_request_body(head.headers, reader, options.body_timeout);
    if (!body) {
      lines.push_back("body failed: " + body.error().text);
      co_return;
    }
    lines.push_back("body " + *body);
  }
}

// What one run gave: the lines in reading order, and the reader's own count of the bytes it used,
// which the tests hold against the input size.
struct Transcript {
  std::vector<std::string> lines;
  std::uint64_t consumed = 0;
};

// The first `split` bytes are there before the first read, the rest arrives once the reader
// waits for more; `read_size` caps every read.
Transcript read_split(const std::string& input, std::size_t split, std::size_t read_size) {
  asio::io_context context;
  beast_test::stream server(context);
  beast_test::stream client(context);
  client.connect(server);
  server.read_size(read_size);
  server.append(input.substr(0, split));
  Transcript transcript;
  BufferedReader reader(server);
  // The coroutine keeps references to the reader and to transcript.lines, and its body does not
  // start until co_spawn hands it to the context. Both objects must therefore stay in place until
  // run() returns.
  auto reading = write_transcript(reader, transcript.lines);
  asio::co_spawn(context, std::move(reading), asio::detached);
  // poll() runs what is ready and returns without waiting, so the reader uses up the first part
  // and suspends in a read before the rest is written. With run() here the call would wait for
  // input that is sent only afterwards.
  context.poll();
  // At split == input.size() everything was appended before the first read and there is nothing
  // left to write.
  if (split < input.size()) asio::write(client, asio::buffer(input.data() + split, input.size() - split));
  // Closing the peer turns the end of the input into an end of stream. Without it a reader waiting
  // for another head would never finish, and run() would not return.
  client.close();
  context.run();
  transcript.consumed = reader.consumed();
  return transcript;
}

// The stream fails its `fail_at`-th read (counted from 0) and every read after it.
Transcript read_failing(const std::string& input, std::size_t fail_at, std::size_t read_size) {
  asio::io_context context;
  // fail_count counts operations from 1 while fail_at counts from 0, hence the + 1: fail_at 0
  // makes the very first read fail.
  beast_test::fail_count failures(fail_at + 1);
  beast_test::stream server(context, failures, input);
  server.read_size(read_size);
  // The whole input is in the stream from the start; the closed remote end lets the reader meet
  // the end of stream after it, as in read_split().
  server.close_remote();
  Transcript transcript;
  BufferedReader reader(server);
  auto reading = write_transcript(reader, transcript.lines);
  asio::co_spawn(context, std::move(reading), asio::detached);
  context.run();
  transcript.consumed = reader.consumed();
  return transcript;
}

// Every line gets a name of its own, H0, H1 and so on, so no line replaces another and the number
// of headers read equals count. 63 such lines are accepted and 64 give "too large".
std::string header_lines(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += "H" + std::to_string(i) + ": v\r\n";
  return lines;
}

// One row: a label for the failure trace, the raw bytes, and the complete transcript they must
// give, including the line that ends it.
struct ReaderCase {
  const char* name;
  std::string input;
  std::vector<std::string> expected;
};

// Built once on the first call and shared by both reader tests. The chunked row announces hex 18,
// which is 24, the exact length of the GET request in its body; a reader that went on past the
// refusal would add a head line for it. The row announcing 1048577 bytes sends none of them and
// still expects the size error, so the length must be judged before waiting for the body.
const std::vector<ReaderCase>& reader_cases() {
  static const std::vector<ReaderCase> cases = {
      {"one head", "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", {"head [GET] [/health] [HTTP/1.1] host=x", "done"}},
      {"pipelined head, body, head",
       "POST /text HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /health HTTP/1.1\r\n\r\n",
       {"head [POST] [/text] [HTTP/1.1] content-length=5", "body hello", "head [GET] [/health] [HTTP/1.1]", "done"}},
      {"blank lines before the request line",
       "\r\n \r\n\nGET / HTTP/1.1\r\n\r\n",
       {"head [GET] [/] [HTTP/1.1]", "done"}},
      {"line feeds alone end lines", "GET / HTTP/1.1\nA: b\n\n", {"head [GET] [/] [HTTP/1.1] a=b", "done"}},
      {"names lower case, both ends trimmed, the later line wins, a line without colon ignored",
       "GET  /x \t HTTP/1.1\r\n  X-Device-Id :  abc  \r\nx-device-id: def\r\nNoColon\r\n\r\n",
       {"head [GET] [/x] [HTTP/1.1] x-device-id=def", "done"}},
      {"an empty body",
       "POST /t HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       {"head [POST] [/t] [HTTP/1.1] content-length=0", "body ", "done"}},
      {"end of stream inside the head", "GET / HTTP/1.1\r\nHost: x\r\n", {"done"}},
      {"end of stream inside the request line", "GET / HTT", {"done"}},
      {"nothing at all", "", {"done"}},
      {"a header line that is not UTF-8", "GET / HTTP/1.1\r\nA: \xff\r\n\r\n", {"done"}},
      {"the most header lines",
       "GET / HTTP/1.1\r\n" + header_lines(63) + "\r\n",
       {"head [GET] [/] [HTTP/1.1] h0=v h1=v h10=v h11=v h12=v h13=v h14=v h15=v h16=v h17=v h18=v h19=v h2=v h20=v "
        "h21=v h22=v h23=v h24=v h25=v h26=v h27=v h28=v h29=v h3=v h30=v h31=v h32=v h33=v h34=v h35=v h36=v h37=v "
        "h38=v h39=v h4=v h40=v h41=v h42=v h43=v h44=v h45=v h46=v h47=v h48=v h49=v h5=v h50=v h51=v h52=v h53=v "
        "h54=v h55=v h56=v h57=v h58=v h59=v h6=v h60=v h61=v h62=v h7=v h8=v h9=v",
        "done"}},
      {"one header line too many", "GET / HTTP/1.1\r\n" + header_lines(64) + "\r\n", {"too large"}},
      {"a body cut short",
       "POST /t HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
       {"head [POST] [/t] [HTTP/1.1] content-length=10", "body failed: early eof"}},
      {"a body over the limit",
       "POST /t HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n",
       {"head [POST] [/t] [HTTP/1.1] content-length=1048577", "body failed: JSON request body too large"}},
      {"an unreadable body length",
       "POST /t HTTP/1.1\r\nContent-Length: 1x\r\n\r\n",
       {"head [POST] [/t] [HTTP/1.1] content-length=1x", "body failed: Invalid content length"}},
      // Bodies the server cannot delimit: one refusal, and nothing after the head is read as a
      // request (each body below holds one).
      {"a chunked body",
       "POST /text HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n18\r\nGET /health HTTP/1.1\r\n\r\n\r\n0\r\n\r\n",
       {"refused 501 Transfer encoding not supported"}},
      {"a transfer encoding beside a length",
       "POST /t HTTP/1.1\r\nContent-Length: 24\r\nTransfer-Encoding: identity\r\n\r\nGET /health HTTP/1.1\r\n\r\n",
       {"refused 501 Transfer encoding not supported"}},
      {"a transfer encoding named in any case with spaces, before a length",
       "POST /t HTTP/1.1\r\n tRaNsFeR-eNcOdInG :  gzip, chunked\r\nContent-Length: 0\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       {"refused 501 Transfer encoding not supported"}},
      {"an empty transfer encoding", "GET / HTTP/1.1\r\nTransfer-Encoding:\r\n\r\n",
       {"refused 501 Transfer encoding not supported"}},
      {"two lengths, the second shorter",
       "POST /t HTTP/1.1\r\nContent-Length: 24\r\nContent-Length: 0\r\n\r\nGET /health HTTP/1.1\r\n\r\n",
       {"refused 400 Conflicting content length"}},
      {"two lengths, the second longer",
       "POST /t HTTP/1.1\r\nContent-Length: 0\r\ncontent-length: 24\r\n\r\nGET /health HTTP/1.1\r\n\r\n",
       {"refused 400 Conflicting content length"}},
      {"two lengths of one number written apart",
       "POST /t HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: +5\r\n\r\nhello",
       {"refused 400 Conflicting content length"}},
      {"a length given twice alike is one length",
       "POST /t HTTP/1.1\r\nContent-Length: 5\r\ncontent-length:  5 \r\n\r\nhelloGET / HTTP/1.1\r\n\r\n",
       {"head [POST] [/t] [HTTP/1.1] content-length=5", "body hello", "head [GET] [/] [HTTP/1.1]", "done"}},
  };
  return cases;
}

TEST(RequestHeadReader, ReadsTheSameWhereverTheInputIsSplit) {
  for (const auto& row : reader_cases()) {
    SCOPED_TRACE(row.name);
    // The bound is inclusive: split 0 starts with nothing available, split == size with
    // everything. The first row has 33 bytes and so is read 34 times; the empty input is read
    // once.
    for (std::size_t split = 0; split <= row.input.size(); ++split) {
      SCOPED_TRACE("split at " + std::to_string(split));
      Transcript transcript = read_split(row.input, split, std::numeric_limits<std::size_t>::max());
      ASSERT_EQ(transcript.lines, row.expected);
      // A refused or oversized head may end the reading before the input does, so the count is
      // bounded by the size instead of being equal to it.
      ASSERT_LE(transcript.consumed, row.input.size());
    }
    // Nothing is available at first and each read gives one byte, so every line end and every body
    // arrives in pieces.
    Transcript bytewise = read_split(row.input, 0, 1);
    EXPECT_EQ(bytewise.lines, row.expected) << "one byte per read";
  }
}

TEST(RequestHeadReader, AFailingReadEndsTheConnectionOrTheBodyWithTheStreamsText) {
  // The expected text is taken from the error code itself, so the test does not depend on the
  // library's wording.
  const std::string failure_text = boost::system::error_code(beast_test::error::test_failure).message();
  for (const auto& row : reader_cases()) {
    SCOPED_TRACE(row.name);
    // Reads of 7 bytes, so that most requests take several reads and fail inside a line.
    bool succeeded = false;
    // The loop normally ends by success, once the failing read lies beyond those the row needs.
    // The longest input has 520 bytes, about 75 reads of 7, so 1000 only stops a row that would
    // never match.
    for (std::size_t fail_at = 0; !succeeded && fail_at < 1000; ++fail_at) {
      SCOPED_TRACE("failing read " + std::to_string(fail_at));
      Transcript transcript = read_failing(row.input, fail_at, 7);
      ASSERT_LE(transcript.consumed, row.input.size());
      // A failure inside a head gives "done", just as an end of stream does. Rows that expect
      // "done" alone therefore match at fail_at 0, and others match as soon as only the closing
      // read fails.
      if (transcript.lines == row.expected) {
        succeeded = true;
        continue;
      }
      // What was read before the failure stands; the failure ends the head reading silently and
      // a body with the stream's own text.
      ASSERT_FALSE(transcript.lines.empty());
      // The last line belongs to the failure, and the lines before it must be a prefix of the
      // expected ones. Taking end() - 1 needs a transcript with at least one line, which the
      // assertion above ensures.
      const std::vector<std::string> before(transcript.lines.begin(), transcript.lines.end() - 1);
      // std::equal below is given no end for the expected lines, so this size check must come
      // first to keep it inside them.
      ASSERT_LE(before.size(), row.expected.size());
      EXPECT_TRUE(std::equal(before.begin(), before.end(), row.expected.begin()));
      const std::string& last = transcript.lines.back();
      EXPECT_TRUE(last == "done" || last == "body failed: " + failure_text) << last;
    }
    // Tells a row that matched from one that ran into the limit of 1000.
    EXPECT_TRUE(succeeded);
  }
}

TEST(RequestContentLength, ParsesUnsignedDecimalsWithoutEverWrapping) {
  struct Row {
    const char* value;
    std::optional<std::uint64_t> expected;
  };
  // The largest 64-bit value passes and the next one is refused instead of becoming 0. A leading
  // plus is allowed, a minus is refused even before a zero, and a sign without digits is no
  // number.
  const Row rows[] = {
      {"0", 0},
      {"+12", 12},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-0", std::nullopt},
      {"12a", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    RequestHeaders headers{{"content-length", row.value}};
    auto length = request_content_length(headers);
    // This tests whether the row has a value, not the value itself, so the row "0" takes the
    // accepting branch.
    if (row.expected) {
      ASSERT_TRUE(length.has_value());
      EXPECT_EQ(*length, *row.expected);
    } else {
      ASSERT_FALSE(length.has_value());
      EXPECT_EQ(length.error().text, "Invalid content length");
    }
  }
  // A header that is absent has its own error text, unlike one that is present but empty, which
  // counts as invalid in the table above.
  auto missing = request_content_length(RequestHeaders{});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "Missing content length");
}

}  // namespace
}  // namespace skiff
