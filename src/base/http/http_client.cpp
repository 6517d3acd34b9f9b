/*
 * Turns a Request into one blocking libcurl transfer and its outcome into a Response, a file on
 * disk or an HttpError. send and download each fill a Transfer with a sink and a cap, then call
 * Impl::perform, which sets up the handle. During the transfer, on_body and on_header work on that
 * same Transfer, and the flags they leave there let kind_of tell a deliberate stop from a network
 * failure. One easy handle is reused for all calls of a client, so the mutex in Impl is held from
 * before perform until the result is ready.
 */
#include "base/http/http_client.h"

#include <cstdio>
#include <mutex>
#include <system_error>

#include <curl/curl.h>

#include "base/logging.h"
#include "base/text/ascii.h"

namespace qv::http {

namespace {

auto logger()
{
    return log::get("http");
}

constexpr std::string_view kMask = "***";
// Limit on the part of an error answer's body copied into HttpError, apart from the cap on the
// whole transfer.
constexpr std::size_t kErrorBodyBytes = 64 * 1024;

bool is_secret_param(std::string_view name)
{
    const auto lower = text::to_lower_ascii(name);
    return lower == "api_key" || lower == "client_secret" || lower == "access_token";
}

// Runs libcurl's process-wide setup once, however many clients are constructed and on whichever
// threads; later callers wait until the first has finished.
void global_init()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Joins the pairs in their given order and keeps duplicates: {a, 1}, {b, x y} gives "a=1&b=x%20y".
// It serves both the query string and form bodies. Every pair adds at least "=", so a non-empty
// result means a separator is due.
std::string encode_params(const Params& params)
{
    std::string out;
    for (const auto& [name, value] : params) {
        if (!out.empty())
            out += '&';
        out += percent_encode(name) + '=' + percent_encode(value);
    }
    return out;
}

/// http or https, read from the address itself before libcurl sees it.
bool allowed_scheme(std::string_view url)
{
    const auto colon = url.find("://");
    if (colon == std::string_view::npos)
        return false;
    const auto scheme = text::to_lower_ascii(url.substr(0, colon));
    return scheme == "http" || scheme == "https";
}

/// Every secret value the request carries, so that no text built from libcurl's words can hold one.
std::vector<std::string> secrets_of(const Request& request)
{
    // Empty values must stay out of the list: scrub would find an empty string at every position
    // and, since each replacement lengthens the text, never finish.
    std::vector<std::string> out;
    for (const auto& [name, value] : request.query)
        if (is_secret_param(name) && !value.empty())
            out.push_back(value);
    for (const auto& [name, value] : request.form)
        if (is_secret_param(name) && !value.empty())
            out.push_back(value);
    for (const auto& [name, value] : request.headers)
        if (text::to_lower_ascii(name) == "authorization" && !value.empty())
            out.push_back(value);
    if (request.basic_auth && !request.basic_auth->password.empty())
        out.push_back(request.basic_auth->password);
    return out;
}

std::string scrub(std::string text, const std::vector<std::string>& secrets)
{
    // The search resumes after the inserted mask, so a secret that itself occurs in the mask
    // cannot match again. With the secret "*", "a*b" becomes "a***b" and the next search starts at
    // index 4.
    for (const auto& secret : secrets)
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMask.size()))
            text.replace(at, secret.size(), kMask);
    return text;
}

// State shared between perform and the two libcurl callbacks for one transfer. It owns none of its
// pointers; they must stay valid until perform returns. When file is set, body is not written to.
// The three flags record why on_body stopped the transfer, because libcurl reports each of these
// cases as the same write error.
struct Transfer
{
    std::string* body = nullptr;
    std::FILE* file = nullptr;
    std::size_t cap = 0; // 0: none
    const ChunkCallback* on_chunk = nullptr;
    CURL* handle = nullptr;
    std::uint64_t received = 0;
    bool too_large = false;
    bool cancelled = false;
    bool write_failed = false;
    Params headers;
};

