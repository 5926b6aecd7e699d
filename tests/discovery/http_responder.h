#pragma once

// A tiny HTTP responder on 127.0.0.1 for the health client: it reads each request head, writes
// a scripted answer in several writes and then closes the connection or holds it open until stopped.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace skiff::testing_support {

class HttpResponder {
 public:
  struct Script {
    std::vector<std::string> writes;  // one after another, a short pause between them
    bool hold_open = false;           // after the writes, keep the connection until stopped
  };

  explicit HttpResponder(Script script)
      : script_(std::move(script)),
        acceptor_(context_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpResponder() { stop(); }

  void stop() {
    if (stopping_.exchange(true)) return;
    {
      std::lock_guard lock(mutex_);
      released_.notify_all();
    }
    // Wake the blocking accept with a connection of our own.
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket waker(context_);
    waker.connect(acceptor_.local_endpoint(), ec);
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stopping_) {
      boost::asio::ip::tcp::socket socket(context_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      boost::asio::streambuf head;
      boost::asio::read_until(socket, head, "\r\n\r\n", ec);
      {
        std::lock_guard lock(mutex_);
        requests_.emplace_back(boost::asio::buffers_begin(head.data()), boost::asio::buffers_end(head.data()));
      }
      for (const auto& text : script_.writes) {
        boost::asio::write(socket, boost::asio::buffer(text), ec);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (script_.hold_open) {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [this] { return stopping_.load(); });
      }
    }
  }

  Script script_;
  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace skiff::testing_support
