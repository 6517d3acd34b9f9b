#include "pages/uploads/upload_tab.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

#include "base/logging.h"
#include "base/worker_pool.h"
#include "mtproto/client.h"
#include "pages/uploads/upload_folder_dialog.h"
#include "storage/index/identifier_keys.h"
#include "transfers/upload/upload_rows.h"
#include "transfers/upload/upload_tunables.h"
#include "ui/console_style.h"
#include "ui/gui_relay.h"
#include "ui/prompter.h"
#include "ui/worker_holder.h"

namespace qv::pages::uploads {

namespace idx = storage::index;
namespace up = transfers::upload;

namespace {

auto logger()
{
    return log::get("upload_tab");
}

enum Column
{
    kFolder,
    kChannel,
    kChannelId,
    kMode,
    kState,
    kColumnCount,
};

constexpr int kConsoleLines = 2000;
constexpr char kCaptionTag[] = "__QUIVERLY_CAPTION__";
constexpr char kAlreadyRunning[] = "⚠️ Upload già in corso per questa cartella: avvio rifiutato.";

QPushButton* button(QWidget* parent, const char* name, const QString& text)
{
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(name));
    return b;
}

QString mode_text(const idx::UploadPathRecord& r)
{
    const std::string skip = r.skip_extensions.value_or(std::string());
    if (r.exclude_mode != 0)
        return skip.empty() ? QStringLiteral("Tutti i file") : QStringLiteral("Escludi: %1").arg(QString::fromStdString(skip));
    const std::string include = r.include_extensions.value_or(std::string());
    return include.empty() ? QStringLiteral("Tutti i file") : QStringLiteral("Includi: %1").arg(QString::fromStdString(include));
}

/// A console line as rich text: the lanes' `<b>` markup kept, anything else escaped, a caption as one block.
QString console_html(const QString& line)
{
    if (line.startsWith(QLatin1String(kCaptionTag))) {
        QString caption = line.mid(static_cast<int>(sizeof(kCaptionTag)) - 1);
        while (caption.startsWith(QLatin1Char('\n')))
            caption.remove(0, 1);
        QStringList lines;
        for (const QString& part : caption.split(QLatin1Char('\n')))
            lines << part.toHtmlEscaped();
        return QStringLiteral("<span style=\"color:#8ecae6\">📝 Caption:<br>%1</span>").arg(lines.join(QStringLiteral("<br>")));
    }
    if (line.contains(QLatin1String("<b>")))
        return line;
    return line.toHtmlEscaped();
}

} // namespace

QString progress_title(const QString& name)
{
    const QString marker = QString::fromLatin1(up::MULTIPART_PROGRESS_MARKER);
    const int at = name.indexOf(marker);
    if (at < 0)
        return name;
    const QStringList rest = name.mid(at + marker.size()).split(QString::fromLatin1(up::MULTIPART_PROGRESS_SEP));
    if (rest.size() != 3)
        return name.left(at);
    return QStringLiteral("%1 · parte %2/%3").arg(rest[0], rest[1], rest[2]);
}

UploadTab::UploadTab(UploadPageServices services, QWidget* parent)
    : QWidget(parent)
    , m_services(std::move(services))
    , m_relay(ui::GuiRelay::make(this))
{
    setObjectName(QStringLiteral("uploadTab"));
    if (!m_services.pool)
        m_services.pool = std::make_shared<WorkerPool>(1);
    build_ui();
    reload_records();
    refresh_channels();
}

UploadTab::~UploadTab()
{
    m_relay->detach();
    for (auto& [id, holder] : m_runs)
        if (auto* worker = qobject_cast<UploadWorker*>(holder->get()))
            worker->cancel_upload();
    for (auto& [id, holder] : m_runs)
        holder->stop(m_services.stop_bound, true);
    m_runs.clear();
}

