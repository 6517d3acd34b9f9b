/*
 * Drives the channel side of the bot settings tab: it builds the channel table, the bot table of
 * the selected channel and the report, and runs the jobs behind their buttons. A long bot
 * operation checks its worker slot, gathers tokens and channels, takes the operation lock and
 * starts a worker; its done slot empties the slot, releases the lock and refreshes the tables.
 * m_channels holds the last channel list and m_maps what the registry knows of it; the tables are
 * drawn from these two, with the row's record kept as JSON in the cells. The build methods come
 * before start() and the actions, which use the widgets they make.
 */
#include "pages/settings/bot_fleet/bot_channel_regions.h"

#include <algorithm>

#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "base/logging.h"
#include "base/worker_pool.h"
#include "identities/bot_channel_access.h"
#include "identities/bot_fleet.h"
#include "identities/bot_matrix_report.h"
#include "identities/bot_tokens.h"
#include "identities/library_bot_registry.h"
#include "pages/settings/bot_fleet/bot_runtime_view.h"
#include "pages/settings/bot_fleet/bot_tokens_tab.h"
#include "pages/settings/bot_fleet/off_gui.h"
#include "pages/settings/bot_fleet/workers/bot_channel_workers.h"
#include "pages/settings/settings_format.h"
#include "pages/settings/settings_tab.h"
#include "storage/bot_access/bot_access_db.h"
#include "storage/media/media_db.h"
#include "storage/settings/settings_store.h"
#include "ui/icon_helpers.h"
#include "ui/prompter.h"
#include "ui/table_utils.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::settings::bot_fleet {

namespace {

using nlohmann::json;
namespace fleet = identities::fleet;

// Item role under which a cell keeps its row's record as JSON text. It belongs to the item, so it
// follows the row when the bot table is sorted.
constexpr int kDataRole = Qt::UserRole;
// Lowest pause used by the fix and assign actions. The larger value wins: with the delay box at
// 2500 the nomination waits 8000, with the box at 10000 it waits 10000.
constexpr int kSafeDelayMs = 8000;
// Serves detection twice: as the value when there is no delay box, and as the floor under the
// value the box holds.
constexpr int kDetectMinDelayMs = 1200;
// Put on a job's button when the worker reports that it is overdue; release_operation_lock()
// brings the saved caption back.
const QString kOverdueText = QStringLiteral("in chiusura…");

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

// Stores the record as text, so the QVariant needs no registered type; json_of() is the way back.
// The strings in the record must be valid UTF-8, since dump() in its default mode throws on
// others.
QVariant data_of(const json& data)
{
    return QVariant(qs(data.dump()));
}

// Gives back a record only when the cell holds a JSON object. A missing item, an empty cell,
// malformed text or another JSON type all end as nullopt, so callers need a single test.
std::optional<json> json_of(const QTableWidgetItem* item)
{
    if (item == nullptr)
        return std::nullopt;
    const QString text = item->data(kDataRole).toString();
    if (text.isEmpty())
        return std::nullopt;
    // With exceptions off, malformed text yields a discarded value, which fails the is_object()
    // test below instead of throwing into a slot.
    json parsed = json::parse(text.toStdString(), nullptr, false);
    if (!parsed.is_object())
        return std::nullopt;
    return parsed;
}

// Reads a field as text whichever way it was stored: the string "123" and the integer 123 both
// give "123". A missing or null field, a fraction, a boolean or a nested value gives an empty
// string, so empty means "nothing usable".
std::string text_of(const json& row, const char* key)
{
    const auto it = row.find(key);
    if (it == row.end() || it->is_null())
        return {};
    if (it->is_string())
        return it->get<std::string>();
    if (it->is_number_integer())
        return std::to_string(it->get<std::int64_t>());
    return {};
}

// Accepts a boolean or a number, so true and 1 both count as set and 0 does not. Text never
// counts, not even "1" or "true"; a missing or null field is false.
bool flag_of(const json& row, const char* key)
{
    const auto it = row.find(key);
    if (it == row.end() || it->is_null())
        return false;
    if (it->is_boolean())
        return it->get<bool>();
    return it->is_number() && it->get<double>() != 0;
}

// The parent owns the button. A null role leaves the "qv_role" property unset, which is how the
// neutral buttons are made.
QPushButton* tool_button(const QString& text, const char* icon, const char* role, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QStringLiteral("flatToolButton"));
    ui::set_button_icon(button, icon);
    if (role != nullptr)
        button->setProperty("qv_role", QString::fromLatin1(role));
    return button;
}

void name(QWidget* widget, const char* object_name)
{
    // The styled widgets keep their style name; the stable name for other regions and tests is a property.
    widget->setProperty("qv_name", QString::fromLatin1(object_name));
    // Buttons from tool_button() already carry "flatToolButton", so for them only the property
    // changes; overwriting the object name would take them out of the style rules that select by
    // it.
    if (widget->objectName().isEmpty())
        widget->setObjectName(QString::fromLatin1(object_name));
}

// Takes the object entries of "rows" in their order. A missing or non-array field gives an empty
// list, so a result without rows is reported as 0/0 instead of failing.
std::vector<json> rows_of(const json& result)
{
    std::vector<json> out;
    if (const auto it = result.find("rows"); it != result.end() && it->is_array())
        for (const auto& row : *it)
            if (row.is_object())
                out.push_back(row);
    return out;
}

// A counter that is absent or not a number reads as 0, which lets the closing messages be built
// from a partial summary.
int count_of(const json& summary, const char* key)
{
    const auto it = summary.find(key);
    return it != summary.end() && it->is_number() ? it->get<int>() : 0;
}

// The first number of the "x/y" in the closing messages; the second is the size of the same list,
// so the two always describe one set of rows.
int ok_rows(const std::vector<json>& rows)
{
    return static_cast<int>(
        std::count_if(rows.begin(), rows.end(), [](const json& r) { return flag_of(r, "ok"); }));
}

// The cast gives QString::number one exact overload, whatever integer type size_t is on the
// platform.
QString n(std::size_t value)
{
    return QString::number(static_cast<qulonglong>(value));
}

} // namespace

// The tab is the QObject parent, so this object ends with it. The pool is held by shared pointer
// because the channel worker receives it too.
BotChannelRegions::BotChannelRegions(BotTokensTab& tab, BotFleetServices services)
    : QObject(&tab)
    , m_tab(tab)
    , m_services(std::move(services))
    , m_pool(std::make_shared<WorkerPool>(1))
{
    // A registry handed in is used as it is; otherwise one is built over default-constructed
    // databases. Background jobs copy this shared pointer, so the registry stays alive as long as
    // a job still uses it.
    if (!m_services.registry)
        m_services.registry = std::make_shared<identities::LibraryBotRegistry>(
            storage::bot_access::BotAccessDb(), storage::media::MediaDb());
}

BotChannelRegions::~BotChannelRegions()
{
    // Workers still waiting end by themselves and delete themselves; nothing reaches this object again.
    const auto detach = [this](QThread* worker) {
        // Slots are QPointers: a worker that was never started, or has already been deleted, is
        // seen as null here.
        if (worker == nullptr)
            return;
        // Cuts only the connections that lead to this object. The worker's own link from finished
        // to deleteLater stays, and that is what frees it later.
        worker->disconnect(this);
        // Without this the worker would be deleted as a child of this object, and destroying a
        // QThread that is still running aborts the program.
        worker->setParent(nullptr);
        // A thread that has already finished will not emit finished again, so its deletion is
        // requested here.
        if (worker->isFinished())
            worker->deleteLater();
    };
    detach(m_channels_worker);
    detach(m_detect_worker);
    detach(m_matrix_worker);
    detach(m_primary_worker);
    detach(m_promote_worker);
    detach(m_decorations_worker);
    // Comes after the workers are detached, so that no answer set off by the stop can reach an
    // object being destroyed.
    m_pool->stop();
}

std::shared_ptr<const identities::BotChannelServices> BotChannelRegions::channel_services() const
{
    return m_services.channels;
}

void BotChannelRegions::info(const QString& text, const QString& title)
{
    m_tab.page().prompter().show_box(ui::BoxKind::information, &m_tab, title, text);
}

void BotChannelRegions::warn(const QString& text, const QString& title)
{
    m_tab.page().prompter().show_box(ui::BoxKind::warning, &m_tab, title, text);
}

void BotChannelRegions::critical(const QString& text, const QString& title)
{
    m_tab.page().prompter().show_box(ui::BoxKind::critical, &m_tab, title, text);
}

// ---- building ----

void BotChannelRegions::build_channel_group(QGroupBox* group)
{
    // A layout built on the group installs itself there, so the widgets added below are laid out
    // and owned by the group.
    auto* layout = new QVBoxLayout(group);
    auto* hint =
        new QLabel(QStringLiteral("Seleziona il canale da controllare. Il riquadro a destra mostra subito "
                                  "quali bot vanno sistemati."),
                   group);
    hint->setObjectName(QStringLiteral("botHeroText"));
    hint->setWordWrap(true);
    layout->addWidget(hint);

    auto* buttons = new QHBoxLayout();
    btn_bot_channels_refresh_cache = tool_button(QStringLiteral("Aggiorna"), "refresh", nullptr, group);
    btn_bot_channels_refresh_cache->setToolTip(QStringLiteral(
        "Ricarica subito l'elenco canali gia salvato da Quiverly, inclusi quelli appena aggiunti."));
    btn_bot_channels_refresh_live = tool_button(QStringLiteral("Da Telegram"), "sync", "info", group);
    btn_bot_channels_refresh_live->setToolTip(
        QStringLiteral("Rilegge i canali da Telegram e aggiorna anche la cache locale."));
    btn_detect_channel_bots = tool_button(QStringLiteral("Rileva bot"), "search", "info", group);
    btn_assign_bots_to_channels =
        tool_button(QStringLiteral("Assegna bot a canale"), "allow", "success", group);
    // These two stay local, as nothing but the connections below needs them. They are not among
    // lock_buttons() either, so check marks can be changed while an operation runs; a running job
    // works on the list it was given at its start.
    auto* all = tool_button(QStringLiteral("Tutti"), "users", nullptr, group);
    auto* none = tool_button(QStringLiteral("Nessuno"), "clear", nullptr, group);
    name(btn_bot_channels_refresh_cache, "btn_bot_channels_refresh_cache");
    name(btn_bot_channels_refresh_live, "btn_bot_channels_refresh_live");
    name(btn_detect_channel_bots, "btn_detect_channel_bots");
    name(btn_assign_bots_to_channels, "btn_assign_bots_to_channels");
    for (QPushButton* b : {btn_bot_channels_refresh_cache,
                           btn_bot_channels_refresh_live,
                           btn_detect_channel_bots,
                           btn_assign_bots_to_channels,
                           all,
                           none}) {
        b->setMinimumWidth(ui::px(92, 78));
        buttons->addWidget(b);
    }
    buttons->addStretch(1);
    buttons->addWidget(
        info_button(m_tab.page().prompter(),
                    QStringLiteral("Canali"),
                    QStringLiteral("Aggiorna rilegge i canali gia noti a Quiverly. Da Telegram forza "
                                   "una scansione live dal client. Rileva bot aggiorna il registro dei "
                                   "bot presenti nei canali selezionati."),
                    group));
    layout->addLayout(buttons);

    // The column order is a contract with the drawing code, which addresses cells by number: 0
    // check mark, 1 title, 2 bot count, 3 id, 4 library, 5 access, 6 permissions. Column 0 is also
    // the cell from which the row's record is read back.
    tbl_bot_channels = new QTableWidget(0, 7, group);
    tbl_bot_channels->setObjectName(QStringLiteral("tbl_bot_channels"));
    tbl_bot_channels->setHorizontalHeaderLabels({QString(),
                                                 QStringLiteral("Canale"),
                                                 QStringLiteral("Bot"),
                                                 QStringLiteral("ID"),
                                                 QStringLiteral("Libreria"),
                                                 QStringLiteral("Uso DB"),
                                                 QStringLiteral("Permessi")});
    tbl_bot_channels->setSelectionBehavior(QAbstractItemView::SelectRows);
    tbl_bot_channels->setSelectionMode(QAbstractItemView::SingleSelection);
    tbl_bot_channels->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tbl_bot_channels->setAlternatingRowColors(true);
    tbl_bot_channels->verticalHeader()->setVisible(false);
    tbl_bot_channels->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    tbl_bot_channels->setMinimumHeight(ui::px(220, 176));
    ui::configure_responsive_table(tbl_bot_channels,
                                   {QString(), QStringLiteral("bot"), QStringLiteral("id")});
    // Id, library and access are hidden but still filled with each redraw, so the numbers of the
    // later columns stay put.
    for (int c : {3, 4, 5})
        tbl_bot_channels->setColumnHidden(c, true);
    layout->addWidget(tbl_bot_channels, 1);

    // The two refresh buttons share one method: false asks for the channels already known, true
    // for a new reading from Telegram.
    connect(
        btn_bot_channels_refresh_cache, &QPushButton::clicked, this, [this] { load_bot_channels(false); });
    connect(btn_bot_channels_refresh_live, &QPushButton::clicked, this, [this] { load_bot_channels(true); });
    connect(btn_detect_channel_bots, &QPushButton::clicked, this, [this] { detect_bots_in_channels(); });
    connect(btn_assign_bots_to_channels, &QPushButton::clicked, this, [this] {
        assign_bots_to_selected_channels();
    });
    connect(
        all, &QPushButton::clicked, this, [this] { BotTokensTab::set_table_checks(tbl_bot_channels, true); });
    connect(none, &QPushButton::clicked, this, [this] {
        BotTokensTab::set_table_checks(tbl_bot_channels, false);
    });
    // Fires for the user's own selection. The refill in channels_table_set() blocks this signal
    // and sees to the detail table itself.
    connect(tbl_bot_channels, &QTableWidget::itemSelectionChanged, this, [this] {
        update_selected_channel_bot_details();
    });
}

