#pragma once

// The public root certification authorities the update check trusts, as one PEM bundle
// copied into the program at build time.

#include <string_view>

namespace skiff {

std::string_view built_in_root_certificates();

}  // namespace skiff
