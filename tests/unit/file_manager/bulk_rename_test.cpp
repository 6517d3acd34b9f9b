#include <fstream>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "file_manager/organiser/bulk_rename.h"
#include "file_manager/organiser/bulk_rename_rules.h"
#include "file_manager/organiser/bulk_rename_settings.h"
#include "fm_fixture.h"
#include "media_rename_links.h"
#include "storage/formats/multipart_group.h"
#include "storage/media/bulk_rename_journal.h"
#include "storage/media/media_settings.h"
#include "support/fake_clock.h"

namespace qv::file_manager::organiser::test {
namespace {

using file_manager::test::FileSpec;
using nlohmann::json;
using qv::test::ScopedEnv;

constexpr const char* kFolder = "a000000001";

std::string transformed(std::string_view old_name, const json& settings, std::int64_t position = 0)
{
    static const qv::FakeClock clock;
    return bulk_rename_transform_name(
               old_name, position, bulk_rename_settings(settings), json::object(), clock)
        .name;
}

storage::MultipartPart part(std::string name, std::int64_t index)
{
    storage::MultipartPart out;
    out.message_id = std::to_string(100 + index);
    out.channel_id = "-1001";
    out.file_name = std::move(name);
    out.index = index;
    return out;
}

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

    /// Selection entries of kind "file" for the messages of channel -1001.
    static std::vector<BulkRenameSelection> files(const std::vector<std::string>& messages)
    {
        std::vector<BulkRenameSelection> out;
        for (const auto& m : messages)
            out.push_back({"file", m, storage::is_virtual_message_id(m) ? "qvmulti" : "-1001", ""});
        return out;
    }

    /// `count` files "file01.txt", "file02.txt", ... (messages 1, 2, ...) in one transaction.
    void numbered_files(int count)
    {
        db().exec("BEGIN");
        for (int i = 1; i <= count; ++i)
            file(std::to_string(i), kFolder, fmt::format("file{:02d}.txt", i));
        db().exec("COMMIT");
    }

    static std::vector<std::string> messages(int count)
    {
        std::vector<std::string> out;
        for (int i = 1; i <= count; ++i)
            out.push_back(std::to_string(i));
        return out;
    }

    std::string name_of(const std::string& message)
    {
        return text("SELECT file_name FROM files WHERE message_id = '" + message + "'");
    }

    BulkRenamePreview preview(const std::vector<BulkRenameSelection>& selected, const json& settings)
    {
        auto out = preview_bulk_renames(index(), selected, settings, context());
        EXPECT_TRUE(out.ok()) << out.error().message;
        return out.ok() ? std::move(*out) : BulkRenamePreview{};
    }

    BulkRenameApplyResult apply(const std::vector<BulkRenameSelection>& selected,
                                const json& settings,
                                const std::vector<std::string>& keys = {})
    {
        auto out = apply_bulk_renames(index(), selected, settings, keys, context());
        EXPECT_TRUE(out.ok()) << out.error().message;
        return out.ok() ? *out : BulkRenameApplyResult{};
    }

    [[nodiscard]] MediaRenameContext context() const { return MediaRenameContext{m_links, m_clock}; }

    std::vector<BulkRenameUnit> load(const std::vector<BulkRenameSelection>& selected)
    {
        return bulk_rename_load_selected_units(db(), index().keys, selected);
    }

    /// A fake ffprobe that runs `body`.
    void ffprobe(const std::string& body)
    {
        const auto path = m_root / "ffprobe";
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0700);
    }

