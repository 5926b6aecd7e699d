#include "platform/writeback.h"

#include <fcntl.h>

namespace skiff::platform {

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return;
  // SYNC_FILE_RANGE_WRITE alone queues the write-out and returns; pages already under write-back
  // are left alone.
  (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

}  // namespace skiff::platform
