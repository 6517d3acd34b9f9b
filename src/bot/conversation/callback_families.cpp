/*
 * Turns the raw bytes of a pressed button into a table row plus checked text fields, with the
 * constant kFamilies deciding prefix, layout and integer fields. parse_callback drops undecodable
 * bytes, picks the row with family_of, cuts what follows the prefix with fields_of, then tests
 * each field before it reports ok. rewritten_callback builds the same result from a value the
 * program already holds, without those tests on layout and integers. parse_start_payload is a
 * separate path for deep-link text, with its own prefix tests, and shares integer_of with the
 * button path.
 */
#include "bot/conversation/callback_families.h"

#include <array>
#include <charconv>

#include "base/text/ascii.h"
#include "base/text/utf8.h"

namespace qv::bot {
namespace {

using F = CallbackFamily;
using L = FieldLayout;
using E = MembershipExempt;

// Mask for field i, counted from 0 after the prefix. fav:r uses bit(0) | bit(2), which is 5: its
// first and third fields must be integers, its second may be any non-empty text.
constexpr std::uint32_t bit(int i)
{
    return 1U << i;
}

// In the dispatcher's order; prefixes are unique, so the order only documents.
constexpr std::array kFamilies{
    CallbackFamilyInfo{F::ui_start_recent, "ui:start:recent", L::none},
    CallbackFamilyInfo{F::membership_check, "membership:check", L::none, 0, 0, E::yes},
    CallbackFamilyInfo{F::cfg, "cfg", L::split, 2},
    CallbackFamilyInfo{F::pay, "pay", L::rest, 1, 0, E::no, false, false},
    CallbackFamilyInfo{F::admin, "admin", L::prefix_only},
    CallbackFamilyInfo{F::help, "help", L::prefix_only},
    CallbackFamilyInfo{F::lib_open, "lib:o", L::split, 1},
    CallbackFamilyInfo{F::lib_browse, "lib:b", L::split, 1},
    CallbackFamilyInfo{F::lib_copy, "lib:c", L::split, 1, 0, E::no, true},
    CallbackFamilyInfo{F::lib_app, "lib:a", L::split, 1, 0, E::no, true},
    CallbackFamilyInfo{F::lib_favourite, "lib:f", L::split, 2, bit(0)},
    CallbackFamilyInfo{F::browse_ref, "br", L::split, 2, bit(1)},
    CallbackFamilyInfo{F::search_root, "sr", L::split, 1},
    CallbackFamilyInfo{F::send_all_ref, "sa", L::split, 3, bit(1) | bit(2), E::no, true},
    CallbackFamilyInfo{F::scope, "scope", L::split, 1, bit(0)},
    CallbackFamilyInfo{F::fav_root, "fav:root", L::none},
    CallbackFamilyInfo{F::fav_list, "fav:l", L::split, 2, bit(1)},
    CallbackFamilyInfo{F::fav_open, "fav:o", L::split, 1, bit(0)},
    CallbackFamilyInfo{F::fav_remove, "fav:r", L::split, 3, bit(0) | bit(2)},
    CallbackFamilyInfo{F::cw_list, "cw:l", L::split, 1, bit(0)},
    CallbackFamilyInfo{F::cw_open, "cw:o", L::split, 1, bit(0)},
    CallbackFamilyInfo{F::profile_recent, "profile:recent", L::split, 1, bit(0)},
    CallbackFamilyInfo{F::close, "close", L::none, 0, 0, E::yes},
    CallbackFamilyInfo{F::card_close, "card:close", L::none, 0, 0, E::yes},
    CallbackFamilyInfo{F::cmd, "cmd", L::rest, 1, 0, E::start_only},
    CallbackFamilyInfo{F::cust_text, "cust:text", L::rest, 1, 0, E::no, false, false},
    CallbackFamilyInfo{F::cust_media, "cust:media", L::rest, 1, 0, E::no, false, false},
    CallbackFamilyInfo{F::browse, "browse", L::last_colon, 2, bit(1)},
    CallbackFamilyInfo{F::search, "search", L::rest, 1},
    CallbackFamilyInfo{F::search_open, "searchopen", L::rest, 1},
    CallbackFamilyInfo{F::search_close, "searchclose", L::none, 0, 0, E::yes},
    CallbackFamilyInfo{F::search_nav, "searchnav", L::split, 1, bit(0)},
    CallbackFamilyInfo{F::app_package_file, "apppkgfile", L::split_max, 3, 0, E::no, true},
    CallbackFamilyInfo{F::app_package_file_key, "apppkgfkey", L::split, 1, 0, E::no, true},
    CallbackFamilyInfo{F::app_package, "apppkg", L::rest, 1, 0, E::no, true},
    CallbackFamilyInfo{F::app_package_key, "apppkgkey", L::split, 1, 0, E::no, true},
    CallbackFamilyInfo{F::send_file, "sendfile", L::last_colon, 2, 0, E::no, true},
    CallbackFamilyInfo{F::send_virtual_file, "sendvfile", L::split, 1, 0, E::no, true},
    CallbackFamilyInfo{F::send_all, "sendall", L::one_or_three, 3, bit(1) | bit(2), E::no, true},
    CallbackFamilyInfo{F::forward_all, "forwardall", L::rest, 1, 0, E::no, true},
    CallbackFamilyInfo{F::cleanup, "cleanup", L::none, 0, 0, E::yes},
    CallbackFamilyInfo{F::list_scope, "listscope", L::last_colon, 2, bit(1)},
    CallbackFamilyInfo{F::catalog_ref, "cat", L::rest, 1},
    CallbackFamilyInfo{F::list_catalog_ref, "listcat", L::rest, 1},
    CallbackFamilyInfo{F::catalog, "catalog", L::rest, 1},
    CallbackFamilyInfo{F::full_list, "fulllist", L::rest, 1},
};

// Takes the whole text or nothing: "12x", an empty text, a lone "+" and a number outside 64 bits
// all give none, so "+7" gives 7 and "-7" gives -7.
std::optional<std::int64_t> integer_of(std::string_view text)
{
    std::int64_t value = 0;
    const auto* first = text.data();
    const auto* last = text.data() + text.size();
    // from_chars accepts a leading '-' but not a '+', so the plus is stepped over by hand.
    if (first != last && *first == '+')
        ++first;
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last || first == last)
        return std::nullopt;
    return value;
}

// Keeps empty pieces, so the count is always the number of colons plus one: "a::b" gives "a", ""
// and "b", and an empty text gives one empty field. parse_callback relies on this to see and
// refuse empty fields.
std::vector<std::string> split_all(std::string_view text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto colon = text.find(':', start);
        out.emplace_back(text.substr(start, colon == std::string_view::npos ? colon : colon - start));
        if (colon == std::string_view::npos)
            return out;
        start = colon + 1;
    }
}