void BotChannelRegions::build_bots_group(QGroupBox* group)
{
    // Builds the right-hand side: heading, summary, then a progress panel and a bot table that
    // take turns in the same place, and the three actions for the selected channel.
    auto* layout = new QVBoxLayout(group);
    auto* head = new QHBoxLayout();
    lbl_channel_bot_detail_title = new QLabel(QStringLiteral("Seleziona un canale"), group);
    lbl_channel_bot_detail_title->setObjectName(QStringLiteral("channelBotTitle"));
    lbl_channel_bot_detail_title->setProperty("qv_name", QStringLiteral("lbl_channel_bot_detail_title"));
    head->addWidget(lbl_channel_bot_detail_title, 1);
    head->addWidget(
        info_button(m_tab.page().prompter(),
                    QStringLiteral("Stato bot"),
                    QStringLiteral("OK significa che il bot puo inviare, modificare e cancellare "
                                   "messaggi. Da sistemare significa che manca almeno uno di questi tre "
                                   "permessi."),
                    group));
    layout->addLayout(head);
    lbl_channel_bot_detail_summary =
        new QLabel(QStringLiteral("Qui comparira lo stato dei bot del canale selezionato."), group);
    lbl_channel_bot_detail_summary->setObjectName(QStringLiteral("hintText"));
    lbl_channel_bot_detail_summary->setProperty("qv_name", QStringLiteral("lbl_channel_bot_detail_summary"));
    lbl_channel_bot_detail_summary->setWordWrap(true);
    layout->addWidget(lbl_channel_bot_detail_summary);

    // Starts hidden and empty. prepare_channel_progress_panel() fills it and hides the table
    // below; clear_channel_progress_panel() reverses both.
    channel_bot_progress_panel = new QWidget(group);
    channel_bot_progress_panel->setObjectName(QStringLiteral("channel_bot_progress_panel"));
    m_progress_layout = new QVBoxLayout(channel_bot_progress_panel);
    m_progress_layout->setContentsMargins(0, 0, 0, 0);
    channel_bot_progress_panel->hide();
    layout->addWidget(channel_bot_progress_panel, 1);

    tbl_channel_bot_details = new QTableWidget(0, 7, group);
    tbl_channel_bot_details->setObjectName(QStringLiteral("channelBotPermissionTable"));
    tbl_channel_bot_details->setProperty("qv_name", QStringLiteral("tbl_channel_bot_details"));
    tbl_channel_bot_details->setHorizontalHeaderLabels({QStringLiteral("Bot"),
                                                        QStringLiteral("Ruolo"),
                                                        QStringLiteral("Scrittura"),
                                                        QStringLiteral("Modifica"),
                                                        QStringLiteral("Eliminazione"),
                                                        QStringLiteral("Stato"),
                                                        QStringLiteral("Problema")});
    tbl_channel_bot_details->setSelectionBehavior(QAbstractItemView::SelectRows);
    tbl_channel_bot_details->setSelectionMode(QAbstractItemView::SingleSelection);
    tbl_channel_bot_details->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tbl_channel_bot_details->setAlternatingRowColors(true);
    tbl_channel_bot_details->verticalHeader()->setVisible(false);
    // The user may sort by any column, so a row's position says nothing about the bot it shows.
    // Code that needs the bot reads the record from the cells, and a refill has to switch sorting
    // off first.
    tbl_channel_bot_details->setSortingEnabled(true);
    tbl_channel_bot_details->setTextElideMode(Qt::ElideNone);
    tbl_channel_bot_details->setWordWrap(false);
    tbl_channel_bot_details->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    tbl_channel_bot_details->setProperty("qv_table_fixed_width", true);
    tbl_channel_bot_details->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    tbl_channel_bot_details->horizontalHeader()->setMinimumSectionSize(ui::px(74, 62));
    tbl_channel_bot_details->horizontalHeader()->setStretchLastSection(false);
    tbl_channel_bot_details->setMinimumHeight(ui::px(330, 260));
    layout->addWidget(tbl_channel_bot_details, 1);

    auto* actions = new QHBoxLayout();
    btn_verify_selected_channel_bots =
        tool_button(QStringLiteral("Verifica permessi"), "security", "info", group);
    name(btn_verify_selected_channel_bots, "btn_verify_selected_channel_bots");
    btn_fix_selected_channel_permissions = new QPushButton(QStringLiteral("Fixa permessi bot"), group);
    btn_fix_selected_channel_permissions->setObjectName(QStringLiteral("primaryBotFixButton"));
    btn_fix_selected_channel_permissions->setProperty("qv_name",
                                                      QStringLiteral("btn_fix_selected_channel_permissions"));
    ui::set_button_icon(btn_fix_selected_channel_permissions, "allow", 20);
    btn_remove_selected_channel_bot_access =
        tool_button(QStringLiteral("Rimuovi dal DB"), "delete", "danger", group);
    name(btn_remove_selected_channel_bot_access, "btn_remove_selected_channel_bot_access");
    btn_remove_selected_channel_bot_access->setToolTip(QStringLiteral(
        "Rimuove questo bot dal censimento Quiverly del canale. Non lo rimuove dal canale Telegram."));
    actions->addWidget(btn_verify_selected_channel_bots);
    actions->addWidget(btn_fix_selected_channel_permissions);
    actions->addStretch(1);
    actions->addWidget(btn_remove_selected_channel_bot_access);
    layout->addLayout(actions);

    connect(btn_verify_selected_channel_bots, &QPushButton::clicked, this, [this] {
        verify_selected_channel_bot_permissions();
    });
    connect(btn_fix_selected_channel_permissions, &QPushButton::clicked, this, [this] {
        fix_selected_channel_bot_permissions();
    });
    connect(btn_remove_selected_channel_bot_access, &QPushButton::clicked, this, [this] {
        remove_selected_channel_bot_access();
    });
}

QTableWidget* BotChannelRegions::make_bot_matrix_table(QWidget* parent)
{
    // One shape for all four report views, since the same append method fills them: these six
    // headers must keep the order of the cells array in append_matrix_row_to_table().
    auto* table = new QTableWidget(0, 6, parent);
    table->setHorizontalHeaderLabels({QStringLiteral("Bot"),
                                      QStringLiteral("Canale"),
                                      QStringLiteral("Stato"),
                                      QStringLiteral("Dettaglio"),
                                      QStringLiteral("ID canale"),
                                      QStringLiteral("Libreria")});
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setAlternatingRowColors(true);
    table->verticalHeader()->setVisible(false);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table->setMinimumHeight(ui::px(180, 150));
    ui::configure_responsive_table(table, {QStringLiteral("bot"), QStringLiteral("stato")});
    return table;
}

void BotChannelRegions::build_report(QVBoxLayout* layout, QPushButton* cancel)
{
    // The layout must already be set on a widget: that widget becomes the parent of the buttons,
    // the tab widget and the tables made here.
    QWidget* page = layout->parentWidget();
    auto* actions = new QHBoxLayout();
    btn_bot_matrix_check = tool_button(QStringLiteral("Verifica lettura"), "search", "info", page);
    name(btn_bot_matrix_check, "btn_bot_matrix_check");
    btn_bot_matrix_promote =
        tool_button(QStringLiteral("Sincronizza admin esistenti"), "sync", nullptr, page);
    name(btn_bot_matrix_promote, "btn_bot_matrix_promote");
    // The name says more than it does: it only reads the rights the bots already have.
    btn_bot_matrix_promote->setToolTip(QStringLiteral(
        "Legge i diritti admin che i bot hanno gia nei canali e li salva nel registro. Non cambia nulla su "
        "Telegram."));
    btn_bot_nominate_admins =
        tool_button(QStringLiteral("Nomina bot amministratori"), "master", "success", page);
    name(btn_bot_nominate_admins, "btn_bot_nominate_admins");
    btn_bot_set_primary = tool_button(QStringLiteral("Imposta principale"), "bot", nullptr, page);
    name(btn_bot_set_primary, "btn_bot_set_primary");
    for (QPushButton* b :
         {btn_bot_matrix_check, btn_bot_matrix_promote, btn_bot_nominate_admins, btn_bot_set_primary})
        actions->addWidget(b);
    actions->addStretch(1);
    // The cancel button is made by the caller and may be null, in which case the row simply has
    // none. Its click reaches only a nomination, the one job that cancel_bot_token_operation()
    // looks at.
    if (cancel != nullptr) {
        ui::set_button_icon(cancel, "stop");
        cancel->show();
        actions->addWidget(cancel);
        connect(cancel, &QPushButton::clicked, this, [this] { cancel_bot_token_operation(); });
    }
    layout->addLayout(actions);

    // A result row is shown twice: in the first view, which holds them all, and in one of the
    // other three, chosen by its bucket.
    bot_matrix_tabs = new QTabWidget(page);
    bot_matrix_tabs->setObjectName(QStringLiteral("bot_matrix_tabs"));
    tbl_bot_matrix = make_bot_matrix_table(page);
    tbl_bot_matrix->setObjectName(QStringLiteral("tbl_bot_matrix"));
    tbl_bot_matrix_ok = make_bot_matrix_table(page);
    tbl_bot_matrix_todo = make_bot_matrix_table(page);
    tbl_bot_matrix_flood = make_bot_matrix_table(page);
    bot_matrix_tabs->addTab(tbl_bot_matrix, QStringLiteral("Tutti"));
    bot_matrix_tabs->addTab(tbl_bot_matrix_ok, QStringLiteral("OK"));
    bot_matrix_tabs->addTab(tbl_bot_matrix_todo, QStringLiteral("Da sistemare"));
    bot_matrix_tabs->addTab(tbl_bot_matrix_flood, QStringLiteral("Flood"));
    layout->addWidget(bot_matrix_tabs, 1);

    // The text is handed to the worker as its action. In this class only "promote" is compared;
    // another value gets the captions of the reading check.
    connect(btn_bot_matrix_check, &QPushButton::clicked, this, [this] { run_bot_channel_matrix("check"); });
    connect(
        btn_bot_matrix_promote, &QPushButton::clicked, this, [this] { run_bot_channel_matrix("promote"); });
    // An empty request means that bots and channels come from the check marks of the two tables.
    connect(btn_bot_nominate_admins, &QPushButton::clicked, this, [this] {
        nominate_selected_bots_as_admins(Nomination{});
    });
    connect(btn_bot_set_primary, &QPushButton::clicked, this, [this] {
        set_selected_bot_primary_for_channels();
    });
}

