/*
 * Connects the header's buttons to the admin channel list, the address book, the notes and the
 * smartphone import. For the admin list, a worker loads the channels, its finished signal opens a
 * modal checkbox dialog, and the dialog's save callback writes the cache on the pool before it
 * refills the header's combo. For the smartphone import, a coordinator is kept for as long as the
 * client and loop stay the same, and the page built on it is reused while its widget exists.
 * Teardown takes the page first and the coordinator second, and runs both on a change of account
 * and in the destructor.
 */
#include "shell/header_tools.h"

#include <algorithm>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSizeGrip>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "shell/account_worker.h"
#include "shell/channel_controls.h"
#include "shell/channel_workers.h"
#include "shell/gui_job.h"
#include "shell/main_window.h"
#include "shell/main_window_header.h"
#include "shell/notes/notes_dialog.h"
#include "shell/startup_log.h"
#include "shell/translations.h"
#include "ui/operation_dialog.h"
#include "ui/page_hooks.h"
#include "ui/prompter.h"
#include "ui/worker_holder.h"

namespace qv::shell {

namespace {

constexpr char kSmartphoneAttr[] = "smartphone_import_tab";
constexpr char kSmartphoneTitle[] = "Importa file smartphone";
constexpr char kAddressBookTitle[] = "Rubriche Telegram";
constexpr int kCellPadding = 38;
constexpr int kGridMargin = 10;
constexpr int kGridSpacingX = 16;
constexpr int kGridSpacingY = 8;
constexpr int kMinWidth = 520;
constexpr int kMinHeight = 420;
constexpr int kWantedHeight = 700;

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

// A worker whose client() is null counts as no account, just like a missing worker.
bool has_account(MainWindow& window)
{
    AccountWorker* account = window.client_worker();
    return account != nullptr && account->client() != nullptr;
}

} // namespace

// --- AdminChannelsDialog ---------------------------------------------------------------------------------

AdminChannelsDialog::AdminChannelsDialog(QWidget* parent,
                                         const std::vector<identities::ChannelEntry>& channels,
                                         const std::vector<std::int64_t>& listed_ids,
                                         Save save)
    : QDialog(parent)
    , m_save(std::move(save))
{
    setObjectName(QStringLiteral("AdminChannelsDialog"));
    setWindowTitle(QStringLiteral("Admin Canali"));
    setSizeGripEnabled(true);
    auto* root = new QVBoxLayout(this);
    auto* area = new QScrollArea(this);
    area->setObjectName(QStringLiteral("adminChannelsArea"));
    area->setWidgetResizable(true);
    auto* content = new QWidget(area);
    auto* grid = new QGridLayout(content);
    grid->setContentsMargins(kGridMargin, kGridMargin, kGridMargin, kGridMargin);
    grid->setHorizontalSpacing(kGridSpacingX);
    grid->setVerticalSpacing(kGridSpacingY);
    int index = 0;
    for (const auto& channel : channels) {
        auto* box = new QCheckBox(qs(channel.title), content);
        // selection() reads the id back under this same property name, so the two strings must
        // stay equal.
        box->setProperty("channelId", QVariant::fromValue<qlonglong>(channel.channel_id));
        // A box starts ticked when its channel is already among listed_ids; ids listed there but
        // absent from channels get no box and so drop out of the saved selection.
        box->setChecked(std::find(listed_ids.begin(), listed_ids.end(), channel.channel_id) !=
                        listed_ids.end());
        // Two columns filled row by row: index 0 goes to (0,0), 1 to (0,1), 2 to (1,0), so five
        // channels take rows 0 to 2.
        grid->addWidget(box, index / 2, index % 2);
        // The box belongs to content through its Qt parent; m_boxes only keeps it reachable, in
        // channel order, for selection() and fit_size().
        m_boxes.push_back(box);
        ++index;
    }
    // The row after the last one takes the spare height, which keeps a short list packed at the
    // top. With five channels rowCount() is 3 and row 3 gets the stretch.
    grid->setRowStretch(grid->rowCount(), 1);
    area->setWidget(content);
    root->addWidget(area, 1);
    auto* row = new QHBoxLayout;
    row->addStretch();
    auto* save_button = new QPushButton(QStringLiteral("Salva"), this);
    save_button->setObjectName(QStringLiteral("adminChannelsSave"));
    auto* cancel = new QPushButton(QStringLiteral("Annulla"), this);
    cancel->setObjectName(QStringLiteral("adminChannelsCancel"));
    row->addWidget(save_button);
    row->addWidget(cancel);
    root->addLayout(row);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // The dialog closes only when the callback returns true. After a failed save it stays open
    // with the ticks as they were, so the user can try again.
    connect(save_button, &QPushButton::clicked, this, [this] {
        if (m_save && m_save(selection()))
            accept();
    });
    fit_size();
}

// Titles come from the box text, so whatever is shown there is what gets stored; changing the
// label, say by adding a suffix, would change the saved title too. With nothing ticked the result
// is an empty list, which is passed on to the save like any other.
std::vector<identities::ChannelEntry> AdminChannelsDialog::selection() const
{
    std::vector<identities::ChannelEntry> out;
    for (const QCheckBox* box : m_boxes)
        if (box->isChecked())
            out.push_back({box->text().toStdString(), box->property("channelId").toLongLong()});
    return out;
}

// Sizes the dialog so that two columns of the widest title fit, within the limits of the primary
// screen. It needs the boxes and the scroll area in place, hence the call at the end of the
// constructor.
void AdminChannelsDialog::fit_size()
{
    if (m_boxes.empty()) {
        resize(kMinWidth, kMinHeight);
        return;
    }
    const QFontMetrics metrics(font());
    int widest = 0;
    for (const QCheckBox* box : m_boxes)
        widest = std::max(widest, metrics.horizontalAdvance(box->text()));
    // Both columns get the width of the widest title. For a title of 200 px the cell is 238 and
    // the content 2 * 238 + 16 + 20 = 512; with a frame of 1 px the width becomes 512 + 2 + 24 =
    // 538.
    const int cell = widest + kCellPadding;
    const int content = 2 * cell + kGridSpacingX + 2 * kGridMargin;
    // Looked up by the object name set in the constructor; the two must match, because the pointer
    // is used on the next line.
    const auto* area = findChild<QScrollArea*>(QStringLiteral("adminChannelsArea"));
    int width = content + 2 * area->frameWidth() + 24;
    int height = kWantedHeight;
    // The caps use the area left free by panels and docks: 1000 x 800 available allows at most 900
    // x 640. Without a primary screen the wanted size is kept.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect available = screen->availableGeometry();
        width = std::min(width, static_cast<int>(available.width() * 0.9));
        height = std::min(height, static_cast<int>(available.height() * 0.8));
    }
    // The minimum is applied last and so wins over the screen cap: an available height of 500
    // gives a cap of 400, yet the dialog is 420 high.
    resize(std::max(kMinWidth, width), std::max(kMinHeight, height));
}