/// The fields of `rest` by the layout; none for a wrong layout.
std::optional<std::vector<std::string>> fields_of(const CallbackFamilyInfo& info, std::string_view rest)
{
    switch (info.layout) {
    case L::none:
    case L::prefix_only:
        return std::vector<std::string>{};
    case L::rest:
        return std::vector<std::string>{std::string(rest)};
    case L::split: {
        auto fields = split_all(rest);
        if (static_cast<int>(fields.size()) != info.fields)
            return std::nullopt;
        return fields;
    }
    case L::split_max: {
        std::vector<std::string> fields;
        std::size_t start = 0;
        // Cuts at most `fields` - 1 times, so the last field keeps its colons. With 3 fields,
        // "a:b:c:d" gives "a", "b" and "c:d", while "a" alone gives one field; handlers of this
        // layout must check how many they got.
        while (static_cast<int>(fields.size()) + 1 < info.fields) {
            const auto colon = rest.find(':', start);
            if (colon == std::string_view::npos)
                break;
            fields.emplace_back(rest.substr(start, colon - start));
            start = colon + 1;
        }
        fields.emplace_back(rest.substr(start));
        return fields;
    }
    case L::last_colon: {
        // Cutting from the right lets the first field hold colons itself: "x:y:20" gives "x:y" and
        // "20".
        const auto colon = rest.rfind(':');
        if (colon == std::string_view::npos)
            return std::nullopt;
        return std::vector<std::string>{std::string(rest.substr(0, colon)),
                                        std::string(rest.substr(colon + 1))};
    }
    case L::one_or_three: {
        auto fields = split_all(rest);
        if (fields.size() != 1 && fields.size() != 3)
            return std::nullopt;
        return fields;
    }
    }
    return std::nullopt;
}

