/*
 * Shows the download queue as a table and turns its buttons into calls on the queue runner.
 * Commands go out through m_worker->runner(); the table changes only when jobs_changed brings a
 * new list to show_jobs, so no button handler edits a row itself. That list is kept in m_jobs,
 * whose order is the row order, and the selection is mapped to job ids through it. Adding or
 * scheduling work first passes through ensure_account, which gives the runner a client and a loop
 * when it lacks a running one.
 */
#include "pages/downloads/download_tab.h"

#include <algorithm>

#include <QCheckBox>
#include <QDesktopServices>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "base/logging.h"
#include "base/loop.h"
#include "pages/downloads/download_queue_worker.h"
#include "transfers/download/pool_download.h"
#include "transfers/download/queue_runner.h"

namespace qv::pages::downloads {

namespace dq = storage::download_queue;

namespace {

auto logger()
{
    return log::get("download_tab");
}

// The order must match the header labels set in build_ui; kColumnCount stays last because it sizes
// the table.
enum Column
{
    kName,
    kStatus,
    kProgress,
    kSpeed,
    kClient,
    kError,
    kColumnCount,
};

constexpr int kMaxBots = 64;
constexpr std::int64_t kKiB = 1024;

// A status outside this list is shown as its raw text, so the cell is not left blank.
QString status_text(const std::string& status)
{
    if (status == "queued")
        return QStringLiteral("In coda");
    if (status == "running")
        return QStringLiteral("In corso");
    if (status == "paused")
        return QStringLiteral("In pausa");
    if (status == "error")
        return QStringLiteral("Errore");
    if (status == "done")
        return QStringLiteral("Completato");
    if (status == "canceled")
        return QStringLiteral("Annullato");
    return QString::fromStdString(status);
}

// Units are binary: 1572864 bytes per second gives "1.5 MB/s", 512 gives "0.5 KB/s". Zero or a
// negative speed gives an empty cell.
QString speed_text(double bps)
{
    if (bps <= 0)
        return QString();
    if (bps >= kKiB * kKiB)
        return QStringLiteral("%1 MB/s").arg(bps / (kKiB * kKiB), 0, 'f', 1);
    return QStringLiteral("%1 KB/s").arg(bps / kKiB, 0, 'f', 1);
}

// Whole percent, rounded down: 999 of 1000 bytes gives 99, so a running job reads 100 only once
// all its bytes are counted. A finished job is 100 even when its size is unknown, which is why the
// status is tested first; the size test then guards the division. The cap keeps the value inside
// the bar's 0 to 100 range when more bytes than the total were counted.
int percent_of(const dq::DownloadJob& job)
{
    if (job.status == "done")
        return 100;
    if (job.total_bytes <= 0)
        return 0;
    return static_cast<int>(std::min<std::int64_t>(100, job.downloaded_bytes * 100 / job.total_bytes));
}

QPushButton* button(QWidget* parent, const char* name, const QString& text)
{
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(name));
    return b;
}

} // namespace

DownloadTab::DownloadTab(DownloadPageServices services, QWidget* parent)
    : QWidget(parent)
    , m_services(std::move(services))
{
    setObjectName(QStringLiteral("downloadTab"));
    build_ui();
    m_worker = std::make_unique<DownloadQueueWorker>(m_services.queue_db.empty()
                                                         ? dq::DownloadQueueStore()
                                                         : dq::DownloadQueueStore(m_services.queue_db));
    // Connected before the runner starts, so that its first job list already reaches the table.
    connect(m_worker.get(), &DownloadQueueWorker::jobs_changed, this, &DownloadTab::show_jobs);
    // The runner gets the bot settings before start, so jobs started automatically do not run
    // ahead of them.
    apply_bot_defaults();
    // With the automatic start off, jobs found at start stay still until the user resumes them.
    m_worker->runner().start(m_services.autostart);
    if (m_services.autostart)
        schedule_jobs();
}

DownloadTab::~DownloadTab() = default;

