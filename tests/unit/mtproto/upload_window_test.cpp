// The part window both backends upload through: parts in flight, progress order, pauses and failures,
// with a scripted part sender whose parts end when the test says so.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "base/async_primitives.h"
#include "base/atomic_file.h"
#include "mtproto/errors.h"
#include "mtproto/upload.h"
#include "support/temp_data_root.h"

namespace {

namespace asio = boost::asio;
constexpr std::int64_t kPart = mtproto::kUploadPartSize;

/// Parts that end only when released; what started, what was reported, and how the upload ended.
struct Script
{
    // Runs only inside settle, on the test's own thread, so the fields below need no lock.
    asio::io_context ioc;
    std::vector<int> started;
    // One gate for each part index, made by whichever of save and finish asks first. A part
    // released before it starts therefore finds its gate already set.
    std::map<int, std::shared_ptr<qv::AsyncEvent>> release;
    // Read with operator[], so a part that no test has marked counts as false and succeeds.
    std::map<int, bool> fails;
    std::vector<std::int64_t> progress;
    std::optional<mtproto::UploadedFile> uploaded;
    std::exception_ptr error;
    bool ended = false;

    void start(std::int64_t size, mtproto::UploadOptions options)
    {
        mtproto::UploadSource source;
        source.memory = std::make_shared<const mtproto::Bytes>(static_cast<std::size_t>(size), 7);
        source.file_name = "f.bin";
        // Taken before source is moved into the upload. Moving the shared_ptr leaves the buffer
        // where it is, so the address stays good for the check in save.
        const auto* memory = reinterpret_cast<const char*>(source.memory->data());
        // Stands in for the network: records the part, waits at its gate, then returns or throws.
        auto save = [this, memory](mtproto::UploadPart part) -> mtproto::Task<void> {
            // The last part carries what is left: with a total of 4 * kPart + 10, part 4 must hold
            // min(kPart, 10) = 10 bytes.
            EXPECT_EQ(static_cast<std::int64_t>(part.bytes.size()),
                      std::min(kPart, total - part.index * kPart));
            EXPECT_EQ(part.bytes.data(), memory + part.index * kPart); // the caller's bytes, not a copy
            started.push_back(part.index);
            // The coroutine keeps its own shared_ptr to the gate, so the event outlives the wait
            // whatever happens to the map.
            auto gate = release.try_emplace(part.index, std::make_shared<qv::AsyncEvent>()).first->second;
            co_await gate->wait();
            if (fails[part.index])
                throw mtproto::RpcError(400, "FILE_PART_INVALID", "upload.saveFilePart");
        };
        // Set before the upload is spawned, because save and the progress callback compare against
        // it.
        total = size;
        asio::co_spawn(ioc,
                       mtproto::upload_in_parts(42, std::move(source), std::move(options), std::move(save)),
                       [this](std::exception_ptr e, mtproto::UploadedFile file) {
                           // Called once the upload coroutine has finished, by return or by
                           // exception. On an exception the file is only a default value, so
                           // uploaded stays empty.
                           ended = true;
                           error = e;
                           if (!e)
                               uploaded = file;
                       });
        settle();
    }

    /// Ends part `index` and lets everything that follows run.
    void finish(int index)
    {
        auto gate = release.try_emplace(index, std::make_shared<qv::AsyncEvent>()).first->second;
        gate->set();
        settle();
    }

    void settle()
    {
        // A poll that runs out of work leaves the context stopped, and a stopped context runs
        // nothing until it is restarted.
        ioc.restart();
        // Runs what is ready and returns without blocking, so parts still waiting at their gates
        // cannot hang the test.
        ioc.poll();
    }

