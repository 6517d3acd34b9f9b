/*
 * Wraps PCRE2 compilation, matching and replacement with Python-like results. Compiling produces
 * shared code, a name map and a group count, which later calls only read. Every search goes
 * through run, which performs one match and copies its groups out; for_each_match repeats run for
 * finding, replacing and splitting, and decides how to move past empty matches. Replacement
 * templates are parsed into pieces before any matching starts. Engine failures are logged in run,
 * and only replace passes them on to its caller.
 */
#include "base/text/regex.h"

#include <algorithm>
#include <deque>

// Must come before pcre2.h: it makes the unsuffixed pcre2 names mean the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "base/assert.h"
#include "base/logging.h"

namespace qv::text {

namespace {

using NameMap = std::map<std::string, std::size_t, std::less<>>;

// Without PCRE2_MATCH_INVALID_UTF, a malformed byte in the subject would make pcre2_match return
// an error instead of being stepped over.
constexpr std::uint32_t kAlwaysOn = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;

// The negative result covers codes PCRE2 has no text for; the number is then reported instead.
std::string pcre_message(int code)
{
    PCRE2_UCHAR buffer[256];
    if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0)
        return "error " + std::to_string(code);
    return reinterpret_cast<const char*>(buffer);
}

std::uint32_t compile_options(unsigned flags)
{
    std::uint32_t options = kAlwaysOn;
    if (flags & kRegexCaseless)
        options |= PCRE2_CASELESS;
    if (flags & kRegexMultiline)
        options |= PCRE2_MULTILINE;
    if (flags & kRegexDotall)
        options |= PCRE2_DOTALL;
    if (flags & kRegexExtended)
        options |= PCRE2_EXTENDED;
    return options;
}

// Table entries have a fixed size: two bytes of group number, high byte first, then the
// zero-terminated name. Bytes 1 and 2 give 1 * 256 + 2 = 258. If a name occurs twice, emplace
// keeps the first entry.
NameMap read_names(const pcre2_code* code)
{
    std::uint32_t count = 0;
    std::uint32_t entry_size = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &count);
    pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
    NameMap names;
    for (std::uint32_t i = 0; i < count; ++i) {
        PCRE2_SPTR entry = table + static_cast<std::size_t>(i) * entry_size;
        const std::size_t number = (static_cast<std::size_t>(entry[0]) << 8) | entry[1];
        names.emplace(reinterpret_cast<const char*>(entry + 2), number);
    }
    return names;
}

// Writes UTF-8, so values from 0x80 take two bytes: 0xE9 becomes 0xC3 0xA9. Larger values than
// 0xFF are not expected here.
void append_code_point(std::string& out, unsigned cp) // cp <= 0xFF (octal escapes)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

/// A parsed replacement template: literal text and group references in order.
struct TemplatePiece
{
    std::string literal;
    // When set, the piece stands for this group and literal is not used.
    std::optional<std::size_t> group;
};

