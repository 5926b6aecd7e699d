/*
 * Reads request heads and bodies from a connection under size limits and deadlines, and writes
 * JSON answers. BufferedReader keeps unread bytes between begin_ and end_; fill() appends to them,
 * and the reading functions consume from the front. read_request_head() collects lines through
 * read_header_line() and checks the body framing as it goes. Bytes that follow the head stay
 * buffered, so the body has to be read through the same reader. The header lookups expect the
 * lower-case names that header_field() produces.
 */
#include "transfer/wire/http_framing.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "util/decimal.h"
#include "util/http_status.h"
#include "util/saturating.h"
#include "util/text.h"

namespace skiff {

namespace asio = boost::asio;

namespace {

bool is_unicode_white_space(char32_t cp) {
  // Goes beyond ASCII: a no-break space (0xA0) separates words too. The zero-width space 0x200B
  // does not, as the range ends at 0x200A.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Decodes one scalar of valid UTF-8 at `at`, advancing it.
char32_t decode_at(std::string_view text, std::size_t& at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  // The lead byte gives the length. For E2 80 A8 that is 3: the lead contributes 2, the next byte
  // makes 0x80 and the last 0x2028, a line separator, and `at` moves on by 3.
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (at + length > text.size()) {  // not valid UTF-8; treat the byte alone
    ++at;
    return lead;
  }
  char32_t cp = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
  for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (byte(at + i) & 0x3F);
  at += length;
  return cp;
}

bool is_blank(std::string_view line) {
  // Lines still carry their line ending here, so "\r\n" counts as blank, and so does a line of
  // spaces alone.
  return trim_unicode_whitespace(line).empty();
}

}  // namespace

// The time-out watchdog: one timer per connection cancels the pending read when the deadline
// passes. Every read bumps the generation, so a late timer never touches a later read.
struct BufferedReader::Watch {
  // Kept in a shared object because a timer handler may run after the reader is gone and still has
  // to compare its number.
  std::uint64_t generation = 0;
  bool timed_out = false;
};

BufferedReader::BufferedReader(std::unique_ptr<Source> source)
    : source_(std::move(source)),
      timer_(source_->executor()),
      watch_(std::make_shared<Watch>()),
      buffer_(kReadBufferBytes) {}

BufferedReader::~BufferedReader() {
  // Bumped before the cancel: a handler already queued sees no error, and the changed number alone
  // keeps it off the destroyed source.
  ++watch_->generation;
  timer_.cancel();
}

void BufferedReader::consume(std::size_t size) {
  // Clamped to what is buffered: with 60 bytes left, consume(100) takes 60 and adds 60 to
  // consumed_.
  size = std::min(size, end_ - begin_);
  begin_ += size;
  consumed_ = saturating_add(consumed_, size);
  // Starting over at 0 gives the next fill() the whole buffer without moving bytes.
  if (begin_ == end_) begin_ = end_ = 0;
}

asio::awaitable<std::optional<BufferedReader::ReadError>> BufferedReader::fill(Clock::time_point deadline) {
  // Moves the unread bytes to the front when the tail is used up. Views from buffered() are
  // invalid after that, so callers fetch them again after each fill().
  if (end_ == buffer_.size() && begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Still full after the move means that no byte was consumed; reading into zero space could not
  // make progress.
  if (end_ == buffer_.size()) co_return ReadError{ReadFailure::kStream, "read buffer full"};
  // A deadline already past fails without touching the source, even if bytes are waiting there.
  if (Clock::now() >= deadline) co_return ReadError{ReadFailure::kTimedOut, {}};

  const std::uint64_t generation = ++watch_->generation;
  watch_->timed_out = false;
  timer_.expires_at(deadline);
  std::shared_ptr<Watch> watch = watch_;
  // The reader outlives every timer wait whose generation is current: its destructor bumps it.
  Source* source = source_.get();
  timer_.async_wait([watch, generation, source](const boost::system::error_code& ec) {
    // Canceling the timer gives an error here, but a handler queued before the cancel has none;
    // the number catches that case.
    if (ec || watch->generation != generation) return;
    watch->timed_out = true;
    source->cancel();
  });
  auto reading = source_->read_some(asio::buffer(buffer_.data() + end_, buffer_.size() - end_));
  auto [ec, read] = co_await std::move(reading);
  const bool timed_out = watch_->timed_out;
  // From here on a late handler for this read does nothing, so it can't cancel the next one.
  ++watch_->generation;
  timer_.cancel();
  end_ += read;
  // Bytes that arrived count first, even beside a time-out or an error; a lasting error shows
  // again at the next fill(). The time-out is tested before `ec`, as the canceled read reports an
  // error of its own.
  if (read > 0) co_return std::nullopt;
  if (timed_out) co_return ReadError{ReadFailure::kTimedOut, {}};
  if (ec == asio::error::eof) co_return ReadError{ReadFailure::kEndOfStream, {}};
  if (ec) co_return ReadError{ReadFailure::kStream, ec.message()};
  co_return std::nullopt;
}

asio::awaitable<std::optional<BufferedReader::ReadError>> BufferedReader::read_exact(char* out, std::size_t size,
                                                                                     Clock::time_point deadline) {
  std::size_t copied = 0;
  // One deadline covers all the fills. A size of 0 returns at once without reading. On failure the
  // bytes copied so far are consumed and can't be read again.
  while (copied < size) {
    if (begin_ == end_) {
      auto failure = co_await fill(deadline);
      if (failure) co_return failure;
      continue;
    }
    std::size_t take = std::min(size - copied, end_ - begin_);
    std::memcpy(out + copied, buffer_.data() + begin_, take);
    copied += take;
    consume(take);
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<BufferedReader::ReadError>> BufferedReader::discard(std::uint64_t size,
                                                                                  Clock::time_point deadline) {
  while (size > 0) {
    if (begin_ == end_) {
      auto failure = co_await fill(deadline);
      if (failure) co_return failure;
      continue;
    }
    // Taking the minimum in 64 bits first makes the cast lossless, as the result is no larger than
    // the buffer.
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, end_ - begin_));
    consume(take);
    size -= take;
  }
  co_return std::nullopt;
}

asio::awaitable<Result<HeadLine>> read_header_line(BufferedReader& reader, std::chrono::milliseconds timeout,
                                                   std::size_t limit) {
  const auto deadline = BufferedReader::Clock::now() + timeout;
  for (;;) {
    std::string_view data = reader.buffered();
    // The limit includes the line feed. With a limit of 8, "GET /a\r\n" just fits, its line feed
    // at index 7; one byte more puts it outside the window and the line is refused.
    std::string_view window = data.substr(0, std::min(data.size(), limit));
    std::size_t lf = window.find('\n');
    if (lf != std::string_view::npos) {
      // Copied before consume(), since the view points into the buffer. The line ending stays on,
      // so that callers can count the bytes as received.
      std::string line(data.substr(0, lf + 1));
      reader.consume(lf + 1);
      if (!is_valid_utf8(line)) co_return fail(kInvalidHeaderEncoding, ErrorKind::kBadRequest);
      co_return HeadLine(std::move(line));
    }
    if (data.size() >= limit) co_return fail(kHeaderLineTooLarge, ErrorKind::kBadRequest);
    auto failure = co_await reader.fill(deadline);
    if (!failure) continue;
    switch (failure->kind) {
      case BufferedReader::ReadFailure::kTimedOut: co_return fail(kTimedOutReadingHeaders, ErrorKind::kTimedOut);
      case BufferedReader::ReadFailure::kEndOfStream:
        // An end between lines is an ordinary close; an end within a line is a bad request.
        if (reader.buffered().empty()) co_return HeadLine(EndOfStream{});
        co_return fail(kHeaderLineTooLarge, ErrorKind::kBadRequest);
      case BufferedReader::ReadFailure::kStream: co_return fail(failure->text);
    }
  }
}

std::vector<std::string> split_request_line(std::string_view line) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  std::size_t piece_start = 0;
  bool in_piece = false;
  while (at < line.size()) {
    // `here` marks where the character starts and `at` where the next one does, so a piece ends
    // before the white space, however many bytes that takes. "GET  /a HTTP/1.1\r\n" gives three
    // parts; runs of white space leave no empty ones.
    std::size_t here = at;
    char32_t cp = decode_at(line, at);
    if (is_unicode_white_space(cp)) {
      if (in_piece) parts.emplace_back(line.substr(piece_start, here - piece_start));
      in_piece = false;
    } else if (!in_piece) {
      in_piece = true;
      piece_start = here;
    }
  }
  if (in_piece) parts.emplace_back(line.substr(piece_start));
  return parts;
}

std::optional<HeaderField> header_field(std::string_view line) {
  // Split at the first colon, so later ones stay in the value: "Host: a:80\r\n" gives "host" and
  // "a:80".
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return HeaderField{to_ascii_lower(trim_unicode_whitespace(line.substr(0, colon))),
                     std::string(trim_unicode_whitespace(line.substr(colon + 1)))};
}

void add_header_line(RequestHeaders& headers, std::string_view line) {
  auto field = header_field(line);
  // A repeated name keeps its last value, and a line without a colon is skipped.
  if (field) headers.insert_or_assign(std::move(field->name), std::move(field->value));
}

namespace {

// Why the head's body cannot be delimited once `field` is added to `headers`, if it cannot.
std::optional<FramingRefused> framing_fault(const RequestHeaders& headers, const HeaderField& field) {
  if (field.name == "transfer-encoding") return FramingRefused{501, kTransferEncodingNotSupported};
  if (field.name == "content-length") {
    auto earlier = headers.find(field.name);
    // Compares text, not numbers: "5" twice passes, but "5" and "05" conflict.
    if (earlier != headers.end() && earlier->second != field.value) {
      return FramingRefused{400, kConflictingContentLength};
    }
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<HeadOutcome> read_request_head(BufferedReader& reader, const TransferServerOptions& options) {
  RequestHead head;
  // Blank lines before the request line are skipped, but they are part of its one wait: a peer
  // that sends nothing else cannot keep the connection by them.
  const auto line_deadline = BufferedReader::Clock::now() + options.request_line_timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(line_deadline - BufferedReader::Clock::now());
    // The time left may be negative and is raised to 0; then a line that is already buffered is
    // still taken, but no further read is made.
    auto line = co_await read_header_line(reader, std::max(left, std::chrono::milliseconds(0)), kMaxHeadLineBytes);
    // Time-outs, broken lines and a closed connection end alike here: the caller is told that the
    // connection is done, without a reason.
    if (!line || std::holds_alternative<EndOfStream>(*line)) co_return ConnectionDone{};
    std::string& text = std::get<std::string>(*line);
    if (is_blank(text)) continue;
    head.request_line = std::move(text);
    break;
  }
  std::uint64_t bytes = 0;
  std::uint64_t lines = 0;
  std::optional<FramingRefused> refused;
  for (;;) {
    auto line = co_await read_header_line(reader, options.header_line_timeout, kMaxHeadLineBytes);
    if (!line || std::holds_alternative<EndOfStream>(*line)) co_return ConnectionDone{};
    const std::string& text = std::get<std::string>(*line);
    // Counts lines as received, including those without a colon and the closing blank line, but
    // not the request line. As each line has a wait of its own, the line cap also bounds how long
    // a slow head can take.
    bytes = saturating_add(bytes, text.size());
    lines = saturating_add(lines, 1);
    if (bytes > kMaxHeadBytes || lines > kMaxHeadLines) co_return HeadTooLarge{};
    if (is_blank(text)) break;
    auto field = header_field(text);
    if (!field) continue;
    // Has to come before the insert, which would overwrite the earlier length and hide the
    // conflict. The first refusal is kept while the rest of the head is read.
    if (!refused) refused = framing_fault(head.headers, *field);
    head.headers.insert_or_assign(std::move(field->name), std::move(field->value));
  }
  if (refused) co_return *refused;
  head.parts = split_request_line(head.request_line);
  co_return head;
}

std::string response_head(unsigned status, std::size_t body_length, bool keep_alive) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
  // A success is answered "OK" whatever its code; an error takes its registered phrase.
  head += status < 400 ? std::string_view("OK") : reason_phrase(status);
  head += "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: ";
  // Has to be the body's size in bytes, as the peer finds the end of the answer by it.
  head += std::to_string(body_length);
  head += "\r\n";
  if (keep_alive) {
    head += "Connection: keep-alive\r\nKeep-Alive: timeout=" + std::to_string(kAdvertisedKeepAliveSeconds) + "\r\n";
  } else {
    head += "Connection: close\r\n";
  }
  head += "\r\n";
  return head;
}

asio::awaitable<void> write_json_response(asio::ip::tcp::socket& socket, unsigned status, std::string body,
                                          bool keep_alive) {
  std::string head = response_head(status, body.size(), keep_alive);
  // Head and body go out in one gathered write. Both strings live in this coroutine's frame, so
  // the buffers stay valid until it ends.
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
  // as_tuple turns a write error into a value, which is dropped: the caller does not learn whether
  // the answer arrived.
  co_await asio::async_write(socket, buffers, asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<Result<std::string>> read_request_body(const RequestHeaders& headers, BufferedReader& reader,
                                                       std::chrono::milliseconds timeout) {
  auto length = request_content_length(headers);
  if (!length) co_return fail(length.error());
  // Checked before the string is allocated, so an announced length can't claim more memory than
  // the limit.
  if (*length > kMaxJsonBodyBytes) co_return fail(kJsonBodyTooLarge, ErrorKind::kBadRequest);
  std::string body(static_cast<std::size_t>(*length), '\0');
  // The deadline is fixed once for the whole body, so a peer can't extend it by sending slowly.
  auto failure = co_await reader.read_exact(body.data(), body.size(), BufferedReader::Clock::now() + timeout);
  if (!failure) co_return body;
  switch (failure->kind) {
    case BufferedReader::ReadFailure::kTimedOut: co_return fail(kTimedOutReadingBody, ErrorKind::kTimedOut);
    case BufferedReader::ReadFailure::kEndOfStream: co_return fail(kEarlyEof, ErrorKind::kIo);
    case BufferedReader::ReadFailure::kStream: break;
  }
  co_return fail(failure->text);
}

Result<std::uint64_t> request_content_length(const RequestHeaders& headers) {
  auto found = headers.find("content-length");
  // A missing length is an error and not a length of 0, so a request without a body still has to
  // say so.
  if (found == headers.end()) return fail(kMissingContentLength, ErrorKind::kBadRequest);
  auto value = parse_decimal<std::uint64_t>(found->second);
  if (!value) return fail(kInvalidContentLength, ErrorKind::kBadRequest);
  return *value;
}

Result<std::string> require_sender_id(const RequestHeaders& headers) {
  auto found = headers.find("x-device-id");
  // A missing and a malformed id give the same failure.
  if (found == headers.end() || !is_valid_transfer_id(found->second, kMaxSenderIdBytes)) {
    return fail(kMissingSenderDeviceId, ErrorKind::kBadRequest);
  }
  return found->second;
}

std::optional<std::string> chunk_index_header(const RequestHeaders& headers) {
  auto found = headers.find("x-chunk-index");
  if (found == headers.end()) return std::nullopt;
  // Passed on as text; whether it is a usable number is not checked here.
  return found->second;
}

Result<std::string> require_chunk_index(const std::optional<std::string>& value) {
  if (!value) return fail(kMissingChunkIndex, ErrorKind::kBadRequest);
  return *value;
}

}  // namespace skiff
