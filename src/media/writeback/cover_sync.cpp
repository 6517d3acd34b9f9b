/*
 * Uploads the pending cover images of one library to the Telegram channels of their media files
 * and records each as a file row in the index and as uploaded in the media database. run() takes
 * pending rows in batches and, for each, reuses a cover still present in the index or else calls
 * download_image, send_cover and insert_cover_row in that order. Uploads go through one
 * SyncUploader lane per channel, kept in a map that pause, resume and cancel also walk under
 * m_lanes_mutex. A small JSON mark beside the image cache remembers a send whose message was not
 * recorded, so that a later attempt can look for that message first. One image's failure is
 * counted and the run goes on.
 */
#include "media/writeback/cover_sync.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/crypto/digest.h"
#include "base/http/http_client.h"
#include "base/ids.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "base/text/regex.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "media/catalog/artwork.h"
#include "storage/formats/identifier_crypto.h"
#include "storage/formats/multipart_group.h"
#include "storage/index/main_file_refs.h"
#include "storage/media/media_settings.h"
#include "transfers/upload/main_lane.h"

namespace qv::media::writeback {

namespace {

namespace fs = std::filesystem;
namespace sm = storage::media;
namespace up = transfers::upload;
using namespace std::chrono_literals;
using nlohmann::json;

// Counted in code points, not bytes.
constexpr std::size_t kSafeNameLimit = 120;
// Bytes received between two looks at the pause and cancel flags during a download.
constexpr std::size_t kDownloadChunk = 262144;
constexpr auto kPauseStep = 200ms;
constexpr auto kPollStep = 20ms;
// The warning in stop_sync_uploaders spells out "3s" in its text, so the two must change together.
constexpr auto kLaneStopBound = 3s;
// Must stay lower case: caption_path compares it with lower-cased text.
constexpr const char* kRootFolderName = "cartella radice";
// Parent given to a cover's index row when its image row names no folder.
constexpr const char* kRootFolderId = "0000000000";
constexpr const char* kCancelledText = "Sincronizzazione annullata";

auto logger()
{
    return log::get("media_cover_sync");
}

/// A cover handed to a lane whose message was never recorded: its caption and name, when it first went,
/// and the size of every copy handed over since (a picture fetched again may differ from the one that
/// landed). One file per image beside the cache, so a kill or a lost answer leaves it for the next run.
struct SendMark
{
    std::string file_name;
    std::string caption;
    // Start of the first send. Later sends of the same cover keep it, so a search from this time
    // also covers the earliest copy.
    std::chrono::system_clock::time_point since;
    // Distinct byte sizes, in the order the copies were handed over.
    std::vector<std::int64_t> sizes;
};

fs::path send_mark_path(const fs::path& cache, std::int64_t image_id)
{
    return cache / ".cover-sends" / (std::to_string(image_id) + ".json");
}

// Returns none for a missing file, broken JSON or a mark without an integer since_ms. The caller
// then treats the cover as one that was not sent before.
std::optional<SendMark> read_send_mark(const fs::path& cache, std::int64_t image_id)
{
    auto bytes = read_file(send_mark_path(cache, image_id));
    if (!bytes.ok())
        return std::nullopt;
    // With exceptions off, bad JSON gives a discarded value, which the is_object test below turns
    // away.
    const json j = json::parse(*bytes, nullptr, false);
    if (!j.is_object() || !j.value("since_ms", json()).is_number_integer())
        return std::nullopt;
    SendMark mark;
    mark.file_name = j.value("file_name", "");
    mark.caption = j.value("caption", "");
    mark.since =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(j["since_ms"].get<std::int64_t>()));
    // Entries that are not positive integers are dropped, and the rest of the mark is still used.
    if (const auto sizes = j.find("sizes"); sizes != j.end() && sizes->is_array())
        for (const auto& size : *sizes)
            if (size.is_number_integer() && size.get<std::int64_t>() > 0)
                mark.sizes.push_back(size.get<std::int64_t>());
    return mark;
}

// Replaces the whole file, so the caller passes the complete list of sizes and not just the new
// one.
Result<void> write_send_mark(const fs::path& cache, std::int64_t image_id, const SendMark& mark)
{
    // The cast cuts to whole milliseconds, so the stored time is at most the real start and a
    // search from it does not begin too late.
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(mark.since.time_since_epoch()).count();
    const json j{{"file_name", mark.file_name}, {"caption", mark.caption}, {"since_ms", ms}, {"sizes", mark.sizes}};
    return write_file_atomic(send_mark_path(cache, image_id), j.dump());
}

// Errors are ignored because the cover is already recorded when this is called, and a missing file
// is no error for fs::remove.
void drop_send_mark(const fs::path& cache, std::int64_t image_id)
{
    std::error_code ec;
    fs::remove(send_mark_path(cache, image_id), ec);
}

const text::Regex& unsafe_runs()
{
    static const text::Regex re = text::Regex::compile(R"([^\w\s.()\-]+)").value();
    return re;
}

const text::Regex& space_runs()
{
    static const text::Regex re = text::Regex::compile(R"(\s+)").value();
    return re;
}

/// Line breaks and other control characters as blanks: a value stays on its own line.
std::string one_line(std::string_view value)
{
    // Works on code points because U+0080 to U+009F, U+2028 and U+2029 take several bytes in
    // UTF-8. Other characters are copied with their original bytes, and a CR LF pair becomes two
    // blanks.
    std::string out;
    std::size_t pos = 0;
    while (pos < value.size()) {
        const std::size_t start = pos;
        const char32_t cp = text::decode_utf8(value, pos);
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029)
            out += ' ';
        else
            out.append(value.substr(start, pos - start));
    }
    return out;
}

