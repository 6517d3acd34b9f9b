/*
 * Drives the window's download entry points against a simulated account, with dialogs, player,
 * link and folder opening and progress replaced by scripted or recording doubles. The fixture owns
 * the doubles, the Download page and two SQLite files; entry_points() wires them into a fresh
 * object whose callbacks write back into the fixture. A typical test seeds a database or posts a
 * document, sets the scripted answer, calls one entry point and then checks the recorders, the
 * page's jobs and the files on disk. Other tests call the helper functions for names, player
 * commands and cache folders directly.
 */
#include <SQLiteCpp/SQLiteCpp.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QSpinBox>
#include <QUrl>

#include "download_sim.h"
#include "pages/downloads/download_entry_points.h"
#include "storage/cache_dirs.h"
#include "storage/data_root.h"
#include "storage/settings/settings_store.h"
#include "support/log_capture.h"
#include "transfers/download/download_plan.h"
#include "transfers/player/external_player.h"
#include "ui/prompter.h"

namespace qv::pages::downloads {
namespace {

namespace tr = qv::transfers;

/// Answers every question as scripted and records what was shown.
class ScriptedPrompter final : public ui::Prompter
{
public:
    // Each entry is "title: text" in the order shown, so one string comparison covers a whole box.
    std::vector<QString> boxes;
    // Empty means the number dialog was cancelled, which callers must tell apart from an answer of
    // 0.
    std::optional<int> int_answer;
    // Stays -1 until a number is asked for, then holds the upper limit of the latest question; the
    // bot test reads it as the count of bots on offer.
    int int_max = -1;
    std::optional<QString> save_answer;

    void show_box(ui::BoxKind, QWidget*, const QString& title, const QString& text) override
    {
        boxes.push_back(title + ": " + text);
    }
    // Questions that no test scripts get the declining answer, here false and elsewhere an empty
    // optional, so an unexpected dialog cannot block the run.
    bool ask_yes_no(QWidget*, const QString&, const QString&, bool) override { return false; }
    std::optional<QString> ask_text(QWidget*, const QString&, const QString&) override { return std::nullopt; }
    std::optional<QString> ask_text_from(QWidget*, const QString&, const QString&, const QString&) override
    {
        return std::nullopt;
    }
    // The scripted answer is returned without a check against the limits, so a test has to pick a
    // number that fits.
    std::optional<int> ask_int(QWidget*, const QString&, const QString&, int, int, int max) override
    {
        int_max = max;
        return int_answer;
    }
    std::optional<QColor> ask_color(QWidget*, const QString&, const QColor&) override { return std::nullopt; }
    std::optional<QString> ask_secret(QWidget*, const QString&, const QString&) override { return std::nullopt; }
    bool ask_ok_cancel(ui::BoxKind, QWidget*, const QString&, const QString&, const QString&, const QString&) override
    {
        return false;
    }

    std::vector<QString> proposed;

