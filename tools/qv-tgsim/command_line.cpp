#include "command_line.h"

#include <cctype>

#include "base/ids.h"

namespace qv::tgsim {

namespace {

const std::set<std::string> kGlobal{"store", "json"};

bool is_option(const std::string& arg)
{
    return arg.size() > 2 && arg[0] == '-' && arg[1] == '-';
}

} // namespace

CommandLine::CommandLine(const std::vector<std::string>& argv, const std::set<std::string>& flag_names)
{
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const auto& arg = argv[i];
        if (!is_option(arg)) {
            m_words.push_back(arg);
            continue;
        }
        auto name = arg.substr(2);
        std::optional<std::string> inline_value;
        if (const auto eq = name.find('='); eq != std::string::npos) {
            inline_value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if (flag_names.count(name)) {
            if (inline_value)
                throw UsageError("--" + name + " takes no value");
            m_flags.insert(name);
            continue;
        }
        if (inline_value) {
            m_options[name] = *inline_value;
        } else if (i + 1 < argv.size()) {
            m_options[name] = argv[++i];
        } else {
            throw UsageError("--" + name + " needs a value");
        }
    }
}

std::optional<std::string> CommandLine::option(const std::string& name) const
{
    const auto it = m_options.find(name);
    return it == m_options.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::string CommandLine::required(const std::string& name) const
{
    const auto value = option(name);
    if (!value || value->empty())
        throw UsageError("--" + name + " is required");
    return *value;
}

std::optional<long long> CommandLine::integer(const std::string& name) const
{
    const auto value = option(name);
    if (!value)
        return std::nullopt;
    const auto parsed = qv::parse_int64(*value);
    if (!parsed)
        throw UsageError("--" + name + " must be a whole number, not \"" + *value + "\"");
    return *parsed;
}

void CommandLine::allow_only(const std::set<std::string>& allowed) const
{
    auto check = [&](const std::string& name) {
        if (!allowed.count(name) && !kGlobal.count(name))
            throw UsageError("unknown option --" + name);
    };
    for (const auto& [name, value] : m_options)
        check(name);
    for (const auto& name : m_flags)
        check(name);
}

const std::string& CommandLine::word(std::size_t n, const char* what) const
{
    if (n >= m_words.size())
        throw UsageError(std::string("missing ") + what);
    return m_words[n];
}

void CommandLine::max_words(std::size_t n) const
{
    if (m_words.size() > n)
        throw UsageError("unexpected argument \"" + m_words[n] + "\"");
}

} // namespace qv::tgsim
