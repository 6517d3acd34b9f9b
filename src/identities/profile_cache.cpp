/*
 * Reads the logged-in user's profile and manages the list of channels cached for that user. Calls
 * that need Telegram first go through ensure_client_connected, which connects if necessary and
 * rejects a session known to be unauthorised. Cached rows are stored under the user's own id as
 * text, so that id is fetched before the database is read or written. The remaining helpers
 * convert channel entries to and from text lines and tidy the peer value for a scan.
 */
#include "identities/profile_cache.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <charconv>

#include "base/atomic_file.h"
#include "base/logging.h"
#include "base/text/unicode.h"
#include "storage/formats/channel_id_forms.h"

namespace qv::identities {

namespace {

auto logger()
{
    return qv::log::get("profile_utils");
}

// The whole text must be one number that fits in 64 bits. "-12" passes, while "", "+12", " 12",
// "12a" and an overflowing value give nothing.
std::optional<std::int64_t> parse_integer(std::string_view text)
{
    std::int64_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end)
        return std::nullopt;
    return value;
}

bool all_digits(std::string_view text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void sort_by_title(std::vector<ChannelEntry>& entries)
{
    // Case is ignored, so "alfa" and "Alfa" compare equal, and the stable sort keeps such entries
    // in the order they arrived.
    std::stable_sort(entries.begin(), entries.end(), [](const ChannelEntry& a, const ChannelEntry& b) {
        return qv::text::to_lower(a.title) < qv::text::to_lower(b.title);
    });
}

mtproto::Task<std::string> own_user_id(mtproto::Client& client)
{
    // Uses the id the client already knows and asks the server only when there is none.
    if (const auto id = client.self_id())
        co_return std::to_string(*id);
    const auto me = co_await client.get_me();
    co_return std::to_string(me.id);
}

} // namespace

bool is_saved_messages_peer(std::string_view value)
{
    return storage::is_saved_messages_peer(value);
}

ScanPeer normalize_scan_peer(std::string_view value)
{
    if (is_saved_messages_peer(value))
        return std::string(SAVED_MESSAGES_PEER);
    // Only a full channel id becomes a number: "-1001234567890" is converted, while "-100abc",
    // "12345" and a username stay text. An id too long for 64 bits also falls through to text
    // instead of failing.
    if (value.starts_with("-100") && all_digits(value.substr(1))) {
        if (const auto number = parse_integer(value))
            return *number;
    }
    return std::string(value);
}

std::string format_channel_lines(const std::vector<ChannelEntry>& entries)
{
    std::string out;
    for (const auto& entry : entries) {
        // The newline goes between entries, so there is none at the end, and an empty list gives
        // an empty string.
        if (!out.empty())
            out += '\n';
        out += entry.title;
        out += kChannelLineSeparator;
        out += std::to_string(entry.channel_id);
    }
    return out;
}

std::optional<ChannelEntry> parse_channel_line(std::string_view line)
{
    // Searching from the right lets a title contain the separator itself, because the id is always
    // the last part of a formatted line.
    const auto cut = line.rfind(kChannelLineSeparator);
    if (cut == std::string_view::npos)
        return std::nullopt;
    const auto id = parse_integer(line.substr(cut + kChannelLineSeparator.size()));
    if (!id)
        return std::nullopt;
    return ChannelEntry{std::string(line.substr(0, cut)), *id};
}

mtproto::Task<void> ensure_client_connected(mtproto::Client* client)
{
    if (client == nullptr)
        throw ConnectionError("Client Telegram non disponibile");
    if (!client->is_connected())
        co_await client->connect();
    // Starts as true so that a check which throws is not taken for a logout. Only a definite "no"
    // from the client raises the login error; a failed check is logged and the caller's next
    // request decides.
    bool authorized = true;
    try {
        authorized = co_await client->is_authorized();
    } catch (const std::exception& e) {
        logger()->debug("[profile_utils] verifica autorizzazione fallita: {}", e.what());
    }
    if (!authorized)
        throw ConnectionError("Sessione Telegram non autorizzata. Effettua di nuovo il login.");
}

mtproto::Task<std::optional<UserProfile>>
get_user_info(mtproto::Client& client, std::optional<std::filesystem::path> output_image_path)
{
    std::string failure;
    try {
        co_await ensure_client_connected(&client);
        const auto me = co_await client.get_me();
        UserProfile profile{me.first_name,
                            me.last_name,
                            me.phone,
                            me.username,
                            me.premium || me.premium_since.has_value(),
                            me.premium_since,
                            std::nullopt};
        if (output_image_path && me.has_photo) {
            const auto photo = co_await client.download_thumbnail(
                mtproto::InputPeer{mtproto::PeerKind::user, me.id, me.access_hash});
            // A user without a photo, or one whose thumbnail gives nothing, still gets a profile,
            // with profile_image left empty.
            if (photo) {
                const std::string_view bytes(reinterpret_cast<const char*>(photo->data()), photo->size());
                if (auto written = qv::write_file_atomic(*output_image_path, bytes); written.ok())
                    profile.profile_image = *output_image_path;
                else
                    failure = written.error().message;
            }
        }
        if (failure.empty())
            co_return profile;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    logger()->error("Error in get_user_info: {}", failure);
    co_return std::nullopt;
}

mtproto::Task<std::int64_t> connected_own_user_id(mtproto::Client& client)
{
    co_await ensure_client_connected(&client);
    const auto me = co_await client.get_me();
    co_return me.id;
}

std::vector<ChannelEntry> channel_entries_of(std::int64_t own_id, ChannelCacheDb* db)
{
    std::vector<ChannelEntry> out;
    if (db == nullptr)
        return out;
    // The saved-messages chat is addressed by the user's own id and always comes first. Cached
    // rows with the same title are skipped below so that it is not listed twice; the others keep
    // the database order.
    out.push_back({std::string(SAVED_MESSAGES_TITLE), own_id});
    for (auto& row : db->rows(std::to_string(own_id))) {
        if (row.title != SAVED_MESSAGES_TITLE)
            out.push_back(std::move(row));
    }
    return out;
}

mtproto::Task<std::vector<ChannelEntry>> get_channel_entries(mtproto::Client& client, ChannelCacheDb* db)
{
    // Without a cache there is nothing to list, so the call returns before it connects to
    // anything.
    if (db == nullptr)
        co_return std::vector<ChannelEntry>{};
    const std::int64_t own_id = co_await connected_own_user_id(client);
    co_return channel_entries_of(own_id, db);
}

mtproto::Task<std::string>
get_channels_info(mtproto::Client& client, ChannelCacheDb* db, bool /*force_refresh*/)
{
    co_return format_channel_lines(co_await get_channel_entries(client, db));
}

mtproto::Task<std::vector<ChannelEntry>> get_cached_channels(mtproto::Client& client, ChannelCacheDb* db)
{
    if (db == nullptr)
        co_return std::vector<ChannelEntry>{};
    co_await ensure_client_connected(&client);
    // Gives the stored rows as they are, without the saved-messages entry that get_channel_entries
    // puts in front.
    co_return db->rows(co_await own_user_id(client));
}

mtproto::Task<std::vector<ChannelEntry>> fetch_admin_channels(mtproto::Client& client, bool /*force_refresh*/)
{
    co_await ensure_client_connected(&client);
    std::vector<ChannelEntry> out;
    for (const auto& dialog : co_await client.get_dialogs()) {
        // Yields null for dialogs that are not channels, such as private chats, which are skipped
        // together with channels that are neither broadcast nor megagroup.
        const auto* channel = std::get_if<mtproto::Channel>(&dialog.entity);
        if (channel == nullptr || !(channel->broadcast || channel->megagroup))
            continue;
        // Any admin rights at all are enough here; which rights they are is not examined.
        if (channel->creator || channel->admin_rights.has_value())
            out.push_back({dialog.name, channel->id});
    }
    sort_by_title(out);
    co_return out;
}

mtproto::Task<void>
update_cached_channels(mtproto::Client& client, ChannelCacheDb* db, std::vector<ChannelEntry> selected)
{
    // Having no cache is not an error: the selection is dropped quietly, and only a database that
    // is present can report a failed save.
    if (db == nullptr)
        co_return;
    co_await ensure_client_connected(&client);
    const auto user = co_await own_user_id(client);
    if (auto saved = db->replace(user, selected); !saved.ok()) {
        // The caller saved a selection: a lost save must not read as success.
        logger()->error("[profile_utils] salvataggio cache canali fallito: {}", saved.error().message);
        throw std::runtime_error("salvataggio cache canali fallito: " + saved.error().message);
    }
}

} // namespace qv::identities
