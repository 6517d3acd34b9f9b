/*
 * Builds the deterministic world that bot and channel tests run in: the constructor seeds a
 * simulated Telegram, logs the owner in, and wires database, registry, catalogue and scheduler
 * into `services`. The database and the services take the simulator's clock, so pauses and
 * cooldowns follow its time. Tests change rights through `admin`, run coroutines with `await` or
 * `sim->run`, and then look at the outcome from two sides: the rows in the SQLite file and the
 * calls the simulator recorded after a mark. Bots and channels are addressed by creation index,
 * and the names built from that index must agree throughout.
 */
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include "base/blocking_runner.h"
#include "bot_fixture.h"
#include "identities/bot_access.h"
#include "identities/bot_channel_access.h"
#include "identities/index_media_catalog.h"
#include "identities/scheduler/async_bot_runtime.h"
#include "mtproto/peer_id.h"
#include "mtproto/sim/admin.h"
#include "support/sim_telegram.h"

namespace qv::test {

inline constexpr const char* kChannelOwner = "+390000000001";

/// A data root with the registry and the scheduler on the simulator's virtual time, a simulated Telegram
/// with `bots` bots (bot_0_bot ...) and `channels` channels of the owner, the owner logged in, and the
/// services of the bot channel operations (blocking work inline, so every run is deterministic).
class BotChannelWorld
{
public:
    explicit BotChannelWorld(int bots,
                             int channels,
                             mtproto::sim::ServerOptions options = {},
                             const std::vector<std::string>& other_users = {})
    {
        SimTelegramBuilder builder;
        // Set on the by-value copy before the builder gets it, so it wins over what the caller
        // passed; a test that wants a flood injects a fault rule.
        options.flood.enabled = false;
        builder.options(options).user(kChannelOwner, "Owner");
        for (const auto& phone : other_users)
            builder.user(phone, "Other");
        // `bot_ref` rebuilds this name from the index, so the two patterns must change together.
        for (int i = 0; i < bots; ++i)
            builder.bot(kChannelOwner, "bot_" + std::to_string(i) + "_bot");
        // `records` repeats this title pattern.
        for (int i = 0; i < channels; ++i)
            builder.channel(kChannelOwner, "Canale " + std::to_string(i));
        sim = builder.build();
        tokens = builder.tokens();
        for (const auto id : builder.channels())
            channel_ids.push_back(std::to_string(id));
        main = sim->login(kChannelOwner);

        // Comes before the registry and the scheduler below, which both take a reference to it.
        db = std::make_unique<storage::bot_access::BotAccessDb>(data.root / "bot_access.db", sim->clock);
        services.factory = sim->factory();
        services.clock = &sim->clock;
        services.runner = &runner;
        services.registry = std::make_shared<identities::AsyncBotAccess>(runner, *db);
        // Shares the registry above, so rows saved through the catalogue reach the file that
        // `stored_rows` reads.
        services.catalog = std::make_shared<identities::IndexMediaCatalog>(
            runner, services.registry, data.root / "database.db");
        services.scheduler = std::make_shared<identities::scheduler::AsyncBotRuntime>(
            identities::scheduler::BotRuntimeManager(*db), runner);
    }

    /// sim->run for results that have no default value (Result<T>).
    template <class T> T await(mtproto::Task<T> task)
    {
        // Wrapping in an optional gives `run` a type with a default value. The lambda captures
        // nothing and takes the task as a parameter, which lives in the coroutine frame and so
        // outlasts the lambda object.
        auto held = [](mtproto::Task<T> inner) -> mtproto::Task<std::optional<T>> {
            co_return std::optional<T>(co_await std::move(inner));
        };
        return std::move(*sim->run(held(std::move(task))));
    }

    [[nodiscard]] std::string bot_ref(int i) const { return "@bot_" + std::to_string(i) + "_bot"; }

    [[nodiscard]] std::vector<identities::ChannelRecord> records() const
    {
        std::vector<identities::ChannelRecord> out;
        for (std::size_t i = 0; i < channel_ids.size(); ++i)
            out.push_back({channel_ids[i], "Canale " + std::to_string(i), {}, {}});
        return out;
    }

    // Returns void because the ASSERT macros need it. A failure leaves this helper but not its
    // caller, and an index out of range throws from `at`.
    void admin(int channel, int bot, const std::string& rights)
    {
        const auto parsed = mtproto::sim::parse_admin_rights(rights);
        ASSERT_TRUE(parsed.ok());
        ASSERT_TRUE(sim->admin().set_admin(channel_ids.at(channel), bot_ref(bot), *parsed).ok());
    }

    /// Every stored registry row, with the columns the checks read.
    [[nodiscard]] std::vector<nlohmann::json> stored_rows() const
    {
        // A read-only open throws on a missing file, so no file is reported as no rows.
        if (!std::filesystem::exists(data.root / "bot_access.db"))
            return {};
        SQLite::Database conn((data.root / "bot_access.db").string(), SQLite::OPEN_READONLY);
        SQLite::Statement q(conn,
                            "SELECT channel_id, bot_sig, status, source, active, can_send, is_admin "
                            "FROM bot_channel_access ORDER BY channel_id, bot_sig");
        std::vector<nlohmann::json> out;
        while (q.executeStep())
            out.push_back({{"channel_id", q.getColumn(0).getString()},
                           {"bot_sig", q.getColumn(1).getString()},
                           {"status", q.getColumn(2).getString()},
                           {"source", q.getColumn(3).getString()},
                           {"active", q.getColumn(4).getInt()},
                           {"can_send", q.getColumn(5).getInt()},
                           {"is_admin", q.getColumn(6).getInt()}});
        return out;
    }

    /// How many rows have each status.
    [[nodiscard]] static std::map<std::string, int> statuses(const std::vector<nlohmann::json>& rows)
    {
        // A row without a status is counted under the empty string instead of throwing.
        std::map<std::string, int> out;
        for (const auto& row : rows)
            ++out[row.value("status", std::string())];
        return out;
    }

    /// Calls of these methods since `mark`.
    [[nodiscard]] int calls_of(std::size_t mark, const std::set<std::string>& methods) const
    {
        const auto since = sim->calls().since(mark);
        return static_cast<int>(std::count_if(since.begin(), since.end(), [&](const auto& record) {
            return methods.count(record.method) > 0;
        }));
    }

    // Declaration order matters: members are destroyed last to first, so `services` goes before
    // the database and runner it refers to, the database before the simulator whose clock it was
    // given, and the data root last.
    BotDataRoot data;
    InlineRunner runner;
    std::unique_ptr<SimTelegram> sim;
    std::vector<std::string> tokens;
    std::vector<std::string> channel_ids; // marked ("-100...")
    std::shared_ptr<mtproto::Client> main;
    std::unique_ptr<storage::bot_access::BotAccessDb> db;
    identities::BotChannelServices services;
};

} // namespace qv::test
