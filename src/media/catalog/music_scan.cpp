/*
 * Scans one music library and returns a ScanResult, with progress and the job row updated along
 * the way. A full scan walks the index into media_items in batches, groups the stored tracks into
 * album buckets, hands these to MusicAlbumCataloguer and finally removes what the run did not
 * confirm. A metadata refresh skips the walk when track items exist, and takes its buckets from
 * the album tables or regroups the stored items. Writes of both ways go through one ScanWriter,
 * which must exist before any job update. The folder functions near the end turn folder names and
 * captions into catalogue paths and album identities, sharing one FolderMemo per run.
 */
#include "media/catalog/music_scan.h"

#include <algorithm>
#include <array>
#include <map>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "base/clock.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "base/text/regex.h"
#include "base/text/unicode.h"
#include "file_manager/tree_restore.h"
#include "media/catalog/detail/scan_failure.h"
#include "media/catalog/logical_rows.h"
#include "media/catalog/scan_writer.h"
#include "storage/formats/multipart_group.h"
#include "storage/index/library_tree.h"
#include "storage/media/items.h"
#include "storage/media/media_settings.h"
#include "storage/media/music.h"
#include "storage/sqlite/row_json.h"

namespace qv::media::catalog {

namespace {

namespace fs = std::filesystem;
namespace sm = storage::media;
namespace idx = storage::index;
using nlohmann::json;

auto logger()
{
    return log::get("media_scanner");
}

// Compared with norm_key(name) as they stand, so a new entry must be written in the form norm_key
// yields or it will not match.
constexpr std::array<std::string_view, 12> kContainerFolders = {
    "music 01", "music 02", "music 03", "musica 01", "musica 02", "musica 03",
    "tidal albums", "album", "music", "tidal", "albums", "musica"};
// Both sides go through norm_key when these are compared, so an entry may keep its usual spelling,
// such as "r&b".
constexpr std::array<std::string_view, 24> kGenreHints = {
    "r&b", "hip hop", "hip-hop", "pop", "rap", "folk", "funk", "jazz", "punk", "rock", "soul", "trap",
    "blues", "dance", "latin", "metal", "reggae", "techno", "country", "acoustic", "classical", "electronic",
    "soundtrack", "alternative"};
// Lower case, because callers lower the file name before the look-up.
constexpr std::array<std::string_view, 3> kAlbumInfoNames = {"albuminfo.txt", "album info.txt", "album_info.txt"};
// Rows, or tracks while grouping, between two progress reports.
constexpr int kReportEvery = 5000;
constexpr const char* kCancelled = "Scansione musica annullata";

using detail::must;

// Exact comparison: the caller lowers or normalises the text first.
bool one_of(std::string_view lowered, auto const& list)
{
    return std::find(list.begin(), list.end(), lowered) != list.end();
}

// Splits at each '/', trims the parts and drops empty ones, so both "A/B" and "A / B" give {"A",
// "B"}. A doubled or trailing slash adds nothing.
std::vector<std::string> split_path(std::string_view path)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        // Clamping npos to the size makes the last part end at the end of the text; start then
        // becomes size + 1 and the loop ends.
        const auto end = std::min(path.find('/', start), path.size());
        auto part = std::string(text::trim_unicode(path.substr(start, end - start)));
        if (!part.empty())
            out.push_back(std::move(part));
        start = end + 1;
    }
    return out;
}

// Gives the extension in lower case with its dot, the form kind_of looks up. The row's own value
// wins and the name is the fallback: "FLAC" gives ".flac", an empty value with "Song.MP3" gives
// ".mp3".
std::string dotted_ext(std::string_view ext, std::string_view name)
{
    std::string out = text::to_lower(text::trim_unicode(ext));
    if (out.empty()) {
        const auto dot = name.rfind('.');
        // A dot in first place marks a hidden file's name, not an extension: ".cover" yields an
        // empty text.
        if (dot != std::string_view::npos && dot > 0)
            out = text::to_lower(name.substr(dot));
    }
    if (!out.empty() && out[0] != '.')
        out.insert(out.begin(), '.');
    return out;
}

// What the walk does with a file. All but skipped become media items, with the text of kind_name
// as their type.
enum class MusicKind
{
    skipped,
    track,
    image,
    albuminfo,
};

// Expects the extension from dotted_ext. Audio is tested first; a cover name counts as an image
// even when its extension is not in the image set, and a text file counts only under one of the
// album information names.
MusicKind kind_of(std::string_view ext, std::string_view name)
{
    const auto& extensions = MediaExtensions::current();
    const auto lowered = text::to_lower(name);
    if (extensions.audio.contains(std::string(ext)))
        return MusicKind::track;
    if (extensions.images.contains(std::string(ext)) || is_music_cover_name(lowered))
        return MusicKind::image;
    if (one_of(lowered, kAlbumInfoNames))
        return MusicKind::albuminfo;
    return MusicKind::skipped;
}

// The stored item type. The later queries select on 'track', so a change of that text must be made
// there too. The empty text for skipped is not stored, as the walk passes over such files first.
const char* kind_name(MusicKind kind)
{
    switch (kind) {
    case MusicKind::track:
        return "track";
    case MusicKind::image:
        return "image";
    case MusicKind::albuminfo:
        return "albuminfo";
    case MusicKind::skipped:
        break;
    }
    return "";
}

/// The first existing local file among the candidates.
std::string real_file_path(std::initializer_list<std::string> candidates)
{
    for (const auto& candidate : candidates) {
        if (candidate.empty())
            continue;
        // With an error code a path that cannot be examined counts as no file, and the next
        // candidate is tried instead of the scan ending in an exception.
        std::error_code ec;
        if (fs::is_regular_file(fs::path(candidate), ec))
            return candidate;
    }
    return {};
}

// SQLite reads NULL as 0.0 through getDouble, so the null test keeps an unknown duration apart
// from a zero one.
std::optional<double> optional_double(const SQLite::Column& column)
{
    if (column.isNull())
        return std::nullopt;
    return column.getDouble();
}

// The separator keeps the two halves apart: channel "1" with message "23" and channel "12" with
// message "3" would otherwise give the same key.
std::string ref_key(std::string_view channel, std::string_view message)
{
    return std::string(channel) + '\x1f' + std::string(message);
}

