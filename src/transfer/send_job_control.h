#pragma once

// Stand-in for the engine's JobControl until the transfer manager lands; removed then.

#include <atomic>

namespace skiff {

struct JobControl {
  std::atomic<bool> paused{false};
  std::atomic<bool> canceled{false};
  std::atomic<bool> resume_pending{false};
};

}  // namespace skiff