// Bytes from 0x80 up are accepted so that UTF-8 names pass; a leading digit is refused, which
// sends \g<12> to the numeric branch.
bool is_identifier(std::string_view name)
{
    if (name.empty() || (name[0] >= '0' && name[0] <= '9'))
        return false;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (!(u >= 0x80 || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

bool is_octal(char c)
{
    return c >= '0' && c <= '7';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Splits a template into pieces: "a\1b" becomes literal "a", group 1, literal "b". It holds a view
// of the text and a reference to the names, so both must outlive it. parse moves the pieces out,
// so use one parser per template.
class TemplateParser
{
public:
    TemplateParser(std::string_view text, const NameMap& names, std::size_t group_count)
        : m_text(text)
        , m_names(names)
        , m_group_count(group_count)
    {}

    Result<std::vector<TemplatePiece>> parse()
    {
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos++];
            if (c != '\\') {
                literal() += c;
                continue;
            }
            QV_TRY_VOID(parse_escape());
        }
        return std::move(m_pieces);
    }

private:
    // Extends the last piece while it is literal and opens a new one after a group, so
    // neighbouring characters and escapes share one piece.
    std::string& literal()
    {
        if (m_pieces.empty() || m_pieces.back().group)
            m_pieces.emplace_back();
        return m_pieces.back().literal;
    }

    Result<void> add_group(std::size_t index)
    {
        // Checking here lets replace use the indexes without a range test. Group 0, the whole
        // match, is allowed and is reached by \g<0>, since \0 is an octal escape.
        if (index > m_group_count)
            return Error(ErrorCode::invalid_argument, "invalid group reference " + std::to_string(index));
        m_pieces.push_back({{}, index});
        return ok_result();
    }

    // On entry m_pos is just past the backslash.
    Result<void> parse_escape()
    {
        if (m_pos >= m_text.size())
            return Error(ErrorCode::invalid_argument, "bad escape (end of template)");
        const char c = m_text[m_pos++];
        if (c == 'g')
            return parse_named();
        // Takes at most two more octal digits: \012 gives 1 * 8 + 2 = 10, a newline, and a
        // following digit is literal text.
        if (c == '0') {
            unsigned value = 0;
            for (int i = 0; i < 2 && m_pos < m_text.size() && is_octal(m_text[m_pos]); ++i)
                value = value * 8 + static_cast<unsigned>(m_text[m_pos++] - '0');
            append_code_point(literal(), value & 0xFF);
            return ok_result();
        }
        if (is_digit(c))
            return parse_number(c);
        // Pairs of escape letter and resulting character, hence the step of two; a new escape must
        // add both.
        static constexpr std::string_view kEscapes = "a\ab\bf\fn\nr\rt\tv\v\\\\";
        for (std::size_t i = 0; i < kEscapes.size(); i += 2) {
            if (kEscapes[i] == c) {
                literal() += kEscapes[i + 1];
                return ok_result();
            }
        }
        // Unknown letters are refused, while \. and other punctuation keep their backslash.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            return Error(ErrorCode::invalid_argument, std::string("bad escape \\") + c);
        literal() += '\\'; // other escapes stay as written
        literal() += c;
        return ok_result();
    }

    // Called with 1 to 9, as \0 is handled before. Three octal digits make a character, anything
    // shorter a group: \12 is group 12, \123 is octal 83 or "S", and \128 is group 12 followed by
    // a literal "8".
    Result<void> parse_number(char first)
    {
        std::string digits(1, first);
        if (m_pos < m_text.size() && is_digit(m_text[m_pos])) {
            digits += m_text[m_pos++];
            if (is_octal(digits[0]) && is_octal(digits[1]) && m_pos < m_text.size() &&
                is_octal(m_text[m_pos])) {
                digits += m_text[m_pos++];
                const unsigned value = static_cast<unsigned>(std::stoul(digits, nullptr, 8));
                // Three octal digits can reach 511, but append_code_point takes at most 255
                // (0377); \400 is 256 and fails.
                if (value > 0377)
                    return Error(ErrorCode::invalid_argument,
                                 "octal escape value \\" + digits + " outside of range 0-0o377");
                append_code_point(literal(), value);
                return ok_result();
            }
        }
        return add_group(std::stoul(digits));
    }

    Result<void> parse_named()
    {
        if (m_pos >= m_text.size() || m_text[m_pos] != '<')
            return Error(ErrorCode::invalid_argument, "missing < after \\g");
        const std::size_t close = m_text.find('>', m_pos + 1);
        if (close == std::string_view::npos)
            return Error(ErrorCode::invalid_argument, "missing >, unterminated group name");
        const std::string_view name = m_text.substr(m_pos + 1, close - m_pos - 1);
        // Moves past the closing bracket before the name is checked, so parsing resumes after the
        // whole reference.
        m_pos = close + 1;
        if (name.empty())
            return Error(ErrorCode::invalid_argument, "missing group name");
        if (is_identifier(name)) {
            const auto it = m_names.find(name);
            if (it == m_names.end())
                return Error(ErrorCode::invalid_argument, "unknown group name '" + std::string(name) + "'");
            return add_group(it->second);
        }
        // Nine digits always fit in unsigned long, so stoul below cannot throw for range;
        // add_group then rejects numbers without a group.
        if (name.size() > 9 || name.find_first_not_of("0123456789") != std::string_view::npos)
            return Error(ErrorCode::invalid_argument,
                         "bad character in group name '" + std::string(name) + "'");
        return add_group(std::stoul(std::string(name)));
    }

    std::string_view m_text;
    const NameMap& m_names;
    std::size_t m_group_count;
    // Index of the next unread byte of m_text.
    std::size_t m_pos = 0;
    std::vector<TemplatePiece> m_pieces;
};

} // namespace

// Owns the PCRE2 code. Copies of a Regex share it, and the last one to go frees it.
struct Regex::Code
{
    pcre2_code* code = nullptr;

    ~Code() { pcre2_code_free(code); }
};

bool Match::matched(std::size_t group) const
{
    return group < m_groups.size() && m_groups[group].start != npos;
}

// The view points into this Match, not the subject, so it must not outlive the Match.
std::string_view Match::group(std::size_t group) const
{
    return matched(group) ? std::string_view(m_groups[group].text) : std::string_view();
}

std::optional<std::size_t> Match::index_of(std::string_view name) const
{
    // A default-constructed Match has no name map; it then knows no names.
    if (!m_names)
        return std::nullopt;
    const auto it = m_names->find(name);
    return it == m_names->end() ? std::nullopt : std::optional<std::size_t>(it->second);
}

// An unknown name and an unmatched group both give empty text; index_of tells them apart.
std::string_view Match::group(std::string_view name) const
{
    const auto index = index_of(name);
    return index ? group(*index) : std::string_view();
}

bool Match::matched(std::string_view name) const
{
    const auto index = index_of(name);
    return index && matched(*index);
}

std::size_t Match::start(std::size_t group) const
{
    return matched(group) ? m_groups[group].start : npos;
}

std::size_t Match::end(std::size_t group) const
{
    return matched(group) ? m_groups[group].end : npos;
}

Result<Regex> Regex::compile(std::string_view pattern, unsigned flags)
{
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()),
                                     pattern.size(),
                                     compile_options(flags),
                                     &error_code,
                                     &error_offset,
                                     nullptr);
    if (code == nullptr)
        return Error(ErrorCode::invalid_argument,
                     "invalid regular expression at offset " + std::to_string(error_offset) + ": " +
                         pcre_message(error_code));
    auto owned = std::make_shared<Code>();
    owned->code = code;
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE); // optional speed-up; the interpreter is the fallback
    std::uint32_t captures = 0;
    // This count sizes the group list of each Match and bounds the references a template may use.
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);

    Regex regex;
    regex.m_names = std::make_shared<const NameMap>(read_names(code));
    regex.m_code = std::move(owned);
    regex.m_group_count = captures;
    regex.m_pattern = std::string(pattern);
    return regex;
}

