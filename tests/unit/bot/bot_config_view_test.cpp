// The bot's normalised configuration view: the table's rules, the file-time cache, the load's side effects.

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/blocking_runner.h"
#include "bot/ports/null_bot_services.h"
#include "bot/runtime/bot_config_view.h"
#include "storage/bot/payments.h"
#include "storage/formats/identifier_crypto.h"
#include "storage/index/index_db.h"
#include "storage/sessions/telegram_sessions.h"
#include "storage/settings/settings_store.h"
#include "support/log_capture.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qv::bot::BotConfigSource;
using View = qv::bot::BotConfigView;
using qv::bot::normalize_config;

// The fields a view needs to be usable; tests change or remove one thing at a time from here.
json base()
{
    return json{{"bot_token", "123456:ABCdef"}, {"api_id", 12345}, {"api_hash", "0123456789abcdef"}};
}

View view_of(json extra)
{
    // An empty brace list arrives as json null, and update() throws on anything but an object,
    // hence the check. The merge is by top-level key, so an extra "anti_spam" replaces that whole
    // object.
    auto doc = base();
    if (extra.is_object())
        doc.update(extra);
    return normalize_config(doc, nullptr);
}

/// A config file in a temporary data root and a source reading it.
class BotConfigView : public ::testing::Test
{
protected:
    void write(const std::string& text)
    {
        // Write first, then set the time: writing stamps the file with the current time, which
        // could equal that of the last write, and the cached view would then look up to date.
        qv::test::write_text_file(file, text);
        // Each write gets its own time, however fast the test runs.
        stamp += std::chrono::seconds(1);
        fs::last_write_time(file, stamp);
    }

    BotConfigSource::Options options()
    {
        BotConfigSource::Options o;
        // The path is a callback that reads the fixture's file member when called, so a source
        // made from these options must not outlive the test.
        o.path = [this] {
            return file;
        };
        return o;
    }

    qv::test::TempDataRoot root;
    fs::path file = root / "plugin" / "bot" / "config.json";
    fs::file_time_type stamp = fs::file_time_type::clock::now();
};

TEST_F(BotConfigView, ModeIsExactlyPrivateOrPublic)
{
    // Spaces are trimmed but case is not folded, so "Public" falls back to private.
    EXPECT_EQ(view_of({{"mode", "Public"}}).mode, "private");
    EXPECT_EQ(view_of({{"mode", " public "}}).mode, "public");
    EXPECT_EQ(view_of({}).mode, "private");
}

TEST_F(BotConfigView, MembershipChannels)
{
    // The list contains separators only. With no channel left the switch is turned off even though
    // the file says true.
    EXPECT_FALSE(view_of({{"required_membership_enabled", true}, {"required_membership_channels", " , \n"}})
                     .required_membership_enabled);
    const auto v = view_of(
        {{"required_membership_enabled", true}, {"required_membership_channels", "@uno,  @due\n@due"}});
    EXPECT_TRUE(v.required_membership_enabled);
    EXPECT_EQ(v.required_membership_channels, (std::vector<std::string>{"@uno", "@due"}));
    // Commas and line breaks split, while spaces inside a name only collapse to one: "a  b"
    // becomes "a b", and the "a b" after the comma is then a duplicate and is dropped. The number
    // 5 is taken as text.
    EXPECT_EQ(qv::bot::normalize_required_membership_channels(json::array({"a  b", "c,a b", 5})),
              (std::vector<std::string>{"a b", "c", "5"}));
    EXPECT_TRUE(qv::bot::normalize_required_membership_channels(json()).empty());
}

TEST_F(BotConfigView, WholeNumbersAndClamps)
{
    struct Case
    {
        json value;
        // The range is 50 to 100 and the default 75. A boolean or the text "7.5" is no whole
        // number and gives the default, while the number 77.9 is cut to 77.
        std::int64_t threshold;
    } cases[] = {{30, 50}, {150, 100}, {true, 75}, {"80", 80}, {"7.5", 75}, {77.9, 77}};

    for (const auto& c : cases)
        EXPECT_EQ(view_of({{"tmdb_match_threshold", c.value}}).tmdb_match_threshold, c.threshold) << c.value;
    EXPECT_EQ(view_of({{"tmdb_poster_cache_mb", 10}}).tmdb_poster_cache_mb, 64);
    // Whole numbers may be written as text in the file; without the field the limit is 0.
    EXPECT_EQ(view_of({{"daily_download_limit", "250"}}).daily_download_limit, 250);
    EXPECT_EQ(view_of({}).daily_download_limit, 0);
}

