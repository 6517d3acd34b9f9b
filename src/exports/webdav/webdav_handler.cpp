/*
 * Answers the HTTP requests of the /webdav share. admit_body judges access before the body is
 * read; handle reuses that decision, splits the path and passes PROPFIND to a multistatus listing
 * and GET or HEAD to the DavReader. Settings and database path travel together as a Snapshot, and
 * requests read them and the uncached index entries on runners, off the event loop. start installs
 * revision tracking and loads the saved folder cache, clean_up saves that cache, and
 * release_tracking removes the tracking; while m_tracking is false, handle tries the installation
 * again.
 */
#include "exports/webdav/webdav_handler.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/logging.h"
#include "base/process_table.h"
#include "base/shared_bytes.h"
#include "exports/webdav/dav_node_response.h"
#include "exports/webdav/propfind.h"
#include "storage/data_root.h"
#include "storage/index/index_db.h"
#include "storage/settings/settings_rules.h"
#include "storage/settings/settings_store.h"
#include "streaming/http/error_response.h"
#include "streaming/http/response_stream.h"
#include "streaming/http/stream_failure.h"

namespace qv::exports::webdav {

namespace {

namespace http = streaming::http;
namespace beast_http = http::beast_http;
using http::Request;
using http::Response;

constexpr std::string_view kSharePrefix = "/webdav";
constexpr std::string_view kXmlType = "application/xml; charset=\"utf-8\"";
// Methods listed here get 405 with an Allow header; a method the share does not know at all gets
// 501.
constexpr std::array<std::string_view, 10> kWriteMethods = {
    "PUT", "POST", "PATCH", "DELETE", "MKCOL", "COPY", "MOVE", "PROPPATCH", "LOCK", "UNLOCK"};

auto logger()
{
    return qv::log::get("webdav");
}

Response answer(beast_http::status status, std::string text, const Request& request)
{
    auto response = http::make_error_response(status, std::move(text), &request);
    if (request.body_unread)
        response.keep_alive(false); // the body we did not read must not be taken for the next request
    return response;
}

// HTTP requires an Allow header on a 405, so callers pass the list that fits the share or the
// collection.
Response method_not_allowed(std::string_view allow, const Request& request)
{
    auto response = answer(beast_http::status::method_not_allowed, {}, request);
    response.set(beast_http::field::allow, std::string(allow));
    return response;
}

// The cause goes to the log only; the client sees a fixed text.
Response lookup_failed(const Error& error, const Request& request)
{
    logger()->error("Indice non leggibile per WebDAV {}: {}", request.path, error.message);
    return answer(beast_http::status::internal_server_error, "Indice non leggibile", request);
}

bool is_write_method(std::string_view method)
{
    // An exact comparison, since HTTP method names are case-sensitive: "put" is not found here and
    // ends as 501.
    return std::find(kWriteMethods.begin(), kWriteMethods.end(), method) != kWriteMethods.end();
}

/// What follows /webdav in the request's path, as sent.
std::string_view share_tail(const Request& request)
{
    std::string_view path = request.path;
    // "/webdav/Film" gives "/Film". Both "/webdav" and a path without the prefix give an empty
    // tail.
    return path.starts_with(kSharePrefix) ? path.substr(kSharePrefix.size()) : std::string_view();
}

} // namespace

// services.runner must be set, because it is dereferenced here. A listing_jobs of 0 is raised to
// 1, so lookups have at least one slot.
WebDavShare::WebDavShare(WebDavServices services)
    : m_services(std::move(services))
    , m_listing_jobs(std::make_unique<BoundedRunner>(*m_services.runner,
                                                     std::max<std::size_t>(m_services.listing_jobs, 1)))
    , m_tree(m_cache, m_revisions)
    , m_access(std::make_unique<DavAccess>(DavAccess::Options{m_services.runner, m_services.clock, 2}))
    , m_reader(std::make_unique<DavReader>(DavReadServices{m_services.side,
                                                           m_services.admission,
                                                           m_services.runner,
                                                           m_services.clock,
                                                           m_services.events,
                                                           [this] {
                                                               // The path is asked for at each call through this,
                                                               // so the share must stay at its address as long as
                                                               // the reader may call back.
                                                               return db_path();
                                                           }}))
{}

WebDavShare::~WebDavShare() = default;

WebDavConfig WebDavShare::config() const
{
    // A supplied function replaces get_webdav_config completely, including its two-second keeping.
    return m_services.config ? m_services.config() : get_webdav_config();
}

std::filesystem::path WebDavShare::db_path() const
{
    return m_services.db_path ? m_services.db_path() : storage::index::get_db_name();
}

std::filesystem::path WebDavShare::data_root() const
{
    return m_services.data_root.empty() ? storage::runtime_data_root(storage::DataRootInputs{})
                                        : m_services.data_root;
}

std::filesystem::path WebDavShare::cache_file() const
{
    return data_root() / "plugin" / "server" / "webdav" / "dir_cache.bin";
}

std::filesystem::path WebDavShare::bridge_token_file() const
{
    return data_root() / "plugin" / "server" / "fuse" / "bridge.token";
}

boost::asio::awaitable<WebDavConfig> WebDavShare::current_config()
{
    co_return (co_await snapshot()).config;
}

// Blocks on the settings. snapshot runs it on the runner, while lookup_now calls it directly on
// its own thread.
WebDavShare::Snapshot WebDavShare::read_snapshot() const
{
    return Snapshot{config(), db_path()};
}

boost::asio::awaitable<WebDavShare::Snapshot> WebDavShare::snapshot()
{
    // Taken before the read, so a slow read makes the snapshot expire sooner and not later.
    const auto now = std::chrono::steady_clock::now();
    {
        // The block ends before the co_await below: a mutex held across a suspension could stall
        // the loop or be released on another thread.
        std::lock_guard lock(m_mutex);
        if (m_snapshot && now - m_snapshot_at < m_services.settings_kept)
            co_return *m_snapshot;
    }
    // The settings file is read off the loop.
    std::function<Snapshot()> job = [this] {
        return read_snapshot();
    };
    // Requests that arrive together after expiry may each read the settings; the last one to
    // finish is kept. The job uses this, so the share must outlive it.
    auto read = co_await run_blocking<Snapshot>(*m_services.runner, std::move(job));
    std::lock_guard lock(m_mutex);
    m_snapshot = read;
    m_snapshot_at = now;
    co_return read;
}

// Everything comes from one snapshot, so the database path and the rules applied to it belong to
// the same reading.
vfs::TreeSettings WebDavShare::tree_settings(const Snapshot& snapshot)
{
    return vfs::TreeSettings{snapshot.db_path,
                             snapshot.config.name_profile(),
                             snapshot.config.exports,
                             snapshot.config.cache_rules()};
}

boost::asio::awaitable<Result<std::optional<vfs::Resolved>>>
WebDavShare::lookup(vfs::TreeSettings settings, std::vector<std::string> components, bool with_children)
{
    // A cached answer is returned on the calling thread; only a miss takes one of the bounded
    // listing slots. An error means the index could not be read, an empty optional that the path
    // does not exist.
    if (auto cached = m_tree.try_cached(settings, components, with_children))
        co_return Result<std::optional<vfs::Resolved>>(std::move(*cached));
    std::function<Result<std::optional<vfs::Resolved>>()> job = [this, settings, components, with_children] {
        return m_tree.resolve(settings, components, with_children);
    };
    co_return co_await run_blocking<Result<std::optional<vfs::Resolved>>>(*m_listing_jobs, std::move(job));
}

// The blocking counterpart of lookup for callers off the event loop: it reads the settings anew
// and resolves on the calling thread, outside the listing slots.
Result<std::optional<vfs::Resolved>> WebDavShare::lookup_now(std::string_view encoded_path,
                                                             bool with_children)
{
    const auto path = vfs::split_share_path(encoded_path);
    // A "." or ".." segment is an error, while a path that cannot exist is a successful lookup
    // with no result.
    if (path.status == vfs::SharePath::Status::bad_request)
        return Error(ErrorCode::invalid_argument, "Percorso WebDAV con segmenti \".\" o \"..\"");
    if (path.status == vfs::SharePath::Status::not_found)
        return std::optional<vfs::Resolved>();
    return m_tree.resolve(tree_settings(read_snapshot()), path.components, with_children);
}

boost::asio::awaitable<bool> WebDavShare::admit_body(Request& request)
{
    const auto shared = co_await snapshot();
    if (!shared.config.enabled)
        co_return false; // answered without reading anything
    auto decision = std::make_shared<AccessDecision>(co_await m_access->check(request, shared.config));
    const bool admitted = decision->status == 200;
    // Stored for a refusal too, so handle can answer without judging again. The pointer loses its
    // type here and handle casts it back unchecked, so prepared must hold nothing but an
    // AccessDecision for this share.
    request.prepared = std::move(decision);
    co_return admitted;
}

boost::asio::awaitable<Response> WebDavShare::handle(Request& request)
{
    // One snapshot serves the whole request; a settings change during it counts from a later
    // request.
    const auto shared = co_await snapshot();
    const auto& config = shared.config;
    // Comes before the access check, so a share that is off answers 404 and never asks for a
    // login.
    if (!config.enabled)
        co_return answer(beast_http::status::not_found, {}, request);
    // A failed installation leaves the flag false, so each later request tries again.
    if (!m_tracking)
        co_await ensure_tracking(shared.db_path);

    // The head was judged before its body (admit_body): the same decision, not a second derivation.
    // (no co_await inside a conditional expression: GCC 12 destroys its temporaries too early)
    AccessDecision decision;
    // prepared is null when admit_body did not run or found the share off; the check then happens
    // here.
    if (const auto judged = std::static_pointer_cast<AccessDecision>(request.prepared))
        decision = *judged;
    else
        decision = co_await m_access->check(request, config);
    if (decision.status == 401) {
        auto response = answer(beast_http::status::unauthorized, decision.text, request);
        // Without this header a client does not know which login scheme to use.
        response.set(beast_http::field::www_authenticate, std::string(kRealmHeader));
        co_return response;
    }
    if (decision.status != 200)
        co_return answer(static_cast<beast_http::status>(decision.status), decision.text, request);

    const std::string method(request.message.method_string());
    // Placed after the access check, so OPTIONS needs the same login as the other methods.
    if (method == "OPTIONS") {
        auto response = answer(beast_http::status::ok, {}, request);
        // Class 1 is WebDAV without locking, which agrees with LOCK and UNLOCK being refused
        // below.
        response.set("DAV", "1");
        response.set(beast_http::field::allow, std::string(kShareAllow));
        // Drops whatever body the error builder made; prepare_payload must follow so that the
        // length matches the empty body.
        response.body().clear();
        response.prepare_payload();
        co_return response;
    }
    if (is_write_method(method))
        co_return method_not_allowed(kShareAllow, request);
    if (method != "PROPFIND" && method != "GET" && method != "HEAD")
        co_return answer(beast_http::status::not_implemented, {}, request);

    const auto path = vfs::split_share_path(share_tail(request));
    if (path.status == vfs::SharePath::Status::bad_request)
        co_return answer(beast_http::status::bad_request, {}, request);
    if (path.status == vfs::SharePath::Status::not_found)
        co_return answer(beast_http::status::not_found, {}, request);
    if (method == "PROPFIND")
        co_return co_await propfind(request, shared, path);
    co_return co_await get_or_head(request, shared, path);
}

boost::asio::awaitable<Response>
WebDavShare::get_or_head(Request& request, const Snapshot& snapshot, const vfs::SharePath& path)
{
    auto found = co_await lookup(tree_settings(snapshot), path.components, false);
    if (!found.ok())
        co_return lookup_failed(found.error(), request);
    if (!*found)
        co_return answer(beast_http::status::not_found, {}, request);
    if ((*found)->node.is_collection())
        co_return method_not_allowed(kCollectionAllow, request);
    // Carries the message out of the handler, as the exception is gone once the catch block ends.
    // The last line is reached only after a WebDavBusy, so busy is set there; other exceptions
    // pass through to the caller.
    std::optional<std::string> busy;
    try {
        co_return co_await m_reader->stream_dav_node_response(
            request, snapshot.config, (*found)->node, kWebDavMarker, "WebDAV");
    } catch (const WebDavBusy& e) {
        busy = e.what();
    }
    co_return streaming::http::retry_later_response(*busy, request);
}

boost::asio::awaitable<Response>
WebDavShare::propfind(Request& request, const Snapshot& snapshot, const vfs::SharePath& path)
{
    // A missing header stays distinct from an empty one, so parse_depth can treat the two
    // differently.
    std::optional<std::string_view> depth_header;
    if (request.has_header("Depth"))
        depth_header = request.header("Depth");
    const auto depth = parse_depth(depth_header);
    if (!depth)
        co_return answer(beast_http::status::bad_request, "Intestazione Depth non valida", request);
    if (*depth == Depth::infinity) {
        // Depth infinity would walk the whole drive for one request.
        auto response =
            answer(beast_http::status::forbidden, dav_error_body("propfind-finite-depth"), request);
        response.set(beast_http::field::content_type, std::string(kXmlType));
        co_return response;
    }
    // Must come before the parsing: a body left unread could pass for an empty one, which WebDAV
    // defines as a request for all properties.
    if (request.body_unread)
        co_return answer(beast_http::status::payload_too_large, {}, request);
    const auto wanted = parse_propfind(request.message.body());
    if (!wanted.ok())
        co_return answer(beast_http::status::bad_request, wanted.error().message, request);

    // The children are looked up only for Depth one; otherwise the answer describes the node
    // alone.
    auto found = co_await lookup(tree_settings(snapshot), path.components, *depth == Depth::one);
    if (!found.ok())
        co_return lookup_failed(found.error(), request);
    if (!*found)
        co_return answer(beast_http::status::not_found, {}, request);
    // Refers into found, which the coroutine frame keeps until the last piece has been written.
    auto& resolved = **found;
    MultistatusWriter writer(*wanted, node_href(resolved.node), resolved.node, resolved.children);

    Response header{beast_http::status::multi_status, request.message.version()};
    header.set(beast_http::field::content_type, std::string(kXmlType));
    header.keep_alive(request.message.keep_alive());
    if (request.stream == nullptr) { // outside the server: the whole document at once
        // next appends to the body and returns false once the document is complete, so the loop
        // needs no body of its own.
        while (writer.next(header.body())) {
        }
        header.prepare_payload();
        co_return header;
    }
    // The length is unknown until the writer has finished, hence chunked encoding.
    header.chunked(true);
    // From here the status is on its way to the client, so every refusal has to be decided above.
    co_await request.stream->send_header(std::move(header));
    for (bool more = true; more;) {
        auto piece = std::make_shared<std::string>();
        // A quarter more than the chunk size, for example 1250 bytes for a chunk of 1000, leaves
        // room for a piece that runs over without a reallocation.
        piece->reserve(kMultistatusChunk + (kMultistatusChunk >> 2));
        more = writer.next(*piece);
        // Taken only after next has returned, since appending may move the string's storage.
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(piece->data()),
                                                  piece->size());
        // Keeps the string alive together with the view of it, so the bytes last as long as the
        // stream holds them. Each round makes a new string for the same reason.
        SharedBytes kept(piece, bytes);
        co_await request.stream->write_kept(std::move(kept));
    }
    co_await request.stream->end_chunked();
    // The answer has already gone out through request.stream; this empty value only completes the
    // call.
    co_return Response{};
}

