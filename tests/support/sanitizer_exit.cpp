/*
 * Adds a test failure when a child exited with the ThreadSanitizer code; signals and other exit
 * codes are ignored here.
 */
#include "support/sanitizer_exit.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

namespace skiff::test {

void expect_no_sanitizer_report(int wait_status, std::string_view program) {
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == kThreadSanitizerExitCode) {
    ADD_FAILURE() << program << " ended with a ThreadSanitizer report (on standard error above)";
  }
}

}  // namespace skiff::test