// --- HeaderTools -----------------------------------------------------------------------------------------

HeaderTools::HeaderTools(MainWindow& window,
                         MainWindowHeader& header,
                         ui::Prompter& prompter,
                         ChannelControls& channels,
                         std::shared_ptr<SmartphonePort> smartphone,
                         ChannelCacheSource channel_cache)
    : QObject(&window)
    , m_window(window)
    , m_header(header)
    , m_prompter(prompter)
    , m_channels(channels)
    , m_smartphone(std::move(smartphone))
    , m_channel_cache(channel_cache ? std::move(channel_cache)
                                    : ChannelCacheSource(&identities::process_channel_cache))
    , m_admin_worker(std::make_unique<ui::WorkerHolder>(ui::kWorkerBound))
{
    connect(header.admin_button(), &QPushButton::clicked, this, &HeaderTools::show_admin_channels_dialog);
    connect(header.address_book_button(),
            &QPushButton::clicked,
            this,
            &HeaderTools::show_telegram_address_book_dialog);
    connect(header.notes_button(), &QPushButton::clicked, this, &HeaderTools::show_notes_dialog);
    connect(
        header.smartphone_button(), &QPushButton::clicked, this, &HeaderTools::show_smartphone_import_dialog);
    // Lets the channel controls ask whether an import is running. The coordinator gets the
    // opposite question through its can_start callback, so each side can take the other into
    // account.
    channels.set_smartphone_busy([this] { return smartphone_import_busy(); });
}