void BotChannelRegions::start()
{
    // A negative delay switches the step off; 0 runs it in the next turn of the event loop. The
    // timers have this object as context, so they are dropped if it is destroyed before they fire.
    if (m_services.restore_delay_ms >= 0)
        QTimer::singleShot(m_services.restore_delay_ms, this, [this] { restore_bot_matrix_rows(); });
    if (m_services.channel_load_delay_ms >= 0)
        QTimer::singleShot(m_services.channel_load_delay_ms, this, [this] { load_bot_channels(false); });
}

// ---- workers and the lock ----

template <class W> void BotChannelRegions::start_worker(QPointer<W>& slot, W* worker, QPushButton* button)
{
    // The slot is filled before the thread starts: it is what refuses a second job of the same
    // kind, and what the done slot compares with its own worker before clearing it.
    slot = worker;
    // The button may be gone when the signal arrives, and the channel load passes none; the
    // guarded pointer covers both cases.
    QPointer<QPushButton> shown(button);
    connect(worker, &BotLoopWorker::overdue, this, [this, shown](const QString& error) {
        // The operation outlived its wait but still runs: its kind stays taken until it ends.
        if (shown)
            shown->setText(kOverdueText);
        m_tab.log_bot_tokens(error + QStringLiteral(": attendo la fine dell'operazione in corso."));
    });
    // The worker frees itself once its thread has ended, so nobody deletes it by hand and the
    // QPointer slots turn null by themselves.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
}

// Lists the buttons that must not start something while an operation runs, two of them owned by
// the tab. The rules button is optional, because setting the primary bot leaves it usable.
std::vector<QPushButton*> BotChannelRegions::lock_buttons(bool include_rules) const
{
    std::vector<QPushButton*> out{btn_bot_matrix_check,
                                  btn_bot_matrix_promote,
                                  btn_bot_nominate_admins,
                                  btn_detect_channel_bots,
                                  btn_bot_set_primary,
                                  btn_verify_selected_channel_bots,
                                  btn_fix_selected_channel_permissions,
                                  m_tab.btn_fix_all_bot_permissions,
                                  btn_remove_selected_channel_bot_access,
                                  btn_assign_bots_to_channels};
    if (include_rules)
        out.push_back(m_tab.btn_save_bot_access_rules);
    // Buttons whose region has not been built are still null; they are removed here so that the
    // lock can use the list without testing.
    std::erase(out, nullptr);
    return out;
}

// Disables the buttons and notes their captions. Callers take the lock before they write a
// "running" caption, otherwise that text would be the one restored at the end.
void BotChannelRegions::take_operation_lock(bool include_rules)
{
    for (QPushButton* button : lock_buttons(include_rules)) {
        // A button already held keeps its first saved caption, so taking the lock twice does not
        // record "Verifica in corso..." as the normal text.
        if (std::none_of(m_locked.begin(), m_locked.end(), [&](const auto& l) { return l.button == button; }))
            m_locked.push_back({button, button->text()});
        button->setEnabled(false);
    }
}

// Gives back caption and enabled state to each button noted, then forgets them. Locks are not
// counted: one release undoes every take before it, and a release with nothing held does nothing.
void BotChannelRegions::release_operation_lock()
{
    // The buttons are guarded pointers, so one destroyed during the operation is skipped.
    for (const auto& locked : m_locked)
        if (locked.button) {
            locked.button->setText(locked.text);
            locked.button->setEnabled(true);
        }
    m_locked.clear();
}

bool BotChannelRegions::nomination_running() const
{
    // True from the start of the worker until its done slot empties the pointer, so the time after
    // a cancel request still counts as running.
    return !m_promote_worker.isNull();
}

bool BotChannelRegions::any_worker_running() const
{
    // Includes the channel load and the registry reading, which run without the operation lock;
    // enabled buttons therefore do not mean that nothing is running.
    return m_channels_worker || m_detect_worker || m_matrix_worker || m_primary_worker || m_promote_worker ||
           m_decorations_worker;
}

bool BotChannelRegions::decorations_running() const
{
    return !m_decorations_worker.isNull();
}

int BotChannelRegions::spin_value(const char* which, int fallback) const
{
    // An unknown name and a box that was not built end the same way, with the caller's fallback.
    const QSpinBox* box = nullptr;
    const std::string w(which);
    if (w == "bots")
        box = m_tab.spin_bot_batch_limit;
    else if (w == "channels")
        box = m_tab.spin_channel_batch_limit;
    else if (w == "parallel")
        box = m_tab.spin_bot_matrix_concurrency;
    else if (w == "delay")
        box = m_tab.spin_bot_request_delay;
    return box != nullptr ? box->value() : fallback;
}

// Shortens both lists in place to the sizes set in the tab, keeping the first entries in their
// order. With 30 bots and a limit of 10 the first 10 remain and the log says 30->10.
void BotChannelRegions::cut_to_batch_limits(std::vector<std::string>& tokens,
                                            std::vector<json>& channels,
                                            const char* line) const
{
    const std::size_t bots_before = tokens.size();
    const std::size_t channels_before = channels.size();
    // The minimum means that resize() can only shorten the list, and the floor of 1 means that a
    // limit of 0 or less still leaves one entry. A list that arrives non-empty stays non-empty.
    if (m_tab.spin_bot_batch_limit != nullptr)
        tokens.resize(std::min(tokens.size(), static_cast<std::size_t>(std::max(1, spin_value("bots", 1)))));
    if (m_tab.spin_channel_batch_limit != nullptr)
        channels.resize(
            std::min(channels.size(), static_cast<std::size_t>(std::max(1, spin_value("channels", 1)))));
    // Logged only when something was cut, so the user can see that the job is smaller than the
    // selection.
    if (tokens.size() != bots_before || channels.size() != channels_before)
        m_tab.log_bot_tokens(QString::fromUtf8(line) + QStringLiteral(": %1->%2 bot, %3->%4 canali.")
                                                           .arg(n(bots_before), n(tokens.size()))
                                                           .arg(n(channels_before), n(channels.size())));
}

std::vector<identities::ChannelRecord> BotChannelRegions::records_of(const std::vector<json>& channels) const
{
    // Keeps one record for each channel, in the same order. The braces fill the record by
    // position: id, title, name, library.
    std::vector<identities::ChannelRecord> out;
    for (const auto& c : channels)
        out.push_back(
            {record_channel_id(c), text_of(c, "title"), text_of(c, "name"), text_of(c, "library_ref")});
    return out;
}

// ---- channel load ----

void BotChannelRegions::load_bot_channels(bool refresh_live)
{
    // While a load runs, another request is dropped, not queued; this also holds for a live
    // reading asked for during a cached one.
    if (m_channels_worker)
        return;
    const auto account = m_tab.telegram_context();
    // Reported in the status line and the log only. This method is also run by the timer in
    // start(), and a message box there would open without any user action.
    if (!account) {
        const QString text = QStringLiteral("Client Telegram non disponibile: effettua il login.");
        m_tab.lbl_bot_matrix_status->setText(text);
        m_tab.log_bot_tokens(text);
        return;
    }
    m_tab.set_bot_tokens_busy(true,
                              refresh_live ? QStringLiteral("Aggiornamento canali da Telegram...")
                                           : QStringLiteral("Caricamento canali in memoria..."));
    m_tab.log_bot_tokens(refresh_live ? QStringLiteral("Aggiorno canali da Telegram...")
                                      : QStringLiteral("Carico canali gia' presenti in memoria..."));
    auto* worker = new BotChannelsWorker(this,
                                         account->client,
                                         account->loop,
                                         m_pool,
                                         m_services.channel_cache,
                                         refresh_live,
                                         m_services.channels_bound);
    connect(worker,
            &BotLoopWorker::done,
            this,
            [this, worker, refresh_live](const json& result, const QString& error) {
                // Emptied before the result is handled, so that a new load can be started from
                // whatever the handling sets off. The comparison keeps a late answer from clearing
                // the slot of a newer worker.
                if (m_channels_worker == worker)
                    m_channels_worker = nullptr;
                on_channels_done(result, error, refresh_live);
            });
    // No button is passed, as this load does not take the operation lock; when it is overdue only
    // the log says so.
    start_worker(m_channels_worker, worker, nullptr);
}

void BotChannelRegions::on_channels_done(const json& result, const QString& error, bool live)
{
    // On failure the table and m_channels keep what they had, so a live reading that fails does
    // not empty a usable list.
    if (!error.isEmpty()) {
        m_tab.set_bot_tokens_busy(false, QStringLiteral("Canali non caricati: ") + error);
        m_tab.log_bot_tokens(QStringLiteral("Errore caricamento canali: ") + error);
        return;
    }
    std::vector<json> channels;
    // Entries that are not objects are left out, since the drawing code reads fields from each
    // record.
    if (const auto it = result.find("channels"); it != result.end() && it->is_array())
        for (const auto& c : *it)
            if (c.is_object())
                channels.push_back(c);
    channels_table_set(channels);
    m_tab.log_bot_tokens(QStringLiteral("Canali disponibili: %1").arg(n(channels.size())));
    // Only a live reading can have changed the list the host shows. The call waits for the next
    // turn of the event loop, and the lambda owns a copy of the function.
    if (live && m_services.reload_host_channels)
        QTimer::singleShot(0, this, [reload = m_services.reload_host_channels] { reload(); });
}

// ---- channel table ----

QTableWidgetItem* BotChannelRegions::bot_channel_item(int row, int column, const json& data)
{
    // Returns the cell, making it when it does not exist yet, and stores the record in it on each
    // call. Both a fresh row and a redraw can therefore go through the same methods; the table
    // owns the item.
    QTableWidgetItem* item = tbl_bot_channels->item(row, column);
    if (item == nullptr) {
        item = new QTableWidgetItem();
        tbl_bot_channels->setItem(row, column, item);
    }
    item->setData(kDataRole, data_of(data));
    return item;
}

void BotChannelRegions::set_bot_channel_row_data(int row, const json& data)
{
    // Rewrites the record in the cells that exist and makes none. This matters for column 0, which
    // render_channel_row() leaves alone but from which the record is read back.
    for (int c = 0; c < tbl_bot_channels->columnCount(); ++c)
        if (QTableWidgetItem* item = tbl_bot_channels->item(row, c))
            item->setData(kDataRole, data_of(data));
}

void BotChannelRegions::set_channel_title_cell(int row,
                                               const std::string& title,
                                               const std::string& channel_id,
                                               const json& data)
{
    // A widget set on the cell would cover the item's text, so it is removed first.
    tbl_bot_channels->removeCellWidget(row, 1);
    // A channel without a title is shown by its id, so the row is never anonymous.
    const QString shown = qs(title.empty() ? channel_id : title).trimmed();
    QTableWidgetItem* item = bot_channel_item(row, 1, data);
    item->setText(shown);
    item->setToolTip(shown);
}

