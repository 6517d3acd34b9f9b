/*
 * Builds the callback strings carried by inline buttons and turns the package ones back into
 * folder, message and channel ids. Data that fits goes into the button as plain text; data that is
 * too long, blank or ambiguous is stored in CallbackKeyMaps under a short random key, and the
 * button carries only that key. The prefix tells the two forms apart, so builders and resolvers
 * must agree on it. Stored entries carry a steady-clock time, by which prune drops the old ones.
 * The remaining helpers shape button labels and split file identifiers.
 */
#include "bot/conversation/callback_data.h"

#include <chrono>
#include <random>

#include "base/clock.h"
#include "base/crypto/digest.h"
#include "base/logging.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "bot/conversation/callback_families.h"
#include "bot/conversation/renderers.h"

namespace qv::bot {
namespace {

// Seconds on the steady clock, so a change of the wall clock does not age stored keys. The value
// passed to prune must be on this same scale.
double monotonic(Clock& clock)
{
    return std::chrono::duration<double>(clock.steady_now().time_since_epoch()).count();
}

bool is_python_space_byte(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// With trim false the parts are joined as received, which lets the failure log in inline_button
// measure data that callback_data refused.
std::string joined(std::string_view prefix, std::initializer_list<std::string_view> parts, bool trim)
{
    std::string out(trim ? text::trim_unicode(prefix) : prefix);
    for (const auto part : parts) {
        out.push_back(':');
        out += trim ? text::trim_unicode(part) : part;
    }
    return out;
}

} // namespace

// An entry whose age equals the lifetime exactly is kept. The resolvers below do not look at ts,
// so a key keeps answering until a prune removes it.
void CallbackKeyMaps::prune(double now)
{
    std::erase_if(virtual_files,
                  [now](const auto& item) { return now - item.second.ts > kShortKeyLifetimeSec; });
    std::erase_if(app_packages,
                  [now](const auto& item) { return now - item.second.ts > kShortKeyLifetimeSec; });
}

std::string callback_data(std::string_view prefix, std::initializer_list<std::string_view> parts)
{
    // A blank part would leave an empty field between two colons, so it is refused before anything
    // is joined.
    if (text::trim_unicode(prefix).empty())
        throw CallbackDataError("callback incompleta");
    for (const auto part : parts)
        if (text::trim_unicode(part).empty())
            throw CallbackDataError("callback incompleta");
    auto data = joined(prefix, parts, true);
    // The limit counts UTF-8 bytes after trimming, not characters: an accented letter such as "è"
    // takes two.
    if (data.size() > kCallbackDataLimit)
        throw CallbackDataError("callback Telegram oltre 64 byte");
    return data;
}

// Takes data as it is, with no trimming or length check; callers with unchecked parts go through
// inline_button instead.
mtproto::InlineButton
direct_inline_button(std::string label, std::string_view data, std::optional<mtproto::ButtonStyle> style)
{
    mtproto::InlineButton button;
    button.text = std::move(label);
    button.kind = mtproto::InlineButton::Kind::callback;
    button.data.assign(data.begin(), data.end());
    button.style = style;
    return button;
}

mtproto::InlineButton url_button(std::string label, std::string url)
{
    mtproto::InlineButton button;
    button.text = std::move(label);
    button.kind = mtproto::InlineButton::Kind::url;
    button.value = std::move(url);
    return button;
}

// Returns no button when the data is blank or too long, so one bad entry does not abort the whole
// keyboard. append_button accepts that empty result and leaves the row as it was.
std::optional<mtproto::InlineButton>
inline_button(std::string label, std::string_view prefix, std::initializer_list<std::string_view> parts)
{
    try {
        const auto data = callback_data(prefix, parts);
        const auto p = text::trim_unicode(prefix);
        std::optional<mtproto::ButtonStyle> style;
        if (p == "lib:a")
            style = mtproto::ButtonStyle::primary;
        else if (p == "lib:f")
            style = mtproto::ButtonStyle::success;
        return direct_inline_button(std::move(label), data, style);
    } catch (const CallbackDataError&) {
        log::get("bot")->warn(
            "Callback libreria non creata prefix={} bytes={}", prefix, joined(prefix, parts, false).size());
        return std::nullopt;
    }
}

void append_button(std::vector<mtproto::InlineButton>& row, std::optional<mtproto::InlineButton> button)
{
    if (button)
        row.push_back(std::move(*button));
}

// Collapses each run of whitespace to one space, then cuts by code points so that no UTF-8
// sequence is split. With max_chars 8, "Il  Signore" becomes "Il Signore" (10), keeps 5 and
// returns "Il Si...".
std::string ellipsize_label(std::string_view text, std::size_t max_chars)
{
    std::string collapsed;
    bool blank = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto start = pos;
        const char32_t cp = text::decode_utf8(text, pos);
        if (text::is_python_space(cp) || (pos - start == 1 && is_python_space_byte(text[start]))) {
            blank = true;
            continue;
        }
        // The space is written only when another character follows, so leading and trailing
        // whitespace vanish.
        if (blank && !collapsed.empty())
            collapsed.push_back(' ');
        blank = false;
        collapsed.append(text.substr(start, pos - start));
    }
    if (text::code_point_count(collapsed) <= max_chars)
        return collapsed;
    // The three dots count towards the limit. At 3 or less one code point is kept, since the
    // unsigned subtraction would otherwise give zero or wrap around.
    auto kept = text::first_code_points(collapsed, max_chars > 3 ? max_chars - 3 : 1);
    // Trimming avoids a space before the dots: with max_chars 6, "Il Signore" is cut to "Il " and
    // ends as "Il...".
    return std::string(text::trim_unicode(kept)) + "...";
}

std::string item_icon(std::string_view ident, std::string_view name)
{
    return ident.starts_with("file:") ? file_icon(name) : std::string("📁");
}

// Either sign is enough. The channel is compared without regard to case, the message prefix
// exactly.
bool is_virtual_file_ref(std::string_view message, std::string_view channel)
{
    return text::to_lower(text::trim_unicode(channel)) == "qvmulti" ||
           text::trim_unicode(message).starts_with("qvmulti:");
}

std::pair<std::string, std::string> split_file_ident(std::string_view ident)
{
    if (ident.starts_with("file:"))
        ident.remove_prefix(5);
    // Splits at the last colon because the message part may contain some itself:
    // "file:qvmulti:7:qvmulti" gives "qvmulti:7" and "qvmulti". Without a colon the second half is
    // empty.
    const auto colon = ident.rfind(':');
    if (colon == std::string_view::npos)
        return {std::string(ident), {}};
    return {std::string(ident.substr(0, colon)), std::string(ident.substr(colon + 1))};
}

// Mixes in the time and a random number, so the same identifiers give a different key on each call
// and each remembered button gets its own entry. The 16 hex digits keep 64 bits of the digest.
std::string make_short_key(std::initializer_list<std::string_view> identifiers, Clock& clock)
{
    // One generator per thread, so concurrent calls need no lock around it.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    std::string input;
    for (const auto id : identifiers) {
        input += id;
        input.push_back(':');
    }
    input += std::to_string(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.steady_now().time_since_epoch()).count());
    input += ":" + std::to_string(std::uniform_real_distribution<double>(0.0, 1.0)(random));
    return crypto::to_hex(crypto::sha1(input)).substr(0, 16);
}

