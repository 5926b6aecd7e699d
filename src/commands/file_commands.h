#pragma once

// The desktop file actions: showing a file or folder in the file manager (never opening or
// running the file), and saving a text as a document that replaces its target whole.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commands/command_support.h"
#include "platform/file_manager.h"
#include "util/blocking_pool.h"

namespace skiff::commands {

inline constexpr const char* kFileGone = "文件已被删除或移动，无法打开原始位置";
inline constexpr const char* kInvalidDocumentPath = "Invalid document path";

boost::asio::awaitable<Result<Answer>> open_file_location(std::shared_ptr<BlockingPool> blocking,
                                                          std::string file_path,
                                                          platform::FileManagerOptions options);

boost::asio::awaitable<Result<Answer>> save_text_document(std::shared_ptr<BlockingPool> blocking,
                                                          std::string file_path, std::string text);

// The blocking body of `save_text_document`: a temporary file beside the target
// (".{name}.{uuid}.tmp", created exclusively, links not followed), written, flushed to the disk,
// renamed over the target, then the folder flushed. The temporary file never stays behind.
Status save_text_document_blocking(const std::string& file_path, std::string_view text);

}  // namespace skiff::commands