TEST_F(BotConfigView, RequiredFields)
{
    // The id is accepted as text with spaces around it, but 0 counts as missing, just like a blank
    // token or an empty hash.
    EXPECT_TRUE(view_of({{"api_id", " 12345 "}}).usable);
    EXPECT_EQ(view_of({{"api_id", " 12345 "}}).api_id, 12345);
    EXPECT_FALSE(view_of({{"api_id", 0}}).usable);
    EXPECT_FALSE(view_of({{"bot_token", "   "}}).usable);
    EXPECT_FALSE(view_of({{"api_hash", ""}}).usable);
}

// Files may hold switches as text, and plain truthiness would read "false" as on.
TEST_F(BotConfigView, SwitchesReadTheTextFalseAsOff)
{
    struct Case
    {
        json value;
        bool on;
    } cases[] = {{"false", false},
                 {"False", false},
                 {"no", false},
                 {"0", false},
                 {"", false},
                 {0, false},
                 {nullptr, false},
                 {"true", true},
                 {"1", true},
                 {"si", true},
                 {1, true},
                 {true, true}};

    // Each of the six switches is tried with all twelve values. The check goes through to_json(),
    // so it also needs the view to write each switch under the name the file uses.
    for (const char* key : {"allow_registration",
                            "auto_approve_registration",
                            "stars_payments_enabled",
                            "auto_start",
                            "browse_tmdb_enrichment",
                            "daily_download_limit_enabled"}) {
        for (const auto& c : cases) {
            const auto v = view_of({{key, c.value}});
            const json j = v.to_json();
            EXPECT_EQ(j[key].get<bool>(), c.on) << key << "=" << c.value;
        }
    }
}

TEST_F(BotConfigView, AccessModes)
{
    // Several spellings lead to three modes. An unknown word such as "qualcosa" gives premium, the
    // same as no value, so a typing error does not open the package to all approved users.
    EXPECT_EQ(view_of({{"app_package_access_mode", "Solo Premium"}}).app_package_access_mode, "premium");
    EXPECT_EQ(view_of({{"app_package_access_mode", "all-approved"}}).app_package_access_mode, "approved");
    EXPECT_EQ(view_of({{"app_package_access_mode", "disattivato"}}).app_package_access_mode, "disabled");
    EXPECT_EQ(view_of({{"app_package_access_mode", "qualcosa"}}).app_package_access_mode, "premium");
    EXPECT_EQ(view_of({}).app_package_access_mode, "premium");
}

TEST_F(BotConfigView, AntiSpamValues)
{
    // Each value falls back on its own: the word "molto" and the boolean give their defaults,
    // while "1.2" and "50" are read as numbers beside them.
    const auto v = view_of({{"anti_spam",
                             {{"per_chat_msgs_per_sec", 1.5},
                              {"adaptive_min_rate", "molto"},
                              {"adaptive_step_up", "1.2"},
                              {"jitter_ms_min", "50"},
                              {"global_msgs_per_sec", true}}}});
    EXPECT_DOUBLE_EQ(v.rate_per_chat_per_sec, 1.5);
    EXPECT_DOUBLE_EQ(v.adaptive_max_rate, 1.5); // follows the per-chat rate
    EXPECT_DOUBLE_EQ(v.adaptive_min_rate, 0.3); // not a number: the default
    EXPECT_DOUBLE_EQ(v.adaptive_step_up, 1.2);
    EXPECT_DOUBLE_EQ(v.rate_global_per_sec, 25.0);
    EXPECT_EQ(v.jitter_ms_min, 50);
    // A section that is not an object leaves the defaults in place and does not make the load
    // fail.
    EXPECT_EQ(view_of({{"anti_spam", "nope"}}).rate_per_group_per_min, 18);
}