HeaderTools::~HeaderTools()
{
    // The coordinator and the page's widget are parented to the window and its tab widget, not to
    // this object, so destroying this object would not end them by itself.
    shutdown_smartphone_import();
}

AdminChannelsWorker* HeaderTools::admin_worker() const
{
    // Null when the holder is empty or holds another kind of worker.
    return qobject_cast<AdminChannelsWorker*>(m_admin_worker->get());
}

// --- admin channels --------------------------------------------------------------------------------------

void HeaderTools::show_admin_channels_dialog()
{
    if (!has_account(m_window)) {
        m_prompter.show_box(ui::BoxKind::warning,
                            &m_window,
                            QStringLiteral("Attenzione"),
                            QStringLiteral("Client non disponibile. Effettua il login prima."));
        return;
    }
    auto* wait = new ui::OperationDialog(
        QStringLiteral("Caricamento canali…"), QStringLiteral("img/loading.gif"), &m_window);
    // Closing the dialog also destroys it, so close() in the finished and failed handlers is all
    // the cleanup it needs.
    wait->setAttribute(Qt::WA_DeleteOnClose);
    wait->setModal(false);
    wait->show();
    m_wait_dialog = wait;
    // show() only schedules painting; handling the pending events here lets the dialog appear
    // before the worker is set up.
    QCoreApplication::processEvents();
    AccountWorker* account = m_window.client_worker();
    auto* worker = new AdminChannelsWorker(account->client(), account->loop());
    // Both signals are connected and the holder has the worker before start(), so even an
    // immediate result finds its receiver.
    connect(worker, &AdminChannelsWorker::failed, this, &HeaderTools::on_admin_failed);
    connect(worker, &AdminChannelsWorker::finished, this, &HeaderTools::on_admin_finished);
    m_admin_worker->reset(worker);
    worker->start();
}

void HeaderTools::on_admin_failed(const QString& error)
{
    if (m_wait_dialog)
        m_wait_dialog->close();
    window_logger()->error("AdminChannelsWorker failed: {}", error.toStdString());
    // The log gets the raw error, while the user gets a readable text for a lost connection. The
    // match is on the word "disconnected" in any letter case, so it depends on the wording of the
    // worker's error.
    QString text = error.trimmed();
    if (text.contains(QLatin1String("disconnected"), Qt::CaseInsensitive))
        text = QStringLiteral(
            "Il client Telegram era disconnesso e la riconnessione automatica non e' riuscita.\n"
            "Verifica la rete o riavvia Quiverly, poi riprova.");
    m_prompter.show_box(ui::BoxKind::critical,
                        &m_window,
                        QStringLiteral("Errore"),
                        QStringLiteral("Non posso caricare i canali:\n") + text);
}

void HeaderTools::on_admin_finished(const QVariantList& channels, qint64 own_user_id)
{
    if (m_wait_dialog)
        m_wait_dialog->close();
    // The header's combo, not the cache, decides which boxes start ticked.
    std::vector<std::int64_t> listed;
    const QComboBox* combo = m_header.combo_channels();
    for (int i = 0; i < combo->count(); ++i) {
        bool ok = false;
        const qlonglong id = combo->itemData(i).toLongLong(&ok);
        // The combo's first entry, the "select a channel" prompt, carries no data; an invalid
        // variant fails this test and is not taken for a channel with id 0.
        if (ok && combo->itemData(i).isValid())
            listed.push_back(id);
    }
    AdminChannelsDialog dialog(&m_window,
                               entries_from_variant(channels),
                               listed,
                               [this, own_user_id](const std::vector<identities::ChannelEntry>& selection) {
                                   // Errors are reported here and success inside
                                   // save_admin_selection, so the user sees one box per attempt.
                                   // The returned flag decides whether the dialog closes.
                                   const Result<void> saved = save_admin_selection(selection, own_user_id);
                                   if (!saved)
                                       m_prompter.show_box(ui::BoxKind::critical,
                                                           m_admin_dialog,
                                                           QStringLiteral("Errore"),
                                                           QStringLiteral("Impossibile salvare i canali:\n") +
                                                               qs(saved.error().message));
                                   return saved.ok();
                               });
    // Set before exec(), because the save callback runs inside it and uses this pointer as the
    // parent of its message boxes.
    m_admin_dialog = &dialog;
    dialog.exec();
}

