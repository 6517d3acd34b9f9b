// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include "base/blocking_runner.h"
#include "smartphone/thumbnails.h"
#include "storage/index/index_db.h"
#include "storage/index/smartphone_store.h"
#include "support/loop_run.h"
#include "support/temp_data_root.h"

namespace qv::smartphone {
namespace {

namespace ix = storage::index;
using Report = std::tuple<std::int64_t, std::int64_t, std::string>;

/// A batch that answers from a script and records what it was asked.
struct FakeBatch
{
    std::vector<channels::ThumbnailResult> answers;
    std::vector<channels::ThumbnailRequest> asked;

    ThumbnailBatch batch()
    {
        return [this](std::shared_ptr<mtproto::Client>,
                      channels::ThumbnailRequest request,
                      channels::ThumbnailProgress progress) -> mtproto::Task<channels::ThumbnailResult> {
            asked.push_back(request);
            progress(0, 2, "Caricamento anteprima immagini · 1/2");
            progress(2, 2, "Anteprime immagini pronte");
            channels::ThumbnailResult out = answers.at(asked.size() - 1);
            co_return out;
        };
    }
};

channels::ThumbnailResult
batch_result(std::int64_t attempted, std::optional<std::int64_t> next, bool exhausted)
{
    channels::ThumbnailResult r;
    r.downloaded = attempted;
    r.scanned = attempted;
    r.attempted = attempted;
    r.next_cursor = next;
    r.exhausted = exhausted;
    r.cache_path = "/cache/smartphone";
    return r;
}

class SmartphoneThumbnails : public ::testing::Test
{
protected:
    void SetUp() override
    {
        path = root / "database.db";
        ASSERT_TRUE(ix::create_tables(path).ok());
        ASSERT_TRUE(ix::ensure_smartphone_import_schema(path).ok());
    }

    void device(const std::string& id, const std::string& folder, bool cache)
    {
        auto db = ix::smartphone_connect(path);
        ASSERT_TRUE(db.ok());
        ix::register_smartphone_device(**db, id, id, 0, folder, 1);
        ix::SmartphoneSettingsChange change;
        change.cache_enabled = cache;
        ASSERT_TRUE(ix::set_smartphone_device_settings(path, id, change, 1).ok());
    }

    SmartphoneThumbnailResult run(FakeBatch& fake, SmartphoneThumbnailRequest request)
    {
        request.db_path = path;
        channels::ThumbnailServices services;
        services.runner = &runner;
        return test::run_on_loop(ioc,
                                 download_smartphone_thumbnails(
                                     nullptr,
                                     std::move(request),
                                     [this](std::int64_t c, std::int64_t t, const std::string& m) {
                                         reports.emplace_back(c, t, m);
                                     },
                                     services,
                                     fake.batch()));
    }

    test::TempDataRoot root;
    std::filesystem::path path;
    boost::asio::io_context ioc;
    InlineRunner runner;
    std::vector<Report> reports;
};

TEST_F(SmartphoneThumbnails, GivenFoldersWhileNoPhoneHasThumbnailsOnEndAtOnce)
{
    device("a", "f1", false);
    FakeBatch fake;
    SmartphoneThumbnailRequest request;
    request.root_folder_ids = {"f1", "elsewhere"};
    const auto result = run(fake, request);
    EXPECT_EQ(result.status, "no_enabled_devices");
    EXPECT_TRUE(fake.asked.empty());
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(result.to_json(),
              (nlohmann::json{{"downloaded", 0}, {"skipped", 0}, {"status", "no_enabled_devices"}}));
}

TEST_F(SmartphoneThumbnails, TheLimitSetsTheBatchSize)
{
    device("a", "f1", true);
    for (const auto& [limit, size] : std::vector<std::pair<std::optional<std::int64_t>, std::int64_t>>{
             {0, 1}, {1000, 500}, {std::nullopt, 100}}) {
        FakeBatch fake;
        fake.answers = {batch_result(1, std::nullopt, true)};
        SmartphoneThumbnailRequest request;
        request.limit = limit;
        (void)run(fake, request);
        ASSERT_EQ(fake.asked.size(), 1u);
        EXPECT_EQ(fake.asked[0].limit_override, size);
        EXPECT_TRUE(fake.asked[0].force);
        EXPECT_EQ(fake.asked[0].thumbnail_size, 192);
        EXPECT_EQ(fake.asked[0].jpeg_quality, 72);
        EXPECT_EQ(fake.asked[0].root_folder_ids, std::vector<std::string>{"f1"});
    }
}

TEST_F(SmartphoneThumbnails, TwoBatchesReportTheirNumbersAndOnlyTheRunsEnd)
{
    device("a", "f1", true);
    device("b", "f2", false);
    FakeBatch fake;
    fake.answers = {batch_result(3, 77, false), batch_result(2, std::nullopt, false)};
    const auto result = run(fake, {});
    ASSERT_EQ(fake.asked.size(), 2u);
    EXPECT_FALSE(fake.asked[0].start_before_rowid.has_value());
    EXPECT_EQ(fake.asked[1].start_before_rowid, 77);
    EXPECT_EQ(reports,
              (std::vector<Report>{{0, 2, "Caricamento anteprima immagini · lotto 1"},
                                   {3, 3, "Anteprime aggiornate · continuo con il lotto 2"},
                                   {0, 2, "Caricamento anteprima immagini · lotto 2"},
                                   {5, 5, "Anteprime immagini pronte"}}));
    EXPECT_EQ(result.batches, 2);
    EXPECT_EQ(result.attempted, 5);
    EXPECT_EQ(result.downloaded, 5);
    EXPECT_EQ(result.cache_path, "/cache/smartphone");
    EXPECT_EQ(result.status, "done");
}

TEST_F(SmartphoneThumbnails, ADisconnectedClientEndsAfterTheFirstBatch)
{
    device("a", "f1", true);
    FakeBatch fake;
    channels::ThumbnailResult down;
    down.status = "disconnected";
    fake.answers = {down};
    const auto result = run(fake, {});
    EXPECT_EQ(result.status, "disconnected");
    EXPECT_EQ(result.batches, 1);
    EXPECT_EQ(result.attempted, 0);
    EXPECT_EQ(result.downloaded, 0);
    EXPECT_EQ(std::get<2>(reports.back()), "Anteprime immagini pronte");
}

} // namespace
} // namespace qv::smartphone