ui::Prompter& UploadTab::prompter() const
{
    return m_services.prompter != nullptr ? *m_services.prompter : ui::qt_prompter();
}

void UploadTab::build_ui()
{
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(QStringLiteral("Upload"), this);
    title->setObjectName(QStringLiteral("uploadTitleLabel"));
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.4);
    font.setBold(true);
    title->setFont(font);
    layout->addWidget(title);

    m_table = new QTableWidget(0, kColumnCount, this);
    m_table->setObjectName(QStringLiteral("folderTableWidget"));
    m_table->setHorizontalHeaderLabels({QStringLiteral("Cartella"),
                                        QStringLiteral("Canale"),
                                        QStringLiteral("ID canale"),
                                        QStringLiteral("Filtro"),
                                        QStringLiteral("Stato")});
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->verticalHeader()->setVisible(false);
    m_table->horizontalHeader()->setSectionResizeMode(kFolder, QHeaderView::Stretch);
    layout->addWidget(m_table, 2);
    connect(m_table, &QTableWidget::itemSelectionChanged, this, [this] { refresh_last_uploaded(); });

    auto* buttons = new QHBoxLayout();
    auto* add = button(this, "addFolderButton", QStringLiteral("Aggiungi"));
    auto* edit = button(this, "editFolderButton", QStringLiteral("Modifica"));
    auto* remove = button(this, "removeFolderButton", QStringLiteral("Rimuovi"));
    auto* start = button(this, "startUploadButton", QStringLiteral("Avvia"));
    auto* pause = button(this, "pauseUploadButton", QStringLiteral("Pausa"));
    auto* resume = button(this, "resumeUploadButton", QStringLiteral("Riprendi"));
    auto* cancel = button(this, "cancelUploadButton", QStringLiteral("Annulla"));
    for (auto* b : {add, edit, remove, start, pause, resume, cancel})
        buttons->addWidget(b);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    connect(add, &QPushButton::clicked, this, [this] { add_folder(); });
    connect(edit, &QPushButton::clicked, this, [this] { edit_folder(); });
    connect(remove, &QPushButton::clicked, this, [this] { remove_folder(); });
    connect(start, &QPushButton::clicked, this, [this] { start_upload(); });
    connect(pause, &QPushButton::clicked, this, [this] { pause_upload(); });
    connect(resume, &QPushButton::clicked, this, [this] { resume_upload(); });
    connect(cancel, &QPushButton::clicked, this, [this] { cancel_upload(); });

    m_file = new QLabel(this);
    m_file->setObjectName(QStringLiteral("currentFileLabel"));
    m_bar = new QProgressBar(this);
    m_bar->setObjectName(QStringLiteral("uploadProgressBar"));
    m_bar->setRange(0, 100);
    m_bar->setValue(0);
    m_counts = new QLabel(this);
    m_counts->setObjectName(QStringLiteral("uploadCountsLabel"));
    m_last = new QLabel(QStringLiteral("Ultimo file caricato: —"), this);
    m_last->setObjectName(QStringLiteral("lastUploadedLabel"));
    m_last->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_file);
    layout->addWidget(m_bar);
    layout->addWidget(m_counts);
    layout->addWidget(m_last);

    m_console = new QTextEdit(this);
    auto* panel = new ui::ConsolePanel(QStringLiteral("Console upload"), m_console, this);
    ui::apply_console_style(m_console, true, kConsoleLines);
    m_console->setObjectName(QStringLiteral("uploadConsoleTextEdit"));
    connect(panel->clear_btn, &QPushButton::clicked, this, [this] {
        m_console->clear();
        m_last_is_progress = false;
    });
    layout->addWidget(panel, 3);
}

