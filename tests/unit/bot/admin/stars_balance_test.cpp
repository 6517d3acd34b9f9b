// The Stars panel's live refresh over a fake Bot API: the configuration's failures, the balance's, the
// payers named (only existing rows, a pending row for an unknown payer), and Telegram's transactions
// checked against the paid payments of the ledger.

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bot/admin/stars_balance.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "support/temp_data_root.h"

namespace qv::bot::admin {
namespace {

namespace fs = std::filesystem;
namespace sb = storage::bot;
using ojson = nlohmann::ordered_json;

/// Telegram's side: a balance, the transactions newest first, the profiles it knows; it counts its calls.
struct FakeBotApi
{
    // The three parts are the success flag, the value and the error text. The default is a
    // successful read of 12500 stars; a test makes the read fail by replacing the whole result.
    stars::ReadResult<stars::StarAmount> balance{true, {12500, 0, {}}, ""};
    std::vector<nlohmann::json> transactions; // newest first
    std::map<std::int64_t, stars::ChatProfile> profiles;
    // One entry per page asked for, in order, so a test can compare the exact sequence of pages.
    std::vector<std::int64_t> offsets;
    // A user is recorded before the profile is searched, so failed lookups appear here too.
    std::vector<std::int64_t> looked_up;
    int balance_calls = 0;

    // The three callbacks hold a pointer to this object, so it must outlive the returned reads.
    // They look at the fields when called, so a later change to the balance or the transactions
    // reaches them.
    StarsReads reads()
    {
        StarsReads r;
        r.balance = [this](const std::string&) {
            ++balance_calls;
            return balance;
        };
        r.transactions = [this](const std::string&, std::int64_t offset, std::int64_t limit) {
            offsets.push_back(offset);
            stars::ReadResult<std::vector<nlohmann::json>> out{true, {}, ""};
            // Stops at the limit or at the end of the list, whichever comes first: with 3
            // transactions, offset 0 and limit 100 give 3 entries, and offset 100 gives an empty
            // page that still counts as a success.
            for (auto i = offset; i < offset + limit && i < static_cast<std::int64_t>(transactions.size());
                 ++i)
                out.value.push_back(transactions[static_cast<std::size_t>(i)]);
            return out;
        };
        r.profile = [this](const std::string&, std::int64_t user) {
            looked_up.push_back(user);
            const auto it = profiles.find(user);
            if (it == profiles.end())
                return stars::ReadResult<stars::ChatProfile>{false, {}, "Bad Request: chat not found"};
            return stars::ReadResult<stars::ChatProfile>{true, it->second, ""};
        };
        return r;
    }
};

// An incoming payment carries its payer under "source"; the ledger test builds its outgoing one by
// hand, with a "receiver" instead. The charge goes into "id", the value the ledger is matched on.
nlohmann::json incoming(const std::string& charge, std::int64_t user, std::int64_t amount, std::int64_t date)
{
    return {{"id", charge},
            {"amount", amount},
            {"date", date},
            {"source", {{"type", "user"}, {"user", {{"id", user}, {"first_name", "x"}}}}}};
}

class StarsPanel : public ::testing::Test
{
protected:
    StarsPanel()
    {
        // Storage state is kept per process, so it is reset before the tables are created;
        // otherwise a test could start with what the previous one left behind.
        sb::testing::reset_path_state();
        sb::testing::reset_schema_ready();
        EXPECT_TRUE(sb::create_tables().ok());
        // The spaces around the token are deliberate: the tests that keep this document expect a
        // successful refresh, so a padded token must count as present.
        write(R"({"bot_token": " 123:abc ", "stars_payments_enabled": true})");
    }

    ~StarsPanel() override
    {
        // The destructor body runs before the members are destroyed, so the reset happens while
        // the temporary root still exists.
        sb::testing::reset_path_state();
        sb::testing::reset_schema_ready();
    }

    void write(const std::string& bytes)
    {
        fs::create_directories(config.parent_path());
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before a refresh reads it.
        std::ofstream(config, std::ios::binary | std::ios::trunc) << bytes;
    }

    static void exec(const std::string& sql)
    {
        auto db = sb::connect_bot_db();
        ASSERT_TRUE(db.ok());
        db.value()->exec(sql);
    }

    static std::string one(const std::string& sql)
    {
        auto db = sb::connect_bot_db();
        SQLite::Statement q(*db.value(), sql);
        return q.executeStep() ? q.getColumn(0).getString() : std::string("<none>");
    }

