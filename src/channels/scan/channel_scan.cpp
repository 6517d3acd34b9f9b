#include "channels/scan/channel_scan.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "base/logging.h"
#include "base/text/unicode.h"
#include "base/time_format.h"
#include "identities/profile_cache.h"
#include "mtproto/errors.h"
#include "mtproto/flood_waits.h"
#include "storage/formats/caption_format.h"
#include "storage/formats/channel_id_forms.h"
#include "storage/formats/multipart_group.h"
#include "storage/index/save_on_db_files.h"

namespace qv::channels {

namespace {

using mtproto::Task;
namespace ix = storage::index;

std::shared_ptr<qv::log::Logger> logger()
{
    return log::get("telegram_channel");
}

/// A failure of the scan's own steps, carrying the text the user is shown.
class ScanAbort final : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

std::string joined(const std::vector<std::string>& items)
{
    std::string out;
    for (const auto& item : items)
        out += (out.empty() ? "" : ",") + item;
    return out;
}

/// One scan: its request, what it learnt of the chat, its statistics and its caches.
class ChannelScan final
{
public:
    ChannelScan(ScanServices services, ScanRequest request, ScanEvents events, std::shared_ptr<ScanControl> control)
        : m_services(std::move(services))
        , m_request(std::move(request))
        , m_events(std::move(events))
        , m_control(std::move(control))
        , m_self(identities::is_saved_messages_peer(m_request.channel))
        , m_channel_text(scan_channel_text(m_request.channel))
    {
        if (!m_control)
            m_control = std::make_shared<ScanControl>();
        const auto destination = text::trim_unicode(m_request.destination_folder);
        m_destination = destination.empty() ? std::string(ROOT_FOLDER_ID) : std::string(destination);
    }

    Task<ScanOutcome> run()
    {
        std::string failure;
        try {
            co_await resolve();
            co_await load_part_patterns();
            if (m_request.accurate)
                co_await accurate();
            else
                co_await fast();
        } catch (const mtproto::RpcError& e) {
            failure = rpc_failure_text(e, m_request.translations);
        } catch (const ScanAbort& e) {
            failure = e.what();
        } catch (const std::exception& e) {
            failure = scan_error_text(e.what(), m_request.translations);
        }
        if (!m_ended) {
            if (failure.empty())
                failure = scan_error_text("scansione interrotta", m_request.translations);
            logger()->error("[TelegramScan] scansione {} fallita: {}", m_channel_text, failure);
            co_await finish(ScanEnd::error, failure);
        }
        co_return m_outcome;
    }

private:
    // ---- the two modes ----

    Task<void> fast()
    {
        const auto existing = co_await load_existing(false);
        co_await ensure_media_schema();
        const auto newest_and_count = co_await newest_message();
        const std::int64_t newest = newest_and_count.first;
        if (existing.last_id >= newest) {
            post(100, "Nessuna modifica.");
            co_await finish(ScanEnd::completed, m_channel_text);
            co_return;
        }
        auto cursor = history_after(existing.last_id);
        for (;;) {
            auto message = co_await next_post(*cursor);
            if (!message)
                break;
            if (message->photo() || message->document())
                co_await import_message(*message);
            progress(message->id, newest);
        }
        if (!m_ended)
            co_await complete(m_channel_text);
    }

    Task<void> accurate()
    {
        m_stats = ScanStats{};
        const auto newest_and_count = co_await newest_message();
        const std::int64_t total =
            newest_and_count.second > 0 ? newest_and_count.second : newest_and_count.first;
        auto existing = co_await load_existing(true);
        co_await ensure_media_schema();
        auto cursor = history_after(0);
        for (;;) {
            auto message = co_await next_post(*cursor);
            if (!message)
                break;
            ++m_stats.scanned;
            if (existing.ids.contains(message->id)) {
                co_await refresh_indexed(*message);
                ++m_stats.already_active;
                progress(m_stats.scanned, total);
                continue;
            }
            if (!std::holds_alternative<std::monostate>(message->media)) {
                ++m_stats.media;
                if (message->photo() || message->document()) {
                    co_await import_message(*message);
                    existing.ids.insert(message->id);
                } else {
                    // Its folders are made as for any media post, though nothing is stored for it.
                    (void)co_await parent_for_caption(message->text.text);
                    ++m_stats.unsupported_media;
                }
            }
            progress(m_stats.scanned, total);
        }
        if (!m_ended)
            co_await complete(scan_summary(m_channel_text, m_stats));
    }

