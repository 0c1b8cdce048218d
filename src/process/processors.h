#pragma once

#include <cstdint>
#include <vector>

namespace Korvanel::Daemon::Windows::Bridge::Hardware::Processor {

// One logical processor, by its number.
class Processor {
public:
    explicit Processor(std::int32_t id) noexcept : id_(id) {}
    std::int32_t GetId() const noexcept { return id_; }

private:
    std::int32_t id_;
};

// The process-wide table: one object per number, made on first request and kept while loaded.
class Processors {
public:
    Processors() = delete;
    // No range check: any number gets its own entry.
    static const Processor& Get(std::int32_t id);
    // Bit i for each table processor i below the logical processor count that the list holds
    // (bit i mod 64 from 64 on); objects made outside the table never match.
    static std::int64_t ToMask(const std::vector<const Processor*>& processors);
};

}  // namespace Korvanel::Daemon::Windows::Bridge::Hardware::Processor
