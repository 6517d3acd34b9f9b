// The byte routes: one file by message id, one multi-part group by token. Headers come from the index when
// it knows the file; bytes come from the range streamer through the connection's streamed answer.
#include "streaming/http/stream_routes.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <variant>

#include <SQLiteCpp/Statement.h>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/field.hpp>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/file_change_watch.h"
#include "base/logging.h"
#include "base/text/ascii.h"
#include "base/worker_pool.h"
#include "mtproto/errors.h"
#include "storage/formats/identifier_crypto.h"
#include "storage/index/index_db.h"
#include "storage/index/multipart_lookup.h"
#include "storage/index/row_lookup.h"
#include "storage/settings/settings_rules.h"
#include "storage/settings/settings_store.h"
#include "storage/sqlite/connection.h"
#include "storage/sqlite/reader_cache.h"
#include "streaming/admission/stream_admission.h"
#include "streaming/ban_gate.h"
#include "streaming/http/error_response.h"
#include "streaming/http/request_origin.h"
#include "streaming/http/response_stream.h"
#include "streaming/http/router.h"
#include "streaming/http/stream_failure.h"
#include "streaming/stats/stream_stats.h"
#include "streaming/stream_side.h"
#include "streaming/streamer/range_streamer.h"
#include "streaming/streamer/stream_errors.h"
#include "streaming/streamer/stream_rules.h"

namespace qv::streaming::http {

namespace asio = boost::asio;
namespace admit = streaming::admission;

namespace {

constexpr const char* kClientClosed = "Client Closed Request";
constexpr std::int64_t kBanVideoWindow = 262144; // bytes of the ban video read from disk at a time
constexpr auto kClientClosedStatus = static_cast<beast_http::status>(499);
constexpr const char* kBadIdentifiers = "Identificativo del file non valido";
constexpr const char* kFileNotFound = "File non trovato";
constexpr const char* kNoClientAnswer = "Nessun client disponibile per lo stream";
constexpr const char* kBanCheckFailed = "Controllo della blacklist non disponibile";
constexpr const char* kBadGroupToken = "Token multipart non valido";
constexpr const char* kGroupNotFound = "Gruppo multipart non trovato o incompleto";
constexpr const char* kIndexUnreadable = "Indice non leggibile";
constexpr int kRetryAfterSeconds = 5;

qv::log::Logger* logger()
{
    return qv::log::kept<"server">();
}

/// A route's own answer that ends the request as it stands (400, 404, 416, 500 of the identifiers, 503).
struct RouteAnswer
{
    Response response;
};

std::string user_agent_of(const Request& request)
{
    const auto agent = request.header("User-Agent");
    return agent.empty() ? std::string("unknown") : std::string(agent);
}

/// Client input as a log line may show it: printable ASCII kept, anything else as \xNN, cut short.
std::string loggable(std::string_view text)
{
    constexpr std::size_t kShown = 80;
    std::string out;
    for (std::size_t i = 0; i < text.size() && out.size() < kShown; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out += static_cast<char>(byte);
        } else {
            std::array<char, 5> hex{};
            std::snprintf(hex.data(), hex.size(), "\\x%02X", byte);
            out += hex.data();
        }
    }
    if (out.size() >= kShown)
        out += "...";
    return out;
}

/// The answer to a multi-part token whose group could not be read: the client's mistake (400, 404) or
/// ours (500, the detail only in the log).
Response group_refusal(const Request& request, const Error& error)
{
    const std::string token = request.match_info.contains("token") ? request.match_info.at("token") : "";
    if (error.code == ErrorCode::invalid_argument) {
        logger()->info("Token multipart non valido: {} ({})", loggable(token), error.message);
        return make_error_response(beast_http::status::bad_request, kBadGroupToken, &request);
    }
    if (error.code == ErrorCode::not_found) {
        logger()->info("Gruppo multipart non trovato per il token {}", loggable(token));
        return make_error_response(beast_http::status::not_found, kGroupNotFound, &request);
    }
    logger()->error("Errore in /multi stream: {}", error.message);
    return make_error_response(beast_http::status::internal_server_error, kIndexUnreadable, &request);
}

/// 503 with a retry time: the same request may succeed in a moment.
Response busy_answer(const Request& request, const char* text)
{
    auto response = make_error_response(beast_http::status::service_unavailable, text, &request);
    response.set(beast_http::field::retry_after, std::to_string(kRetryAfterSeconds));
    return response;
}

/// Every client is busy or none is there: the same link works again later.
bool is_no_client(const std::exception& error)
{
    return is_refusal_for_load(error);
}

std::optional<std::int64_t> decimal(std::string_view text)
{
    const auto trimmed = text::trim_ascii(text);
    if (trimmed.empty())
        return std::nullopt;
    std::int64_t value = 0;
    const auto* first = trimmed.data();
    const auto* last = trimmed.data() + trimmed.size();
    if (*first == '+')
        ++first;
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc{} || end != last)
        return std::nullopt;
    return value;
}

/// Where the body of a streamed answer goes: the connection's stream, through the statistics' first-byte
/// wrapper when the playback is recorded. A header given here goes out just before the first byte, so an
/// answer whose stream never starts can still be an error instead of a header with an empty body.
class HttpBodyDestination final : public ByteDestination
{
public:
    HttpBodyDestination(ResponseStream& stream,
                        std::function<void()> first_byte,
                        std::optional<Response> header = std::nullopt)
        : m_plain(stream, std::move(header))
    {
        if (first_byte)
            m_recorded.emplace(m_plain, std::move(first_byte));
    }

    asio::awaitable<void> write(ByteChunk bytes) override
    {
        if (m_recorded)
            co_await m_recorded->write(std::move(bytes));
        else
            co_await m_plain.write(std::move(bytes));
    }