    /// The history oldest first, from the message after `last_id` on.
    [[nodiscard]] std::unique_ptr<mtproto::MessageCursor> history_after(std::int64_t last_id) const
    {
        mtproto::IterQuery query;
        query.min_id = static_cast<mtproto::MessageId>(last_id);
        query.oldest_first = true;
        return m_services.client->iter_messages(m_input, query);
    }

    /// The next post after a checkpoint; none at the end of the history, or when a stop ended the scan.
    /// Service messages ("channel created" and the like) are no posts, but they were read: they count.
    Task<std::optional<mtproto::Message>> next_post(mtproto::MessageCursor& cursor)
    {
        for (;;) {
            const bool stop = co_await checkpoint();
            if (stop) {
                co_await finish(ScanEnd::cancelled, m_channel_text);
                co_return std::nullopt;
            }
            // The cursor moves only on an answer, so a window refused by a flood wait is asked again.
            auto read = mtproto::with_flood_waits<std::optional<mtproto::Message>>(
                [&cursor] { return cursor.next(); }, floods());
            auto message = co_await std::move(read);
            if (!message || !message->is_service)
                co_return message;
            ++m_stats.scanned;
        }
    }

    /// A message already indexed as active: its Media metadata again, and its saved copy when asked.
    Task<void> refresh_indexed(const mtproto::Message& message)
    {
        const std::string& caption = message.text.text;
        const auto parsed = storage::parse_caption(caption);
        co_await persist_metadata(message.id, parsed);
        if (m_request.save_on_db_files && !std::holds_alternative<std::monostate>(message.media) &&
            ix::caption_has_save_on_db(caption)) {
            const std::string caption_name(text::trim_unicode(parsed.file_name));
            const std::string name = storage::sanitize_filename(
                caption_name.empty() ? "message_" + std::to_string(message.id) : caption_name);
            co_await save_on_db(message, name);
        }
    }

    // ---- steps shared by both modes ----

    Task<void> resolve()
    {
        const auto peer = identities::normalize_scan_peer(m_channel_text);
        mtproto::PeerRef ref(mtproto::Self{});
        if (const auto* number = std::get_if<std::int64_t>(&peer))
            ref = mtproto::PeerRef(static_cast<mtproto::PeerId>(*number));
        else if (std::get<std::string>(peer) != identities::SAVED_MESSAGES_PEER)
            ref = mtproto::PeerRef(std::get<std::string>(peer));
        const bool asked_self = std::holds_alternative<mtproto::Self>(ref.v);
        auto lookup = mtproto::with_flood_waits<mtproto::Entity>(
            [this, &ref] { return m_services.client->get_entity(ref); }, floods());
        const mtproto::Entity entity = co_await std::move(lookup);
        std::int64_t id = 0;
        if (const auto* user = std::get_if<mtproto::User>(&entity)) {
            id = user->id;
            if (asked_self || user->is_self) {
                m_self = true;
                m_self_id = std::to_string(user->id);
            }
        } else if (const auto* channel = std::get_if<mtproto::Channel>(&entity)) {
            id = channel->id;
        } else {
            id = std::get<mtproto::Chat>(entity).id;
        }
        m_input = mtproto::input_peer(entity);
        m_channel_id = std::to_string(id);
        m_channel_ids = scan_channel_ids(m_channel_id, m_self);
    }