    storage::media::MediaDb m_media{m_root / "quiverly_media.db"};
    FixedLinks m_links;
    qv::FakeClock m_clock;
    ScopedEnv m_ffprobe{"QUIVERLY_FFPROBE_BIN", (m_root / "ffprobe").c_str()};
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

// ---- units ----

TEST_F(BulkRename, SelectionsBecomeUnitsOnceInSelectionOrder)
{
    folder(kFolder, "0000000000", "F");
    file("1", kFolder, "Film.mkv.001", 10);
    file("2", kFolder, "Film.mkv.002", 10);
    file("3", kFolder, "Other.avi.003", 10);
    file("4", kFolder, "Report.2023", 10);
    file(FileSpec{"5", kFolder, "plain.txt", 7, "2024", ".txt", "active", "FileName: plain.txt"});
    file(FileSpec{"6", kFolder, "gone.txt", 7, "2024", ".txt", "deleted"});
    const std::string gone = "qvmulti:" + storage::encode_token(kFolder, "Gone.mkv");
    const std::string film = "qvmulti:" + storage::encode_token(kFolder, "Film.mkv");

    std::vector<BulkRenameSelection> selected;
    for (const json& item :
         {json{{"kind", "file"}, {"message_id", 5}, {"channel_id", -1001}, {"name", "plain"}},
          json{"file", "2", "-1001", "Film.mkv.002"},
          json{{"type", "file"}, {"message_id", "1"}, {"channel_id", "-1001"}},
          json{"folder", kFolder, "", "F"},
          json{"file", "3", "-1001"},
          json{"file", "4", "-1001"},
          json{"file", "6", "-1001"},
          json{"file", "99", "-1001"},
          json{"file", gone, "qvmulti"},
          json{"file", film, "qvmulti"},
          json{"file", "5", "-1001"},
          json("not an item")})
        if (auto entry = bulk_rename_selection_from_json(item))
            selected.push_back(*entry);
    ASSERT_EQ(selected.size(), 11u);

    const auto units = load(selected);
    ASSERT_EQ(units.size(), 5u);
    EXPECT_EQ(units[0].unit.file_name, "plain.txt");
    EXPECT_FALSE(units[0].bulk_multipart_error);
    EXPECT_TRUE(units[1].unit.multipart);
    EXPECT_EQ(units[1].unit.parts.size(), 2u);
    EXPECT_EQ(bulk_rename_display_name(units[1]), "Film.mkv");
    EXPECT_EQ(bulk_rename_unit_refs(units[1]).size(), 3u); // the group's pair and both parts
    EXPECT_EQ(units[2].bulk_multipart_error, "multipart incompleto o non ricostruibile (parte 3/?)");
    EXPECT_EQ(units[2].unit.file_name, "Other.avi");
    EXPECT_EQ(units[2].unit.size, 10);
    EXPECT_EQ(units[3].bulk_multipart_error, "multipart incompleto o non ricostruibile (parte 2023/?)");
    EXPECT_EQ(units[4].bulk_multipart_error,
              "gruppo virtuale non risolvibile: Gruppo multipart non trovato o incompleto: Gone.mkv");
    EXPECT_EQ(units[4].unit.file_name, "Gone.mkv");
    EXPECT_EQ(units[4].unit.parent_id, kFolder);
    EXPECT_TRUE(units[4].unit.multipart);
    EXPECT_TRUE(units[4].unit.parts.empty());

    // The key names the unit, not the way it was selected.
    const auto again = load(files({film}));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(bulk_rename_unit_key(again[0]), bulk_rename_unit_key(units[1]));
    EXPECT_EQ(bulk_rename_unit_key(units[1]).size(), std::string_view("bulk|").size() + 16);
    EXPECT_NE(bulk_rename_unit_key(units[0]), bulk_rename_unit_key(units[1]));
}

TEST_F(BulkRename, ValidationOfUnits)
{
    const auto group = [](std::vector<storage::MultipartPart> parts) {
        BulkRenameUnit unit;
        unit.unit.multipart = true;
        unit.unit.file_name = "F.mkv";
        unit.unit.move_parts = std::move(parts);
        return unit;
    };
    BulkRenameUnit broken;
    broken.bulk_multipart_error = "gruppo virtuale non risolvibile: x";

    struct Case
    {
        const char* what;
        BulkRenameUnit unit;
        std::vector<std::string> errors;
        std::vector<std::string> warnings;
    };

    const Case cases[] = {
        {"single file", BulkRenameUnit{}, {}, {}},
        {"error unit", broken, {"gruppo virtuale non risolvibile: x"}, {}},
        {"one part", group({part("F.mkv.001", 1)}), {"multipart senza almeno 2 parti fisiche"}, {}},
        {"gap",
         group({part("F.mkv.001", 1), part("F.mkv.002", 2), part("F.mkv.004", 4)}),
         {"parti mancanti: 3"},
         {}},
        {"from zero",
         group({part("F.mkv.000", 0), part("F.mkv.001", 1), part("F.mkv.001", 1)}),
         {},
         {"indici duplicati 1; verranno aggiornate tutte le righe fisiche"}},
        {"no index",
         group({part("x", 0), part("y", 0)}),
         {"2 parti senza indice riconoscibile", "nessun indice parte riconoscibile"},
         {}},
        {"one without",
         group({part("F.mkv.001", 1), part("F.mkv.002", 2), part("y", 0)}),
         {"1 parti senza indice riconoscibile"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto found = bulk_rename_validate_unit(c.unit);
        EXPECT_EQ(found.errors, c.errors);
        EXPECT_EQ(found.warnings, c.warnings);
    }
    std::vector<storage::MultipartPart> sparse;
    for (int i = 1; i <= 60; i += 2)
        sparse.push_back(part("F.mkv." + std::to_string(1000 + i).substr(1), i));
    EXPECT_EQ(
        bulk_rename_validate_unit(group(sparse)).errors,
        std::vector<std::string>{
            "parti mancanti: 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38, 40"});
}

// ---- templates ----

TEST_F(BulkRename, TemplateValuesComeFromTheNameCaptionAndInfo)
{
    folder(kFolder, "0000000000", "Serie");
    file(FileSpec{"1", kFolder, "Show S01E02 Pilot.mkv", 0, "2024", "mkv"});
    file(FileSpec{"2", kFolder, "Film (2010).mkv", 0, "2024", ".MKV", "active", "Nota: tmdb_603"});
    const auto units = load(files({"1", "2"}));
    ASSERT_EQ(units.size(), 2u);
    const json settings = bulk_rename_settings({{"operation", "template"}, {"template", "${title}"}});
    const auto episode =
        bulk_rename_template_values(db(), units[0], "Show S01E02 Pilot.mkv", 0, settings, m_links);
    EXPECT_EQ(episode["media_type"], "series");
    EXPECT_EQ(episode["series_title"], "Show");
    EXPECT_EQ(episode["season2"], "01");
    EXPECT_EQ(episode["episode2"], "02");
    EXPECT_EQ(episode["ext"], ".mkv");
    EXPECT_EQ(episode["stem"], "Show S01E02 Pilot");
    EXPECT_EQ(episode["originalName"], "Show S01E02 Pilot.mkv");
    EXPECT_EQ(episode["index"], 1);
    EXPECT_EQ(episode["tmdb"], "");

    const auto movie = bulk_rename_template_values(db(), units[1], "Film (2010).mkv", 4, settings, m_links);
    EXPECT_EQ(movie["media_type"], "movie");
    EXPECT_EQ(movie["title"], "Film");
    EXPECT_EQ(movie["year"], "2010");
    EXPECT_EQ(movie["season2"], "");
    EXPECT_EQ(movie["number"], 5);
    EXPECT_EQ(movie["ext"], ".MKV");
    EXPECT_EQ(movie["tmdb_id"], "603");
    EXPECT_EQ(movie["tmdbTag"], "{tmdb-603}");
}

TEST_F(BulkRename, TechnicalTemplateAndItsProbeNotes)
{
    folder(kFolder, "0000000000", "F");
    file(FileSpec{"1", kFolder, "Film.mkv", 0, "2024", ".mkv"});
    file(FileSpec{"2", kFolder, "Film tmdb-603 1080p.mkv", 0, "2024", ".mkv"});
    const auto units = load(files({"1", "2", "qvmulti:" + storage::encode_token(kFolder, "Gone.mkv")}));
    ASSERT_EQ(units.size(), 3u);
    const json settings = bulk_rename_settings({{"operation", "template"}});
    EXPECT_EQ(
        bulk_rename_requested_probe_aliases(settings),
        (std::vector<std::string>{"video_format", "video_codec", "hdr", "audio_codec", "audio_channels"}));
    EXPECT_EQ(bulk_rename_probe_tag_labels(settings).front(), "Formato");
    EXPECT_FALSE(bulk_rename_settings_need_probe(bulk_rename_settings({{"template", "${hdr}"}})));
    EXPECT_FALSE(bulk_rename_settings_need_probe(
        bulk_rename_settings({{"operation", "template"}, {"template", "{title}"}})));
    EXPECT_TRUE(bulk_rename_settings_need_probe(
        bulk_rename_settings({{"operation", "template"}, {"template", "{VIDEO_FORMAT:>5}"}})));

    const qv::FakeClock clock;
    const auto rename = [&](std::size_t i) {
        const auto old = bulk_rename_display_name(units[i]);
        const auto values = bulk_rename_template_values(db(), units[i], old, 0, settings, m_links);
        return bulk_rename_transform_name(old, 0, settings, values, clock);
    };
    ffprobe("exit 1");
    auto out = rename(0);
    EXPECT_EQ(out.name, "Film -.mkv");
    EXPECT_EQ(out.note.rfind("Avviso: probe non completo (", 0), 0u) << out.note;
    EXPECT_NE(out.note.find("; mancanti: Formato, Codec video, HDR, Codec audio, Canali audio"),
              std::string::npos);

    out = rename(1);
    EXPECT_EQ(out.name, "Film - 1080p {tmdb-603}.mkv");
    EXPECT_NE(out.note.find("; mancanti: Codec video, HDR"), std::string::npos) << out.note;

    out = rename(2);
    EXPECT_EQ(out.name, "Gone -.mkv");
    EXPECT_EQ(
        out.note,
        "Avviso: probe non completo (nessuna sorgente probe disponibile); tag stimati dal nome; mancanti: "
        "Formato, Codec video, HDR, Codec audio, Canali audio");

    ffprobe(
        R"(echo '{"streams": [{"codec_type": "video", "codec_name": "hevc", "width": 3840, "height": 2160},
                                 {"codec_type": "audio", "codec_name": "eac3", "channels": 6}]}')");
    out = rename(0);
    EXPECT_EQ(out.note, "");
    EXPECT_EQ(out.name, "Film - 2160p h265 EAC3 6ch.mkv");
}

// ---- preview and apply ----

TEST_F(BulkRename, ConflictsUnderEachStrategy)
{
    folder(kFolder, "0000000000", "F");
    file("1", kFolder, "a.txt");
    file("2", kFolder, "b.txt");
    file("3", kFolder, "same (2).txt"); // not selected: its name is taken
    const json rule{{"search", "^.+$"}, {"replacement", "same"}, {"regex", true}};

    struct Case
    {
        const char* strategy;
        const char* second_status;
        const char* second_final;
        bool second_selected;
    };

    const Case cases[] = {
        {"rename", "Conflitto: rinomina automatica", "same (3).txt", true},
        {"skip", "Saltato: conflitto", "b.txt", false},
        {"error", "Conflitto", "b.txt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strategy);
        json settings = rule;
        settings["conflict_strategy"] = c.strategy;
        const auto plan = preview(files({"1", "2"}), settings);
        ASSERT_EQ(plan.actions.size(), 2u);
        EXPECT_EQ(plan.actions[0].status, "Pronto");
        EXPECT_EQ(plan.actions[0].final_name, "same.txt");
        EXPECT_EQ(plan.actions[1].wanted_name, "same.txt");
        EXPECT_EQ(plan.actions[1].status, c.second_status);
        EXPECT_EQ(plan.actions[1].final_name, c.second_final);
        EXPECT_EQ(plan.actions[1].selected, c.second_selected);
        EXPECT_EQ(plan.stats["conflicts"], 1);
    }
    // Under "error" the apply skips the conflicting row even when it is ticked.
    const auto keys = std::vector<std::string>{preview(files({"1", "2"}), rule).actions[1].key};
    json error_rule = rule;
    error_rule["conflict_strategy"] = "error";
    const auto done = apply(files({"1", "2"}), error_rule, keys);
    EXPECT_EQ(done.planned, 1);
    EXPECT_EQ(done.skipped, 1);
    EXPECT_EQ(done.renamed, 0);
    EXPECT_EQ(name_of("2"), "b.txt");
    EXPECT_EQ(apply(files({"1", "2"}), rule).renamed, 2);
    EXPECT_EQ(name_of("1"), "same.txt");
    EXPECT_EQ(name_of("2"), "same (3).txt");
}

TEST_F(BulkRename, SelectedRowsFreeTheirNamesUnselectedOnesKeepThem)
{
    folder(kFolder, "0000000000", "F");
    file("1", kFolder, "x.txt");
    file("2", kFolder, "old.txt");
    file("3", kFolder, "new.txt");
    file(FileSpec{"4", kFolder, "y.txt", 1, "2024", {}, "deleted"});
    const json rule{{"search", "^x$"}, {"replacement", "new"}, {"regex", true}};
    EXPECT_EQ(preview(files({"1"}), rule).actions[0].status, "Conflitto: rinomina automatica");
    const auto both = preview(files({"1", "3"}), rule);
    EXPECT_EQ(both.actions[0].status, "Pronto");
    EXPECT_EQ(both.actions[0].final_name, "new.txt");
    // The name the first row takes is reserved, so the second may not keep it.
    EXPECT_EQ(both.actions[1].status, "Conflitto: rinomina automatica");
    EXPECT_EQ(both.actions[1].final_name, "new (2).txt");
    const auto reversed = preview(files({"3", "1"}), rule);
    EXPECT_EQ(reversed.actions[0].status, "Invariato");
    EXPECT_FALSE(reversed.actions[0].selected);
    EXPECT_EQ(reversed.actions[1].final_name, "new (2).txt");
    EXPECT_EQ(reversed.stats["unchanged"], 1);
    // A trashed row holds no name.
    EXPECT_EQ(preview(files({"1"}), {{"search", "x"}, {"replacement", "y"}}).actions[0].final_name, "y.txt");
}

TEST_F(BulkRename, NumberingWritesThePreviewsNumbersToTheTickedRows)
{
    folder(kFolder, "0000000000", "F");
    numbered_files(10);
    const json rule{{"operation", "number"}, {"number_digits", 1}};
    const auto selection = bulk_rename_folder_selection(index(), FolderId{kFolder});
    ASSERT_TRUE(selection.ok());
    const auto plan = preview(*selection, rule);
    ASSERT_EQ(plan.actions.size(), 10u);
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < plan.actions.size(); ++i)
        if (i != 2)
            keys.push_back(plan.actions[i].key);
    const auto done = apply(*selection, rule, keys);
    EXPECT_TRUE(done.ok);
    EXPECT_EQ(done.planned, 9);
    EXPECT_EQ(done.renamed, 9);
    std::vector<std::string> names;
    for (int i = 1; i <= 10; ++i)
        names.push_back(name_of(std::to_string(i)));
    EXPECT_EQ(names,
              (std::vector<std::string>{"1 - file01.txt",
                                        "2 - file02.txt",
                                        "file03.txt",
                                        "4 - file04.txt",
                                        "5 - file05.txt",
                                        "6 - file06.txt",
                                        "7 - file07.txt",
                                        "8 - file08.txt",
                                        "9 - file09.txt",
                                        "10 - file10.txt"}));
    EXPECT_EQ(text("SELECT caption FROM files WHERE message_id = '4'"), "");
}

TEST_F(BulkRename, AnInvalidPatternMakesErrorRowsAndRenamesNothing)
{
    folder(kFolder, "0000000000", "F");
    numbered_files(10);
    const json rule{{"search", "(file"}, {"replacement", "x"}, {"regex", true}};
    const auto plan = preview(files(messages(10)), rule);
    ASSERT_EQ(plan.actions.size(), 10u);
    for (const auto& action : plan.actions) {
        EXPECT_EQ(action.status.rfind("Regex non valida: ", 0), 0u) << action.status;
        EXPECT_FALSE(action.selected);
    }
    EXPECT_EQ(plan.stats["errors"], 10);
    const auto done = apply(files(messages(10)), rule);
    EXPECT_EQ(done.errors, 10);
    EXPECT_EQ(done.renamed, 0);
    EXPECT_EQ(done.processed, 10);
    EXPECT_EQ(text("SELECT COUNT(*) FROM files WHERE file_name LIKE 'file__.txt'"), "10");
}

TEST_F(BulkRename, ASplitFileIsRenamedAsOneUnit)
{
    folder(kFolder, "0000000000", "F");
    file(FileSpec{"1", kFolder, "Film.mkv.001", 10, "2024", ".001", "active", "FileName: Film.mkv.001"});
    file(FileSpec{"2", kFolder, "Film.mkv.002", 10, "2024", ".002", "active", "FileName: Film.mkv.002"});
    file("3", kFolder, "Clip.mkv.001", 1);
    file("4", kFolder, "Clip.mkv.002", 1);
    file("5", kFolder, "Clip.mkv.002", 1); // index 2 stored twice
    const json rule{{"search", "^(\\w+)$"}, {"replacement", "\\1 New"}, {"regex", true}};
    const auto plan = preview(files({"2", "1", "3"}), rule);
    ASSERT_EQ(plan.actions.size(), 2u);
    EXPECT_TRUE(plan.actions[0].multipart);
    EXPECT_EQ(plan.actions[0].parts_count, 2);
    EXPECT_EQ(plan.actions[0].original_name, "Film.mkv");
    EXPECT_EQ(plan.actions[0].final_name, "Film New.mkv");
    EXPECT_EQ(plan.actions[1].parts_count, 3);
    EXPECT_EQ(plan.actions[1].status,
              "Avviso: indici duplicati 2; verranno aggiornate tutte le righe fisiche");
    EXPECT_TRUE(plan.actions[1].selected);
    EXPECT_EQ(plan.stats["warnings"], 1);

    const auto done = apply(files({"2", "1", "3"}), rule);
    EXPECT_EQ(done.renamed, 5);
    EXPECT_EQ(done.warnings, 1);
    EXPECT_EQ(name_of("1"), "Film New.mkv.001");
    EXPECT_EQ(name_of("2"), "Film New.mkv.002");
    EXPECT_EQ(text("SELECT caption FROM files WHERE message_id = '2'"), "FileName: Film New.mkv");
    EXPECT_EQ(
        text("SELECT group_concat(file_name, '|') FROM (SELECT file_name FROM files WHERE message_id IN "
             "('3', '4', '5') ORDER BY message_id)"),
        "Clip New.mkv.001|Clip New.mkv.002|Clip New.mkv.002");
}

TEST_F(BulkRename, ErrorUnitsAreShownAndSkipped)
{
    folder(kFolder, "0000000000", "F");
    file("1", kFolder, "Report.2023");
    file("2", kFolder, "ok.txt");
    const json rule{{"operation", "case"}, {"case_mode", "upper"}};
    const auto plan = preview(files({"1", "2"}), rule);
    ASSERT_EQ(plan.actions.size(), 2u);
    EXPECT_EQ(plan.actions[0].status, "Errore: multipart incompleto o non ricostruibile (parte 2023/?)");
    EXPECT_FALSE(plan.actions[0].selected);
    EXPECT_EQ(plan.actions[1].final_name, "OK.txt");
    const auto done = apply(files({"1", "2"}), rule);
    EXPECT_EQ(done.errors, 1);
    EXPECT_EQ(done.skipped, 1);
    EXPECT_EQ(done.renamed, 1);
    EXPECT_EQ(name_of("1"), "Report.2023");
}

TEST_F(BulkRename, ACancelledPreviewKeepsTheActionsSoFar)
{
    folder(kFolder, "0000000000", "F");
    numbered_files(5);
    StopSource stop;
    std::vector<std::string> texts;
    ProgressCallback progress([&](int, std::string_view text) { texts.emplace_back(text); });
    std::int64_t rows = 0;
    const auto plan =
        preview_bulk_renames(index(),
                             files(messages(5)),
                             {{"operation", "case"}},
                             context(),
                             stop.token(),
                             progress,
                             [&](const BulkRenameAction&, std::int64_t done, std::int64_t units) {
                                 rows = done;
                                 EXPECT_EQ(units, 5);
                                 if (done == 2)
                                     stop.request_stop();
                             });
    ASSERT_TRUE(plan.ok());
    EXPECT_TRUE(plan->canceled);
    EXPECT_EQ(plan->actions.size(), 2u);
    EXPECT_EQ(rows, 2);
    EXPECT_EQ(plan->stats["canceled"], true);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), "Analisi: file01.txt");
    EXPECT_EQ(texts.back(), "Anteprima annullata.");
}

