// upload send: files through one main-account lane on the saved login's session, with the upload
// worker's checkpoint folder, so that a killed run is resumed by the same command; or through one bot
// lane over the channel's upload bots. upload bots: the channel's upload bot records.

#include <atomic>
#include <iostream>
#include <mutex>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/worker_pool.h"
#include "identities/library_bot_sync.h"
#include "identities/scheduler/async_bot_runtime.h"
#include "mtproto/sim/telegram_backend.h"
#include "qvctl.h"
#include "storage/bot_access/bot_access_db.h"
#include "storage/data_root.h"
#include "transfers/upload/bot_lane.h"
#include "transfers/upload/bot_pool.h"
#include "transfers/upload/bot_records.h"
#include "transfers/upload/landed_message.h"
#include "transfers/upload/main_lane.h"
#include "transfers/upload/resume_checkpoint.h"

namespace qv::qvctl {

namespace {

namespace up = transfers::upload;

constexpr auto kUnbounded = std::chrono::hours(24 * 365);
// Limits the final join of a lane; by then every file's result has been collected, so a slow
// wind-down costs no output.
constexpr auto kJoinBound = std::chrono::seconds(15);

// With id 7, size 100, no db_name and part 2 of 3 this gives "message 7 100 - 2/3"; if either the
// part index or the total is unset, the last field is "1/-".
std::string record_line(const up::UploadRecord& r)
{
    const std::string index = r.part_index && r.total_parts
                                  ? std::to_string(*r.part_index) + "/" + std::to_string(*r.total_parts)
                                  : "1/-";
    return "message " + std::to_string(r.id) + " " + std::to_string(r.size) + " " + r.db_name.value_or("-") + " " +
           index;
}

// The sources hold plain pointers to these locals, so they are valid only within this call; what
// leaves it is the list of JSON records.
std::vector<nlohmann::json> channel_bot_records(const std::string& channel)
{
    const storage::bot_access::BotAccessDb db;
    const identities::scheduler::BotRuntimeManager manager(db);
    identities::MediaUploadLibraryBots library;
    up::BotRecordSources sources;
    sources.access = &db;
    sources.library = &library;
    sources.scheduler = &manager;
    return up::bot_records_for_channel(channel, sources);
}

std::vector<std::filesystem::path> file_words(const Context& ctx)
{
    std::vector<std::filesystem::path> files;
    // Words 0 and 1 name the command itself, so the files start at index 2.
    for (std::size_t i = 2; i < ctx.cl.words().size(); ++i)
        files.push_back(typed_path(ctx.cl.words()[i]));
    if (files.empty())
        throw UsageError("upload send needs at least one FILE");
    return files;
}

/// The files through one bot lane; the landed-message check reads the channel as the account.
int send_through_bots(const Context& ctx, const std::string& channel)
{
    std::optional<int> max_parallel;
    if (const auto text = ctx.cl.option("max-parallel")) {
        // The range is checked on the parsed number before it is narrowed to int, so 1 and 64 pass
        // while 0, 65 and huge values are refused. Without the option max_parallel stays unset and
        // is handed to the lane that way.
        const auto n = parse_int_text(*text);
        if (!n || *n < 1 || *n > 64)
            throw UsageError("--max-parallel must be a whole number from 1 to 64");
        max_parallel = static_cast<int>(*n);
    }
    const std::string phone = ctx.cl.required("phone");
    const auto files = file_words(ctx);
    const auto account = saved_account(phone);
    auto factory = mtproto::make_telegram_factory(qv::system_clock());
    if (!factory.ok())
        throw Failure(factory.error().message);
    std::shared_ptr<mtproto::ClientFactory> backend = std::move(factory).value();
    // In this path the account's client serves only the landed-message check; the bot lane gets
    // the factory.
    qv::Loop account_loop("qvctl-account");
    account_loop.start();
    auto client = open_account_client(account_loop, *backend, phone);

    // One pool of three threads does the blocking work of both the lane and the scheduler runtime,
    // so it is stopped last, after the lane is gone.
    qv::WorkerPool workers(3);
    qv::WorkerPoolRunner runner(workers);
    const identities::scheduler::BotRuntimeManager manager{storage::bot_access::BotAccessDb()};
    identities::scheduler::AsyncBotRuntime runtime(manager, runner);
    // The log callback keeps a reference to this mutex, so the mutex has to outlive the lane.
    std::mutex err_mutex;
    up::BotLaneOptions options;
    options.channel_id = channel;
    options.bot_records = up::valid_upload_bot_records(channel_bot_records(channel));
    options.log_cb = [&err_mutex](const std::string& line) {
        const std::lock_guard lock(err_mutex);
        std::cerr << line << std::endl;
    };
    options.max_parallel = max_parallel;
    options.factory = backend;
    options.client_options = account.options;
    options.data_root = storage::data_root();
    options.runner = &runner;
    options.scheduler = &runtime;
    // A blocking bridge from the lane to the account loop: it submits the search and waits up to a
    // minute. It must not be called on the account loop's own thread, which would then be waiting
    // for itself.
    options.landed = [&account_loop, client](const up::LandedQuery& q) -> std::optional<mtproto::Message> {
        const mtproto::PeerRef where = up::upload_channel_peer_ref(q.channel_id);
        auto found = account_loop.submit(up::find_landed_message(*client, where, q.file_name, q.size, q.caption, q.since),
                                         std::chrono::minutes(1));
        // A failed search throws instead of returning an empty value, so that "could not look" is
        // not taken for "did not land".
        if (!found.ok())
            throw std::runtime_error(found.error().message);
        return *found;
    };
    // Held by unique_ptr so that the lane can be destroyed at a chosen point, before the loop and
    // the pool its callbacks use are stopped.
    auto lane = std::make_unique<up::BotUploadBackend>(std::move(options));
    lane->start();
    // Kept in step with files: futs[i] belongs to files[i], which the report loop relies on.
    std::vector<std::shared_ptr<up::UploadCompletion>> futs;
    for (const auto& file : files) {
        auto fut = std::make_shared<up::UploadCompletion>();
        up::UploadJob job;
        job.path = file;
        job.fut = fut;
        job.forward_channels = ctx.cl.option_values("forward");
        lane->enqueue(std::move(job));
        futs.push_back(fut);
    }
    // Ends the intake only; the jobs already queued are still waited for below.
    lane->close();
    int failed = 0;
    // Reports in the order of the command line, whatever order the files finish in.
    for (std::size_t i = 0; i < files.size(); ++i) {
        (void)futs[i]->wait_for(kUnbounded);
        // get() throws the error of its own job, so one failed file is counted and printed and the
        // loop goes on with the next.
        try {
            for (const auto& r : futs[i]->get())
                ctx.out << "message " << r.id << " " << r.size << " bot=" << r.bot_label << "\n";
        } catch (const std::exception& e) {
            ++failed;
            ctx.out << "failed " << files[i].filename().string() << " " << e.what() << "\n";
        }
        ctx.out.flush();
    }
    (void)lane->join(kJoinBound);
    // The lane goes first, while the loop, the client, the runner and the mutex that its options
    // refer to still exist; then comes the disconnect, which needs the running loop.
    lane.reset();
    auto disconnect = [](std::shared_ptr<mtproto::Client> c) -> mtproto::Task<void> { co_await c->disconnect(); };
    (void)account_loop.submit(disconnect(client), std::chrono::seconds(10));
    account_loop.stop();
    workers.stop();
    return failed ? 1 : 0;
}

} // namespace

int run_upload_bots(const Context& ctx)
{
    const std::string channel = ctx.cl.required("channel");
    ctx.max_words(2);
    nlohmann::json shown = nlohmann::json::array();
    std::string text;
    for (auto record : channel_bot_records(channel)) {
        // Erased before anything is built from the record, so the bot's token reaches neither the
        // JSON nor the text.
        record.erase("token");
        // On a record without this key, operator[] adds it as null: the JSON then shows null and
        // the text shows "-".
        const auto& library = record["library_id"];
        const bool candidate = record.value("upload_candidate_probe", false);
        if (!text.empty())
            text += '\n';
        text += record.value("label", std::string()) + "  " +
                record.value("channel_status", std::string()) + "  library=" +
                (library.is_number_integer() ? std::to_string(library.get<std::int64_t>()) : std::string("-")) +
                "  candidate=" + (candidate ? "yes" : "no");
        // The move comes last because library is a reference into record.
        shown.push_back(std::move(record));
    }
    return ctx.print(shown, text);
}

int run_upload_send(const Context& ctx)
{
    const std::string lane = ctx.cl.option("lane").value_or("main");
    // Checked before anything else is read, so a mistyped lane is a usage error and does not fall
    // back to the main lane.
    if (lane != "main" && lane != "bots")
        throw UsageError("--lane must be main or bots");
    const std::string channel = ctx.cl.required("channel");
    // The bots lane leaves here, so --part-blocks has no effect on it, just as --max-parallel is
    // not read by the main lane.
    if (lane == "bots")
        return send_through_bots(ctx, channel);
    const auto account = saved_account(ctx.cl.required("phone"));
    std::optional<int> part_blocks;
    if (const auto text = ctx.cl.option("part-blocks")) {
        const auto n = parse_int_text(*text);
        // The same 1 to 64 bounds and order of checks as --max-parallel; unset leaves the choice
        // to the lane.
        if (!n || *n < 1 || *n > 64)
            throw UsageError("--part-blocks must be a whole number from 1 to 64");
        part_blocks = static_cast<int>(*n);
    }
    const auto files = file_words(ctx);

    auto factory = mtproto::make_telegram_factory(qv::system_clock());
    if (!factory.ok())
        throw Failure(factory.error().message);
    qv::WorkerPool workers(2);
    qv::WorkerPoolRunner runner(workers);
    // Declared ahead of the uploader, whose log callback refers to it, so it is destroyed later.
    std::mutex err_mutex;
    const std::function<void(const std::string&)> log_line = [&err_mutex](const std::string& line) {
        const std::lock_guard lock(err_mutex);
        std::cerr << line << std::endl;
    };

    up::MainLaneOptions options;
    options.channel_id = channel;
    options.log_cb = log_line;
    options.part_blocks = part_blocks;
    options.factory = std::move(factory).value();
    // This lane is given the saved session and the factory, not an open client, which is why no
    // account loop is started in this function.
    options.session_string = account.session;
    options.client_options = account.options;
    options.runner = &runner;
    up::SyncUploader uploader(std::move(options));
    uploader.start();

    const auto resume_dir = up::multipart_resume_dir(storage::data_root());
    // What the report loop needs for a file after its job was moved into the lane. The completion
    // and the checkpoint are shared with that job.
    struct Sent
    {
        std::filesystem::path path;
        std::shared_ptr<up::UploadCompletion> fut;
        std::shared_ptr<up::ResumeCheckpoint> checkpoint;
    };
    std::vector<Sent> sent;
    for (const auto& file : files) {
        Sent s{file, std::make_shared<up::UploadCompletion>(), nullptr};
        const std::string name = file.filename().string();
        // A checkpoint that cannot be built is only logged: the file is still sent, but without
        // resume, and multipart_state stays null.
        auto checkpoint = up::ResumeCheckpoint::build(resume_dir, channel, file, name, name);
        if (checkpoint.ok())
            s.checkpoint = *checkpoint;
        else
            log_line("⚠️ Resume multipart non disponibile: " + checkpoint.error().message);
        up::UploadJob job;
        job.path = file;
        job.fut = s.fut;
        job.forward_channels = ctx.cl.option_values("forward");
        job.multipart_state = s.checkpoint;
        std::error_code ec;
        // On an error file_size returns the largest unsigned value, which becomes -1 here; the
        // test of ec below keeps that number from being compared or stored.
        const auto size = static_cast<std::int64_t>(std::filesystem::file_size(file, ec));
        if (s.checkpoint && !ec) {
            // A send that an earlier run made without its answer may have landed: the lane asks the channel
            // first. The mark is written only once every byte was saved, just before the message is asked
            // for, so a run that never got that far leaves nothing an older file of this name could match.
            try {
                // The size must match too: a mark left for 500 bytes is ignored when the file of
                // that name now has 700. This read has to come before before_send can run, since
                // that overwrites the mark of the earlier run.
                if (const auto earlier = s.checkpoint->pending(0); earlier && earlier->size == size)
                    job.landed_since = earlier->started;
            } catch (const std::exception& e) {
                // An unreadable mark does not stop the upload; the job goes out without
                // landed_since.
                log_line(std::string("⚠️ Resume multipart non disponibile: ") + e.what());
            }
            // Once a run: a retry's later hand-over must not hide an earlier attempt that may have landed.
            auto marked = std::make_shared<std::atomic<bool>>(false);
            // The lane calls this after the loop step has ended, so everything is captured by
            // value. exchange(true) returns false to the first call, which writes the mark, and
            // true to later ones, which leave its start time untouched.
            job.before_send = [checkpoint = s.checkpoint, name, size, marked] {
                if (!marked->exchange(true))
                    checkpoint->mark_pending(0,
                                             up::PendingSend{name, size, qv::system_clock().system_now(), 0});
            };
        }
        uploader.enqueue(std::move(job));
        sent.push_back(std::move(s));
    }
    uploader.close();

    int failed = 0;
    for (const auto& s : sent) {
        (void)s.fut->wait_for(kUnbounded);
        try {
            // If get() throws, the cleanup below is skipped and the checkpoint stays on disk for
            // the next run of the same command.
            const auto records = s.fut->get();
            for (const auto& r : records)
                ctx.out << record_line(r) << "\n";
            // Flushed for each file, so the lines of finished files are already out if the process
            // is killed during a later one.
            ctx.out.flush();
            // The file is through (every part confirmed): the checkpoint has served (no index rows are
            // written here).
            if (s.checkpoint && !records.empty())
                s.checkpoint->cleanup();
        } catch (const std::exception& e) {
            ++failed;
            std::cerr << "qvctl: upload send: " << s.path.filename().string() << ": " << e.what() << std::endl;
        }
    }
    (void)uploader.join(kJoinBound);
    // Stopped after the join, because the lane does its blocking work on these threads through
    // runner.
    workers.stop();
    return failed ? 1 : 0;
}

} // namespace qv::qvctl
