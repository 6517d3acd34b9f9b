#include "mtproto/upload.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/async_primitives.h"
#include "base/text/ascii.h"
#include "base/worker_pool.h"
#include "mtproto/errors.h"
#include "mtproto/part_retry.h"

namespace mtproto {

namespace asio = boost::asio;

namespace {

/// Part buffers of one upload, handed back when the last holder of a part lets go (the message carrying
/// it has been sent), so a file is read into the same few buffers instead of a fresh half megabyte per
/// part. Thread-safe: parts are read on the reader's thread and let go on the client's.
class PartBuffers final : public std::enable_shared_from_this<PartBuffers>
{
public:
    explicit PartBuffers(std::size_t keep)
        : m_keep(keep)
    {}

    std::shared_ptr<std::string> take(std::size_t size)
    {
        std::unique_ptr<std::string> buffer;
        {
            std::lock_guard lock(m_mutex);
            if (!m_free.empty()) {
                buffer = std::move(m_free.back());
                m_free.pop_back();
            }
        }
        if (!buffer)
            buffer = std::make_unique<std::string>();
        buffer->resize(size);
        std::weak_ptr<PartBuffers> pool = weak_from_this();
        return std::shared_ptr<std::string>(buffer.release(), [pool](std::string* b) {
            std::unique_ptr<std::string> owned(b);
            if (auto self = pool.lock())
                self->give_back(std::move(owned));
        });
    }

private:
    void give_back(std::unique_ptr<std::string> buffer)
    {
        std::lock_guard lock(m_mutex);
        if (m_free.size() < m_keep)
            m_free.push_back(std::move(buffer));
    }

    const std::size_t m_keep;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<std::string>> m_free;
};

/// What the part senders share: the next part to take, the parts saved, and the progress already told.
struct Window
{
    std::int64_t size = 0;
    UploadedFile file;
    std::ifstream stream;
    UploadSource source;
    UploadOptions options;
    SavePart save;
    int next = 0;
    int reported = 0;
    std::vector<bool> saved;
    bool reporting = false;
    qv::AsyncEvent resumed;
    std::exception_ptr failure;
    // A file's parts are read on a thread of their own, one after the other (the stream is shared): a
    // slow disk never stalls the client's loop.
    std::unique_ptr<qv::WorkerPool> reader;
    std::shared_ptr<PartBuffers> buffers;

    /// The part's bytes: a view of a memory source, or a fresh buffer read from the file.
    UploadPart read(int part)
    {
        const std::int64_t at = part * kUploadPartSize;
        const auto length = static_cast<std::size_t>(std::min(kUploadPartSize, size - at));
        UploadPart out{file.file_id, part, file.parts, file.big, {}, {}};
        if (source.memory) {
            out.bytes = std::string_view(reinterpret_cast<const char*>(source.memory->data()) + at, length);
            out.owner = source.memory;
            return out;
        }
        auto bytes = buffers->take(length);
        stream.seekg(source.offset + at);
        stream.read(bytes->data(), static_cast<std::streamsize>(length));
        if (stream.gcount() != static_cast<std::streamsize>(length))
            throw ClientError::upload_data_loss("the file shrank while it was read");
        out.bytes = *bytes;
        out.owner = std::move(bytes);
        return out;
    }

