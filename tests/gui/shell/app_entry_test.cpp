#include <filesystem>
#include <string>

#include <QApplication>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QTranslator>

#include "gui/shell/shell_fixture.h"
#include "shell/application_entry.h"
#include "support/test_data.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;

/// A resource directory of its own: translate/ with the given languages and their flags.
class AppEntry : public test::ShellTest
{
protected:
    void add_languages(const std::vector<std::string>& codes)
    {
        for (const std::string& code : codes) {
            qv::test::write_text_file(m_res / "translate" / (code + ".json"), "{\"ui\": {}}\n");
            qv::test::write_text_file(m_res / "img" / "lingue" / (code + ".png"), "");
        }
    }

    /// Runs `act` on the dialog once it is up (it is modal) and returns what check_and_select_language gave.
    bool check_with(const std::function<void(LanguageSelectionDialog&)>& act)
    {
        QTimer::singleShot(0, qApp, [act] {
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (auto* dialog = qobject_cast<LanguageSelectionDialog*>(widget);
                    dialog && dialog->isVisible())
                    act(*dialog);
        });
        return check_and_select_language(prompter, [this] { ++restarts; });
    }

    fs::path m_res = m_root / "res";
    qv::test::ScopedEnv m_res_env{"QUIVERLY_RES_DIR", m_res.c_str()};
    int restarts = 0;
};

TEST_F(AppEntry, BlankLanguageAsksAndAMissingKeyDoesNot)
{
    add_languages({"it"});

    struct Case
    {
        std::string document;
        bool dialog;
    };

    for (const Case& c : {Case{"{}\n", false},
                          Case{"{\"lenguages\": \"de\"}\n", false},
                          Case{"{\"lenguages\": \"   \"}\n", true},
                          Case{"{\"lenguages\": \"\"}\n", true}}) {
        SCOPED_TRACE(c.document);
        qv::test::write_text_file(m_root / "config.json", c.document);
        bool shown = false;
        const bool go_on = check_with([&](LanguageSelectionDialog& dialog) {
            shown = true;
            dialog.reject();
        });
        EXPECT_EQ(shown, c.dialog);
        EXPECT_EQ(go_on, !c.dialog) << "closing the dialog ends the start";
    }
    EXPECT_EQ(restarts, 0);
}

TEST_F(AppEntry, PickingAFlagSavesTheLanguageAndRestarts)
{
    add_languages({"it"});
    qv::test::write_text_file(m_root / "config.json", "{\"lenguages\": \"\"}\n");
    const bool go_on = check_with([](LanguageSelectionDialog& dialog) {
        ASSERT_EQ(dialog.buttons().size(), 1u);
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Seleziona Lingua - Quiverly"));
        EXPECT_EQ(dialog.buttons()[0]->toolTip(), QStringLiteral("it"));
        EXPECT_TRUE(dialog.buttons()[0]->text().isEmpty());
        dialog.buttons()[0]->click();
    });
    EXPECT_FALSE(go_on) << "only a failed restart returns";
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(storage::settings::get_config().at("lenguages"), "it");
    ASSERT_EQ(prompter.boxes.size(), 1u);
    EXPECT_EQ(prompter.boxes[0], "Successo | Lingua impostata a 'it'. L'app verrà riavviata.");
}

TEST_F(AppEntry, FlagsFillRowsOfFourAndAnUnlistableFolderEndsTheDialog)
{
    add_languages({"it", "en", "es", "de", "fr"});
    qv::test::write_text_file(m_res / "translate" / "README.txt", "not a language");
    {
        LanguageSelectionDialog dialog(prompter);
        ASSERT_EQ(dialog.buttons().size(), 5u);
        std::vector<std::pair<int, int>> cells;
        for (QPushButton* button : dialog.buttons()) {
            int row = 0, column = 0, rs = 0, cs = 0;
            dialog.grid()->getItemPosition(dialog.grid()->indexOf(button), &row, &column, &rs, &cs);
            cells.emplace_back(row, column);
            EXPECT_EQ(button->size(), QSize(130, 130));
        }
        EXPECT_EQ(cells, (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}}));
    }
    fs::remove_all(m_res / "translate");
    LanguageSelectionDialog dialog(prompter);
    EXPECT_TRUE(dialog.buttons().empty());
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    ASSERT_EQ(prompter.boxes.size(), 1u);
    EXPECT_EQ(prompter.boxes[0].rfind("Errore | Impossibile leggere la cartella translate: ", 0), 0u);
}

TEST_F(AppEntry, TitleVersionAndWindowSize)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> content;
        QString title;
    };

    const Case cases[] = {
        {"text", "{\"version\": \"2.1\"}", "Quiverly v 2.1"},
        {"number", "{\"version\": 2.1}", "Quiverly v 2.1"},
        {"byte-order mark", "\xEF\xBB\xBF{\"version\": \"0.9\"}", "Quiverly v 0.9"},
        {"broken", "{\"version\": ", "Quiverly v "},
        {"no key", "{}", "Quiverly v "},
        {"missing", std::nullopt, "Quiverly v "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = m_root / (std::string(c.name) + ".json");
        if (c.content)
            qv::test::write_text_file(file, *c.content);
        EXPECT_EQ(window_title_for(read_version(file)), c.title);
    }
    EXPECT_EQ(window_title_for(QStringLiteral("2.1"), true), "Quiverly v 2.1 – Telegram simulato");
}

