/*
 * Turns marked-up text into bare text and a list of entities. Both parsers write through Output,
 * so an entity is the unit count where it began and the distance to the count where it ended.
 * Markdown is cut into tokens, then paired and written, and it has no syntax errors: what does not
 * fit stays in the text. HTML is read in one pass with a stack of open tags and throws ClientError
 * for malformed markup. Entities are recorded as they close, inner before outer, so both paths
 * sort them at the end.
 */
#include "mtproto/text_format.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text/utf8.h"
#include "mtproto/errors.h"

namespace mtproto {

// Counts without converting: a two-byte é is 1 unit and a four-byte emoji is 2. Where a sequence
// turns out to be broken, its lead byte counts as one unit and reading goes on at the next byte.
std::size_t utf16_length(std::string_view utf8)
{
    std::size_t units = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        // Stray continuation bytes and 0xC0 or 0xC1, which could only begin overlong forms, keep
        // this width of 1.
        std::size_t width = 1;
        if (lead >= 0xF0 && lead <= 0xF4)
            width = 4;
        else if (lead >= 0xE0)
            width = 3;
        else if (lead >= 0xC2)
            width = 2;
        // A sequence cut off by the end of the text is reduced here, before the loop below reads
        // its continuation bytes.
        if (i + width > utf8.size())
            width = 1;
        // Setting width to 1 also ends the loop, since k is then no longer below it.
        for (std::size_t k = 1; k < width; ++k)
            if ((static_cast<unsigned char>(utf8[i + k]) & 0xC0) != 0x80)
                width = 1;
        units += width == 4 ? 2 : 1; // code points above U+FFFF take a surrogate pair
        i += width;
    }
    return units;
}

namespace {

/// The text being built, with its length in UTF-16 units kept as it grows (entity offsets count those).
struct Output
{
    std::string text;
    int units = 0;