// libcurl's write callback: returning a number other than the bytes offered aborts the transfer.
// Each early return therefore sets its flag first, for kind_of to read afterwards.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    // Checked before anything is stored, so the sink never holds more than the cap. With a cap of
    // 100 and 90 bytes received, a block of 10 is accepted and one of 11 is refused whole.
    if (t.cap != 0 && t.received + bytes > t.cap) {
        t.too_large = true;
        return 0;
    }
    if (t.file != nullptr) {
        if (std::fwrite(data, 1, bytes, t.file) != bytes) {
            t.write_failed = true;
            return 0;
        }
    } else if (t.body != nullptr) {
        t.body->append(data, bytes);
    }
    t.received += bytes;
    if (t.on_chunk != nullptr && *t.on_chunk) {
        std::optional<std::uint64_t> total;
        // libcurl gives -1 when the server announced no length; the callback then gets an empty
        // total rather than a false zero.
        curl_off_t length = -1;
        if (curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
            total = static_cast<std::uint64_t>(length);
        bool go_on = false;
        // An exception must not unwind through libcurl's C frames, so a throwing callback counts
        // as a request to stop.
        try {
            go_on = (*t.on_chunk)(t.received, total);
        } catch (...) {
            go_on = false;
        }
        if (!go_on) {
            t.cancelled = true;
            return 0;
        }
    }
    return bytes;
}

// libcurl calls this once for each header line, status lines and the closing blank line included.
// Names are stored in lower case, which Response::header relies on: "Content-Type: text/html"
// becomes {content-type, text/html}. Lines without a colon are passed over.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    const std::string_view line(data, bytes);
    if (line.starts_with("HTTP/")) {
        t.headers.clear(); // a new answer (after a redirect or a 100 Continue)
        return bytes;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos)
        t.headers.emplace_back(text::to_lower_ascii(text::trim_ascii(line.substr(0, colon))),
                               std::string(text::trim_ascii(line.substr(colon + 1))));
    return bytes;
}

// The flags come before the code, since an abort from on_body arrives as a plain write error and
// would otherwise fall to unreachable. Codes not listed, such as time-outs, TLS failures and too
// many redirects, also count as unreachable.
ErrorKind kind_of(CURLcode code, const Transfer& t)
{
    if (t.too_large || code == CURLE_FILESIZE_EXCEEDED)
        return ErrorKind::too_large;
    if (t.cancelled || code == CURLE_ABORTED_BY_CALLBACK)
        return ErrorKind::cancelled;
    if (t.write_failed)
        return ErrorKind::invalid;
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
        return ErrorKind::refused_scheme;
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_OUT_OF_MEMORY:
        return ErrorKind::invalid;
    default:
        return ErrorKind::unreachable;
    }
}

// Frees the header list on every way out of perform. libcurl does not copy the list, so it has to
// outlive the transfer; freeing a null list does nothing.
struct SlistGuard
{
    curl_slist* list = nullptr;
    ~SlistGuard() { curl_slist_free_all(list); }
};

} // namespace

const char* error_kind_name(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::unreachable:
        return "unreachable";
    case ErrorKind::status:
        return "status";
    case ErrorKind::too_large:
        return "too_large";
    case ErrorKind::refused_scheme:
        return "refused_scheme";
    case ErrorKind::cancelled:
        return "cancelled";
    case ErrorKind::invalid:
        return "invalid";
    }
    return "invalid";
}

