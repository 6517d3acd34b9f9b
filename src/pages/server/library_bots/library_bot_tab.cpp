/*
 * Shows and drives the library bots from one widget, with the blocking work done elsewhere. A
 * button handler reads the targets from the two tables, copies them with the needed services into
 * a closure and hands it to run_action(), which runs it on an ActionWorker. The reply comes back
 * to on_action_finished(), which logs it and calls refresh_all(). A refresh runs read_snapshot()
 * on a second worker, stores the result in m_snapshot and rebuilds tables, counters and buttons
 * from it. Ticks and highlighted rows live in the tables alone, so each rebuild saves and restores
 * them by key.
 */
#include "pages/server/library_bots/library_bot_tab.h"

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include "base/logging.h"
#include "bot/library_bots/autostart.h"
#include "pages/server/library_bots/action_worker.h"
#include "pages/server/library_bots/console_log_sink.h"
#include "pages/server/library_bots/models/library_bot_texts.h"
#include "ui/console_style.h"
#include "ui/icon_helpers.h"
#include "ui/prompter.h"
#include "ui/table_utils.h"
#include "ui/theme/theme_tokens.h"
#include "ui/worker_holder.h"

namespace qv::pages::server::library_bots {

namespace {

using json = nlohmann::json;
// The item data role that holds a row's identity: the bot key as text in the bots table, the
// library id as a 64-bit integer in the libraries table. Row numbers change at each refresh, so
// selections are remembered by this value.
constexpr int kKeyRole = Qt::UserRole;
// Serves three uses: the heading, the title of the message boxes and the help_texts() key behind
// the heading's info button. Changing it without changing that key leaves the info box showing the
// bare title.
const QString kTitle = QStringLiteral("Bot Librerie");

std::shared_ptr<log::Logger> logger()
{
    return log::get("library_bot_tab");
}

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// Reads a snapshot field as display text. A missing or null field gives an empty string, a string
// comes back without quotes, and any other type is dumped as JSON, so the number 3 gives "3" and
// true gives "true".
std::string text_of(const json& row, const char* key)
{
    const auto it = row.find(key);
    if (it == row.end() || it->is_null())
        return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

/// The help of each item with an info button.
const std::map<QString, QString>& help_texts()
{
    // Built once, on first use. The keys have to equal, character for character, the strings given
    // to info_button(), with_info() and section(), and several of those are also button captions,
    // so a renamed button needs its key renamed here too.
    static const std::map<QString, QString> texts = {
        {QStringLiteral("Bot Librerie"),
         QStringLiteral(
             "I Bot Librerie sono bot Telegram dedicati alle librerie media: consegnano i file agli "
             "utenti autorizzati e leggono i canali dove sono archiviati i media. Non sono il bot "
             "principale di amministrazione e partono solo con \"Avvia\" o con l'auto-avvio "
             "all'apertura di Quiverly. Ogni libreria ha un solo bot responsabile, il suo bot "
             "predefinito, e puo' avere bot aggiuntivi.")},
        {QStringLiteral("Stato e avvio"),
         QStringLiteral("\"Avvia\" carica i bot gia' associati a librerie attive; \"Ferma\" chiude le loro "
                        "sessioni senza rimuovere le associazioni.")},
        {QStringLiteral("Auto-avvio"),
         QStringLiteral(
             "Se attivo, Quiverly avvia i Bot Librerie insieme al bot principale all'avvio. Partono "
             "solo i bot associati a librerie attive, quindi possono partire piu' bot diversi.")},
        {QStringLiteral("1. Bot disponibili"),
         QStringLiteral("Spunta uno o piu' bot. \"Responsabile\" usa un solo bot, le altre azioni anche piu' "
                        "bot.")},
        {QStringLiteral("2. Librerie e associazioni"),
         QStringLiteral("Spunta le librerie su cui lavorare. Una libreria ha un solo bot responsabile e "
                        "quanti bot aggiuntivi vuoi.")},
        {QStringLiteral("3. Azioni guidate"),
         QStringLiteral(
             "Le azioni usano il bot selezionato e le librerie spuntate. Se non spunti nulla, viene "
             "usata la riga libreria selezionata.")},
        {QStringLiteral("4. Test invio"),
         QStringLiteral("Invia un file reale a un utente gia' autorizzato per verificare associazione, "
                        "permessi del canale e consegna in privato.")},
        {QStringLiteral("Avvia"),
         QStringLiteral("Avvia solo i bot usati da almeno una libreria attiva: dieci librerie servite da tre "
                        "bot avviano quei tre bot.")},
        {QStringLiteral("Ferma"),
         QStringLiteral("Arresta il runtime dei Bot Librerie e chiude le sessioni Telegram dedicate. Le "
                        "associazioni salvate non vengono rimosse.")},
        {QStringLiteral("Aggiorna"),
         QStringLiteral("Rilegge bot, librerie, stato del runtime e conteggi senza cambiare associazioni o "
                        "permessi.")},
        {QStringLiteral("Tutte"), QStringLiteral("Spunta tutte le librerie visibili.")},
        {QStringLiteral("Nessuna"),
         QStringLiteral("Toglie la spunta a tutte le librerie; la riga evidenziata resta evidenziata.")},
        {QStringLiteral("Responsabile"),
         QStringLiteral("Rende il bot responsabile delle librerie spuntate: e' il bot predefinito della "
                        "libreria per deep link, consegne e riferimenti pubblici. Sceglierne un altro "
                        "sostituisce il precedente.")},
        {QStringLiteral("Aggiuntivo"),
         QStringLiteral(
             "Associa il bot come bot aggiuntivo, accanto al responsabile che resta invariato. Con "
             "piu' bot spuntati prova ogni coppia bot e libreria; una coppia gia' associata resta "
             "valida e il lavoro continua con le altre.")},
        {QStringLiteral("Rimuovi"),
         QStringLiteral("Rimuove l'associazione tra il bot selezionato e le librerie scelte.")},
        {QStringLiteral("Admin"),
         QStringLiteral(
             "Verifica che il bot possa leggere i canali Telegram delle librerie e, dove possibile, "
             "lo aggiunge o lo promuove admin. Servono i diritti di admin del tuo account su quei "
             "canali; il bot riceve solo i permessi minimi per la consegna.")},
        {QStringLiteral("Utente"),
         QStringLiteral("Il Telegram ID di un utente autorizzato nel database utenti del bot, che deve aver "
                        "aperto il bot in privato almeno una volta.")},
        {QStringLiteral("Media"),
         QStringLiteral("Facoltativo: se vuoto, Quiverly sceglie un file consegnabile della libreria "
                        "selezionata.")},
        {QStringLiteral("Singolo"),
         QStringLiteral(
             "Invia un singolo file a un utente autorizzato per verificare bot, libreria, canale e "
             "chat privata.")},
        {QStringLiteral("Multipart"),
         QStringLiteral(
             "Invia un media composto da piu' parti, se esiste, per provare file grandi o divisi.")},
    };
    return texts;
}

// The variant selects a colour rule in variants_sheet(); an empty one matches no rule and keeps
// the default look. The caption becomes part of the object name, so "Avvia" is found as
// "libraryBotButton_Avvia", and changing a caption changes that name.
QPushButton* action_button(const QString& text, const char* variant, const char* icon)
{
    auto* button = new QPushButton(text);
    button->setProperty("variant", QString::fromLatin1(variant));
    button->setObjectName(QStringLiteral("libraryBotButton_") + text);
    ui::set_button_icon(button, icon);
    button->setMinimumHeight(ui::px(30));
    return button;
}

// The rules match on the dynamic properties "variant" and "active" and on object names set
// elsewhere in this file, so both sides must be changed together. The sheet is set on the tab
// itself and reaches its children by inheritance.
QString variants_sheet()
{
    return QStringLiteral(
        "QPushButton[variant=\"success\"]{background:#eaf7ee;border:1px solid #8ed0a3;color:#176534;}"
        "QPushButton[variant=\"danger\"]{background:#fff0f0;border:1px solid #ef9a9a;color:#a82929;}"
        "QPushButton[variant=\"info\"]{background:#eef6ff;border:1px solid #8cbff4;color:#0b61ad;}"
        "QPushButton[variant=\"warning\"]{background:#fff6e8;border:1px solid #efbd75;color:#9a5b08;}"
        "QPushButton[active=\"true\"]{font-weight:bold;}"
        "QFrame#libraryBotCard{border:1px solid #d7dde5;border-radius:8px;}"
        "QLabel#libraryBotCardValue{font-size:18pt;font-weight:bold;}"
        "QLabel#libraryBotPill{border-radius:9px;padding:2px 10px;background:#eef1f5;}");
}

// Builds the layout both tables share, on which the rest of the code relies: column 0 holds the
// tick and the row key, column 1 the raw key or id, column 2 the name.
QTableWidget* make_table(const QStringList& headers)
{
    auto* table = new QTableWidget(0, headers.size());
    table->setHorizontalHeaderLabels(headers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Cell texts cannot be edited, yet the ticks still work: they depend on the flags given by
    // check_cell(), not on edit triggers.
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setAlternatingRowColors(true);
    table->setWordWrap(false);
    table->verticalHeader()->setVisible(false);
    // The key or id column stays in the table but out of sight. The later columns keep their
    // numbers, which is why the name is read from column 2.
    table->setColumnHidden(1, true);
    table->setMinimumHeight(ui::px(160));
    return table;
}

// Builds a text cell that carries the row's key. The table takes ownership of the item once
// setItem() receives it.
QTableWidgetItem* cell(const QString& text, const QVariant& key)
{
    auto* item = new QTableWidgetItem(text);
    item->setData(kKeyRole, key);
    return item;
}

/// The key of the highlighted row (none when no row is current and selected).
QVariant highlighted_key(const QTableWidget* table)
{
    // The current row and the selection are separate in Qt: a row can stay current after it was
    // deselected, for example with Ctrl+click. Both are tested so that a row the user no longer
    // sees highlighted does not count.
    const int row = table->currentRow();
    if (row < 0 || table->item(row, 0) == nullptr ||
        !table->selectionModel()->isRowSelected(row, QModelIndex()))
        return {};
    return table->item(row, 0)->data(kKeyRole);
}

/// Highlights the row of `key` again after a rebuild.
void highlight_key(QTableWidget* table, const QVariant& key)
{
    // An invalid key means nothing was highlighted before the rebuild, so nothing is highlighted
    // after it either.
    if (!key.isValid())
        return;
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->item(row, 0) != nullptr && table->item(row, 0)->data(kKeyRole) == key) {
            // Column 2 is the first visible text column. setCurrentCell() sets the current row and
            // selectRow() selects all of it; highlighted_key() and the target readers need both. A
            // key that is no longer in the table leaves no row highlighted.
            table->setCurrentCell(row, 2);
            table->selectRow(row);
            return;
        }
    }
}

QTableWidgetItem* check_cell(bool checked, const QVariant& key)
{
    auto* item = new QTableWidgetItem();
    // ItemIsEditable is left out, so the cell offers a tick box and no text editor.
    item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    item->setData(kKeyRole, key);
    return item;
}

} // namespace

// The prompter is chosen from m_services, not from the parameter, which has been moved from by
// then; m_services must therefore stay declared before m_prompter. The snapshot starts as an empty
// object, so lookups made before the first refresh find their defaults instead of throwing on a
// null value.
LibraryBotTab::LibraryBotTab(LibraryBotTabServices services, QWidget* parent)
    : QWidget(parent)
    , m_services(std::move(services))
    , m_prompter(m_services.prompter != nullptr ? m_services.prompter : &ui::qt_prompter())
    , m_worker(std::make_unique<ui::WorkerHolder>())
    , m_refresh(std::make_unique<ui::WorkerHolder>())
    , m_side(std::make_unique<ui::WorkerHolder>())
    , m_snapshot(std::make_unique<json>(json::object()))
{
    setObjectName(QStringLiteral("library_bot_tab"));
    setProperty(ui::kNoOuterScrollProperty, true);
    // The order matters: build_ui() creates the console that the log sink is attached to and the
    // widgets that apply_state() writes to. The refresh comes last because its reply fills all of
    // them.
    build_ui();
    ConsoleLogSink::attach(m_console);
    apply_state();
    refresh_all();
}

LibraryBotTab::~LibraryBotTab()
{
    // A worker that does not end in time is left to finish alone: it touches no widget.
    m_worker->stop(ui::kWorkerBound, true);
    m_refresh->stop(ui::kWorkerBound, true);
    m_side->stop(ui::kWorkerBound, true);
}

// Makes the round help button for one item. The item text is both the lookup key and the title of
// the box, and a key with no entry shows the item text itself.
QWidget* LibraryBotTab::info_button(const QString& item)
{
    auto* button = new QPushButton(QStringLiteral("\u2139"));
    button->setObjectName(QStringLiteral("libraryBotInfo_") + item);
    button->setToolTip(QStringLiteral("Spiega questa funzione"));
    // Keeps the many help buttons out of the Tab key order, so the keyboard moves between the real
    // controls only.
    button->setFocusPolicy(Qt::NoFocus);
    button->setFixedSize(ui::px(22), ui::px(22));
    // The radius of 11 is half of the 22 side, which turns the square button into a circle; change
    // the two sizes together.
    button->setStyleSheet(QStringLiteral("border-radius:%1px;padding:0;").arg(ui::px(11)));
    connect(button, &QPushButton::clicked, this, [this, item] {
        const auto it = help_texts().find(item);
        m_prompter->show_box(
            ui::BoxKind::information, this, item, it != help_texts().end() ? it->second : item);
    });
    return button;
}

// Wraps a widget and its help button in a new box, which becomes the parent of both. The stretch
// of 1 gives the spare width to the widget, while the help button keeps its fixed size.
QWidget* LibraryBotTab::with_info(QWidget* widget, const QString& item)
{
    auto* box = new QWidget();
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(ui::px(4));
    row->addWidget(widget, 1);
    row->addWidget(info_button(item));
    return box;
}

// The title is also the help key, so each section title needs an entry in help_texts(). The body
// is reparented to the frame returned here.
QFrame* LibraryBotTab::section(const QString& title, QWidget* body)
{
    auto* frame = new QFrame();
    frame->setObjectName(QStringLiteral("libraryBotSection"));
    frame->setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(frame);
    auto* head = new QHBoxLayout();
    auto* label = new QLabel(title);
    label->setStyleSheet(QStringLiteral("font-weight:bold;"));
    head->addWidget(label);
    head->addWidget(info_button(title));
    head->addStretch(1);
    column->addLayout(head);
    column->addWidget(body);
    return frame;
}

// Builds the header with its two page switches and the stacked pages below it. The associations
// page is complete from the start, while the users page is only a placeholder until show_page(1)
// asks for the real one.
void LibraryBotTab::build_ui()
{
    setStyleSheet(variants_sheet());
    auto* root = new QVBoxLayout(this);

    auto* header = new QFrame();
    header->setObjectName(QStringLiteral("libraryBotHeader"));
    auto* head = new QGridLayout(header);
    auto* title = new QLabel(kTitle);
    title->setStyleSheet(QStringLiteral("font-size:16pt;font-weight:bold;"));
    auto* title_row = new QHBoxLayout();
    title_row->addWidget(title);
    title_row->addWidget(info_button(kTitle));
    title_row->addStretch(1);
    head->addLayout(title_row, 0, 0);
    auto* subtitle = new QLabel(QStringLiteral("Seleziona un bot, scegli una o piu' librerie, poi decidi se "
                                               "renderlo responsabile o aggiuntivo."));
    subtitle->setWordWrap(true);
    head->addWidget(subtitle, 1, 0);
    auto* switches = new QHBoxLayout();
    m_assoc_btn = new QPushButton(QStringLiteral("Associazioni"));
    m_users_btn = new QPushButton(QStringLiteral("Utenti"));
    ui::set_button_icon(m_assoc_btn, "library");
    ui::set_button_icon(m_users_btn, "users");
    for (auto* button : {m_assoc_btn, m_users_btn}) {
        button->setCheckable(true);
        button->setProperty("qv_role", QStringLiteral("info"));
        switches->addWidget(button);
    }
    m_state_pill = new QLabel(QStringLiteral("Fermo"));
    m_state_pill->setObjectName(QStringLiteral("libraryBotPill"));
    switches->addWidget(m_state_pill);
    head->addLayout(switches, 0, 1, 2, 1, Qt::AlignRight | Qt::AlignVCenter);
    root->addWidget(header);

    m_pages = new QTabWidget();
    // With the tab bar hidden, the tab widget acts as a plain stack driven by the two header
    // buttons. Index 0 is the associations page and index 1 the users page, and show_page() relies
    // on that order.
    m_pages->tabBar()->hide();
    m_pages->addTab(build_associations_page(), QStringLiteral("Associazioni"));
    m_users_placeholder = new QWidget();
    auto* users_column = new QVBoxLayout(m_users_placeholder);
    m_users_label = new QLabel(QStringLiteral("Gestione utenti condivisa con Bot > Users."));
    m_users_label->setAlignment(Qt::AlignCenter);
    users_column->addWidget(m_users_label);
    m_pages->addTab(m_users_placeholder, QStringLiteral("Utenti"));
    root->addWidget(m_pages, 1);
    connect(m_assoc_btn, &QPushButton::clicked, this, [this] { show_page(0); });
    connect(m_users_btn, &QPushButton::clicked, this, [this] { show_page(1); });
    // Called once both pages and both buttons exist, to give the buttons their first checked and
    // bold state.
    show_page(0);
}

// Builds the whole working page, from status cards to log console, and connects its signals at the
// end, once all the widgets they touch exist. The returned scroll area owns the body and
// everything in it.
QWidget* LibraryBotTab::build_associations_page()
{
    auto* area = new QScrollArea();
    // The body follows the width of the area and the horizontal bar is off, so a narrow window
    // squeezes the content and only vertical scrolling remains.
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* body = new QWidget();
    auto* column = new QVBoxLayout(body);

    // Stato e avvio
    auto* status = new QWidget();
    auto* status_column = new QVBoxLayout(status);
    auto* cards = new QHBoxLayout();
    // The label is passed as a reference to a pointer, so each call fills in the member that
    // apply_snapshot() and the fill methods later write to. The cards show "0" until the first
    // snapshot arrives.
    const auto card = [&cards](const QString& caption, QLabel*& value) {
        auto* frame = new QFrame();
        frame->setObjectName(QStringLiteral("libraryBotCard"));
        auto* inner = new QVBoxLayout(frame);
        auto* label = new QLabel(caption);
        value = new QLabel(QStringLiteral("0"));
        value->setObjectName(QStringLiteral("libraryBotCardValue"));
        value->setAccessibleName(caption);
        inner->addWidget(label);
        inner->addWidget(value);
        cards->addWidget(frame);
    };
    card(QStringLiteral("Utenti autorizzati"), m_card_users);
    card(QStringLiteral("Bot configurati"), m_card_bots);
    card(QStringLiteral("Librerie assegnate"), m_card_libraries);
    card(QStringLiteral("Bot in esecuzione"), m_card_running);
    status_column->addLayout(cards);
    auto* controls = new QHBoxLayout();
    m_autostart = new QCheckBox(QStringLiteral("Auto-avvio"));
    m_autostart->setToolTip(
        QStringLiteral("Avvia i Bot Librerie all'apertura di Quiverly insieme al Bot principale."));
    controls->addWidget(with_info(m_autostart, QStringLiteral("Auto-avvio")));
    m_start_btn = action_button(QStringLiteral("Avvia"), "success", "start");
    m_stop_btn = action_button(QStringLiteral("Ferma"), "danger", "stop");
    m_refresh_btn = action_button(QStringLiteral("Aggiorna"), "info", "refresh");
    for (auto* button : {m_start_btn, m_stop_btn, m_refresh_btn})
        controls->addWidget(with_info(button, button->text()));
    controls->addStretch(1);
    status_column->addLayout(controls);
    column->addWidget(section(QStringLiteral("Stato e avvio"), status));

    m_hint =
        new QLabel(QStringLiteral("Passo 1: seleziona un bot. Passo 2: spunta una o piu' librerie. Passo 3: "
                                  "scegli Responsabile, Aggiuntivo o Admin."));
    m_hint->setObjectName(QStringLiteral("libraryBotHint"));
    m_hint->setWordWrap(true);
    column->addWidget(m_hint);

    // Column order is fixed by fill_bots(): after the tick it writes key, name, hint, config,
    // state and libraries. A header added or moved here needs the same change in that list.
    m_bots = make_table({QString(),
                         QStringLiteral("Key"),
                         QStringLiteral("Bot"),
                         QStringLiteral("Token"),
                         QStringLiteral("Config"),
                         QStringLiteral("Stato"),
                         QStringLiteral("Librerie")});
    m_bots->setObjectName(QStringLiteral("libraryBotBots"));
    ui::configure_responsive_table(m_bots);
    column->addWidget(section(QStringLiteral("1. Bot disponibili"), m_bots));

    // The seven headers after the tick match, in order, the cells written by fill_libraries().
    // Column 2 must remain the name, since target_libraries() takes the label from it.
    m_libraries = make_table({QString(),
                              QStringLiteral("ID"),
                              QStringLiteral("Nome"),
                              QStringLiteral("Tipo"),
                              QStringLiteral("Cartella"),
                              QStringLiteral("Bot associati"),
                              QStringLiteral("Permessi"),
                              QStringLiteral("Errore")});
    m_libraries->setObjectName(QStringLiteral("libraryBotLibraries"));
    ui::configure_responsive_table(m_libraries);
    // Column 4 is the folder, "Cartella", which takes up the spare width. The call follows
    // configure_responsive_table() so that this resize mode is the one that stands for the column.
    m_libraries->horizontalHeader()->setSectionResizeMode(4, QHeaderView::Stretch);
    column->addWidget(section(QStringLiteral("2. Librerie e associazioni"), m_libraries));

    auto* actions = new QWidget();
    auto* grid = new QGridLayout(actions);
    const std::vector<std::tuple<QString, const char*, const char*>> buttons = {
        {QStringLiteral("Tutte"), "", "allow"},
        {QStringLiteral("Nessuna"), "", "clear"},
        {QStringLiteral("Responsabile"), "success", "allow"},
        {QStringLiteral("Aggiuntivo"), "info", "add"},
        {QStringLiteral("Rimuovi"), "danger", "delete"},
        {QStringLiteral("Admin"), "warning", "security"},
    };
    // Keeps the buttons by caption for the connections below. A lookup with a caption that is not
    // in the list would insert a null pointer, so the captions in both places have to agree.
    std::map<QString, QPushButton*> made;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        const auto& [text, variant, icon] = buttons[i];
        auto* button = action_button(text, variant, icon);
        made[text] = button;
        // Fills the grid two by two: the six buttons take three rows, and index 3, "Aggiuntivo",
        // lands in row 1, column 1.
        grid->addWidget(with_info(button, text), static_cast<int>(i / 2), static_cast<int>(i % 2));
    }
    column->addWidget(section(QStringLiteral("3. Azioni guidate"), actions));

