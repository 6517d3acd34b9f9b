/*
 * Checks what the scheduler leaves in its SQLite file and what it makes of odd input. The tests
 * call the manager, or the database wrapper directly, and compare rows read over the fixture's
 * side connection, so a right return value with a wrong row still fails. Ages come from moving the
 * fake clock, not from waiting. Several tests skip init_runtime_db(), since first use of the
 * manager sets up the schema.
 */
#include <filesystem>
#include <fstream>
#include <functional>

#include "identities/scheduler/runtime_config.h"
#include "scheduler_fixture.h"
#include "storage/bot_access/scheduler_defaults.h"

namespace qv::identities::scheduler::test {
namespace {

using nlohmann::json;

class SchedulerStore : public SchedulerTest
{
};

TEST_F(SchedulerStore, FreshFileGetsSixTablesAndTheDefaultConfigurationOnce)
{
    ASSERT_TRUE(manager.init_runtime_db().ok());
    // SQLite's automatic indexes have a NULL sql, hence the COALESCE. The ordering makes the table
    // list and the later comparison of the whole schema independent of creation order. An
    // AUTOINCREMENT column would add sqlite_sequence to the tables and fail the list below.
    const char* objects =
        "SELECT type, name, COALESCE(sql, '') AS sql FROM sqlite_master ORDER BY type, name";
    const auto schema = rows(objects);
    std::vector<std::string> tables;
    for (const auto& row : schema)
        if (row["type"] == "table")
            tables.push_back(row["name"]);
    EXPECT_EQ(tables,
              (std::vector<std::string>{"bot_channel_access",
                                        "bot_flood_events",
                                        "bot_operation_leases",
                                        "bot_resource_demands",
                                        "bot_runtime_config",
                                        "bot_runtime_cooldowns",
                                        "bot_runtime_state"}));
    const auto unique =
        rows("SELECT sql FROM sqlite_master WHERE name = 'idx_bot_operation_leases_one_active_identity'");
    // The index is partial: only rows with status 'active' are held to uniqueness, so finished
    // leases can stay as history without blocking a new one.
    ASSERT_EQ(unique.size(), 1u);
    EXPECT_NE(unique[0]["sql"].get<std::string>().find("UNIQUE INDEX"), std::string::npos);
    EXPECT_NE(unique[0]["sql"].get<std::string>().find("WHERE status = 'active'"), std::string::npos);
    // The name pattern leaves out SQLite's own sqlite_autoindex_ entries, and the second condition
    // those of the channel access table. A new scheduler index has to raise this number.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_bot_%' "
                     "AND tbl_name <> 'bot_channel_access'"),
              9);

    const auto config = rows("SELECT * FROM bot_runtime_config");
    ASSERT_EQ(config.size(), 1u);
    EXPECT_EQ(config[0]["scope"], "default");
    EXPECT_EQ(json::parse(config[0]["config_json"].get<std::string>()), DEFAULT_RUNTIME_CONFIG());
    auto effective = manager.get_runtime_config();
    ASSERT_TRUE(effective.ok());
    EXPECT_EQ(*effective, DEFAULT_RUNTIME_CONFIG());

    // A second run, later, changes nothing: same objects, same row, same stamps.
    advance(3600);
    ASSERT_TRUE(manager.init_runtime_db().ok());
    // The hour in between would show in created_at or updated_at if the second run had written the
    // row again.
    EXPECT_EQ(rows(objects), schema);
    EXPECT_EQ(rows("SELECT * FROM bot_runtime_config"), config);
}

TEST_F(SchedulerStore, PartialSaveChangesOnlyTheNamedLimitAndStoresTheWhole)
{
    // The merge goes down to the single limit: the other streaming limits and the other plug-ins
    // keep their values. The result returned, the configuration read back and the stored row must
    // all be the merged whole, not just the part passed in.
    auto saved = manager.save_runtime_config(json{{"plugins", {{"streaming", {{"max_active_per_bot", 3}}}}}});
    ASSERT_TRUE(saved.ok());
    json expected = DEFAULT_RUNTIME_CONFIG();
    expected["plugins"]["streaming"]["max_active_per_bot"] = 3;
    EXPECT_EQ(*saved, expected);
    EXPECT_EQ(*manager.get_runtime_config(), expected);
    const auto stored = rows("SELECT config_json FROM bot_runtime_config");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(json::parse(stored[0]["config_json"].get<std::string>()), expected);

    // A second partial save merges over the first; unknown keys are kept as they come.
    ASSERT_TRUE(
        manager.save_runtime_config(json{{"scheduler", {{"enabled", false}}}, {"extra", {{"x", 1}}}}).ok());
    // `expected` still carries the 3 from the first save, so a merge over the defaults instead of
    // the stored configuration would fail here.
    expected["scheduler"]["enabled"] = false;
    expected["extra"] = {{"x", 1}};
    EXPECT_EQ(*manager.get_runtime_config(), expected);
}

