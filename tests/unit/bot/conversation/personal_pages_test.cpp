// A registered user's own pages over the simulated Telegram: the profile and its switch, the favourites
// by category with their paging and removal, continue watching with its previews, and /stat.

#include "base/text/utf8.h"
#include "bot/conversation/personal_pages.h"
#include "bot/conversation/stat_command.h"
#include "bot/runtime/bot_config_view.h"
#include "bot/runtime/markdown_html.h"
#include "storage/bot/download_stats.h"
#include "unit/bot/conversation/library_world.h"

namespace {

using namespace qv::test::library_world;
namespace bot = qv::bot;

// TEST_F names its suite after the fixture class, so this empty class gives these tests their own
// group on top of LibraryWorld.
class PersonalPages : public LibraryWorld
{
};

TEST_F(PersonalPages, DatesAndRoleLabels)
{
    // Blank input, with or without spaces, shows a dash.
    EXPECT_EQ(bot::format_iso_date(""), "-");
    EXPECT_EQ(bot::format_iso_date("  "), "-");
    EXPECT_EQ(bot::format_iso_date("2024-05-06"), "06/05/2024");
    // The time part is ignored, even one minute before midnight, so the day does not shift.
    EXPECT_EQ(bot::format_iso_date("2024-05-06T23:59:01.123456"), "06/05/2024");
    // Text that is no date is cut to its first 10 characters: "registrato ieri sera" leaves
    // "registrato", and the shorter "ieri" stays whole.
    EXPECT_EQ(bot::format_iso_date("registrato ieri sera"), "registrato");
    EXPECT_EQ(bot::format_iso_date("ieri"), "ieri");
    // Roles 4 and 5 share one label. A missing role or one that is not a number falls back to the
    // lowest label, so bad data never shows a higher rank.
    const std::vector<std::pair<nlohmann::json, std::string>> roles{
        {{{"role", 5}}, "Admin"},
        {{{"role", 4}}, "Admin"},
        {{{"role", 3}}, "Moderatore"},
        {{{"role", 2}}, "Premium"},
        {{{"role", 1}}, "Utente classico"},
        {{{"role", "x"}}, "Utente classico"},
        {nlohmann::json::object(), "Utente classico"}};
    for (const auto& [user, label] : roles)
        EXPECT_EQ(bot::role_profile_label(user), label) << user.dump();
}

TEST_F(PersonalPages, ProfileLinesFollowTheRoleTheWalletAndTheLimit)
{
    bot::BotConfigView cfg;
    // The day is passed in, so the download counters and expected texts don't depend on when the
    // test runs.
    const std::string today = "2026-12-29";
    // No row: the registration hint.
    EXPECT_EQ(bot::build_profile_message_now(77, cfg, today),
              "👤 **Profilo non trovato**\n\nUsa /login per richiedere la registrazione.");

    // User 1 is an approved Premium user without an end date. The underscore in the username is
    // there to test the Markdown escaping.
    bot_sql("INSERT INTO users (telegram_id, first_name, last_name, username, status, banned, role, "
            "request_date, premium_lifetime) VALUES (1, 'Anna', 'Rossi', 'anna_r', 1, 0, 2, "
            "'2024-05-06 10:00:00', 1)");
    // User 2 has an empty first name, no username, and two dates that can't be parsed, which shows
    // which of the two the page prefers.
    bot_sql("INSERT INTO users (telegram_id, first_name, status, banned, role, request_date, joined_at) "
            "VALUES (2, '', 1, 0, 1, 'x', 'iscritta da molto tempo')");
    // User 3 is a moderator still waiting for approval, with the recent summary switched off.
    bot_sql("INSERT INTO users (telegram_id, first_name, status, banned, role, request_date, "
            "show_recent_on_start) VALUES (3, 'Mod', 0, 0, 3, '2024-01-02', 0)");
    // User 4 is both approved and banned, to show which state wins.
    bot_sql("INSERT INTO users (telegram_id, first_name, status, banned, role, request_date, "
            "premium_expires_at) VALUES (4, 'Pia', 1, 1, 2, '2024-01-02', '2027-02-03T00:00:00')");

    const auto premium = bot::build_profile_message_now(1, cfg, today);
    // The page is Markdown, so the underscore arrives escaped; left bare, it could start italics.
    // joined_at is not set for this user, so the date comes from request_date.
    EXPECT_TRUE(
        contains(premium,
                 "👤 **Il tuo profilo**\n━━━━━━━━━━━━━━\n🪪 Nome: Anna Rossi\n🆔 ID: "
                 "`1`\n"
                 "🏷️ Username: @anna\\_r\n📅 Registrato: 06/05/2024\n🛡️ Ruolo: Premium\n"))
        << premium;
    EXPECT_TRUE(contains(premium, "⭐ Saldo Stars: 0\n")) << "a user without a wallet row sees 0\n" << premium;
    EXPECT_FALSE(contains(premium, "💳")) << premium;
    EXPECT_TRUE(contains(premium,
                         "⭐ Scadenza Premium: lifetime\n✅ Stato: approvato\n"
                         "▶️ Riepilogo recente in /start: attivo"))
        << premium;

    const auto normal = bot::build_profile_message_now(2, cfg, today);
    // An empty first name is replaced by a general word.
    EXPECT_TRUE(contains(normal, "🪪 Nome: Utente\n")) << normal;
    // joined_at goes before request_date: the page shows the start of "iscritta da molto tempo",
    // not the "x".
    EXPECT_TRUE(contains(normal, "📅 Registrato: iscritta d\n")) << "an unparsable date shows its first 10\n"
                                                                << normal;
    EXPECT_TRUE(contains(normal, "📥 Limite giornaliero: non attivo\n")) << normal;
    // Without a username the whole line is left out.
    EXPECT_FALSE(contains(normal, "Username")) << normal;

    cfg.daily_download_limit_enabled = true;
    cfg.daily_download_limit = 5;
    // Only today's counter matters: 2 of 5 used leaves 3. Adding yesterday's 4 would make 6 and
    // leave nothing.
    ASSERT_TRUE(storage::bot::increment_download_count(2, "x", today, 2).ok());
    ASSERT_TRUE(storage::bot::increment_download_count(2, "x", "2026-12-28", 4).ok());
    const auto limited = bot::build_profile_message_now(2, cfg, today);
    EXPECT_TRUE(contains(limited, "📥 Download oggi: 2/5\n⚡ Residui oggi: 3\n")) << limited;

    // The daily limit is still switched on in cfg, yet a moderator sees no download lines, and no
    // Premium end date either.
    const auto moderator = bot::build_profile_message_now(3, cfg, today);
    EXPECT_FALSE(contains(moderator, "Scadenza")) << moderator;
    EXPECT_FALSE(contains(moderator, "📥")) << moderator;
    EXPECT_TRUE(contains(moderator, "⏳ Stato: in attesa\n▶️ Riepilogo recente in /start: disattivato"))
        << moderator;

    // The ban outranks the approval in the status line, while the Premium date is still shown.
    const auto banned = bot::build_profile_message_now(4, cfg, today);
    EXPECT_TRUE(contains(banned, "⭐ Scadenza Premium: 03/02/2027\n⛔ Stato: bannato")) << banned;

    // The button carries the state it asks for, 0 for off and 1 for on, not a request to flip.
    // Pressing an old copy twice therefore asks for the same state again.
    const auto on = bot::build_profile_keyboard_now(1, cfg);
    ASSERT_EQ(on.rows.size(), 2U);
    EXPECT_EQ(on.rows[0][0].text, "🔕 Nascondi recenti da /start");
    EXPECT_EQ(data_of(on.rows[0][0]), "profile:recent:0");
    EXPECT_EQ(data_of(on.rows[1][0]), "close");
    const auto off = bot::build_profile_keyboard_now(3, cfg);
    EXPECT_EQ(off.rows[0][0].text, "🔔 Mostra recenti in /start");
    EXPECT_EQ(data_of(off.rows[0][0]), "profile:recent:1");
}

TEST_F(PersonalPages, RecentSummaryKeepsFilmsAndEpisodesAndDropsASubtitleTheTitleHolds)
{
    // Six episodes and films played, plus a plain file: five buttons, newest first.
    const auto save = [&](const std::string& title,
                          const std::string& subtitle,
                          const std::string& type,
                          const std::string& ref,
                          const std::string& at) {
        // The key is the title plus the time, which keeps the saved rows distinct. The same time
        // serves as first and last play, so it alone decides the order.
        bot_sql(
            "INSERT INTO bot_watch_history (user_id, media_key, ref_token, category, content_type, title, "
            "subtitle, snapshot_json, first_played_at, last_played_at, play_count) VALUES (9, '" +
            title + at + "', '" + ref + "', 'other', '" + type + "', '" + title + "', '" + subtitle +
            "', '{}', '" + at + "', '" + at + "', 1)");
    };
    // The dates go back one day per call, so the order of the calls is the expected order, newest
    // first.
    save("Dark", "S01E02", "episode", "r1", "2024-01-09 00:00:00");
    // The subtitle is already in the title apart from its case, so the button must not show it
    // twice.
    save("Matrix S01E02 remix", "s01e02", "movie", "r2", "2024-01-08 00:00:00");
    // A plain file is skipped and does not use up one of the five places.
    save("Documento", "", "file", "r3", "2024-01-07 00:00:00");
    // This episode takes one of the five places but has no token to build a button from.
    save("Senza ref", "", "episode", "", "2024-01-06 00:00:00");
    save("Uno", "", "movie", "r5", "2024-01-05 00:00:00");
    save("Due", "", "movie", "r6", "2024-01-04 00:00:00");
    save("Tre", "", "movie", "r7", "2024-01-03 00:00:00");
    // The five looked at are Dark, Matrix, Senza ref, Uno and Due. Senza ref drops out, which
    // leaves four buttons, and Tre is the sixth, so it is not reached.
    const auto summary = bot::start_recent_summary_now(9);
    EXPECT_TRUE(summary.text.empty());
    std::vector<std::pair<std::string, std::string>> got;
    // The rows are flattened, so the comparison covers order, labels and data but not how the
    // buttons are spread over rows.
    for (const auto& row : summary.rows)
        for (const auto& b : row)
            got.emplace_back(b.text, data_of(b));
    const std::vector<std::pair<std::string, std::string>> want{{"📺 S01E02 · Dark", "lib:c:r1"},
                                                                {"🎬 Matrix S01E02 remix", "lib:c:r2"},
                                                                {"🎬 Uno", "lib:c:r5"},
                                                                {"🎬 Due", "lib:c:r6"}};
    EXPECT_EQ(got, want) << "five films and episodes are looked at; the one without a ref has no button";
}

TEST_F(PersonalPages, FavouritesPageAtAnOffsetPastTheEndShowsTheLastPage)
{
    register_users();
    std::vector<std::int64_t> ids;
    // The ids are kept in the order of creation. The list shows the latest change first, so ids[0]
    // ends up last, alone on the second page.
    for (int n = 1; n <= 9; ++n)
        ids.push_back(favourite(world.anna, folder_ref("big0" + std::to_string(n))));
    world.start();
    world.send("anna", "/preferiti");
    const auto root = last_showing("anna", "I tuoi preferiti");
    EXPECT_TRUE(contains(root.text.text, "Totale: 9\nScegli una categoria.")) << root.text.text;
    // The data holds the category letter and the offset of the page to open.
    EXPECT_EQ(data_for(root, "📁 Altro · 9"), "fav:l:o:0") << world.transcript("anna");
    EXPECT_EQ(data_for(root, "📺 Serie TV · 0"), "fav:l:s:0");

    // With 9 entries and 8 to a page, the last page starts at offset 8. Offset 16 is past the end
    // and is brought back to 8.
    ASSERT_TRUE(press("anna", root.id, "fav:l:o:16"));
    // The wait is on the id of the category message, because the page replaces it in place.
    const auto last =
        message_when("anna", root.id, [](const auto& m) { return contains(m.text.text, "9-9 di 9"); });
    const auto buttons = buttons_of(last);
    ASSERT_GE(buttons.size(), 2U) << world.transcript("anna");
    EXPECT_EQ(buttons[0].first, "📁 Cartella 01") << "the oldest change is on the last page";
    // The remove button names the favourite, the category and the offset to return to. The 8 here
    // shows that the page uses the corrected offset, not the 16 that was asked for.
    EXPECT_EQ(buttons[1],
              (std::pair<std::string, std::string>{"🗑️", "fav:r:" + std::to_string(ids[0]) + ":o:8"}));
    // One page back from offset 8 is 8 - 8 = 0.
    EXPECT_EQ(data_for(last, "⬅️"), "fav:l:o:0");
    EXPECT_FALSE(has_label(last, "➡️"));
    EXPECT_EQ(data_for(last, "↩️ Categorie"), "fav:root");

    // Removing the last favourite of the last page shows the page before it.
    const auto removed = press("anna", root.id, data_for(last, "🗑️"));
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->text, "Rimuovo il preferito...");
    const auto previous =
        message_when("anna", root.id, [](const auto& m) { return contains(m.text.text, "1-8 di 8"); });
    EXPECT_FALSE(has_label(previous, "⬅️"));
    // The same removal again: the page again, without a notice.
    ASSERT_TRUE(press("anna", root.id, data_for(last, "🗑️")));
    // A message that must not come can't be waited for, so the bot finishes its work before the
    // counts are read.
    world.settle();
    EXPECT_EQ(count_showing("anna", "Non riesco"), 0U) << world.transcript("anna");
    EXPECT_EQ(count_showing("anna", "Preferito non trovato"), 0U);
}

