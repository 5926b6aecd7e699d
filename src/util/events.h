#pragma once

// The back end's two doors to its surface: events for the front end (the window forwards them to
// the page, the test peer prints them) and the console, the program's own output lines on
// standard output and standard error. Payloads are JSON texts ("null" when the event carries nothing but its name).

#include <memory>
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

enum class LineStream { kOut, kErr };

// Writes `line` and a line break to standard output or standard error, flushed, as one whole
// line. Every line the process prints goes through here, under one lock for both streams, so
// lines of concurrent threads never cut into each other, whichever console or stream they take
// and also when both streams go to one file. A line break inside `line` is written as "\n" (or
// "\r"), so that the line stays one.
void write_whole_line(LineStream stream, std::string_view line);

// The one door for the program's own output lines: progress lines go to standard output, failure
// lines to standard error, one whole line each (`write_whole_line`).
class Console {
 public:
  virtual ~Console() = default;
  virtual void out(std::string_view line) { write_whole_line(LineStream::kOut, line); }
  virtual void err(std::string_view line) { write_whole_line(LineStream::kErr, line); }
};

// The console of code that is handed none (a task's escaped exception).
inline Console& standard_console() {
  static Console console;
  return console;
}

}  // namespace skiff
