// The bot's browse page of a folder with 20 000 subfolders and one file against reading the whole folder:
// a page reads one slice of the folders, so it should cost a small part of the whole. And a user's press
// on that folder's pages in the chat, from the press to its edit, against the page read alone.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>

#include "bot/conversation/browse_view.h"
#include "bot/conversation/callback_families.h"
#include "bot/conversation/library_callbacks.h"
#include "bot/library/browse.h"
#include "bot_bed.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/bot_tree.h"
#include "storage/index/index_db.h"
#include "storage/settings/settings_store.h"
#include "storage/sqlite/connection.h"

namespace {

namespace fs = std::filesystem;
namespace lib = qv::bot::library;

constexpr const char* kFolder = "many";
constexpr int kSubfolders = 20000;

/// An index of its own below the temp folder: one folder holding 20 000 subfolders and one file.
const std::string& many_folders()
{
    static const std::string folder = [] {
        std::string pattern = (fs::temp_directory_path() / "qv-bot-browse-bench-XXXXXX").string();
        const char* made = ::mkdtemp(pattern.data());
        if (made == nullptr)
            std::abort();
        // Removed with the program's static objects.
        static const struct Remove
        {
            fs::path path;
            ~Remove()
            {
                std::error_code ec;
                fs::remove_all(path, ec);
            }
        } remove{made};
        qv::storage::settings::testing::reset_settings_store(
            qv::storage::settings::settings_paths_from_environment(made));
        const fs::path index = fs::path(made) / "database.db";
        if (!qv::storage::settings::save_config({{"DB_NAME", index.string()}}).ok())
            std::abort();
        if (!qv::storage::index::create_tables(index).ok())
            std::abort();
        auto db = qv::storage::sqlite::open(index);
        if (!db.ok())
            std::abort();
        auto& conn = *db.value();
        SQLite::Transaction transaction(conn);
        conn.exec(
            "INSERT INTO folders (id, name, path, parent_folders, type, status) VALUES ('many', 'Many', '', "
            "'0000000000', 'folder', 'active')");
        SQLite::Statement insert(
            conn,
            "INSERT INTO folders (id, name, path, parent_folders, type, status) VALUES (?, ?, '', "
            "'many', 'folder', 'active')");
        for (int i = 0; i < kSubfolders; ++i) {
            insert.bind(1, "sub" + std::to_string(i));
            insert.bind(2, "Folder " + std::to_string(i));
            insert.exec();
            insert.reset();
        }
        conn.exec("INSERT INTO files (message_id, channel_id, peso, file_name, date, caption, parent_id, "
                  "type, ext, "
                  "status) VALUES ('1', '-1001', 1, 'one.mkv', '2024', '', 'many', 'file', 'mkv', 'active')");
        transaction.commit();
        return std::string(kFolder);
    }();
    return folder;
}

void BM_BrowsePageManyFolders(benchmark::State& state)
{
    const auto& folder = many_folders();
    for (auto _ : state) {
        auto page = lib::get_folder_browse_page(folder, 0, 15);
        if (!page.ok() || page.value().total != kSubfolders + 1)
            state.SkipWithError("the page was not read");
        benchmark::DoNotOptimize(page);
    }
}

void BM_FolderContentsManyFolders(benchmark::State& state)
{
    const auto& folder = many_folders();
    for (auto _ : state) {
        auto contents = lib::get_folder_contents(folder);
        if (!contents.ok() || contents.value().folders.size() != kSubfolders)
            state.SkipWithError("the folder was not read");
        benchmark::DoNotOptimize(contents);
    }
}

/// The bot's bed with the folder of 20 000 subfolders offered by the bot, the owner's list of its first page
/// sent, and the data of its "Avanti" button.
struct BrowseBed
{
    BrowseBed()
        : bed("qv-bot-browse-bench", [](qv::bench::BotBed&) {
            (void)many_folders();
            if (auto ready = qv::storage::bot::create_tables(); !ready.ok())
                throw std::runtime_error(ready.error().message);
            if (auto added = qv::storage::bot::add_folder(kFolder, "Many"); !added.ok())
                throw std::runtime_error(added.error().message);
        })
    {
        bed.run(first_page());
        const auto last = bed.last_message();
        list = last.id;
        if (const auto* keyboard = std::get_if<mtproto::InlineKeyboard>(&last.buttons))
            for (const auto& row : keyboard->rows)
                for (const auto& button : row)
                    if (button.text.find("Avanti") != std::string::npos)
                        next.assign(button.data.begin(), button.data.end());
        // "br:<folder>:<offset>": the next page's press, and the one after it by the same token.
        const auto colon = next.rfind(':');
        if (next.rfind("br:", 0) != 0 || colon == std::string::npos)
            throw std::runtime_error("no Avanti button on the folder's list");
        after_next = next.substr(0, colon + 1) + std::to_string(std::stoll(next.substr(colon + 1)) + 15);
    }

    mtproto::Task<void> first_page()
    {
        auto c = bed.conversation_of_owner();
        co_await qv::bot::send_browse_list(c, bed.owner.id, bed.owner.id, std::nullopt, kFolder, 0);
    }

    mtproto::Task<void> press(const std::string& data)
    {
        auto c = bed.conversation_of_owner();
        const auto query = bed.press_of_owner(list, data);
        co_await qv::bot::handle_library_callback(c, query, qv::bot::parse_callback(query.data));
    }

    qv::bench::BotBed bed;
    mtproto::MessageId list = 0;
    std::string next;
    std::string after_next;
};

void BM_BrowsePressFolder20k(benchmark::State& state)
{
    std::unique_ptr<BrowseBed> bed;
    try {
        bed = std::make_unique<BrowseBed>();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    int press = 0;
    for (auto _ : state) // pages 2 and 3 by turns: every press changes the message
        bed->bed.run(bed->press(++press % 2 == 1 ? bed->next : bed->after_next));
    // The list shows page 2 or 3: the presses reached the chat.
    if (bed->bed.last_message().id != bed->list)
        state.SkipWithError("the presses did not edit the list");
}

BENCHMARK(BM_BrowsePageManyFolders)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FolderContentsManyFolders)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BrowsePressFolder20k)->Unit(benchmark::kMillisecond);

} // namespace