TEST_F(SchedulerStore, StoredConfigurationThatDoesNotParseReadsAsDefaults)
{
    ASSERT_TRUE(manager.init_runtime_db().ok());
    // The row has to exist before it can be spoiled, which is why the test initialises the store
    // first. Unreadable text then yields the defaults as a successful result, not an error.
    look()->exec("UPDATE bot_runtime_config SET config_json = '{not json'");
    EXPECT_EQ(*manager.get_runtime_config(), DEFAULT_RUNTIME_CONFIG());
}

TEST_F(SchedulerStore, NamesLimitsAndPermissions)
{
    // `key` is the name expected back under "plugin", and `own_entry` tells whether the
    // configuration has a section of that name.
    struct LimitsCase
    {
        const char* plugin;
        const char* operation;
        const char* key;
        const char* permission;
        bool own_entry;
    };

    // With no plug-in the operation chooses the section: caption_edit leads to telegram_edit, and
    // stream_read, which matches none, to "default". A given plug-in is trimmed and lower-cased,
    // so " Upload " finds upload. An unknown one keeps its name but gets only the global limits.
    // The permission follows from the operation in the same way: send_file becomes send, while
    // scan_things has no mapping and passes unchanged.
    const LimitsCase limits_cases[] = {
        {"", "caption_edit", "telegram_edit", "edit", true},
        {"", "delete_messages", "telegram_delete", "delete", true},
        {" Upload ", "send_file", "upload", "send", true},
        {"nosuch", "scan_things", "nosuch", "scan_things", false},
        {"", "stream_read", "default", "stream_read", false},
    };
    for (const auto& c : limits_cases) {
        SCOPED_TRACE(std::string(c.plugin) + "/" + c.operation);
        auto limits = manager.limits_for(c.plugin, c.operation);
        ASSERT_TRUE(limits.ok());
        EXPECT_EQ((*limits)["plugin"], c.key);
        EXPECT_EQ((*limits)["permission"], c.permission);
        // A plug-in entry brings its own delay; the global section alone has no max_bots.
        EXPECT_EQ(limits->contains("max_bots"), c.own_entry);
        if (!c.own_entry) {
            EXPECT_EQ((*limits)["min_delay_seconds"], 0.25);
        }
        EXPECT_EQ((*limits)["_priorities"], DEFAULT_RUNTIME_CONFIG()["priorities"]);
    }

    // Names are trimmed and lower-cased before the synonyms are looked up, so " remove " becomes
    // delete and "POST" becomes send. Blank means read, the least demanding, and an unknown name
    // such as copy_message is passed through, not refused.
    const std::pair<const char*, const char*> permissions[] = {
        {"publish", "send"},
        {"POST", "send"},
        {"write", "send"},
        {"", "read"},
        {"admin", "admin"},
        {"Modify", "edit"},
        {"caption", "edit"},
        {" remove ", "delete"},
        {"Read", "read"},
        {"copy_message", "copy_message"},
    };
    for (const auto& [given, expected] : permissions)
        EXPECT_EQ(normalize_permission(given), expected) << given;

    struct IdentityCase
    {
        json record;
        const char* key;
        const char* label;
    };

    // A signature wins over a key, and without either the label itself makes an "actor:" key. Null
    // and blank labels are passed over until "bot" is left. With only a key, its first ten
    // characters serve as the label, and a username gets an "@". A raw token never identifies the
    // bot: the record loses it, and the last case falls back to its label.
    const IdentityCase identities[] = {
        {{{"label", "CLIENT"}}, "actor:CLIENT", "CLIENT"},
        {{{"bot_sig", " s1 "}, {"bot_key", "k1"}, {"name", "Alpha"}}, "bot_sig:s1", "Alpha"},
        {{{"key", "abcdefghijklmnop"}}, "bot_key:abcdefghijklmnop", "abcdefghij"},
        {{{"token_sig", "sig2"}, {"username", "beta_bot"}}, "bot_sig:sig2", "@beta_bot"},
        {{{"display_name", ""}, {"label", "  "}, {"bot_label", nullptr}}, "actor:bot", "bot"},
        {json::object(), "actor:bot", "bot"},
        {{{"token", "123:secret"}, {"label", "T"}}, "actor:T", "T"},
    };
    for (const auto& c : identities) {
        SCOPED_TRACE(c.record.dump());
        const Candidate candidate(c.record);
        const auto id = candidate_identity(candidate);
        EXPECT_EQ(id.identity_key, c.key);
        EXPECT_EQ(id.bot_label, c.label);
        EXPECT_FALSE(candidate.record().contains("token"));
    }
    EXPECT_EQ(candidate_identity(Candidate::client()).identity_key, "actor:CLIENT");
    // The order is part of the result, strongest identity first. A token_id gives two aliases, its
    // own and a bot_key one, so 7 appears as token_id:7 and bot_key:7.
    EXPECT_EQ(identity_aliases(
                  candidate_identity(Candidate(json{{"bot_sig", "s"}, {"bot_key", "k"}, {"token_id", "7"}}))),
              (std::vector<std::string>{"bot_sig:s", "bot_key:k", "token_id:7", "bot_key:7"}));

    // The canonical form drops blanks and the -100 prefix, so both spellings of a channel meet on
    // 1234567890. Lookup starts from that form and adds the two signed ones, which lets rows
    // stored under another spelling be found; a blank id gives no keys at all.
    EXPECT_EQ(canonical_channel("-1001234567890"), "1234567890");
    EXPECT_EQ(canonical_channel(" 1234567890 "), "1234567890");
    EXPECT_EQ(channel_lookup_keys("-1001234567890"),
              (std::vector<std::string>{"1234567890", "-1001234567890", "-1234567890"}));
    EXPECT_TRUE(channel_lookup_keys("  ").empty());
}

