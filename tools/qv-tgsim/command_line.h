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

/// What the command line asks for besides a command.
enum class Request
{
    command,
    help,
    version,
};

/// One command: its words, then `--name value` options and `--flag` switches that belong to it.
/// Global options (`--store DIR`, `--json`) may stand anywhere; before the command only they are known,
/// so a stray option is named as unknown instead of swallowing the command as its value.
/// "-100…" and "-123" are words, not options.
class CommandLine
{
public:
    /// Every mistake (unknown command or option, missing word or required option) is a UsageError, found
    /// before anything is opened.
    [[nodiscard]] static CommandLine parse(const std::vector<std::string>& args);

    [[nodiscard]] Request request() const { return m_request; }

    /// "user", "messages", ...; and "add", "list", ... for commands that have one (else empty).
    [[nodiscard]] const std::string& command() const { return m_command; }

    [[nodiscard]] const std::string& sub() const { return m_sub; }

    /// The words after the command; every required one is present.
    [[nodiscard]] const std::vector<std::string>& words() const { return m_words; }

    [[nodiscard]] std::optional<std::string> word(std::size_t n) const;

    [[nodiscard]] bool flag(const std::string& name) const { return m_flags.count(name) > 0; }

    [[nodiscard]] std::optional<std::string> option(const std::string& name) const;
    /// A required option (the parser made sure it is there).
    [[nodiscard]] std::string required(const std::string& name) const;
    [[nodiscard]] std::optional<long long> integer(const std::string& name) const;

private:
    Request m_request = Request::command;
    std::string m_command, m_sub;
    std::vector<std::string> m_words;
    std::map<std::string, std::string> m_options;
    std::set<std::string> m_flags;
};

/// The usage text (`--help`, and after a bare `qv-tgsim`).
[[nodiscard]] const char* usage_text();

} // namespace qv::tgsim