void BotChannelRegions::set_channel_bot_count_cell(int row, const std::string& channel_id, const json& data)
{
    // Count and label come from m_maps, not from the record, so the maps have to be up to date
    // before the row is drawn. No known bot is shown as a dash instead of a zero.
    const auto [count, label] = channel_bot_count_label(m_maps, channel_id);
    QTableWidgetItem* item = bot_channel_item(row, 2, data);
    QFont font = item->font();
    font.setBold(count > 0);
    item->setFont(font);
    item->setTextAlignment(Qt::AlignCenter);
    if (count > 0) {
        item->setText(qs(label));
        item->setToolTip(qs(label) + QStringLiteral(" rilevati nel canale"));
    } else {
        item->setText(QStringLiteral("-"));
        item->setToolTip(QStringLiteral("Nessun bot rilevato nel canale"));
    }
}

// Redraws the text of columns 1 to 6 from the record and m_maps. Column 0 is not touched, which is
// why a check mark survives a refresh of the details.
void BotChannelRegions::render_channel_row(int row, const json& data)
{
    const std::string id = record_channel_id(data);
    set_channel_title_cell(row, record_title(data), id, data);
    set_channel_bot_count_cell(row, id, data);
    bot_channel_item(row, 3, data)->setText(qs(id));
    bot_channel_item(row, 4, data)->setText(qs(text_of(data, "library_ref")));
    bot_channel_item(row, 5, data)->setText(qs(access_label_for_channel(m_maps, id)));
    const auto [label, tooltip] = detected_bots_label_for_channel(m_maps, id);
    QTableWidgetItem* perms = bot_channel_item(row, 6, data);
    perms->setText(qs(label));
    perms->setToolTip(qs(tooltip));
}

// Rebuilds the channel table while keeping check marks and selection, then either asks the
// registry for fresh details or redraws from what is known. Everything worth keeping is read
// before the rows are removed.
void BotChannelRegions::channels_table_set(const std::vector<json>& channels, bool refresh_decorations)
{
    // Saved under each lookup key of the channel, not just its id as written, so the mark is found
    // again when the new list gives the same channel another form of id.
    std::set<std::string> checked;
    for (const auto& c : checked_channels())
        for (auto& key : channel_lookup_keys(record_channel_id(c)))
            checked.insert(std::move(key));
    // The selected channel stays selected across a refill, like the check marks.
    std::vector<std::string> selected_keys;
    if (tbl_bot_channels->currentRow() >= 0)
        if (const auto current = json_of(tbl_bot_channels->item(tbl_bot_channels->currentRow(), 0)))
            selected_keys = channel_lookup_keys(record_channel_id(*current));
    int reselect = -1;
    // Removing rows and setting the current cell would otherwise emit selection changes, and each
    // of them would rebuild the bot table from a half-filled list.
    const QSignalBlocker block(tbl_bot_channels);
    // The argument can be m_channels itself, as after_long_operation() passes it. Nothing between
    // here and the loop may therefore clear or reorder the member.
    m_channels = channels;
    tbl_bot_channels->setRowCount(0);
    for (const auto& channel : channels) {
        const std::string id = record_channel_id(channel);
        const std::string title = record_title(channel);
        const bool known = channel_known(m_maps, id);
        // The registry's label is asked first, with the channel's own reference handed over beside
        // it. Text that is still empty becomes "Caricamento..." when a reading follows, and "Non
        // collegato" when none does.
        std::string library = channel_library_label(m_maps, id, text_of(channel, "library_ref"));
        if (library.empty())
            library = refresh_decorations ? "Caricamento..." : "Non collegato";
        const std::string access = known ? access_label_for_channel(m_maps, id) : "Aggiorno...";
        auto [label, tooltip] = detected_bots_label_for_channel(m_maps, id);
        // "Not detected" is shown as "updating" while a reading is about to follow, so an
        // unanswered question does not look like an answer.
        if (refresh_decorations && label == "Non rilevati" && tooltip.empty())
            label = "Aggiorno...";
        // The stored record is reduced to these three fields. It is what checked_channels() and
        // selected_bot_channel_data() later give to the actions, with the library text as it is
        // shown.
        json data{{"title", title}, {"channel_id", id}, {"library_ref", library}};
        const int r = tbl_bot_channels->rowCount();
        tbl_bot_channels->insertRow(r);
        auto* check = new QTableWidgetItem();
        check->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
        const auto keys = channel_lookup_keys(id);
        // One key in common is enough to carry the check mark over.
        const bool was_checked = std::any_of(
            keys.begin(), keys.end(), [&](const std::string& k) { return checked.count(k) != 0; });
        check->setCheckState(was_checked ? Qt::Checked : Qt::Unchecked);
        check->setData(kDataRole, data_of(data));
        tbl_bot_channels->setItem(r, 0, check);
        set_channel_title_cell(r, title, id, data);
        set_channel_bot_count_cell(r, id, data);
        bot_channel_item(r, 3, data)->setText(qs(id));
        bot_channel_item(r, 4, data)->setText(qs(library));
        bot_channel_item(r, 5, data)->setText(qs(access));
        QTableWidgetItem* perms = bot_channel_item(r, 6, data);
        perms->setText(qs(label));
        perms->setToolTip(qs(tooltip));
        // The first row that shares a key with the former selection is taken; later matches are
        // ignored.
        if (reselect < 0 && std::any_of(keys.begin(), keys.end(), [&](const std::string& k) {
                return std::find(selected_keys.begin(), selected_keys.end(), k) != selected_keys.end();
            }))
            reselect = r;
    }
    if (reselect >= 0)
        tbl_bot_channels->setCurrentCell(reselect, 1);
    // With a reading to come, the bot table is redrawn when its answer is applied; without one it
    // has to be redrawn here, because the selection signal was blocked.
    if (refresh_decorations)
        refresh_bot_channel_decorations();
    else
        update_selected_channel_bot_details();
    update_bot_overview_metrics();
}

void BotChannelRegions::refresh_bot_channel_decorations()
{
    // Nothing to ask about, so the busy state that a caller may have set is ended here instead of
    // in a done slot.
    if (m_channels.empty()) {
        m_tab.set_bot_tokens_busy(false);
        return;
    }
    // One reading at a time. Further requests only raise the flag, so five of them during a
    // reading lead to one more, made with the list as it is then.
    if (m_decorations_worker) {
        m_decorations_pending = true;
        m_tab.set_bot_tokens_busy(true, QStringLiteral("Aggiornamento canali gia' in corso..."));
        return;
    }
    // Numbers the readings: the done slot compares its own number with the newest and does not
    // apply an answer that has been overtaken.
    const int generation = ++m_decorations_generation;
    const std::size_t count = m_channels.size();
    m_tab.set_bot_tokens_busy(
        true, QStringLiteral("Canali disponibili: %1. Aggiorno librerie e permessi bot...").arg(n(count)));
    // The worker gets a list of ids of its own, so m_channels may be replaced on the GUI thread
    // meanwhile.
    std::vector<std::string> ids;
    for (const auto& c : m_channels)
        ids.push_back(record_channel_id(c));
    std::function<Result<json>(const std::vector<std::string>&)> read = m_services.decoration_maps;
    // The default reader captures the registry and not this object, so it can finish its work
    // after the regions have been destroyed.
    if (!read)
        read = [registry = m_services.registry](const std::vector<std::string>& channel_ids) {
            return registry->bot_channel_decoration_maps(channel_ids);
        };
    auto* worker = new BotChannelDecorationsWorker(this, read, ids);
    m_decorations_worker = worker;
    connect(worker,
            &BotChannelDecorationsWorker::done,
            this,
            [this, worker, generation, count](const json& maps, const QString& error) {
                if (m_decorations_worker == worker)
                    m_decorations_worker = nullptr;
                // Read and cleared before the first return. Each way out then calls next(),
                // otherwise a request that was waiting would be lost after an error or an outdated
                // answer.
                const bool again = m_decorations_pending;
                m_decorations_pending = false;
                const auto next = [this, again] {
                    if (again)
                        QTimer::singleShot(0, this, [this] { refresh_bot_channel_decorations(); });
                };
                if (generation != m_decorations_generation) {
                    next();
                    return;
                }
                if (!error.isEmpty()) {
                    m_tab.set_bot_tokens_busy(
                        false,
                        QStringLiteral("Canali disponibili: %1. Dettagli non aggiornati: %2")
                            .arg(n(count), error));
                    m_tab.log_bot_tokens(QStringLiteral("Dettagli canali non aggiornati: ") + error);
                    next();
                    return;
                }
                apply_bot_channel_decorations(maps);
                m_tab.set_bot_tokens_busy(
                    false,
                    QStringLiteral("Canali disponibili: %1. Permessi bot aggiornati dal registro centrale.")
                        .arg(n(count)));
                m_tab.log_bot_tokens(QStringLiteral("Dettagli canali aggiornati: %1 canali.").arg(n(count)));
                next();
            });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
}

void BotChannelRegions::apply_bot_channel_decorations(const json& maps)
{
    // The maps are updated first, because everything drawn below takes its labels from them.
    m_maps.apply_decorations(maps);
    // Keeps the rewriting of cells from emitting signals of the table for each of them.
    const QSignalBlocker block(tbl_bot_channels);
    for (int r = 0; r < tbl_bot_channels->rowCount(); ++r) {
        auto data = json_of(tbl_bot_channels->item(r, 0));
        if (!data)
            continue;
        const std::string id = record_channel_id(*data);
        (*data)["library_ref"] = channel_library_label(m_maps, id, "Non collegato");
        // The new library label goes into the stored record as well as the visible cells; a job
        // started later reads the record, not the text.
        set_bot_channel_row_data(r, *data);
        render_channel_row(r, *data);
    }
    // The list behind the table gets the same labels, so a later refill from m_channels does not
    // fall back to the old ones.
    for (auto& channel : m_channels)
        channel["library_ref"] = channel_library_label(m_maps, record_channel_id(channel), "Non collegato");
    update_selected_channel_bot_details();
    update_bot_overview_metrics();
}

// ---- selection ----

std::optional<json> BotChannelRegions::selected_bot_channel_data() const
{
    // The channel the right-hand side is about. Nullopt means no table, no rows or a cell without
    // a usable record.
    if (tbl_bot_channels == nullptr || tbl_bot_channels->rowCount() == 0)
        return std::nullopt;
    int row = tbl_bot_channels->currentRow();
    // With no current row the first one stands in, so after a load the detail table shows a
    // channel before the user has clicked. The single-channel actions use the same rule.
    if (row < 0)
        row = 0;
    return json_of(tbl_bot_channels->item(row, 0));
}

std::vector<json> BotChannelRegions::checked_channels() const
{
    // In table order; that order decides which channels survive a batch limit.
    std::vector<json> out;
    if (tbl_bot_channels == nullptr)
        return out;
    for (int r = 0; r < tbl_bot_channels->rowCount(); ++r) {
        const QTableWidgetItem* item = tbl_bot_channels->item(r, 0);
        if (item != nullptr && item->checkState() == Qt::Checked)
            if (auto data = json_of(item))
                out.push_back(std::move(*data));
    }
    return out;
}

std::vector<json> BotChannelRegions::selected_or_current_bot_channels() const
{
    // Check marks outrank the selection: with two channels checked and a third one current, the
    // answer is the two. The current channel counts only when nothing is checked.
    auto checked = checked_channels();
    if (!checked.empty())
        return checked;
    if (auto selected = selected_bot_channel_data())
        return {*selected};
    return {};
}

