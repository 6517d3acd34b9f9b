/*
 * Drives the channel list and the channel scan behind the main window's header, on the GUI side.
 * Loading runs in a ChannelListWorker whose result refills the combo; picking an entry writes its
 * reference into the edit field. A scan goes through checks, ScanModeDialog and the folder picker,
 * then a ChannelScanner whose signals come back to the on_* slots. m_scanner is held from the
 * creation of a scanner until completion, cancellation or an error releases it, while m_state and
 * the visible header widgets change together in set_scan_ui_running() and set_scan_finalize_ui().
 */
#include "shell/channel_controls.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "identities/profile_cache.h"
#include "shell/account_worker.h"
#include "shell/channel_workers.h"
#include "shell/main_window.h"
#include "shell/main_window_header.h"
#include "shell/sp.h"
#include "shell/startup_log.h"
#include "shell/translations.h"
#include "ui/icon_helpers.h"
#include "ui/page_hooks.h"
#include "ui/prompter.h"
#include "ui/theme/theme_runtime.h"
#include "ui/worker_holder.h"

namespace qv::shell {

namespace {

constexpr char kScanTitle[] = "Scansione canale";
constexpr char kPauseIcon[] = "img/icons/actions/32/preferences-system-power-management.svg";
constexpr char kResumeIcon[] = "img/icons/status/32/sync.svg";
constexpr char kFinalising[] = "Finalizzo scansione...";
// Delay before refresh_file_manager_after_scan() reloads the page a second time.
constexpr int kSecondRefreshMs = 350;

// Text of the combo's entry 0. That entry carries no item data, which is how the selection methods
// tell it from a real channel.
QString placeholder_text(const nlohmann::json& translations)
{
    return section_text(translations, "", "select_channel", QStringLiteral("Seleziona un canale"));
}

// The object name doubles as the #%1 selector of the style sheet, so each button's colours apply
// to that button alone. The border colour is used again as the hover background.
QPushButton* mode_button(const QString& text,
                         const char* name,
                         const char* icon,
                         const char* background,
                         const char* border,
                         QWidget* parent)
{
    auto* button = new QPushButton(ui::resource_icon(icon), text, parent);
    button->setObjectName(QLatin1String(name));
    button->setIconSize(QSize(sp(18, 16), sp(18, 16)));
    // Push buttons in a QDialog are auto-default, so Enter could press one; with this off, Enter
    // in the dialog does not start a scan by itself.
    button->setAutoDefault(false);
    ui::set_page_stylesheet(button,
                            QStringLiteral("QPushButton#%1 { color: white; font-weight: 700; background: %2; "
                                           "border: 1px solid %3; border-radius: 6px; padding: 8px 12px; }"
                                           "QPushButton#%1:hover { background: %3; }")
                                .arg(QLatin1String(name), QLatin1String(background), QLatin1String(border)));
    return button;
}

} // namespace

// --- ScanModeDialog --------------------------------------------------------------------------------------

ScanModeDialog::ScanModeDialog(QWidget* parent, const nlohmann::json& translations)
    : QDialog(parent)
{
    // Captures the translations by reference, so it may only be used while the constructor runs;
    // the button handlers below do not touch it.
    const auto text = [&translations](std::string_view key, const char* fallback) {
        return ui_text(translations, key, QString::fromUtf8(fallback));
    };
    setObjectName(QStringLiteral("ScanModeDialog"));
    setWindowTitle(text("scan_mode_title", "Seleziona modalita' di scansione"));
    setModal(true);
    setMinimumWidth(sp(560, 460));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(sp(18, 14), sp(18, 14), sp(18, 14), sp(18, 14));
    root->setSpacing(sp(12, 9));
    auto* intro = new QLabel(text("scan_mode_text",
                                  "Scegli come scansionare il canale. Fast importa solo i nuovi messaggi; "
                                  "Accurata controlla tutto il canale e salta i file gia' attivi nel DB."),
                             this);
    intro->setWordWrap(true);
    root->addWidget(intro);
    const QSize icon_size(sp(18, 16), sp(18, 16));
    m_caption_paths =
        new QCheckBox(text("scan_use_caption_paths", "Ricostruisci cartelle dal path nella caption"), this);
    m_caption_paths->setObjectName(QStringLiteral("scanUseCaptionPaths"));
    // Folder rebuilding is on unless the user clears it, while the database option below keeps
    // QCheckBox's unchecked default.
    m_caption_paths->setChecked(true);
    m_caption_paths->setIcon(ui::resource_icon("img/icons/places/32/folder-open.svg"));
    m_caption_paths->setIconSize(icon_size);
    m_caption_paths->setToolTip(
        QStringLiteral("Se attivo, la riga path/Percorso della caption ricrea l'alberatura cartelle."));
    m_save_on_db = new QCheckBox(text("scan_save_on_db_files", "Salva nel db"), this);
    m_save_on_db->setObjectName(QStringLiteral("scanSaveOnDbFiles"));
    m_save_on_db->setIcon(ui::resource_icon("img/icons/mimes/32/office-database.svg"));
    m_save_on_db->setIconSize(icon_size);
    m_save_on_db->setToolTip(QStringLiteral(
        "Se attivo, i media con caption SaveOnDb: true vengono salvati come BLOB direttamente nel DB."));
    root->addWidget(m_caption_paths);
    root->addWidget(m_save_on_db);

    auto* row = new QHBoxLayout;
    auto* fast = mode_button(text("fast_scan_short", "Fast"),
                             "scanFastButton",
                             "img/icons/status/32/sync-synchronizing.svg",
                             "#0ea5e9",
                             "#0284c7",
                             this);
    auto* accurate = mode_button(text("accurate_scan_short", "Accurata"),
                                 "scanAccurateButton",
                                 "img/icons/find.svg",
                                 "#16a34a",
                                 "#15803d",
                                 this);
    for (QPushButton* button : {fast, accurate}) {
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        button->setMinimumHeight(sp(40, 34));
        button->setCursor(Qt::PointingHandCursor);
        row->addWidget(button);
    }
    // The row was created without a parent; adding it to the root layout hands it over, and the
    // dialog then deletes it with the rest.
    root->addLayout(row);
    auto* close = mode_button(text("close_button", "Chiudi"),
                              "scanCloseButton",
                              "img/icons/status/32/dialog-error.svg",
                              "#dc2626",
                              "#b91c1c",
                              this);
    close->setMinimumHeight(sp(38, 32));
    root->addWidget(close);
    // The mode is stored before accept(), because scan_channel() reads it as soon as exec()
    // returns. Closing the dialog leaves it unset, and scan_channel() treats an empty mode like a
    // rejection.
    connect(fast, &QPushButton::clicked, this, [this] {
        m_mode = QStringLiteral("fast");
        accept();
    });
    connect(accurate, &QPushButton::clicked, this, [this] {
        m_mode = QStringLiteral("accurate");
        accept();
    });
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
}

bool ScanModeDialog::use_caption_paths() const
{
    return m_caption_paths->isChecked();
}

bool ScanModeDialog::save_on_db_files() const
{
    return m_save_on_db->isChecked();
}

// --- ChannelControls -------------------------------------------------------------------------------------

ChannelControls::ChannelControls(MainWindow& window,
                                 MainWindowHeader& header,
                                 ui::Prompter& prompter,
                                 std::shared_ptr<ChannelScanPort> scan,
                                 std::shared_ptr<FolderPickerPort> picker)
    : QObject(&window)
    , m_window(window)
    , m_header(header)
    , m_prompter(prompter)
    , m_scan(std::move(scan))
    , m_picker(std::move(picker))
    , m_channels_worker(std::make_unique<ui::WorkerHolder>(ui::kWorkerBound))
{
    // The window is the QObject parent, so it deletes this object. The header's widgets are only
    // borrowed here and must exist before the controls are built.
    connect(header.combo_channels(),
            qOverload<int>(&QComboBox::currentIndexChanged),
            this,
            &ChannelControls::on_channel_selected);
    connect(header.scan_button(), &QPushButton::clicked, this, &ChannelControls::scan_channel);
    connect(header.scan_pause_button(), &QPushButton::clicked, this, &ChannelControls::pause_scan_channel);
    connect(header.scan_stop_button(), &QPushButton::clicked, this, &ChannelControls::stop_scan_channel);
}

ChannelControls::~ChannelControls()
{
    // A scan still running when the window goes is asked to stop; its signals reach nothing any more.
    if (m_scanner) {
        // Disconnecting comes before the stop request, so that a cancellation signal raised by
        // that request is not sent to an object being destroyed.
        m_scanner->disconnect(this);
        m_scanner->request_stop();
    }
}

QString ChannelControls::ui(std::string_view key, const QString& fallback) const
{
    return ui_text(m_window.translations(), key, fallback);
}

// The callback is optional: when none is set, no smartphone check counts as running and scans are
// not held back by it.
bool ChannelControls::smartphone_busy() const
{
    return m_smartphone_busy && m_smartphone_busy();
}

bool ChannelControls::channel_list_loading() const
{
    return m_channels_worker->running();
}

// --- channel list ----------------------------------------------------------------------------------------

void ChannelControls::load_channels()
{
    AccountWorker* account = m_window.client_worker();
    if (account == nullptr || !account->client() || m_channels_worker->running())
        return;
    QComboBox* combo = m_header.combo_channels();
    if (combo->count() == 0)
        combo->addItem(placeholder_text(m_window.translations()));
    // Entry 0 serves as the status line, which is why an empty combo gets a placeholder first:
    // setItemText() needs an existing item. on_channels_result() puts the normal text back on both
    // success and failure.
    combo->setItemText(0, QStringLiteral("Caricamento canali..."));
    auto* worker = new ChannelListWorker(account->client(), account->loop());
    // Connected before start(), so that even a very quick result finds its slot.
    connect(worker, &ChannelListWorker::finished_result, this, &ChannelControls::on_channels_result);
    m_channels_worker->reset(worker);
    worker->start();
}

// Ends a load. A failure keeps the channels already listed and restores only entry 0; a success
// replaces the whole list. Both paths emit channels_loaded, so a listener can wait on that one
// signal.
void ChannelControls::on_channels_result(const QVariantList& entries, const QString& error, int ms)
{
    if (auto* worker = m_channels_worker->get()) {
        // The result can be handled here while the thread is still returning from its run; waiting
        // first means the holder is stopped on a finished thread. The holder's running() is also
        // what load_channels() checks before it allows another load.
        worker->wait(); // the signal is the thread's last act
        m_channels_worker->stop(ui::kWorkerBound);
    }
    QComboBox* combo = m_header.combo_channels();
    const QString placeholder = placeholder_text(m_window.translations());
    if (!error.isEmpty()) {
        window_logger()->error("Errore caricamento canali: {}", error.toStdString());
        startup_logger()->info("canali Telegram non caricati in {} ms: {}", ms, error.toStdString());
        if (combo->count() > 0)
            combo->setItemText(0, placeholder);
        Q_EMIT channels_loaded();
        return;
    }
    const auto channels = entries_from_variant(entries);
    window_logger()->info("Canali ricevuti: {}", identities::format_channel_lines(channels));
    {
        // Clearing and refilling would otherwise emit currentIndexChanged for states in between.
        // Qt makes the first item added to an empty combo current, so the placeholder ends up
        // selected while the edit field keeps its text.
        const QSignalBlocker block(combo);
        combo->clear();
        combo->addItem(placeholder);
        for (const auto& channel : channels)
            combo->addItem(QString::fromStdString(channel.title),
                           QVariant::fromValue<qlonglong>(channel.channel_id));
    }
    startup_logger()->info("canali Telegram caricati in {} ms ({} elementi)", ms, channels.size());
    Q_EMIT channels_loaded();
}

// Copies the chosen channel into the edit field in its prefixed form: an id of 1234567890 becomes
// "-1001234567890". The placeholder has no data and index -1 means no selection, so neither
// overwrites what the user typed.
void ChannelControls::on_channel_selected(int index)
{
    QComboBox* combo = m_header.combo_channels();
    if (index < 0)
        return;
    const QVariant data = combo->itemData(index);
    if (!data.isValid())
        return;
    m_header.edit_channel()->setText(QStringLiteral("-100") + QString::number(data.toLongLong()));
}

// Display name only; use selected_channel_reference() for the value a scan needs. Index 0 is the
// placeholder, so anything not above it falls back to the typed text.
QString ChannelControls::selected_channel_title() const
{
    const QComboBox* combo = m_header.combo_channels();
    const int index = combo->currentIndex();
    if (index > 0 && combo->itemData(index).isValid())
        return combo->itemText(index).trimmed();
    return m_header.edit_channel()->text().trimmed();
}

// Looks up by the same reference that on_scan_completed() stores under; a channel without a
// recorded completion gives an empty string.
QString ChannelControls::last_scan_text() const
{
    return m_last_scans.value(selected_channel_reference());
}

// The value that identifies a channel for a scan and for m_last_scans. A selected list entry wins
// over the typed text, which is used when no entry is selected or the entry's id is not numeric.
// The result can be empty, and scan_channel() refuses that.
QString ChannelControls::selected_channel_reference() const
{
    QString channel = m_header.edit_channel()->text().trimmed();
    const QComboBox* combo = m_header.combo_channels();
    const int index = combo->currentIndex();
    const QVariant data = index > 0 ? combo->itemData(index) : QVariant();
    if (!data.isValid())
        return channel;
    // Saved Messages is recognised by its title, in English or Italian and in any letter case, and
    // gets its own constant instead of a prefixed number.
    const QString title = combo->itemText(index).trimmed().toLower();
    if (title == QLatin1String("saved messages") || title == QLatin1String("messaggi salvati"))
        return QString::fromUtf8(identities::SAVED_MESSAGES_PEER.data(),
                                 static_cast<int>(identities::SAVED_MESSAGES_PEER.size()));
    const QString id = data.toString().trimmed();
    if (id.startsWith(QLatin1String("-100")))
        return id;
    // Leading minus signs go before the prefix is added, so "1234" and "-1234" both give
    // "-1001234". An id that already starts with "-100" has returned above and is not prefixed
    // twice.
    QString digits = id;
    while (digits.startsWith(QLatin1Char('-')))
        digits.remove(0, 1);
    const bool all_digits =
        !digits.isEmpty() && std::all_of(digits.begin(), digits.end(), [](QChar c) { return c.isDigit(); });
    return all_digits ? QStringLiteral("-100") + digits : channel;
}

// --- scan ------------------------------------------------------------------------------------------------

bool ChannelControls::channel_scan_is_running() const
{
    return m_scanner != nullptr && m_scanner->isRunning();
}

// Each refusal comes before the header changes, so those early returns have nothing to undo. Once
// set_scan_ui_running(true) has run, every way out without a started scanner has to bring the idle
// controls back.
void ChannelControls::scan_channel()
{
    if (smartphone_busy()) {
        m_prompter.show_box(
            ui::BoxKind::information,
            &m_window,
            QLatin1String(kScanTitle),
            QStringLiteral("È già in corso un controllo dei backup smartphone nei Messaggi salvati."));
        return;
    }
    if (channel_scan_is_running()) {
        m_prompter.show_box(ui::BoxKind::information,
                            &m_window,
                            QLatin1String(kScanTitle),
                            QStringLiteral("C'è già una scansione canale in corso."));
        return;
    }
    const QString channel = selected_channel_reference();
    if (channel.isEmpty()) {
        m_prompter.show_box(ui::BoxKind::warning,
                            &m_window,
                            ui("warning_title", QStringLiteral("Attenzione")),
                            ui("invalid_channel", QStringLiteral("Inserisci un canale valido")));
        return;
    }
    // A null scan port is turned into the same kind of error as an unavailable one, so m_scan can
    // be dereferenced further down. on_scan_error() copes with there being no scanner yet.
    if (auto ready = m_scan ? m_scan->available() : Result<void>(module_unavailable_error("channels"));
        !ready) {
        on_scan_error(QString::fromStdString(ready.error().message));
        return;
    }
    // The dialog lives on the stack until the request is filled, because its mode and check boxes
    // are read after exec() has returned.
    ScanModeDialog mode(&m_window, m_window.translations());
    if (mode.exec() != QDialog::Accepted || mode.selected_mode().isEmpty())
        return;
    // Three outcomes are kept apart: an error is shown, an empty optional ends the scan silently,
    // and a string goes on, even an empty one.
    const auto folder =
        m_picker ? m_picker->pick_destination_folder(&m_window,
                                                     ui("select_destination_folder_title",
                                                        QStringLiteral("Seleziona cartella di destinazione")))
                 : Result<std::optional<std::string>>(module_unavailable_error("file_manager"));
    if (!folder) {
        on_scan_error(QString::fromStdString(folder.error().message));
        return;
    }
    if (!folder.value())
        return;
    QProgressBar* bar = m_header.scan_progress_bar();
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setFormat(QStringLiteral("Scansione canale... %p%"));
    // stop_scan_channel() disables both buttons and on_scan_completed() does not enable them, so a
    // new scan must start by doing it.
    m_header.scan_pause_button()->setEnabled(true);
    m_header.scan_stop_button()->setEnabled(true);
    set_scan_ui_running(true);

    // Checked after the dialogs rather than before, since the connection may drop while the user
    // is choosing.
    AccountWorker* account = m_window.client_worker();
    if (account == nullptr || !account->is_connected()) {
        set_scan_ui_running(false);
        m_prompter.show_box(ui::BoxKind::warning,
                            &m_window,
                            ui("error_title", QStringLiteral("Errore")),
                            ui("client_not_connected", QStringLiteral("Client non connesso")));
        return;
    }
    ScanRequest request;
    request.client = account->client();
    request.loop = account->loop();
    request.channel = channel;
    // An empty folder string is a valid choice, not a cancellation; the request carries it as
    // "0000000000".
    request.destination_folder = folder.value()->empty() ? std::string("0000000000") : *folder.value();
    request.accurate = mode.selected_mode() == QLatin1String("accurate");
    request.translations = m_window.translations();
    request.use_caption_paths = mode.use_caption_paths();
    request.save_on_db_files = mode.save_on_db_files();
    auto made = m_scan->make_scanner(request);
    if (!made) {
        // Besides showing the text, this hides the scan controls that were switched on above.
        on_scan_error(QString::fromStdString(made.error().message));
        return;
    }
    m_scanner = std::move(made).value();
    // Every signal is connected before start(), so a scan that fails or ends at once still reaches
    // its slot and is released.
    ChannelScanner* scanner = m_scanner.get();
    connect(scanner, &ChannelScanner::progress_update, this, &ChannelControls::on_progress_update);
    connect(scanner, &ChannelScanner::post_scan_update, this, &ChannelControls::on_scan_post_update);
    connect(scanner, &ChannelScanner::scan_completed, this, &ChannelControls::on_scan_completed);
    connect(scanner, &ChannelScanner::scan_cancelled, this, &ChannelControls::on_scan_cancelled);
    connect(scanner, &ChannelScanner::error, this, &ChannelControls::on_scan_error);
    scanner->start();
}

// Switches between idle, scanning and paused; `paused` has no effect when `running` is false. The
// finalising bar is hidden in all three, so this is also the way out of the finalising state.
void ChannelControls::set_scan_ui_running(bool running, bool paused)
{
    m_state = !running ? ScanState::idle : paused ? ScanState::paused : ScanState::scanning;
    m_header.combo_channels()->setVisible(!running);
    m_header.scan_button()->setVisible(!running);
    // The smartphone button needs both jobs to be over: ending a scan does not enable it while a
    // smartphone check is running.
    m_header.smartphone_button()->setEnabled(!running && !smartphone_busy());
    m_header.scan_progress_bar()->setVisible(running);
    m_header.finalize_progress_bar()->setVisible(false);
    FitTextButton* pause = m_header.scan_pause_button();
    pause->setVisible(running);
    m_header.scan_stop_button()->setVisible(running);
    pause->set_full_text(paused ? QStringLiteral("Riprendi") : QStringLiteral("Pausa"));
    pause->setIcon(ui::resource_icon(paused ? kResumeIcon : kPauseIcon));
    m_header.queue_channel_controls_relayout();
}

// Shows the finalising bar in place of all the scan controls, so pause and stop cannot be clicked
// in this phase. With `running` false it simply returns to idle and ignores the other arguments.
void ChannelControls::set_scan_finalize_ui(bool running, int percent, const QString& message)
{
    if (!running) {
        set_scan_ui_running(false);
        return;
    }
    m_state = ScanState::finalising;
    m_header.combo_channels()->setVisible(false);
    m_header.scan_button()->setVisible(false);
    m_header.smartphone_button()->setEnabled(false);
    m_header.scan_progress_bar()->setVisible(false);
    m_header.scan_pause_button()->setVisible(false);
    m_header.scan_stop_button()->setVisible(false);
    QProgressBar* bar = m_header.finalize_progress_bar();
    // Out-of-range percentages are limited, so 130 shows as 100. The number is written into the
    // text directly: with an empty message, 40 reads "Finalizzo scansione... 40%".
    const int value = std::clamp(percent, 0, 100);
    bar->setRange(0, 100);
    bar->setValue(value);
    bar->setFormat((message.isEmpty() ? QLatin1String(kFinalising) : message) + QLatin1Char(' ') +
                   QString::number(value) + QLatin1Char('%'));
    bar->setVisible(true);
    m_header.queue_channel_controls_relayout();
}

void ChannelControls::on_progress_update(qint64 current, qint64 total)
{
    // A total of 0 or less becomes 1, which avoids an empty range and keeps an unknown total from
    // counting as finished while current is 0. A current value past the total is cut to it.
    const qint64 whole = std::max<qint64>(1, total);
    const qint64 done = std::clamp<qint64>(current, 0, whole);
    // Progress bars count in int: very long channels are shown in proportion.
    const double shrink = whole > 1000000000 ? static_cast<double>(whole) / 1000000000.0 : 1.0;
    // With 3,000,000,000 messages shrink is 3.0, so the maximum is 1,000,000,000 and 1,500,000,000
    // done becomes 500,000,000, still 50 %. Up to a thousand million nothing is scaled.
    QProgressBar* bar = m_header.scan_progress_bar();
    // The maximum is set before the value because QProgressBar ignores a value outside its range:
    // 250 would be dropped while the maximum is still 100.
    bar->setMaximum(static_cast<int>(static_cast<double>(whole) / shrink));
    bar->setValue(static_cast<int>(static_cast<double>(done) / shrink));
    // arg() fills in the unscaled counts and leaves %p for the bar to expand, so 250 of 1000 reads
    // "250/1000 (25%)".
    bar->setFormat(QStringLiteral("Scansione canale... %1/%2 (%p%)").arg(done).arg(whole));
    // isHidden() looks at the bar's own flag, so a hidden parent window does not count. The
    // scanner is asked for its pause state so that the button keeps the right text when the
    // controls come back.
    if (bar->isHidden())
        set_scan_ui_running(true, m_scanner && m_scanner->paused());
    // The last message switches to the finalising bar at 0 %; on_scan_post_update() then moves it
    // on until the scan reports its end.
    if (done >= whole)
        set_scan_finalize_ui(true, 0, QLatin1String(kFinalising));
}

void ChannelControls::on_scan_post_update(int percent, const QString& message)
{
    set_scan_finalize_ui(true, percent, message);
}

// One button both pauses and resumes: the scanner's own state picks the direction. The header
// changes right after the request, without waiting for a signal from the scanner. With no scanner,
// the controls just go back to idle.
void ChannelControls::pause_scan_channel()
{
    if (!m_scanner) {
        set_scan_ui_running(false);
        return;
    }
    try {
        QProgressBar* bar = m_header.scan_progress_bar();
        if (m_scanner->paused()) {
            m_scanner->request_resume();
            bar->setFormat(QStringLiteral("Scansione canale... %p%"));
            set_scan_ui_running(true, false);
        } else {
            m_scanner->request_pause();
            bar->setFormat(QStringLiteral("Scansione in pausa... %p%"));
            set_scan_ui_running(true, true);
        }
    } catch (const std::exception& e) {
        window_logger()->error("Errore pausa/riprendi scansione: {}", e.what());
    }
}

// Only asks for the stop. The scanner stays held and the scan controls stay visible until a
// closing signal arrives, and both buttons are disabled so that the request is not repeated
// meanwhile.
void ChannelControls::stop_scan_channel()
{
    if (!m_scanner) {
        set_scan_ui_running(false);
        return;
    }
    try {
        m_header.scan_progress_bar()->setFormat(QStringLiteral("Annullamento scansione..."));
        m_header.scan_pause_button()->setEnabled(false);
        m_header.scan_stop_button()->setEnabled(false);
        m_scanner->request_stop();
    } catch (const std::exception& e) {
        window_logger()->error("Errore stop scansione: {}", e.what());
        set_scan_ui_running(false);
    }
}

// Ends this object's hold on the scanner. m_scanner is null afterwards, so pause and stop find
// nothing to act on and channel_scan_is_running() is false. Calling it with no scanner does
// nothing, which on_scan_error() relies on for failures before the start.
void ChannelControls::forget_scanner()
{
    if (!m_scanner)
        return;
    m_scanner->disconnect(this);
    // Its signal may still be on the stack: the object goes once control is back in the event loop.
    m_scanner.release()->deleteLater();
}

// Records the local time under the current channel reference, then releases the scanner and
// restores the header before showing the box, so the controls are idle again by the time the user
// reads it.
void ChannelControls::on_scan_completed(const QString& text)
{
    if (const QString channel = selected_channel_reference(); !channel.isEmpty())
        m_last_scans.insert(channel,
                            QDateTime::currentDateTime().toString(QStringLiteral("dd/MM/yyyy HH:mm")));
    forget_scanner();
    set_scan_ui_running(false);
    QString message =
        ui("scan_completed_info", QStringLiteral("Scansione completata per {channel_username}"));
    // `text` comes from the scanner and replaces the marker; a translation without the marker is
    // shown unchanged.
    message.replace(QLatin1String("{channel_username}"), text);
    m_prompter.show_box(
        ui::BoxKind::information, &m_window, ui("info_title", QStringLiteral("Info")), message);
    refresh_file_manager_after_scan();
}

// Reloads the file manager's current folder now and once more after the delay. Without such a
// page, or with no folder open in it, nothing is done and no timer is set.
void ChannelControls::refresh_file_manager_after_scan()
{
    // Looks the page up again on each run instead of capturing the pointer: by the second run the
    // page may have gone or may have no current folder.
    const auto reload = [this] {
        auto* page = dynamic_cast<ui::FolderReload*>(m_window.page("file_manager_tab"));
        if (page == nullptr || !page->has_current_folder())
            return;
        // A failed tree rebuild is only logged, so the folder's contents are still reloaded after
        // it.
        try {
            page->rebuild_folder_tree();
        } catch (const std::exception& e) {
            window_logger()->debug("Ricostruzione albero dopo scansione non riuscita: {}", e.what());
        }
        page->reload_current_folder();
    };
    auto* page = dynamic_cast<ui::FolderReload*>(m_window.page("file_manager_tab"));
    if (page == nullptr || !page->has_current_folder())
        return;
    reload();
    // With `this` as the context object, Qt drops the pending call if the controls are destroyed
    // first, so the captured pointer is not used after that.
    QTimer::singleShot(kSecondRefreshMs, this, reload);
}

// Counterpart of stop_scan_channel(): re-enables the two buttons it disabled and empties the bar.
// No box is shown, and neither the last-scan time nor the file manager is touched.
void ChannelControls::on_scan_cancelled(const QString&)
{
    forget_scanner();
    m_header.scan_pause_button()->setEnabled(true);
    m_header.scan_stop_button()->setEnabled(true);
    m_header.scan_progress_bar()->setValue(0);
    set_scan_ui_running(false);
}

// Shared end for failures before and during a scan. The header is back to idle before the box
// opens, so a new scan can be started once it is closed.
void ChannelControls::on_scan_error(const QString& text)
{
    forget_scanner();
    m_header.scan_pause_button()->setEnabled(true);
    m_header.scan_stop_button()->setEnabled(true);
    set_scan_ui_running(false);
    m_prompter.show_box(ui::BoxKind::critical, &m_window, ui("error_title", QStringLiteral("Errore")), text);
}

} // namespace qv::shell