void WebDavShare::start()
{
    const auto db = db_path();
    // A failure does not stop the start: the share works on and handle retries the installation.
    if (auto installed = storage::index::install_fs_revision_tracking(db); !installed.ok())
        logger()->debug("Tracciamento revisioni WebDAV non installato: {}", installed.error().message);
    else
        m_tracking = true;
    // Revisions remembered before the tracking was installed may no longer hold, so they are
    // dropped whatever the outcome.
    m_revisions.forget();
    const auto settings = config();
    if (!settings.dir_cache_persistent)
        return;
    const auto revision = storage::index::read_fs_revision(db);
    if (!revision.ok())
        return;
    // Loaded against the database path and its current revision, the same pair clean_up saves
    // with. A missing file is normal on a first run and is not logged.
    const auto loaded = m_cache.load(cache_file(), db, *revision, settings.cache_rules());
    if (!loaded.ok() && loaded.error().code != ErrorCode::not_found)
        logger()->debug("Cache cartelle WebDAV non caricata: {}", loaded.error().message);
    else if (loaded.ok() && *loaded > 0)
        logger()->debug("Cache cartelle WebDAV caricata: {} cartelle", *loaded);
}

boost::asio::awaitable<void> WebDavShare::ensure_tracking(std::filesystem::path db)
{
    // Without it every folder reads 1 January 1970 and every ETag W/"0" until the next server start.
    std::function<bool()> job = [this, db] {
        // Several requests can queue this job before the first one succeeds. A later job finds the
        // flag set and returns false, so it neither installs nor logs again.
        if (m_tracking)
            return false;
        if (auto installed = storage::index::install_fs_revision_tracking(db); !installed.ok()) {
            logger()->debug("Tracciamento revisioni WebDAV non installato: {}", installed.error().message);
            return false;
        }
        m_tracking = true;
        m_revisions.forget();
        return true;
    };
    if (co_await run_blocking<bool>(*m_services.runner, std::move(job)))
        logger()->info(
            "Tracciamento revisioni WebDAV installato: condivisione attivata con il server avviato");
}

