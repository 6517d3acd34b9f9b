#pragma once

// Downloads on a simulated Telegram in virtual time: the account owns channel "Film", where two bots are
// members (one on the account's DC, one elsewhere); the index is a fresh database.db in a temporary folder
// and blocking work runs inline, so every step is deterministic.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "base/blocking_runner.h"
#include "storage/index/index_db.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"
#include "transfers/download/chunk_folder.h"
#include "transfers/download/download_engine.h"

namespace qv::transfers::dltest {

using qv::test::pattern_bytes;

inline constexpr const char* kOwner = "+390000000001";
inline constexpr std::int64_t kMiB = 1048576;

inline std::string read_all(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_all(const std::filesystem::path& file, const std::string& bytes)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

/// Names in a folder, hidden ones included, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class DownloadSim : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qv::test::SimTelegramBuilder builder;
        mtproto::sim::ServerOptions options;
        options.latency.per_call =
            std::chrono::milliseconds(10); // virtual: lets concurrent readers interleave
        builder.options(options).flood(false);
        builder.user(kOwner, "Owner").channel(kOwner, "Film");
        builder.bot(kOwner, "near_bot", 2).bot(kOwner, "far_bot", 4);
        sim = builder.build();
        channel = builder.channels().front();
        for (const auto* bot : {"@near_bot", "@far_bot"})
            ASSERT_TRUE(sim->admin().member_add(std::to_string(channel), bot).ok());
        tokens = builder.tokens();
        owner = sim->login(kOwner);
        (void)sim->run(owner->get_dialogs()); // the account knows its channels, as after a login
        index_db = root.path() / "database.db";
        const auto created = storage::index::create_tables(index_db);
        ASSERT_TRUE(created.ok()) << created.error().message;
        env.runner = &runner;
        env.clock = &sim->clock;
        env.tunables = DownloadTunables::from_env({});
        env.index_db = index_db;
        out = root.path() / "out";
    }

    void TearDown() override
    {
        owner.reset(); // clients go before the io_context they run on
        bots.clear();
    }

    std::shared_ptr<mtproto::Client> bot(std::size_t i)
    {
        while (bots.size() <= i)
            bots.push_back(sim->start_bot(tokens.at(bots.size()), "bot" + std::to_string(bots.size())));
        return bots.at(i);
    }

    /// Posts `bytes` as a document of the channel and gives its message id as the index stores it.
    std::string post(const std::string& bytes, const std::string& name = "film.mkv")
    {
        return std::to_string(sim->post_document(std::to_string(channel), kOwner, bytes, name).id);
    }

    [[nodiscard]] std::string channel_text() const { return std::to_string(channel); }

    std::string download(const std::shared_ptr<mtproto::Client>& client,
                         const std::string& message,
                         const std::filesystem::path& destination,
                         DownloadProgress progress = {})
    {
        return sim->run(
            download_file_async(env, client, channel_text(), message, destination, std::move(progress)));
    }

    /// The upload.getFile windows asked since `mark`.
    std::vector<mtproto::sim::FilePartCall> file_calls(std::size_t mark)
    {
        std::vector<mtproto::sim::FilePartCall> calls;
        for (const auto& call : sim->calls().since(mark))
            if (call.method == "upload.getFile" && call.file_part)
                calls.push_back(*call.file_part);
        return calls;
    }

    qv::test::TempDataRoot root;
    std::unique_ptr<qv::test::SimTelegram> sim;
    mtproto::PeerId channel = 0;
    std::vector<std::string> tokens;
    std::shared_ptr<mtproto::Client> owner;
    std::vector<std::shared_ptr<mtproto::Client>> bots;
    std::filesystem::path index_db;
    InlineRunner runner;
    DownloadEnv env;
    std::filesystem::path out;
};

} // namespace qv::transfers::dltest
