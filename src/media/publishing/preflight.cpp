/*
 * Makes sure that the large media rows carry the MTProto file location they need, and remembers
 * the outcome so that unchanged catalogues are not checked again. ensure_android_raw_preflight
 * drives it: it takes the figures, compares their signature with the stored one, and if rows are
 * missing lets enrich_mtproto_refs fetch their messages and store the references. It then takes
 * the figures again and stores the new signature, unless rows are still missing after a failure
 * that may pass. Database work runs on the calling thread, while look_up runs on the client's loop
 * and hands its result back as a LookupAnswer.
 */
#include "media/publishing/preflight.h"

#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto/digest.h"
#include "base/env.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "identities/channel_peer_candidates.h"
#include "mtproto/errors.h"
#include "storage/media/items.h"
#include "storage/media/media_settings.h"
#include "storage/sqlite/failure.h"

namespace qv::media::publishing {

namespace fs = std::filesystem;
using nlohmann::json;
namespace sm = storage::media;
using namespace std::chrono_literals;

namespace {

// The size from which pending_rows serves a row first. It is also the default threshold of the
// statistics, but the environment override changes only those, not this order.
constexpr std::int64_t kPriorityMinSize = 4000000000;
constexpr const char* kSignatureKey = "android_raw_mtproto_preflight_signature";
constexpr const char* kCheckedAtKey = "android_raw_mtproto_preflight_checked_at";
constexpr const char* kResultKey = "android_raw_mtproto_preflight_result";

log::Logger& logger()
{
    return *log::kept<"media_index_backup">();
}

// An SQL condition that is true when the row of `alias` has all four parts of a location: document
// id, access hash, file reference and a data centre above 0. COALESCE turns NULL into an empty or
// zero value, so the condition is never NULL and the CASE around it counts each row as either
// ready or missing.
std::string complete_location(const char* alias)
{
    return fmt::format(
        "(COALESCE({0}.mtproto_document_id, '') <> '' AND COALESCE({0}.mtproto_access_hash, '') <> ''"
        " AND COALESCE({0}.mtproto_file_reference, '') <> '' AND COALESCE({0}.mtproto_dc_id, 0) > 0)",
        alias);
}

// One row of totals. The checksum mixes item, part and message numbers, so that replacing one row
// by another normally shows even when count and size stay equal.
struct Figures
{
    std::int64_t count = 0, size = 0, missing = 0, checksum = 0;
};

// Expects `sql` to have one parameter, the smallest item size, and four integer columns in the
// order of the reads below. It lets SQLite exceptions through; the caller turns them into an
// Error.
Figures figures(storage::sqlite::Database& db, const std::string& sql, std::int64_t min_size)
{
    SQLite::Statement query(db, sql);
    query.bind(1, static_cast<std::int64_t>(min_size));
    Figures out;
    if (query.executeStep()) {
        out.count = query.getColumn(0).getInt64();
        out.size = query.getColumn(1).getInt64();
        out.missing = query.getColumn(2).getInt64();
        out.checksum = query.getColumn(3).getInt64();
    }
    return out;
}

// Reads the digits at the start of the trimmed text and ignores the rest: "123abc" gives 123,
// while "abc", "-5" and an empty text give 0.
std::int64_t leading_integer(std::string_view text)
{
    std::int64_t value = 0;
    for (const char c : text::trim_ascii(text)) {
        if (c < '0' || c > '9')
            break;
        value = value * 10 + (c - '0');
        // Checked after each digit, so the value is at most 10^15 before the next multiplication
        // and about 10^16 after it, far below the limit of int64. Longer digit strings are cut off
        // there.
        if (value > 1'000'000'000'000'000)
            break;
    }
    return value;
}

void default_sleep(std::chrono::milliseconds wait)
{
    std::this_thread::sleep_for(wait);
}

/// What one message look-up on the loop found.
struct LookupAnswer
{
    std::optional<mtproto::Message> message;
    std::string channel_hash;
    // Set only when the hash was fetched in this look-up and is not empty; it tells the caller to
    // cache it for later rows of the channel.
    bool store_hash = false;
    bool failed = false;
    bool permanent = false;           // the failure will not pass (the peer or the message is refused)
    std::optional<int> flood_seconds; // a flood wait to wait out
    std::string error;
};

/// On the loop: the peer candidates in order, the first whose fetch did not fail wins; its channel hash
/// from the run's cache or from the peer's entity. Never throws: the job reads the answer.
mtproto::Task<LookupAnswer> look_up(std::shared_ptr<mtproto::Client> client,
                                    qv::BlockingRunner* runner,
                                    std::optional<fs::path> index_db,
                                    std::string channel_id,
                                    std::string message_id,
                                    std::optional<std::string> known_hash)
{
    LookupAnswer answer;
    std::vector<storage::PeerRef> candidates;
    try {
        auto task = identities::mtproto_entity_candidates_for_client(
            client.get(), channel_id, message_id, index_db, *runner);
        candidates = co_await std::move(task);
    } catch (const std::exception& e) {
        answer.failed = true;
        answer.error = e.what();
        co_return answer;
    }
    const auto id = static_cast<mtproto::MessageId>(leading_integer(message_id));
    std::optional<std::string> last_error;
    bool last_permanent = false;
    // A candidate that fails only leads to the next one. A fetch that succeeds ends the search
    // even if the message does not exist, in which case the answer has no message and is not
    // marked as failed.
    for (const auto& candidate : candidates) {
        const auto peer = identities::to_client_peer(candidate);
        std::optional<mtproto::Message> message;
        bool fetched = false;
        try {
            auto fetch = client->get_messages(peer, {id});
            auto found = co_await std::move(fetch);
            if (!found.empty() && found.front())
                message = std::move(*found.front());
            fetched = true;
        } catch (const mtproto::RpcError& e) {
            // Trying the other candidates would run into the same wait, so the look-up stops here
            // and leaves the waiting to the caller, which must not block the loop. Without a
            // stated duration it asks for one second.
            if (e.name() == "FLOOD_WAIT" || e.code() == 420) {
                answer.failed = true;
                answer.flood_seconds = e.seconds().value_or(1);
                answer.error = e.what();
                co_return answer;
            }
            last_error = e.what();
            // Code 400 means that the request itself was refused, so repeating it will not help.
            // Other RPC codes and plain exceptions count as passing. The flag follows the last
            // candidate that failed, together with its text.
            last_permanent = e.code() == 400;
        } catch (const std::exception& e) {
            last_error = e.what();
            last_permanent = false;
        }
        if (!fetched)
            continue;
        const bool own_chat =
            std::holds_alternative<std::string>(candidate) && std::get<std::string>(candidate) == "me";
        // The cached hash saves one entity request per row when many rows share a channel. The own
        // chat "me" has no channel hash to look up, so its hash stays empty.
        if (known_hash) {
            answer.channel_hash = *known_hash;
        } else if (!own_chat) {
            std::optional<std::string> failure;
            try {
                auto entity_task = client->get_entity(peer);
                const auto entity = co_await std::move(entity_task);
                if (const auto* channel = std::get_if<mtproto::Channel>(&entity))
                    answer.channel_hash = std::to_string(channel->access_hash);
                else if (const auto* user = std::get_if<mtproto::User>(&entity))
                    answer.channel_hash =
                        user->access_hash ? std::to_string(user->access_hash) : std::string();
                answer.store_hash = !answer.channel_hash.empty();
            } catch (const std::exception& e) {
                failure = e.what();
            }
            // The message is already in hand, so a missing hash does not fail the row. The
            // reference is stored with an empty hash, and the next row of the same channel asks
            // again.
            if (failure)
                logger().debug("Access hash canale non risolto: {}", *failure);
        }
        answer.message = std::move(message);
        co_return answer;
    }
    // Reached when no candidate could be fetched. With an empty candidate list there is no error
    // either, and the caller sees an answer without a message.
    if (last_error) {
        answer.failed = true;
        answer.permanent = last_permanent;
        answer.error = *last_error;
    }
    co_return answer;
}

json outcome_record(const PreflightStats& stats, const json& result)
{
    return {{"checked_at", sm::now_iso()},
            {"signature", stats.signature},
            {"candidates", stats.candidates},
            {"ready", stats.ready},
            {"missing", stats.missing},
            {"part_missing", stats.part_missing},
            {"item_missing", stats.item_missing},
            {"result", result}};
}

} // namespace

std::int64_t ANDROID_RAW_PREFLIGHT_MIN_SIZE()
{
    // Read from the environment on the first call and kept for the life of the process. The
    // figures before and after a run therefore use the same threshold, without which their
    // signatures could not be compared.
    static const std::int64_t value = qv::env_int("QUIVERLY_ANDROID_RAW_PREFLIGHT_MIN_BYTES",
                                                  kPriorityMinSize,
                                                  std::numeric_limits<std::int64_t>::min(),
                                                  std::numeric_limits<std::int64_t>::max());
    return value;
}

double ANDROID_RAW_PREFLIGHT_TIMEOUT()
{
    static const double value = qv::env_double("QUIVERLY_ANDROID_RAW_PREFLIGHT_TIMEOUT",
                                               180.0,
                                               -std::numeric_limits<double>::max(),
                                               std::numeric_limits<double>::max());
    return value;
}

json PreflightStats::to_json() const
{
    // Includes the payload, the readable text behind the signature, so that two differing
    // signatures can be explained field by field.
    return {{"signature", signature},
            {"payload", payload},
            {"candidates", candidates},
            {"missing", missing},
            {"ready", ready},
            {"part_candidates", part_candidates},
            {"part_missing", part_missing},
            {"item_candidates", item_candidates},
            {"item_missing", item_missing},
            {"min_size_bytes", min_size_bytes}};
}

json EnrichResult::to_json() const
{
    // The transient count is left out, so neither the stored record nor the log line shows it;
    // ensure_android_raw_preflight reads it from the struct.
    return {{"checked", checked}, {"updated", updated}, {"failed", failed}};
}

json PreflightOutcome::to_json() const
{
    // A skipped run carries a reason and no result. In that case `after` equals `before`, because
    // ensure_android_raw_preflight copies it at the start.
    json out{{"skipped", skipped}, {"before", before.to_json()}, {"after", after.to_json()}};
    if (skipped)
        out["reason"] = reason;
    else if (result)
        out["result"] = result->to_json();
    return out;
}

Result<PreflightStats> android_raw_preflight_stats(const sm::MediaDb& media, std::int64_t min_size_bytes)
{
    QV_TRY_VOID(media.init_media_db());
    PreflightStats stats;
    // A negative threshold counts as 0, which lets every size through, since a NULL size is read
    // as 0 too.
    stats.min_size_bytes = std::max<std::int64_t>(0, min_size_bytes);
    Figures parts, items;
    try {
        QV_TRY(auto db, media.connect_media_db());
        const bool has_items = storage::sqlite::has_table(*db, "media_items");
        // The parts query joins both tables, so it needs both. A table that does not exist leaves
        // its figures at zero instead of failing the statistics.
        if (has_items && storage::sqlite::has_table(*db, "media_item_parts"))
            parts = figures(
                *db,
                "SELECT COUNT(*), COALESCE(SUM(COALESCE(p.size, 0)), 0), COALESCE(SUM(CASE WHEN " +
                    complete_location("p") +
                    " THEN 0 ELSE 1 END), 0), COALESCE(SUM(p.item_id * 1009 + COALESCE(p.part_index, 0)"
                    " + (CAST(p.message_id AS INTEGER) % 1000003)), 0) FROM media_item_parts p JOIN"
                    " media_items i ON i.id = p.item_id WHERE COALESCE(p.channel_id, '') <> '' AND"
                    " COALESCE(p.message_id, '') <> '' AND COALESCE(i.size, 0) >= ?",
                stats.min_size_bytes);
        if (has_items)
            items = figures(
                *db,
                "SELECT COUNT(*), COALESCE(SUM(COALESCE(i.size, 0)), 0), COALESCE(SUM(CASE WHEN " +
                    complete_location("i") +
                    " THEN 0 ELSE 1 END), 0), COALESCE(SUM(i.id * 1009 + (CAST(i.file_message_id AS"
                    " INTEGER) % 1000003)), 0) FROM media_items i WHERE COALESCE(i.file_channel_id, '')"
                    " <> '' AND COALESCE(i.file_message_id, '') <> '' AND"
                    " lower(substr(i.file_message_id, 1, 8)) <> 'qvmulti:' AND COALESCE(i.size, 0) >= ?",
                stats.min_size_bytes);
    } catch (const std::exception& e) {
        return storage::sqlite::to_error(e);
    }
    stats.part_candidates = parts.count;
    stats.part_missing = parts.missing;
    stats.item_candidates = items.count;
    stats.item_missing = items.missing;
    stats.candidates = parts.count + items.count;
    stats.missing = parts.missing + items.missing;
    stats.ready = std::max<std::int64_t>(0, stats.candidates - stats.missing);
    // Everything the signature depends on. The threshold is part of it, so changing the
    // environment setting calls for a new check, and so does a change in the number of missing
    // rows. Changing the field order or the format makes each stored signature stale.
    stats.payload = fmt::format("v2|min={}|pc={}|pm={}|ps={}|px={}|ic={}|im={}|is={}|ix={}",
                                stats.min_size_bytes,
                                parts.count,
                                parts.missing,
                                parts.size,
                                parts.checksum,
                                items.count,
                                items.missing,
                                items.size,
                                items.checksum);
    stats.signature = crypto::to_hex(crypto::sha256(stats.payload));
    return stats;
}

Result<void>
mark_android_raw_preflight(const sm::MediaDb& media, const PreflightStats& stats, const json& result)
{
    const json record = outcome_record(stats, result);
    // The three settings go into one call and share one time: the separate checked_at value is
    // taken from the record, not read from the clock again.
    return sm::set_settings(media,
                            {{kSignatureKey, stats.signature},
                             {kCheckedAtKey, record["checked_at"].get<std::string>()},
                             {kResultKey, qv::json::write(record, qv::json::spaced_sorted())}});
}

Result<bool> android_raw_preflight_already_checked(const sm::MediaDb& media, const PreflightStats& stats)
{
    QV_TRY(const auto signature, sm::get_setting(media, kSignatureKey));
    QV_TRY(const auto checked_at, sm::get_setting(media, kCheckedAtKey));
    // Both settings must be filled, so a signature without a time does not count as a finished
    // check. A match does not mean that nothing is missing: rows that failed for good are accepted
    // along with the signature.
    return !text::trim_ascii(signature).empty() && !text::trim_ascii(checked_at).empty() &&
           text::trim_ascii(signature) == stats.signature;
}

std::int64_t preflight_limit(std::int64_t missing)
{
    // Leaves 50 rows of slack and keeps the result between 1500 and 10000: 200 missing rows give
    // 1500, 3000 give 3050 and 20000 give 10000.
    return std::clamp<std::int64_t>(missing + 50, 1500, 10000);
}

// True for channel values that no message can be fetched from. Case and outer blanks do not
// matter: " Virtual-3", "0", "None" and an empty text all match, while "-100123" does not.
bool is_virtual_channel(std::string_view value)
{
    const std::string text = text::to_lower_ascii(text::trim_ascii(value));
    return text.empty() || text.starts_with("virtual") || text == "0" || text == "none" || text == "null";
}

// Collects rows without a file reference in four passes: large parts, large items, then items and
// parts of any size. The large ones come first because the caller may run out of time before the
// list ends. The list never exceeds `limit` but may fall short of it, as duplicates and virtual
// channels are dropped after the queries have applied their LIMIT.
Result<std::vector<PendingRow>> pending_rows(const sm::MediaDb& media, std::int64_t limit)
{
    limit = std::max<std::int64_t>(1, limit);
    std::vector<PendingRow> rows;
    // The later queries have no size filter and can return rows that the priority queries already
    // gave. Kind is part of the key, since an item and a part may share the item id.
    std::set<std::tuple<std::string, std::int64_t, std::optional<std::int64_t>>> seen;
    auto append = [&](PendingRow row) {
        if (seen.emplace(row.kind, row.item_id, row.part_index).second)
            rows.push_back(std::move(row));
    };
    auto read =
        [&](storage::sqlite::Database& db, const std::string& sql, const char* kind, std::int64_t room) {
            SQLite::Statement query(db, sql);
            query.bind(1, static_cast<std::int64_t>(room));
            std::vector<PendingRow> found;
            while (query.executeStep()) {
                PendingRow row;
                row.kind = kind;
                row.item_id = query.getColumn(0).getInt64();
                // Items select NULL in this column. Their part_index stays empty, and so does that
                // of a part whose index is NULL.
                if (!query.getColumn(1).isNull() && std::string_view(kind) == "part")
                    row.part_index = query.getColumn(1).getInt64();
                row.channel_id = storage::sqlite::column_text(query.getColumn(2));
                row.message_id = storage::sqlite::column_text(query.getColumn(3));
                found.push_back(std::move(row));
            }
            return found;
        };
    const std::string part_base =
        "SELECT p.item_id, p.part_index, p.channel_id, p.message_id FROM media_item_parts p ";
    const std::string no_ref_part =
        "COALESCE(p.mtproto_file_reference, '') = '' AND COALESCE(p.channel_id, '') <> ''"
        " AND COALESCE(p.message_id, '') <> ''";
    const std::string item_base =
        "SELECT i.id, NULL, i.file_channel_id, i.file_message_id FROM media_items i WHERE "
        "COALESCE(i.mtproto_file_reference, '') = '' AND COALESCE(i.file_channel_id, '') <> ''"
        " AND COALESCE(i.file_message_id, '') <> '' AND"
        " lower(substr(i.file_message_id, 1, 8)) <> 'qvmulti:'";
    const std::string big = std::to_string(kPriorityMinSize);
    QV_TRY(auto db, media.connect_media_db());
    std::vector<PendingRow> priority;
    // A failure here costs only the preferred order, because the general queries below cover the
    // same rows. read collects its rows before returning them, so a failing query adds none.
    try {
        for (auto& row :
             read(*db,
                  part_base + "JOIN media_items i ON i.id = p.item_id WHERE " + no_ref_part +
                      " AND COALESCE(i.size, 0) >= " + big +
                      " ORDER BY COALESCE(i.size, 0) DESC, i.updated_at DESC, i.id DESC, p.part_index ASC"
                      " LIMIT ?",
                  "part",
                  limit))
            priority.push_back(std::move(row));
    } catch (const std::exception& e) {
        logger().debug("Query prioritaria parti MTProto non completata: {}", e.what());
    }
    if (static_cast<std::int64_t>(priority.size()) < limit) {
        try {
            for (auto& row :
                 read(*db,
                      item_base + " AND COALESCE(i.size, 0) >= " + big +
                          " ORDER BY COALESCE(i.size, 0) DESC, i.updated_at DESC, i.id DESC LIMIT ?",
                      "item",
                      limit - static_cast<std::int64_t>(priority.size())))
                priority.push_back(std::move(row));
        } catch (const std::exception& e) {
            logger().debug("Query prioritaria item MTProto non completata: {}", e.what());
        }
    }
    // Filtered before the room is computed, so virtual channels among the large rows do not take
    // places from the general queries.
    for (auto& row : priority)
        if (!is_virtual_channel(row.channel_id))
            append(std::move(row));
    try {
        auto room = [&] {
            // Computed anew for each query from the rows accepted so far. With a limit of 100 and
            // 30 priority rows, the item query may return 70; if 10 of those are duplicates, 90
            // rows are held and the parts query gets 10.
            return limit - static_cast<std::int64_t>(rows.size());
        };
        if (room() > 0)
            for (auto& row : read(*db, item_base + " ORDER BY i.updated_at DESC LIMIT ?", "item", room()))
                append(std::move(row));
        if (room() > 0)
            for (auto& row : read(*db,
                                  part_base + "WHERE " + no_ref_part +
                                      " ORDER BY p.item_id DESC, p.part_index ASC LIMIT ?",
                                  "part",
                                  room()))
                append(std::move(row));
    } catch (const std::exception& e) {
        // Unlike the priority queries, nothing stands behind these, so their failure is the
        // failure of the whole call.
        return storage::sqlite::to_error(e);
    }
    // The general queries add their rows without this test, so it is made once over the whole
    // list.
    std::erase_if(rows, [](const PendingRow& row) { return is_virtual_channel(row.channel_id); });
    return rows;
}

// Builds the reference record from the message's document or, failing that, its photo. An empty
// object means that there is nothing to store: no message, or one with neither. Ids and hashes are
// written as decimal text and the file reference as raw bytes, since it is not text.
json raw_ref_from_media(const mtproto::Message* message,
                        std::string_view channel_access_hash,
                        std::string_view channel_id,
                        std::string_view message_id,
                        std::int64_t now_seconds)
{
    if (!message)
        return json::object();
    json ref;
    if (const auto* document = message->document()) {
        ref["mtproto_document_id"] = std::to_string(document->id);
        ref["mtproto_access_hash"] = std::to_string(document->access_hash);
        ref["mtproto_file_reference"] = json::binary(document->file_reference);
        // An unset data centre becomes null instead of 0.
        ref["mtproto_dc_id"] = document->dc_id ? json(document->dc_id) : json(nullptr);
        ref["mtproto_size_bytes"] = document->size;
        ref["mtproto_mime_type"] = document->mime_type;
        ref["mtproto_file_name"] = document->attributes.file_name;
    } else if (const auto* photo = message->photo()) {
        ref["mtproto_document_id"] = std::to_string(photo->id);
        ref["mtproto_access_hash"] = std::to_string(photo->access_hash);
        ref["mtproto_file_reference"] = json::binary(photo->file_reference);
        ref["mtproto_dc_id"] = photo->dc_id ? json(photo->dc_id) : json(nullptr);
        // No size, type or name is taken from a photo, so these fields are filled with null and
        // empty texts, which gives both kinds the same set of keys.
        ref["mtproto_size_bytes"] = nullptr;
        ref["mtproto_mime_type"] = "";
        ref["mtproto_file_name"] = "";
    } else {
        return json::object();
    }
    ref["mtproto_channel_access_hash"] = std::string(channel_access_hash);
    ref["mtproto_origin_peer_id"] = std::string(channel_id);
    ref["mtproto_origin_message_id"] = std::string(message_id);
    ref["mtproto_file_reference_updated_at"] = now_seconds;
    return ref;
}

Result<EnrichResult>
enrich_mtproto_refs(const sm::MediaDb& media, const AccountCalls* account, const EnrichOptions& options)
{
    EnrichResult result;
    // Without a usable account the result has all counters at zero and the database is not read.
    // That is no error, so a caller that must tell the cases apart has to check the account first,
    // as ensure_android_raw_preflight does.
    if (!account || !account->available())
        return result;
    const auto sleep = options.sleep ? options.sleep : default_sleep;
    QV_TRY(const auto rows, pending_rows(media, options.limit));
    // Channel hashes by channel id, for this run only. Rows of one channel share the request made
    // for the first of them.
    std::map<std::string, std::string> channel_cache;
    // The time left until the deadline, zero or negative once it has passed; empty when no
    // deadline is set.
    auto remaining = [&]() -> std::optional<std::chrono::milliseconds> {
        if (!options.deadline)
            return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(*options.deadline -
                                                                     std::chrono::steady_clock::now());
    };
    // Running out of time ends the run with an error, and the counters are lost. References
    // already written stay, and pending_rows no longer selects those rows, so the next run goes on
    // from there.
    const auto timeout_error = [] {
        return Error(ErrorCode::timeout, "Preflight MTProto Android: tempo scaduto");
    };
    std::int64_t number = 0;
    for (const auto& row : rows) {
        ++number;
        ++result.checked;
        const std::string part_text = row.part_index ? std::to_string(*row.part_index) : std::string("None");
        LookupAnswer answer;
        // Repeats one row until its look-up ends without a flood wait. The bound is worked out
        // anew each time: with 30 s per call and 12 s left, the call gets 12 s.
        for (;;) {
            auto bound = account->bound;
            if (const auto left = remaining()) {
                if (left->count() <= 0)
                    return timeout_error();
                bound = std::min(bound, *left);
            }
            const auto cached = channel_cache.find(row.channel_id);
            auto task = look_up(account->client,
                                account->runner,
                                account->index_db,
                                row.channel_id,
                                row.message_id,
                                cached == channel_cache.end() ? std::nullopt : std::optional(cached->second));
            auto done = account->call(std::move(task), bound);
            if (!done.ok()) {
                // A call cut short by the deadline ends the run. Another failure of the call fails
                // only this row, and since `permanent` stays false it counts as transient.
                if (const auto left = remaining(); left && left->count() <= 0)
                    return timeout_error();
                answer = {};
                answer.failed = true;
                answer.error = done.error().message;
                break;
            }
            answer = std::move(done).value();
            if (!answer.flood_seconds)
                break;
            // A flood wait belongs to the account, not to the row: wait it out and ask again.
            const std::chrono::milliseconds wait = std::chrono::seconds(std::max(1, *answer.flood_seconds));
            // Gives up at once if the wait does not fit: 40 s asked with 25 s left returns the
            // timeout now instead of after a useless sleep.
            if (const auto left = remaining(); left && *left < wait)
                return timeout_error();
            logger().info("Preflight MTProto Android: attesa flood {}s", wait.count() / 1000);
            sleep(wait);
        }
        if (answer.store_hash)
            channel_cache[row.channel_id] = answer.channel_hash;
        bool updated = false;
        bool permanent = answer.permanent;
        std::string failure = answer.error;
        // An answer that did not fail may still lack a message or media, and then
        // raw_ref_from_media returns an empty object.
        if (!answer.failed) {
            const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            const json ref = raw_ref_from_media(answer.message ? &*answer.message : nullptr,
                                                answer.channel_hash,
                                                row.channel_id,
                                                row.message_id,
                                                now);
            // No media (the message is gone or holds none): the write is refused, and asking again will not
            // help.
            permanent = true;
            if (!ref.empty()) {
                const auto written = sm::update_media_mtproto_ref(media, row.item_id, row.part_index, ref);
                if (written.ok()) {
                    // A write that succeeds but reports false updated nothing; the row then counts
                    // as a permanent failure.
                    updated = written.value();
                } else {
                    // The database refused the write, which may pass, so the row counts as
                    // transient and a later run can try it again.
                    permanent = false;
                    failure = written.error().message;
                }
            }
        }
        if (updated) {
            ++result.updated;
        } else {
            ++result.failed;
            // Transient rows are also part of `failed`, and checked equals updated plus failed
            // once the loop has finished. A single transient row is enough to keep an incomplete
            // state unmarked.
            if (!permanent)
                ++result.transient;
            logger().debug("Metadata MTProto non aggiornati: item={} part={} channel={} message={}: {}",
                           row.item_id,
                           part_text,
                           row.channel_id,
                           row.message_id,
                           failure.empty() ? std::string("nessun media") : failure);
        }
        // A short pause after every sleep_every-th row spreads the requests; with 20 it follows
        // rows 20, 40 and so on. Zero or a negative value turns it off.
        if (options.sleep_every > 0 && number % options.sleep_every == 0)
            sleep(50ms);
    }
    logger().info("Refresh metadata MTProto completato: {}",
                  qv::json::write(result.to_json(), qv::json::spaced_sorted()));
    return result;
}

Result<PreflightOutcome> ensure_android_raw_preflight(const sm::MediaDb& media,
                                                      const AccountCalls* account,
                                                      double timeout_seconds,
                                                      bool force,
                                                      std::function<void(std::chrono::milliseconds)> sleep)
{
    PreflightOutcome outcome;
    QV_TRY(outcome.before, android_raw_preflight_stats(media, ANDROID_RAW_PREFLIGHT_MIN_SIZE()));
    // Gives the early returns below a valid `after`, as they change no rows.
    outcome.after = outcome.before;
    const auto& before = outcome.before;
    QV_TRY(const bool known, android_raw_preflight_already_checked(media, before));
    // The stored signature alone decides here, even with rows still missing; `force` is the way to
    // ask for those again.
    if (!force && known) {
        logger().info(
            "Preflight MTProto Android gia' validato: candidati={} pronti={} mancanti={} signature={}",
            before.candidates,
            before.ready,
            before.missing,
            before.signature.substr(0, 12));
        outcome.skipped = true;
        outcome.reason = "already_checked";
        return outcome;
    }
    // The state is stored although nothing was fetched, so the next call with the same figures
    // stops at the signature test.
    if (before.missing == 0) {
        QV_TRY_VOID(mark_android_raw_preflight(
            media, before, {{"checked", 0}, {"updated", 0}, {"failed", 0}, {"reason", "nothing_missing"}}));
        logger().info("Preflight MTProto Android OK: candidati={} pronti={} mancanti=0",
                      before.candidates,
                      before.ready);
        outcome.skipped = true;
        outcome.reason = "nothing_missing";
        return outcome;
    }
    // Nothing is stored in this case, so a later call with a client does the work.
    if (!account || !account->available()) {
        logger().warn("Preflight MTProto Android non eseguito: client MTProto non disponibile (candidati={} "
                      "mancanti={})",
                      before.candidates,
                      before.missing);
        outcome.skipped = true;
        outcome.reason = "client_unavailable";
        return outcome;
    }
    double timeout = timeout_seconds;
    // Zero stands for the environment's default. Whatever the source, the result is raised to at
    // least one second, so a negative value gives one second and not an unlimited run.
    if (timeout == 0)
        timeout = ANDROID_RAW_PREFLIGHT_TIMEOUT();
    timeout = std::max(1.0, timeout);
    EnrichOptions options;
    // Sized from the missing rows, yet pending_rows has no size threshold, so the run may also
    // fill smaller rows that the figures do not count.
    options.limit = preflight_limit(before.missing);
    options.deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(timeout));
    options.sleep = std::move(sleep);
    QV_TRY(const auto result, enrich_mtproto_refs(media, account, options));
    outcome.result = result;
    // Filled references lower the missing count and so change the signature. The state must be
    // stored with these new figures, because the next call computes the same ones; the old
    // signature would not match them.
    QV_TRY(outcome.after, android_raw_preflight_stats(media, ANDROID_RAW_PREFLIGHT_MIN_SIZE()));
    // A failure that may pass (a dropped connection, a bound) leaves the state unmarked for the next run.
    if (outcome.after.missing == 0 || result.transient == 0)
        QV_TRY_VOID(mark_android_raw_preflight(media, outcome.after, result.to_json()));
    logger().info("Preflight MTProto Android completato: prima={}/{} mancanti dopo={}/{} result={}",
                  before.missing,
                  before.candidates,
                  outcome.after.missing,
                  outcome.after.candidates,
                  qv::json::write(result.to_json(), qv::json::spaced_sorted()));
    return outcome;
}

} // namespace qv::media::publishing