std::optional<Match>
Regex::run(std::string_view text, std::size_t start, unsigned options, int* failure) const
{
    // A start equal to the size is allowed, since an empty match can still sit at the end of the
    // text.
    if (start > text.size())
        return std::nullopt;
    // Sized from the pattern, so there is room for every group's offsets.
    const std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(m_code->code, nullptr), &pcre2_match_data_free);
    if (!data)
        return std::nullopt;
    // Passes the whole text plus an offset instead of a substring, so lookbehind, \b and ^ still
    // see what precedes start.
    const int rc = pcre2_match(m_code->code,
                               reinterpret_cast<PCRE2_SPTR>(text.data()),
                               text.size(),
                               start,
                               options,
                               data.get(),
                               nullptr);
    if (rc < 0) {
        // Having no match is normal and silent. Other codes are logged, and a caller without a
        // failure pointer sees them as no match.
        if (rc != PCRE2_ERROR_NOMATCH) {
            log::get("quiverly.regex")->warn("regex '{}' not matched: {}", m_pattern, pcre_message(rc));
            if (failure)
                *failure = rc;
        }
        return std::nullopt;
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    Match match;
    match.m_names = m_names;
    match.m_groups.resize(m_group_count + 1);
    // rc is one more than the highest group that matched. For (a)|(b) on "a" it is 2, so group 2
    // keeps its npos offsets.
    for (std::size_t i = 0; i < static_cast<std::size_t>(rc) && i < match.m_groups.size(); ++i) {
        const PCRE2_SIZE s = ovector[2 * i];
        const PCRE2_SIZE e = ovector[2 * i + 1];
        // A lower group can be unset too: (a)|(b) on "b" gives rc 3 with group 1 unset.
        if (s == PCRE2_UNSET)
            continue;
        auto& group = match.m_groups[i];
        group.start = s;
        // Unclamped, end - start would wrap to a huge length and copy the rest of the text.
        group.end = e < s ? s : e; // \K can end a match before its start
        group.text = std::string(text.substr(group.start, group.end - group.start));
    }
    return match;
}

std::optional<Match> Regex::search(std::string_view text, std::size_t start) const
{
    return run(text, start, 0);
}

std::optional<Match> Regex::match(std::string_view text) const
{
    return run(text, 0, PCRE2_ANCHORED);
}