    /// Tells the saved parts that follow the last one told, in order; one sender at a time does this.
    Task<void> report()
    {
        if (!options.progress || reporting)
            co_return;
        reporting = true;
        resumed.clear();
        try {
            while (reported < file.parts && saved[static_cast<std::size_t>(reported)]) {
                ++reported;
                co_await options.progress(std::min(size, reported * kUploadPartSize), size);
            }
        } catch (...) {
            reporting = false;
            resumed.set();
            throw;
        }
        reporting = false;
        resumed.set();
    }
};

/// One of the `parallel_parts` senders: takes the next part until none is left or the upload failed.
Task<void> send_parts(std::shared_ptr<Window> w)
{
    for (;;) {
        while (w->reporting && !w->failure)
            co_await w->resumed.wait();
        if (w->failure || w->next >= w->file.parts)
            co_return;
        try {
            if (w->options.cancel && w->options.cancel->load())
                throw boost::system::system_error(asio::error::operation_aborted);
            const int index = w->next++;
            UploadPart part;
            if (w->reader) {
                Window* const window = w.get(); // kept alive by `w` until the read has ended
                part = co_await w->reader->run_blocking<UploadPart>(
                    [window, index] { return window->read(index); });
            } else {
                part = w->read(index);
            }
            // A part that fails is sent again on its own: the rest of the file stays where it is.
            const SavePart& save = w->save;
            std::function<Task<void>()> send = [&save, &part] {
                return save(part);
            };
            co_await with_part_retries<void>(std::move(send));
            w->saved[static_cast<std::size_t>(index)] = true;
            co_await w->report();
        } catch (...) {
            if (!w->failure)
                w->failure = std::current_exception();
            co_return;
        }
    }
}

} // namespace

Task<void> upload_part_again(const UploadedFile& file, const UploadSource& source, int index, SavePart save)
{
    if (index < 0 || index >= file.parts)
        throw std::invalid_argument("no part " + std::to_string(index) + " in an upload of " +
                                    std::to_string(file.parts));
    const std::int64_t at = index * kUploadPartSize;
    const auto length = static_cast<std::size_t>(std::min(kUploadPartSize, file.size - at));
    UploadPart part{file.file_id, index, file.parts, file.big, {}, {}};
    if (source.memory) {
        part.bytes = std::string_view(reinterpret_cast<const char*>(source.memory->data()) + at, length);
        part.owner = source.memory;
    } else {
        // Read off the loop, as every part of a file is.
        qv::WorkerPool reader(1);
        std::function<std::shared_ptr<std::string>()> read = [&source, at, length] {
            auto out = std::make_shared<std::string>(length, '\0');
            std::ifstream in(source.path, std::ios::binary);
            in.seekg(source.offset + at);
            in.read(out->data(), static_cast<std::streamsize>(length));
            if (in.gcount() != static_cast<std::streamsize>(length))
                throw ClientError::upload_data_loss("the file shrank while it was read");
            return out;
        };
        auto bytes = co_await reader.run_blocking<std::shared_ptr<std::string>>(std::move(read));
        part.bytes = *bytes;
        part.owner = std::move(bytes);
    }
    std::function<Task<void>()> send = [&save, &part] {
        return save(part);
    };
    co_await with_part_retries<void>(std::move(send));
}

Task<UploadedFile>
upload_in_parts(std::int64_t file_id, UploadSource source, UploadOptions options, SavePart save)
{
    auto w = std::make_shared<Window>();
    if (source.memory) {
        w->size = static_cast<std::int64_t>(source.memory->size());
    } else {
        std::error_code ec;
        const auto total = static_cast<std::int64_t>(std::filesystem::file_size(source.path, ec));
        w->stream.open(source.path, std::ios::binary);
        if (ec || !w->stream)
            throw std::invalid_argument("cannot read " + source.path.string());
        const std::int64_t rest = std::max<std::int64_t>(0, total - source.offset);
        w->size = source.length < 0 ? rest : std::min(source.length, rest);
        w->reader = std::make_unique<qv::WorkerPool>(1);
        // A part is held while it is read, sent and answered: a few more than those in flight suffice.
        w->buffers = std::make_shared<PartBuffers>(static_cast<std::size_t>(std::max(1, options.parallel_parts)) + 2);
    }
    w->file.file_id = file_id;
    w->file.size = w->size;
    w->file.big = w->size > kBigUploadFrom;
    w->file.parts = static_cast<int>((w->size + kUploadPartSize - 1) / kUploadPartSize);
    w->file.file_name = !source.file_name.empty() ? source.file_name : source.path.filename().string();
    w->saved.assign(static_cast<std::size_t>(w->file.parts), false);
    w->source = std::move(source);
    w->options = std::move(options);
    w->save = std::move(save);
    const int width = std::clamp(w->options.parallel_parts, 1, std::max(1, w->file.parts));
    const auto executor = co_await asio::this_coro::executor;
    using SenderOp = decltype(asio::co_spawn(executor, send_parts(w), asio::deferred));
    std::vector<SenderOp> senders;
    for (int i = 0; i < width; ++i)
        senders.push_back(asio::co_spawn(executor, send_parts(w), asio::deferred));
    auto group = asio::experimental::make_parallel_group(std::move(senders));
    auto [order, failures] =
        co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    w->reader.reset(); // every read has ended: the senders are done
    for (const auto& failure : failures)
        if (failure && !w->failure)
            w->failure = failure;
    if (w->failure)
        std::rethrow_exception(w->failure);
    co_return w->file;
}

bool sends_as_photo(const SendFileOptions& options, std::string_view file_name, std::int64_t size)
{
    if (options.force_document || options.supports_streaming || size > kMaxPhotoBytes)
        return false;
    const auto ext = qv::text::to_lower_ascii(std::filesystem::path(file_name).extension().string());
    if (ext != ".jpg" && ext != ".jpeg" && ext != ".png")
        return false;
    return options.mime_type.empty() || options.mime_type == "image/jpeg" || options.mime_type == "image/png";
}

} // namespace mtproto
