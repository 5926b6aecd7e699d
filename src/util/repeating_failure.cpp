#include "util/repeating_failure.h"

namespace skiff {

void FoldingConsole::err_repeating(std::string_view key, std::string_view line) {
  {
    std::lock_guard lock(mutex_);
    auto [run, first] = runs_.try_emplace(std::string(key), 0);
    ++run->second;
    if (!first) return;
  }
  err(line);
}

void FoldingConsole::cleared(std::string_view key) {
  std::uint64_t count = 0;
  {
    std::lock_guard lock(mutex_);
    auto run = runs_.find(key);
    if (run == runs_.end()) return;
    count = run->second;
    runs_.erase(run);
  }
  err(std::string(key) + ": recovered after " + std::to_string(count) + (count == 1 ? " failure" : " failures"));
}

void err_repeating(Console& console, std::string_view key, std::string_view line) {
  if (auto* folding = dynamic_cast<FoldingConsole*>(&console)) return folding->err_repeating(key, line);
  console.err(line);
}

void repeating_cleared(Console& console, std::string_view key) {
  if (auto* folding = dynamic_cast<FoldingConsole*>(&console)) folding->cleared(key);
}

}  // namespace skiff