    // The stream lasts until the client has its bytes: its card stays stoppable meanwhile.
    asio::awaitable<void> write_eof() override { co_await m_plain.write_eof(); }

private:
    class Plain final : public ByteDestination
    {
    public:
        Plain(ResponseStream& stream, std::optional<Response> header)
            : m_stream(stream)
            , m_header(std::move(header))
        {}

        asio::awaitable<void> write(ByteChunk bytes) override
        {
            if (bytes.empty())
                co_return;
            if (m_header) {
                auto header = std::move(*m_header);
                m_header.reset();
                co_await m_stream.send_header(std::move(header));
            }
            // The connection keeps the view until the bytes are sent, so the next piece is fetched meanwhile.
            co_await m_stream.write_kept(bytes.shared());
        }

        asio::awaitable<void> write_eof() override { co_await m_stream.drain(); }

    private:
        ResponseStream& m_stream;
        std::optional<Response> m_header;
    };

    Plain m_plain;
    std::optional<FirstByteDestination> m_recorded;
};

/// The headers of a GET and its HEAD.
Response byte_headers(const Request& request,
                      const ByteRange& range,
                      std::int64_t size,
                      const std::string& mime_type,
                      const std::string& file_name,
                      std::int64_t length)
{
    Response response{range.ranged ? beast_http::status::partial_content : beast_http::status::ok,
                      request.message.version()};
    response.keep_alive(request.message.keep_alive());
    response.set(beast_http::field::content_type, mime_type);
    response.set(beast_http::field::content_length, std::to_string(length));
    response.set(beast_http::field::accept_ranges, "bytes");
    response.set(beast_http::field::content_disposition,
                 content_disposition(file_name, is_inline_media_type(mime_type)));
    if (range.ranged)
        response.set(beast_http::field::content_range,
                     "bytes " + std::to_string(range.start) + "-" + std::to_string(range.end) + "/" +
                         std::to_string(size));
    return response;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Index lookup

const std::set<std::string>& files_columns(const std::filesystem::path& db_path)
{
    // Every range of every worker asks: lookups share the lock, and the key is the path's text (comparing
    // filesystem paths walks their components).
    static std::shared_mutex mutex;
    // Entries are never removed, so a reference handed out stays valid: no copy per range.
    static std::map<std::string, std::set<std::string>> cached;
    static const std::set<std::string> none;
    const std::string& key = db_path.native();
    {
        std::shared_lock lock(mutex);
        if (const auto it = cached.find(key); it != cached.end())
            return it->second;
    }
    std::set<std::string> columns;
    storage::sqlite::OpenOptions options;
    options.create = false;
    options.read_only = true;
    auto db = storage::sqlite::open(db_path, options);
    if (!db.ok())
        return none; // not kept: the index may appear later
    try {
        SQLite::Statement info(**db, "PRAGMA table_info(files)");
        while (info.executeStep())
            columns.insert(info.getColumn(1).getString());
    } catch (const std::exception&) {
        columns.clear();
    }
    if (columns.empty())
        return none;
    std::unique_lock lock(mutex);
    return cached.try_emplace(key, std::move(columns)).first->second;
}

std::optional<FileProperties> lookup_stream_db_metadata(const std::filesystem::path& db_path,
                                                        const storage::index::IdentifierKeys& keys,
                                                        std::string_view channel_id,
                                                        std::string_view message_id)
{
    const auto& columns = files_columns(db_path);
    if (columns.empty() || !columns.contains("channel_id") || !columns.contains("message_id"))
        return std::nullopt;
    static const char* const kWanted[] = {"file_name",
                                          "original_filename",
                                          "saved_filename",
                                          "caption",
                                          "ext",
                                          "type",
                                          "mime_type",
                                          "saved_mime",
                                          "size_bytes",
                                          "saved_size",
                                          "peso"};
    std::vector<std::string> selected;
    for (const char* name : kWanted) {
        if (columns.contains(name))
            selected.emplace_back(name);
    }
    if (selected.empty())
        return std::nullopt;
    try {
        storage::sqlite::OpenOptions options;
        options.create = false;
        options.read_only = true;
        // One lookup per range: the worker's kept connection spares the open and the schema parse.
        auto opened = storage::sqlite::thread_reader(db_path, options);
        if (!opened.ok()) {
            logger()->debug("Lookup metadata DB fallito per channel={} message={}: {}",
                            channel_id,
                            message_id,
                            opened.error().message);
            return std::nullopt;
        }
        const auto held = std::move(opened).value();
        // The keyed lookup finds the row whatever form the identifiers are stored in.
        const auto rowids = storage::index::find_file_rowids(*held.kept, keys, channel_id, message_id);
        std::string sql = "SELECT ";
        for (std::size_t i = 0; i < selected.size(); ++i)
            sql += (i ? ", " : "") + selected[i];
        sql += " FROM files WHERE rowid = ?";
        if (columns.contains("status"))
            sql += " AND (status IS NULL OR status = '' OR status = 'active')";
        for (const auto rowid : rowids) {
            auto query = held.kept->statement(sql);
            query->bind(1, rowid);
            if (!query->executeStep())
                continue;
            std::map<std::string, std::string> row;
            for (int i = 0; i < query->getColumnCount(); ++i) {
                const auto column = query->getColumn(i);
                row[selected[static_cast<std::size_t>(i)]] =
                    column.isNull() ? std::string() : column.getString();
            }
            std::int64_t size = 0;
            for (const char* key : {"size_bytes", "saved_size", "peso"}) {
                const auto text = text::trim_ascii(row[key]);
                if (text.empty())
                    continue;
                char* end = nullptr;
                const std::string copy(text);
                const double value = std::strtod(copy.c_str(), &end);
                if (end != copy.c_str() && std::isfinite(value) && std::trunc(value) > 0) {
                    size = static_cast<std::int64_t>(std::trunc(value));
                    break;
                }
            }
            if (size <= 0)
                return std::nullopt;
            StreamNameColumns names{row["file_name"],
                                    row["original_filename"],
                                    row["saved_filename"],
                                    row["caption"],
                                    row["ext"],
                                    row["saved_mime"]};
            const auto message_number = decimal(message_id).value_or(0);
            auto name = resolve_stream_file_name(names, message_number);
            const std::string stored_type = !row["mime_type"].empty()    ? row["mime_type"]
                                            : !row["saved_mime"].empty() ? row["saved_mime"]
                                                                         : row["type"];
            FileProperties props;
            props.file_size = size;
            props.file_name = name.empty() ? std::string(message_id) : name;
            props.mime_type = stream_mime_type(stored_type, props.file_name);
            return props;
        }
    } catch (const std::exception&) {
        storage::sqlite::drop_thread_reader(db_path); // the next lookup opens afresh
        logger()->debug("Lookup metadata DB fallito per channel={} message={}", channel_id, message_id);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------
// The routes

struct StreamRoutes::State
{
    StreamRouteServices services;
    Clock* clock = nullptr;
    // One admission controller per serving loop, shared with the other byte routes of the server.
    std::shared_ptr<admit::AdmissionDesk> admission;

    [[nodiscard]] std::shared_ptr<const nlohmann::json> settings() const
    {
        return services.settings ? std::make_shared<const nlohmann::json>(services.settings())
                                 : storage::settings::get_config_view();
    }

    [[nodiscard]] std::filesystem::path index_db() const
    {
        return services.index_db ? services.index_db() : storage::index::get_db_name();
    }

    [[nodiscard]] storage::index::IdentifierKeys keys() const
    {
        return services.identifier_keys ? services.identifier_keys()
                                        : storage::index::IdentifierKeys::current();
    }

    [[nodiscard]] std::shared_ptr<TelegramRangeStreamer> streamer() const
    {
        return services.side ? std::dynamic_pointer_cast<TelegramRangeStreamer>(services.side->streamer())
                             : nullptr;
    }

    std::shared_ptr<admit::StreamAdmissionController> admission_for(const asio::any_io_executor& executor)
    {
        return admission->for_executor(executor);
    }

    /// `_acquire_stream_admission_or_503`: the lease, or the 503 answer with Retry-After.
    /// `asked` is the request's admission_request, read once by the caller that also needs it.
    asio::awaitable<std::variant<admit::LeasePtr, Response>>
    acquire(const Request& request, const admit::AdmissionRequest& asked, admit::StreamRequest stream)
    {
        const auto executor = co_await asio::this_coro::executor;
        auto controller = admission_for(executor);
        std::optional<std::string> refusal;
        double retry_after = 1;
        admit::LeasePtr lease;
        try {
            lease = co_await controller->acquire(asked, stream);
        } catch (const admit::StreamAdmissionRejected& e) {
            refusal = e.what();
            retry_after = e.retry_after();
        }
        if (!refusal)
            co_return lease;
        const auto seconds = std::max<std::int64_t>(1, static_cast<std::int64_t>(retry_after));
        logger()->info(
            "Probe streaming rinviato: source={} ip={} channel={} message={} file={} retry_after={}s",
            stream.source,
            request.remote,
            stream.channel_id,
            stream.message_id,
            stream.file_name,
            seconds);
        auto response = make_error_response(beast_http::status::service_unavailable, *refusal, &request);
        response.set(beast_http::field::retry_after, std::to_string(seconds));
        co_return response;
    }

    /// The streamer's note of who serves a range, kept on its admission lease (the streamer runs on the
    /// controller's loop).
    ReaderNote reader_note(const asio::any_io_executor& executor, const admit::LeasePtr& lease)
    {
        std::weak_ptr<admit::StreamAdmissionController> controller = admission_for(executor);
        std::weak_ptr<admit::StreamAdmissionLease> weak = lease;
        return [controller, weak](const std::string& session_key, const std::string& reader) {
            auto gate = controller.lock();
            auto held = weak.lock();
            if (gate && held)
                gate->note_reader(held, session_key, reader);
        };
    }

    void release(const admit::LeasePtr& lease) { admission->release(lease); }

    /// The ban video of a banned remote client, ranges honoured; nullopt when not banned.
    asio::awaitable<std::optional<Response>> ban_answer(const Request& request, std::filesystem::path db)
    {
        if (!services.pool)
            co_return std::nullopt;
        const auto check = co_await check_request_ban(*services.pool, db, request, *clock);
        if (check.failed) {
            // Not knowing whether a remote client is banned is no reason to serve it.
            logger()->warn("Blacklist non verificabile: richiesta remota da {} rinviata", request.remote);
            co_return busy_answer(request, kBanCheckFailed);
        }
        if (!check.banned)
            co_return std::nullopt;
        const std::string file =
            check.ban_type.value_or("") == "temporary" ? "bann-temporary.mp4" : "bann-permanente.mp4";
        const auto dir =
            services.ban_video_dir.empty() ? std::filesystem::current_path() : services.ban_video_dir;
        const auto path = dir / "video" / file;
        logger()->info("Richiesta bloccata per IP {} e User-Agent {}; servendo video di ban: {}",
                       request.remote,
                       user_agent_of(request),
                       path.string());
        const auto range_header =
            request.has_header("Range") ? std::optional(request.header("Range")) : std::nullopt;
        // The video goes out from the disk a window at a time as the client takes it: a banned client
        // costs one window of memory, however many come and however slowly they read.
        auto file_handle = std::make_shared<std::ifstream>();
        std::function<std::optional<std::int64_t>()> open = [path,
                                                             file_handle]() -> std::optional<std::int64_t> {
            file_handle->open(path, std::ios::binary | std::ios::ate);
            if (!*file_handle)
                return std::nullopt;
            return static_cast<std::int64_t>(file_handle->tellg());
        };
        const auto opened = co_await services.pool->run_blocking(std::move(open));
        if (!opened)
            co_return make_error_response(beast_http::status::not_found, "File non trovato", &request);
        const auto size = *opened;
        const auto range = parse_http_range(range_header, size);
        if (!range)
            co_return range_not_satisfiable(size, &request);
        const std::int64_t length = size == 0 ? 0 : range->end - range->start + 1;
        auto response = byte_headers(request, *range, size, "video/mp4", file, length);
        if (request.stream == nullptr || length == 0)
            co_return response; // no connection to stream to (or nothing to send): the header alone
        co_await request.stream->send_header(std::move(response));
        std::int64_t at = range->start;
        const std::int64_t stop = range->start + length;
        if (request.message.method() == beast_http::verb::head)
            co_return Response{};
        while (at < stop && !request.stream->client_gone()) {
            const auto want = std::min<std::int64_t>(kBanVideoWindow, stop - at);
            std::function<std::string()> read_window = [file_handle, at, want] {
                std::string window(static_cast<std::size_t>(want), '\0');
                file_handle->clear();
                file_handle->seekg(at);
                file_handle->read(window.data(), want);
                window.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, file_handle->gcount())));
                return window;
            };
            const auto window = co_await services.pool->run_blocking(std::move(read_window));
            if (window.empty())
                break; // the file shrank: the connection ends short of its length, never padded
            co_await request.stream->write(std::span<const std::uint8_t>(
                reinterpret_cast<const std::uint8_t*>(window.data()), window.size()));
            at += static_cast<std::int64_t>(window.size());
        }
        co_return Response{};
    }

    /// The statistics of a recorded playback (events on, not a probe), scheduled on the first byte.
    [[nodiscard]] std::function<void()> first_byte_report(const Request& request,
                                                          const asio::any_io_executor& executor,
                                                          const admit::LeasePtr& lease,
                                                          bool emit_events,
                                                          StatFile file) const
    {
        auto statistics = services.side ? services.side->statistics() : nullptr;
        if (!statistics || !emit_events || !lease || lease->original_kind == admit::StreamKind::probe)
            return nullptr;
        return [statistics, executor, asked = StatRequest::from(request), file = std::move(file)] {
            statistics->schedule_stream_stat(executor, asked, true, file);
        };
    }

    /// What a single-file request reads from files, found in one job.
    struct Found
    {
        bool encryption = false;
        storage::index::IdentifierKeys keys;
        std::optional<std::pair<std::int64_t, std::int64_t>> ids; // (message, channel); none: refused
        std::filesystem::path index_db;
        std::optional<FileProperties> record; // from the index
        int part_threshold = 2;               // the stream task's, from the same settings
    };

    /// What the byte routes' preparation steps read for a link, each kept while none of the files it
    /// was read from has changed since: a player's next range goes to the loop without a worker job.
    template <class T> struct KeptReadings
    {
        struct Entry
        {
            std::uint64_t generation = 0; // the watch's, before the files were read
            T value;
        };

        static constexpr std::size_t kEntries = 1024; // all dropped when full: a few links play at once

        std::mutex mutex;
        std::unordered_map<std::string, Entry> entries;

        /// What was kept for `key`, when none of its files changed since; nothing without a watch.
        std::optional<T> find(const std::string& key, FileChangeWatch* watch)
        {
            if (!watch)
                return std::nullopt;
            std::lock_guard lock(mutex);
            const auto it = entries.find(key);
            if (it == entries.end())
                return std::nullopt;
            if (it->second.generation != watch->generation()) {
                entries.erase(it);
                return std::nullopt;
            }
            return it->second.value;
        }

        void keep(const std::string& key, std::uint64_t generation, const T& value)
        {
            std::lock_guard lock(mutex);
            if (entries.size() >= kEntries)
                entries.clear();
            entries.insert_or_assign(key, Entry{generation, value});
        }
    };

    /// The files the readings come from, watched; none when the routes are given their settings or keys
    /// as functions (read every time) or the kernel gives no watch.
    std::unique_ptr<FileChangeWatch> watch;
    KeptReadings<Found> found_readings;

    /// One key per pair of link texts, whatever characters they hold (the first one's length leads).
    [[nodiscard]] static std::string found_key(const std::string& message_text,
                                               const std::string& channel_text)
    {
        return std::to_string(message_text.size()) + ':' + message_text + channel_text;
    }

    /// Watches the files a preparation step reads from (the settings document, the index); the watch's
    /// counter before they are read, or none when they cannot all be watched (the result is then not kept).
    [[nodiscard]] std::optional<std::uint64_t> watch_read_files(const std::filesystem::path& index_db);

    [[nodiscard]] std::function<Found()> find_job(std::string message_text, std::string channel_text);
    asio::awaitable<Found> find_request(std::string message_text, std::string channel_text);

    /// What a multipart request reads from files: its group and the index's name.
    using Fetched = std::pair<Result<storage::MultipartGroup>, std::filesystem::path>;
    [[nodiscard]] std::function<Fetched()> fetch_job(std::string token);
    KeptReadings<Fetched> fetched_readings; // groups found, by token

    // The byte routes' preparation steps: the same reads, on the worker pool before the handler.
    static void
    prepare_single_file(std::shared_ptr<State> state, Request& request, std::function<void()> done);
    static void prepare_multipart(std::shared_ptr<State> state, Request& request, std::function<void()> done);

    asio::awaitable<Response> single_file(Request& request);
    asio::awaitable<Response> multipart(Request& request);
};

