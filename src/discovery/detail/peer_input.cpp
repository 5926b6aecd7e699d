#include "discovery/detail/peer_input.h"

#include <cstdio>

#include "platform/system_error.h"

namespace skiff::detail {

std::string system_text(const boost::system::error_code& error) {
  if (error.category() == boost::system::system_category()) return platform::system_error_text(error.value());
  return error.message();
}

namespace {
void print_line(std::FILE* stream, std::string_view line) {
  // One locked stdio call per line keeps lines of different threads apart.
  std::fprintf(stream, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stream);
}
}  // namespace

void print_out(std::string_view line) {
  print_line(stdout, line);
}
void print_err(std::string_view line) {
  print_line(stderr, line);
}

}  // namespace skiff::detail