// The check of ec is needed beside the size test: on error file_size returns the largest unsigned
// value, which is also greater than 0.
bool non_empty_file(const fs::path& path)
{
    std::error_code ec;
    return fs::is_regular_file(path, ec) && fs::file_size(path, ec) > 0 && !ec;
}

// Gives the first value that is not blank, with ASCII blanks trimmed from its ends. The fallback
// is returned as it is.
std::string first_of(std::initializer_list<std::string_view> values, std::string_view fallback)
{
    for (const auto v : values)
        if (!text::trim_ascii(v).empty())
            return std::string(text::trim_ascii(v));
    return std::string(fallback);
}

// A name whose type is unknown or not an image is recorded as image/jpeg.
std::string cover_mime(std::string_view name)
{
    const std::string mime = storage::mime_type_for_name(name);
    return mime.rfind("image/", 0) == 0 ? mime : std::string("image/jpeg");
}

} // namespace

// Turns free text into one path component. "A: B/C?.jpg" becomes "A_ B_C_.jpg": each run of unsafe
// characters gives one underscore, then blanks are trimmed and collapsed. An empty value starts
// from the fallback, which is cleaned the same way.
std::string safe_name(std::string_view value, std::string_view fallback)
{
    const std::string source(value.empty() ? fallback : value);
    auto cleaned = unsafe_runs().replace(source, "_");
    std::string name = cleaned.ok() ? *cleaned : std::string(fallback);
    name = std::string(text::trim_unicode(name));
    if (auto spaced = space_runs().replace(name, " "); spaced.ok())
        name = *spaced;
    // Cutting by code points keeps a multi-byte character from being split.
    name = text::first_code_points(name, kSafeNameLimit);
    // Also true for an empty name. Names made of dots alone must go, since "." and ".." would
    // point at a directory instead of a file in the cover folder.
    if (name.find_first_not_of('.') == std::string::npos)
        return std::string(fallback);
    return name;
}

// Drops the root folder's display name and tightens the separators. "Cartella radice / Film /
// Azione" loses its prefix to give "/ Film / Azione", then becomes "/ Film/Azione", and the final
// strip leaves "Film/Azione".
std::string caption_path(std::string_view value)
{
    std::string path(text::trim_ascii(value));
    if (text::to_lower_ascii(path.substr(0, std::string_view(kRootFolderName).size())) == kRootFolderName)
        path = std::string(text::trim_ascii(std::string_view(path).substr(std::string_view(kRootFolderName).size())));
    // Three characters become one slash. The search resumes at that slash, so the loop moves
    // forward and ends.
    for (std::size_t at = 0; (at = path.find(" / ", at)) != std::string::npos;)
        path.replace(at, 3, 1, '/');
    return std::string(text::strip_chars(path, "/ "));
}

