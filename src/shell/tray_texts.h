#pragma once

// The tray's texts in the two languages of the program. Chinese only for the language value
// "zh" exactly; anything else ("en", "", "zh-CN") is English.

#include <string_view>

namespace skiff::shell {

struct TrayTexts {
  std::string_view show;
  std::string_view quit;
  std::string_view tooltip;
};

inline constexpr std::string_view kTrayShowId = "show";
inline constexpr std::string_view kTrayQuitId = "quit";

constexpr TrayTexts tray_texts(std::string_view language) {
  if (language == "zh") return {"显示窗口", "退出", "Skiffdrop - 后台保持连接"};
  return {"Show window", "Quit", "Skiffdrop - Local transfer is running"};
}

}  // namespace skiff::shell
