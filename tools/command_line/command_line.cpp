/*
 * Checks a tool's arguments against its Grammar and keeps the accepted words, options and flags
 * for later lookups. CommandLine::parse walks the arguments once from left to right: words select
 * the command's spec, and options go through keep_option, except that those met before the spec is
 * known wait in a list. After the walk it judges the waiting options, then the number of words,
 * then the required options. A help or version request ends the walk at once, so such a result has
 * skipped those last checks. Mistakes leave as UsageError, both from parse and from the accessors
 * that demand a value.
 */
#include "command_line/command_line.h"

#include <algorithm>
#include <cctype>

#include "base/ids.h"

namespace qv::tools {

namespace {

// The size test makes a bare "--" a word, and the second dash makes "-5" one too.
bool is_option(const std::string& arg)
{
    return arg.size() > 2 && arg[0] == '-' && arg[1] == '-';
}

/// The first words of the grammar's commands, in table order, once each.
std::string joined_commands(const Grammar& grammar)
{
    std::string out;
    // A command with several sub-commands has one spec for each, so its name would otherwise be
    // listed several times.
    std::set<std::string> seen;
    for (const auto& spec : grammar.commands)
        if (seen.insert(spec.command).second)
            out += (out.empty() ? "" : ", ") + spec.command;
    return out;
}

// A spec with an empty sub adds nothing here, so a command that only runs bare gives an empty
// string.
std::string joined_subs(const Grammar& grammar, const std::string& command)
{
    std::string out;
    for (const auto& spec : grammar.commands)
        if (spec.command == command && !spec.sub.empty())
            out += (out.empty() ? "" : ", ") + spec.sub;
    return out;
}

// Lets parse accept a first word that has no spec of its own, such as "user" when the table holds
// only "user set".
bool has_subs(const Grammar& grammar, const std::string& command)
{
    return std::any_of(grammar.commands.begin(), grammar.commands.end(), [&](const CommandSpec& s) {
        return s.command == command && !s.sub.empty();
    });
}

// The pointer leads into grammar.commands, so it holds only while that vector lives unchanged. An
// empty sub finds just the bare form of the command, not one of its sub-commands.
const CommandSpec* find_spec(const Grammar& grammar, const std::string& command, const std::string& sub)
{
    for (const auto& spec : grammar.commands)
        if (spec.command == command && spec.sub == sub)
            return &spec;
    return nullptr;
}

/// "--name=value" or "--name".
std::pair<std::string, std::optional<std::string>> split_option(const std::string& arg)
{
    // Drops the two dashes without looking, so the caller must have passed the argument through
    // is_option first.
    auto name = arg.substr(2);
    // Only the first '=' splits: "--a=b=c" gives the name "a" and the value "b=c". "--a=" gives an
    // empty value, which still counts as an inline value, unlike "--a".
    const auto eq = name.find('=');
    if (eq == std::string::npos)
        return {name, std::nullopt};
    return {name.substr(0, eq), name.substr(eq + 1)};
}

// With echo_words off the message lists the known commands in place of the word that was typed.
std::string unknown_command(const Grammar& grammar, const std::string& word)
{
    if (grammar.echo_words)
        return "unknown " + grammar.noun + " \"" + word + "\"";
    return "unknown " + grammar.noun + " (" + joined_commands(grammar) + ")";
}

std::string unknown_sub(const Grammar& grammar, const std::string& command, const std::string& word)
{
    const std::string subs = " (" + joined_subs(grammar, command) + ")";
    if (grammar.echo_words)
        return "unknown " + command + " command \"" + word + "\"" + subs;
    return "unknown " + command + " command" + subs;
}

} // namespace

// On return i stands on the last argument used, so the caller's own increment moves to the next
// unread one. The next argument is taken as the value whatever it looks like, even if it starts
// with dashes.
void CommandLine::keep_option(const std::vector<std::string>& argv, std::size_t& i, bool is_flag)
{
    const auto [name, inline_value] = split_option(argv[i]);
    if (is_flag) {
        if (inline_value)
            throw UsageError("--" + name + " takes no value");
        m_flags.insert(name);
    } else if (inline_value) {
        // The same value goes into three containers that must stay in step: the latest value by
        // name, all the values by name, and one sequence across names for options_in_order.
        m_options[name] = *inline_value;
        m_option_values[name].push_back(*inline_value);
        m_sequence.emplace_back(name, *inline_value);
    } else if (i + 1 < argv.size()) {
        // The increment comes first, so the two lines below read the value and no longer the
        // option's name.
        m_options[name] = argv[++i];
        m_option_values[name].push_back(argv[i]);
        m_sequence.emplace_back(name, argv[i]);
    } else {
        throw UsageError("--" + name + " needs a value");
    }
}

CommandLine CommandLine::parse(const std::vector<std::string>& args, const Grammar& grammar)
{
    CommandLine cl;
    // Copied into the result because allow_only has no grammar at hand when it runs.
    cl.m_global_names = grammar.global_flags;
    cl.m_global_names.insert(grammar.global_options.begin(), grammar.global_options.end());
    const CommandSpec* spec = nullptr;
    std::vector<std::string> positional;
    // Options met before their command is known take no value meanwhile; they are judged once it is.
    std::vector<std::string> early;
    // Reads cl when it is called, not here, so the message names the sub-command as soon as one is
    // known.
    const auto for_command = [&cl] {
        return " for " + cl.m_command + (cl.m_sub.empty() ? "" : " " + cl.m_sub);
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& arg = args[i];
        // Comes before the option and word checks, so help works without a command. A "--help"
        // that follows an option waiting for its value is consumed by keep_option and never
        // reaches this test.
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
            const bool sub_after_bare = spec && spec->sub.empty() && positional.size() == 2 &&
                                        find_spec(grammar, cl.m_command, arg);
            // Once the spec is settled, further words are operands. If the table has "app" and
            // "app list", then "app list" goes on below to switch specs, while in "app foo" the
            // word foo stays an operand of the bare command.
            if (spec && !sub_after_bare)
                continue;
            if (positional.size() == 1) {
                // An option before it that no command may have was most likely meant with this word.
                if (!has_subs(grammar, arg) && !find_spec(grammar, arg, ""))
                    throw UsageError(early.empty() ? unknown_command(grammar, arg)
                                                   : "unknown option --" + split_option(early.front()).first);
                cl.m_command = arg;
                // Null when the command exists only with sub-commands; options then keep waiting
                // and the next word must name one of them.
                spec = find_spec(grammar, arg, "");
            } else {
                spec = find_spec(grammar, cl.m_command, arg);
                if (!spec)
                    throw UsageError(unknown_sub(grammar, cl.m_command, arg));
                cl.m_sub = arg;
            }
            continue;
        }
        const auto name = split_option(arg).first;
        const bool global_flag = grammar.global_flags.count(name) > 0;
        const bool global_option = grammar.global_options.count(name) > 0;
        if (!spec && !global_flag && !global_option) {
            // Only the option itself waits; what follows it is read as a word. In "--limit 5
            // user", with --limit not global, the 5 becomes the first word, matches no command,
            // and the error names --limit instead of 5.
            early.push_back(arg);
            continue;
        }
        // A name declared as both a flag and an option is treated as a flag, since keep_option
        // looks only at is_flag.
        const bool is_flag = global_flag || (spec && spec->flags.count(name));
        const bool takes_value = global_option || (spec && spec->options.count(name));
        if (!is_flag && !takes_value)
            throw UsageError("unknown option --" + name + (spec ? for_command() : ""));
        // Takes the loop's own index, so a separate value is skipped by the next round.
        cl.keep_option(args, i, is_flag);
    }
    // The order matters: past this check m_command is set, so the next message can name it.
    if (positional.empty())
        throw UsageError("missing " + grammar.noun + " (see " + grammar.tool + " --help)");
    if (!spec)
        throw UsageError("missing " + cl.m_command + " command (" + joined_subs(grammar, cl.m_command) + ")");
    for (const auto& arg : early) {
        const auto [name, inline_value] = split_option(arg);
        // A waiting option must carry its value inline: "--limit=5 user" passes, "--limit user"
        // needs a value. A waiting flag passes here, and keep_option still refuses it if it has a
        // value.
        if (spec->flags.count(name) == 0 && (spec->options.count(name) == 0 || !inline_value))
            throw UsageError(spec->options.count(name) ? "--" + name + " needs a value"
                                                       : "unknown option --" + name + for_command());
        // A vector of one argument leaves keep_option no next word to take, and its index is
        // thrown away.
        std::vector<std::string> one{arg};
        std::size_t at = 0;
        cl.keep_option(one, at, spec->flags.count(name) > 0);
    }