void WebDavShare::clean_up()
{
    // Comes before the early returns, so the reader is cleared even when the folder cache is not
    // kept on disk.
    m_reader->clear();
    const auto settings = config();
    if (!settings.dir_cache_persistent)
        return;
    const auto db = db_path();
    const auto revision = storage::index::read_fs_revision(db);
    // Without tracking the revision does not follow changes of the index, and a saved cache could
    // not be recognised as outdated. To save it, clean_up therefore has to run before
    // release_tracking.
    if (!revision.ok() || !revision->tracked)
        return;
    if (auto saved = m_cache.save(cache_file(), db, *revision); !saved.ok())
        logger()->debug("Cache cartelle WebDAV non salvata: {}", saved.error().message);
}

// False whenever a step fails: no readable pid file, no positive number, no such process or no
// command line.
bool WebDavShare::fuse_mount_alive() const
{
    const auto settings = m_services.settings ? m_services.settings() : storage::settings::get_config();
    auto pid_file = std::filesystem::path(
        storage::settings::trimmed_text(settings.value("FUSE_PID_PATH", nlohmann::json())));
    // A missing or blank setting falls back to the standard place under the data root.
    if (pid_file.empty()) {
        pid_file = data_root() / "plugin" / "server" / "fuse" / "fuse.pid";
    }
    const auto text = read_file(pid_file);
    if (!text.ok())
        return false;
    const auto pid = storage::settings::integer_value(nlohmann::json(storage::settings::trimmed_text(*text)));
    // Zero and negative numbers are refused because POSIX uses them for process groups, not for a
    // single process.
    if (!pid || *pid <= 0 || !process::is_alive(static_cast<long>(*pid)))
        return false;
    // Only our mount process counts: a pid the system gave to another program since does not.
    const auto arguments = process::command_line(static_cast<long>(*pid));
    // The whole argument must match, so "--mountpoint" does not count.
    return arguments && std::find(arguments->begin(), arguments->end(), "--mount") != arguments->end();
}

void WebDavShare::release_tracking()
{
    // A live mount process keeps the tracking in place, and the flag and remembered revisions stay
    // as they are.
    if (fuse_mount_alive())
        return;
    if (auto removed = storage::index::remove_fs_revision_tracking(db_path()); !removed.ok())
        logger()->debug("Tracciamento revisioni WebDAV non rimosso: {}", removed.error().message);
    else
        m_tracking = false;
    m_revisions.forget();
}

} // namespace qv::exports::webdav
