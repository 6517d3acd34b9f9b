/*
 * Works out which configured bot tokens belong to library bots, mirrors them into the media
 * database and answers queries that depend on both. Most calls start from
 * configured_library_bot_tokens, push the result through one of the two sync functions, and only
 * then read or write storage, so the database reflects the current settings when they do. The
 * strict sync reports a busy database as an error, while the best-effort one carries on with the
 * rows already stored. MediaUploadLibraryBots exposes the same data to uploads as plain JSON, and
 * the redaction helper keeps tokens out of logged request errors.
 */
#include "identities/library_bot_sync.h"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/logging.h"
#include "storage/media/library_bots.h"
#include "storage/media/media_requests.h"
#include "storage/sqlite/failure.h"

namespace qv::identities {

namespace {

auto logger()
{
    return log::get("media_db");
}

// Leaves the token field out on purpose: the storage call receives only key, id and hint.
std::vector<storage::media::LibraryBotToken> registry_tokens(const std::vector<BotTokenRecord>& records)
{
    std::vector<storage::media::LibraryBotToken> tokens;
    tokens.reserve(records.size());
    for (const auto& r : records)
        tokens.push_back({r.bot_key, r.token_id, r.token_hint});
    return tokens;
}

// Storage rows keep insertion order, while the upload interface uses plain json, a different type.
// Going through text converts every nested level; the result has its keys sorted. dump() throws if
// a string is not valid UTF-8.
nlohmann::json plain(const nlohmann::ordered_json& row)
{
    return nlohmann::json::parse(row.dump());
}

} // namespace

std::vector<BotTokenRecord> configured_library_bot_tokens()
{
    std::vector<BotTokenRecord> records;
    try {
        // An unreadable registry yields an empty list and a debug line, so callers cannot tell it
        // from a setup with no library bots.
        records = token_records(true, true);
    } catch (const std::exception& e) {
        logger()->debug("Impossibile leggere registry bot token: {}", e.what());
        return {};
    }
    // The plug-in's token is the main bot's even when BOT_TOKENS lists it too.
    const auto plugin = plugin_bot_token();
    std::vector<BotTokenRecord> out;
    for (auto& r : records) {
        // The source test drops the plug-in's own record, and the token test drops a second record
        // with the same token from another source. With a primary A, a plug-in token C listed
        // twice and a plain B, only B is left.
        if (r.primary || r.source == kSourcePluginBot || r.token.empty() ||
            (!plugin.empty() && r.token == plugin))
            continue;
        // Records may arrive without derived fields. The key must be filled in here because
        // assigned_library_bot_tokens later matches records to database rows by bot_key alone.
        if (r.bot_key.empty())
            r.bot_key = bot_key(r.token);
        if (r.token_id.empty())
            r.token_id = token_id(r.token);
        if (r.token_hint.empty())
            r.token_hint = token_hint(r.token);
        out.push_back(std::move(r));
    }
    return out;
}

std::string library_bot_key(std::string_view token)
{
    return bot_key(token);
}

Result<std::vector<BotTokenRecord>> sync_library_bots_from_config(const storage::media::MediaDb& media)
{
    auto records = configured_library_bot_tokens();
    // Storage gets copies made by registry_tokens, so records is still whole and can be returned
    // with its tokens.
    QV_TRY_VOID(storage::media::sync_library_bot_tokens(media, registry_tokens(records)));
    return records;
}

Result<std::vector<BotTokenRecord>>
sync_library_bots_from_config_best_effort(const storage::media::MediaDb& media,
                                          const std::optional<storage::media::LockWait>& wait)
{
    auto records = configured_library_bot_tokens();
    auto synced = storage::media::sync_library_bot_tokens(media, registry_tokens(records), wait);
    if (synced.ok())
        return records;
    // Only a busy database is tolerated. Any other failure goes to the caller, because the stored
    // rows could not be relied on afterwards.
    if (storage::sqlite::classify(synced.error()) != storage::sqlite::FailureKind::busy)
        return synced.error();
    logger()->warn("Config bot librerie non sincronizzata ora per DB occupato; uso i dati gia' salvati. {}",
                   synced.error().message);
    return records;
}

Result<storage::media::Rows> list_library_bots(const storage::media::MediaDb& media,
                                               bool include_unconfigured)
{
    // The returned records are not needed here, only the error. After a busy sync the listing
    // shows the rows as they were last stored.
    QV_TRY_VOID(sync_library_bots_from_config_best_effort(media));
    return storage::media::list_library_bots(media, include_unconfigured);
}

Result<void> assign_library_bot(const storage::media::MediaDb& media,
                                std::int64_t library_id,
                                std::string_view bot_key,
                                bool primary)
{
    // A busy database ends the call here, before the assignment is tried, because the bot's row
    // might not have been written yet.
    QV_TRY_VOID(sync_library_bots_from_config(media));
    return storage::media::assign_library_bot(media, library_id, bot_key, primary);
}

Result<std::vector<BotTokenRecord>> assigned_library_bot_tokens(const storage::media::MediaDb& media)
{
    QV_TRY(auto records, sync_library_bots_from_config_best_effort(media));
    if (records.empty())
        return records;
    QV_TRY(const auto keys, storage::media::assigned_library_bot_keys(media));
    std::vector<BotTokenRecord> out;
    // Walking the records rather than the keys keeps the configured order. A key whose bot is no
    // longer configured matches nothing and is dropped, since there would be no token to use for
    // it.
    for (auto& r : records)
        if (std::find(keys.begin(), keys.end(), r.bot_key) != keys.end())
            out.push_back(std::move(r));
    return out;
}

std::string redact_bot_api_urls(std::string_view text)
{
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto found = text.find("/bot", at);
        if (found == std::string_view::npos)
            break;
        // Quotes, whitespace and "?" also end the segment, so an address quoted inside an error
        // sentence does not swallow the words after it.
        const auto end = text.find_first_of("/ \t\r\n\"'?", found + 4);
        const auto body =
            text.substr(found + 4, end == std::string_view::npos ? std::string_view::npos : end - found - 4);
        out.append(text.substr(at, found - at));
        // A token has the bot's id, a colon (or its encoding) and a secret part.
        if (body.find(':') != std::string_view::npos || body.find("%3A") != std::string_view::npos ||
            body.find("%3a") != std::string_view::npos) {
            out += "/bot***";
        } else {
            // An ordinary path such as "/bottom" has no colon in its body and is copied unchanged.
            out.append(text.substr(found, 4 + body.size()));
        }
        // The ending character is not consumed. If it is a slash, the next search can start on it
        // and still find a second "/bot" directly after the first.
        at = found + 4 + body.size();
    }
    out.append(text.substr(std::min(at, text.size())));
    return out;
}