std::string remember_virtual_file_callback(CallbackKeyMaps& maps,
                                           Clock& clock,
                                           std::string_view message,
                                           std::string_view channel)
{
    auto key = make_short_key({message, channel}, clock);
    maps.virtual_files[key] = VirtualFileKey{std::string(message), std::string(channel), monotonic(clock)};
    return key;
}

std::string sendfile_callback_data(CallbackKeyMaps& maps,
                                   Clock& clock,
                                   std::string_view message,
                                   std::string_view channel)
{
    const std::string raw = "sendfile:" + std::string(message) + ":" + std::string(channel);
    // Virtual references always take the key form, even when short. For the others "sendfile:" and
    // the second colon use 10 of the 60 bytes, leaving 50 for message and channel together.
    if (!is_virtual_file_ref(message, channel) && raw.size() <= 60 && !message.empty() && !channel.empty())
        return raw;
    return "sendvfile:" + remember_virtual_file_callback(maps, clock, message, channel);
}

std::string app_package_callback_data(CallbackKeyMaps& maps, Clock& clock, std::string_view folder)
{
    const auto trimmed = text::trimmed_unicode(folder);
    const std::string raw = "apppkg:" + trimmed;
    // The prefix takes 7 bytes, so a folder id of up to 53 bytes travels in the button itself.
    if (raw.size() <= 60 && !trimmed.empty())
        return raw;
    auto key = make_short_key({trimmed}, clock);
    AppPackageKey entry;
    entry.folder_id = trimmed;
    entry.ts = monotonic(clock);
    maps.app_packages[key] = std::move(entry);
    return "apppkgkey:" + key;
}

