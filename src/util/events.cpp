/*
 * Prints one line at a time: the text is escaped and completed in a local buffer first, so the
 * lock is held only for the write and the flush.
 */
#include "util/events.h"

#include <iostream>
#include <mutex>

namespace skiff {

void write_whole_line(LineStream stream, std::string_view line) {
  static std::mutex lock;
  std::string whole;
  whole.reserve(line.size() + 1);
  for (char c : line) {
    if (c == '\n') {
      whole += "\\n";
    } else if (c == '\r') {
      whole += "\\r";
    } else {
      whole += c;
    }
  }
  whole += '\n';
  std::ostream& out = stream == LineStream::kOut ? std::cout : std::cerr;
  std::lock_guard held(lock);
  out.write(whole.data(), static_cast<std::streamsize>(whole.size()));
  out.flush();
}

}  // namespace skiff
