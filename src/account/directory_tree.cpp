#include "account/directory_tree.h"

#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "account/inheritance.h"
#include "ascii_text.h"
#include "error_code.h"
#include "failure.h"
#include "result/call_frame.h"

namespace Korvanel::Daemon::Windows::Bridge::User {

namespace {

// A directory of the walk whose entries are being gone through, with the list they inherit from.
// Each keeps its own name only; a full path is made for a failure's message alone.
struct Level {
    DirectoryContents* contents;
    std::unique_ptr<OpenEntry> entry;  // none for the granted directory, which the caller holds
    AccessList list;
    std::u16string name;
    std::size_t pathLength;  // of the directory's full path
};

// The longest path that the system's path functions take (a "\\?\" path). Only openings relative to
// a directory make an entry deeper than that, and no path names it; without the bound, a tree
// planted below the directory faster than the walk goes down, or a chain of a million levels,
// would keep the walk going, holding a handle and a piece of listing for each level.
constexpr std::size_t longestPath = 32767;

std::u16string WithoutClosingSeparators(std::u16string path) {
    while (!path.empty() && (path.back() == u'\\' || path.back() == u'/')) path.pop_back();
    return path;
}

std::u16string PathOf(const std::u16string& top, const std::vector<Level>& levels, const std::u16string* last) {
    std::u16string path = WithoutClosingSeparators(top);
    for (std::size_t i = 1; i < levels.size(); ++i) path += u"\\" + levels[i].name;
    if (last != nullptr) path += u"\\" + *last;
    return path;
}

std::u16string Entries(std::size_t count) {
    std::u16string text;
    AppendDecimal(text, count);
    return text + (count == 1 ? u" entry" : u" entries");
}

// The message of a failure below the directory: what was written, where it stopped, and why.
std::u16string HowFar(const std::u16string& top, const std::vector<Level>& levels, std::size_t written,
                      const std::u16string* last, std::u16string_view reason) {
    std::u16string message = u"The grant was written to \"" + top + u"\" and to " + Entries(written) +
                             u" below it, then failed at \"" + PathOf(top, levels, last) + u"\": ";
    message += reason;
    return message;
}

}  // namespace

void PassOnInheritance(OpenDirectory& directory, const std::u16string& path) {
    std::vector<Level> levels;
    std::size_t written = 0;
    std::optional<ListedEntry> listed;
    bool atEntry = false;  // whether a failure is the listed entry's or its directory's
    try {
        // The list as the system left it: it computes the directory's own inherited entries.
        levels.push_back({&directory, nullptr, directory.ReadAccessList(), u"", WithoutClosingSeparators(path).size()});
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
            const std::size_t pathLength = levels.back().pathLength + 1 + listed->name.size();
            if (pathLength > longestPath) {
                throw Failure(u"The path is longer than 32767 characters", ErrorCode::FilenameExceedsRange);
            }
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
                // The name is copied: should the push fail, the failure still names the entry.
                levels.push_back({contents, std::move(entry), std::move(updated), listed->name, pathLength});
            }
        }
    } catch (const Failure& failure) {
        throw Failure(HowFar(path, levels, written, atEntry ? &listed->name : nullptr, failure.Message()),
                      failure.Code(), failure.GetKind());
    } catch (const std::bad_alloc&) {
        // The lists written so far stay written, so the host must learn how far the grant got,
        // as for any other failure; without memory even for that, it learns of the lack alone.
        throw Failure(HowFar(path, levels, written, atEntry ? &listed->name : nullptr, Result::noMemoryMessage),
                      ErrorCode::NotEnoughMemory);
    }
}

}  // namespace Korvanel::Daemon::Windows::Bridge::User