// Narrows the kinds to the codes of Result. Statuses 401 and 403 become permission_denied and 404
// becomes not_found, while the rest, 429 and 500 alike, become unavailable. The message is passed
// on unchanged, but the answer's body and headers are dropped.
Error HttpError::to_error() const
{
    switch (kind) {
    case ErrorKind::unreachable:
        return {ErrorCode::unavailable, message};
    case ErrorKind::status:
        if (status == 401 || status == 403)
            return {ErrorCode::permission_denied, message};
        if (status == 404)
            return {ErrorCode::not_found, message};
        return {ErrorCode::unavailable, message};
    case ErrorKind::too_large:
        return {ErrorCode::invalid_argument, message};
    case ErrorKind::refused_scheme:
        return {ErrorCode::unsupported, message};
    case ErrorKind::cancelled:
        return {ErrorCode::canceled, message};
    case ErrorKind::invalid:
        return {ErrorCode::invalid_argument, message};
    }
    return {ErrorCode::unknown, message};
}

// Only the argument is lowered, as on_header has already lowered the stored names. An absent
// header and one with an empty value both give an empty string.
std::string Response::header(std::string_view name) const
{
    const auto lower = text::to_lower_ascii(name);
    for (const auto& [key, value] : headers)
        if (key == lower)
            return value;
    return {};
}