void UploadTab::reload_records()
{
    const auto select = selected();
    const std::int64_t keep = select ? select->id : 0;
    const auto db = m_services.db_path;
    auto relay = m_relay;
    m_services.pool->post([db, relay, keep, this] {
        auto listed = idx::list_upload_path_records(db);
        relay->post([this, listed = std::move(listed), keep]() mutable {
            if (!listed.ok()) {
                note(QStringLiteral("⚠️ Elenco cartelle non disponibile: %1").arg(QString::fromStdString(listed.error().message)));
                return;
            }
            show_records(std::move(listed).value(), keep);
        });
    });
}

void UploadTab::show_records(std::vector<idx::UploadPathRecord> records, std::int64_t select_id)
{
    m_records = std::move(records);
    const QSignalBlocker quiet(m_table);
    m_table->setRowCount(static_cast<int>(m_records.size()));
    int selected_row = -1;
    for (std::size_t i = 0; i < m_records.size(); ++i) {
        const auto& r = m_records[i];
        const int row = static_cast<int>(i);
        auto set = [&](int column, const QString& text) {
            auto* item = new QTableWidgetItem(text);
            item->setToolTip(text);
            m_table->setItem(row, column, item);
        };
        set(kFolder, QString::fromStdString(r.folder_path));
        set(kChannel, QString::fromStdString(r.channel_name));
        set(kChannelId, QString::number(r.channel_id));
        set(kMode, mode_text(r));
        set(kState, QString());
        if (r.id == select_id)
            selected_row = row;
    }
    if (selected_row >= 0)
        m_table->selectRow(selected_row);
    refresh_states();
    refresh_last_uploaded();
    Q_EMIT records_loaded();
}

void UploadTab::refresh_states()
{
    for (int row = 0; row < m_table->rowCount() && static_cast<std::size_t>(row) < m_records.size(); ++row) {
        auto* item = m_table->item(row, kState);
        if (item == nullptr)
            continue;
        const auto* worker = worker_of(m_records[static_cast<std::size_t>(row)].id);
        item->setText(worker != nullptr ? QStringLiteral("In corso") : QString());
    }
}

void UploadTab::refresh_channels()
{
    if (!m_services.admin_channels || !m_services.current_account)
        return;
    const auto account = m_services.current_account();
    if (!account || !account->client || !account->client->self_id())
        return;
    const std::int64_t user_id = *account->client->self_id();
    auto source = m_services.admin_channels;
    auto relay = m_relay;
    m_services.pool->post([source, relay, user_id, current = *account, this] {
        std::vector<identities::ChannelEntry> channels;
        try {
            channels = source(current, user_id);
        } catch (const std::exception& e) {
            logger()->warn("canali admin non disponibili: {}", e.what());
        }
        relay->post([this, channels = std::move(channels)]() mutable { m_channels = std::move(channels); });
    });
}

std::optional<idx::UploadPathRecord> UploadTab::selected() const
{
    if (m_table == nullptr)
        return std::nullopt;
    const auto rows = m_table->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return std::nullopt;
    const auto row = static_cast<std::size_t>(rows.front().row());
    if (row >= m_records.size())
        return std::nullopt;
    return m_records[row];
}

UploadWorker* UploadTab::worker_of(std::int64_t record_id) const
{
    const auto found = m_runs.find(record_id);
    if (found == m_runs.end() || !found->second->running())
        return nullptr;
    return qobject_cast<UploadWorker*>(found->second->get());
}

bool UploadTab::has_running_work() const
{
    for (const auto& [id, holder] : m_runs)
        if (holder->running())
            return true;
    return false;
}

void UploadTab::add_folder()
{
    idx::UploadPathRecord fresh;
    fresh.skip_extensions = std::string();
    edit_and_save(fresh);
}

void UploadTab::edit_folder()
{
    if (const auto current = selected())
        edit_and_save(*current);
    else
        note(QStringLiteral("⚠️ Seleziona una cartella."));
}

