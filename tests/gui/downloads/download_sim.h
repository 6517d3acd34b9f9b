/*
 * Gives each test a simulated Telegram with one channel and two posted documents, a connected
 * client on its own loop, and a temporary root holding the index, the queue database and the
 * output folder. The constructor builds these in order, page() makes a tab wired to them, and
 * request() describes a download from the channel. The static helpers then find a job in the tab
 * by its file name, which is the key that ties a request, a job and a table row together. The
 * account callback given to a tab reads the fixture's members, so a tab must not outlive its
 * fixture.
 */
#pragma once

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <QPushButton>
#include <QTableWidget>

#include <gtest/gtest.h>

#include "base/loop.h"
#include "pages/downloads/download_tab.h"
#include "storage/download_queue/download_queue_store.h"
#include "storage/index/index_db.h"
#include "support/must.h"
#include "support/qt_wait.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"

namespace qv::pages::downloads {

namespace fs = std::filesystem;
namespace dq = storage::download_queue;
using namespace std::chrono_literals;
using qv::test::must;

inline constexpr const char* kPhone = "+390000000001";

// Binary mode keeps the bytes exact, so the result can be compared with what was posted. A file
// that cannot be opened gives an empty string, the same as an empty file.
inline std::string read_all(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

/// A channel with a small and a 3 MiB document, the account on a loop of its own, and a queue database.
class DownloadSim : public ::testing::Test
{
protected:
    DownloadSim()
    {
        // EXPECT is used here because gtest's fatal assertions cannot return from a constructor;
        // after a failure the rest of the setup still runs.
        EXPECT_TRUE(storage::index::create_tables(root / "database.db").ok());
        qv::test::SimTelegramBuilder builder;
        builder.user(kPhone, "Owner").channel(kPhone, "Film");
        sim = builder.build();
        channel = std::to_string(builder.channels().front());
        auto poster = sim->login(kPhone);
        small = qv::test::pattern_bytes(200 * 1024, 3);
        big = qv::test::pattern_bytes(3 * 1024 * 1024, 4);
        small_id = std::to_string(sim->post_document(channel, kPhone, small, "small.bin").id);
        big_id = std::to_string(sim->post_document(channel, kPhone, big, "big.bin").id);
        loop->start();
        client = sim->factory()->user_client(loop->executor(), poster->session_string(), sim->options());
        // The client is a parameter and not a capture: the coroutine frame keeps its own copy of a
        // parameter, while captures live in the lambda object.
        auto connect = [](std::shared_ptr<mtproto::Client> c) -> mtproto::Task<void> {
            co_await c->connect();
            (void)co_await c->get_dialogs();
        };
        EXPECT_TRUE(loop->submit(connect(client), 10s).ok());
        fs::create_directories(out);
    }

    ~DownloadSim() override
    {
        // The loop stops before the client is released. Left to the members' reverse order, the
        // client would go first, with the loop still running.
        loop->stop();
        client.reset();
    }

    std::unique_ptr<DownloadTab> page(bool autostart = true, bool with_account = true)
    {
        DownloadPageServices services;
        services.autostart = autostart;
        services.queue_db = queue_db;
        if (with_account)
            services.current_account = [this] { return std::optional<ui::CurrentAccount>({client, loop}); };
        auto tab = std::make_unique<DownloadTab>(std::move(services));
        tab->resize(900, 420);
        return tab;
    }

    AddDownloadRequest request(const std::string& message, const std::string& name)
    {
        AddDownloadRequest r;
        r.channel_id = channel;
        r.message_id = message;
        r.dest_path = (out / name).string();
        r.file_name = name;
        r.requested_bot_limit = 0;
        return r;
    }

    static std::optional<dq::DownloadJob> find(const DownloadTab& tab, const std::string& name)
    {
        for (const auto& job : tab.jobs())
            if (job.file_name == name)
                return job;
        return std::nullopt;
    }

    // A job that is not listed yet reads as false, so this can be polled from the moment a request
    // is made.
    static bool has_status(const DownloadTab& tab, const std::string& name, const std::string& status)
    {
        const auto job = find(tab, name);
        return job && job->status == status;
    }

    static void click_on_row(DownloadTab& tab, const std::string& name, const char* button)
    {
        auto* table = tab.findChild<QTableWidget*>(QStringLiteral("downloadJobsTable"));
        ASSERT_NE(table, nullptr);
        for (int row = 0; row < table->rowCount(); ++row)
            if (table->item(row, 0)->text() == QString::fromStdString(name))
                table->selectRow(row);
        auto* b = tab.findChild<QPushButton*>(QString::fromLatin1(button));
        ASSERT_NE(b, nullptr);
        b->click();
    }

    // Declared first because out and queue_db are computed from it, and so destroyed after them.
    qv::test::TempDataRoot root;
    fs::path out = root / "out";
    fs::path queue_db = root / "download_queue.db";
    std::unique_ptr<qv::test::SimTelegram> sim;
    std::string channel;
    std::string small;
    std::string big;
    std::string small_id;
    std::string big_id;
    std::shared_ptr<Loop> loop = std::make_shared<Loop>("account");
    std::shared_ptr<mtproto::Client> client;
};

} // namespace qv::pages::downloads