// Stores the selection first and touches the combo only after that has succeeded, so a failed
// write leaves the header showing the old list. Runs on the GUI thread, which waits for the write
// with user input held back.
Result<void> HeaderTools::save_admin_selection(const std::vector<identities::ChannelEntry>& selection,
                                               std::int64_t own_user_id)
{
    // The job may go on after the wait has run out, so it gets its own copies of the source, the
    // selection and the id and never uses this.
    const ChannelCacheSource source = m_channel_cache;
    // The cache is SQLite: written on the pool while the window waits.
    const Result<void> stored =
        run_off_gui_thread<Result<void>>([source, selection, own_user_id]() -> Result<void> {
            identities::ChannelCacheDb* db = source();
            if (db == nullptr)
                return Error(ErrorCode::database,
                             "database della cache canali (cache_channels.db) non disponibile");
            return db->replace(UserId{own_user_id}, selection);
        });
    // A job that was refused, came too late or threw reads as an error here as well, besides the
    // database's own failures.
    if (!stored)
        return stored;
    QComboBox* combo = m_header.combo_channels();
    {
        // clear() and the first addItem() change the current index; without the blocker, listeners
        // would react to these passing states as if the user had picked a channel.
        const QSignalBlocker block(combo);
        combo->clear();
        // Added without item data on purpose of the check in on_admin_finished, which tells the
        // prompt from real channels by that.
        combo->addItem(section_text(
            m_window.translations(), "", "select_channel", QStringLiteral("Seleziona un canale")));
        for (const auto& channel : selection)
            combo->addItem(qs(channel.title), QVariant::fromValue<qlonglong>(channel.channel_id));
    }
    // The refresh runs later from the event loop, and the page may be gone by then. The QPointer
    // is null in that case, the cast of a null pointer gives null, and the refresh is skipped; a
    // page without the interface is skipped the same way.
    QPointer<QWidget> settings = m_window.page("settings_tab");
    QTimer::singleShot(0, this, [settings] {
        if (auto* hook = dynamic_cast<ui::BotChannelsRefresh*>(settings.data()))
            hook->refresh_bot_channels_from_cache();
    });
    m_prompter.show_box(ui::BoxKind::information,
                        m_admin_dialog,
                        QStringLiteral("Successo"),
                        QStringLiteral("Lista canali salvata."));
    return ok_result();
}

// --- address book and notes ------------------------------------------------------------------------------

void HeaderTools::show_telegram_address_book_dialog()
{
    if (!has_account(m_window)) {
        m_prompter.show_box(ui::BoxKind::warning,
                            &m_window,
                            QLatin1String(kAddressBookTitle),
                            QStringLiteral("Client non disponibile. Effettua il login prima."));
        return;
    }
    AccountWorker* account = m_window.client_worker();
    // A null port is turned into the same kind of result as a failing one, so the single check
    // below reports both.
    const Result<void> shown =
        m_smartphone ? m_smartphone->run_address_book(account->client(), account->loop(), &m_window)
                     : Result<void>(module_unavailable_error("smartphone"));
    if (!shown)
        m_prompter.show_box(ui::BoxKind::critical,
                            &m_window,
                            QLatin1String(kAddressBookTitle),
                            QStringLiteral("Rubriche non disponibili:\n") + qs(shown.error().message));
}