    // The offered path is recorded before the answer is given, so it can be checked even when the
    // dialog counts as cancelled.
    std::optional<QString>
    ask_save_file(QWidget*, const QString&, const QString& offered, const QString&) override
    {
        proposed.push_back(offered);
        return save_answer;
    }
    std::optional<QString> ask_open_file(QWidget*, const QString&, const QString&, const QString&) override
    {
        return std::nullopt;
    }
    std::optional<int> ask_choice(ui::BoxKind,
                                  QWidget*,
                                  const QString&,
                                  const QString&,
                                  const QString&,
                                  const std::vector<ui::ChoiceButton>&,
                                  int,
                                  int) override
    {
        return std::nullopt;
    }
    std::optional<QString> ask_directory(QWidget*, const QString&) override { return std::nullopt; }
};

// Window with a single page. It borrows the tab, which the fixture declares before the window, so
// the window is destroyed first.
class TabWindow final : public ui::PageAccess
{
public:
    explicit TabWindow(DownloadTab* tab)
        : m_tab(tab)
    {}
    // Any name but "download_tab" yields null, as if that page could not be loaded.
    QWidget* ensure_page_loaded(const std::string& attr) override { return attr == "download_tab" ? m_tab : nullptr; }
    void show_page(const std::string& attr) override { shown.push_back(attr); }
    std::vector<std::string> shown;

private:
    DownloadTab* m_tab;
};

/// Cancelled once its value reaches `cancel_at`.
class CountingProgress final : public ProgressUi
{
public:
    // Zero, the default of entry_points(), turns cancelling off altogether.
    explicit CountingProgress(int cancel_at)
        : m_cancel_at(cancel_at)
    {}
    void set_value(int value) override { m_value = value; }
    // With cancel_at 10, values 0 to 9 go on and 10 is the first that reports a cancel.
    [[nodiscard]] bool was_canceled() const override { return m_cancel_at > 0 && m_value >= m_cancel_at; }
    void finish() override {}

private:
    int m_cancel_at;
    int m_value = 0;
};

// Lookup independent of the programs installed on the machine. It returns the bare name instead of
// a full path, so expected command lines can start with "mpv".
std::optional<std::string> known_program(const std::string& program)
{
    if (program == "mpv" || program == "vlc" || program == "ffplay")
        return program;
    return std::nullopt;
}

/// The entry points over the simulator: the Download page without automatic start, a bare index and a
/// bot_access.db of the test's own.
class DownloadEntryPoints : public DownloadSim
{
protected:
    // Both databases get their tables here because sql() opens existing files only. The two
    // connections close when the constructor ends, before a test or an entry point opens the
    // files.
    DownloadEntryPoints()
    {
        tab = page(false);
        window = std::make_unique<TabWindow>(tab.get());
        index = root / "index.db";
        SQLite::Database db(index.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE folders (id TEXT, name TEXT, parent_folders TEXT, status TEXT);"
                "CREATE TABLE files (message_id TEXT, channel_id TEXT, file_name TEXT, parent_id TEXT, status TEXT,"
                " peso REAL, date TEXT, ext TEXT, caption TEXT)");
        bots = root / "bot_access.db";
        SQLite::Database access(bots.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        access.exec("CREATE TABLE bot_channel_access (channel_id TEXT NOT NULL, bot_sig TEXT NOT NULL,"
                    " active INTEGER NOT NULL DEFAULT 0, can_read INTEGER NOT NULL DEFAULT 0)");
    }

    // The callbacks capture the fixture by pointer and read its fields when called, so a test may
    // change no_handler or the prompter's answers after this returns. The result must not outlive
    // the fixture.
    std::unique_ptr<WindowDownloadEntryPoints> entry_points(int cancel_at = 0)
    {
        EntryPointServices services;
        services.prompter = &prompter;
        services.window = [this] { return window.get(); };
        // Builds the account from the fixture's client and loop at each call instead of keeping
        // the pair from construction time.
        services.current_account = [this] { return std::optional<ui::CurrentAccount>({client, loop}); };
        // Message 7 of channel -1001 gives a link ending in "/7?chid=-1001"; tests compare against
        // this exact form, and no server has to listen.
        services.stream_link = [](const std::string& message, const std::string& chid) -> Result<std::string> {
            return "http://127.0.0.1:8080/" + message + "?chid=" + chid;
        };
        services.index_db = index;
        services.bot_access_db = bots;
        services.find_player = [] { return std::optional<std::vector<std::string>>({"mpv"}); };
        // Stores the finished argument list with the start offset already merged in, then reports
        // success without launching a process.
        services.start_player = [this](const std::vector<std::string>& command, const std::string& link, double start) {
            started.push_back(tr::player_argv(command, link, start));
            return true;
        };
        // Records the link before answering, so a refused open still shows that the desktop was
        // asked.
        services.open_url = [this](const QUrl& url) {
            opened.push_back(url.toString().toStdString());
            return !no_handler;
        };
        services.open_folder = [this](const QString& folder) {
            folders.push_back(folder.toStdString());
            return true;
        };
        // The folder choice always lands in out, which is where the batch test looks for its
        // files.
        services.ask_directory = [this](QWidget*, const QString&) {
            return std::optional<QString>(QString::fromStdString(out.string()));
        };
        services.progress = [cancel_at](QWidget*, const QString&, int) {
            return std::unique_ptr<ProgressUi>(std::make_unique<CountingProgress>(cancel_at));
        };
        return std::make_unique<WindowDownloadEntryPoints>(std::move(services));
    }

    // The open mode has no create flag, so a mistyped path throws instead of producing an empty
    // database. The connection closes on return and leaves no lock behind.
    void sql(const fs::path& file, const std::string& statement)
    {
        SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
        db.exec(statement);
    }

    ScriptedPrompter prompter;
    std::unique_ptr<DownloadTab> tab;
    std::unique_ptr<TabWindow> window;
    fs::path index;
    fs::path bots;
    std::vector<std::vector<std::string>> started;
    std::vector<std::string> opened;
    bool no_handler = false; // the desktop opens nothing
    std::vector<std::string> folders;
};

// Covers how a player command is found, split and completed, all with injected lookups and
// environments, so the machine's own setup has no influence.
TEST_F(DownloadEntryPoints, PlayerCommandsAndStartOffsets)
{
    const tr::EnvMap configured{{"QUIVERLY_PLAYER", "mpv --fs"}};
    const auto mpv = tr::find_video_player_command(configured, known_program);
    ASSERT_TRUE(mpv.has_value());
    // The offset 95.5 is written with three decimals and the link comes last. With its own
    // argument --fs configured, mpv does not get the --force-window=yes that the bare command
    // receives below.
    EXPECT_EQ(tr::player_argv(*mpv, "http://127.0.0.1:8080/7?chid=-1001", 95.5),
              (std::vector<std::string>{"mpv", "--fs", "--start=95.500", "http://127.0.0.1:8080/7?chid=-1001"}));

    // A configured path that does not exist: the default candidates in order.
    const tr::EnvMap missing{{"QUIVERLY_PLAYER", "/nonexistent/player --x"}};
    // Only vlc is known to this lookup, so the search has to pass the missing configured path and
    // any other candidate. The configured --x is not carried over to the fallback.
    const auto fallback = tr::find_video_player_command(missing, [](const std::string& p) {
        return p == "vlc" ? std::optional<std::string>(p) : std::nullopt;
    });
    ASSERT_TRUE(fallback.has_value());
    EXPECT_EQ(tr::player_argv(*fallback, "L", 3),
              (std::vector<std::string>{"vlc", "--started-from-file", "--no-playlist-enqueue", "--start-time=3.000", "L"}));
    // A start of 0 adds no offset option at all.
    EXPECT_EQ(tr::player_argv({"mpv"}, "L", 0), (std::vector<std::string>{"mpv", "--force-window=yes", "L"}));
    EXPECT_EQ(tr::player_argv({"ffplay"}, "L", 1.25), (std::vector<std::string>{"ffplay", "-autoexit", "-ss", "1.250", "L"}));
    // Text that cannot be split stays whole as one argument, quote included.
    EXPECT_EQ(tr::split_command("mpv 'a b"), (std::vector<std::string>{"mpv 'a b"})) << "an unbalanced quote";
    // Quotes may open in the middle of a word and are removed, and a backslash keeps the following
    // space inside the argument: seven characters of title and "x y" each stay in one piece.
    EXPECT_EQ(tr::split_command(R"(mpv --title="my film" x\ y)"),
              (std::vector<std::string>{"mpv", "--title=my film", "x y"}));

    // An outside player must not load the libraries bundled with the application. The saved _ORIG
    // value therefore replaces LD_LIBRARY_PATH, the helper variables and the Qt platform are
    // dropped, and unrelated ones such as HOME pass through.
    const auto env = tr::external_player_env({{"LD_LIBRARY_PATH", "/app/lib"},
                                              {"LD_LIBRARY_PATH_ORIG", "/usr/lib"},
                                              {"APPIMAGE", "/x.AppImage"},
                                              {"QT_QPA_PLATFORM", "offscreen"},
                                              {"HOME", "/home/u"}});
    EXPECT_EQ(env, (tr::EnvMap{{"LD_LIBRARY_PATH", "/usr/lib"}, {"HOME", "/home/u"}}));
}

TEST_F(DownloadEntryPoints, LocalNamesAndFreeNames)
{
    // Backslashes count as separators too, although Linux allows them in names, so only the last
    // component survives. A name of ".." leaves nothing usable and becomes "download".
    EXPECT_EQ(tr::safe_local_filename("..\\evil.txt"), "evil.txt");
    EXPECT_EQ(tr::safe_local_filename(".."), "download");
    EXPECT_EQ(tr::safe_local_filename("a/b/../c.mkv"), "c.mkv");
    EXPECT_EQ(tr::safe_folder_name(""), "CartellaSconosciuta");

    std::ofstream(root / "film.mkv") << "mine";
    std::ofstream(root / "film (2).mkv") << "mine too";
    // Numbering starts at 2: film.mkv and film (2).mkv are both on disk, so 3 is the first free
    // number.
    EXPECT_EQ(tr::first_free_destination(root / "film.mkv", {}), root / "film (3).mkv");
    // The second argument holds names already promised to other files. new.mkv is not on disk, yet
    // it counts as taken.
    EXPECT_EQ(tr::first_free_destination(root / "new.mkv", {root / "new.mkv"}), root / "new (2).mkv");
    EXPECT_EQ(tr::first_free_destination(root / "free.mkv", {}), root / "free.mkv");
}

TEST_F(DownloadEntryPoints, AnImageCacheInsideAnAppImageMountMovesToTheDataRoot)
{
    // Nothing is mounted here; the path merely has a component in the form AppImage uses for its
    // mount points.
    const auto mounted = root / ".mount_qvtest" / "cache";
    must(storage::settings::save_config({{"IMAGE_CACHE_ENABLED", true}, {"IMAGE_CACHE_PATH", mounted.string()}}));
    // The capture has to exist before the call below, which writes the warning.
    qv::test::LogCapture log("download_manager");
    const auto dir = storage::get_cache_dir();
    ASSERT_TRUE(dir.ok()) << dir.error().message;
    EXPECT_EQ(*dir, storage::data_root() / "cache");
    EXPECT_TRUE(log.contains("Directory non scrivibile " + mounted.string() + ", uso " + (storage::data_root() / "cache").string()));
    // Switches the cache off again so that the path set above is not used by later code reading
    // the same settings.
    must(storage::settings::save_config({{"IMAGE_CACHE_ENABLED", false}}));
}

TEST_F(DownloadEntryPoints, ProgramsAreKnownByNameStartOrExecuteBit)
{
    struct Case
    {
        const char* name;
        const char* bytes;
        bool executable;
    };
    // None of these files gets an execute bit, so each true comes from the name or the first
    // bytes: run.sh has no "#!" line, while script and binary have no telling extension. The ELF
    // literal is split because a hex escape takes every hex digit that follows and would swallow
    // the E.
    const Case cases[] = {
        {"notes.txt", "plain", false},
        {"run.sh", "echo", true},
        {"Launcher.desktop", "[Desktop Entry]", true},
        {"tool.AppImage", "x", true},
        {"script", "#!/bin/sh\n", true},
        {"binary", "\x7f" "ELF....", true},
    };
    for (const auto& c : cases) {
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before the check reads them.
        std::ofstream(root / c.name, std::ios::binary) << c.bytes;
        EXPECT_EQ(is_executable_or_script(root / c.name), c.executable) << c.name;
    }
    // Same name and same contents as the first case; the owner's execute bit alone turns the
    // answer.
    fs::permissions(root / "notes.txt", fs::perms::owner_exec, fs::perm_options::add);
    EXPECT_TRUE(is_executable_or_script(root / "notes.txt"));
}

TEST_F(DownloadEntryPoints, SongsOpenByLinkWithTheirStartAndVideosInThePlayer)
{
    auto points = entry_points();
    // The offset travels in the link's fragment, cut to whole seconds: 42.7 becomes "#t=42".
    points->open_file({"7", "-1001", "canzone.mp3"}, 42.7);
    EXPECT_TRUE(started.empty()) << "a song never starts a video player";
    EXPECT_EQ(opened, (std::vector<std::string>{"http://127.0.0.1:8080/7?chid=-1001#t=42"}));
    points->open_file({"8", "-1001", "film.mkv"}, 95.5);
    ASSERT_EQ(started.size(), 1u);
    // A video's link carries no fragment, since the offset is passed as a player option ahead of
    // it.
    EXPECT_EQ(started[0].back(), "http://127.0.0.1:8080/8?chid=-1001");
    EXPECT_TRUE(prompter.boxes.empty());
}

TEST_F(DownloadEntryPoints, AScriptIsDownloadedButOnlyItsFolderIsOpened)
{
    // The document is really posted to the simulated channel, so opening it goes through a full
    // download.
    const auto id = std::to_string(sim->post_document(channel, kPhone, "#!/bin/sh\necho hi\n", "tool.sh").id);
    auto points = entry_points();
    points->open_file({id, channel, "tool.sh"});
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_TRUE(opened.empty()) << "the file handler never got the script";
    const auto cached = fs::path(folders[0]) / "tool.sh";
    EXPECT_EQ(read_all(cached), "#!/bin/sh\necho hi\n");
    // Masking with the owner's bit and comparing with none proves that the saved script cannot be
    // run directly.
    EXPECT_EQ(fs::status(cached).permissions() & fs::perms::owner_exec, fs::perms::none);
    ASSERT_EQ(prompter.boxes.size(), 1u);
    EXPECT_TRUE(prompter.boxes[0].startsWith(QStringLiteral("File non avviato: "))) << prompter.boxes[0].toStdString();
}

TEST_F(DownloadEntryPoints, TheSaveDialogProposesTheNameInTheUsersDownloadFolderNotTheDataRoot)
{
    // The process works from the data root: a bare name would be saved there, beside (or over) our own files.
    const auto home = root / "home";
    fs::create_directories(home);
    // XDG user folders are configured below XDG_CONFIG_HOME and default to places below HOME. Both
    // point into the test's root, so the real user's settings cannot decide the result.
    const qv::test::ScopedEnv home_env("HOME", home.c_str());
    const qv::test::ScopedEnv xdg_env("XDG_CONFIG_HOME", (home / ".config").c_str());
    // The working directory belongs to the whole process, so the old one is kept and put back
    // after the loop.
    const auto cwd = fs::current_path();
    fs::current_path(root.path());

    struct Case
    {
        const char* label;
        bool downloads_exists;
        fs::path folder;
    };

    // The order matters: the second case creates Downloads, and the folder stays, so the case
    // without it has to run first.
    const Case cases[] = {{"no Downloads folder: home", false, home},
                          {"Downloads", true, home / "Downloads"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.downloads_exists)
            fs::create_directories(home / "Downloads");
        prompter.proposed.clear();
        auto points = entry_points();
        // save_answer is empty, so the dialog counts as cancelled and the call returns false after
        // making its proposal.
        EXPECT_FALSE(points->download_file_to_destination({"7", channel, "database.db"}));
        ASSERT_EQ(prompter.proposed.size(), 1u);
        EXPECT_EQ(fs::path(prompter.proposed[0].toStdString()), c.folder / "database.db");
    }
    fs::current_path(cwd);
}

TEST_F(DownloadEntryPoints, AnOpenedFileIsCachedForItsOwnerOnly)
{
    const auto id = std::to_string(sim->post_document(channel, kPhone, "private notes\n", "notes.txt").id);
    auto points = entry_points();
    // Under mask 022 plain creation would give 0644 for a file and 0755 for a folder, so the 0600
    // and 0700 expected below can only come from explicit permissions. The mask is process-wide
    // and is restored right after the call.
    const auto old_mask = ::umask(022);
    points->open_file({id, channel, "notes.txt"});
    ::umask(old_mask);
    ASSERT_EQ(opened.size(), 1u);
    // The recorded entry is a file URL and has to be turned back into a path before the file can
    // be read.
    const auto cached = fs::path(QUrl(QString::fromStdString(opened[0])).toLocalFile().toStdString());
    EXPECT_EQ(read_all(cached), "private notes\n");
    EXPECT_EQ(static_cast<int>(fs::status(cached).permissions() & fs::perms::mask), 0600);
    EXPECT_EQ(static_cast<int>(fs::status(cached.parent_path()).permissions() & fs::perms::mask), 0700);
}

TEST_F(DownloadEntryPoints, AFileNoProgramOpensIsReportedAsSavedNotAsADownloadError)
{
    const auto id = std::to_string(sim->post_document(channel, kPhone, "col1;col2\n", "table.qvx").id);
    auto points = entry_points();
    // Takes effect although the entry points already exist, because the callback reads the field
    // at call time.
    no_handler = true;
    points->open_file({id, channel, "table.qvx"});
    ASSERT_EQ(opened.size(), 1u) << "the desktop was asked";
    const auto cached = fs::path(QUrl(QString::fromStdString(opened[0])).toLocalFile().toStdString());
    EXPECT_EQ(read_all(cached), "col1;col2\n") << "the download itself is whole";
    ASSERT_EQ(prompter.boxes.size(), 1u);
    EXPECT_EQ(prompter.boxes[0].toStdString(),
              "File scaricato: Il file e' salvato in " + cached.string() + ", ma nessun programma lo apre.");
}

TEST_F(DownloadEntryPoints, TwoChannelsOfferTheBotsTheyShare)
{
    // The columns are channel, bot, active, can_read. The first channel has a and b, as e cannot
    // read; the second has b and c, as d is inactive and b is stored under the short form 2222.
    // Only b is in both sets.
    sql(bots,
        "INSERT INTO bot_channel_access VALUES ('-1001111', 'a', 1, 1), ('-1001111', 'b', 1, 1),"
        " ('2222', 'b', 1, 1), ('-1002222', 'c', 1, 1), ('-1002222', 'd', 0, 1), ('-1001111', 'e', 1, 0)");
    auto points = entry_points();
    prompter.int_answer = 1;
    const auto chosen = points->ask_download_bot_limit({{"-1001111", "1"}, {"-1002222", "2"}}, tab.get());
    EXPECT_EQ(chosen, 1);
    EXPECT_EQ(prompter.int_max, 1) << "only b reads both channels (b in the other form of the second)";
    EXPECT_TRUE(tab->useBotsCheck()->isChecked());

    prompter.int_answer.reset();
    // An empty result means the user backed out, unlike 0, which means downloading without bots.
    // The first channel alone offers a and b, hence the limit of 2 below.
    EXPECT_FALSE(points->ask_download_bot_limit({{"-1001111", "1"}}, tab.get()).has_value()) << "cancel queues nothing";
    EXPECT_EQ(prompter.int_max, 2);
    // No bot is listed for this channel. The scripted answer is still empty, so getting 0 shows
    // that no number was asked for.
    EXPECT_EQ(points->ask_download_bot_limit({{"-1003", "1"}}, tab.get()), 0);
    ASSERT_FALSE(prompter.boxes.empty());
    EXPECT_EQ(prompter.boxes.back().toStdString(),
              "Bot download: Nessun bot disponibile per questo canale. Il download usera' solo il client principale.");
    EXPECT_EQ(tab->botLimitSpin()->value(), 0);
}

TEST_F(DownloadEntryPoints, AFolderTreeKeepsItsEmptyFolderAndACancelCountsWhatWasQueued)
{
    // Twelve files, f100.bin to f111.bin, go into Sub; with a.bin in Top the tree holds 13, more
    // than the cancel point of 10.
    std::string rows;
    for (int i = 0; i < 12; ++i)
        rows += std::string(i ? "," : "") + "('" + std::to_string(100 + i) + "', '" + channel + "', 'f" +
                std::to_string(100 + i) + ".bin', 'sub0000001', 'active', 10, '', '.bin', '')";
    sql(index,
        "INSERT INTO folders VALUES ('top0000001', 'Top', '0000000000', 'active'),"
        " ('sub0000001', 'Sub', 'top0000001', 'active'), ('emp0000001', 'Empty', 'top0000001', 'active');"
        "INSERT INTO files VALUES ('1', '" + channel + "', 'a.bin', 'top0000001', 'active', 5, '', '.bin', ''),"
        + rows);
    // A file with the same name as one in the tree is already at the destination, which forces the
    // batch to pick "a (2).bin".
    fs::create_directories(out / "Top");
    std::ofstream(out / "Top" / "a.bin") << "the user's own file";

    // Building the plan already creates the folder on disk, even when there is no file to queue.
    const auto plan = tr::build_download_plan(index, "emp0000001", out);
    EXPECT_TRUE(plan.empty());
    EXPECT_TRUE(fs::is_directory(out / "Empty"));

    auto points = entry_points(10);
    // The blank id is skipped without spoiling the batch. Progress reports a cancel at 10, so 10
    // of the 13 files are queued and the closing box counts those.
    points->download_folders({" ", "top0000001"});
    EXPECT_TRUE(fs::is_directory(out / "Top" / "Empty")) << "an empty subfolder is made and queues nothing";
    ASSERT_FALSE(prompter.boxes.empty());
    EXPECT_EQ(prompter.boxes.back().toStdString(), "Download in corso: Sono stati aggiunti 10 file alla coda di download.");
    // The page's list catches up asynchronously, so the rows are polled for before they are
    // examined.
    ASSERT_TRUE(qv::test::wait_until([&] { return tab->jobs().size() == 10; }));
    const auto first = find(*tab, "a (2).bin");
    ASSERT_TRUE(first.has_value()) << "a batch never replaces a file that is there";
    // The path is relative to the batch's top folder, whose name is kept apart in root_name; a
    // file in Sub therefore reads "Sub/f100.bin".
    EXPECT_EQ(first->relative_path, "a (2).bin");
    EXPECT_EQ(first->root_name, "Top");
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test; the rest of the id is left open.
    EXPECT_EQ(first->batch_id.rfind("folder-top0000001-", 0), 0u);
    const auto nested = find(*tab, "f100.bin");
    ASSERT_TRUE(nested.has_value());
    EXPECT_EQ(nested->relative_path, "Sub/f100.bin");
    EXPECT_EQ(read_all(out / "Top" / "a.bin"), "the user's own file");
    EXPECT_TRUE(tab->findChild<QTableWidget*>(QStringLiteral("downloadJobsTable")) != nullptr);
    // The page is brought up once for the whole batch, not once per queued file.
    EXPECT_EQ(window->shown, (std::vector<std::string>{"download_tab"}));
}

} // namespace
} // namespace qv::pages::downloads
