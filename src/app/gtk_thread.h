#pragma once

// The one door onto the GTK thread: work from runtime threads (command replies, back-end
// events, the wake listener) is posted here and runs on the default main context.

#include <functional>

namespace skiff::app {

void post_to_gtk(std::function<void()> work);

}  // namespace skiff::app