    /// The newest message's id (0 for an empty history) and the count Telegram gives with it.
    Task<std::pair<std::int64_t, std::int64_t>> newest_message()
    {
        mtproto::HistoryQuery query;
        query.limit = 1;
        auto read = mtproto::with_flood_waits<mtproto::HistoryPage>(
            [this, &query] { return m_services.client->get_history(m_input, query); }, floods());
        const mtproto::HistoryPage page = co_await std::move(read);
        const std::int64_t newest = page.messages.empty() ? 0 : page.messages.front().id;
        co_return std::pair<std::int64_t, std::int64_t>(newest, page.total_count);
    }

    Task<ExistingMessages> load_existing(bool active_only)
    {
        const auto loaded = co_await db_existing(active_only);
        if (!loaded.ok()) {
            // Going on as if nothing were indexed would replace the rows of every message: stop instead.
            logger()->error("Errore nel caricamento degli ID dal DB: {}", loaded.error().message);
            throw ScanAbort(scan_error_text(loaded.error().message, m_request.translations));
        }
        co_return loaded.value();
    }

    Task<void> ensure_media_schema()
    {
        const auto done = co_await db_media_schema();
        if (!done.ok())
            throw ScanAbort(scan_error_text(done.error().message, m_request.translations));
    }

    /// Checkpoint: a pause holds here; true when a stop was asked.
    Task<bool> checkpoint()
    {
        const std::chrono::steady_clock::duration poll = kPausePoll;
        while (m_control->paused() && !m_control->stop_requested())
            co_await m_services.clock->sleep_for(poll);
        co_return m_control->stop_requested();
    }

    Task<void> import_message(const mtproto::Message& message)
    {
        const std::string& caption = message.text.text;
        const auto parsed = storage::parse_caption(caption);
        const std::string caption_name(text::trim_unicode(parsed.file_name));
        const std::string parent = co_await parent_for_caption(caption);
        const auto media = imported_media(message, caption_name);
        if (!media)
            co_return;
        if (media->ext_from_name && !m_request.accurate)
            logger()->debug(
                "[TelegramScan] Fallback extension da '{}' \u2192 '{}'", media->file_name, media->ext);
        const auto metadata = media_metadata(parsed);
        ix::FileRow row;
        row.message_id = std::to_string(message.id);
        row.channel_id = m_channel_id;
        row.peso = static_cast<double>(media->size);
        row.file_id = media->media_id;
        row.file_name = media->file_name;
        row.date = format_utc_time(message.date, "%Y-%m-%d %H:%M:%S");
        row.caption = caption;
        row.parent_id = parent;
        row.type = media->photo ? "photo" : "document";
        row.ext = media->ext;
        row.status = "active"; // a trashed row of the same message comes back
        if (!metadata.empty())
            row.additional_info = storage::merge_additional_info(std::nullopt, metadata);
        const auto inserted = co_await db_insert(row);
        if (!inserted.ok())
            throw ScanAbort(scan_error_text(inserted.error().message, m_request.translations));
        if (!metadata.empty())
            co_await persist_metadata(message.id, parsed);
        m_touched.insert(parent);
        ++m_stats.imported;
        if (media->photo) {
            ++m_stats.photos;
        } else {
            ++m_stats.documents;
            track_multipart(media->file_name, caption);
        }
        if (m_request.save_on_db_files && ix::caption_has_save_on_db(caption))
            co_await save_on_db(message, media->file_name);
    }

    [[nodiscard]] nlohmann::json media_metadata(const storage::MediaCaption& parsed) const
    {
        nlohmann::json metadata = parsed.metadata();
        if (!metadata.is_object() || metadata.empty())
            return nlohmann::json::object();
        if (m_self) {
            // Marks the stored reference as one of Saved Messages for the identifier services.
            metadata["peer_kind"] = "self";
            if (!m_self_id.empty())
                metadata["peer_id"] = m_self_id;
        }
        return metadata;
    }

    Task<void> persist_metadata(mtproto::MessageId id, const storage::MediaCaption& parsed)
    {
        MediaMetadata metadata;
        metadata.metadata = media_metadata(parsed);
        if (metadata.metadata.empty())
            co_return;
        metadata.multipart = parsed.is_multipart();
        metadata.row_sha256 = parsed.row_sha256();
        const std::string message_id = std::to_string(id);
        const auto done = co_await db_metadata(message_id, metadata);
        if (!done.ok())
            throw ScanAbort(scan_error_text(done.error().message, m_request.translations));
    }