// Turns a stored channel id into the peer value that keys the lanes. The id goes through
// read_identifier first and is trimmed again afterwards, so blanks around either form do not
// matter. Empty or unparsable ids give invalid_argument.
Result<std::int64_t> normalize_telegram_entity(std::string_view channel_id, const crypto::Fernet* cipher)
{
    const std::string plain(text::trim_ascii(storage::read_identifier(text::trim_ascii(channel_id), cipher)));
    if (plain.empty())
        return Error{ErrorCode::invalid_argument, "Canale Telegram mancante per la copertina."};
    // An item's media lies in a channel: any length of bare id names one, never a person's chat.
    if (const auto channel = parse_channel_id(plain))
        return channel_peer_value(*channel);
    return Error{ErrorCode::invalid_argument, "Canale Telegram non valido per la copertina: " + plain};
}

// Builds the caption as one "key: value" line per entry, keeping the line when the value is empty.
// send_cover compares this text exactly with the one in a send mark, so a change of label, order
// or formatting makes existing marks stop matching and their earlier messages are no longer
// searched for.
std::string cover_caption(std::string_view file_name, const sm::PendingImage& row, std::string_view source_message)
{
    const std::vector<std::pair<const char*, std::string>> lines{
        {"FileName: ", std::string(file_name)},
        {"Path: ", caption_path(row.path)},
        {"Quiverly-Media: ", "image"},
        {"Media-Type: ", row.type},
        {"Media-Item: ", first_of({row.title, row.file_name}, "")},
        {"Source-Message: ", std::string(source_message)},
    };
    std::string out;
    for (const auto& [key, value] : lines) {
        if (!out.empty())
            out += '\n';
        // A line break inside a title would otherwise start a new line that reads as another key.
        out += std::string(key) + one_line(value);
    }
    return out;
}

CoverSync::CoverSync(std::int64_t library_id, CoverSyncSetup setup)
    : m_library_id(library_id)
    , m_setup(std::move(setup))
{}

CoverSync::~CoverSync()
{
    stop_sync_uploaders();
}

void CoverSync::progress(int value, const std::string& text)
{
    if (on_progress)
        on_progress(value, text);
}

void CoverSync::cancel()
{
    // The flag comes before the lanes: run() and the download callback read it without the lock,
    // and the lanes are told separately.
    m_cancel.store(true);
    const std::lock_guard lock(m_lanes_mutex);
    for (auto& [peer, lane] : m_lanes)
        lane->cancel(false);
}

void CoverSync::pause()
{
    // Set before the lock is taken. lane_for reads this flag while holding the same lock, so a
    // lane being created either is already in the map for the loop below or sees the flag and
    // starts paused.
    m_paused.store(true);
    const std::lock_guard lock(m_lanes_mutex);
    for (auto& [peer, lane] : m_lanes)
        lane->pause();
}

void CoverSync::resume()
{
    // The same order as in pause(): a lane that was created paused is in the map by the time this
    // loop runs.
    m_paused.store(false);
    const std::lock_guard lock(m_lanes_mutex);
    for (auto& [peer, lane] : m_lanes)
        lane->resume();
}

// The directory from the setup wins, then the image_cache_dir setting, then a folder under the
// media root. A failed or blank setting falls through to the last. Send marks live below this
// directory too, so moving it leaves the earlier marks behind.
fs::path CoverSync::cache_dir() const
{
    if (m_setup.cache_dir)
        return *m_setup.cache_dir;
    auto stored = sm::get_setting(m_setup.media, "image_cache_dir");
    if (stored.ok() && !text::trim_ascii(*stored).empty())
        return fs::path(std::string(text::trim_ascii(*stored)));
    return m_setup.media.root() / "media_cache" / "images";
}

// Tells whether the index still holds an active file for this message. A failed lookup counts as
// absent, so run() tries its next source or uploads the cover instead of failing the image.
bool CoverSync::main_file_exists(std::string_view channel_id, std::string_view message_id) const
{
    const crypto::Fernet* cipher = m_setup.index.keys().cipher.get();
    const std::string channel = storage::read_identifier(text::trim_ascii(channel_id), cipher);
    const std::string message = storage::read_identifier(text::trim_ascii(message_id), cipher);
    auto found = storage::index::active_file_exists(m_setup.index, channel, message);
    if (!found.ok()) {
        logger()->debug("Controllo filemanager immagine fallito: {}", found.error().message);
        return false;
    }
    return *found;
}