    /// A paid payment of `user` with its charge, paid at the UTC time of `epoch`.
    static void
    paid(int n, std::int64_t user, std::int64_t stars_paid, const std::string& charge, std::int64_t epoch)
    {
        // gmtime_r keeps the stored text in UTC whatever the machine's zone is; the text itself
        // carries no zone suffix.
        const std::time_t t = epoch;
        std::tm tm{};
        gmtime_r(&t, &tm);
        char at[32];
        std::strftime(at, sizeof at, "%Y-%m-%dT%H:%M:%S", &tm);
        // The values are pasted into the SQL, so a charge must not contain a quote. `n` gives each
        // payment its own payload.
        exec("INSERT INTO bot_payments (payload, user_id, product_code, stars, status, created_at, paid_at, "
             "telegram_payment_charge_id) VALUES ('p" +
             std::to_string(n) + "', " + std::to_string(user) + ", 'premium_1m', " +
             std::to_string(stars_paid) + ", 'paid', '" + at + "', '" + at + "', '" + charge + "')");
    }

    // Members are built in this order: config takes its path from root, so root must stay first.
    qv::test::TempDataRoot root;
    fs::path config = root.path() / "plugin" / "bot" / "config.json";
    FakeBotApi api;
};

TEST_F(StarsPanel, WithoutAUsableDocumentOrTokenNothingAsksTelegram)
{
    // JSON "null" parses and behaves like an empty document, so it reports the missing token; an
    // array parses too but is reported as an unreadable configuration.
    const struct
    {
        const char* document; // nullptr: no file
        const char* error_start;
    } cases[] = {{nullptr, "Config bot non leggibile: "},
                 {"{broken", "Config bot non leggibile: "},
                 {"[1, 2]", "Config bot non leggibile: "},
                 {"{}", "Bot token mancante"},
                 {R"({"bot_token": "   "})", "Bot token mancante"},
                 {"null", "Bot token mancante"}};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.document ? c.document : "<none>");
        // The constructor wrote a good document and each earlier case left its own, so the file
        // goes first; the nullptr case then really has none.
        fs::remove(config);
        if (c.document)
            write(c.document);
        const auto snapshot = refresh_stars_snapshot(config, api.reads());
        EXPECT_FALSE(snapshot["ok"].get<bool>());
        // rfind with position 0 can match only at the start, so this is a prefix test; the rest of
        // the message may vary.
        EXPECT_EQ(snapshot["error"].get<std::string>().rfind(c.error_start, 0), 0U) << snapshot["error"];
        EXPECT_EQ(snapshot["balance"]["amount"], 0);
        EXPECT_TRUE(snapshot["summary"].contains("paid_count")) << "the local cards still fill";
        EXPECT_EQ(
            stars_status_text(snapshot, "x").rfind("Solo dati locali: " + std::string(c.error_start), 0), 0U);
    }
    // The fake is shared by all the cases, so these two checks after the loop cover every refresh
    // above.
    EXPECT_EQ(api.balance_calls, 0);
    EXPECT_TRUE(api.offsets.empty());
}

TEST_F(StarsPanel, TheBalanceReadOrItsErrorCutTo120Characters)
{
    auto snapshot = refresh_stars_snapshot(config, api.reads());
    ASSERT_TRUE(snapshot["ok"].get<bool>()) << snapshot.dump();
    EXPECT_EQ(snapshot["balance"]["amount"], 12500);
    EXPECT_EQ(snapshot["error"], "");
    EXPECT_EQ(stars_status_text(snapshot, "30/12/2026 04:00"),
              "Saldo aggiornato: 30/12/2026 04:00 · Registro allineato a Telegram");

    // 200 characters but 201 bytes, because "è" takes two bytes in UTF-8. The expected text keeps
    // "è" and 119 x, which is 120 characters; a cut at 120 bytes would keep only 118 x.
    const std::string long_error = "è" + std::string(199, 'x');

    const struct
    {
        std::string error;
        std::string status;
    } failures[] = {{"", "Solo dati locali: Saldo Stars non disponibile"},
                    {"Bot API non raggiungibile", "Solo dati locali: Bot API non raggiungibile"},
                    {long_error, "Solo dati locali: è" + std::string(119, 'x')}};

    for (const auto& f : failures) {
        api.balance = {false, {}, f.error};
        snapshot = refresh_stars_snapshot(config, api.reads());
        EXPECT_FALSE(snapshot["ok"].get<bool>());
        EXPECT_EQ(snapshot["balance"]["amount"], 0);
        // After a failed balance read the snapshot has no ledger key at all, rather than an empty
        // comparison that could pass for agreement.
        EXPECT_FALSE(snapshot.contains("ledger"));
        EXPECT_EQ(stars_status_text(snapshot, "x"), f.status);
    }
}

