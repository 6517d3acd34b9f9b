// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "support/sim_telegram.h"
#include "support/temp_data_root.h"
#include "transfers/upload/upload_client.h"
#include "transfers/upload/upload_errors.h"

namespace qv::transfers::upload_test {
namespace {

using namespace qv::transfers::upload;

namespace fs = std::filesystem;
using qv::test::SimTelegramBuilder;

constexpr const char* kOwner = "+390000000001";
constexpr std::int64_t kPart = 524288;

std::string pattern(std::int64_t size, int seed)
{
    std::string out(static_cast<std::size_t>(size), '\0');
    std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(seed);
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xFF);
    }
    return out;
}

class UploadClient : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mtproto::sim::ServerOptions options;
        options.latency.per_call = std::chrono::milliseconds(100);
        SimTelegramBuilder builder;
        builder.options(options).user(kOwner, "Owner").channel(kOwner, "Film").channel(kOwner, "Archive");
        sim = builder.build();
        film = builder.channels().at(0);
        archive = builder.channels().at(1);
        client = std::make_unique<upload::UploadClient>(sim->login(kOwner), 3);
    }

    std::string download(const mtproto::Message& m)
    {
        mtproto::Bytes whole;
        (void)sim->run(client->client().download_media(m.media, &whole, {}));
        return std::string(whole.begin(), whole.end());
    }

    int saved_parts() { return sim->calls().count("upload.saveFilePart"); }

    std::unique_ptr<qv::test::SimTelegram> sim;
    mtproto::PeerId film = 0, archive = 0;
    std::unique_ptr<upload::UploadClient> client;
    test::TempDataRoot root;
};

TEST_F(UploadClient, AFileGoesInPartBlocksAndArrivesWhole)
{
    // Named bytes, not a file: a file's parts are read on a thread of their own, and a read that a loaded
    // machine delays lets the simulated clock run past it, so the parts in flight would vary. Files are
    // read in SplitPartsAreWindowsOfTheSource.
    const std::string bytes = pattern(5 * 1048576, 1);
    std::vector<std::int64_t> progress;
    SendFileRequest request;
    request.file = memory_source("five.mkv", std::make_shared<const mtproto::Bytes>(bytes.begin(), bytes.end()));
    request.caption = "Path: Film";
    request.progress = [&](std::int64_t done, std::int64_t) -> mtproto::Task<void> {
        progress.push_back(done);
        co_return;
    };
    const auto sent = sim->run(client->send_file(film, std::move(request)));
    EXPECT_EQ(saved_parts(), 10);
    // Every part takes one 100 ms round trip and starts when another ends (or at once), so the parts in
    // flight in each stretch are exactly those answered at its end.
    std::map<mtproto::SysTime, int> answered_at;
    for (const auto& call : sim->calls().of("upload.saveFilePart"))
        ++answered_at[call.time];
    int most = 0;
    for (const auto& [at, n] : answered_at)
        most = std::max(most, n);
    EXPECT_EQ(most, 3);
    EXPECT_EQ(progress.size(), 10u);
    EXPECT_EQ(progress.back(), static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(sent.file_name(), "five.mkv");
    EXPECT_EQ(sent.text.text, "Path: Film");
    EXPECT_EQ(download(sent), bytes);
}

TEST_F(UploadClient, ACancelMidTransferSendsNoMessage)
{
    const std::string bytes = pattern(8 * kPart, 2);
    SendFileRequest request;
    request.file = memory_source("big.mkv", std::make_shared<const mtproto::Bytes>(bytes.begin(), bytes.end()));
    request.progress = [&](std::int64_t done, std::int64_t) -> mtproto::Task<void> {
        if (done >= 2 * kPart)
            client->mark_upload_cancelled(true);
        co_return;
    };
    const auto before = sim->run(client->client().get_history(film, {10, 0, 0, 0})).messages.size();
    try {
        (void)sim->run(client->send_file(film, std::move(request)));
        ADD_FAILURE() << "sent";
    } catch (const UploadCanceled& e) {
        EXPECT_STREQ(e.what(), "Upload canceled by user");
        EXPECT_FALSE(is_recoverable_telegram_error(e));
    }
    EXPECT_LT(saved_parts(), 8);
    EXPECT_EQ(sim->run(client->client().get_history(film, {10, 0, 0, 0})).messages.size(), before);
    // Still cancelled: the next send does not start; cleared, it goes.
    SendFileRequest again;
    again.file = memory_source("small.bin", std::make_shared<const mtproto::Bytes>(10, std::uint8_t{7}));
    EXPECT_THROW((void)sim->run(client->send_file(film, again)), UploadCanceled);
    client->mark_upload_cancelled(false);
    EXPECT_EQ(sim->run(client->send_file(film, again)).file_name(), "small.bin");
}

TEST_F(UploadClient, SplitPartsAreWindowsOfTheSource)
{
    const std::string bytes = pattern(7 * 1048576 / 2, 3);
    std::ofstream(root / "x", std::ios::binary) << bytes;
    const auto parts = split_file(root / "x", 3 * 1048576);
    ASSERT_TRUE(parts.ok()) << parts.error().message;
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0].file_name, "x.001");
    EXPECT_EQ((*parts)[0].offset, 0);
    EXPECT_EQ((*parts)[0].file_size, 3 * 1048576);
    EXPECT_EQ((*parts)[1].file_name, "x.002");
    EXPECT_EQ((*parts)[1].offset, 3 * 1048576);
    EXPECT_EQ((*parts)[1].file_size, 1048576 / 2);
    EXPECT_EQ((*parts)[1].path, root / "x");
    // Nothing was written beside the source.
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 1);

    SendFileRequest second;
    second.file = (*parts)[1].source();
    const auto sent = sim->run(client->send_file(film, second));
    EXPECT_EQ(sent.file_name(), "x.002");
    EXPECT_EQ(download(sent), bytes.substr(3 * 1048576));

    EXPECT_FALSE(split_file(root / "x", 0).ok());
    EXPECT_FALSE(split_file(root / "missing", 10).ok());
}