    std::int64_t total = 0;
};

// The callback keeps a reference to the Script, which must therefore outlive the upload it is
// given to.
mtproto::UploadOptions with_progress(Script& s, int parallel)
{
    mtproto::UploadOptions options;
    options.parallel_parts = parallel;
    options.progress = [&s](std::int64_t done, std::int64_t total) -> mtproto::Task<void> {
        EXPECT_EQ(total, s.total);
        s.progress.push_back(done);
        co_return;
    };
    return options;
}

TEST(UploadWindow, APartThatEndsStartsTheNextWhileSlowerOnesAreInFlightAndProgressKeepsPartOrder)
{
    Script s;
    s.start(4 * kPart + 10, with_progress(s, 2)); // five parts, two in flight
    EXPECT_EQ(s.started, (std::vector<int>{0, 1}));
    s.finish(1); // part 0 is slow: the window moves on without it
    EXPECT_EQ(s.started, (std::vector<int>{0, 1, 2}));
    // Part 1 is done but part 0 is not, and progress is reported in part order, so nothing can be
    // reported yet.
    EXPECT_TRUE(s.progress.empty());
    s.finish(2);
    EXPECT_EQ(s.started, (std::vector<int>{0, 1, 2, 3}));
    s.finish(0);
    // Part 0 was the one holding reports back: its end lets out those of parts 0, 1 and 2
    // together.
    EXPECT_EQ(s.progress, (std::vector<std::int64_t>{kPart, 2 * kPart, 3 * kPart}));
    EXPECT_EQ(s.started, (std::vector<int>{0, 1, 2, 3, 4}));
    // The last part ends before part 3, so the full total may be reported only after 4 * kPart.
    s.finish(4);
    s.finish(3);
    ASSERT_TRUE(s.ended);
    ASSERT_FALSE(s.error);
    EXPECT_EQ(s.progress,
              (std::vector<std::int64_t>{kPart, 2 * kPart, 3 * kPart, 4 * kPart, 4 * kPart + 10}));
    EXPECT_EQ(s.uploaded->parts, 5);
    EXPECT_EQ(s.uploaded->file_id, 42);
    EXPECT_FALSE(s.uploaded->big);
}

TEST(UploadWindow, AwaitingProgressPausesTheUpload)
{
    Script s;
    qv::AsyncEvent resume;
    mtproto::UploadOptions options;
    options.parallel_parts = 2;
    // Only the first report waits for resume; later ones return at once.
    options.progress = [&](std::int64_t done, std::int64_t) -> mtproto::Task<void> {
        s.progress.push_back(done);
        if (done == kPart)
            co_await resume.wait();
    };
    s.start(3 * kPart, std::move(options));
    s.finish(0); // its progress is held: nothing new starts, even when part 1 ends meanwhile
    s.finish(1);
    // Both slots are free by now, yet part 2 has not started: a pending progress call holds back
    // new parts as well as further reports.
    EXPECT_EQ(s.started, (std::vector<int>{0, 1}));
    EXPECT_EQ(s.progress, (std::vector<std::int64_t>{kPart}));
    resume.set();
    // No gate is released here, so the loop has to be polled directly rather than through finish.
    s.settle();
    EXPECT_EQ(s.started, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(s.progress, (std::vector<std::int64_t>{kPart, 2 * kPart}));
    s.finish(2);
    ASSERT_TRUE(s.ended);
    EXPECT_FALSE(s.error);
}

TEST(UploadWindow, AFailedPartOrACancelEndsTheUploadOnceThePartsInFlightEnd)
{
    {
        Script s;
        // Must be set before part 1 is released, since save looks at it just after the gate opens.
        s.fails[1] = true;
        s.start(20 * kPart, with_progress(s, 3));
        s.finish(1);
        EXPECT_EQ(s.started, (std::vector<int>{0, 1, 2})) << "no part starts after a failure";
        // Parts 0 and 2 are still at their gates, and the upload does not end while parts are in
        // flight.
        EXPECT_FALSE(s.ended);
        s.finish(0);
        s.finish(2);
        ASSERT_TRUE(s.ended);
        ASSERT_TRUE(s.error);
        EXPECT_THROW(std::rethrow_exception(s.error), mtproto::RpcError);
        // Part 2 succeeded as well, but it lies behind the failed part 1, so only part 0 can be
        // reported in order.
        EXPECT_EQ(s.progress, (std::vector<std::int64_t>{kPart}));
    }
    {
        Script s;
        mtproto::UploadOptions options = with_progress(s, 2);
        options.cancel = std::make_shared<std::atomic<bool>>(false);
        // A second holder of the flag, needed because options is moved into the upload on the next
        // line.
        const auto cancel = options.cancel;
        s.start(6 * kPart, std::move(options));
        // Parts 0 and 1 are already in flight when the flag goes up. Both end normally, and the
        // cancel shows in that part 2 does not start.
        cancel->store(true);
        s.finish(0);
        s.finish(1);
        EXPECT_EQ(s.started, (std::vector<int>{0, 1}));
        ASSERT_TRUE(s.ended);
        ASSERT_TRUE(s.error);
        try {
            std::rethrow_exception(s.error);
        } catch (const boost::system::system_error& e) {
            // A cancel reaches the caller as Asio's own aborted error, not as an RpcError.
            EXPECT_EQ(e.code(), asio::error::operation_aborted);
        }
    }
}

TEST(UploadWindow, AWindowOfAFileIsReadWholeAndInOrderAndSentFromTheLoop)
{
    qv::test::TempDataRoot root;
    const auto file = root / "source.bin";
    std::string bytes(static_cast<std::size_t>(4 * kPart), '\0');
    // Bytes run 0, 4, 8, 13 and so on, so a read that starts a few bytes off gives different
    // content.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 31 / 7);
    ASSERT_TRUE(qv::write_file_atomic(file, bytes));

    asio::io_context ioc;
    const auto loop = std::this_thread::get_id();
    // Ordered by part index, so joining the values rebuilds the file range whatever order the
    // sends came in.
    std::map<int, std::string> parts;
    std::vector<std::thread::id> resumed_on;
    auto save = [&](mtproto::UploadPart part) -> mtproto::Task<void> {
        resumed_on.push_back(std::this_thread::get_id());
        parts[part.index] = std::string(part.bytes);
        co_return;
    };
    mtproto::UploadSource source;
    source.path = file;
    // The range starts inside the file, not at a part boundary, and its length gives two full
    // parts and one of 5 bytes.
    source.offset = 1000;
    source.length = 2 * kPart + 5;
    mtproto::UploadOptions options;
    options.parallel_parts = 2;
    auto done = asio::co_spawn(ioc, mtproto::upload_in_parts(7, source, options, save), asio::use_future);
    // The file is read on other threads, so one poll could return before a read is done. The loop
    // runs in short slices until the future is ready, and get() then rethrows a failure if there
    // was one.
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        ioc.run_for(std::chrono::milliseconds(5));
    const mtproto::UploadedFile uploaded = done.get();
    EXPECT_EQ(uploaded.parts, 3);
    EXPECT_EQ(uploaded.size, 2 * kPart + 5);
    std::string joined;
    for (const auto& [index, part] : parts)
        joined += part;
    EXPECT_EQ(joined, bytes.substr(1000, static_cast<std::size_t>(2 * kPart + 5)));
    // The reads ran elsewhere, but every part went on from the client's loop.
    EXPECT_EQ(resumed_on, std::vector<std::thread::id>(3, loop));
}

} // namespace

// With no MIME type the file name decides, whatever its letter case; a MIME type that is not an
// image overrules the name.
TEST(SendsAsPhoto, OnlyAJpegOrPngOfAtMostTenMebibytesNotForcedToADocumentGoesAsAPhoto)
{
    struct Case
    {
        const char* name;
        bool force_document, supports_streaming;
        const char* mime_type;
        std::int64_t size;
        bool photo;
    };

    constexpr std::int64_t kLimit = mtproto::kMaxPhotoBytes;
    // The size limit is inclusive: kLimit passes and kLimit + 1 does not. Asking for streaming
    // rules out a photo even for a PNG, and a file named just "png" has no extension to go by.
    const Case cases[] = {
        {"poster.png", false, false, "", 5000, true},
        {"poster.JPG", false, false, "", kLimit, true},
        {"poster.jpeg", false, false, "image/jpeg", 5000, true},
        {"poster.jpg", false, false, "", kLimit + 1, false},
        {"poster.png", true, false, "", 5000, false},
        {"poster.png", false, true, "", 5000, false},
        {"poster.png", false, false, "application/octet-stream", 5000, false},
        {"anim.gif", false, false, "", 5000, false},
        {"poster.webp", false, false, "", 5000, false},
        {"png", false, false, "", 5000, false},
        {"film.mkv", false, false, "", 5000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mtproto::SendFileOptions options;
        options.force_document = c.force_document;
        options.supports_streaming = c.supports_streaming;
        options.mime_type = c.mime_type;
        EXPECT_EQ(mtproto::sends_as_photo(options, c.name, c.size), c.photo);
    }
}
