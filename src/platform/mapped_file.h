#pragma once

// Reading a file through a read-only mapping of its pages, for work that reads every byte once
// (hashing): the bytes are used where the page cache holds them, with no copy into a buffer.
//
// A mapping outlives the file's length: when the file is cut short meanwhile, touching a page
// past its new end raises a bus error. `read_mapped` turns that into a failed call instead of a
// dead process; every read of mapped bytes goes through it.

#include <cstddef>
#include <cstdint>

namespace skiff::platform {

// The page size that a mapping's offset is a multiple of.
std::size_t mapping_granularity();

// Maps `length` bytes of `fd` from `offset` (a multiple of `mapping_granularity`) for reading,
// with the page table filled in (reading the file from disk now where it is not cached).
// nullptr when the mapping fails.
const unsigned char* map_file_range(int fd, std::uint64_t offset, std::size_t length);
void unmap_file_range(const unsigned char* data, std::size_t length);

// Calls `visit(context, data, size)` on mapped bytes; false when reading them raised a bus error
// (the file became shorter than the mapping), which abandons `visit` where it stood: it must
// hold nothing that needs undoing (no lock, no allocation, no object with a destructor).
bool read_mapped(const unsigned char* data, std::size_t size,
                 void (*visit)(void* context, const unsigned char* data, std::size_t size), void* context);

}  // namespace skiff::platform
