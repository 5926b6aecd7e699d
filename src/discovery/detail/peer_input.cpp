#include "discovery/detail/peer_input.h"

#include <cstdio>

#include "platform/system_error.h"

namespace skiff::detail {

bool is_valid_peer_device_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxPeerIdBytes) return false;
  for (unsigned char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string cut_peer_name(std::string_view name) {
  std::size_t pos = 0;
  std::size_t chars = 0;
  while (pos < name.size() && chars < kMaxPeerNameChars) {
    auto lead = static_cast<unsigned char>(name[pos]);
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    if (pos + len > name.size()) len = 1;
    for (std::size_t i = 1; i < len; ++i) {
      if ((static_cast<unsigned char>(name[pos + i]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    }
    pos += len;
    ++chars;
  }
  return std::string(name.substr(0, pos));
}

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
