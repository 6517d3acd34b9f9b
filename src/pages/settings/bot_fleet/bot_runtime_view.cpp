/*
 * Shows the scheduler's runtime snapshot in a state table and a flood table, with a summary line
 * above them. The constructor just builds and connects widgets; polling begins with
 * start_bot_runtime_refresh. The timer, the buttons, Enter in a filter box and a changed combo all
 * end in refresh_bot_runtime_snapshot, which copies the filters and starts one worker thread. The
 * answer comes back to the GUI thread and goes through apply_bot_runtime_snapshot, which refills
 * both tables. The m_worker pointer is the gate between these paths: while it is set, new requests
 * are dropped.
 */
#include "pages/settings/bot_fleet/bot_runtime_view.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "pages/settings/bot_fleet/runtime_labels.h"
#include "storage/settings/settings_rules.h"
#include "ui/table_utils.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::settings::bot_fleet {

namespace {

using nlohmann::json;

// Handed to each snapshot worker as its history limit, whatever the filters are set to.
constexpr std::int64_t kHistoryLimit = 200;

// Looks up a key without throwing: a row that is not an object and a missing key both give a JSON
// null. For example, a snapshot without "states" yields null, the is_array() test fails and the
// table stays empty. The result can point into the row, so it must not outlive it.
const json& at(const json& row, const char* key)
{
    // Static because the function returns a reference; a plain local would be gone by the time the
    // caller reads it.
    static const json kNull;
    if (!row.is_object())
        return kNull;
    const auto it = row.find(key);
    return it == row.end() ? kNull : *it;
}

// A missing key reaches runtime_cell_text as a JSON null, so the text for absent values is decided
// there for all cells that use this helper.
std::string text_at(const json& row, const char* key)
{
    return runtime_cell_text(at(row, key));
}

} // namespace