    auto* test = new QWidget();
    auto* test_grid = new QGridLayout(test);
    m_user_edit = new QLineEdit();
    m_user_edit->setObjectName(QStringLiteral("libraryBotUser"));
    m_user_edit->setPlaceholderText(QStringLiteral("Telegram ID utente autorizzato"));
    m_media_edit = new QLineEdit();
    m_media_edit->setObjectName(QStringLiteral("libraryBotMedia"));
    m_media_edit->setPlaceholderText(QStringLiteral("ID media opzionale"));
    test_grid->addWidget(with_info(new QLabel(QStringLiteral("Utente")), QStringLiteral("Utente")), 0, 0);
    test_grid->addWidget(m_user_edit, 0, 1);
    test_grid->addWidget(with_info(new QLabel(QStringLiteral("Media")), QStringLiteral("Media")), 1, 0);
    test_grid->addWidget(m_media_edit, 1, 1);
    auto* single = action_button(QStringLiteral("Singolo"), "info", "file");
    auto* multipart = action_button(QStringLiteral("Multipart"), "info", "backup");
    test_grid->addWidget(with_info(single, single->text()), 2, 0);
    test_grid->addWidget(with_info(multipart, multipart->text()), 2, 1);
    column->addWidget(section(QStringLiteral("4. Test invio"), test));

    m_console = new QPlainTextEdit();
    m_console->setPlaceholderText(QStringLiteral("Log Bot Librerie, controlli permessi e test invio."));
    ui::apply_console_style(m_console);
    m_console->setMinimumHeight(ui::px(180));
    column->addWidget(new ui::ConsolePanel(QStringLiteral("Log Bot Librerie"), m_console));
    area->setWidget(body);

    connect(m_start_btn, &QPushButton::clicked, this, &LibraryBotTab::start_bots);
    connect(m_stop_btn, &QPushButton::clicked, this, &LibraryBotTab::stop_bots);
    connect(m_refresh_btn, &QPushButton::clicked, this, &LibraryBotTab::refresh_all);
    connect(made[QStringLiteral("Tutte")], &QPushButton::clicked, this, &LibraryBotTab::select_all_libraries);
    connect(made[QStringLiteral("Nessuna")],
            &QPushButton::clicked,
            this,
            &LibraryBotTab::clear_checked_libraries);
    connect(
        made[QStringLiteral("Responsabile")], &QPushButton::clicked, this, [this] { assign_selected(true); });
    connect(
        made[QStringLiteral("Aggiuntivo")], &QPushButton::clicked, this, [this] { assign_selected(false); });
    connect(made[QStringLiteral("Rimuovi")], &QPushButton::clicked, this, &LibraryBotTab::unassign_selected);
    connect(made[QStringLiteral("Admin")],
            &QPushButton::clicked,
            this,
            &LibraryBotTab::check_permissions_selected);
    connect(single, &QPushButton::clicked, this, [this] { test_send(false); });
    connect(multipart, &QPushButton::clicked, this, [this] { test_send(true); });
    // The toggled signal also fires when code changes the box, which is why apply_snapshot()
    // blocks it while showing the stored flag.
    connect(m_autostart, &QCheckBox::toggled, this, &LibraryBotTab::on_autostart_toggled);
    // itemChanged reports ticks and itemSelectionChanged reports the highlighted row. The hint
    // needs both, because the highlighted row becomes the target when nothing is ticked.
    for (auto* table : {m_bots, m_libraries}) {
        connect(table, &QTableWidget::itemChanged, this, &LibraryBotTab::update_hint);
        connect(table, &QTableWidget::itemSelectionChanged, this, &LibraryBotTab::update_hint);
    }
    return area;
}

// Switches page and brings both header buttons in line with it. The checked state is set
// explicitly because a checkable button flips itself when clicked: a second click on the active
// one would otherwise leave it unchecked.
void LibraryBotTab::show_page(int index)
{
    m_pages->setCurrentIndex(index);
    m_assoc_btn->setChecked(index == 0);
    m_users_btn->setChecked(index == 1);
    for (auto* button : {m_assoc_btn, m_users_btn}) {
        button->setProperty("active", button->isChecked());
        // Qt does not re-evaluate a property selector when a dynamic property changes. Removing
        // and reapplying the style makes the [active="true"] rule take effect or go away.
        button->style()->unpolish(button);
        button->style()->polish(button);
    }
    if (index == 1)
        ensure_users_page();
}

// Creates the users page the first time it is shown and swaps it for the placeholder. After a
// failure m_users_widget is still null, so each later visit tries again.
void LibraryBotTab::ensure_users_page()
{
    if (m_users_widget != nullptr)
        return;
    try {
        // An absent factory and a factory that returns null are turned into the same exception, so
        // these cases and anything the factory itself throws end in the one handler that logs and
        // shows the reason.
        if (!m_services.users_page)
            throw std::runtime_error("modulo non in questa build");
        QWidget* made = m_services.users_page(m_pages);
        if (made == nullptr)
            throw std::runtime_error("modulo non in questa build");
        m_users_widget = made;
        m_users_widget->setWindowTitle(QStringLiteral("Utenti"));
        // The new page goes in at the placeholder's own index, which keeps the users page at index
        // 1. removeTab() takes the page out without deleting it and makes another tab current,
        // hence the setCurrentIndex() after the insertion and the separate deleteLater().
        const int at = m_pages->indexOf(m_users_placeholder);
        m_pages->removeTab(at);
        m_pages->insertTab(at, m_users_widget, QStringLiteral("Utenti"));
        m_pages->setCurrentIndex(at);
        m_users_placeholder->deleteLater();
        m_users_placeholder = nullptr;
        // The label is a child of the placeholder and is deleted with it, so its pointer is
        // cleared as well; the handler below tests it before use.
        m_users_label = nullptr;
        m_users_widget->show();
    } catch (const std::exception& e) {
        logger()->error("Errore caricando gestione utenti condivisa: {}", e.what());
        if (m_users_label != nullptr)
            m_users_label->setText(QStringLiteral("Gestione utenti non disponibile: ") +
                                   QString::fromUtf8(e.what()));
    }
}

// Starts a background read of the whole page state. Called by the constructor, by the refresh
// button and after each action.
void LibraryBotTab::refresh_all()
{
    if (m_refresh->running()) {
        // Requests made during a running refresh collapse into one flag: three calls in that time
        // cause one further run, not three. That run starts after the current one has ended, so it
        // sees changes the current read may have missed.
        m_refresh_again = true;
        return;
    }
    // The services are captured by copy, so the worker reads nothing from the tab and can outlive
    // it.
    auto* worker = new ActionWorker([services = m_services] { return read_snapshot(services); });
    connect(worker,
            &ActionWorker::finished_result,
            this,
            [this](bool, const QString& message, const QString& payload) {
                // The holder is emptied before anything else. If it still counted as running, the
                // repeat call further down would only set the flag again and no new refresh would
                // start.
                m_refresh->reset();
                // With exceptions off, unreadable text gives a discarded value. That value is not
                // an array, so it takes the error branch below.
                const json result = json::parse(payload.toStdString(), nullptr, false);
                // The test looks at the shape, not at the success flag: [true, "", {...}] is
                // applied, while a reply of only [false, "reason"] has no third element and is
                // logged. The old snapshot and tables then stay as they were.
                if (result.is_array() && result.size() >= 3) {
                    *m_snapshot = result[2];
                    apply_snapshot();
                } else {
                    console_line(QStringLiteral("ERRORE: aggiornamento Bot Librerie non riuscito: ") +
                                 message);
                }
                ++m_refreshes_done;
                // The flag is cleared as it is read, so one request made during the run gives one
                // more run and not an endless chain.
                if (std::exchange(m_refresh_again, false))
                    refresh_all();
            });
    m_refresh->reset(worker);
    worker->start();
}

// Copies m_snapshot into the widgets. The bots table is filled before the libraries table because
// fill_libraries() ends by updating the hint, which reads both.
void LibraryBotTab::apply_snapshot()
{
    const json& snapshot = *m_snapshot;
    fill_bots();
    fill_libraries();
    m_card_users->setText(QString::number(snapshot.value("authorized", std::int64_t{0})));
    m_card_running->setText(QString::number(snapshot.value("running_bots", 0)));
    m_running = snapshot.value("running", false);
    // A missing or non-boolean flag leaves the check box as it is rather than showing "off" for a
    // state that is not known.
    if (const auto flag = snapshot.find("autostart"); flag != snapshot.end() && flag->is_boolean()) {
        // Without the blocker, showing the stored flag would trigger on_autostart_toggled() and
        // write the setting back at refresh time.
        const QSignalBlocker blocker(m_autostart);
        m_autostart->setChecked(flag->get<bool>());
    }
    for (const auto& error : snapshot.value("errors", json::array()))
        console_line(QStringLiteral("ERRORE: aggiornamento ") + q(error.get<std::string>()));
    // Comes after m_running has its new value, which decides the pill and the two buttons.
    apply_state();
}

// Rebuilds the bots table from the snapshot and keeps the user's ticks and highlight by key. With
// A and B ticked and a new list of B and C, B stays ticked, C starts unticked and A is forgotten.
void LibraryBotTab::fill_bots()
{
    std::set<QString> checked;
    for (int row = 0; row < m_bots->rowCount(); ++row)
        if (auto* item = m_bots->item(row, 0); item != nullptr && item->checkState() == Qt::Checked)
            checked.insert(item->data(kKeyRole).toString());
    const json bots = m_snapshot->value("bots", json::array());
    // Read before the rows are removed, since setRowCount(0) deletes the items and with them the
    // current row and selection.
    const QVariant current = highlighted_key(m_bots);
    int configured = 0;
    {
        // Keeps the table's own signals silent during the rebuild, so update_hint() does not run
        // on half-filled rows.
        const QSignalBlocker blocker(m_bots);
        m_bots->setRowCount(0);
        m_bots->setRowCount(static_cast<int>(bots.size()));
        int row = 0;
        for (const auto& bot : bots) {
            const QString key = q(text_of(bot, "key"));
            configured += bot.value("configured", false) ? 1 : 0;
            m_bots->setItem(row, 0, check_cell(checked.contains(key), key));
            // The order follows the headers from column 1 on. The loop below adds 1 to each index
            // because column 0 is the tick, so "hint", at index 2, lands in column 3.
            const QStringList cells = {key,
                                       q(text_of(bot, "name")),
                                       q(text_of(bot, "hint")),
                                       q(text_of(bot, "config")),
                                       q(text_of(bot, "state")),
                                       q(text_of(bot, "libraries"))};
            for (int c = 0; c < cells.size(); ++c)
                m_bots->setItem(row, c + 1, cell(cells[c], key));
            ++row;
        }
        highlight_key(m_bots, current);
    }
    m_card_bots->setText(QString::number(configured));
}

// Same rebuild as fill_bots(), with the numeric library id as key. The card counts the rows marked
// "assigned", not the number of links.
void LibraryBotTab::fill_libraries()
{
    std::set<qlonglong> checked;
    for (int row = 0; row < m_libraries->rowCount(); ++row)
        if (auto* item = m_libraries->item(row, 0); item != nullptr && item->checkState() == Qt::Checked)
            checked.insert(item->data(kKeyRole).toLongLong());
    const json libraries = m_snapshot->value("libraries", json::array());
    const QVariant current = highlighted_key(m_libraries);
    int assigned = 0;
    {
        const QSignalBlocker blocker(m_libraries);
        m_libraries->setRowCount(0);
        m_libraries->setRowCount(static_cast<int>(libraries.size()));
        int row = 0;
        for (const auto& library : libraries) {
            const qlonglong id = library.value("id", std::int64_t{0});
            assigned += library.value("assigned", false) ? 1 : 0;
            m_libraries->setItem(row, 0, check_cell(checked.contains(id), id));
            const QStringList cells = {QString::number(id),
                                       q(text_of(library, "name")),
                                       q(text_of(library, "type")),
                                       q(text_of(library, "root")),
                                       q(text_of(library, "bots_text")),
                                       q(text_of(library, "status")),
                                       q(text_of(library, "error"))};
            for (int c = 0; c < cells.size(); ++c)
                m_libraries->setItem(row, c + 1, cell(cells[c], id));
            ++row;
        }
        highlight_key(m_libraries, current);
    }
    m_card_libraries->setText(QString::number(assigned));
    // The table signals were blocked during both rebuilds, so the hint is brought up to date here,
    // once, for the two tables together.
    update_hint();
}

// Derives the pill and the buttons from m_running, which is the state at the last snapshot. After
// a start or stop they change when the following refresh arrives. Start also needs a runtime to be
// present.
void LibraryBotTab::apply_state()
{
    m_state_pill->setText(m_running ? QStringLiteral("Avviato") : QStringLiteral("Fermo"));
    m_start_btn->setEnabled(m_services.runtime.has_value() && !m_running);
    m_stop_btn->setEnabled(m_running);
}

// Returns the bots an action works on: the ticked rows from top to bottom, or the highlighted row
// if none is ticked. One tick is enough to make the highlight irrelevant.
std::vector<BotTarget> LibraryBotTab::target_bots() const
{
    const auto label_of = [this](int row) {
        const QString key = m_bots->item(row, 0)->data(kKeyRole).toString();
        const auto* name = m_bots->item(row, 2);
        const QString shown = name != nullptr ? name->text() : QString();
        // A bot without a name is labelled with the first 8 characters of its key, so "ABCDEFGHIJ"
        // appears as "ABCDEFGH". The caller must have checked that column 0 of the row has an
        // item.
        return BotTarget{key.toStdString(), (shown.isEmpty() ? key.left(8) : shown).toStdString()};
    };
    std::vector<BotTarget> out;
    std::set<std::string> seen;
    for (int row = 0; row < m_bots->rowCount(); ++row) {
        const auto* item = m_bots->item(row, 0);
        if (item != nullptr && item->checkState() == Qt::Checked) {
            auto target = label_of(row);
            // A key that occurs in two rows is taken once, with the label of the upper row.
            if (seen.insert(target.key).second)
                out.push_back(std::move(target));
        }
    }
    if (out.empty()) {
        const int row = m_bots->currentRow();
        if (row >= 0 && row < m_bots->rowCount() && m_bots->item(row, 0) != nullptr &&
            m_bots->selectionModel()->isRowSelected(row, QModelIndex()))
            out.push_back(label_of(row));
    }
    return out;
}

// Follows the same rule as target_bots(): ticked rows first, else the highlighted one. A library
// without a name gets its id as label, so id 7 appears as "Libreria 7".
std::vector<LibraryTarget> LibraryBotTab::target_libraries() const
{
    const auto target_of = [this](int row) {
        const qlonglong id = m_libraries->item(row, 0)->data(kKeyRole).toLongLong();
        const auto* name = m_libraries->item(row, 2);
        const QString shown = name != nullptr ? name->text() : QString();
        return LibraryTarget{id,
                             (shown.isEmpty() ? QStringLiteral("Libreria %1").arg(id) : shown).toStdString()};
    };
    std::vector<LibraryTarget> out;
    std::set<std::int64_t> seen;
    for (int row = 0; row < m_libraries->rowCount(); ++row) {
        const auto* item = m_libraries->item(row, 0);
        if (item != nullptr && item->checkState() == Qt::Checked) {
            auto target = target_of(row);
            // fill_libraries() stores id 0 for an entry without an id, so ticked rows with no
            // positive id are passed over, as are repeated ids.
            if (target.id > 0 && seen.insert(target.id).second)
                out.push_back(std::move(target));
        }
    }
    if (out.empty()) {
        if (const auto row = highlighted_library(); row)
            out.push_back(target_of(static_cast<int>(*row)));
    }
    return out;
}

// Returns the row index in the table, not the library id. A caller that needs the id reads it from
// the key in column 0 of that row.
std::optional<std::int64_t> LibraryBotTab::highlighted_library() const
{
    const int row = m_libraries->currentRow();
    if (row < 0 || row >= m_libraries->rowCount() || m_libraries->item(row, 0) == nullptr ||
        !m_libraries->selectionModel()->isRowSelected(row, QModelIndex()))
        return std::nullopt;
    return row;
}

// Looks up the responsible bot's key in the last snapshot, without touching the database. Empty
// when the library is not listed or has no responsible bot, so callers treat both the same way.
std::string LibraryBotTab::responsible_of(std::int64_t library_id) const
{
    for (const auto& library : m_snapshot->value("libraries", json::array()))
        if (library.value("id", std::int64_t{0}) == library_id)
            return text_of(library, "responsible");
    return {};
}

// Uses the same target readers as the actions, so the hint describes what a click on an action
// button would work on.
void LibraryBotTab::update_hint()
{
    std::vector<std::string> labels;
    for (const auto& bot : target_bots())
        labels.push_back(bot.label);
    m_hint->setText(q(selection_hint(labels, target_libraries().size())));
}

bool LibraryBotTab::busy() const
{
    return m_worker->running();
}

// Returns true when the caller has to stop. Once it returns false, m_services.runtime holds a
// value, which the handlers rely on when they dereference it.
bool LibraryBotTab::runtime_missing(bool report)
{
    if (m_services.runtime)
        return false;
    if (report) {
        const QString text =
            QStringLiteral("Core Bot Librerie non disponibile: ") + q(m_services.runtime_error);
        console_line(QStringLiteral("ERRORE: ") + text);
        warn(text);
    }
    return true;
}

// The single entry point for user actions, one at a time: a second one is refused with a message,
// not queued. The body runs on a worker thread, so it must own copies of all it needs, touch no
// widget and return [ok, message] with optional details as a third element.
void LibraryBotTab::run_action(std::function<nlohmann::json()> body)
{
    if (m_worker->running()) {
        info(QStringLiteral("Un'operazione è già in corso."));
        return;
    }
    auto* worker = new ActionWorker(std::move(body));
    connect(worker, &ActionWorker::finished_result, this, &LibraryBotTab::on_action_finished);
    m_worker->reset(worker);
    worker->start();
}

// Ends each action started by run_action(): frees the holder, logs the message and its detail
// lines, then refreshes.
void LibraryBotTab::on_action_finished(bool ok, const QString& message, const QString& payload)
{
    m_worker->reset();
    console_line((ok ? QStringLiteral("OK: ") : QStringLiteral("ERRORE: ")) + message);
    for (const auto& line : detail_lines(json::parse(payload.toStdString(), nullptr, false)))
        console_line(q(line));
    // Runs after failures too, since an action over several pairs may have changed some of them
    // before it stopped. It comes ahead of the warning, so the new read does not depend on when
    // the user closes the box.
    refresh_all();
    if (!ok)
        warn(message);
}

void LibraryBotTab::start_bots()
{
    if (runtime_missing(true))
        return;
    run_action([start = m_services.runtime->start]() -> json {
        const auto started = start();
        // Two outcomes count as failure: an error, reported with its own message, and a successful
        // call that returns false, meaning that no bot was started.
        if (!started.ok())
            return json::array({false, started.error().message});
        return started.value()
                   ? json::array({true, "Bot Librerie avviati."})
                   : json::array({false, "Nessun Bot Librerie avviato. Controlla token e API ID/API Hash."});
    });
}

void LibraryBotTab::stop_bots()
{
    if (runtime_missing(true))
        return;
    // Only the stop function is copied into the closure, not the tab. A false value here means
    // there was nothing to stop.
    run_action([stop = m_services.runtime->stop]() -> json {
        const auto stopped = stop();
        if (!stopped.ok())
            return json::array({false, stopped.error().message});
        return stopped.value() ? json::array({true, "Bot Librerie arrestati."})
                               : json::array({false, "Bot Librerie non in esecuzione."});
    });
}

// Links the target bots to the target libraries, as responsible or as additional. There is no
// runtime_missing() check: assign_pairs() takes the runtime as an optional, so the request goes
// ahead without one.
void LibraryBotTab::assign_selected(bool primary)
{
    const auto bots = target_bots();
    const auto libraries = target_libraries();
    if (bots.empty() || libraries.empty()) {
        info(QStringLiteral("Seleziona uno o più bot e una o più librerie."));
        return;
    }
    if (primary) {
        // A library has a single responsible bot, so several bots would replace one another. As
        // additional bots they are welcome: two bots and three libraries make six pairs.
        if (bots.size() > 1) {
            info(QStringLiteral(
                "Per impostare il responsabile seleziona un solo bot. Una libreria puo' avere un "
                "solo responsabile."));
            return;
        }
        // The responsible keys come from the last refresh: no read on the GUI thread.
        const auto replaced =
            std::count_if(libraries.begin(), libraries.end(), [&](const LibraryTarget& library) {
                const std::string current = responsible_of(library.id);
                // Counts only real replacements. With one library that has no responsible bot, one
                // that already has this bot and one that has another, the count is 1; at 0 the
                // question is skipped.
                return !current.empty() && current != bots.front().key;
            });
        if (replaced > 0 &&
            !m_prompter->ask_yes_no(
                this,
                QStringLiteral("Sostituire responsabile?"),
                QStringLiteral("Stai per impostare un nuovo responsabile.\n\nOgni libreria puo' "
                               "avere un solo bot responsabile: quello attuale verra' "
                               "sostituito su %1 libreria/e.\n\nContinuare?")
                    .arg(replaced),
                false))
            return;
    }
    std::optional<LibraryBotRuntimeCalls> runtime = m_services.runtime;
    run_action([media = m_services.media, runtime = m_services.runtime, bots, libraries, primary] {
        return assign_pairs(media, runtime, bots, libraries, primary);
    });
}

// Removes links between bots and libraries after a confirmation. It needs the media database
// alone, so it works without a runtime.
void LibraryBotTab::unassign_selected()
{
    const auto libraries = target_libraries();
    if (libraries.empty()) {
        info(QStringLiteral("Seleziona una o più librerie."));
        return;
    }
    std::vector<std::string> keys;
    for (const auto& bot : target_bots())
        keys.push_back(bot.key);
    // With no bot chosen, the responsible bots of the chosen libraries are used, each once. For
    // three libraries led by A, A and B the keys are A and B, and the question speaks of 2 bots on
    // 3 libraries. Both lists go whole to unassign_pairs(), which takes every combination.
    if (keys.empty()) {
        for (const auto& library : libraries) {
            const std::string responsible = responsible_of(library.id);
            if (!responsible.empty() && std::find(keys.begin(), keys.end(), responsible) == keys.end())
                keys.push_back(responsible);
        }
    }
    if (keys.empty()) {
        info(QStringLiteral("Seleziona almeno un bot o una libreria con responsabile."));
        return;
    }
    const QString label = QStringLiteral("%1 bot su %2 libreria/e").arg(keys.size()).arg(libraries.size());
    if (!m_prompter->ask_yes_no(
            this, kTitle, QStringLiteral("Rimuovere l'associazione da %1?").arg(label), false))
        return;
    run_action(
        [media = m_services.media, keys, libraries] { return unassign_pairs(media, keys, libraries); });
}

// Starts the admin check for the chosen libraries, either with the chosen bots or, when there are
// none, with each library's own responsible bot.
void LibraryBotTab::check_permissions_selected()
{
    if (runtime_missing(true))
        return;
    const auto libraries = target_libraries();
    if (libraries.empty()) {
        info(QStringLiteral("Seleziona una o più librerie associate a un bot."));
        return;
    }
    auto bots = target_bots();
    const bool responsible_pass = bots.empty();
    if (responsible_pass)
        bots.push_back({"", "responsabile libreria"});
    // The names of all listed bots, not just the chosen ones, since a responsible bot found during
    // the check may be none of them. They are collected here because the worker may not read the
    // table.
    std::map<std::string, std::string> labels;
    for (int row = 0; row < m_bots->rowCount(); ++row)
        if (m_bots->item(row, 0) != nullptr && m_bots->item(row, 2) != nullptr)
            labels[m_bots->item(row, 0)->data(kKeyRole).toString().toStdString()] =
                m_bots->item(row, 2)->text().toStdString();
    // Grows by 90 per library with a floor of 180: one or two libraries give 180, three give 270,
    // five give 450. The number of bots does not enter into it.
    const double wait = std::max(180.0, 90.0 * static_cast<double>(libraries.size()));
    run_action(
        [media = m_services.media,
         check = m_services.runtime->check_admin,
         bots,
         libraries,
         labels,
         responsible_pass,
         wait] { return check_admin_pairs(media, check, bots, libraries, labels, responsible_pass, wait); });
}

// Sends one test item through one bot to one user. Each input is checked here, with its own
// message, before a worker is started.
void LibraryBotTab::test_send(bool multipart)
{
    if (runtime_missing(true))
        return;
    const auto bots = target_bots();
    // Having no bot is accepted at this point, since the library's responsible bot can take its
    // place below; only a choice of several is refused.
    if (bots.size() > 1) {
        info(QStringLiteral("Per il test invio seleziona un solo bot."));
        return;
    }
    // The test uses the highlighted library and ignores the ticks, unlike the guided actions. A
    // ticked but not highlighted library is therefore not enough.
    const auto row = highlighted_library();
    if (!row) {
        info(QStringLiteral("Seleziona una libreria."));
        return;
    }
    const std::int64_t library = m_libraries->item(static_cast<int>(*row), 0)->data(kKeyRole).toLongLong();
    const std::string bot = bots.empty() ? responsible_of(library) : bots.front().key;
    if (bot.empty()) {
        info(QStringLiteral("La libreria non ha bot associato."));
        return;
    }
    bool user_ok = false;
    // The flag is needed because toLongLong() returns 0 on failure: empty text or "12a" is
    // rejected through it, while surrounding spaces are trimmed and accepted.
    const qlonglong user = m_user_edit->text().trimmed().toLongLong(&user_ok);
    if (!user_ok) {
        info(QStringLiteral("Inserisci il Telegram ID dell'utente di test."));
        return;
    }
    // Passed on as text, with no check here; reading it, or choosing an item when it is empty, is
    // left to send_test_item().
    const QString media_text = m_media_edit->text().trimmed();
    run_action([media = m_services.media,
                send = m_services.runtime->send_item,
                bot,
                user,
                library,
                multipart,
                media_text = media_text.toStdString()] {
        return send_test_item(media, send, bot, user, library, multipart, media_text);
    });
}

void LibraryBotTab::select_all_libraries()
{
    {
        // Each changed tick would otherwise emit itemChanged and make update_hint() read both
        // tables again. The blocker limits that to the one call after the block.
        const QSignalBlocker blocker(m_libraries);
        for (int row = 0; row < m_libraries->rowCount(); ++row)
            if (auto* item = m_libraries->item(row, 0); item != nullptr && !m_libraries->isRowHidden(row))
                item->setCheckState(Qt::Checked);
    }
    update_hint();
}

// Removes the ticks but not the highlight, so a highlighted row becomes the target of the next
// action through the fallback in target_libraries().
void LibraryBotTab::clear_checked_libraries()
{
    {
        const QSignalBlocker blocker(m_libraries);
        for (int row = 0; row < m_libraries->rowCount(); ++row)
            if (auto* item = m_libraries->item(row, 0); item != nullptr)
                item->setCheckState(Qt::Unchecked);
    }
    update_hint();
}

// Saves the auto-start choice on its own worker and holder, so it neither waits for a running
// action nor shows up as one, and no refresh follows.
void LibraryBotTab::on_autostart_toggled(bool enabled)
{
    auto* worker = new ActionWorker([set = m_services.set_autostart, enabled]() -> json {
        if (set) {
            const auto saved = set(enabled);
            // Success needs both a call without error and a true value. The value is read only
            // after ok() has been tested.
            return json::array({saved.ok() && saved.value(), saved.ok() ? "" : saved.error().message});
        }
        // With no setter supplied, the choice goes to the bot module's own writer, whose boolean
        // result is the success flag.
        return json::array({bot::library_bots::set_bot_autostart_enabled(enabled), ""});
    });
    connect(worker, &ActionWorker::finished_result, this, [this](bool ok, const QString&, const QString&) {
        m_side->reset();
        // A failed save is reported in the console only. The check box keeps the user's choice
        // until a later snapshot sets it again.
        if (!ok)
            console_line(
                QStringLiteral("ATTENZIONE: impostazione auto-avvio non salvata in tutti i config."));
    });
    m_side->reset(worker);
    worker->start();
}

void LibraryBotTab::info(const QString& text)
{
    m_prompter->show_box(ui::BoxKind::information, this, kTitle, text);
}

void LibraryBotTab::warn(const QString& text)
{
    m_prompter->show_box(ui::BoxKind::warning, this, kTitle, text);
}

void LibraryBotTab::console_line(const QString& text)
{
    m_console->appendPlainText(text);
}

} // namespace qv::pages::server::library_bots
