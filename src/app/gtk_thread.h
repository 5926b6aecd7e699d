#pragma once

// The one door onto the GTK thread: work from runtime threads (command replies, back-end
// events, the wake listener) is posted here and runs on the default main context.

#include <chrono>
#include <functional>

namespace skiff::app {

void post_to_gtk(std::function<void()> work);
// The same, run once `delay` has passed.
void post_to_gtk_after(std::chrono::milliseconds delay, std::function<void()> work);

}  // namespace skiff::app
