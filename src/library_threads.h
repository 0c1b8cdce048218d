#pragma once

#include <functional>

#include "seam.h"

namespace Korvanel::Daemon::Windows::Bridge {

// Seam: the threads of the library (a child's stream readers and exit watcher). Each keeps the
// library loaded from before it starts until its last instruction, so that a host may unload the
// library while children run: the library leaves the host's memory once the host has let go of
// it and its last thread has ended.
class LibraryThreads {
public:
    virtual ~LibraryThreads() = default;
    // Runs `body` on a new thread, which lets go of it (and of what it holds) before it ends.
    // Throws when no thread can be started, and then `body` never runs.
    virtual void Start(std::function<void()> body) = 0;
};

using LibraryThreadsSeam = Seam<LibraryThreads>;

}  // namespace Korvanel::Daemon::Windows::Bridge

template <>
Korvanel::Daemon::Windows::Bridge::LibraryThreads&
Korvanel::Daemon::Windows::Bridge::Seam<Korvanel::Daemon::Windows::Bridge::LibraryThreads>::Platform();