    cl.m_command_words = cl.m_sub.empty() ? 1 : 2;
    cl.m_words = std::move(positional);
    // Cannot wrap below zero: a spec is set only after the words that name it were stored.
    const auto operands = cl.m_words.size() - cl.m_command_words;
    // The count of operands given is also the index of the first missing one: with CHAT and REF
    // required and one word given, the message names REF.
    if (operands < spec->words.size())
        throw UsageError("missing " + spec->words[operands]);
    // kAnyWords is a quarter of the largest size, which leaves room for this sum without overflow.
    if (operands > spec->words.size() + spec->optional_words) {
        // The first word past the limit: with two command words, one required and one optional
        // word, that is index 4, the fifth word.
        const auto& extra = cl.m_words[cl.m_command_words + spec->words.size() + spec->optional_words];
        throw UsageError(grammar.echo_words ? "unexpected argument \"" + extra + "\"" : "unexpected argument");
    }
    // An empty value counts as missing, so "--name=" does not satisfy a required option.
    for (const auto& name : spec->required)
        if (cl.option(name).value_or("").empty())
            throw UsageError("--" + name + " is required");
    return cl;
}

// Counts from after the command's own words, whereas word() counts from the very first one.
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

// Filters the shared sequence because the maps by name lose how different options were
// interleaved.
std::vector<std::pair<std::string, std::string>> CommandLine::options_in_order(const std::set<std::string>& names) const
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& entry : m_sequence)
        if (names.contains(entry.first))
            out.push_back(entry);
    return out;
}

