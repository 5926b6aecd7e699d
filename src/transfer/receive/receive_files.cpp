/*
 * Keeps a receive resumable on disk and gives finished files their final names. Chunks are written
 * at their own offsets into a part file of full length, while a bitmap with one bit per chunk
 * records which are held. held_chunks_on_disk rebuilds the list of held chunks, after adopting
 * side files under legacy names and turning a JSON list into a bitmap. Ids and raw file names are
 * sanitized before they become parts of a path. Moves go through rename_no_replace_errno, which
 * fails rather than replace an entry, so a lost race for a free name is simply tried again.
 */
#include "transfer/receive/receive_files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/folders.h"
#include "platform/system_error.h"
#include "util/json.h"
#include "util/text.h"

namespace skiff {

namespace {

constexpr std::size_t kMaxTransferIdChars = 128;
// Room kept for " (k)" when a long name is shortened.
constexpr std::size_t kCounterRoom = 12;
// An extension longer than this is not kept when a name is shortened.
constexpr std::size_t kMaxKeptExtension = 32;

// Rounds up without adding to the total first, which could overflow for a huge count: 9 chunks
// give 1 + 1 = 2 bytes, 8 give 1 and 0 give 0.
std::uint64_t bitmap_length(std::uint64_t total) {
  return total / 8 + (total % 8 != 0 ? 1 : 0);
}

// Must run right after the failed call, before another one such as close can change the error
// number.
Status errno_failure() {
  return fail(platform::last_system_error_text());
}

// Covers the control characters 0x00 to 0x1F and 0x7F to 0x9F, and the punctuation that Windows
// does not allow in file names.
bool is_forbidden_char(std::uint32_t cp) {
  if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  switch (cp) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|': return true;
    default: return false;
  }
}

// Splits at the last '.', unless the only '.' is the first character.
std::pair<std::string, std::optional<std::string>> split_extension(const std::string& name) {
  // The extension comes back without its dot: "a.tar.gz" gives "a.tar" and "gz", while ".profile"
  // stays whole and has no extension.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// Cuts `text` to at most `max_bytes` without splitting a UTF-8 sequence.
std::string cut_utf8(const std::string& text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut would
  // fall inside a character, so it steps back: "aé" is 3 bytes, and a limit of 2 lands on the
  // second byte of "é", moves to 1 and keeps "a".
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Builds "stem" + suffix + (".ext") within the file-name limit by shortening the stem.
std::string fit_name(const std::string& stem, const std::string& suffix, const std::optional<std::string>& ext) {
  std::string tail = suffix;
  if (ext) tail += "." + *ext;
  if (stem.size() + tail.size() <= kMaxFileNameBytes) return stem + tail;
  // No room is left for the stem, so the joined text is cut at its end, where the extension
  // stands.
  if (tail.size() >= kMaxFileNameBytes) return cut_utf8(stem + tail, kMaxFileNameBytes);
  // Only the stem gives way here, so the counter and the extension stay whole.
  return cut_utf8(stem, kMaxFileNameBytes - tail.size()) + tail;
}

bool entry_exists(const std::filesystem::path& path) {
  // lstat looks at a symbolic link itself, so a dangling link still counts as an entry. A failure
  // other than ENOENT counts as one too.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

int open_shared_rw(const std::filesystem::path& path) {
  // There is no O_TRUNC: the bytes of an earlier run must survive the open, or a resume would have
  // nothing to build on.
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
}

Status set_length(int fd, std::uint64_t length) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno_failure();
  if (static_cast<std::uint64_t>(st.st_size) == length) return {};
  // ftruncate takes a signed off_t, so a length beyond its maximum has to be refused before the
  // cast.
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return fail("File too large");
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) return errno_failure();
  return {};
}

Status write_all_at(int fd, std::string_view bytes, std::uint64_t offset) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    // pwrite does not use the descriptor's file position, so writers of different chunks can share
    // it. It may write less than asked, and the loop then goes on behind the bytes already
    // written.
    const ssize_t n =
        ::pwrite(fd, bytes.data() + written, bytes.size() - written, static_cast<off_t>(offset + written));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_failure();
    }
    // A write without progress is a failure, as the loop would otherwise never end.
    if (n == 0) return fail(kFailedToWriteChunk);
    written += static_cast<std::size_t>(n);
  }
  return {};
}