BotRuntimeView::BotRuntimeView(BotRuntimeSnapshotWorker::Snapshot snapshot,
                               std::function<std::int64_t()> now,
                               QWidget* parent)
    : QWidget(parent)
    , m_snapshot(std::move(snapshot))
    , m_now(std::move(now))
{
    setObjectName(QStringLiteral("botRuntimePage"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(ui::px(8, 6), ui::px(8, 6), ui::px(8, 6), ui::px(8, 6));
    layout->setSpacing(ui::px(8, 6));

    auto* top = new QHBoxLayout();
    lbl_bot_runtime_summary = new QLabel(QStringLiteral("Runtime bot: carico stato centrale..."), this);
    lbl_bot_runtime_summary->setObjectName(QStringLiteral("hintText"));
    lbl_bot_runtime_summary->setWordWrap(true);
    auto* refresh = new QPushButton(QStringLiteral("Aggiorna"), this);
    refresh->setObjectName(QStringLiteral("btn_bot_runtime_refresh"));
    top->addWidget(lbl_bot_runtime_summary, 1);
    top->addWidget(refresh);
    layout->addLayout(top);

    auto* filters = new QHBoxLayout();
    // Pressing Enter in one of these boxes starts a refresh, while typing alone does not. The
    // lambda copies the layout pointer and is used only inside the constructor.
    const auto field = [this, filters](const char* name, const char* placeholder) {
        auto* edit = new QLineEdit(this);
        edit->setObjectName(QString::fromLatin1(name));
        edit->setPlaceholderText(QString::fromUtf8(placeholder));
        filters->addWidget(edit, 1);
        connect(edit, &QLineEdit::returnPressed, this, [this] { refresh_bot_runtime_snapshot(true); });
        return edit;
    };
    inp_bot_runtime_filter_bot = field("inp_bot_runtime_filter_bot", "Bot");
    inp_bot_runtime_filter_channel = field("inp_bot_runtime_filter_channel", "Canale");
    inp_bot_runtime_filter_plugin = field("inp_bot_runtime_filter_plugin", "Plugin");
    inp_bot_runtime_filter_operation = field("inp_bot_runtime_filter_operation", "Operazione");
    cmb_bot_runtime_filter_status = new QComboBox(this);
    cmb_bot_runtime_filter_status->setObjectName(QStringLiteral("cmb_bot_runtime_filter_status"));
    // The first entry carries an empty string as its data, which leaves the status field of the
    // filters empty.
    cmb_bot_runtime_filter_status->addItem(QStringLiteral("Tutti stati"), QString());
    // Shown text and stored data are the same word, because bot_runtime_filters sends the data on
    // unchanged. Translating the label is fine, but the data has to stay as it is.
    for (const char* status : {"flood", "cooldown", "error", "recovered", "available", "in_use", "disabled"})
        cmb_bot_runtime_filter_status->addItem(QString::fromLatin1(status), QString::fromLatin1(status));
    cmb_bot_runtime_filter_range = new QComboBox(this);
    cmb_bot_runtime_filter_range->setObjectName(QStringLiteral("cmb_bot_runtime_filter_range"));
    // The data is the length of the time window in seconds: 24 h is 24 * 3600 = 86400, 7 days is
    // 604800 and 30 days is 2592000. The 0 here means no lower time bound.
    cmb_bot_runtime_filter_range->addItem(QStringLiteral("Tutto"), 0);
    cmb_bot_runtime_filter_range->addItem(QStringLiteral("24h"), 86400);
    cmb_bot_runtime_filter_range->addItem(QStringLiteral("7 giorni"), 604800);
    cmb_bot_runtime_filter_range->addItem(QStringLiteral("30 giorni"), 2592000);
    filters->addWidget(cmb_bot_runtime_filter_status);
    filters->addWidget(cmb_bot_runtime_filter_range);
    auto* apply = new QPushButton(QStringLiteral("Filtra"), this);
    apply->setObjectName(QStringLiteral("btn_bot_runtime_filter"));
    auto* clear = new QPushButton(QStringLiteral("Pulisci"), this);
    clear->setObjectName(QStringLiteral("btn_bot_runtime_clear"));
    filters->addWidget(apply);
    filters->addWidget(clear);
    layout->addLayout(filters);

    auto* tabs = new QTabWidget(this);
    // Cells are placed by position, so the order of these headers must match the value list that
    // apply_bot_runtime_snapshot builds for this table. The same holds for the flood table below.
    // Neither table has a parent yet; addTab gives them one.
    tbl_bot_runtime_state = make_bot_runtime_table({QStringLiteral("Stato"),
                                                    QStringLiteral("Bot"),
                                                    QStringLiteral("Plugin"),
                                                    QStringLiteral("Operazione"),
                                                    QStringLiteral("Canale"),
                                                    QStringLiteral("Attive"),
                                                    QStringLiteral("Cooldown"),
                                                    QStringLiteral("Ultimo errore")});
    tbl_bot_runtime_state->setObjectName(QStringLiteral("tbl_bot_runtime_state"));
    tbl_bot_runtime_floods = make_bot_runtime_table({QStringLiteral("Stato"),
                                                     QStringLiteral("Bot"),
                                                     QStringLiteral("Canale"),
                                                     QStringLiteral("Plugin"),
                                                     QStringLiteral("Operazione"),
                                                     QStringLiteral("Errore"),
                                                     QStringLiteral("Durata"),
                                                     QStringLiteral("Residuo"),
                                                     QStringLiteral("Tentativi"),
                                                     QStringLiteral("Inizio"),
                                                     QStringLiteral("Retry"),
                                                     QStringLiteral("Rotazione")});
    tbl_bot_runtime_floods->setObjectName(QStringLiteral("tbl_bot_runtime_floods"));
    tabs->addTab(tbl_bot_runtime_state, QStringLiteral("Stato"));
    tabs->addTab(tbl_bot_runtime_floods, QStringLiteral("Flood"));
    layout->addWidget(tabs, 1);

    connect(refresh, &QPushButton::clicked, this, [this] { refresh_bot_runtime_snapshot(true); });
    connect(apply, &QPushButton::clicked, this, [this] { refresh_bot_runtime_snapshot(true); });
    connect(clear, &QPushButton::clicked, this, [this] { clear_bot_runtime_filters(); });
    // Connected after both combos are filled. Adding the first item moves the index from -1 to 0,
    // and with the connection already in place that would start a read while the page is still
    // being built.
    for (QComboBox* combo : {cmb_bot_runtime_filter_status, cmb_bot_runtime_filter_range})
        connect(combo, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] {
            refresh_bot_runtime_snapshot(true);
        });
}

// The timer is stopped first, so no tick can start a worker during teardown.
BotRuntimeView::~BotRuntimeView()
{
    stop_bot_runtime_refresh();
    // A snapshot in flight ends by itself and deletes itself; its answer no longer reaches this view.
    if (m_worker) {
        // Drops the connections from the worker to this view. The link from the worker's finished
        // signal to its own deleteLater has another receiver and stays, so a running thread still
        // cleans up after itself.
        m_worker->disconnect(this);
        // Without this the QObject destructor would delete the worker as a child, and destroying a
        // QThread that still runs ends the process.
        m_worker->setParent(nullptr);
        // A thread that has finished will not emit its signal again, so deletion is requested
        // here. A second deleteLater on the same object does no harm.
        if (m_worker->isFinished())
            m_worker->deleteLater();
    }
}

// Static and without a parent: the caller has to put the table into a tab or layout, which then
// owns it. More than nine headers choose the stretch mode, so the flood table with 12 columns
// shares the width evenly and the state table with 8 uses the responsive setup.
QTableWidget* BotRuntimeView::make_bot_runtime_table(const QStringList& headers)
{
    auto* table = new QTableWidget(0, static_cast<int>(headers.size()));
    table->setHorizontalHeaderLabels(headers);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setAlternatingRowColors(true);
    table->verticalHeader()->setVisible(false);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table->setMinimumHeight(ui::px(180, 150));
    if (headers.size() > 9) {
        for (int i = 0; i < headers.size(); ++i)
            table->horizontalHeader()->setSectionResizeMode(i, QHeaderView::Stretch);
    } else {
        ui::configure_responsive_table(table, {QStringLiteral("stato"), QStringLiteral("bot")});
    }
    return table;
}

// Appends one row at the end. Sorting must be off during the call, because with sorting on a row
// can move as soon as its sort cell is set, and the remaining cells would land in another row. The
// status argument picks the colour and is separate from the text shown in the first cell.
void BotRuntimeView::runtime_set_row(QTableWidget* table,
                                     const std::vector<std::string>& values,
                                     const std::string& status)
{
    const int row = table->rowCount();
    table->insertRow(row);
    // Stops at the shorter of values and columns: 12 values for a table of 8 columns fill 8 cells,
    // and 5 values leave the last three without an item.
    for (int i = 0; i < static_cast<int>(values.size()) && i < table->columnCount(); ++i) {
        auto* item = new QTableWidgetItem(QString::fromStdString(values[static_cast<std::size_t>(i)]));
        if (i == 0) {
            item->setTextAlignment(Qt::AlignCenter);
            // A status without a colour token gives an empty view, and the cell then keeps the
            // table's normal colours.
            const std::string_view token = runtime_status_token(status);
            if (!token.empty())
                ui::set_item_theme_colors(item, token);
        }
        table->setItem(row, i, item);
    }
}

// Can be called again after a stop. The interval is used only when the timer is first created, so
// a later call restarts the same timer at its first pace: 2500 and then 5000 still ticks every
// 2500 ms.
void BotRuntimeView::start_bot_runtime_refresh(int interval_ms)
{
    if (m_timer == nullptr) {
        m_timer = new QTimer(this);
        m_timer->setObjectName(QStringLiteral("_bot_runtime_timer"));
        m_timer->setInterval(interval_ms);
        connect(m_timer, &QTimer::timeout, this, [this] { refresh_bot_runtime_snapshot(false); });
    }
    m_timer->start();
    // Reads at once, so the page does not wait a whole interval for its first data.
    refresh_bot_runtime_snapshot(true);
}

// Stops the ticks but keeps the timer for a later start. A read already under way goes on, and its
// answer is still applied as long as the view lives.
void BotRuntimeView::stop_bot_runtime_refresh()
{
    if (m_timer != nullptr)
        m_timer->stop();
}

// Reads the widgets, so it has to run on the GUI thread. Text is trimmed, and a box with just
// spaces counts as empty.
identities::scheduler::SnapshotFilters BotRuntimeView::bot_runtime_filters() const
{
    identities::scheduler::SnapshotFilters filters;
    filters.bot = inp_bot_runtime_filter_bot->text().trimmed().toStdString();
    filters.channel_id = inp_bot_runtime_filter_channel->text().trimmed().toStdString();
    filters.plugin = inp_bot_runtime_filter_plugin->text().trimmed().toStdString();
    filters.operation = inp_bot_runtime_filter_operation->text().trimmed().toStdString();
    filters.status = cmb_bot_runtime_filter_status->currentData().toString().toStdString();
    const qint64 range = cmb_bot_runtime_filter_range->currentData().toLongLong();
    if (range > 0) {
        // Uses the given clock if there is one, else the system clock in Unix seconds. With
        // 1700000000 as the current time and the 24h entry, started_from becomes 1700000000 -
        // 86400 = 1699913600. With the first entry the field keeps its default.
        const std::int64_t now = m_now ? m_now()
                                       : std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count();
        filters.started_from = now - range;
    }
    return filters;
}

void BotRuntimeView::clear_bot_runtime_filters()
{
    for (QLineEdit* edit : {inp_bot_runtime_filter_bot,
                            inp_bot_runtime_filter_channel,
                            inp_bot_runtime_filter_plugin,
                            inp_bot_runtime_filter_operation})
        edit->clear();
    {
        // Each setCurrentIndex would otherwise trigger its own refresh. The first would start a
        // read with the range filter still set, and the gate in refresh_bot_runtime_snapshot would
        // then drop the request made after everything is cleared.
        const QSignalBlocker status(cmb_bot_runtime_filter_status);
        const QSignalBlocker range(cmb_bot_runtime_filter_range);
        cmb_bot_runtime_filter_status->setCurrentIndex(0);
        cmb_bot_runtime_filter_range->setCurrentIndex(0);
    }
    refresh_bot_runtime_snapshot(true);
}

// The force flag skips the table check and nothing more; it does not get past a running read. A
// filter changed during a read therefore takes effect with the next refresh that starts a worker,
// such as a later timer tick.
void BotRuntimeView::refresh_bot_runtime_snapshot(bool force)
{
    // A read still running drops the request: slow reads never pile up threads.
    if (m_worker)
        return;
    if (!force && tbl_bot_runtime_state == nullptr)
        return;
    // The filters are read here, on the GUI thread, and handed over as a value, so the worker
    // thread has no need to touch the widgets.
    auto* worker = new BotRuntimeSnapshotWorker(this, m_snapshot, kHistoryLimit, bot_runtime_filters());
    m_worker = worker;
    ++m_started;
    connect(worker,
            &BotRuntimeSnapshotWorker::done,
            this,
            [this, worker](const json& snapshot, const QString& error) {
                // Empties the slot only if it still holds this worker, and does so before the
                // tables are filled, so the next request is accepted again.
                if (m_worker == worker)
                    m_worker = nullptr;
                apply_bot_runtime_snapshot(snapshot, error);
            });
    // The worker object lives until its thread has really ended; the done signal comes earlier and
    // must not be used to delete it.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
}

// On an error only the summary line changes: the rows and the metric card keep the last good
// snapshot. On success both tables are emptied and filled again, so selections in them are lost.
void BotRuntimeView::apply_bot_runtime_snapshot(const json& snapshot, const QString& error)
{
    if (tbl_bot_runtime_state == nullptr)
        return;
    if (!error.isEmpty()) {
        lbl_bot_runtime_summary->setText(QStringLiteral("Runtime bot non disponibile: ") + error);
        return;
    }
    lbl_bot_runtime_summary->setText(QString::fromStdString(runtime_summary_line(snapshot)));
    if (m_metric != nullptr)
        m_metric->setText(QString::fromStdString(runtime_card_text(snapshot)));

    // Sorting stays off while rows are added, as runtime_set_row needs, and is switched on again
    // afterwards, which sorts the filled table by its current header setting.
    tbl_bot_runtime_state->setSortingEnabled(false);
    tbl_bot_runtime_state->setRowCount(0);
    const json& states = at(snapshot, "states");
    if (states.is_array())
        for (const auto& row : states)
            runtime_set_row(tbl_bot_runtime_state,
                            {text_at(row, "status"),
                             runtime_bot_label(row),
                             text_at(row, "last_plugin"),
                             text_at(row, "last_operation"),
                             text_at(row, "last_channel_id"),
                             text_at(row, "active_ops"),
                             runtime_seconds_label(at(row, "cooldown_remaining")),
                             text_at(row, "last_error")},
                            storage::settings::value_text(at(row, "status")));
    tbl_bot_runtime_state->setSortingEnabled(true);

    tbl_bot_runtime_floods->setSortingEnabled(false);
    tbl_bot_runtime_floods->setRowCount(0);
    // Treated like the states: a missing or non-array value leaves the table empty instead of
    // failing.
    const json& floods = at(snapshot, "floods");
    if (floods.is_array())
        for (const auto& row : floods)
            runtime_set_row(tbl_bot_runtime_floods,
                            {text_at(row, "status"),
                             runtime_bot_label(row),
                             text_at(row, "channel_id"),
                             text_at(row, "plugin"),
                             text_at(row, "operation"),
                             runtime_error_label(row),
                             runtime_seconds_label(at(row, "flood_seconds")),
                             runtime_seconds_label(at(row, "remaining")),
                             text_at(row, "attempts"),
                             runtime_time_label(at(row, "started_at")),
                             runtime_time_label(at(row, "retry_at")),
                             text_at(row, "rotation")},
                            storage::settings::value_text(at(row, "status")));
    tbl_bot_runtime_floods->setSortingEnabled(true);
}

} // namespace qv::pages::settings::bot_fleet