// One run over one library. It keeps references to its constructor arguments, except for a copy of
// the index path, so they must outlive it. The counters and kept ids are not cleared between runs,
// so each run needs a new object. It is also the MusicRunControl the cataloguer gets, through
// which albums report, pause and stop.
class MusicScan final : public MusicRunControl
{
public:
    MusicScan(const sm::MediaDb& media,
              const fs::path& index,
              const sm::MediaLibrary& library,
              std::int64_t job,
              const ScanOptions& options,
              const ScanControl& control)
        : m_media(media)
        , m_index_path(index)
        , m_library(library)
        , m_job(job)
        , m_options(options)
        , m_control(control)
    {}

    ScanResult run();
    /// After a failure: the album in hand is rolled back and the connection closed, so the job's own
    /// update does not wait on this writer's lock.
    void abandon()
    {
        // The cataloguer and the upserter were built on the writer or its connection, so they go
        // before it.
        m_albums.reset();
        m_upsert.reset();
        m_writer.reset();
    }

    // ---- MusicRunControl
    bool stopped() const override { return m_control.stop.stop_requested(); }
    const StopToken& stop_token() const override { return m_control.stop; }
    bool wait_if_paused(int percent) override;
    // The progress sink is optional; without one the line is dropped.
    void report(int percent, const std::string& message) override
    {
        if (m_control.progress)
            m_control.progress->report(percent, message);
    }
    // Call this only where the rows written so far may be committed, since job_update flushes the
    // writer.
    void report_job(int percent, const std::string& message, const json& extra) override
    {
        report(percent, message);
        job_update("running", percent, message, extra);
    }

private:
    // The pause callback is optional; a run without one is never paused.
    bool paused() const { return m_control.paused && m_control.paused(); }
    /// The job row joins the transaction in hand (an album's), and both are committed.
    void job_update(std::string_view status, int percent, const std::string& message, const json& extra)
    {
        sm::update_scan_job(m_writer->conn(), m_job, status, percent, message, extra);
        m_writer->flush();
    }
    void read_settings();
    json counts_json() const;

    ScanResult full_scan();
    /// The walk; false when it was stopped.
    bool walk();
    void write_pending();
    MusicCounts rebuild_from_items(bool only_kept);
    MusicBuckets buckets_from_catalog();
    MusicCounts catalog_in_batches(const MusicBuckets& buckets, const MusicRowsByFolder& images, int start, int end,
                                   bool pause_check);
    std::pair<std::int64_t, std::int64_t> track_counts();
    std::pair<MusicRowsByFolder, MusicRowsByFolder> aux_rows(MusicBuckets* by_album, bool only_kept);

    const sm::MediaDb& m_media;
    fs::path m_index_path;
    const sm::MediaLibrary& m_library;
    std::int64_t m_job;
    const ScanOptions& m_options;
    const ScanControl& m_control;

    // Handed to the cataloguer when it is constructed, so it is filled before m_albums is made and
    // declared ahead of it to be destroyed later.
    SettingsMap m_settings;
    std::unique_ptr<storage::sqlite::Database> m_index;
    // Members are destroyed in reverse order, so m_albums and m_upsert go before the writer they
    // work on. Keep them declared after it.
    std::unique_ptr<ScanWriter> m_writer;
    std::unique_ptr<sm::MediaItemUpserter> m_upsert;
    std::unique_ptr<MusicAlbumCataloguer> m_albums;
    // Folder look-ups shared by the walk and the regrouping. It belongs to this library alone,
    // since it also holds the library's root prefixes.
    FolderMemo m_memo;
    // Catalogue paths by folder id and caption. The caption is part of the key because two files
    // of one folder can get different paths from their captions.
    std::map<std::pair<std::string, std::string>, MusicCatalogPath> m_paths;

    std::unordered_map<std::string, std::int64_t> m_parents; // stored parents by file reference
    // Items read by the walk but not yet written; write_pending empties it.
    std::vector<json> m_pending;
    // Ids the walk wrote, each once. The list goes to the final removal of unconfirmed rows, while
    // the set below prevents duplicates and answers the only_kept tests.
    std::vector<std::int64_t> m_kept_items;
    std::unordered_set<std::int64_t> m_kept_set;

    std::int64_t m_tracks = 0;
    std::int64_t m_sidecars = 0;
    std::int64_t m_skipped = 0;
    // Index rows taken in hand, skipped ones included, so it equals tracks plus sidecars plus
    // skipped.
    std::int64_t m_seen = 0;
    // Rows removed at the end of a completed full scan; it stays 0 when the scan is stopped.
    std::int64_t m_reset = 0;
    MusicCounts m_counts;
};

// Returns true when the caller must stop, also when nothing was paused, so it doubles as a plain
// stop test. It writes the job row and therefore needs m_writer.
bool MusicScan::wait_if_paused(int percent)
{
    if (!paused())
        return stopped();
    // job_update commits, so no write transaction stays open while the scan waits.
    job_update("paused", percent, "Scansione in pausa", json::object());
    report(percent, "Scansione in pausa");
    Clock& clock = m_control.clock ? *m_control.clock : system_clock();
    // Both conditions are read again after each poll, so a stop also ends a pause that is never
    // lifted.
    while (paused() && !stopped())
        wait_on_clock(clock, kPausePoll);
    // The job row still says "paused" here; the caller that sees the stop sets it to "canceled".
    if (stopped())
        return true;
    job_update("running", percent, "Scansione ripresa", json::object());
    report(percent, "Scansione ripresa");
    return false;
}

// The scraper profile of the library is laid over the general settings value by value. A profile
// with language "it" and no country replaces metadata_language and leaves metadata_country as it
// was. A profile id that finds no profile changes nothing.
void MusicScan::read_settings()
{
    m_settings = must(sm::get_settings(m_media));
    if (m_library.scraper_profile_id)
        if (const auto profile = must(sm::get_scraper_profile(m_media, *m_library.scraper_profile_id))) {
            const auto take = [&](const char* key, const std::string& value) {
                if (!value.empty())
                    m_settings[key] = value;
            };
            take("metadata_language", profile->language);
            take("metadata_country", profile->country);
            take("music_scraper", profile->music_provider);
        }
}

// Snapshot for the job row and the result. The album counts in it stay zero until
// rebuild_from_items has returned, because m_counts is assigned only then.
json MusicScan::counts_json() const
{
    json out{{"inserted_tracks", m_tracks},
             {"inserted_sidecars", m_sidecars},
             {"skipped", m_skipped},
             {"files_seen", m_seen},
             {"reset_rows", m_reset}};
    m_counts.write_to(out);
    return out;
}

