#include "command_line.h"

#include <algorithm>

#include "base/ids.h"

namespace qv::tgsim {

namespace {

struct Spec
{
    std::string command, sub;
    std::vector<std::string> words; // required, in order
    std::size_t optional_words = 0; // after the required ones
    std::set<std::string> flags, options, required;
};

const std::vector<Spec>& specs()
{
    static const std::vector<Spec> kSpecs{
        {"init", "", {}, 0, {}, {"api-id", "api-hash", "seed", "max-parts"}, {}},
        {"app", "add", {}, 0, {}, {"api-id", "api-hash", "title"}, {"api-id", "api-hash"}},
        {"app", "list", {}, 0, {}, {}, {}},
        {"user",
         "add",
         {},
         0,
         {"premium"},
         {"phone", "first", "last", "username", "password", "dc", "code-type"},
         {"phone", "first"}},
        {"user", "list", {}, 0, {}, {}, {}},
        {"user", "show", {"REF"}, 0, {}, {}, {}},
        {"user", "set", {"REF"}, 0, {"delete"}, {"premium", "password", "username"}, {}},
        {"code", "show", {}, 0, {}, {"phone"}, {"phone"}},
        {"bot", "add", {}, 0, {}, {"owner", "username", "first", "dc"}, {"owner", "username"}},
        {"bot", "token", {"REF"}, 0, {"revoke"}, {}, {}},
        {"channel", "add", {}, 0, {"megagroup"}, {"owner", "title", "username"}, {"owner", "title"}},
        {"member", "add", {"CHAT", "REF"}, 0, {}, {}, {}},
        {"member", "remove", {"CHAT", "REF"}, 0, {}, {}, {}},
        {"member", "ban", {"CHAT", "REF"}, 0, {}, {}, {}},
        {"admin", "set", {"CHAT", "REF"}, 0, {}, {"rights", "rank"}, {}},
        {"admin", "remove", {"CHAT", "REF"}, 0, {}, {}, {}},
        {"post",
         "file",
         {"CHAT", "PATH"},
         0,
         {"document", "streaming"},
         {"as", "caption", "caption-file", "name"},
         {"as"}},
        {"post", "text", {"CHAT", "TEXT"}, 0, {}, {"as"}, {"as"}},
        {"messages", "", {"CHAT"}, 0, {"reverse"}, {"as", "limit", "min-id", "offset-id", "search"}, {"as"}},
        {"session", "list", {}, 1, {}, {}, {}},
        {"session", "revoke", {"KEY"}, 0, {}, {}, {}},
        {"session", "duplicate", {"KEY"}, 0, {}, {}, {}},
    };
    return kSpecs;
}

constexpr const char* kUsage =
    "usage: qv-tgsim [--store DIR] [--json] COMMAND ...\n"
    "  init [--api-id N --api-hash H] [--seed N] [--max-parts FREE,PREMIUM]\n"
    "  app add --api-id N --api-hash H [--title T] | app list\n"
    "  user add --phone P --first NAME [--last NAME] [--username U] [--premium] [--password PW] [--dc N]"
    " [--code-type app|sms|call|email|...]\n"
    "  user list | user show REF | user set REF [--premium on|off] [--password PW] [--username U] "
    "[--delete]\n"
    "  code show --phone P\n"
    "  bot add --owner REF --username NAME_bot [--first NAME] [--dc N] | bot token REF [--revoke]\n"
    "  channel add --owner REF --title T [--username U] [--megagroup]\n"
    "  member add|remove|ban CHAT REF\n"
    "  admin set CHAT REF [--rights post,edit,delete,...|all] [--rank R] | admin remove CHAT REF\n"
    "  post file CHAT PATH --as REF [--caption TEXT|--caption-file F] [--document] [--streaming] [--name "
    "NAME]\n"
    "  post text CHAT TEXT --as REF\n"
    "  messages CHAT --as REF [--limit N] [--offset-id N] [--reverse] [--min-id N] [--search TEXT]\n"
    "  session list [REF] | session revoke KEY | session duplicate KEY\n"
    "  --help | --version\n"
    "REF: +phone, @username or user:<id>; CHAT: -100<id>, -<id>, @username or me:<REF>\n"
    "Exit status: 0 done, 1 refused by Telegram's rules or failed, 2 bad argument or unknown reference.\n";

const std::set<std::string> kGlobalFlags{"json"};
const std::set<std::string> kGlobalOptions{"store"};

bool is_option(const std::string& arg)
{
    return arg.size() > 2 && arg[0] == '-' && arg[1] == '-';
}

std::string joined_subs(const std::string& command)
{
    std::string out;
    for (const auto& spec : specs()) {
        if (spec.command != command)
            continue;
        out += (out.empty() ? "" : ", ") + spec.sub;
    }
    return out;
}

bool has_subs(const std::string& command)
{
    return std::any_of(specs().begin(), specs().end(), [&](const Spec& s) {
        return s.command == command && !s.sub.empty();
    });
}

const Spec* find_spec(const std::string& command, const std::string& sub)
{
    for (const auto& spec : specs())
        if (spec.command == command && spec.sub == sub)
            return &spec;
    return nullptr;
}

} // namespace

const char* usage_text()
{
    return kUsage;
}

CommandLine CommandLine::parse(const std::vector<std::string>& args)
{
    CommandLine cl;
    const Spec* spec = nullptr;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            cl.m_request = Request::help;
            return cl;
        }
        if (arg == "--version") {
            cl.m_request = Request::version;
            return cl;
        }
        if (!is_option(arg)) {
            positional.push_back(arg);
            if (spec)
                continue;
            if (positional.size() == 1) {
                if (!has_subs(arg) && !find_spec(arg, ""))
                    throw UsageError("unknown command \"" + arg + "\"");
                cl.m_command = arg;
                spec = find_spec(arg, "");
            } else {
                spec = find_spec(cl.m_command, arg);
                if (!spec)
                    throw UsageError("unknown " + cl.m_command + " command \"" + arg + "\" (" +
                                     joined_subs(cl.m_command) + ")");
                cl.m_sub = arg;
            }
            continue;
        }
        auto name = arg.substr(2);
        std::optional<std::string> inline_value;
        if (const auto eq = name.find('='); eq != std::string::npos) {
            inline_value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const bool is_flag = kGlobalFlags.count(name) || (spec && spec->flags.count(name));
        const bool takes_value = kGlobalOptions.count(name) || (spec && spec->options.count(name));
        if (is_flag) {
            if (inline_value)
                throw UsageError("--" + name + " takes no value");
            cl.m_flags.insert(name);
        } else if (takes_value) {
            if (inline_value)
                cl.m_options[name] = *inline_value;
            else if (i + 1 < args.size())
                cl.m_options[name] = args[++i];
            else
                throw UsageError("--" + name + " needs a value");
        } else {
            throw UsageError("unknown option --" + name +
                             (spec ? " for " + cl.m_command + (cl.m_sub.empty() ? "" : " " + cl.m_sub) : ""));
        }
    }
    if (positional.empty())
        throw UsageError("missing command (see qv-tgsim --help)");
    if (!spec)
        throw UsageError("missing " + cl.m_command + " command (" + joined_subs(cl.m_command) + ")");

    const std::size_t skip = cl.m_sub.empty() ? 1 : 2;
    cl.m_words.assign(positional.begin() + static_cast<std::ptrdiff_t>(skip), positional.end());
    if (cl.m_words.size() < spec->words.size())
        throw UsageError("missing " + spec->words[cl.m_words.size()]);
    if (cl.m_words.size() > spec->words.size() + spec->optional_words)
        throw UsageError("unexpected argument \"" + cl.m_words[spec->words.size() + spec->optional_words] +
                         "\"");
    for (const auto& name : spec->required)
        if (cl.option(name).value_or("").empty())
            throw UsageError("--" + name + " is required");
    return cl;
}

std::optional<std::string> CommandLine::word(std::size_t n) const
{
    return n < m_words.size() ? std::optional<std::string>(m_words[n]) : std::nullopt;
}

std::optional<std::string> CommandLine::option(const std::string& name) const
{
    const auto it = m_options.find(name);
    return it == m_options.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::string CommandLine::required(const std::string& name) const
{
    return option(name).value_or("");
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

} // namespace qv::tgsim
