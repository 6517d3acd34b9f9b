#pragma once

#include <string>
#include <string_view>

#include "streaming/http/request.h"

namespace qv::streaming::http {

inline constexpr std::string_view kTextPlainUtf8 = "text/plain; charset=utf-8";

/// The one builder of plain-text answers: `status`, `text` as the body, HTTP/1.1. With a request, the
/// answer keeps its HTTP version and keep-alive wish.
[[nodiscard]] Response make_text_response(beast_http::status status,
                                          std::string text,
                                          std::string_view content_type = kTextPlainUtf8,
                                          const Request* request = nullptr);

/// An error answer; an empty `text` gives the server's own "<code>: <reason>" form ("404: Not Found").
[[nodiscard]] Response
make_error_response(beast_http::status status, std::string text = {}, const Request* request = nullptr);

} // namespace qv::streaming::http
