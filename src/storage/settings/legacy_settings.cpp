/*
 * Recovers settings from text made of `NAME = literal` lines without executing it.
 * load_legacy_config_dict checks and reads a file, then parse_legacy_settings walks the text line
 * by line and starts a LiteralReader after the `=` of a known key. The reader moves one cursor
 * through recursive read methods, and a failure travels up as nullopt, so a half-read value is
 * never returned. The cursor's final position tells the walk where to go on, which is how a
 * literal spanning several lines is consumed as one. parse_literal applies the same reader to a
 * single text.
 */
#include "storage/settings/legacy_settings.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/logging.h"
#include "base/text/bool_text.h"
#include "base/text/utf8.h"
#include "storage/settings/default_settings.h"

namespace qv::storage::settings {

namespace {

// Deepest level read_value accepts, with the top-level value at 0. It bounds the recursion, so a
// text made of thousands of opening brackets fails with nullopt instead of exhausting the stack.
constexpr int kMaxNesting = 64;

bool is_name_start(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool is_name_char(char c)
{
    return is_name_start(c) || (c >= '0' && c <= '9');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Gives -1 for anything but a hex digit, including the '\0' that peek returns past the end, so
// read_hex_escape stops on a truncated escape.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/// A recursive-descent reader of one literal. Newlines and comments count as blanks only inside brackets.
class LiteralReader
{
public:
    // The reader keeps only a view, so the text must outlive it. With a start offset, pos() still
    // counts from the beginning of the whole text.
    explicit LiteralReader(std::string_view text, std::size_t pos = 0)
        : m_text(text)
        , m_pos(pos)
    {}

    // On success the cursor rests on the newline that ends the value's last line, or at the end of
    // the text; both callers rely on this. Blanks are skipped with in_brackets false, so a value
    // must begin on the line where reading starts, unless a backslash joins the lines.
    std::optional<nlohmann::json> read_top_level()
    {
        skip_blanks(false);
        auto value = read_value(0);
        if (!value)
            return std::nullopt;
        skip_blanks(false);
        if (!at_end() && peek() == '#')
            while (!at_end() && peek() != '\n')
                ++m_pos;
        if (!at_end() && peek() != '\n')
            return std::nullopt;
        return value;
    }

    [[nodiscard]] std::size_t pos() const { return m_pos; }

private:
    [[nodiscard]] bool at_end() const { return m_pos >= m_text.size(); }

    // Returns '\0' past the end, which matches no bracket, quote or digit, so callers can look
    // ahead without testing the length first.
    [[nodiscard]] char peek(std::size_t ahead = 0) const
    {
        return m_pos + ahead < m_text.size() ? m_text[m_pos + ahead] : '\0';
    }

    void skip_blanks(bool in_brackets)
    {
        while (!at_end()) {
            char c = peek();
            if (c == ' ' || c == '\t' || c == '\f' || c == '\r') {
                ++m_pos;
            } else if (c == '\\' && (peek(1) == '\n' || (peek(1) == '\r' && peek(2) == '\n'))) {
                m_pos += peek(1) == '\n' ? 2 : 3; // explicit line joining
            } else if (in_brackets && c == '\n') {
                ++m_pos;
            } else if (in_brackets && c == '#') {
                while (!at_end() && peek() != '\n')
                    ++m_pos;
            } else {
                break;
            }
        }
    }

    // Picks the reading method from the first character; blanks before it must already be skipped.
    // Containers pass depth + 1 for their items, so a depth above 0 means that a bracket is open
    // and newlines count as blanks.
    std::optional<nlohmann::json> read_value(int depth)
    {
        if (depth > kMaxNesting || at_end())
            return std::nullopt;
        const bool in_brackets = depth > 0;
        char c = peek();
        if (c == '[')
            return read_sequence(depth, ']');
        if (c == '(')
            return read_sequence(depth, ')');
        if (c == '{')
            return read_object(depth);
        if (c == '"' || c == '\'' ||
            ((c == 'u' || c == 'U' || c == 'r' || c == 'R') && (peek(1) == '"' || peek(1) == '\''))) {
            return read_strings(in_brackets);
        }
        if (is_digit(c) || c == '-' || c == '+' || (c == '.' && is_digit(peek(1))))
            return read_number(in_brackets);
        if (is_name_start(c))
            return read_keyword();
        return std::nullopt;
    }

    // Lists and tuples both become JSON arrays. A trailing comma is accepted, so `[1, 2,]` gives
    // two items, while `[,]` fails because read_value finds no value at the comma.
    std::optional<nlohmann::json> read_sequence(int depth, char close)
    {
        ++m_pos; // the opening bracket
        nlohmann::json items = nlohmann::json::array();
        bool saw_comma = false;
        skip_blanks(true);
        // An unclosed bracket still ends the loop: at the end of the text peek gives '\0' and
        // read_value returns nullopt.
        while (peek() != close) {
            auto item = read_value(depth + 1);
            if (!item)
                return std::nullopt;
            items.push_back(std::move(*item));
            skip_blanks(true);
            if (peek() == ',') {
                saw_comma = true;
                ++m_pos;
                skip_blanks(true);
            } else if (peek() != close) {
                return std::nullopt;
            }
        }
        ++m_pos; // the closing bracket
        // "(x)" is a parenthesised value, "(x,)" and "()" are tuples.
        if (close == ')' && items.size() == 1 && !saw_comma)
            return std::move(items[0]);
        return items;
    }

    // Keys must be strings, since JSON objects allow no others; `{1: 2}` fails as a whole. A
    // repeated key keeps its last value.
    std::optional<nlohmann::json> read_object(int depth)
    {
        ++m_pos;
        nlohmann::json object = nlohmann::json::object();
        skip_blanks(true);
        while (peek() != '}') {
            auto key = read_value(depth + 1);
            if (!key || !key->is_string())
                return std::nullopt;
            skip_blanks(true);
            if (peek() != ':')
                return std::nullopt;
            ++m_pos;
            skip_blanks(true);
            auto value = read_value(depth + 1);
            if (!value)
                return std::nullopt;
            object[key->get<std::string>()] = std::move(*value);
            skip_blanks(true);
            if (peek() == ',') {
                ++m_pos;
                skip_blanks(true);
            } else if (peek() != '}') {
                return std::nullopt;
            }
        }
        ++m_pos;
        return object;
    }

    // Adjacent quoted texts join into one, as in the notation the legacy files were written in.
    std::optional<nlohmann::json> read_strings(bool in_brackets)
    {
        std::string out;
        do {
            if (!read_one_string(out))
                return std::nullopt;
            // The position is saved because the blanks are consumed only if another text follows.
            // At top level a newline ends the search, so `'a' 'b'` on one line gives ab, while a
            // text on the next line joins only inside brackets.
            std::size_t save = m_pos;
            skip_blanks(in_brackets);
            char c = peek();
            bool next =
                c == '"' || c == '\'' ||
                ((c == 'u' || c == 'U' || c == 'r' || c == 'R') && (peek(1) == '"' || peek(1) == '\''));
            if (!next) {
                m_pos = save;
                break;
            }
        } while (true);
        return nlohmann::json(std::move(out));
    }

    // Appends to `out` without clearing it, which is what joins adjacent texts in read_strings. An
    // unescaped newline or the end of the text before the closing quote is a failure.
    bool read_one_string(std::string& out)
    {
        bool raw = false;
        if (peek() == 'u' || peek() == 'U') {
            ++m_pos;
        } else if (peek() == 'r' || peek() == 'R') {
            raw = true;
            ++m_pos;
        }
        const char quote = peek();
        ++m_pos;
        if (peek() == quote && peek(1) == quote)
            return false; // triple-quoted texts are not part of the notation
        while (true) {
            if (at_end() || peek() == '\n')
                return false;
            char c = m_text[m_pos++];
            if (c == quote)
                return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_end())
                return false;
            char e = m_text[m_pos++];
            // In a raw text the backslash stays and the next character is taken as is, so r'\n'
            // gives two characters and an escaped quote does not end the text.
            if (raw) {
                out += '\\';
                out += e;
                continue;
            }
            if (!read_escape(e, out))
                return false;
        }
    }

    bool read_escape(char e, std::string& out)
    {
        switch (e) {
        case '\\':
            out += '\\';
            return true;
        case '\'':
            out += '\'';
            return true;
        case '"':
            out += '"';
            return true;
        case 'n':
            out += '\n';
            return true;
        case 't':
            out += '\t';
            return true;
        case 'r':
            out += '\r';
            return true;
        case 'a':
            out += '\a';
            return true;
        case 'b':
            out += '\b';
            return true;
        case 'f':
            out += '\f';
            return true;
        case 'v':
            out += '\v';
            return true;
        case '\n':
            return true; // an escaped line break continues the text
        case 'x':
            return read_hex_escape(2, out);
        case 'u':
            return read_hex_escape(4, out);
        case 'U':
            return read_hex_escape(8, out);
        default:
            break;
        }
        // Octal escape of one to three digits, the first of which is `e`: for \101 cp goes 1, 8,
        // 65, which is the letter A.
        if (e >= '0' && e <= '7') {
            std::uint32_t cp = static_cast<std::uint32_t>(e - '0');
            for (int i = 0; i < 2 && peek() >= '0' && peek() <= '7'; ++i)
                cp = cp * 8 + static_cast<std::uint32_t>(m_text[m_pos++] - '0');
            return text::append_utf8(out, cp);
        }
        out += '\\'; // an unknown escape keeps its backslash
        out += e;
        return true;
    }

    // Needs exactly `digits` hex digits and shifts in four bits for each: \x41 gives 4, then 65.
    // The number is a code point and not a raw byte, so \xe9 is passed to append_utf8 as 233; a
    // refusal there fails the whole literal.
    bool read_hex_escape(int digits, std::string& out)
    {
        std::uint32_t cp = 0;
        for (int i = 0; i < digits; ++i) {
            int v = hex_value(peek());
            if (v < 0)
                return false;
            cp = (cp << 4) | static_cast<std::uint32_t>(v);
            ++m_pos;
        }
        return text::append_utf8(out, cp);
    }

    // Finds the extent of the number first and converts it afterwards, so strtod never sees forms
    // such as hex or inf, which it would accept but this notation does not.
    std::optional<nlohmann::json> read_number(bool in_brackets)
    {
        bool negative = false;
        if (peek() == '-' || peek() == '+') {
            negative = peek() == '-';
            ++m_pos;
            skip_blanks(in_brackets);
        }
        std::size_t start = m_pos;
        bool decimal = false;
        while (is_digit(peek()))
            ++m_pos;
        std::size_t int_digits = m_pos - start;
        if (peek() == '.') {
            decimal = true;
            ++m_pos;
            while (is_digit(peek()))
                ++m_pos;
        }
        // Rejects a lone sign or a lone dot. `.5` has no integer digits but is two characters long
        // and passes, as does `5.` with its one integer digit.
        if (int_digits == 0 && m_pos - start <= 1)
            return std::nullopt;
        if (peek() == 'e' || peek() == 'E') {
            std::size_t save = m_pos;
            ++m_pos;
            if (peek() == '+' || peek() == '-')
                ++m_pos;
            if (!is_digit(peek())) {
                m_pos = save;
                return std::nullopt;
            }
            while (is_digit(peek()))
                ++m_pos;
            decimal = true;
        }
        // 0x10, 1_000, 1j, 5L and the like are outside the notation.
        if (is_name_char(peek()) || peek() == '.')
            return std::nullopt;
        std::string digits(m_text.substr(start, m_pos - start));
        if (!decimal) {
            // 007 is refused, while 0 and 00 are read as zero.
            if (digits.size() > 1 && digits[0] == '0' && digits.find_first_not_of('0') != std::string::npos)
                return std::nullopt; // leading zeros are not a decimal integer
            errno = 0;
            char* end = nullptr;
            long long value = std::strtoll(digits.c_str(), &end, 10);
            // An integer outside the 64-bit range fails instead of being saturated. The sign is
            // applied below to a magnitude that already fits, so the negation cannot overflow.
            if (errno == ERANGE || end != digits.c_str() + digits.size())
                return std::nullopt;
            return nlohmann::json(static_cast<std::int64_t>(negative ? -value : value));
        }
        errno = 0;
        char* end = nullptr;
        double value = std::strtod(digits.c_str(), &end);
        // 1e999 overflows to infinity, which JSON cannot represent, and is refused.
        if (end != digits.c_str() + digits.size() || !std::isfinite(value))
            return std::nullopt;
        return nlohmann::json(negative ? -value : value);
    }

    std::optional<nlohmann::json> read_keyword()
    {
        std::size_t start = m_pos;
        while (is_name_char(peek()))
            ++m_pos;
        std::string_view word = m_text.substr(start, m_pos - start);
        if (word == "True")
            return nlohmann::json(true);
        if (word == "False")
            return nlohmann::json(false);
        if (word == "None")
            return nlohmann::json(nullptr);
        return std::nullopt; // a name, a call or another expression
    }

    std::string_view m_text;
    std::size_t m_pos;
};

std::size_t line_end(std::string_view text, std::size_t pos)
{
    std::size_t end = text.find('\n', pos);
    return end == std::string_view::npos ? text.size() : end;
}

} // namespace

// Trimming comes first so that line breaks before the value are allowed, which the reader itself
// would refuse.
std::optional<nlohmann::json> parse_literal(std::string_view text)
{
    text = text::trim_ascii(text);
    LiteralReader reader(text);
    auto value = reader.read_top_level();
    if (!value)
        return std::nullopt;
    // Only blank lines may follow the literal.
    if (!text::trim_ascii(text.substr(std::min(reader.pos(), text.size()))).empty())
        return std::nullopt;
    return value;
}

nlohmann::json parse_legacy_settings(std::string_view content)
{
    nlohmann::json values = nlohmann::json::object();
    // With the byte order mark left in, the first line would not begin with a name character and
    // its key would be lost.
    if (content.substr(0, 3) == "\xEF\xBB\xBF")
        content.remove_prefix(3);
    std::size_t pos = 0;
    while (pos < content.size()) {
        std::size_t eol = line_end(content, pos);
        // The default step is one line. It also applies after a failed read, so the remaining
        // lines of a multi-line value that could not be read are examined as ordinary lines.
        std::size_t next = eol + 1;
        if (is_name_start(content[pos])) {
            std::size_t p = pos;
            while (p < eol && is_name_char(content[p]))
                ++p;
            std::string_view name = content.substr(pos, p - pos);
            while (p < eol && (content[p] == ' ' || content[p] == '\t'))
                ++p;
            // The test for a second `=` keeps a comparison such as `NAME == 1` from being taken
            // for an assignment.
            if (p < eol && content[p] == '=' && (p + 1 >= eol || content[p + 1] != '=') &&
                find_setting(name) != nullptr) {
                LiteralReader reader(content, p + 1);
                if (auto value = reader.read_top_level()) {
                    values[std::string(name)] = std::move(*value);
                    next = reader.pos() + 1; // past the line that closed the literal
                }
            }
        }
        pos = next;
    }
    return values;
}

// The extension is compared case-sensitively. The error_code overload makes a path that cannot be
// examined give false instead of throwing.
bool is_legacy_settings_file(const std::filesystem::path& path)
{
    std::string text(text::trim_ascii(path.string()));
    if (text.empty() || text.size() < kLegacySettingsExtension.size() ||
        text.compare(text.size() - kLegacySettingsExtension.size(),
                     std::string::npos,
                     kLegacySettingsExtension) != 0) {
        return false;
    }
    std::error_code ec;
    return std::filesystem::is_regular_file(std::filesystem::path(text), ec);
}

nlohmann::json load_legacy_config_dict(const std::filesystem::path& legacy_file)
{
    if (!is_legacy_settings_file(legacy_file))
        return nlohmann::json::object();
    // Trims again so that the path opened is the one is_legacy_settings_file has checked.
    auto content = read_file(std::filesystem::path(std::string(text::trim_ascii(legacy_file.string()))));
    if (!content.ok()) {
        log::get("root")->error("Errore nel caricamento legacy config: {}.", content.error().message);
        return nlohmann::json::object();
    }
    // The reader copies the bytes of quoted texts into JSON strings, and nlohmann::json by default
    // throws when it serialises invalid UTF-8, so such a file is dropped as a whole here.
    if (!text::is_valid_utf8(*content)) {
        log::get("root")->error("Errore nel caricamento legacy config: {}.",
                                "the file is not valid UTF-8 text");
        return nlohmann::json::object();
    }
    return parse_legacy_settings(*content);
}

} // namespace qv::storage::settings