// Polls in short steps, with the deadline taken from the setup's clock. True means that the upload
// has finished, not that it succeeded: get() may still throw.
bool CoverSync::wait_done(const up::UploadCompletion& outcome, std::chrono::milliseconds bound) const
{
    const Clock& clock = m_setup.clock ? *m_setup.clock : system_clock();
    const auto deadline = clock.steady_now() + bound;
    while (!outcome.wait_for(kPollStep))
        if (clock.steady_now() >= deadline)
            return outcome.done();
    return true;
}

// Finds or makes the file to upload, in order: the row's local file, a copy of it under the wanted
// name, a non-empty file from an earlier download, a new download. An existing non-empty target is
// used without comparing its content with the source.
Result<fs::path> CoverSync::download_image(const sm::PendingImage& row, const fs::path& cache)
{
    std::string desired = row.desired_file_name.empty() ? std::string() : safe_name(row.desired_file_name);
    if (desired.empty())
        desired = safe_name(first_of({row.title, row.file_name}, "media")) + "-" + safe_name(row.type, "image") + ".jpg";
    // Covers are grouped by media item. A row with item id 0 uses its own image id for the folder.
    const fs::path folder = cache / "uploaded-sidecars" / std::to_string(row.item_id ? row.item_id : row.id);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return Error{ErrorCode::io, "cartella copertine non creabile " + folder.string() + ": " + ec.message()};
    fs::path target = folder / desired;

    const fs::path local(row.local_path);
    if (!row.local_path.empty() && fs::is_regular_file(local, ec)) {
        // The upload takes its name from the path, so a local file that already has the wanted
        // name needs no copy.
        if (local.filename() == target.filename())
            return local;
        if (!non_empty_file(target)) {
            AtomicWriteOptions options;
            // The copy can be made again from the local file, so it need not be forced to disk.
            options.durable = false;
            QV_TRY_VOID(copy_file_atomic(local, target, options));
            // Keeps the source's modification time on the copy. A failure here is ignored.
            const auto stamp = fs::last_write_time(local, ec);
            if (!ec)
                fs::last_write_time(target, stamp, ec);
        }
        return target;
    }
    if (row.url_original.empty())
        return Error{ErrorCode::not_found, "Copertina senza file locale e senza URL remoto."};
    const std::string suffix = catalog::image_suffix(row.url_original, ".jpg");
    // Reached with a wanted name that has no image suffix. "poster" with a .png address becomes
    // "poster-", eight hex digits of the address's hash and ".png", so different addresses get
    // different cache files.
    if (catalog::image_suffix(desired, "").empty())
        target = folder / (fs::path(desired).stem().string() + "-" +
                           crypto::to_hex(crypto::sha256(row.url_original)).substr(0, 8) + suffix);
    if (non_empty_file(target))
        return target;

    http::HttpClient client;
    http::Request request;
    request.url = row.url_original;
    request.total_timeout = 30s;
    request.max_download_bytes = kMaxCoverDownloadBytes;
    bool stopped = false;
    std::uint64_t next_check = 0;
    // Runs as bytes arrive and returns false to stop the download. The first call always looks at
    // the flags; if it reports 16384 bytes, the next look comes at 278528. A pause is held here by
    // blocking the transfer.
    const http::ChunkCallback on_chunk = [&](std::uint64_t received, std::optional<std::uint64_t>) {
        if (received < next_check)
            return true;
        next_check = received + kDownloadChunk;
        while (m_paused.load() && !m_cancel.load())
            std::this_thread::sleep_for(kPauseStep);
        stopped = m_cancel.load();
        return !stopped;
    };
    if (m_cancel.load())
        return Error{ErrorCode::canceled, kCancelledText};
    auto done = client.download(request, target, on_chunk);
    if (!done.ok()) {
        // The client reports a stop by the callback as a failed download, so this flag tells a
        // cancellation from a network error.
        if (stopped)
            return Error{ErrorCode::canceled, kCancelledText};
        return done.error().to_error();
    }
    if (!non_empty_file(target)) {
        // Leaves no empty file behind in the cache.
        fs::remove(target, ec);
        return Error{ErrorCode::io, "Download copertina vuoto."};
    }
    return target;
}