TEST_F(SchedulerStore, HistoryTimeToLiveHasAFloorOfAnHour)
{
    ASSERT_TRUE(manager.save_runtime_config(json{{"global", {{"history_ttl_seconds", 60}}}}).ok());
    LeaseHandle old_lease = take(lease_for(bot("old"), "download", "fetch"));
    ASSERT_TRUE(old_lease.release().ok());
    advance(1800);
    LeaseHandle recent = take(lease_for(bot("recent"), "download", "fetch"));
    ASSERT_TRUE(recent.release().ok());
    advance(1900); // the first is 3700 s old, the second 1900 s
    auto cleaned = manager.cleanup_expired();
    ASSERT_TRUE(cleaned.ok());
    // The 60 s asked for is raised to 3600 s. At 3700 s the first lease is past that and goes; at
    // 1900 s the second stays, though 60 s taken literally would have removed both.
    EXPECT_EQ(cleaned->pruned_leases, 1);
    const auto left = rows("SELECT identity_key FROM bot_operation_leases");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["identity_key"], "bot_sig:recent");
}

TEST_F(SchedulerStore, JsonColumnsAreSortedSpacedAndRawUtf8)
{
    LeaseRequest request = lease_for(bot("json"), "upload", "send_file");
    // The keys are given out of order and the name has a non-ASCII letter on purpose. A plain
    // nlohmann dump() would sort the keys too, but puts no space after commas and colons, so it
    // would not match the text expected below.
    request.metadata =
        json{{"size", 3}, {"file", "citt\u00e0.mkv"}, {"nested", {{"b", true}, {"a", {1, 2.5}}}}};
    LeaseHandle lease = take(request);
    const auto stored = rows("SELECT metadata_json FROM bot_operation_leases");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["metadata_json"],
              "{\"file\": \"citt\u00e0.mkv\", \"nested\": {\"a\": [1, 2.5], \"b\": true}, \"size\": 3}");
    const std::string config = rows("SELECT config_json FROM bot_runtime_config")[0]["config_json"];
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(
        config.rfind("{\"global\": {\"base_cooldown_seconds\": 45, \"enforce_allocation_caps\": false, ", 0),
        0u)
        << config;
    // The whole number keeps its ".0", so it reads back as a floating-point value and not as an
    // integer.
    EXPECT_NE(config.find("\"min_delay_seconds\": 7.0, \"permission\": \"admin\"}"), std::string::npos)
        << config;
}

