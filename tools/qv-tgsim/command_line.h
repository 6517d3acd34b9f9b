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

/// Words, `--name value` options and `--flag` switches. "-100…" and "-123" are words, not options.
class CommandLine
{
public:
    CommandLine(const std::vector<std::string>& argv, const std::set<std::string>& flag_names);

    [[nodiscard]] const std::vector<std::string>& words() const { return m_words; }

    [[nodiscard]] bool flag(const std::string& name) const { return m_flags.count(name) > 0; }

    [[nodiscard]] std::optional<std::string> option(const std::string& name) const;
    [[nodiscard]] std::string required(const std::string& name) const;
    [[nodiscard]] std::optional<long long> integer(const std::string& name) const;
    /// Refuses options and flags outside `allowed` (the global ones always pass).
    void allow_only(const std::set<std::string>& allowed) const;
    /// The n-th word (0-based) or a UsageError naming `what`.
    [[nodiscard]] const std::string& word(std::size_t n, const char* what) const;
    void max_words(std::size_t n) const;

private:
    std::vector<std::string> m_words;
    std::map<std::string, std::string> m_options;
    std::set<std::string> m_flags;
};

} // namespace qv::tgsim