Result<int> refresh_library_bot_public_names(const storage::media::MediaDb& media,
                                             const BotGetMe& get_me,
                                             double timeout_seconds)
{
    QV_TRY(const auto records, sync_library_bots_from_config(media));
    if (records.empty())
        return 0;
    // Zero and negative values mean 5 s, and small positive ones are raised to 1 s: 0.2 becomes
    // 1000 ms, while 2.5 stays 2500 ms.
    const double seconds = timeout_seconds <= 0 ? 5.0 : std::max(1.0, timeout_seconds);
    const auto bound = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& r : records) {
        try {
            const nlohmann::json me = get_me(r.token, bound);
            // A reply that is not an object, or has no string username, leaves the name empty, and
            // that bot is left out of the batch.
            const auto it = me.is_object() ? me.find("username") : me.end();
            const std::string name = it != me.end() && it->is_string()
                                         ? storage::media::normalize_bot_username(it->get<std::string>())
                                         : "";
            if (!name.empty())
                found.emplace_back(r.bot_key, name);
        } catch (const std::exception& e) {
            // The exception text may quote the request address, so it passes through both
            // redactors before it is logged. The loop then goes on with the next bot.
            logger()->debug("Risoluzione username bot non riuscita per {}: {}",
                            r.token_hint.empty() ? r.bot_key : r.token_hint,
                            redact_token(redact_bot_api_urls(e.what()), r.token));
        }
    }
    QV_TRY(const int updated, storage::media::store_library_bot_usernames(media, found));
    // Runs after the names are stored, because it spreads those names further. The returned count
    // comes from the store step.
    QV_TRY_VOID(storage::media::sync_library_bot_public_refs(media));
    return updated;
}

MediaUploadLibraryBots::MediaUploadLibraryBots(storage::media::MediaDb media)
    : m_media(std::move(media))
{}

bool MediaUploadLibraryBots::has_catalogue() const
{
    // Without a media database there are no libraries; an upload must not create one.
    std::error_code ec;
    // The error_code overload does not throw; a check that fails counts as no database.
    return std::filesystem::exists(m_media.file(), ec);
}

Result<std::vector<nlohmann::json>> MediaUploadLibraryBots::assigned_library_bot_tokens()
{
    if (!has_catalogue())
        return std::vector<nlohmann::json>{};
    // The namespace must be spelled out: inside this class the bare name finds the member
    // function, which takes no database.
    QV_TRY(const auto records, identities::assigned_library_bot_tokens(m_media));
    std::vector<nlohmann::json> out;
    for (const auto& r : records)
        out.push_back(nlohmann::json{{"token", r.token},
                                     {"bot_key", r.bot_key},
                                     {"token_id", r.token_id},
                                     {"token_hint", r.token_hint}});
    return out;
}

Result<std::vector<std::int64_t>> MediaUploadLibraryBots::library_ids_for_channel(std::string_view channel_id)
{
    if (!has_catalogue())
        return std::vector<std::int64_t>{};
    return storage::media::library_ids_for_channel(m_media, channel_id);
}

Result<std::vector<nlohmann::json>> MediaUploadLibraryBots::list_library_bot_links(std::int64_t library_id)
{
    QV_TRY(const auto rows, storage::media::list_library_bot_links(m_media, library_id));
    std::vector<nlohmann::json> out;
    for (const auto& row : rows)
        out.push_back(plain(row));
    return out;
}

Result<std::optional<nlohmann::json>> MediaUploadLibraryBots::get_library_bot(std::string_view bot_key)
{
    QV_TRY(const auto row, storage::media::get_library_bot(m_media, bot_key));
    // An unknown bot is a successful result holding an empty optional, which keeps it distinct
    // from a database failure.
    if (!row)
        return std::optional<nlohmann::json>{};
    return std::optional<nlohmann::json>(plain(*row));
}

Result<std::vector<std::string>> MediaUploadLibraryBots::library_channel_ids(std::int64_t library_id)
{
    return storage::media::library_channel_ids(m_media, library_id);
}

} // namespace qv::identities