namespace {

/// The answer to identifiers that decoded_identifiers refused, with its log line.
Response identifier_refusal(const Request& request,
                            const std::string& message_text,
                            const std::string& channel_text,
                            bool encryption,
                            const storage::index::IdentifierKeys& keys)
{
    if (!encryption) {
        logger()->info("Identificativi non numerici nella richiesta: message_id={} chid={}",
                       loggable(message_text),
                       loggable(channel_text));
        return make_error_response(beast_http::status::bad_request, kBadIdentifiers, &request);
    }
    if (!keys.cipher) {
        logger()->error("Crittografia attiva ma chiave non disponibile");
        return make_error_response(beast_http::status::internal_server_error,
                                   "Errore nella configurazione della crittografia",
                                   &request);
    }
    const auto message = keys.cipher->decrypt(message_text);
    const auto channel = keys.cipher->decrypt(channel_text);
    logger()->error("Errore decriptazione dei parametri: {}",
                    !message.ok()   ? message.error().message
                    : !channel.ok() ? channel.error().message
                                    : std::string("valore non intero"));
    return make_error_response(
        beast_http::status::bad_request, "Errore nella decriptazione dei parametri", &request);
}

bool encryption_on(const nlohmann::json& settings)
{
    if (!settings.is_object() || !settings.contains("ENABLE_DB_ENCRYPTION"))
        return false;
    // The same reading as the identifier cipher's, so links and stored tokens agree on the switch.
    return storage::settings::switch_value(settings["ENABLE_DB_ENCRYPTION"], false);
}

/// The link's identifiers as numbers (decrypted first when identifier encryption is on), or nothing.
std::optional<std::pair<std::int64_t, std::int64_t>>
decoded_identifiers(const std::string& message_text,
                    const std::string& channel_text,
                    bool encryption,
                    const storage::index::IdentifierKeys& keys)
{
    if (!encryption) {
        const auto message = decimal(message_text);
        const auto channel = decimal(channel_text);
        if (!message || !channel)
            return std::nullopt;
        return std::make_pair(*message, *channel);
    }
    if (!keys.cipher)
        return std::nullopt;
    const auto message = keys.cipher->decrypt(message_text);
    const auto channel = keys.cipher->decrypt(channel_text);
    if (!message.ok() || !channel.ok())
        return std::nullopt;
    const auto message_number = decimal(message.value());
    const auto channel_number = decimal(channel.value());
    if (!message_number || !channel_number)
        return std::nullopt;
    return std::make_pair(*message_number, *channel_number);
}

} // namespace

