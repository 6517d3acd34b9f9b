/*
 * Reads byte ranges of files over HTTP from the bridge and turns each answer into data, an end or
 * an error text. All attempts of a read share one deadline; 429 and 503 answers are retried after
 * a growing pause, unless a header says that no reader exists. Connections belong to threads
 * rather than to the client object, whose only changing state is the mutex-guarded set of files
 * already logged as refused.
 */
#include "exports/fuse/bridge_client.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "base/http/http_client.h"
#include "base/logging.h"
#include "exports/webdav/webdav_routes.h"
#include "streaming/http/stream_failure.h"

namespace qv::exports::fuse {

namespace {

using namespace std::chrono;

constexpr milliseconds kStep{250};
constexpr int kMaxCountedAttempt = 8;
constexpr milliseconds kMaxPause{5000};
constexpr std::size_t kBodyCap = std::size_t{64} << 20;
// The client hands header names over lower-cased.
const std::string kNoReaderHeaderLower = [] {
    std::string name(streaming::http::kNoChannelReaderHeader);
    // The parameter is unsigned char because std::tolower is undefined for negative char values.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name;
}();

/// One keep-alive connection per reading thread: blocks of one file follow each other on it.
http::HttpClient& thread_client()
{
    // Built at the thread's first read and kept until the thread ends; the options are applied
    // only then.
    thread_local http::HttpClient client([] {
        http::ClientOptions options;
        options.connect_timeout = milliseconds(5000);
        options.max_body_bytes = kBodyCap;
        options.max_redirects = 0;
        options.user_agent = kBridgeAgent;
        return options;
    }());
    return client;
}

auto logger()
{
    return qv::log::get("fuse");
}

} // namespace

// insert reports whether the key was new, so the test and the record are one step under the mutex:
// of several threads refused on one file, one logs. Copies of a client share the set.
bool BridgeClient::first_refusal(const std::string& file_key) const
{
    const std::lock_guard lock(m_refusals->mutex);
    return m_refusals->logged.insert(file_key).second;
}

// Without a header, attempt 3 waits 750 ms and attempt 8 or later 2 s. A Retry-After of 1.5 at
// attempt 2 gives 1500 ms, the larger of 500 and 1500, or 400 ms if only that is left.
milliseconds retry_pause(std::optional<double> retry_after_seconds, int attempt, milliseconds left)
{
    if (left <= milliseconds(0))
        return milliseconds(0);
    const int counted = std::clamp(attempt, 1, kMaxCountedAttempt);
    milliseconds pause = kStep * counted;
    if (retry_after_seconds && *retry_after_seconds > 0) {
        // Capped while still a double, because converting a huge value to an integer would be
        // undefined. Rounding up keeps the pause from being shorter than asked: 0.4 ms becomes 1
        // ms.
        const double ms = std::min(*retry_after_seconds * 1000.0, static_cast<double>(kMaxPause.count()));
        pause = std::max(pause, milliseconds(static_cast<std::int64_t>(std::ceil(ms))));
    }
    return std::min({pause, kMaxPause, left});
}

std::optional<double> parse_retry_after(const std::string& text)
{
    const auto start = text.find_first_not_of(" \t");
    if (start == std::string::npos)
        return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text.c_str() + start, &end);
    // No digits consumed means no number; isfinite turns away the "inf" and "nan" that strtod
    // accepts.
    if (end == text.c_str() + start || !std::isfinite(value) || value < 0)
        return std::nullopt;
    // Only blanks may follow the number: "2 " gives 2, while "10 Oct" gives nothing.
    for (const char* c = end; *c != '\0'; ++c)
        if (*c != ' ' && *c != '\t')
            return std::nullopt;
    return value;
}

BridgeClient::BridgeClient(std::string base_url, std::string token, milliseconds deadline)
    : m_base_url(std::move(base_url))
    , m_token(std::move(token))
    , m_deadline(deadline)
{}