TEST_F(UploadClient, NamedBytesArriveAsADocumentAndTheirForwardReachesASecondChannel)
{
    const std::string bytes = "subtitle text\n";
    SendFileRequest request;
    request.file = memory_source("Film.srt", std::make_shared<const mtproto::Bytes>(bytes.begin(), bytes.end()));
    request.caption = std::string(1024, 'c'); // the longest the account takes
    const auto sent = sim->run(client->send_file(film, request));
    EXPECT_EQ(sent.file_name(), "Film.srt");
    EXPECT_EQ(sent.text.text, request.caption);
    EXPECT_EQ(download(sent), bytes);

    const auto copies = sim->run(client->forward_messages(archive, film, {sent.id}));
    ASSERT_EQ(copies.size(), 1u);
    ASSERT_TRUE(copies[0].has_value());
    EXPECT_EQ(copies[0]->chat, archive);
    EXPECT_EQ(copies[0]->file_name(), "Film.srt");
    EXPECT_EQ(download(*copies[0]), bytes);
}

TEST_F(UploadClient, ACaptionOverTheLimitIsRefusedBeforeAnyPartAndNeverCut)
{
    const std::string emoji = "\xF0\x9F\x8E\xAC"; // two UTF-16 units, as Telegram counts
    std::string emojis;
    for (int i = 0; i < 512; ++i)
        emojis += emoji;
    for (const std::string& caption : {std::string(1025, 'c'), emojis + "c"}) {
        SCOPED_TRACE(caption.size());
        SendFileRequest request;
        request.file = memory_source("Film.srt", std::make_shared<const mtproto::Bytes>(3, 'x'));
        request.caption = caption;
        try {
            (void)sim->run(client->send_file(film, request));
            ADD_FAILURE() << "the caption was sent";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "Didascalia oltre 1024 caratteri: Film.srt");
        }
    }
    EXPECT_EQ(saved_parts(), 0);
    EXPECT_EQ(sim->calls().count("messages.sendMedia"), 0);

    SendFileRequest whole;
    whole.file = memory_source("Film.srt", std::make_shared<const mtproto::Bytes>(3, 'x'));
    whole.caption = emojis;
    EXPECT_EQ(sim->run(client->send_file(film, whole)).text.text, emojis);
}

TEST_F(UploadClient, TheFileLimitFollowsTheAccountUnlessLowered)
{
    EXPECT_EQ(sim->run(client->max_file_size()), mtproto::kUploadLimitFree);
    client->set_max_file_size_override(3 * 1048576);
    EXPECT_EQ(sim->run(client->max_file_size()), 3 * 1048576);
    EXPECT_EQ(client->reset_upload_parallelism(0), (std::pair<int, int>{3, 1}));
    EXPECT_EQ(client->parallel_upload_blocks(), 1);
}

} // namespace
} // namespace qv::transfers::upload_test
