#include <array>

#include <gtest/gtest.h>

#include "bot_channel_fixture.h"
#include "identities/bot_promotion.h"
#include "identities/channel_cache_db.h"
#include "support/log_capture.h"

namespace qv::identities {
namespace {

using mtproto::sim::Action;
using mtproto::sim::Match;
using nlohmann::json;
using test::BotChannelWorld;
using test::kChannelOwner;

constexpr const char* kHelper = "+390000000002";
const std::set<std::string> kWrites = {"channels.inviteToChannel", "channels.editAdmin"};

/// The statuses and progress a batch reported.
struct BatchLog
{
    std::vector<std::string> statuses;
    std::vector<int> progress;

    RunCallbacks callbacks()
    {
        RunCallbacks cb;
        cb.status = [this](const std::string& text) {
            statuses.push_back(text);
        };
        cb.progress = [this](int done, int, const json&) {
            progress.push_back(done);
        };
        return cb;
    }

    [[nodiscard]] bool said(const std::string& text) const
    {
        return std::find(statuses.begin(), statuses.end(), text) != statuses.end();
    }
};

PromotionResult promote(BotChannelWorld& world,
                        mtproto::Client* main,
                        const std::vector<std::string>& tokens,
                        const std::vector<ChannelRecord>& channels,
                        BatchLog& log,
                        std::function<bool()> cancel = {})
{
    PromotionOptions options;
    options.request_delay_ms = 0;
    options.callbacks = log.callbacks();
    options.cancel = std::move(cancel);
    return world.sim->run(promote_bots_to_channel_admins(world.services, tokens, channels, main, options));
}

/// The bot's admin entry in the channel, as the owner's app lists it.
std::optional<mtproto::sim::AdminEntry> admin_entry(BotChannelWorld& world, int channel, int bot)
{
    const auto admins =
        world.sim->admin().list_admins(world.channel_ids.at(static_cast<std::size_t>(channel)));
    EXPECT_TRUE(admins.ok());
    for (const auto& entry : *admins)
        if (entry.user == world.bot_ref(bot))
            return entry;
    return std::nullopt;
}

/// The scheduler's last recorded operation for a bot.
std::string last_operation(BotChannelWorld& world, const std::string& token)
{
    const auto snapshot = world.await(world.services.scheduler->runtime_snapshot(10, false, {}));
    EXPECT_TRUE(snapshot.ok());
    for (const auto& state : (*snapshot)["states"])
        if (state.value("bot_sig", std::string()) == token_sig(token))
            return state.value("last_operation", std::string());
    return {};
}

TEST(BotPromotion, TheAccountInvitesTheBotThenMakesItAdminWithOnlyTheMessageRights)
{
    BotChannelWorld world(1, 1);
    BatchLog log;
    const auto mark = world.sim->calls().mark();
    test::LogCapture logs("bot_channel_access");
    const auto result = promote(world, world.main.get(), world.tokens, world.records(), log);

    ASSERT_EQ(result.rows.size(), 1u);
    EXPECT_EQ(result.rows[0]["status"], "nominato admin");
    EXPECT_EQ(result.rows[0]["detail"], "nominato admin");
    EXPECT_TRUE(result.rows[0]["message_perms_ok"].get<bool>());
    std::vector<std::string> writes;
    for (const auto& call : world.sim->calls().since(mark))
        if (kWrites.count(call.method) > 0)
            writes.push_back(call.method + " " + call.outcome);
    EXPECT_EQ(writes, (std::vector<std::string>{"channels.inviteToChannel ok", "channels.editAdmin ok"}));
    const auto entry = admin_entry(world, 0, 0);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->rights, minimal_quiverly_admin_rights());
    EXPECT_EQ(mtproto::sim::admin_rights_text(entry->rights), "post,edit,delete");
    EXPECT_EQ(entry->rank, "Quiverly");
    EXPECT_TRUE(logs.contains("Bot @bot_0_bot nominato admin nel canale " + world.channel_ids[0]));

    const auto stored = world.stored_rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["source"], "settings_promote_admin");
    EXPECT_EQ(stored[0]["status"], "nominato admin");
    EXPECT_EQ(last_operation(world, world.tokens[0]), "promote_admin");
    EXPECT_TRUE(log.said("Nomina bot amministratori: 1 bot x 1 canali, sequenziale, pausa 0 ms."));
    EXPECT_TRUE(log.said("Nomina bot amministratori completata."));
}

