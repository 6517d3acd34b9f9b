/*
 * Shows the Telegram address book in two windows: a dialog with a users tab and a groups tab for
 * loading, scanning and ticking recipients, and a picker that returns the ticked ones. A tab runs
 * one tracked worker at a time; the worker's result fills the table, and the ticks in column 0 are
 * what gets saved. Each table item carries its whole row map, so reading a selection needs no
 * second list. Widgets are touched on the GUI thread, while saving copies the ticks into plain
 * requests first and writes them on another thread.
 */
#include "pages/smartphone/address_book/address_book_windows.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QThread>
#include <QVBoxLayout>

#include "pages/smartphone/address_book/address_book_workers.h"
#include "storage/address_book/address_book_db.h"
#include "ui/icon_helpers.h"

namespace qv::pages::smartphone {

namespace ab = qv::storage::address_book;

namespace {

const QChar kMask(0x2022);

QIcon icon(const char* path)
{
    return ui::resource_icon(std::filesystem::path("img/icons") / path);
}

// A missing key reads as an empty text, so rows that carry fewer fields need no special case.
QString text_of(const QVariantMap& row, const char* key)
{
    return row.value(QLatin1String(key)).toString();
}

/// The display-name rule over a row held by the windows.
QString row_display_name(const QVariantMap& row)
{
    // The fields are copied into a store row so that the windows name a recipient by the store's
    // own rule. Rows made for the picker carry no first or last name, and those two fields are
    // then empty.
    ab::AddressBookRow r;
    r.display_name = text_of(row, "display_name").toStdString();
    r.title = text_of(row, "title").toStdString();
    r.first_name = text_of(row, "first_name").toStdString();
    r.last_name = text_of(row, "last_name").toStdString();
    r.username = text_of(row, "username").toStdString();
    r.peer_id = text_of(row, "peer_id").toStdString();
    return QString::fromStdString(ab::display_name(r));
}

QString username_cell(const QVariantMap& row)
{
    // A blank username leaves the cell empty instead of showing a lone "@"; " anna " is shown as
    // "@anna".
    const QString user = text_of(row, "username").trimmed();
    return user.isEmpty() ? QString() : QStringLiteral("@") + user;
}

QTableWidgetItem* plain_cell(const QString& text, const QVariantMap& row)
{
    auto* item = new QTableWidgetItem(text);
    // The flags are set without the editable one, so the text stays as it was written; the row map
    // goes along under Qt::UserRole.
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    item->setData(Qt::UserRole, row);
    return item;
}

// This cell is the source of truth for a selection: checked_maps reads both the tick and the row
// map from it, so the map has to be complete here.
QTableWidgetItem* check_cell(bool checked, const QVariantMap& row)
{
    auto* item = new QTableWidgetItem();
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    item->setData(Qt::UserRole, row);
    return item;
}

QTableWidget* make_table(const QStringList& headers, QWidget* parent)
{
    auto* table = new QTableWidget(0, headers.size(), parent);
    table->setHorizontalHeaderLabels(headers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->setVisible(false);
    auto* header = table->horizontalHeader();
    // The name in column 1 takes the spare width, the other columns fit their contents.
    for (int c = 0; c < headers.size(); ++c)
        header->setSectionResizeMode(c, c == 1 ? QHeaderView::Stretch : QHeaderView::ResizeToContents);
    // The table is also the context object of the connection, so the handler goes away with it and
    // the captured pointer cannot dangle. Both windows put their private cell at index 3, the
    // column this handler has to match.
    QObject::connect(table, &QTableWidget::cellClicked, table, [table](int row, int column) {
        if (column != kPrivateColumn)
            return;
        auto* item = table->item(row, column);
        // A cell without a raw value has nothing to reveal and stays as it is.
        if (item == nullptr || item->data(PRIVATE_RAW_ROLE).toString().isEmpty())
            return;
        // The new state is the opposite of the one stored in the item, so each click toggles it.
        set_private_cell_value(item, !item->data(PRIVATE_REVEALED_ROLE).toBool());
    });
    return table;
}

void check_every_row(QTableWidget* table, bool checked)
{
    for (int r = 0; r < table->rowCount(); ++r)
        if (auto* item = table->item(r, 0))
            item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

// The maps come in table order, from the rows whose first cell is ticked.
QVariantList checked_maps(const QTableWidget* table)
{
    QVariantList out;
    for (int r = 0; r < table->rowCount(); ++r) {
        const auto* item = table->item(r, 0);
        if (item != nullptr && item->checkState() == Qt::Checked)
            out.push_back(QVariantMap(item->data(Qt::UserRole).toMap())); // a copy: the table keeps its own
    }
    return out;
}

} // namespace

// Replaces the middle of a value with bullets and keeps its trimmed length, revealing more at the
// ends the longer it is.
QString mask_private_value(const QString& value)
{
    const QString text = value.trimmed();
    const int n = static_cast<int>(text.size());
    if (n == 0)
        return {};
    // Up to 4 characters nothing is shown: "1234" becomes four bullets.
    if (n <= 4)
        return QString(n, kMask);
    // From 5 to 8 characters the first and the last stay: "12345678" becomes 1, six bullets, 8.
    if (n <= 8)
        return text.left(1) + QString(n - 2, kMask) + text.right(1);
    // From 9 characters on, two stay in front and three at the end. With 12 characters that leaves
    // 12 - 5 = 7 bullets; with 9 it leaves 4, the lower bound of the max.
    return text.left(2) + QString(std::max(4, n - 5), kMask) + text.right(3);
}

QTableWidgetItem* make_private_cell(const QString& raw_value, const QVariantMap& row)
{
    auto* item = plain_cell(QString(), row);
    // The raw value has to be in place before the next call, which reads it back from the item to
    // build the mask.
    item->setData(PRIVATE_RAW_ROLE, raw_value);
    set_private_cell_value(item, false);
    return item;
}

// Switches the cell between raw and masked text. The raw value stays in its own role and is not
// altered, so the cell can be switched back and forth; the stored state is what the click handler
// inverts.
void set_private_cell_value(QTableWidgetItem* item, bool revealed)
{
    if (item == nullptr)
        return;
    const QString raw = item->data(PRIVATE_RAW_ROLE).toString();
    item->setData(PRIVATE_REVEALED_ROLE, revealed);
    if (revealed) {
        item->setText(raw);
        item->setIcon(icon("status/32/dialog-information.svg"));
        item->setToolTip(QStringLiteral("Dato visibile. Clicca per oscurarlo di nuovo."));
    } else {
        item->setText(mask_private_value(raw));
        item->setIcon(icon("status/32/dialog-password.svg"));
        item->setToolTip(QStringLiteral("Dato privato offuscato. Clicca per mostrarlo temporaneamente."));
    }
}

// Turns a "+"-joined source into the words shown: "contacts+dialogs" gives "contatto + chat".
// Unknown parts pass through as they are and empty parts are skipped, so "contacts++x" gives
// "contatto + x". A row with no source is labelled only when it is selected.
QString source_label(const QString& source_text, bool selected)
{
    const QString source = source_text.trimmed();
    if (source.isEmpty())
        return selected ? QStringLiteral("salvato") : QString();
    QStringList shown;
    for (const QString& raw : source.split(QLatin1Char('+'))) {
        const QString part = raw.trimmed();
        if (part.isEmpty())
            continue;
        if (part == QLatin1String("contacts"))
            shown << QStringLiteral("contatto");
        else if (part == QLatin1String("dialogs"))
            shown << QStringLiteral("chat");
        else
            shown << part;
    }
    return shown.join(QStringLiteral(" + "));
}

// --- the tab --------------------------------------------------------------------------------------------

AddressBookTab::AddressBookTab(const QString& kind,
                               std::shared_ptr<mtproto::Client> client,
                               std::shared_ptr<Loop> loop,
                               std::shared_ptr<BlockingRunner> runner,
                               QWidget* parent)
    : QWidget(parent)
    , m_kind(normal_kind(kind))
    , m_client(std::move(client))
    , m_loop(std::move(loop))
    , m_runner(std::move(runner))
{
    // The kind was normalised in the initialiser list, and whatever is not "group" is presented as
    // users. Building the tab starts no worker; the owner calls load_saved() for that.
    const bool groups = m_kind == QLatin1String("group");
    setObjectName(groups ? QStringLiteral("addressBookGroupsTab") : QStringLiteral("addressBookUsersTab"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(8);
    auto* top = new QHBoxLayout();
    m_status = new QLabel(QStringLiteral("Carico dati salvati…"), this);
    m_status->setStyleSheet(QStringLiteral("color:#52627a; font-weight:600;"));
    top->addWidget(m_status, 1);
    m_progress = new QProgressBar(this);
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    m_progress->setFixedWidth(210);
    m_progress->hide();
    top->addWidget(m_progress);
    m_scan =
        new QPushButton(groups ? QStringLiteral("Scansiona gruppi") : QStringLiteral("Carica utenti"), this);
    m_scan->setIcon(icon(groups ? "actions/32/telegram.png" : "apps/32/system-users.svg"));
    if (!groups)
        m_scan->setToolTip(QStringLiteral(
            "Carica contatti Telegram e chat private gia' aperte, anche se non sono contatti salvati."));
    top->addWidget(m_scan);
    m_all = new QPushButton(icon("status/32/changes-allow.svg"), QStringLiteral("Tutti"), this);
    m_none = new QPushButton(icon("clear.svg"), QStringLiteral("Nessuno"), this);
    top->addWidget(m_all);
    top->addWidget(m_none);
    layout->addLayout(top);
    m_table = make_table({QString(),
                          QStringLiteral("Nome"),
                          QStringLiteral("Username"),
                          QStringLiteral("Telefono/ID"),
                          QStringLiteral("Stato")},
                         this);
    layout->addWidget(m_table, 1);
    connect(m_scan, &QPushButton::clicked, this, &AddressBookTab::scan_live);
    connect(m_all, &QPushButton::clicked, this, [this] { set_all(true); });
    connect(m_none, &QPushButton::clicked, this, [this] { set_all(false); });
}

AddressBookTab::~AddressBookTab()
{
    // A wait of 0 keeps the destructor from blocking: a worker still running is cut off from the
    // tab and deletes itself when it ends.
    stop_worker(0);
}

QThread* AddressBookTab::current_worker() const
{
    return m_worker.data();
}

// The bounds are handed over when a scan starts, so a scan already running keeps the ones it was
// given.
void AddressBookTab::set_scan_bounds(std::chrono::milliseconds call, std::chrono::milliseconds task)
{
    m_call_bound = call;
    m_task_bound = task;
}

// Takes charge of a worker and starts it. Callers connect its result signals first, because the
// thread may finish right after start().
void AddressBookTab::adopt(QThread* worker)
{
    m_worker = worker;
    connect(
        worker,
        &QThread::finished,
        this,
        [this, worker] {
            // The handler is queued, so another worker may have taken the place by the time it
            // runs; clearing without the check would lose track of that one.
            if (m_worker == worker)
                m_worker = nullptr;
            worker->deleteLater();
        },
        Qt::QueuedConnection);
    worker->start();
}

void AddressBookTab::load_saved()
{
    // The previous worker is stopped first, with up to half a second to end, because adopt()
    // overwrites the pointer to it.
    stop_worker(500);
    set_busy(true, QStringLiteral("Carico rubrica salvata…"));
    auto* worker = new AddressBookListWorker(m_client, m_loop, m_kind, false);
    connect(worker, &AddressBookListWorker::done, this, &AddressBookTab::on_result, Qt::QueuedConnection);
    adopt(worker);
}

void AddressBookTab::scan_live()
{
    // Busy until a result is shown: a worker that already handed its result back may still be ending.
    if (m_busy)
        return;
    // Sets the flag tested above, which stays up until on_result clears it; a second click in
    // between does nothing.
    set_busy(true, QStringLiteral("Lettura da Telegram…"));
    auto* worker = new AddressBookScanWorker(m_client, m_loop, m_runner, m_kind);
    worker->set_bounds({m_call_bound, m_task_bound});
    connect(
        worker, &AddressBookScanWorker::progress, this, &AddressBookTab::on_progress, Qt::QueuedConnection);
    connect(worker, &AddressBookScanWorker::done, this, &AddressBookTab::on_result, Qt::QueuedConnection);
    adopt(worker);
}

// Asks the current worker to stop, waits at most wait_ms on the calling thread, and settles who
// deletes it. Calling it with no worker is harmless, so the close paths may call it more than
// once.
void AddressBookTab::stop_worker(int wait_ms)
{
    QPointer<QThread> worker = m_worker;
    // The tab lets go of the worker before waiting, so current_worker() no longer reports one that
    // is being stopped.
    m_worker = nullptr;
    if (!worker)
        return;
    // A scan has a stop request of its own; other workers get the plain thread interruption.
    if (auto* scan = qobject_cast<AddressBookScanWorker*>(worker.data()))
        scan->request_stop();
    else
        worker->requestInterruption();
    if (worker->isRunning() && wait_ms > 0)
        worker->wait(static_cast<unsigned long>(wait_ms));
    if (worker->isRunning()) {
        QThread* running = worker.data();
        // A worker that outlasts the wait must not call into this tab, which may be about to go.
        // The disconnect also removes the cleanup made in adopt(), so deletion is tied to the
        // thread's own end instead; deleting a running QThread would abort the program.
        QObject::disconnect(running, nullptr, this, nullptr);
        connect(running, &QThread::finished, running, &QObject::deleteLater);
    } else {
        worker->deleteLater();
    }
}

// Keeps the flag, the scan button and the progress bar in step. An empty message leaves the status
// text alone, which lets on_result write its own afterwards.
void AddressBookTab::set_busy(bool busy, const QString& message)
{
    m_busy = busy;
    m_scan->setEnabled(!busy);
    if (busy) {
        // A range of 0 to 0 makes Qt draw a bar without a percentage, for work whose length is not
        // known yet.
        m_progress->setRange(0, 0);
        m_progress->show();
    } else {
        m_progress->hide();
        m_progress->setRange(0, 100);
        m_progress->setValue(0);
    }
    if (!message.isEmpty())
        m_status->setText(message);
}

void AddressBookTab::on_progress(int percent, const QString& text)
{
    // A negative percent means the amount is unknown and brings back the moving bar. Otherwise the
    // range is restored first, and a value such as 130 is cut to 100.
    if (percent < 0) {
        m_progress->setRange(0, 0);
    } else {
        m_progress->setRange(0, 100);
        m_progress->setValue(std::clamp(percent, 0, 100));
    }
    m_status->setText(text);
}

void AddressBookTab::on_result(const QString& kind,
                               const QVariantList& rows,
                               const QString& account_id,
                               const QString& error)
{
    // A result of the other kind is dropped before anything changes, busy state included.
    if (kind != m_kind)
        return;
    set_busy(false);
    // On an error the table and the account id stay as they were, so a failed scan leaves the
    // loaded list usable. The signal still goes out, because it marks that the result was handled,
    // not that it succeeded.
    if (!error.isEmpty()) {
        m_status->setText(QStringLiteral("Errore: ") + error);
        Q_EMIT result_applied();
        return;
    }
    // The account is kept with the rows it belongs to; selection_request() needs it to say whose
    // selection is written.
    m_account_id = account_id;
    populate(rows);
    int selected = 0;
    // A missing "selected" reads as 0 and is not counted. Twelve user rows with three selected
    // give "12 utenti in rubrica, 3 selezionati."
    for (const auto& r : rows)
        selected += r.toMap().value(QStringLiteral("selected")).toInt() != 0 ? 1 : 0;
    m_status->setText(
        QStringLiteral("%1 %2 in rubrica, %3 selezionati.")
            .arg(rows.size())
            .arg(m_kind == QLatin1String("group") ? QStringLiteral("gruppi") : QStringLiteral("utenti"))
            .arg(selected));
    Q_EMIT result_applied();
}

void AddressBookTab::populate(const QVariantList& rows)
{
    // Going through 0 rows deletes the old items, so no tick or revealed value from the previous
    // list carries over.
    m_table->setRowCount(0);
    m_table->setRowCount(static_cast<int>(rows.size()));
    int r = 0;
    for (const auto& value : rows) {
        const QVariantMap row = value.toMap();
        const bool selected = row.value(QStringLiteral("selected")).toInt() != 0;
        const QString phone = text_of(row, "phone").trimmed();
        // The tick comes from the row's "selected" value, so a fresh result replaces whatever was
        // ticked by hand before.
        m_table->setItem(r, 0, check_cell(selected, row));
        m_table->setItem(r, 1, plain_cell(row_display_name(row), row));
        m_table->setItem(r, 2, plain_cell(username_cell(row), row));
        // The phone number is preferred, and the peer id stands in when it is blank; either one
        // starts out masked.
        m_table->setItem(r, 3, make_private_cell(phone.isEmpty() ? text_of(row, "peer_id") : phone, row));
        m_table->setItem(r, 4, plain_cell(source_label(text_of(row, "source"), selected), row));
        ++r;
    }
}

void AddressBookTab::set_all(bool checked)
{
    check_every_row(m_table, checked);
}

// Ids are trimmed and blank ones left out, so a ticked row without an id adds nothing to the
// request.
QStringList AddressBookTab::checked_peer_ids() const
{
    QStringList out;
    for (const auto& row : checked_maps(m_table))
        if (const QString id = row.toMap().value(QStringLiteral("peer_id")).toString().trimmed();
            !id.isEmpty())
            out << id;
    return out;
}

QVariantList AddressBookTab::checked_rows() const
{
    return checked_maps(m_table);
}

// Copies the ticks into plain strings that another thread can use without touching the widgets. No
// account yet gives nullopt, whereas an account with nothing ticked gives a request with an empty
// list.
std::optional<AddressBookTab::SelectionRequest> AddressBookTab::selection_request() const
{
    if (m_account_id.isEmpty())
        return std::nullopt;
    SelectionRequest request{m_account_id.toStdString(), m_kind.toStdString(), {}};
    for (const auto& id : checked_peer_ids())
        request.peer_ids.push_back(id.toStdString());
    return request;
}

// Works from the request alone and touches no widget, so it can run away from the GUI thread. No
// request counts as 0 saved and leaves the store alone; a refusal by the store is thrown with its
// message, for the caller to catch.
int AddressBookTab::write_selection(const std::optional<SelectionRequest>& request)
{
    if (!request)
        return 0;
    const auto saved = ab::set_selected(request->account_id, request->kind, request->peer_ids);
    if (!saved.ok())
        throw std::runtime_error(saved.error().message);
    return *saved;
}

// The direct form: the write happens on the calling thread, and a store failure reaches the caller
// as an exception.
int AddressBookTab::save_selection()
{
    return write_selection(selection_request());
}

void AddressBookTab::closeEvent(QCloseEvent* event)
{
    // The GUI thread waits here for up to 3 seconds, then leaves a slow worker to end by itself.
    stop_worker(3000);
    QWidget::closeEvent(event);
}

// --- the dialog -----------------------------------------------------------------------------------------

TelegramAddressBookDialog::TelegramAddressBookDialog(std::shared_ptr<mtproto::Client> client,
                                                     std::shared_ptr<Loop> loop,
                                                     std::shared_ptr<BlockingRunner> runner,
                                                     QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("telegramAddressBookDialog"));
    setWindowTitle(QStringLiteral("Rubriche Telegram"));
    resize(920, 620);
    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(
        QStringLiteral("Seleziona i destinatari che vuoi rendere disponibili nel File Manager."), this);
    intro->setWordWrap(true);
    intro->setStyleSheet(QStringLiteral("color:#41506a;"));
    layout->addWidget(intro);
    m_tabs = new QTabWidget(this);
    // Both tabs share the same client, loop and runner, but each has its own worker, so their
    // loads can overlap.
    m_users = new AddressBookTab(QStringLiteral("user"), client, loop, runner, m_tabs);
    m_groups = new AddressBookTab(QStringLiteral("group"), client, loop, runner, m_tabs);
    m_tabs->addTab(m_users, icon("apps/32/system-users.svg"), QStringLiteral("Utenti"));
    m_tabs->addTab(m_groups, icon("actions/32/telegram.png"), QStringLiteral("Gruppi"));
    layout->addWidget(m_tabs, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Close, this);
    buttons->button(QDialogButtonBox::Save)->setText(QStringLiteral("Salva selezione"));
    layout->addWidget(buttons);
    m_save = buttons->button(QDialogButtonBox::Save);
    connect(m_save, &QPushButton::clicked, this, &TelegramAddressBookDialog::save_all);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Messages go through this member, so save_done does not depend on a particular message box.
    m_box = [this](const QString& title, const QString& text, bool error) {
        if (error)
            QMessageBox::warning(this, title, text);
        else
            QMessageBox::information(this, title, text);
    };
    // The loads come last, when the widgets that show their results exist.
    m_users->load_saved();
    m_groups->load_saved();
}

void TelegramAddressBookDialog::save_all()
{
    // The store is a file: the write runs on a thread of its own, the checks are read here.
    m_save->setEnabled(false);
    QPointer<TelegramAddressBookDialog> self(this);
    // The two requests are built in the capture list, which is evaluated here on the GUI thread;
    // the body of the lambda runs on the writer thread and sees just these copies.
    auto* writer =
        QThread::create([users = m_users->selection_request(), groups = m_groups->selection_request(), self] {
            QString text;
            bool error = false;
            try {
                const int u = AddressBookTab::write_selection(users);
                const int g = AddressBookTab::write_selection(groups);
                text = QStringLiteral("Rubrica salvata: %1 utenti, %2 gruppi.").arg(u).arg(g);
            } catch (const std::exception& e) {
                // The store's own failure, said as it is: that tab's selection stayed as it was.
                text = QStringLiteral("Rubrica non salvata: ") + QString::fromStdString(e.what());
                error = true;
            }
            // The outcome is posted to the application object because the dialog may be closed and
            // deleted during the write. The pointer is tested on the GUI thread, where the dialog
            // lives, so it cannot vanish between the test and the call.
            QMetaObject::invokeMethod(
                qApp,
                [self, text, error] {
                    if (self)
                        self->save_done(text, error);
                },
                Qt::QueuedConnection);
        });
    // The writer has no parent and nobody waits for it, so it deletes itself at its end and the
    // write goes on even if the dialog is gone.
    connect(writer, &QThread::finished, writer, &QObject::deleteLater);
    writer->start();
}

// Runs on the GUI thread for success and failure alike. The text is stored before the box opens,
// and the signal follows once the box call has returned.
void TelegramAddressBookDialog::save_done(const QString& text, bool error)
{
    m_save->setEnabled(true);
    m_last_save = text;
    m_box(QStringLiteral("Rubriche Telegram"), text, error);
    Q_EMIT saved(text);
}

// The tabs are child widgets and get no close event when the window closes, so their workers are
// stopped from here. The waits follow one another, so two slow workers can hold the window for up
// to 6 seconds.
void TelegramAddressBookDialog::closeEvent(QCloseEvent* event)
{
    m_users->stop_worker(3000);
    m_groups->stop_worker(3000);
    QDialog::closeEvent(event);
}

// The Close button and the Escape key arrive here without a close event, hence the same stops.
// When closing the window leads here as well, the tabs have already let go of their workers and
// both calls return at once.
void TelegramAddressBookDialog::reject()
{
    m_users->stop_worker(3000);
    m_groups->stop_worker(3000);
    QDialog::reject();
}

// --- the picker -----------------------------------------------------------------------------------------

AddressBookSelectDialog::AddressBookSelectDialog(const QString& kind,
                                                 const QVariantList& rows,
                                                 QWidget* parent)
    : QDialog(parent)
    , m_kind(normal_kind(kind))
{
    setObjectName(QStringLiteral("addressBookSelectDialog"));
    setWindowTitle(m_kind == QLatin1String("group") ? QStringLiteral("Invia a gruppo")
                                                    : QStringLiteral("Invia a utente"));
    resize(760, 520);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Scegli uno o piu' destinatari salvati in rubrica:"), this));
    m_table = make_table(
        {QString(), QStringLiteral("Nome"), QStringLiteral("Username"), QStringLiteral("ID")}, this);
    m_table->setRowCount(static_cast<int>(rows.size()));
    int r = 0;
    for (const auto& value : rows) {
        const QVariantMap row = value.toMap();
        // The picker starts with every row ticked, since its rows come from the saved selection;
        // the user removes the ones not wanted this time.
        m_table->setItem(r, 0, check_cell(true, row));
        m_table->setItem(r, 1, plain_cell(row_display_name(row), row));
        m_table->setItem(r, 2, plain_cell(username_cell(row), row));
        // The peer id sits at index 3 as in the tabs, so the click handler of make_table reveals
        // it here too.
        m_table->setItem(r, 3, make_private_cell(text_of(row, "peer_id"), row));
        ++r;
    }
    layout->addWidget(m_table, 1);
    auto* row_buttons = new QHBoxLayout();
    m_select_all = new QPushButton(QStringLiteral("Seleziona tutto"), this);
    m_select_none = new QPushButton(QStringLiteral("Deseleziona tutto"), this);
    row_buttons->addWidget(m_select_all);
    row_buttons->addWidget(m_select_none);
    row_buttons->addStretch(1);
    layout->addLayout(row_buttons);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttons);
    // The buttons change ticks in the table and nothing else; the choice takes effect when the
    // dialog is accepted.
    connect(m_select_all, &QPushButton::clicked, this, [this] { check_every_row(m_table, true); });
    connect(m_select_none, &QPushButton::clicked, this, [this] { check_every_row(m_table, false); });
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

// Reads the ticks at the moment of the call, so it is meant for after exec() has returned and
// while the dialog still exists.
QVariantList AddressBookSelectDialog::selected_rows() const
{
    return checked_maps(m_table);
}

} // namespace qv::pages::smartphone
