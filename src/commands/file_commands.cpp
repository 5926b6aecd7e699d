/*
 * Saves a text document so that a failed save leaves the earlier file in place, and shows a path
 * in the file manager. The text goes to a temporary file beside the target, is synced and closed,
 * and only then renamed over it. Both operations make blocking system calls, so their coroutines
 * hand them to the blocking pool and await the status. The row functions at the end adapt them to
 * the command table.
 */
#include "commands/file_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "commands/command_rows.h"
#include "platform/shown_paths.h"
#include "platform/system_error.h"
#include "util/text.h"

namespace skiff::commands {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Owns one file descriptor and closes it at most once. A negative number stands for a failed open
// and is never closed.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { close(); }
  int get() const { return fd_; }
  // The close's own failure counts: a write the disk refused may only show here.
  int close() {
    if (fd_ < 0) return 0;
    const int result = ::close(fd_);
    // Cleared even when the close failed, so the destructor cannot close a number that may by then
    // belong to another open file.
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// 0 or the errno of the first failure.
int write_all_and_sync(int fd, std::string_view text) {
  // A write may take only part of the text: of 10 bytes with 4 written, the loop goes on with the
  // remaining 6. Empty text skips the loop and is only synced.
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return ::fsync(fd) == 0 ? 0 : errno;
}

// Syncing the folder makes the rename itself last through a crash. It is best effort: the document
// is already in place, so a failure here is not reported.
void sync_folder(const fs::path& folder) {
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
}

// Refuses paths that name a folder: "notes/" has an empty last part, and "notes/.." ends in a dot
// name.
bool has_file_name(const fs::path& path) {
  const fs::path name = path.filename();
  return !name.empty() && name != "." && name != "..";
}

}  // namespace

Status save_text_document_blocking(const std::string& file_path, std::string_view text) {
  if (trim_unicode_whitespace(file_path).empty() || !has_file_name(fs::path(file_path))) {
    return fail(kInvalidDocumentPath);
  }
  // The save dialog's folder may have a name that is not UTF-8: it comes in its shown form.
  const fs::path target(platform::path_from_shown_text(file_path, true));
  fs::path folder = target.parent_path();
  // A bare name such as "a.txt" has no parent path, and an empty one could be neither created nor
  // opened.
  if (folder.empty()) folder = ".";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("Failed to prepare document directory: " + platform::system_error_text(ec));

  // Kept in the target's own folder because a rename cannot cross file systems; the fresh
  // identifier keeps parallel saves apart.
  const fs::path temporary = folder / ("." + target.filename().string() + "." + new_uuid_v4() + ".tmp");
  // Takes the error as a value, read before `unlink` can overwrite `errno`.
  auto failed = [&temporary](int error) -> Status {
    (void)::unlink(temporary.c_str());
    return fail("Failed to save text document: " + platform::system_error_text(error));
  };
  Descriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  // Returns without `failed`: this call created nothing, and on a name clash the file there
  // belongs to someone else.
  if (file.get() < 0) return fail("Failed to save text document: " + platform::last_system_error_text());
  if (int error = write_all_and_sync(file.get(), text); error != 0) return failed(error);
  // Closed explicitly before the rename, so that an error reported this late still stops the
  // replacement.
  if (int error = file.close(); error != 0) return failed(error);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return failed(errno);
  sync_folder(folder);
  return {};
}

asio::awaitable<Result<Answer>> open_file_location(std::shared_ptr<BlockingPool> blocking, std::string file_path,
                                                   platform::FileManagerOptions options) {
  auto show = [file_path, options]() -> Status {
    struct stat info {};
    const std::string path = platform::path_from_shown_text(file_path);
    // `stat` follows symbolic links, so a link to a folder is shown as a folder and a dangling
    // link counts as gone.
    if (path.empty() || ::stat(path.c_str(), &info) != 0) return fail(kFileGone);
    return platform::show_in_file_manager(path, S_ISDIR(info.st_mode), options);
  };
  Status shown = co_await blocking->run(std::move(show));
  if (!shown) co_return fail(shown.error().text);
  co_return Answer(kNullAnswer);
}

asio::awaitable<Result<Answer>> save_text_document(std::shared_ptr<BlockingPool> blocking, std::string file_path,
                                                   std::string text) {
  // The closure holds its own copies of path and text, since it runs on another thread.
  auto save = [file_path, text] { return save_text_document_blocking(file_path, text); };
  Status saved = co_await blocking->run(std::move(save));
  if (!saved) co_return fail(saved.error().text);
  co_return Answer(kNullAnswer);
}

}  // namespace skiff::commands

namespace skiff {

namespace {

boost::asio::awaitable<CommandAnswer> open_file_location_row(CommandCall& call) {
  platform::FileManagerOptions options;
  auto task = commands::open_file_location(call.blocking, call.text(0), options);
  co_return co_await std::move(task);
}
boost::asio::awaitable<CommandAnswer> save_text_document_row(CommandCall& call) {
  auto task = commands::save_text_document(call.blocking, call.text(0), call.text(1));
  co_return co_await std::move(task);
}

}  // namespace

// Neither command needs the shared state, so both work before it is registered. The argument order
// here must match the indexes the row functions pass to `call.text`.
std::vector<CommandRow> file_command_rows() {
  return {
      {"open_file_location", false, {{"filePath", ArgKind::kText}}, open_file_location_row},
      {"save_text_document", false, {{"filePath", ArgKind::kText}, {"text", ArgKind::kText}}, save_text_document_row},
  };
}

}  // namespace skiff
