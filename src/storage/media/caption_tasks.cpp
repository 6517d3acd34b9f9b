#include "storage/media/caption_tasks.h"

#include <cmath>
#include <set>
#include <tuple>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/text/ascii.h"
#include "storage/media/media_call.h"
#include "storage/media/tasks.h"
#include "storage/sqlite/connection.h"

namespace qv::storage::media {

namespace {

using nlohmann::json;

constexpr double kSkipStartFloor = 0.05;

/// One message that may get a line.
struct Candidate
{
    std::int64_t item_id = 0;
    std::string channel_id;
    std::string message_id;
    std::string value;
    std::string title;
};

std::string trimmed(const SQLite::Column& column)
{
    return std::string(text::trim_ascii(sqlite::column_text(column)));
}

bool usable_ref(const std::string& channel_id, const std::string& message_id)
{
    return !channel_id.empty() && channel_id != kMultipartChannel && !message_id.empty();
}

constexpr const char* kTitleExpr = "COALESCE(NULLIF(TRIM(i.title), ''), NULLIF(TRIM(i.file_name), ''), i.path, '')";
constexpr const char* kVideoTypes = "i.type IN ('movie', 'video', 'episode')";

json payload_of(const Candidate& c, std::string_view label, std::string_view source)
{
    return json{{"channel_id", c.channel_id},
                {"message_id", c.message_id},
                {"line_label", std::string(label)},
                {"line_value", c.value},
                {"line", fmt::format("{}: {}", label, c.value)},
                {"item_id", c.item_id},
                {"title", c.title},
                {"source", std::string(source)}};
}

/// Enqueues the first payload of every (channel, message, value), in the candidates' order, and answers
/// the summary.
json enqueue_candidates(sqlite::Database& conn,
                        std::int64_t library_id,
                        const std::vector<Candidate>& candidates,
                        std::string_view task_type,
                        std::string_view label,
                        std::string_view source,
                        std::int64_t priority)
{
    std::set<std::tuple<std::string, std::string, std::string>> seen;
    std::int64_t queued = 0;
    immediate_transaction(conn, [&](sqlite::Database& db) {
        TaskEnqueuer enqueue(db, false);
        for (const auto& c : candidates) {
            if (!seen.insert({c.channel_id, c.message_id, c.value}).second)
                continue;
            (void)enqueue(task_type, library_id, c.item_id, payload_of(c, label, source), priority);
            ++queued;
        }
    });
    return json{{"candidates", queued}, {"queued", queued}};
}

Result<json> with_status_counts(const MediaDb& media, Result<json> summary, std::string_view task_type, std::int64_t library_id)
{
    if (!summary.ok())
        return summary;
    QV_TRY(const auto counts, media_task_status_counts(media, task_type, library_id));
    json out = std::move(summary).value();
    for (const auto& [status, count] : counts)
        out["status_" + status] = count;
    return out;
}

std::vector<Candidate> tmdb_candidates(sqlite::Database& conn, std::int64_t library_id)
{
    std::vector<Candidate> out;
    const std::string tmdb = media_item_tmdb_expr("i");
    const auto read = [&](const std::string& sql) {
        SQLite::Statement q(conn, sql);
        q.bind(1, library_id);
        while (q.executeStep()) {
            Candidate c{q.getColumn(0).getInt64(), trimmed(q.getColumn(1)), trimmed(q.getColumn(2)), {}, {}};
            const auto value = caption_tmdb_value(sqlite::column_text(q.getColumn(3)));
            if (!value || !usable_ref(c.channel_id, c.message_id))
                continue;
            c.value = *value;
            c.title = sqlite::column_text(q.getColumn(4));
            out.push_back(std::move(c));
        }
    };
    read(fmt::format("SELECT i.id, i.file_channel_id, i.file_message_id, {}, {} FROM media_items i "
                     "WHERE i.library_id = ? AND {} ORDER BY i.id",
                     tmdb,
                     kTitleExpr,
                     kVideoTypes));
    read(fmt::format("SELECT i.id, p.channel_id, p.message_id, {}, {} FROM media_item_parts p "
                     "JOIN media_items i ON i.id = p.item_id WHERE i.library_id = ? AND {} "
                     "ORDER BY i.id, p.part_index, p.id",
                     tmdb,
                     kTitleExpr,
                     kVideoTypes));
    return out;
}

std::vector<Candidate> skip_candidates(sqlite::Database& conn, std::int64_t library_id)
{
    std::vector<Candidate> items;
    SQLite::Statement q(conn,
                        fmt::format("SELECT i.id, i.file_channel_id, i.file_message_id, r.skip_start_s, r.skip_end_s, "
                                    "{} FROM skip_intro_results r JOIN media_items i "
                                    "ON i.id = COALESCE(r.episode_id, r.media_id) "
                                    "WHERE i.library_id = ? AND COALESCE(r.library_id, i.library_id) = i.library_id "
                                    "AND r.is_primary = 1 AND r.status IN ('approved', 'detected', 'low_confidence') "
                                    "AND COALESCE(r.method, '') <> 'mock' AND r.skip_end_s > 0 ORDER BY r.id",
                                    kTitleExpr));
    q.bind(1, library_id);
    while (q.executeStep()) {
        const auto number = [&](int i) { return q.getColumn(i).isNull() ? 0.0 : q.getColumn(i).getDouble(); };
        const auto value = caption_skip_value(number(3), number(4));
        if (!value)
            continue;
        items.push_back({q.getColumn(0).getInt64(),
                         trimmed(q.getColumn(1)),
                         trimmed(q.getColumn(2)),
                         *value,
                         sqlite::column_text(q.getColumn(5))});
    }
    std::vector<Candidate> out;
    for (const auto& c : items)
        if (usable_ref(c.channel_id, c.message_id))
            out.push_back(c);
    SQLite::Statement parts(conn,
                            "SELECT channel_id, message_id FROM media_item_parts WHERE item_id = ? "
                            "ORDER BY part_index, id");
    for (const auto& c : items) {
        parts.reset();
        parts.bind(1, c.item_id);
        while (parts.executeStep()) {
            Candidate part = c;
            part.channel_id = trimmed(parts.getColumn(0));
            part.message_id = trimmed(parts.getColumn(1));
            if (usable_ref(part.channel_id, part.message_id))
                out.push_back(std::move(part));
        }
    }
    return out;
}

} // namespace

std::optional<std::string> caption_tmdb_value(std::string_view stored_id)
{
    std::size_t i = 0;
    while (i < stored_id.size()) {
        if (stored_id[i] < '0' || stored_id[i] > '9') {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < stored_id.size() && stored_id[end] >= '0' && stored_id[end] <= '9')
            ++end;
        if (end - i >= 2)
            return std::string(stored_id.substr(i, end - i));
        i = end;
    }
    return std::nullopt;
}

std::optional<std::string> caption_skip_value(double start_s, double end_s)
{
    const auto clean = [](double v) { return std::isfinite(v) && v > 0 ? v : 0.0; };
    const double start = clean(start_s);
    const double end = clean(end_s);
    if (end <= 0)
        return std::nullopt;
    if (start > kSkipStartFloor)
        return fmt::format("{:.2f}-{:.2f}", start, end);
    return fmt::format("{:.2f}", end);
}

std::string media_item_tmdb_expr(std::string_view alias)
{
    const std::string a(alias);
    const std::string external =
        "(SELECT NULLIF(TRIM(e.provider_id), '') FROM media_external_ids e WHERE e.item_id = {} "
        "AND LOWER(e.provider) LIKE 'tmdb%' ORDER BY e.id DESC LIMIT 1)";
    const std::string metadata =
        "(SELECT TRIM(m.provider_id) FROM media_metadata m WHERE m.item_id = {} "
        "AND LOWER(m.provider) LIKE 'tmdb%' AND TRIM(COALESCE(m.provider_id, '')) <> '' "
        "ORDER BY CASE WHEN m.provider = 'tmdb' THEN 0 ELSE 1 END, m.id DESC LIMIT 1)";
    const std::string series = fmt::format(
        "(SELECT s.id FROM media_items s WHERE s.library_id = {0}.library_id AND s.type = 'series' "
        "AND COALESCE(s.series_key, '') = COALESCE({0}.series_key, '') ORDER BY s.id LIMIT 1)",
        a);
    return fmt::format("COALESCE({}, {}, {}, {})",
                       fmt::format(fmt::runtime(external), a + ".id"),
                       fmt::format(fmt::runtime(metadata), a + ".id"),
                       fmt::format(fmt::runtime(external), series),
                       fmt::format(fmt::runtime(metadata), series));
}

Result<json> enqueue_caption_tmdb_tasks(const MediaDb& media, std::int64_t library_id)
{
    if (library_id <= 0)
        return json{{"candidates", 0}, {"queued", 0}};
    auto summary = on_media_db(media, [&](sqlite::Database& conn) {
        return enqueue_candidates(conn,
                                  library_id,
                                  tmdb_candidates(conn, library_id),
                                  kCaptionTmdbTask,
                                  "tmdb",
                                  "catalog",
                                  kCaptionTmdbPriority);
    });
    return with_status_counts(media, std::move(summary), kCaptionTmdbTask, library_id);
}

Result<json> enqueue_caption_skip_tasks(const MediaDb& media, std::int64_t library_id)
{
    if (library_id <= 0)
        return json{{"candidates", 0}, {"queued", 0}};
    auto summary = on_media_db(media, [&](sqlite::Database& conn) {
        return enqueue_candidates(conn,
                                  library_id,
                                  skip_candidates(conn, library_id),
                                  kCaptionSkipTask,
                                  "skip",
                                  "skip_intro",
                                  kCaptionSkipPriority);
    });
    return with_status_counts(media, std::move(summary), kCaptionSkipTask, library_id);
}

} // namespace qv::storage::media