// Returns the channel's running lane or starts a new one, holding the lock throughout so that a
// channel does not get two. A dead or cancelled lane is moved to m_retired, where
// stop_sync_uploaders later finds and joins it.
std::shared_ptr<up::SyncUploader> CoverSync::lane_for(std::int64_t peer)
{
    const std::lock_guard lock(m_lanes_mutex);
    if (const auto it = m_lanes.find(peer); it != m_lanes.end()) {
        if (it->second->is_alive() && !it->second->is_cancelled())
            return it->second;
        m_retired.push_back(std::move(it->second));
        m_lanes.erase(it);
    }
    up::MainLaneOptions options;
    options.channel_id = std::to_string(peer);
    options.log_cb = [this](const std::string& line) {
        logger()->info("[cover-sync] {}", line);
        progress(0, line);
    };
    // A total of 0 is skipped to avoid dividing by it. 150 of 200 bytes gives 75, and the clamp
    // holds the value within 0 to 100.
    options.progress_cb = [this](const std::string& name, std::int64_t sent, std::int64_t total) {
        if (total > 0)
            progress(static_cast<int>(std::clamp<std::int64_t>(sent * 100 / total, 0, 100)), "Upload copertina: " + name);
    };
    options.factory = m_setup.factory;
    options.session_string = m_setup.session_string;
    options.client_options = m_setup.client_options;
    options.clock = m_setup.clock;
    options.runner = m_setup.runner;
    options.tunables = m_setup.tunables;
    options.clock_check_urls = m_setup.clock_check_urls;
    auto lane = std::make_shared<up::SyncUploader>(std::move(options));
    // Must come before start(), so that the lane does not begin work during a pause.
    if (m_paused.load())
        lane->pause();
    lane->start();
    m_lanes[peer] = lane;
    return lane;
}

// Takes a lane out of use without joining it, so the next cover for this channel gets a new lane
// and the old one waits in m_retired.
void CoverSync::forget_lane(std::int64_t peer)
{
    const std::lock_guard lock(m_lanes_mutex);
    if (const auto it = m_lanes.find(peer); it != m_lanes.end()) {
        m_retired.push_back(std::move(it->second));
        m_lanes.erase(it);
    }
}

// Cancels and joins the current and retired lanes one after the other, so the wait can reach the
// bound once per lane. A second call finds both lists empty and does nothing.
void CoverSync::stop_sync_uploaders()
{
    std::vector<std::shared_ptr<up::SyncUploader>> lanes;
    {
        // The lanes are moved out under the lock and joined after it is released, so pause(),
        // resume() and cancel() are not held up during the joins.
        const std::lock_guard lock(m_lanes_mutex);
        for (auto& [peer, lane] : m_lanes)
            lanes.push_back(std::move(lane));
        m_lanes.clear();
        for (auto& lane : m_retired)
            lanes.push_back(std::move(lane));
        m_retired.clear();
    }
    for (auto& lane : lanes) {
        lane->cancel(true);
        if (!lane->join(kLaneStopBound))
            logger()->warn("Upload copertine: una coda di upload non si e' fermata entro 3s");
    }
}

// Adds the sent cover to the index as an ordinary active file in the media's folder and returns
// the message id. The caption is built again from the row, in the same format as the one sent.
Result<std::int64_t> CoverSync::insert_cover_row(const sm::PendingImage& row,
                                                 const fs::path& local_path,
                                                 std::int64_t message_id,
                                                 std::int64_t size)
{
    const crypto::Fernet* cipher = m_setup.index.keys().cipher.get();
    const std::string name = local_path.filename().string();
    storage::index::FileRow file;
    file.message_id = std::to_string(message_id);
    // Plain ids: insert_file stores them as tokens itself when the cipher is on.
    file.channel_id = std::string(text::trim_ascii(storage::read_identifier(text::trim_ascii(row.file_channel_id), cipher)));
    file.peso = static_cast<double>(size);
    file.file_id = file.message_id;
    file.file_name = name;
    file.date = sm::now_iso();
    file.caption = cover_caption(name, row, storage::read_identifier(row.file_message_id, cipher));
    file.parent_id = row.folder_id.empty() ? std::string(kRootFolderId) : row.folder_id;
    file.type = "file";
    file.ext = text::to_lower_ascii(local_path.extension().string());
    // The source message id goes in as the row stores it, while the caption carries the form given
    // by read_identifier.
    file.additional_info = fmt::format("media_cover=1;media_image_id={};mime={};source_message={}",
                                       row.id,
                                       cover_mime(name),
                                       row.file_message_id);
    file.status = "active";
    QV_TRY_VOID(m_setup.index.insert_file(file));
    return message_id;
}

