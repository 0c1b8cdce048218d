#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The process area's record and priority classes, here beside the values that store them, so
// that results and the JSON writer need nothing from the areas above them.
namespace Korvanel::Daemon::Windows::Bridge::Process {

// The six process priority classes; the numbers are the Win32 class values.
enum class PriorityClass : std::int32_t {
    Idle = 0x40,
    BelowNormal = 0x4000,
    Normal = 0x20,
    AboveNormal = 0x8000,
    High = 0x80,
    RealTime = 0x100,
};

std::u16string_view PriorityClassName(PriorityClass priority) noexcept;
// The class whose number is `number`; any other number selects Normal.
PriorityClass PriorityClassFromNumber(std::int32_t number) noexcept;

// How one process is described to the host. Field order is the JSON order.
struct ProcessResult {
    std::int32_t id = 0;
    std::optional<std::u16string> name;
    std::optional<std::u16string> fileName;
    std::optional<std::vector<std::u16string>> arguments;
    std::optional<std::u16string> workingDirectory;

    bool operator==(const ProcessResult&) const = default;
};

// Visits the record's fields in declaration order with their declared names.
template <class Visitor>
void VisitFields(const ProcessResult& record, Visitor&& visit) {
    visit(u"id", record.id);
    visit(u"name", record.name);
    visit(u"fileName", record.fileName);
    visit(u"arguments", record.arguments);
    visit(u"workingDirectory", record.workingDirectory);
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process
