// The byte path of the WebDAV share and the FUSE bridge: what a read is served from, in order (the copy in
// the database, the range cache, Telegram through the shared streamer), under the share's limits.
#include "exports/webdav/dav_node_response.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/field.hpp>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/logging.h"
#include "exports/vfs/node_text.h"
#include "exports/webdav/range_cache.h"
#include "exports/webdav/request_limiter.h"
#include "exports/webdav/stream_monitor.h"
#include "storage/formats/identifier_crypto.h"
#include "storage/index/fs_tree.h"
#include "storage/index/multipart_lookup.h"
#include "storage/sqlite/connection.h"
#include "streaming/admission/stream_admission.h"
#include "streaming/http/error_response.h"
#include "streaming/http/response_stream.h"
#include "streaming/http/stream_failure.h"
#include "streaming/http/stream_routes.h"
#include "streaming/stream_side.h"
#include "streaming/streamer/range_streamer.h"
#include "streaming/streamer/stream_bot_pool.h"
#include "streaming/streamer/stream_errors.h"

namespace qv::exports::webdav {

namespace {

namespace asio = boost::asio;
namespace http = streaming::http;
namespace beast_http = http::beast_http;
namespace admit = streaming::admission;
using http::Request;
using http::Response;
using streaming::ByteChunk;

// The settings give the cache bounds in MB and the cache counts bytes, so a setting of 8 becomes 8
// * 1048576 = 8388608.
constexpr std::size_t kMiB = 1048576;

auto logger()
{
    return qv::log::get("webdav");
}

/// The identifiers a read reaches Telegram with, decrypted by the reader rule.
struct ReadTarget
{
    // Set for a single file only. For a group this and the message id keep their defaults, and
    // each entry of the parts names its own channel and message.
    std::string channel_id;
    MessageId message_id{0};
    std::vector<streaming::StreamPart> parts; // a group's, in order
    // Decides the path in telegram_read and what covered_channels looks at. When false, the parts
    // are empty.
    bool group = false;
};

// Text that is not a number is reported as a missing file, not as an internal error. Single files
// and parts of a group both go through here, so one bad part makes the whole group unreadable.
MessageId message_number(const std::string& text)
{
    const auto value = parse_int_text(text);
    if (!value)
        throw streaming::FileNotFound("Identificativo del messaggio non valido: " + text);
    return MessageId{*value};
}

/// Blocking: the settings' cipher and, for a group named only by its token (the bridge), the index.
ReadTarget read_target(const vfs::DavNode& node, const std::filesystem::path& db_path)
{
    // The stored channel id doubles as a tag. "qvmulti" marks a divided file whose message id
    // names the group; any other value is a real channel identifier, and the node then resolves
    // without touching the index.
    ReadTarget target;
    const auto cipher = storage::get_fernet();
    if (node.channel_id != "qvmulti") {
        target.channel_id = storage::read_identifier(node.channel_id, cipher.get());
        target.message_id = message_number(storage::read_identifier(node.message_id, cipher.get()));
        return target;
    }
    target.group = true;
    std::vector<storage::MultipartPart> parts;
    // A node that already carries its parts saves the database lookup. The copy leaves the node's
    // own list untouched.
    if (node.parts) {
        parts = *node.parts;
    } else {
        // "qvmulti:abc" gives the token "abc"; a message id without the prefix is taken whole as
        // the token.
        constexpr std::string_view kPrefix = "qvmulti:";
        const std::string token =
            node.message_id.starts_with(kPrefix) ? node.message_id.substr(kPrefix.size()) : node.message_id;
        // A read must neither create the index nor change it, so a missing database has to surface
        // as an error instead of as a new, empty one.
        storage::sqlite::OpenOptions options;
        options.create = false;
        options.read_only = true;
        auto db = storage::sqlite::open(db_path, options);
        if (!db.ok())
            throw std::runtime_error(db.error().message);
        auto group = storage::index::fetch_group_from_db(**db, token, cipher.get());
        // An unknown or malformed token means there is no such file. Other errors stay runtime
        // errors, so trouble with the database is not mistaken for a deleted file.
        if (!group.ok()) {
            if (group.error().code == ErrorCode::not_found || group.error().code == ErrorCode::invalid_argument)
                throw streaming::FileNotFound(group.error().message);
            throw std::runtime_error(group.error().message);
        }
        parts = group->parts;
    }
    // Channel and message are decrypted part by part because the parts may lie in different
    // channels. The order of the list is kept: it defines where each part begins in the joined
    // file.
    for (const auto& part : parts) {
        streaming::StreamPart piece;
        piece.channel_id = storage::read_identifier(part.channel_id, cipher.get());
        piece.message_id = message_number(storage::read_identifier(part.message_id, cipher.get()));
        piece.size = part.size;
        piece.index = part.index;
        piece.file_name = part.file_name;
        target.parts.push_back(std::move(piece));
    }
    // Nothing will ever serve it: a missing file, not a wait for a reader.
    if (target.parts.empty())
        throw streaming::FileNotFound("File diviso senza parti: " + node.name);
    return target;
}

/// The channels whose parts a range of the target covers (the file's own for a single file).
std::vector<std::string> covered_channels(const ReadTarget& target, std::int64_t start, std::int64_t end)
{
    if (!target.group)
        return {target.channel_id};
    std::vector<std::string> out;
    // Offset of the current part's first byte in the joined file. With parts of 100, 50 and 80
    // bytes and the range 120-160, the first part (0-99) is left out, while the second (100-149)
    // and the third (150-229) are covered.
    std::int64_t offset = 0;
    for (const auto& part : target.parts) {
        // A part with a negative size counts as empty: it covers nothing and does not shift the
        // parts after it.
        const std::int64_t size = std::max<std::int64_t>(0, part.size);
        const bool covered = size > 0 && offset <= end && offset + size - 1 >= start;
        offset += size;
        if (covered && std::find(out.begin(), out.end(), part.channel_id) == out.end())
            out.push_back(part.channel_id);
    }
    return out;
}

/// The range cache's key of a node: its virtual id for a group, else channel and message as stored.
std::string file_key(const vfs::DavNode& node)
{
    // Uses the identifiers as stored, so the cache can be searched before anything is decrypted.
    // Channel "c1" and message "42" give "c1:42".
    return node.is_group() || node.channel_id == "qvmulti" ? node.message_id
                                                            : node.channel_id + ":" + node.message_id;
}

// Headers shared by every source of bytes and by HEAD. The length comes from the caller instead of
// being computed from the range, because an empty file has length 0 and no last byte to count
// from.
Response byte_headers(const Request& request,
                      const vfs::DavNode& node,
                      const http::ByteRange& range,
                      std::int64_t length)
{
    Response response{range.ranged ? beast_http::status::partial_content : beast_http::status::ok,
                      request.message.version()};
    response.keep_alive(request.message.keep_alive());
    response.set(beast_http::field::content_type,
                 node.content_type.empty() ? std::string("application/octet-stream") : node.content_type);
    response.set(beast_http::field::content_length, std::to_string(length));
    response.set(beast_http::field::accept_ranges, "bytes");
    if (!node.etag.empty())
        response.set(beast_http::field::etag, node.etag);
    response.set(beast_http::field::last_modified, vfs::http_date(node.mtime));
    // The end is inclusive and the last number is the size of the whole file: bytes 100 to 199 of
    // a 1000-byte file give "bytes 100-199/1000" beside a Content-Length of 100.
    if (range.ranged)
        response.set(beast_http::field::content_range,
                     "bytes " + std::to_string(range.start) + "-" + std::to_string(range.end) + "/" +
                         std::to_string(node.size));
    return response;
}

// Copies the bytes into the response, so the database string or cache entry they came from may go
// away before the response is sent.
Response with_body(Response headers, std::string_view bytes)
{
    headers.body().assign(bytes.data(), bytes.size());
    return headers;
}

/// Where a read's bytes go: the header with the first byte (so a failure before it still gets its
/// status), then the connection. Keeps a copy of what it sent while that fits the range cache's item bound.
class DavDestination final : public streaming::ByteDestination
{
public:
    DavDestination(http::ResponseStream& stream, Response header, std::size_t keep_limit)
        : m_stream(stream)
        , m_header(std::move(header))
        , m_keep_limit(keep_limit)
    {}