/// The family whose prefix the data is, or begins with followed by ':'.
const CallbackFamilyInfo* family_of(std::string_view data, std::string_view& rest)
{
    const CallbackFamilyInfo* best = nullptr;
    for (const auto& info : kFamilies) {
        // The longest matching prefix wins whatever the row order. No prefix in the table is now
        // another one followed by ':', so this matters when such a row is added.
        if (best != nullptr && best->prefix.size() >= info.prefix.size())
            continue;
        if (info.layout == L::none) {
            if (data == info.prefix) {
                best = &info;
                rest = {};
            }
            continue;
        }
        // The ':' right after the prefix is required, which keeps "browse:x" from matching "br"
        // and "catalog:x" from matching "cat". `rest` is a view into `data`, so `data` must
        // outlive it.
        if (data.size() > info.prefix.size() && data.starts_with(info.prefix) &&
            data[info.prefix.size()] == ':') {
            best = &info;
            rest = data.substr(info.prefix.size() + 1);
        } else if (info.layout == L::prefix_only && data == info.prefix) {
            best = &info;
            rest = {};
        }
    }
    return best;
}

} // namespace

std::span<const CallbackFamilyInfo> callback_families()
{
    return kFamilies;
}

const CallbackFamilyInfo& family_info(CallbackFamily family)
{
    for (const auto& info : kFamilies)
        if (info.family == family)
            return info;
    return kFamilies.front(); // every enumerator has its row
}

// An index past the end and a field that is no integer both read as 0, so a handler can tell a
// real 0 apart only by relying on the checks parse_callback made.
std::int64_t ParsedCallback::integer(std::size_t i) const
{
    return i < fields.size() ? integer_of(fields[i]).value_or(0) : 0;
}

std::string decode_callback_bytes(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const auto start = pos;
        const char32_t cp = text::decode_utf8(bytes, pos);
        // The replacement character is also valid input when it is really encoded, and then takes
        // three bytes. Only a one-byte step marks a bad byte, so a genuine U+FFFD is kept.
        if (cp == U'\uFFFD' && pos - start == 1)
            continue; // an undecodable byte is dropped
        out.append(bytes.substr(start, pos - start));
    }
    return out;
}

ParsedCallback parse_callback(std::string_view bytes)
{
    ParsedCallback parsed;
    parsed.data = decode_callback_bytes(bytes);
    std::string_view rest;
    parsed.info = family_of(parsed.data, rest);
    // The limit counts the bytes as received, before bad ones are dropped. It is tested after the
    // lookup so that `info` is set for overlong data of a known family, and ahead of the foreign
    // test, so overlong data of no family is invalid too.
    if (bytes.size() > kCallbackDataLimit) {
        parsed.status = ParsedCallback::Status::invalid;
        return parsed;
    }
    if (parsed.info == nullptr) {
        parsed.status = ParsedCallback::Status::foreign;
        return parsed;
    }
    const auto& info = *parsed.info;
    // Set before the checks so that each early return below reports invalid with `fields` still
    // empty.
    parsed.status = ParsedCallback::Status::invalid;
    if (!info.from_wire)
        return parsed;
    // Such a family reads its own rest, so the empty-field test is skipped: "admin" and "admin:"
    // are both ok with no fields, "admin:a:b" is ok with the single field "a:b".
    if (info.layout == L::prefix_only) {
        if (!rest.empty())
            parsed.fields.emplace_back(rest);
        parsed.status = ParsedCallback::Status::ok;
        return parsed;
    }
    auto fields = fields_of(info, rest);
    if (!fields)
        return parsed;
    for (std::size_t i = 0; i < fields->size(); ++i) {
        if ((*fields)[i].empty())
            return parsed;
        // Tests just the fields that are present, which lets "sendall:x" pass with one field
        // although bits 1 and 2 are set for its three-field form.
        if ((info.integer_fields & bit(static_cast<int>(i))) != 0 && !integer_of((*fields)[i]))
            return parsed;
    }
    if (info.family == F::cfg) {
        const auto& kind = (*fields)[0];
        if (kind != "c" && kind != "m" && kind != "p" && kind != "t")
            return parsed;
    }
    parsed.fields = std::move(*fields);
    parsed.status = ParsedCallback::Status::ok;
    return parsed;
}

