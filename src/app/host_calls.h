#pragma once

// The window's own facilities for the page, called as "host:<name>": file, folder and save
// pickers (native choosers, so portals work), opening an https link in the default browser,
// and the window requests of the page's layout. Reads of sizes and positions are physical
// pixels; set_size and set_min_size take logical pixels, set_position physical ones. Where the
// display cannot tell a window's position (Wayland) those reads fail.

#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/page_view.h"
#include "commands/dispatcher.h"
#include "util/events.h"

namespace skiff::app {

inline constexpr std::string_view kHostCallPrefix = "host:";

// Serves one "host:" call (`call` without the prefix) for `window`; replies on the GTK thread.
void serve_host_call(GtkWindow* window, const std::string& call, const std::string& args_json, BridgeReply reply);

// Where a page call goes: "host:" calls to the window's facilities, every other name to the
// command dispatcher (which refuses unknown names with "Command {name} not found"), with the tag
// of the answer the page holds when it keeps the answers of that call.
void route_page_call(GtkWindow* window, Dispatcher& dispatcher, const std::string& call, const std::string& args_json,
                     const std::optional<std::string>& known_answer, BridgeReply reply);

// Back-end events, from any thread, to the page on the GTK thread. `page` is asked on the GTK
// thread each time; null drops the event.
//
// Events go to the page in runs, at most one run a frame (`kEventRunGap`): an event after a quiet
// spell goes at once, those that come within a frame of the last run go together in the next,
// in their order. A burst then costs the page one script run and one drawing per frame, each
// for all that came in it, instead of one per event: a page that cannot draw every event as it
// comes no longer falls behind a queue of single events that it works off long after.
class PageEventSink final : public EventSink {
 public:
  static constexpr std::chrono::milliseconds kEventRunGap{16};

  explicit PageEventSink(std::function<PageView*()> page);
  void emit(std::string_view name, std::string_view payload_json) override;

 private:
  struct Queue;
  static void flush(const std::shared_ptr<Queue>& queue);
  std::shared_ptr<Queue> queue_;
};

// The failure text for a link the page may not open; none when it is an https URL.
std::optional<std::string> refuse_link(const std::string& url);

}  // namespace skiff::app