TEST_F(BotConfigView, UserPredicates)
{
    // The ban wins over status and role: this user has status 1 and the highest role here, and is
    // still not approved.
    const json banned{{"status", 1}, {"banned", 1}, {"role", 4}};
    const json normal{{"status", 1}, {"banned", 0}, {"role", 1}};
    // The status is text here on purpose; "1" must count like the number 1.
    const json moderator{{"status", "1"}, {"banned", 0}, {"role", 3}};
    const auto premium_only = view_of({});
    EXPECT_FALSE(qv::bot::user_is_approved(&banned));
    EXPECT_FALSE(qv::bot::user_is_approved(nullptr));
    EXPECT_FALSE(qv::bot::user_can_use_app_package(&normal, premium_only));
    // With premium access the moderator (role 3) gets in without a premium plan being shown, while
    // the normal user (role 1) does not.
    EXPECT_TRUE(qv::bot::user_can_use_app_package(&moderator, premium_only));
    const auto approved = view_of({{"app_package_access_mode", "approved"}});
    EXPECT_TRUE(qv::bot::user_can_use_app_package(&normal, approved));
    const auto disabled = view_of({{"app_package_access_mode", "off"}});
    EXPECT_FALSE(qv::bot::app_package_feature_enabled(disabled));
    // The feature switch comes before the role, so with the mode off the moderator is refused too.
    EXPECT_FALSE(qv::bot::user_can_use_app_package(&moderator, disabled));
}

TEST_F(BotConfigView, UnusableFilesGiveTheEmptyViewUntilTheyChange)
{
    BotConfigSource source(options());
    {
        // No file has been written yet, so the first load fails and the log must name the path it
        // looked for.
        qv::test::LogCapture log("bot.core");
        EXPECT_FALSE(source.get()->usable);
        EXPECT_TRUE(log.contains(file.string()));
    }
    write(base().dump());
    EXPECT_TRUE(source.get()->usable);
    write("");
    {
        // A new capture for this block, so that the count below covers only the two reads of the
        // empty file. The second read is answered from the kept failure.
        qv::test::LogCapture log("bot.core");
        EXPECT_FALSE(source.get()->usable);
        EXPECT_FALSE(source.get()->usable);
        EXPECT_EQ(log.messages().size(), 1u) << "a failed load is kept without new log lines";
        EXPECT_TRUE(log.contains("core: config bot vuoto"));
    }
    // Valid JSON that is not an object is as unusable as broken JSON.
    write("[1, 2]");
    EXPECT_FALSE(source.get()->usable);
    write("{not json");
    EXPECT_FALSE(source.get()->usable);
    write(base().dump());
    EXPECT_TRUE(source.get()->usable);
    // Removing the file counts as a change as well: the last good view is not served any longer.
    fs::remove(file);
    EXPECT_FALSE(source.get()->usable);
}

TEST_F(BotConfigView, ReadersShareOneViewAndOneLoadPerChange)
{
    write(base().dump());
    BotConfigSource source(options());
    const auto first = source.get();
    // Two shared pointers are compared, so this checks for the same object and not for equal
    // contents.
    EXPECT_EQ(source.get(), first) << "the same object for every reader";
    EXPECT_EQ(source.loads(), 1u);

    auto changed = base();
    changed["allow_registration"] = "true";
    write(changed.dump());
    // Both threads wait here and then call get() together, when the file has changed and neither
    // has loaded it. The total of 2 is the first load plus one for the change; without sharing it
    // could reach 3.
    std::barrier start(2);
    std::shared_ptr<const View> seen[2];
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i)
        readers.emplace_back([&, i] {
            start.arrive_and_wait();
            // Each thread writes its own slot, and the slots are read after both joins, so no lock
            // is needed.
            seen[i] = source.get();
        });
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(source.loads(), 2u);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_TRUE(seen[0]->allow_registration);
}

/// A runner whose jobs run on a thread of their own, one at a time, recording that thread.
class ThreadRunner final : public qv::BlockingRunner
{
public:
    boost::asio::awaitable<void> run(std::function<void()> job) override
    {
        // The coroutine ends as soon as the job has its thread and does not wait for it. Results
        // of a job may be read only after join().
        post(std::move(job));
        co_return;
    }

    void post(std::function<void()> job) override
    {
        // The thread uses this runner through the captured pointer, so the runner must live until
        // join(). The vector has no lock, so post() and join() must not overlap.
        threads.emplace_back([this, job = std::move(job)] {
            ran_on = std::this_thread::get_id();
            job();
        });
    }

    void join()
    {
        for (auto& t : threads)
            t.join();
        // Joined threads are removed so that the runner can be used again and joined a second
        // time. A std::thread destroyed while still joinable ends the program, so each test joins
        // before the runner goes away.
        threads.clear();
    }

    std::vector<std::thread> threads;
    std::thread::id ran_on;
};

// Records the size and the calling thread of each call. The vectors have no lock, so they are read
// only after the runner has been joined.
class CountingCards final : public qv::bot::TmdbCardServices
{
public:
    void configure_poster_cache(std::int64_t megabytes) override
    {
        sizes.push_back(megabytes);
        threads.push_back(std::this_thread::get_id());
    }

