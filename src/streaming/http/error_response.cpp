#include "streaming/http/error_response.h"

#include <boost/beast/http/field.hpp>

namespace qv::streaming::http {

Response make_text_response(beast_http::status status,
                            std::string text,
                            std::string_view content_type,
                            const Request* request)
{
    Response response{status, request != nullptr ? request->message.version() : 11};
    response.set(beast_http::field::content_type,
                 boost::beast::string_view(content_type.data(), content_type.size()));
    if (request != nullptr)
        response.keep_alive(request->message.keep_alive());
    response.body() = std::move(text);
    response.prepare_payload();
    return response;
}

Response make_error_response(beast_http::status status, std::string text, const Request* request)
{
    if (text.empty()) {
        const auto reason = beast_http::obsolete_reason(status);
        text =
            std::to_string(static_cast<unsigned>(status)) + ": " + std::string(reason.data(), reason.size());
    }
    return make_text_response(status, std::move(text), kTextPlainUtf8, request);
}

} // namespace qv::streaming::http