// Upserts the buffered items, records their ids as kept and commits them. Nothing happens with an
// empty buffer, so callers may call it freely before a wait or an exit.
void MusicScan::write_pending()
{
    if (m_pending.empty())
        return;
    auto& conn = m_writer->conn();
    // Made on first use and kept for the later batches of the run.
    if (!m_upsert)
        m_upsert = std::make_unique<sm::MediaItemUpserter>(conn);
    for (const auto& item : m_pending) {
        const auto id = (*m_upsert)(m_library.id, item);
        // Two index rows that end in the same media item give its id twice; only the first is
        // added to the list.
        if (m_kept_set.insert(id).second)
            m_kept_items.push_back(id);
    }
    m_writer->flush();
    m_pending.clear();
}

// Reads the index row by row and buffers one media item for each track, image or album information
// file. At most one batch of items is held in memory. The rows written before a stop stay in the
// database.
bool MusicScan::walk()
{
    // Starts at 1 and is kept at 1 or more, since walk_percent divides by it. A failed count only
    // spoils the percentages: with a total of 1 every row reports 20.
    std::int64_t total = 1;
    {
        const auto counted = idx::count_files_for_library(m_index_path, m_library.root_folder_id);
        if (counted.ok())
            total = std::max<std::int64_t>(1, *counted);
        else
            logger()->warn("Conteggio file libreria musica non riuscito: {}", counted.error().message);
    }
    report(1, fmt::format("Musica: sorgente pronta, leggo {} file a batch.", total));
    auto cursor = must(idx::iter_files_for_library(m_index_path, m_library.root_folder_id));
    // The walk takes the first 20 percent: row 2500 of 10000 gives 2500 * 20 / 10000 = 5. The
    // clamp also covers an index that holds more rows than were counted.
    const auto walk_percent = [&](std::int64_t index) {
        return static_cast<int>(std::clamp<std::int64_t>(index * 20 / total, 1, 20));
    };
    std::int64_t index = 0;
    for (;;) {
        auto next = must(cursor.next());
        if (!next)
            break;
        ++index;
        const auto& row = *next;
        // The order matters: stop tests come first, and a pause writes the buffer before it waits,
        // so no read items sit in memory meanwhile. wait_if_paused returns true only for a stop,
        // so a lifted pause goes on with this same row. When the loop is left here, the current
        // row has not been processed or counted.
        if (stopped() || (m_control.stop_before_row && m_control.stop_before_row(static_cast<std::size_t>(index))) ||
            (paused() && (write_pending(), wait_if_paused(walk_percent(index))))) {
            write_pending();
            return false;
        }
        const std::string name = !row.file_name.empty() ? row.file_name : row.original_filename;
        const std::string ext = dotted_ext(row.ext, name);
        const auto kind = kind_of(ext, name);
        m_seen = index;
        // Skipped files report too, or a long stretch of other files would show no progress. This
        // is a console line only, without a job update.
        if (kind == MusicKind::skipped) {
            ++m_skipped;
            if (index % kReportEvery == 0)
                report(walk_percent(index),
                       fmt::format("Musica: letti {}/{} file, {} tracce, {} sidecar", index, total, m_tracks,
                                   m_sidecars));
            continue;
        }
        // A file without a parent folder is filed under the library's root folder.
        const std::string folder = !row.parent_id.empty() ? row.parent_id : m_library.root_folder_id;
        // The path is worked out once for each pair of folder and caption; other files with the
        // same pair reuse it.
        auto found = m_paths.find({folder, row.caption});
        if (found == m_paths.end())
            found = m_paths
                        .emplace(std::make_pair(folder, row.caption),
                                 music_catalog_path_for_row(*m_index, m_library, folder, m_memo, row.caption))
                        .first;
        const MusicCatalogPath& where = found->second;
        const auto parsed = sm::parse_media_from_folder_tree(name, "music", relative_folder_parts(*m_index, m_library, folder, m_memo));
        const std::string local_folder = folder_real_path(row.additional_info);
        // Looked up for tracks only. The second candidate covers a row whose additional_info names
        // the file itself; a directory fails the regular file test and is not taken.
        std::string real_path;
        if (kind == MusicKind::track && !local_folder.empty())
            real_path = real_file_path({(fs::path(local_folder) / name).string(), local_folder});
        // Three steps: the parsed title, the cleaned file stem, then the raw name, so a title is
        // missing only when the name itself is empty.
        std::string title = parsed.title;
        if (title.empty())
            title = sm::clean_title(file_stem(name));
        if (title.empty())
            title = name;
        std::string mime = storage::mime_type_for_name(name);
        if (mime.empty())
            mime = "application/octet-stream";
        const std::int64_t size = row.peso ? static_cast<std::int64_t>(*row.peso) : 0;
        // The local copy comes first. Otherwise the real folder chain is kept when the caption
        // gave the item a different catalogue path; when the two paths are equal the field stays
        // empty.
        std::string source_path = real_path;
        if (source_path.empty() && where.source_path != where.catalog_path)
            source_path = where.source_path;
        // Stays null for a file that had no stored parent, such as one seen for the first time.
        json parent = nullptr;
        if (const auto kept = m_parents.find(ref_key(row.channel_id, row.message_id)); kept != m_parents.end())
            parent = kept->second;
        // The hash is not computed from the file's content: channel 7, message 42 and size 5000
        // give "7:42:5000", so it changes with the file reference or the size. The chosen title
        // also stands in for a missing original or sort title.
        m_pending.push_back(json{
            {"type", kind_name(kind)},
            {"title", title},
            {"original_title", parsed.original_title && !parsed.original_title->empty() ? *parsed.original_title : title},
            {"sort_title", !parsed.sort_title.empty() ? parsed.sort_title : title},
            {"year", parsed.year ? json(*parsed.year) : json(nullptr)},
            {"parent_id", parent},
            {"folder_id", folder},
            {"file_channel_id", row.channel_id},
            {"file_message_id", row.message_id},
            {"file_id", row.file_id},
            {"file_name", name},
            {"original_filename", !row.original_filename.empty() ? row.original_filename : name},
            {"path", where.catalog_path},
            {"source_path", source_path},
            {"ext", ext},
            {"mime_type", mime},
            {"size", size},
            {"hash", fmt::format("{}:{}:{}", row.channel_id, row.message_id, size)}});
        if (kind == MusicKind::track)
            ++m_tracks;
        else
            ++m_sidecars;
        // Bounds the memory held by the walk, whatever the size of the library.
        if (m_pending.size() >= kMusicItemBatch)
            write_pending();
        if (index % kReportEvery == 0)
            report_job(walk_percent(index),
                       fmt::format("Musica: letti {}/{} file, {} tracce, {} sidecar", index, total, m_tracks, m_sidecars),
                       counts_json());
    }
    // Writes the last, partly filled batch; the regrouping reads the items back from the database
    // and accepts only ids recorded here.
    write_pending();
    // Reports the remainder after the last full step: 12000 rows report at 5000, 10000 and here,
    // while 10000 rows do not report twice. An empty library reports nothing.
    if (index > 0 && index % kReportEvery != 0)
        report_job(walk_percent(index),
                   fmt::format("Musica: letti {}/{} file, {} tracce, {} sidecar", index, total, m_tracks, m_sidecars),
                   counts_json());
    return true;
}