TEST(BotPromotion, APairIsLeftAloneWhenThereIsNothingToDoOrNothingAllowed)
{
    struct Case
    {
        const char* name;
        std::function<void(BotChannelWorld&)> setup;
        bool as_helper; // the account that asks is an admin of the channel, not its creator
        std::string status, detail;
        int writes;
    };

    const Case cases[] = {
        {"already an operational admin",
         [](BotChannelWorld& w) { w.admin(0, 0, "post,edit,delete"); },
         false,
         "messaggi ok",
         "admin gia' valido",
         0},
        {"the account cannot add admins",
         [](BotChannelWorld& w) {
             const auto rights = mtproto::sim::parse_admin_rights("post,edit,delete,invite");
             ASSERT_TRUE(w.sim->admin().member_add(w.channel_ids[0], kHelper).ok());
             ASSERT_TRUE(w.sim->admin().set_admin(w.channel_ids[0], kHelper, *rights).ok());
         },
         true,
         "permessi account insufficienti",
         "l'account collegato puo' gestire messaggi ma non puo' aggiungere amministratori",
         0},
        {"the account is a plain member",
         [](BotChannelWorld& w) { ASSERT_TRUE(w.sim->admin().member_add(w.channel_ids[0], kHelper).ok()); },
         true,
         "permessi account insufficienti",
         "l'account collegato non risulta admin del canale",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BotChannelWorld world(1, 1, {}, {kHelper});
        c.setup(world);
        const auto helper = c.as_helper ? world.sim->login(kHelper) : nullptr;
        BatchLog log;
        const auto mark = world.sim->calls().mark();
        const auto result =
            promote(world, c.as_helper ? helper.get() : world.main.get(), world.tokens, world.records(), log);
        ASSERT_EQ(result.rows.size(), 1u);
        EXPECT_EQ(result.rows[0]["status"], c.status);
        EXPECT_TRUE(result.rows[0]["detail"].get<std::string>().starts_with(c.detail))
            << result.rows[0]["detail"];
        EXPECT_EQ(world.calls_of(mark, kWrites), c.writes);
        if (c.status == "messaggi ok") {
            EXPECT_EQ(last_operation(world, world.tokens[0]), "promote_admin");
        }
    }
}

TEST(BotPromotion, TheAdminLimitIsToldInWords)
{
    mtproto::sim::ServerOptions options;
    options.admin_limit = 1;
    BotChannelWorld world(2, 1, options);
    world.admin(0, 1, "post");
    BatchLog log;
    const auto result = promote(world, world.main.get(), {world.tokens[0]}, world.records(), log);
    ASSERT_EQ(result.rows.size(), 1u);
    EXPECT_EQ(result.rows[0]["detail"], "il canale ha raggiunto il limite di amministratori.");
    EXPECT_EQ(result.rows[0]["status"], "accesso ok"); // invited, so it reads; not an admin
    EXPECT_FALSE(admin_entry(world, 0, 0).has_value());
}

TEST(BotPromotion, AFloodWaitIsWaitedOutOnceAndACancelEndsTheWaitWithinASecond)
{
    struct Case
    {
        const char* name;
        int flood_times;
        std::optional<int> cancel_after_s; // since the first flood
        std::string status;
        bool cancelled;
    };

    const Case cases[] = {
        {"waited out", 1, std::nullopt, "nominato admin", false},
        {"cancelled during the wait", -1, 10, "accesso ok", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BotChannelWorld world(1, 2);
        Match match;
        match.account = kChannelOwner;
        match.method = "channels.editAdmin";
        match.times = c.flood_times;
        world.sim->faults().add(match, Action::flood(30));
        std::optional<std::chrono::steady_clock::time_point> flood_at;
        BatchLog log;
        auto callbacks = log.callbacks();
        const auto cancel = [&] {
            return c.cancel_after_s && flood_at &&
                   world.sim->clock.steady_now() >= *flood_at + std::chrono::seconds(*c.cancel_after_s);
        };
        PromotionOptions options;
        options.request_delay_ms = 0;
        options.cancel = cancel;
        options.callbacks.progress = callbacks.progress;
        options.callbacks.status = [&, status = callbacks.status](const std::string& text) {
            if (text.starts_with("FloodWait") && !flood_at)
                flood_at = world.sim->clock.steady_now();
            status(text);
        };
        const auto mark = world.sim->calls().mark();
        const auto result = world.sim->run(promote_bots_to_channel_admins(
            world.services, world.tokens, world.records(), world.main.get(), options));

        EXPECT_TRUE(log.said("FloodWait 30s su @bot_0_bot -> Canale 0: attendo e riprovo."));
        ASSERT_TRUE(flood_at.has_value());
        std::vector<mtproto::SysTime> edits;
        for (const auto& call : world.sim->calls().since(mark))
            if (call.method == "channels.editAdmin")
                edits.push_back(call.time);
        if (!c.cancelled) {
            ASSERT_EQ(edits.size(), 3u); // the flood, the retry in channel 0, then channel 1
            EXPECT_GE(edits[1] - edits[0], std::chrono::seconds(30));
            ASSERT_EQ(result.rows.size(), 2u);
        } else {
            // One attempt; the wait ended within about a second of the cancel; the pair is still stored
            // and the second channel never attempted.
            EXPECT_EQ(edits.size(), 1u);
            EXPECT_LE(world.sim->clock.steady_now() - *flood_at, std::chrono::seconds(11));
            EXPECT_TRUE(log.said("Nomina bot amministratori annullata."));
            ASSERT_EQ(result.rows.size(), 1u);
            EXPECT_EQ(result.rows[0]["detail"], "FloodWait 30s");
            EXPECT_EQ(world.stored_rows().size(), 1u);
        }
        EXPECT_EQ(result.rows[0]["status"], c.status);
        const auto snapshot = world.await(world.services.scheduler->runtime_snapshot(10, false, {}));
        ASSERT_TRUE(snapshot.ok());
        ASSERT_FALSE((*snapshot)["floods"].empty());
        EXPECT_EQ((*snapshot)["floods"][0]["operation"], "promote_admin");
    }
}

TEST(BotPromotion, ProgressCountsEveryPairAndACancelKeepsThePairsDone)
{
    BotChannelWorld world(2, 3);
    BatchLog first;
    const auto cut = promote(world, world.main.get(), world.tokens, world.records(), first, [&] {
        return first.progress.size() >= 2;
    });
    EXPECT_EQ(first.progress, (std::vector<int>{1, 2}));
    EXPECT_EQ(cut.rows.size(), 2u);
    EXPECT_EQ(world.stored_rows().size(), 2u);
    EXPECT_TRUE(first.said("Nomina bot amministratori annullata."));
    EXPECT_TRUE(first.said("Chiudo sessione temporanea: @bot_0_bot"));

    BatchLog whole;
    const auto all = promote(world, world.main.get(), world.tokens, world.records(), whole);
    EXPECT_EQ(whole.progress, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(BotChannelWorld::statuses(all.rows),
              (std::map<std::string, int>{{"messaggi ok", 2}, {"nominato admin", 4}}));
    EXPECT_EQ(world.stored_rows().size(), 6u);
}

TEST(BotPromotion, EnsureActsOnlyForAConfiguredBotInAKnownChannel)
{
    BotChannelWorld world(2, 3);
    world.data.write_settings(json{{"BOT_TOKENS", {world.tokens[0]}}});
    {
        // The index knows the first channel only.
        SQLite::Database db((world.data.root / "database.db").string(),
                            SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE files (message_id TEXT, channel_id TEXT, status TEXT)");
        db.exec("INSERT INTO files VALUES ('1', '" + world.channel_ids[0] + "', 'active')");
    }
    const std::string bot_id = world.tokens[0].substr(0, world.tokens[0].find(':'));

    struct Case
    {
        const char* name;
        bool with_main;
        int channel;
        std::string ref;
        bool force;
        bool ok;
        std::string message; // its beginning
        int writes;
    };

    const Case cases[] = {
        {"no main client",
         false,
         0,
         "@bot_0_bot",
         false,
         false,
         "client Telegram principale non disponibile",
         0},
        {"empty reference", true, 0, " @ ", false, false, "identita bot non disponibile", 0},
        {"not configured", true, 0, "@bot_1_bot", false, false, "bot non configurato in Quiverly", 0},
        {"not a bot", true, 0, kChannelOwner, false, false, "bot non configurato in Quiverly", 0},
        {"first promotion", true, 0, "@bot_0_bot", false, true, "bot aggiunto/promosso admin", 2},
        {"unknown channel", true, 1, bot_id, false, false, "canale sconosciuto a Quiverly", 0},
        {"the same bot without @", true, 0, "bot_0_bot", false, true, "admin gia' operativo", 0},
        {"by its id", true, 0, bot_id, false, true, "admin gia' operativo", 0},
        {"forced refresh", true, 0, "@bot_0_bot", true, true, "admin operativo aggiornato", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto mark = world.sim->calls().mark();
        const auto answer =
            world.sim->run(ensure_bot_channel_admin(world.services,
                                                    c.with_main ? world.main.get() : nullptr,
                                                    world.channel_ids.at(static_cast<std::size_t>(c.channel)),
                                                    c.ref,
                                                    c.force));
        EXPECT_EQ(answer.ok, c.ok);
        EXPECT_TRUE(answer.message.starts_with(c.message)) << answer.message;
        EXPECT_EQ(world.calls_of(mark, kWrites), c.writes);
    }
    EXPECT_FALSE(admin_entry(world, 0, 1).has_value());
    EXPECT_FALSE(admin_entry(world, 1, 0).has_value());
    const auto entry = admin_entry(world, 0, 0);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->rights, minimal_quiverly_admin_rights());

    // The registry's rows and the account's cached admin channels make a channel known too.
    const std::array<std::function<void()>, 2> known_by = {
        [&] {
            const json rows = json::array(
                {{{"channel_id", world.channel_ids[1]}, {"token", world.tokens[1]}, {"can_read", 1}}});
            ASSERT_TRUE(save_channel_access_rows(*world.db, rows).ok());
        },
        [&] {
            auto* cache = process_channel_cache();
            ASSERT_NE(cache, nullptr);
            const auto bare = std::stoll(world.channel_ids[2].substr(4)); // past "-100"
            const auto me = world.sim->run(world.main->get_me());
            ASSERT_TRUE(cache->replace(std::to_string(me.id), {{"Canale 2", bare}}).ok());
        },
    };
    for (std::size_t i = 0; i < known_by.size(); ++i) {
        SCOPED_TRACE(i == 0 ? "by the registry" : "by the cached admin channels");
        const auto channel = world.channel_ids[i + 1];
        const auto refused = world.sim->run(
            ensure_bot_channel_admin(world.services, world.main.get(), channel, bot_id, false));
        EXPECT_FALSE(refused.ok);
        known_by[i]();
        const auto mark = world.sim->calls().mark();
        const auto answer = world.sim->run(
            ensure_bot_channel_admin(world.services, world.main.get(), channel, bot_id, false));
        EXPECT_TRUE(answer.ok) << answer.message;
        EXPECT_EQ(world.calls_of(mark, kWrites), 2);
        EXPECT_TRUE(admin_entry(world, static_cast<int>(i) + 1, 0).has_value());
    }
}

TEST(BotPromotion, FailuresAndStandingsAreToldInWords)
{
    const std::pair<const char*, const char*> failures[] = {
        {"CHAT_ADMIN_REQUIRED: chat admin privileges are required to do that",
         "l'account Telegram collegato non puo' aggiungere o modificare admin su questo canale."},
        {"RIGHT_FORBIDDEN: not enough rights", "l'account Telegram collegato non puo' aggiungere"},
        {"USER_NOT_PARTICIPANT: the user is not a participant of this chat (not a participant)",
         "il bot non risulta ancora membro del canale e l'invito non e' riuscito."},
        {"ADMINS_TOO_MUCH: there are too many admins", "il canale ha raggiunto il limite di amministratori."},
        {"something else", "something else"},
    };
    for (const auto& [reason, text] : failures) {
        SCOPED_TRACE(reason);
        EXPECT_TRUE(friendly_promotion_failure(reason).starts_with(text));
    }

    auto admin_with = [](const char* rights) {
        mtproto::ParticipantInfo answer;
        answer.kind = mtproto::ParticipantKind::admin;
        answer.admin_rights = *mtproto::sim::parse_admin_rights(rights);
        return answer;
    };
    mtproto::ParticipantInfo creator;
    creator.kind = mtproto::ParticipantKind::creator;
    const std::tuple<const char*, mtproto::ParticipantInfo, bool, const char*> standings[] = {
        {"creator", creator, true, "account proprietario del canale"},
        {"admin with add_admins",
         admin_with("post,edit,delete,add_admins"),
         true,
         "account admin con permessi necessari"},
        {"operational admin",
         admin_with("post,edit,delete"),
         false,
         "l'account collegato puo' gestire messaggi ma non puo' aggiungere amministratori"},
        {"admin without message rights",
         admin_with("add_admins,invite"),
         false,
         "l'account collegato e' admin, ma non ha tutti i permessi messaggi richiesti"},
        {"member", mtproto::ParticipantInfo{}, false, "l'account collegato non risulta admin del canale"},
    };
    for (const auto& [name, answer, can, reason] : standings) {
        SCOPED_TRACE(name);
        const auto standing = standing_from(answer);
        EXPECT_EQ(standing.can_promote, can);
        EXPECT_EQ(standing.reason, reason);
    }
}

} // namespace
} // namespace qv::identities