std::string percent_encode(std::string_view text, std::string_view keep)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char raw : text) {
        // Made unsigned so that bytes above 0x7F give valid table indexes in the shifts below.
        // Text is encoded byte by byte: a UTF-8 "é" (0xC3 0xA9) becomes "%C3%A9".
        const auto c = static_cast<unsigned char>(raw);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || keep.find(raw) != std::string_view::npos) {
            out += raw;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::string url_with_query(std::string_view url, const Params& query)
{
    std::string out(url);
    if (query.empty())
        return out;
    out += out.find('?') == std::string::npos ? '?' : '&';
    out += encode_params(query);
    return out;
}

std::string redact_url(std::string_view url)
{
    const auto question = url.find('?');
    if (question == std::string_view::npos)
        return std::string(url);
    const auto hash = url.find('#', question);
    const auto query = url.substr(question + 1, hash == std::string_view::npos ? std::string_view::npos
                                                                               : hash - question - 1);
    std::string out(url.substr(0, question + 1));
    std::size_t start = 0;
    // The bound includes the end, so the empty piece after a trailing "&" is visited and the "&"
    // is kept. For "a=1&" the second round starts at 4, the size of the query.
    while (start <= query.size()) {
        auto end = query.find('&', start);
        if (end == std::string_view::npos)
            end = query.size();
        const auto pair = query.substr(start, end - start);
        const auto equals = pair.find('=');
        if (start != 0)
            out += '&';
        if (equals != std::string_view::npos && is_secret_param(pair.substr(0, equals)))
            out += std::string(pair.substr(0, equals + 1)) + std::string(kMask);
        else
            out += pair;
        start = end + 1;
    }
    if (hash != std::string_view::npos)
        out += url.substr(hash);
    return out;
}

std::string redact_header(std::string_view name, std::string_view value)
{
    if (text::to_lower_ascii(name) == "authorization")
        return std::string(name) + ": " + std::string(kMask);
    return std::string(name) + ": " + std::string(value);
}

// What the public class hides so that its header needs no libcurl. perform does not lock by
// itself: its caller must already hold the mutex, because libcurl forbids using one easy handle
// from two threads at once.
struct HttpClient::Impl
{
    ClientOptions options;
    std::mutex mutex;
    CURL* handle = nullptr;

    /// One transfer on the shared handle; the body goes to `transfer`'s string or file.
    HttpResult<Response> perform(const Request& request, Transfer& transfer);
};

HttpResult<Response> HttpClient::Impl::perform(const Request& request, Transfer& transfer)
{
    const std::string url = url_with_query(request.url, request.query);
    const auto secrets = secrets_of(request);
    // The form of the request used in all messages and log lines below; the plain url goes to
    // libcurl alone.
    const std::string shown = request.method + " " + scrub(redact_url(url), secrets);
    if (!allowed_scheme(request.url)) {
        logger()->debug("{}: refused scheme", shown);
        return HttpError{ErrorKind::refused_scheme, 0, {}, shown + ": only http and https are allowed"};
    }
    if (handle == nullptr)
        return HttpError{ErrorKind::invalid, 0, {}, shown + ": libcurl could not start"};

    // Options set by the previous call would otherwise carry over, such as its method,
    // credentials, size limit or pointers to its finished Transfer.
    curl_easy_reset(handle); // keeps the live connections and the DNS cache
    char error_text[CURL_ERROR_SIZE] = {};
    SlistGuard headers;
    for (const auto& [name, value] : request.headers)
        headers.list = curl_slist_append(headers.list, (name + ": " + value).c_str());
    std::string form_body;
    transfer.handle = handle;

    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirect targets never pass through allowed_scheme, so this option holds them to the same
    // two schemes. A refusal comes back as CURLE_UNSUPPORTED_PROTOCOL, which kind_of maps to
    // refused_scheme.
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, options.max_redirects);
    // Keeps libcurl from using signals for time-outs, which is required when transfers run on
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(handle,
                     CURLOPT_TIMEOUT_MS,
                     static_cast<long>(request.total_timeout.value_or(options.total_timeout).count()));
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    if (transfer.cap != 0)
        curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.cap));
    if (request.basic_auth) {
        curl_easy_setopt(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(handle, CURLOPT_USERNAME, request.basic_auth->user.c_str());
        curl_easy_setopt(handle, CURLOPT_PASSWORD, request.basic_auth->password.c_str());
    }
    // A POST counts as having a body even when it is empty, so it goes out with a length of 0. A
    // form takes precedence over a raw body.
    const bool has_body = !request.form.empty() || !request.body.empty() || request.method == "POST";
    if (!request.form.empty()) {
        form_body = encode_params(request.form);
        headers.list = curl_slist_append(headers.list, "Content-Type: application/x-www-form-urlencoded");
    } else if (!request.body.empty() || request.method == "POST") {
        form_body = request.body;
        if (!request.content_type.empty())
            headers.list = curl_slist_append(headers.list, ("Content-Type: " + request.content_type).c_str());
    }
    if (has_body) {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        // The explicit size lets the body contain zero bytes, which would otherwise end it.
        // libcurl keeps only the pointer passed as POSTFIELDS, so form_body must not change or go
        // out of scope before the transfer ends.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form_body.size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, form_body.c_str());
    } else {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }
    // Must follow the choice of POST or GET above, which sets the method as well. A custom method
    // replaces just the word in the request line: PUT with a body is sent the way a POST is, under
    // the name PUT.
    if (request.method == "HEAD")
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L); // a HEAD answer has no body to wait for
    else if (request.method != "GET" && request.method != "POST")
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (headers.list != nullptr)
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list);

    const CURLcode code = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // The handle outlives this call, while the error buffer and the header list are local to it;
    // both pointers are withdrawn before their memory goes away. error_text itself can still be
    // read below.
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    if (code != CURLE_OK) {
        const auto kind = kind_of(code, transfer);
        std::string reason;
        if (kind == ErrorKind::too_large)
            reason = "answer larger than " + std::to_string(transfer.cap) + " bytes";
        else if (kind == ErrorKind::cancelled)
            reason = "cancelled";
        else if (transfer.write_failed)
            reason = "cannot write the downloaded file";
        else
            reason = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r'))
            reason.pop_back();
        // libcurl's own wording may quote parts of the request, so the reason is scrubbed along
        // with the address.
        std::string message = scrub(shown + ": " + reason, secrets);
        logger()->debug("{} failed ({}): {}", shown, error_kind_name(kind), scrub(reason, secrets));
        return HttpError{kind, 0, {}, std::move(message)};
    }
    logger()->debug("{} -> {} ({} bytes)", shown, status, transfer.received);
    Response response{status, std::move(transfer.headers), {}};
    // libcurl reports success for any complete answer, so HTTP failures are sorted out here.
    // Statuses below 400 count as success. In a download body is null, and the error carries no
    // body text.
    if (status >= 400) {
        std::string body;
        if (transfer.body != nullptr)
            body = transfer.body->substr(0, kErrorBodyBytes);
        return HttpError{ErrorKind::status,
                         status,
                         std::move(body),
                         shown + ": HTTP " + std::to_string(status),
                         std::move(response.headers)};
    }
    return response;
}