TEST_F(SchedulerStore, HousekeepingExpiresOverdueLeasesAndFreesTheBot)
{
    LeaseRequest request = lease_for(bot("slow"), "download", "fetch");
    request.ttl_seconds = 10;
    LeaseHandle lease = take(request);
    ASSERT_EQ(rows("SELECT status, active_ops FROM bot_runtime_state")[0],
              (json{{"status", "in_use"}, {"active_ops", 1}}));
    // Exactly the time to live, not a second more: a lease of 10 s already counts as overdue at 10
    // s.
    advance(10);
    auto cleaned = manager.cleanup_expired();
    ASSERT_TRUE(cleaned.ok());
    EXPECT_EQ(cleaned->expired_leases, 1);
    EXPECT_EQ(rows("SELECT status, released_at FROM bot_operation_leases")[0],
              (json{{"status", "expired"}, {"released_at", now()}}));
    EXPECT_EQ(rows("SELECT status, active_ops FROM bot_runtime_state")[0],
              (json{{"status", "available"}, {"active_ops", 0}}));
    // The holder's late outcome changes nothing, and the holder is told its lease had expired.
    const auto late = lease.release();
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().code, ErrorCode::timeout);
    EXPECT_EQ(rows("SELECT status FROM bot_operation_leases")[0]["status"], "expired");
}

TEST_F(SchedulerStore, AFileRemovedReplacedOrRecreatedGetsItsSchemaBeforeUse)
{
    namespace fs = std::filesystem;
    const fs::path file = db.file();
    // The -wal and -shm files must go with the main file, or SQLite could find the old log beside
    // a new database. A missing one is no error for fs::remove. On Linux a connection still open
    // goes on working with the unlinked file, so the store has to notice the change or its writes
    // would land where nobody can read them.
    const auto remove_set = [&] {
        for (const char* suffix : {"", "-wal", "-shm"})
            fs::remove(fs::path(file.string() + suffix));
    };

    struct Case
    {
        const char* name;
        std::function<void()> change;
    };

    const Case cases[] = {
        {"removed", remove_set},
        {"replaced by another database",
         [&] {
             // The temporary connection closes at the end of this statement, before the file is
             // renamed into place.
             const fs::path other = file.string() + ".new";
             SQLite::Database(other.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE)
                 .exec("CREATE TABLE other (x INTEGER)");
             remove_set();
             fs::rename(other, file);
         }},
        {"recreated empty",
         [&] {
             remove_set();
             // Creates a file of zero bytes, which SQLite opens as a valid database without
             // tables.
             std::ofstream{file};
         }},
    };
    SuccessReport success;
    success.candidate = bot("s");
    success.plugin = "download";
    success.operation = "fetch";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first call leaves this thread's connection checked for the file as it was.
        ASSERT_TRUE(manager.record_success(success).ok());
        c.change();
        const auto again = manager.record_success(success);
        ASSERT_TRUE(again.ok()) << again.error().message;
        EXPECT_EQ(scalar("PRAGMA user_version"), 1);
        // The pattern counts the scheduler's tables only, so `other` in the replaced file does not
        // disturb the seven.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name LIKE 'bot_%'"), 7);
        // One success, not two: the first call of the round was counted in the file that is gone,
        // and only the second reached the new one.
        EXPECT_EQ(rows("SELECT stats_json FROM bot_runtime_state"),
                  (std::vector<json>{{{"stats_json", "{\"successes\": 1}"}}}));
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM bot_runtime_config WHERE scope = 'default'"), 1);
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'other'"), 0);
}

TEST_F(SchedulerStore, ACallInsideAWriteSeesOnlyCommittedRows)
{
    ASSERT_TRUE(manager.init_runtime_db().ok());
    const auto probes = [&] {
        // Starting from -1 tells a callback that never ran from a true count of 0.
        std::int64_t count = -1;
        EXPECT_TRUE(db.read("probe", [&](storage::sqlite::Database& conn) {
                          count =
                              conn.execAndGet("SELECT COUNT(*) FROM bot_runtime_config WHERE scope = 'probe'")
                                  .getInt64();
                      }).ok());
        return count;
    };
    std::int64_t inside = -1;
    ASSERT_TRUE(db.write("outer", [&](storage::sqlite::Database& tx) {
                      tx.exec("INSERT INTO bot_runtime_config (scope, config_json, created_at, updated_at) "
                              "VALUES ('probe', '{}', 'x', 'x')");
                      // The read runs while the outer write is still open and gets the state
                      // before it: 0 here, 1 once the write has committed. Code inside a write
                      // that needs its own pending rows must query `tx`.
                      inside = probes();
                  }).ok());
    EXPECT_EQ(inside, 0);
    EXPECT_EQ(probes(), 1);
}

} // namespace
} // namespace qv::identities::scheduler::test
