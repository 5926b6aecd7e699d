#pragma once

// The standard reason phrases of HTTP status codes, shared by every client that turns a
// status into a failure text ("404 Not Found").

#include <string>
#include <string_view>

namespace skiff {

// The registered reason phrase of `code`, or "<unknown status code>" for a code without one.
std::string_view reason_phrase(unsigned code);

// The three-digit code, a space and its reason phrase: "503 Service Unavailable".
std::string status_line_text(unsigned code);

}  // namespace skiff