TEST(WindowGeometry, TheFirstSizeShowsThePageWholeWithinTheAvailableArea)
{
    struct Case
    {
        const char* name;
        QSize screen, available, want;
    };

    const Case cases[] = {
        {"a large screen: 80 %", QSize(2560, 1440), QSize(2560, 1400), QSize(2048, 1152)},
        {"full HD: 80 % is the page's whole size", QSize(1920, 1080), QSize(1920, 1040), QSize(1536, 864)},
        {"a laptop: the page's size, not 80 %", QSize(1600, 900), QSize(1600, 870), QSize(1536, 864)},
        {"a small screen: the whole available area", QSize(1366, 768), QSize(1366, 740), QSize(1366, 740)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(entry_window_size(c.screen, c.available), c.want);
    }
}

TEST_F(AppEntry, QtsOwnTextsFollowTheInterfaceLanguage)
{
    QDialogButtonBox buttons(QDialogButtonBox::Cancel | QDialogButtonBox::Save);
    ASSERT_EQ(buttons.button(QDialogButtonBox::Cancel)->text(), "Cancel");
    EXPECT_TRUE(install_qt_translations(*qApp, QStringLiteral("xx")).empty())
        << "no catalogue, nothing installed";
    const std::vector<QTranslator*> installed = install_qt_translations(*qApp, QStringLiteral("it"));
    EXPECT_EQ(installed.size(), 2u) << "qtbase_it and qt_it (Debian's qttranslations5-l10n)";
    QDialogButtonBox translated(QDialogButtonBox::Cancel | QDialogButtonBox::Save);
    EXPECT_EQ(translated.button(QDialogButtonBox::Cancel)->text(), "Annulla");
    EXPECT_EQ(translated.button(QDialogButtonBox::Save)->text(), "Salva");
    for (QTranslator* translator : installed) {
        QCoreApplication::removeTranslator(translator);
        delete translator;
    }
}

TEST_F(AppEntry, WindowIsCentredOnTheAvailableArea)
{
    struct Case
    {
        const char* name;
        QSize size;
        QRect available;
        QPoint want;
    };

    const Case cases[] = {
        {"screen without panels", QSize(1120, 720), QRect(0, 0, 1400, 900), QPoint(140, 90)},
        {"task bar below, odd leftover", QSize(1536, 864), QRect(0, 0, 1920, 1033), QPoint(192, 84)},
        {"panel on the left", QSize(1000, 600), QRect(64, 0, 1856, 1080), QPoint(492, 240)},
        {"second screen to the right", QSize(800, 600), QRect(1920, 0, 1280, 1024), QPoint(2160, 212)},
        {"window taller than the area", QSize(1000, 900), QRect(0, 32, 1280, 768), QPoint(140, 32)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(centred_window_position(c.size, c.available), c.want);
    }

    // A window left where a smaller first size was centred ends centred at its new size.
    const QScreen* primary = QGuiApplication::primaryScreen();
    ASSERT_NE(primary, nullptr);
    const QRect available = primary->availableGeometry();
    QWidget window;
    window.setGeometry(available.x() + 100, available.y() + 100, 200, 150);
    place_entry_window(window);
    EXPECT_EQ(window.size(), entry_window_size(primary->geometry().size(), available.size()));
    EXPECT_EQ(window.geometry().center(), available.center());
}

TEST_F(AppEntry, PhonePromptDropsBlanksAndAsksAgain)
{
    EXPECT_EQ(normalize_phone(std::nullopt), "");
    EXPECT_EQ(normalize_phone(" +39 333\t12 34 \n"), "+393331234");
    EXPECT_EQ(normalize_phone("39-333"), "39-333") << "only white space goes: this is not the worker's rule";

    prompter.texts = {QStringLiteral("   "), QStringLiteral(" +39 333 1 "), QStringLiteral("+39 444")};
    prompter.yes_no = {false, true};
    EXPECT_EQ(prompt_phone(prompter, nullptr), std::optional<std::string>("+39444"));
    ASSERT_EQ(prompter.boxes.size(), 3u);
    EXPECT_EQ(prompter.boxes[0], "Attenzione | Numero di telefono vuoto.");
    EXPECT_EQ(prompter.boxes[1], "Conferma numero | Hai inserito:\n\n<b>+393331</b>\n\nVuoi confermare?");
    prompter.texts = {std::nullopt};
    EXPECT_EQ(prompt_phone(prompter, nullptr), std::nullopt);
}

TEST_F(AppEntry, RestartRunsThisExecutableWithTheSameArguments)
{
    const RestartCommand command = restart_command({"quiverly", "--flag", "value with space"});
    EXPECT_EQ(fs::path(command.program), fs::read_symlink("/proc/self/exe"));
    EXPECT_EQ(command.args, (std::vector<std::string>{"quiverly", "--flag", "value with space"}));
}

} // namespace
} // namespace qv::shell