TEST_F(StarsPanel, EightPayersAreNamedAndAnUnknownOneGetsAPendingRowNotAnApprovedOne)
{
    // Twelve payments of unnamed payers (newest has the highest id); Telegram knows the first nine.
    for (int i = 1; i <= 12; ++i) {
        // Even ids (502, 504, ... 512) get an approved row without a username; odd ids have a
        // payment but no row in users.
        const std::int64_t user = 500 + i;
        if (i % 2 == 0)
            exec("INSERT INTO users (telegram_id, status, banned, role, request_date) VALUES (" +
                 std::to_string(user) + ", 1, 0, 1, 'd')");
        // The seconds of created_at equal i, padded to two digits so that the times also sort
        // correctly as text: 09 before 10.
        exec("INSERT INTO bot_payments (payload, user_id, product_code, stars, status, created_at) VALUES "
             "('q" +
             std::to_string(i) + "', " + std::to_string(user) +
             ", 'premium_1m', 50, 'pending', '2026-01-01T00:00:" + (i < 10 ? "0" : "") + std::to_string(i) +
             "')");
    }
    for (int i = 12; i >= 4; --i)
        api.profiles[500 + i] = {500 + i, "Nome" + std::to_string(i), "", "user" + std::to_string(i)};
    const auto snapshot = refresh_stars_snapshot(config, api.reads());
    ASSERT_TRUE(snapshot["ok"].get<bool>());
    // Lookups go from the newest payment back and stop after eight. 504 has a profile as well, so
    // its absence here comes from the limit and not from a failed lookup.
    EXPECT_EQ(api.looked_up, (std::vector<std::int64_t>{512, 511, 510, 509, 508, 507, 506, 505}));
    for (int i = 5; i <= 12; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(one("SELECT username FROM users WHERE telegram_id = " + std::to_string(500 + i)),
                  "user" + std::to_string(i));
        // An existing row keeps its approval; a payer without one is only a request.
        EXPECT_EQ(one("SELECT status FROM users WHERE telegram_id = " + std::to_string(500 + i)),
                  i % 2 == 0 ? "1" : "0");
    }
    // 504 is even, so its row exists and its empty username means it was never named.
    EXPECT_EQ(one("SELECT COALESCE(username, '') FROM users WHERE telegram_id = 504"), "")
        << "the pass stopped after eight";
    // 511 is odd, so this row was created by the naming pass, with its own request text.
    EXPECT_EQ(one("SELECT request_text FROM users WHERE telegram_id = 511"),
              "Profilo pagamento Telegram Stars");
    bool named_in_summary = false;
    for (const auto& row : snapshot["summary"]["recent"])
        named_in_summary |= row.value("username", std::string()) == "user12";
    EXPECT_TRUE(named_in_summary) << "the summary is read again after naming";
}

