#include "account/directory_tree.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "account/inheritance.h"
#include "ascii_text.h"
#include "failure.h"

namespace Korvanel::Daemon::Windows::Bridge::User {

namespace {

// A directory of the walk whose entries are being gone through, with the list they inherit from.
// Each keeps its own name only: the walk may go deeper than any path can be long.
struct Level {
    DirectoryContents* contents;
    std::unique_ptr<OpenEntry> entry;  // none for the granted directory, which the caller holds
    AccessList list;
    std::u16string name;
};

std::u16string PathOf(const std::u16string& top, const std::vector<Level>& levels, const std::u16string* last) {
    std::u16string path = top;
    while (!path.empty() && (path.back() == u'\\' || path.back() == u'/')) path.pop_back();
    for (std::size_t i = 1; i < levels.size(); ++i) path += u"\\" + levels[i].name;
    if (last != nullptr) path += u"\\" + *last;
    return path;
}

std::u16string Entries(std::size_t count) {
    std::u16string text;
    AppendDecimal(text, count);
    return text + (count == 1 ? u" entry" : u" entries");
}

}  // namespace

void PassOnInheritance(OpenDirectory& directory, const std::u16string& path) {
    std::vector<Level> levels;
    std::size_t written = 0;
    std::optional<ListedEntry> listed;
    bool atEntry = false;  // whether a failure is the listed entry's or its directory's
    try {
        // The list as the system left it: it computes the directory's own inherited entries.
        levels.push_back({&directory, nullptr, directory.ReadAccessList(), u""});
        while (!levels.empty()) {
            atEntry = false;
            listed = levels.back().contents->NextEntry();
            if (!listed) {
                levels.pop_back();
                continue;
            }
            atEntry = true;
            // The listing's word is enough to leave a reparse point alone; its opening is asked too.
            if (listed->isReparsePoint) continue;
            auto entry = levels.back().contents->OpenListed(*listed);
            if (!entry) continue;
            const EntryFacts facts = entry->Facts();
            if (facts.isReparsePoint || (!facts.isDirectory && facts.links > 1)) continue;
            const ObjectSecurity security = entry->ReadSecurity();
            if (security.list.isProtected) continue;
            AccessList updated = InheritedList(levels.back().list, security, facts.isDirectory);
            if (updated != security.list) {
                entry->WriteAccessList(updated);
                ++written;
            }
            if (facts.isDirectory) {
                DirectoryContents* contents = entry.get();
                levels.push_back({contents, std::move(entry), std::move(updated), std::move(listed->name)});
            }
        }
    } catch (const Failure& failure) {
        throw Failure(u"The grant was written to \"" + path + u"\" and to " + Entries(written) +
                          u" below it, then failed at \"" + PathOf(path, levels, atEntry ? &listed->name : nullptr) +
                          u"\": " + failure.Message(),
                      failure.Code(), failure.GetKind());
    }
}

}  // namespace Korvanel::Daemon::Windows::Bridge::User
