#include "child_process/registrations.h"

#include <atomic>
#include <utility>

#include "ascii_text.h"
#include "error_code.h"
#include "failure.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess {

namespace {
constinit CxxRuntime::Lock guard;
}  // namespace

CxxRuntime::Lock& Registrations::Guard() { return guard; }

std::unordered_map<std::int64_t, Registrations::Entry>& Registrations::Entries() {
    static std::unordered_map<std::int64_t, Entry> entries;
    return entries;
}

namespace {
// One counter for both kinds of registration.
std::atomic<std::int64_t> nextHandle{1};
}  // namespace

template <class Attach>
std::int64_t Registrations::Add(Attach attach) {
    const std::int64_t handle = nextHandle.fetch_add(1, std::memory_order_relaxed);
    // The entry is made first: a registration that has no room for it attaches nothing.
    {
        CxxRuntime::Locked lock(Guard());
        Entries().emplace(handle, Entry{});
        // A weak reference keeps the memory of what it referred to: once in 64 registrations the
        // references of records and functions that have gone are let go, so that such an entry
        // keeps little more than its handle.
        if (handle % 64 == 0) {
            for (auto& [key, kept] : Entries()) {
                if (kept.record.expired()) kept.record.reset();
                if (kept.output.expired()) kept.output.reset();
                if (kept.exit.expired()) kept.exit.reset();
            }
        }
    }
    Entry entry;
    try {
        entry = attach();
    } catch (...) {
        CxxRuntime::Locked lock(Guard());
        Entries().erase(handle);
        throw;
    }
    CxxRuntime::Locked lock(Guard());
    Entries()[handle] = std::move(entry);  // the key is there: no allocation
    return handle;
}

std::int64_t Registrations::AddOutput(const std::shared_ptr<ChildProcess>& record, const OutputTarget& target) {
    return Add([&] { return Entry{record, record->AttachOutputForwarder(target), {}}; });
}

std::int64_t Registrations::AddExit(const std::shared_ptr<ChildProcess>& record, const ExitTarget& target) {
    bool late = false;
    const std::int64_t handle = Add([&] {
        auto forwarder = record->AttachExitForwarder(target);
        late = forwarder == nullptr;
        return Entry{record, {}, forwarder};
    });
    // Registered after the announcement: called now, once, as the announcement would have.
    if (late) target.withContext(target.context, record->GetId(), record->AnnouncedExitCode());
    return handle;
}

void Registrations::Remove(std::int64_t handle) {
    Entry entry;
    {
        CxxRuntime::Locked lock(Guard());
        const auto found = Entries().find(handle);
        if (found == Entries().end()) {
            std::u16string message = u"No callback registration has the handle ";
            AppendDecimal(message, handle);
            throw Failure(std::move(message), ErrorCode::InvalidHandle);
        }
        entry = std::move(found->second);
        Entries().erase(found);
    }
    // A forwarder that no longer lives has no call under way: a delivery holds what it calls.
    const auto record = entry.record.lock();
    if (auto output = entry.output.lock()) {
        output->detached.store(true, std::memory_order_seq_cst);
        if (record) record->DetachOutputForwarder(output->sequence);
        output->calls.WaitForOthers();
    }
    if (auto exit = entry.exit.lock()) {
        exit->detached.store(true, std::memory_order_seq_cst);
        if (record) record->DetachExitForwarder(exit->sequence);
        exit->calls.WaitForOthers();
    }
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess
