// The price charged for a plan and the plan table of an older configuration.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bot/delivery/stars/prices.h"

namespace {

using nlohmann::json;
using qv::bot::stars::effective_product_stars;
using qv::bot::stars::normalize_config_products;
using qv::bot::stars::parse_offer_discount_percent;

// The tests fix how a plan's price is worked out and how plan lists from a configuration are
// brought into one form. A discount is read from the free text of the offer label and taken off
// the original price; without a usable discount the plain star price counts. Plans may come as an
// array or as an object, and both end up as an object keyed by code.
TEST(StarsPrices, TheOfferLabelGivesTheDiscount)
{
    struct Case
    {
        const char* label;
        double percent;
    };

    // A comma works as the decimal sign and the first percentage wins, so "5 % e poi 40%" gives 5.
    // A label of 100% gives no discount, while 99% still counts.
    for (const auto& c : std::vector<Case>{{"-20%", 20},
                                           {"Promo 33%", 33},
                                           {"100%", 0},
                                           {"2,5 %", 2.5},
                                           {"sconto 12.75%", 12.75},
                                           {"Black Friday", 0},
                                           {"", 0},
                                           {"5 % e poi 40%", 5},
                                           {"99%", 99}})
        EXPECT_DOUBLE_EQ(parse_offer_discount_percent(c.label), c.percent) << c.label;
}

TEST(StarsPrices, ThePriceChargedFollowsTheOffer)
{
    struct Case
    {
        json product;
        std::int64_t price;
    };

    // With a discount the original price is the base: 20% off 500 gives 400, whatever "stars"
    // says. Fractions round up, so 33% off 99 is 66.33 and costs 67, and 99% off 1 still costs 1.
    // A negative price or a product that is no object gives 0.
    const std::vector<Case> cases{
        {{{"stars", 450}, {"original_stars", 500}, {"offer_label", "-20%"}}, 400},
        {{{"stars", 80}, {"original_stars", 99}, {"offer_label", "Promo 33%"}}, 67},
        {{{"stars", 90}, {"original_stars", 100}, {"offer_label", "100%"}}, 90},
        {{{"stars", 120}, {"original_stars", 200}, {"offer_label", "Saldi"}}, 120},
        {{{"stars", 120}, {"original_stars", 1}, {"offer_label", "-99%"}}, 1},
        {{{"stars", 50}}, 50},
        {{{"stars", -5}}, 0},
        {json::array({1, 2}), 0},
        {json("premium"), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(effective_product_stars(c.product), c.price) << c.product.dump();
}

TEST(StarsPrices, TheLegacyProductForms)
{
    const auto list = normalize_config_products(json::array(
        {{{"code", " premium_1m "},
          {"label", " Un mese "},
          {"stars", 50},
          {"duration_days", 30},
          {"enabled", true}},
         {{"label", "senza codice"}},
         {{"code", "premium_3m"}, {"stars", 120.9}, {"duration_days", "90"}, {"sort_order", 2}},
         {{"code", "premium_1m"}, {"stars", 55}, {"enabled", 1}},
         {{"code", "bad"}, {"stars", "molte"}, {"duration_days", -3}, {"original_stars", json::object()}}}));
    // Five entries leave three: the one without a code is dropped, and " premium_1m " is trimmed
    // and so meets the later "premium_1m".
    ASSERT_EQ(list.size(), 3U) << list.dump();
    // A later entry with the same code replaces the earlier one, in its place.
    EXPECT_EQ(list.begin().key(), "premium_1m");
    EXPECT_EQ(list["premium_1m"]["stars"], 55);
    // The replacement is complete: the earlier label is not carried over, and the code stands in
    // for the missing one.
    EXPECT_EQ(list["premium_1m"]["label"], "premium_1m");
    EXPECT_EQ(list["premium_1m"]["enabled"], true);
    // A fraction is cut, a number in text read, the defaults filled in.
    EXPECT_EQ(list["premium_3m"]["stars"], 120);
    EXPECT_EQ(list["premium_3m"]["duration_days"], 90);
    EXPECT_EQ(list["premium_3m"]["kind"], "premium");
    // A plan that does not say it is enabled stays off.
    EXPECT_EQ(list["premium_3m"]["enabled"], false);
    EXPECT_EQ(list["premium_3m"]["lifetime"], false);
    EXPECT_EQ(list["premium_3m"]["sort_order"], 2);
    EXPECT_EQ(list["premium_3m"]["offer_label"], "");
    // A bad value counts as 0, never an abort.
    EXPECT_EQ(list["bad"]["stars"], 0);
    // A negative duration is treated like an unreadable one.
    EXPECT_EQ(list["bad"]["duration_days"], 0);
    EXPECT_EQ(list["bad"]["original_stars"], 0);

    const auto object = normalize_config_products(
        json{{"gold", {{"label", "Gold"}, {"stars", 300}, {"lifetime", true}}}, {"skip", "not an object"}});
    // In the object form the key supplies the code, and a value that is no object is skipped.
    ASSERT_EQ(object.size(), 1U);
    EXPECT_EQ(object["gold"]["code"], "gold");
    EXPECT_EQ(object["gold"]["lifetime"], true);

    // Any other JSON type, null included, gives an empty result and no exception.
    EXPECT_TRUE(normalize_config_products(json("premium")).empty());
    EXPECT_TRUE(normalize_config_products(json(12)).empty());
    EXPECT_TRUE(normalize_config_products(json()).empty());
}

} // namespace