    void track_multipart(const std::string& name, const std::string& caption)
    {
        try {
            const auto part = storage::parse_part_name(name, caption, "", *m_part_patterns);
            if (part && part->total && *part->total > 1) {
                ++m_stats.multipart_parts;
                m_stats.multipart_groups.emplace(part->base_name, *part->total);
            }
        } catch (const std::exception&) {
            // A name the parser cannot read is simply no part.
        }
    }

    /// The custom part names come from the settings document: read once per scan, on the runner.
    Task<void> load_part_patterns()
    {
        std::function<std::shared_ptr<const storage::PartPatterns>()> read = [] {
            return storage::current_part_patterns();
        };
        m_part_patterns =
            co_await run_blocking<std::shared_ptr<const storage::PartPatterns>>(*m_services.runner, std::move(read));
    }

    /// The destination, or the last folder of the caption's path below it (each found or made once).
    Task<std::string> parent_for_caption(const std::string& caption)
    {
        if (!m_request.use_caption_paths)
            co_return m_destination;
        const auto segments = caption_path_segments(caption);
        if (segments.empty())
            co_return m_destination;
        ++m_stats.caption_paths;
        std::string current = m_destination;
        for (const auto& name : segments) {
            const auto key = std::make_pair(current, name);
            if (const auto hit = m_folders.find(key); hit != m_folders.end()) {
                current = hit->second;
                continue;
            }
            const auto folder = co_await db_folder(current, name);
            if (!folder.ok())
                throw ScanAbort(scan_error_text(folder.error().message, m_request.translations));
            if (folder->created) {
                ++m_stats.folders_created;
                m_touched.insert(current);
                m_touched.insert(folder->id);
            }
            m_folders.emplace(key, folder->id);
            current = folder->id;
        }
        co_return current;
    }

    /// The message's media into its row, unless a copy is there; a failure is counted, the scan goes on.
    Task<void> save_on_db(const mtproto::Message& message, const std::string& name)
    {
        const std::string message_id = std::to_string(message.id);
        const auto present = co_await db_copy_present(message_id);
        if (present.ok() && present.value())
            co_return;
        std::int64_t size = 0;
        std::string mime;
        if (const auto* document = message.document()) {
            size = document->size;
            mime = document->mime_type;
        } else if (const auto* photo = message.photo()) {
            size = largest_photo_size(*photo);
        }
        // Compared before any download: a multi-GB file marked by mistake never reaches memory.
        const std::int64_t limit = ix::max_blob_size();
        if (size > limit) {
            save_on_db_failed(message_id,
                              name,
                              fmt::format("File troppo grande per SaveOnDb ({} byte, limite {} byte)", size, limit));
            co_return;
        }
        auto data = std::make_shared<mtproto::Bytes>();
        std::string failure;
        try {
            mtproto::DownloadTarget target = data.get();
            const mtproto::Progress no_progress;
            (void)co_await m_services.client->download_media(message.media, target, no_progress);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure.empty() && data->empty())
            failure = "nessun dato scaricato per " + (name.empty() ? "il messaggio " + message_id : name);
        if (failure.empty()) {
            const auto saved = co_await db_save_copy(message_id, name, data, mime);
            if (!saved.ok())
                failure = saved.error().message;
            else if (!saved.value())
                failure = "nessuna riga del messaggio nell'indice";
        }
        if (!failure.empty()) {
            save_on_db_failed(message_id, name, failure);
            co_return;
        }
        ++m_stats.saved_on_db;
    }

    void save_on_db_failed(const std::string& message_id, const std::string& name, const std::string& why)
    {
        ++m_stats.save_on_db_errors;
        logger()->error("[TelegramScan] SaveOnDb fallito msg={} file={}: {}", message_id, name, why);
    }

    // ---- the ends ----