// The end anchor is part of the match, so the engine tries other alternatives to reach it: a|ab
// covers "ab" here, while match stops at "a".
std::optional<Match> Regex::full_match(std::string_view text) const
{
    return run(text, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

// Calls fn for each match until limit (0 = none), the end, or a failure. For "x*" on "axb": empty
// at 0, "x" at 1 to 2, empty at 2, empty at 3, stop.
template <class Fn>
void Regex::for_each_match(std::string_view text, std::size_t limit, Fn&& fn, int* failure) const
{
    std::size_t pos = 0;
    std::uint32_t options = 0;
    for (std::size_t found = 0; limit == 0 || found < limit; ++found) {
        auto m = run(text, pos, options, failure);
        if (!m)
            return;
        fn(*m);
        const std::size_t start = m->start();
        // The maximum keeps pos from moving backwards when \K shifts the reported offsets.
        const std::size_t end = std::max({m->end(), start, pos});
        const bool empty = end == start || end == pos;
        // Nothing can follow an empty match at the end. A non-empty match ending there gets one
        // more round, so "x*" on "x" gives "x" and "".
        if (empty && end >= text.size())
            return;
        // After an empty match the next one may not be empty at the same place, or the loop would stall.
        options = empty ? PCRE2_NOTEMPTY_ATSTART : 0;
        pos = end;
    }
}

std::vector<Match> Regex::find_all(std::string_view text) const
{
    std::vector<Match> out;
    for_each_match(text, 0, [&](const Match& m) { out.push_back(m); });
    return out;
}

Result<std::string>
Regex::replace(std::string_view text, std::string_view replacement, std::size_t count) const
{
    // Parsed first, so a bad template is an error even when nothing matches.
    QV_TRY(const auto pieces, TemplateParser(replacement, *m_names, m_group_count).parse());
    std::string out;
    std::size_t last = 0;
    int failure = 0;
    for_each_match(
        text,
        count,
        [&](const Match& m) {
            // last is the end of the subject text already handled. The maximum keeps the length
            // from wrapping if a match starts before it.
            out.append(text.substr(last, std::max(m.start(), last) - last));
            for (const auto& piece : pieces)
                out += piece.group ? std::string(m.group(*piece.group)) : piece.literal;
            last = std::max(last, m.end());
        },
        &failure);
    // A failure ends the loop like a missing match, so this check is what discards the partial
    // output.
    if (failure != 0)
        return Error(ErrorCode::invalid_argument, pcre_message(failure));
    out.append(text.substr(last));
    return out;
}

// Inserts the result of fn as it is, without template parsing. If the engine gives up, the text
// from last on is copied unchanged.
std::string Regex::replace_with(std::string_view text,
                                const std::function<std::string(const Match&)>& fn,
                                std::size_t count) const
{
    std::string out;
    std::size_t last = 0;
    for_each_match(text, count, [&](const Match& m) {
        out.append(text.substr(last, std::max(m.start(), last) - last));
        out += fn(m);
        last = std::max(last, m.end());
    });
    out.append(text.substr(last));
    return out;
}

// Splitting "a,b" on (,) gives "a", ",", "b". Each match adds one piece plus one entry per group,
// and the final piece is added even when empty, so the result has at least one element.
std::vector<std::string> Regex::split(std::string_view text, std::size_t max_split) const
{
    std::vector<std::string> out;
    std::size_t last = 0;
    for_each_match(text, max_split, [&](const Match& m) {
        out.emplace_back(text.substr(last, std::max(m.start(), last) - last));
        for (std::size_t g = 1; g < m.size(); ++g)
            out.emplace_back(m.group(g));
        last = std::max(last, m.end());
    });
    out.emplace_back(text.substr(last));
    return out;
}

// Goes through replace_with so that backslashes in the new text are not read as escapes.
std::string replace_all_literal(const Regex& regex, std::string_view text, std::string_view with)
{
    return regex.replace_with(text, [&](const Match&) { return std::string(with); });
}

// Searches the thread's entries one by one and compiles on a miss. Entries stay until the thread
// ends, so patterns should come from a small fixed set, and the returned reference must not be
// used after that thread has finished.
const Regex& cached_regex(std::string_view pattern, unsigned flags)
{
    struct Entry
    {
        // A copy, since the caller's view may end before the cache does.
        std::string pattern;
        unsigned flags;
        Regex compiled;
    };

    thread_local std::deque<Entry> cache; // a deque keeps earlier references valid
    for (const auto& entry : cache) {
        if (entry.flags == flags && entry.pattern == pattern)
            return entry.compiled;
    }
    auto compiled = Regex::compile(pattern, flags);
    QV_ASSERT(compiled.ok());
    cache.push_back(Entry{std::string(pattern), flags, std::move(compiled).value()});
    return cache.back().compiled;
}

} // namespace qv::text