void DownloadTab::build_ui()
{
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(QStringLiteral("Download"), this);
    title->setObjectName(QStringLiteral("downloadTitle"));
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.4);
    font.setBold(true);
    title->setFont(font);
    layout->addWidget(title);

    auto* bots_row = new QHBoxLayout();
    m_use_bots = new QCheckBox(QStringLiteral("Usa bot per i download"), this);
    m_use_bots->setObjectName(QStringLiteral("useBotsCheck"));
    m_use_bots->setChecked(true);
    m_bot_limit = new QSpinBox(this);
    m_bot_limit->setObjectName(QStringLiteral("botLimitSpin"));
    // Zero is a valid choice and is passed to the runner together with the check box state.
    m_bot_limit->setRange(0, kMaxBots);
    m_bot_limit->setValue(1);
    m_bot_limit->setPrefix(QStringLiteral("Bot: "));
    bots_row->addWidget(m_use_bots);
    bots_row->addWidget(m_bot_limit);
    bots_row->addStretch(1);
    m_summary = new QLabel(this);
    m_summary->setObjectName(QStringLiteral("downloadSummary"));
    bots_row->addWidget(m_summary);
    layout->addLayout(bots_row);
    connect(m_use_bots, &QCheckBox::toggled, this, [this] { apply_bot_defaults(); });
    connect(m_bot_limit, qOverload<int>(&QSpinBox::valueChanged), this, [this] { apply_bot_defaults(); });

    m_table = new QTableWidget(0, kColumnCount, this);
    m_table->setObjectName(QStringLiteral("downloadJobsTable"));
    m_table->setHorizontalHeaderLabels({QStringLiteral("Nome"),
                                        QStringLiteral("Stato"),
                                        QStringLiteral("Progresso"),
                                        QStringLiteral("Velocità"),
                                        QStringLiteral("Client"),
                                        QStringLiteral("Errore")});
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->verticalHeader()->setVisible(false);
    m_table->horizontalHeader()->setStretchLastSection(true);
    m_table->horizontalHeader()->setSectionResizeMode(kName, QHeaderView::Stretch);
    layout->addWidget(m_table, 1);

    auto* buttons = new QHBoxLayout();
    auto* pause = button(this, "pauseButton", QStringLiteral("Pausa"));
    auto* resume = button(this, "resumeButton", QStringLiteral("Riprendi"));
    auto* cancel = button(this, "cancelButton", QStringLiteral("Annulla"));
    auto* retry = button(this, "retryButton", QStringLiteral("Riprova"));
    auto* retry_clean = button(this, "retryCleanButton", QStringLiteral("Riprova da zero"));
    auto* clear = button(this, "clearFinishedButton", QStringLiteral("Pulisci completati"));
    auto* open = button(this, "openFolderButton", QStringLiteral("Apri cartella"));
    for (auto* b : {pause, resume, cancel, retry, retry_clean, clear, open})
        buttons->addWidget(b);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    connect(pause, &QPushButton::clicked, this, [this] { m_worker->runner().pause(selected_ids()); });
    // Scheduling comes before the resume: it looks for an account and sets the runner going, which
    // matters when the tab was opened with the automatic start off.
    connect(resume, &QPushButton::clicked, this, [this] {
        schedule_jobs();
        m_worker->runner().resume(selected_ids());
    });
    connect(cancel, &QPushButton::clicked, this, [this] { m_worker->runner().cancel(selected_ids()); });
    connect(retry, &QPushButton::clicked, this, [this] {
        schedule_jobs();
        m_worker->runner().retry(selected_ids(), true);
    });
    // Differs from the plain retry only in the flag: false here, for starting from zero, true
    // there.
    connect(retry_clean, &QPushButton::clicked, this, [this] {
        schedule_jobs();
        m_worker->runner().retry(selected_ids(), false);
    });
    connect(clear, &QPushButton::clicked, this, [this] { m_worker->runner().clear_finished(); });
    connect(open, &QPushButton::clicked, this, [this] { open_selected_folder(); });
}

// Passes both values on every change of either control. The worker test covers calls made before
// the constructor has created it.
void DownloadTab::apply_bot_defaults()
{
    if (m_worker)
        m_worker->runner().set_default_bots(m_bot_limit->value(), m_use_bots->isChecked());
}

// A complete client and loop pair from the caller is always handed over, even if another account
// is running. Otherwise the current account is asked for, but only when the loop handed over last
// is gone or stopped. So a call with two nulls does nothing while that loop runs, and is cheap
// enough to repeat before each action. Half a pair counts as none: both parts are then replaced
// from the current account, or the call returns with the runner unchanged.
void DownloadTab::ensure_account(const std::shared_ptr<mtproto::Client>& client, const std::shared_ptr<Loop>& loop)
{
    std::shared_ptr<mtproto::Client> account = client;
    std::shared_ptr<Loop> account_loop = loop;
    const auto held = m_account_loop.lock();
    const bool has_account = held && held->running();
    if ((!account || !account_loop) && !has_account && m_services.current_account) {
        if (const auto current = m_services.current_account()) {
            account = current->client;
            account_loop = current->loop;
        }
    }
    if (!account || !account_loop)
        return;
    std::shared_ptr<transfers::DownloadBotPool> pool;
    if (m_services.bot_pool)
        pool = m_services.bot_pool();
    m_worker->runner().set_account(account, account_loop, pool);
    // Held weakly, so the tab does not keep the loop alive; a failed lock later simply means there
    // is no account.
    m_account_loop = account_loop;
}

void DownloadTab::account_connected()
{
    // Forgetting the loop makes ensure_account take the current account even if the former loop is
    // still running. If there is no current account, the runner keeps what it had.
    m_account_loop.reset();
    ensure_account({}, {});
}

