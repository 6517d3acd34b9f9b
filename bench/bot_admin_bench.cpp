// One press of the admins' user panel (admin:page:) over 10 000 users, from the press to its edit in the
// in-process simulated Telegram: the admin test, the page query and its count on the pool, the edit
// through the send queue. Compared with one folded user search over 10 000 users.

#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>

#include "bot/conversation/admin_panel.h"
#include "bot_bed.h"
#include "storage/bot/bot_schema.h"

namespace {

using qv::bench::must;

/// The bot's bed with 10 000 users and the owner as admin in the bot database, and the owner's panel
/// message to press on.
struct PanelBed
{
    PanelBed()
        : bed("qv-bot-admin-bench", [this](qv::bench::BotBed& b) { fill_users(b.owner.id); })
    {
        mtproto::NewMessage command;
        command.sender = bed.owner;
        command.message.id = 1;
        command.message.chat = command.message.sender = bed.owner.id;
        command.message.text.text = "/admin";
        bed.run(open_panel(command));
        const auto last = bed.last_message();
        if (last.text.text.find("Pannello utenti") == std::string::npos)
            throw std::runtime_error("no panel");
        panel = last.id;
    }

    static void fill_users(std::int64_t owner)
    {
        if (auto ready = qv::storage::bot::create_tables(); !ready.ok())
            throw std::runtime_error(ready.error().message);
        auto db = must(qv::storage::bot::connect_bot_db());
        db->exec("BEGIN");
        SQLite::Statement insert(
            *db,
            "INSERT OR REPLACE INTO users (telegram_id, first_name, last_name, username, "
            "status, banned, role, request_date) VALUES (?, ?, ?, ?, 1, 0, ?, "
            "'2026-01-01T00:00:00')");
        const char* firsts[] = {"Mario", "Élodie", "Anna", "Luca", "Søren", "Giulia", "Zoë", "Marco"};
        for (int i = 0; i < 10000; ++i) {
            insert.reset();
            insert.bind(1, 700000 + i);
            insert.bind(2, std::string(firsts[i % 8]) + std::to_string(i % 97));
            insert.bind(3, "Rossi");
            insert.bind(4, "panel_user_" + std::to_string(i));
            insert.bind(5, 1);
            insert.exec();
        }
        insert.reset();
        insert.bind(1, owner);
        insert.bind(2, "Owner");
        insert.bind(3, "");
        insert.bind(4, "bench_owner");
        insert.bind(5, 4);
        insert.exec();
        db->exec("COMMIT");
    }

    mtproto::Task<void> open_panel(mtproto::NewMessage command)
    {
        auto c = bed.conversation_of_owner();
        if (!co_await qv::bot::on_admin_message(c, command))
            throw std::runtime_error("/admin not taken");
    }

    mtproto::Task<void> press(int page)
    {
        auto c = bed.conversation_of_owner();
        const auto query = bed.press_of_owner(panel, "admin:page:" + std::to_string(page));
        benchmark::DoNotOptimize(co_await qv::bot::on_admin_callback(c, query));
    }

    qv::bench::BotBed bed;
    mtproto::MessageId panel = 0;
};

void BM_AdminPanelPage10k(benchmark::State& state)
{
    std::unique_ptr<PanelBed> bed;
    try {
        bed = std::make_unique<PanelBed>();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what()); // the bed could not be made: the other benchmarks still run
        return;
    }
    int page = 0;
    for (auto _ : state)
        bed->bed.run(bed->press(++page % 2 + 1)); // pages 1 and 2 by turns: every press changes the message
}

} // namespace

BENCHMARK(BM_AdminPanelPage10k)->Unit(benchmark::kMillisecond);