// Bypasses the length limit and the `from_wire` test, which is how pay, cust:text and cust:media
// get an ok result at all. The value stays one field even with colons in it; an empty value gives
// invalid. `data` is built first because the value is then moved away.
ParsedCallback rewritten_callback(CallbackFamily family, std::string value)
{
    ParsedCallback parsed;
    parsed.info = &family_info(family);
    parsed.data = std::string(parsed.info->prefix) + ":" + value;
    parsed.fields.push_back(std::move(value));
    parsed.status =
        parsed.fields.front().empty() ? ParsedCallback::Status::invalid : ParsedCallback::Status::ok;
    return parsed;
}

// Compares the whole text, so "cmd:/start x" is not exempt. The list does not read the `exempt`
// column of kFamilies; a change to one must be made in the other.
bool callback_is_membership_exempt(std::string_view data)
{
    return data == "close" || data == "cleanup" || data == "searchclose" || data == "card:close" ||
           data == "cmd:/start" || data == "membership:check";
}

// Looks at the prefix alone, so malformed data such as "sendfile:x" also gives true.
bool callback_wants_upload_action(std::string_view data)
{
    std::string_view rest;
    const auto* info = family_of(data, rest);
    return info != nullptr && info->upload_action;
}

std::optional<StartPayload> parse_start_payload(std::string_view text)
{
    const auto blank = text.find(' ');
    if (blank == std::string_view::npos)
        return std::nullopt;
    std::string payload(text::trim_ascii(text.substr(blank + 1)));
    if (payload.empty())
        return std::nullopt;
    // Makes "lib:abc" and "lib_abc" the same payload, so the tests below need one spelling.
    for (auto& c : payload)
        if (c == ':')
            c = '_';
    StartPayload out;
    out.payload = payload;
    const auto lower = text::to_lower_ascii(payload);
    const auto under = payload.find('_');
    // Cut from `payload` and not from `lower`: prefixes match in any case, but the value keeps its
    // own. "QVF_aB_c" gives "aB_c".
    const std::string value = under == std::string::npos ? std::string() : payload.substr(under + 1);
    const bool digits = payload.find_first_not_of("0123456789") == std::string::npos;
    static constexpr std::array kTvApp{
        "qvitem_", "qvref_", "qvmulti_", "qvsrc_", "qvsrcs_", "qvfile_", "file_", "item_", "qvreq_"};
    if (digits) {
        out.kind = StartPayload::Kind::tv_app;
        return out;
    }
    for (const auto* prefix : kTvApp) {
        if (lower.starts_with(prefix)) {
            out.kind = StartPayload::Kind::tv_app;
            return out;
        }
    }
    // The forms above are accepted even with nothing after the '_', as "item_" is. From here a
    // value is required, so "lib_" stays `none`, with `payload` still filled in.
    if (value.empty())
        return out;
    if (lower.starts_with("lib_"))
        out.kind = StartPayload::Kind::content;
    else if (lower.starts_with("qvc_"))
        out.kind = StartPayload::Kind::catalog;
    else if (lower.starts_with("qvf_"))
        out.kind = StartPayload::Kind::file;
    else if (lower.starts_with("f_")) {
        // f_<message>_<channel>: decimal integers, the channel possibly negative.
        const auto sep = value.find('_');
        if (sep == std::string::npos)
            return out;
        const auto message = value.substr(0, sep);
        const auto channel = value.substr(sep + 1);
        // integer_of would accept a leading '+', so it is refused separately. "f_12_-100" gives
        // message "12" and channel "-100"; "f_12_3_4" stays `none` because "3_4" is no integer.
        if (!integer_of(message) || !integer_of(channel) || message.starts_with('+') ||
            channel.starts_with('+'))
            return out;
        out.kind = StartPayload::Kind::file_ref;
        out.value = message;
        out.channel = channel;
        return out;
    }
    if (out.kind != StartPayload::Kind::none)
        out.value = value;
    return out;
}

} // namespace qv::bot
