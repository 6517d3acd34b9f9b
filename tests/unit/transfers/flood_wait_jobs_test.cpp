// Long downloads meet Telegram's flood waits: a wait within the jobs' bound is slept out (in virtual time)
// and the file arrives whole; a longer one fails the download naming the wait.

#include <gtest/gtest.h>

#include "download_fixture.h"
#include "mtproto/flood_waits.h"
#include "support/log_capture.h"

namespace qv::transfers::dltest {
namespace {

using qv::test::LogCapture;

class FloodWaitJobs : public DownloadSim
{
protected:
    enum class Job
    {
        blocks,  // the account alone, block by block
        striped, // two bots share the blocks
    };

    std::string run(Job job, const std::string& message, const std::filesystem::path& destination)
    {
        if (job == Job::blocks)
            return download(owner, message, destination);
        std::vector<LabelledClient> clients{{bot(0), "near"}, {bot(1), "far"}};
        return sim->run(
            download_file_multi_client_async(env, std::move(clients), channel_text(), message, destination));
    }
};

TEST_F(FloodWaitJobs, AWaitWithinTheBoundIsSleptOutAndALongerOneFailsNamingIt)
{
    struct Case
    {
        const char* name;
        Job job;
        const char* method;
        int skip;    // calls of the method that pass before the flood
        int seconds; // the wait Telegram asks for
        bool completes;
    };

    const Case cases[] = {
        {"block read", Job::blocks, "upload.getFile", 1, 3, true},
        {"message lookup", Job::blocks, "channels.getMessages", 0, 3, true},
        {"striped block read", Job::striped, "upload.getFile", 2, 3, true},
        {"block read past the bound", Job::blocks, "upload.getFile", 1, 301, false},
    };
    env.tunables.block_size = 262144;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log("mtproto");
        const auto bytes = pattern_bytes(5 * 262144 + 99, static_cast<std::uint32_t>(++n));
        const auto message = post(bytes);
        const auto destination = out / ("f" + std::to_string(n) + ".bin");
        mtproto::sim::Match match;
        match.method = c.method;
        match.skip = c.skip;
        const auto fault = sim->faults().add(match, mtproto::sim::Action::flood(c.seconds));
        const auto started = sim->clock.steady_now();
        if (c.completes) {
            EXPECT_EQ(run(c.job, message, destination), destination.string());
            EXPECT_EQ(read_all(destination), bytes);
            EXPECT_GE(sim->clock.steady_now() - started, std::chrono::seconds(c.seconds));
            EXPECT_TRUE(log.contains(mtproto::flood_wait_line(c.seconds)));
        } else {
            try {
                (void)run(c.job, message, destination);
                ADD_FAILURE() << "a wait past the bound must fail the download";
            } catch (const std::exception& e) {
                EXPECT_NE(std::string(e.what()).find("FLOOD_WAIT_" + std::to_string(c.seconds)),
                          std::string::npos)
                    << e.what();
            }
            EXPECT_FALSE(std::filesystem::exists(destination));
            EXPECT_FALSE(log.contains("Attesa forzata")) << "nothing was slept out";
        }
        EXPECT_EQ(sim->faults().hits(fault), 1);
        sim->faults().clear();
    }
}

} // namespace
} // namespace qv::transfers::dltest