// Sorts the stored items that are neither tracks nor albums by folder id: images first in the
// pair, album information files second. Other rows are left out. The ids' order is kept within a
// folder.
std::pair<MusicRowsByFolder, MusicRowsByFolder> MusicScan::aux_rows(MusicBuckets* by_album, bool only_kept)
{
    MusicRowsByFolder images;
    MusicRowsByFolder infos;
    (void)by_album;
    SQLite::Statement q(m_writer->reader(),
                        "SELECT id, type, folder_id, file_channel_id, file_message_id, file_name, original_filename, "
                        "path, ext FROM media_items WHERE library_id = ? AND type <> 'track' AND type <> 'album' "
                        "ORDER BY id");
    q.bind(1, m_library.id);
    const auto& extensions = MediaExtensions::current();
    while (q.executeStep()) {
        const auto id = q.getColumn(0).getInt64();
        // With only_kept, rows that this run's walk did not write are passed over; a completed
        // full scan removes them afterwards.
        if (only_kept && !m_kept_set.contains(id))
            continue;
        // The name, extension and folder are copied out of the row first, because the row itself
        // is moved into one of the maps below.
        json row = storage::sqlite::row_json(q);
        const std::string name = !row.value("file_name", "").empty() ? row.value("file_name", "")
                                                                     : row.value("original_filename", "");
        const std::string lowered = text::to_lower(name);
        const std::string ext = dotted_ext(row.value("ext", ""), name);
        const std::string folder = row.value("folder_id", "");
        if (extensions.images.contains(ext) || is_music_cover_name(lowered))
            images[folder].push_back(std::move(row));
        else if (one_of(lowered, kAlbumInfoNames))
            infos[folder].push_back(std::move(row));
    }
    return {std::move(images), std::move(infos)};
}

// Groups the stored tracks by album identity and catalogues the buckets. only_kept limits it to
// items this run's walk wrote; a refresh passes false because it has not walked. Returns zero
// counts when there are no tracks or when stopped while grouping, so the caller must test
// stopped() itself.
MusicCounts MusicScan::rebuild_from_items(bool only_kept)
{
    auto [images, infos] = aux_rows(nullptr, only_kept);
    // Images filed under the album key of their own identity too.
    std::unordered_map<std::string, std::vector<json>> images_by_album;
    // A cover in a disc folder gets the same album key as the tracks of the other discs, so it
    // reaches the album even though its folder id differs from theirs.
    for (const auto& [folder, rows] : images)
        for (const auto& row : rows) {
            // An image whose identity cannot be worked out is left out of this map alone; the scan
            // goes on and the row remains in images under its folder.
            try {
                const auto identity =
                    music_album_identity(*m_index, m_library, folder, row.value("file_name", ""), m_memo, row.value("path", ""));
                images_by_album[identity.album_key].push_back(row);
            } catch (const std::exception& e) {
                logger()->debug("Immagine musica senza album: {}", e.what());
            }
        }
    // The order decides which track comes first in its album, and that track supplies the album's
    // fields below.
    SQLite::Statement q(m_writer->reader(),
                        "SELECT id, COALESCE(title, ''), year, COALESCE(folder_id, ''), COALESCE(file_channel_id, ''), "
                        "COALESCE(file_message_id, ''), COALESCE(file_id, ''), COALESCE(file_name, ''), "
                        "COALESCE(original_filename, ''), COALESCE(path, ''), COALESCE(source_path, ''), "
                        "COALESCE(ext, ''), COALESCE(size, 0), duration FROM media_items WHERE library_id = ? AND "
                        "type = 'track' ORDER BY path, folder_id, file_name");
    q.bind(1, m_library.id);
    MusicBuckets buckets;
    std::int64_t count = 0;
    std::vector<MusicTrackEntry> tracks;
    // Runs parallel to tracks: years[i] is the stored year of tracks[i], so both must be filled in
    // the same turn.
    std::vector<std::optional<int>> years;
    while (q.executeStep()) {
        const auto id = q.getColumn(0).getInt64();
        if (only_kept && !m_kept_set.contains(id))
            continue;
        MusicTrackEntry t;
        t.item_id = id;
        t.folder_id = q.getColumn(3).getString();
        t.file_channel_id = q.getColumn(4).getString();
        t.file_message_id = q.getColumn(5).getString();
        t.file_id = q.getColumn(6).getString();
        t.file_name = q.getColumn(7).getString();
        // Falls back to the original file name and then to the title, as the album identity reads
        // the track's number and title from this name.
        if (t.file_name.empty())
            t.file_name = q.getColumn(8).getString();
        if (t.file_name.empty())
            t.file_name = q.getColumn(1).getString();
        t.path = q.getColumn(9).getString();
        t.real_file_path = real_file_path({q.getColumn(10).getString(), t.path});
        t.ext = q.getColumn(11).getString();
        t.size = q.getColumn(12).getInt64();
        t.duration = optional_double(q.getColumn(13));
        years.push_back(q.getColumn(2).isNull() ? std::nullopt : std::optional<int>(q.getColumn(2).getInt()));
        tracks.push_back(std::move(t));
        ++count;
    }
    // The query above has been read to its end by now, so the job updates in this loop do not
    // commit in the middle of it.
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        if (stopped() || wait_if_paused(1))
            return {};
        auto& t = tracks[i];
        const auto identity = music_album_identity(*m_index, m_library, t.folder_id, t.file_name, m_memo, t.path);
        t.track = identity.track;
        auto [at, made] = buckets.try_emplace(identity.album_key);
        auto& b = at->second;
        // Only the first track of an album fills the shared fields; later ones just join the track
        // list.
        if (made) {
            b.album_key = identity.album_key;
            b.artist_name = identity.artist_name;
            b.album_title = identity.album_title;
            b.tidal_album_id = identity.tidal_album_id;
            // A year in the album folder's name wins over the one stored with the track.
            b.year = identity.year ? identity.year : years[i];
            b.quality_flags = identity.quality_flags;
            b.album_folder = identity.album_folder;
            // This is the folder the track lies in, which may be a disc folder, while
            // album_folder_id below has climbed to the album's own.
            b.folder_id = t.folder_id;
            b.album_folder_id = identity.album_folder_id;
            b.folder_genres = identity.folder_genres;
            b.path = t.path;
            b.source = "media-items";
            b.catalog_key = music_album_catalog_key(identity.album_key, identity.tidal_album_id);
            b.source_container = identity.source_container;
            b.relative_parts = identity.relative_parts;
            if (const auto found = images_by_album.find(identity.album_key); found != images_by_album.end())
                b.image_rows = found->second;
        }
        // The move comes last, since the fields of t are still read above when the bucket is new.
        b.tracks.push_back(std::move(t));
        const auto index = static_cast<std::int64_t>(i + 1);
        if (index % kReportEvery == 0 || index == count) {
            // Grouping reports 0 to 8: track 5000 of 20000 gives 5000 * 8 / 20000 = 2.
            const int percent = static_cast<int>(std::min<std::int64_t>(8, index * 8 / std::max<std::int64_t>(1, count)));
            json extra{{"media_tracks", count}, {"albums", buckets.size()}};
            report_job(percent, fmt::format("Musica: {}/{} tracce lette, {} album preparati", index, count, buckets.size()),
                       extra);
        }
    }
    if (buckets.empty())
        return {};
    return catalog_in_batches(buckets, images, 8, 98, true);
}