TEST_F(StarsPanel, TheLedgerAgreesLacksACharge_OrHasAPaymentTelegramDoesNotList)
{
    // 2027-01-15 08:00:00 UTC. A fixed instant keeps the expected dates and the order of payments
    // stable.
    const std::int64_t now = 1'800'000'000;
    paid(1, 41, 50, "ch-a", now - 100);
    paid(2, 42, 120, "ch-c", now - 50);
    api.transactions = {
        incoming("ch-c", 42, 120, now - 50),
        incoming("ch-a", 41, 50, now - 100),
        nlohmann::json{
            {"id", "out-1"}, {"amount", 10}, {"date", now - 70}, {"receiver", {{"type", "fragment"}}}}};
    auto snapshot = refresh_stars_snapshot(config, api.reads());
    auto ledger = snapshot["ledger"];
    // 50 + 120 = 170. The outgoing 10 is left out; counted as income it would give 180.
    EXPECT_EQ(ledger["telegram_in"], 170);
    EXPECT_EQ(ledger["db_paid"], 170);
    EXPECT_TRUE(ledger["unmatched"].empty());
    EXPECT_TRUE(ledger["missing"].empty());
    EXPECT_EQ(stars_status_text(snapshot, "t"), "Saldo aggiornato: t · Registro allineato a Telegram");
    EXPECT_EQ(ledger_tooltip(snapshot), "");

    // A charge Telegram lists that the ledger lacks.
    api.transactions.insert(api.transactions.begin(), incoming("ch-x", 43, 75, now - 10));
    snapshot = refresh_stars_snapshot(config, api.reads());
    ledger = snapshot["ledger"];
    // 170 + 75 = 245, while the paid total of the ledger has not moved.
    EXPECT_EQ(ledger["telegram_in"], 245);
    ASSERT_EQ(ledger["unmatched"].size(), 1U);
    EXPECT_EQ(ledger["unmatched"][0]["charge"], "ch-x");
    EXPECT_EQ(ledger["unmatched"][0]["user_id"], 43);
    EXPECT_EQ(stars_status_text(snapshot, "t"),
              "Saldo aggiornato: t · 1 pagamenti Telegram non registrati nel DB");
    {
        // The date in the owner's local time (here UTC+1): 07:59:50 UTC reads 08:59.
        const char* was = std::getenv("TZ");
        // The text is copied because setenv may invalidate the pointer getenv returned.
        const std::optional<std::string> old =
            was != nullptr ? std::optional<std::string>(was) : std::nullopt;
        ::setenv("TZ", "CET-1", 1);
        ::tzset();
        // The tooltip is built while the changed zone is in force, and compared only after the old
        // zone is back, so later tests do not inherit it.
        const std::string tip = ledger_tooltip(snapshot);
        if (old)
            ::setenv("TZ", old->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
        EXPECT_EQ(tip, "Utente 43 · 75 XTR · 15/01/2027 08:59 · ch-x");
    }

    // A paid payment Telegram does not list.
    api.transactions.erase(api.transactions.begin());
    paid(3, 44, 30, "ch-gone", now - 20);
    snapshot = refresh_stars_snapshot(config, api.reads());
    ledger = snapshot["ledger"];
    // 50 + 120 + 30 = 200. The new payment is more recent than ch-a, so it lies inside the span
    // read from Telegram and its absence there counts.
    EXPECT_EQ(ledger["db_paid"], 200);
    ASSERT_EQ(ledger["missing"].size(), 1U);
    EXPECT_EQ(ledger["missing"][0]["charge"], "ch-gone");
    EXPECT_EQ(stars_status_text(snapshot, "t"),
              "Saldo aggiornato: t · 1 pagamenti del DB non trovati su Telegram");
}

TEST_F(StarsPanel, TransactionsAreReadInPagesOfAHundredBackToTheOldestPaidPaymentAtMostAThousand)
{
    // One transaction a minute: entry i is i minutes old, so a page of a hundred covers a hundred
    // minutes.
    const std::int64_t now = 1'800'000'000;
    for (int i = 0; i < 1500; ++i)
        api.transactions.push_back(incoming("t" + std::to_string(i), 9, 1, now - i * 60));

    // A payment 30 minutes old is entry 30, on the first page; one 150 minutes old is entry 150,
    // on the page at offset 100. One 5000 minutes old is never reached, so reading ends with the
    // page at offset 900.
    const struct
    {
        std::int64_t oldest_paid_ago; // seconds
        std::vector<std::int64_t> offsets;
    } cases[] = {{30 * 60, {0}},                                                 // inside the first page
                 {150 * 60, {0, 100}},                                           // inside the second
                 {5000 * 60, {0, 100, 200, 300, 400, 500, 600, 700, 800, 900}}}; // beyond: the cap

    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.oldest_paid_ago);
        exec("DELETE FROM bot_payments");
        // The charge is the name of the transaction of the same age, such as t30 or t150. No t5000
        // exists, yet nothing may be missing, since that payment is older than anything read.
        paid(++n, 9, 1, "t" + std::to_string(c.oldest_paid_ago / 60), now - c.oldest_paid_ago);
        api.offsets.clear();
        const auto snapshot = refresh_stars_snapshot(config, api.reads());
        EXPECT_EQ(api.offsets, c.offsets);
        EXPECT_TRUE(snapshot["ledger"]["missing"].empty()) << snapshot["ledger"].dump();
    }
    // The oldest paid payment lies beyond the thousand read: it is not called missing.
    exec("DELETE FROM bot_payments");
    // The thousand transactions read reach back 999 minutes. A payment 2000 minutes old is outside
    // that span and cannot be judged; "lost", 5 seconds old, is inside it and must be reported.
    paid(++n, 9, 1, "older-than-read", now - 2000 * 60);
    paid(++n, 9, 1, "lost", now - 5);
    const auto snapshot = refresh_stars_snapshot(config, api.reads());
    ASSERT_EQ(snapshot["ledger"]["missing"].size(), 1U) << snapshot["ledger"]["missing"].dump();
    EXPECT_EQ(snapshot["ledger"]["missing"][0]["charge"], "lost");
}

} // namespace
} // namespace qv::bot::admin
