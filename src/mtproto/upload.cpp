#include "mtproto/upload.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/async_primitives.h"
#include "base/worker_pool.h"
#include "mtproto/errors.h"

namespace mtproto {

namespace asio = boost::asio;

namespace {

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
        auto bytes = std::make_shared<std::string>(length, '\0');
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
            co_await w->save(std::move(part));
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

} // namespace mtproto
