#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ascii_text.h"
#include "result/process_result.h"
#include "result/value.h"

// The JSON writer: compact single-line text, 7-bit ASCII, no white space between tokens. It
// stands in a namespace of its own, outside the library's root, under the design's name.
namespace DeJson {

class Serializer {
public:
    const std::u16string& GetJson() const noexcept { return json_; }

    void SerializeValue(const Korvanel::Daemon::Windows::Bridge::Result::Value& value);
    void SerializeValue(std::monostate) { Append("undefined"); }
    void SerializeValue(bool value) { Append(value ? "true" : "false"); }
    void SerializeValue(char16_t value) { SerializeString(std::u16string_view(&value, 1)); }
    void SerializeValue(float value);
    void SerializeValue(double value);
    void SerializeValue(const std::u16string& value) { SerializeString(value); }
    void SerializeValue(std::u16string_view value) { SerializeString(value); }
    void SerializeValue(Korvanel::Daemon::Windows::Bridge::Process::PriorityClass value) {
        SerializeString(Korvanel::Daemon::Windows::Bridge::Process::PriorityClassName(value));
    }
    void SerializeValue(const Korvanel::Daemon::Windows::Bridge::Process::ProcessResult& record) {
        SerializeObject(record);
    }

    template <std::integral Integer>
    requires(!std::same_as<Integer, bool> && !std::same_as<Integer, char16_t>) void SerializeValue(Integer value) {
        Korvanel::Daemon::Windows::Bridge::AppendDecimal(json_, value);
    }

    // An absent element of a list or member of a map is written as "undefined".
    template <class T>
    void SerializeValue(const std::optional<T>& value) {
        if (value) SerializeValue(*value);
        else SerializeValue(std::monostate{});
    }

    template <class T>
    void SerializeValue(const std::vector<T>& list) {
        SerializeArray(list);
    }

    // A stored record or list, kept behind a pointer, reads as what it holds.
    template <class T>
    void SerializeValue(const Korvanel::Daemon::Windows::Bridge::Result::Boxed<T>& boxed) {
        SerializeValue(*boxed);
    }

    template <class T>
    void SerializeArray(const std::vector<T>& list) {
        Append("[");
        bool first = true;
        for (const auto& element : list) {
            if (!first) Append(",");
            first = false;
            SerializeValue(element);
        }
        Append("]");
    }

    // A record: its present fields in declaration order; absent ones are left out, name included.
    void SerializeObject(const Korvanel::Daemon::Windows::Bridge::Process::ProcessResult& record);

    // A key-to-value map in its own order; unlike record fields, absent members are written.
    template <class Map>
    void SerializeDictionary(const Map& members) {
        bool first = true;
        for (const auto& [key, member] : members) {
            if (!first) Append(",");
            first = false;
            SerializeString(key);
            Append(":");
            SerializeValue(member);
        }
    }

    template <class Map>
    void SerializeObjectFromDictionary(const Map& members) {
        Append("{");
        SerializeDictionary(members);
        Append("}");
    }

    void SerializeString(std::u16string_view text);

private:
    void Append(std::string_view ascii);

    std::u16string json_;
};

class Serialize {
public:
    Serialize() = delete;
    static std::u16string From(const Korvanel::Daemon::Windows::Bridge::Result::Value& value);
};

}  // namespace DeJson