void HeaderTools::show_notes_dialog()
{
    // Declared outside the try so that the catch covers only the construction of the dialog; an
    // exception thrown while it runs is not reported as a missing module.
    std::unique_ptr<notes::NotesDialog> dialog;
    try {
        dialog = std::make_unique<notes::NotesDialog>(&m_window, m_prompter);
    } catch (const std::exception& e) {
        m_prompter.show_box(ui::BoxKind::critical,
                            &m_window,
                            QStringLiteral("Note Quiverly"),
                            QStringLiteral("Modulo note non disponibile:\n") + QString::fromUtf8(e.what()));
        return;
    }
    dialog->exec();
}

// --- smartphone import -----------------------------------------------------------------------------------

bool HeaderTools::smartphone_import_busy() const
{
    // No coordinator reads as not busy, so a scan is not held up before the import has first been
    // opened.
    return m_coordinator && m_coordinator->busy();
}

// Has three outcomes that the caller must tell apart: an error when the port is missing or could
// not make a coordinator, a success holding null when no account is connected, and a usable
// coordinator otherwise.
Result<SmartphoneImportCoordinator*> HeaderTools::ensure_smartphone_import_coordinator()
{
    AccountWorker* account = m_window.client_worker();
    if (account == nullptr || !account->client() || !account->loop())
        return static_cast<SmartphoneImportCoordinator*>(nullptr);
    // Reuse depends on the client and the loop both being the same objects; a login that brings a
    // new client therefore leads to a new coordinator.
    if (m_coordinator && m_coordinator->matches(account->client().get(), account->loop().get()))
        return m_coordinator.data();
    // The page goes too, since it was built on a reference to the old coordinator.
    shutdown_smartphone_import();
    if (!m_smartphone)
        return module_unavailable_error("smartphone");
    // The coordinator belongs to the window and can outlive this object, so its callbacks go
    // through a guarded pointer. Once this object is gone, completions are ignored and can_start
    // answers false; it also answers false during a channel scan.
    QPointer<HeaderTools> self(this);
    auto made = m_smartphone->make_coordinator(
        account->client(),
        account->loop(),
        &m_window,
        [self](const nlohmann::json& summary) {
            if (self)
                self->on_smartphone_import_completed(summary);
        },
        [self] { return self && !self->m_channels.channel_scan_is_running(); });
    if (!made) {
        log_port_failure(*window_logger(), "Inizializzazione import smartphone fallita: ", made.error());
        return made.error();
    }
    m_coordinator = made.value();
    connect(m_coordinator,
            &SmartphoneImportCoordinator::busy_changed,
            this,
            &HeaderTools::on_smartphone_import_busy_changed);
    // Reached only for a newly made coordinator, as the reuse path returns earlier. A missing page
    // or one without this interface yields a null cast and is passed over.
    if (auto* hooks = dynamic_cast<ui::SmartphoneImportHooks*>(m_window.page("file_manager_tab")))
        hooks->resume_smartphone_thumbnail_cache();
    return m_coordinator.data();
}

void HeaderTools::on_smartphone_import_busy_changed(bool busy)
{
    // Only the scan button is locked during an import. The smartphone button stays usable, because
    // the page behind it is where progress is shown and the import can be cancelled.
    m_header.scan_button()->setEnabled(!busy);
    m_header.smartphone_button()->setEnabled(true);
    m_header.smartphone_button()->set_own_tooltip(
        busy ? QStringLiteral("Controllo smartphone in corso: apri per avanzamento e annullamento")
             : QStringLiteral("Controlla e importa i backup Quiverly Media dai Messaggi salvati dell'account "
                              "principale"));
}

void HeaderTools::on_smartphone_import_completed(const nlohmann::json&)
{
    QWidget* page = m_window.page("file_manager_tab");
    if (page == nullptr)
        return;
    // This runs inside the coordinator's completion callback; a failed refresh of the view is
    // logged here and does not travel back into the import code.
    try {
        // The dedicated refresh is preferred; a page that offers only the general reload gets its
        // tree rebuilt first and its current folder reloaded after that.
        if (auto* hooks = dynamic_cast<ui::SmartphoneImportHooks*>(page)) {
            hooks->refresh_smartphone_imports();
        } else if (auto* reload = dynamic_cast<ui::FolderReload*>(page)) {
            reload->rebuild_folder_tree();
            reload->reload_current_folder();
        }
    } catch (const std::exception& e) {
        window_logger()->error("Aggiornamento File Manager dopo import smartphone fallito: {}", e.what());
    }
}