std::optional<std::uint64_t> StreamRoutes::State::watch_read_files(const std::filesystem::path& index_db)
{
    if (!watch)
        return std::nullopt;
    // SQLite changes a database through its own file, its write-ahead log or its rollback journal. The
    // legacy settings file is read only while the document is missing, and that removal is a change.
    const auto db = index_db.string();
    for (const auto& file : {storage::settings::settings_store().paths().config_file,
                             index_db,
                             std::filesystem::path(db + "-wal"),
                             std::filesystem::path(db + "-journal")}) {
        if (!watch->watch(file))
            return std::nullopt;
    }
    return watch->generation();
}

std::function<StreamRoutes::State::Found()> StreamRoutes::State::find_job(std::string message_text,
                                                                          std::string channel_text)
{
    const bool look_up = services.pool != nullptr;
    return [this, message_text = std::move(message_text), channel_text = std::move(channel_text), look_up] {
        Found found;
        found.index_db = index_db();
        // Taken before anything is read: a change made while reading makes the result stale at once.
        const auto since = watch_read_files(found.index_db);
        const auto current = settings();
        found.encryption = encryption_on(*current);
        found.part_threshold = single_bot_part_threshold(*current);
        // A kept result takes its keys from the document it read, not from the keys' own short-lived
        // reading of the settings, which could be older than the change that made this job run.
        found.keys = watch ? storage::index::IdentifierKeys::of(*current) : keys();
        found.ids = decoded_identifiers(message_text, channel_text, found.encryption, found.keys);
        if (found.ids && look_up)
            found.record = lookup_stream_db_metadata(found.index_db,
                                                     found.keys,
                                                     std::to_string(found.ids->second),
                                                     std::to_string(found.ids->first));
        if (since)
            found_readings.keep(found_key(message_text, channel_text), *since, found);
        return found;
    };
}

