#pragma once

// A way for benchmarks and end-to-end checks to read what the page shows, off unless asked for.
//
// When the environment names a socket path in SKIFFDROP_PAGE_PROBE, the window program listens
// on a Unix stream socket there (created by this process, readable only by its user; an existing
// file is never replaced). Each line a client writes is the body of an async JavaScript function
// run in the page; the answer is one line of JSON, {"ok":true,"value":V} with the function's
// result as JSON, or {"ok":false,"error":TEXT}. Lines are answered in order per connection.
// Without the variable nothing listens and nothing changes.

#include <webkit2/webkit2.h>

#include <string>

namespace skiff::app {

inline constexpr const char* kPageProbeVariable = "SKIFFDROP_PAGE_PROBE";

struct ProbeStart {
  bool ok = true;
  // Where it listens or why it does not; empty when the variable is not set.
  std::string line;
};

// Starts the probe for `view` when the variable is set. Runs on the GTK thread.
ProbeStart start_page_probe(WebKitWebView* view);

}  // namespace skiff::app