// Catalogues the buckets in key order, some at a time, and adds up the counts. A stop between
// batches ends the loop with the counts gathered so far. With pause_check false no pause is
// awaited here, though the cataloguer can still wait through this object.
MusicCounts MusicScan::catalog_in_batches(const MusicBuckets& buckets,
                                          const MusicRowsByFolder& images,
                                          int start,
                                          int end,
                                          bool pause_check)
{
    MusicCounts total;
    // At least 1, because the batch count is a division by it.
    const std::size_t size = std::max<std::int64_t>(1, int_setting(m_settings, "music_tidal_batch_size", 1));
    // Rounds up: 25 albums in batches of 10 make 3 batches, the last with 5. No buckets make 0
    // batches, and the loop with its divisions by batches is not entered.
    const std::size_t batches = (buckets.size() + size - 1) / size;
    const int span = std::max(1, end - start);
    auto it = buckets.begin();
    for (std::size_t b = 1; b <= batches; ++b) {
        if (stopped() || (pause_check && wait_if_paused(start)))
            break;
        // Shares the span evenly: from 8 to 98 with 3 batches gives 8 to 38, 38 to 68 and 68 to
        // 98.
        const int from = start + static_cast<int>((b - 1) * static_cast<std::size_t>(span) / batches);
        const int to = start + static_cast<int>(b * static_cast<std::size_t>(span) / batches);
        // Positions counted from 1, as the message shows them; the iterator itself carries on from
        // batch to batch.
        const std::size_t first = (b - 1) * size + 1;
        const std::size_t last = std::min(buckets.size(), b * size);
        MusicBuckets batch;
        for (std::size_t i = first; i <= last; ++i, ++it)
            batch.emplace(it->first, it->second);
        // Holds the totals of the batches finished before this one.
        json extra = json::object();
        total.write_to(extra);
        report_job(std::min(98, from),
                   fmt::format("Musica: scraper batch {}/{}, album {}-{} di {}", b, batches, first, last, buckets.size()),
                   extra);
        // With more batches than percentage points, from and to can be equal; from + 1 then still
        // gives the cataloguer a range. The cap of 99 leaves 100 to the completed report.
        total.add(m_albums->catalog(batch, images, std::min(98, from), std::min(99, std::max(from + 1, to))));
    }
    return total;
}

// Builds buckets from the stored albums and tracks instead of from folder names, so a refresh
// keeps the grouping already catalogued. Albums without tracks are left out. Image rows are not
// loaded.
MusicBuckets MusicScan::buckets_from_catalog()
{
    MusicBuckets out;
    auto& db = m_writer->reader();
    SQLite::Statement albums(db,
                             "SELECT a.id, COALESCE(a.item_id, 0), COALESCE(a.artist_name, ''), COALESCE(ar.name, ''), "
                             "COALESCE(a.title, ''), COALESCE(a.tidal_album_id, ''), a.year, COALESCE(m.folder_id, ''), "
                             "COALESCE(a.genres_json, '[]'), COALESCE(m.path, ''), COALESCE(a.source, '') "
                             "FROM music_albums a LEFT JOIN music_artists ar ON ar.id = a.artist_id "
                             "LEFT JOIN media_items m ON m.id = a.item_id WHERE a.library_id = ? "
                             "ORDER BY LOWER(COALESCE(ar.name, '')), a.year DESC, LOWER(a.title)");
    albums.bind(1, m_library.id);
    SQLite::Statement tracks(db,
                             "SELECT COALESCE(t.item_id, 0), COALESCE(t.file_name, ''), COALESCE(t.title, ''), "
                             "COALESCE(t.file_channel_id, ''), COALESCE(t.file_message_id, ''), COALESCE(t.file_id, ''), "
                             "COALESCE(NULLIF(t.path, ''), m.path, ''), COALESCE(t.format, ''), COALESCE(t.size, 0), "
                             "t.duration, COALESCE(t.artist_name, ''), COALESCE(t.disc_number, 1), t.track_number, "
                             "COALESCE(m.source_path, ''), COALESCE(m.path, '') FROM music_tracks t "
                             "LEFT JOIN media_items m ON m.id = t.item_id WHERE t.album_id = ? "
                             "ORDER BY t.disc_number, t.track_number, LOWER(t.title)");
    while (albums.executeStep()) {
        MusicAlbumBucket b;
        const auto album_id = albums.getColumn(0).getInt64();
        b.tidal_album_id = albums.getColumn(5).getString();
        // An album without a TIDAL id gets its row id, as in "catalog:17", so two such albums with
        // the same title stay apart.
        b.album_key = !b.tidal_album_id.empty() ? b.tidal_album_id : "catalog:" + std::to_string(album_id);
        b.album_item_id = albums.getColumn(1).getInt64();
        // The artist text on the album row comes first, then the name of the linked artist.
        b.artist_name = albums.getColumn(2).getString();
        if (b.artist_name.empty())
            b.artist_name = albums.getColumn(3).getString();
        b.album_title = albums.getColumn(4).getString();
        b.album_folder = b.album_title;
        if (!albums.getColumn(6).isNull())
            b.year = albums.getColumn(6).getInt();
        // Empty when the album has no media item, as the join then finds no row.
        b.folder_id = albums.getColumn(7).getString();
        b.album_folder_id = b.folder_id;
        // Parsing with exceptions off turns damaged JSON into a discarded value, so one bad row
        // does not end the refresh.
        for (const auto& g : split_genres(json::parse(albums.getColumn(8).getString(), nullptr, false)))
            b.folder_genres.push_back(g);
        b.path = albums.getColumn(9).getString();
        b.source = albums.getColumn(10).getString();
        if (b.source.empty())
            b.source = "catalog";
        // One prepared statement serves every album. SQLite accepts a new binding only after the
        // reset.
        tracks.reset();
        tracks.bind(1, album_id);
        while (tracks.executeStep()) {
            MusicTrackEntry t;
            t.item_id = tracks.getColumn(0).getInt64();
            t.file_name = tracks.getColumn(1).getString();
            if (t.file_name.empty())
                t.file_name = tracks.getColumn(2).getString();
            t.file_channel_id = tracks.getColumn(3).getString();
            t.file_message_id = tracks.getColumn(4).getString();
            t.file_id = tracks.getColumn(5).getString();
            t.path = tracks.getColumn(6).getString();
            // The stored format may come with or without its dot: "FLAC" and ".flac" both end as
            // ".flac", and an empty one stays empty.
            std::string format = text::to_lower(tracks.getColumn(7).getString());
            if (!format.empty() && format[0] == '.')
                format.erase(0, 1);
            t.ext = format.empty() ? std::string() : "." + format;
            t.size = tracks.getColumn(8).getInt64();
            t.duration = optional_double(tracks.getColumn(9));
            t.track.title = tracks.getColumn(2).getString();
            t.track.artist = tracks.getColumn(10).getString();
            t.track.disc_number = tracks.getColumn(11).getInt();
            // A missing number stays unset rather than becoming track 0.
            if (!tracks.getColumn(12).isNull())
                t.track.track_number = tracks.getColumn(12).getInt();
            t.real_file_path = real_file_path({tracks.getColumn(13).getString(), t.path, tracks.getColumn(14).getString()});
            b.tracks.push_back(std::move(t));
        }
        // emplace keeps an existing entry, so when two albums carry the same TIDAL id the first in
        // query order stands.
        if (!b.tracks.empty())
            out.emplace(b.album_key, std::move(b));
    }
    return out;
}

