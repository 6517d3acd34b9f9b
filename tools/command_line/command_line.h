#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// The command lines of the developer tools (qv-tgsim, qvctl): words, `--name value` options and `--flag`
// switches, each declared per command, so a switch never takes the next word as its value and an option
// the tool does not know is an error that names it.
namespace qv::tools {

/// A bad argument: printed as one line, exit status 2.
class UsageError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// Words after the required ones that a command takes without counting (ids, pairs, patterns).
inline constexpr std::size_t kAnyWords = static_cast<std::size_t>(-1) / 4;

/// One command of a tool: "user set REF [--premium on|off] [--delete]".
struct CommandSpec
{
    std::string command, sub;       // sub empty: the command has none
    std::vector<std::string> words; // required words after the command, by name ("CHAT", "REF")
    std::size_t optional_words = 0; // words allowed after the required ones
    std::set<std::string> flags, options, required;
};

/// A tool's whole command line: what may come before any command, and each command.
struct Grammar
{
    std::string tool;                   // "qv-tgsim": the name mistakes point to
    std::string noun = "command";       // what the first word is called ("command group")
    bool echo_words = true;             // false: no message repeats a word (it may be a pasted token)
    std::set<std::string> global_flags; // anywhere, for every command
    std::set<std::string> global_options;
    std::vector<CommandSpec> commands;
};

/// What the command line asks for besides a command.
enum class Request
{
    command,
    help,
    version,
};

/// One parsed command line. "-100…" and "-123" are words, not options.
class CommandLine
{
public:
    /// Against the grammar: the first words name the command (and its sub-command), and every option
    /// given, before or after them, is judged by that command's switches and options and the global ones.
    /// Every mistake (unknown command or option, a switch given a value, an option without one, missing
    /// word or required option, extra word) is a UsageError, found before anything runs.
    [[nodiscard]] static CommandLine parse(const std::vector<std::string>& argv, const Grammar& grammar);

    [[nodiscard]] Request request() const { return m_request; }

    /// The command and its sub-command.
    [[nodiscard]] const std::string& command() const { return m_command; }

    [[nodiscard]] const std::string& sub() const { return m_sub; }

    /// The n-th word after the command and sub-command; nullopt past the words given.
    [[nodiscard]] std::optional<std::string> operand(std::size_t n) const;

    /// Every word, the command's included.
    [[nodiscard]] const std::vector<std::string>& words() const { return m_words; }

    [[nodiscard]] bool flag(const std::string& name) const { return m_flags.count(name) > 0; }

    /// The last value of a repeated option.
    [[nodiscard]] std::optional<std::string> option(const std::string& name) const;
    /// Every value of an option, in the order given.
    [[nodiscard]] std::vector<std::string> option_values(const std::string& name) const;
    /// The (name, value) of every option among `names`, in the order given across names.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>>
    options_in_order(const std::set<std::string>& names) const;
    [[nodiscard]] std::string required(const std::string& name) const;
    [[nodiscard]] std::optional<long long> integer(const std::string& name) const;
    /// Refuses options and flags outside `allowed` and the global ones: for a command whose deeper words
    /// ("fm counters rebuild") narrow what its spec allows.
    void allow_only(const std::set<std::string>& allowed) const;
    /// The n-th word (0-based) or a UsageError naming `what`.
    [[nodiscard]] const std::string& word(std::size_t n, const char* what) const;
    void max_words(std::size_t n) const;

private:
    CommandLine() = default;
    /// Takes argv[i] (and its value, advancing i) as a flag or an option.
    void keep_option(const std::vector<std::string>& argv, std::size_t& i, bool is_flag);

    Request m_request = Request::command;
    std::set<std::string> m_global_names;
    std::string m_command, m_sub;
    std::size_t m_command_words = 0;
    std::vector<std::string> m_words;
    std::map<std::string, std::string> m_options;
    std::map<std::string, std::vector<std::string>> m_option_values;
    std::vector<std::pair<std::string, std::string>> m_sequence;
    std::set<std::string> m_flags;
};

} // namespace qv::tools
