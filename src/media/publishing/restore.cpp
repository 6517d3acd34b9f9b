/*
 * Brings back the media database from an encrypted backup posted as a document in a Telegram
 * channel. Candidates are recognised by their caption, collected per channel on the account's
 * loop, and the newest one is taken. That file is downloaded, matched against the caption's hash,
 * decrypted, decompressed, hashed again and checked for schema and contents, each step feeding the
 * next. The live file stays as it is until a safety copy of it exists and the swap begins, and the
 * publication lock is held from before the search until the function returns.
 */
#include "media/publishing/restore.h"

#include <algorithm>
#include <charconv>
#include <tuple>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/crypto/digest.h"
#include "base/logging.h"
#include "base/process_lock.h"
#include "base/text/ascii.h"
#include "media/publishing/channel_publish.h"
#include "media/publishing/formats.h"
#include "media/publishing/media_db_files.h"
#include "storage/media/media_swap.h"
#include "storage/sqlite/connection.h"
#include "transfers/download/download_engine.h"

namespace qv::media::publishing {

namespace fs = std::filesystem;
namespace sm = storage::media;
using namespace std::chrono_literals;

namespace {

log::Logger& logger()
{
    return *log::kept<"media_index_backup">();
}

// Returns the value of the first entry with this name, so a repeated caption line after it has no
// effect. A missing name gives an empty string, the same as a line with nothing after its colon.
std::string field(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view key)
{
    for (const auto& [name, value] : fields)
        if (name == key)
            return value;
    return {};
}

// Turns a message into a backup record, or nothing when it has no document, its caption has
// another header, or its variant is not the full encrypted one. The text fields are copied
// unchecked from the caption; the restore compares both hashes later. Only the size comes from the
// message itself.
std::optional<BackupDocument> backup_of(const mtproto::Message& message, const std::string& channel)
{
    if (!message.document())
        return std::nullopt;
    const auto fields = caption_fields(message.text.text, "Quiverly-Media-DB");
    if (!fields || field(*fields, "Variant") != "full_encrypted")
        return std::nullopt;
    BackupDocument doc;
    doc.channel_id = channel;
    doc.message_id = message.id;
    doc.updated_at = field(*fields, "Updated-At");
    doc.catalog_version = field(*fields, "Catalog-Version");
    doc.sha256 = field(*fields, "SHA256");
    doc.key_id = field(*fields, "Key-Id");
    doc.file_name = field(*fields, "File-Name");
    doc.size = message.file_size();
    return doc;
}

/// The message of the channel's newest encrypted backup in the registry of the live file, if it has one.
std::optional<std::int64_t> registered_backup(const sm::MediaDb& media, const std::string& channel)
{
    // Every failure here, from a missing file to an unreadable table, ends as no value. The lookup
    // is only a shortcut, so the search then reads the channel's recent history instead of
    // failing.
    std::error_code ec;
    if (!fs::is_regular_file(media.file(), ec))
        return std::nullopt;
    storage::sqlite::OpenOptions options;
    options.create = false;
    options.read_only = true;
    options.file_mode = std::nullopt;
    auto db = storage::sqlite::open(media.file(), options);
    if (!db.ok())
        return std::nullopt;
    try {
        SQLite::Statement query(**db,
                                "SELECT message_id FROM media_remote_backups WHERE channel_id = ? AND"
                                " encrypted = 1 ORDER BY created_at DESC, id DESC LIMIT 1");
        query.bind(1, channel);
        if (!query.executeStep())
            return std::nullopt;
        const std::string text = query.getColumn(0).getString();
        std::int64_t id = 0;
        // The id is read as text and must be a positive number to its last character: "481" gives
        // 481, while "481x", an empty text or a number too large for 64 bits gives no value.
        const auto [end, parsed] = std::from_chars(text.data(), text.data() + text.size(), id);
        if (parsed != std::errc() || end != text.data() + text.size() || id <= 0)
            return std::nullopt;
        return id;
    } catch (const std::exception& e) {
        logger().debug("Registro backup media non leggibile: {}", e.what());
        return std::nullopt;
    }
}

/// On the loop: the encrypted backups among a channel's newest messages (or the one message asked for).
/// A registered backup still in the channel is a shortcut: only the messages after it are read.
mtproto::Task<std::vector<BackupDocument>> find_backups(std::shared_ptr<mtproto::Client> client,
                                                        mtproto::PeerId peer,
                                                        std::string channel,
                                                        std::optional<std::int64_t> message_id,
                                                        std::optional<std::int64_t> registered,
                                                        int limit)
{
    // The parameters are taken by value because this is a coroutine: the copies live in its frame
    // and stay valid across each suspension, even after the caller's temporaries are gone.
    std::vector<BackupDocument> out;
    mtproto::HistoryQuery query;
    if (!message_id && registered) {
        auto task =
            client->get_messages(mtproto::PeerRef(peer), {static_cast<mtproto::MessageId>(*registered)});
        const auto found = co_await std::move(task);
        // Entries can be null, so each is tested before use. The caption is parsed again here,
        // because the registry row alone does not prove that the message still holds a backup.
        for (const auto& message : found)
            if (message)
                if (auto doc = backup_of(*message, channel))
                    out.push_back(std::move(*doc));
        // Gone, or no backup: the channel's recent history instead.
        if (!out.empty())
            query.min_id = static_cast<mtproto::MessageId>(*registered);
    }
    // An explicitly requested message is the only one looked at. If it is not a backup the list
    // stays empty, and no history is read in its place.
    if (message_id) {
        auto task =
            client->get_messages(mtproto::PeerRef(peer), {static_cast<mtproto::MessageId>(*message_id)});
        const auto found = co_await std::move(task);
        for (const auto& message : found)
            if (message)
                if (auto doc = backup_of(*message, channel))
                    out.push_back(std::move(*doc));
        co_return out;
    }
    // Pages hold at most 100 messages, and the limit is tested after a whole page has been added.
    // With a limit of 250 and full pages the count goes 100, 200, 300, so the search stops after
    // 300 messages, not at exactly 250.
    query.limit = std::min(100, limit);
    int read = 0;
    for (;;) {
        auto task = client->get_history(mtproto::PeerRef(peer), query);
        const auto page = co_await std::move(task);
        for (const auto& message : page.messages)
            if (auto doc = backup_of(message, channel))
                out.push_back(std::move(*doc));
        read += static_cast<int>(page.messages.size());
        if (page.messages.empty() || read >= limit)
            break;
        // The next page continues from the last message of this one. Without the new offset the
        // loop would ask for the same page again until the limit was reached.
        query.offset_id = page.messages.back().id;
    }
    co_return out;
}

// A file that is missing or does not validate counts as zero libraries and zero items. With no
// live catalogue, the later comparison therefore finds nothing lost and asks for no confirmation.
CatalogueCounts counts_of(const fs::path& file)
{
    CatalogueCounts counts;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec))
        return counts;
    const auto stats = validate_media_db_file(file);
    if (!stats.ok())
        return counts;
    counts.libraries = stats.value().at("libraries");
    counts.items = stats.value().at("items");
    return counts;
}