// An option that was not given yields an empty list, not an error.
std::vector<std::string> CommandLine::option_values(const std::string& name) const
{
    const auto it = m_option_values.find(name);
    return it == m_option_values.end() ? std::vector<std::string>{} : it->second;
}

// Refuses an empty value as well as an absent one, for options that are needed only in some cases
// and so are not in the spec's required set.
std::string CommandLine::required(const std::string& name) const
{
    const auto value = option(name);
    if (!value || value->empty())
        throw UsageError("--" + name + " is required");
    return *value;
}

// nullopt means only that the option was not given; a value that does not parse throws, so a
// caller's default cannot hide a typing mistake.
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
    // Options and flags live in separate containers, so both are run through the same check.
    auto check = [&](const std::string& name) {
        if (!allowed.count(name) && !m_global_names.count(name))
            throw UsageError("unknown option --" + name);
    };
    for (const auto& [name, value] : m_options)
        check(name);
    for (const auto& name : m_flags)
        check(name);
}

// The reference points into this object and must not outlive it.
const std::string& CommandLine::word(std::size_t n, const char* what) const
{
    if (n >= m_words.size())
        throw UsageError(std::string("missing ") + what);
    return m_words[n];
}

// The limit includes the command's own words: max_words(3) on four words names the one at index 3.
void CommandLine::max_words(std::size_t n) const
{
    if (m_words.size() > n)
        throw UsageError("unexpected argument \"" + m_words[n] + "\"");
}

} // namespace qv::tools
