#pragma once

// How the back end tells the front end that something changed. The window program forwards
// events to the page; the test peer prints them. Payloads are JSON texts ("null" when the event
// carries nothing but its name).

#include <string>
#include <string_view>

namespace skiff {

// Called from any task thread: implementations must be thread-safe and must not block long.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view name, std::string_view payload_json) = 0;
};

}  // namespace skiff
