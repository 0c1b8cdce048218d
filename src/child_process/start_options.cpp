#include "child_process/start_options.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "ascii_text.h"
#include "error_code.h"
#include "failure.h"

namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess {

namespace {

// The options arrive as the core's UTF-16 text and go to the parser as UTF-8; an unpaired
// surrogate becomes U+FFFD, which the parser takes like any other character.
std::string ToUtf8(std::u16string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            unit = 0x10000 + ((unit - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            unit = 0xFFFD;
        }
        if (unit < 0x80) {
            bytes.push_back(static_cast<char>(unit));
        } else if (unit < 0x800) {
            bytes.push_back(static_cast<char>(0xC0 | (unit >> 6)));
            bytes.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
        } else if (unit < 0x10000) {
            bytes.push_back(static_cast<char>(0xE0 | (unit >> 12)));
            bytes.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
            bytes.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
        } else {
            bytes.push_back(static_cast<char>(0xF0 | (unit >> 18)));
            bytes.push_back(static_cast<char>(0x80 | ((unit >> 12) & 0x3F)));
            bytes.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
            bytes.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
        }
    }
    return bytes;
}

// The parser hands on only well-formed UTF-8.
std::u16string FromUtf8(std::string_view bytes) {
    std::u16string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t unit = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        for (std::size_t k = 1; k < length && i + k < bytes.size(); ++k) {
            unit = (unit << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
        }
        i += length;
        if (unit < 0x10000) {
            text.push_back(static_cast<char16_t>(unit));
        } else {
            unit -= 0x10000;
            text.push_back(static_cast<char16_t>(0xD800 + (unit >> 10)));
            text.push_back(static_cast<char16_t>(0xDC00 + (unit & 0x3FF)));
        }
    }
    return text;
}

[[noreturn]] void Refuse(std::u16string message) { throw Failure(std::move(message), ErrorCode::InvalidParameter); }

// A name the host gave, quoted in a message; a long one is cut, since it may be megabytes long.
std::u16string Quoted(std::u16string_view name) {
    constexpr std::size_t shown = 100;
    std::u16string quoted = u"\"";
    quoted += name.substr(0, shown);
    if (name.size() > shown) quoted += u"...";
    quoted += u"\"";
    return quoted;
}

enum class Key {
    None,
    Environment,
    InheritEnvironment,
    KillOnHostExit,
    MemoryLimitMb,
    CpuRatePercent,
    MaxProcesses,
    NewProcessGroup,
    Priority
};

struct KeyName {
    const char* name;
    Key key;
};
constexpr KeyName keys[] = {
    {"environment", Key::Environment},         {"inheritEnvironment", Key::InheritEnvironment},
    {"killOnHostExit", Key::KillOnHostExit},   {"memoryLimitMb", Key::MemoryLimitMb},
    {"cpuRatePercent", Key::CpuRatePercent},   {"maxProcesses", Key::MaxProcesses},
    {"newProcessGroup", Key::NewProcessGroup}, {"priority", Key::Priority},
};

// Reads the options event by event, so that nothing deeper than the options can be (an object
// of variables inside the object of options) is ever built or even parsed: the first event that
// does not fit ends the parse with a refusal that names its key.
class OptionsReader {
public:
    using json = nlohmann::json;

    explicit OptionsReader(StartOptions& options) : options_(options) {}

    bool null() {
        if (depth_ == 2) return Variable(std::nullopt);
        return Wrong();
    }
    bool boolean(bool value) {
        if (depth_ != 1) return Wrong();
        switch (key_) {
            case Key::InheritEnvironment: options_.inheritEnvironment = value; return true;
            case Key::KillOnHostExit: options_.killOnHostExit = value; return true;
            case Key::NewProcessGroup: options_.newProcessGroup = value; return true;
            default: return Wrong();
        }
    }
    bool number_integer(json::number_integer_t value) {
        // Negative: no option takes one.
        (void)value;
        return Wrong();
    }
    bool number_unsigned(json::number_unsigned_t value) {
        if (depth_ != 1) return Wrong();
        switch (key_) {
            case Key::MemoryLimitMb:
                if (value < 1 || value > std::numeric_limits<std::int32_t>::max()) return Wrong();
                options_.memoryLimitMb = value;
                return true;
            case Key::CpuRatePercent:
                if (value < 1 || value > 100) return Wrong();
                options_.cpuRatePercent = static_cast<std::uint32_t>(value);
                return true;
            case Key::MaxProcesses:
                if (value < 1 || value > std::numeric_limits<std::int32_t>::max()) return Wrong();
                options_.maxProcesses = static_cast<std::uint32_t>(value);
                return true;
            case Key::Priority:
                for (auto priority : {PriorityClass::Idle, PriorityClass::BelowNormal, PriorityClass::Normal,
                                      PriorityClass::AboveNormal, PriorityClass::High, PriorityClass::RealTime}) {
                    if (value == static_cast<std::uint64_t>(priority)) {
                        options_.priority = priority;
                        return true;
                    }
                }
                return Wrong();
            default: return Wrong();
        }
    }
    bool number_float(json::number_float_t, const json::string_t&) { return Wrong(); }
    bool string(json::string_t& value) {
        if (depth_ == 2) return Variable(FromUtf8(value));
        return Wrong();
    }
    bool binary(json::binary_t&) { return Wrong(); }
    bool start_object(std::size_t) {
        if (depth_ == 0 || (depth_ == 1 && key_ == Key::Environment)) {
            ++depth_;
            return true;
        }
        return Wrong();
    }
    bool end_object() {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) { return Wrong(); }
    bool end_array() { return true; }

    bool key(json::string_t& name) {
        if (depth_ == 1) return OptionKey(name);
        variable_ = FromUtf8(name);
        if (variable_.empty()) return Fail(u"The environment holds an empty variable name");
        if (variable_.find(u'=') != std::u16string::npos) {
            return Fail(u"The environment variable name " + Quoted(variable_) +
                        u" holds \"=\", which no name may hold");
        }
        if (variable_.find(u'\0') != std::u16string::npos) {
            return Fail(u"The environment variable name " + Quoted(variable_) + u" holds a NUL character");
        }
        if (variable_.size() > longestEnvironmentText) {
            return Fail(u"The environment variable name " + Quoted(variable_) + u" is longer than 32767 characters");
        }
        if (options_.environment.size() == mostEnvironmentNames) {
            return Fail(u"The environment names more than 10000 variables");
        }
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        if (!refusal_) {
            std::u16string message = u"The options are not valid JSON (at byte ";
            AppendDecimal(message, position);
            message += u")";
            refusal_ = std::move(message);
        }
        return false;
    }

    const std::optional<std::u16string>& Refusal() const noexcept { return refusal_; }

private:
    bool OptionKey(const std::string& name) {
        key_ = Key::None;
        for (const auto& known : keys) {
            if (name == known.name) key_ = known.key;
        }
        keyName_ = FromUtf8(name);
        if (key_ == Key::None) return Fail(u"The option " + Quoted(keyName_) + u" is unknown");
        if (!seen_.insert(key_).second) return Fail(u"The option " + keyName_ + u" is given twice");
        return true;
    }

    bool Variable(std::optional<std::u16string> value) {
        if (value && value->size() > longestEnvironmentText) {
            return Fail(u"The value of the environment variable " + Quoted(variable_) +
                        u" is longer than 32767 characters");
        }
        // In the block a NUL ends the value, and what follows it would be read as a variable.
        if (value && value->find(u'\0') != std::u16string::npos) {
            return Fail(u"The value of the environment variable " + Quoted(variable_) + u" holds a NUL character");
        }
        options_.environment.push_back({std::move(variable_), std::move(value)});
        return true;
    }

    // The value in hand does not fit where it stands.
    bool Wrong() {
        if (depth_ == 0) return Fail(u"The options are not a JSON object");
        if (depth_ == 2) return Fail(u"The environment variable " + Quoted(variable_) + u" must be a text or null");
        switch (key_) {
            case Key::Environment: return Fail(u"The option environment must be an object of texts or nulls");
            case Key::InheritEnvironment:
            case Key::KillOnHostExit:
            case Key::NewProcessGroup: return Fail(u"The option " + keyName_ + u" must be true or false");
            case Key::MemoryLimitMb:
            case Key::MaxProcesses:
                return Fail(u"The option " + keyName_ + u" must be a whole number from 1 to 2147483647");
            case Key::CpuRatePercent: return Fail(u"The option cpuRatePercent must be a whole number from 1 to 100");
            case Key::Priority:
                return Fail(
                    u"The option priority must be the number of a priority class: 64, 16384, 32, 32768, 128 or 256");
            case Key::None: break;
        }
        return Fail(u"The options are not a JSON object");
    }

    bool Fail(std::u16string message) {
        refusal_ = std::move(message);
        return false;
    }

    StartOptions& options_;
    int depth_ = 0;
    Key key_ = Key::None;
    std::u16string keyName_;
    std::u16string variable_;
    std::set<Key> seen_;
    std::optional<std::u16string> refusal_;
};

}  // namespace

StartOptions ParseStartOptions(std::u16string_view text) {
    if (text.size() > longestOptionsText) Refuse(u"The options text is longer than 1048576 characters");
    const std::string bytes = ToUtf8(text);
    StartOptions options;
    OptionsReader reader(options);
    const bool parsed = nlohmann::json::sax_parse(bytes, &reader);
    if (reader.Refusal()) Refuse(*reader.Refusal());
    if (!parsed) Refuse(u"The options are not valid JSON");
    return options;
}

}  // namespace Korvanel::Daemon::Windows::Bridge::Process::ChildProcess
