// Whether a range of the process's own memory can be written at all.
#pragma once

#include <cstddef>

// True when every byte of [at, at + size) lies in memory the process cannot write: a
// segment of a loaded object (the program or a library) mapped without write
// permission, on pages no writable segment of that object shares, or the part of its
// relocation-read-only segment that the loader protects once relocation is done.
// False for an empty range and for anything else (the heap, the stack, writable
// data), and wherever it cannot be told.
bool platform_range_read_only(const void* at, std::size_t size);