asio::awaitable<StreamRoutes::State::Found> StreamRoutes::State::find_request(std::string message_text,
                                                                              std::string channel_text)
{
    auto job = find_job(std::move(message_text), std::move(channel_text));
    if (!services.pool)
        co_return job();
    co_return co_await services.pool->run_blocking(std::move(job));
}

namespace {

/// What a preparation step found, or what it threw (rethrown by the handler where its own read would
/// have thrown).
template <class T> struct Prepared
{
    std::optional<T> value;
    std::exception_ptr failure;
};

/// Runs `job` on `pool` and leaves its outcome in the request before `done`; without a pool (or with a
/// stopped one) the handler reads for itself.
template <class T>
void prepare_on(WorkerPool* pool, Request& request, std::function<void()> done, std::function<T()> job)
{
    if (!pool) {
        done();
        return;
    }
    const bool handed = pool->post([&request, job = std::move(job), done] {
        auto prepared = std::make_shared<Prepared<T>>();
        try {
            prepared->value = job();
        } catch (...) {
            prepared->failure = std::current_exception();
        }
        request.prepared = std::move(prepared);
        done();
    });
    if (!handed)
        done(); // the handler's own read reports the stopped pool
}

/// Leaves a kept reading in the request as the preparation step's outcome and starts the handler; false
/// (nothing done) without one.
template <class T>
bool prepared_from_kept(Request& request, std::optional<T> kept, const std::function<void()>& done)
{
    if (!kept)
        return false;
    auto prepared = std::make_shared<Prepared<T>>();
    prepared->value = std::move(kept);
    request.prepared = std::move(prepared);
    done();
    return true;
}

/// The preparation step's outcome, taken out of the request; none when it did not run.
template <class T> std::optional<T> take_prepared(Request& request)
{
    const auto prepared = std::static_pointer_cast<Prepared<T>>(std::exchange(request.prepared, {}));
    if (!prepared)
        return std::nullopt;
    if (prepared->failure)
        std::rethrow_exception(prepared->failure);
    return std::move(prepared->value);
}

} // namespace