// First the track items, second the catalogued tracks. COUNT yields one row even for an empty
// table, so a single step is enough for each query.
std::pair<std::int64_t, std::int64_t> MusicScan::track_counts()
{
    auto& db = m_writer->reader();
    SQLite::Statement media(db, "SELECT COUNT(*) FROM media_items WHERE library_id = ? AND type = 'track'");
    media.bind(1, m_library.id);
    media.executeStep();
    SQLite::Statement catalogued(db, "SELECT COUNT(*) FROM music_tracks WHERE library_id = ?");
    catalogued.bind(1, m_library.id);
    catalogued.executeStep();
    return {media.getColumn(0).getInt64(), catalogued.getColumn(0).getInt64()};
}

// The order is essential: stored parents are read before the walk rewrites the items, albums are
// built from what the walk wrote, and the removal runs only after both have finished without a
// stop.
ScanResult MusicScan::full_scan()
{
    report(0, "Musica: preparo scansione streaming, senza caricare tutta la libreria in memoria.");
    job_update("running", 0, "Musica: preparo scansione streaming, senza caricare tutta la libreria in memoria.",
               json::object());
    {
        // The walk rewrites every item whole: a track keeps the album item it hangs under until its album
        // is catalogued again.
        SQLite::Statement q(m_writer->reader(),
                            "SELECT file_channel_id, file_message_id, parent_id FROM media_items WHERE library_id = ? "
                            "AND parent_id IS NOT NULL AND type <> 'album'");
        q.bind(1, m_library.id);
        while (q.executeStep())
            m_parents[ref_key(q.getColumn(0).getString(), q.getColumn(1).getString())] = q.getColumn(2).getInt64();
    }
    // Ends the job as canceled and skips the removal, so rows the scan had not reached stay in the
    // database. What was already written stays too.
    const auto cancelled = [&] {
        job_update("canceled", 0, kCancelled, counts_json());
        return ScanResult{false, std::string(kCancelled) + ".", json{{"music", counts_json()}}};
    };
    if (!walk())
        return cancelled();
    report(21, fmt::format("Musica: indicizzazione file completata, {} tracce. Creo album, artisti, generi e indici app.",
                           m_tracks));
    m_counts = rebuild_from_items(true);
    // A stop during the cataloguing shows only here, as the counts look like any others. Without
    // this test the albums not yet reached would be removed as unconfirmed.
    if (stopped())
        return cancelled();
    // Complete: what the scan neither wrote nor confirmed goes, in one transaction.
    auto kept_items = m_kept_items;
    // The walk writes no album items, so their ids must come from the cataloguer or they would
    // count as unconfirmed.
    kept_items.insert(kept_items.end(), m_albums->confirmed_items().begin(), m_albums->confirmed_items().end());
    m_reset = sm::remove_unconfirmed_music_rows(m_writer->conn(), m_library.id, kept_items, m_albums->confirmed_albums());
    m_writer->flush();
    // Taken after the removal, so that reset_rows is included.
    const json counts = counts_json();
    job_update("completed", 100, "Scansione musica completata", counts);
    report(100, "Scansione musica completata");
    return {true, "Scansione musica completata.", json{{"music", counts}}};
}

