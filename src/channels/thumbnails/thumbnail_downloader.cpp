#include "channels/thumbnails/thumbnail_downloader.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <array>
#include <fstream>

#include <SQLiteCpp/Statement.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <stdlib.h>
#include <unistd.h>

#include "base/blocking_runner.h"
#include "base/ids.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "channels/image/thumbnail_encoder.h"
#include "identities/channel_peer_candidates.h"
#include "storage/cache_dirs.h"
#include "storage/data_root.h"
#include "storage/index/identifier_keys.h"
#include "storage/index/index_db.h"
#include "storage/settings/settings_rules.h"
#include "storage/settings/settings_store.h"
#include "storage/sqlite/connection.h"

namespace qv::channels {

namespace fs = std::filesystem;
using storage::index::IdentifierKeys;

namespace {

auto logger()
{
    return log::get("thumbnail_downloader");
}

constexpr std::array<std::string_view, 5> kImageExtensions{"gif", "jpg", "png", "jpeg", "webp"};
constexpr std::array<std::string_view, 10> kVideoExtensions{
    "avi", "flv", "m4v", "mkv", "mov", "mp4", "mpg", "wmv", "mpeg", "webm"};
constexpr double kDatabaseWaitSeconds = 10.0;

constexpr char kStartText[] = "Caricamento anteprima immagini";
constexpr char kDoneText[] = "Anteprime immagini pronte";

template <std::size_t N> bool member(const std::array<std::string_view, N>& set, std::string_view ext)
{
    return std::find(set.begin(), set.end(), ext) != set.end();
}

/// The file name's extension in lower case without the dot; empty when it has none.
std::string name_extension(std::string_view name)
{
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
        return {};
    return text::to_lower_ascii(name.substr(dot + 1));
}

std::string stored_extension(std::string_view ext)
{
    const auto first = ext.find_first_not_of('.');
    return first == std::string_view::npos ? std::string() : text::to_lower_ascii(ext.substr(first));
}

struct DecodedRef
{
    std::int64_t message_id = 0, channel_id = 0;
};

/// The stored pair as integers: the Fernet tokens decrypted when the cipher is on, the texts as they are
/// otherwise. A plain pair under the cipher, a token without it, or anything not numeric gives none.
std::optional<DecodedRef>
decode_ref(std::string_view message, std::string_view channel, const IdentifierKeys& keys)
{
    std::string m(message), c(channel);
    if (keys.on()) {
        auto plain_m = keys.cipher->decrypt(m);
        auto plain_c = keys.cipher->decrypt(c);
        if (!plain_m.ok() || !plain_c.ok())
            return std::nullopt;
        m = std::move(plain_m).value();
        c = std::move(plain_c).value();
    }
    // Stored texts may carry blanks around the number, as older writers left them.
    const auto mid = parse_int64(text::trim_ascii(m)), cid = parse_int64(text::trim_ascii(c));
    if (!mid || !cid)
        return std::nullopt;
    return DecodedRef{*mid, *cid};
}

struct Candidate
{
    DecodedRef ref;
    std::int64_t size = 0;
    bool picture = false;
};

struct Selection
{
    std::vector<Candidate> candidates;
    std::int64_t skipped = 0, scanned = 0;
    std::optional<std::int64_t> next_cursor;
    bool exhausted = false;
};

std::vector<std::string> sorted_thumb_extensions()
{
    std::vector<std::string> out(kImageExtensions.begin(), kImageExtensions.end());
    out.insert(out.end(), kVideoExtensions.begin(), kVideoExtensions.end());
    std::sort(out.begin(), out.end());
    return out;
}

std::string placeholders(std::size_t n)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += i == 0 ? "?" : ", ?";
    return out;
}

/// One page of rows, newest first, below `cursor` (0: no bound); with roots only below them through
/// active (or unmarked) folders.
std::string candidate_query(std::size_t roots, std::size_t extensions, bool bounded)
{
    std::string sql;
    if (roots > 0) {
        sql += "WITH RECURSIVE scope(id) AS (VALUES (?)";
        for (std::size_t i = 1; i < roots; ++i)
            sql += ", (?)";
        sql += " UNION SELECT f.id FROM folders f JOIN scope s ON f.parent_folders = s.id "
               "WHERE f.status = 'active' OR f.status IS NULL) ";
    }
    sql += "SELECT rowid, message_id, channel_id, file_name, ext, COALESCE(peso, 0) FROM files "
           "WHERE status = 'active' AND LOWER(LTRIM(COALESCE(ext, ''), '.')) IN (" +
           placeholders(extensions) + ")";
    if (bounded)
        sql += " AND rowid < ?";
    if (roots > 0)
        sql += " AND parent_id IN (SELECT id FROM scope)";
    sql += " ORDER BY rowid DESC LIMIT ?";
    return sql;
}

Result<Selection> choose_candidates(const fs::path& db_path,
                                    const std::vector<std::string>& roots,
                                    const IdentifierKeys& keys,
                                    const fs::path& cache,
                                    std::int64_t limit,
                                    std::int64_t page_size,
                                    std::int64_t start)
{
    storage::sqlite::OpenOptions options;
    options.create = false;
    options.read_only = true;
    options.lock_wait_seconds = kDatabaseWaitSeconds;
    auto db = storage::sqlite::open(db_path, options);
    if (!db.ok())
        return db.error();
    const auto extensions = sorted_thumb_extensions();
    Selection out;
    std::int64_t cursor = std::max<std::int64_t>(0, start);
    try {
        for (;;) {
            SQLite::Statement q(**db, candidate_query(roots.size(), extensions.size(), cursor > 0));
            int at = 1;
            for (const auto& root : roots)
                q.bind(at++, root);
            for (const auto& ext : extensions)
                q.bind(at++, ext);
            if (cursor > 0)
                q.bind(at++, cursor);
            q.bind(at, page_size);
            std::int64_t rows = 0, last = cursor;
            bool page_done = true;
            while (q.executeStep()) {
                ++rows;
                ++out.scanned;
                last = q.getColumn(0).getInt64();
                const auto ref = decode_ref(storage::sqlite::column_text(q.getColumn(1)),
                                            storage::sqlite::column_text(q.getColumn(2)),
                                            keys);
                std::string ext = name_extension(storage::sqlite::column_text(q.getColumn(3)));
                if (ext.empty())
                    ext = stored_extension(storage::sqlite::column_text(q.getColumn(4)));
                if (!ref || !is_thumb_extension(ext) ||
                    !storage::find_existing_thumb(cache, ref->message_id, ref->channel_id).empty()) {
                    ++out.skipped;
                    continue;
                }
                out.candidates.push_back(Candidate{*ref, q.getColumn(5).getInt64(), is_image_extension(ext)});
                if (static_cast<std::int64_t>(out.candidates.size()) >= limit) {
                    page_done = !q.executeStep();
                    break;
                }
            }
            cursor = last;
            if (static_cast<std::int64_t>(out.candidates.size()) >= limit) {
                out.exhausted = page_done && rows < page_size;
                break;
            }
            if (rows < page_size) {
                out.exhausted = true;
                break;
            }
        }
    } catch (const std::exception& e) {
        return Error{ErrorCode::database, e.what()};
    }
    if (!out.exhausted)
        out.next_cursor = cursor;
    return out;
}

bool is_cancellation(const std::exception& error)
{
    const auto* system = dynamic_cast<const boost::system::system_error*>(&error);
    return system != nullptr && system->code() == boost::asio::error::operation_aborted;
}

void report(const ThumbnailProgress& progress,
            std::int64_t current,
            std::int64_t total,
            const std::string& text)
{
    if (!progress)
        return;
    try {
        progress(current, total, text);
    } catch (const std::exception& e) {
        logger()->debug("Callback avanzamento thumbnail non disponibile: {}", e.what());
    }
}

/// The message through the first peer form that answers; none when no form does.
mtproto::Task<std::optional<mtproto::Message>> read_message(mtproto::Client& client,
                                                            const DecodedRef& ref,
                                                            const std::optional<fs::path>& db_path,
                                                            BlockingRunner& runner)
{
    const auto peers = co_await identities::mtproto_entity_candidates_for_client(
        &client, std::to_string(ref.channel_id), std::to_string(ref.message_id), db_path, runner);
    for (const auto& peer : peers) {
        try {
            std::vector<mtproto::MessageId> ids(1, static_cast<mtproto::MessageId>(ref.message_id));
            auto got = co_await client.get_messages(identities::to_client_peer(peer), std::move(ids));
            if (!got.empty() && got.front())
                co_return std::move(*got.front());
        } catch (const std::exception& e) {
            if (is_cancellation(e))
                throw;
        }
    }
    co_return std::nullopt;
}

/// The picture bytes of a message: the largest thumbnail Telegram offers, else the whole media when it is
/// a picture of at most 12 MiB. A video without thumbnail is not fetched whole: it could not be decoded.
mtproto::Task<std::optional<mtproto::Bytes>>
picture_of(mtproto::Client& client, const mtproto::Message& message, const Candidate& candidate)
{
    const auto* doc = message.document();
    const auto* photo = message.photo();
    const bool offers_thumb = doc ? !doc->thumbs.empty() : (photo && !photo->sizes.empty());
    if (offers_thumb) {
        try {
            auto thumb = co_await client.download_thumbnail(mtproto::ThumbSource(message.media));
            if (thumb && !thumb->empty())
                co_return thumb;
        } catch (const std::exception& e) {
            if (is_cancellation(e))
                throw;
        }
    }
    if (!candidate.picture || candidate.size <= 0 || candidate.size > kWholeMediaLimit)
        co_return std::nullopt;
    mtproto::Bytes whole;
    co_await client.download_media(message.media, &whole, {});
    co_return whole;
}

/// Writes `bytes` into a temporary file of its own in `cache`, created exclusively, and converts it into
/// the thumbnail; the temporary file is removed whatever happens.
Result<ThumbSize> store_thumbnail(
    const fs::path& cache, const DecodedRef& ref, const mtproto::Bytes& bytes, int edge, int quality)
{
    std::string pattern = (cache / ("temp_" + std::to_string(ref.message_id) + "chid" +
                                    std::to_string(ref.channel_id) + "-XXXXXX.jpg"))
                              .string();
    const int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0)
        return Error{ErrorCode::io, "file temporaneo non creabile"};
    const fs::path temp = pattern;
    const auto* data = reinterpret_cast<const char*>(bytes.data());
    std::size_t left = bytes.size();
    bool written = true;
    while (left > 0) {
        const auto n = ::write(fd, data, left);
        if (n <= 0) {
            written = false;
            break;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
    Result<ThumbSize> out = Error{ErrorCode::io, "file temporaneo non scritto"};
    if (written) {
        fs::path target = storage::thumb_base(cache, ref.message_id, ref.channel_id);
        target += ".jpg";
        out = ThumbnailEncoder{}.save_thumb(temp, target, edge, quality);
    }
    std::error_code ec;
    fs::remove(temp, ec);
    return out;
}

ThumbnailResult early(const char* status)
{
    ThumbnailResult out;
    out.status = status;
    return out;
}

struct Setup
{
    std::optional<ThumbnailResult> early_end;
    fs::path cache;
    IdentifierKeys keys;
};

} // namespace

bool is_image_extension(std::string_view ext)
{
    return member(kImageExtensions, ext);
}

bool is_video_extension(std::string_view ext)
{
    return member(kVideoExtensions, ext);
}

bool is_thumb_extension(std::string_view ext)
{
    return is_image_extension(ext) || is_video_extension(ext);
}

std::int64_t candidate_limit(std::optional<std::int64_t> limit_override)
{
    if (!limit_override || *limit_override == 0)
        return kDefaultCandidateLimit;
    return std::clamp<std::int64_t>(*limit_override, 0, kMaxCandidateLimit);
}

nlohmann::json ThumbnailResult::to_json() const
{
    nlohmann::json out{{"downloaded", downloaded}, {"skipped", skipped}, {"status", status}};
    if (status != "done")
        return out;
    out["scanned"] = scanned;
    out["attempted"] = attempted;
    out["next_cursor"] = next_cursor ? nlohmann::json(*next_cursor) : nlohmann::json(nullptr);
    out["exhausted"] = exhausted;
    out["cache_path"] = cache_path;
    return out;
}

mtproto::Task<ThumbnailResult> download_missing_thumbnails(std::shared_ptr<mtproto::Client> client,
                                                           ThumbnailRequest request,
                                                           ThumbnailProgress progress,
                                                           ThumbnailServices services)
{
    BlockingRunner& runner = *services.runner;
    std::vector<std::string> roots;
    for (const auto& root : request.root_folder_ids) {
        const auto trimmed = text::trim_ascii(root);
        if (!trimmed.empty() && std::find(roots.begin(), roots.end(), trimmed) == roots.end())
            roots.emplace_back(trimmed);
    }
    const bool connected = client && client->is_connected();
    const std::int64_t limit = candidate_limit(request.limit_override);

    // Settings, cache folder and keys: files on the runner.
    const Setup setup = co_await run_blocking<Setup>(runner, [&]() -> Setup {
        Setup out;
        const nlohmann::json config =
            services.read_config ? services.read_config() : storage::settings::get_config();
        const bool cache_on = config.is_object() && config.contains("IMAGE_CACHE_ENABLED") &&
                              storage::settings::switch_value(config["IMAGE_CACHE_ENABLED"], false);
        if (!cache_on && !request.force) {
            out.early_end = early("disabled");
            return out;
        }
        if (!connected) {
            out.early_end = early("disconnected");
            return out;
        }
        const fs::path root = services.data_root.empty() ? storage::data_root() : services.data_root;
        const fs::path folder = !cache_on && !roots.empty() ? root / "cache" / "smartphone"
                                                            : storage::cache_dir_for(config, root);
        auto made = storage::ensure_writable_dir(folder);
        if (!made.ok()) {
            logger()->warn("Cartella cache thumbnail non disponibile: {}", made.error().message);
            out.early_end = early("cache_error");
            return out;
        }
        if (limit == 0) {
            out.early_end = early("limit_zero");
            return out;
        }
        out.cache = *made;
        out.keys = IdentifierKeys::of(config);
        return out;
    });
    if (setup.early_end)
        co_return *setup.early_end;

    const std::int64_t page_size = std::clamp<std::int64_t>(4 * limit, 100, 1000);
    const fs::path db_path = request.db_path.value_or(fs::path());
    auto chosen = co_await run_blocking<Result<Selection>>(runner, [&]() -> Result<Selection> {
        const fs::path db = db_path.empty() ? storage::index::get_db_name() : db_path;
        return choose_candidates(
            db, roots, setup.keys, setup.cache, limit, page_size, request.start_before_rowid.value_or(0));
    });
    if (!chosen.ok()) {
        logger()->warn("Thumbnail startup batch non caricato: {}", chosen.error().message);
        co_return early("db_error");
    }

    Selection& selection = *chosen;
    ThumbnailResult out;
    out.scanned = selection.scanned;
    out.skipped = selection.skipped;
    out.attempted = static_cast<std::int64_t>(selection.candidates.size());
    out.next_cursor = selection.next_cursor;
    out.exhausted = selection.exhausted;
    out.cache_path = setup.cache.string();
    const std::int64_t total = out.attempted;
    report(progress, 0, total, kStartText);
    const int edge = clamp_thumb_edge(request.thumbnail_size);
    const int quality = clamp_jpeg_quality(request.jpeg_quality);
    std::int64_t index = 0;
    for (const auto& candidate : selection.candidates) {
        ++index;
        report(progress,
               index - 1,
               total,
               std::string(kStartText) + " · " + std::to_string(index) + "/" + std::to_string(total));
        bool stored = false;
        try {
            const auto message = co_await read_message(*client, candidate.ref, request.db_path, runner);
            if (message && (message->document() || message->photo())) {
                const auto bytes = co_await picture_of(*client, *message, candidate);
                if (bytes && !bytes->empty()) {
                    const auto cache = setup.cache;
                    auto saved = co_await run_blocking<Result<ThumbSize>>(
                        runner, [&] { return store_thumbnail(cache, candidate.ref, *bytes, edge, quality); });
                    stored = saved.ok();
                }
            }
        } catch (const std::exception& e) {
            if (is_cancellation(e))
                throw;
        }
        ++(stored ? out.downloaded : out.skipped);
    }
    report(progress, total, total, kDoneText);
    logger()->info("Thumbnail batch completato: scaricati={} saltati={} scanned={}",
                   out.downloaded,
                   out.skipped,
                   out.scanned);
    co_return out;
}

} // namespace qv::channels