// Reads the schema number that SQLite keeps in the file header. The file is opened read-only and
// without creation, so asking does not change the candidate or leave an empty database behind.
Result<int> schema_version(const fs::path& file)
{
    storage::sqlite::OpenOptions options;
    options.create = false;
    options.read_only = true;
    options.file_mode = std::nullopt;
    QV_TRY(auto db, storage::sqlite::open(file, options));
    try {
        SQLite::Statement query(*db, "PRAGMA user_version");
        query.executeStep();
        return query.getColumn(0).getInt();
    } catch (const std::exception& e) {
        return Error(ErrorCode::database, e.what());
    }
}

// Local time to the second, such as 20240131-235901, used in the safety copy's name. Year first
// makes the names sort by time.
std::string stamp_now()
{
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    return fmt::format("{:%Y%m%d-%H%M%S}", local);
}

} // namespace

// Parses a caption whose first line, once trimmed, must equal the header; otherwise there is no
// result. A header with no fields below it gives an empty list, which is not the same as no
// result. Order and duplicates are kept.
std::optional<std::vector<std::pair<std::string, std::string>>> caption_fields(std::string_view caption,
                                                                               std::string_view header)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = 0;
    bool first = true;
    while (start <= caption.size()) {
        const auto end = caption.find('\n', start);
        const auto line =
            text::trim_ascii(caption.substr(start, end == std::string_view::npos ? end : end - start));
        if (first) {
            if (line != header)
                return std::nullopt;
            // Only the first colon splits a line, so "Updated-At: 10:30:00" gives the name
            // "Updated-At" and the value "10:30:00". Lines without a colon are skipped.
            first = false;
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            out.emplace_back(std::string(text::trim_ascii(line.substr(0, colon))),
                             std::string(text::trim_ascii(line.substr(colon + 1))));
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    if (first)
        return std::nullopt;
    return out;
}

Result<RestoreOutcome> restore_media_db_from_telegram(const sm::MediaDb& media,
                                                      const AccountCalls& account,
                                                      const RestoreRequest& request)
{
    if (!account.available())
        return Error(ErrorCode::unavailable, "Client Telegram non disponibile.");
    // Held by this local until the function returns, so the search, the download and the swap all
    // happen under one lock.
    QV_TRY(const auto lock, take_publication_lock(media));
    const auto step = [&](std::string_view name) {
        if (request.step)
            request.step(name);
    };
    const auto channels = parse_channels(media, request.channels);
    if (channels.empty())
        return Error(ErrorCode::invalid_argument, "Nessun canale configurato per il backup media.");

    // Backups from all channels go into one list before any is chosen. Message ids are per
    // channel, so a requested id may match in several of them, and the sort below then decides.
    std::vector<BackupDocument> found;
    for (const auto& channel : channels) {
        QV_TRY(const auto peer, telegram_channel_entity(channel));
        auto task = find_backups(account.client,
                                 peer,
                                 channel,
                                 request.message_id,
                                 request.message_id ? std::nullopt : registered_backup(media, channel),
                                 std::max(1, request.history_limit));
        auto listed = account.call(std::move(task), account.bound);
        // One unreadable channel ends the restore. Going on with the others could pick an older
        // backup while the newest sits in the channel that failed.
        if (!listed.ok())
            return Error(listed.error().code,
                         "Canale " + channel + " non leggibile: " + listed.error().message);
        for (auto& doc : listed.value())
            found.push_back(std::move(doc));
    }
    if (found.empty())
        return Error(ErrorCode::not_found,
                     request.message_id ? "Il messaggio " + std::to_string(*request.message_id) +
                                              " non e' un backup media cifrato."
                                        : std::string("Nessun backup media cifrato trovato nei canali."));
    // Newest first, then the higher message id. Updated-At is compared as text, so the order is
    // right only while the stamps share a format that sorts by time. Full ties keep the order of
    // the channels.
    std::stable_sort(found.begin(), found.end(), [](const BackupDocument& a, const BackupDocument& b) {
        return std::tie(a.updated_at, a.message_id) > std::tie(b.updated_at, b.message_id);
    });
    RestoreOutcome outcome;
    outcome.backup = found.front();
    const BackupDocument& doc = outcome.backup;
    // Logs and builds the error only; it removes no files, so callers run the cleanup first.
    const auto refuse = [&](ErrorCode code, const std::string& why) {
        logger().warn(
            "Ripristino media rifiutato: messaggio {} canale {}: {}", doc.message_id, doc.channel_id, why);
        return Error(code,
                     "Backup media del messaggio " + std::to_string(doc.message_id) + " (canale " +
                         doc.channel_id + ") rifiutato: " + why);
    };
    logger().info(
        "Ripristino media dal messaggio {} canale {} del {}", doc.message_id, doc.channel_id, doc.updated_at);

    QV_TRY(const auto temp, media_backup_temp_dir(media));
    // The registered name comes from a caption: never a path of its own.
    const fs::path downloaded =
        temp / ("restore-" + safe_temp_file_name(doc.file_name, "quiverly_media_index.db.gz.enc"));
    // The payload and the candidate have fixed names, so leftovers of an interrupted run are
    // removed before work starts. The candidate lies beside the live file, in the same directory,
    // ready for the swap.
    const fs::path payload = temp / "quiverly_media_index.restore.payload";
    const fs::path candidate = fs::path(media.file().string() + ".restore-candidate");
    std::error_code ec;
    for (const auto& stale : {downloaded, payload, candidate})
        fs::remove(stale, ec);
    const auto clean = [&] {
        for (const auto& file : {downloaded, payload, candidate})
            fs::remove(file, ec);
    };

    const auto stopped = [&] {
        return request.cancelled && request.cancelled();
    };
    if (stopped())
        return Error(ErrorCode::canceled, "Ripristino media annullato.");
    step("download");
    transfers::DownloadEnv env;
    env.runner = account.runner;
    env.index_db = account.index_db;
    auto got = transfers::download_file(
        env, account.client, doc.channel_id, std::to_string(doc.message_id), downloaded, *account.loop);
    if (!got.ok()) {
        clean();
        return refuse(got.error().code, "download non riuscito: " + got.error().message);
    }
    // This hash covers the file as sent, still encrypted, and is checked before decryption. A
    // caption without a hash is refused too.
    QV_TRY(const auto sent_sha, file_sha256(downloaded));
    if (doc.sha256.empty() || sent_sha != doc.sha256) {
        clean();
        return refuse(ErrorCode::corrupt, "il file scaricato non corrisponde allo SHA256 della didascalia.");
    }
    if (auto opened = decrypt_media_db(media, downloaded, payload, doc.key_id); !opened.ok()) {
        clean();
        return refuse(opened.error().code, opened.error().message);
    }
    if (auto inflated = decompress_media_db(payload, candidate); !inflated.ok()) {
        clean();
        return refuse(inflated.error().code, inflated.error().message);
    }
    // The second hash covers the decompressed database and must equal Catalog-Version. It ties the
    // result of decryption and decompression to what the caption announced.
    QV_TRY(const auto plain_sha, file_sha256(candidate));
    if (plain_sha != doc.catalog_version) {
        clean();
        return refuse(ErrorCode::corrupt,
                      "il contenuto non corrisponde al Catalog-Version della didascalia.");
    }
    // A newer schema than this program knows is refused; an equal or older one passes.
    const auto version = schema_version(candidate);
    if (!version.ok() || version.value() > sm::MEDIA_SCHEMA_VERSION) {
        clean();
        return refuse(ErrorCode::unsupported,
                      version.ok() ? "schema " + std::to_string(version.value()) + " piu' recente di " +
                                         std::to_string(sm::MEDIA_SCHEMA_VERSION) + "."
                                   : version.error().message);
    }
    // The last point where cancelling is looked at here; from the comparison onwards the function
    // does not ask again.
    if (stopped()) {
        clean();
        return Error(ErrorCode::canceled, "Ripristino media annullato.");
    }
    outcome.before = counts_of(media.file());
    outcome.after = counts_of(candidate);
    // A drop in either count is enough. A live catalogue of 3 libraries and 1200 items against a
    // backup of 4 and 1100 counts as fewer, because of the items.
    const bool fewer =
        outcome.after.libraries < outcome.before.libraries || outcome.after.items < outcome.before.items;
    // The callback is asked only when something would be lost and the request has not already
    // accepted it. With neither acceptance nor a callback, the answer is no.
    if (fewer && !request.accept_fewer &&
        !(request.confirm_fewer && request.confirm_fewer(outcome.before, outcome.after))) {
        clean();
        return refuse(
            ErrorCode::invalid_argument,
            fmt::format("il backup ha meno contenuti del catalogo attuale (librerie {} contro {}, elementi {}"
                        " contro {}); conferma con --accept-fewer.",
                        outcome.after.libraries,
                        outcome.before.libraries,
                        outcome.after.items,
                        outcome.before.items));
    }
    step("checked");
    fs::remove(payload, ec);
    fs::remove(downloaded, ec);

    // Without a live file there is nothing to save, and the outcome's safety copy path stays
    // empty. When there is one, a failed copy stops the restore before the swap.
    if (fs::is_regular_file(media.file(), ec)) {
        step("safety_copy");
        const fs::path folder = media.root() / "backups" / "media-db-restore";
        QV_TRY_VOID(ensure_directory(folder, kPrivateDirMode));
        outcome.safety_copy = folder / ("quiverly_media.before-restore-" + stamp_now() + ".db");
        // The online backup: the transactions still in the log are in the copy.
        if (auto copied = storage::sqlite::backup_file(media.file(), outcome.safety_copy); !copied.ok()) {
            clean();
            return refuse(copied.error().code, "copia di sicurezza non riuscita: " + copied.error().message);
        }
    }
    if (auto swapped = sm::swap_media_db_file(media.file(), candidate, request.busy_wait, request.step);
        !swapped.ok()) {
        clean();
        return refuse(swapped.error().code, swapped.error().message);
    }
    // Runs after the swap, so it works on the restored file. An error here is returned with that
    // file already in place.
    QV_TRY_VOID(media.init_media_db());
    outcome.live = media.file();
    logger().info("DB media ripristinato dal messaggio {} canale {}: librerie={} elementi={}",
                  doc.message_id,
                  doc.channel_id,
                  outcome.after.libraries,
                  outcome.after.items);
    return outcome;
}

} // namespace qv::media::publishing
