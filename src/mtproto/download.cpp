#include "mtproto/download.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <deque>
#include <exception>
#include <functional>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>

#include "base/async_primitives.h"
#include "base/task_group.h"
#include "mtproto/dc_options.h"
#include "mtproto/errors.h"
#include "mtproto/part_retry.h"

namespace mtproto {

namespace {

constexpr std::int32_t kDownloadRequestSize = 1048576;
// Requests of a whole-file download on the wire at once: the server prepares the next part while this side
// decrypts the last, so neither waits for the other's round trip.
constexpr std::size_t kDownloadParallel = 8;

/// The largest size: by area, then by bytes. Sizes without pixels (stripped previews) are not files.
std::vector<PhotoSize>::const_iterator largest_size(const std::vector<PhotoSize>& sizes)
{
    auto best = sizes.end();
    for (auto it = sizes.begin(); it != sizes.end(); ++it) {
        if (it->w <= 0 || it->h <= 0 || it->type.empty())
            continue;
        const auto area = std::int64_t{it->w} * it->h;
        if (best == sizes.end() || area > std::int64_t{best->w} * best->h ||
            (area == std::int64_t{best->w} * best->h && it->size > best->size))
            best = it;
    }
    return best;
}

/// One request of a windowed download: its answer or its failure, once it has ended.
struct PartSlot
{
    qv::AsyncEvent done;
    SharedBytes bytes;
    std::exception_ptr error;
};

/// One part, tried again on its own when it fails (PartRetry), so a bad part does not restart the file.
Task<void> fetch_into(std::shared_ptr<PartSlot> slot, std::function<Task<SharedBytes>()> request)
{
    try {
        slot->bytes = co_await with_part_retries<SharedBytes>(std::move(request));
    } catch (...) {
        slot->error = std::current_exception();
    }
    slot->done.set();
}

/// The file from offset 0 into `out`, kDownloadParallel requests in flight, appended in order. `expected`
/// (the size the message gives) only bounds the read-ahead: the file ends at the first short answer.
Task<void> download_windowed(PartRoute& route, std::int64_t expected, Bytes& out, const Progress& progress)
{
    qv::TaskGroup requests(co_await boost::asio::this_coro::executor, "download parts");
    std::deque<std::shared_ptr<PartSlot>> window;
    std::int64_t next_offset = 0;
    std::exception_ptr failure;
    try {
        co_await route.open();
        for (;;) {
            // Past the expected size one request at a time finds the end, as a file of whole parts needs.
            while (window.size() < kDownloadParallel && (next_offset < expected || window.empty())) {
                auto slot = std::make_shared<PartSlot>();
                window.push_back(slot);
                std::function<Task<SharedBytes>()> request = [&route, offset = next_offset] {
                    return route.part(offset, kDownloadRequestSize);
                };
                requests.spawn(fetch_into(slot, std::move(request)));
                next_offset += kDownloadRequestSize;
            }
            const auto slot = window.front();
            window.pop_front();
            co_await slot->done.wait();
            if (slot->error)
                std::rethrow_exception(slot->error);
            const auto got = static_cast<std::int64_t>(slot->bytes.size());
            out.insert(out.end(), slot->bytes.begin(), slot->bytes.end());
            slot->bytes = {};
            if (progress && got > 0)
                co_await progress(static_cast<std::int64_t>(out.size()), expected);
            if (got < kDownloadRequestSize)
                break;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Requests past the end or after a failure are not waited for, but they end before the route does.
    requests.cancel_all();
    co_await requests.join();
    if (failure)
        std::rethrow_exception(failure);
}

/// Blocks of a file in order, from requests aligned to `request_size`; on the file's DC through a media
/// connection of its own when that is not the client's home DC.
class RoutedByteCursor final : public ByteCursor
{
public:
    RoutedByteCursor(
        Client& client, FileLocation location, int dc_id, IterDownloadOptions options, HomePartSource home)
        : m_route(client, std::move(location), dc_id, std::move(home))
        , m_options(options)
        , m_left(options.limit)
    {}

    Task<std::optional<Bytes>> next() override
    {
        const auto request_size = static_cast<std::int64_t>(m_options.request_size);
        if (m_left == 0)
            co_return std::nullopt;
        if (!m_started) {
            m_started = true;
            co_await m_route.open();
            m_next_offset = m_options.offset - m_options.offset % request_size;
            m_skip = m_options.offset - m_next_offset;
        }
        const auto chunk = static_cast<std::size_t>(m_options.chunk_size);
        auto wanted = [&] {
            return m_left < 0 || static_cast<std::int64_t>(m_buffer.size()) < m_left;
        };
        while (!m_end && m_buffer.size() < chunk && wanted()) {
            std::function<Task<SharedBytes>()> request = [this, offset = m_next_offset] {
                return m_route.part(offset, m_options.request_size);
            };
            SharedBytes part = co_await with_part_retries<SharedBytes>(std::move(request));
            m_next_offset += request_size;
            m_end = static_cast<std::int64_t>(part.size()) < request_size; // a short answer is the file's end
            const auto skip = static_cast<std::size_t>(std::min<std::int64_t>(m_skip, part.size()));
            m_skip = 0;
            if (m_buffer.empty() && skip == 0)
                m_buffer = std::move(part).into_vector();
            else
                m_buffer.insert(m_buffer.end(), part.begin() + static_cast<std::ptrdiff_t>(skip), part.end());
        }
        std::size_t take = std::min(chunk, m_buffer.size());
        if (m_left >= 0)
            take = std::min<std::size_t>(take, static_cast<std::size_t>(m_left));
        if (take == 0) {
            m_left = 0;
            co_return std::nullopt;
        }
        Bytes out;
        if (take == m_buffer.size()) {
            out.swap(m_buffer);
        } else {
            out.assign(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(take));
            m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(take));
        }
        if (m_left > 0)
            m_left -= static_cast<std::int64_t>(take);
        co_return out;
    }

private:
    PartRoute m_route;
    IterDownloadOptions m_options;
    bool m_started = false, m_end = false;
    std::int64_t m_next_offset = 0, m_skip = 0, m_left;
    Bytes m_buffer;
};

} // namespace

PartRoute::PartRoute(Client& client, FileLocation location, int dc_id, HomePartSource home)
    : m_client(client)
    , m_location(std::move(location))
    , m_dc_id(dc_id)
    , m_home(std::move(home))
{}

PartRoute::~PartRoute() = default;

Task<void> PartRoute::open()
{
    if (m_dc_id > 0 && m_dc_id != m_client.connection_info().dc_id)
        m_connection = co_await m_client.open_media_connection(m_dc_id);
}

Task<void> PartRoute::reroute(int dc_id)
{
    m_dc_id = dc_id;
    m_connection.reset();
    co_await open();
}

Task<SharedBytes> PartRoute::part(std::int64_t offset, std::int32_t limit)
{
    if (m_connection)
        co_return co_await m_connection->get_file_part(
            m_location, offset, limit, m_client.options().request_timeout, GetFileOptions{});
    if (m_home)
        co_return co_await m_home(m_location, offset, limit);
    co_return SharedBytes(co_await m_client.get_file_part(m_location, offset, limit, GetFileOptions{}));
}

std::unique_ptr<ByteCursor> routed_download(
    Client& client, FileLocation location, int dc_id, IterDownloadOptions options, HomePartSource home)
{
    if (file_part_violation(0, options.request_size, false))
        throw std::invalid_argument("iter_download: request_size " + std::to_string(options.request_size) +
                                    " is not a power of two from 4096 to 1048576");
    if (options.chunk_size <= 0 || options.offset < 0)
        throw std::invalid_argument("iter_download: chunk_size must be positive and offset not negative");
    return std::make_unique<RoutedByteCursor>(client, std::move(location), dc_id, options, std::move(home));
}

Task<std::int64_t> download_media_into(
    Client& client, const Media& media, DownloadTarget target, Progress progress, HomePartSource home)
{
    auto* const* memory = std::get_if<Bytes*>(&target);
    if (!memory || !*memory)
        throw ClientError::not_implemented("download_media to a file");
    Bytes& out = **memory;
    FileLocation location;
    int dc_id = 0;
    std::int64_t total = 0;
    if (const auto* doc = std::get_if<Document>(&media)) {
        location = location_of(media);
        dc_id = doc->dc_id;
        total = doc->size;
    } else if (const auto* photo = std::get_if<Photo>(&media)) {
        const auto largest = largest_size(photo->sizes);
        if (largest == photo->sizes.end())
            throw std::invalid_argument("download_media: the photo has no sizes");
        location = location_of(media, largest->type);
        dc_id = photo->dc_id;
        total = largest->size;
    } else {
        throw std::invalid_argument("download_media: the message carries no document or photo");
    }
    out.clear();
    out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, total)));
    if (progress)
        co_await progress(0, total);
    PartRoute route(client, std::move(location), dc_id, std::move(home));
    co_await download_windowed(route, total, out, progress);
    if (progress)
        co_await progress(static_cast<std::int64_t>(out.size()), total);
    co_return static_cast<std::int64_t>(out.size());
}

Task<std::optional<Bytes>> download_largest_thumbnail(Client& client, const Media& media)
{
    const std::vector<PhotoSize>* sizes = nullptr;
    int dc_id = 0;
    if (const auto* doc = std::get_if<Document>(&media)) {
        sizes = &doc->thumbs;
        dc_id = doc->dc_id;
    } else if (const auto* photo = std::get_if<Photo>(&media)) {
        sizes = &photo->sizes;
        dc_id = photo->dc_id;
    } else {
        co_return std::nullopt;
    }
    const auto largest = largest_size(*sizes);
    if (largest == sizes->end())
        co_return std::nullopt;
    PartRoute route(client, location_of(media, largest->type), dc_id);
    Bytes out;
    co_await download_windowed(route, largest->size, out, Progress{});
    co_return out;
}

} // namespace mtproto
