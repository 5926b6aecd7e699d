#pragma once

// A failure that may repeat many times a second (a link that is down) is printed when it
// starts; while it goes on it is only counted, and when it clears one line gives the count.
// A run is named by its key (what failed, with the target). The folding lives in a console
// of its own, `FoldingConsole`, that the program hands to the loops that repeat; on any other
// console every failure is printed.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "util/events.h"

namespace skiff {

class FoldingConsole final : public Console {
 public:
  explicit FoldingConsole(std::shared_ptr<Console> inner) : inner_(std::move(inner)) {}
  void out(std::string_view line) override { inner_->out(line); }
  void err(std::string_view line) override { inner_->err(line); }

  void err_repeating(std::string_view key, std::string_view line);
  void cleared(std::string_view key);
  void cleared_except(std::string_view prefix, const std::set<std::string, std::less<>>& kept);

 private:
  std::shared_ptr<Console> inner_;
  std::mutex mutex_;
  std::map<std::string, std::uint64_t, std::less<>> runs_;
};

// `line` when `key` is not failing yet on a folding console (always on any other one).
void err_repeating(Console& console, std::string_view key, std::string_view line);

// Ends the run of `key`: "{key}: recovered after N failures". Nothing when it was not failing.
void repeating_cleared(Console& console, std::string_view key);

// Ends every run whose key starts with `prefix` and is not in `kept`: targets that are no longer
// tried stop failing too.
void repeating_cleared_except(Console& console, std::string_view prefix, const std::set<std::string, std::less<>>& kept);

}  // namespace skiff
