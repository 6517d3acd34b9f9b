/*
 * Splits a command line into words, flags and options with values, and reports mistakes by
 * throwing UsageError. There are two ways in: parse checks everything against a table of commands,
 * while the constructor knows only the flag names and leaves the checks to allow_only, word and
 * max_words. Both store options through keep_option, and the getters read what it kept.
 */
#include "command_line.h"

#include <algorithm>
#include <cctype>

#include "base/ids.h"

namespace qv::tgsim {

namespace {

// Needs at least one character after the dashes, so "--", "-" and "-5" count as plain words.
bool is_option(const std::string& arg)
{
    return arg.size() > 2 && arg[0] == '-' && arg[1] == '-';
}

const std::set<std::string> kGlobalFlags{"json"};
const std::set<std::string> kGlobalOptions{"store"};

// Lists sub-commands for error texts, such as "add, list". parse calls it only when the command
// has no bare form, so no empty name gets into the list.
std::string joined_subs(const std::vector<CommandSpec>& commands, const std::string& command)
{
    std::string out;
    for (const auto& spec : commands)
        if (spec.command == command)
            out += (out.empty() ? "" : ", ") + spec.sub;
    return out;
}

bool has_subs(const std::vector<CommandSpec>& commands, const std::string& command)
{
    return std::any_of(commands.begin(), commands.end(), [&](const CommandSpec& s) {
        return s.command == command && !s.sub.empty();
    });
}

// An empty sub finds the bare form of a command. The pointer leads into the caller's vector and is
// valid only as long as that is unchanged.
const CommandSpec*
find_spec(const std::vector<CommandSpec>& commands, const std::string& command, const std::string& sub)
{
    for (const auto& spec : commands)
        if (spec.command == command && spec.sub == sub)
            return &spec;
    return nullptr;
}

/// "--name=value" or "--name".
std::pair<std::string, std::optional<std::string>> split_option(const std::string& arg)
{
    // Only the first '=' splits: "--a=b=c" gives "a" and "b=c". "--a=" gives an empty value, which
    // isn't the same as none. The argument must have passed is_option, as two characters are cut
    // off unseen.
    auto name = arg.substr(2);
    const auto eq = name.find('=');
    if (eq == std::string::npos)
        return {name, std::nullopt};
    return {name.substr(0, eq), name.substr(eq + 1)};
}

} // namespace

// The index is a reference because a value in the next word is consumed here, and the caller's
// loop must skip it. That word is taken even if it starts with dashes. m_options keeps the last
// value of a repeated option, m_option_values all of them in order.
void CommandLine::keep_option(const std::vector<std::string>& argv, std::size_t& i, bool is_flag)
{
    const auto [name, inline_value] = split_option(argv[i]);
    if (is_flag) {
        if (inline_value)
            throw UsageError("--" + name + " takes no value");
        m_flags.insert(name);
    } else if (inline_value) {
        m_options[name] = *inline_value;
        m_option_values[name].push_back(*inline_value);
    } else if (i + 1 < argv.size()) {
        m_options[name] = argv[++i];
        m_option_values[name].push_back(argv[i]);
    } else {
        throw UsageError("--" + name + " needs a value");
    }
}

CommandLine::CommandLine(const std::vector<std::string>& argv, const std::set<std::string>& flag_names)
{
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const auto& arg = argv[i];
        if (!is_option(arg)) {
            m_words.push_back(arg);
            continue;
        }
        // A name outside flag_names is assumed to take a value, known or not.
        keep_option(argv, i, flag_names.count(split_option(arg).first) > 0);
    }
}

