/*
 * Drives the bot commands editor through its real child widgets and checks three things against
 * each other: what is shown, what the widget holds in table(), and what reaches commands.json in a
 * temporary data root. The fixture answers the editor's questions from its own members at the
 * moment of the call, so a test can change the picked icon or the edited text after the widget
 * exists. A test seeds the file before make(), which waits for the load to end, then acts on the
 * controls and calls save(), which presses the button and waits for the outcome. System commands
 * come first in the list, so a custom command's row is kSystem plus its own position.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include "base/atomic_file.h"
#include "bot/conversation/command_table.h"
#include "bot/conversation/system_commands.h"
#include "pages/bot_users/commands_widget.h"
#include "support/fake_prompter.h"
#include "support/page_shot.h"
#include "support/qt_wait.h"
#include "support/temp_data_root.h"

namespace qv::pages::bot_users {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using qv::test::wait_until;

// Index of the first custom command in the list widget, in table() and in the saved array. It is
// an int because Qt counts rows in int.
constexpr int kSystem = static_cast<int>(bot::kSystemCommandTriggers.size());

// The mask drops the file type bits, so a private regular file compares equal to 0600. A failed
// stat is recorded as a test failure and gives 0, since the struct starts zeroed.
unsigned mode_of(const fs::path& path)
{
    struct stat st = {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// The widget made by make() calls back into these members through `this`. Each test holds it in a
// local variable, so it is gone before the members are destroyed.
class CommandsWidgetGui : public ::testing::Test
{
protected:
    test::TempDataRoot root;
    test::FakePrompter prompter;
    // Built from `root`, so it has to stay declared after it: members are initialised in
    // declaration order.
    fs::path file = root / "plugin/bot/commands.json";
    // The next answer of the icon picker; no value means the person cancelled.
    std::optional<QString> picked;
    std::optional<QString> edited;
    // What the registry answers. It starts as a success with no bots, which is a different case
    // from an Error, where the registry cannot be read at all.
    Result<std::vector<RegisteredBot>> bots = std::vector<RegisteredBot>{};

    // Tests pass only custom commands here; the load puts the system ones in front. A failed
    // ASSERT leaves this helper only, not the calling test.
    void put_commands(const ojson& commands)
    {
        fs::create_directories(file.parent_path());
        ASSERT_TRUE(write_file_atomic(file, ojson{{"commands", commands}}.dump(4)).ok());
    }

    // Reads the disk anew on each call, so it shows what was written and not the unsaved state,
    // which is in table().
    ojson commands() const { return ojson::parse(read_file(file).value())["commands"]; }

    // Skips the first kSystem entries, so it is meaningful only once the file holds the system
    // commands too, as it does after a save. On a shorter array the loop does not run and the
    // result is empty.
    std::vector<std::string> custom_triggers() const
    {
        std::vector<std::string> out;
        const auto list = commands();
        for (std::size_t i = kSystem; i < list.size(); ++i)
            out.push_back(list[i]["trigger"].get<std::string>());
        return out;
    }

    // Returns the widget with its load finished. Anything the load should find, such as the file
    // or the registered bots, has to be set before this call.
    std::unique_ptr<CommandsWidget> make()
    {
        CommandsWidgetServices services;
        services.prompter = &prompter;
        services.commands_path = file;
        services.registered_bots = [this] {
            return bots;
        };
        // Returns the member as it is when the button is pressed, so one widget can get several
        // different picks in a row.
        services.pick_icon = [this](QWidget*) {
            return picked;
        };
        services.edit_markdown = [this](QWidget*, const QString&) {
            return edited;
        };
        // Answers "inside" for whatever path it gets, so the place of a media file plays no part
        // in these tests.
        services.classify = [](std::string_view) {
            return bot::admin::MediaPlace::inside;
        };
        auto widget = std::make_unique<CommandsWidget>(std::move(services));
        // Has to be checked before the wait below: once the load has ended the button may be
        // enabled.
        EXPECT_FALSE(
            widget->findChild<QPushButton*>(QStringLiteral("saveAllCommandsPushButton"))->isEnabled())
            << "the page waits for its load";
        EXPECT_TRUE(wait_until([&] { return widget->idle(); }));
        return widget;
    }

    // Looks a control up by its object name, so renaming one in the widget breaks these tests at
    // run time and not at build time. EXPECT is used because ASSERT needs a function that returns
    // void; a missing control is logged and null is returned.
    template <class T> static T* child(QWidget* widget, const char* name)
    {
        auto* found = widget->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    static QListWidget* list(QWidget* w) { return child<QListWidget>(w, "commandsListWidget"); }

    static QLineEdit* trigger(QWidget* w) { return child<QLineEdit>(w, "triggerLineEdit"); }

    static QTableWidget* buttons(QWidget* w) { return child<QTableWidget>(w, "buttonsTableWidget"); }

    static QPushButton* button(QWidget* w, const char* name) { return child<QPushButton>(w, name); }

    // True only if save_finished came and carried true. A refusal and a failed write both give
    // false, so tests tell them apart by the prompter's boxes.
    bool save(CommandsWidget& widget)
    {
        bool written = false;
        bool done = false;
        // Connected before the click, because a save that ends during the click would otherwise
        // send its signal unheard.
        auto connection = QObject::connect(&widget, &CommandsWidget::save_finished, [&](bool ok) {
            written = ok;
            done = true;
        });
        button(&widget, "saveAllCommandsPushButton")->click();
        // A save refused before it starts (the invalid file's "no") ends at once, without a signal.
        EXPECT_TRUE(wait_until([&] { return done || widget.idle(); }));
        // The signal may come while the widget is still finishing its work, and the tests touch
        // its controls right after this.
        EXPECT_TRUE(wait_until([&] { return widget.idle(); }));
        // The lambda refers to local variables of this call, so it must not outlive it: a later
        // save of the same widget would write through dangling references.
        QObject::disconnect(connection);
        return done && written;
    }

    // Selecting first makes the keys replace the old text. Real key events go through the field's
    // editing signals one character at a time, so the widget also sees each half-typed trigger,
    // such as "/s" on the way to "/sito".
    static void type_trigger(CommandsWidget& widget, const QString& text)
    {
        auto* field = trigger(&widget);
        field->selectAll();
        QTest::keyClicks(field, text);
    }
};

// The same set of controls is checked twice with opposite expectations, on the first system row
// and on the custom row, so a lock that is never lifted fails as surely as one that is never set.
TEST_F(CommandsWidgetGui, ASystemCommandIsReadOnlyAndCannotBeRemoved)
{
    put_commands(ojson::array({ojson{{"trigger", "/promo"}, {"buttons", {"Info"}}}}));
    auto widget = make();
    // The file holds /promo alone, so the other kSystem rows come from the load.
    ASSERT_EQ(list(widget.get())->count(), kSystem + 1);
    EXPECT_EQ(list(widget.get())->currentRow(), 0);
    EXPECT_EQ(list(widget.get())->item(0)->text(), QStringLiteral("/start"));
    const auto expect_locked = [&](bool locked) {
        EXPECT_EQ(trigger(widget.get())->isEnabled(), !locked);
        for (const char* name : {"editMarkdownPushButton",
                                 "chooseIconPushButton",
                                 "chooseMediaPushButton",
                                 "addButtonPushButton",
                                 "removeButtonPushButton"})
            EXPECT_EQ(button(widget.get(), name)->isEnabled(), !locked) << name;
        // Asks the group for its boxes instead of naming them, so boxes added for registered bots
        // would be covered too.
        for (auto* box : child<QGroupBox>(widget.get(), "targetsGroupBox")->findChildren<QCheckBox*>())
            EXPECT_EQ(box->isEnabled(), !locked) << box->text().toStdString();
        // The table is locked through its edit triggers, not by disabling it.
        EXPECT_EQ(buttons(widget.get())->editTriggers() == QAbstractItemView::NoEditTriggers, locked);
    };
    expect_locked(true);
    EXPECT_EQ(
        child<QPlainTextEdit>(widget.get(), "responsePlainTextEdit")->placeholderText(),
        QStringLiteral("Testo aggiuntivo mostrato sotto lo /start ufficiale. La riga finale Quiverly resta "
                       "sempre sotto."));
    // click() does nothing on a disabled button, so the message also shows that "remove" stays
    // enabled on a system row and that the refusal happens in its handler.
    button(widget.get(), "removeCommandPushButton")->click();
    EXPECT_EQ(prompter.boxes, std::vector<std::string>{"Attenzione | Non puoi rimuovere un comando fisso."});
    EXPECT_EQ(list(widget.get())->count(), kSystem + 1);
    // The slot is called directly on the locked row, so the refusal has to come from the slot
    // itself and not from the button's disabled state.
    button(widget.get(), "editMarkdownPushButton")->setEnabled(true);
    widget->on_edit_markdown();
    EXPECT_EQ(prompter.boxes.back(),
              "Comando bloccato | Questo comando e' gestito da Quiverly e non puo' essere modificato.");

    list(widget.get())->setCurrentRow(kSystem);
    expect_locked(false);
    // The seeded button is the bare string "Info", not an object, and still gets a full row: label
    // in column 0, a type combo in column 1, the argument in column 2.
    auto* type = qobject_cast<QComboBox*>(buttons(widget.get())->cellWidget(0, 1));
    ASSERT_NE(type, nullptr);
    EXPECT_TRUE(type->isEnabled());
    EXPECT_EQ(buttons(widget.get())->item(0, 2)->toolTip(),
              QStringLiteral("Doppio-click per modificare in Markdown"));
    list(widget.get())->setCurrentRow(6); // /premium
    EXPECT_EQ(child<QPlainTextEdit>(widget.get(), "responsePlainTextEdit")->placeholderText(),
              QStringLiteral("Testo del comando /premium. Vuoto = listino premium predefinito."));
}

// Walks one new command through two refused saves to an accepted one, in the same widget: a
// refusal must leave the unsaved work in place so it can be corrected.
TEST_F(CommandsWidgetGui, ANewCommandNeedsATriggerAndALinkButtonAWebAddress)
{
    auto widget = make();
    // Nothing was seeded, so the file being readable here means the load created it. These bytes
    // are the reference for the refused saves.
    const std::string before = read_file(file).value();
    button(widget.get(), "newCommandPushButton")->click();
    EXPECT_EQ(list(widget.get())->currentItem()->text(), QStringLiteral("NuovoComando"));
    // "NuovoComando" is only the label for a row without a trigger. The stored trigger stays
    // empty, and that is what the save refuses.
    EXPECT_EQ(widget->table().back()["trigger"], "");
    EXPECT_FALSE(save(*widget));
    EXPECT_EQ(prompter.boxes.back(), "Errore | Tutti i comandi devono avere un trigger non vuoto.");

    type_trigger(*widget, QStringLiteral("/sito"));
    EXPECT_EQ(list(widget.get())->currentItem()->text(), QStringLiteral("/sito"));
    button(widget.get(), "addButtonPushButton")->click();
    auto* table = buttons(widget.get());
    ASSERT_EQ(table->rowCount(), 1);
    // The spaces around the label are there to be trimmed: the saved button reads "Vai".
    table->item(0, 0)->setText(QStringLiteral(" Vai "));
    // The type has to be "link" before the bad address is entered, since the address rule under
    // test is the one for link buttons.
    qobject_cast<QComboBox*>(table->cellWidget(0, 1))->setCurrentText(QStringLiteral("link"));
    EXPECT_TRUE(table->item(0, 2)->flags() & Qt::ItemIsEditable);
    table->item(0, 2)->setText(QStringLiteral("ftp://x"));
    EXPECT_FALSE(save(*widget));
    EXPECT_EQ(prompter.boxes.back(), "Errore | URL non valido: 'ftp://x'.");
    EXPECT_EQ(read_file(file).value(), before) << "a stopped save writes nothing";

    table->item(0, 2)->setText(QStringLiteral("https://example.com"));
    EXPECT_TRUE(save(*widget));
    EXPECT_EQ(prompter.boxes.back(), "Successo | Comandi salvati correttamente.");
    const auto list_now = commands();
    ASSERT_EQ(list_now.size(), static_cast<std::size_t>(kSystem + 1));
    // An ordered_json object compares its keys in order, so this fixes the written order as well
    // as the values. "icon" was never set and is written as an empty string.
    EXPECT_EQ(list_now.back()["buttons"][0],
              (ojson{{"label", "Vai"}, {"type", "link"}, {"argument", "https://example.com"}, {"icon", ""}}));
}

// Covers two rules on one row: an unreadable registry still leaves targets to choose from, and a
// selection of nothing is stored as "all bots".
TEST_F(CommandsWidgetGui, WithoutARegistryOnlyTheFixedTargetsShowAndNothingCheckedMeansAllBots)
{
    bots = Error(ErrorCode::database, "registry chiuso");
    put_commands(
        ojson::array({ojson{{"trigger", "/a"}, {"targets", {{"all", false}, {"bot_types", {"media"}}}}}}));
    auto widget = make();
    // The boxes for all bots, media bots and library bots do not depend on the registry; only the
    // boxes per bot are absent.
    EXPECT_EQ(child<QGroupBox>(widget.get(), "targetsGroupBox")->findChildren<QCheckBox*>().size(), 3);
    list(widget.get())->setCurrentRow(kSystem);
    auto* all = child<QCheckBox>(widget.get(), "allBotsCheckBox");
    auto* media = child<QCheckBox>(widget.get(), "mediaBotsCheckBox");
    EXPECT_FALSE(all->isChecked());
    EXPECT_TRUE(media->isChecked());
    // This was the only checked box. With "all" off, no type and no key left, the command would
    // reach no bot, so the stored targets turn into all = true with two empty lists.
    media->setChecked(false);
    EXPECT_EQ(widget->table()[kSystem]["targets"],
              (ojson{{"all", true}, {"bot_types", ojson::array()}, {"bot_keys", ojson::array()}}));
    EXPECT_FALSE(all->isChecked()) << "the boxes stay as the person set them";
    // Moving to another row and back makes the widget fill the boxes from the stored targets
    // again.
    list(widget.get())->setCurrentRow(0);
    list(widget.get())->setCurrentRow(kSystem);
    EXPECT_TRUE(all->isChecked()) << "shown again, they show what is stored";
}

TEST_F(CommandsWidgetGui, RegisteredBotsGetABoxEachAndTheirKeysAreStored)
{
    // The first three values are key, type and name. The first bot is complete; the second has no
    // key, which is what targets are stored by, and gets no box; the third has neither type nor
    // name.
    bots = std::vector<RegisteredBot>{{"k1", "library", "Libri", "", ""},
                                      {"", "media", "senza chiave", "", ""},
                                      {"k2abcdefghij", "", "", "", ""}};
    put_commands(ojson::array({ojson{{"trigger", "/a"}}}));
    auto widget = make();
    auto* boxes = child<QGroupBox>(widget.get(), "targetsGroupBox");
    std::vector<QString> labels;
    for (auto* box : boxes->findChildren<QCheckBox*>())
        labels.push_back(box->text());
    // The fixed boxes come first, then the bots in registry order. For the third bot the missing
    // name is replaced by the first eight characters of its key, "k2abcdef", and the missing type
    // by media.
    EXPECT_EQ(labels,
              (std::vector<QString>{QStringLiteral("Tutti i bot"),
                                    QStringLiteral("Bot media / filesystem"),
                                    QStringLiteral("Bot Librerie / APK"),
                                    QStringLiteral("Libri [library]"),
                                    QStringLiteral("k2abcdef [media]")}));
    list(widget.get())->setCurrentRow(kSystem);
    // With "all" unchecked and nothing else chosen the stored targets still mean all bots.
    // Checking k1 on the next line is what turns all to false.
    child<QCheckBox>(widget.get(), "allBotsCheckBox")->setChecked(false);
    // The object name of a bot's box ends with the bot's key.
    child<QCheckBox>(widget.get(), "botTargetCheckBox_k1")->setChecked(true);
    EXPECT_EQ(widget->table()[kSystem]["targets"],
              (ojson{{"all", false}, {"bot_types", ojson::array()}, {"bot_keys", {"k1"}}}));
}

// The limit counts code points, not QString units: the clock is one code point but two UTF-16
// units, while the flag is two code points and four units. Counting units would hide both.
TEST_F(CommandsWidgetGui, IconsOfOneCodePointShowAndLongerOnesAreStoredUnshown)
{
    put_commands(ojson::array({ojson{{"trigger", "/a"}}}));
    auto widget = make();
    list(widget.get())->setCurrentRow(kSystem);
    picked = QString::fromUtf8("🕘");
    button(widget.get(), "chooseIconPushButton")->click();
    // The icon is shown as text in front of the trigger, separated by two spaces.
    EXPECT_EQ(list(widget.get())->item(kSystem)->text(), QString::fromUtf8("🕘  /a"));
    EXPECT_EQ(child<QLabel>(widget.get(), "iconPreviewLabel")->text(), QString::fromUtf8("🕘"));
    picked = QString::fromUtf8("🇮🇹");
    button(widget.get(), "chooseIconPushButton")->click();
    EXPECT_EQ(widget->table()[kSystem]["icon"], "🇮🇹");
    // The previous icon must go as well: the row falls back to the bare trigger instead of keeping
    // the clock, while table() has the flag.
    EXPECT_EQ(list(widget.get())->item(kSystem)->text(), QStringLiteral("/a"));
    EXPECT_TRUE(list(widget.get())->item(kSystem)->icon().isNull());
    EXPECT_TRUE(child<QLabel>(widget.get(), "iconPreviewLabel")->text().isEmpty());
    picked.reset();
    button(widget.get(), "chooseIconPushButton")->click();
    EXPECT_EQ(widget->table()[kSystem]["icon"], "🇮🇹") << "a cancelled picker changes nothing";
}

// Both sources are called a.png but lie in different folders, so their copies compete for one name
// in the bot's media folder.
TEST_F(CommandsWidgetGui, ChosenMediaIsCopiedIntoTheBotsFolderUnderFreeNames)
{
    put_commands(ojson::array({ojson{{"trigger", "/a"}}, ojson{{"trigger", "/b"}}}));
    fs::create_directories(root / "one");
    fs::create_directories(root / "two");
    // A real image is written because the preview is checked below and has to be decoded from the
    // copied file.
    QImage image(30, 30, QImage::Format_RGB32);
    image.fill(Qt::blue);
    ASSERT_TRUE(image.save(QString::fromStdString((root / "one/a.png").string())));
    ASSERT_TRUE(image.save(QString::fromStdString((root / "two/a.png").string())));
    auto widget = make();
    for (const char* from : {"one/a.png", "two/a.png"}) {
        // The first letter tells the two sources apart: "one" goes to the first custom command,
        // "two" to the second.
        list(widget.get())->setCurrentRow(from[0] == 'o' ? kSystem : kSystem + 1);
        prompter.files = {QString::fromStdString((root / from).string())};
        button(widget.get(), "chooseMediaPushButton")->click();
        // The copy goes on after the click. Waiting here puts the first a.png in place before the
        // second name is chosen, which gives "a (2).png" in a fixed order.
        ASSERT_TRUE(wait_until([&] { return widget->idle(); }));
    }
    // The stored path is relative to the data root and names the copy, never the file the person
    // picked.
    EXPECT_EQ(widget->table()[kSystem]["media"], "plugin/bot/media/a.png");
    EXPECT_EQ(widget->table()[kSystem + 1]["media"], "plugin/bot/media/a (2).png");
    // The copy is private to its owner, whatever mode the picked file has.
    EXPECT_EQ(mode_of(root / "plugin/bot/media/a (2).png"), 0600u);
    EXPECT_FALSE(child<QLabel>(widget.get(), "mediaPreviewLabel")->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_TRUE(save(*widget));
    EXPECT_EQ(commands()[kSystem + 1]["media"], "plugin/bot/media/a (2).png");
}

// The same double click on the argument column does two things: a media button opens the file
// dialog, a link button opens the cell editor.
TEST_F(CommandsWidgetGui, AMediaButtonsFileIsChosenAndCopiedInAndALinksIsTypedInPlace)
{
    put_commands(ojson::array(
        {ojson{{"trigger", "/a"},
               {"buttons",
                {{{"label", "Foto"}, {"type", "media"}, {"argument", ""}},
                 {{"label", "Sito"}, {"type", "link"}, {"argument", "https://example.com"}}}}}}));
    fs::create_directories(root / "in");
    QImage image(20, 20, QImage::Format_RGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(QString::fromStdString((root / "in/orari.png").string())));
    auto widget = make();
    // The window has to be on screen for the table to open an editor in place, which the last part
    // checks.
    widget->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(widget.get()));
    list(widget.get())->setCurrentRow(kSystem);
    auto* table = buttons(widget.get());

    prompter.files = {std::nullopt}; // cancelled: nothing changes
    // Emitting the signal stands for the double click and needs no mouse position; column 2 is the
    // argument.
    Q_EMIT table->cellDoubleClicked(0, 2);
    ASSERT_TRUE(wait_until([&] { return widget->idle(); }));
    EXPECT_EQ(widget->table()[kSystem]["buttons"][0]["argument"], "");
    EXPECT_EQ(prompter.asked.back(), "Seleziona media (immagine/video) <- ");

    prompter.files = {QString::fromStdString((root / "in/orari.png").string())};
    Q_EMIT table->cellDoubleClicked(0, 2);
    ASSERT_TRUE(wait_until([&] { return widget->idle(); }));
    EXPECT_EQ(widget->table()[kSystem]["buttons"][0]["argument"], "plugin/bot/media/orari.png");
    EXPECT_EQ(table->item(0, 2)->text(), QStringLiteral("plugin/bot/media/orari.png"));
    EXPECT_TRUE(table->item(0, 2)->flags() & Qt::ItemIsEditable) << "the stored path may still be typed";
    EXPECT_EQ(mode_of(root / "plugin/bot/media/orari.png"), 0600u);

    // The prompter keeps all questions so far, so the check compares the count before and after
    // instead of expecting an empty list.
    const auto asked = prompter.asked.size();
    Q_EMIT table->cellDoubleClicked(1, 2);
    EXPECT_EQ(prompter.asked.size(), asked) << "a link's address opens no file dialog";
    // An open cell editor is a QLineEdit inside the table's viewport; finding one there shows that
    // editing has begun.
    EXPECT_NE(table->viewport()->findChild<QLineEdit*>(), nullptr) << "it is edited in place";

    EXPECT_TRUE(save(*widget));
    EXPECT_EQ(commands()[kSystem]["buttons"][0]["argument"], "plugin/bot/media/orari.png");
}

// A save has to read the file again and merge: writing the table as it was loaded would delete the
// command the other window added.
TEST_F(CommandsWidgetGui, ASaveAfterTheBotsLoaderRewroteTheFileKeepsBoth)
{
    put_commands(ojson::array({ojson{{"trigger", "/a"}}}));
    auto widget = make();
    button(widget.get(), "newCommandPushButton")->click();
    type_trigger(*widget, QStringLiteral("/mio"));
    // Meanwhile another window adds /altro and the bot's loader rewrites the file.
    auto stored = commands();
    stored.push_back(ojson{{"trigger", "/altro"}, {"response", " da fuori "}});
    put_commands(stored);
    (void)bot::load_command_table(file);
    EXPECT_TRUE(save(*widget));
    // On disk the entries already there keep their order and the person's new one goes last. The
    // list on screen, checked below, keeps the person's order instead, so the two differ on
    // purpose.
    EXPECT_EQ(custom_triggers(), (std::vector<std::string>{"/a", "/altro", "/mio"}));
    EXPECT_EQ(widget->status_text(), QStringLiteral("commands.json era cambiato altrove: unite 1 modifiche"));
    ASSERT_EQ(list(widget.get())->count(), kSystem + 3);
    EXPECT_EQ(list(widget.get())->item(kSystem + 1)->text(), QStringLiteral("/mio")) << "the person's order";
    EXPECT_EQ(list(widget.get())->item(kSystem + 2)->text(), QStringLiteral("/altro")) << "appended";
}

// The same unsaved command goes through a "no" and then a "yes", which shows that the refusal
// loses neither the file's bytes nor the person's work.
TEST_F(CommandsWidgetGui, AnUnparsableFileShowsTheBannerAndIsReplacedOnlyOnAYes)
{
    fs::create_directories(file.parent_path());
    // Cut off in the middle of the array, so no parser can accept it.
    const std::string broken = "{\"commands\": [";
    ASSERT_TRUE(write_file_atomic(file, broken).ok());
    auto widget = make();
    EXPECT_TRUE(widget->banner_text().startsWith(QStringLiteral("commands.json non valido: ")));
    // With nothing readable in the file, the editor still offers the system commands.
    EXPECT_EQ(list(widget.get())->count(), kSystem);
    button(widget.get(), "newCommandPushButton")->click();
    type_trigger(*widget, QStringLiteral("/nuovo"));
    // The answer has to be ready before the save, since the question comes up while the button is
    // pressed.
    prompter.yes_no = {false};
    EXPECT_FALSE(save(*widget));
    EXPECT_EQ(read_file(file).value(), broken);
    prompter.yes_no = {true};
    EXPECT_TRUE(save(*widget));
    EXPECT_TRUE(widget->banner_text().isEmpty());
    EXPECT_EQ(custom_triggers(), std::vector<std::string>{"/nuovo"});
    // The copy's name is known only by its beginning, so the folder is searched and the content is
    // compared with the original bytes.
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
        kept = kept || (entry.path().filename().string().starts_with("commands.json.invalid-") &&
                        read_file(entry.path()).value() == broken);
    EXPECT_TRUE(kept) << "the unparsable bytes are kept aside";
}

// The lock must follow the command, not the text of its trigger. If typing "/help" made the row
// count as a system one, the field would lock and the person could not type on to another trigger.
TEST_F(CommandsWidgetGui, ATriggerTypedAsASystemOneCanBeTypedBack)
{
    auto widget = make();
    button(widget.get(), "newCommandPushButton")->click();
    type_trigger(*widget, QStringLiteral("/help"));
    EXPECT_TRUE(trigger(widget.get())->isEnabled()) << "the field still takes text";
    EXPECT_FALSE(save(*widget));
    EXPECT_EQ(prompter.boxes.back(), "Errore | Trigger duplicati non permessi.");
    // Four backspaces remove "help" and leave the slash, so the next keys produce "/orari".
    for (int i = 0; i < 4; ++i)
        QTest::keyClick(trigger(widget.get()), Qt::Key_Backspace);
    QTest::keyClicks(trigger(widget.get()), QStringLiteral("orari"));
    EXPECT_EQ(widget->table().back()["trigger"], "/orari");
    EXPECT_TRUE(save(*widget));
    EXPECT_EQ(custom_triggers(), std::vector<std::string>{"/orari"});
}

// Text in an open editor is not yet in the table's item, and here no Enter is pressed. The save
// has to commit the editor first, or it would write "vecchia".
TEST_F(CommandsWidgetGui, TheTextOfAnOpenCellEditorIsSaved)
{
    put_commands(
        ojson::array({ojson{{"trigger", "/a"}, {"buttons", {{{"label", "vecchia"}, {"type", "text"}}}}}}));
    auto widget = make();
    widget->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(widget.get()));
    list(widget.get())->setCurrentRow(kSystem);
    auto* table = buttons(widget.get());
    table->setCurrentCell(0, 0);
    // Opens the editor from code. The line edit found just after is the editor itself, so the keys
    // go to it and not to the table.
    table->editItem(table->item(0, 0));
    auto* editor = table->viewport()->findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    editor->selectAll();
    QTest::keyClicks(editor, QStringLiteral("nuova"));
    EXPECT_TRUE(save(*widget));
    EXPECT_EQ(commands()[kSystem]["buttons"][0]["label"], "nuova");
}

TEST_F(CommandsWidgetGui, RemovingWithoutSavingLeavesTheFileAndMarkdownEditsTheResponse)
{
    put_commands(ojson::array({ojson{{"trigger", "/a"}}, ojson{{"trigger", "/b"}}}));
    auto widget = make();
    // Taken after the load, so a write made by the load itself does not count as a change.
    const std::string before = read_file(file).value();
    list(widget.get())->setCurrentRow(kSystem);
    // The spaces at both ends are trimmed before the text is stored as the response.
    edited = QStringLiteral("  **Offerta** del giorno  ");
    button(widget.get(), "editMarkdownPushButton")->click();
    EXPECT_EQ(widget->table()[kSystem]["response"], "**Offerta** del giorno");
    button(widget.get(), "removeCommandPushButton")->click();
    EXPECT_EQ(list(widget.get())->count(), kSystem + 1);
    // The selection moves to the command that took the removed row.
    EXPECT_EQ(list(widget.get())->currentItem()->text(), QStringLiteral("/b"));
    // Destroying the widget with unsaved changes must not write them.
    widget.reset();
    EXPECT_EQ(read_file(file).value(), before);
}

// Fills each part of the page at once (icon, response, media and two kinds of button) so the saved
// picture shows the whole section.
TEST_F(CommandsWidgetGui, TheSectionWithACustomCommandSelected)
{
    QImage image(48, 48, QImage::Format_RGB32);
    image.fill(QColor(0xe0, 0x80, 0x20));
    // The image is put straight into the bot's media folder because the command refers to it by a
    // path relative to the data root.
    fs::create_directories(root / "plugin/bot/media");
    ASSERT_TRUE(image.save(QString::fromStdString((root / "plugin/bot/media/poster.png").string())));
    put_commands(ojson::array(
        {ojson{{"trigger", "/promo"},
               {"response", "**Offerta** del giorno"},
               {"icon", "🎁"},
               {"media", "plugin/bot/media/poster.png"},
               {"buttons",
                {{{"label", "Orari"}, {"type", "text"}, {"argument", "Lun-Ven 9-18"}, {"icon", "🕘"}},
                 {{"label", "Sito"}, {"type", "link"}, {"argument", "https://example.com"}}}}}}));
    auto widget = make();
    list(widget.get())->setCurrentRow(kSystem);
    // The preview may arrive after the row is selected, so the test waits for its picture; without
    // this the page could be captured with an empty preview.
    ASSERT_TRUE(wait_until([&] {
        return !child<QLabel>(widget.get(), "mediaPreviewLabel")->pixmap(Qt::ReturnByValue).isNull();
    }));
    EXPECT_EQ(list(widget.get())->item(kSystem)->text(), QString::fromUtf8("🎁  /promo"));
    EXPECT_EQ(buttons(widget.get())->rowCount(), 2);
    test::save_page_shot(*widget, QStringLiteral("bot_commands.png"), QSize(1100, 800));
}

} // namespace
} // namespace qv::pages::bot_users
