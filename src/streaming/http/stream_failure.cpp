/*
 * Sorts the exception of a failed read into a failure class and turns that class into an HTTP
 * answer. The checks look at exception types, RPC error names and message text, and the first
 * match wins, so their order is part of the result. Failures without a shared answer are handed
 * back to the caller as an empty optional.
 */
#include "streaming/http/stream_failure.h"

#include <set>
#include <string>

#include <boost/beast/http/field.hpp>

#include "base/text/ascii.h"
#include "mtproto/errors.h"
#include "streaming/http/error_response.h"
#include "streaming/streamer/stream_errors.h"

namespace qv::streaming::http {

bool is_missing_file(const std::exception& error)
{
    // A FileNotFound carrying kNoClientText returns false here, so it does not end as a 404 that
    // would declare the link wrong.
    if (dynamic_cast<const FileNotFound*>(&error) != nullptr)
        return std::string_view(error.what()).find(kNoClientText) == std::string_view::npos;
    if (const auto* client = dynamic_cast<const mtproto::ClientError*>(&error))
        return client->errc() == mtproto::ClientErrc::entity_not_found;
    if (const auto* rpc = dynamic_cast<const mtproto::RpcError*>(&error)) {
        static const std::set<std::string, std::less<>> kNoSuchPeerOrMessage = {"CHANNEL_INVALID",
                                                                                "CHANNEL_PRIVATE",
                                                                                "CHAT_ID_INVALID",
                                                                                "MSG_ID_INVALID",
                                                                                "MESSAGE_ID_INVALID",
                                                                                "PEER_ID_INVALID",
                                                                                "USERNAME_INVALID",
                                                                                "USERNAME_NOT_OCCUPIED"};
        // Code and name must both match: CHANNEL_INVALID with code 400 is a missing file, while
        // the same name with another code is not.
        return rpc->code() == 400 && kNoSuchPeerOrMessage.contains(rpc->name());
    }
    return false;
}

StreamFailure classify_stream_failure(const std::exception& error)
{
    if (dynamic_cast<const ClientStreamClosed*>(&error) != nullptr || is_client_disconnect(error))
        return StreamFailure::client_gone;
    // Comes before the text checks, which would otherwise turn an error whose text also matches
    // into a plain no_reader and lose the header that tells clients to stop retrying.
    if (dynamic_cast<const NoChannelReader*>(&error) != nullptr)
        return StreamFailure::no_channel_reader;
    // The text is lowered once so that the lower-case phrases match in any ASCII case. These
    // checks precede is_missing_file, so a FileNotFound saying "Nessun bot" gives no_reader and a
    // retry, not a 404.
    const auto text = text::to_lower_ascii(error.what());
    if (is_refusal_for_load(error) || text.find("nessun client") != std::string::npos ||
        text.find("nessun bot") != std::string::npos || text.find("bot non disponibile") != std::string::npos)
        return StreamFailure::no_reader;
    if (is_missing_file(error))
        return StreamFailure::file_missing;
    return StreamFailure::other;
}

Response retry_later_response(std::string_view text, const Request& request)
{
    auto response = make_error_response(beast_http::status::service_unavailable, std::string(text), &request);
    // Retry-After is given in seconds, so clients are asked to wait five before repeating the
    // request.
    response.set(beast_http::field::retry_after, "5");
    return response;
}

std::optional<Response>
export_read_failure_response(const std::exception& error, const Request& request, std::string_view no_reader_text)
{
    switch (classify_stream_failure(error)) {
    case StreamFailure::client_gone:
        return make_error_response(static_cast<beast_http::status>(499), "Client Closed Request", &request);
    case StreamFailure::file_missing:
        return make_error_response(beast_http::status::not_found, "File non trovato", &request);
    case StreamFailure::no_reader:
        return retry_later_response(no_reader_text, request);
    case StreamFailure::no_channel_reader: {
        // The retry time stays for WebDAV clients; the FUSE bridge fails the read on the mark.
        auto response = retry_later_response(no_reader_text, request);
        response.set(std::string(kNoChannelReaderHeader), "1");
        return response;
    }
    // Leaves the switch for the empty result below; the caller must then send its own answer.
    case StreamFailure::other:
        break;
    }
    return std::nullopt;
}

} // namespace qv::streaming::http