// Chooses between the full scan and the refresh. Failures leave as exceptions for run_music_scan
// to record.
ScanResult MusicScan::run()
{
    // The settings, the index and the writer come before the cataloguer, which is built on the
    // settings and the writer.
    read_settings();
    m_index = must(sm::connect_main_db(m_index_path));
    m_writer = std::make_unique<ScanWriter>(must(m_media.connect_media_db()));
    m_albums = std::make_unique<MusicAlbumCataloguer>(
        m_media, *m_writer, m_library, m_settings, m_options.music, *this, m_options.refresh_metadata);
    if (!m_options.refresh_metadata)
        return full_scan();
    const auto [media_tracks, catalogued] = track_counts();
    // A refresh has nothing to work on without track items, so it becomes a full scan, removal
    // included.
    if (media_tracks == 0) {
        report(0, "Catalogo musica vuoto: eseguo scansione completa per creare tracce, album e metadati.");
        return full_scan();
    }
    bool rebuilt = false;
    // The catalogue is used as it stands when it covers about nine tenths of the track items. The
    // product is cut to a whole number: 5 items ask for 4 tracks. A single item asks for 0, which
    // is why catalogued > 0 is tested as well.
    if (catalogued > 0 && catalogued >= static_cast<std::int64_t>(static_cast<double>(media_tracks) * 0.9)) {
        const auto buckets = buckets_from_catalog();
        report_job(1,
                   fmt::format("Aggiornamento metadati musica: {} album già catalogati ({}/{} tracce). Avvio scraper.",
                               buckets.size(), catalogued, media_tracks),
                   json{{"albums", buckets.size()}, {"catalog_tracks", catalogued}, {"media_tracks", media_tracks}});
        m_counts = catalog_in_batches(buckets, {}, 1, 99, false);
    } else {
        const std::string text = fmt::format(
            "Catalogo album musica incompleto: {}/{} tracce catalogate. Ricostruisco album dalle tracce già scansionate.",
            catalogued, media_tracks);
        report_job(0, text, json{{"catalog_tracks", catalogued}, {"media_tracks", media_tracks}});
        // False because no walk filled m_kept_set; with true every row would be passed over.
        m_counts = rebuild_from_items(false);
        rebuilt = true;
    }
    // Only the album counts, as a refresh reads no index files.
    json counts = json::object();
    m_counts.write_to(counts);
    // Both ways above return normally after a stop, so it is tested before the job is marked
    // completed.
    if (stopped()) {
        job_update("canceled", 0, "Aggiornamento metadati annullato", counts);
        return {false, "Aggiornamento metadati annullato.", json{{"music", counts}}};
    }
    json result{{"music", counts}};
    if (rebuilt)
        result["rebuilt_from_media_items"] = true;
    job_update("completed", 100, "Aggiornamento metadati completato", result);
    report(100, "Aggiornamento metadati completato");
    return {true, "Aggiornamento metadati completato.", result};
}

} // namespace

// True for folders that only collect music and name neither an artist nor an album.
bool is_music_container_folder(std::string_view name)
{
    return one_of(norm_key(name), kContainerFolders);
}

// The whole name must match: "CD1", "Disc 02" and "disk 3" do, while "CD" and "CD1 Live" do not.
bool is_music_disc_folder(std::string_view name)
{
    return text::cached_regex(R"((?:cd|disc|disk|disco)\s*0*\d{1,3})", text::kRegexCaseless)
        .full_match(text::trim_unicode(name))
        .has_value();
}

// Picks the folder names that are a genre as a whole and returns them trimmed, in the folder's own
// spelling. The order is kept, and a genre that occurs twice is returned twice.
std::vector<std::string> music_folder_genres(const std::vector<std::string>& parts)
{
    std::vector<std::string> out;
    for (const auto& part : parts) {
        const auto key = norm_key(part);
        const bool hint = std::any_of(kGenreHints.begin(), kGenreHints.end(), [&](std::string_view g) {
            return norm_key(g) == key;
        });
        if (hint && !key.empty())
            out.emplace_back(text::trim_unicode(part));
    }
    return out;
}

// The first line that starts with "path:" or "percorso:", in any case, decides. Later lines are
// not read even if this one yields no parts. Without such a line the result is empty.
std::vector<std::string> music_caption_path_parts(std::string_view caption)
{
    const auto& line = text::cached_regex(R"(^\s*(?:path|percorso)\s*:\s*(.*)$)", text::kRegexCaseless);
    std::size_t start = 0;
    while (start <= caption.size()) {
        const auto end = std::min(caption.find('\n', start), caption.size());
        const auto found = line.match(caption.substr(start, end - start));
        // Advanced before the test, so that continue goes on to the next line.
        start = end + 1;
        if (!found)
            continue;
        std::vector<std::string> out;
        for (auto& segment : file_manager::restore_path_segments(found->group(1))) {
            auto part = std::string(text::trim_unicode(segment));
            if (!part.empty())
                out.push_back(std::move(part));
        }
        return out;
    }
    return {};
}

// The catalogue path is the real folder chain unless the caption tells more. source_path always
// keeps the real chain, so a caller can see the difference.
MusicCatalogPath music_catalog_path_for_row(storage::sqlite::Database& index,
                                            const sm::MediaLibrary& library,
                                            const std::string& folder_id,
                                            FolderMemo& memo,
                                            std::string_view caption)
{
    MusicCatalogPath out;
    out.source_path = idx::folder_path(index, folder_id);
    const auto relative = relative_folder_parts(index, library, folder_id, memo);
    for (const auto& part : relative)
        if (is_music_container_folder(part)) {
            out.source_container = part;
            break;
        }
    out.catalog_path = out.source_path;
    const auto caption_parts = music_caption_path_parts(caption);
    if (caption_parts.empty())
        return out;
    // Counts the folders that can name something, leaving out containers and discs: {"Music 01",
    // "Queen", "CD1"} gives 1.
    std::size_t content = 0;
    for (const auto& part : relative)
        if (!is_music_container_folder(part) && !is_music_disc_folder(part))
            ++content;
    // The caption is used for a file directly in the library or in a container folder, or when it
    // has at least two levels and the folders fewer than two. {"Rock"} with the caption {"Queen",
    // "Innuendo"} becomes root / Rock / Queen / Innuendo; {"Queen", "Innuendo"} keeps its own
    // path.
    const bool use = relative.empty() || is_music_container_folder(relative.back()) ||
                     (caption_parts.size() >= 2 && content < 2);
    if (!use)
        return out;
    // music_album_identity strips this same root, with the same fallback label, from the front of
    // a known path. Change both together, or the root would be taken for a folder of the music.
    std::string root(text::trim_unicode(library.root_path));
    if (root.empty())
        root = std::string(idx::kRootFolderLabel);
    std::string path = root;
    for (const auto& part : relative)
        path += " / " + part;
    for (const auto& part : caption_parts)
        path += " / " + part;
    out.catalog_path = std::move(path);
    out.caption_used = true;
    return out;
}