HttpClient::HttpClient(ClientOptions options)
    : m_impl(std::make_unique<Impl>())
{
    // Has to come before curl_easy_init. If that call returns null, construction still succeeds
    // and each later request fails in perform with ErrorKind::invalid.
    global_init();
    m_impl->options = std::move(options);
    m_impl->handle = curl_easy_init();
}

HttpClient::~HttpClient()
{
    if (m_impl && m_impl->handle != nullptr)
        curl_easy_cleanup(m_impl->handle);
}

// Collects the body in a local string and attaches it only on success; on an error status perform
// has already copied the leading part of it. A max_body_bytes of 0 means no cap. get and post_form
// come through here and must not take the lock themselves.
HttpResult<Response> HttpClient::send(const Request& request)
{
    const std::lock_guard lock(m_impl->mutex);
    std::string body;
    Transfer transfer;
    transfer.body = &body;
    transfer.cap = m_impl->options.max_body_bytes;
    auto result = m_impl->perform(request, transfer);
    if (!result.ok())
        return result;
    result.value().body = std::move(body);
    return result;
}

HttpResult<Response> HttpClient::get(std::string url, Params query, Params headers)
{
    Request request;
    request.url = std::move(url);
    request.query = std::move(query);
    request.headers = std::move(headers);
    return send(request);
}

HttpResult<Response> HttpClient::post_form(std::string url, Params form, Params query, Params headers)
{
    Request request;
    request.method = "POST";
    request.url = std::move(url);
    request.form = std::move(form);
    request.query = std::move(query);
    request.headers = std::move(headers);
    return send(request);
}

// The lock is held for the whole transfer, on_chunk included, so the callback must not call send
// or download on the same client: the mutex is not recursive and the thread would wait for itself.
HttpResult<DownloadResult>
HttpClient::download(const Request& request, const std::filesystem::path& target, const ChunkCallback& on_chunk)
{
    const std::lock_guard lock(m_impl->mutex);
    auto part = target;
    // Beside the target, so the rename stays within one directory and target never shows a
    // half-written file. Opening with "wb" empties a part file left from before.
    part += ".part";
    std::FILE* file = std::fopen(part.c_str(), "wb");
    if (file == nullptr)
        return HttpError{ErrorKind::invalid, 0, {}, "cannot create " + part.string()};
    Transfer transfer;
    transfer.file = file;
    transfer.on_chunk = &on_chunk;
    transfer.cap = request.max_download_bytes.value_or(0);
    auto result = m_impl->perform(request, transfer);
    // Closed before the part file is removed or renamed. The result matters because fclose writes
    // out the last buffered bytes, and a full disk may show only here.
    const bool closed = std::fclose(file) == 0;
    std::error_code ec;
    // Also reached for a status of 400 or more: the error page was streamed into the part file and
    // is deleted with it, leaving an existing target untouched.
    if (!result.ok()) {
        std::filesystem::remove(part, ec);
        return result.error();
    }
    if (!closed) {
        std::filesystem::remove(part, ec);
        return HttpError{ErrorKind::invalid, 0, {}, "cannot write " + part.string()};
    }
    std::filesystem::rename(part, target, ec);
    if (ec) {
        std::filesystem::remove(part, ec);
        return HttpError{ErrorKind::invalid, 0, {}, "cannot rename " + part.string()};
    }
    return DownloadResult{result.value().status, transfer.received, target};
}

} // namespace qv::http
