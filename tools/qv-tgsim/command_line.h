#pragma once

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::tgsim {

/// A bad argument: printed as one line, exit status 2.
class UsageError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// One command of a tool with a command table: "user set REF [--premium on|off] [--delete]".
struct CommandSpec
{
    std::string command, sub;       // sub empty: the command has none
    std::vector<std::string> words; // required words after the command, by name ("CHAT", "REF")
    std::size_t optional_words = 0; // words allowed after the required ones
    std::set<std::string> flags, options, required;
};

/// What the command line asks for besides a command.
enum class Request
{
    command,
    help,
    version,
};

/// Words, `--name value` options and `--flag` switches. "-100…" and "-123" are words, not options.
class CommandLine
{
public:
    /// Any `--name` not in `flag_names` takes a value; the caller checks the names with allow_only().
    CommandLine(const std::vector<std::string>& argv, const std::set<std::string>& flag_names);

    /// Against a command table: options belong to their command, and before it only the global ones
    /// (`--store DIR`, `--json`, `--help`, `--version`) are known, so a stray option is named as unknown
    /// instead of swallowing the command as its value. Every mistake (unknown command or option, missing
    /// word or required option, extra word) is a UsageError, found before anything runs.
    [[nodiscard]] static CommandLine parse(const std::vector<std::string>& argv,
                                           const std::vector<CommandSpec>& commands);

    [[nodiscard]] Request request() const { return m_request; }

    /// The command and its sub-command (parse() only).
    [[nodiscard]] const std::string& command() const { return m_command; }

    [[nodiscard]] const std::string& sub() const { return m_sub; }

    /// The n-th word after the command (parse() only); nullopt past the words given.
    [[nodiscard]] std::optional<std::string> operand(std::size_t n) const;

    /// Every word, the command's included.
    [[nodiscard]] const std::vector<std::string>& words() const { return m_words; }

    [[nodiscard]] bool flag(const std::string& name) const { return m_flags.count(name) > 0; }

    /// The last value of a repeated option.
    [[nodiscard]] std::optional<std::string> option(const std::string& name) const;
    /// Every value of an option, in the order given.
    [[nodiscard]] std::vector<std::string> option_values(const std::string& name) const;
    [[nodiscard]] std::string required(const std::string& name) const;
    [[nodiscard]] std::optional<long long> integer(const std::string& name) const;
    /// Refuses options and flags outside `allowed` (the global ones always pass).
    void allow_only(const std::set<std::string>& allowed) const;
    /// The n-th word (0-based) or a UsageError naming `what`.
    [[nodiscard]] const std::string& word(std::size_t n, const char* what) const;
    void max_words(std::size_t n) const;

private:
    CommandLine() = default;
    /// Takes argv[i] (and its value, advancing i) as a flag or an option.
    void keep_option(const std::vector<std::string>& argv, std::size_t& i, bool is_flag);

    Request m_request = Request::command;
    std::string m_command, m_sub;
    std::size_t m_command_words = 0;
    std::vector<std::string> m_words;
    std::map<std::string, std::string> m_options;
    std::map<std::string, std::vector<std::string>> m_option_values;
    std::set<std::string> m_flags;
};

} // namespace qv::tgsim
