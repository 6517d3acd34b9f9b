/*
 * Pins down how Stars amounts, dates, plans and payers are turned into text, how plan forms become
 * stored plans, and how the rate, plans and payments behave against real storage. The StarsFormat
 * tests feed tables of input and expected text to formatters that need no file or database. Plan
 * tests follow one path: a PlanForm goes through plan_from_form, and plan_refusal then returns an
 * empty text or the reason for refusing it. CashRegisterFiles gives its tests a temporary data
 * root with fresh tables and a config path. The closing test joins both halves, since cash_summary
 * returns stored rows together with the formatted texts.
 */
#include <filesystem>
#include <fstream>
#include <iterator>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bot/admin/cash_register.h"
#include "bot/admin/stars_format.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/payments.h"
#include "storage/settings/bot_plugin_document.h"
#include "support/temp_data_root.h"

namespace qv::bot::admin {
namespace {

namespace fs = std::filesystem;
namespace sb = storage::bot;
using ojson = nlohmann::ordered_json;

TEST(StarsFormat, AmountsInEurosAndStars)
{
    // Dots group the thousands, a comma starts the cents, and two decimals are always shown. The
    // rounding follows the stored double, not the typed decimal: 0.025 is held slightly above its
    // value and gives 0,03, while 0.015 is held slightly below and gives 0,01.
    const struct
    {
        double value;
        const char* text;
    } euros[] = {{1234.5, "EUR 1.234,50"},
                 {0.01, "EUR 0,01"},
                 {0.025, "EUR 0,03"},
                 {0.015, "EUR 0,01"},
                 {-5, "EUR -5,00"},
                 {12345.67, "EUR 12.345,67"},
                 {0, "EUR 0,00"}};
    for (const auto& c : euros)
        EXPECT_EQ(format_eur_amount(c.value), c.text) << c.value;
    // The JSON string "12" is not parsed here, unlike in format_stars, where the string "1500"
    // further down is read as 1500.
    EXPECT_EQ(format_eur_amount(ojson("12")), "EUR 0,00") << "a value that is no number counts as 0";

    // A fraction is cut, not rounded, and the euro part is computed from the cut count: 12.9
    // becomes 12 Stars, so 12 x 0.01 gives EUR 0,12 and not 0,13. Numeric strings are read; other
    // strings and null count as 0.
    const struct
    {
        ojson value;
        const char* stars;
        const char* with_eur;
    } stars[] = {{1250, "1.250", "1.250 XTR (EUR 12,50)"},
                 {1500, "1.500", "1.500 XTR (EUR 15,00)"},
                 {0, "0", "0 XTR (EUR 0,00)"},
                 {1234567, "1.234.567", "1.234.567 XTR (EUR 12.345,67)"},
                 {12.9, "12", "12 XTR (EUR 0,12)"},
                 {"1500", "1.500", "1.500 XTR (EUR 15,00)"},
                 {"x", "0", "0 XTR (EUR 0,00)"},
                 {nullptr, "0", "0 XTR (EUR 0,00)"}};
    for (const auto& c : stars) {
        EXPECT_EQ(format_stars(c.value), c.stars) << c.value.dump();
        EXPECT_EQ(format_stars_with_eur(c.value, 0.01), c.with_eur) << c.value.dump();
    }
}

TEST(StarsFormat, DatesAsStoredAndDurations)
{
    // Seconds and their fraction are dropped, a T or a space may separate date and time, and a
    // date alone is shown as midnight.
    EXPECT_EQ(format_stars_datetime("2024-05-01T13:45:10.123456"), "01/05/2024 13:45");
    EXPECT_EQ(format_stars_datetime("2024-05-01 07:05:00"), "01/05/2024 07:05");
    EXPECT_EQ(format_stars_datetime("2024-05-01"), "01/05/2024 00:00");
    EXPECT_EQ(format_stars_datetime("2024-05-01T23:30:00+02:00"), "01/05/2024 23:30") << "no zone conversion";
    // Text that does not parse is shown as it is but cut to 16 characters, the length of a
    // formatted "01/05/2024 13:45", so it takes no more room than a real date.
    EXPECT_EQ(format_stars_datetime("not a date, really"), "not a date, real");
    EXPECT_EQ(format_stars_datetime(""), "-");

    // Whole years are tried before whole months: 10950 is both 30 x 365 and 365 x 30 and must read
    // "30 anni". 360 is no multiple of 365, so it becomes 12 months, and 45 fits neither and stays
    // in days. A lifetime flag wins over any duration, and zero or missing days give a dash.
    const struct
    {
        ojson plan;
        const char* label;
    } durations[] = {{{{"duration_days", 30}}, "1 mese"},
                     {{{"duration_days", 90}}, "3 mesi"},
                     {{{"duration_days", 365}}, "Annuale"},
                     {{{"duration_days", 730}}, "2 anni"},
                     {{{"duration_days", 360}}, "12 mesi"},
                     {{{"duration_days", 45}}, "45 giorni"},
                     {{{"duration_days", 10950}}, "30 anni"},
                     {{{"duration_days", 0}}, "-"},
                     {ojson::object(), "-"},
                     {{{"duration_days", 30}, {"lifetime", 1}}, "Lifetime"}};
    for (const auto& c : durations)
        EXPECT_EQ(plan_duration_label(c.plan), c.label) << c.plan.dump();
}

TEST(StarsFormat, PricesAndOffersOfAPlan)
{
    // A percentage label sets the price from original_stars and overrides the stars field: 1000
    // less 20% is 800, although stars says 5. The offer text then quotes the original 1000.
    const ojson offer{{"stars", 5}, {"original_stars", 1000}, {"offer_label", "-20%"}, {"enabled", 1}};
    EXPECT_EQ(plan_price_text(offer, 0.01), "800 XTR (EUR 8,00)");
    EXPECT_EQ(plan_offer_text(offer, 0.01), "-20% \u00b7 da 1.000 XTR (EUR 10,00)");
    EXPECT_EQ(plan_state_text(offer), "Attivo");
    // Without a label only the original price is shown. The two cases after it have no original
    // price: one gives a dash, the other the trimmed label alone.
    const ojson list_price{{"stars", 400}, {"original_stars", 500}, {"offer_label", ""}};
    EXPECT_EQ(plan_offer_text(list_price, 0.01), "da 500 XTR (EUR 5,00)");
    EXPECT_EQ(plan_offer_text(ojson{{"stars", 400}}, 0.01), "-");
    EXPECT_EQ(plan_offer_text(ojson{{"stars", 400}, {"offer_label", " Promo estate "}}, 0.01), "Promo estate");
    EXPECT_EQ(plan_state_text(ojson{{"enabled", 0}}), "Nascosto");
}

TEST(StarsFormat, ThePayerOfAPayment)
{
    // The label falls back from full name to username to numeric id. The link prefers the
    // username, then the id, and is empty for id 0 because there is nobody to open. The initial is
    // upper-cased beyond ASCII as well, and a row with neither name nor username gets U instead of
    // a digit.
    const struct
    {
        ojson row;
        const char* label;
        const char* link;
        const char* initial;
    } cases[] = {
        {{{"user_id", 5}, {"first_name", " Anna "}, {"last_name", "Rossi"}, {"username", "anna"}},
         "Anna Rossi (@anna)",
         "https://t.me/anna",
         "A"},
        {{{"user_id", 5}, {"username", "bob"}}, "@bob", "https://t.me/bob", "B"},
        {{{"user_id", 5}, {"first_name", "\u00e9lodie"}}, "\u00e9lodie", "tg://user?id=5", "\u00c9"},
        {{{"user_id", 77}}, "77", "tg://user?id=77", "U"},
        {{{"user_id", 0}}, "0", "", "U"},
        {ojson::object(), "0", "", "U"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(payment_user_label(c.row), c.label) << c.row.dump();
        EXPECT_EQ(payment_user_link(c.row), c.link) << c.row.dump();
        EXPECT_EQ(payment_user_initial(c.row), c.initial) << c.row.dump();
    }
}

TEST(CashRegister, PlanCodesConversionsAndTheEditorsRules)
{
    // Spaces inside a code become underscores, while underscores at the ends and characters
    // outside ASCII are dropped. "___" is therefore left empty, which plan_refusal reports later
    // as an invalid code. A backslash is kept.
    const struct
    {
        const char* typed;
        const char* code;
    } codes[] = {{"premium 30", "premium_30"},
                 {"_x_", "x"},
                 {"\u00fcber-plan", "ber-plan"},
                 {" premium_1m ", "premium_1m"},
                 {"a\\b", "a\\b"},
                 {"___", ""}};
    for (const auto& c : codes)
        EXPECT_EQ(clean_plan_code(c.typed), c.code) << c.typed;

    // 1.00 / 0.013 is 76.92, rounded to 77 Stars. Going back, 77 x 0.013 is 1.001, and only
    // rounding that result restores the 1.00 the owner typed.
    EXPECT_EQ(eur_to_stars(1.00, 0.013), 77);
    EXPECT_DOUBLE_EQ(stars_to_eur(77, 0.013), 1.0) << "the typed 1.00 stays 1.00";
    // 0.05 / 0.02 is 2.5, the tie that tells the two rounding rules apart: rounding halves up
    // would give 3.
    EXPECT_EQ(eur_to_stars(0.05, 0.02), 2) << "halves go to the even number";
    EXPECT_EQ(eur_to_stars(-3, 0.01), 0);
    EXPECT_DOUBLE_EQ(stars_to_eur(-10, 0.01), 0.0);

    // The form leaves its label empty, so the plan takes the code as its label. The offer label is
    // trimmed first, and its 20% then turns 1000 into 800 in place of the 5.
    PlanForm form;
    form.code = "promo";
    form.stars = 5;
    form.original_stars = 1000;
    form.offer_label = " -20% ";
    form.enabled = true;
    auto plan = plan_from_form(form);
    EXPECT_EQ(plan.stars, 800) << "the discounted price is saved whatever the Stars box shows";
    EXPECT_EQ(plan.label, "promo");
    EXPECT_EQ(plan.offer_label, "-20%");
    EXPECT_EQ(plan_refusal(plan), "");

    // Neighbouring rows differ in one condition. A price of 0 is refused for a visible plan and
    // accepted for a hidden one; 0 days are refused unless Lifetime is set. "___" shows that the
    // code is judged after cleaning.
    const struct
    {
        const char* code;
        bool enabled;
        std::int64_t stars;
        bool lifetime;
        std::int64_t days;
        const char* refusal;
    } checks[] = {
        {"___", true, 10, false, 30, "Inserisci un codice piano valido."},
        {"p", true, 0, false, 30, "Un piano visibile deve avere un prezzo in Stars maggiore di zero."},
        {"p", false, 0, false, 30, ""},
        {"p", true, 10, false, 0, "Inserisci una durata maggiore di zero oppure abilita Lifetime."},
        {"p", true, 10, true, 0, ""},
    };
    for (const auto& c : checks) {
        PlanForm f;
        f.code = c.code;
        f.enabled = c.enabled;
        f.stars = c.stars;
        f.lifetime = c.lifetime;
        f.duration_days = c.days;
        EXPECT_EQ(plan_refusal(plan_from_form(f)), c.refusal) << c.code << " " << c.stars << " " << c.days;
    }
    // A stored lifetime plan opens with 30 days (the box disabled), order 0 as 100; unticked, a 30-day plan.
    auto opened = plan_form_of(ojson{{"code", "life"}, {"lifetime", 1}, {"duration_days", 0}, {"sort_order", 0}});
    EXPECT_EQ(opened.duration_days, 30);
    EXPECT_EQ(opened.sort_order, 100);
    EXPECT_TRUE(opened.lifetime);
    // While Lifetime is ticked, the 30 in the form is not saved: the plan carries 0 days, so
    // opening and saving a lifetime plan leaves its stored duration alone.
    EXPECT_EQ(plan_from_form(opened).duration_days, 0);
    opened.lifetime = false;
    EXPECT_EQ(plan_from_form(opened).duration_days, 30);
}

// Runs each test on its own data root and a newly created set of bot tables. The database path and
// schema flags are reset through free functions, not through the fixture, so they would outlive a
// test if both ends did not clear them.
class CashRegisterFiles : public ::testing::Test
{
protected:
    // The members are built before this body runs, so the temporary root is already in place. The
    // resets come before create_tables, which must not rely on a path or a ready flag left by an
    // earlier test.
    CashRegisterFiles()
    {
        sb::testing::reset_path_state();
        sb::testing::reset_schema_ready();
        EXPECT_TRUE(sb::create_tables().ok());
    }

    // A destructor body runs before the members are destroyed, so the state is cleared while the
    // temporary root still exists.
    ~CashRegisterFiles() override
    {
        sb::testing::reset_path_state();
        sb::testing::reset_schema_ready();
    }

    void write(const std::string& bytes)
    {
        fs::create_directories(config.parent_path());
        // The unnamed stream is closed at the end of this statement, so the bytes are on disk when
        // the helper returns. Binary mode lets read() compare them exactly.
        std::ofstream(config, std::ios::binary) << bytes;
    }

    std::string read() const
    {
        std::ifstream in(config, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    // ASSERT_TRUE returns from this helper only. After a failed connection the test is marked as
    // failed, but its caller carries on.
    static void exec(const std::string& sql)
    {
        auto db = sb::connect_bot_db();
        ASSERT_TRUE(db.ok());
        db.value()->exec(sql);
    }

    // Must stay above config: members are initialised in declaration order, and config takes its
    // path from root.
    qv::test::TempDataRoot root;
    fs::path config = root.path() / "plugin" / "bot" / "config.json";
};

TEST_F(CashRegisterFiles, TheEuroValueReadsLooselyAndIsStoredWithinItsBounds)
{
    EXPECT_DOUBLE_EQ(load_stars_eur_rate(config), 0.01) << "missing file";
    // Reading applies no lower bound: 0.00001 comes back unchanged. Zero, negative or non-numeric
    // values, a document that is no object and broken JSON all fall back to 0.01.
    const struct
    {
        const char* document;
        double rate;
    } reads[] = {{R"({"stars_eur_per_star": 0.02})", 0.02},
                 {R"({"stars_eur_per_star": "0.03"})", 0.03},
                 {R"({"stars_eur_per_star": 0.00001})", 0.00001},
                 {R"({"stars_eur_per_star": 0})", 0.01},
                 {R"({"stars_eur_per_star": -1})", 0.01},
                 {R"({"stars_eur_per_star": "abc"})", 0.01},
                 {R"({"stars_eur_per_star": null})", 0.01},
                 {R"({"other": 1})", 0.01},
                 {"[1, 2]", 0.01},
                 {"{not json", 0.01}};
    for (const auto& c : reads) {
        write(c.document);
        EXPECT_DOUBLE_EQ(load_stars_eur_rate(config), c.rate) << c.document;
    }

    fs::remove(config);
    // Saving returns the rate that was really stored. Zero is replaced by the default 0.01 and not
    // raised to the minimum, whereas the positive 0.00001 below is raised to 0.0001.
    EXPECT_DOUBLE_EQ(save_stars_eur_rate(config, 0).value(), 0.01);
    EXPECT_EQ(nlohmann::json::parse(read()), (nlohmann::json{{"stars_eur_per_star", 0.01}}))
        << "a missing document gets that key alone";
    EXPECT_DOUBLE_EQ(save_stars_eur_rate(config, 0.00001).value(), 0.0001);
    EXPECT_DOUBLE_EQ(load_stars_eur_rate(config), 0.0001);

    write(R"({"bot_name": "Q", "stars_eur_per_star": 0.01, "mode": "public"})");
    ASSERT_TRUE(save_stars_eur_rate(config, 0.013).ok());
    // Parsed as ordered_json because plain nlohmann::json sorts its keys, which would hide a
    // change in their order.
    const auto kept = ojson::parse(read());
    EXPECT_EQ(kept["bot_name"], "Q");
    EXPECT_EQ(kept["mode"], "public");
    EXPECT_DOUBLE_EQ(kept["stars_eur_per_star"].get<double>(), 0.013);
    EXPECT_EQ(std::vector<std::string>({kept.begin().key(), std::next(kept.begin()).key()}),
              (std::vector<std::string>{"bot_name", "stars_eur_per_star"}))
        << "every key keeps its place";

    write("{broken");
    EXPECT_FALSE(save_stars_eur_rate(config, 0.5).ok());
    EXPECT_EQ(read(), "{broken") << "an unreadable document stays as it was";
}

TEST_F(CashRegisterFiles, ARateSavedWhileTheEditorHoldsItsStateSurvivesTheEditorsSave)
{
    write(R"({"bot_name": "Q", "stars_eur_per_star": 0.01})");
    const auto loaded = storage::settings::load_for_edit(config);
    ASSERT_TRUE(save_stars_eur_rate(config, 0.02).ok());
    // This copy still carries the old rate 0.01. As the editor did not change that field against
    // its loaded state, save_whole must keep the 0.02 now on disk and apply only the new name.
    ojson fields = loaded.config;
    fields["bot_name"] = "Quiverly";
    ASSERT_TRUE(storage::settings::save_whole(config, loaded, fields).ok());
    const auto now = ojson::parse(read());
    EXPECT_EQ(now["bot_name"], "Quiverly");
    EXPECT_DOUBLE_EQ(now["stars_eur_per_star"].get<double>(), 0.02);
}

TEST_F(CashRegisterFiles, SalesSwitchAndTheSummaryWithThePagesTexts)
{
    // No config file exists yet, and that counts as switched off. The string "false" in the next
    // case must not pass as true merely because it is not empty.
    EXPECT_FALSE(cash_payments_enabled(config));
    write(R"({"stars_payments_enabled": "false"})");
    EXPECT_FALSE(cash_payments_enabled(config));
    write(R"({"stars_payments_enabled": true, "stars_eur_per_star": 0.01})");
    EXPECT_TRUE(cash_payments_enabled(config));

    // An empty plan table shows the store's five standard plans, all hidden.
    auto summary = cash_summary(config).value();
    ASSERT_EQ(summary["products_all"].size(), 5U);
    for (const auto& p : summary["products_all"])
        EXPECT_EQ(p["state_text"], "Nascosto") << p.dump();

    PlanForm form;
    form.code = "promo";
    form.duration_days = 30;
    form.original_stars = 1000;
    form.offer_label = "-20%";
    form.enabled = true;
    ASSERT_TRUE(save_plan(plan_from_form(form)).ok());
    // The payment row names both the user and the plan code, so one summary can show the payer's
    // name and the price, and the plan has a payment history when it is deleted below.
    exec("INSERT INTO users (telegram_id, first_name, username, status, banned, role, request_date) VALUES "
         "(41, 'Anna', 'anna', 1, 0, 2, 'd')");
    exec("INSERT INTO bot_payments (payload, user_id, product_code, stars, status, created_at, paid_at) VALUES "
         "('p1', 41, 'promo', 800, 'paid', '2024-05-01T13:40:00', '2024-05-01T13:45:10.123456')");
    summary = cash_summary(config).value();
    // Points into summary, so it is valid only until summary is assigned again. It stays null when
    // the plan is missing, and the assertion below stops the test before it is dereferenced.
    const ojson* promo = nullptr;
    for (const auto& p : summary["products_all"])
        if (p["code"] == "promo")
            promo = &p;
    ASSERT_NE(promo, nullptr);
    EXPECT_EQ((*promo)["stars"], 800);
    EXPECT_EQ((*promo)["price_text"], "800 XTR (EUR 8,00)");
    EXPECT_EQ((*promo)["offer_text"], "-20% \u00b7 da 1.000 XTR (EUR 10,00)");
    EXPECT_EQ((*promo)["duration_text"], "1 mese");
    EXPECT_EQ((*promo)["state_text"], "Attivo");
    ASSERT_EQ(summary["recent"].size(), 1U);
    const auto& paid = summary["recent"][0];
    EXPECT_EQ(paid["date_text"], "01/05/2024 13:45");
    EXPECT_EQ(paid["user_label"], "Anna (@anna)");
    EXPECT_EQ(paid["user_link"], "https://t.me/anna");
    EXPECT_EQ(paid["amount_text"], "800 XTR (EUR 8,00)");
    EXPECT_EQ(paid["payload"], "p1");

    // A plan a payment names is only hidden; another goes.
    EXPECT_EQ(delete_plan("promo").value().second, "Piano con storico pagamenti disattivato.");
    bool still_listed = false;
    // Held in a named variable for the loop's sake: ranging over an element of the temporary
    // result would leave a dangling reference before C++23.
    const auto after = cash_summary(config).value();
    for (const auto& p : after["products_all"])
        if (p["code"] == "promo") {
            still_listed = true;
            EXPECT_EQ(p["state_text"], "Nascosto");
        }
    EXPECT_TRUE(still_listed);
    // The same form is reused under a code that no payment mentions, so this plan can really be
    // removed. The padded " other " passed to delete_plan must still find it.
    form.code = "other";
    form.original_stars = 0;
    form.stars = 50;
    ASSERT_TRUE(save_plan(plan_from_form(form)).ok());
    EXPECT_TRUE(delete_plan(" other ").value().first);
    EXPECT_FALSE(save_plan(plan_from_form(PlanForm{})).ok()) << "an invalid plan is refused";
}

} // namespace
} // namespace qv::bot::admin
