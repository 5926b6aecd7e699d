#include "transfer/send/file_facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <system_error>

#include <openssl/evp.h>

#include "platform/folders.h"
#include "platform/mapped_file.h"
#include "platform/system_error.h"
#include "util/text.h"

namespace skiff {

namespace fs = std::filesystem;

namespace detail {

// The modification time in nanoseconds needs more than 64 bits for the full range of time_t.
__extension__ typedef unsigned __int128 Uint128;

// Reads of a file hashed through a buffer: small enough for the buffer to stay in the cache
// between the copy and the hash.
constexpr std::size_t kChecksumPiece = 256 * 1024;

struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

Digest new_sha256() {
  Digest digest(EVP_MD_CTX_new());
  if (digest && EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) digest.reset();
  return digest;
}

std::string finish_hex(EVP_MD_CTX* digest) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(digest, out.data(), &size);
  return to_hex(out.data(), size);
}

void append_le(std::string& bytes, Uint128 value, int width) {
  for (int i = 0; i < width; ++i) {
    bytes.push_back(static_cast<char>(static_cast<unsigned char>(value & 0xFF)));
    value >>= 8;
  }
}

struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Lower-cases what can matter for the extension table: ASCII letters, and the Kelvin sign,
// whose Unicode lower case is the ASCII "k".
std::string lower_extension(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out.push_back('k');
      i += 2;
      continue;
    }
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  }
  return out;
}

fs::path canonical_or_lexical(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(path, ec);
  if (!ec) return canonical;
  fs::path absolute = fs::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal();
}

// The non-empty components: a trailing separator adds none.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const auto& part : path) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// Files of this size and more are hashed from mapped windows: the hash reads the page cache
// where it stands while a thread of their own maps the next window (filling in its page table,
// and reading it from disk where it is not cached) and unmaps the last. The hash then runs at
// the speed of SHA-256 itself instead of that plus a copy. Two windows are mapped at once, so
// the memory held stays flat whatever the file's size.
constexpr std::uint64_t kMappedHashWindow = kChecksumWindowBytes;
constexpr std::uint64_t kMappedHashFrom = kChecksumMappedFrom;
constexpr std::uint64_t kWindowsMappedAhead = 2;

inline constexpr const char* kFileChangedWhileHashed = "File became shorter or unreadable while it was hashed: ";

// Maps the windows of the first `size` bytes of `fd`, in order, on a thread of its own, at most
// `kWindowsMappedAhead` at once; windows given back are unmapped by the same thread.
class WindowMapper {
 public:
  struct Window {
    const unsigned char* data = nullptr;  // none when it could not be mapped (nor any later one)
    std::size_t length = 0;
  };

  WindowMapper(int fd, std::uint64_t size)
      : fd_(fd), size_(size), count_((size + kMappedHashWindow - 1) / kMappedHashWindow), windows_(kWindowsMappedAhead) {}
  WindowMapper(const WindowMapper&) = delete;
  WindowMapper& operator=(const WindowMapper&) = delete;
  ~WindowMapper() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (std::uint64_t index = unmapped_; index < mapped_; ++index) unmap(index);
  }

  // False when no thread could be started.
  bool start() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  std::uint64_t count() const { return count_; }

  // Window `index` (the next after the last one given back), once it is mapped.
  Window wait_for(std::uint64_t index) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return mapped_ > index || failed_; });
    if (mapped_ <= index) return {};
    return windows_[index % kWindowsMappedAhead];
  }

  // The hash is done with window `index` and every one before it.
  void give_back(std::uint64_t index) {
    {
      std::lock_guard lock(mutex_);
      released_ = index + 1;
    }
    changed_.notify_all();
  }

 private:
  std::size_t length_of(std::uint64_t index) const {
    return static_cast<std::size_t>(std::min(kMappedHashWindow, size_ - index * kMappedHashWindow));
  }

  void unmap(std::uint64_t index) {
    platform::unmap_file_range(windows_[index % kWindowsMappedAhead].data, windows_[index % kWindowsMappedAhead].length);
    windows_[index % kWindowsMappedAhead] = {};
  }

  void run() {
    for (std::uint64_t index = 0; index < count_; ++index) {
      std::uint64_t released = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || index - released_ < kWindowsMappedAhead; });
        if (stopping_) return;
        released = released_;
      }
      for (; unmapped_ < released; ++unmapped_) unmap(unmapped_);
      // The window after this one is read from disk meanwhile, should it not be cached.
      if (index + 1 < count_) {
        ::posix_fadvise(fd_, static_cast<off_t>((index + 1) * kMappedHashWindow), static_cast<off_t>(length_of(index + 1)),
                        POSIX_FADV_WILLNEED);
      }
      const std::size_t length = length_of(index);
      const unsigned char* data = platform::map_file_range(fd_, index * kMappedHashWindow, length);
      {
        std::lock_guard lock(mutex_);
        if (data == nullptr) {
          failed_ = true;
        } else {
          windows_[index % kWindowsMappedAhead] = {data, length};
          mapped_ = index + 1;
        }
      }
      changed_.notify_all();
      if (data == nullptr) return;
    }
  }

  const int fd_;
  const std::uint64_t size_;
  const std::uint64_t count_;
  std::vector<Window> windows_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t mapped_ = 0;    // windows mapped so far, in order
  std::uint64_t released_ = 0;  // windows the hash is done with
  std::uint64_t unmapped_ = 0;  // of those, unmapped (by the mapping thread until it ends)
  bool failed_ = false;
  bool stopping_ = false;
};