// Sends one cover and waits for its message. The order matters: the mark is written just before
// the send, the index row is inserted after the message is known, and the mark is removed last. An
// interruption between these steps leaves the mark for the next attempt.
Result<std::int64_t> CoverSync::send_cover(const sm::PendingImage& row, const fs::path& local_path)
{
    const crypto::Fernet* cipher = m_setup.index.keys().cipher.get();
    QV_TRY(const auto peer, normalize_telegram_entity(row.file_channel_id, cipher));
    const std::string name = local_path.filename().string();
    const std::string caption =
        cover_caption(name, row, storage::read_identifier(text::trim_ascii(row.file_message_id), cipher));
    // A send of the same cover that went out earlier without an answer may have made its message: the lane
    // asks the channel first, and the mark keeps the earliest start until a message is recorded.
    const fs::path cache = cache_dir();
    std::optional<SendMark> earlier = read_send_mark(cache, row.id);
    // A mark with another name or caption belongs to a different message, so it must not be used
    // to find this one.
    if (earlier && (earlier->file_name != name || earlier->caption != caption))
        earlier.reset();
    std::error_code size_error;
    const auto size_now = static_cast<std::int64_t>(fs::file_size(local_path, size_error));
    if (size_error)
        return Error{ErrorCode::io, "copertina non leggibile " + local_path.string() + ": " + size_error.message()};
    // The channel is asked for every copy handed over before, whatever bytes the cache holds now.
    SendMark mark = earlier.value_or(SendMark{name, caption, {}, {}});
    const bool fresh = !earlier;
    // With earlier sizes [48213] and a file of 51200 bytes now, the lane is asked to look for
    // 48213, and the mark is rewritten as [48213, 51200] with its old start time. If the size is
    // already listed, the mark on disk is left as it is.
    const bool grows = std::find(mark.sizes.begin(), mark.sizes.end(), size_now) == mark.sizes.end();
    if (grows)
        mark.sizes.push_back(size_now);
    auto lane = lane_for(peer);
    up::UploadJob job;
    job.path = local_path;
    job.caption_base = caption;
    if (earlier) {
        job.landed_since = earlier->since;
        job.landed_sizes = earlier->sizes;
    }
    // Written once every byte is saved, right before the message is asked for: a send that never got
    // there leaves nothing an older message of this cover could be taken for.
    if (fresh || grows) {
        Clock* clock = m_setup.clock ? m_setup.clock : &system_clock();
        // Shared through a pointer so that copies of the callback see the same flag: a repeated
        // call must not write the mark again with a later start.
        auto once = std::make_shared<std::atomic<bool>>(false);
        job.before_send = [cache, id = row.id, mark, fresh, clock, once]() mutable {
            if (once->exchange(true))
                return;
            // Read when the callback runs and not when the job is queued, so time spent waiting in
            // the lane does not count.
            if (fresh)
                mark.since = clock->system_now();
            if (auto written = write_send_mark(cache, id, mark); !written.ok())
                throw std::runtime_error(written.error().message);
        };
    }
    job.streamable = false;
    job.fut = std::make_shared<up::UploadCompletion>();
    job.sent = std::make_shared<up::UploadCompletion>();
    // Both handles are copied before the job is moved into the lane. The first carries the outcome
    // waited for here, and the second is read after a timeout to learn whether the file was sent
    // anyway.
    const auto outcome = job.fut;
    const auto sent = job.sent;
    lane->enqueue(std::move(job));

    up::UploadCompletion::Records records;
    if (wait_done(*outcome, m_setup.send_timeout)) {
        try {
            // get() rethrows the lane's failure. The send mark stays on disk on this path, so the
            // next attempt can search for a message that did arrive.
            records = outcome->get();
        } catch (const std::exception& e) {
            return Error{ErrorCode::unavailable, e.what()};
        }
    } else {
        // The lane is stopped before the image counts as failed: a file it still sent is recorded, and
        // nothing goes on sending without a record.
        const std::string timeout = fmt::format(
            "Upload copertina senza risposta dopo {}s",
            std::chrono::duration_cast<std::chrono::seconds>(m_setup.send_timeout).count());
        logger()->warn("{}: {}", timeout, name);
        lane->cancel(true);
        forget_lane(peer);
        if (!wait_done(*sent, m_setup.confirm_timeout))
            logger()->warn("Upload copertina: la coda non ha confermato l'arresto entro {}s: {}",
                              std::chrono::duration_cast<std::chrono::seconds>(m_setup.confirm_timeout).count(),
                              name);
        try {
            if (sent->done())
                records = sent->get();
        } catch (...) {
        }
        if (records.empty())
            return Error{ErrorCode::timeout, timeout};
        logger()->info("Upload copertina arrivato dopo il timeout: {}", name);
    }
    if (records.empty() || records.front().id <= 0)
        return Error{ErrorCode::unavailable, "Upload copertina completato senza message id."};
    // Prefers the size reported with the message and falls back to the local file's when that is
    // not positive.
    const auto size = records.front().size > 0 ? records.front().size : static_cast<std::int64_t>(fs::file_size(local_path));
    auto inserted = insert_cover_row(row, local_path, records.front().id, size);
    // If the insert fails, the mark is kept so that the message can be found again instead of
    // being sent twice.
    if (inserted.ok())
        drop_send_mark(cache, row.id);
    return inserted;
}

