// The TV-app administration page's pure rules: the automatic check's decision, the state colours, the
// action icons and labels, the channel selectors, the invite dialog's channels and the outcome texts.

#include <gtest/gtest.h>

#include "pages/server/tv_admin/models/tv_admin_models.h"

namespace {

namespace ta = qv::pages::server::tv_admin;

// A fixed present, so the ages in the table are exact differences and no real clock is read.
constexpr std::int64_t kNow = 1'800'000'000;

TEST(TvAdminPageModels, TheAutomaticCheckScansOnlyWhenDueIdleConfiguredAndConnected)
{
    struct Case
    {
        const char* name;
        ta::AutoTickInput input;
        ta::AutoTick expected;
    };

    // Builds an input that leads to a scan and then applies the one change a row is about, so a
    // different outcome comes from that change alone.
    const auto with = [](auto change) {
        ta::AutoTickInput input;
        input.now = kNow;
        input.backup_channel = "1234567890";
        input.has_client = true;
        change(input);
        return input;
    };
    // With the 6 hour interval the limit is 21600 seconds: a check 3600 seconds old is too early,
    // one 21601 seconds old is due. The end of the retry pause is exclusive: retry_after at kNow +
    // 1 still backs off, at kNow it scans.
    const Case cases[] = {
        {"interval 6, never checked", with([](auto&) {}), ta::AutoTick::scan},
        {"checked an hour ago",
         with([](auto& i) { i.last_check = std::to_string(kNow - 3600); }),
         ta::AutoTick::too_early},
        {"checked 6 hours and a second ago, as a decimal",
         with([](auto& i) { i.last_check = std::to_string(kNow - 6 * 3600 - 1) + ".75"; }),
         ta::AutoTick::scan},
        {"a non-numeric last check is 0", with([](auto& i) { i.last_check = "ieri"; }), ta::AutoTick::scan},
        {"a non-numeric interval with a recent check falls back to 6 h and 0",
         with([](auto& i) {
             // An unreadable interval resets both values, the interval to 6 hours and the last
             // check to 0. If only the interval fell back, a check 60 seconds old would give
             // too_early and not scan.
             i.interval_hours = "spesso";
             i.last_check = std::to_string(kNow - 60);
         }),
         ta::AutoTick::scan},
        {"interval 0 counts as 1 hour",
         with([](auto& i) {
             // The check is 1800 seconds old. Taken literally, an interval of 0 would make it due;
             // raised to 1 hour, 1800 is below 3600 and it is too early.
             i.interval_hours = "0";
             i.last_check = std::to_string(kNow - 1800);
         }),
         ta::AutoTick::too_early},
        {"a worker runs", with([](auto& i) { i.worker_running = true; }), ta::AutoTick::busy},
        {"no backup channel",
         with([](auto& i) { i.backup_channel = "  "; }),
         ta::AutoTick::no_backup_channel},
        {"no client", with([](auto& i) { i.has_client = false; }), ta::AutoTick::no_client},
        {"a failure waits 10 minutes",
         with([](auto& i) { i.retry_after = kNow + 1; }),
         ta::AutoTick::backing_off},
        {"the 10 minutes have passed", with([](auto& i) { i.retry_after = kNow; }), ta::AutoTick::scan},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ta::auto_tick(c.input), c.expected) << c.name;
    // The rows above set retry_after directly and would not notice a change to this constant, so
    // it is pinned on its own.
    EXPECT_EQ(ta::kAutoCheckRetrySeconds, 600);
}

TEST(TvAdminPageModels, StateTokensColourTheKnownStatesAndLeaveTheOthers)
{
    // The list below samples only some of the states; the size makes an addition or a removal in
    // the table show up here.
    EXPECT_EQ(ta::STATE_TOKENS().size(), 16U);
    const std::pair<const char*, ta::StateTokens> coloured[] = {
        {"creato", {"info_bg", "info_text"}},
        {"inviato", {"success_bg", "success_text"}},
        {"pendente", {"warning_bg", "warning_text"}},
        {"revocato", {"danger_bg", "danger_text"}},
        {"cancellato", {"disabled_bg", "disabled_text"}},
        {"missing_on_channel", {"danger_bg", "danger_text"}},
        {"nel DB ma non nel canale", {"warning_bg", "warning_text"}},
        {"da verificare", {"info_bg", "info_text"}},
    };
    for (const auto& [state, tokens] : coloured) {
        // Must be fatal: the next line dereferences the result, which is empty for an unknown
        // state.
        ASSERT_TRUE(ta::state_tokens(state)) << state;
        EXPECT_EQ(*ta::state_tokens(state), tokens) << state;
    }
    // The lookup is exact and case-sensitive: "inviato" has a colour, "Inviato" has none. These
    // states get no tokens at all, not a neutral pair.
    for (const char* plain : {"active", "deleted", "revoked", "", "Inviato"})
        EXPECT_FALSE(ta::state_tokens(plain)) << plain;

    // The text is a comma-separated list of channel:state pairs. Invited and joined channels give
    // the success colours, a channel that is only allowed gives the warning ones, and an empty
    // list leaves the row uncoloured.
    EXPECT_EQ(ta::user_row_tokens("-1001:invited,-1002:joined"),
              (ta::StateTokens{"success_bg", "success_text"}));
    EXPECT_EQ(ta::user_row_tokens("-1001:allowed"), (ta::StateTokens{"warning_bg", "warning_text"}));
    EXPECT_FALSE(ta::user_row_tokens(""));
}

TEST(TvAdminPageModels, TheIconFollowsTheTitleFirstMatchWinning)
{
    struct Case
    {
        const char* title;
        const char* variant;
        const char* icon;
    };

    // Several titles contain words of more than one rule, so these rows fix the order of the
    // rules. "Sincronizza utenti canale" speaks of users but gets sync, and "Revoca invito" gets
    // blacklist while "Revoca accesso" gets users. The variant alone does not decide: danger
    // appears with backup, delete and blacklist.
    const Case cases[] = {
        {"Pulisci backup in eccesso", "danger", "backup"},
        {"Controlla backup ora", "warning", "backup"},
        {"Aggiorna/Sincronizza stato reale", "success", "sync"},
        {"Sincronizza utenti canale", "info", "sync"},
        {"Rileva canali libreria", "info", "refresh"},
        {"Aggiorna nomi canali", "info", "refresh"},
        {"Salva impostazioni", "success", "settings"},
        {"Rimuovi dal canale", "danger", "delete"},
        {"Banna/Sblocca", "danger", "blacklist"},
        {"Revoca invito", "danger", "blacklist"},
        {"Reinvia invito", "info", "telegram"},
        {"Invita utente con canali", "success", "telegram"},
        {"Associa utente a canale", "success", "users"},
        {"Revoca accesso", "warning", "users"},
        {"Qualcos'altro", "info", "info"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ta::action_icon_key(c.title, c.variant), c.icon) << c.title;
}

TEST(TvAdminPageModels, ShortLabelsComeFromTheTableAndUnknownTitlesStayWhole)
{
    // "Revoca accesso" shrinks to "Revoca" while "Revoca invito" stays whole, which keeps the two
    // buttons apart. "Titolo nuovo" stands for a title without a short form, which comes back
    // unchanged.
    const std::pair<const char*, const char*> labels[] = {
        {"Salva impostazioni", "Salva"},
        {"Aggiorna/Sincronizza stato reale", "Stato reale"},
        {"Sincronizza utenti canale", "Utenti canale"},
        {"Revoca invito", "Revoca invito"},
        {"Revoca accesso", "Revoca"},
        {"Banna/Sblocca", "Ban"},
        {"Titolo nuovo", "Titolo nuovo"},
    };
    for (const auto& [title, label] : labels)
        EXPECT_EQ(ta::short_action_label(title), label) << title;
}

TEST(TvAdminPageModels, AChannelSelectorKeepsAStoredIdNoLongerListed)
{
    // Holds the two kinds of entry the selector must drop: one with an empty id, and a second
    // 1001, where the first name wins.
    const std::vector<ta::LibraryChannel> channels{
        {"1001", "Film"}, {"", "senza id"}, {"1002", "Serie"}, {"1001", "Film di nuovo"}};
    // Of the four channels two remain, and the placeholder with an empty id goes in front, so 1002
    // sits at index 2.
    const auto listed = ta::load_channel_combo(channels, "1002");
    EXPECT_EQ(
        listed.entries,
        (std::vector<ta::ComboEntry>{{"Seleziona un canale", ""}, {"Film", "1001"}, {"Serie", "1002"}}));
    EXPECT_EQ(listed.selected, 2);

    // The stored id matches no channel, so it is inserted right after the placeholder with the id
    // as its own label and selected. Without that entry the selector would have nothing to show
    // for the stored value.
    const auto gone = ta::load_channel_combo(channels, "-1009999");
    ASSERT_EQ(gone.entries.size(), 4U);
    EXPECT_EQ(gone.entries[1], (ta::ComboEntry{"-1009999", "-1009999"}));
    EXPECT_EQ(gone.selected, 1);

    // Nothing stored means the placeholder at index 0 is selected and no extra entry is added.
    const auto none = ta::load_channel_combo(channels, "");
    EXPECT_EQ(none.entries.size(), 3U);
    EXPECT_EQ(none.selected, 0);
}

TEST(TvAdminPageModels, TheInviteChannelsListMasterThenBackupThenTheLibraries)
{
    // 1001 is both the master and a library. It gets a row in each role, so there are four rows:
    // master, backup, Film and Serie. The entry with an empty id is skipped.
    const std::vector<ta::LibraryChannel> channels{{"1001", "Film"}, {"", "x"}, {"1002", "Serie"}};
    const auto both = ta::available_invite_channels("1001", "1003", channels);
    ASSERT_EQ(both.size(), 4U);
    EXPECT_EQ(both[0].label, "Master DB app - 1001");
    EXPECT_EQ(both[1].label, "Backup utenti - 1003");
    EXPECT_EQ(both[2].label, "Libreria - Film");
    EXPECT_EQ(both[3].channel_id, "1002");
    for (const auto& c : both)
        EXPECT_TRUE(c.checked);
    // The same channel as master and backup is offered once.
    const auto same = ta::available_invite_channels("1003", "1003", {});
    ASSERT_EQ(same.size(), 1U);
    // An empty master or backup id makes no row, so with no libraries either the list is empty.
    EXPECT_TRUE(ta::available_invite_channels("", "", {}).empty());
}

TEST(TvAdminPageModels, OutcomeTextsCountWhatWasDoneAndWhatWasNot)
{
    // The arguments are the backups deleted and those still to delete. The note in brackets
    // belongs to the text in both cases, also when nothing is left to delete.
    EXPECT_EQ(ta::cleanup_text(0, 2), "Pulizia: 0 backup eliminati, 2 da eliminare (client non disponibile)");
    EXPECT_EQ(ta::cleanup_text(3, 0), "Pulizia: 3 backup eliminati, 0 da eliminare (client non disponibile)");
    EXPECT_EQ(ta::invite_text("anna", 0, 2, 2),
              "Invito gestito per @anna: 0/2 link inviati (2 link creati).");
    // Here the total (3) and the links created (2) differ, which shows which argument fills which
    // place: 2 sent of 3, then 2 created.
    EXPECT_EQ(ta::invite_text("anna", 2, 3, 2),
              "Invito gestito per @anna: 2/3 link inviati (2 link creati).");
}

} // namespace