    /// The checkpoint after the last message, the finalisation, then scan_completed.
    Task<void> complete(std::string text)
    {
        const bool stop = co_await checkpoint();
        if (stop) {
            co_await finish(ScanEnd::cancelled, m_channel_text);
            co_return;
        }
        post(5, "Preparo File Manager...");
        bool stopped = co_await checkpoint_stops();
        if (stopped)
            co_return;
        post(25, "Allineo cartelle...");
        stopped = co_await checkpoint_stops();
        if (stopped)
            co_return;
        if (!m_touched.empty()) {
            post(55, "Ricalcolo contatori... " + std::to_string(m_touched.size()));
            co_await repair_touched();
        } else {
            post(55, "Contatori gia' aggiornati.");
        }
        stopped = co_await checkpoint_stops();
        if (stopped)
            co_return;
        post(85, "Aggiorno canale...");
        try {
            const auto counted = co_await db_channel_count();
            if (!counted.ok())
                logger()->error("[TelegramScan] errore riallineamento cache canale {}: {}",
                                m_channel_id,
                                counted.error().message);
        } catch (const std::exception& e) {
            logger()->error("[TelegramScan] errore riallineamento cache canale {}: {}", m_channel_id, e.what());
        }
        post(100, "Finalizzazione completata.");
        co_await finish(ScanEnd::completed, std::move(text));
    }

    /// A checkpoint that ends the scan as cancelled when a stop was asked.
    Task<bool> checkpoint_stops()
    {
        const bool stop = co_await checkpoint();
        if (stop)
            co_await finish(ScanEnd::cancelled, m_channel_text);
        co_return stop;
    }

    /// The counters of the folders this scan changed, exactly; a failure is logged and the scan goes on.
    Task<void> repair_touched()
    {
        const std::vector<std::string> folders(m_touched.begin(), m_touched.end());
        m_touched.clear();
        std::string failure;
        try {
            const auto repaired = co_await db_repair(folders);
            if (!repaired.ok())
                failure = repaired.error().message;
        } catch (const std::exception& e) {
            failure = e.what();
        }
        logger()->info(
            "[TelegramScan] repair contatori mirato touched={} ok={}", joined(folders), failure.empty());
        if (!failure.empty())
            logger()->error("[TelegramScan] errore repair contatori mirato: {}", failure);
    }

    /// Every end: the touched counters, the connection closed, then the one final event.
    Task<void> finish(ScanEnd end, std::string text)
    {
        m_ended = true;
        if (!m_touched.empty())
            co_await repair_touched();
        try {
            co_await db_close();
        } catch (const std::exception&) {
            // the pool is gone: the connection closes with the store
        }
        m_outcome.end = end;
        m_outcome.text = text;
        m_outcome.stats = m_stats;
        const auto& event = end == ScanEnd::completed   ? m_events.scan_completed
                            : end == ScanEnd::cancelled ? m_events.scan_cancelled
                                                        : m_events.error;
        if (event)
            event(text);
    }

    /// A flood wait within the jobs' bound is slept out with a progress line, at the percent last shown.
    mtproto::FloodWaitPolicy floods()
    {
        mtproto::FloodWaitPolicy policy;
        policy.clock = m_services.clock;
        policy.on_wait = [this](int seconds) {
            const std::string line = mtproto::flood_wait_line(seconds);
            logger()->warn("[TelegramScan] {} canale={}", line, m_channel_text);
            post(m_percent, line);
        };
        return policy;
    }

    void post(int percent, const std::string& message)
    {
        m_percent = percent;
        if (m_events.post_scan_update)
            m_events.post_scan_update(percent, message.empty() ? "Finalizzo scansione..." : message);
    }

    void progress(std::int64_t current, std::int64_t total)
    {
        if (m_events.progress_update)
            m_events.progress_update(current, total);
    }

    // ---- the index, on the blocking runner (never on the loop) ----

    template <class T> Task<Result<T>> on_runner(std::function<Result<T>(ScanStore&)> step)
    {
        std::function<Result<T>()> job = [store = m_services.store, step = std::move(step)] {
            return step(*store);
        };
        return run_blocking<Result<T>>(*m_services.runner, std::move(job));
    }

