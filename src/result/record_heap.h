#pragma once

#include <cstddef>
#include <cstdint>
#ifndef _WIN32
#include <new>
#endif

namespace Korvanel::Daemon::Windows::Bridge::Result {

// Where result records come from when the record pool has none to reuse. On Windows: a few heaps
// of the library's own, each serving the threads whose stacks hash to it, so that threads that
// create or delete a burst of results at once seldom meet in one heap's lock (under Wine the
// process heap's lock, contended by 16 threads, cost microseconds a block, ten times all the rest
// of a creation). Each heap is made on its first use; one that cannot be made is the process
// heap instead. When the library is unloaded, the heaps go back whole.
namespace RecordHeap {

inline constexpr std::uint8_t homeCount = 16;

#ifdef _WIN32
// A block of `size` bytes from heap `home` (below homeCount); null when there is no memory for it.
void* Allocate(std::size_t size, std::uint8_t home) noexcept;
// Gives back a block that Allocate gave from the same `home`. After Close, a block of a heap that
// has gone with it needs no giving back, and this does nothing.
void Free(void* block, std::uint8_t home) noexcept;
// Gives every heap of the library's own back whole, with whatever blocks it still holds.
void Close() noexcept;
#else
// Elsewhere the core serves its tests and benchmarks, whose runtime's heap has no such lock.
inline void* Allocate(std::size_t size, std::uint8_t) noexcept { return ::operator new(size, std::nothrow); }
inline void Free(void* block, std::uint8_t) noexcept { ::operator delete(block); }
inline void Close() noexcept {}
#endif

}  // namespace RecordHeap

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
