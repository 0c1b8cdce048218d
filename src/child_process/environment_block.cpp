#include "child_process/environment_block.h"

#include <algorithm>

#include "error_code.h"
#include "failure.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess {

namespace {

struct Variable {
    std::u16string_view name;
    std::u16string_view entry;  // "name=value"; a given variable's is made in `made`
    const EnvironmentEntry* given = nullptr;
};

// A variable's name ends at its first "=" after the first character: the block holds the
// current directories of drives as "=C:=C:\dir".
std::u16string_view NameOf(std::u16string_view entry) noexcept {
    const auto equals = entry.find(u'=', 1);
    return equals == std::u16string_view::npos ? entry : entry.substr(0, equals);
}

}  // namespace

std::u16string MakeEnvironmentBlock(std::u16string_view base, const std::vector<EnvironmentEntry>& changes,
                                    NameOrder order) {
    const auto before = [order](const Variable& left, const Variable& right) {
        return order(left.name, right.name) < 0;
    };
    std::vector<Variable> given;
    given.reserve(changes.size());
    for (const auto& change : changes) given.push_back({change.name, {}, &change});
    std::stable_sort(given.begin(), given.end(), before);
    const auto twice = std::adjacent_find(given.begin(), given.end(), [order](const auto& left, const auto& right) {
        return order(left.name, right.name) == 0;
    });
    if (twice != given.end()) {
        throw Failure(u"The environment names the variable " + std::u16string(twice->name) +
                          u" twice (names compare without letter case)",
                      ErrorCode::InvalidParameter);
    }

    std::vector<Variable> kept;
    for (std::size_t at = 0; at < base.size();) {
        const auto end = base.find(u'\0', at);
        const auto entry = base.substr(at, end == std::u16string_view::npos ? base.size() - at : end - at);
        if (entry.empty()) break;
        const Variable variable{NameOf(entry), entry};
        if (!std::binary_search(given.begin(), given.end(), variable, before)) kept.push_back(variable);
        at += entry.size() + 1;
    }
    for (const auto& variable : given) {
        if (variable.given->value) kept.push_back(variable);
    }
    // A base that names a variable twice keeps its first.
    std::stable_sort(kept.begin(), kept.end(), before);
    kept.erase(std::unique(kept.begin(), kept.end(),
                           [order](const auto& left, const auto& right) { return order(left.name, right.name) == 0; }),
               kept.end());

    std::u16string block;
    for (const auto& variable : kept) {
        if (variable.given != nullptr) {
            block += variable.given->name;
            block += u'=';
            block += *variable.given->value;
        } else {
            block += variable.entry;
        }
        block += u'\0';
    }
    // The block ends with an empty text; an empty block is that text alone, after an empty one.
    if (block.empty()) block += u'\0';
    block += u'\0';
    return block;
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess
