// Gives GCC's COMDAT unwind sections back the section symbols that stripping took from them.
//
//   repair_comdat_unwind IN.a OUT.a
//
// GCC puts each inline or template function of an object in a COMDAT section `.text$F`, with its
// unwind entry in `.pdata$F` and its unwind data in `.xdata$F`, COMDAT sections of their own. A
// static library stripped of unneeded symbols (as Debian strips mingw-w64's libstdc++.a) keeps
// those sections but loses their section symbols. GNU ld pairs the sections by name and keeps the
// entries; lld takes a COMDAT section without its section symbol for one that no object chose and
// drops it, so that the linked image has no unwind entry for those functions, and an exception
// thrown through one of them unwinds with the wrong registers or not at all.
//
// This program copies an archive and gives every such `.pdata$F` and `.xdata$F` a section symbol
// that makes it associative to `.text$F`: kept exactly when lld keeps that function. The archive's
// symbol index is left out: `ranlib` makes it again for the new member sizes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

std::uint32_t Read32(const Bytes& data, std::size_t at) {
    return data[at] | data[at + 1] << 8 | data[at + 2] << 16 | static_cast<std::uint32_t>(data[at + 3]) << 24;
}
std::uint16_t Read16(const Bytes& data, std::size_t at) {
    return static_cast<std::uint16_t>(data[at] | data[at + 1] << 8);
}
void Write32(unsigned char* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}
void Write16(unsigned char* at, std::uint16_t value) {
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
}

constexpr std::size_t fileHeaderSize = 20, sectionHeaderSize = 40, symbolSize = 18;
constexpr std::uint16_t amd64 = 0x8664;
constexpr std::uint32_t comdatFlag = 0x1000;  // IMAGE_SCN_LNK_COMDAT
constexpr unsigned char staticClass = 3;      // IMAGE_SYM_CLASS_STATIC
constexpr unsigned char associative = 5;      // IMAGE_COMDAT_SELECT_ASSOCIATIVE

// The object with the missing section symbols added; the object unchanged when it needs none or
// is not a plain AMD64 COFF object (an import member, a big object, something else).
Bytes Repair(const Bytes& object, int& added) {
    if (object.size() < fileHeaderSize || Read16(object, 0) != amd64 || Read16(object, 16) != 0) return object;
    const std::uint16_t sectionCount = Read16(object, 2);
    const std::uint32_t symbolTable = Read32(object, 8);
    const std::uint32_t symbolCount = Read32(object, 12);
    const std::size_t stringTable = symbolTable + std::size_t{symbolCount} * symbolSize;
    if (fileHeaderSize + std::size_t{sectionCount} * sectionHeaderSize > object.size() || symbolTable == 0 ||
        stringTable + 4 > object.size()) {
        return object;
    }
    const std::uint32_t stringsSize = Read32(object, stringTable);
    if (stringTable + stringsSize != object.size()) return object;  // something follows the strings

    const auto sectionHeader = [&](std::size_t index) { return fileHeaderSize + (index - 1) * sectionHeaderSize; };
    // A section's name: eight bytes, or "/N" naming offset N of the string table.
    const auto sectionName = [&](std::size_t index) {
        const std::size_t at = sectionHeader(index);
        std::string name(reinterpret_cast<const char*>(&object[at]),
                         strnlen(reinterpret_cast<const char*>(&object[at]), 8));
        if (name.size() > 1 && name[0] == '/') {
            const std::size_t offset = std::stoul(name.substr(1));
            if (stringTable + offset >= object.size()) return std::string();
            name = reinterpret_cast<const char*>(&object[stringTable + offset]);
        }
        return name;
    };

    std::vector<bool> defined(sectionCount + 1, false);
    for (std::uint32_t i = 0; i < symbolCount; ++i) {
        const std::size_t at = symbolTable + std::size_t{i} * symbolSize;
        const auto section = static_cast<std::int16_t>(Read16(object, at + 12));
        const unsigned char auxCount = object[at + 17];
        if (object[at + 16] == staticClass && auxCount > 0 && section > 0 && section <= sectionCount) {
            defined[static_cast<std::size_t>(section)] = true;
        }
        i += auxCount;
    }
    std::map<std::string, std::size_t> texts;
    for (std::size_t index = 1; index <= sectionCount; ++index) {
        const std::string name = sectionName(index);
        if (name.rfind(".text$", 0) == 0 && (Read32(object, sectionHeader(index) + 36) & comdatFlag) != 0) {
            texts[name.substr(6)] = index;
        }
    }

    Bytes symbols;
    int count = 0;
    for (std::size_t index = 1; index <= sectionCount; ++index) {
        const std::size_t header = sectionHeader(index);
        if (defined[index] || (Read32(object, header + 36) & comdatFlag) == 0) continue;
        const std::string name = sectionName(index);
        if (name.rfind(".pdata$", 0) != 0 && name.rfind(".xdata$", 0) != 0) continue;
        const auto text = texts.find(name.substr(7));
        if (text == texts.end()) continue;
        unsigned char record[2 * symbolSize]{};
        // The symbol takes the section's name as the section header spells it.
        if (object[header] == '/') {
            Write32(record + 4, static_cast<std::uint32_t>(std::stoul(
                                    std::string(reinterpret_cast<const char*>(&object[header + 1]),
                                                strnlen(reinterpret_cast<const char*>(&object[header + 1]), 7)))));
        } else {
            std::memcpy(record, &object[header], 8);
        }
        Write16(record + 12, static_cast<std::uint16_t>(index));
        record[16] = staticClass;
        record[17] = 1;
        unsigned char* aux = record + symbolSize;
        Write32(aux, Read32(object, header + 16));      // length: the raw data's size
        Write16(aux + 4, Read16(object, header + 32));  // relocations
        Write16(aux + 12, static_cast<std::uint16_t>(text->second));
        aux[14] = associative;
        symbols.insert(symbols.end(), std::begin(record), std::end(record));
        count += 2;
    }
    if (count == 0) return object;
    added += count / 2;
    Bytes repaired(object.begin(), object.begin() + static_cast<std::ptrdiff_t>(stringTable));
    repaired.insert(repaired.end(), symbols.begin(), symbols.end());
    repaired.insert(repaired.end(), object.begin() + static_cast<std::ptrdiff_t>(stringTable), object.end());
    Write32(&repaired[12], symbolCount + static_cast<std::uint32_t>(count));
    return repaired;
}

bool ReadFile(const char* path, Bytes& data) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: repair_comdat_unwind IN.a OUT.a\n");
        return 2;
    }
    Bytes archive;
    if (!ReadFile(argv[1], archive) || archive.size() < 8 || std::memcmp(archive.data(), "!<arch>\n", 8) != 0) {
        std::fprintf(stderr, "repair_comdat_unwind: %s is no archive\n", argv[1]);
        return 1;
    }
    Bytes out(archive.begin(), archive.begin() + 8);
    int members = 0, added = 0;
    for (std::size_t at = 8; at + 60 <= archive.size();) {
        const std::string header(reinterpret_cast<const char*>(&archive[at]), 60);
        const std::size_t size = std::stoul(header.substr(48, 10));
        const std::size_t data = at + 60;
        if (header.compare(58, 2, "`\n") != 0 || data + size > archive.size()) {
            std::fprintf(stderr, "repair_comdat_unwind: %s: a damaged member header\n", argv[1]);
            return 1;
        }
        const std::string name = header.substr(0, 16);
        at = data + size + (size & 1);
        // The symbol index goes: its offsets no longer hold. The long-name table stays as it is.
        if (name.rfind("/ ", 0) == 0 || name.rfind("/SYM64/", 0) == 0) continue;
        Bytes member(archive.begin() + static_cast<std::ptrdiff_t>(data),
                     archive.begin() + static_cast<std::ptrdiff_t>(data + size));
        if (name.rfind("//", 0) != 0) {
            try {
                member = Repair(member, added);
            } catch (const std::exception&) {
                // A name this program does not read (a base-64 offset, say): the member as it was.
            }
        }
        char sizeField[11];
        std::snprintf(sizeField, sizeof sizeField, "%-10zu", member.size());
        std::string newHeader = header;
        newHeader.replace(48, 10, sizeField);
        out.insert(out.end(), newHeader.begin(), newHeader.end());
        out.insert(out.end(), member.begin(), member.end());
        if (member.size() & 1) out.push_back('\n');
        ++members;
    }
    std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    if (!file) {
        std::fprintf(stderr, "repair_comdat_unwind: cannot write %s\n", argv[2]);
        return 1;
    }
    std::printf("repair_comdat_unwind: %d members, %d unwind sections given their symbols\n", members, added);
    return 0;
}