TEST_F(PersonalPages, ContinuePageShownTwiceLeavesOnlyTheSecondPreviews)
{
    register_users();
    // The order of these two calls matters: 21, the film, is watched last and so comes first in
    // the previews.
    watched(world.anna, "12");
    watched(world.anna, "21");
    world.start();
    world.send("anna", "/continua");
    const auto header = last_showing("anna", "Continua a guardare");
    EXPECT_TRUE(contains(header.text.text, "Contenuti recenti: 1-2 di 2")) << header.text.text;
    // One header and two previews make three messages.
    const auto first = world.wait_bot_messages("anna", 3, kBound);
    ASSERT_EQ(first.size(), 3U) << world.transcript("anna");
    // Newest first; both send their file at once and open their card in continue mode. (The index alone
    // calls the film a file, so it resumes too.)
    EXPECT_TRUE(data_for(first[1], "▶️ Riprendi").starts_with("lib:c:")) << world.transcript("anna");
    EXPECT_TRUE(contains(first[1].text.text, "Matrix")) << world.transcript("anna");
    EXPECT_TRUE(data_for(first[2], "▶️ Riprendi").starts_with("lib:c:")) << world.transcript("anna");
    // The details button has its own prefix, cw:o:, which keeps it apart from the resume button
    // that sends the file.
    EXPECT_TRUE(data_for(first[2], "ℹ️ Dettagli e navigazione").starts_with("cw:o:"));

    // The first header stays, the two old previews go, and three messages arrive: 3 - 2 + 3 = 4.
    world.send("anna", "/continua");
    const auto again = world.wait_bot_until(
        "anna",
        [&](const auto& messages) {
            // Four messages alone prove nothing: the three old ones plus the new header also make
            // four. Only the absence of both old preview ids shows that the exchange is complete.
            return messages.size() == 4U &&
                   std::none_of(messages.begin(), messages.end(), [&](const auto& m) {
                       return m.id == first[1].id || m.id == first[2].id;
                   });
        },
        kBound);
    EXPECT_EQ(again.size(), 4U) << "two headers and the second pair of previews\n"
                                << world.transcript("anna");
}