std::optional<json> BotChannelRegions::selected_channel_bot_access_data() const
{
    int row = tbl_channel_bot_details->currentRow();
    // The table may have a selection without a current cell, so the selected row is tried before
    // giving up.
    if (row < 0) {
        const auto selected = tbl_channel_bot_details->selectionModel()->selectedRows();
        if (selected.isEmpty())
            return std::nullopt;
        row = selected.first().row();
    }
    // The cells of a row carry the same record, so the first one that can be read is enough.
    for (int c = 0; c < tbl_channel_bot_details->columnCount(); ++c)
        if (auto data = json_of(tbl_channel_bot_details->item(row, c)))
            return data;
    return std::nullopt;
}

// Finds configured tokens for the bots known in the selected channel. Bots that match no token are
// named in the log and left out, so an empty result can mean either no bots or no matching tokens.
std::vector<std::string> BotChannelRegions::tokens_for_selected_channel_bots(bool only_missing) const
{
    const auto channel = selected_bot_channel_data();
    if (!channel)
        return {};
    const auto identities_map = m_tab.configured_bot_tokens_by_identity();
    std::vector<std::string> out;
    std::vector<std::string> unmatched;
    for (const auto& row : detected_bots_for_channel(m_maps, record_channel_id(*channel))) {
        // Used by the fix action: bots that already have the message rights need no nomination.
        if (only_missing && row_has_message_rights(row))
            continue;
        const std::string token = fleet::configured_token_for(row, identities_map);
        if (token.empty()) {
            unmatched.push_back(BotTokensTab::channel_bot_display_name(row));
            continue;
        }
        // Several records can lead to the same token. It is kept once, at its first place, so that
        // a bot is not processed twice.
        if (std::find(out.begin(), out.end(), token) == out.end())
            out.push_back(token);
    }
    if (!unmatched.empty()) {
        std::string names;
        // At most eight names are written: with ten unmatched bots the log shows eight and then "
        // ...".
        for (std::size_t i = 0; i < unmatched.size() && i < 8; ++i)
            names += (i == 0 ? "" : ", ") + unmatched[i];
        if (unmatched.size() > 8)
            names += " ...";
        const_cast<BotTokensTab&>(m_tab).log_bot_tokens(
            QStringLiteral("Alcuni bot rilevati nel canale non sono collegabili a un token configurato: ") +
            qs(names));
    }
    return out;
}

// ---- bot table ----

namespace {

// Makes a yes or no cell for one right. It carries the bot's record like its neighbours, and the
// table that receives it through setItem() becomes its owner.
QTableWidgetItem* permission_state_item(bool flag, const QString& label, const json& row)
{
    auto* item = new QTableWidgetItem(flag ? QStringLiteral("Sì") : QStringLiteral("No"));
    item->setIcon(ui::make_icon(flag ? "allow" : "stop"));
    item->setData(kDataRole, data_of(row));
    item->setTextAlignment(Qt::AlignCenter);
    QFont font = item->font();
    font.setBold(true);
    item->setFont(font);
    item->setToolTip(label + QStringLiteral(": ") +
                     (flag ? QStringLiteral("permesso presente") : QStringLiteral("permesso mancante")));
    ui::set_item_theme_colors(item, flag ? "success_text" : "danger_text");
    return item;
}

} // namespace

// Refills the bot table for the selected channel from m_maps alone, without asking Telegram or the
// registry. Whoever changes the maps has to call it for the change to be seen.
void BotChannelRegions::update_selected_channel_bot_details()
{
    // During an operation with progress bars the table is filled but stays hidden behind them;
    // clear_channel_progress_panel() shows it again.
    if (!m_progress_active) {
        channel_bot_progress_panel->hide();
        tbl_channel_bot_details->show();
    }
    // With sorting on, setting a cell in the sort column can move the row at once, and the
    // remaining cells for index r would land in another bot's row.
    tbl_channel_bot_details->setSortingEnabled(false);
    tbl_channel_bot_details->setRowCount(0);
    const auto channel = selected_bot_channel_data();
    if (!channel) {
        lbl_channel_bot_detail_title->setText(QStringLiteral("Seleziona un canale"));
        lbl_channel_bot_detail_summary->setText(
            QStringLiteral("Permessi: L lettura, I invio, M modifica, C cancellazione."));
        return;
    }
    const std::string id = record_channel_id(*channel);
    lbl_channel_bot_detail_title->setText(qs(record_title(*channel) + " - " + id));
    const auto rows = detected_bots_for_channel(m_maps, id);
    for (const auto& row : rows) {
        const BotRowView v = bot_row_view(row);
        const int r = tbl_channel_bot_details->rowCount();
        tbl_channel_bot_details->insertRow(r);
        const QString detail = qs(fleet::permission_detail(row));
        // Puts the record and the full permission text on the cell, so that any cell can serve the
        // remove action and shows the same tooltip.
        const auto text_cell = [&](const std::string& text) {
            auto* item = new QTableWidgetItem(qs(text));
            item->setData(kDataRole, data_of(row));
            item->setToolTip(detail);
            return item;
        };
        tbl_channel_bot_details->setItem(r, 0, text_cell(BotTokensTab::channel_bot_display_name(row)));
        tbl_channel_bot_details->setItem(r, 1, text_cell(v.role));
        tbl_channel_bot_details->setItem(
            r, 2, permission_state_item(v.send, QStringLiteral("Scrittura"), row));
        tbl_channel_bot_details->setItem(
            r, 3, permission_state_item(v.edit, QStringLiteral("Modifica"), row));
        tbl_channel_bot_details->setItem(
            r, 4, permission_state_item(v.remove, QStringLiteral("Eliminazione"), row));
        QTableWidgetItem* status = text_cell(v.status);
        status->setTextAlignment(Qt::AlignCenter);
        QFont font = status->font();
        font.setBold(true);
        status->setFont(font);
        // Three states: all rights present is shown as success, access with something missing as
        // information, and no access as danger.
        ui::set_item_theme_colors(status,
                                  v.complete ? "success_text"
                                  : v.access ? "info_text"
                                             : "danger_text");
        tbl_channel_bot_details->setItem(r, 5, status);
        std::string missing;
        // Joins the missing rights with commas, two of them giving "a, b". An empty result means
        // that nothing is missing and is replaced by a text of its own.
        for (std::size_t i = 0; i < v.missing.size(); ++i)
            missing += (i == 0 ? "" : ", ") + v.missing[i];
        QTableWidgetItem* problem = text_cell(missing.empty() ? std::string("Tutto completo") : missing);
        if (!missing.empty())
            ui::set_item_theme_colors(problem, "warning_text");
        tbl_channel_bot_details->setItem(r, 6, problem);
    }
    // Turning sorting on again applies the order the user had chosen to the finished rows.
    tbl_channel_bot_details->setSortingEnabled(true);
    lbl_channel_bot_detail_summary->setText(qs(bot_table_summary(rows)));
    fit_channel_bot_detail_columns();
    update_bot_overview_metrics();
}

void BotChannelRegions::fit_channel_bot_detail_columns()
{
    // One pair for each column, in the table's order; both numbers are passed to ui::px(). A new
    // column needs a pair here and a larger bound in the loop below.
    static constexpr int kMin[][2] = {
        {230, 190}, {86, 74}, {116, 98}, {106, 92}, {132, 112}, {126, 108}, {220, 170}};
    tbl_channel_bot_details->resizeColumnsToContents();
    for (int c = 0; c < 7 && c < tbl_channel_bot_details->columnCount(); ++c) {
        const int wanted = ui::px(kMin[c][0], kMin[c][1]);
        if (tbl_channel_bot_details->columnWidth(c) < wanted)
            tbl_channel_bot_details->setColumnWidth(c, wanted);
    }
}

void BotChannelRegions::update_bot_overview_metrics()
{
    // The metric labels belong to the tab and may not have been built, so each is tested by itself
    // and the method can be called at any stage after the channel table exists.
    if (m_tab.lbl_bot_metric_tokens != nullptr && m_tab.tbl_tokens != nullptr)
        m_tab.lbl_bot_metric_tokens->setText(QString::number(m_tab.tbl_tokens->rowCount()));
    if (m_tab.lbl_bot_metric_channels != nullptr)
        m_tab.lbl_bot_metric_channels->setText(QString::number(tbl_bot_channels->rowCount()));
    // Shown as ready over total, for example 3/12. An empty list gives a plain 0 instead of 0/0.
    if (m_tab.lbl_bot_metric_ready != nullptr)
        m_tab.lbl_bot_metric_ready->setText(m_channels.empty()
                                                ? QStringLiteral("0")
                                                : QStringLiteral("%1/%2")
                                                      .arg(ready_channel_count(m_maps, m_channels))
                                                      .arg(m_channels.size()));
    // Only fills an empty label, so a value already shown there is not overwritten.
    if (m_tab.lbl_bot_metric_runtime != nullptr && m_tab.lbl_bot_metric_runtime->text().isEmpty())
        m_tab.lbl_bot_metric_runtime->setText(QStringLiteral("-"));
}

// ---- progress panel ----

void BotChannelRegions::prepare_channel_progress_panel(const std::vector<json>& channels,
                                                       int steps_per_channel)
{
    // Shows one bar for each channel in place of the bot table. An earlier panel is cleared first,
    // and the flag has to be set after that, because clearing resets it.
    clear_channel_progress_panel();
    m_progress_active = true;
    tbl_channel_bot_details->hide();
    for (const auto& channel : channels) {
        auto* block = new QFrame(channel_bot_progress_panel);
        block->setObjectName(QStringLiteral("botHero"));
        auto* column = new QVBoxLayout(block);
        auto* title = new QLabel(qs(record_title(channel, "canale")), block);
        title->setObjectName(QStringLiteral("channelBotTitle"));
        auto* bar = new QProgressBar(block);
        // A bar with the range 0 to 0 shows Qt's endless busy animation, so at least one step is
        // set.
        bar->setRange(0, std::max(1, steps_per_channel));
        bar->setValue(0);
        bar->setFormat(QStringLiteral("%v/%m bot"));
        column->addWidget(title);
        column->addWidget(bar);
        m_progress_layout->addWidget(block);
        // The same bar is filed under each lookup key of the channel, so a result row finds it
        // whichever form of the id it carries.
        for (const auto& key : channel_lookup_keys(record_channel_id(channel))) {
            m_progress_bars[key] = bar;
            m_progress_counts[key] = 0;
        }
    }
    m_progress_layout->addStretch(1);
    channel_bot_progress_panel->show();
}

void BotChannelRegions::update_channel_progress(const std::string& channel_id)
{
    // The matrix and nomination slots call this for each row, also when no panel was asked for;
    // then there is nothing to count.
    if (!m_progress_active)
        return;
    // The first key that has a bar does the counting and the method returns, so one result moves
    // the bar by one step even if several keys match.
    for (const auto& key : channel_lookup_keys(channel_id)) {
        const auto it = m_progress_bars.find(key);
        if (it == m_progress_bars.end())
            continue;
        // One bar sits under every key of its channel: they count together.
        QProgressBar* bar = it->second;
        // Limited to the bar's maximum: with three bots a fourth report leaves it at 3/3.
        const int count = std::min(m_progress_counts[key] + 1, bar->maximum());
        for (auto& [k, b] : m_progress_bars)
            if (b == bar)
                m_progress_counts[k] = count;
        bar->setValue(count);
        return;
    }
}

int BotChannelRegions::channel_progress_count(const std::string& channel_id) const
{
    // 0 is a channel with a bar but no result yet, and -1 one that has no bar at all.
    for (const auto& key : channel_lookup_keys(channel_id))
        if (const auto it = m_progress_counts.find(key); it != m_progress_counts.end())
            return it->second;
    return -1;
}

