#pragma once

// A test peer that ThreadSanitizer ended fails the test that ran it, even when the test takes
// no other look at how the peer ended: the tsan preset's TSAN_OPTIONS end a program at its first
// report, with this exit code (the report is on the peer's standard error, the test's own).

#include <string_view>

namespace skiff::test {

inline constexpr int kThreadSanitizerExitCode = 66;

// `wait_status` as waitpid gives it for the peer `program`.
void expect_no_sanitizer_report(int wait_status, std::string_view program);

}  // namespace skiff::test