TEST_F(PersonalPages, ContinuePreviewOfContentThatLeftTheLibrariesHasNoButtons)
{
    register_users();
    watched(world.anna, "21");
    // The history entry stays while the file leaves the index, so the page still has something to
    // list but nothing to open or send.
    index_sql("UPDATE files SET status = 'trashed' WHERE message_id = '21'");
    world.start();
    world.send("anna", "/continua");
    const auto preview = last_showing("anna", "Non è più presente in una libreria monitorata.");
    EXPECT_TRUE(buttons_of(preview).empty()) << world.transcript("anna");
}

TEST_F(PersonalPages, ProfileSwitchTurnsTheRecentRowOffInPlace)
{
    register_users();
    watched(world.anna, "12");
    world.start();
    // This first menu shows that the row is there by default once something has been watched, so
    // its later absence comes from the switch.
    const auto start = menu("anna");
    EXPECT_TRUE(has_label(start, "▶️ Continua a guardare")) << world.transcript("anna");
    // The button label joins subtitle and title, and the data is the same direct send that the
    // previews use.
    const auto recent = data_for(start, "📺 S01E02 · Dark");
    EXPECT_TRUE(recent.starts_with("lib:c:")) << "the episode's button sends it at once\n"
                                              << world.transcript("anna");

    world.send("anna", "/profilo");
    const auto profile = last_showing("anna", "Il tuo profilo");
    EXPECT_TRUE(contains(profile.text.text, "🛡️ Ruolo: Utente classico")) << profile.text.text;
    EXPECT_TRUE(contains(profile.text.text, "📥 Limite giornaliero: non attivo")) << profile.text.text;
    const auto answered = press("anna", profile.id, "profile:recent:0");
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->text, "Aggiorno il profilo...");
    // Waiting on the same message id shows that the profile is edited, not sent again.
    const auto off = message_when(
        "anna", profile.id, [](const auto& m) { return contains(m.text.text, "in /start: disattivato"); });
    EXPECT_EQ(data_for(off, "🔔 Mostra recenti in /start"), "profile:recent:1");

    // A new menu is requested because the setting is applied when the menu is built. The watch
    // history itself is untouched.
    const auto later = menu("anna");
    EXPECT_FALSE(has_label(later, "▶️ Continua a guardare")) << world.transcript("anna");
}

