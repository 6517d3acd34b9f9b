// SimClient's file downloads: raw parts on the home DC, media connections to any DC, and the routed
// downloads built on them.

#include "mtproto/sim/sim_client.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <stdexcept>

#include "mtproto/dc_options.h"
#include "mtproto/download.h"
#include "mtproto/errors.h"
#include "mtproto/sim/media_connection.h"
#include "mtproto/sim/server.h"

namespace mtproto::sim {

// Reads one part on the main connection and sends the request again while is_resent accepts the
// failure. A request_retries of 2 allows 3 tries in all; a negative value counts as 0, so there is
// always one try. Any other failure, or that of the last try, reaches the caller with its own
// type.
Task<Bytes> SimClient::get_file_part(FileLocation location,
                                     std::int64_t offset,
                                     std::int32_t limit,
                                     GetFileOptions options)
{
    const int attempts = 1 + std::max(0, m_options.request_retries);
    const FilePartRequest request{std::move(location), offset, limit, options};
    for (int attempt = 1;; ++attempt) {
        // Checked before each try, since the client can be disconnected while the previous one was
        // suspended.
        if (!m_connected)
            throw ClientError::disconnected();
        std::exception_ptr failure;
        try {
            // Without a close event to race, an answer always comes.
            co_return (*co_await fetch_file_part(
                           m_server, m_wire, caller(), m_id, request, m_options.request_timeout))
                .into_vector();
        } catch (const Error&) {
            failure = std::current_exception();
        }
        if (!is_resent(failure) || attempt >= attempts)
            std::rethrow_exception(failure);
    }
}

Task<std::unique_ptr<MediaConnection>> SimClient::open_media_connection(int dc_id)
{
    // The session is needed as well as the connection: its dc_id decides below which way the media
    // connection is opened.
    if (!m_connected || !m_session)
        throw ClientError::disconnected();
    const auto now = m_server->clock().steady_now();
    // The DC table is cached and asked for again once it is kDcTableRefresh old. Its age is
    // measured on the server's clock, from before the request was sent.
    if (!m_dc_options_at || now - *m_dc_options_at >= kDcTableRefresh) {
        m_dc_options = (co_await get_config()).dc_options;
        m_dc_options_at = now;
    }
    const auto endpoint = choose_media_endpoint(m_dc_options, dc_id, m_options.prefer_ipv6);
    if (!endpoint)
        throw ClientError::media_unavailable(dc_id);
    // The client's own key already belongs to the home DC, so only another DC needs an exported
    // authorisation; the home connection opens with none.
    if (dc_id != m_session->dc_id)
        co_return co_await open_elsewhere(dc_id, *endpoint);
    auto connection =
        std::make_unique<SimMediaConnection>(m_server, caller(), *endpoint, m_options.request_timeout);
    co_await connection->open(std::nullopt);
    co_return std::unique_ptr<MediaConnection>(std::move(connection));
}

Task<std::unique_ptr<MediaConnection>> SimClient::open_elsewhere(int dc_id, const DcOption& endpoint)
{
    const auto exported = co_await export_authorization(dc_id);
    for (int attempt = 0;; ++attempt) {
        const auto kept = m_dc_keys.find(dc_id);
        // Only the first attempt may use a kept key, which bounds the loop: on the second, reused
        // is false and an RpcError is thrown on.
        const bool reused = attempt == 0 && kept != m_dc_keys.end();
        KeyGrant grant;
        if (reused)
            grant = KeyGrant{kept->second, dc_id};
        else
            grant = m_server->create_auth_key(dc_id, m_options.device);
        // The new caller copies the main connection's and then takes the identity of the other
        // DC's key, so the calls are made under that key and not the home one.
        Caller who = caller();
        who.key_id = Server::key_id_of(grant.key);
        who.key_digest = Server::key_digest_of(grant.key);
        who.dc_id = grant.dc_id;
        auto connection =
            std::make_unique<SimMediaConnection>(m_server, who, endpoint, m_options.request_timeout);
        try {
            co_await connection->open(exported);
        } catch (const RpcError& e) {
            if (!reused || !refuses_key(e))
                throw;
            forget_dc_key(dc_id); // the DC refused the kept key: a new one, once
            continue;
        }
        // Kept only once open() has succeeded, so a later connection to this DC starts from a key
        // that it has accepted.
        keep_dc_key(dc_id, grant.key);
        co_return std::unique_ptr<MediaConnection>(std::move(connection));
    }
}

std::unique_ptr<ByteCursor>
SimClient::iter_download(FileLocation location, int dc_id, IterDownloadOptions options)
{
    return routed_download(*this, std::move(location), dc_id, options);
}

Task<std::int64_t> SimClient::download_media(const Media& media, DownloadTarget target, Progress progress)
{
    co_return co_await download_media_into(*this, media, target, std::move(progress));
}

} // namespace mtproto::sim
