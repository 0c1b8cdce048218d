#pragma once

// Finds a secret text anywhere in this process's memory. The text is given masked (each byte
// XOR `mask`), so that the scan itself holds no copy of it: only a copy made elsewhere is found.

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace Korvanel::Daemon::Windows::Bridge::Testing {

// How often the bytes `masked` (each XOR `mask`) occur in the readable committed memory of this
// process. Memory is read through ReadProcessMemory, so a region that goes meanwhile is skipped.
inline std::size_t CountMaskedOccurrences(const std::vector<unsigned char>& masked, unsigned char mask) {
    constexpr SIZE_T chunk = 1 << 20;
    const SIZE_T overlap = masked.size() - 1;
    auto* scratch = static_cast<unsigned char*>(::VirtualAlloc(nullptr, chunk + overlap, MEM_COMMIT, PAGE_READWRITE));
    if (scratch == nullptr || masked.empty()) return 0;
    constexpr DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                               PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    std::size_t found = 0;
    MEMORY_BASIC_INFORMATION region{};
    for (auto* address = static_cast<unsigned char*>(nullptr);
         ::VirtualQuery(address, &region, sizeof region) == sizeof region;
         address = static_cast<unsigned char*>(region.BaseAddress) + region.RegionSize) {
        if (region.State != MEM_COMMIT || (region.Protect & readable) == 0 || (region.Protect & PAGE_GUARD) != 0)
            continue;
        if (region.AllocationBase == scratch) continue;
        auto* base = static_cast<unsigned char*>(region.BaseAddress);
        for (SIZE_T offset = 0; offset < region.RegionSize; offset += chunk) {
            const SIZE_T size = std::min(region.RegionSize - offset, chunk + overlap);
            SIZE_T read = 0;
            if (!::ReadProcessMemory(::GetCurrentProcess(), base + offset, scratch, size, &read)) continue;
            for (SIZE_T i = 0; i + masked.size() <= read && i < chunk; ++i) {
                SIZE_T k = 0;
                while (k < masked.size() && static_cast<unsigned char>(scratch[i + k] ^ mask) == masked[k]) ++k;
                if (k == masked.size()) ++found;
            }
        }
    }
    ::VirtualFree(scratch, 0, MEM_RELEASE);
    return found;
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Testing