void feed_digest(void* digest, const unsigned char* data, std::size_t size) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(digest), data, size);
}

// Hashes the first `size` bytes of `fd` from mapped windows into `digest`; answers how many
// bytes went in (fewer when a window could not be mapped: the caller reads the rest). A bus error
// (the file became shorter, or a page could not be read) fails with a text to which the caller
// adds the path.
Result<std::uint64_t> hash_mapped_windows(int fd, std::uint64_t size, EVP_MD_CTX* digest) {
  WindowMapper mapper(fd, size);
  if (!mapper.start()) return std::uint64_t{0};
  std::uint64_t hashed = 0;
  for (std::uint64_t index = 0; index < mapper.count(); ++index) {
    const WindowMapper::Window window = mapper.wait_for(index);
    if (window.data == nullptr) break;
    const bool read = platform::read_mapped(window.data, window.length, &feed_digest, digest);
    mapper.give_back(index);
    if (!read) return fail(kFileChangedWhileHashed);
    hashed += window.length;
  }
  return hashed;
}

// Hashes what `fd` holds from its position on until a read finds its end, through a buffer of
// at most `kChecksumPiece` bytes, sized for `expected` bytes more.
Status hash_by_reading(int fd, std::uint64_t expected, EVP_MD_CTX* digest) {
  std::vector<unsigned char> buffer(static_cast<std::size_t>(std::clamp<std::uint64_t>(expected, 1, kChecksumPiece)));
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(platform::last_system_error_text());
    }
    if (got == 0) return {};
    EVP_DigestUpdate(digest, buffer.data(), static_cast<std::size_t>(got));
  }
}

}  // namespace detail

void collect_send_files(const fs::path& path, std::vector<std::string>& list, const SkippedFolderReport& skipped) {
  // An explicit stack instead of recursion: nesting depth cannot exhaust the task's stack, and a
  // folder reached twice (a bind mount of an ancestor) is skipped instead of walked forever.
  struct Pending {
    fs::path path;
    std::size_t depth;
  };
  std::set<std::pair<dev_t, ino_t>> visited;
  std::vector<Pending> stack{{path, 0}};
  while (!stack.empty()) {
    Pending next = std::move(stack.back());
    stack.pop_back();
    struct stat info {};
    if (::lstat(next.path.c_str(), &info) != 0) continue;
    if (S_ISLNK(info.st_mode)) continue;
    if (!S_ISDIR(info.st_mode)) {
      list.push_back(next.path.string());
      continue;
    }
    if (next.depth > kMaxSendFolderDepth) {
      if (skipped) skipped("Skipped folder deeper than " + std::to_string(kMaxSendFolderDepth) + " levels: " +
                           utf8_lossy(next.path.string()));
      continue;
    }
    if (!visited.emplace(info.st_dev, info.st_ino).second) {
      if (skipped) skipped("Skipped folder already visited: " + utf8_lossy(next.path.string()));
      continue;
    }
    std::error_code ec;
    fs::directory_iterator it(next.path, ec);
    if (ec) continue;
    std::vector<std::string> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      entries.push_back((next.path / it->path().filename()).string());
    }
    // Byte order of the path texts (char_traits<char> compares as unsigned char); pushed in
    // reverse so the smallest is taken first, which keeps the depth-first order.
    std::stable_sort(entries.begin(), entries.end());
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
      stack.push_back({fs::path(*entry), next.depth + 1});
    }
  }
}

