#pragma once

// Early write-back of a file range: asks the kernel to start writing the range's dirty pages to
// disk now, without waiting for it. A received file is flushed before it is published; starting
// the write-back as its chunks are recorded lets the disk work while the rest still arrives, so
// the final flush has little left to do. A hint only: failures are ignored, and the flush stays
// the guarantee.

#include <cstdint>

namespace skiff::platform {

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length);

}  // namespace skiff::platform