// `missing` tells an absent file, which is no failure here, from an empty one, since both give an
// empty string.
Result<std::string> read_whole_file(const std::filesystem::path& path, bool& missing) {
  missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      missing = true;
      return std::string();
    }
    return tl::unexpected(errno_failure().error());
  }
  std::string out;
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto failure = errno_failure();
      ::close(fd);
      return tl::unexpected(failure.error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Reads a JSON array of unsigned 64-bit integers; none for any other text.
std::optional<std::vector<std::uint64_t>> parse_index_list(std::string_view text) {
  json::Cursor in(text, json::Source::kText);
  if (in.peek_nonspace() != '[') return std::nullopt;
  in.eat();
  std::vector<std::uint64_t> out;
  bool first = true;
  while (true) {
    bool has_next = false;
    if (in.has_next_element(first, has_next)) return std::nullopt;
    if (!has_next) break;
    json::Number number;
    const auto c = in.peek_nonspace();
    // An element must start with a digit and be held as an unsigned 64-bit number. One negative
    // number, string or nested value makes the whole list none, rather than being skipped.
    if (!c || !(*c >= '0' && *c <= '9')) return std::nullopt;
    if (in.parse_number(number)) return std::nullopt;
    const auto* value = std::get_if<std::uint64_t>(&number);
    if (value == nullptr) return std::nullopt;
    out.push_back(*value);
  }
  if (in.end_array() || in.end()) return std::nullopt;
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Names

std::string sanitize_transfer_id(std::string_view id) {
  // Other characters are dropped, not replaced: "../a b" becomes "ab". Without dots and slashes
  // the result stays a single path component, and an id with nothing left gets a fixed name.
  std::string out;
  for (char c : id) {
    if (out.size() == kMaxTransferIdChars) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out.push_back(c);
    }
  }
  return out.empty() ? "invalid-transfer" : out;
}

namespace {

// Both ids are in the name so that two messages carrying the same file id keep separate progress.
// A sanitized id holds no dot, so the dot between them is unambiguous.
std::string side_file_stem(std::string_view file_id, std::string_view message_id) {
  return sanitize_transfer_id(file_id) + "." + sanitize_transfer_id(message_id);
}

}  // namespace

// Legacy names carry the file id alone, so they do not tell which message they belong to;
// adopt_legacy_side_files gives them to the message that asks first.
std::filesystem::path legacy_part_file_path(const std::filesystem::path& dir, std::string_view file_id) {
  return dir / (sanitize_transfer_id(file_id) + ".part");
}
std::filesystem::path legacy_chunk_bitmap_path(const std::filesystem::path& dir, std::string_view file_id) {
  return dir / (sanitize_transfer_id(file_id) + ".chunks.bin");
}
std::filesystem::path legacy_chunk_list_path(const std::filesystem::path& dir, std::string_view file_id) {
  return dir / (sanitize_transfer_id(file_id) + ".chunks.json");
}
std::filesystem::path part_file_path_for(const std::filesystem::path& dir, std::string_view file_id,
                                         std::string_view message_id) {
  return dir / (side_file_stem(file_id, message_id) + ".part");
}
std::filesystem::path chunk_bitmap_path_for(const std::filesystem::path& dir, std::string_view file_id,
                                            std::string_view message_id) {
  return dir / (side_file_stem(file_id, message_id) + ".chunks.bin");
}
std::filesystem::path chunk_list_path_for(const std::filesystem::path& dir, std::string_view file_id,
                                          std::string_view message_id) {
  return dir / (side_file_stem(file_id, message_id) + ".chunks.json");
}
std::filesystem::path part_file_path(const std::filesystem::path& dir, const TransferManifest& m) {
  return part_file_path_for(dir, m.file_id, m.message_id);
}
std::filesystem::path chunk_bitmap_path(const std::filesystem::path& dir, const TransferManifest& m) {
  return chunk_bitmap_path_for(dir, m.file_id, m.message_id);
}
std::filesystem::path chunk_list_path(const std::filesystem::path& dir, const TransferManifest& m) {
  return chunk_list_path_for(dir, m.file_id, m.message_id);
}


std::string sanitize_file_name(std::string_view raw) {
  // Work on valid UTF-8 so that every character can be judged.
  const std::string text = utf8_lossy(raw);
  std::string replaced;
  replaced.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    // The lead byte alone gives the length, and the bytes after it are read without a bounds
    // check. This relies on utf8_lossy having returned complete sequences.
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : 4;
    // A four-byte character is not decoded and keeps its lead byte, 0xF0 or above, as its value.
    // That lies outside the forbidden ranges, and the bidi controls are all encoded in two or
    // three bytes.
    std::uint32_t cp = b0;
    if (len == 2) cp = ((b0 & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
    if (len == 3) {
      cp = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
    }
    if (is_forbidden_char(cp) || is_bidi_control(cp)) {
      replaced.push_back('_');
    } else {
      replaced.append(text, i, len);
    }
    i += len;
  }
  // Trimming has to come before the check for an empty name: ".." loses both dots, ends up empty
  // and becomes "file", so it cannot name the parent folder.
  std::string name(trim_unicode_whitespace(replaced));
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  if (name.empty()) name = "file";

  const std::string stem = split_extension(name).first;
  static constexpr std::string_view kReserved[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                                   "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                                   "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  // Windows reserves these device names even with an extension: "nul.txt" has the stem "nul" and
  // becomes "_nul.txt". The prefix adds a byte, so this runs before the length check.
  for (auto reserved : kReserved) {
    if (equals_ignore_ascii_case(stem, reserved)) {
      name = "_" + name;
      break;
    }
  }

  if (name.size() > kMaxFileNameBytes) {
    auto [long_stem, ext] = split_extension(name);
    // With an overlong extension the whole name is treated as the stem, so the cut may fall inside
    // what was the extension.
    if (ext && ext->size() > kMaxKeptExtension) {
      long_stem = name;
      ext.reset();
    }
    std::string tail = ext ? "." + *ext : "";
    // The reserved 12 bytes fit a counter of up to nine digits, as in " (123456789)", so
    // unique_download_path can number a shortened name without cutting its stem again.
    std::string cut = cut_utf8(long_stem, kMaxFileNameBytes - kCounterRoom - tail.size());
    // The cut may land just after a dot or blank; the name must still not end in one.
    if (tail.empty()) {
      while (!cut.empty() && (cut.back() == '.' || cut.back() == ' ')) cut.pop_back();
      if (cut.empty()) cut = "file";
    }
    name = cut + tail;
  }
  return name;
}

// The answer is only a look at the folder and reserves nothing. The caller must move with a
// no-replace call and look again when the name was taken, as move_to_free_name does. With "a.txt"
// present it tries "a (1).txt", then "a (2).txt".
std::filesystem::path unique_download_path(const std::filesystem::path& folder, std::string_view raw_name) {
  const std::string name = sanitize_file_name(raw_name);
  if (!entry_exists(folder / name)) return folder / name;
  auto [stem, ext] = split_extension(name);
  if (stem.empty()) stem = "file";
  for (std::uint64_t k = 1;; ++k) {
    const auto candidate = folder / fit_name(stem, " (" + std::to_string(k) + ")", ext);
    if (!entry_exists(candidate)) return candidate;
  }
}

// Only builds the path; whether the folder exists is not checked and it is not created. None when
// the platform names no pictures folder.
std::optional<std::filesystem::path> gallery_dir() {
  auto pictures = platform::pictures_folder();
  if (!pictures) return std::nullopt;
  return *pictures / "Skiffdrop";
}

// ---------------------------------------------------------------------------------------------
// Partial file and bitmap

PartFile::~PartFile() {
  ::close(fd_);
}

// fdatasync writes the data and the metadata needed to read it back, such as the size. It does not
// cover the directory entry, for which sync_directory is there.
Status PartFile::flush() {
  if (::fdatasync(fd_) != 0) return errno_failure();
  return {};
}

ChunkBitmap::~ChunkBitmap() {
  ::close(fd_);
}

// Setting a bit means reading, changing and writing back a byte shared by eight chunks, so the
// mutex must span all three or a parallel mark could be lost. Index 13 is bit 5 of byte 1, so 0x20
// is set there. Unlike reset, this does not flush.
Status ChunkBitmap::mark(std::uint64_t index) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return fail(kBitmapLockPoisoned);
  const auto offset = static_cast<off_t>(index / 8);
  unsigned char byte = 0;
  while (true) {
    const ssize_t n = ::pread(fd_, &byte, 1, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_failure();
    if (n == 0) byte = 0;  // beyond the end reads as zero
    break;
  }
  byte = static_cast<unsigned char>(byte | (1u << (index % 8)));
  return write_all_at(fd_, std::string_view(reinterpret_cast<const char*>(&byte), 1),
                      static_cast<std::uint64_t>(offset));
}

Status ChunkBitmap::reset(std::uint64_t total_chunks) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return fail(kBitmapLockPoisoned);
  const std::uint64_t length = bitmap_length(total_chunks);
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return errno_failure();
  // ftruncate keeps the old bytes within the new length, so they must be overwritten to clear the
  // bits. The flush afterwards keeps old marks from coming back after a crash.
  if (length != 0) {
    const std::string zeros(length, '\0');
    if (auto written = write_all_at(fd_, zeros, 0); !written) return written;
  }
  if (::fdatasync(fd_) != 0) return errno_failure();
  return {};
}

// The file gets its full length at once, so its size says nothing about how much has arrived; only
// the bitmap does. The folder must exist already, unlike for open_chunk_bitmap, which creates it.
Result<std::shared_ptr<PartFile>> open_part_file(const std::filesystem::path& path, std::uint64_t file_size) {
  const int fd = open_shared_rw(path);
  if (fd < 0) return tl::unexpected(errno_failure().error());
  // The descriptor gets its owner before the sizing, so that a failure there still closes it.
  auto file = std::make_shared<PartFile>(fd);
  if (auto sized = set_length(fd, file_size); !sized) return tl::unexpected(sized.error());
  return file;
}

Result<std::shared_ptr<ChunkBitmap>> open_chunk_bitmap(const std::filesystem::path& path, std::uint64_t total_chunks) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(platform::system_error_text(ec));
  const int fd = open_shared_rw(path);
  if (fd < 0) return tl::unexpected(errno_failure().error());
  auto bitmap = std::make_shared<ChunkBitmap>(fd);
  // Bytes added to a shorter bitmap read as zero, so their chunks count as not held.
  if (auto sized = set_length(fd, bitmap_length(total_chunks)); !sized) return tl::unexpected(sized.error());
  return bitmap;
}

// Chunks may come in any order, as each has its own offset. The caller keeps offset plus length
// within the file size, since a write past the end would make the file longer.
Status write_chunk_at(PartFile& file, std::string_view bytes, std::uint64_t offset) {
  if (bytes.empty()) return {};
  return write_all_at(file.fd(), bytes, offset);
}

Status mark_chunk_received(ChunkBitmap& bitmap, std::uint64_t index) {
  return bitmap.mark(index);
}

Status init_chunk_bitmap(ChunkBitmap& bitmap, std::uint64_t total_chunks) {
  return bitmap.reset(total_chunks);
}

Status migrate_chunk_list(const std::filesystem::path& bitmap_path, const std::filesystem::path& list_path,
                          std::uint64_t total_chunks) {
  std::error_code ec;
  // An existing bitmap wins: the list may be older, and converting it again would overwrite newer
  // marks.
  if (std::filesystem::exists(bitmap_path, ec) && !ec) return {};
  bool missing = false;
  auto text = read_whole_file(list_path, missing);
  if (!text) return tl::unexpected(text.error());
  if (missing) return {};
  if (!is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  // Text that is no index list counts as an empty one, and no bitmap is written for it, so the
  // chunks count as not held instead of the receive failing.
  const auto indexes = parse_index_list(*text).value_or(std::vector<std::uint64_t>{});
  if (indexes.empty()) return {};
  std::string bytes(bitmap_length(total_chunks), '\0');
  for (auto index : indexes) {
    // Indexes outside the transfer are dropped, which also keeps the byte access in range. With 10
    // chunks, [0, 9, 12] gives the two bytes 0x01 and 0x02, and 12 is ignored.
    if (index < total_chunks) bytes[index / 8] = static_cast<char>(bytes[index / 8] | (1u << (index % 8)));
  }
  const int fd = ::open(bitmap_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno_failure();
  auto written = write_all_at(fd, bytes, 0);
  ::close(fd);
  return written;
}

Result<std::vector<std::uint64_t>> read_chunk_bitmap(const std::filesystem::path& bitmap_path,
                                                     std::uint64_t total_chunks) {
  bool missing = false;
  auto bytes = read_whole_file(bitmap_path, missing);
  if (!bytes) return tl::unexpected(bytes.error());
  std::vector<std::uint64_t> held;
  // A bitmap shorter than expected just holds fewer chunks, and bytes beyond the expected length
  // are ignored.
  const std::uint64_t usable = std::min<std::uint64_t>(bytes->size(), bitmap_length(total_chunks));
  for (std::uint64_t i = 0; i < usable; ++i) {
    const auto byte = static_cast<unsigned char>((*bytes)[i]);
    if (byte == 0) continue;
    for (unsigned bit = 0; bit < 8; ++bit) {
      const std::uint64_t index = i * 8 + bit;
      // The last byte can have bits with no chunk behind them: with 10 chunks, two bytes of 0xFF
      // give the indexes 0 to 9 and not 15. The result is in ascending order.
      if (index < total_chunks && (byte & (1u << bit)) != 0) held.push_back(index);
    }
  }
  return held;
}

Result<std::vector<std::uint64_t>> held_chunks_on_disk(const std::filesystem::path& receive_dir,
                                                       const TransferManifest& manifest) {
  // The order matters: migration and reading look only under the current names, so legacy files
  // must be moved there first, and a list must become a bitmap before the bitmap is read.
  if (Status adopted = adopt_legacy_side_files(receive_dir, manifest); !adopted) {
    return tl::unexpected(adopted.error());
  }
  const std::filesystem::path bitmap = chunk_bitmap_path(receive_dir, manifest);
  if (Status migrated = migrate_chunk_list(bitmap, chunk_list_path(receive_dir, manifest), manifest.total_chunks);
      !migrated) {
    return tl::unexpected(migrated.error());
  }
  return read_chunk_bitmap(bitmap, manifest.total_chunks);
}

// ---------------------------------------------------------------------------------------------
// Publishing

namespace {

// 0, or the error number of the failed move.
int rename_no_replace_errno(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The kernel checks for the target and moves in one step, so no entry can appear in between. A
  // taken name gives EEXIST, on which the callers rely.
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the no-replace flag: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  // If the old name cannot be removed, the new link is taken back so that the file does not stay
  // under two names. The error is saved first, as the second unlink may change errno.
  if (::unlink(from.c_str()) != 0) {
    const int error = errno;
    ::unlink(to.c_str());
    return error;
  }
  return 0;
}

}  // namespace

Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  const int error = rename_no_replace_errno(from, to);
  if (error != 0) return fail(platform::system_error_text(error));
  return {};
}

// A taken name is an ordinary answer (false) here, while rename_no_replace reports it as a
// failure.
Result<bool> move_if_free(const std::filesystem::path& from, const std::filesystem::path& to) {
  const int error = rename_no_replace_errno(from, to);
  if (error == EEXIST) return false;
  if (error != 0) return fail(platform::system_error_text(error));
  return true;
}

Result<std::filesystem::path> move_to_free_name(const std::filesystem::path& from, const std::filesystem::path& folder,
                                                std::string_view name) {
  while (true) {
    const auto target = unique_download_path(folder, name);
    const int error = rename_no_replace_errno(from, target);
    if (error == 0) return target;
    if (error != EEXIST) return fail(platform::system_error_text(error));
    // Someone took the name after we looked; the next look sees it taken.
  }
}

// The copy is written under a temporary name in the target folder and then moved, so a
// half-written file never shows under the final name and the move stays within one folder.
Result<std::filesystem::path> copy_to_free_name(const std::filesystem::path& source,
                                                const std::filesystem::path& folder, std::string_view name) {
  const auto temporary = folder / (".skiffdrop-copy-" + new_uuid_v4() + ".tmp");
  std::error_code ec;
  std::filesystem::copy_file(source, temporary, std::filesystem::copy_options::none, ec);
  if (ec) {
    std::filesystem::remove(temporary, ec);
    return fail(platform::system_error_text(ec));
  }
  auto moved = move_to_free_name(temporary, folder, name);
  if (!moved) std::filesystem::remove(temporary, ec);
  return moved;
}

// Flushing a file does not make its new name durable; on Linux that takes an fsync of the folder
// that holds the entry.
Status sync_directory(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_failure();
  const int rc = ::fsync(fd);
  auto failure = rc != 0 ? errno_failure() : Status{};
  ::close(fd);
  return failure;
}

Status adopt_legacy_side_files(const std::filesystem::path& dir, const TransferManifest& m) {
  // The mutex is shared by all calls in the process. Two messages with the same file id would look
  // for the same legacy files, and without it each could end up with some of them.
  static std::mutex adopting;
  std::lock_guard lock(adopting);
  const std::filesystem::path current[] = {part_file_path(dir, m), chunk_bitmap_path(dir, m), chunk_list_path(dir, m)};
  const std::filesystem::path legacy[] = {legacy_part_file_path(dir, m.file_id), legacy_chunk_bitmap_path(dir, m.file_id),
                                          legacy_chunk_list_path(dir, m.file_id)};
  // One current file is enough to leave the legacy ones alone, as mixing the two sets could pair a
  // bitmap with a part file it does not describe. A failed look also stops the adoption, without
  // being reported.
  for (const auto& path : current) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec) || ec) return {};
  }
  for (std::size_t i = 0; i < std::size(legacy); ++i) {
    const int error = rename_no_replace_errno(legacy[i], current[i]);
    // A legacy file that does not exist is passed over, since a transfer may have left only some
    // of the three.
    if (error != 0 && error != ENOENT) return fail(platform::system_error_text(error));
  }
  return {};
}

}  // namespace skiff