TEST_F(PersonalPages, PagesAskUnregisteredUsersToRegister)
{
    // No user is registered in this test, so dario is unknown to every page.
    world.start();
    world.send("dario", "/preferiti");
    last_showing("dario", "Devi essere registrato per usare i preferiti. Usa /login");
    world.send("dario", "/continua");
    last_showing("dario", "Devi essere registrato per usare Continua a guardare. Usa /login");
    const auto start = menu("dario");
    EXPECT_FALSE(has_label(start, "▶️ Continua a guardare"));
    EXPECT_TRUE(has_label(start, "🔐 Registrati"));
    // The switch's data is sent from the start menu instead of a profile page, which shows that
    // registration is tested at the press and not only when the page is built.
    const auto refused = press("dario", start.id, "profile:recent:0");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text, "");
    last_showing("dario", "Registrati con /login per usare questa funzione.");
}

class StatCommand : public LibraryWorld
{
};

TEST_F(StatCommand, SummariesLibrariesAndTopTitles)
{
    register_users();
    // The last argument is the number of downloads: 1 + 1 + 2 = 4, spread over two files and two
    // users. The stream event is counted on its own line.
    ASSERT_TRUE(storage::bot::record_file_download(world.anna, "anna", "21", "-1001", 1).ok());
    ASSERT_TRUE(storage::bot::record_file_download(world.carla, "carla", "21", "-1001", 1).ok());
    ASSERT_TRUE(storage::bot::record_file_download(world.carla, "carla", "11", "-1001", 2).ok());
    ASSERT_TRUE(storage::bot::record_stream_event(world.anna, "anna").ok());
    // Reading and formatting are separate steps, so the next test can format values that never
    // were in a database.
    const auto reads = bot::read_stats_now();
    const auto text = bot::build_stat_message(reads, "");
    EXPECT_TRUE(text.starts_with(
        "📊 **Statistiche**\n\n📥 Download: 4 · 2 file · 2 utenti\n▶️ Stream: 1 · 1 utenti\n"
        "🕒 Ultimo download: "))
        << text;
    EXPECT_FALSE(contains(text, "Ultimo download: -")) << text;
    EXPECT_TRUE(contains(text, "📂 **Librerie**\n")) << text;
    // A library with nothing in the index is still listed, with zeros.
    EXPECT_TRUE(contains(text, "📂 **Librerie**\n• Big: 0 file, 0 cartelle, 0 B\n• Film: ")) << text;
    EXPECT_TRUE(contains(text, "🏆 **Più scaricati**\n1. ")) << text;
    // Both spellings are accepted, with or without the Markdown escape. File 11 also has two
    // downloads, so the test does not ask which title comes first.
    EXPECT_TRUE(contains(text, "Matrix \\(1999\\) · 2") || contains(text, "Matrix (1999) · 2")) << text;

    world.start();
    world.send("anna", "/stat");
    const auto shown = last_showing("anna", "Statistiche");
    // In the chat the Markdown has been turned into formatting, so the parentheses appear without
    // backslashes.
    EXPECT_TRUE(contains(shown.text.text, "Matrix (1999)")) << shown.text.text;
    EXPECT_TRUE(contains(shown.text.text, "📥 Download: 4 · 2 file · 2 utenti")) << shown.text.text;
}

