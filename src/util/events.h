#pragma once

// The back end's two doors to its surface: events for the front end (the window forwards them to
// the page, the test peer prints them) and the console, the program's own output lines on
// standard output and standard error. Payloads are JSON texts ("null" when the event carries nothing but its name).

#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace skiff {

inline constexpr const char* kEventChatMessageUpdated = "chat-message-updated";
inline constexpr const char* kEventDevicesChanged = "devices-changed";
inline constexpr const char* kEventChatMessageDeleted = "chat-message-deleted";

// Receives every event the back end pushes: its name and its JSON payload ("null" for none).
// Called from any task thread; an implementation must be thread-safe and must not block long.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view name, std::string_view payload_json) = 0;
};

// Drops every event (a surface that listens to none).
class NullEventSink final : public EventSink {
 public:
  void emit(std::string_view, std::string_view) override {}
};

// The one door for the program's own output lines: progress lines go to standard output, failure
// lines to standard error, one whole line each; lines of concurrent tasks never mix.
class Console {
 public:
  virtual ~Console() = default;
  virtual void out(std::string_view line) {
    std::lock_guard lock(mutex_);
    std::cout << line << '\n' << std::flush;
  }
  virtual void err(std::string_view line) {
    std::lock_guard lock(mutex_);
    std::cerr << line << '\n' << std::flush;
  }

 private:
  std::mutex mutex_;
};

// The console of code that is handed none (a task's escaped exception).
inline Console& standard_console() {
  static Console console;
  return console;
}

}  // namespace skiff
