#pragma once

// Facts about local files that the sending side needs: the files a selection stands for, a
// stable id per file, its kind, the SHA-256 of its bytes, and whether it is a temporary copy
// that the file picker left in our cache.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace skiff {

inline constexpr const char* kChecksumOpenFailed = "Failed to open file for checksum: ";

// Folders nested deeper than this below a selected path are skipped.
inline constexpr std::size_t kMaxSendFolderDepth = 64;

// Receives one line for each folder that the expansion skips (too deep, or reached again).
using SkippedFolderReport = std::function<void(const std::string& line)>;

// Appends every file that `path` stands for: a file itself, a folder's files depth first in
// byte order of their path texts. Links are never followed; unreadable entries are skipped
// without a report. A path is appended exactly as it was reached (not made absolute), its bytes
// unchanged. A folder below the depth limit, or one whose device and inode were already walked
// in this call, is skipped with one report.
void collect_send_files(const std::filesystem::path& path, std::vector<std::string>& list,
                        const SkippedFolderReport& skipped = {});

// SHA-256 (64 lower-case hex digits) over the device id, the canonical path text, the size
// (8 bytes LE) and the modification time in nanoseconds since 1970 (16 bytes LE, 0 before).
// Fails with the system's text when the file's metadata cannot be read.
Result<std::string> compute_file_id(const std::filesystem::path& path, std::string_view device_id);

// "image", "video", "audio", "document", "archive" or "other", by the text after the last ".".
std::string file_kind(std::string_view text);

// The blocks in which a file is read for its SHA-256, and how many of them a hash holds at most:
// those read ahead and the one being hashed. Enough to ride out a few milliseconds in which the
// reading thread waits for a processor on a busy machine.
inline constexpr std::size_t kChecksumBlockBytes = 512 * 1024;
inline constexpr std::size_t kChecksumBlocksHeld = 8;

// Reads at most `size` bytes into `data`, from where the last read ended: how many it read, 0 at
// the end, or the failure.
using ChecksumRead = std::function<Result<std::size_t>(unsigned char* data, std::size_t size)>;

// SHA-256 in lower-case hex of what `read` gives, in order, until it answers 0; the failure of a
// read fails the call with its text. `expected` is how many bytes it likely gives: more than a
// block are read on a thread of their own a few blocks ahead of the hash (calls of `read` then
// come from that thread, one after the other), fewer in turn with the hash on the calling thread.
// The reading of `file_checksum_blocking`, and its test seam.
Result<std::string> checksum_of_reads(const ChecksumRead& read, std::uint64_t expected);

// SHA-256 of the file's bytes in lower-case hex, read in blocks until a read finds the end, so
// a file that grows or shrinks meanwhile gives the hash of the bytes read; a failed read fails
// the call with the system's text. Blocks on file I/O: run it on the blocking pool
// (`compute_file_checksum` in send_job.h does).
Result<std::string> file_checksum_blocking(const std::filesystem::path& path);

// True only when the canonical form of `path` lies strictly inside the canonical form of our own
// picked-files cache folder (`platform::picked_files_folder`), compared component by component.
// A user's file anywhere else is never taken for a copy, whatever its path text contains.
bool is_picked_file_copy(const std::filesystem::path& path);
// The same against a given folder (the test seam of the rule above).
bool is_inside_folder(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace skiff