void StreamRoutes::State::prepare_single_file(std::shared_ptr<State> state,
                                              Request& request,
                                              std::function<void()> done)
{
    const auto chid = request.query_value("chid");
    if (!chid || text::trim_ascii(*chid).empty()) {
        done(); // the handler answers without reading anything
        return;
    }
    const auto key = State::found_key(request.match_info["message_id"], *chid);
    if (prepared_from_kept(request, state->found_readings.find(key, state->watch.get()), done))
        return;
    // The job keeps the routes' state alive until it has run.
    auto job = state->find_job(request.match_info["message_id"], *chid);
    auto* pool = state->services.pool;
    prepare_on<Found>(
        pool, request, std::move(done), [state = std::move(state), job = std::move(job)] { return job(); });
}

void StreamRoutes::State::prepare_multipart(std::shared_ptr<State> state,
                                            Request& request,
                                            std::function<void()> done)
{
    if (prepared_from_kept(
            request, state->fetched_readings.find(request.match_info["token"], state->watch.get()), done))
        return;
    auto job = state->fetch_job(request.match_info["token"]);
    auto* pool = state->services.pool;
    prepare_on<Fetched>(
        pool, request, std::move(done), [state = std::move(state), job = std::move(job)] { return job(); });
}

asio::awaitable<Response> StreamRoutes::State::single_file(Request& request)
{
    const auto executor = co_await asio::this_coro::executor;
    const std::string message_text = request.match_info["message_id"];
    const auto chid = request.query_value("chid");
    if (!chid || text::trim_ascii(*chid).empty()) {
        logger()->error("Channel ID (chid) non fornito nella richiesta.");
        co_return make_error_response(
            beast_http::status::bad_request, "Channel ID (chid) non fornito", &request);
    }
    admit::LeasePtr lease;
    std::int64_t message_id = 0;
    std::int64_t channel_id = 0;
    std::exception_ptr failure;
    std::optional<Response> answer;
    try {
        // What a request needs from files (config.json, the identifier keys, the index) is read in one
        // worker-pool job, never on this loop: the route's preparation step, else a hand-off from here.
        auto prepared = take_prepared<Found>(request);
        Found found;
        if (prepared)
            found = std::move(*prepared);
        else
            found = co_await find_request(message_text, *chid);
        if (!found.ids)
            co_return identifier_refusal(request, message_text, *chid, found.encryption, found.keys);
        std::tie(message_id, channel_id) = *found.ids;
        const int part_threshold = found.part_threshold;
        const std::string channel = std::to_string(channel_id);
        const std::string message = std::to_string(message_id);
        const MessageId message_key{message_id};
        const std::string agent = user_agent_of(request);

        if (auto banned = co_await ban_answer(request, found.index_db))
            co_return std::move(*banned);

        std::optional<FileProperties> record = std::move(found.record);
        const bool from_index = record.has_value();
        if (!from_index && !is_loopback_request(request)) {
            // Another machine reaches only what the index offers, never Saved Messages or any message the
            // account merely can read.
            logger()->info("Richiesta remota per file non indicizzato: message_id={} channel_id={} ip={}",
                           message,
                           channel,
                           request.remote);
            co_return make_error_response(beast_http::status::not_found, "File non trovato", &request);
        }
        auto streamer = this->streamer();
        if (!record) {
            if (!streamer)
                throw std::runtime_error("Streamer non pronto");
            record = co_await streamer->get_file_properties(channel, message_key);
        }
        std::int64_t size = std::max<std::int64_t>(0, record->file_size);
        std::string name = record->file_name.empty() ? message : record->file_name;
        std::string mime = stream_mime_type(
            record->mime_type.empty() ? "application/octet-stream" : record->mime_type, name);
        const auto range_header =
            request.has_header("Range") ? std::optional(request.header("Range")) : std::nullopt;
        auto range = parse_http_range(range_header, size);
        if (!range)
            co_return range_not_satisfiable(size, &request);
        const bool head = request.message.method() == beast_http::verb::head;

        admit::StreamRequest wanted;
        wanted.source = "strm";
        wanted.channel_id = channel;
        wanted.message_id = message;
        wanted.file_name = name;
        wanted.mime_type = mime;
        wanted.file_size = size;

        if (size <= kWholeDownloadThreshold) {
            const auto length = size > 0 ? range->end - range->start + 1 : 0;
            auto headers = byte_headers(request, *range, size, mime, name, length);
            if (head)
                co_return headers; // HEAD: the frame sends no body
            wanted.start = 0;
            wanted.end = size > 0 ? size - 1 : 0;
            const auto asked_small = admit::admission_request(request);
            auto admitted = co_await acquire(request, asked_small, wanted);
            if (auto* refused = std::get_if<Response>(&admitted))
                co_return std::move(*refused);
            lease = std::get<admit::LeasePtr>(admitted);
            if (!streamer)
                throw std::runtime_error("Streamer non pronto");
            if (from_index) {
                const auto fresh = co_await streamer->get_file_properties(channel, message_key);
                size = fresh.file_size; // Telegram's size wins, even 0
                if (!fresh.file_name.empty())
                    name = fresh.file_name;
                mime = stream_mime_type(!fresh.mime_type.empty() ? fresh.mime_type : mime, name);
                range = parse_http_range(range_header, size);
                if (!range) {
                    release(lease);
                    co_return range_not_satisfiable(size, &request);
                }
            }
            const bool allow_main = true;
            auto whole = co_await streamer->download_direct(channel, message_key, allow_main);
            std::string payload;
            if (size > 0) {
                const auto from = static_cast<std::size_t>(
                    std::min<std::int64_t>(range->start, static_cast<std::int64_t>(whole.size())));
                const auto count = static_cast<std::size_t>(range->end - range->start + 1);
                payload.assign(reinterpret_cast<const char*>(whole.data()) + from,
                               std::min(count, whole.size() - from));
            } else {
                payload.assign(reinterpret_cast<const char*>(whole.data()), whole.size());
            }
            headers =
                byte_headers(request, *range, size, mime, name, static_cast<std::int64_t>(payload.size()));
            const bool emit_events = admission_for(executor)->should_emit_events(asked_small);
            StatFile event;
            event.channel_id = channel;
            event.message_id = message;
            event.file_name = name;
            HttpBodyDestination destination(*request.stream,
                                            first_byte_report(request, executor, lease, emit_events, event));
            logger()->info("File piccolo, invio risposta diretta.");
            std::exception_ptr send_failure;
            try {
                co_await request.stream->send_header(std::move(headers));
                ByteChunk body(mtproto::Bytes(payload.begin(), payload.end()));
                co_await destination.write(std::move(body));
            } catch (...) {
                send_failure = std::current_exception();
            }
            release(lease);
            lease.reset();
            if (send_failure) {
                try {
                    std::rethrow_exception(send_failure);
                } catch (const std::exception& e) {
                    if (!is_client_disconnect(e))
                        throw;
                }
                logger()->info(
                    "Client ha chiuso prima della consegna del file piccolo: message_id={} channel_id={}",
                    message,
                    channel);
            }
            co_return Response{};
        }

        auto headers = byte_headers(request, *range, size, mime, name, range->end - range->start + 1);
        if (head)
            co_return headers; // HEAD: the frame sends no body
        wanted.start = range->start;
        wanted.end = range->end;
        const auto asked = admit::admission_request(request);
        auto admitted = co_await acquire(request, asked, wanted);
        if (auto* refused = std::get_if<Response>(&admitted))
            co_return std::move(*refused);
        lease = std::get<admit::LeasePtr>(admitted);
        if (!streamer)
            throw std::runtime_error("Streamer non pronto");
        logger()->info("Streaming avviato per message_id={}, channel_id={}", message, channel);
        const bool emit_events = admission_for(executor)->should_emit_events(asked);
        StatFile event;
        event.channel_id = channel;
        event.message_id = message;
        event.file_name = name;
        // The header goes with the first byte: a range that no client can start is answered with its
        // error (the task passes such a failure on), never as a 206 whose body then ends empty.
        auto destination = std::make_shared<HttpBodyDestination>(
            *request.stream,
            first_byte_report(request, executor, lease, emit_events, event),
            std::move(headers));
        StreamTaskRequest task_request;
        task_request.channel_id = channel;
        task_request.message_id = MessageId{message_id};
        task_request.start = range->start;
        task_request.end = range->end;
        task_request.destination = destination;
        task_request.client_address = request.remote;
        task_request.user_agent = agent;
        task_request.emit_events = emit_events;
        task_request.initial_props = *record;
        task_request.stream_kind = admit::stream_kind_name(lease->original_kind);
        task_request.part_threshold = part_threshold;
        task_request.on_reader = reader_note(executor, lease);
        auto started = streamer->start_stream_task(std::move(task_request));
        auto task = started.task;
        const admit::StreamTaskHandle handle{[task] { return task.running(); },
                                             [task] {
                                                 task.cancel();
                                             }};
        admission_for(executor)->attach_task(lease, handle);
        const bool cancelled = co_await task.wait_to_end();
        if (cancelled)
            logger()->info("Stream task cancellato per il file con stream_id: {}",
                           started.stream_id ? std::to_string(*started.stream_id) : std::string("None"));
        release(lease);
        lease.reset();
        if (!request.stream->header_sent()) // stopped before its first byte: no answer claims success
            co_return make_error_response(kClientClosedStatus, kClientClosed, &request);
        co_return Response{};
    } catch (...) {
        failure = std::current_exception();
    }
    release(lease);
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        if (is_client_disconnect(e)) {
            logger()->info("Client ha chiuso la richiesta /stream: {}", e.what());
            co_return make_error_response(kClientClosedStatus, kClientClosed, &request);
        }
        if (is_missing_file(e)) {
            logger()->info(
                "File non trovato: message_id={} channel_id={}: {}", message_id, channel_id, e.what());
            co_return make_error_response(beast_http::status::not_found, kFileNotFound, &request);
        }
        if (is_no_client(e)) {
            logger()->warn(
                "Stream rinviato: message_id={} channel_id={}: {}", message_id, channel_id, e.what());
            co_return busy_answer(request, kNoClientAnswer);
        }
        logger()->error("Errore in /stream: {}", e.what());
        co_return make_error_response(beast_http::status::internal_server_error, e.what(), &request);
    }
}

