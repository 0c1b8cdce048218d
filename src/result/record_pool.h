#pragma once

#include <cstddef>

namespace Korvanel::Daemon::Windows::Bridge::Result {

// A few blocks of a result record's size kept for reuse, so that a host that creates and
// deletes results in turn on many threads does not meet in the heap's lock for each of them:
// contended, that lock costs microseconds a call (under Wine a result's allocation and release
// then took ten times as long as all the rest of a create, read and delete). Blocks are held in
// slots that are taken and filled with one atomic exchange each, so the pool needs no lock and
// no memory, and it holds at most `slotCount` blocks, so a burst's records go back to the heap;
// the blocks kept go back as well when the library is unloaded.
namespace RecordPool {

inline constexpr std::size_t slotCount = 64;

// A block for one Result: one kept for reuse, else one from the heap; null when there is no
// memory for it.
void* Take() noexcept;
// Keeps the block that Take gave for reuse, or gives it back to the heap when every slot is full.
void Give(void* block) noexcept;

}  // namespace RecordPool

}  // namespace Korvanel::Daemon::Windows::Bridge::Result