    // Each piece is counted on its own, so a piece must not begin or end inside a UTF-8 character.
    // The parsers keep to this by cutting only at ASCII characters.
    void append(std::string_view piece)
    {
        text.append(piece);
        units += static_cast<int>(utf16_length(piece));
    }
};

// Equal offset and length keep the order of recording, hence the stable sort: **__a__** lists
// italic before bold, as the inner one closed first.
void sort_entities(std::vector<TextEntity>& entities)
{
    // By start; of two starting together the enclosing one first, as Telegram lists them.
    std::stable_sort(entities.begin(), entities.end(), [](const TextEntity& a, const TextEntity& b) {
        return a.offset != b.offset ? a.offset < b.offset : a.length > b.length;
    });
}

// ---------------------------------------------------------------------------------------------------------
// Markdown: the client library's dialect. **bold**, __italic__, ~~strike~~, ||spoiler||, `code`,
// ```language\npre```, [text](url). A marker without its partner stays literal; code and pre hold their
// content as it is.

struct Marker
{
    std::string_view mark;
    EntityType type;
};

// The position here is the value of MdToken::marker and the index into the open and started
// arrays. Each mark must be two bytes long, because md_tokens compares and skips exactly two.
constexpr std::array kMarkers{
    Marker{"**", EntityType::bold},
    Marker{"__", EntityType::italic},
    Marker{"~~", EntityType::strike},
    Marker{"||", EntityType::spoiler},
};

struct MdToken
{
    enum class Kind
    {
        literal,
        marker,
        code,
        pre,
        link,
    } kind = Kind::literal;
    // A view into the input, which must outlive the tokens; language and url are copies.
    std::string_view text; // literal text, the marker, code or pre content, or the link's text
    // Index into kMarkers, with meaning only for tokens of kind marker.
    std::size_t marker = 0;
    std::string language, url;
    // Set by markdown_into, not by the tokenizer; a marker that stays unpaired is written out as
    // text.
    bool paired = false;
};

MdToken md_token(MdToken::Kind kind, std::string_view text = {})
{
    MdToken t;
    t.kind = kind;
    t.text = text;
    return t;
}

// One scan from left to right. literal_start is the first byte not yet covered by a token: each
// recognised construct flushes the text before it and then moves literal_start past itself, while
// everything else just advances i and so joins the next literal.
std::vector<MdToken> md_tokens(std::string_view in)
{
    std::vector<MdToken> out;
    std::size_t literal_start = 0;
    const auto flush = [&](std::size_t end) {
        if (end > literal_start)
            out.push_back(md_token(MdToken::Kind::literal, in.substr(literal_start, end - literal_start)));
    };
    std::size_t i = 0;
    while (i < in.size()) {
        // The fence is tested before the single backtick, which would otherwise take its first
        // character. compare shortens its range at the end of the input, so fewer than three
        // remaining bytes simply do not match.
        if (in.compare(i, 3, "```") == 0) {
            const auto close = in.find("```", i + 3);
            if (close == std::string_view::npos) {
                i += 3; // an open fence without its end stays literal
                continue;
            }
            flush(i);
            MdToken t = md_token(MdToken::Kind::pre);
            std::string_view body = in.substr(i + 3, close - i - 3);
            // A first line that is one word names the language.
            const auto newline = body.find('\n');
            if (newline != std::string_view::npos) {
                const auto first = body.substr(0, newline);
                if (!first.empty() && first.find_first_of(" \t\r`") == std::string_view::npos)
                    t.language = std::string(first);
                // With "py\nx = 1\n" as body the language is py and "x = 1" remains once the final
                // line feed goes too. An empty first line is dropped without naming a language,
                // and a first line with a blank in it stays as content.
                if (!t.language.empty() || first.empty())
                    body.remove_prefix(newline + 1);
            }
            if (body.ends_with('\n'))
                body.remove_suffix(1);
            t.text = body;
            out.push_back(std::move(t));
            i = close + 3;
            literal_start = i;
            continue;
        }
        if (in[i] == '`') {
            const auto close = in.find('`', i + 1);
            // Two adjacent backticks enclose nothing, so only the first is passed over and the
            // second may still open a span: ``a` gives a literal backtick and then a as code.
            if (close == std::string_view::npos || close == i + 1) {
                ++i;
                continue;
            }
            flush(i);
            out.push_back(md_token(MdToken::Kind::code, in.substr(i + 1, close - i - 1)));
            i = close + 1;
            literal_start = i;
            continue;
        }
        if (in[i] == '[') {
            const auto middle = in.find("](", i + 1);
            const auto newline = in.find('\n', i + 1);
            // The link text must not be empty and must not contain a line feed before its closing
            // bracket.
            if (middle != std::string_view::npos && middle > i + 1 &&
                (newline == std::string_view::npos || newline > middle)) {
                const auto close = in.find(')', middle + 2);
                const auto url = close == std::string_view::npos ? std::string_view()
                                                                 : in.substr(middle + 2, close - middle - 2);
                // The address ends at the first closing parenthesis. A missing parenthesis leaves
                // url empty, so this one test covers that case as well as an empty address or one
                // with blanks.
                if (!url.empty() && url.find_first_of(" \t\n") == std::string_view::npos) {
                    flush(i);
                    MdToken t = md_token(MdToken::Kind::link, in.substr(i + 1, middle - i - 1));
                    t.url = std::string(url);
                    out.push_back(std::move(t));
                    i = close + 1;
                    literal_start = i;
                    continue;
                }
            }
            // Not a link: only the bracket itself is passed over, so markers, code and links after
            // it are still recognised.
            ++i;
            continue;
        }
        bool marked = false;
        for (std::size_t m = 0; m < kMarkers.size(); ++m) {
            if (in.compare(i, 2, kMarkers[m].mark) == 0) {
                flush(i);
                MdToken t = md_token(MdToken::Kind::marker, in.substr(i, 2));
                t.marker = m;
                out.push_back(std::move(t));
                i += 2;
                literal_start = i;
                marked = true;
                break;
            }
        }
        // Stepping by single bytes is fine inside a multi-byte character, because no byte of one
        // equals an ASCII marker.
        if (!marked)
            ++i;
    }
    flush(in.size());
    return out;
}

// Pairing runs over all tokens before anything is written, since a marker must be known to be
// literal or not when its turn comes. The link case calls this again with the same Output, so
// inner offsets count from the start of the whole text, while markers inside a link pair only with
// each other.
void markdown_into(std::string_view in, Output& out, std::vector<TextEntity>& entities)
{
    auto tokens = md_tokens(in);
    // Markers pair in order of appearance, each kind on its own; the last of an odd count stays literal.
    std::array<std::optional<std::size_t>, kMarkers.size()> open{};
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        if (tokens[k].kind != MdToken::Kind::marker)
            continue;
        // The index of the marker waiting for a partner. In **a**b** the first two pair and the
        // third stays, giving the text ab** with bold over a.
        auto& pending = open[tokens[k].marker];
        if (pending) {
            tokens[*pending].paired = true;
            tokens[k].paired = true;
            pending.reset();
        } else {
            pending = k;
        }
    }
    // The unit offset at which each kind was opened. The kinds are independent, so they may
    // overlap: **a__b**c__ gives bold at 0 and italic at 1, each of length 2.
    std::array<std::optional<int>, kMarkers.size()> started{};
    for (const auto& t : tokens) {
        switch (t.kind) {
        case MdToken::Kind::literal:
            out.append(t.text);
            break;
        case MdToken::Kind::marker: {
            if (!t.paired) {
                out.append(t.text);
                break;
            }
            auto& start = started[t.marker];
            if (!start) {
                start = out.units;
            } else {
                // A pair around nothing, such as ****, leaves no entity, and its markers vanish
                // from the text.
                if (out.units > *start)
                    entities.push_back({kMarkers[t.marker].type, *start, out.units - *start, {}, {}});
                start.reset();
            }
            break;
        }
        case MdToken::Kind::code:
        case MdToken::Kind::pre: {
            const int start = out.units;
            out.append(t.text);
            if (out.units > start) {
                // The two empty-looking positions are ordered: url comes before language. A code
                // token never had a language set, so both kinds can pass it.
                TextEntity e{t.kind == MdToken::Kind::code ? EntityType::code : EntityType::pre,
                             start,
                             out.units - start,
                             {},
                             t.language};
                entities.push_back(std::move(e));
            }
            break;
        }
        case MdToken::Kind::link: {
            const int start = out.units;
            // The recursion goes one level deep at most: the link text ends at the first "](", so
            // it cannot hold another link.
            markdown_into(t.text, out, entities);
            if (out.units > start)
                entities.push_back({EntityType::text_url, start, out.units - start, t.url, {}});
            break;
        }
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// HTML: the tags Telegram knows, strictly nested and closed; <br> is a line feed.

[[noreturn]] void fail(const std::string& detail)
{
    throw ClientError::format(detail);
}

// Changes ASCII letters only, so it does not depend on the locale and leaves the bytes of other
// characters alone.
std::string lower(std::string_view s)
{
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

/// The character reference at `in[i]` ('&'): its text and length, or nullopt when it is none we know
/// (the '&' then stands for itself).
std::optional<std::pair<std::string, std::size_t>> character_reference(std::string_view in, std::size_t i)
{
    const auto semi = in.find(';', i + 1);
    // Bounds the name to 11 characters, so an ampersand in running text is not matched with a
    // semicolon far behind it.
    if (semi == std::string_view::npos || semi - i > 12)
        return std::nullopt;
    const auto name = in.substr(i + 1, semi - i - 1);
    // Counts both the ampersand and the semicolon: &#x1F600; is 9 bytes, and the caller moves on
    // by that much.
    const std::size_t length = semi - i + 1;
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kNamed{{
        {"amp", "&"},
        {"lt", "<"},
        {"gt", ">"},
        {"quot", "\""},
        {"apos", "'"},
    }};
    for (const auto& [n, v] : kNamed)
        if (name == n)
            return std::pair{std::string(v), length};
    if (name.size() < 2 || name[0] != '#')
        return std::nullopt;
    const bool hex = name[1] == 'x' || name[1] == 'X';
    const auto digits = name.substr(hex ? 2 : 1);
    // Reached by "&#x;", which has the prefix but no number.
    if (digits.empty())
        return std::nullopt;
    std::uint32_t cp = 0;
    for (const char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        if (d < 0)
            return std::nullopt;
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        // Testing after every digit also keeps cp from overflowing: it is at most 0x10FFFF before
        // a step, and sixteen times that plus 15 still fits in 32 bits.
        if (cp > 0x10FFFF)
            return std::nullopt;
    }
    // Zero is refused, and surrogates are not characters of their own and have no UTF-8 form.
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    std::string text;
    (void)qv::text::append_utf8(text, static_cast<char32_t>(cp)); // cp is a scalar value: checked above
    return std::pair{std::move(text), length};
}

// Used for attribute values. An ampersand that starts no known reference is kept, so an address
// may be written with ?a=1&amp;b=2 or with the bare &.
std::string decode_references(std::string_view in)
{
    std::string out;
    for (std::size_t i = 0; i < in.size();) {
        if (in[i] == '&')
            if (auto ref = character_reference(in, i)) {
                out += ref->first;
                i += ref->second;
                continue;
            }
        out += in[i++];
    }
    return out;
}

// An element that is open at the moment, waiting on the stack for its end tag.
struct Tag
{
    std::string name; // as written, lower-cased
    std::optional<EntityType> type;
    // In UTF-16 units of the output, not bytes of the input.
    int start = 0;
    // url is filled when an <a> opens; language is filled on a <pre> later, by a <code> directly
    // inside it.
    std::string url, language;
};

bool name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Text is appended as it is met and never scanned again, so &lt;b&gt; comes out as the characters
// <b> and not as a tag.
FormattedText parse_html(std::string_view in)
{
    Output out;
    std::vector<TextEntity> entities;
    std::vector<Tag> stack;
    std::size_t i = 0;
    while (i < in.size()) {
        const char c = in[i];
        if (c == '&') {
            if (auto ref = character_reference(in, i)) {
                out.append(ref->first);
                i += ref->second;
            } else {
                out.append("&");
                ++i;
            }
            continue;
        }
        if (c != '<') {
            const auto next = in.find_first_of("<&", i);
            const auto end = next == std::string_view::npos ? in.size() : next;
            out.append(in.substr(i, end - i));
            i = end;
            continue;
        }
        // A '<' that begins no tag is an error rather than text: "a < b" fails at byte offset 2
        // and has to be written with &lt;.
        if (i + 1 >= in.size() || (in[i + 1] != '/' && !name_char(in[i + 1])))
            fail("unexpected character '<' at byte offset " + std::to_string(i));
        // The first '>' ends the tag, even between quotes, so an attribute value must spell it
        // &gt;.
        const auto close = in.find('>', i + 1);
        if (close == std::string_view::npos)
            fail("unclosed tag at byte offset " + std::to_string(i));
        std::string_view body = in.substr(i + 1, close - i - 1);
        i = close + 1;
        if (body.starts_with('/')) {
            std::string name = lower(body.substr(1));
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n'))
                name.pop_back();
            if (stack.empty())
                fail("unexpected end tag </" + name + ">");
            // Elements must close in reverse order: <b><i>x</b></i> fails at </b>, where </i> is
            // expected.
            if (stack.back().name != name)
                fail("unexpected end tag </" + name + ">, expected </" + stack.back().name + ">");
            Tag tag = std::move(stack.back());
            stack.pop_back();
            // An element that added no text leaves no entity.
            if (tag.type && out.units > tag.start) {
                // <code> inside <pre> only names the block's language.
                if (!(tag.name == "code" && !stack.empty() && stack.back().name == "pre")) {
                    TextEntity e{*tag.type, tag.start, out.units - tag.start, tag.url, tag.language};
                    entities.push_back(std::move(e));
                }
            }
            continue;
        }
        std::size_t n = 0;
        while (n < body.size() && name_char(body[n]))
            ++n;
        Tag tag;
        tag.name = lower(body.substr(0, n));
        std::string_view rest = body.substr(n);
        bool self_closing = false;
        // The slash is removed before the attributes are read, where it would count as a bad name.
        if (rest.ends_with('/')) {
            self_closing = true;
            rest.remove_suffix(1);
        }
        // Attributes: name="value", name='value', name=value or a bare name.
        std::vector<std::pair<std::string, std::string>> attributes;
        std::size_t k = 0;
        while (k < rest.size()) {
            if (rest[k] == ' ' || rest[k] == '\t' || rest[k] == '\n' || rest[k] == '\r') {
                ++k;
                continue;
            }
            std::size_t a = k;
            while (k < rest.size() && name_char(rest[k]))
                ++k;
            // No name character was found, so k has not moved; without this failure the loop would
            // never end.
            if (k == a)
                fail("bad attribute in <" + tag.name + ">");
            std::string key = lower(rest.substr(a, k - a));
            std::string value;
            if (k < rest.size() && rest[k] == '=') {
                ++k;
                if (k < rest.size() && (rest[k] == '"' || rest[k] == '\'')) {
                    const char quote = rest[k];
                    const auto end = rest.find(quote, k + 1);
                    if (end == std::string_view::npos)
                        fail("unclosed attribute value in <" + tag.name + ">");
                    value = decode_references(rest.substr(k + 1, end - k - 1));
                    k = end + 1;
                } else {
                    const auto b = k;
                    while (k < rest.size() && rest[k] != ' ' && rest[k] != '\t' && rest[k] != '\n')
                        ++k;
                    value = decode_references(rest.substr(b, k - b));
                }
            }
            attributes.emplace_back(std::move(key), std::move(value));
        }
        // The first attribute of a name wins. nullopt means it is absent, while a bare name gives
        // an empty value.
        const auto attribute = [&](std::string_view key) -> std::optional<std::string> {
            for (const auto& [a, v] : attributes)
                if (a == key)
                    return v;
            return std::nullopt;
        };
        const auto& name = tag.name;
        // Handled before the self-closing check, so <br> and <br/> both work. Nothing is pushed on
        // the stack, which makes </br> an unexpected end tag.
        if (name == "br") {
            out.append("\n");
            continue;
        }
        if (self_closing)
            fail("unsupported self-closing tag <" + name + "/>");
        if (name == "b" || name == "strong")
            tag.type = EntityType::bold;
        else if (name == "i" || name == "em")
            tag.type = EntityType::italic;
        else if (name == "u" || name == "ins")
            tag.type = EntityType::underline;
        else if (name == "s" || name == "strike" || name == "del")
            tag.type = EntityType::strike;
        else if (name == "blockquote")
            tag.type = EntityType::blockquote;
        else if (name == "tg-spoiler")
            tag.type = EntityType::spoiler;
        else if (name == "span") {
            // A missing class is nullopt, which also differs from the text, so a plain <span>
            // fails here.
            if (attribute("class") != "tg-spoiler")
                fail("unsupported start tag \"span\" without class \"tg-spoiler\"");
            tag.type = EntityType::spoiler;
        } else if (name == "pre") {
            tag.type = EntityType::pre;
        } else if (name == "code") {
            tag.type = EntityType::code;
            if (!stack.empty() && stack.back().name == "pre") {
                const auto cls = attribute("class").value_or("");
                // The language goes to the enclosing <pre>, since the inner <code> records no
                // entity of its own. The prefix is 9 characters long, so language-cpp gives cpp.
                if (cls.starts_with("language-"))
                    stack.back().language = cls.substr(9);
            }
        } else if (name == "a") {
            const auto href = attribute("href");
            if (!href || href->empty())
                fail("<a> needs an href");
            tag.type = EntityType::text_url;
            tag.url = *href;
        } else {
            fail("unsupported start tag \"" + name + "\"");
        }
        tag.start = out.units;
        // name refers into tag, so the move must come after its last use.
        stack.push_back(std::move(tag));
    }
    if (!stack.empty())
        fail("unclosed start tag <" + stack.back().name + ">");
    sort_entities(entities);
    return FormattedText{std::move(out.text), std::move(entities)};
}

} // namespace

// Only the HTML mode can reject its text; the other modes accept anything.
FormattedText format(std::string_view text, ParseMode mode)
{
    switch (mode) {
    case ParseMode::none:
        return FormattedText{std::string(text), {}};
    case ParseMode::markdown: {
        Output out;
        std::vector<TextEntity> entities;
        markdown_into(text, out, entities);
        sort_entities(entities);
        return FormattedText{std::move(out.text), std::move(entities)};
    }
    case ParseMode::html:
        return parse_html(text);
    }
    // Reached only for a value outside the listed modes, which is then treated like none.
    return FormattedText{std::string(text), {}};
}

} // namespace mtproto