// Only the key form preserves file_name; the plain form has no field for it.
std::string app_package_file_callback_data(CallbackKeyMaps& maps,
                                           Clock& clock,
                                           std::string_view folder,
                                           std::string_view message,
                                           std::string_view channel,
                                           std::string_view file_name)
{
    const std::string raw =
        "apppkgfile:" + std::string(folder) + ":" + std::string(message) + ":" + std::string(channel);
    // A colon inside a field would shift the split when the data is parsed back, so such values go
    // to the map.
    auto plain = [](std::string_view v) {
        return !v.empty() && v.find(':') == std::string_view::npos;
    };
    if (plain(folder) && plain(message) && plain(channel) && raw.size() <= 60)
        return raw;
    auto key = make_short_key({folder, message, channel, file_name}, clock);
    maps.app_packages[key] = AppPackageKey{true,
                                           std::string(folder),
                                           std::string(message),
                                           std::string(channel),
                                           std::string(file_name),
                                           monotonic(clock)};
    return "apppkgfkey:" + key;
}

// Returns an empty string for an unknown key or a foreign prefix. The lookup leaves the entry in
// place, so the same button can be pressed again.
std::string resolve_app_package_callback(const CallbackKeyMaps& maps, std::string_view data)
{
    if (data.starts_with("apppkg:"))
        return text::trimmed_unicode(data.substr(7));
    if (data.starts_with("apppkgkey:")) {
        const auto it = maps.app_packages.find(data.substr(10));
        // Folder and file entries share one map; the file flag stops a file's key from being
        // accepted as a folder's.
        return it == maps.app_packages.end() || it->second.file ? std::string() : it->second.folder_id;
    }
    return {};
}

// On failure every field stays as default-constructed. A plain-form result leaves file_name unset
// too, so callers cannot rely on having a name.
AppPackageFile resolve_app_package_file_callback(const CallbackKeyMaps& maps, std::string_view data)
{
    AppPackageFile out;
    if (data.starts_with("apppkgfile:")) {
        const auto parsed = parse_callback(data);
        // Exactly three fields are required, matching the folder, message and channel order
        // written by app_package_file_callback_data.
        if (parsed.ok() && parsed.fields.size() == 3) {
            out.folder_id = parsed.fields[0];
            out.mid = parsed.fields[1];
            out.cid = parsed.fields[2];
        }
        return out;
    }
    if (data.starts_with("apppkgfkey:")) {
        const auto it = maps.app_packages.find(data.substr(11));
        if (it == maps.app_packages.end() || !it->second.file)
            return out;
        out.folder_id = text::trimmed_unicode(it->second.folder_id);
        out.mid = text::trimmed_unicode(it->second.mid);
        out.cid = text::trimmed_unicode(it->second.cid);
        out.file_name = text::trimmed_unicode(it->second.file_name);
    }
    return out;
}

} // namespace qv::bot
