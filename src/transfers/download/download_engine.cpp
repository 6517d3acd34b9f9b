/*
 * Fetches the media of a message into a destination file: whole through memory when it is small or
 * has no document, otherwise in blocks drawn by one client or shared among several. IDs are turned
 * into numbers first, then the message is read again, and its document's size and DC decide the
 * route. Block routes put a BlockPlan on the frame, whose queue worker coroutines drain into a
 * chunk folder; the blocks are checked and merged after the workers have ended. A multi-part
 * message is resolved to its group, and each part goes back through the same entry function. The
 * blocking wrappers submit this work to a loop and wait.
 */
#include "transfers/download/download_engine.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <deque>
#include <exception>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "base/async_primitives.h"
#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/logging.h"
#include "base/loop.h"
#include "base/task_group.h"
#include "identities/channel_peer_candidates.h"
#include "mtproto/download.h"
#include "mtproto/errors.h"
#include "mtproto/flood_waits.h"
#include "storage/index/index_db.h"
#include "transfers/download/chunk_folder.h"
#include "transfers/download/download_errors.h"
#include "transfers/download/multipart_download.h"

namespace qv::transfers {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using mtproto::Task;

namespace {

auto logger()
{
    return log::get("download");
}

// Runs a job on the environment's runner and resumes the coroutine with its result. The jobs
// passed in here mostly capture locals of the awaiting frame by reference, so that frame has to
// stay alive until the job has ended.
template <class T> Task<T> blocking(const DownloadEnv& env, std::function<T()> job)
{
    co_return co_await run_blocking<T>(*env.runner, std::move(job));
}

/// A flood wait on a download's request is slept out on the download's clock, within the jobs' bound.
mtproto::FloodWaitPolicy flood_policy(const DownloadEnv& env)
{
    mtproto::FloodWaitPolicy policy;
    // The policy keeps a pointer, so the clock behind env has to outlive every policy made from
    // it.
    policy.clock = &env.time();
    return policy;
}

// Either ID is enough to mark a multi-part message. Callers test the text as it came in, before
// maybe_decrypt turns the IDs into numbers.
bool is_multipart(const std::string& channel_id, const std::string& message_id)
{
    return channel_id == storage::VIRTUAL_CHANNEL_ID || storage::is_virtual_message_id(message_id);
}

std::string peer_text(const storage::PeerRef& peer)
{
    if (const auto* text = std::get_if<std::string>(&peer))
        return *text;
    return std::to_string(std::get<std::int64_t>(peer));
}

// Needs a non-null error, since rethrowing a null exception_ptr is undefined; first_failure skips
// the nulls before it asks. An exception that is not a system_error counts as a real failure.
bool is_aborted(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

/// The file lives on a DC this client cannot open a media connection to: only a whole-file read is left.
class NoMediaRoute final : public std::runtime_error
{
public:
    // Thrown by BlockRoute's open and reroute. download_chunked answers it by reading the whole
    // file, while in a striped download it is one client's failure and the other clients carry on.
    NoMediaRoute(int dc, const std::string& why)
        : std::runtime_error("File su DC " + std::to_string(dc) + ": " + why)
        , m_dc(dc)
    {}

    [[nodiscard]] int dc() const { return m_dc; }

private:
    int m_dc;
};

/// The part routing of one client for one file, following FILE_MIGRATE to the file's DC through a media
/// connection, so the blocks on disk stay usable when the client's home is elsewhere.
class BlockRoute final
{
public:
    BlockRoute(mtproto::Client& client, const mtproto::Media& media, int dc_id)
        : m_route(client, mtproto::location_of(media), dc_id)
        , m_dc(dc_id)
    {}

    /// Once, whoever of the client's workers asks first.
    Task<void> open()
    {
        // The lock is held across the whole opening, so workers arriving meanwhile wait here and
        // then find m_opened set instead of opening a second time.
        auto turn = co_await m_turn.lock();
        if (m_opened)
            co_return;
        std::exception_ptr failure;
        try {
            co_await m_route.open();
        } catch (...) {
            failure = std::current_exception();
        }
        // m_opened is still false at this point, so the next worker in line for the lock tries the
        // opening again.
        if (failure)
            throw NoMediaRoute(m_dc, error_message(failure));
        m_opened = true;
    }

    // Asks at most twice. If the first request fails with FILE_MIGRATE naming DC 4, the route
    // moves to DC 4 and the same offset and limit are asked again; a second FILE_MIGRATE goes to
    // the caller, so two DCs pointing at each other cannot keep a worker looping.
    Task<mtproto::Bytes> part(std::int64_t offset, std::int32_t limit)
    {
        for (int attempt = 0;; ++attempt) {
            int dc = 0;
            try {
                mtproto::SharedBytes got = co_await m_route.part(offset, limit);
                co_return std::move(got).into_vector();
            } catch (const mtproto::RpcError& e) {
                if (e.name() != "FILE_MIGRATE" || !e.dc() || attempt > 0)
                    throw;
                // The DC is carried out of the handler because co_await is not allowed inside a
                // catch block.
                dc = *e.dc();
            }
            co_await reroute(dc);
        }
    }

private:
    Task<void> reroute(int dc)
    {
        auto turn = co_await m_turn.lock();
        // Both tests are needed. m_dc starts as the document's DC, so when the first FILE_MIGRATE
        // names that same DC, comparing numbers alone would skip a move that has not been made
        // yet.
        if (m_rerouted && m_dc == dc)
            co_return; // another worker got there first
        std::exception_ptr failure;
        try {
            co_await m_route.reroute(dc);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure)
            throw NoMediaRoute(dc, error_message(failure));
        // Recorded after the move has succeeded, so after a failure the next worker with the same
        // answer tries again.
        m_dc = dc;
        m_rerouted = true;
    }

    mtproto::PartRoute m_route;
    // The DC the route points at: the document's own at first, then the target of the last
    // successful reroute.
    int m_dc;
    bool m_opened = false;
    bool m_rerouted = false;
    // Serialises open and reroute. Part requests do not take it, so the blocks of several workers
    // can be on the wire together.
    AsyncMutex m_turn;
};

/// Blocks each client of a striped download has on the wire: two, so one block's round trip overlaps the
/// other's transfer and a client is bound by its bandwidth rather than by its latency.
constexpr std::size_t kStripeDepth = 2;

/// The blocks of one chunked download, shared by its workers (all on the one loop, so no lock).
struct BlockPlan
{
    // env and progress are references: whoever builds the plan must keep both alive until the
    // workers have ended.
    const DownloadEnv& env;
    fs::path folder;
    std::int64_t size = 0;
    std::int64_t block_size = 0;
    // Blocks nobody holds at the moment. A block being fetched is not in here, so an empty queue
    // does not mean that the download is complete.
    std::deque<Block> queue;
    // Bytes accounted for, with the blocks found on disk from an earlier run included.
    std::int64_t counter = 0;
    const DownloadProgress& progress;
    // Taken before the message is looked up, so the elapsed time given to the callback includes
    // that lookup.
    std::chrono::steady_clock::time_point start;

    [[nodiscard]] double elapsed() const
    {
        return std::chrono::duration<double>(env.time().steady_now() - start).count();
    }

    void report(std::int64_t current) const
    {
        // The callback is optional. An exception it throws passes through to whoever reported,
        // which for a worker means that the worker ends with that error.
        if (progress)
            progress(std::min(current, size), size, elapsed());
    }

    void add(std::int64_t bytes)
    {
        counter += bytes;
        report(counter);
    }
};

/// Fetches one block unless a whole one is on disk already; false ends the worker (one-client mode: an
/// empty answer drops the queue, so the check names the block). A flood wait within the bound is slept
/// out: the one client asks again, a striping client first gives the block back to the others.
Task<bool> fetch_block(BlockPlan& plan, BlockRoute& route, Block block, bool requeue)
{
    // The bytes this block must hold, cut at the end of the file. With a size of 2,500,000 and a
    // block at offset 2,097,152, 402,848 bytes are left, whatever larger limit the block carries.
    const auto expected = std::min(block.limit, std::max<std::int64_t>(0, plan.size - block.offset));
    if (expected <= 0)
        co_return true;
    const auto file = block_file(plan.folder, block.index);
    const auto present = co_await blocking<std::int64_t>(plan.env, [&file] { return present_size(file); });
    // Size is the sole test for reuse. It is enough because prepare_resume_folder has already
    // bound the folder to this document and block size. The bytes still count towards progress, so
    // a resumed download does not start its display from zero.
    if (present == expected) {
        plan.add(expected);
        co_return true;
    }
    // A file of any other size is dropped and the block fetched from its beginning; blocks are not
    // resumed in the middle.
    if (present > 0)
        co_await blocking<void>(plan.env, [&file] { remove_quietly(file); });
    const auto floods = flood_policy(plan.env);
    // Goes round again in one case: a flood wait slept out in one-client mode. Every other path
    // returns or throws.
    for (;;) {
        std::exception_ptr failure;
        mtproto::Bytes data;
        try {
            // Always the whole block size: aligned, so no request crosses a 1 MiB boundary.
            data = co_await route.part(block.offset, static_cast<std::int32_t>(plan.block_size));
            // When striping, an empty answer is an error, so the block goes back to the queue and
            // this client is set aside. In one-client mode it falls through to the code below the
            // handler.
            if (data.empty() && requeue)
                throw_integrity("chunk vuoto: offset=" + std::to_string(block.offset) +
                                " attesi=" + std::to_string(expected));
            // The request asks for a full block even at the end of the file, so an answer longer
            // than the remaining bytes is cut to them before it is measured and written.
            if (static_cast<std::int64_t>(data.size()) > expected)
                data.resize(static_cast<std::size_t>(expected));
            // A short answer is not written: a block file has to have its exact size to be reused
            // or merged.
            if (!data.empty() && static_cast<std::int64_t>(data.size()) < expected)
                throw_integrity("chunk incompleto: offset=" + std::to_string(block.offset) + " attesi=" +
                                std::to_string(expected) + " ricevuti=" + std::to_string(data.size()));
            if (!data.empty())
                co_await blocking<void>(plan.env,
                                        [&file, &data] { write_block(file, data.data(), data.size()); });
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // Given back before the rethrow or the sleep below, so the block is not lost when this
            // worker ends. It goes to the front, which makes it the next one taken.
            if (requeue)
                plan.queue.push_front(block);
            // Gives no wait when the error is something other than a flood wait, or when the wait
            // is beyond the policy's bound; the error then ends the worker.
            const auto wait = mtproto::flood_wait_to_sleep(failure, floods);
            if (!wait)
                std::rethrow_exception(failure);
            co_await mtproto::sleep_out_flood(floods, *wait);
            if (requeue)
                co_return true; // the block went back to whichever client is free first
            // In one-client mode the block was not put back, so this worker still owns it and has
            // to ask for it again.
            continue;
        }
        if (data.empty()) {
            // Emptying the queue lets the other workers finish the block they hold and then stop
            // without an error. check_blocks afterwards finds the missing file and raises the
            // integrity error with its number.
            plan.queue.clear();
            co_return false;
        }
        // Counted after the file is on disk, so progress does not run ahead of what a resumed
        // download would find.
        plan.add(static_cast<std::int64_t>(data.size()));
        co_return true;
    }
}

/// Takes blocks until the queue is empty. In requeue mode (striping) a failed block goes back for another
/// client.
Task<void> block_worker(BlockPlan& plan, BlockRoute& route, bool requeue)
{
    bool more = true;
    while (more && !plan.queue.empty()) {
        // There is no suspension point between the empty test and the pop, so on the one loop two
        // workers cannot take the same block. The block is copied because the queue changes while
        // the fetch is waiting.
        const Block block = plan.queue.front();
        plan.queue.pop_front();
        more = co_await fetch_block(plan, route, block, requeue);
    }
}

/// Runs the workers to their end and gives each one's error (null when it ended well). With `stop_on_error`
/// the first failure cancels the others. A cancellation of the caller cancels them all, waits for them and
/// is raised.
Task<std::vector<std::exception_ptr>> run_workers(std::vector<std::function<Task<void>()>> workers,
                                                  bool stop_on_error)
{
    struct Progress
    {
        std::size_t running = 0;
        bool failed = false;
        AsyncEvent settled; // every worker ended, or (stop_on_error) one failed
    };

    // The tasks hold references to `errors` and `state` in this frame, so every way out after the
    // first spawn has to pass through the join below.
    TaskGroup group(co_await asio::this_coro::executor, "download blocks");
    // Sized once, up front: each task keeps a reference to its own slot, and growing the vector
    // would leave those references dangling.
    std::vector<std::exception_ptr> errors(workers.size());
    Progress state;
    state.running = workers.size();
    // Without workers nobody would set the event and the wait below would not end.
    if (workers.empty())
        state.settled.set();
    for (std::size_t i = 0; i < workers.size(); ++i) {
        // The lambda captures nothing and takes what it needs as parameters. Parameters live in
        // the coroutine's frame, whereas captures would be gone with the temporary closure while
        // the task still runs.
        group.spawn([](std::function<Task<void>()> work, std::exception_ptr& slot, Progress& p, bool stop)
                        -> Task<void> {
            try {
                co_await work();
            } catch (...) {
                slot = std::current_exception();
            }
            --p.running;
            // Without `stop` an error stays in its slot and does not settle the set early, so the
            // other workers run on to their own end.
            p.failed = p.failed || (slot && stop);
            if (p.failed || p.running == 0)
                p.settled.set();
        }(std::move(workers[i]), errors[i], state, stop_on_error));
    }
    std::exception_ptr outer;
    try {
        co_await state.settled.wait();
    } catch (...) {
        outer = std::current_exception();
    }
    // The others are cancelled from here, never from inside a worker's own frame; terminally, since the
    // client layer's request races pass only terminal cancellation on to the requests themselves.
    if (outer || state.failed)
        group.cancel_all(asio::cancellation_type::terminal);
    // After a cancellation this coroutine's next co_await would throw straight away. Resetting the
    // state lets the join really wait for the workers, which still use this frame.
    if (outer)
        co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    // Also needed after a plain success: `settled` is set from inside the last task, before that
    // task has finished.
    co_await group.join();
    if (outer)
        std::rethrow_exception(outer);
    co_return errors;
}

/// The first real failure of a worker set; cancellations that the failure caused come after it.
std::exception_ptr first_failure(const std::vector<std::exception_ptr>& errors)
{
    // Kept as the answer when there is nothing else. For {aborted, integrity, null} the result is
    // the integrity error, for {aborted, null} the aborted one, and for nulls alone it is null.
    // First means by position in the list, not by time.
    std::exception_ptr aborted;
    for (const auto& error : errors) {
        if (!error)
            continue;
        if (!is_aborted(error))
            return error;
        aborted = aborted ? aborted : error;
    }
    return aborted;
}

/// Every block on disk at its size, or the integrity error naming the first one that is not.
void check_blocks(const fs::path& folder, const std::vector<Block>& blocks, const std::string& what)
{
    // Reads the disk rather than the plan's counter, so it also catches blocks dropped when the
    // queue was cleared. A missing file shows as 0 present bytes. It blocks, so it runs inside a
    // runner job.
    for (const auto& block : blocks) {
        const auto present = present_size(block_file(folder, block.index));
        if (present != block.limit)
            throw_integrity(what + ": blocco=" + std::to_string(block.index) + " attesi=" +
                            std::to_string(block.limit) + " presenti=" + std::to_string(present));
    }
}

void finish_merge(const fs::path& folder, const std::vector<Block>& blocks, const fs::path& destination)
{
    std::vector<fs::path> inputs;
    inputs.reserve(blocks.size());
    // The order of the blocks is the order of the bytes in the result, so `blocks` must be the
    // ascending list from build_blocks, not the order in which they arrived.
    for (const auto& block : blocks)
        inputs.push_back(block_file(folder, block.index));
    merge_parts(inputs, destination);
    // Reached when the merge has not thrown. After a failed merge the folder and its blocks stay
    // for the next attempt.
    remove_quietly(folder);
}

/// The document (or photo) fetched whole into memory and put in place with one rename.
Task<std::string> download_whole(const DownloadEnv& env,
                                 mtproto::Client& client,
                                 const mtproto::Message& message,
                                 const fs::path& destination,
                                 const DownloadProgress& progress,
                                 std::chrono::steady_clock::time_point start)
{
    // Holds the complete file, so memory use grows with its size; nothing touches the destination
    // until the last byte is here.
    mtproto::Bytes bytes;
    mtproto::Progress relay;
    // The closure captures by reference and is itself a coroutine, so it has to outlive each call.
    // Keeping it in `relay`, in this frame, ensures that. Without a callback `relay` stays empty.
    if (progress)
        relay = [&progress, &env, start](std::int64_t done, std::int64_t total) -> Task<void> {
            progress(done, total, std::chrono::duration<double>(env.time().steady_now() - start).count());
            co_return;
        };
    co_await mtproto::download_media_into(client, message.media, &bytes, relay);
    co_await blocking<void>(env, [&] {
        write_destination(destination,
                          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    });
    co_return destination.string();
}

// Built once a document is known to exist, so the block routes can use its size and DC without
// testing an optional.
struct Resolved
{
    mtproto::Message message;
    mtproto::Document document;
};

// Channel and message go in as decrypted numbers, so an encrypted ID and its plain form give the
// same manifest and share a resume folder. A document ID of 0 is written as empty text. Changing
// the block size changes the manifest and so discards the blocks of earlier runs.
nlohmann::json
manifest_for(const DownloadEnv& env, std::int64_t channel, std::int64_t message, const mtproto::Document& doc)
{
    return resume_manifest(std::to_string(channel),
                           std::to_string(message),
                           doc.dc_id,
                           doc.size,
                           doc.id ? std::to_string(doc.id) : std::string(),
                           env.tunables.block_size);
}

Task<void> make_parent(const DownloadEnv& env, const fs::path& destination)
{
    co_await blocking<void>(env, [&destination] {
        // A bare file name has an empty parent path, which means the current directory: there is
        // nothing to create.
        if (const auto parent = destination.parent_path(); !parent.empty())
            if (const auto made = make_directories(parent); made)
                throw DownloadError(ErrorCode::io,
                                    "cartella non creata " + parent.string() + ": " + made.message());
    });
}

Task<std::string> download_chunked(const DownloadEnv& env,
                                   mtproto::Client& client,
                                   std::int64_t channel,
                                   std::int64_t message_id,
                                   const Resolved& resolved,
                                   const fs::path& destination,
                                   const DownloadProgress& progress,
                                   std::chrono::steady_clock::time_point start)
{
    const auto& doc = resolved.document;
    const auto folder = chunk_folder_for(destination);
    const auto manifest = manifest_for(env, channel, message_id, doc);
    // Must come before any worker starts, because fetch_block accepts a file of the right size
    // without looking at its content.
    co_await blocking<void>(env, [&] {
        prepare_resume_folder(folder, manifest);
        hide_windows(folder);
    });
    logger()->info("Download in blocchi da {} KB, concurrency={}, declared_size={} → tmp_folder={}",
                   env.tunables.block_size / 1024,
                   env.tunables.max_concurrency,
                   doc.size,
                   folder.string());
    // Kept apart from the plan's queue, which the workers drain; the check and the merge need the
    // full list afterwards.
    const auto blocks = build_blocks(doc.size, env.tunables.block_size);
    BlockPlan plan{
        env, folder, doc.size, env.tunables.block_size, {blocks.begin(), blocks.end()}, 0, progress, start};
    plan.report(0);
    BlockRoute route(client, resolved.message.media, doc.dc_id);
    std::exception_ptr failure;
    try {
        // Opened before the workers exist, so an unreachable DC leads to the fallback without a
        // single block being asked for.
        co_await route.open();
        std::vector<std::function<Task<void>()>> workers;
        for (int i = 0; i < env.tunables.max_concurrency; ++i)
            workers.emplace_back([&plan, &route] { return block_worker(plan, route, false); });
        // With one client there is nobody to take over a failed block, so the first failure stops
        // the set. Blocks already written stay on disk for a resume.
        failure = first_failure(co_await run_workers(std::move(workers), true));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            // Rethrown to sort it by type: NoMediaRoute is caught and leads to the fallback, any
            // other error leaves the function with the chunk folder in place.
            std::rethrow_exception(failure);
        } catch (const NoMediaRoute& e) {
            // A client that cannot reach the file's DC: the whole file through its own routing.
            logger()->warn("File su DC {}: faccio fallback a download_media", e.dc());
        }
        auto done = co_await download_whole(env, client, resolved.message, destination, progress, start);
        // Removed once the file is in place; if the whole read throws, the blocks remain.
        co_await blocking<void>(env, [&folder] { remove_quietly(folder); });
        co_return done;
    }
    co_await blocking<void>(env, [&] {
        // The check has to come before the merge: workers can end without an error while blocks
        // are missing, after an empty answer.
        check_blocks(folder, blocks, "download incompleto");
        finish_merge(folder, blocks, destination);
    });
    plan.report(doc.size);
    logger()->info("Download chunked completato: {} byte totali", plan.counter);
    co_return destination.string();
}

Task<std::string> download_concurrent(const DownloadEnv& env,
                                      std::shared_ptr<mtproto::Client> client,
                                      std::string channel_id,
                                      std::string message_id,
                                      fs::path destination,
                                      DownloadProgress progress);

Task<std::string> download_multipart(const DownloadEnv& env,
                                     const std::string& message_id,
                                     const fs::path& destination,
                                     const DownloadProgress& progress,
                                     PartDownloader part_downloader)
{
    // The token inside the virtual message ID leads to the group of parts. Who fetches them is
    // left to part_downloader, which is how the one-client and multi-client routes share this
    // function.
    const auto token = storage::virtual_token_from_message_id(message_id);
    auto group = co_await fetch_download_group(env, token);
    co_return co_await download_multipart_group(
        env, std::move(group), token, destination, progress, std::move(part_downloader));
}

Task<std::string> download_concurrent(const DownloadEnv& env,
                                      std::shared_ptr<mtproto::Client> client,
                                      std::string channel_id,
                                      std::string message_id,
                                      fs::path destination,
                                      DownloadProgress progress)
{
    if (is_multipart(channel_id, message_id)) {
        // Each part runs through the whole decision again with its own IDs and destination, so a
        // small part is read whole and a large one in blocks. The closure holds the client and
        // must live as long as the part it is fetching.
        PartDownloader parts = [&env, client](const storage::MultipartPart& part,
                                              fs::path file,
                                              DownloadProgress part_progress) -> Task<void> {
            co_await download_concurrent(
                env, client, part.channel_id, part.message_id, std::move(file), std::move(part_progress));
        };
        co_return co_await download_multipart(env, message_id, destination, progress, std::move(parts));
    }
    const auto start = env.time().steady_now();
    const auto channel = maybe_decrypt(env, channel_id);
    const auto message = maybe_decrypt(env, message_id);
    auto found =
        co_await resolve_download_document(env, *client, std::to_string(channel), std::to_string(message));
    co_await make_parent(env, destination);
    // Without a document there is no size to cut into blocks. The threshold is inclusive: a file
    // of exactly SMALL_THRESHOLD bytes is read whole.
    if (!found.second || found.second->size <= SMALL_THRESHOLD) {
        auto whole = co_await download_whole(env, *client, found.first, destination, progress, start);
        co_return whole;
    }
    const Resolved resolved{std::move(found.first), *found.second};
    auto done =
        co_await download_chunked(env, *client, channel, message, resolved, destination, progress, start);
    co_return done;
}

struct StripeClient
{
    LabelledClient client;
    Resolved resolved;
    // Null until the clients with a different file size have been dropped. The route sits on the
    // heap, so its address does not change when the vector moves its elements.
    std::unique_ptr<BlockRoute> route;
};

// Each of a client's workers opens the route, in every pass; after the first success the call
// returns at once. A failed opening ends the worker before it has taken a block, so nothing has to
// be given back.
Task<void> stripe_worker(BlockPlan& plan, StripeClient& stripe)
{
    co_await stripe.route->open();
    co_await block_worker(plan, *stripe.route, true);
}

void tell_failure(const ClientFailureCallback& callback,
                  const LabelledClient& client,
                  std::exception_ptr error)
{
    if (!callback)
        return;
    // A std::exception from the callback is logged and dropped, so a faulty listener does not end
    // a download that other clients can still finish.
    try {
        callback(client.client, client.label, error);
    } catch (const std::exception& e) {
        logger()->debug("client_failure_callback fallita: {}", e.what());
    }
}

/// The clients that ended a pass without error; the others are excluded and reported.
std::vector<StripeClient*> settle_pass(const std::vector<StripeClient*>& healthy,
                                       const std::vector<std::exception_ptr>& errors,
                                       std::vector<std::string>& excluded,
                                       const ClientFailureCallback& client_failure)
{
    // errors[i] belongs to healthy[i], so both lists must have the same length and order.
    std::vector<StripeClient*> next;
    for (std::size_t i = 0; i < healthy.size(); ++i) {
        if (!errors[i]) {
            next.push_back(healthy[i]);
            continue;
        }
        const auto text = error_message(errors[i]);
        excluded.push_back(healthy[i]->client.label + ": " + text);
        logger()->warn("Client mult download {} escluso: {}", healthy[i]->client.label, text);
        tell_failure(client_failure, healthy[i]->client, errors[i]);
    }
    return next;
}

Task<std::string> download_striped(const DownloadEnv& env,
                                   std::vector<LabelledClient> usable,
                                   std::int64_t channel,
                                   std::int64_t message_id,
                                   fs::path destination,
                                   DownloadProgress progress,
                                   ClientFailureCallback client_failure)
{
    const auto start = env.time().steady_now();
    std::vector<StripeClient> resolved;
    // The clients are asked one after another, each for its own view of the message. One that
    // finds media without a document is passed over and not reported as a failure.
    for (auto& entry : usable) {
        std::exception_ptr failure;
        try {
            auto found = co_await resolve_download_document(
                env, *entry.client, std::to_string(channel), std::to_string(message_id));
            if (found.second) {
                // The entry is copied, not moved, because `usable` is needed again below when no
                // client resolves the document.
                StripeClient stripe{entry, Resolved{std::move(found.first), *found.second}, nullptr};
                resolved.push_back(std::move(stripe));
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            logger()->info("Client {} non utilizzabile per download multiclient: {}",
                           entry.label,
                           error_message(failure));
            tell_failure(client_failure, entry, failure);
        }
    }
    // With a single resolved client striping has nothing to share. With none, the first usable
    // client goes through the one-client route, which either handles media without a document or
    // raises that client's own error to the caller.
    if (resolved.size() <= 1) {
        auto only = resolved.empty() ? usable.front().client : resolved.front().client.client;
        co_return co_await download_concurrent(env,
                                               std::move(only),
                                               std::to_string(channel),
                                               std::to_string(message_id),
                                               std::move(destination),
                                               std::move(progress));
    }
    // A copy, since erase_if moves the vector's elements about while the predicate is still
    // comparing against it.
    const auto reference = resolved.front().resolved.document;
    // Blocks from different clients end up in one file, so they must agree on its size. The first
    // client matches itself, so at least one remains.
    std::erase_if(resolved,
                  [&](const StripeClient& c) { return c.resolved.document.size != reference.size; });
    co_await make_parent(env, destination);
    if (reference.size <= SMALL_THRESHOLD)
        co_return co_await download_whole(env,
                                          *resolved.front().client.client,
                                          resolved.front().resolved.message,
                                          destination,
                                          progress,
                                          start);

    const auto folder = chunk_folder_for(destination);
    const auto manifest = manifest_for(env, channel, message_id, reference);
    co_await blocking<void>(env, [&] {
        prepare_resume_folder(folder, manifest);
        hide_windows(folder);
    });
    const auto blocks = build_blocks(reference.size, env.tunables.block_size);
    BlockPlan plan{env,
                   folder,
                   reference.size,
                   env.tunables.block_size,
                   {blocks.begin(), blocks.end()},
                   0,
                   progress,
                   start};
    plan.report(0);
    for (auto& c : resolved)
        c.route = std::make_unique<BlockRoute>(
            *c.client.client, c.resolved.message.media, c.resolved.document.dc_id);

    // Holds pointers into `resolved`, which must not grow, shrink or be reordered from here on.
    std::vector<StripeClient*> healthy;
    for (auto& c : resolved)
        healthy.push_back(&c);
    std::vector<std::string> excluded; // "<label>: <error>", oldest first
    // One pass may not be enough: a client can fail and give its block back after the others found
    // the queue empty and ended. A worker that ends without an error leaves an empty queue behind,
    // so blocks left after a pass mean that some client failed and is excluded. Each further pass
    // therefore has fewer clients, and the loop ends.
    while (!plan.queue.empty() && !healthy.empty()) {
        std::vector<std::function<Task<void>()>> workers;
        for (auto* c : healthy)
            for (std::size_t d = 0; d < kStripeDepth; ++d)
                workers.emplace_back([&plan, c] { return stripe_worker(plan, *c); });
        // One client's failure does not cancel the rest; they go on with the queue, including the
        // block it gave back.
        const auto worker_errors = co_await run_workers(std::move(workers), false);
        std::vector<std::exception_ptr> errors;
        for (std::size_t i = 0; i < healthy.size(); ++i) {
            // The workers were added client by client, so client i owns kStripeDepth slots in a
            // row: with a depth of 2, client 1 has slots 2 and 3. An error in either one counts
            // against the client.
            const auto begin = worker_errors.begin() + static_cast<std::ptrdiff_t>(i * kStripeDepth);
            errors.push_back(first_failure({begin, begin + static_cast<std::ptrdiff_t>(kStripeDepth)}));
            // A stop by the user is not the client's fault. It ends the download before
            // settle_pass runs, so no client of this pass is excluded or reported for it.
            if (errors.back() && is_user_stop(errors.back()))
                std::rethrow_exception(errors.back());
        }
        healthy = settle_pass(healthy, errors, excluded, client_failure);
    }
    // The loop has ended with blocks left over, so no healthy client remains.
    if (!plan.queue.empty()) {
        std::string text = "tutti i client del download multiplo sono falliti: ";
        // Keeps the message to the last four exclusions: with six in the list it starts at index
        // 2.
        const auto first = excluded.size() > 4 ? excluded.size() - 4 : 0;
        for (std::size_t i = first; i < excluded.size(); ++i)
            text += (i > first ? "; " : "") + excluded[i];
        throw DownloadError(ErrorCode::unknown, text);
    }
    co_await blocking<void>(env, [&] {
        check_blocks(folder, blocks, "download multiclient incompleto");
        finish_merge(folder, blocks, destination);
    });
    plan.report(reference.size);
    std::string labels;
    // Lists the clients that took part in the striping, including those excluded along the way.
    for (const auto& c : resolved)
        labels += (labels.empty() ? "" : ",") + c.client.label;
    logger()->info("Download multiclient completato: clients={} bytes={} file={}",
                   labels,
                   plan.counter,
                   destination.string());
    co_return destination.string();
}

} // namespace

// Falls back to the system clock when the environment carries none; timings and flood waits both
// go through here, so a supplied clock governs them together.
Clock& DownloadEnv::time() const
{
    return clock ? *clock : system_clock();
}

fs::path DownloadEnv::index_path() const
{
    return index_db ? *index_db : storage::index::get_db_name();
}

std::int64_t maybe_decrypt(const DownloadEnv& env, const std::string& value)
{
    // Tried first, so a plain number is accepted whether or not encryption is on, and callers may
    // pass an ID that is already decrypted. Text that is not a number is taken as encrypted.
    if (const auto number = parse_int_text(value))
        return *number;
    if (!env.keys.on())
        throw DownloadError(ErrorCode::invalid_argument, "ID criptato ma crittografia disabilitata");
    const auto plain = env.keys.cipher->decrypt(value);
    // A cipher failure has its own code, crypto; missing keys and decrypted text that is not a
    // number both give invalid_argument.
    if (!plain.ok())
        throw DownloadError(ErrorCode::crypto, plain.error().message);
    const auto number = parse_int_text(*plain);
    if (!number)
        throw DownloadError(ErrorCode::invalid_argument, "ID decifrato non numerico");
    return *number;
}

Task<std::pair<mtproto::Message, std::optional<mtproto::Document>>> resolve_download_document(
    const DownloadEnv& env, mtproto::Client& client, std::string channel_id, std::string message_id)
{
    const auto id = static_cast<mtproto::MessageId>(maybe_decrypt(env, message_id));
    const auto candidates = co_await identities::mtproto_entity_candidates_for_client(
        &client, channel_id, message_id, env.index_path(), *env.runner);
    std::exception_ptr last;
    bool answered = false; // some peer form was read: the message is missing, whatever the others said
    std::optional<mtproto::Message> found;
    // The channel may be reachable under several peer forms. They are tried in order until one
    // yields the message; an error or an empty answer moves on to the next.
    for (const auto& candidate : candidates) {
        try {
            const auto peer = identities::to_client_peer(candidate);
            auto read = mtproto::with_flood_waits<std::vector<std::optional<mtproto::Message>>>(
                [&client, &peer, id]() {
                    return client.get_messages(peer, std::vector<mtproto::MessageId>{id});
                },
                flood_policy(env));
            auto got = co_await std::move(read);
            answered = true;
            // An empty list and an empty first slot both mean that the message was not found under
            // this peer.
            if (!got.empty() && got.front()) {
                found = std::move(*got.front());
                break;
            }
        } catch (const std::exception& e) {
            last = std::current_exception();
            const auto shown = peer_text(candidate);
            logger()->debug(
                "Tentativo download get_messages fallito: stored_channel={} entity={} message={} error={}",
                channel_id,
                shown,
                message_id,
                e.what());
        }
    }
    // The last error is raised when no candidate gave an answer. If the first throws and the
    // second answers with an empty slot, the result is not_found below. An empty candidate list
    // ends there too.
    if (!found && last && !answered)
        std::rethrow_exception(last);
    if (!found || std::holds_alternative<std::monostate>(found->media))
        throw DownloadError(ErrorCode::not_found, "Messaggio o media non trovato (ID=" + message_id + ")");
    std::optional<mtproto::Document> doc;
    // Copied before `found` is moved into the result. For media such as a photo it stays empty,
    // which sends callers to the whole-file read.
    if (const auto* d = found->document())
        doc = *d;
    co_return std::pair{std::move(*found), std::move(doc)};
}

Task<std::string> download_file_async(const DownloadEnv& env,
                                      std::shared_ptr<mtproto::Client> client,
                                      std::string channel_id,
                                      std::string message_id,
                                      fs::path destination,
                                      DownloadProgress progress)
{
    co_return co_await download_concurrent(env,
                                           std::move(client),
                                           std::move(channel_id),
                                           std::move(message_id),
                                           std::move(destination),
                                           progress);
}

Result<std::string> download_file(const DownloadEnv& env,
                                  std::shared_ptr<mtproto::Client> client,
                                  std::string channel_id,
                                  std::string message_id,
                                  fs::path destination,
                                  Loop& loop,
                                  DownloadProgress progress)
{
    // Waiting here on the loop's own thread would block the thread that has to run the download,
    // and neither would end.
    if (loop.in_loop_thread())
        return Error(ErrorCode::invalid_argument, "download_file non può attendere sul proprio event loop");
    // No bound: a large file takes as long as it takes; the caller stops it through its progress callback.
    constexpr auto kUnbounded = std::chrono::hours(24 * 365 * 10);
    // Turns exceptions into an error Result inside the coroutine, so a failed download reaches the
    // waiting thread as a value. The arguments are parameters, not captures, so they live in the
    // coroutine's frame; env is a reference and has to last until the download has ended.
    auto wrapped = [](const DownloadEnv& e,
                      std::shared_ptr<mtproto::Client> c,
                      std::string ch,
                      std::string msg,
                      fs::path dest,
                      DownloadProgress p) -> Task<Result<std::string>> {
        std::exception_ptr failure;
        try {
            co_return co_await download_concurrent(e, std::move(c), ch, msg, std::move(dest), std::move(p));
        } catch (...) {
            failure = std::current_exception();
        }
        co_return to_download_error(failure);
    };
    // The bound comes to 87,600 hours, or 315,360,000,000 milliseconds, which needs a 64-bit
    // count.
    auto result = loop.submit(wrapped(env,
                                      std::move(client),
                                      std::move(channel_id),
                                      std::move(message_id),
                                      std::move(destination),
                                      std::move(progress)),
                              std::chrono::duration_cast<std::chrono::milliseconds>(kUnbounded));
    // There are two layers of result: this one tells whether the loop ran the task to its end, the
    // inner one returned below whether the download succeeded.
    if (!result.ok())
        return result.error();
    return std::move(result).value();
}

std::optional<fs::path> download_file_to_temp(const DownloadEnv& env,
                                              std::shared_ptr<mtproto::Client> client,
                                              Loop& loop,
                                              const std::string& channel_id,
                                              const std::string& message_id,
                                              const std::string& file_name,
                                              const fs::path& tmp_dir)
{
    if (const auto made = make_directories(tmp_dir, kPrivateDirMode); made) {
        logger()->warn("Cartella temporanea non creata {}: {}", tmp_dir.string(), made.message());
        return std::nullopt;
    }
    // Only the last name of what the index stores, so a stored name cannot lead out of the folder.
    auto name = fs::path(file_name).filename().string();
    // "docs/report.pdf" gives "report.pdf", while "docs/" gives an empty name. "." and ".."
    // survive filename() and would name a directory, so they are replaced as well.
    if (name.empty() || name == "." || name == "..")
        name = "file";
    // The message ID keeps equal file names of different messages apart. Separators and dots in it
    // become underscores so that it stays part of one file name: "12/3" with "report.pdf" gives
    // "12_3-report.pdf".
    std::string unique = message_id;
    std::replace_if(
        unique.begin(), unique.end(), [](char c) { return c == '/' || c == '\\' || c == '.'; }, '_');
    const auto destination = tmp_dir / (unique + "-" + name);
    // Blocks until the download ends, so this must not be called from the loop's thread;
    // download_file would then return an error, which is logged and becomes an empty result.
    const auto done = download_file(env, std::move(client), channel_id, message_id, destination, loop);
    if (!done.ok()) {
        logger()->warn("Download temporaneo fallito {}/{}: {}", channel_id, message_id, done.error().message);
        return std::nullopt;
    }
    return fs::path(*done);
}

Task<std::string> download_file_multi_client_async(const DownloadEnv& env,
                                                   std::vector<LabelledClient> clients,
                                                   std::string channel_id,
                                                   std::string message_id,
                                                   fs::path destination,
                                                   DownloadProgress progress,
                                                   ClientFailureCallback client_failure)
{
    // Entries without a client are left out here, so the code below can dereference each one. An
    // empty label becomes "client", since labels go into logs and error texts.
    std::vector<LabelledClient> usable;
    for (auto& c : clients)
        if (c.client)
            usable.push_back(LabelledClient{c.client, c.label.empty() ? "client" : c.label});
    if (usable.empty())
        throw DownloadError(ErrorCode::unknown, "Nessun client Telegram disponibile per il download.");
    // A single client takes the one-client route, where an error reaches the caller as it is and
    // client_failure is not called.
    if (usable.size() == 1)
        co_return co_await download_concurrent(
            env, usable.front().client, channel_id, message_id, std::move(destination), std::move(progress));
    if (is_multipart(channel_id, message_id)) {
        // Parts go back through this function with the same set of clients, so each part is
        // striped on its own. The closure owns copies of the list and the callback, while env is a
        // reference.
        PartDownloader parts = [&env, usable, client_failure](const storage::MultipartPart& part,
                                                              fs::path file,
                                                              DownloadProgress part_progress) -> Task<void> {
            co_await download_file_multi_client_async(env,
                                                      usable,
                                                      part.channel_id,
                                                      part.message_id,
                                                      std::move(file),
                                                      std::move(part_progress),
                                                      client_failure);
        };
        co_return co_await download_multipart(env, message_id, destination, progress, std::move(parts));
    }
    // Decrypted once for the whole set, so an unusable ID fails here, before a client is asked or
    // reported as failing.
    const auto channel = maybe_decrypt(env, channel_id);
    const auto message = maybe_decrypt(env, message_id);
    co_return co_await download_striped(env,
                                        std::move(usable),
                                        channel,
                                        message,
                                        std::move(destination),
                                        std::move(progress),
                                        client_failure);
}

} // namespace qv::transfers