void UploadTab::edit_and_save(const idx::UploadPathRecord& initial)
{
    std::optional<idx::UploadPathRecord> filled;
    if (m_services.edit_record) {
        filled = m_services.edit_record(this, initial, m_channels);
    } else {
        UploadFolderDialog dialog(initial, m_channels, prompter(), this);
        if (dialog.exec() == QDialog::Accepted)
            filled = dialog.record();
    }
    if (filled)
        save_record(*filled);
    refresh_channels();
}

void UploadTab::save_record(const idx::UploadPathRecord& record)
{
    const auto db = m_services.db_path;
    auto relay = m_relay;
    m_services.pool->post([db, relay, record, this] {
        Result<std::int64_t> saved = [&]() -> Result<std::int64_t> {
            if (auto ready = idx::ensure_upload_schema(db); !ready.ok())
                return ready.error();
            return idx::insert_upload_path_record(db, record);
        }();
        relay->post([this, saved = std::move(saved)] {
            if (!saved.ok()) {
                prompter().show_box(ui::BoxKind::warning, this, QStringLiteral("Upload"),
                                    QStringLiteral("Salvataggio non riuscito: %1").arg(QString::fromStdString(saved.error().message)));
                return;
            }
            reload_records();
        });
    });
}

std::optional<idx::UploadPathRecord> UploadTab::selected_idle(const QString& refusal)
{
    const auto current = selected();
    if (!current) {
        note(QStringLiteral("⚠️ Seleziona una cartella."));
        return std::nullopt;
    }
    // One run per folder: a second click, a second page or another action finds the running worker.
    if (worker_of(current->id) != nullptr ||
        UploadWorker::running_for(std::to_string(current->channel_id), current->folder_path) != nullptr) {
        note(refusal);
        return std::nullopt;
    }
    return current;
}

void UploadTab::remove_folder()
{
    const auto current = selected_idle(QStringLiteral("⚠️ Upload in corso: ferma la cartella prima di rimuoverla."));
    if (!current)
        return;
    if (!prompter().ask_yes_no(this, QStringLiteral("Upload"),
                               QStringLiteral("Rimuovere la cartella %1?").arg(QString::fromStdString(current->folder_path)), false))
        return;
    const auto db = m_services.db_path;
    auto relay = m_relay;
    const std::int64_t id = current->id;
    m_services.pool->post([db, relay, id, this] {
        auto removed = idx::delete_upload_path_record(db, id);
        relay->post([this, removed = std::move(removed)] {
            if (!removed.ok())
                note(QStringLiteral("⚠️ Rimozione non riuscita: %1").arg(QString::fromStdString(removed.error().message)));
            reload_records();
        });
    });
}

void UploadTab::start_upload()
{
    const auto current = selected_idle(QString::fromUtf8(kAlreadyRunning));
    if (!current)
        return;
    std::optional<ui::CurrentAccount> account;
    if (m_services.current_account)
        account = m_services.current_account();
    if (!account || !account->client || !account->loop || !m_services.run_parts) {
        note(QStringLiteral("⚠️ Nessun account connesso: upload non avviato."));
        return;
    }
    auto options = up::UploadRunOptions::from_record(*current);
    auto make = m_services.run_parts;
    UploadRunPartsMaker parts = [make, account = *account, options] { return make(account, options); };
    auto* worker = new UploadWorker(options, account->loop, std::move(parts));
    connect(worker, &UploadWorker::progress_update, this, &UploadTab::show_progress);
    connect(worker, &UploadWorker::counts_update, this, &UploadTab::show_counts);
    connect(worker, &UploadWorker::log_update, this, &UploadTab::append_console);
    connect(worker, &UploadWorker::error_occurred, this, &UploadTab::append_console);
    connect(worker, &UploadWorker::file_uploaded, this, [this](const QString& name) {
        m_file->setText(QStringLiteral("Caricato: %1").arg(name));
    });
    connect(worker, &UploadWorker::no_files_to_upload, this, [this] { m_bar->setValue(100); });
    connect(worker, &UploadWorker::upload_canceled, this, [this](const QString& name) {
        note(QStringLiteral("🛑 Upload annullato: %1").arg(name));
    });
    const std::int64_t id = current->id;
    connect(worker, &QThread::finished, this, [this, id] {
        refresh_states();
        refresh_last_uploaded();
        Q_EMIT run_finished(id);
    });
    auto holder = std::make_unique<ui::WorkerHolder>(m_services.stop_bound);
    holder->reset(worker);
    if (!worker->start_run()) {
        note(QString::fromUtf8(kAlreadyRunning));
        return; // the holder deletes the worker that never started
    }
    m_runs[id] = std::move(holder);
    m_bar->setValue(0);
    m_file->clear();
    show_counts(0, 0, false);
    refresh_states();
}