TEST_F(StatCommand, ALongTextIsCutFromTheEndWithinTheLimitWithItsSignature)
{
    bot::StatReads reads;
    reads.downloads = {{"users", 1}, {"files", 1}, {"downloads", 1}, {"last_at", ""}};
    // 400 lines of around 40 characters come to about 16000, far more than one message can hold.
    for (int n = 0; n < 400; ++n)
        reads.folders.push_back({{"name", "Libreria_" + std::to_string(n)},
                                 {"file_count", n},
                                 {"folder_count", 1},
                                 {"total_bytes", 2048}});
    // The downloads fall from 30 to 1, so the list is already in ranking order.
    for (int n = 0; n < 30; ++n)
        reads.titles.push_back({{"media_name", "Titolo " + std::to_string(n)}, {"downloads", 30 - n}});
    const std::string signature = "🤖 Bot: @qv_main_bot\n🔗 https://t.me/qv_main_bot";
    const auto text = bot::build_stat_message(reads, signature);
    // The size is measured as it will be sent: after the conversion to HTML, in code points and
    // not bytes, with two characters between the text and its signature.
    const auto size =
        qv::text::code_point_count(bot::markdown_to_html(text)) + 2 + qv::text::code_point_count(signature);
    // 4096 is Telegram's limit for the text of one message.
    EXPECT_LE(size, 4096U);
    // This lower bound catches a cut that throws away too much. The allowed gap of 96 characters
    // is still wider than one library line.
    EXPECT_GT(size, 4000U) << "only what does not fit is dropped";
    EXPECT_TRUE(contains(text, "🕒 Ultimo download: -")) << text.substr(0, 300);
    EXPECT_TRUE(contains(text, "• Libreria\\_0: 0 file, 1 cartelle, 2.0 KB")) << text.substr(0, 400);
    // The ranking comes after the libraries, so it is lost before any library line is.
    EXPECT_FALSE(contains(text, "Più scaricati")) << "the end goes first";
    EXPECT_FALSE(text.ends_with("\n"));
    // Short enough: nothing is dropped.
    reads.folders.resize(2);
    // The last title has n = 29, so it stands at place 30 with 30 - 29 = 1 download. Finding it
    // shows that the text is complete to its end.
    EXPECT_TRUE(contains(bot::build_stat_message(reads, signature), "30. Titolo 29 · 1"));
}

} // namespace