void BotChannelRegions::clear_channel_progress_panel()
{
    // takeAt() hands the layout item over, so it is deleted here; that does not delete the widget,
    // which gets its own deleteLater(). The loop also removes the stretch, which has no widget.
    while (QLayoutItem* item = m_progress_layout->takeAt(0)) {
        if (QWidget* w = item->widget())
            w->deleteLater();
        delete item;
    }
    // The map holds plain pointers to the bars just given up, so it must be emptied together with
    // them.
    m_progress_bars.clear();
    m_progress_counts.clear();
    m_progress_active = false;
    channel_bot_progress_panel->hide();
    tbl_channel_bot_details->show();
}

// ---- report ----

void BotChannelRegions::append_matrix_row_to_table(QTableWidget* table, const json& row)
{
    // Rows without a bot name are shown by their token id, so a failed lookup can still be told
    // apart.
    std::string bot = text_of(row, "bot_name");
    if (bot.empty())
        bot = text_of(row, "token_id");
    const int r = table->rowCount();
    table->insertRow(r);
    // Same order as the headers in make_bot_matrix_table(); a new column has to be added in both
    // places.
    const std::string cells[6] = {bot,
                                  text_of(row, "channel_title"),
                                  text_of(row, "status"),
                                  text_of(row, "detail"),
                                  text_of(row, "channel_id"),
                                  text_of(row, "library_ref")};
    for (int c = 0; c < 6; ++c) {
        auto* item = new QTableWidgetItem(qs(cells[c]));
        if (c == 2)
            item->setTextAlignment(Qt::AlignCenter);
        table->setItem(r, c, item);
    }
}

void BotChannelRegions::append_matrix_row(const json& row, bool remember_access)
{
    // Adds a result to the full view and to the one its bucket names. The deferred bucket is the
    // one shown under "Flood".
    append_matrix_row_to_table(tbl_bot_matrix, row);
    switch (fleet::matrix_row_bucket(row)) {
    case fleet::MatrixBucket::ok:
        append_matrix_row_to_table(tbl_bot_matrix_ok, row);
        break;
    case fleet::MatrixBucket::deferred:
        append_matrix_row_to_table(tbl_bot_matrix_flood, row);
        break;
    case fleet::MatrixBucket::todo:
        append_matrix_row_to_table(tbl_bot_matrix_todo, row);
        break;
    }
    // A successful row from a running job also updates m_maps, so the channel table shows the
    // access at once. Restoring a saved report passes false, so old results do not count as
    // present access.
    if (remember_access && flag_of(row, "ok")) {
        std::string bot = text_of(row, "bot_name");
        if (bot.empty())
            bot = text_of(row, "token_id");
        remember_channel_access(text_of(row, "channel_id"), bot);
    }
}

void BotChannelRegions::clear_bot_matrix_tables()
{
    // Views that have not been built are skipped; the headers stay, as only the rows are removed.
    for (QTableWidget* t : {tbl_bot_matrix, tbl_bot_matrix_ok, tbl_bot_matrix_todo, tbl_bot_matrix_flood})
        if (t != nullptr)
            t->setRowCount(0);
}

void BotChannelRegions::remember_channel_access(const std::string& channel_id, const std::string& bot_name)
{
    // The id is trimmed before use, and a blank channel or bot is ignored, so no entry is made
    // under an empty key.
    const std::string channel(QString::fromStdString(channel_id).trimmed().toStdString());
    if (channel.empty() || QString::fromStdString(bot_name).trimmed().isEmpty())
        return;
    m_maps.remember_access(channel, bot_name);
    auto variants = channel_lookup_keys(channel);
    // When no lookup key can be made from the id, the trimmed text itself is compared with the
    // rows.
    if (variants.empty())
        variants.push_back(channel);
    for (int r = 0; r < tbl_bot_channels->rowCount(); ++r) {
        const auto data = json_of(tbl_bot_channels->item(r, 0));
        if (!data || std::find(variants.begin(), variants.end(), record_channel_id(*data)) == variants.end())
            continue;
        // Redraws with the id as the table has it, which may be another form than the one in the
        // result row.
        const std::string id = record_channel_id(*data);
        set_channel_title_cell(r, record_title(*data), id, *data);
        set_channel_bot_count_cell(r, id, *data);
        bot_channel_item(r, 5, *data)->setText(qs(access_label_for_channel(m_maps, id)));
        // One row is refreshed at most: the first that matches.
        break;
    }
}

void BotChannelRegions::save_history(const json& rows)
{
    // The write runs on the pool and the lambda holds its own copy of the rows, so it does not
    // depend on this call's data. An empty answer from off_gui() is treated like a failed write.
    const auto saved = off_gui<Result<void>>(*m_pool, [rows] { return fleet::save_bot_matrix_rows(rows); });
    // A history that cannot be written leaves the previous one in place.
    if (saved && saved->ok())
        m_tab.page().set_config(storage::settings::get_config());
}

void BotChannelRegions::compact_and_save(const json& rows)
{
    // Only the saved history is shortened here, and the log tells when rows were dropped. The
    // counts in a closing message are taken from the full result by the caller.
    const auto kept = fleet::compact_bot_history_rows(rows);
    const std::size_t all = rows.is_array() ? rows.size() : 0;
    if (kept.size() < all)
        m_tab.log_bot_tokens(
            QStringLiteral(
                "Report grande: mostro/salvo le ultime %1 righe su %2 per mantenere la GUI fluida.")
                .arg(n(kept.size()), n(all)));
    save_history(json(kept));
}

void BotChannelRegions::restore_bot_matrix_rows()
{
    // Brings back the last saved report. Without one the method returns before clearing anything,
    // so the tables and the status line stay as they are.
    const json config = storage::settings::get_config();
    const auto it = config.find(fleet::kMatrixRowsKey);
    if (it == config.end() || !it->is_array() || it->empty())
        return;
    clear_bot_matrix_tables();
    for (const auto& row : *it)
        if (row.is_object())
            append_matrix_row(row, false);
    const std::string saved_at = text_of(config, fleet::kMatrixSavedAtKey);
    // The time is added in brackets only when it was saved, so a history without it ends right
    // after the row count.
    m_tab.lbl_bot_matrix_status->setText(
        QStringLiteral("Ultimo report bot/canali ripristinato: %1 righe%2.")
            .arg(n(it->size()))
            .arg(saved_at.empty() ? QString() : QStringLiteral(" (%1)").arg(qs(saved_at))));
}

// Brings the tables up to date after a job has succeeded. With the progress panel the steps are
// spread over a little more than a second; otherwise they are started at once.
void BotChannelRegions::after_long_operation(bool show_channel_progress)
{
    if (show_channel_progress) {
        // The order matters: the panel goes at 150 ms, the channel table is redrawn from known
        // data at 250, the runtime view follows at 800 and the registry is read at 1200. The bot
        // table is brought back only once the panel is no longer active.
        QTimer::singleShot(150, this, [this] { clear_channel_progress_panel(); });
        QTimer::singleShot(250, this, [this] { channels_table_set(m_channels, false); });
        // The runtime view is looked up when the timer fires, not now, as it may not exist.
        QTimer::singleShot(800, this, [this] {
            if (m_tab.runtime_view() != nullptr)
                m_tab.runtime_view()->refresh_bot_runtime_snapshot(true);
        });
        QTimer::singleShot(1200, this, [this] { refresh_bot_channel_decorations(); });
        return;
    }
    // Passing true lets the refill ask the registry itself, so no separate reading is needed on
    // this path.
    channels_table_set(m_channels, true);
    if (m_tab.runtime_view() != nullptr)
        m_tab.runtime_view()->refresh_bot_runtime_snapshot(true);
}

// ---- matrix ----

void BotChannelRegions::run_bot_channel_matrix(const std::string& action,
                                               std::optional<std::vector<std::string>> tokens_override,
                                               std::optional<std::vector<json>> channels_override,
                                               bool show_channel_progress)
{
    // A second matrix job is refused without a message; the locked buttons normally prevent the
    // click.
    if (m_matrix_worker)
        return;
    // A given list replaces the check marks, even when it is empty: it then ends in the "select a
    // bot" box below instead of falling back to the checked bots.
    std::vector<std::string> tokens = tokens_override ? *tokens_override : m_tab.checked_tokens();
    std::vector<json> channels = channels_override ? *channels_override : checked_channels();
    if (tokens.empty()) {
        info(QStringLiteral("Seleziona almeno un bot."));
        m_tab.log_bot_tokens(QStringLiteral("Operazione annullata: nessun bot selezionato."));
        return;
    }
    if (channels.empty()) {
        info(QStringLiteral("Seleziona almeno un canale."));
        m_tab.log_bot_tokens(QStringLiteral("Operazione annullata: nessun canale selezionato."));
        return;
    }
    // Applied to given lists as well as to check marks, and before the progress bars are made, so
    // their range fits the job that really runs.
    cut_to_batch_limits(tokens, channels, "Limiti batch applicati");
    const auto account = m_tab.telegram_context();
    // Tested before the lock is taken, so none of the early returns has to release anything.
    if (!account) {
        warn(QString::fromUtf8(kNoTelegramClient));
        m_tab.log_bot_tokens(QStringLiteral("Client Telegram non disponibile: operazione non avviata."));
        return;
    }
    const bool promote = action == "promote";
    // Has to precede the caption change below, because the lock saves the captions it finds.
    take_operation_lock();
    QPushButton* button = promote ? btn_bot_matrix_promote : btn_bot_matrix_check;
    button->setText(promote ? QStringLiteral("Sincronizzo admin...")
                            : QStringLiteral("Verifica in corso..."));
    clear_bot_matrix_tables();
    m_tab.set_bot_tokens_busy(true,
                              promote ? QStringLiteral("Sincronizzazione admin esistenti in corso...")
                                      : QStringLiteral("Verifica lettura in corso..."));
    // A bar counts one result for each bot, so its range is the number of tokens left after the
    // cut.
    if (show_channel_progress)
        prepare_channel_progress_panel(channels, static_cast<int>(tokens.size()));
    // The numbers given here apply only when the tab has no such box.
    const int concurrency = spin_value("parallel", 2);
    const int delay = spin_value("delay", 2500);
    m_tab.log_bot_tokens(QStringLiteral("%1: %2 bot x %3 canali; concorrenza=%4; pausa=%5 ms.")
                             .arg(promote ? QStringLiteral("Sincronizzazione admin esistenti")
                                          : QStringLiteral("Verifica lettura"))
                             .arg(n(tokens.size()), n(channels.size()))
                             .arg(concurrency)
                             .arg(delay));
    auto* worker = new BotChannelMatrixWorker(this,
                                              account->client,
                                              account->loop,
                                              channel_services(),
                                              tokens,
                                              records_of(channels),
                                              action,
                                              concurrency,
                                              delay,
                                              m_services.matrix_bound);
    connect(worker,
            &BotLoopWorker::progress,
            this,
            [this, show_channel_progress](int done, int total, const json& row) {
                // A row goes into the report or to the bars. With the bars the log is thinned too:
                // should_log_bot_progress() picks the steps that get a line.
                if (!show_channel_progress)
                    append_matrix_row(row);
                update_channel_progress(text_of(row, "channel_id"));
                m_tab.lbl_bot_matrix_status->setText(
                    QStringLiteral("Operazione in corso: %1/%2").arg(done).arg(total));
                if (!show_channel_progress || fleet::should_log_bot_progress(done, total))
                    m_tab.log_bot_tokens(qs(fleet::bot_matrix_log_line(done, total, row, false)));
            });
    connect(worker, &BotLoopWorker::message, this, [this](const QString& text) {
        if (text.isEmpty())
            return;
        m_tab.lbl_bot_matrix_status->setText(text);
        m_tab.log_bot_tokens(text);
    });
    connect(worker,
            &BotLoopWorker::done,
            this,
            [this, worker, show_channel_progress](const json& result, const QString& error) {
                if (m_matrix_worker == worker)
                    m_matrix_worker = nullptr;
                // Released before the error is looked at, so that success and failure both give
                // the buttons back.
                release_operation_lock();
                if (!error.isEmpty()) {
                    // Without this a failed job would leave its bars in place of the bot table,
                    // since after_long_operation() runs only on success.
                    if (show_channel_progress)
                        clear_channel_progress_panel();
                    const QString text = QStringLiteral("Operazione fallita: ") + error;
                    m_tab.set_bot_tokens_busy(false, text);
                    m_tab.log_bot_tokens(text);
                    critical(error);
                    return;
                }
                // Saved only when the job brought something, so that an empty answer is not
                // written as bot metadata.
                if (const auto it = result.find("metadata");
                    it != result.end() && it->is_object() && !it->empty())
                    m_tab.save_bot_meta(*it);
                const auto rows = rows_of(result);
                compact_and_save(json(rows));
                const QString done =
                    QStringLiteral("Completato: %1/%2 accessi validi.").arg(ok_rows(rows)).arg(rows.size());
                m_tab.lbl_bot_matrix_status->setText(done);
                m_tab.log_bot_tokens(done);
                after_long_operation(show_channel_progress);
            });
    // Started after the connections are made, so that no early progress or answer is lost.
    start_worker(m_matrix_worker, worker, button);
}