void UploadTab::pause_upload()
{
    if (const auto current = selected())
        if (auto* worker = worker_of(current->id))
            worker->pause_upload();
}

void UploadTab::resume_upload()
{
    if (const auto current = selected())
        if (auto* worker = worker_of(current->id))
            worker->resume_upload();
}

void UploadTab::cancel_upload()
{
    if (const auto current = selected())
        if (auto* worker = worker_of(current->id))
            worker->cancel_upload();
}

void UploadTab::refresh_last_uploaded()
{
    const auto current = selected();
    if (!current) {
        m_last->setText(QStringLiteral("Ultimo file caricato: —"));
        return;
    }
    const auto db = m_services.db_path;
    auto relay = m_relay;
    const idx::UploadPathRecord record = *current;
    m_services.pool->post([db, relay, record, this] {
        std::optional<std::filesystem::path> last;
        try {
            const up::UploadIndex index(db, idx::IdentifierKeys::current(), std::filesystem::absolute(record.folder_path),
                                        std::to_string(record.channel_id), record.channel_name,
                                        record.tmdb_sanitize_filename != 0);
            last = index.last_uploaded_path();
        } catch (const std::exception& e) {
            logger()->warn("ultimo file caricato non disponibile: {}", e.what());
        }
        relay->post([this, last, id = record.id] {
            const auto now = selected();
            if (!now || now->id != id)
                return;
            m_last->setText(QStringLiteral("Ultimo file caricato: %1")
                                .arg(last ? QString::fromStdString(last->string()) : QStringLiteral("—")));
            Q_EMIT last_uploaded_shown();
        });
    });
}

void UploadTab::note(const QString& line)
{
    append_console(line);
}

void UploadTab::append_console(const QString& line)
{
    const bool progress = line.startsWith(QLatin1Char('\r'));
    const QString html = console_html(progress ? line.mid(1) : line);
    QTextCursor cursor(m_console->document());
    cursor.movePosition(QTextCursor::End);
    if (progress && m_last_is_progress) {
        // A progress line redraws the one before it.
        cursor.movePosition(QTextCursor::StartOfBlock, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    } else if (!m_console->document()->isEmpty()) {
        cursor.insertBlock();
    }
    cursor.insertHtml(html);
    m_last_is_progress = progress;
    if (auto* panel = qobject_cast<ui::ConsolePanel*>(m_console->parentWidget()))
        panel->scroll_to_bottom();
}

void UploadTab::show_progress(const QString& name, const QVariant& sent, const QVariant& total)
{
    const qlonglong done = sent.toLongLong();
    const qlonglong all = total.toLongLong();
    m_file->setText(progress_title(name));
    m_bar->setValue(all > 0 ? static_cast<int>(std::min<qlonglong>(100, done * 100 / all)) : 0);
}

void UploadTab::show_counts(int found, int uploaded, bool scan_complete)
{
    m_counts->setText(QStringLiteral("Trovati: %1 · Caricati: %2 · %3")
                          .arg(found)
                          .arg(uploaded)
                          .arg(scan_complete ? QStringLiteral("scansione completata") : QStringLiteral("scansione in corso")));
}

} // namespace qv::pages::uploads