    asio::awaitable<void> write(ByteChunk bytes) override
    {
        // An empty chunk is not a first byte. Sending the header for it would commit a success
        // status while the read could still fail.
        if (bytes.empty())
            co_return;
        if (m_header) {
            // The header is taken out and reset before the await, so it is sent at most once, even
            // if sending throws. An empty m_header is the mark that this has been done.
            auto header = std::move(*m_header);
            m_header.reset();
            co_await m_stream.send_header(std::move(header));
        }
        if (m_keeping) {
            // The bound applies to the total, not to one chunk: with a limit of 8 MiB, 7 MiB kept
            // and a 2 MiB chunk arriving, keeping stops.
            if (m_kept_size + bytes.size() <= m_keep_limit) {
                m_kept_size += bytes.size();
                m_kept.push_back(bytes);
            } else {
                // Keeping stays off for the rest of the read. Resuming with a later, smaller chunk
                // would leave a hole in the joined copy. Clearing the list gives up the chunks
                // held so far.
                m_keeping = false;
                m_kept.clear();
            }
        }
        // Runs whether or not the chunk was kept; outgrowing the bound affects the cache copy, not
        // what the client receives.
        co_await m_stream.write_kept(bytes.shared());
    }

    // Nothing to add at the end: the Content-Length announced in the header already tells the
    // client where the body stops.
    asio::awaitable<void> write_eof() override { co_return; }