std::function<StreamRoutes::State::Fetched()> StreamRoutes::State::fetch_job(std::string token)
{
    // The index's name and the identifier keys come from files too: read in the same job.
    return [this, token = std::move(token)]() -> Fetched {
        const auto db = index_db();
        const auto since = watch_read_files(db);
        storage::sqlite::OpenOptions options;
        options.create = false;
        options.read_only = true;
        auto conn = storage::sqlite::open(db, options);
        if (!conn.ok())
            return {conn.error(), db};
        // As the single-file route: a kept group was found with the keys of the document read with it.
        const auto cipher = watch ? storage::index::IdentifierKeys::of(*settings()).cipher : keys().cipher;
        Fetched fetched{storage::index::fetch_group_from_db(**conn, token, cipher.get()), db};
        if (since && fetched.first.ok()) // a failure may be passing (a locked database): asked again
            fetched_readings.keep(token, *since, fetched);
        return fetched;
    };
}

asio::awaitable<Response> StreamRoutes::State::multipart(Request& request)
{
    const auto executor = co_await asio::this_coro::executor;
    const std::string token = request.match_info["token"];
    auto streamer = this->streamer();
    if (!streamer)
        co_return make_error_response(
            beast_http::status::service_unavailable, "Streamer non pronto", &request);
    admit::LeasePtr lease;
    std::exception_ptr failure;
    try {
        auto prepared = take_prepared<Fetched>(request);
        Result<storage::MultipartGroup> group = Error(ErrorCode::unavailable, "nessun worker pool");
        std::filesystem::path db;
        if (prepared) {
            group = std::move(prepared->first);
            db = std::move(prepared->second);
        } else if (services.pool) {
            auto fetched = co_await services.pool->run_blocking(fetch_job(token));
            group = std::move(fetched.first);
            db = std::move(fetched.second);
        }
        if (!group.ok())
            co_return group_refusal(request, group.error());
        const auto size = group->total_size();
        if (size <= 0)
            co_return make_error_response(
                beast_http::status::not_found, "File multipart vuoto o incompleto", &request);
        if (auto banned = co_await ban_answer(request, db))
            co_return std::move(*banned);
        const auto range_header =
            request.has_header("Range") ? std::optional(request.header("Range")) : std::nullopt;
        const auto range = parse_http_range(range_header, size);
        if (!range)
            co_return range_not_satisfiable(size, &request);
        const std::string base = group->base_name;
        const std::string no_type;
        const auto mime = stream_mime_type(no_type, base);
        auto headers = byte_headers(request, *range, size, mime, base, range->end - range->start + 1);
        if (request.message.method() == beast_http::verb::head)
            co_return headers; // HEAD: the frame sends no body
        admit::StreamRequest wanted;
        wanted.source = "strm-multipart";
        wanted.channel_id = "multipart";
        wanted.message_id = token;
        wanted.file_name = base;
        wanted.mime_type = mime;
        wanted.file_size = size;
        wanted.start = range->start;
        wanted.end = range->end;
        const auto asked = admit::admission_request(request);
        auto admitted = co_await acquire(request, asked, wanted);
        if (auto* refused = std::get_if<Response>(&admitted))
            co_return std::move(*refused);
        lease = std::get<admit::LeasePtr>(admitted);
        const bool emit_events = admission_for(executor)->should_emit_events(asked);
        StatFile event;
        event.channel_id = "qvmulti";
        event.message_id = "qvmulti:" + token;
        event.file_name = base;
        event.parent_folder_id = group->parent_id;
        MultipartStreamRequest walk;
        for (const auto& part : group->parts) {
            StreamPart piece;
            piece.channel_id = part.channel_id;
            piece.message_id = MessageId{decimal(part.message_id).value_or(0)};
            piece.size = part.size;
            piece.index = part.index;
            piece.file_name = part.file_name;
            walk.parts.push_back(std::move(piece));
        }
        walk.start = range->start;
        walk.end = range->end;
        // As for single files, the header waits for the first byte, so a failure before it is answered.
        walk.destination = std::make_shared<HttpBodyDestination>(
            *request.stream,
            first_byte_report(request, executor, lease, emit_events, event),
            std::move(headers));
        walk.client_address = request.remote;
        walk.user_agent = user_agent_of(request);
        walk.file_name = base;
        walk.emit_events = emit_events;
        walk.stream_kind = admit::stream_kind_name(lease->original_kind);
        walk.on_reader = reader_note(executor, lease);
        co_await streamer->stream_multipart_to_destination(std::move(walk));
        release(lease);
        lease.reset();
        if (!request.stream->header_sent())
            co_return make_error_response(kClientClosedStatus, kClientClosed, &request);
        co_return Response{};
    } catch (...) {
        failure = std::current_exception();
    }
    release(lease);
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        if (is_client_disconnect(e) || is_cancellation(e)) {
            logger()->info("Client ha chiuso la richiesta /multi: {}", e.what());
            co_return make_error_response(kClientClosedStatus, kClientClosed, &request);
        }
        if (is_missing_file(e)) {
            logger()->info("Parte multipart non trovata per il token {}: {}", loggable(token), e.what());
            co_return make_error_response(beast_http::status::not_found, kFileNotFound, &request);
        }
        if (is_no_client(e)) {
            logger()->warn("Stream multipart rinviato: {}", e.what());
            co_return busy_answer(request, kNoClientAnswer);
        }
        logger()->error("Errore in /multi stream: {}", e.what());
        co_return make_error_response(beast_http::status::internal_server_error, e.what(), &request);
    }
}

