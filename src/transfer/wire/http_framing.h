#pragma once

// The server side of the transfer protocol's HTTP/1.1 framing, written by hand: a buffered
// reader with deadlines, request heads under strict limits, the fixed response head and the
// body reading and sender check that the routes share. Every limit and time-out is a named
// constant; tests may shorten the time-outs through `TransferServerOptions`.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "models/ids.h"
#include "util/result.h"

namespace skiff {

// Framing limits.
inline constexpr std::size_t kReadBufferBytes = 262'144;
inline constexpr std::size_t kMaxHeadLineBytes = 65'536;  // line end included
inline constexpr std::uint64_t kMaxHeadBytes = 262'144;   // header lines and the closing blank line
inline constexpr std::uint64_t kMaxHeadLines = 64;        // header lines and the closing blank line
inline constexpr std::uint64_t kMaxJsonBodyBytes = 1'048'576;
inline constexpr unsigned kAdvertisedKeepAliveSeconds = 60;
inline constexpr std::size_t kMaxSenderIdBytes = 128;
// A body that a route left unread is skipped up to this many bytes to keep the connection;
// a longer one closes it.
inline constexpr std::uint64_t kMaxDrainedBodyBytes = kMaxJsonBodyBytes;

// Framing time-outs.
inline constexpr std::chrono::milliseconds kRequestLineTimeout{60'000};  // also the idle time between requests
inline constexpr std::chrono::milliseconds kHeaderLineTimeout{10'000};
inline constexpr std::chrono::milliseconds kBodyTimeout{12'000};
// After a closing answer the server stops sending and discards input until the peer closes or
// this passes, so that the answer is not lost to a connection reset.
inline constexpr std::chrono::milliseconds kCloseLingerTimeout{2'000};

inline constexpr const char* kListenAllAddresses = "0.0.0.0";
inline constexpr std::size_t kConnectionLimit = 64;
inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// How one transfer server runs. Production uses the defaults; tests bind loopback and shorten
// the time-outs.
struct TransferServerOptions {
  std::string bind_address = kListenAllAddresses;
  std::chrono::milliseconds request_line_timeout = kRequestLineTimeout;
  std::chrono::milliseconds header_line_timeout = kHeaderLineTimeout;
  std::chrono::milliseconds body_timeout = kBodyTimeout;
  std::chrono::milliseconds close_linger_timeout = kCloseLingerTimeout;
};

// Failure texts of the framing.
inline constexpr const char* kTimedOutReadingHeaders = "Timed out while reading HTTP headers";
inline constexpr const char* kHeaderLineTooLarge = "HTTP header line too large";
inline constexpr const char* kInvalidHeaderEncoding = "Invalid HTTP header encoding";
inline constexpr const char* kRequestHeadersTooLarge = "Request headers too large";
inline constexpr const char* kTransferEncodingNotSupported = "Transfer encoding not supported";
inline constexpr const char* kConflictingContentLength = "Conflicting content length";
inline constexpr const char* kMissingContentLength = "Missing content length";
inline constexpr const char* kInvalidContentLength = "Invalid content length";
inline constexpr const char* kJsonBodyTooLarge = "JSON request body too large";
inline constexpr const char* kTimedOutReadingBody = "Timed out while reading JSON request body";
inline constexpr const char* kEarlyEof = "early eof";
inline constexpr const char* kMissingChunkIndex = "Missing chunk index";
inline constexpr const char* kNotFound = "Not found";
inline constexpr const char* kTransferPaused = "Transfer paused";
inline constexpr const char* kTransferCanceled = "Transfer canceled";

// The three failures that a route answers with a status of their own (see `route_answer`).
inline tl::unexpected<Error> not_found() {
  return fail(kNotFound, ErrorKind::kNotFound);
}
inline tl::unexpected<Error> transfer_paused() {
  return fail(kTransferPaused, ErrorKind::kPaused);
}
inline tl::unexpected<Error> transfer_canceled() {
  return fail(kTransferCanceled, ErrorKind::kCanceled);
}

// Lower-case trimmed header names to trimmed values; a later line replaces an earlier one.
using RequestHeaders = std::unordered_map<std::string, std::string>;

// Reads one connection's bytes through a 256 KiB buffer, each read under a deadline. Bytes that
// arrive early for the next request stay in the buffer. Used by one task at a time, on the
// connection's strand. It reads any Asio read stream: the server hands it the TCP socket,
// tests an in-memory stream.
class BufferedReader {
 public:
  using Clock = std::chrono::steady_clock;

  // What the reader needs of a stream: one read of some bytes, and a way to end a pending read
  // when its deadline passes.
  class Source {
   public:
    virtual ~Source() = default;
    virtual boost::asio::any_io_executor executor() = 0;
    virtual boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(
        boost::asio::mutable_buffer into) = 0;
    virtual void cancel() = 0;
  };

  // The stream must outlive the reader.
  template <class Stream>
  requires(!std::is_same_v<std::remove_cvref_t<Stream>, BufferedReader>) explicit BufferedReader(Stream& stream)
      : BufferedReader(std::make_unique<StreamSource<Stream>>(stream)) {}
  ~BufferedReader();
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  enum class ReadFailure { kTimedOut, kEndOfStream, kStream };
  struct ReadError {
    ReadFailure kind;
    std::string text;  // the stream's own text for kStream
  };

  // Reads at least one more byte into the buffer.
  boost::asio::awaitable<std::optional<ReadError>> fill(Clock::time_point deadline);
  // Copies exactly `size` bytes to `out`.
  boost::asio::awaitable<std::optional<ReadError>> read_exact(char* out, std::size_t size, Clock::time_point deadline);
  // Consumes and drops exactly `size` bytes.
  boost::asio::awaitable<std::optional<ReadError>> discard(std::uint64_t size, Clock::time_point deadline);

  std::string_view buffered() const { return {buffer_.data() + begin_, end_ - begin_}; }
  void consume(std::size_t size);
  // Bytes handed out since the connection opened.
  std::uint64_t consumed() const { return consumed_; }

 private:
  // A stream with a `cancel(error_code&)` (a socket) has its pending read canceled at the
  // deadline; any other stream is closed.
  template <class Stream>
  class StreamSource final : public Source {
   public:
    explicit StreamSource(Stream& stream) : stream_(stream) {}
    boost::asio::any_io_executor executor() override { return stream_.get_executor(); }
    boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(
        boost::asio::mutable_buffer into) override {
      co_return co_await stream_.async_read_some(into, boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    void cancel() override {
      boost::system::error_code ignored;
      if constexpr (requires { stream_.cancel(ignored); }) {
        stream_.cancel(ignored);
      } else {
        stream_.close();
      }
    }

   private:
    Stream& stream_;
  };

  explicit BufferedReader(std::unique_ptr<Source> source);

  struct Watch;
  std::unique_ptr<Source> source_;
  boost::asio::steady_timer timer_;
  std::shared_ptr<Watch> watch_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t consumed_ = 0;
};

// One head line, up to and including its LF, or end of stream before any byte.
struct EndOfStream {};
using HeadLine = std::variant<std::string, EndOfStream>;
boost::asio::awaitable<Result<HeadLine>> read_header_line(BufferedReader& reader, std::chrono::milliseconds timeout,
                                                          std::size_t limit);

struct RequestHead {
  std::string request_line;
  std::vector<std::string> parts;  // the request line split at runs of white space
  RequestHeaders headers;
};

// A head, the silent end of the connection (end of stream or a failed head line), a head whose
// header lines exceed the byte or line limit, or a head that does not say where its body ends.
struct HeadTooLarge {};
struct ConnectionDone {};
// The server delimits bodies by one Content-Length alone. A head with a Transfer-Encoding line
// (501), or with Content-Length lines whose values differ (400), is refused as a whole: where
// its body ends is unknown, so nothing of the request is served and the connection is closed
// after the answer, before any of its bytes could be taken for the next request. Repeated
// Content-Length lines with the same value are one length.
struct FramingRefused {
  unsigned status = 0;
  const char* text = nullptr;
};
using HeadOutcome = std::variant<RequestHead, HeadTooLarge, FramingRefused, ConnectionDone>;
// Blank lines before the request line are skipped, each starting a new request-line wait. The
// whole head is read before a framing refusal is answered.
boost::asio::awaitable<HeadOutcome> read_request_head(BufferedReader& reader, const TransferServerOptions& options);

// Splits at runs of Unicode white space, dropping empty pieces.
std::vector<std::string> split_request_line(std::string_view line);
// One header line ("Name: value") as its key and value; none for a line without ':'.
struct HeaderField {
  std::string name;
  std::string value;
};
std::optional<HeaderField> header_field(std::string_view line);
// Adds one header line to the map; a line without ':' is ignored.
void add_header_line(RequestHeaders& headers, std::string_view line);

// The response head, byte for byte.
std::string response_head(unsigned status, std::size_t body_length, bool keep_alive);
// Writes head and body; a failure of either is ignored (the next read ends the connection).
boost::asio::awaitable<void> write_json_response(boost::asio::ip::tcp::socket& socket, unsigned status,
                                                 std::string body, bool keep_alive);

// Exactly the announced body, at most 1 MiB, within the body time-out.
boost::asio::awaitable<Result<std::string>> read_request_body(const RequestHeaders& headers, BufferedReader& reader,
                                                              std::chrono::milliseconds timeout);

// "content-length" as an unsigned 64-bit decimal with an optional leading '+'; never wraps.
Result<std::uint64_t> request_content_length(const RequestHeaders& headers);

Result<std::string> require_sender_id(const RequestHeaders& headers);
std::optional<std::string> chunk_index_header(const RequestHeaders& headers);
Result<std::string> require_chunk_index(const std::optional<std::string>& value);

}  // namespace skiff