    Task<Result<void>> db_media_schema()
    {
        return on_runner<void>([](ScanStore& s) { return s.ensure_media_schema(); });
    }

    Task<Result<ExistingMessages>> db_existing(bool active_only)
    {
        return on_runner<ExistingMessages>([ids = m_channel_ids, active_only](ScanStore& s) {
            return s.existing_messages(ids, active_only);
        });
    }

    Task<Result<ScanFolder>> db_folder(const std::string& parent, const std::string& name)
    {
        return on_runner<ScanFolder>(
            [parent, name](ScanStore& s) { return s.find_or_create_folder(parent, name); });
    }

    Task<Result<void>> db_insert(const ix::FileRow& row)
    {
        return on_runner<void>([row](ScanStore& s) { return s.insert_file(row); });
    }

    Task<Result<void>> db_metadata(const std::string& message_id, const MediaMetadata& metadata)
    {
        return on_runner<void>([ids = m_channel_ids, message_id, metadata](ScanStore& s) {
            return s.persist_media_metadata(ids, message_id, metadata);
        });
    }

    Task<Result<bool>> db_copy_present(const std::string& message_id)
    {
        return on_runner<bool>([ids = m_channel_ids, message_id](ScanStore& s) {
            return s.saved_copy_present(ids, message_id);
        });
    }

    Task<Result<bool>> db_save_copy(const std::string& message_id,
                                    const std::string& name,
                                    std::shared_ptr<const mtproto::Bytes> data,
                                    const std::string& mime)
    {
        return on_runner<bool>([ids = m_channel_ids, message_id, name, data, mime](ScanStore& s) {
            const std::string_view bytes(reinterpret_cast<const char*>(data->data()), data->size());
            return s.save_copy(ids, message_id, name, bytes, mime);
        });
    }

    Task<Result<void>> db_repair(const std::vector<std::string>& folders)
    {
        return on_runner<void>([folders](ScanStore& s) { return s.repair_counters(folders); });
    }

    Task<Result<std::int64_t>> db_channel_count()
    {
        return on_runner<std::int64_t>(
            [ids = m_channel_ids](ScanStore& s) { return s.refresh_channel_count(ids); });
    }

    Task<Result<void>> db_close()
    {
        return on_runner<void>([](ScanStore& s) {
            s.close();
            return ok_result();
        });
    }

    ScanServices m_services;
    ScanRequest m_request;
    ScanEvents m_events;
    std::shared_ptr<ScanControl> m_control;
    bool m_self;
    std::string m_self_id;
    std::string m_channel_text;
    std::string m_destination;
    mtproto::InputPeer m_input;
    std::string m_channel_id;
    std::vector<std::string> m_channel_ids;
    ScanStats m_stats;
    int m_percent = 0; // the percent of the last progress line, repeated by a flood wait's line
    std::shared_ptr<const storage::PartPatterns> m_part_patterns;
    std::map<std::pair<std::string, std::string>, std::string> m_folders; // (parent, name) -> id
    std::set<std::string> m_touched;
    bool m_ended = false;
    ScanOutcome m_outcome;
};

} // namespace

std::string scan_channel_text(std::string_view typed)
{
    if (identities::is_saved_messages_peer(typed))
        return std::string(identities::SAVED_MESSAGES_PEER);
    return std::string(text::trim_unicode(typed));
}

Task<ScanOutcome> scan_channel(ScanServices services,
                               ScanRequest request,
                               ScanEvents events,
                               std::shared_ptr<ScanControl> control)
{
    // Not a coroutine itself: the aggregates go into the scan object, which the frame below keeps.
    auto scan = std::make_shared<ChannelScan>(
        std::move(services), std::move(request), std::move(events), std::move(control));
    return [](std::shared_ptr<ChannelScan> held) -> Task<ScanOutcome> {
        co_return co_await held->run();
    }(std::move(scan));
}

} // namespace qv::channels
