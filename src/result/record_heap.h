#pragma once

#include <cstddef>
#include <cstdint>
#ifndef _WIN32
#include <new>
#endif

namespace Korvanel::Daemon::Windows::Bridge::Result {

// A block of memory for one result record, and the record heap it belongs to.
struct RecordBlock {
    void* memory = nullptr;
    std::uint8_t home = 0;
};

// Where result records come from when the record pool has none to reuse. On Windows: the C
// runtime's heap and a few heaps of the library's own, dealt out to threads in turn on their first
// record, so that threads that create or delete a burst of results at once seldom meet in one
// heap's lock (under Wine, 16 threads in one heap's lock cost microseconds a block, ten times all
// the rest of a creation; threads sharing one of a few heaps by a hash of their stacks still met
// in half the bursts). When the library is unloaded, its own heaps go back whole.
namespace RecordHeap {

inline constexpr std::uint8_t homeCount = 16;

#ifdef _WIN32
// A block of `size` bytes from the calling thread's heap; no memory when there is none for it.
RecordBlock Allocate(std::size_t size) noexcept;
// Gives back a block that Allocate gave. After Close, a block of a heap that has gone with it
// needs no giving back, and this does nothing.
void Free(RecordBlock block) noexcept;
// Gives every heap of the library's own back whole, with whatever blocks it still holds.
void Close() noexcept;
#else
// Elsewhere the core serves its tests and benchmarks, whose runtime's heap has no such lock.
inline RecordBlock Allocate(std::size_t size) noexcept { return {::operator new(size, std::nothrow), 0}; }
inline void Free(RecordBlock block) noexcept { ::operator delete(block.memory); }
inline void Close() noexcept {}
#endif

}  // namespace RecordHeap

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
