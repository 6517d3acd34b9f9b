// upload send: files through one main-account lane on the saved login's session, with the upload
// worker's checkpoint folder, so that a killed run is resumed by the same command.

#include <iostream>
#include <mutex>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/worker_pool.h"
#include "mtproto/sim/telegram_backend.h"
#include "qvctl.h"
#include "storage/data_root.h"
#include "transfers/upload/main_lane.h"
#include "transfers/upload/resume_checkpoint.h"

namespace qv::qvctl {

namespace {

namespace up = transfers::upload;

constexpr auto kUnbounded = std::chrono::hours(24 * 365);
constexpr auto kJoinBound = std::chrono::seconds(15);

std::string record_line(const up::UploadRecord& r)
{
    const std::string index = r.part_index && r.total_parts
                                  ? std::to_string(*r.part_index) + "/" + std::to_string(*r.total_parts)
                                  : "1/-";
    return "message " + std::to_string(r.id) + " " + std::to_string(r.size) + " " + r.db_name.value_or("-") + " " +
           index;
}

} // namespace

int run_upload_send(const Context& ctx)
{
    const std::string lane = ctx.cl.option("lane").value_or("main");
    if (lane != "main")
        throw UsageError("--lane must be main (the bot lane is not built into qvctl)");
    const std::string channel = ctx.cl.required("channel");
    const auto account = saved_account(ctx.cl.required("phone"));
    std::optional<int> part_blocks;
    if (const auto text = ctx.cl.option("part-blocks")) {
        const auto n = parse_int_text(*text);
        if (!n || *n < 1 || *n > 64)
            throw UsageError("--part-blocks must be a whole number from 1 to 64");
        part_blocks = static_cast<int>(*n);
    }
    std::vector<std::filesystem::path> files;
    for (std::size_t i = 2; i < ctx.cl.words().size(); ++i)
        files.push_back(typed_path(ctx.cl.words()[i]));
    if (files.empty())
        throw UsageError("upload send needs at least one FILE");

    auto factory = mtproto::make_telegram_factory(qv::system_clock());
    if (!factory.ok())
        throw Failure(factory.error().message);
    qv::WorkerPool workers(2);
    qv::WorkerPoolRunner runner(workers);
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
    options.session_string = account.session;
    options.client_options = account.options;
    options.runner = &runner;
    up::SyncUploader uploader(std::move(options));
    uploader.start();

    const auto resume_dir = up::multipart_resume_dir(storage::data_root());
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
        uploader.enqueue(std::move(job));
        sent.push_back(std::move(s));
    }
    uploader.close();

    int failed = 0;
    for (const auto& s : sent) {
        (void)s.fut->wait_for(kUnbounded);
        try {
            const auto records = s.fut->get();
            for (const auto& r : records)
                ctx.out << record_line(r) << "\n";
            ctx.out.flush();
            // Every part is confirmed: the checkpoint has served (no index rows are written here).
            if (s.checkpoint && (records.size() > 1 || (records.size() == 1 && records.front().part_index)))
                s.checkpoint->cleanup();
        } catch (const std::exception& e) {
            ++failed;
            std::cerr << "qvctl: upload send: " << s.path.filename().string() << ": " << e.what() << std::endl;
        }
    }
    (void)uploader.join(kJoinBound);
    workers.stop();
    return failed ? 1 : 0;
}

} // namespace qv::qvctl
