// The /premium offer, its price list and buttons, and the receipts after a payment.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bot/conversation/command_table.h"
#include "bot/delivery/premium_offer.h"

namespace {

using nlohmann::ordered_json;
using namespace qv::bot;

// Checks the wording of the offer and the receipts on hand-made JSON, with no bot, chat or
// database behind it. The plan helper builds a product record with neutral defaults, and a test
// overwrites the fields it is about, such as the lifetime flag or the original price. Labels and
// prices are tested first, then the list and keyboard composed from them, and last the receipts,
// mostly as complete strings, so a changed space or emoji fails too.
ordered_json plan(std::string code, std::int64_t days, std::int64_t stars, std::string label = {})
{
    return ordered_json{{"code", std::move(code)},
                        {"label", std::move(label)},
                        {"kind", "premium"},
                        {"duration_days", days},
                        {"lifetime", 0},
                        {"stars", stars},
                        {"enabled", 1},
                        {"sort_order", 0},
                        {"original_stars", 0},
                        {"offer_label", ""}};
}

std::string data_of(const mtproto::InlineButton& button)
{
    return std::string(button.data.begin(), button.data.end());
}

// Durations near a known period take its name: 84 and 96 days are both 3 months, and 170 is 6.
// Those too far off, such as 45 or 400, are given in days. With 0 days the product's label
// decides, after the separate word "premium" is removed in either case; "Premiumissimo" stays
// whole because only the full word counts.
TEST(PremiumOffer, ThePeriodLabels)
{
    struct Case
    {
        ordered_json product;
        const char* label;
    };

    auto lifetime = plan("life", 0, 900);
    // Set by hand because plan writes 0 here; the flag gives the label even though the duration is
    // 0.
    lifetime["lifetime"] = 1;
    const std::vector<Case> cases{
        {plan("a", 30, 1), "1 mese"},
        {plan("a", 60, 1), "2 mesi"},
        {plan("a", 84, 1), "3 mesi"},
        {plan("a", 96, 1), "3 mesi"},
        {plan("a", 170, 1), "6 mesi"},
        {plan("a", 365, 1), "Annuale"},
        {plan("a", 400, 1), "400 giorni"},
        {plan("a", 45, 1), "45 giorni"},
        {lifetime, "Lifetime"},
        {plan("gold", 0, 1, "Premium Gold"), "Gold"},
        {plan("gold", 0, 1, "Gold - PREMIUM"), "Gold"},
        {plan("premium", 0, 1, ""), "Piano"},
        {plan("x", 0, 1, "Premiumissimo"), "Premiumissimo"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(premium_period_label(c.product), c.label) << c.product.dump();
}

TEST(PremiumOffer, PricesInStarsAndEuro)
{
    const auto product = plan("premium_x", 30, 250);
    // The last argument picks the form: false for the list with its XTR unit, true for a button
    // with the star in front. 250 Stars at 0.01 make 2,50 €.
    EXPECT_EQ(premium_price_label(product, 0.01, false), "250 XTR (2,50 €)");
    EXPECT_EQ(premium_price_label(product, 0.01, true), "⭐ 250 (2,50 €)");
    // Null, zero and text that is not a number fall back to 0.01, while a numeric string is
    // accepted.
    EXPECT_DOUBLE_EQ(stars_eur_rate(nlohmann::json()), 0.01);
    EXPECT_DOUBLE_EQ(stars_eur_rate(nlohmann::json(0)), 0.01);
    EXPECT_DOUBLE_EQ(stars_eur_rate(nlohmann::json("0,02x")), 0.01);
    EXPECT_DOUBLE_EQ(stars_eur_rate(nlohmann::json("0.02")), 0.02);
    // A positive rate below the floor is raised to 0.0001 instead of being replaced by the
    // default.
    EXPECT_DOUBLE_EQ(stars_eur_rate(nlohmann::json(0.00001)), 0.0001);
    EXPECT_EQ(format_eur(1.5), "1,50 €");
    // A negative amount is shown as zero.
    EXPECT_EQ(format_eur(-3), "0,00 €");

    auto discounted = plan("premium_12m", 365, 450);
    discounted["original_stars"] = 500;
    // A percentage in the offer label is applied to the original price: 300 less 10% gives the 270
    // in the list, and the 200 in stars is not shown. The plan without such a label keeps its own
    // 450 and mentions the former 500.
    auto offered = plan("premium_6m", 180, 200);
    offered["original_stars"] = 300;
    offered["offer_label"] = "Promo -10%";
    const auto list = build_premium_price_list(
        {plan("premium_1m", 30, 250), discounted, offered, plan("free", 30, 0)}, 0.01);
    EXPECT_EQ(list,
              "💳 **Listino automatico**\n"
              "⭐ **1 mese** — 250 XTR (2,50 €)\n"
              "⭐ **Annuale** — 450 XTR (4,50 €) · invece di 500 XTR\n"
              "⭐ **6 mesi** — 270 XTR (2,70 €) · Promo -10%");
    // With nothing to sell the result is empty, without even the heading; a plan costing 0 Stars
    // is left out.
    EXPECT_EQ(build_premium_price_list({plan("free", 30, 0)}, 0.01), "");
}

TEST(PremiumOffer, TheKeyboardWithAndWithoutPlans)
{
    const auto rows = build_premium_product_rows(
        {plan("premium_1m", 30, 50), plan("premium_3m", 90, 120), plan("premium_12m", 365, 400)}, 0.01);
    // Two plans to a row, so the third starts a second row by itself.
    ASSERT_EQ(rows.size(), 2U);
    ASSERT_EQ(rows[0].size(), 2U);
    EXPECT_EQ(rows[0][0].text, "1 mese · ⭐ 50 (0,50 €)");
    EXPECT_EQ(data_of(rows[0][0]), config_callback_data("p", "premium_1m"));
    // The code has 10 characters but 24 follow the prefix, so the button carries a key derived
    // from the code. Telegram limits callback data to 64 bytes, and this comes to 30.
    EXPECT_EQ(data_of(rows[0][0]).size(), std::string("cfg:p:").size() + 24);
    EXPECT_EQ(rows[1][0].text, "Annuale · ⭐ 400 (4,00 €)");

    const auto with_plans = build_premium_keyboard({}, rows);
    // Two plan rows plus one for back and close; the help row appears only without plans.
    ASSERT_EQ(with_plans.rows.size(), 3U);
    EXPECT_EQ(data_of(with_plans.rows[2][0]), "cmd:/start");
    EXPECT_EQ(data_of(with_plans.rows[2][1]), "close");

    // Payments off: no plan rows, so the help row, then back and close.
    const auto off = build_premium_keyboard({}, {});
    ASSERT_EQ(off.rows.size(), 2U);
    EXPECT_EQ(off.rows[0][0].text, "🆘 Richiedi info");
    EXPECT_EQ(data_of(off.rows[0][0]), "cmd:/help");
    EXPECT_EQ(data_of(off.rows[1][0]), "cmd:/start");
    EXPECT_EQ(data_of(off.rows[1][1]), "close");

    EXPECT_EQ(build_premium_message("", ""), premium_message_text());
    // The custom text is trimmed and set apart from the list by an empty line.
    EXPECT_EQ(build_premium_message("  Il mio testo ", "💳 **Listino automatico**\nx"),
              "Il mio testo\n\n💳 **Listino automatico**\nx");
}

TEST(PremiumOffer, TheReceiptsAreGolden)
{
    const nlohmann::json premium{{"user_id", 42},
                                 {"kind", "premium"},
                                 {"stars", 50},
                                 {"premium_expires_at", "2027-01-28T10:00:00.000000"},
                                 {"premium_lifetime", 0}};
    const nlohmann::json user{{"first_name", "Anna"}, {"last_name", "Rossi"}, {"username", "anna"}};
    const auto label = subscription_user_label(user, 42);
    EXPECT_EQ(label, "Anna Rossi (@anna)");
    const auto texts = payment_receipt_texts(premium, "Premium 1 mese", label);
    EXPECT_EQ(texts.user,
              "⭐ **Premium attivato**\n━━━━━━━━━━━━━━\n✅ Piano: Premium 1 mese\n💫 Pagato: 50 Stars\n"
              "📅 Scadenza: 28/01/2027\n\nGrazie! Il tuo profilo è stato aggiornato automaticamente.");
    EXPECT_EQ(texts.admin,
              "⭐ Pagamento Stars completato\nUtente: Anna Rossi (@anna)\nPiano: Premium 1 mese\nStars: 50\n"
              "Scadenza: 28/01/2027");
    EXPECT_EQ(texts.action, "premium_stars_Premium 1 mese");
    EXPECT_EQ(texts.admin_title, "Pagamento Stars");

    auto lifetime = premium;
    // The expiry date is still in the record, so this shows that the flag wins over it.
    lifetime["premium_lifetime"] = 1;
    EXPECT_NE(payment_receipt_texts(lifetime, "Lifetime", label).user.find("📅 Scadenza: lifetime\n"),
              std::string::npos);

    // The capital letter is deliberate input: the kind has to match whatever its case, and it
    // selects the top-up texts, which have no expiry line.
    const nlohmann::json balance{{"user_id", 42}, {"kind", "Balance"}, {"stars", 100}};
    const auto top_up = payment_receipt_texts(balance, "Ricarica 100", "42");
    EXPECT_EQ(top_up.user,
              "⭐ **Saldo Stars aggiornato**\n━━━━━━━━━━━━━━\n✅ Prodotto: Ricarica 100\n💫 Accreditate: 100 "
              "Stars\n\nIl tuo saldo Quiverly è stato aggiornato automaticamente.");
    EXPECT_EQ(top_up.admin, "⭐ Ricarica Stars completata\nUtente: 42\nProdotto: Ricarica 100\nStars: 100");
    EXPECT_EQ(top_up.action, "stars_topup_Ricarica 100");
    EXPECT_EQ(top_up.admin_title, "Ricarica Stars");
    EXPECT_EQ(top_up.user.find("Scadenza"), std::string::npos);

    // A leading @ is dropped before one is added, and the username also serves as the name when no
    // other is given. Without a username there are no brackets, and with neither user data nor id
    // the generic word remains.
    EXPECT_EQ(subscription_user_label(nlohmann::json{{"username", "@carla"}}, 7), "carla (@carla)");
    EXPECT_EQ(subscription_user_label(nlohmann::json{{"first_name", "Dario"}}, 7), "Dario");
    EXPECT_EQ(subscription_user_label(nlohmann::json(), 0), "utente");
    EXPECT_EQ(format_iso_date(""), "-");
}

} // namespace