// ---- detection ----

void BotChannelRegions::detect_bots_in_channels()
{
    if (m_detect_worker)
        return;
    // Reads the configured tokens from the store, not from the table, and drops blank ones: a list
    // of nothing but spaces counts as no bot.
    const json settings = storage::settings::get_config();
    std::vector<std::string> all = fleet::listed_tokens(settings);
    std::erase_if(all, [](const std::string& t) { return QString::fromStdString(t).trimmed().isEmpty(); });
    if (all.empty()) {
        info(QStringLiteral("Aggiungi almeno un token."));
        m_tab.log_bot_tokens(QStringLiteral("Rilevazione annullata: nessun bot configurato."));
        return;
    }
    std::vector<std::string> tokens = m_tab.checked_tokens();
    // No check mark means all configured bots here, unlike the matrix and the nomination, which
    // ask for a selection.
    if (tokens.empty())
        tokens = all;
    const auto channels = selected_or_current_bot_channels();
    if (channels.empty()) {
        info(QStringLiteral("Seleziona o spunta almeno un canale."));
        m_tab.log_bot_tokens(QStringLiteral("Rilevazione annullata: nessun canale selezionato."));
        return;
    }
    const auto account = m_tab.telegram_context();
    if (!account) {
        warn(QString::fromUtf8(kNoTelegramClient));
        m_tab.log_bot_tokens(QStringLiteral("Client Telegram non disponibile: rilevazione non avviata."));
        return;
    }
    take_operation_lock();
    btn_detect_channel_bots->setText(QStringLiteral("Rilevazione in corso..."));
    clear_bot_matrix_tables();
    m_tab.set_bot_tokens_busy(true, QStringLiteral("Rilevazione bot nei canali in corso..."));
    // The box can lengthen the pause but not shorten it below the floor: 500 becomes 1200, 3000
    // stays 3000.
    const int delay = std::max(kDetectMinDelayMs, spin_value("delay", kDetectMinDelayMs));
    m_tab.log_bot_tokens(
        QStringLiteral(
            "Rilevazione bot nei canali selezionati: %1 bot x %2 canali; concorrenza=1; pausa=%3 ms.")
            .arg(n(tokens.size()), n(channels.size()))
            .arg(delay));
    // Concurrency is fixed at 1, whatever the tab's parallel box says; the log line above tells
    // the same number.
    auto* worker = new BotChannelDetectWorker(this,
                                              account->client,
                                              account->loop,
                                              channel_services(),
                                              tokens,
                                              records_of(channels),
                                              1,
                                              delay,
                                              m_services.detect_bound);
    connect(worker, &BotLoopWorker::progress, this, [this](int done, int total, const json& row) {
        append_matrix_row(row);
        m_tab.lbl_bot_matrix_status->setText(
            QStringLiteral("Rilevazione in corso: %1/%2").arg(done).arg(total));
        m_tab.log_bot_tokens(qs(fleet::bot_matrix_log_line(done, total, row, true)));
    });
    connect(worker, &BotLoopWorker::message, this, [this](const QString& text) {
        m_tab.lbl_bot_matrix_status->setText(text);
        m_tab.log_bot_tokens(text);
    });
    connect(worker, &BotLoopWorker::done, this, [this, worker](const json& result, const QString& error) {
        if (m_detect_worker == worker)
            m_detect_worker = nullptr;
        // Comes first for the same reason as in the matrix job: a failed detection must leave the
        // buttons usable.
        release_operation_lock();
        if (!error.isEmpty()) {
            const QString text = QStringLiteral("Rilevazione fallita: ") + error;
            m_tab.set_bot_tokens_busy(false, text);
            m_tab.log_bot_tokens(text);
            critical(error);
            return;
        }
        if (const auto it = result.find("metadata"); it != result.end() && it->is_object() && !it->empty())
            m_tab.save_bot_meta(*it);
        const auto rows = rows_of(result);
        // The detection saves its rows whole, without the shortening that matrix and nomination
        // results go through.
        save_history(json(rows));
        // A result without a summary gives an empty object, and the three counters below then read
        // 0.
        const json summary = result.value("summary", json::object());
        const int links = count_of(summary, "links");
        const int primaries = count_of(summary, "primaries");
        const int removed = count_of(summary, "removed");
        m_tab.lbl_bot_matrix_status->setText(
            QStringLiteral("Rilevazione completata: %1/%2 accessi, %3 link, %4 principali, %5 rimossi.")
                .arg(ok_rows(rows))
                .arg(rows.size())
                .arg(links)
                .arg(primaries)
                .arg(removed));
        m_tab.log_bot_tokens(QStringLiteral("Rilevazione completata: %1/%2 accessi validi; link "
                                            "aggiornati=%3; principali=%4; rimossi=%5.")
                                 .arg(ok_rows(rows))
                                 .arg(rows.size())
                                 .arg(links)
                                 .arg(primaries)
                                 .arg(removed));
        // Detection has no progress panel, so the channel table is refilled and the registry read
        // right away.
        after_long_operation(false);
    });
    start_worker(m_detect_worker, worker, btn_detect_channel_bots);
}

// ---- primary bot ----

void BotChannelRegions::set_selected_bot_primary_for_channels()
{
    if (m_primary_worker)
        return;
    // Needs a single bot: the token comes from the selection in the token table, not from its
    // check marks.
    const QString token = m_tab.selected_token();
    if (token.isEmpty()) {
        info(QStringLiteral("Seleziona un solo bot da impostare come principale."));
        return;
    }
    std::vector<json> channels = checked_channels();
    if (channels.empty() && tbl_bot_channels->currentRow() >= 0)
        if (auto data = json_of(tbl_bot_channels->item(tbl_bot_channels->currentRow(), 0)))
            channels.push_back(*data);
    if (channels.empty()) {
        info(QStringLiteral("Seleziona almeno un canale."));
        return;
    }
    const auto account = m_tab.telegram_context();
    if (!account) {
        warn(QString::fromUtf8(kNoTelegramClient));
        m_tab.log_bot_tokens(QStringLiteral("Client Telegram non disponibile: principale non impostato."));
        return;
    }
    // False leaves the button that saves the access rules usable during this job.
    take_operation_lock(false);
    m_tab.set_bot_tokens_busy(
        true, QStringLiteral("Verifico e imposto bot principale su %1 canale/i...").arg(n(channels.size())));
    // Kept for the closing message, which uses it when the result does not say how many channels
    // were handled.
    const std::size_t requested = channels.size();
    auto* worker = new BotSetPrimaryWorker(this,
                                           account->client,
                                           account->loop,
                                           channel_services(),
                                           token.toStdString(),
                                           records_of(channels),
                                           m_services.primary_bound);
    // The row is ignored: this job adds nothing to the report, it only moves the status line.
    connect(worker, &BotLoopWorker::progress, this, [this](int done, int total, const json&) {
        m_tab.lbl_bot_matrix_status->setText(
            QStringLiteral("Imposto bot principale: %1/%2").arg(done).arg(total));
    });
    connect(worker, &BotLoopWorker::message, this, [this](const QString& text) {
        m_tab.lbl_bot_matrix_status->setText(text);
        m_tab.log_bot_tokens(text);
    });
    connect(worker,
            &BotLoopWorker::done,
            this,
            [this, worker, requested](const json& result, const QString& error) {
                if (m_primary_worker == worker)
                    m_primary_worker = nullptr;
                // Gives the buttons back on both outcomes, before any box is shown.
                release_operation_lock();
                if (!error.isEmpty()) {
                    const QString text = QStringLiteral("Impostazione principale fallita: ") + error;
                    m_tab.set_bot_tokens_busy(false, text);
                    critical(text);
                    m_tab.log_bot_tokens(text);
                    return;
                }
                const int handled = result.value("channels", static_cast<int>(requested));
                const int libraries = result.value("libraries", 0);
                m_tab.lbl_bot_matrix_status->setText(
                    QStringLiteral("Bot principale aggiornato su %1 canale/i (%2 librerie collegate).")
                        .arg(handled)
                        .arg(libraries));
                m_tab.log_bot_tokens(
                    QStringLiteral("Bot principale manuale aggiornato: %1 canale/i, %2 librerie.")
                        .arg(handled)
                        .arg(libraries));
                after_long_operation(false);
            });
    start_worker(m_primary_worker, worker, btn_bot_set_primary);
}

// ---- nomination ----