TEST_F(BulkRename, CancellingTheApplyKeepsTheRenamesDone)
{
    folder(kFolder, "0000000000", "F");
    numbered_files(701);
    StopSource stop;
    std::string last;
    ProgressCallback progress([&](int, std::string_view text) {
        last = std::string(text);
        if (text.starts_with("Rinomina 700/701:"))
            stop.request_stop();
    });
    const auto done = apply_bulk_renames(index(),
                                         files(messages(701)),
                                         {{"operation", "case"}, {"case_mode", "upper"}},
                                         {},
                                         context(),
                                         stop.token(),
                                         progress);
    ASSERT_TRUE(done.ok()) << done.error().message;
    EXPECT_TRUE(done->canceled);
    EXPECT_FALSE(done->ok);
    EXPECT_EQ(done->renamed, 700);
    EXPECT_EQ(done->processed, 700);
    EXPECT_EQ(last, "Rinomina annullata.");
    EXPECT_EQ(text("SELECT COUNT(*) FROM files WHERE file_name GLOB 'FILE*.txt'"), "700");
    EXPECT_EQ(name_of("701"), "file701.txt");
}

TEST_F(BulkRename, AFailureKeepsTheCommittedBatches)
{
    folder(kFolder, "0000000000", "F");
    numbered_files(520);
    db().exec("CREATE TRIGGER refuse BEFORE UPDATE OF file_name ON files WHEN NEW.file_name = 'FILE510.txt' "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    std::string last;
    ProgressCallback progress([&](int, std::string_view text) { last = std::string(text); });
    const auto done = apply_bulk_renames(index(),
                                         files(messages(520)),
                                         {{"operation", "case"}, {"case_mode", "upper"}},
                                         {},
                                         context(),
                                         StopToken{},
                                         progress);
    // The committed batch is the answer, so the caller knows the index changed.
    ASSERT_TRUE(done.ok()) << done.error().message;
    EXPECT_FALSE(done->ok);
    EXPECT_NE(done->error.find("refused"), std::string::npos) << done->error;
    EXPECT_EQ(done->processed, 500);
    EXPECT_EQ(done->renamed, 500);
    ASSERT_EQ(done->outcomes.size(), 500u);
    EXPECT_EQ(done->outcomes.back().original_name, "file500.txt");
    EXPECT_EQ(done->outcomes.back().outcome, "done");
    EXPECT_EQ(last.rfind("Errore rinomina: ", 0), 0u) << last;
    EXPECT_EQ(text("SELECT COUNT(*) FROM files WHERE file_name GLOB 'FILE*.txt'"), "500");
    EXPECT_EQ(name_of("500"), "FILE500.txt");
    EXPECT_EQ(name_of("501"), "file501.txt");
}

TEST_F(BulkRename, AFailureInTheFirstBatchIsTheError)
{
    folder(kFolder, "0000000000", "F");
    numbered_files(3);
    db().exec("CREATE TRIGGER refuse BEFORE UPDATE OF file_name ON files WHEN NEW.file_name = 'FILE02.txt' "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const auto done = apply_bulk_renames(
        index(), files(messages(3)), {{"operation", "case"}, {"case_mode", "upper"}}, {}, context());
    ASSERT_FALSE(done.ok());
    EXPECT_NE(done.error().message.find("refused"), std::string::npos) << done.error().message;
    EXPECT_EQ(name_of("1"), "file01.txt");
}

TEST_F(BulkRename, AnInterruptedRunIsFinishedWithTheNamesItPlanned)
{
    folder(kFolder, "0000000000", "F");
    numbered_files(520);
    const json numbering{
        {"operation", "number"}, {"number_mode", "prefix"}, {"number_digits", 6}, {"apply_to", "stem"}};
    const MediaRenameContext journaled{m_links, m_clock, &m_media};
    const auto run = [&] {
        return apply_bulk_renames(
            index(), files(messages(520)), numbering, {}, journaled, StopToken{}, null_progress());
    };
    const auto plan = [&] {
        auto out = preview_bulk_renames(index(), files(messages(520)), numbering, journaled);
        EXPECT_TRUE(out.ok()) << out.error().message;
        return out.ok() ? std::move(*out) : BulkRenamePreview{};
    };
    // The run stops after its first batch of 500 committed.
    db().exec("CREATE TRIGGER refuse BEFORE UPDATE OF file_name ON files WHEN NEW.message_id = '510'"
              " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const auto failed = run();
    ASSERT_TRUE(failed.ok()) << failed.error().message;
    EXPECT_FALSE(failed->ok);
    db().exec("DROP TRIGGER refuse");
    EXPECT_EQ(name_of("500"), "000500 - file500.txt");
    EXPECT_EQ(name_of("501"), "file501.txt");
    // Meanwhile someone renames one of the files the run has not reached.
    db().exec("UPDATE files SET file_name = 'mine.txt' WHERE message_id = '515'");

    // The same rename again finishes the run: the renamed files are not numbered a second time, the rest
    // get the numbers of the first plan, and the file renamed meanwhile keeps its name.
    const auto resumed = plan();
    ASSERT_TRUE(resumed.stats.contains("resumed_run"));
    EXPECT_EQ(resumed.stats["already_renamed"], 500);
    const auto finished = run();
    ASSERT_TRUE(finished.ok()) << finished.error().message;
    EXPECT_EQ(finished->renamed, 19);
    EXPECT_EQ(name_of("1"), "000001 - file01.txt");
    EXPECT_EQ(name_of("510"), "000510 - file510.txt");
    EXPECT_EQ(name_of("520"), "000520 - file520.txt");
    EXPECT_EQ(name_of("515"), "mine.txt");

    // Run once more over names that rename already gave: nothing is planned, nothing changes.
    const auto again = plan();
    EXPECT_EQ(std::count_if(again.actions.begin(),
                            again.actions.end(),
                            [](const BulkRenameAction& a) { return a.selected; }),
              0);
    EXPECT_EQ(run()->renamed, 0);
    EXPECT_EQ(name_of("1"), "000001 - file01.txt");
}

TEST_F(BulkRename, BulkRenameJournalsAreKeptPerRunUntilItCompletes)
{
    // Folder F: 520 files, whose run fails after its first batch; folder G: three files renamed meanwhile.
    folder(kFolder, "0000000000", "F");
    folder("b000000001", "0000000000", "G");
    numbered_files(520);
    for (int i = 901; i <= 903; ++i)
        file(std::to_string(i), "b000000001", fmt::format("other{}.txt", i));
    const json numbering{
        {"operation", "number"}, {"number_mode", "prefix"}, {"number_digits", 6}, {"apply_to", "stem"}};
    const MediaRenameContext journaled{m_links, m_clock, &m_media};
    const auto run_f = [&] {
        return apply_bulk_renames(
            index(), files(messages(520)), numbering, {}, journaled, StopToken{}, null_progress());
    };
    db().exec("CREATE TRIGGER refuse BEFORE UPDATE OF file_name ON files WHEN NEW.message_id = '510'"
              " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    ASSERT_FALSE(run_f()->ok);
    db().exec("DROP TRIGGER refuse");
    const auto unfinished = storage::media::unfinished_bulk_rename_runs(m_media, index().db_path.string());
    ASSERT_TRUE(unfinished.ok());
    ASSERT_EQ(unfinished->size(), 1u);
    EXPECT_EQ((*unfinished)[0].total, 520);
    EXPECT_EQ((*unfinished)[0].done, 500);

    // Another rename, of the other folder, runs to its end in between.
    const auto other = apply_bulk_renames(
        index(), files({"901", "902", "903"}), numbering, {}, journaled, StopToken{}, null_progress());
    ASSERT_TRUE(other.ok() && other->ok);
    EXPECT_EQ(name_of("901"), "000001 - other901.txt");
    EXPECT_EQ(storage::media::unfinished_bulk_rename_runs(m_media, index().db_path.string())->size(), 1u)
        << "the finished run is no longer unfinished; F's still is";

    // F's rename run again finishes F's run: nothing numbered twice.
    const auto finished = run_f();
    ASSERT_TRUE(finished.ok()) << finished.error().message;
    EXPECT_TRUE(finished->ok);
    EXPECT_EQ(finished->renamed, 20);
    EXPECT_EQ(name_of("1"), "000001 - file01.txt");
    EXPECT_EQ(name_of("510"), "000510 - file510.txt");
    EXPECT_TRUE(storage::media::unfinished_bulk_rename_runs(m_media, index().db_path.string())->empty());
}

TEST_F(BulkRename, AnInterruptedRunIsFoundByItsFolderAndItsOwnResumeFinishesIt)
{
    folder(kFolder, "0000000000", "F");
    folder("b000000001", "0000000000", "G");
    numbered_files(520);
    file("901", "b000000001", "other901.txt");
    const json numbering{
        {"operation", "number"}, {"number_mode", "prefix"}, {"number_digits", 6}, {"apply_to", "stem"}};
    const MediaRenameContext journaled{m_links, m_clock, &m_media};
    db().exec("CREATE TRIGGER refuse BEFORE UPDATE OF file_name ON files WHEN NEW.message_id = '510'"
              " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    ASSERT_FALSE(apply_bulk_renames(
                     index(), files(messages(520)), numbering, {}, journaled, StopToken{}, null_progress())
                     ->ok);
    db().exec("DROP TRIGGER refuse");

    for (const char* other : {"b000000001", "0000000000", ""}) {
        const auto none = unfinished_bulk_rename_of_folder(index(), m_media, FolderId{other});
        ASSERT_TRUE(none.ok());
        EXPECT_FALSE(none->has_value()) << other;
    }
    const auto found = unfinished_bulk_rename_of_folder(index(), m_media, FolderId{kFolder});
    ASSERT_TRUE(found.ok()) << found.error().message;
    ASSERT_TRUE(found->has_value());
    const auto& resume = **found;
    EXPECT_EQ(resume.total, 520);
    EXPECT_EQ(resume.done, 500);
    EXPECT_EQ(resume.keys.size(), 520u);
    EXPECT_EQ(resume.selection.size(), 520u);

    // Someone numbers the folder's first file by hand meanwhile: the resume leaves it alone.
    db().exec("UPDATE files SET file_name = 'mine.txt' WHERE message_id = '515'");
    const auto done = apply_bulk_renames(
        index(), resume.selection, resume.settings, resume.keys, journaled, StopToken{}, null_progress());
    ASSERT_TRUE(done.ok()) << done.error().message;
    EXPECT_TRUE(done->ok);
    EXPECT_EQ(done->renamed, 19);
    EXPECT_EQ(name_of("1"), "000001 - file01.txt");
    EXPECT_EQ(name_of("510"), "000510 - file510.txt");
    EXPECT_EQ(name_of("520"), "000520 - file520.txt");
    EXPECT_EQ(name_of("515"), "mine.txt");
    EXPECT_EQ(name_of("901"), "other901.txt");
    const auto after = unfinished_bulk_rename_of_folder(index(), m_media, FolderId{kFolder});
    ASSERT_TRUE(after.ok());
    EXPECT_FALSE(after->has_value());
}

// ---- name rules ----

TEST_F(BulkRename, NameRules)
{
    struct Case
    {
        const char* old_name;
        json settings;
        const char* expected;
    };

    const json replace{{"operation", "replace"}};
    const auto with = [](json base, const json& more) {
        base.update(more);
        return base;
    };
    const Case cases[] = {
        {"Banana.mkv", with(replace, {{"search", "a"}, {"replacement", "b"}}), "Bbnbnb.mkv"},
        {"Aba.mkv", with(replace, {{"search", "a"}, {"replacement", "x"}}), "xbx.mkv"},
        {"Aba.mkv",
         with(replace, {{"search", "a"}, {"replacement", "x"}, {"case_sensitive", true}}),
         "Abx.mkv"},
        {"a.b.mkv", with(replace, {{"search", "."}, {"replacement", "_"}}), "a_b.mkv"},
        {"axb.txt", with(replace, {{"search", "x"}, {"replacement", "\\1"}}), "a 1b.txt"},
        {"mkv.mkv", with(replace, {{"search", "mkv"}, {"replacement", "avi"}}), "avi.mkv"},
        {"mkv.mkv",
         with(replace, {{"search", "MKV"}, {"replacement", "avi"}, {"apply_to", "full"}}),
         "avi.avi"},
        {"S01E02 Show.mkv",
         with(replace,
              {{"search", R"(S(\d+)E(?<ep>\d+))"}, {"replacement", R"(\g<ep>x\1)"}, {"regex", true}}),
         "02x01 Show.mkv"},
        {"Show.mkv", with(replace, {{"search", "^show"}, {"replacement", "X"}, {"regex", true}}), "X.mkv"},
        {"Show.mkv",
         with(replace,
              {{"search", "^show"}, {"replacement", "X"}, {"regex", true}, {"case_sensitive", true}}),
         "Show.mkv"},
        {"Holiday.jpg",
         {{"operation", "insert"},
          {"insert_text", "XX"},
          {"insert_position", 2},
          {"insert_from_right", true}},
         "HolidXXay.jpg"},
        {"Holiday.jpg",
         {{"operation", "insert"},
          {"insert_text", "ABCDE"},
          {"insert_position", 2},
          {"insert_from_right", true},
          {"insert_overwrite", true}},
         "HolidABCDE.jpg"},
        {"Holiday.jpg",
         {{"operation", "insert"}, {"insert_text", "!"}, {"insert_position", 99}},
         "Holiday!.jpg"},
        {"Città.txt", {{"operation", "insert"}, {"insert_text", "X"}, {"insert_position", 4}}, "CittXà.txt"},
        {"Report_old.pdf",
         {{"operation", "remove"}, {"remove_count", 3}, {"remove_position", 0}, {"remove_from_right", true}},
         "Report_.pdf"},
        {"Report_old.pdf",
         {{"operation", "remove"}, {"remove_count", 2}, {"remove_position", 1}},
         "Rort_old.pdf"},
        {"the lord of the rings.mkv",
         {{"operation", "case"}, {"case_mode", "title"}},
         "The Lord Of The Rings.mkv"},
        {"it's 1st.mkv", {{"operation", "case"}, {"case_mode", "title"}}, "It'S 1St.mkv"},
        {"hELLO wORLD.TXT", {{"operation", "case"}, {"case_mode", "sentence"}}, "Hello world.TXT"},
        {"Straße.txt", {{"operation", "case"}, {"case_mode", "upper"}}, "STRASSE.txt"},
        {"ABC.TXT", {{"operation", "case"}, {"apply_to", "full"}}, "abc.txt"},
        {"file.txt",
         {{"operation", "number"}, {"number_mode", "suffix"}, {"number_separator", "_"}},
         "file_01.txt"},
        {"file.txt", {{"operation", "number"}, {"number_mode", "replace"}}, "01.txt"},
        {"a.txt", {{"operation", "insert"}, {"insert_text", "/x\n\ty//"}}, "x y a.txt"},
        {"x.txt", {{"operation", "remove"}, {"remove_count", 5}}, "x.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.old_name) + " " + c.settings.dump());
        EXPECT_EQ(transformed(c.old_name, c.settings), c.expected);
    }
}

TEST_F(BulkRename, NumberingCountsFromThePosition)
{
    const json settings{{"operation", "number"}, {"number_digits", 3}};
    EXPECT_EQ(transformed("name.txt", settings, 0), "001 - name.txt");
    EXPECT_EQ(transformed("name.txt", settings, 9), "010 - name.txt");
    std::vector<std::string> down;
    for (int position = 0; position < 4; ++position)
        down.push_back(transformed("n",
                                   {{"operation", "number"},
                                    {"number_digits", 3},
                                    {"number_start", 5},
                                    {"number_step", -2},
                                    {"number_mode", "replace"}},
                                   position));
    EXPECT_EQ(down, (std::vector<std::string>{"005", "003", "001", "-01"}));
    EXPECT_EQ(transformed("n", {{"operation", "number"}, {"number_start", "9223372036854775807"}}, 3),
              "9223372036854775807 - n");
}

TEST_F(BulkRename, DatesUseTheLocalTimeAndFallBackOnAnUnusableFormat)
{
    // Noon UTC on 15 June keeps the local date the same in every time zone from -11 to +11.
    const qv::FakeClock clock(std::chrono::system_clock::time_point{std::chrono::seconds(1781524800)});
    const auto date = [&](const json& settings) {
        json given{{"operation", "date"}};
        given.update(settings);
        return bulk_rename_transform_name("Trip.jpg", 0, bulk_rename_settings(given), json::object(), clock)
            .name;
    };
    EXPECT_EQ(date(json::object()), "2026-06-15 - Trip.jpg");
    EXPECT_EQ(date({{"date_mode", "suffix"}, {"number_separator", ""}}), "Trip - 2026-06-15.jpg");
    EXPECT_EQ(date({{"date_format", "%d.%m.%y"}, {"date_mode", "replace"}}), "15.06.26.jpg");
    EXPECT_EQ(date({{"date_format", "%Y/%m"}, {"date_mode", "insert"}, {"insert_position", 2}}),
              "Tr2026 06ip.jpg");
    EXPECT_EQ(date({{"date_format", std::string("%Y\0x", 4)}}), "2026-06-15 - Trip.jpg");
    std::string long_format;
    for (int i = 0; i < 200; ++i)
        long_format += "%Y";
    EXPECT_EQ(date({{"date_format", long_format}}), "2026-06-15 - Trip.jpg");
}

TEST_F(BulkRename, NotesForAnEmptySearchAndABadPattern)
{
    const qv::FakeClock clock;
    const auto run = [&](const json& settings) {
        json given{{"operation", "replace"}};
        given.update(settings);
        return bulk_rename_transform_name(
            "file01.txt", 0, bulk_rename_settings(given), json::object(), clock);
    };
    auto out = run(json::object());
    EXPECT_EQ(out.name, "file01.txt");
    EXPECT_EQ(out.note, "Cerca vuoto");
    for (const json& bad : {json{{"search", "(file"}, {"regex", true}},
                            json{{"search", "file"}, {"replacement", "\\q"}, {"regex", true}}}) {
        SCOPED_TRACE(bad.dump());
        out = run(bad);
        EXPECT_EQ(out.name, "file01.txt");
        EXPECT_EQ(out.note.rfind("Regex non valida: ", 0), 0u) << out.note;
        EXPECT_GT(out.note.size(), std::string_view("Regex non valida: ").size());
    }
    // A pattern that backtracks without end on this name makes the engine give up: an error, not a rename.
    const auto limit =
        bulk_rename_transform_name(std::string(40, 'a') + "!.txt",
                                   0,
                                   bulk_rename_settings({{"search", "(a+)+$"}, {"regex", true}}),
                                   json::object(),
                                   clock);
    EXPECT_NE(limit.note.find("limit"), std::string::npos) << limit.note;
}

TEST_F(BulkRename, SanitisedNamesAreOneComponent)
{
    struct Case
    {
        const char* value;
        const char* expected;
    };

    const Case cases[] = {
        {"  a\tb\x01\x02"
         "c  ",
         "a b c"},
        {"a//b\\\\c", "a b c"},
        {" .name. ", "name"},
        {"x\xc2\xa0\xc2\xa0y", "x y"},
        {"line\nFileName: other", "line FileName: other"},
        {"../..//", "fallback"},
        {"", "fallback"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(bulk_rename_sanitize_filename(c.value, "fallback"), c.expected);
    }
}

} // namespace
} // namespace qv::file_manager::organiser::test
