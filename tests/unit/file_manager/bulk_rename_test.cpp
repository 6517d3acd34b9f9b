#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "file_manager/organiser/bulk_rename_settings.h"
#include "fm_fixture.h"
#include "storage/media/media_settings_store.h"

namespace qv::file_manager::organiser::test {
namespace {

using file_manager::test::FileSpec;
using nlohmann::json;

/// An index with one folder and a media database for the presets, in one temporary data root.
class BulkRename : public file_manager::test::FmDb
{
protected:
    [[nodiscard]] std::string stored_presets()
    {
        return storage::media::get_setting(m_media, BULK_RENAME_PRESETS_SETTING_KEY).value();
    }

    static std::vector<std::string> names(const BulkRenamePresets& view)
    {
        std::vector<std::string> out;
        for (const auto& [name, _] : view.presets.items())
            out.push_back(name);
        return out;
    }

    storage::media::MediaDb m_media{m_root / "quiverly_media.db"};
};

// ---- settings and presets ----

TEST_F(BulkRename, SettingsAreNormalised)
{
    struct Case
    {
        json given;
        const char* key;
        json expected;
    };

    const Case cases[] = {
        {{{"operation", "Template "}}, "operation", "template"},
        {{{"operation", "rotate"}}, "operation", "replace"},
        {json(nullptr), "operation", "replace"},
        {{{"apply_to", " Tutto"}}, "apply_to", "full"},
        {{{"apply_to", "filename"}}, "apply_to", "full"},
        {{{"apply_to", "ext"}}, "apply_to", "stem"},
        {{{"conflict_strategy", "Salta"}}, "conflict_strategy", "skip"},
        {{{"conflict_strategy", "errore"}}, "conflict_strategy", "error"},
        {{{"conflict_strategy", "ask"}}, "conflict_strategy", "rename"},
        {{{"number_digits", 40}}, "number_digits", 12},
        {{{"number_digits", 0}}, "number_digits", 1},
        {{{"number_digits", "abc"}}, "number_digits", 2},
        {{{"number_digits", " 7 "}}, "number_digits", 7},
        {{{"number_step", -2.9}}, "number_step", -2},
        {{{"insert_position", -5}}, "insert_position", 0},
        {json::object(), "remove_count", 1},
        {{{"case_sensitive", "Sì"}}, "case_sensitive", true},
        {{{"case_sensitive", "no"}}, "case_sensitive", false},
        {{{"regex", 2}}, "regex", true},
        {{{"regex", "maybe"}}, "regex", false},
        {{{"number_mode", "Suffix"}}, "number_mode", "suffix"},
        {{{"number_mode", "middle"}}, "number_mode", "prefix"},
        {{{"case_mode", "sideways"}}, "case_mode", "lower"},
        {{{"date_mode", "insert"}}, "date_mode", "insert"},
        {{{"search", 12}}, "search", "12"},
        {{{"search", true}}, "search", "True"},
        {json::object(), "template", std::string(BULK_RENAME_TECHNICAL_TEMPLATE)},
        {json::object(), "number_separator", " - "},
        {json::object(), "date_format", "%Y-%m-%d"},
        {{{"my_key", {1, 2}}}, "my_key", {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given.dump() + " " + c.key);
        EXPECT_EQ(bulk_rename_settings(c.given)[c.key], c.expected);
    }
}

TEST_F(BulkRename, NothingStoredShowsTheBuiltInPresets)
{
    const auto view = get_bulk_rename_presets(m_media);
    EXPECT_EQ(names(view),
              (std::vector<std::string>{"Formato tecnico", "Cerca e sostituisci", "Numerazione prefisso"}));
    EXPECT_EQ(view.current, "Formato tecnico");
    EXPECT_EQ(view.last_settings["operation"], "template");
    EXPECT_EQ(view.last_settings, json::parse(view.presets["Formato tecnico"].dump()));
    EXPECT_EQ(view.presets["Numerazione prefisso"]["operation"], "number");

    ASSERT_TRUE(storage::media::set_setting(m_media, BULK_RENAME_PRESETS_SETTING_KEY, "{not json"));
    EXPECT_EQ(names(get_bulk_rename_presets(m_media)), names(view));
    ASSERT_TRUE(save_bulk_rename_preset(m_media, "Mio", {{"operation", "case"}}).ok());
    EXPECT_EQ(json::parse(stored_presets())["presets"]["Mio"]["operation"], "case");
}

TEST_F(BulkRename, StoredFormSortsKeysAtEveryLevelAndKeepsNonAscii)
{
    const auto saved =
        save_bulk_rename_preset(m_media, "  Città ", {{"search", "è"}, {"zeta", {{"b", 1}, {"a", 2}}}});
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    EXPECT_EQ(saved->current, "Città");
    EXPECT_EQ(names(*saved).back(), "Città");
    const auto text = stored_presets();
    EXPECT_EQ(text.rfind(R"({"current": "Città", "last_settings": {"apply_to": "stem", )", 0), 0u) << text;
    EXPECT_NE(text.find(R"("zeta": {"a": 2, "b": 1})"), std::string::npos) << text;
    EXPECT_LT(text.find(R"("Cerca e sostituisci")"), text.find(R"("Formato tecnico")"));
    EXPECT_EQ(text.find("\\u"), std::string::npos);
    EXPECT_EQ(text.find("deleted_presets"), std::string::npos);
}

TEST_F(BulkRename, DeletedBuiltInsHideUntilSavedAgain)
{
    auto view = delete_bulk_rename_preset(m_media, " Cerca e sostituisci ");
    ASSERT_TRUE(view.ok()) << view.error().message;
    EXPECT_EQ(names(*view), (std::vector<std::string>{"Formato tecnico", "Numerazione prefisso"}));
    EXPECT_EQ(json::parse(stored_presets())["deleted_presets"], json::array({"Cerca e sostituisci"}));

    view = save_bulk_rename_preset(m_media, "Cerca e sostituisci", {{"search", "x"}, {"replacement", "y"}});
    ASSERT_TRUE(view.ok());
    EXPECT_EQ(view->presets["Cerca e sostituisci"]["search"], "x");
    EXPECT_FALSE(json::parse(stored_presets()).contains("deleted_presets"));

    const auto blank = delete_bulk_rename_preset(m_media, "  ");
    ASSERT_FALSE(blank.ok());
    EXPECT_EQ(blank.error().message, "Nome preset mancante.");
    EXPECT_EQ(save_bulk_rename_preset(m_media, "", {}).error().message, "Nome preset mancante.");
}

TEST_F(BulkRename, DeletingTheCurrentPresetEmptiesTheStoredCurrent)
{
    ASSERT_TRUE(save_bulk_rename_preset(m_media, "Mio", {{"operation", "remove"}}).ok());
    const auto view = delete_bulk_rename_preset(m_media, "Mio");
    ASSERT_TRUE(view.ok());
    const auto stored = json::parse(stored_presets());
    EXPECT_EQ(stored["current"], "");
    EXPECT_FALSE(stored["presets"].contains("Mio"));
    EXPECT_EQ(stored["last_settings"]["operation"], "remove");
    EXPECT_EQ(view->current, "Formato tecnico");
    EXPECT_EQ(view->last_settings["operation"], "remove");
}

TEST_F(BulkRename, LastSettingsAreRememberedWithTheVisiblePresets)
{
    ASSERT_TRUE(delete_bulk_rename_preset(m_media, "Formato tecnico").ok());
    const auto view =
        save_bulk_rename_last_settings(m_media, {{"operation", "number"}, {"number_digits", 3}});
    ASSERT_TRUE(view.ok());
    EXPECT_EQ(view->current, "Cerca e sostituisci");
    EXPECT_EQ(view->last_settings["number_digits"], 3);
    const auto stored = json::parse(stored_presets());
    EXPECT_EQ(stored["current"], "Cerca e sostituisci");
    EXPECT_EQ(stored["presets"].size(), 2u);
    EXPECT_EQ(stored["deleted_presets"], json::array({"Formato tecnico"}));
}

TEST_F(BulkRename, AFailedStoreKeepsTheEarlierEntry)
{
    ASSERT_TRUE(save_bulk_rename_preset(m_media, "Mio", {{"operation", "case"}}).ok());
    const auto before = stored_presets();
    {
        SQLite::Database media((m_root / "quiverly_media.db").string(), SQLite::OPEN_READWRITE);
        media.exec(
            "CREATE TRIGGER refuse BEFORE UPDATE ON media_settings BEGIN SELECT RAISE(ABORT, 'no'); END;"
            "CREATE TRIGGER refuse_insert BEFORE INSERT ON media_settings BEGIN SELECT RAISE(ABORT, 'no'); "
            "END;");
    }

    struct Case
    {
        Result<BulkRenamePresets> result;
        const char* message;
    };

    const Case cases[] = {
        {save_bulk_rename_preset(m_media, "Altro", {}), "Impossibile salvare il preset rinomina in massa."},
        {delete_bulk_rename_preset(m_media, "Mio"), "Impossibile eliminare il preset rinomina in massa."},
        {save_bulk_rename_last_settings(m_media, {}),
         "Impossibile salvare le impostazioni rinomina in massa."},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result.ok());
        EXPECT_EQ(c.result.error().message, c.message);
    }
    EXPECT_EQ(stored_presets(), before);
    EXPECT_TRUE(get_bulk_rename_presets(m_media).presets.contains("Mio"));
}

} // namespace
} // namespace qv::file_manager::organiser::test