void BotChannelRegions::nominate_selected_bots_as_admins(const Nomination& request)
{
    // Unlike the other jobs this one answers with a box, since the fix and assign actions also end
    // here after the user has already made choices.
    if (m_promote_worker) {
        info(QStringLiteral("Nomina bot amministratori gia' in corso."));
        return;
    }
    // Lists in the request replace the check marks; the fix and assign actions use this to name
    // their own bots and channels.
    std::vector<std::string> tokens =
        request.tokens_override ? *request.tokens_override : m_tab.checked_tokens();
    std::vector<json> channels = request.channels_override ? *request.channels_override : checked_channels();
    if (tokens.empty()) {
        info(QStringLiteral("Seleziona almeno un bot."));
        m_tab.log_bot_tokens(QStringLiteral("Nomina annullata: nessun bot selezionato."));
        return;
    }
    if (channels.empty()) {
        info(QStringLiteral("Seleziona almeno un canale."));
        m_tab.log_bot_tokens(QStringLiteral("Nomina annullata: nessun canale selezionato."));
        return;
    }
    // The batch limits are for check-mark selections. Fix and assign turn them off, so the whole
    // list they hand over is processed.
    if (request.apply_limits)
        cut_to_batch_limits(tokens, channels, "Limiti batch nomina applicati");
    // Written after the cut, so the numbers the user confirms are those of the job that will run.
    const QString message = request.confirm_message.isEmpty()
                                ? qs(nomination_confirmation(tokens.size(), channels.size()))
                                : request.confirm_message;
    if (!m_tab.page().prompter().ask_yes_no(&m_tab, request.confirm_title, message, false)) {
        m_tab.log_bot_tokens(QStringLiteral("Nomina bot amministratori annullata dall'utente."));
        return;
    }
    // Fetched after the question has been answered, since the client may have changed while the
    // dialog was open. The lock is not held yet, so returning here needs no clean-up.
    const auto account = m_tab.telegram_context();
    if (!account) {
        warn(QString::fromUtf8(kNoTelegramClient));
        m_tab.log_bot_tokens(QStringLiteral("Client Telegram non disponibile: nomina non avviata."));
        return;
    }
    take_operation_lock();
    btn_bot_nominate_admins->setText(QStringLiteral("Nomina in corso..."));
    clear_bot_matrix_tables();
    const bool progress_panel = request.show_channel_progress;
    int delay = spin_value("delay", 2500);
    // A floor, not a replacement: a longer pause set in the tab is kept.
    if (request.safe_delay_ms)
        delay = std::max(delay, *request.safe_delay_ms);
    m_tab.log_bot_tokens(
        QStringLiteral("Nomina bot amministratori: %1 bot x %2 canali; sequenziale; pausa=%3 ms.")
            .arg(n(tokens.size()), n(channels.size()))
            .arg(delay));
    auto* worker = new BotPromoteAdminsWorker(this,
                                              account->client,
                                              account->loop,
                                              channel_services(),
                                              tokens,
                                              records_of(channels),
                                              delay,
                                              m_services.promote_bound);
    connect(
        worker, &BotLoopWorker::progress, this, [this, progress_panel](int done, int total, const json& row) {
            // As in the matrix job, the rows go into the report only when no bars are shown, and
            // the log is thinned when they are.
            if (!progress_panel)
                append_matrix_row(row);
            update_channel_progress(text_of(row, "channel_id"));
            m_tab.lbl_bot_matrix_status->setText(
                QStringLiteral("Nomina in corso: %1/%2").arg(done).arg(total));
            if (!progress_panel || fleet::should_log_bot_progress(done, total))
                m_tab.log_bot_tokens(qs(fleet::bot_matrix_log_line(done, total, row, true)));
        });
    connect(worker, &BotLoopWorker::message, this, [this](const QString& text) {
        m_tab.lbl_bot_matrix_status->setText(text);
        m_tab.log_bot_tokens(text);
    });
    connect(worker,
            &BotLoopWorker::done,
            this,
            [this, worker, progress_panel](const json& result, const QString& error) {
                if (m_promote_worker == worker)
                    m_promote_worker = nullptr;
                release_operation_lock();
                // Nothing is left to cancel, whether the job succeeded, failed or was stopped.
                m_tab.btn_bot_cancel_operation->setEnabled(false);
                if (!error.isEmpty()) {
                    // Called without asking whether bars were shown: clearing an empty panel just
                    // makes sure the bot table is visible.
                    clear_channel_progress_panel();
                    const QString text = QStringLiteral("Nomina fallita: ") + error;
                    m_tab.set_bot_tokens_busy(false, text);
                    m_tab.log_bot_tokens(text);
                    critical(error);
                    return;
                }
                if (const auto it = result.find("metadata");
                    it != result.end() && it->is_object() && !it->empty())
                    m_tab.save_bot_meta(*it);
                const auto rows = rows_of(result);
                compact_and_save(json(rows));
                // An absent summary gives an empty object and so a link count of 0.
                const int links = count_of(result.value("summary", json::object()), "links");
                m_tab.lbl_bot_matrix_status->setText(
                    QStringLiteral("Nomina completata: %1/%2 admin validi, %3 link aggiornati.")
                        .arg(ok_rows(rows))
                        .arg(rows.size())
                        .arg(links));
                m_tab.log_bot_tokens(
                    QStringLiteral("Nomina completata: %1/%2 admin validi; link aggiornati=%3.")
                        .arg(ok_rows(rows))
                        .arg(rows.size())
                        .arg(links));
                // Uses the spread-out refresh even when no bars were shown; the step that clears
                // the panel then finds it empty.
                after_long_operation(true);
            });
    // Made before the worker starts, so the first report already finds its bar.
    if (progress_panel)
        prepare_channel_progress_panel(channels, static_cast<int>(tokens.size()));
    m_tab.set_bot_tokens_busy(true, QStringLiteral("Nomina bot amministratori in corso..."));
    start_worker(m_promote_worker, worker, btn_bot_nominate_admins);
    // Enabled last, once the busy state is set and the worker is running; until then a click would
    // find no nomination to stop.
    m_tab.btn_bot_cancel_operation->setEnabled(true);
}

void BotChannelRegions::cancel_bot_token_operation()
{
    // Only the nomination can be cancelled; with any other job running a call does nothing.
    if (!m_promote_worker)
        return;
    // This is a request: the lock and the slot stay taken until the worker's done signal arrives,
    // so no new operation starts beside the one that is ending.
    m_promote_worker->request_cancel();
    m_tab.log_bot_tokens(QStringLiteral("Annullamento richiesto per nomina bot amministratori."));
    m_tab.lbl_bot_matrix_status->setText(
        QStringLiteral("Annullamento richiesto: attendo fine operazione corrente..."));
}

// ---- the four channel actions ----

void BotChannelRegions::verify_selected_channel_bot_permissions()
{
    // Reads the current rights of the selected channel's bots and stores them; it goes through the
    // matrix job with progress bars instead of report rows.
    const auto channel = selected_bot_channel_data();
    if (!channel) {
        info(QStringLiteral("Seleziona un canale."));
        return;
    }
    // Passing false takes all bots known in the channel, complete or not. If none can be tied to a
    // token, the checked bots are tried, which also serves a channel where nothing has been
    // detected yet.
    std::vector<std::string> tokens = tokens_for_selected_channel_bots(false);
    if (tokens.empty())
        tokens = m_tab.checked_tokens();
    // "promote" is the reading of existing admin rights, not a nomination. If the token list is
    // still empty, the matrix method tells the user.
    run_bot_channel_matrix("promote", tokens, std::vector<json>{*channel}, true);
}

void BotChannelRegions::fix_selected_channel_bot_permissions()
{
    // Nominates the selected channel's bots again with the rights they lack. It only prepares the
    // request; confirmation, lock and worker are the nomination's.
    const auto channel = selected_bot_channel_data();
    if (!channel) {
        info(QStringLiteral("Seleziona un canale."));
        return;
    }
    // Bots with missing rights come first. When none is found the list is widened to all bots of
    // the channel, so the action can still be repeated on one that looks complete.
    std::vector<std::string> tokens = tokens_for_selected_channel_bots(true);
    if (tokens.empty())
        tokens = tokens_for_selected_channel_bots(false);
    // The checked bots are not used as a last resort here: nominating them could add bots that the
    // channel does not have.
    if (tokens.empty()) {
        info(QStringLiteral(
            "Non trovo token configurati collegabili ai bot rilevati in questo canale. Aggiorna nomi "
            "bot o aggiungi i token mancanti, poi riprova."));
        m_tab.log_bot_tokens(
            QStringLiteral("Fix permessi non avviato: nessun token collegabile ai bot rilevati nel canale."));
        return;
    }
    Nomination request;
    request.tokens_override = tokens;
    request.channels_override = std::vector<json>{*channel};
    request.apply_limits = false;
    // Raises the pause to at least this value for this run; the box in the tab keeps its own.
    request.safe_delay_ms = kSafeDelayMs;
    request.confirm_title = QStringLiteral("Fixa permessi bot");
    request.confirm_message = qs(fix_confirmation(tokens.size(), record_title(*channel, "canale")));
    request.show_channel_progress = true;
    nominate_selected_bots_as_admins(request);
}

// Takes one bot out of the local registry for the selected channel, after a confirmation. Nothing
// is sent to Telegram.
void BotChannelRegions::remove_selected_channel_bot_access()
{
    const auto channel = selected_bot_channel_data();
    if (!channel) {
        info(QStringLiteral("Seleziona un canale."));
        return;
    }
    const auto row = selected_channel_bot_access_data();
    if (!row) {
        info(QStringLiteral("Seleziona un bot nella tabella del canale."));
        return;
    }
    // The registry needs a key or a signature to find the bot, and one of the two is enough. The
    // token's signature is preferred, the bot's is used when that is empty; with neither the
    // removal is refused.
    const std::string key = text_of(*row, "bot_key");
    std::string sig = text_of(*row, "token_sig");
    if (sig.empty())
        sig = text_of(*row, "bot_sig");
    if (key.empty() && sig.empty()) {
        warn(QStringLiteral(
                 "Questo bot non contiene un identificativo stabile nel registro. Esegui prima una nuova "
                 "rilevazione."),
             QStringLiteral("Rimuovi dal DB"));
        return;
    }
    const QString display = qs(BotTokensTab::channel_bot_display_name(*row));
    const QString title = qs(record_title(*channel, "canale"));
    if (!m_tab.page().prompter().ask_yes_no(
            &m_tab,
            QStringLiteral("Rimuovi bot dal DB"),
            QStringLiteral(
                "Rimuovere %1 dal censimento Quiverly del canale %2?\n\nIl bot resta nel canale Telegram: "
                "viene escluso solo dal database locale.")
                .arg(display, title),
            false))
        return;
    const std::string id = record_channel_id(*channel);
    // The lambda holds copies and the registry's shared pointer, never this object, so the job
    // does not depend on the regions staying alive.
    const auto removed = off_gui<json>(*m_pool, [registry = m_services.registry, id, key, sig] {
        return registry->remove_bot_channel_access(id, key, sig);
    });
    // No value means that the pool gave no answer in time; the maps and the tables are then left
    // as they are.
    if (!removed) {
        const QString why = QStringLiteral("tempo scaduto");
        m_tab.log_bot_tokens(QStringLiteral("Rimozione DB fallita per %1: %2").arg(display, why));
        critical(QStringLiteral("Rimozione fallita:\n") + why, QStringLiteral("Rimuovi dal DB"));
        return;
    }
    // The two counts are added for the log, for example 1 and 2 give 3 rows; a missing count is
    // taken as 0.
    const int updated = removed->value("central_rows", 0) + removed->value("legacy_rows", 0);
    m_tab.log_bot_tokens(QStringLiteral("Rimosso dal DB Quiverly %1 per %2: %3 righe aggiornate.")
                             .arg(display, title)
                             .arg(updated));
    update_selected_channel_bot_details();
    // The removal did not touch m_maps. The new reading brings them in line with the registry, and
    // applying it redraws both tables.
    refresh_bot_channel_decorations();
    info(QStringLiteral("%1 escluso dal censimento Quiverly per %2.").arg(display, title),
         QStringLiteral("Rimuovi dal DB"));
}

void BotChannelRegions::assign_bots_to_selected_channels()
{
    // Several checked channels can be served in one run; without check marks it is the selected
    // channel, or the first row when none is selected.
    const auto channels = selected_or_current_bot_channels();
    if (channels.empty()) {
        info(QStringLiteral("Spunta uno o piu canali, oppure seleziona un canale."));
        return;
    }
    // The bots are picked in a dialog that is told the number of channels. An empty answer is
    // treated as a cancelled assignment, with a log line but no box.
    const auto tokens = m_tab.ask_bot_tokens_for_assignment(channels.size());
    if (tokens.empty()) {
        m_tab.log_bot_tokens(QStringLiteral("Assegnazione bot annullata: nessun bot selezionato."));
        return;
    }
    Nomination request;
    request.tokens_override = tokens;
    request.channels_override = channels;
    // The user has just picked these bots and channels by hand, so the batch limits must not
    // shorten the lists silently.
    request.apply_limits = false;
    request.safe_delay_ms = kSafeDelayMs;
    request.confirm_title = QStringLiteral("Assegna bot a canale");
    request.confirm_message = qs(assign_confirmation(tokens.size(), channels));
    request.show_channel_progress = true;
    // From here on assignment is an ordinary nomination: it asks for confirmation and is refused
    // if another one is running.
    nominate_selected_bots_as_admins(request);
}

} // namespace qv::pages::settings::bot_fleet
