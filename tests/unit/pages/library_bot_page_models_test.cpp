// The library bots page's data texts: the selection hint, the "Bot associati" cell and the mapping of an
// action's result.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pages/server/library_bots/models/library_bot_texts.h"

namespace qv::pages::server::library_bots {
namespace {

using json = nlohmann::json;

// The hint joins a bot part and a library part with a bullet, then adds the same fixed tail. The
// bot part has three wordings: none selected, the name of a single bot, or just a count.
TEST(LibraryBotPageModels, TheSelectionHintForNoOneAndThreeBots)
{
    const std::string tail =
        ". Responsabile richiede un solo bot; Aggiuntivo e Admin possono usare piu' bot.";
    EXPECT_EQ(selection_hint({}, 0),
              "Selezione attuale: nessun bot selezionato \u2022 nessuna libreria selezionata" + tail);
    EXPECT_EQ(selection_hint({"@b1_bot"}, 2), "Selezione attuale: @b1_bot \u2022 2 libreria/e" + tail);
    // With three names the names themselves are dropped: {"a", "b", "c"} is shown as "3 bot
    // selezionati".
    EXPECT_EQ(selection_hint({"a", "b", "c"}, 1),
              "Selezione attuale: 3 bot selezionati \u2022 1 libreria/e" + tail);
}

// Builds one link row in the shape group_link_names takes. The primary flag is the number 1 or 0,
// not a JSON boolean. The label is null and the hint differs from the username, so a cell that
// picked the wrong field would show "hint-k0" where "@resp" is expected.
json link(std::int64_t library, const std::string& key, bool primary, const std::string& username)
{
    return {{"library_id", library},
            {"bot_key", key},
            {"is_primary", primary ? 1 : 0},
            {"username", username},
            {"label", nullptr},
            {"token_hint", "hint-" + key}};
}

TEST(LibraryBotPageModels, TheAssociatedBotsCell)
{
    std::vector<nlohmann::ordered_json> links;
    // Library 1: responsible and five additional bots; 2: responsible only; 3: six additional only.
    links.push_back(link(1, "k0", true, "@resp"));
    for (int i = 1; i <= 5; ++i)
        links.push_back(link(1, "k" + std::to_string(i), false, "@a" + std::to_string(i)));
    links.push_back(link(2, "k0", true, "@resp"));
    for (int i = 1; i <= 6; ++i)
        links.push_back(link(3, "k" + std::to_string(i), false, "@a" + std::to_string(i)));
    const auto grouped = group_link_names(links);

    // The expectations share four places between all bots. A responsible bot takes one and leaves
    // three for the additional ones, otherwise those get all four, and the rest becomes "+N".
    // Library 1 has 5 additional bots, so 5 - 3 = +2; library 3 has 6, so 6 - 4 = +2. When
    // bot_label fills the responsible place of library 3, it is 6 - 3 = +3.
    const struct
    {
        std::int64_t library;
        std::string bot_label;
        std::string text;
    } cases[] = {
        {1, "", "Responsabile: @resp | Aggiuntivi: @a1, @a2, @a3 +2"},
        {2, "", "Responsabile: @resp"},
        {3, "", "Aggiuntivi: @a1, @a2, @a3, @a4 +2"},
        {4, "", "Nessun bot: modalità diretta"},
        {4, "@legacy_bot", "Responsabile: @legacy_bot"},
        {3, "@legacy_bot", "Responsabile: @legacy_bot | Aggiuntivi: @a1, @a2, @a3 +3"},
    };

    for (const auto& c : cases) {
        // Library 4 has no links and so no entry in the map; it is looked up with find and shown
        // from an empty LibraryBotNames.
        const auto it = grouped.find(c.library);
        EXPECT_EQ(associated_bots_text(it != grouped.end() ? it->second : LibraryBotNames{}, c.bot_label),
                  c.text)
            << c.library << " " << c.bot_label;
    }
    // A link without the primary flag that belongs to the library's responsible bot names it as such.
    std::vector<nlohmann::ordered_json> legacy{link(5, "k0", false, "@resp"), link(5, "k1", false, "@a1")};
    // The second argument maps library 5 to the key "k0", which moves that unflagged link to the
    // responsible place.
    EXPECT_EQ(associated_bots_text(group_link_names(legacy, {{5, "k0"}})[5]),
              "Responsabile: @resp | Aggiuntivi: @a1");
    // Without that map the same two rows both count as additional and keep their row order.
    EXPECT_EQ(associated_bots_text(group_link_names(legacy)[5]), "Aggiuntivi: @resp, @a1");
    // Exactly three or four are listed without a "+N".
    EXPECT_EQ(associated_bots_text({"@r", {"x", "y", "z"}}), "Responsabile: @r | Aggiuntivi: x, y, z");
    EXPECT_EQ(associated_bots_text({"", {"w", "x", "y", "z"}}), "Aggiuntivi: w, x, y, z");
}

// The first usable value wins, in the order username, label, token_hint, bot_key. An empty string,
// a null and an absent field are all passed over, and the key is cut to its first eight
// characters.
TEST(LibraryBotPageModels, ABotIsNamedByUsernameLabelHintOrItsKey)
{
    const struct
    {
        nlohmann::ordered_json row;
        std::string name;
    } cases[] = {
        {{{"username", "@u"}, {"label", "L"}, {"token_hint", "h"}, {"bot_key", "0123456789"}}, "@u"},
        {{{"username", ""}, {"label", "L"}, {"token_hint", "h"}, {"bot_key", "0123456789"}}, "L"},
        {{{"username", nullptr}, {"label", ""}, {"token_hint", "h"}, {"bot_key", "0123456789"}}, "h"},
        {{{"bot_key", "0123456789"}}, "01234567"},
    };

    for (const auto& c : cases)
        EXPECT_EQ(bot_row_name(c.row), c.name) << c.row.dump();
}

TEST(LibraryBotPageModels, AnActionsResultMapping)
{
    // The first element is judged by truthiness, not by type: 0 and an empty array are false,
    // "yes" is true. The second becomes the message, with 42 turned into "42" and null into an
    // empty text. The default message appears when there is no second element or the result is no
    // array at all, and those cases count as successful.
    const struct
    {
        json result;
        bool ok;
        std::string message;
    } cases[] = {
        {json::array({true, "Bot Librerie avviati."}), true, "Bot Librerie avviati."},
        {json::array({false, "Bot Librerie non in esecuzione."}), false, "Bot Librerie non in esecuzione."},
        {json::array({0, 42, "x"}), false, "42"},
        {json::array({"yes", nullptr}), true, ""},
        {json::array({json::array(), "empty list is false"}), false, "empty list is false"},
        {json::array({true}), true, "Operazione completata."},
        {json("plain"), true, "Operazione completata."},
        {json(), true, "Operazione completata."},
    };

    for (const auto& c : cases) {
        const auto mapped = map_action_result(c.result);
        EXPECT_EQ(mapped.ok, c.ok) << c.result.dump();
        EXPECT_EQ(mapped.message, c.message) << c.result.dump();
        // The payload is the entire result, not just its third element; detail_lines is given an
        // array of that same shape.
        EXPECT_EQ(mapped.payload, c.result);
    }
}

TEST(LibraryBotPageModels, DetailRecordsBecomeConsoleLines)
{
    // Records sit in the third element. The library id may be a number or a string, a missing
    // bot_name drops the name together with its " - ", and an entry that is no object yields no
    // line.
    const json payload = json::array(
        {false,
         "m",
         json::array({json{{"ok", true}, {"bot_name", "@b1_bot"}, {"library_id", 3}, {"message", "valido"}},
                      json{{"ok", false}, {"library_id", "4"}, {"message", "nessun admin"}},
                      "not a record"})});
    EXPECT_EQ(
        detail_lines(payload),
        (std::vector<std::string>{"OK: @b1_bot - Libreria 3: valido", "ERRORE: Libreria 4: nessun admin"}));
    EXPECT_TRUE(detail_lines(json::array({true, "m"})).empty());
    // A third element that is not an array gives no lines, just like a missing one.
    EXPECT_TRUE(detail_lines(json::array({true, "m", "x"})).empty());
}

TEST(LibraryBotPageModels, TheAssignmentSummary)
{
    // The new and already present counts are shown even at 0, while the error part is left out
    // when there are no errors.
    EXPECT_EQ(assignment_summary("aggiuntivo", 2, 1, 0),
              "Associazione aggiuntivo: 2 nuove, 1 gia' presenti.");
    EXPECT_EQ(assignment_summary("responsabile", 0, 0, 3),
              "Associazione responsabile: 0 nuove, 0 gia' presenti, 3 errori.");
}

} // namespace
} // namespace qv::pages::server::library_bots
