#include "storage/formats/channel_id_forms.h"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>

#include "base/ids.h"
#include "base/text/unicode.h"
#include "storage/formats/text_scan.h"

namespace qv::storage {
namespace {

bool all_digits(std::string_view text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <class T> void push_unique(std::vector<T>& list, T value)
{
    if (std::find(list.begin(), list.end(), value) == list.end()) {
        list.push_back(std::move(value));
    }
}

std::optional<std::int64_t> integer_of(std::string_view text)
{
    return parse_int64(text);
}

} // namespace

bool is_saved_messages_peer(std::string_view value)
{
    static constexpr std::array<std::string_view, 6> kAliases = {
        "saved messages",
        "messaggi salvati",
        "me",
        "self",
        "savedmessages",
        "messaggisalvati",
    };
    const std::string folded = formats::fold_case(text::trim_unicode(value));
    return std::find(kAliases.begin(), kAliases.end(), folded) != kAliases.end();
}

std::string bare_channel_id(std::string_view value)
{
    const std::string_view text = text::trim_unicode(value);
    if (text.starts_with("-100") && all_digits(text.substr(4))) {
        return std::string(text.substr(4));
    }
    if (text.starts_with('-') && all_digits(text.substr(1))) {
        return std::string(text.substr(1));
    }
    return std::string(text);
}

PeerRef mtproto_channel_id(std::string_view value)
{
    const std::string_view text = text::trim_unicode(value);
    if (text.empty()) {
        return std::string(value);
    }
    if (text.starts_with('@')) {
        return std::string(text);
    }
    if (text.starts_with("-100") && all_digits(text.substr(4))) {
        if (const auto n = integer_of(text)) {
            return *n;
        }
    }
    if (all_digits(text)) {
        if (const auto n = integer_of("-100" + std::string(text))) {
            return *n;
        }
    }
    if (const auto n = integer_of(text)) {
        return *n;
    }
    return std::string(text);
}

std::vector<PeerRef> mtproto_entity_candidates(std::string_view value)
{
    std::vector<PeerRef> out;
    push_unique(out, mtproto_channel_id(value));
    const std::string bare = bare_channel_id(value);
    if (all_digits(bare)) {
        if (const auto n = integer_of("-100" + bare)) {
            push_unique(out, PeerRef(*n));
        }
        if (const auto n = integer_of("-" + bare)) {
            push_unique(out, PeerRef(*n));
        }
    }
    if (const auto n = integer_of(text::trim_unicode(value))) {
        push_unique(out, PeerRef(*n));
    } else {
        push_unique(out, PeerRef(std::string(value)));
    }
    return out;
}

std::vector<std::string> channel_id_variants(std::string_view value)
{
    std::vector<std::string> out;
    const std::string trimmed(text::trim_unicode(value));
    const std::string bare = bare_channel_id(value);
    for (const std::string* candidate : {&trimmed, &bare}) {
        if (!candidate->empty()) {
            push_unique(out, *candidate);
        }
    }
    if (all_digits(bare)) {
        push_unique(out, "-100" + bare);
        push_unique(out, "-" + bare);
    }
    return out;
}

std::string strip_channel_prefix(std::string_view value)
{
    return std::string(value.starts_with("-100") ? value.substr(4) : value);
}

std::vector<std::string> channel_prefix_variants(std::string_view value)
{
    std::vector<std::string> out;
    const std::string text(text::trim_unicode(value));
    if (text.empty()) {
        return out;
    }
    out.push_back(text);
    const std::string bare = strip_channel_prefix(text);
    if (!bare.empty()) {
        push_unique(out, bare);
        push_unique(out, "-100" + bare);
    }
    return out;
}

std::int64_t marked_channel_peer(std::string_view value)
{
    const std::string bare = strip_channel_prefix(value);
    const auto number = all_digits(bare) ? integer_of("-100" + bare) : std::nullopt;
    if (!number) {
        throw std::invalid_argument("id canale non numerico: " + std::string(value));
    }
    return *number;
}

std::string sanitize_filename(std::string_view name)
{
    std::string replaced;
    replaced.reserve(name.size());
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        const bool reserved = c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' ||
                              c == '|' || c == '?' || c == '*' || u < 32 || u == 127;
        replaced.push_back(reserved ? ' ' : c);
    }
    std::string collapsed;
    collapsed.reserve(replaced.size());
    for (const char c : replaced) {
        if (c == ' ' && !collapsed.empty() && collapsed.back() == ' ') {
            continue;
        }
        collapsed.push_back(c);
    }
    const auto first = collapsed.find_first_not_of(" .");
    if (first == std::string::npos) {
        return "unnamed_file";
    }
    const auto last = collapsed.find_last_not_of(" .");
    return collapsed.substr(first, last - first + 1);
}

} // namespace qv::storage
