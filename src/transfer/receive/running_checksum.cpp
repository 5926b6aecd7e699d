/*
 * Hashes an incoming file piece by piece while its chunks still arrive. `note_write` only updates
 * marks, and a pass posted to the pool reads recorded chunks back in index order into the digest.
 * `finish` catches up on the rest, then takes that digest or hashes the file at its path instead.
 * One lock guards the marks and another the digest with its prefix; the digest lock comes first
 * where both are held, so `note_write` does not wait for a hash. Once given up, the digest is not
 * used again.
 */
#include "transfer/receive/running_checksum.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <boost/asio/post.hpp>
#include <openssl/evp.h>

#include "transfer/manifest.h"
#include "transfer/send/file_facts.h"
#include "transfer/receive/receive_session.h"
#include "util/blocking_pool.h"
#include "util/text.h"

namespace skiff {

namespace {

// Read-back piece: large enough for the hash to run at memory speed, small enough to keep a
// blocking thread's buffer modest.
constexpr std::size_t kReadBackPiece = 1024 * 1024;

}  // namespace

// A null `context` stands for a failed setup: `feed` then answers false, which makes `advance`
// give the digest up.
struct RunningChecksum::Digest {
  Digest() : context(EVP_MD_CTX_new()) {
    if (context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(context);
      context = nullptr;
    }
  }
  ~Digest() { EVP_MD_CTX_free(context); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  // Feeds `length` bytes of `fd` from `offset`; false when they cannot all be read.
  bool feed(int fd, std::uint64_t offset, std::uint64_t length) {
    if (context == nullptr) return false;
    if (length == 0) return true;
    std::vector<unsigned char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, kReadBackPiece)));
    while (length > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
      // `pread` leaves the descriptor's file position alone, so writes at explicit offsets can go
      // on meanwhile. It may return less than asked, hence the loop counts `got`: 2.5 MiB takes at
      // least three reads, of 1, 1 and 0.5 MiB.
      const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      // Zero means the file ended before `length` bytes were read.
      if (got <= 0) return false;
      if (EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(got)) != 1) return false;
      offset += static_cast<std::uint64_t>(got);
      length -= static_cast<std::uint64_t>(got);
    }
    return true;
  }

  // Ends the digest, so nothing may be fed afterwards. SHA-256 gives 32 bytes, hence 64 hex
  // digits.
  std::string finish_hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(context, out.data(), &size);
    return to_hex(out.data(), size);
  }

  EVP_MD_CTX* context = nullptr;
};

RunningChecksum::RunningChecksum() : digest_(std::make_unique<Digest>()) {}

// Defined here because `unique_ptr` needs the complete `Digest` to delete it.
RunningChecksum::~RunningChecksum() = default;

void RunningChecksum::note_write(std::uint64_t index, std::uint64_t total_chunks) {
  std::lock_guard lock(marks_mutex_);
  if (!usable_) return;
  if (index >= total_chunks) return;  // refused before any write
  if (written_.size() != total_chunks) {
    if (!written_.empty()) {
      usable_ = false;
      return;
    }
    written_.assign(static_cast<std::size_t>(total_chunks), false);
  }
  // A second write may change bytes already hashed, and a digest cannot take bytes back.
  if (written_[static_cast<std::size_t>(index)]) {
    usable_ = false;
    written_ = {};
    return;
  }
  written_[static_cast<std::size_t>(index)] = true;
  ++written_count_;
}

bool RunningChecksum::usable() const {
  std::lock_guard lock(marks_mutex_);
  return usable_;
}

// Repeats end `usable_`, so the count holds distinct indexes. With 4 chunks of which chunk 0 was
// held from an earlier run, only 3 are noted, and the whole file is hashed.
bool RunningChecksum::covers_every_chunk(std::uint64_t total_chunks) const {
  std::lock_guard lock(marks_mutex_);
  return usable_ && written_.size() == total_chunks && written_count_ == total_chunks;
}

void RunningChecksum::give_up() {
  std::lock_guard lock(marks_mutex_);
  usable_ = false;
  written_ = {};
}

void RunningChecksum::advance(int fd, const TransferManifest& manifest,
                              const std::function<bool(std::uint64_t)>& recorded) {
  std::lock_guard lock(digest_mutex_);
  // `usable` is asked again before each chunk, so a repeated write stops the pass at the next
  // chunk.
  while (usable() && prefix_chunks_ < manifest.total_chunks && recorded(prefix_chunks_)) {
    const std::uint64_t index = prefix_chunks_;
    // A failed feed may already have hashed part of the chunk, so trying it again would count
    // those bytes twice.
    if (!digest_->feed(fd, index * manifest.chunk_size, chunk_length(manifest, index))) {
      give_up();
      return;
    }
    ++prefix_chunks_;
  }
}

Result<std::string> RunningChecksum::finish(int fd, const TransferManifest& manifest,
                                            const std::function<bool(std::uint64_t)>& recorded,
                                            const std::filesystem::path& path) {
  // Takes and releases the digest lock itself, so it must run before the lock below; it also waits
  // for a running pass.
  advance(fd, manifest, recorded);
  {
    std::lock_guard lock(digest_mutex_);
    // Checked after the last read: a write that began meanwhile gives the digest up.
    if (prefix_chunks_ == manifest.total_chunks && covers_every_chunk(manifest.total_chunks)) {
      std::string hex = digest_->finish_hex();
      // The digest is spent; whatever comes next (a reset after a mismatch) hashes the file.
      give_up();
      return hex;
    }
  }
  give_up();
  return file_checksum_blocking(path);
}

namespace {

std::function<bool(std::uint64_t)> recorded_in(ReceiveSession& session) {
  return [&session](std::uint64_t index) {
    std::lock_guard lock(session.chunks_mutex);
    return session.received_chunks.count(index) != 0;
  };
}

}  // namespace

void schedule_running_checksum(std::shared_ptr<ReceiveSession> session, std::shared_ptr<const TransferManifest> manifest,
                               BlockingPool& pool) {
  RunningChecksum& digest = session->running_checksum;
  // Set before `advancing` is tested: in the other order, a pass could end between the two steps
  // and leave the new chunk unhashed.
  digest.advance_again = true;
  if (digest.advancing.exchange(true)) return;  // the pass in progress looks again
  // The task's own pointer keeps the session's use count above 1, so upkeep does not evict it
  // during the pass.
  boost::asio::post(pool.executor(), [session = std::move(session), manifest = std::move(manifest)] {
    RunningChecksum& running = session->running_checksum;
    for (;;) {
      // Cleared before the pass looks, so that a chunk recorded during it sets the flag again.
      running.advance_again = false;
      advance_running_checksum(*session, *manifest);
      running.advancing = false;
      // A chunk recorded after this pass looked has set advance_again; whoever takes the flag
      // back makes the next pass.
      if (!running.advance_again.load() || running.advancing.exchange(true)) return;
    }
  });
}

void advance_running_checksum(ReceiveSession& session, const TransferManifest& manifest) {
  session.running_checksum.advance(session.part_file->fd(), manifest, recorded_in(session));
}

Result<std::string> received_file_checksum(ReceiveSession& session, const TransferManifest& manifest,
                                           const std::filesystem::path& part) {
  return session.running_checksum.finish(session.part_file->fd(), manifest, recorded_in(session), part);
}

}  // namespace skiff