// The account is set before the job is added, so a job with auto_start can find a client. A
// request without its own client and loop falls back to the current account.
void DownloadTab::add_download(const AddDownloadRequest& request)
{
    ensure_account(request.client, request.loop);
    dq::NewJob job;
    job.channel_id = request.channel_id;
    job.message_id = request.message_id;
    job.dest_path = request.dest_path;
    job.file_name = request.file_name;
    job.batch_id = request.batch_id;
    job.root_name = request.root_name;
    job.root_path = request.root_path;
    job.relative_path = request.relative_path;
    job.requested_bot_limit = request.requested_bot_limit;
    m_worker->runner().add(std::move(job), request.auto_start);
}

void DownloadTab::enable_download_scheduler(const QString& reason)
{
    ensure_account({}, {});
    m_worker->runner().enable_scheduling(reason.toStdString());
}

void DownloadTab::reload_jobs()
{
    m_worker->runner().reload();
}

void DownloadTab::schedule_jobs()
{
    ensure_account({}, {});
    m_worker->runner().schedule();
}

bool DownloadTab::has_running_work() const
{
    return m_worker && m_worker->runner().running_count() > 0;
}

int DownloadTab::running_download_count() const
{
    return m_worker ? int(m_worker->runner().running_count()) : 0;
}

// False also when there is no worker, so it does not by itself mean that the timeout passed.
bool DownloadTab::wait_until_handled(std::chrono::milliseconds timeout)
{
    return m_worker && m_worker->runner().wait_until_handled(timeout);
}

std::vector<std::int64_t> DownloadTab::selected_ids() const
{
    std::vector<std::int64_t> ids;
    for (const auto& index : m_table->selectionModel()->selectedRows()) {
        const auto row = static_cast<std::size_t>(index.row());
        // The table can briefly hold more rows than m_jobs, since show_jobs replaces the list
        // before it resizes the table; such rows are skipped.
        if (row < m_jobs.size())
            ids.push_back(m_jobs[row].id);
    }
    return ids;
}

void DownloadTab::show_jobs(const std::vector<dq::DownloadJob>& jobs)
{
    // Read before m_jobs is replaced: the selected rows still refer to the old list, and
    // afterwards row 2 could be a different job.
    std::vector<std::int64_t> selected = selected_ids();
    m_jobs = jobs;
    m_table->setRowCount(static_cast<int>(jobs.size()));
    int running = 0;
    int queued = 0;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const auto& job = jobs[i];
        const int row = static_cast<int>(i);
        running += job.status == "running" ? 1 : 0;
        queued += job.status == "queued" ? 1 : 0;
        auto set = [&](int column, const QString& text) {
            auto* item = m_table->item(row, column);
            // Cells and progress bars are created once per row and then reused, so a refresh
            // changes only their contents. The table owns both and deletes them when the row count
            // shrinks.
            if (!item) {
                item = new QTableWidgetItem();
                m_table->setItem(row, column, item);
            }
            item->setText(text);
            item->setToolTip(text);
        };
        set(kName, QString::fromStdString(job.file_name));
        set(kStatus, status_text(job.status));
        set(kSpeed, job.status == "running" ? speed_text(job.speed_bps) : QString());
        set(kClient, QString::fromStdString(job.worker_label));
        set(kError, QString::fromStdString(job.error));
        auto* bar = qobject_cast<QProgressBar*>(m_table->cellWidget(row, kProgress));
        if (!bar) {
            bar = new QProgressBar(m_table);
            bar->setRange(0, 100);
            m_table->setCellWidget(row, kProgress, bar);
        }
        bar->setValue(percent_of(job));
        if (std::find(selected.begin(), selected.end(), job.id) != selected.end())
            m_table->selectRow(row);
    }
    m_summary->setText(QStringLiteral("In corso: %1 · In coda: %2 · Totale: %3")
                           .arg(running)
                           .arg(queued)
                           .arg(static_cast<int>(jobs.size())));
    // Downloads the runner queued again after the account's loop stopped resume on the next account.
    if (queued > 0)
        ensure_account({}, {});
    // Emitted last, when m_jobs, the rows and the summary all agree with the new list.
    Q_EMIT jobs_reloaded();
}

// Opens the folder of one job only, the first id the selection model lists, and does nothing
// without a selection. The folder is the parent of the destination path: /a/b/film.mkv opens /a/b.
// The file itself need not exist yet, as the path is worked out from its text.
void DownloadTab::open_selected_folder()
{
    const auto ids = selected_ids();
    for (const auto& job : m_jobs) {
        if (ids.empty() || job.id != ids.front())
            continue;
        const auto folder = QFileInfo(QString::fromStdString(job.dest_path)).absolutePath();
        if (m_services.open_folder)
            m_services.open_folder(folder);
        else if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
            logger()->warn("Apertura cartella fallita: {}", folder.toStdString());
        return;
    }
}

} // namespace qv::pages::downloads