BlockRead BridgeClient::read(const BridgeFile& file, std::int64_t offset, std::size_t length) const
{
    // An empty range cannot be written as a Range header, whose end is inclusive: `last` would
    // fall before `offset`.
    if (length == 0)
        return BlockRead{BlockRead::Status::data, {}, {}};
    http::Request request;
    request.url = m_base_url + "/__quiverly_fuse__/file/" + http::percent_encode(file.channel_id) + '/' +
                  http::percent_encode(file.message_id);
    request.query = {{"name", file.name},
                     {"size", std::to_string(file.size)},
                     {"parent", file.parent_id},
                     {"date", file.date},
                     {"ext", file.ext}};
    // Inclusive end: 1048576 bytes at offset 1048576 ask for bytes=1048576-2097151.
    const std::int64_t last = offset + static_cast<std::int64_t>(length) - 1;
    request.headers = {{"Range", "bytes=" + std::to_string(offset) + '-' + std::to_string(last)},
                       {std::string(webdav::kBridgeTokenHeader), m_token}};

    // Fixed once for all attempts; each request's timeout is what remains of it, so retries do not
    // extend the read. The steady clock ignores changes of the system time.
    const auto deadline = steady_clock::now() + m_deadline;
    for (int attempt = 1;; ++attempt) {
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (left <= milliseconds(0))
            return BlockRead{BlockRead::Status::io_error, {}, "tempo di lettura scaduto"};
        request.total_timeout = left;
        auto answer = thread_client().send(request);
        if (answer.ok()) {
            auto& response = answer.value();
            if (response.status == 206)
                return BlockRead{BlockRead::Status::data, std::move(response.body), {}};
            if (response.status == 200) {
                // A server that ignored the range sent the file from its start.
                std::string body = std::move(response.body);
                // Also guards substr below, which throws when the offset is past the body; a
                // length past the end is merely clipped.
                if (offset >= static_cast<std::int64_t>(body.size()))
                    return BlockRead{BlockRead::Status::end, {}, {}};
                return BlockRead{BlockRead::Status::data, body.substr(static_cast<std::size_t>(offset), length), {}};
            }
            return BlockRead{BlockRead::Status::io_error, {}, "HTTP " + std::to_string(response.status)};
        }
        const auto& failure = answer.error();
        // A failure without an HTTP status, such as a lost connection, ends the read at once: only
        // busy answers are retried.
        if (failure.kind != http::ErrorKind::status)
            return BlockRead{BlockRead::Status::io_error, {}, failure.message};
        // Reported apart from errors so that BlockCache makes a block of it instead of failing the
        // reader.
        if (failure.status == 404 || failure.status == 416)
            return BlockRead{BlockRead::Status::end, {}, {}};
        if (failure.status != 429 && failure.status != 503)
            return BlockRead{BlockRead::Status::io_error, {}, "HTTP " + std::to_string(failure.status)};
        std::optional<double> retry_after;
        bool no_reader = false;
        for (const auto& [name, value] : failure.headers) {
            if (name == "retry-after")
                retry_after = parse_retry_after(value);
            else if (name == kNoReaderHeaderLower)
                no_reader = true;
        }
        if (no_reader) {
            // Waiting does not bring a reader: fail now, and say so once per file, not once per block.
            if (first_refusal(file.key()))
                logger()->warn("Lettura FUSE di {} rifiutata: nessun bot può leggere il canale {}",
                               file.name,
                               file.channel_id);
            return BlockRead{BlockRead::Status::io_error, {}, "nessun bot può leggere il canale"};
        }
        // The time left is measured again because the request itself used some. A pause cut to
        // exactly that time leaves the loop's first check to end the read.
        const auto pause = retry_pause(retry_after, attempt,
                                       duration_cast<milliseconds>(deadline - steady_clock::now()));
        if (pause <= milliseconds(0))
            return BlockRead{BlockRead::Status::io_error, {}, "HTTP " + std::to_string(failure.status)};
        std::this_thread::sleep_for(pause);
    }
}

} // namespace qv::exports::fuse
