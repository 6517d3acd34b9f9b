/*
 * Publishes the media database to Telegram channels as a run that can be taken up again after it
 * stops. upload_media_db_to_channels takes a process lock, then resumes the journal it finds or
 * lets RunPlanner prepare the files and list the documents; RunSender sends them in order through
 * one upload lane per channel. The journal is the shared state: message ids and pending marks in
 * it decide what a later run skips, looks up or sends. Within a channel and variant the order is
 * snapshot, patch, manifest, because the manifest cites the message ids of the other two. The
 * functions at the end also read the settings and trim the registry of published backups.
 */
#include "media/publishing/channel_publish.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/env.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "base/process_lock.h"
#include "base/text/ascii.h"
#include "media/publishing/formats.h"
#include "media/publishing/media_db_files.h"
#include "media/publishing/preflight.h"
#include "media/publishing/snapshots.h"
#include "mtproto/landed_send.h"
#include "storage/media/media_settings.h"
#include "storage/sqlite/failure.h"
#include "transfers/upload/main_lane.h"
#include "transfers/upload/upload_tunables.h"

namespace qv::media::publishing {

namespace fs = std::filesystem;
using nlohmann::json;
namespace sm = storage::media;
namespace up = transfers::upload;
using namespace std::chrono_literals;

namespace {

// Serves as the list of accepted names and as the order in which normalize_publish_variants
// returns them.
constexpr std::array<const char*, 3> kVariants = {"full", "no_music", "music_only"};

log::Logger& logger()
{
    return *log::kept<"media_index_backup">();
}

// Wall-clock time, because the value is stored in the journal and used by a later process, where a
// steady clock's reading would mean nothing.
std::int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Absent, null and wrongly typed fields all read as empty. The journal relies on it: an empty
// message_id means not landed, an empty error means no failure, whether or not the key exists.
std::string text_field(const json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Absent reads as 0, and a number stored as text is not converted.
std::int64_t int_field(const json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// A mark that was never set reads as false, so new documents need not list their marks.
bool bool_field(const json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Any variant but the two named ones gets the name of the full copy.
std::string remote_variant_name(std::string_view setting, std::string_view variant)
{
    if (variant == "no_music")
        return no_music_remote_name(setting);
    if (variant == "music_only")
        return music_only_remote_name(setting);
    return compressed_remote_name(setting);
}

// One decimal: 1992294400 bytes divided by 1048576 give "1900.0".
std::string size_text_mib(std::int64_t bytes)
{
    return fmt::format("{:.1f}", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

/// The journal of one run: its prepared files, its documents and what each became.
class Journal
{
public:
    explicit Journal(fs::path file)
        : m_file(std::move(file))
    {}

    // Planner and sender edit this tree directly. A change counts for a later run once save() has
    // written it, so a step that must survive a stop needs its save before the next step starts.
    json data = json::object();

    [[nodiscard]] const fs::path& file() const { return m_file; }

    // The whole tree is replaced atomically, so a stop during a save leaves the journal as it was
    // before or after the step, not half of it. Fields changed together before one save therefore
    // appear together.
    [[nodiscard]] Result<void> save() const
    {
        AtomicWriteOptions options;
        options.file_mode = kPrivateFileMode;
        options.dir_mode = kPrivateDirMode;
        return write_file_atomic(m_file, qv::json::write(data, qv::json::document()), options);
    }

    // True means an open run was found. A missing file and unusable content both give false, and a
    // new run is planned; a file that exists but cannot be read is an error and stops the
    // publication.
    [[nodiscard]] Result<bool> load()
    {
        std::error_code ec;
        if (!fs::exists(m_file, ec))
            return false;
        QV_TRY(const auto text, read_file(m_file));
        auto parsed = qv::json::parse(text);
        // A journal without a document list cannot be resumed, even when it parses. It is not
        // deleted here; the save at the end of the next plan replaces it.
        if (!parsed || !parsed->is_object() || !parsed->contains("documents")) {
            logger().warn("Giornale di pubblicazione illeggibile, scartato: {}", m_file.string());
            return false;
        }
        data = std::move(*parsed);
        return true;
    }

    // The directory is synced so that the removal itself survives a power loss. Otherwise a
    // finished journal could reappear and be taken for an interrupted run.
    void remove() const
    {
        std::error_code ec;
        fs::remove(m_file, ec);
        sync_directory(m_file.parent_path());
    }

    /// A prepared file whose digest is recorded.
    [[nodiscard]] Result<void> prepared(const fs::path& path)
    {
        // Call this once the file is final: the digest is of the bytes on disk now, and
        // stale_reason hashes them again before a resume. A second call for the same path replaces
        // the digest.
        QV_TRY(const auto digest, file_sha256(path));
        data["prepared"][path.string()] = digest;
        return {};
    }

private:
    fs::path m_file;
};

/// What a run prepares once: the snapshots and their gzip and encrypted forms.
struct RunFiles
{
    // The temp folder takes the snapshots, their gzips and the encrypted file. The state folder
    // keeps what belongs to a channel: its baseline, patch and manifest.
    fs::path temp;
    fs::path state;
    std::string setting;
};

/// One upload lane per channel: the account signed in again on a connection and a loop of its own, so the
/// bytes of a large backup never queue on the connection that streams share. The lane brings its retries,
/// its stall watchdog and its look-up of a send whose answer was lost.
class ChannelLanes
{
public:
    // Keeps references to the account and the request, so both must outlive this object. No
    // connection is opened yet; lane_for does that at the first send.
    ChannelLanes(const AccountCalls& account, const PublishRequest& request)
        : m_account(account)
        , m_request(request)
        , m_tunables(up::UploadTunables::current())
    {
        // A document under the size cap goes whole: split only above the account's own limit (a restore
        // takes one document back).
        m_tunables.split_margin_mib = 0;
    }

    ~ChannelLanes()
    {
        // Lanes are stopped one after another, and the wait is bounded for each: three lanes that
        // hang can hold the destructor for 90 seconds.
        for (auto& [channel, lane] : m_lanes) {
            lane.uploader->close();
            if (!lane.uploader->join(kStopBound))
                logger().warn("Upload media DB: la coda del canale {} non si è fermata in tempo", channel);
        }
    }

    // The lanes hold the address of this object's m_tunables, so the object must stay where it is.
    ChannelLanes(const ChannelLanes&) = delete;
    ChannelLanes& operator=(const ChannelLanes&) = delete;

    /// Sends `local` as a document with `caption`: the message id, or the lane's error; a bound that ran
    /// out is a timeout (the lane is dropped, its transfer aborted).
    Result<std::int64_t> send(const std::string& channel,
                              mtproto::PeerId peer,
                              const fs::path& local,
                              const std::string& remote,
                              const std::string& caption,
                              bool payload,
                              std::chrono::milliseconds bound)
    {
        QV_TRY(auto* lane, lane_for(channel, peer));
        {
            // The progress callback reads these fields while the lane works, hence the lock. They
            // are set before the job is queued, so that the first report already bears the right
            // name.
            const std::lock_guard lock(lane->current->mutex);
            lane->current->remote = remote;
            lane->current->payload = payload;
        }
        up::UploadJob job;
        job.path = local;
        job.caption_base = caption;
        job.fut = std::make_shared<up::UploadCompletion>();
        // A second pointer to the completion is kept because the job, with its own pointer, is
        // moved into the queue on the next line.
        const auto outcome = job.fut;
        lane->uploader->enqueue(std::move(job));
        // Cancelling does not prove that the document stayed out of the channel, so callers must
        // not read the timeout as "not sent". The next send to this channel builds a new lane.
        if (!outcome->wait_for(bound)) {
            lane->uploader->cancel(true);
            m_lanes.erase(channel);
            return Error(ErrorCode::timeout, "Invio oltre il limite di tempo: " + remote);
        }
        up::UploadCompletion::Records records;
        // get() throws when the upload failed; the exception becomes an error value here, so
        // send() reports failures in one way.
        try {
            records = outcome->get();
        } catch (...) {
            return qv::detail::error_from_exception(std::current_exception());
        }
        // The journal keeps one message id per document, and a restore takes one document back. A
        // file sent in two parts gives two records and is therefore refused as a result.
        if (records.size() != 1)
            return Error(ErrorCode::io, "Invio diviso in parti, non registrato: " + remote);
        return records.front().id;
    }

private:
    static constexpr auto kStopBound = std::chrono::seconds(30);

    /// What the lane's progress reports belong to: the document it sends now.
    struct Current
    {
        std::mutex mutex;
        std::string remote;
        bool payload = false;
    };

    struct Lane
    {
        // Shared with the progress callback, which keeps its own reference, so a late report still
        // finds valid fields while the lane is torn down.
        std::shared_ptr<Current> current;
        std::unique_ptr<up::SyncUploader> uploader;
    };

    // Reuses the channel's lane while it is alive and not cancelled, else replaces it. The pointer
    // stays good when lanes for other channels are added, because std::map does not move its
    // entries; it ends when this channel's entry is erased.
    Result<Lane*> lane_for(const std::string& channel, mtproto::PeerId peer)
    {
        if (const auto it = m_lanes.find(channel); it != m_lanes.end()) {
            if (it->second.uploader->is_alive() && !it->second.uploader->is_cancelled())
                return &it->second;
            m_lanes.erase(it);
        }
        // The session and options are read once, by a coroutine on the loop that owns the client,
        // and kept for the lanes that follow. If the read fails, no lane is made and the next send
        // tries it again.
        if (!m_session) {
            // The client is passed as a parameter and not captured: parameters live in the
            // coroutine's frame, while captures live in the lambda object, which is gone when this
            // block ends.
            auto read = [](std::shared_ptr<mtproto::Client> client)
                -> mtproto::Task<std::pair<std::string, mtproto::ClientOptions>> {
                co_return std::pair{client->session_string(), client->options()};
            };
            auto task = read(m_account.client);
            QV_TRY(auto session, m_account.call(std::move(task), m_account.bound));
            m_session = std::move(session);
        }
        Lane lane;
        lane.current = std::make_shared<Current>();
        up::MainLaneOptions options;
        options.channel_id = std::to_string(peer);
        options.log_cb = [](const std::string& line) {
            logger().debug("[media-db-upload] {}", line);
        };
        // Everything the callback needs is captured by value, so it does not depend on this object
        // or on the channel argument.
        if (m_request.progress)
            options.progress_cb = [report = m_request.progress, current = lane.current, channel](
                                      const std::string&, std::int64_t sent, std::int64_t total) {
                std::string remote;
                bool payload = false;
                {
                    // The fields are copied under the lock and the report runs outside it, so a
                    // slow callback does not hold up send().
                    const std::lock_guard lock(current->mutex);
                    remote = current->remote;
                    payload = current->payload;
                }
                // An exception from the caller's progress callback is logged and dropped; a fault
                // in a display must not break the upload.
                try {
                    report(channel, sent, total, remote);
                } catch (const std::exception& e) {
                    logger().debug(
                        "Callback progresso {} media fallita: {}", payload ? "payload" : "backup", e.what());
                }
            };
        options.factory = m_account.factory;
        options.session_string = m_session->first;
        options.client_options = m_session->second;
        options.runner = m_account.runner;
        options.tunables = &m_tunables;
        options.clock_check_urls = std::vector<std::string>{}; // the account's own connection checks it
        lane.uploader = std::make_unique<up::SyncUploader>(std::move(options));
        lane.uploader->start();
        auto [it, inserted] = m_lanes.insert_or_assign(channel, std::move(lane));
        return &it->second;
    }

    const AccountCalls& m_account;
    const PublishRequest& m_request;
    // Lanes keep a pointer to it. It is declared before m_lanes and so is destroyed after them.
    up::UploadTunables m_tunables;
    std::optional<std::pair<std::string, mtproto::ClientOptions>> m_session;
    std::map<std::string, Lane> m_lanes;
};

mtproto::Task<std::optional<mtproto::Message>> find_landed(std::shared_ptr<mtproto::Client> client,
                                                           mtproto::PeerId peer,
                                                           std::string caption,
                                                           std::string remote,
                                                           std::int64_t size,
                                                           std::int64_t since_ms)
{
    // The arguments were taken by value because the job's thread may stop waiting while the
    // coroutine still runs; a reference into the caller's stack could then dangle. Caption, file
    // name, size and the time of the pending mark together describe the message to look for.
    mtproto::LandedSend sent;
    sent.text.text = std::move(caption);
    sent.file_name = std::move(remote);
    sent.file_size = size;
    sent.since = mtproto::SysTime(std::chrono::milliseconds(since_ms));
    auto task = mtproto::find_landed_send(*client, mtproto::PeerRef(peer), std::move(sent));
    co_return co_await std::move(task);
}

/// One registry row per snapshot document: a row of that message already there is the one.
Result<void> register_document(const sm::MediaDb& media, const json& doc)
{
    QV_TRY(auto db, media.connect_media_db());
    return storage::sqlite::write_transaction(*db, [&](storage::sqlite::Database& conn) {
        // The check matters on a resume: a run may stop after the insert but before the journal's
        // registered mark is saved, and the next run then comes here again for the same message.
        SQLite::Statement known(conn,
                                "SELECT 1 FROM media_remote_backups WHERE channel_id = ? AND message_id = ?"
                                " AND message_id <> ''");
        known.bind(1, text_field(doc, "channel"));
        known.bind(2, text_field(doc, "message_id"));
        if (known.executeStep())
            return;
        SQLite::Statement insert(
            conn,
            "INSERT INTO media_remote_backups (channel_id, message_id, file_name, db_version,"
            " encrypted, created_at) VALUES (?, ?, ?, ?, ?, ?)");
        insert.bind(1, text_field(doc, "channel"));
        insert.bind(2, text_field(doc, "message_id"));
        insert.bind(3, text_field(doc, "remote"));
        insert.bind(4, std::to_string(sm::MEDIA_SCHEMA_VERSION));
        insert.bind(5, text_field(doc, "kind") == "encrypted" ? 1 : 0);
        insert.bind(6, sm::now_iso());
        insert.exec();
    });
}

/// The files a new run sends, made once, and its documents in the order they go.
class RunPlanner
{
public:
    RunPlanner(const sm::MediaDb& media, const PublishRequest& request, Journal& journal, RunFiles files)
        : m_media(media)
        , m_request(request)
        , m_journal(journal)
        , m_files(std::move(files))
    {}

    // Builds the whole plan in memory and saves it at the end, when the files are ready. A run
    // that stops while preparing leaves no journal of its own, so the next one plans afresh.
    Result<void> plan(const std::vector<std::string>& channels, const AccountCalls& account)
    {
        auto& data = m_journal.data;
        data = json::object();
        data["version"] = 1;
        data["started_at"] = sm::now_iso();
        data["prepared"] = json::object();
        data["documents"] = json::array();
        data["results"] = json::array();
        // The plain copies are left out only when an encrypted backup was asked for without them;
        // with encryption off they go out in any case, since there would be nothing else to send.
        // The flag is stored because a resumed run needs it for its final verdict.
        const bool tv = m_request.include_plain_for_android || !m_request.encrypted;
        data["tv"] = tv;
        const auto variants = normalize_publish_variants(m_media, m_request.variants);
        if (tv) {
            // A failed preflight is logged and the backup goes on.
            auto preflight = ensure_android_raw_preflight(m_media, &account, 0);
            if (!preflight.ok())
                logger().warn(
                    "Preflight MTProto Android prima dell'upload non completato; procedo col backup. ({})",
                    preflight.error().message);
            for (const auto& variant : variants)
                QV_TRY_VOID(prepare_variant(channels, variant));
        }
        // Comes after the plain variants, so its documents stand last in the list and are sent
        // last.
        if (m_request.encrypted)
            QV_TRY_VOID(prepare_encrypted(channels));
        return m_journal.save();
    }

private:
    // Makes one snapshot and one gzip for the variant, shared by the channels, then lists each
    // channel's documents in sending order: snapshot, a patch where one can be made, manifest.
    // Patch and manifest differ by channel because each channel has its own baseline.
    Result<void> prepare_variant(const std::vector<std::string>& channels, const std::string& variant)
    {
        auto& data = m_journal.data;
        SnapshotRequest snapshot;
        snapshot.destination = m_files.temp / tv_snapshot_file_name(variant);
        snapshot.public_for_android = true;
        snapshot.exclude_music = variant == "no_music";
        snapshot.music_only = variant == "music_only";
        snapshot.get_me = m_request.get_me;
        auto made = create_media_db_snapshot(m_media, snapshot);
        if (!made.ok()) {
            // A variant without a library (music_only on a catalogue without music) is left out; the
            // encrypted backup does not depend on it.
            logger().warn("Variante {} non pubblicata: {}", variant, made.error().message);
            data["results"].push_back(
                {{"variant", variant}, {"skipped", true}, {"error", made.error().message}});
            return {};
        }
        const fs::path tv_file = made.value().path;
        // The version is the digest of the uncompressed snapshot. The same value goes into the
        // captions, serves as the patch's target and is the manifest's latest version, so the
        // three can be matched.
        QV_TRY(const auto version, file_sha256(tv_file));
        std::error_code ec;
        const auto tv_size = static_cast<std::int64_t>(fs::file_size(tv_file, ec));
        // The uncompressed snapshot is recorded too, although it is not sent: run() copies it over
        // the baseline later, and a changed file would make the next patch start from something
        // the channel does not hold.
        QV_TRY_VOID(m_journal.prepared(tv_file));
        const std::string remote = remote_variant_name(m_files.setting, variant);
        const fs::path gz = m_files.temp / safe_temp_file_name(remote, "quiverly_media_index.db.gz");
        QV_TRY_VOID(compress_media_db(m_media, tv_file, gz));
        QV_TRY(const auto gz_sha, file_sha256(gz));
        QV_TRY_VOID(m_journal.prepared(gz));
        const auto gz_size = static_cast<std::int64_t>(fs::file_size(gz, ec));
        SnapshotCaption caption;
        caption.updated_at = sm::now_iso();
        caption.catalog_version = version;
        caption.variant = variant;
        caption.encrypted = false;
        caption.compressed = true;
        caption.uncompressed_size = static_cast<std::uintmax_t>(tv_size);
        caption.file_name = remote;
        caption.sha256 = gz_sha;
        const std::string snapshot_caption_text = snapshot_caption(caption);
        const bool music = variant_includes_music(variant);
        for (const auto& channel : channels) {
            // The baseline is the snapshot whose manifest last landed in this channel. It is kept
            // by channel and variant, because one channel may lag behind another after a failed
            // run.
            const fs::path folder = m_files.state / "channels" / safe_temp_file_name(channel, "channel");
            const fs::path baseline = folder / (safe_temp_file_name(variant, "full") + ".previous.db");
            // The caption contains the time it was made, so it is stored and not rebuilt: the
            // look-up of a lost send compares with this very text. An empty message_id marks the
            // document as not landed.
            data["documents"].push_back({{"channel", channel},
                                         {"kind", "snapshot"},
                                         {"variant", variant},
                                         {"includes_music", music},
                                         {"remote", remote},
                                         {"local", gz.string()},
                                         {"sha256", gz_sha},
                                         {"size", gz_size},
                                         {"caption", snapshot_caption_text},
                                         {"version", version},
                                         {"uncompressed_size", tv_size},
                                         {"message_id", ""}});
            // The patch against what this channel last published of the variant.
            if (fs::is_regular_file(baseline, ec)) {
                // Without a baseline, as on a channel's first publication, there is no patch and
                // the manifest names the snapshot alone. A patch that cannot be made costs no more
                // than the patch.
                auto patch = prepare_patch(folder, baseline, tv_file, variant, version);
                if (!patch.ok())
                    logger().warn(
                        "Manifest/patch incrementale {} non pubblicato: {}", variant, patch.error().message);
                else if (patch.value()) {
                    json doc{
                        {"channel", channel}, {"kind", "patch"}, {"variant", variant}, {"message_id", ""}};
                    doc.update(*patch.value());
                    data["documents"].push_back(std::move(doc));
                }
            }
            const std::string manifest_remote = manifest_remote_name(m_files.setting, variant);
            // Listed without digest, size or caption, since its content needs message ids that do
            // not exist yet. The empty sha256 is what tells run() to build it.
            data["documents"].push_back(
                {{"channel", channel},
                 {"kind", "manifest"},
                 {"variant", variant},
                 {"includes_music", music},
                 {"remote", manifest_remote},
                 {"local",
                  (folder / safe_temp_file_name(manifest_remote, "quiverly_media_index.manifest.json.gz"))
                      .string()},
                 {"tv_snapshot", tv_file.string()},
                 {"baseline", baseline.string()},
                 {"version", version},
                 {"uncompressed_size", tv_size},
                 {"created_at", sm::now_iso()},
                 {"message_id", ""}});
        }
        return {};
    }

    // Describes the step from the channel's baseline to the new snapshot as fields to merge into a
    // journal document. None means that create_incremental_patch gave no patch, which is not an
    // error.
    Result<std::optional<json>> prepare_patch(const fs::path& folder,
                                              const fs::path& baseline,
                                              const fs::path& current,
                                              const std::string& variant,
                                              const std::string& version)
    {
        // The starting version is computed from the baseline file itself, so it names the bytes
        // the patch is really made against.
        QV_TRY(const auto from, file_sha256(baseline));
        const std::string remote = patch_remote_name(m_files.setting, from, version, variant);
        std::string local_gz = safe_temp_file_name(remote, "quiverly_media_index.patch.db.gz");
        // The database gets the gzip's name less its last three characters: "a.patch.db.gz" gives
        // "a.patch.db". A name without that ending falls back to the variant, so that the two
        // files do not share one name.
        std::string local_db =
            local_gz.ends_with(".gz") ? local_gz.substr(0, local_gz.size() - 3) : variant + ".patch.db";
        QV_TRY(const auto made,
               create_incremental_patch(baseline, current, folder / local_db, variant, from, version));
        if (!made)
            return std::optional<json>{};
        const fs::path gz = folder / local_gz;
        QV_TRY_VOID(gzip_sqlite_file(made->path, gz));
        QV_TRY(const auto sha, file_sha256(gz));
        // The gzip is recorded and the uncompressed patch is not, because a resumed run sends the
        // gzip and has no further use for the other.
        QV_TRY_VOID(m_journal.prepared(gz));
        std::error_code ec;
        PatchCaption caption;
        caption.variant = variant;
        caption.from_version = from;
        caption.to_version = version;
        caption.operations = made->operations();
        caption.sha256 = sha;
        return std::optional<json>{json{{"remote", remote},
                                        {"local", gz.string()},
                                        {"sha256", sha},
                                        {"size", static_cast<std::int64_t>(fs::file_size(gz, ec))},
                                        {"caption", patch_caption(caption)},
                                        {"from_version", from},
                                        {"to_version", version},
                                        {"operations", made->operations()},
                                        {"stats", made->stats()}}};
    }

    // Makes the desktop backup in four steps: snapshot, gzip, encryption, one document per
    // channel. It gets no patch and no manifest. Failures of the first three steps go through
    // skip_all and do not stop the plain copies.
    Result<void> prepare_encrypted(const std::vector<std::string>& channels)
    {
        auto& data = m_journal.data;
        const std::string remote = encrypted_compressed_remote_name(m_files.setting);
        // Returns success on purpose, so that plan() goes on and saves the journal. The reason is
        // kept as one skipped result per channel. If no other document lands either, run() still
        // marks the outcome as failed.
        auto skip_all = [&](const std::string& error) {
            logger().warn("Upload media DB cifrato saltato dopo copia app compatibile: {}", error);
            for (const auto& channel : channels)
                data["results"].push_back({{"channel_id", channel},
                                           {"message_id", ""},
                                           {"file_name", remote},
                                           {"skipped", true},
                                           {"error", "Upload cifrato non completato: " + error}});
            return Result<void>{};
        };
        SnapshotRequest snapshot;
        snapshot.export_bot_management = m_request.export_bot_management;
        auto made = create_media_db_snapshot(m_media, snapshot);
        if (!made.ok())
            return skip_all(made.error().message);
        const fs::path desktop = made.value().path;
        QV_TRY(const auto version, file_sha256(desktop));
        std::error_code ec;
        const auto size = static_cast<std::int64_t>(fs::file_size(desktop, ec));
        std::string gz_name = safe_temp_file_name(remote, "quiverly_media_index.db.gz.enc");
        // Drops the four characters of the ending, in any letter case: "x.db.gz.enc" gives
        // "x.db.gz".
        if (text::to_lower_ascii(gz_name).ends_with(".enc"))
            gz_name.resize(gz_name.size() - 4);
        // Its own folder: the TV-app gzip of variant full may bear the same name.
        QV_TRY_VOID(ensure_directory(m_files.temp / "desktop", kPrivateDirMode));
        const fs::path gz = m_files.temp / "desktop" / gz_name;
        const fs::path enc = m_files.temp / safe_temp_file_name(remote, "quiverly_media_index.db.gz.enc");
        if (auto packed = compress_media_db(m_media, desktop, gz); !packed.ok())
            return skip_all(packed.error().message);
        auto encrypted = encrypt_media_db(m_media, gz, enc);
        // Removed before the result is looked at, so the failing path drops the plain gzip too.
        fs::remove(gz, ec); // the plain gzip holds the bot's users and the settings' secrets
        if (!encrypted.ok())
            return skip_all(encrypted.error().message);
        QV_TRY(const auto sha, file_sha256(enc));
        // Of the desktop files only the encrypted one is recorded; a resume needs nothing else,
        // and the gzip is already gone.
        QV_TRY_VOID(m_journal.prepared(enc));
        SnapshotCaption caption;
        caption.updated_at = sm::now_iso();
        caption.catalog_version = version;
        caption.variant = "full_encrypted";
        caption.encrypted = true;
        caption.compressed = true;
        caption.uncompressed_size = static_cast<std::uintmax_t>(size);
        caption.file_name = remote;
        caption.sha256 = sha;
        // The caption names the key by its id, so that a reader can tell which key belongs to the
        // file without seeing the key.
        caption.key_id = encrypted.value().key_id;
        const std::string text = snapshot_caption(caption);
        for (const auto& channel : channels)
            data["documents"].push_back({{"channel", channel},
                                         {"kind", "encrypted"},
                                         {"variant", "full_encrypted"},
                                         {"includes_music", true},
                                         {"remote", remote},
                                         {"local", enc.string()},
                                         {"sha256", sha},
                                         {"size", static_cast<std::int64_t>(fs::file_size(enc, ec))},
                                         {"caption", text},
                                         {"version", version},
                                         {"uncompressed_size", size},
                                         {"message_id", ""}});
        return {};
    }

    const sm::MediaDb& m_media;
    const PublishRequest& m_request;
    Journal& m_journal;
    RunFiles m_files;
};

/// Sends the documents of a journal in order; each landed one is recorded before the next starts.
class RunSender
{
public:
    RunSender(const sm::MediaDb& media,
              const AccountCalls& account,
              const PublishRequest& request,
              Journal& journal)
        : m_media(media)
        , m_account(account)
        , m_request(request)
        , m_journal(journal)
        , m_lanes(account, request)
    {}

    // Handles new and resumed journals alike, since what is done can be read from the documents.
    // For each one it builds a manifest if due, delivers, registers and moves the baseline. A
    // document's own failure is recorded and the loop goes on; an unavailable error or a failed
    // save returns at once and leaves the journal open.
    Result<PublishOutcome> run()
    {
        PublishOutcome outcome;
        auto& docs = m_journal.data["documents"];
        // What planning already skipped comes first in the outcome, also after a resume, because
        // it was stored in the journal.
        for (const auto& entry : m_journal.data["results"])
            outcome.results.push_back(entry);
        for (std::size_t i = 0; i < docs.size(); ++i) {
            // A reference into the journal, so the changes below are what save() writes. Nothing
            // may be added to the document list during the loop: growing the array would
            // invalidate it.
            auto& doc = docs[i];
            const std::string kind = text_field(doc, "kind");
            const std::string channel = text_field(doc, "channel");
            const std::string variant = text_field(doc, "variant");
            // An error or skip noted by an earlier run is final for this journal: it is reported
            // again, not tried again.
            if (!text_field(doc, "error").empty() || bool_field(doc, "skipped")) {
                append_result(outcome, doc);
                continue;
            }
            if (kind == "patch" || kind == "manifest") {
                // A patch or manifest would refer to a snapshot that is not in the channel. No
                // result is appended, as append_result gives none for these kinds without a
                // message id.
                if (!landed_snapshot(channel, variant)) {
                    doc["skipped"] = true;
                    doc["error"] = "snapshot non pubblicata";
                    QV_TRY_VOID(m_journal.save());
                    continue;
                }
            }
            // Built as late as this because it cites the message ids of the snapshot and the
            // patch. On a resume a manifest that already has its digest is kept, so that file,
            // caption and recorded digest still agree.
            if (kind == "manifest" && text_field(doc, "sha256").empty())
                QV_TRY_VOID(build_manifest(doc, channel, variant));
            auto sent = deliver(doc);
            if (!sent.ok()) {
                if (sent.error().code == ErrorCode::unavailable)
                    return sent.error(); // the state of a pending hand-over is unknown: the journal stays
                // The error is saved before the next document starts, so a resumed run does not
                // send this one again.
                doc["error"] = sent.error().message;
                QV_TRY_VOID(m_journal.save());
                // A lost plain snapshot makes the whole publication a failure, while a lost patch,
                // manifest or encrypted copy is noted and tolerated if something else landed.
                if (kind == "snapshot")
                    outcome.failed = true;
                if (kind == "patch" || kind == "manifest")
                    logger().warn(
                        "Manifest/patch incrementale {} non pubblicato: {}", variant, sent.error().message);
                if (kind == "encrypted") {
                    logger().warn("Upload media DB cifrato saltato dopo copia app compatibile: {}",
                                  sent.error().message);
                    doc["error"] = "Upload cifrato non completato: " + sent.error().message;
                    doc["skipped"] = true;
                    QV_TRY_VOID(m_journal.save());
                }
                append_result(outcome, doc);
                continue;
            }
            // Whole copies get a registry row; patches and manifests do not. The row is written
            // before the mark: a stop in between leads to a second call, which finds the row. A
            // resumed run also passes here for documents that landed earlier without being
            // registered.
            if ((kind == "snapshot" || kind == "encrypted") && !bool_field(doc, "registered")) {
                QV_TRY_VOID(register_document(m_media, doc));
                doc["registered"] = true;
                QV_TRY_VOID(m_journal.save());
            }
            // The baseline moves once the manifest has landed, not before. If the manifest fails,
            // the old baseline stays, and the next patch starts again from the version the channel
            // last announced. The saved mark keeps a resumed run from copying twice.
            if (kind == "manifest" && !bool_field(doc, "baseline_done")) {
                step("before_baseline", text_field(doc, "remote"));
                AtomicWriteOptions options;
                options.file_mode = kPrivateFileMode;
                options.dir_mode = kPrivateDirMode;
                QV_TRY_VOID(
                    copy_file_atomic(text_field(doc, "tv_snapshot"), text_field(doc, "baseline"), options));
                doc["baseline_done"] = true;
                QV_TRY_VOID(m_journal.save());
            }
            append_result(outcome, doc);
        }
        // A run that asked for the TV app's copies and had none to send, or that landed nothing at all,
        // is no publication, however many of its parts were skipped for a reason.
        bool landed = false, tv_planned = false;
        // Example: music_only on a catalogue without music plus an encrypted copy that lands gives
        // landed true but tv_planned false, so with the tv flag set the outcome counts as failed.
        for (const auto& doc : docs) {
            landed = landed || !text_field(doc, "message_id").empty();
            tv_planned = tv_planned || text_field(doc, "kind") == "snapshot";
        }
        if (!landed || (bool_field(m_journal.data, "tv") && !tv_planned))
            outcome.failed = true;
        return outcome;
    }

private:
    void step(std::string_view name, const std::string& remote) const
    {
        if (m_request.step)
            m_request.step(name, remote);
    }

    // Points into the journal, so the result is good as long as the document list is not changed.
    // Channels and variants are free of duplicates when planned, so at most one document matches.
    json* find_doc(const std::string& channel, const std::string& variant, const char* kind)
    {
        for (auto& doc : m_journal.data["documents"])
            if (text_field(doc, "channel") == channel && text_field(doc, "variant") == variant &&
                text_field(doc, "kind") == kind)
                return &doc;
        return nullptr;
    }

    // A message id is the proof of landing; a snapshot with an error or a pending mark has none.
    bool landed_snapshot(const std::string& channel, const std::string& variant)
    {
        const json* snapshot = find_doc(channel, variant, "snapshot");
        return snapshot && !text_field(*snapshot, "message_id").empty();
    }

    // Needs a landed snapshot: the pointer below is used unchecked because run() calls
    // landed_snapshot for the same channel and variant first.
    Result<void> build_manifest(json& doc, const std::string& channel, const std::string& variant)
    {
        const json* snapshot = find_doc(channel, variant, "snapshot");
        SentDocument sent{channel,
                          text_field(*snapshot, "message_id"),
                          text_field(*snapshot, "remote"),
                          int_field(*snapshot, "size"),
                          text_field(*snapshot, "sha256")};
        std::vector<ManifestPatch> patches;
        // A patch is listed if it landed. One that failed or was never made leaves the list empty,
        // and the manifest then names the snapshot alone.
        if (const json* patch = find_doc(channel, variant, "patch");
            patch && !text_field(*patch, "message_id").empty())
            patches.push_back({{channel,
                                text_field(*patch, "message_id"),
                                text_field(*patch, "remote"),
                                int_field(*patch, "size"),
                                text_field(*patch, "sha256")},
                               text_field(*patch, "from_version"),
                               text_field(*patch, "to_version"),
                               int_field(*patch, "operations"),
                               patch->value("stats", json::object())});
        const std::string version = text_field(doc, "version");
        // The creation time comes from the plan, so a manifest built again after a stop carries
        // the same time.
        const json manifest = build_incremental_manifest(variant,
                                                         bool_field(doc, "includes_music"),
                                                         sent,
                                                         version,
                                                         int_field(doc, "uncompressed_size"),
                                                         patches,
                                                         text_field(doc, "created_at"));
        const fs::path local = text_field(doc, "local");
        QV_TRY_VOID(gzip_json_file(manifest, local));
        QV_TRY(const auto sha, file_sha256(local));
        std::error_code ec;
        ManifestCaption caption;
        caption.variant = variant;
        caption.latest_version = version;
        caption.patch_count = static_cast<std::int64_t>(patches.size());
        caption.snapshot_message = sent.message_id;
        caption.sha256 = sha;
        // Digest, size, caption and the recorded file digest reach the disk in one save. A stop
        // before it leaves sha256 empty, and the next run builds the manifest again.
        doc["sha256"] = sha;
        doc["size"] = static_cast<std::int64_t>(fs::file_size(local, ec));
        doc["caption"] = manifest_caption(caption);
        doc["patches"] = patches.size();
        QV_TRY_VOID(m_journal.prepared(local));
        return m_journal.save();
    }

    /// Whether the document under a pending mark is in the channel; recorded when it is. A look-up that
    /// fails leaves the mark for the next run (the journal stays open).
    Result<bool> look_up_pending(json& doc, mtproto::PeerId peer)
    {
        const std::string remote = text_field(doc, "remote");
        // The lane sends the file under its local name (the remote name made safe for a file).
        auto task = find_landed(m_account.client,
                                peer,
                                text_field(doc, "caption"),
                                fs::path(text_field(doc, "local")).filename().string(),
                                int_field(doc, "size"),
                                doc["pending_since"].get<std::int64_t>());
        // There are three outcomes. A failed look-up becomes an unavailable error, which ends the
        // run with the mark in place; not found gives false and leaves the mark to the caller;
        // found stores the message id.
        auto found = m_account.call(std::move(task), m_account.bound);
        if (!found.ok())
            return Error(ErrorCode::unavailable,
                         "Stato della pubblicazione interrotta non verificabile: " + found.error().message);
        if (!found.value())
            return false;
        // The id goes in and the mark goes out under one save, so no later run sees a document as
        // both landed and pending.
        doc["message_id"] = std::to_string(found.value()->id);
        doc.erase("pending_since");
        QV_TRY_VOID(m_journal.save());
        step("landed", remote);
        return true;
    }

    /// The document in the channel once: a landed one stays, a pending mark is looked up first.
    Result<void> deliver(json& doc)
    {
        // Success without sending: run() then still does what may be missing, such as the registry
        // row or the baseline.
        if (!text_field(doc, "message_id").empty())
            return {};
        const std::string channel = text_field(doc, "channel");
        const std::string remote = text_field(doc, "remote");
        const std::string caption = text_field(doc, "caption");
        const std::int64_t size = int_field(doc, "size");
        QV_TRY(const auto peer, telegram_channel_entity(channel));
        if (doc.contains("pending_since") && doc["pending_since"].is_number_integer()) {
            // An earlier run handed it over and did not learn the answer: the channel tells.
            QV_TRY(const bool landed, look_up_pending(doc, peer));
            if (landed)
                return {};
        }
        // These files lie in the channel's folder. The error is not of the unavailable kind, so
        // run() notes it and goes on with the other documents.
        if (const std::string kind = text_field(doc, "kind"); kind == "patch" || kind == "manifest") {
            std::error_code ec;
            const fs::path local = text_field(doc, "local");
            if (!fs::is_regular_file(local, ec) || fs::file_size(local, ec) == 0)
                return Error(ErrorCode::not_found, "Payload aggiornamento mancante: " + local.string());
        }
        // Checked before the pending mark is set, so a refused file leaves nothing to look up.
        // With the default limit, 2000000000 bytes are refused and reported as 1907.3 MB.
        if (size > TELEGRAM_SAFE_UPLOAD_LIMIT())
            return Error(ErrorCode::invalid_argument,
                         "Backup media troppo grande per Telegram: " + size_text_mib(size) +
                             " MB. Riduci il DB o aumenta la compressione prima del backup.");
        logger().info("Upload media DB su Telegram: channel={} file={} encrypted={} compressed={} variant={}"
                      " includes_music={}",
                      channel,
                      remote,
                      text_field(doc, "kind") == "encrypted" ? "True" : "False",
                      "True",
                      text_field(doc, "variant"),
                      bool_field(doc, "includes_music") ? "True" : "False");
        // The mark must be on disk before the hand-over. If the process stops during the upload,
        // the next run finds it and searches the channel from this time on; without it the
        // document could be sent twice.
        doc["pending_since"] = now_ms();
        QV_TRY_VOID(m_journal.save());
        step("before_send", remote);
        const bool payload = text_field(doc, "kind") == "patch" || text_field(doc, "kind") == "manifest";
        auto sent = m_lanes.send(
            channel, peer, text_field(doc, "local"), remote, caption, payload, m_request.send_bound);
        if (!sent.ok()) {
            // A bound that ran out may hide a landing: the mark stays for the next run to look up.
            if (sent.error().code == ErrorCode::timeout)
                return Error(ErrorCode::unavailable, "Invio non confermato: " + sent.error().message);
            // An answer lost after the send ran (a dropped connection) is no failure: the channel tells.
            QV_TRY(const bool landed, look_up_pending(doc, peer));
            if (landed)
                return {};
            // The channel has answered that the document is not there, so this is a plain failure:
            // the mark goes, and run() records the error.
            doc.erase("pending_since");
            QV_TRY_VOID(m_journal.save());
            return sent.error();
        }
        // The id is saved at once, before registration and baseline, because a second copy in the
        // channel is what the journal has to prevent.
        doc["message_id"] = std::to_string(sent.value());
        doc.erase("pending_since");
        QV_TRY_VOID(m_journal.save());
        step("landed", remote);
        return {};
    }

    // Turns a document's final state into result rows. Patches yield none, a manifest yields one
    // if it landed, under a name such as "full_manifest", and the others give either a skipped row
    // with the error or a full row.
    void append_result(PublishOutcome& outcome, const json& doc) const
    {
        const std::string kind = text_field(doc, "kind");
        const std::string variant = text_field(doc, "variant");
        if (kind == "patch")
            return;
        if (kind == "manifest") {
            if (text_field(doc, "message_id").empty())
                return;
            outcome.results.push_back({{"channel_id", text_field(doc, "channel")},
                                       {"message_id", text_field(doc, "message_id")},
                                       {"file_name", text_field(doc, "remote")},
                                       {"variant", variant + "_manifest"},
                                       {"includes_music", bool_field(doc, "includes_music")},
                                       {"patches", int_field(doc, "patches")}});
            return;
        }
        if (!text_field(doc, "error").empty()) {
            outcome.results.push_back({{"channel_id", text_field(doc, "channel")},
                                       {"message_id", ""},
                                       {"file_name", text_field(doc, "remote")},
                                       {"variant", variant},
                                       {"skipped", true},
                                       {"error", text_field(doc, "error")}});
            return;
        }
        outcome.results.push_back({{"channel_id", text_field(doc, "channel")},
                                   {"message_id", text_field(doc, "message_id")},
                                   {"file_name", text_field(doc, "remote")},
                                   {"variant", variant},
                                   {"includes_music", bool_field(doc, "includes_music")},
                                   {"sha256", text_field(doc, "sha256")},
                                   {"version", text_field(doc, "version")},
                                   {"uncompressed_size", int_field(doc, "uncompressed_size")}});
    }

    const sm::MediaDb& m_media;
    const AccountCalls& m_account;
    const PublishRequest& m_request;
    Journal& m_journal;
    // Lanes are made at the first send to a channel, so a resumed run with nothing left to send
    // opens no extra connection.
    ChannelLanes m_lanes;
};

/// Why an open journal cannot be completed: a prepared file missing or changed.
std::optional<std::string> stale_reason(const Journal& journal)
{
    const json prepared = journal.data.value("prepared", json::object());
    // The first problem decides, and it closes the whole journal, even if that file's document has
    // landed already. Captions carry digests, so sending a changed file would contradict its own
    // caption.
    for (const auto& [path, digest] : prepared.items()) {
        auto now = file_sha256(path);
        if (!now.ok())
            return "file preparato mancante: " + path;
        if (digest.is_string() && now.value() != digest.get<std::string>())
            return "file preparato cambiato: " + path;
    }
    return std::nullopt;
}

} // namespace

std::int64_t TELEGRAM_SAFE_UPLOAD_LIMIT()
{
    // The environment is read at the first call and the value is kept for the life of the process.
    // An override counts if the whole trimmed text is a number: "1900MB" leaves the default.
    static const std::int64_t value = [] {
        const auto text = qv::env_text("QUIVERLY_MEDIA_DB_TELEGRAM_MAX_BYTES");
        std::int64_t out = 1992294400;
        if (text) {
            const auto trimmed = text::trim_ascii(*text);
            std::int64_t parsed = 0;
            const auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), parsed);
            if (ec == std::errc() && end == trimmed.data() + trimmed.size() && !trimmed.empty())
                out = parsed;
        }
        return out;
    }();
    return value;
}

// Turns free wording into known variants. "Music, FULL" is split, trimmed and lowered, "music"
// becomes music_only, and the result is full, music_only: fixed order, no duplicates. The setting
// is read when the caller names none, and an unreadable setting falls back to all three.
std::vector<std::string> normalize_publish_variants(const sm::MediaDb& media,
                                                    const std::vector<std::string>& given)
{
    std::vector<std::string> words = given;
    if (words.empty()) {
        const auto setting = sm::get_setting(media, "media_db_publish_variants", "full,no_music,music_only");
        std::string text = setting.ok() ? setting.value() : std::string("full,no_music,music_only");
        std::size_t start = 0;
        // Runs up to and including the end, so a trailing comma yields one empty word; it matches
        // no variant and disappears below.
        while (start <= text.size()) {
            const auto comma = text.find(',', start);
            words.push_back(
                text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }
    std::set<std::string> chosen;
    for (const auto& word : words) {
        std::string entry = text::to_lower_ascii(text::trim_ascii(word));
        // Hyphens and spaces count as underscores, so "no-music" and "no music" both name
        // no_music.
        for (auto& c : entry)
            if (c == '-' || c == ' ')
                c = '_';
        if (entry == "complete" || entry == "completo" || entry == "all")
            entry = "full";
        else if (entry == "without_music" || entry == "senza_musica")
            entry = "no_music";
        else if (entry == "music" || entry == "solo_musica")
            entry = "music_only";
        // Unknown words go into the set too, but drop out below, where only the known names are
        // looked up.
        chosen.insert(entry);
    }
    std::vector<std::string> out;
    for (const char* variant : kVariants)
        if (chosen.contains(variant))
            out.emplace_back(variant);
    // A list without any known word publishes the full copy, so callers can rely on at least one
    // variant.
    if (out.empty())
        out.emplace_back("full");
    return out;
}

// Keeps the order given and drops empty and repeated entries: "-1001, -1002,-1001" gives two
// channels. An unreadable setting counts as empty; the publication then refuses to start for want
// of a channel.
std::vector<std::string> parse_channels(const sm::MediaDb& media, const std::vector<std::string>& given)
{
    std::vector<std::string> words = given;
    if (words.empty()) {
        const auto setting = sm::get_setting(media, "default_media_backup_channels", "");
        const std::string text = setting.ok() ? setting.value() : std::string();
        std::size_t start = 0;
        while (start < text.size()) {
            const auto comma = text.find(',', start);
            words.push_back(
                text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    }
    std::vector<std::string> out;
    for (const auto& word : words) {
        const std::string entry(text::trim_ascii(word));
        if (!entry.empty() && std::find(out.begin(), out.end(), entry) == out.end())
            out.push_back(entry);
    }
    return out;
}

Result<mtproto::PeerId> telegram_channel_entity(std::string_view channel_id)
{
    std::string text(text::trim_ascii(channel_id));
    if (text.empty())
        return Error(ErrorCode::invalid_argument, "Canale Telegram mancante.");
    // A bare id of eight digits or more gets the channel prefix: "1234567890" becomes
    // -1001234567890. Shorter numbers and ids that already have a sign are taken as they are.
    const bool digits = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits && text.size() >= 8)
        text = "-100" + text;
    std::int64_t value = 0;
    // The whole text has to be a number that fits; a name such as "@channel" or trailing
    // characters are refused.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return Error(ErrorCode::invalid_argument, "Canale Telegram non valido: " + text);
    return static_cast<mtproto::PeerId>(value);
}

// Does not wait: a lock held elsewhere gives the busy error at once. The caller must keep the
// returned pointer for as long as it works on the journal and the baselines.
Result<std::unique_ptr<qv::ProcessLock>> take_publication_lock(const sm::MediaDb& media)
{
    QV_TRY(const auto state, media_incremental_dir(media));
    auto lock = try_process_lock(state / "publish.lock");
    if (!lock)
        return Error(ErrorCode::busy, kBusyText);
    return lock;
}

Result<sm::Rows> list_remote_media_db_versions(const sm::MediaDb& media)
{
    QV_TRY_VOID(media.init_media_db());
    try {
        QV_TRY(auto db, media.connect_media_db());
        // The id breaks ties between rows of the same time. keep_only_last_n_versions sorts in the
        // same way, so the rows it keeps are the first ones of this list.
        SQLite::Statement query(
            *db,
            "SELECT id, channel_id, message_id, file_name, db_version, encrypted, created_at"
            " FROM media_remote_backups ORDER BY created_at DESC, id DESC");
        return sm::all_rows(query);
    } catch (const std::exception& e) {
        return storage::sqlite::to_error(e);
    }
}

// Trims the registry rows; nothing is deleted in the channels. The limit counts rows of all
// channels together, and a run adds one for each snapshot or encrypted document that lands.
Result<void> keep_only_last_n_versions(const sm::MediaDb& media, std::optional<std::int64_t> limit)
{
    QV_TRY_VOID(media.init_media_db());
    std::int64_t keep = 5;
    if (limit) {
        keep = *limit;
    } else {
        QV_TRY(const auto text, sm::get_setting(media, "media_db_keep_versions", "5"));
        // Text that is no whole number falls back to 5.
        const auto value = qv::json::whole_number(json(std::string(text::trim_ascii(text))));
        keep = value ? *value : 5;
    }
    // At least one row survives: a limit of 0 or below keeps the newest.
    keep = std::max<std::int64_t>(1, keep);
    QV_TRY(auto db, media.connect_media_db());
    return storage::sqlite::write_transaction(*db, [&](storage::sqlite::Database& conn) {
        SQLite::Statement trim(conn,
                               "DELETE FROM media_remote_backups WHERE id NOT IN (SELECT id FROM"
                               " media_remote_backups ORDER BY created_at DESC, id DESC LIMIT ?)");
        trim.bind(1, static_cast<std::int64_t>(keep));
        trim.exec();
    });
}

Result<PublishOutcome> upload_media_db_to_channels(const sm::MediaDb& media,
                                                   const AccountCalls& account,
                                                   const PublishRequest& request)
{
    // The factory is checked apart from available(), which does not cover it, because the upload
    // lanes are built from it.
    if (!account.available() || !account.factory)
        return Error(ErrorCode::unavailable, "Client Telegram non disponibile.");
    QV_TRY_VOID(media.init_media_db());
    // Held until the function returns, and taken before the journal is read, so that two processes
    // cannot resume or replace the same run.
    QV_TRY(const auto lock, take_publication_lock(media));
    QV_TRY(const auto state, media_incremental_dir(media));
    QV_TRY(const auto temp, media_backup_temp_dir(media));
    Journal journal(state / kPublishJournalName);
    QV_TRY(const bool open, journal.load());
    bool resumed = false;
    if (open) {
        // A journal whose files are missing or changed is dropped, and a new run is planned in its
        // place in the same call.
        if (const auto reason = stale_reason(journal)) {
            logger().warn("Pubblicazione interrotta del {} chiusa: {}",
                          text_field(journal.data, "started_at"),
                          *reason);
            journal.remove();
        } else {
            const std::string line =
                "Riprendo la pubblicazione interrotta del " + text_field(journal.data, "started_at") + ".";
            logger().info("{}", line);
            if (request.notice)
                request.notice(line);
            resumed = true;
        }
    }
    // A resumed run keeps to the documents of the journal; the channels and variants of the
    // present request are not looked at.
    if (!resumed) {
        const auto channels = parse_channels(media, request.channels);
        if (channels.empty())
            return Error(ErrorCode::invalid_argument, "Nessun canale configurato per il backup media.");
        // All channel ids are checked before the first file is made, so a typing error costs no
        // snapshot.
        for (const auto& channel : channels)
            QV_TRY_VOID(telegram_channel_entity(channel));
        QV_TRY(const auto setting, sm::get_setting(media, "media_db_remote_name", kDefaultRemoteName));
        RunPlanner planner(media, request, journal, RunFiles{temp, state, setting});
        QV_TRY_VOID(planner.plan(channels, account));
    }
    RunSender sender(media, account, request, journal);
    // An error returns here with the journal still on disk, which is what makes the next call a
    // resume.
    QV_TRY(auto outcome, sender.run());
    outcome.resumed = resumed;
    // Older rows are trimmed after a successful run only, so a failed one does not push good
    // entries out of the registry.
    if (!outcome.failed)
        QV_TRY_VOID(keep_only_last_n_versions(media));
    // Also removed when the outcome is marked as failed: the failures have been reported, and the
    // next call plans a fresh run.
    journal.remove();
    return outcome;
}

} // namespace qv::media::publishing
