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
#include <new>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <system_error>

#include <openssl/evp.h>

#include "platform/folders.h"
#include "platform/system_error.h"
#include "util/text.h"

namespace skiff {

namespace fs = std::filesystem;

namespace detail {

// The modification time in nanoseconds needs more than 64 bits for the full range of time_t.
__extension__ typedef unsigned __int128 Uint128;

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

// Read buffers start on a page: the kernel copies from the page cache into one that starts
// elsewhere at a fraction of the speed (a third on an AMD EPYC), and the reads would then take
// longer than the hash they feed.
constexpr std::align_val_t kReadBufferAlignment{4096};

struct PageAlignedDeleter {
  void operator()(unsigned char* bytes) const { ::operator delete[](bytes, kReadBufferAlignment); }
};
using PageAlignedBytes = std::unique_ptr<unsigned char[], PageAlignedDeleter>;

PageAlignedBytes page_aligned_bytes(std::size_t size) {
  return PageAlignedBytes(static_cast<unsigned char*>(::operator new[](size, kReadBufferAlignment)));
}

// Feeds what `read` gives into `digest` until it answers 0, one read at a time through a
// buffer of at most one block, sized for `expected` bytes.
Status hash_reads_in_turn(const ChecksumRead& read, std::uint64_t expected, EVP_MD_CTX* digest) {
  const std::size_t size = static_cast<std::size_t>(std::clamp<std::uint64_t>(expected, 1, kChecksumBlockBytes));
  const PageAlignedBytes buffer = page_aligned_bytes(size);
  for (;;) {
    Result<std::size_t> got = read(buffer.get(), size);
    if (!got) return fail(got.error());
    if (*got == 0) return {};
    EVP_DigestUpdate(digest, buffer.get(), *got);
  }
}

// Calls `read` on a thread of its own, block after block in order, at most `kChecksumBlocksHeld`
// blocks ahead of the hash, which takes them in the same order on the calling thread. A block
// is filled only once the hash is done with what it held before; the reads end at the first
// that answers 0 or fails.
class ReadAhead {
 public:
  explicit ReadAhead(const ChecksumRead& read) : read_(read) {}
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // False when no thread could be started (nothing was read then).
  bool start() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // Feeds every block into `digest` in order; the failure of the read that ended them, if one did.
  Status hash_into(EVP_MD_CTX* digest) {
    for (std::uint64_t index = 0;; ++index) {
      const Block* block = nullptr;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return filled_ > index || ended_; });
        if (filled_ <= index) return failure_ ? fail(*failure_) : Status{};
        block = &blocks_[index % kChecksumBlocksHeld];
      }
      EVP_DigestUpdate(digest, block->bytes.get(), block->size);
      {
        std::lock_guard lock(mutex_);
        hashed_ = index + 1;
      }
      changed_.notify_all();
    }
  }

 private:
  struct Block {
    PageAlignedBytes bytes;
    std::size_t size = 0;
  };

  void run() {
    for (std::uint64_t index = 0;; ++index) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || index - hashed_ < kChecksumBlocksHeld; });
        if (stopping_) return;
      }
      // The block is the reader's alone until `filled_` passes it.
      Block& block = blocks_[index % kChecksumBlocksHeld];
      if (!block.bytes) block.bytes = page_aligned_bytes(kChecksumBlockBytes);
      Result<std::size_t> got = read_(block.bytes.get(), kChecksumBlockBytes);
      const bool last = !got || *got == 0;
      {
        std::lock_guard lock(mutex_);
        if (!got) {
          failure_ = std::move(got.error());
        } else if (*got > 0) {
          block.size = *got;
          filled_ = index + 1;
        }
        ended_ = last;
      }
      changed_.notify_all();
      if (last) return;
    }
  }

  const ChecksumRead& read_;
  std::array<Block, kChecksumBlocksHeld> blocks_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t filled_ = 0;  // blocks read so far, in order
  std::uint64_t hashed_ = 0;  // of those, the ones the hash is done with
  std::optional<Error> failure_;
  bool ended_ = false;
  bool stopping_ = false;
};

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

Result<std::string> checksum_of_reads(const ChecksumRead& read, std::uint64_t expected) {
  detail::Digest digest = detail::new_sha256();
  if (!digest) return fail("SHA-256 is unavailable");
  Status hashed;
  detail::ReadAhead ahead(read);
  if (expected > kChecksumBlockBytes && ahead.start()) {
    hashed = ahead.hash_into(digest.get());
  } else {
    hashed = detail::hash_reads_in_turn(read, expected, digest.get());
  }
  if (!hashed) return fail(hashed.error());
  return detail::finish_hex(digest.get());
}

Result<std::string> file_checksum_blocking(const fs::path& path) {
  detail::FileDescriptor file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) return fail(kChecksumOpenFailed + path.string());
  ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  struct stat info {};
  const bool regular = ::fstat(file.fd, &info) == 0 && S_ISREG(info.st_mode);
  const std::uint64_t expected = regular ? static_cast<std::uint64_t>(info.st_size) : kChecksumBlockBytes;
  off_t offset = 0;  // of the next read; reads come from one thread at a time
  const ChecksumRead read = [fd = file.fd, &offset](unsigned char* data, std::size_t size) -> Result<std::size_t> {
    // The block after this one is read from disk meanwhile, should it not be cached.
    ::posix_fadvise(fd, offset + static_cast<off_t>(size), static_cast<off_t>(size), POSIX_FADV_WILLNEED);
    for (;;) {
      const ssize_t got = ::read(fd, data, size);
      if (got >= 0) {
        offset += got;
        return static_cast<std::size_t>(got);
      }
      if (errno != EINTR) return fail(platform::last_system_error_text());
    }
  };
  return checksum_of_reads(read, expected);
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
