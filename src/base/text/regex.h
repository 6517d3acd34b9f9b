#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qv::text {

/// Compile options; combine with |.
enum RegexFlags : unsigned
{
    kRegexNone = 0,
    kRegexCaseless = 1u << 0,  // Unicode case-insensitive
    kRegexMultiline = 1u << 1, // ^ and $ at every line
    kRegexDotall = 1u << 2,    // . matches \n too
    kRegexExtended = 1u << 3,  // blanks and # comments in the pattern are ignored
};

/// One match: group 0 is the whole match, then the numbered groups. Offsets are bytes into the subject.
/// Owns copies of the group texts, so it outlives the subject.
class Match final
{
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    /// Groups including group 0.
    [[nodiscard]] std::size_t size() const { return m_groups.size(); }

    /// False for an optional group that took no part in the match, or an index past the last group.
    [[nodiscard]] bool matched(std::size_t group) const;
    /// The group's text; "" when it did not match or does not exist.
    [[nodiscard]] std::string_view group(std::size_t group = 0) const;
    [[nodiscard]] std::string_view group(std::string_view name) const;
    [[nodiscard]] bool matched(std::string_view name) const;
    /// Group number of a named group.
    [[nodiscard]] std::optional<std::size_t> index_of(std::string_view name) const;
    /// Byte offsets of the group in the subject; npos when it did not match.
    [[nodiscard]] std::size_t start(std::size_t group = 0) const;
    [[nodiscard]] std::size_t end(std::size_t group = 0) const;

private:
    friend class Regex;

    struct Group
    {
        std::size_t start = npos;
        std::size_t end = npos;
        std::string text;
    };

    std::vector<Group> m_groups;
    std::shared_ptr<const std::map<std::string, std::size_t, std::less<>>> m_names;
};

/// A compiled PCRE2 pattern with UTF and Unicode properties on (\d, \w, \b and case folding are
/// Unicode-aware). Invalid UTF-8 in a subject never matches a character and never fails a call. Thread-safe:
/// a Regex is immutable after compile and every call uses its own match data; copies share the code.
class Regex final
{
public:
    [[nodiscard]] static Result<Regex> compile(std::string_view pattern, unsigned flags = kRegexNone);

    /// First match at or after `start` (byte offset).
    [[nodiscard]] std::optional<Match> search(std::string_view text, std::size_t start = 0) const;
    /// A match that starts at the beginning of the text.
    [[nodiscard]] std::optional<Match> match(std::string_view text) const;
    /// A match that covers the whole text.
    [[nodiscard]] std::optional<Match> full_match(std::string_view text) const;
    /// Every non-overlapping match, left to right; an empty match next to the previous match is kept
    /// (Python 3.7 rules), so "x*" over "axb" gives "", "x", "", "".
    [[nodiscard]] std::vector<Match> find_all(std::string_view text) const;

    /// Python re.sub: replaces the first `count` matches (0 = all). The template understands \g<name>,
    /// \g<N>, \N and \NN (group numbers), \0 and three-digit octal escapes, \n \t \r \f \v \a \b \\;
    /// an unmatched group inserts nothing. A bad reference or an unknown letter escape is an error, and so
    /// is a match the engine gives up on (its match, depth or heap limit): a user's pattern can backtrack
    /// without end, and a half-replaced text must not pass for the result.
    [[nodiscard]] Result<std::string>
    replace(std::string_view text, std::string_view replacement, std::size_t count = 0) const;
    /// Replaces each match with what `fn` returns (re.sub with a function).
    [[nodiscard]] std::string replace_with(std::string_view text,
                                           const std::function<std::string(const Match&)>& fn,
                                           std::size_t count = 0) const;
    /// Python re.split: the pieces between matches, with the texts of the groups (unmatched: "") between
    /// them; at most `max_split` splits (0 = all).
    [[nodiscard]] std::vector<std::string> split(std::string_view text, std::size_t max_split = 0) const;

    /// Capturing groups, group 0 not counted.
    [[nodiscard]] std::size_t group_count() const { return m_group_count; }

    [[nodiscard]] const std::string& pattern() const { return m_pattern; }

private:
    struct Code;
    Regex() = default;
    /// `failure` (when given) receives the engine's code of a match that failed for another reason than
    /// no match.
    [[nodiscard]] std::optional<Match>
    run(std::string_view text, std::size_t start, unsigned options, int* failure = nullptr) const;
    template <class Fn>
    void for_each_match(std::string_view text, std::size_t limit, Fn&& fn, int* failure = nullptr) const;

    std::shared_ptr<const Code> m_code;
    std::shared_ptr<const std::map<std::string, std::size_t, std::less<>>> m_names;
    std::size_t m_group_count = 0;
    std::string m_pattern;
};

/// Every match replaced by the literal text `with` (no group references).
[[nodiscard]] std::string
replace_all_literal(const Regex& regex, std::string_view text, std::string_view with);

/// A pattern literal of the caller's own source, compiled once per thread and kept; a pattern that does not
/// compile is a programming fault (QV_ASSERT).
[[nodiscard]] const Regex& cached_regex(std::string_view pattern, unsigned flags = kRegexNone);

} // namespace qv::text