void HeaderTools::show_smartphone_import_dialog()
{
    const Result<SmartphoneImportCoordinator*> coordinator = ensure_smartphone_import_coordinator();
    if (!coordinator) {
        m_prompter.show_box(ui::BoxKind::warning,
                            &m_window,
                            QLatin1String(kSmartphoneTitle),
                            qs(coordinator.error().message));
        return;
    }
    // Success with null means that no account is connected, which calls for a request to log in,
    // not for an error text.
    if (coordinator.value() == nullptr) {
        m_prompter.show_box(
            ui::BoxKind::warning,
            &m_window,
            QLatin1String(kSmartphoneTitle),
            QStringLiteral(
                "Collega prima l'account Telegram principale per controllare i Messaggi salvati."));
        return;
    }
    // Both are tested because the widget has a parent that can destroy it, and m_page alone would
    // not show that.
    if (m_page == nullptr || !m_page_widget) {
        SmartphonePageSetup setup;
        setup.parent = m_window.tab_widget();
        setup.icon = m_header.smartphone_button()->icon();
        QPointer<HeaderTools> self(this);
        setup.on_close = [self] {
            if (self)
                self->m_window.navigate_to_tab("file_manager_tab");
        };
        setup.on_navigate = [self](const QString& route) {
            if (self)
                self->navigate_from_smartphone_backup(route);
        };
        // m_smartphone cannot be null here, since a coordinator is only ever obtained from it.
        auto page = m_smartphone->make_import_page(*coordinator.value(), setup);
        if (!page) {
            window_logger()->error("Apertura pagina import smartphone fallita: {}", page.error().message);
            m_prompter.show_box(
                ui::BoxKind::warning, &m_window, QLatin1String(kSmartphoneTitle), qs(page.error().message));
            return;
        }
        // Kept only after the page was made, so a failed attempt leaves the members unset and the
        // next click tries again.
        m_page = page.value();
        m_page_widget = m_page->widget();
        m_window.add_stack_page(
            kSmartphoneAttr, m_page_widget, setup.icon, QStringLiteral("Backup smartphone"));
    }
    m_window.show_stack_page(kSmartphoneAttr);
    m_page->show_and_refresh();
}

void HeaderTools::navigate_from_smartphone_backup(const QString& route)
{
    // Spaces and letter case do not matter: " Gallery " becomes "gallery" and opens the file
    // manager tab. Routes not listed below are ignored.
    const QString key = route.trimmed().toLower();
    if (key == QLatin1String("gallery") || key == QLatin1String("file_manager"))
        m_window.navigate_to_tab("file_manager_tab");
    else if (key == QLatin1String("settings"))
        m_window.navigate_to_tab("settings_tab");
}

// May be called repeatedly: the members are emptied before the objects are used, so a second call
// finds nothing, and dispose() and shutdown() each run once per object as their interfaces
// require.
void HeaderTools::shutdown_smartphone_import()
{
    SmartphoneImportPage* page = std::exchange(m_page, nullptr);
    // When the widget has already been destroyed, the page pointer is dropped without being used.
    if (page != nullptr && m_page_widget) {
        try {
            // Taken out of the window's stack before dispose(), after which the page may delete
            // itself at any time. An exception from either call is logged and does not keep the
            // coordinator below from being shut down.
            m_window.remove_stack_page(kSmartphoneAttr);
            page->dispose();
        } catch (const std::exception& e) {
            window_logger()->debug("Chiusura pagina import smartphone non completata: {}", e.what());
        }
    }
    m_page_widget.clear();
    if (QPointer<SmartphoneImportCoordinator> coordinator = std::exchange(m_coordinator, nullptr)) {
        // Disconnected first, so a busy_changed sent during shutdown() does not reach this object,
        // which may already be in its destructor.
        coordinator->disconnect(this);
        coordinator->shutdown();
        // Deletion waits for the event loop, so the coordinator is not destroyed under a call of
        // its own that may still be on the stack.
        coordinator->deleteLater();
    }
}

} // namespace qv::shell
