#include "transfers/upload/upload_run_lanes.h"

#include "transfers/upload/bot_lane.h"
#include "transfers/upload/main_lane.h"

namespace qv::transfers::upload {

namespace {

class MainLane final : public UploadLane
{
public:
    explicit MainLane(MainLaneOptions options)
        : m_lane(std::move(options))
    {}

    void start() override { m_lane.start(); }
    [[nodiscard]] bool is_alive() const override { return m_lane.is_alive(); }
    [[nodiscard]] bool is_cancelled() const override { return m_lane.is_cancelled(); }
    void enqueue(UploadJob job) override { m_lane.enqueue(std::move(job)); }
    void cancel(bool disconnect_client, std::exception_ptr reason) override { m_lane.cancel(disconnect_client, std::move(reason)); }
    bool join(std::chrono::milliseconds timeout) override { return m_lane.join(timeout); }
    void pause() override { m_lane.pause(); }
    void resume() override { m_lane.resume(); }

private:
    SyncUploader m_lane;
};

class BotLane final : public UploadLane
{
public:
    explicit BotLane(BotLaneOptions options)
        : m_lane(std::move(options))
    {}

    void start() override { m_lane.start(); }
    [[nodiscard]] bool is_alive() const override { return m_lane.is_alive(); }
    [[nodiscard]] bool is_cancelled() const override { return m_lane.is_cancelled(); }
    void enqueue(UploadJob job) override { m_lane.enqueue(std::move(job)); }
    void cancel(bool disconnect_client, std::exception_ptr) override { m_lane.cancel(disconnect_client); }
    bool join(std::chrono::milliseconds timeout) override { return m_lane.join(timeout); }
    void update_scheduler_limits(std::optional<int> max_parallel,
                                 std::optional<int> start_parallel,
                                 std::optional<int> part_blocks) override
    {
        m_lane.update_scheduler_limits(max_parallel, start_parallel, part_blocks);
    }

private:
    BotUploadBackend m_lane;
};

} // namespace

LaneFactory main_lane_factory(RealLaneServices services)
{
    return [services](const LaneSetup& setup) -> std::unique_ptr<UploadLane> {
        MainLaneOptions options;
        options.channel_id = setup.channel_id;
        options.log_cb = setup.log;
        options.progress_cb = setup.progress;
        options.part_blocks = setup.part_blocks;
        options.upload_workers = setup.upload_workers;
        options.factory = services.factory;
        options.session_string = services.session_string;
        options.client_options = services.client_options;
        options.clock = services.clock;
        options.runner = services.runner;
        options.tunables = services.tunables;
        options.clock_check_urls = services.clock_check_urls;
        return std::make_unique<MainLane>(std::move(options));
    };
}

LaneFactory bot_lane_factory(RealLaneServices services)
{
    return [services](const LaneSetup& setup) -> std::unique_ptr<UploadLane> {
        BotLaneOptions options;
        options.channel_id = setup.channel_id;
        options.bot_records = setup.bot_records;
        options.log_cb = setup.log;
        options.progress_cb = setup.progress;
        options.max_parallel = setup.max_parallel;
        options.start_parallel = setup.start_parallel;
        options.part_blocks = setup.part_blocks;
        options.upload_workers = setup.upload_workers;
        options.factory = services.factory;
        options.client_options = services.client_options;
        options.data_root = services.data_root;
        options.clock = services.clock;
        options.runner = services.runner;
        options.tunables = services.tunables;
        options.scheduler = services.scheduler;
        if (services.landed) {
            auto landed = services.landed;
            options.landed = [landed](const LandedQuery& q) -> std::optional<mtproto::Message> {
                const auto found = landed(LandedLookup{q.channel_id, q.file_name, q.size, q.caption, q.since});
                if (!found)
                    return std::nullopt;
                mtproto::Message message;
                message.id = static_cast<mtproto::MessageId>(found->id);
                return message;
            };
        }
        return std::make_unique<BotLane>(std::move(options));
    };
}

} // namespace qv::transfers::upload
