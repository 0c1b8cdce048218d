#pragma once

#include <cstddef>

#include "result/record_heap.h"

namespace Korvanel::Daemon::Windows::Bridge::Result {

// A few blocks of a result record's size kept for reuse, so that a host that creates and
// deletes results in turn on many threads does not meet in the heap's lock for each of them:
// contended, that lock costs microseconds a call (under Wine a result's allocation and release
// then took ten times as long as all the rest of a create, read and delete). Blocks are held in
// slots that are taken and filled with one atomic exchange each, so the pool needs no lock and
// no memory, and it holds at most `slotCount` blocks, so a burst's records go back to the heap;
// the blocks kept go back as well when the library is unloaded (Close).
namespace RecordPool {

inline constexpr std::size_t slotCount = 64;

// A block for one Result: one kept for reuse, else one from the calling thread's record heap;
// no memory when there is none for it. Its record keeps its home, so that it goes back there.
RecordBlock Take() noexcept;
// Keeps a block that Take gave for reuse, or gives it back to its heap when the slots looked at
// are full.
void Give(RecordBlock block) noexcept;
// When the library is unloaded, before the record heaps go: gives the blocks kept back to their
// heaps, and from then on every block given.
void Close() noexcept;

}  // namespace RecordPool

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
