#include "identities/bot_access.h"
#include "identities/scheduler/capacity_plan.h"
#include "scheduler_fixture.h"

namespace qv::identities::scheduler::test {
namespace {

using nlohmann::json;
using storage::bot_access::DemandRow;

constexpr std::int64_t kNow = 1'000'000;
constexpr const char* kChannel = "-1001234567890";

DemandRow demand(const char* plugin,
                 std::int64_t min_required,
                 std::int64_t desired,
                 std::int64_t priority,
                 std::int64_t waited = 0)
{
    return DemandRow{std::string("1234567890:") + plugin,
                     plugin,
                     "op",
                     "read",
                     min_required,
                     desired,
                     priority,
                     kNow - waited};
}

class CapacityPlan : public SchedulerTest
{
};

TEST_F(CapacityPlan, DividesUnitsByMinimumsThenWeightedShares)
{
    struct Case
    {
        const char* name;
        std::int64_t capacity;
        std::vector<DemandRow> demands;
        std::map<std::string, std::int64_t> holders;
        std::optional<PlanRequest> current;
        std::map<std::string, std::int64_t> allocations;
        std::map<std::string, std::int64_t> priorities; // of the plan's entries, when checked
    };

    const Case cases[] = {
        {"minimums first: streaming 3, upload 1",
         4,
         {demand("streaming", 3, 3, 400), demand("upload", 1, 2, 300)},
         {},
         std::nullopt,
         {{"streaming", 3}, {"upload", 1}},
         {}},
        {"spare unit to upload, one left unallocated",
         6,
         {demand("streaming", 3, 3, 400), demand("upload", 1, 2, 300)},
         {},
         std::nullopt,
         {{"streaming", 3}, {"upload", 2}},
         {}},
        {"spare units shared 2 to 1 by priority",
         3,
         {demand("streaming", 0, 50, 400), demand("telegram_edit", 0, 50, 200)},
         {},
         std::nullopt,
         {{"streaming", 2}, {"telegram_edit", 1}},
         {}},
        {"the first spare unit to the higher priority",
         1,
         {demand("streaming", 0, 50, 400), demand("telegram_edit", 0, 50, 200)},
         {},
         std::nullopt,
         {{"streaming", 1}, {"telegram_edit", 0}},
         {}},
        {"a minimum beats a higher priority without one",
         1,
         {demand("streaming", 0, 5, 400), demand("telegram_edit", 1, 5, 200)},
         {},
         std::nullopt,
         {{"streaming", 0}, {"telegram_edit", 1}},
         {}},
        {"a single service gets at most its desire",
         5,
         {demand("upload", 1, 2, 300)},
         {},
         std::nullopt,
         {{"upload", 2}},
         {}},
        {"aging: 65 s waited adds 50, ten minutes the cap of 200",
         10,
         {demand("download", 0, 1, 100, 65), demand("telegram_delete", 0, 1, 200, 600)},
         {},
         std::nullopt,
         {{"download", 1}, {"telegram_delete", 1}},
         {{"download", 150}, {"telegram_delete", 400}}},
        {"a priority of 0 takes the built-in one",
         2,
         {demand("upload", 0, 1, 0), demand("library_bot", 0, 1, 0)},
         {},
         std::nullopt,
         {{"upload", 1}, {"library_bot", 1}},
         {{"upload", 300}, {"library_bot", 150}}},
        {"the request adds its wish to what its service holds",
         2,
         {demand("streaming", 1, 1, 400)},
         {{"streaming", 1}},
         PlanRequest{"streaming", "stream_read", "read", 1, std::nullopt},
         {{"streaming", 2}},
         {}},
        {"capacity 0 hands the request its wish alone",
         0,
         {demand("upload", 1, 2, 300)},
         {},
         PlanRequest{"download", "fetch", "read", 3, std::nullopt},
         {{"download", 3}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SchedulerSettings settings;
        const auto plan =
            build_capacity_plan("1234567890", c.capacity, c.demands, c.holders, c.current, settings, kNow);
        EXPECT_EQ(plan.allocations, c.allocations);
        for (const auto& [plugin, priority] : c.priorities) {
            ASSERT_NE(plan.service(plugin), nullptr) << plugin;
            EXPECT_EQ(plan.service(plugin)->priority, priority) << plugin;
        }
        for (const auto& entry : plan.services)
            EXPECT_EQ(entry.available_new, std::max<std::int64_t>(0, entry.allocated - entry.active))
                << entry.plugin;
    }
}

TEST_F(CapacityPlan, ExpiredDemandKeepsItsAgeAndStopsCounting)
{
    ResourceRequest upload;
    upload.channel_id = kChannel;
    upload.service = "upload";
    upload.desired = 2;
    upload.min_required = 1;
    upload.operation_id = "run-1";
    auto first = manager.request_resources(upload);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->capacity, 0); // no registered bots and none given: the wish stands as advice
    EXPECT_EQ(first->allocated, 2);
    EXPECT_EQ(first->plan.service("upload")->priority, 300);

    advance(21); // not renewed within its 20 s: gone from the plan
    auto cleaned = manager.cleanup_expired();
    ASSERT_TRUE(cleaned.ok());
    EXPECT_EQ(cleaned->expired_demands, 1);
    ResourceRequest edit;
    edit.channel_id = kChannel;
    edit.service = "telegram_edit";
    auto alone = manager.request_resources(edit);
    ASSERT_TRUE(alone.ok());
    EXPECT_EQ(alone->plan.service("upload"), nullptr);
    EXPECT_EQ(alone->allocated, 1);

    advance(600 - 21); // registered again ten minutes after the first time: the full bonus at once
    auto again = manager.request_resources(upload);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->plan.service("upload")->priority, 500);
    EXPECT_EQ(
        rows("SELECT status, first_requested_at FROM bot_resource_demands WHERE operation_id = 'run-1'")[0],
        (json{{"status", "waiting"}, {"first_requested_at", now() - 600}}));
}

TEST_F(CapacityPlan, RecommendsWorkersFromTheAllocation)
{
    auto stream = [&](std::int64_t units) {
        ResourceRequest request;
        request.channel_id = kChannel;
        request.service = "streaming";
        request.min_required = units;
        request.desired = units;
        request.operation_id = "streaming:" + std::to_string(units);
        request.capacity = 5;
        ASSERT_TRUE(manager.request_resources(request).ok());
    };
    WorkerCountQuery caption;
    caption.candidates = 5;
    caption.channel_id = kChannel;
    caption.plugin = "telegram_edit";
    caption.min_required = 0;
    caption.operation_id = "caption-workers:" + std::string(kChannel);

    stream(3); // streaming keeps 3 of 5: two are left for the caption workers
    auto two = manager.recommended_worker_count(caption);
    ASSERT_TRUE(two.ok());
    EXPECT_EQ(*two, 2);

    stream(5); // nothing left: the wanted count, as advice
    auto wanted = manager.recommended_worker_count(caption);
    ASSERT_TRUE(wanted.ok());
    EXPECT_EQ(*wanted, 5);

    caption.candidates = 0;
    auto none = manager.recommended_worker_count(caption);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, 0);
}

TEST_F(CapacityPlan, BlockedReasonSeesTheExhaustedPlanWithoutTakingALease)
{
    LeaseHandle held = take(lease_for(bot("holder"), "streaming", "stream_read", kChannel));
    BlockedQuery query;
    query.candidate = bot("other");
    query.channel_id = kChannel;
    query.plugin = "streaming";
    query.operation = "stream_read";
    auto reason = manager.candidate_blocked_reason(query);
    ASSERT_TRUE(reason.ok());
    EXPECT_EQ(*reason, "allocazione dinamica esaurita");
    query.candidate = bot("holder");
    EXPECT_EQ(*manager.candidate_blocked_reason(query), "limite bot");

    // Registry rights decide where the candidate claims nothing; a claim decides where the registry is
    // silent.
    ASSERT_TRUE(held.release().ok());
    advance(21); // the streaming demand lapses and frees the channel's unit
    ASSERT_TRUE(save_channel_access_rows(db,
                                         json::array({json{{"channel_id", kChannel},
                                                           {"token_sig", "reader"},
                                                           {"can_read", true},
                                                           {"status", "lettura ok"}}}))
                    .ok());
    query.candidate = bot("reader");
    query.plugin = "telegram_delete";
    query.operation = "delete_messages";
    EXPECT_EQ(*manager.candidate_blocked_reason(query), "manca permesso delete");
    query.candidate = bot("claims", {{"can_delete", false}});
    EXPECT_EQ(*manager.candidate_blocked_reason(query), "manca permesso delete");
    query.trust_candidate_permissions = false;
    EXPECT_EQ(*manager.candidate_blocked_reason(query), "");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM bot_operation_leases WHERE status = 'active'"), 0);
}

} // namespace
} // namespace qv::identities::scheduler::test