// Reads an album's identity from the path, going upwards from the file: past a disc folder, past
// containers, to the album folder, then on to the nearest artist folder. A known path is preferred
// to the folder chain because it may hold levels taken from a caption.
MusicAlbumIdentity music_album_identity(storage::sqlite::Database& index,
                                        const sm::MediaLibrary& library,
                                        const std::string& folder_id,
                                        std::string_view file_name,
                                        FolderMemo& memo,
                                        std::string_view known_path)
{
    MusicAlbumIdentity id;
    std::vector<std::string> parts;
    if (!known_path.empty()) {
        parts = split_path(known_path);
        // Removes the prefix only when all its parts match exactly; otherwise the path stays
        // whole. Each prefix is tried on what the one before it left.
        const auto drop_prefix = [&](const std::vector<std::string>& prefix) {
            if (!prefix.empty() && parts.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), parts.begin()))
                parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(prefix.size()));
        };
        // Computed once per memo, so a memo must not be shared between libraries.
        if (!memo.root_prefixes) {
            // The library's root path, and the folder chain above the library's own folder, which a path
            // made from the folder chain starts with.
            std::string root_text(text::trim_unicode(library.root_path));
            memo.root_prefixes.emplace();
            memo.root_prefixes->push_back(split_path(root_text.empty() ? std::string(idx::kRootFolderLabel) : root_text));
            memo.root_prefixes->push_back(idx::folder_parts(index, library.root_folder_id));
        }
        for (const auto& prefix : *memo.root_prefixes)
            drop_prefix(prefix);
    }
    // Reached without a known path, or when that path held nothing beyond the library's root.
    if (parts.empty())
        parts = relative_folder_parts(index, library, folder_id, memo);
    id.relative_parts = parts;
    id.track = sm::parse_music_track_file(file_name);
    // position and album_folder_id climb together, one in the path and one in the folder tree.
    // When no parent id is found, the id stays where it was.
    std::string album_folder_id = folder_id;
    std::ptrdiff_t position = static_cast<std::ptrdiff_t>(parts.size()) - 1;
    // For Queen / Innuendo / CD2 the position moves from CD2 to Innuendo. At most three digits are
    // read, so the conversion cannot overflow, and a disc numbered 0 counts as 1.
    if (position >= 0 && is_music_disc_folder(parts[static_cast<std::size_t>(position)])) {
        // A name without its own disc number takes the disc folder's: CD2's first track is 2-1.
        if (id.track.disc_number == 1)
            if (const auto digits = text::cached_regex(R"(\d{1,3}$)").search(text::trim_unicode(parts[static_cast<std::size_t>(position)])))
                id.track.disc_number = std::max(1, std::stoi(std::string(digits->group(0))));
        --position;
        if (const auto parent = folder_parent_id(index, album_folder_id, memo); !parent.empty())
            album_folder_id = parent;
    }
    // Stops at the first part even if that is a container, which leaves the case of loose tracks
    // to the test further down.
    while (position > 0 && is_music_container_folder(parts[static_cast<std::size_t>(position)])) {
        --position;
        if (const auto parent = folder_parent_id(index, album_folder_id, memo); !parent.empty())
            album_folder_id = parent;
    }
    // With no folder left, the file's own stem stands in for the album folder.
    std::string album_folder =
        position >= 0 ? parts[static_cast<std::size_t>(position)] : file_stem(file_name);
    std::string artist_folder;
    // The nearest folder above the album that is neither container nor disc: Music 01 / Queen /
    // Innuendo gives "Queen". It stays empty when there is none.
    for (std::ptrdiff_t i = position - 1; i >= 0; --i) {
        const auto& part = parts[static_cast<std::size_t>(i)];
        if (!is_music_container_folder(part) && !is_music_disc_folder(part)) {
            artist_folder = part;
            break;
        }
    }
    const auto album = sm::parse_music_album_folder(album_folder);
    id.album_title = album.title;
    id.tidal_album_id = album.tidal_album_id.value_or("");
    id.year = album.year;
    id.quality_flags = album.quality_flags;
    id.album_folder = album_folder;
    id.album_folder_id = album_folder_id;
    // Loose tracks lying in a container form the album "Singoli". Whatever the container's name
    // was parsed into is cleared, and the folder id returns to the file's own folder. The position
    // is 0 here, so there is no artist folder either, and these tracks share one key.
    if (position >= 0 && is_music_container_folder(album_folder)) {
        id.album_title = "Singoli";
        id.tidal_album_id.clear();
        id.year.reset();
        id.quality_flags.clear();
        id.album_folder.clear();
        id.album_folder_id = folder_id;
    }
    if (!artist_folder.empty()) {
        id.artist_name = sm::clean_title(artist_folder);
        if (id.artist_name.empty())
            id.artist_name = artist_folder;
    } else {
        // Without an artist folder the name comes from the track's file name, then from a fixed
        // label.
        id.artist_name = !id.track.artist.empty() ? id.track.artist : "Artista sconosciuto";
    }
    // A TIDAL id alone is the key, so folders with the same id form one album. Otherwise it is
    // artist folder, title and year joined by '|', the year part empty when unknown. It uses the
    // artist folder and not artist_name, so tracks by different performers in one album folder
    // without an artist folder stay together.
    if (!id.tidal_album_id.empty())
        id.album_key = id.tidal_album_id;
    else
        id.album_key = norm_key(artist_folder) + "|" +
                       norm_key(!id.album_title.empty() ? id.album_title : id.album_folder) + "|" +
                       (id.year ? std::to_string(*id.year) : std::string());
    // The topmost container, searched in the whole path and not just above the album.
    for (const auto& part : parts)
        if (is_music_container_folder(part)) {
            id.source_container = part;
            break;
        }
    // Only the folders above the album are tested, so an album folder called "Rock" does not
    // become a genre.
    if (position > 0)
        id.folder_genres = music_folder_genres({parts.begin(), parts.begin() + position});
    return id;
}

// Entry point of the music scan. An exception derived from std::exception becomes a failed job and
// a result carrying its message. A stop is not a failure and comes back from run() as a canceled
// result.
ScanResult run_music_scan(const sm::MediaDb& media,
                          const fs::path& index,
                          const sm::MediaLibrary& library,
                          std::int64_t job,
                          const ScanOptions& options,
                          const ScanControl& control)
{
    MusicScan scan(media, index, library, job, options, control);
    try {
        return scan.run();
    } catch (const std::exception& e) {
        logger()->error("Errore scansione musica libreria {}: {}", library.id, e.what());
        // Must come before the job update, which goes through media and not through the scan's
        // writer. The outcome of that update is ignored, so the scan's own error is the one
        // returned.
        scan.abandon();
        (void)sm::update_scan_job(media, job, "failed", 0, e.what(), json::object());
        return {false, e.what(), json::object()};
    }
}

} // namespace qv::media::catalog
