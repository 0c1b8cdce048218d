#include "json/serializer.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "result/number_text.h"

namespace DeJson {

namespace {

namespace Bridge = Korvanel::Daemon::Windows::Bridge;
using Bridge::Result::ComposeGeneral;
using Bridge::Result::DecimalDigits;
using Bridge::Result::ToDecimalDigits;

// Shortest of the two precisions that reads back as the same float.
template <class Float>
std::u16string RoundTrip(Float value, int shortDigits, int longDigits) {
    if (std::isnan(value)) return u"NaN";
    if (std::isinf(value)) return value > 0 ? u"Infinity" : u"-Infinity";
    DecimalDigits number = ToDecimalDigits(value, shortDigits);
    int digitsUsed = shortDigits;
    std::string text = (number.negative ? "-" : "") + number.digits.substr(0, 1) + "." + number.digits.substr(1) + "e" +
                       std::to_string(number.exponent);
    Float readBack{};
    std::from_chars(text.data(), text.data() + text.size(), readBack);
    if (readBack != value) {
        number = ToDecimalDigits(value, longDigits);
        digitsUsed = longDigits;
    }
    // Integers are written with ASCII signs too: the output must stay 7-bit ASCII JSON.
    return ComposeGeneral(number, digitsUsed, u".", u"-");
}

}  // namespace

void Serializer::SerializeValue(const Bridge::Result::Value& value) {
    std::visit([this](const auto& held) { SerializeValue(held); }, value);
}

void Serializer::SerializeValue(float value) { json_ += RoundTrip(value, 7, 9); }

void Serializer::SerializeValue(double value) { json_ += RoundTrip(value, 15, 17); }

void Serializer::SerializeObject(const Bridge::Process::ProcessResult& record) {
    Append("{");
    bool first = true;
    auto field = [this, &first](std::u16string_view name, const auto& member) {
        if constexpr (requires { member.has_value(); }) {
            if (!member.has_value()) return;
        }
        if (!first) Append(",");
        first = false;
        SerializeString(name);
        Append(":");
        SerializeValue(member);
    };
    Bridge::Process::VisitFields(record, field);
    Append("}");
}

void Serializer::SerializeString(std::u16string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    json_.reserve(json_.size() + text.size() + 2);
    json_.push_back(u'"');
    for (char16_t unit : text) {
        switch (unit) {
            case u'"': Append("\\\""); break;
            case u'\\': Append("\\\\"); break;
            case u'\b': Append("\\b"); break;
            case u'\t': Append("\\t"); break;
            case u'\n': Append("\\n"); break;
            case u'\f': Append("\\f"); break;
            case u'\r': Append("\\r"); break;
            default:
                if (unit >= 32 && unit <= 126) {
                    json_.push_back(unit);
                } else {
                    json_ += u"\\u";
                    for (int shift = 12; shift >= 0; shift -= 4) {
                        json_.push_back(static_cast<char16_t>(hex[(unit >> shift) & 0xF]));
                    }
                }
        }
    }
    json_.push_back(u'"');
}

void Serializer::Append(std::string_view ascii) { Bridge::AppendAscii(json_, ascii); }

std::u16string Serialize::From(const Bridge::Result::Value& value) {
    Serializer serializer;
    serializer.SerializeValue(value);
    return serializer.GetJson();
}

}  // namespace DeJson