Result<std::string> compute_file_id(const fs::path& path, std::string_view device_id) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(platform::last_system_error_text());
  detail::Uint128 nanos = 0;
  if (info.st_mtim.tv_sec >= 0) {
    nanos = static_cast<detail::Uint128>(info.st_mtim.tv_sec) * 1'000'000'000u +
            static_cast<detail::Uint128>(info.st_mtim.tv_nsec);
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) canonical = path;

  std::string input(device_id);
  input += utf8_lossy(canonical.string());
  detail::append_le(input, static_cast<std::uint64_t>(info.st_size), 8);
  detail::append_le(input, nanos, 16);

  detail::Digest digest = detail::new_sha256();
  if (!digest || EVP_DigestUpdate(digest.get(), input.data(), input.size()) != 1) {
    return fail("SHA-256 is unavailable");
  }
  return detail::finish_hex(digest.get());
}

std::string file_kind(std::string_view text) {
  const std::size_t dot = text.rfind('.');
  const std::string ext = detail::lower_extension(dot == std::string_view::npos ? text : text.substr(dot + 1));
  static const std::array<std::pair<const char*, const char*>, 22> kTable = {{
      {"jpg", "image"},    {"jpeg", "image"},   {"png", "image"},     {"gif", "image"},    {"bmp", "image"},
      {"webp", "image"},   {"mp4", "video"},    {"avi", "video"},     {"mov", "video"},    {"mkv", "video"},
      {"webm", "video"},   {"mp3", "audio"},    {"wav", "audio"},     {"aac", "audio"},    {"flac", "audio"},
      {"pdf", "document"}, {"doc", "document"}, {"docx", "document"}, {"txt", "document"}, {"zip", "archive"},
      {"rar", "archive"},  {"7z", "archive"},
  }};
  for (const auto& [extension, kind] : kTable) {
    if (ext == extension) return kind;
  }
  return "other";
}

Result<std::string> file_checksum_blocking(const fs::path& path) {
  detail::FileDescriptor file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) return fail(kChecksumOpenFailed + path.string());
  ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  detail::Digest digest = detail::new_sha256();
  if (!digest) return fail("SHA-256 is unavailable");
  struct stat info {};
  const bool regular = ::fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode);
  const std::uint64_t size = regular ? static_cast<std::uint64_t>(info.st_size) : 0;
  std::uint64_t hashed = 0;
  if (size >= detail::kMappedHashFrom) {
    auto mapped = detail::hash_mapped_windows(file.fd, size, digest.get());
    if (!mapped) return fail(mapped.error().text + path.string());
    hashed = *mapped;
    if (hashed > 0 && ::lseek(file.fd, static_cast<off_t>(hashed), SEEK_SET) < 0) {
      return fail(platform::last_system_error_text());
    }
  }
  // The rest (all of a small file; what a large one gained meanwhile, or what could not be
  // mapped) is read until the end.
  const std::uint64_t expected = regular ? size - std::min(size, hashed) + 1 : detail::kChecksumPiece;
  if (Status read = detail::hash_by_reading(file.fd, expected, digest.get()); !read) return fail(read.error());
  return detail::finish_hex(digest.get());
}

bool is_inside_folder(const fs::path& path, const fs::path& folder) {
  const std::vector<fs::path> target = detail::components(detail::canonical_or_lexical(path));
  const std::vector<fs::path> root = detail::components(detail::canonical_or_lexical(folder));
  if (root.empty() || target.size() <= root.size()) return false;
  return std::equal(root.begin(), root.end(), target.begin());
}

bool is_picked_file_copy(const fs::path& path) {
  const auto folder = platform::picked_files_folder();
  if (!folder || folder->empty()) return false;
  return is_inside_folder(path, *folder);
}

}  // namespace skiff
