#pragma once

// The side files that an incoming file keeps in the receive folder while it arrives, named after
// its file id and its message id ("{file id}.{message id}"), so that two messages of the same file
// never share them: the partial file ("{stem}.part"), the chunk bitmap ("{stem}.chunks.bin", one
// bit per chunk held, bit i%8 of byte i/8, least significant first) and the chunk list
// ("{stem}.chunks.json", a JSON array of held indexes kept by earlier versions; only read and
// converted). Earlier versions named them after the file id alone; such files are adopted by the
// first message of that file that finds them. Also the free-name choice and the moves that
// publish a finished file.
//
// Every operation here blocks on file I/O: run it on the blocking pool, never on a task thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/peer_messages.h"
#include "util/result.h"

namespace skiff {

inline constexpr const char* kBitmapLockPoisoned = "Bitmap file lock poisoned";
inline constexpr const char* kFailedToWriteChunk = "Failed to write file chunk";
// Longest file name the receive folder's file system takes, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// Keeps ASCII letters, digits, '-' and '_' (at most 128 of them); "invalid-transfer" when none.
std::string sanitize_transfer_id(std::string_view id);

std::filesystem::path part_file_path(const std::filesystem::path& receive_dir, const TransferManifest& manifest);
std::filesystem::path chunk_bitmap_path(const std::filesystem::path& receive_dir, const TransferManifest& manifest);
std::filesystem::path chunk_list_path(const std::filesystem::path& receive_dir, const TransferManifest& manifest);
// The same three names for a file id and a message id.
std::filesystem::path part_file_path_for(const std::filesystem::path& receive_dir, std::string_view file_id,
                                         std::string_view message_id);
std::filesystem::path chunk_bitmap_path_for(const std::filesystem::path& receive_dir, std::string_view file_id,
                                            std::string_view message_id);
std::filesystem::path chunk_list_path_for(const std::filesystem::path& receive_dir, std::string_view file_id,
                                          std::string_view message_id);
// The names that earlier versions gave them, after the file id alone.
std::filesystem::path legacy_part_file_path(const std::filesystem::path& receive_dir, std::string_view file_id);
std::filesystem::path legacy_chunk_bitmap_path(const std::filesystem::path& receive_dir, std::string_view file_id);
std::filesystem::path legacy_chunk_list_path(const std::filesystem::path& receive_dir, std::string_view file_id);

// Gives the message the side files that an earlier version left under the file id alone, by
// renaming them to the message's own names, unless the message has side files of its own
// already. One process-wide lock makes each adoption whole, so of two messages of one file only
// the first takes them; their bytes are that file's either way, and publishing verifies them.
Status adopt_legacy_side_files(const std::filesystem::path& receive_dir, const TransferManifest& manifest);

// A non-empty name without control characters or any of "*/:<>?\| and not a reserved device
// name; a name longer than a file name may be is shortened on a character boundary, keeping
// its extension and room for a " (k)" counter.
std::string sanitize_file_name(std::string_view name);

// The sanitised name in `folder`, or its first free numbered form "stem (k).ext" when an entry
// of that name exists.
std::filesystem::path unique_download_path(const std::filesystem::path& folder, std::string_view name);

// The user's Pictures folder joined with "Skiffdrop"; none when there is no Pictures folder.
std::optional<std::filesystem::path> gallery_dir();

// The partial file: written at explicit offsets by several chunk requests at once, no lock.
class PartFile {
 public:
  explicit PartFile(int fd) : fd_(fd) {}
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  int fd() const { return fd_; }
  Status flush();

 private:
  int fd_;
};

// The chunk bitmap behind its own lock: every read-modify-write of a byte goes through it, so two
// chunks that share a byte never lose a bit.
class ChunkBitmap {
 public:
  explicit ChunkBitmap(int fd) : fd_(fd) {}
  ~ChunkBitmap();
  ChunkBitmap(const ChunkBitmap&) = delete;
  ChunkBitmap& operator=(const ChunkBitmap&) = delete;

  Status mark(std::uint64_t index);
  Status reset(std::uint64_t total_chunks);
  // Marks the lock broken, as when a holder ended abnormally; later operations fail.
  void poison() { poisoned_ = true; }

 private:
  int fd_;
  std::mutex mutex_;
  bool poisoned_ = false;
};

// Opens (creating, never truncating) and sets the length to `file_size`, keeping bytes inside it.
Result<std::shared_ptr<PartFile>> open_part_file(const std::filesystem::path& path, std::uint64_t file_size);
// Creates parent folders, opens and sets the length to ceil(total/8), keeping bits inside it.
Result<std::shared_ptr<ChunkBitmap>> open_chunk_bitmap(const std::filesystem::path& path, std::uint64_t total_chunks);
Status write_chunk_at(PartFile& file, std::string_view bytes, std::uint64_t offset);
Status mark_chunk_received(ChunkBitmap& bitmap, std::uint64_t index);
// Clears every bit and flushes, so every chunk is received again.
Status init_chunk_bitmap(ChunkBitmap& bitmap, std::uint64_t total_chunks);

// Turns a chunk list left by an earlier version into a bitmap when there is no bitmap yet.
Status migrate_chunk_list(const std::filesystem::path& bitmap_path, const std::filesystem::path& list_path,
                          std::uint64_t total_chunks);
// Every index below `total_chunks` whose bit is set, ascending; a missing file holds none.
Result<std::vector<std::uint64_t>> read_chunk_bitmap(const std::filesystem::path& bitmap_path,
                                                     std::uint64_t total_chunks);
// The chunks that the side files of an incoming file hold, in one blocking step: side files of
// the older naming are adopted, an old chunk list is converted, then the bitmap is read.
Result<std::vector<std::uint64_t>> held_chunks_on_disk(const std::filesystem::path& receive_dir,
                                                       const TransferManifest& manifest);

// Moves `from` to a free name for `name` in `folder` without ever replacing an entry: when the
// chosen name is taken between the choice and the move, the next free form is taken.
Result<std::filesystem::path> move_to_free_name(const std::filesystem::path& from, const std::filesystem::path& folder,
                                                std::string_view name);
// Moves `from` to `to` only when `to` does not exist.
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// The same, answering false (and moving nothing) when an entry named `to` exists.
Result<bool> move_if_free(const std::filesystem::path& from, const std::filesystem::path& to);
// Copies `source` into `folder` under a free form of `name`: written to a temporary name first,
// then moved into place without replacing anything.
Result<std::filesystem::path> copy_to_free_name(const std::filesystem::path& source,
                                                const std::filesystem::path& folder, std::string_view name);
// Flushes a folder's entries to disk.
Status sync_directory(const std::filesystem::path& folder);

}  // namespace skiff