StreamRoutes::StreamRoutes(StreamRouteServices services)
    : m_state(std::make_shared<State>())
{
    m_state->services = std::move(services);
    m_state->clock = m_state->services.clock != nullptr ? m_state->services.clock : &qv::system_clock();
    m_state->admission = m_state->services.admission
                             ? m_state->services.admission
                             : std::make_shared<admit::AdmissionDesk>(*m_state->clock);
    if (m_state->services.pool && !m_state->services.settings && !m_state->services.identifier_keys) {
        auto watch = std::make_unique<FileChangeWatch>();
        if (watch->usable())
            m_state->watch = std::move(watch);
    }
}

StreamRoutes::~StreamRoutes() = default;

void StreamRoutes::add_routes(Router& routes)
{
    auto state = m_state;
    // Each byte route reads what it needs from files in its preparation step, then runs on the loop.
    const auto add = [&](std::string_view pattern, auto handle, auto prepare) {
        routes.add(
            "GET",
            pattern,
            [state, handle](Request& request) -> asio::awaitable<Response> {
                co_return co_await ((*state).*handle)(request);
            },
            [state, prepare](Request& request, std::function<void()> done) {
                prepare(state, request, std::move(done));
            });
    };
    add("/multi/{token}", &State::multipart, &State::prepare_multipart);
    add("/{message_id}", &State::single_file, &State::prepare_single_file);
}

} // namespace qv::streaming::http
