// Uploads on the simulated Telegram: the in-process client's upload_file and send_file on the server's part
// rules, which the wire front end shares.

#include <atomic>

#include <gtest/gtest.h>

#include "mtproto/errors.h"
#include "support/sim_telegram.h"

namespace {

using mtproto::Bytes;
using mtproto::RpcError;
using qv::test::SimTelegram;
using qv::test::SimTelegramBuilder;

constexpr const char* kOwner = "+390000000001";
constexpr std::int64_t kPart = 524288;

class SimUpload : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SimTelegramBuilder builder;
        builder.user(kOwner, "Owner").channel(kOwner, "Film");
        sim = builder.build();
        channel = builder.channels().front();
        owner = sim->login(kOwner);
    }

    /// Sends `bytes` as a document and returns what a download of the sent message gives.
    Bytes round_trip(const std::string& bytes, mtproto::SendFileOptions options = {})
    {
        mtproto::UploadSource source;
        source.memory = std::make_shared<const Bytes>(bytes.begin(), bytes.end());
        source.file_name = "clip.mkv";
        options.caption.text = "Clip";
        const auto sent = sim->run(owner->send_file(channel, source, options));
        EXPECT_EQ(sent.text.text, "Clip");
        EXPECT_EQ(sent.file_name(), "clip.mkv");
        EXPECT_EQ(sent.file_size(), static_cast<std::int64_t>(bytes.size()));
        Bytes whole;
        (void)sim->run(owner->download_media(sent.media, &whole, {}));
        return whole;
    }

    std::unique_ptr<SimTelegram> sim;
    mtproto::PeerId channel = 0;
    std::shared_ptr<mtproto::Client> owner;
};

TEST_F(SimUpload, SendFileCarriesEveryByteInTheRightKindOfParts)
{
    struct Case
    {
        std::int64_t size;
        int parts;
        bool big;
    };

    const Case cases[] = {
        {1, 1, false},
        {kPart, 1, false},
        {kPart + 1, 2, false},
        {10 * 1048576, 20, false}, // the largest file saveFilePart may carry
        {10 * 1048576 + 1, 21, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string bytes = qv::test::pattern_bytes(static_cast<std::size_t>(c.size), 7);
        const auto small_before = sim->calls().count("upload.saveFilePart");
        const auto big_before = sim->calls().count("upload.saveBigFilePart");
        const Bytes got = round_trip(bytes);
        EXPECT_TRUE(got == Bytes(bytes.begin(), bytes.end()));
        EXPECT_EQ(sim->calls().count("upload.saveFilePart") - small_before, c.big ? 0 : c.parts);
        EXPECT_EQ(sim->calls().count("upload.saveBigFilePart") - big_before, c.big ? c.parts : 0);
    }
}

TEST_F(SimUpload, ProgressReachesTheSizeAndACancelSendsNothing)
{
    const std::string bytes = qv::test::pattern_bytes(3 * kPart + 10, 3);
    std::vector<std::int64_t> done;
    mtproto::SendFileOptions options;
    options.upload.progress = [&](std::int64_t now, std::int64_t total) -> mtproto::Task<void> {
        EXPECT_EQ(total, static_cast<std::int64_t>(bytes.size()));
        done.push_back(now);
        co_return;
    };
    (void)round_trip(bytes, options);
    EXPECT_EQ(done, (std::vector<std::int64_t>{kPart, 2 * kPart, 3 * kPart, 3 * kPart + 10}));

    mtproto::UploadSource source;
    source.memory = std::make_shared<const Bytes>(bytes.begin(), bytes.end());
    source.file_name = "late.bin";
    mtproto::SendFileOptions cancelled;
    cancelled.upload.cancel = std::make_shared<std::atomic<bool>>(true);
    const auto sends = sim->calls().count("messages.sendMedia");
    EXPECT_THROW((void)sim->run(owner->send_file(channel, source, cancelled)), boost::system::system_error);
    EXPECT_EQ(sim->calls().count("messages.sendMedia"), sends);
}

TEST(SimUploadLatency, PartsInFlightShareTheRoundTrips)
{
    mtproto::sim::ServerOptions options;
    options.latency.per_call = std::chrono::milliseconds(100);
    SimTelegramBuilder builder;
    builder.options(options).user(kOwner, "Owner");
    auto sim = builder.build();
    auto owner = sim->login(kOwner);
    const std::string bytes = qv::test::pattern_bytes(6 * kPart, 5);
    mtproto::UploadSource source;
    source.memory = std::make_shared<const Bytes>(bytes.begin(), bytes.end());
    source.file_name = "six.bin";

    struct Case
    {
        int parallel;
        std::chrono::milliseconds took;
    };

    for (const Case c : {Case{1, std::chrono::milliseconds(600)},
                         Case{3, std::chrono::milliseconds(200)},
                         Case{4, std::chrono::milliseconds(200)}}) {
        SCOPED_TRACE(c.parallel);
        mtproto::UploadOptions upload;
        upload.parallel_parts = c.parallel;
        const auto start = sim->clock.steady_now();
        const auto uploaded = sim->run(owner->upload_file(source, upload));
        EXPECT_EQ(sim->clock.steady_now() - start, c.took);
        EXPECT_EQ(uploaded.parts, 6);
    }
}

TEST_F(SimUpload, ASendOfAnIncompleteOrMislabelledUploadIsRefused)
{
    const std::string bytes = qv::test::pattern_bytes(2 * kPart + 5, 9);
    mtproto::UploadSource source;
    source.memory = std::make_shared<const Bytes>(bytes.begin(), bytes.end());
    source.file_name = "part.bin";
    const mtproto::UploadedFile uploaded = sim->run(owner->upload_file(source, {}));
    ASSERT_EQ(uploaded.parts, 3);

    struct Case
    {
        const char* what;
        void (*change)(mtproto::UploadedFile&);
        const char* error;
    };

    const Case cases[] = {
        {"a part more than uploaded", [](mtproto::UploadedFile& f) { ++f.parts; }, "FILE_PART_3_MISSING"},
        {"sent as a big file", [](mtproto::UploadedFile& f) { f.big = true; }, "FILE_PARTS_INVALID"},
        {"an unknown file id", [](mtproto::UploadedFile& f) { ++f.file_id; }, "FILE_PARTS_INVALID"},
        {"no parts", [](mtproto::UploadedFile& f) { f.parts = 0; }, "FILE_PARTS_INVALID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mtproto::UploadedFile changed = uploaded;
        c.change(changed);
        try {
            (void)sim->run(owner->send_file(channel, changed, {}));
            ADD_FAILURE() << "sent";
        } catch (const RpcError& e) {
            EXPECT_EQ(e.raw_name(), c.error);
        }
    }
    // The parts are still there for the right send, and spent by it.
    const auto sent = sim->run(owner->send_file(channel, uploaded, {}));
    EXPECT_EQ(sent.file_size(), static_cast<std::int64_t>(bytes.size()));
    EXPECT_THROW((void)sim->run(owner->send_file(channel, uploaded, {})), RpcError);
}

} // namespace
