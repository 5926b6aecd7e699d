#pragma once

// Paths as the page holds them. The page and the peer protocol carry text, so a file name whose
// bytes are not UTF-8 reaches the page in its shown form, U+FFFD in place of each bad
// sequence (`utf8_lossy`). A command that is handed such a text finds the real file again
// here: component by component, among the entries of each folder whose shown form is that
// component. Only a single match counts; two names that look alike are not guessed between.

#include <string>

namespace skiff::platform {

// The path on disk that `text` stands for. A text that exists as written (links not followed)
// or holds no U+FFFD is answered unchanged; so is one that cannot be matched (the caller then
// finds it missing as before). With `last_may_be_new`, a final component that matches nothing
// is kept as written under its resolved folder: a file that is about to be created.
std::string path_from_shown_text(const std::string& text, bool last_may_be_new = false);

}  // namespace skiff::platform