    /// What was sent, joined; none when it outgrew the bound.
    [[nodiscard]] std::optional<ByteChunk> sent() const
    {
        // A read that wrote nothing also returns none, so an empty range cannot reach the cache.
        if (!m_keeping || m_kept.empty())
            return std::nullopt;
        // A lone chunk is returned as it is, which spares the joining copy below.
        if (m_kept.size() == 1)
            return m_kept.front();
        mtproto::Bytes joined;
        joined.reserve(m_kept_size);
        for (const auto& chunk : m_kept)
            joined.insert(joined.end(), chunk.data(), chunk.data() + chunk.size());
        return ByteChunk(std::move(joined));
    }

private:
    // Held by reference, so the connection's stream must outlive this object.
    // stream_dav_node_response ensures it by waiting for the task to end before it returns.
    http::ResponseStream& m_stream;
    std::optional<Response> m_header;
    std::size_t m_keep_limit;
    bool m_keeping = true;
    std::size_t m_kept_size = 0;
    std::vector<ByteChunk> m_kept;
};

/// One read through Telegram, as the task that admission and the stream card can cancel.
struct TelegramRead
{
    // Held here so the streamer stays alive for the whole read. The coroutines below take the
    // TelegramRead by shared pointer and by value, which keeps it alive across their suspensions.
    std::shared_ptr<streaming::TelegramRangeStreamer> streamer;
    ReadTarget target;
    // First and last byte wanted, both inclusive, so the range holds end - start + 1 bytes.
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t size = 0;
    std::shared_ptr<DavDestination> destination;
    std::shared_ptr<RangeCache> cache;
    std::string file_key;
    std::string scope;
    std::string client_address;
    std::string user_agent;
    std::string file_name;
    std::string stream_kind;
    std::string mime_type;
    streaming::ReaderNote on_reader;
};

/// A small file is read whole once; its later ranges come from the cache.
asio::awaitable<void> whole_small_file(std::shared_ptr<TelegramRead> read)
{
    // Downloads everything, whatever range was asked for. The file goes into the cache from offset
    // 0 before the client gets its slice, so a client that leaves during the write does not waste
    // the download. For bytes 100-199 the slice starts at 100 and is 100 long.
    auto whole = co_await read->streamer->download_direct(read->target.channel_id, read->target.message_id, false);
    const auto all = std::make_shared<ByteChunk>(std::move(whole));
    read->cache->put(read->file_key, 0, *all);
    // The download may be shorter than the size the node gave; the test keeps the slice from
    // starting beyond its end.
    if (read->start < static_cast<std::int64_t>(all->size()))
        co_await read->destination->write(
            all->slice(static_cast<std::size_t>(read->start), static_cast<std::size_t>(read->end - read->start + 1)));
}

asio::awaitable<void> group_range(std::shared_ptr<TelegramRead> read)
{
    streaming::MultipartStreamRequest walk;
    // Copied, not moved: if this read fails, telegram_read still needs the target's parts to work
    // out the channels involved.
    walk.parts = read->target.parts;
    walk.start = read->start;
    walk.end = read->end;
    walk.destination = read->destination;
    walk.client_address = read->client_address;
    walk.user_agent = read->user_agent;
    walk.file_name = read->file_name;
    walk.emit_events = false; // the stream monitor reports these reads
    walk.allow_main_fallback = false;
    walk.stream_kind = read->stream_kind;
    walk.on_reader = read->on_reader;
    co_await read->streamer->stream_multipart_to_destination(std::move(walk));
}

asio::awaitable<void> file_range(std::shared_ptr<TelegramRead> read)
{
    // Identifiers and strings are copied out of the shared read because telegram_read uses it
    // again after this coroutine ends, for the cache or to explain a failure.
    streaming::PartRangeRequest part;
    part.channel_id = read->target.channel_id;
    part.message_id = read->target.message_id;
    part.start = read->start;
    part.end = read->end;
    part.destination = read->destination;
    part.chunk_size = streaming::TELEGRAM_REQUEST_SIZE;
    part.allow_main_fallback = false;
    part.affinity_scope = read->scope;
    part.stream_kind = read->stream_kind;
    part.on_reader = read->on_reader;
    // The reader's ranges of this file form one stream session: they share its bots from range to range.
    part.session =
        co_await read->streamer->scope_session(read->scope, read->file_name, read->mime_type, read->stream_kind);
    (void)co_await read->streamer->stream_message_range_with_retry(std::move(part));
}

asio::awaitable<void> telegram_read(std::shared_ptr<TelegramRead> read)
{
    // A group is streamed by range whatever its size. A single file of exactly the threshold size
    // still counts as small.
    const bool small = !read->target.group && read->size <= http::kWholeDownloadThreshold;
    try {
        if (small)
            co_await whole_small_file(read);
        else if (read->target.group)
            co_await group_range(read);
        else
            co_await file_range(read);
    } catch (const std::exception& e) {
        // On the pool's loop: whether any bot can read the channel tells "no reader" from "all busy".
        // A group's parts may lie in several channels: any of the range's without a reader leaves it unread.
        const auto& pool = read->streamer->bot_pool();
        // Only a failure already classed as "no reader" is looked at more closely, and only the
        // channels the range touches are asked about. If one of them has no reader, the error
        // becomes NoChannelReader; otherwise the original exception goes on unchanged.
        if (pool && http::classify_stream_failure(e) == http::StreamFailure::no_reader) {
            const auto channels = covered_channels(read->target, read->start, read->end);
            if (std::any_of(channels.begin(), channels.end(), [&pool](const std::string& channel) {
                    return pool->without_reader(channel);
                }))
                throw streaming::NoChannelReader(e.what());
        }
        throw;
    }
    // Reached only when the read ended without an exception. A range is cached only if complete:
    // bytes 1000-1999 need exactly 1000 bytes sent, otherwise a later hit would serve a truncated
    // answer. Small files are skipped because whole_small_file has already stored them.
    const auto sent = read->destination->sent();
    if (!small && sent && sent->size() == static_cast<std::size_t>(read->end - read->start + 1))
        read->cache->put(read->file_key, read->start, *sent);
}

} // namespace

// The current limiter with the loop it was made for. The mutex guards both, since limiter_for
// compares and replaces them together.
struct DavReader::LimiterSlot
{
    std::mutex mutex;
    asio::any_io_executor executor;
    std::shared_ptr<RequestLimiter> limiter;
};

// The ":" separates client and name, so colons inside the name are replaced: client "c1" and node
// "a:b.mkv" give "c1:a_b.mkv".
std::string dav_read_scope(std::string_view client_key, std::string_view node_name)
{
    std::string name(node_name);
    std::replace(name.begin(), name.end(), ':', '_');
    return std::string(client_key) + ":" + name;
}

// The first non-empty of user agent, log label and "WebDAV" is used, followed by the marker. An
// empty agent with the label "share" and the marker "[dav]" gives "share [dav]".
std::string dav_stream_agent(std::string_view user_agent, std::string_view log_label, std::string_view source_marker)
{
    const std::string_view agent = !user_agent.empty() ? user_agent : !log_label.empty() ? log_label : "WebDAV";
    return std::string(agent) + " " + std::string(source_marker);
}

// The initialisers read m_services, not the parameter, which has been moved from by then. An
// admission desk passed in is used as is; without one the reader makes its own. The cache bounds
// here hold until a read applies those of its settings.
DavReader::DavReader(DavReadServices services)
    : m_services(std::move(services))
    , m_clock(m_services.clock != nullptr ? *m_services.clock : qv::system_clock())
    , m_admission(m_services.admission ? m_services.admission
                                       : std::make_shared<admit::AdmissionDesk>(m_clock))
    , m_cache(std::make_shared<RangeCache>(32 * kMiB, 8 * kMiB))
    // The linger keeps its 4 s default: a value-initialised one would end every stream with its read.
    , m_monitor(std::make_shared<StreamMonitor>(StreamMonitor::Options{&m_clock, m_services.events, nullptr}))
    , m_limiter(std::make_unique<LimiterSlot>())
{}

DavReader::~DavReader() = default;

// Drops cached ranges and the monitor's state. The limiter and the admission desk are left alone,
// so permits and leases in use stay valid.
void DavReader::clear()
{
    m_cache->clear();
    m_monitor->clear();
}

std::shared_ptr<RequestLimiter> DavReader::limiter_for(const asio::any_io_executor& executor,
                                                       const WebDavConfig& settings)
{
    // The three counts are raised to at least 1, because a 0 or negative setting would let no read
    // through. The timeout may be 0 but not negative. A setting of -5 thus becomes 1 as a count
    // and 0 s as a timeout.
    LimiterBounds bounds;
    bounds.global = static_cast<std::size_t>(std::max<std::int64_t>(settings.max_global_requests, 1));
    bounds.per_client = static_cast<std::size_t>(std::max<std::int64_t>(settings.max_client_requests, 1));
    bounds.telegram = static_cast<std::size_t>(std::max<std::int64_t>(settings.max_telegram_streams, 1));
    bounds.queue_timeout = std::chrono::seconds(std::max<std::int64_t>(settings.queue_timeout_seconds, 0));
    auto& slot = *m_limiter;
    std::lock_guard lock(slot.mutex);
    // Its queues belong to one loop; new bounds start a new limiter (permits held return to the old one).
    if (!slot.limiter || slot.executor != executor || !(slot.limiter->bounds() == bounds)) {
        slot.limiter = std::make_shared<RequestLimiter>(m_clock, bounds);
        slot.executor = executor;
    }
    // Returned as a shared pointer, so reads already under way keep the limiter they entered even
    // after another has taken its place in the slot.
    return slot.limiter;
}

// Tries the cheapest source first and returns from whichever serves the range: database copy,
// range cache, then Telegram. The first two answer with a body in the response; Telegram writes
// straight to the connection, so its success is an empty response. A full queue, a refused
// admission or an absent streamer leaves as WebDavBusy, which the caller must handle.
asio::awaitable<Response> DavReader::stream_dav_node_response(Request& request,
                                                              const WebDavConfig& settings,
                                                              const vfs::DavNode& node,
                                                              std::string_view source_marker,
                                                              std::string_view log_label)
{
    const auto executor = co_await asio::this_coro::executor;
    // A negative stored size is treated as an empty file, which is answered with headers alone
    // further down.
    const std::int64_t size = std::max<std::int64_t>(node.size, 0);
    std::optional<std::string_view> range_header;
    if (request.has_header("Range"))
        range_header = request.header("Range");
    // A range of an older version of the file would splice two versions: the whole file instead.
    if (range_header && request.has_header("If-Range") && request.header("If-Range") != node.etag)
        range_header.reset();
    const auto range = http::parse_http_range(range_header, size);
    if (!range)
        co_return http::range_not_satisfiable(size, &request);
    // Both ends of the range are inclusive: 0-499 is 500 bytes. An empty file has no last byte, so
    // its length is set to 0 directly.
    const std::int64_t length = size > 0 ? range->end - range->start + 1 : 0;
    auto headers = byte_headers(request, node, *range, length);
    // Returned before the limiter is entered, so a HEAD or an empty file takes no place in the
    // queue and needs neither database nor bot.
    if (request.message.method() == beast_http::verb::head || size == 0)
        co_return headers; // HEAD: the frame sends no body

    const bool bridge = request.path.find(kFusePathMarker) != std::string::npos;
    const std::string client_key = admit::client_key_from_request(request);
    // Applied on each read that gets this far, so changed settings take effect without building a
    // new reader. Negative values become 0.
    m_cache->set_bounds(static_cast<std::size_t>(std::max<std::int64_t>(settings.range_cache_mb, 0)) * kMiB,
                        static_cast<std::size_t>(std::max<std::int64_t>(settings.range_cache_max_item_mb, 0)) * kMiB);
    auto limiter = limiter_for(executor, settings);
    // The result stays in a local until the coroutine ends, so the place counts against this
    // client for the whole read, whichever source serves it.
    auto entered = co_await limiter->enter(client_key);
    if (!entered)
        throw WebDavBusy(std::string(kBusyQueueText));

    // Filled once, before a source is chosen, so the monitor gets the same details from all three.
    // Its file key is also the one used for the cache.
    MonitoredRead seen;
    seen.client_address = request.remote;
    seen.file_key = file_key(node);
    seen.file_name = node.name;
    seen.agent = dav_stream_agent(request.header("User-Agent"), log_label, source_marker);
    seen.start = range->start;
    seen.size = size;

    // The copy kept in the database needs no bot and no admission.
    if (!node.is_group() && node.rowid > 0 && node.saved_size == size && m_services.runner) {
        // Asked for again at each read instead of being stored. The job captures plain values
        // because it runs on the runner, away from this loop.
        const auto db = m_services.db_path ? m_services.db_path() : std::filesystem::path();
        std::function<Result<std::string>()> job = [db, rowid = node.rowid, start = range->start, length] {
            return storage::index::read_saved_blob_range(db, rowid, start, length);
        };
        auto saved = co_await run_blocking<Result<std::string>>(*m_services.runner, std::move(job));
        // Only a copy of exactly the wanted length is used. A short or failed one falls through to
        // the next source, which still finds the headers intact because they are moved only on
        // success.
        if (saved.ok() && static_cast<std::int64_t>(saved->size()) == length) {
            // Keeps the read on the monitor until this scope ends. The empty callback is enough,
            // as no task is running that could be cancelled.
            auto shown = m_monitor->begin(executor, seen, {});
            co_return with_body(std::move(headers), *saved);
        }
        logger()->debug("Copia nel database non usata per {}: {}",
                        node.name,
                        saved.ok() ? std::string("incompleta") : saved.error().message);
    }
    // Searched before the streamer is asked for, so a cached range is served even while no
    // streamer is ready.
    if (auto cached = m_cache->find(seen.file_key, range->start, range->end)) {
        auto shown = m_monitor->begin(executor, seen, {});
        co_return with_body(std::move(headers),
                            std::string_view(reinterpret_cast<const char*>(cached->data()), cached->size()));
    }

    // The cast yields null both when there is no streamer and when it is of another kind, so one
    // test covers the two cases.
    auto side_streamer = m_services.side ? m_services.side->streamer() : nullptr;
    auto streamer = std::dynamic_pointer_cast<streaming::TelegramRangeStreamer>(side_streamer);
    if (!streamer)
        throw WebDavBusy(std::string(kStreamerNotReadyText));
    // Only the Telegram path writes through the connection's stream; the sources above have
    // already returned without needing it.
    if (request.stream == nullptr)
        throw std::runtime_error("Lettura WebDAV senza connessione");
    // A second, narrower permit on top of the one from enter. It is taken this late so that reads
    // served by the database or the cache do not use up the Telegram places.
    auto slot = co_await limiter->telegram();
    if (!slot)
        throw WebDavBusy(std::string(kBusyQueueText));

    // Channel and message go in as stored; the decrypted ones are resolved only after admission
    // has said yes.
    admit::StreamRequest wanted;
    wanted.source = bridge ? "fuse" : "webdav";
    wanted.channel_id = node.channel_id;
    wanted.message_id = node.message_id;
    wanted.file_name = node.name;
    wanted.mime_type = node.content_type;
    wanted.file_size = size;
    wanted.start = range->start;
    wanted.end = range->end;
    auto controller = m_admission->for_executor(executor);
    admit::LeasePtr lease;
    // Only a rejection is turned into WebDavBusy; another exception passes through unchanged. No
    // lease is held at this point, so there is nothing to give back.
    try {
        lease = co_await controller->acquire(admit::admission_request(request), wanted);
    } catch (const admit::StreamAdmissionRejected& e) {
        logger()->info("Lettura {} rinviata da admission: ip={} file={}", log_label, request.remote, node.name);
        throw WebDavBusy(e.what());
    }
    // Gives the lease back on every way out, exceptions included. It is declared after the permits
    // and so destroyed before them: the lease is released first, then the Telegram place, then the
    // queue place.
    struct LeaseGuard
    {
        std::shared_ptr<admit::AdmissionDesk> desk;
        admit::LeasePtr lease;
        ~LeaseGuard() { desk->release(lease); }
    } held{m_admission, lease};

    // The exception is kept beyond its handler because the answer depends on a second question,
    // asked below: whether the header has already gone out.
    std::exception_ptr failure;
    std::shared_ptr<DavDestination> destination;
    try {
        const auto db = m_services.db_path ? m_services.db_path() : std::filesystem::path();
        // Captures the node by value, since the job may run on another thread. Resolving blocks,
        // hence the runner; without one it runs here and holds up the loop.
        std::function<ReadTarget()> resolve = [node, db] { return read_target(node, db); };
        ReadTarget target;
        if (m_services.runner)
            target = co_await run_blocking<ReadTarget>(*m_services.runner, std::move(resolve));
        else
            target = resolve();
        // The headers are given away here, so later answers have to build their own. The keep
        // limit is the cache's item bound, as a longer copy would be collected for nothing.
        destination = std::make_shared<DavDestination>(*request.stream, std::move(headers), m_cache->max_item());
        auto read = std::make_shared<TelegramRead>();
        read->streamer = streamer;
        read->target = std::move(target);
        read->start = range->start;
        read->end = range->end;
        read->size = size;
        read->destination = destination;
        read->cache = m_cache;
        read->file_key = seen.file_key;
        read->scope = dav_read_scope(client_key, node.name);
        read->client_address = request.remote;
        read->user_agent = std::string(request.header("User-Agent"));
        read->file_name = node.name;
        read->mime_type = node.content_type;
        // Taken from the lease, so the streamer works with the kind admission settled on.
        read->stream_kind = admit::stream_kind_name(lease->original_kind);
        // Weak pointers, so the callback stored in the read does not keep the controller or the
        // lease alive. A note that comes after either is gone is dropped.
        std::weak_ptr<admit::StreamAdmissionController> weak_controller = controller;
        std::weak_ptr<admit::StreamAdmissionLease> weak_lease = lease;
        read->on_reader = [weak_controller, weak_lease](const std::string& session_key, const std::string& reader) {
            auto gate = weak_controller.lock();
            auto kept = weak_lease.lock();
            if (gate && kept)
                gate->note_reader(kept, session_key, reader);
        };
        // The task runs on the Telegram client's executor while this coroutine waits on its own.
        // The read is moved in, so the task owns it.
        auto task = streaming::StreamTask::spawn(streamer->client()->executor(), telegram_read(std::move(read)));
        // Hands admission a way to test and cancel the task. The handle is copied into both
        // callbacks, so they do not depend on this scope.
        controller->attach_task(lease,
                                admit::StreamTaskHandle{[task] { return task.running(); }, [task] { task.cancel(); }});
        auto shown = m_monitor->begin(executor, seen, [task] { task.cancel(); });
        // A true result means the read was stopped, not that it failed: it is logged and leaves
        // the failure empty, and the code below judges it by whether a header was sent. Errors
        // arrive in the handler instead.
        if (co_await task.wait_to_end())
            logger()->info("Lettura {} interrotta: {}", log_label, node.name);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        if (!request.stream->header_sent()) // stopped before its first byte: no answer claims success
            co_return http::make_error_response(static_cast<beast_http::status>(499), "Client Closed Request", &request);
        // Header and bytes have already gone out through the stream, so there is nothing left to
        // put in a response.
        co_return Response{};
    }
    if (request.stream->header_sent()) {
        // The client has part of the body: only a closed connection tells it the rest will not come.
        try {
            // Rethrown only to reach its type and message for the log. A client that left is an
            // ordinary end and is not logged as a warning.
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            if (http::classify_stream_failure(e) != http::StreamFailure::client_gone)
                logger()->warn("Lettura {} interrotta dopo i primi byte: {}: {}", log_label, node.name, e.what());
        }
        co_return Response{};
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        // No byte has been sent yet, so a proper status is still possible. The text for a missing
        // reader depends on whether the request came over the FUSE path. Failures that have no
        // answer of their own are rethrown to the caller.
        auto answer = http::export_read_failure_response(e, request, bridge ? kNoFuseReaderText : kNoReaderText);
        if (!answer)
            throw;
        logger()->info("Lettura {} non servita: {}: {}", log_label, node.name, e.what());
        co_return std::move(*answer);
    }
}

} // namespace qv::exports::webdav