CommandLine CommandLine::parse(const std::vector<std::string>& args, const std::vector<CommandSpec>& commands)
{
    CommandLine cl;
    const CommandSpec* spec = nullptr;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& arg = args[i];
        // Wins over whatever follows, even wrong arguments, but an error in an earlier argument is
        // thrown first. As the value of an option, the word never gets here.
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
            // A command that also runs without a sub-command ("app") still takes one as its second word.
            const bool sub_after_bare =
                spec && spec->sub.empty() && positional.size() == 2 && find_spec(commands, cl.m_command, arg);
            // Once the command is settled, further words are operands and are counted after the
            // loop.
            if (spec && !sub_after_bare)
                continue;
            if (positional.size() == 1) {
                if (!has_subs(commands, arg) && !find_spec(commands, arg, ""))
                    throw UsageError("unknown command \"" + arg + "\"");
                cl.m_command = arg;
                // Null when the command exists only with sub-commands; the next word must then
                // name one.
                spec = find_spec(commands, arg, "");
            } else {
                spec = find_spec(commands, cl.m_command, arg);
                if (!spec)
                    throw UsageError("unknown " + cl.m_command + " command \"" + arg + "\" (" +
                                     joined_subs(commands, cl.m_command) + ")");
                cl.m_sub = arg;
            }
            continue;
        }
        const auto name = split_option(arg).first;
        // Checked against the command known so far, so a command's own options must follow its
        // name, while global ones may stand anywhere.
        const bool is_flag = kGlobalFlags.count(name) || (spec && spec->flags.count(name));
        const bool takes_value = kGlobalOptions.count(name) || (spec && spec->options.count(name));
        if (!is_flag && !takes_value)
            throw UsageError("unknown option --" + name +
                             (spec ? " for " + cl.m_command + (cl.m_sub.empty() ? "" : " " + cl.m_sub) : ""));
        cl.keep_option(args, i, is_flag);
    }
    if (positional.empty())
        throw UsageError("missing command (see qv-tgsim --help)");
    if (!spec)
        throw UsageError("missing " + cl.m_command + " command (" + joined_subs(commands, cl.m_command) +
                         ")");

    cl.m_command_words = cl.m_sub.empty() ? 1 : 2;
    cl.m_words = std::move(positional);
    // Can't wrap below zero: m_sub is set only by a second word, so there are at least as many
    // words as m_command_words.
    const auto operands = cl.m_words.size() - cl.m_command_words;
    // The operand count is also the index of the first missing one: with two needed and one given,
    // words[1] is named.
    if (operands < spec->words.size())
        throw UsageError("missing " + spec->words[operands]);
    if (operands > spec->words.size() + spec->optional_words)
        throw UsageError("unexpected argument \"" +
                         cl.m_words[cl.m_command_words + spec->words.size() + spec->optional_words] + "\"");
    // An empty value, as in "--name=", counts as missing.
    for (const auto& name : spec->required)
        if (cl.option(name).value_or("").empty())
            throw UsageError("--" + name + " is required");
    return cl;
}

// Counts from 0 after the command words, unlike word, which counts from the very first word.
std::optional<std::string> CommandLine::operand(std::size_t n) const
{
    const auto index = m_command_words + n;
    return index < m_words.size() ? std::optional<std::string>(m_words[index]) : std::nullopt;
}

std::optional<std::string> CommandLine::option(const std::string& name) const
{
    const auto it = m_options.find(name);
    return it == m_options.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::vector<std::string> CommandLine::option_values(const std::string& name) const
{
    const auto it = m_option_values.find(name);
    return it == m_option_values.end() ? std::vector<std::string>{} : it->second;
}

std::string CommandLine::required(const std::string& name) const
{
    const auto value = option(name);
    if (!value || value->empty())
        throw UsageError("--" + name + " is required");
    return *value;
}

// An absent option gives an empty result; one that is present but not a number throws, so a typing
// error isn't taken for "not given".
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

// m_option_values needs no check of its own, since keep_option gives it the same names as
// m_options.
void CommandLine::allow_only(const std::set<std::string>& allowed) const
{
    auto check = [&](const std::string& name) {
        if (!allowed.count(name) && !kGlobalFlags.count(name) && !kGlobalOptions.count(name))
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
    // Words count from 0, so with n allowed, m_words[n] is the first one too many.
    if (m_words.size() > n)
        throw UsageError("unexpected argument \"" + m_words[n] + "\"");
}

} // namespace qv::tgsim