// Where an uploaded cover can be found, so that other images with the same source can point to it.
// The channel id is kept as the row stores it, since main_file_exists passes it through
// read_identifier.
struct CoverSync::Reuse
{
    std::string channel_id;
    std::string message_id;
    std::string local_path;
};

// Blocks until no untried image is pending, a cancel is seen or a database step outside the single
// images fails. Images that failed do not make the result false: they show in the "failed" count.
CoverSyncResult CoverSync::run()
{
    // Stops the lanes on each way out of run(), including the early returns.
    struct Stop
    {
        CoverSync& self;
        ~Stop() { self.stop_sync_uploaders(); }
    } stop_lanes{*this};

    std::int64_t uploaded = 0, failed = 0, processed = 0;
    const auto cancelled = [&] {
        return CoverSyncResult{false, "Sincronizzazione copertine annullata.", json{{"uploaded", uploaded}, {"failed", failed}}};
    };
    try {
        if (auto ready = m_setup.media.init_media_db(); !ready.ok())
            throw ErrorException(ready.error());
        const fs::path cache = cache_dir();
        // Done before the count, so that repaired rows are included in it.
        const auto repaired = sm::normalize_image_upload_queue(m_setup.media, m_library_id);
        if (!repaired.ok())
            throw ErrorException(repaired.error());
        if (*repaired > 0)
            progress(0, fmt::format("Copertine: {} stati legacy rimessi in coda.", *repaired));
        const auto pending_before = sm::count_pending_images(m_setup.media, m_library_id);
        if (!pending_before.ok())
            throw ErrorException(pending_before.error());
        if (*pending_before > 0)
            progress(0, fmt::format("Copertine da sincronizzare: {}", *pending_before));

        // Ids already handled in this run, passed to the query as exclusions. Without them an
        // image that failed and is still pending would come back in each batch and the loop would
        // not end.
        std::vector<std::int64_t> tried;
        std::map<std::tuple<std::string, std::string, std::string>, Reuse> by_source;
        while (!m_cancel.load()) {
            auto batch = sm::list_pending_images(m_setup.media, m_library_id, BATCH_SIZE, tried);
            if (!batch.ok())
                throw ErrorException(batch.error());
            if (batch->empty())
                break;
            int value = 0;
            for (const auto& row : *batch) {
                if (m_cancel.load())
                    return cancelled();
                ++processed;
                tried.push_back(row.id);
                // A moving value and not a share of the total: the 135th image gives 35, and the
                // 200th gives 0.
                value = static_cast<int>(processed % 100);
                if (m_paused.load()) {
                    progress(value, "Sincronizzazione copertine in pausa");
                    while (m_paused.load() && !m_cancel.load())
                        std::this_thread::sleep_for(kPauseStep);
                    if (m_cancel.load())
                        return cancelled();
                    progress(value, "Sincronizzazione copertine ripresa");
                }
                progress(value, fmt::format("Copertina {}: {}", processed, first_of({row.title, row.file_name}, "")));
                // Counts the image as uploaded after the database has accepted the change. A cover
                // that was reused counts the same as one that was sent.
                const auto mark = [&](const Reuse& at) {
                    if (auto marked = sm::mark_image_uploaded(m_setup.media, row.id, at.channel_id, at.message_id, at.local_path);
                        !marked.ok())
                        throw ErrorException(marked.error());
                    ++uploaded;
                };
                try {
                    // Its own upload, still in the drive.
                    if (!row.filemanager_channel_id.empty() && !row.filemanager_message_id.empty() &&
                        main_file_exists(row.filemanager_channel_id, row.filemanager_message_id)) {
                        mark({row.filemanager_channel_id, row.filemanager_message_id, row.local_path});
                        continue;
                    }
                    const auto key = std::make_tuple(row.type, row.url_original, row.local_path);
                    // Without an address or a path the key would hold the type alone, and
                    // unrelated images of that type would share one cover.
                    const bool has_source = !row.url_original.empty() || !row.local_path.empty();
                    if (has_source) {
                        const auto known = by_source.find(key);
                        // The index is asked again even for a cover from this run, as its file may
                        // have been removed since.
                        if (known != by_source.end() && main_file_exists(known->second.channel_id, known->second.message_id)) {
                            mark(known->second);
                            continue;
                        }
                        // Looks for the same source in the media database, which also knows
                        // uploads from before this run.
                        auto earlier = sm::find_uploaded_image_by_source(
                            m_setup.media, m_library_id, row.type, row.url_original, row.local_path);
                        if (!earlier.ok())
                            throw ErrorException(earlier.error());
                        if (*earlier && main_file_exists((*earlier)->channel_id, (*earlier)->message_id)) {
                            const Reuse at{(*earlier)->channel_id,
                                           (*earlier)->message_id,
                                           (*earlier)->local_path.empty() ? row.local_path : (*earlier)->local_path};
                            by_source[key] = at;
                            mark(at);
                            continue;
                        }
                    }
                    auto local = download_image(row, cache);
                    if (!local.ok())
                        throw ErrorException(local.error());
                    auto message = send_cover(row, *local);
                    if (!message.ok())
                        throw ErrorException(message.error());
                    const Reuse at{row.file_channel_id, std::to_string(*message), local->string()};
                    mark(at);
                    if (has_source)
                        by_source[key] = at;
                } catch (const std::exception& e) {
                    // The failure stays with this image: it is counted, logged and stored with its
                    // text, and the loop takes the next row.
                    ++failed;
                    logger()->warn("Copertina {} fallita: {}", row.id, e.what());
                    (void)sm::mark_image_failed(m_setup.media, row.id, e.what());
                }
            }
            progress(value, fmt::format("Sincronizzazione copertine: {} inviate, {} fallite", uploaded, failed));
        }
        // The loop also ends when cancel() is called during the last image of a batch, and this
        // keeps that case from being reported as completed.
        if (m_cancel.load())
            return cancelled();
        if (uploaded == 0 && failed == 0) {
            progress(100, "Nessuna copertina da sincronizzare.");
            return {true,
                    "Nessuna copertina da sincronizzare.",
                    json{{"uploaded", 0}, {"failed", 0}, {"pending", *pending_before}}};
        }
        const auto pending_after = sm::count_pending_images(m_setup.media, m_library_id);
        progress(100, "Sincronizzazione copertine completata.");
        return {true,
                "Sincronizzazione copertine completata.",
                json{{"uploaded", uploaded}, {"failed", failed}, {"pending", pending_after.ok() ? *pending_after : 0}}};
    } catch (const std::exception& e) {
        logger()->error("Sincronizzazione copertine fallita: {}", e.what());
        return {false, e.what(), json::object()};
    }
}

} // namespace qv::media::writeback