    qv::Result<std::optional<std::int64_t>> parse_season_number(std::string_view) override
    {
        // Success with no value: the service works and finds no season in the name, which is
        // different from an error.
        return std::optional<std::int64_t>{};
    }

    std::vector<std::int64_t> sizes;
    std::vector<std::thread::id> threads;
};

TEST_F(BotConfigView, LoadSideEffectsRunOffTheReadingThread)
{
    auto doc = base();
    // Below the minimum of 64, so the view's value and the one passed to the service can be told
    // apart.
    doc["tmdb_poster_cache_mb"] = 10;
    write(doc.dump());
    ThreadRunner runner;
    CountingCards cards;
    auto o = options();
    // The options hold plain pointers, so runner and cards are declared before the source and
    // outlive it.
    o.db_runner = &runner;
    o.services.tmdb_cards = &cards;
    BotConfigSource source(o);
    const auto view = source.get();
    EXPECT_EQ(view->tmdb_poster_cache_mb, 64);
    // The view is ready when get() returns, but the side effects may still be running; checking
    // before this join would be a race.
    runner.join();
    ASSERT_EQ(cards.sizes.size(), 1u);
    EXPECT_EQ(cards.sizes[0], 10) << "the cache gets the value as read, before the view's clamp";
    EXPECT_NE(cards.threads[0], std::this_thread::get_id());
    // The same load also fills the payment products with the defaults, seen here in the database.
    const auto products = qv::storage::bot::list_payment_products(false);
    ASSERT_TRUE(products.ok()) << products.error().message;
    EXPECT_EQ(products.value().size(), qv::storage::bot::default_payment_products().size());
}

TEST_F(BotConfigView, EmptyBotTmdbKeyFallsBackToTheMediaLibrarysKey)
{
    auto doc = base();
    doc["tmdb_match_threshold"] = 60;
    write(doc.dump());
    auto o = options();
    // The base file has no TMDB key, so this callback supplies one; the spaces show that the
    // borrowed key is trimmed too.
    o.media_tmdb_key = [] {
        return std::optional<std::string>(" media-key ");
    };
    o.services = {};
    ThreadRunner runner;
    o.db_runner = &runner;
    BotConfigSource source(o);
    // Captures from before the load, because the line about the borrowed key is logged during
    // get().
    qv::test::LogCapture log("bot.core");
    const auto view = source.get();
    runner.join();
    EXPECT_EQ(view->tmdb_api_key, "media-key");
    EXPECT_EQ(view->tmdb_match_threshold, 60);
    EXPECT_TRUE(log.contains("core: TMDB API key letta dalla configurazione globale"));

    // A key in the bot's own file wins over the media library's, although the callback still
    // returns one.
    doc["tmdb_api_key"] = "own";
    write(doc.dump());
    EXPECT_EQ(source.get()->tmdb_api_key, "own");
    // The second load posted jobs of its own, and their threads need a join as well before the
    // runner is destroyed.
    runner.join();
}

