/*
 * Counts failures per key in `runs_`: the first of a run goes to `err`, later ones only raise the
 * count, and clearing the key removes its entry and prints that count. The free functions choose
 * this path by the console's dynamic type. The mutex guards the map alone and is released before
 * anything is printed.
 */
#include "util/repeating_failure.h"

#include <vector>

namespace skiff {

void FoldingConsole::err_repeating(std::string_view key, std::string_view line) {
  {
    std::lock_guard lock(mutex_);
    // An existing count is left alone here, so three calls count 1, 2, 3 and print once.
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

void FoldingConsole::cleared_except(std::string_view prefix, const std::set<std::string, std::less<>>& kept) {
  // Keys are copied first because `cleared` locks the same mutex and erases from the map being
  // walked.
  std::vector<std::string> ended;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, count] : runs_) {
      if (key.rfind(prefix, 0) == 0 && kept.count(key) == 0) ended.push_back(key);
    }
  }
  for (const auto& key : ended) cleared(key);
}

void err_repeating(Console& console, std::string_view key, std::string_view line) {
  if (auto* folding = dynamic_cast<FoldingConsole*>(&console)) return folding->err_repeating(key, line);
  console.err(line);
}

void repeating_cleared(Console& console, std::string_view key) {
  if (auto* folding = dynamic_cast<FoldingConsole*>(&console)) folding->cleared(key);
}

void repeating_cleared_except(Console& console, std::string_view prefix, const std::set<std::string, std::less<>>& kept) {
  if (auto* folding = dynamic_cast<FoldingConsole*>(&console)) folding->cleared_except(prefix, kept);
}

}  // namespace skiff
