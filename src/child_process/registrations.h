#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "child_process/child_process.h"
#include "cxx_runtime/lock.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess {

// The host's functions with a context that were registered on a child, by the handle that each
// registration was given: a number from 1 up, the same for the registration's whole life and never
// given again. A handle is known from its registration until its removal, also once its child has
// been deleted or its function can no longer be called; each is a few dozen bytes until then.
class Registrations {
public:
    Registrations() = delete;

    // Attaches the host's output function to the record and gives its handle.
    static std::int64_t AddOutput(const std::shared_ptr<ChildProcess>& record, const OutputTarget& target);
    // Attaches the host's exit function to the record and gives its handle. When the exit has been
    // announced already, the function is called once on this thread, with the exit code, before
    // this returns.
    static std::int64_t AddExit(const std::shared_ptr<ChildProcess>& record, const ExitTarget& target);
    // Detaches the registration's function: it is called no more, and once this returns no call of
    // it runs on another thread (a call on this thread, for a removal from inside it, goes on).
    // An unknown or already removed handle is refused and changes nothing.
    static void Remove(std::int64_t handle);

private:
    struct Entry {
        std::weak_ptr<ChildProcess> record;
        std::weak_ptr<OutputForwarder> output;
        std::weak_ptr<ExitForwarder> exit;
    };
    template <class Attach>
    static std::int64_t Add(Attach attach);
    static CxxRuntime::Lock& Guard();
    static std::unordered_map<std::int64_t, Entry>& Entries();
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess
