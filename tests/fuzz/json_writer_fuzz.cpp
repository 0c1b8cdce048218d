// The JSON writer: any value tree renders as one line of 7-bit ASCII without white space between
// tokens that a real JSON parser accepts once the documented bare words (undefined, NaN,
// Infinity, -Infinity) stand as null, holding the same values; every string, keys included,
// decodes back to exactly its UTF-16 units, lone surrogates too.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "json/serializer.h"

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Fuzz::Printable;
using Bridge::Fuzz::Require;
using Bridge::Process::PriorityClass;
using Bridge::Process::ProcessResult;
using Bridge::Result::Value;
using Json = nlohmann::json;

bool IsSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }

// A JSON parser takes no lone surrogate, so the comparison stands every surrogate as "?" on both
// sides; the exact units are checked apart.
std::string Utf8ForComparison(std::u16string_view text) {
    std::string out;
    for (char16_t unit : text) {
        const unsigned c = IsSurrogate(unit) ? u'?' : unit;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// What the rendering must hold: the parsed value, and every string in the order written.
struct Expected {
    std::vector<std::u16string> strings;

    Json String(const std::u16string& text) {
        strings.push_back(text);
        return Json(Utf8ForComparison(text));
    }
    static Json Number(double value) {
        if (!std::isfinite(value)) return Json(nullptr);  // a bare word
        return Json(value == 0 ? 0.0 : value);
    }
    Json Of(const ProcessResult& record) {
        Json object = Json::object();
        // Field names are strings too, written before each present value.
        strings.push_back(u"id");
        object["id"] = record.id;
        if (record.name) {
            strings.push_back(u"name");
            object["name"] = String(*record.name);
        }
        if (record.fileName) {
            strings.push_back(u"fileName");
            object["fileName"] = String(*record.fileName);
        }
        if (record.arguments) {
            strings.push_back(u"arguments");
            Json list = Json::array();
            for (const auto& argument : *record.arguments) list.push_back(String(argument));
            object["arguments"] = list;
        }
        if (record.workingDirectory) {
            strings.push_back(u"workingDirectory");
            object["workingDirectory"] = String(*record.workingDirectory);
        }
        return object;
    }
    Json Of(const Value& value) {
        return std::visit(
            [this](const auto& held) -> Json {
                using T = std::decay_t<decltype(held)>;
                if constexpr (std::is_same_v<T, std::monostate>) return Json(nullptr);
                else if constexpr (std::is_same_v<T, bool>) return Json(held);
                else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>)
                    return Json(held);
                else if constexpr (std::is_same_v<T, double>) return Number(held);
                else if constexpr (std::is_same_v<T, std::u16string>) return String(held);
                else if constexpr (std::is_same_v<T, PriorityClass>) {
                    return String(std::u16string(Bridge::Process::PriorityClassName(held)));
                } else if constexpr (std::is_same_v<T, Bridge::Result::Boxed<ProcessResult>>) return Of(*held);
                else {
                    Json list = Json::array();
                    for (const auto& record : *held) list.push_back(Of(record));
                    return list;
                }
            },
            value);
    }
};

class TreeMaker {
public:
    explicit TreeMaker(FuzzedDataProvider& provider) : provider_(provider) {}

    std::u16string Text() {
        std::u16string text;
        const auto length = provider_.ConsumeIntegralInRange<std::size_t>(0, 12);
        for (std::size_t i = 0; i < length && provider_.remaining_bytes() > 0; ++i) {
            switch (provider_.ConsumeIntegralInRange(0, 3)) {
                case 0: text.push_back(static_cast<char16_t>(provider_.ConsumeIntegralInRange(0, 127))); break;
                case 1:
                    text.push_back(Bridge::Fuzz::otherUnits[provider_.ConsumeIntegralInRange<std::size_t>(
                        0, std::size(Bridge::Fuzz::otherUnits) - 1)]);
                    break;
                default: text.push_back(provider_.ConsumeIntegral<char16_t>());
            }
        }
        return text;
    }
    std::optional<std::u16string> MaybeText() {
        if (provider_.ConsumeBool()) return std::nullopt;
        return Text();
    }
    double Double() {
        double value;
        const auto bits = provider_.ConsumeIntegral<std::uint64_t>();
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    ProcessResult Record() {
        ProcessResult record;
        record.id = provider_.ConsumeIntegral<std::int32_t>();
        record.name = MaybeText();
        record.fileName = MaybeText();
        if (provider_.ConsumeBool()) {
            record.arguments.emplace();
            const auto count = provider_.ConsumeIntegralInRange(0, 4);
            for (int i = 0; i < count; ++i) record.arguments->push_back(Text());
        }
        record.workingDirectory = MaybeText();
        return record;
    }
    Value StoredValue() {
        static constexpr PriorityClass classes[] = {PriorityClass::Idle,   PriorityClass::BelowNormal,
                                                    PriorityClass::Normal, PriorityClass::AboveNormal,
                                                    PriorityClass::High,   PriorityClass::RealTime};
        switch (provider_.ConsumeIntegralInRange(0, 8)) {
            case 0: return Value{};
            case 1: return provider_.ConsumeBool();
            case 2: return provider_.ConsumeIntegral<std::int32_t>();
            case 7: return provider_.ConsumeIntegral<std::int64_t>();
            case 3: return Double();
            case 4: return Text();
            case 5: return classes[provider_.ConsumeIntegralInRange(0, 5)];
            case 6: return Record();
            default: {
                std::vector<ProcessResult> records;
                const auto count = provider_.ConsumeIntegralInRange(0, 3);
                for (int i = 0; i < count; ++i) records.push_back(Record());
                return records;
            }
        }
    }
    std::vector<Value> Values() {
        std::vector<Value> values;
        const auto count = provider_.ConsumeIntegralInRange(0, 4);
        for (int i = 0; i < count; ++i) values.push_back(StoredValue());
        return values;
    }

private:
    FuzzedDataProvider& provider_;
};

// Stands the bare words as null and every surrogate escape as "?" (see Utf8ForComparison), and
// checks the form on the way: ASCII only, no white space outside strings, escapes as written.
std::string ForParser(const std::u16string& json) {
    std::string out;
    bool inString = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char16_t unit = json[i];
        Require(unit < 0x80, "the output is 7-bit ASCII", Printable(json));
        if (!inString) {
            Require(unit > 0x20, "no white space between tokens", Printable(json));
            bool replaced = false;
            for (std::u16string_view word : {u"-Infinity", u"Infinity", u"NaN", u"undefined"}) {
                if (json.compare(i, word.size(), word) == 0) {
                    out += "null";
                    i += word.size() - 1;
                    replaced = true;
                    break;
                }
            }
            if (replaced) continue;
            if (unit == u'"') inString = true;
            out.push_back(static_cast<char>(unit));
            continue;
        }
        if (unit == u'"') inString = false;
        if (unit == u'\\' && i + 5 < json.size() && json[i + 1] == u'u') {
            const std::u16string hex = json.substr(i + 2, 4);
            const unsigned value = static_cast<unsigned>(std::stoul(std::string(hex.begin(), hex.end()), nullptr, 16));
            if (IsSurrogate(static_cast<char16_t>(value))) {
                out += "\\u003f";
                i += 5;
                continue;
            }
        }
        if (unit == u'\\') {  // the escaped unit goes over as it is
            out.push_back('\\');
            ++i;
            Require(i < json.size(), "an escape is complete", Printable(json));
        }
        out.push_back(static_cast<char>(json[i]));
    }
    Require(!inString, "every string is closed", Printable(json));
    return out;
}

// The strings of the rendering, decoded unit by unit.
std::vector<std::u16string> DecodedStrings(const std::u16string& json) {
    std::vector<std::u16string> strings;
    for (std::size_t i = 0; i < json.size(); ++i) {
        if (json[i] != u'"') continue;
        std::u16string text;
        for (++i; json[i] != u'"'; ++i) {
            if (json[i] != u'\\') {
                Require(json[i] >= 32 && json[i] <= 126, "only printable units stand as themselves", Printable(json));
                text.push_back(json[i]);
                continue;
            }
            const char16_t escape = json[++i];
            switch (escape) {
                case u'"': text.push_back(u'"'); break;
                case u'\\': text.push_back(u'\\'); break;
                case u'b': text.push_back(u'\b'); break;
                case u't': text.push_back(u'\t'); break;
                case u'n': text.push_back(u'\n'); break;
                case u'f': text.push_back(u'\f'); break;
                case u'r': text.push_back(u'\r'); break;
                case u'u': {
                    const std::u16string hex = json.substr(i + 1, 4);
                    Require(hex.find_first_not_of(u"0123456789abcdef") == std::u16string::npos,
                            "\\u takes four lowercase hexadecimal digits", Printable(json));
                    text.push_back(static_cast<char16_t>(std::stoul(std::string(hex.begin(), hex.end()), nullptr, 16)));
                    i += 4;
                    break;
                }
                default: Bridge::Fuzz::Fail("only the documented escapes", Printable(json));
            }
        }
        strings.push_back(std::move(text));
    }
    return strings;
}

void Check(const std::u16string& json, const Json& expected, const std::vector<std::u16string>& strings) {
    const std::string text = ForParser(json);
    const Json parsed = Json::parse(text, nullptr, false);
    Require(!parsed.is_discarded(), "a JSON parser accepts the output", text);
    Require(parsed == expected, "the parsed value is the value rendered", text + "\n  expected " + expected.dump());
    Require(DecodedStrings(json) == strings, "strings round-trip exactly", Printable(json));
}

template <class T>
std::u16string Rendered(const T& value) {
    DeJson::Serializer serializer;
    serializer.SerializeValue(value);
    return serializer.GetJson();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    TreeMaker make(provider);
    Expected expected;
    switch (provider.ConsumeIntegralInRange(0, 5)) {
        case 0: {  // what an export stores
            const Value value = make.StoredValue();
            const Json json = expected.Of(value);
            Check(DeJson::Serialize::From(value), json, expected.strings);
            break;
        }
        case 1: {  // lists, and lists of lists
            std::vector<std::vector<Value>> lists;
            const auto count = provider.ConsumeIntegralInRange(0, 3);
            for (int i = 0; i < count; ++i) lists.push_back(make.Values());
            Json json = Json::array();
            for (const auto& list : lists) {
                Json inner = Json::array();
                for (const auto& value : list) inner.push_back(expected.Of(value));
                json.push_back(inner);
            }
            Check(Rendered(lists), json, expected.strings);
            break;
        }
        case 2: {  // a map, whose absent members are written
            std::vector<std::pair<std::u16string, std::optional<Value>>> members;
            const auto count = provider.ConsumeIntegralInRange(0, 4);
            for (int i = 0; i < count; ++i) {
                std::u16string key = make.Text();
                std::optional<Value> member;
                if (provider.ConsumeBool()) member = make.StoredValue();
                members.emplace_back(std::move(key), std::move(member));
            }
            Json json = Json::object();
            std::vector<std::pair<std::string, Json>> ordered;
            for (const auto& [key, member] : members) {
                Json keyJson = expected.String(key);
                Json memberJson = member ? expected.Of(*member) : Json(nullptr);
                ordered.emplace_back(keyJson.get<std::string>(), memberJson);
            }
            DeJson::Serializer serializer;
            serializer.SerializeObjectFromDictionary(members);
            // A later duplicate key wins in the parser, as the last write does here.
            for (auto& [key, member] : ordered) json[key] = member;
            Check(serializer.GetJson(), json, expected.strings);
            break;
        }
        case 3: {  // absent list elements and floats of both widths
            std::vector<std::optional<double>> doubles;
            std::vector<float> floats;
            const auto count = provider.ConsumeIntegralInRange(0, 6);
            Json json = Json::array();
            for (int i = 0; i < count; ++i) {
                if (provider.ConsumeBool()) {
                    doubles.push_back(std::nullopt);
                    json.push_back(nullptr);
                } else {
                    doubles.push_back(make.Double());
                    json.push_back(Expected::Number(*doubles.back()));
                }
            }
            Check(Rendered(doubles), json, expected.strings);
            Json floatJson = Json::array();
            for (int i = 0; i < count; ++i) {
                float value;
                const auto bits = provider.ConsumeIntegral<std::uint32_t>();
                std::memcpy(&value, &bits, sizeof value);
                floats.push_back(value);
                // A float's text reads back as the same float, not as the same double.
                const std::u16string one = Rendered(value);
                if (std::isfinite(value)) {
                    const std::string ascii(one.begin(), one.end());
                    Require(std::strtof(ascii.c_str(), nullptr) == value, "a float's text reads back as it", ascii);
                }
                floatJson.push_back(std::isfinite(value)
                                        ? Json(std::strtod(std::string(one.begin(), one.end()).c_str(), nullptr))
                                        : Json(nullptr));
            }
            Check(Rendered(floats), floatJson, expected.strings);
            break;
        }
        case 4: {  // integers of every width
            const auto wide = provider.ConsumeIntegral<std::int64_t>();
            const auto unsignedWide = provider.ConsumeIntegral<std::uint64_t>();
            const auto small = provider.ConsumeIntegral<std::int8_t>();
            const auto unsignedSmall = provider.ConsumeIntegral<std::uint16_t>();
            const std::int64_t negated = wide == INT64_MIN ? wide : -wide;
            const std::vector<std::int64_t> wides{wide, negated};
            Check(Rendered(wides), Json{wide, negated}, expected.strings);
            Check(Rendered(unsignedWide), Json(unsignedWide), expected.strings);
            Check(Rendered(small), Json(small), expected.strings);
            Check(Rendered(unsignedSmall), Json(unsignedSmall), expected.strings);
            break;
        }
        default: {  // single characters
            const auto unit = provider.ConsumeIntegral<char16_t>();
            const Json json = expected.String(std::u16string(1, unit));
            Check(Rendered(unit), json, expected.strings);
        }
    }
    return 0;
}