TEST_F(BotConfigView, AFileWithoutTheApiPairTakesTheSavedLoginsInMemoryOnly)
{
    // An encrypted index: the pair is read through the cipher and never reaches the plain file.
    const std::string key = qv::storage::generate_fernet_key().value();
    // Encryption must be set up before the login is saved, or the row would be stored in plain
    // text and the test would not go through the cipher at all.
    ASSERT_TRUE(
        qv::storage::settings::save_config({{"ENABLE_DB_ENCRYPTION", true}, {"ENCRYPTION_KEY_ENC", key}}));
    qv::storage::testing::forget_encryption_settings();
    ASSERT_TRUE(qv::storage::index::create_tables());
    ASSERT_TRUE(qv::storage::sessions::TelegramSessionStore::current().save_session(
        "+390000000001", 777, "acct-hash"));
    // Fernet tokens start with "gAAAA" in base64, and rfind with position 0 is a test for that
    // prefix. It proves that the stored hash is encrypted before the cases rely on it.
    ASSERT_EQ(
        qv::storage::sessions::TelegramSessionStore::current().load_stored_row().value()->api_hash.rfind(
            "gAAAA", 0),
        0u)
        << "the fixture's row is encrypted";

    struct Case
    {
        json pair; // the file's api_id/api_hash; null: absent
        std::int64_t api_id;
        const char* api_hash;
    };

    // The file's pair counts only when both halves are usable. With id 12345 and an empty hash the
    // view gets 777 and "acct-hash"; mixing 12345 with the saved hash would pair an id with a hash
    // from another app.
    const Case cases[] = {
        {nullptr, 777, "acct-hash"},
        {json{{"api_id", 12345}, {"api_hash", "own-hash"}}, 12345, "own-hash"},
        {json{{"api_id", 12345}, {"api_hash", ""}}, 777, "acct-hash"}, // taken whole, never half of each
        {json{{"api_id", 0}, {"api_hash", "own-hash"}}, 777, "acct-hash"},
    };
    for (const auto& c : cases) {
        // Names the pair in each failure message, since the four cases share the same checks.
        SCOPED_TRACE(c.pair.dump());
        json doc{{"bot_token", "123456:ABCdef"}};
        if (c.pair.is_object())
            doc.update(c.pair);
        write(doc.dump());
        const auto before = qv::test::read_text_file(file);
        auto o = options();
        o.account_api_pair = qv::bot::saved_account_api_pair;
        // A new source for each case, so no view kept from the case before can answer.
        BotConfigSource source(o);
        const auto view = source.get();
        ASSERT_TRUE(view->usable);
        EXPECT_EQ(view->api_id, c.api_id);
        EXPECT_EQ(view->api_hash, c.api_hash);
        EXPECT_EQ(qv::test::read_text_file(file), before) << "the file is never written";
    }

    // Without a saved login the file's missing pair still keeps the bot from starting.
    write(json{{"bot_token", "123456:ABCdef"}}.dump());
    auto o = options();
    // No saved login to fall back on, and the file holds the token only.
    o.account_api_pair = [] {
        return std::optional<qv::bot::ApiPair>();
    };
    BotConfigSource source(o);
    EXPECT_FALSE(source.get()->usable);
    qv::storage::testing::forget_encryption_settings();
}

class LegacyProducts final : public qv::bot::PremiumServices
{
public:
    std::optional<nlohmann::ordered_json> normalize_config_products(const json& products) override
    {
        // Keeps the list as it was handed over, so the test can check that it arrives unchanged
        // from the file.
        seen = products;
        nlohmann::ordered_json plan;
        plan["code"] = "vecchio_30";
        plan["label"] = "Vecchio piano";
        plan["duration_days"] = 30;
        plan["stars"] = 50;
        plan["enabled"] = true;
        // One complete plan in an array, whatever the input. Its code is the one the test later
        // looks up in the database.
        return nlohmann::ordered_json::array({plan});
    }

    json seen;
};

TEST_F(BotConfigView, LegacyProductsAreImportedBesideTheDefaults)
{
    auto doc = base();
    doc["stars_products"] = json::array({{{"code", "vecchio_30"}}});
    write(doc.dump());
    ThreadRunner runner;
    LegacyProducts premium;
    auto o = options();
    o.db_runner = &runner;
    o.services.premium = &premium;
    BotConfigSource source(o);
    // The normalised list is in the view as soon as get() returns, while the database row is
    // certain only after the join that follows.
    ASSERT_TRUE(source.get()->legacy_products.has_value());
    runner.join();
    EXPECT_EQ(premium.seen, doc["stars_products"]);
    const auto product = qv::storage::bot::get_payment_product("vecchio_30");
    ASSERT_TRUE(product.ok()) << product.error().message;
    EXPECT_TRUE(product.value().has_value());
    const auto all = qv::storage::bot::list_payment_products(false);
    ASSERT_TRUE(all.ok());
    // One more than the defaults: the import adds its plan and leaves the default ones in place.
    EXPECT_EQ(all.value().size(), qv::storage::bot::default_payment_products().size() + 1);
}

TEST_F(BotConfigView, StandInsImportNothingAndOnlyLogTheCacheSize)
{
    qv::bot::NullPremiumServices premium;
    // An empty optional, unlike an empty list, says that nothing was normalised.
    EXPECT_FALSE(premium.normalize_config_products(json::array({{{"code", "x"}}})).has_value());
    qv::test::LogCapture log("bot.core");
    qv::bot::NullTmdbCardServices cards;
    // Two calls with different sizes, so the single log line below does not depend on the value
    // being the same.
    cards.configure_poster_cache(2048);
    cards.configure_poster_cache(4096);
    EXPECT_EQ(log.messages_at("info").size(), 1u) << "said once that the cache is not in this build";
}

} // namespace
