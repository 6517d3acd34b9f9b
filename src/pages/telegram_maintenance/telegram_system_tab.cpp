/*
 * Builds a page that runs caption maintenance on one channel at a time as chosen in a combo box:
 * rewrite, sync and trash cleaning. Every run passes through claim(), which books the channel in
 * m_runs, then gets a worker whose signals feed show_progress(), and ends in release(), which
 * frees the channel and reads the queue again. Channel lists, queue counts and rewrite plans are
 * fetched on the pool and handed back through m_relay, so widgets, m_runs and m_reads are touched
 * on the GUI side only. Different channels may run side by side, while bar, result and buttons
 * follow the selected one.
 */
#include "pages/telegram_maintenance/telegram_system_tab.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "base/blocking_runner.h"
#include "base/worker_pool.h"
#include "channels/captions/rewrite_plan.h"
#include "pages/telegram_maintenance/workers/maintenance_workers.h"
#include "storage/index/caption_sync.h"
#include "ui/console_style.h"
#include "ui/prompter.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::telegram_maintenance {
namespace {

namespace cap = qv::channels::captions;
namespace ix = qv::storage::index;

const QString kTitle = QStringLiteral("Telegram System");
// Compared with the combo box text in current_is_saved(), so it has to match the title the channel
// list gives that entry, letter for letter.
const QString kSaved = QStringLiteral("Messaggi salvati");

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// Only the status "stopped" reads as interrupted; any other value reads as completed. With changed
// 40, skipped 5, failed 1, blocked 4 and total 50 the line says 40, 5, 1, 4 (su 50), and the
// waiting notice below is added for the 4 blocked captions.
QString rewrite_text(const cap::RewriteResult& r)
{
    QString text =
        QStringLiteral("Riscrittura %1: modificate %2, già corrette %3, fallite %4, bloccate %5 (su %6).")
            .arg(r.status == "stopped" ? QStringLiteral("interrotta") : QStringLiteral("completata"))
            .arg(r.changed)
            .arg(r.skipped)
            .arg(r.failed)
            .arg(r.blocked)
            .arg(r.total);
    if (r.blocked > 0)
        text +=
            QStringLiteral("\nIN ATTESA: %1 caption aspettano un bot con il permesso di modifica su questo "
                           "canale. Restano in coda per la prossima riscrittura.")
                .arg(r.blocked);
    return text;
}

} // namespace

// The order matters: build() creates the widgets and their object names, the style sheet selects
// by those names, and reload_channels() writes to the result label or fills the combo box.
TelegramSystemTab::TelegramSystemTab(TelegramSystemServices services, QWidget* parent)
    : QWidget(parent)
    , m_services(std::move(services))
{
    setObjectName(QStringLiteral("telegramSystemTab"));
    // Without a pool there is no runner, and the channel and queue reads return before they start.
    if (m_services.pool)
        m_runner = std::make_shared<WorkerPoolRunner>(*m_services.pool);
    build();
    apply_modern_style();
    reload_channels();
}

TelegramSystemTab::~TelegramSystemTab()
{
    // Pool jobs hold their own reference to the relay and post lambdas that use the raw page
    // pointer. A job can still be busy when the page goes, so the relay is detached before any
    // member is destroyed.
    m_relay->detach();
    // The workers are children of the page: each stops its run as it goes.
}

void TelegramSystemTab::build()
{
    // Most widgets below are created without a parent. The layout installed on the page adopts
    // them, including those in nested layouts, so the page deletes them.
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(kTitle);
    title->setObjectName(QStringLiteral("telegramSystemTitleLabel"));
    layout->addWidget(title);
    auto* intro = new QLabel(
        QStringLiteral("Manutenzione delle caption di un canale: la coda che rinomine e spostamenti lasciano "
                       "da aggiornare, la "
                       "riscrittura in blocco, la sincronizzazione e la pulizia del cestino su Telegram."));
    intro->setWordWrap(true);
    intro->setObjectName(QStringLiteral("telegramSystemIntroLabel"));
    layout->addWidget(intro);

    auto* pick = new QHBoxLayout();
    pick->addWidget(new QLabel(QStringLiteral("Canale:")));
    m_channel = new QComboBox();
    m_channel->setObjectName(QStringLiteral("telegramSystemChannelComboBox"));
    m_channel->setMinimumWidth(260);
    // The queue label, the dirty-only box and the buttons all depend on the selected channel, so a
    // change of selection refreshes both sides.
    connect(m_channel, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int) {
        refresh_queue();
        refresh_controls();
    });
    pick->addWidget(m_channel, 1);
    auto* reload = new QPushButton(QStringLiteral("Aggiorna canali"));
    reload->setObjectName(QStringLiteral("telegramSystemReloadPushButton"));
    connect(reload, &QPushButton::clicked, this, &TelegramSystemTab::reload_channels);
    pick->addWidget(reload);
    auto* library = new QPushButton(QStringLiteral("Caption della libreria"));
    library->setObjectName(QStringLiteral("telegramSystemLibraryPushButton"));
    library->setToolTip(QStringLiteral("Gli ID TMDB nelle caption si scrivono da Ispeziona Libreria."));
    connect(library, &QPushButton::clicked, this, &TelegramSystemTab::open_library);
    pick->addWidget(library);
    layout->addLayout(pick);

    auto* middle = new QHBoxLayout();
    auto* queue_box = new QVBoxLayout();
    m_queue_label = new QLabel();
    m_queue_label->setObjectName(QStringLiteral("telegramSystemQueueLabel"));
    queue_box->addWidget(m_queue_label);
    m_queue = new QTableWidget(0, 2);
    m_queue->setObjectName(QStringLiteral("telegramSystemQueueTableWidget"));
    m_queue->setHorizontalHeaderLabels({QStringLiteral("Canale"), QStringLiteral("Caption in coda")});
    m_queue->verticalHeader()->setVisible(false);
    m_queue->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_queue->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_queue->setMaximumHeight(160);
    queue_box->addWidget(m_queue);
    middle->addLayout(queue_box, 1);

    auto* options = new QGridLayout();
    // Only a starting value: whenever a queue read arrives and the selected channel has no run,
    // refresh_queue() sets this box again from the number of queued captions.
    m_dirty_only = new QCheckBox(QStringLiteral("Solo modificate"));
    m_dirty_only->setObjectName(QStringLiteral("telegramSystemDirtyOnlyCheckBox"));
    m_media_only = new QCheckBox(QStringLiteral("Solo Media"));
    m_media_only->setObjectName(QStringLiteral("telegramSystemMediaOnlyCheckBox"));
    m_include_path = new QCheckBox(QStringLiteral("Includi percorso"));
    m_include_path->setObjectName(QStringLiteral("telegramSystemIncludePathCheckBox"));
    m_include_path->setChecked(true);
    m_use_bots = new QCheckBox(QStringLiteral("Usa bot"));
    m_use_bots->setObjectName(QStringLiteral("telegramSystemUseBotsCheckBox"));
    m_use_bots->setChecked(true);
    options->addWidget(m_dirty_only, 0, 0);
    options->addWidget(m_media_only, 0, 1);
    options->addWidget(m_include_path, 1, 0);
    options->addWidget(m_use_bots, 1, 1);
    auto add = [this](const char* name, const QString& text) {
        auto* button = new QPushButton(text);
        button->setObjectName(QString::fromLatin1(name));
        return button;
    };
    m_rewrite = add("telegramSystemRewritePushButton", QStringLiteral("Riscrivi caption"));
    m_sync = add("telegramSystemSyncPushButton", QStringLiteral("Sincronizza caption"));
    m_clean = add("telegramSystemCleanPushButton", QStringLiteral("Pulisci cestino su Telegram"));
    m_pause = add("telegramSystemPausePushButton", QStringLiteral("Pausa"));
    m_stop = add("telegramSystemStopPushButton", QStringLiteral("Interrompi"));
    connect(m_rewrite, &QPushButton::clicked, this, &TelegramSystemTab::start_rewrite);
    connect(m_sync, &QPushButton::clicked, this, &TelegramSystemTab::start_sync);
    connect(m_clean, &QPushButton::clicked, this, &TelegramSystemTab::start_clean);
    connect(m_pause, &QPushButton::clicked, this, &TelegramSystemTab::toggle_pause);
    connect(m_stop, &QPushButton::clicked, this, &TelegramSystemTab::stop);
    options->addWidget(m_rewrite, 2, 0);
    options->addWidget(m_sync, 2, 1);
    options->addWidget(m_clean, 3, 0, 1, 2);
    options->addWidget(m_pause, 4, 0);
    options->addWidget(m_stop, 4, 1);
    middle->addLayout(options);
    layout->addLayout(middle);

    auto* bar = new QHBoxLayout();
    m_progress = new QProgressBar();
    m_progress->setObjectName(QStringLiteral("telegramSystemProgressBar"));
    // A range of 0 to 1 with value 0 draws an empty, resting bar. A range of 0 to 0 would make Qt
    // show the moving busy indicator, which claim() uses on purpose.
    m_progress->setRange(0, 1);
    m_progress->setValue(0);
    bar->addWidget(m_progress, 1);
    m_progress_label = new QLabel();
    m_progress_label->setObjectName(QStringLiteral("telegramSystemProgressLabel"));
    bar->addWidget(m_progress_label);
    layout->addLayout(bar);
    m_result = new QLabel();
    m_result->setObjectName(QStringLiteral("telegramSystemResultLabel"));
    m_result->setWordWrap(true);
    layout->addWidget(m_result);
    // The href is only a marker. A QLabel does not open links itself by default but emits
    // linkActivated, and the slot ignores the address and calls the service. The label stays
    // hidden until a rewrite reports blocked captions.
    m_rights_link = new QLabel(QStringLiteral(
        "<a href=\"rights\">Dai a un bot il permesso di modifica del canale: Impostazioni ▸ Bot Tokens, "
        "sezione Bot e canali.</a>"));
    m_rights_link->setObjectName(QStringLiteral("telegramSystemRightsLinkLabel"));
    m_rights_link->setVisible(false);
    connect(m_rights_link, &QLabel::linkActivated, this, [this](const QString&) {
        if (m_services.open_bot_rights)
            m_services.open_bot_rights();
    });
    layout->addWidget(m_rights_link);
    m_log = new QPlainTextEdit();
    m_log->setObjectName(QStringLiteral("telegramSystemLogPlainTextEdit"));
    ui::apply_console_style(m_log);
    layout->addWidget(m_log, 1);
    // Has to come after the combo box and all five buttons exist, because it reads the one and
    // sets the others.
    refresh_controls();
}

void TelegramSystemTab::apply_modern_style()
{
    const ui::ThemeTokens t = ui::theme_tokens();
    auto c = [&t](const char* token) {
        const auto v = t.color(token);
        return QString::fromUtf8(v.data(), static_cast<int>(v.size()));
    };
    // All nine strings go into a single arg() call, so their order is the numbering: %2 is the
    // text colour and %7 the border, both used more than once. The title is five pixels larger
    // than the body text, so a text_px of 13 gives 18px. The selectors repeat the object names set
    // in build(); renaming a widget there drops its style here.
    setStyleSheet(
        QStringLiteral(
            "QWidget#telegramSystemTab{background:%1;color:%2;}"
            "QLabel#telegramSystemTitleLabel{color:%3;font-size:%4px;font-weight:700;}"
            "QLabel#telegramSystemIntroLabel{color:%5;}"
            "QLabel#telegramSystemResultLabel{color:%2;background:%6;border:1px solid %7;"
            "border-radius:8px;padding:6px;}"
            "QTableWidget#telegramSystemQueueTableWidget{background:%8;color:%2;border:1px solid %7;}"
            "QPushButton#telegramSystemRewritePushButton{background:%9;color:#ffffff;font-weight:600;}")
            .arg(c("app_bg"),
                 c("text"),
                 c("title"),
                 QString::number(t.text_px + 5),
                 c("muted"),
                 c("info_bg"),
                 c("border"),
                 c("surface"),
                 c("primary")));
}

// Falls back to Qt's own boxes when the services carry no prompter, so callers can use the
// reference without a check.
ui::Prompter& TelegramSystemTab::prompter() const
{
    return m_services.prompter != nullptr ? *m_services.prompter : ui::qt_prompter();
}

// Asked afresh at each use rather than stored, since the account can change while the page is
// open.
std::optional<ui::CurrentAccount> TelegramSystemTab::account() const
{
    return ui::usable_account(m_services.current_account);
}

bool TelegramSystemTab::has_running_work() const
{
    return !m_runs.empty();
}

// Stricter than has_running_work(): channel and queue reads count here too. It holds only if every
// increment of m_reads is matched by one decrement, in the relayed callback or right after a
// refused post.
bool TelegramSystemTab::idle() const
{
    return m_reads == 0 && m_runs.empty();
}

QString TelegramSystemTab::result_text() const
{
    return m_result->text();
}

QString TelegramSystemTab::log_text() const
{
    return m_log->toPlainText();
}

QString TelegramSystemTab::progress_text() const
{
    return m_progress_label->text();
}

int TelegramSystemTab::channel_count() const
{
    return m_channel->count();
}

// Returns an empty string when nothing is selected, because the item data is then an invalid
// QVariant. claim() and start_clean() treat the empty string as "no channel chosen".
std::string TelegramSystemTab::current_channel() const
{
    const QVariant id = m_channel->currentData();
    return id.isValid() ? std::to_string(id.toLongLong()) : std::string();
}

// Goes by the displayed title, not by the id. start_rewrite() uses the answer to pass the channel
// id as the user's own id as well.
bool TelegramSystemTab::current_is_saved() const
{
    return m_channel->currentIndex() >= 0 && m_channel->currentText() == kSaved;
}

// The dirty-only choice can be replaced by a queue read that arrives later, as long as the
// selected channel has no run.
void TelegramSystemTab::set_options(bool dirty_only, bool media_only, bool include_path, bool use_bots)
{
    m_dirty_only->setChecked(dirty_only);
    m_media_only->setChecked(media_only);
    m_include_path->setChecked(include_path);
    m_use_bots->setChecked(use_bots);
}

// An unknown title leaves the selection as it was. Choosing the entry that is already current
// emits no change signal and so starts no queue read.
void TelegramSystemTab::select_channel(const QString& title)
{
    const int at = m_channel->findText(title);
    if (at >= 0)
        m_channel->setCurrentIndex(at);
}

void TelegramSystemTab::append_log(const QString& line)
{
    m_log->appendPlainText(line);
}

// Reads the channel list on the pool and refills the combo box on the GUI side. Without an
// account, a channel source or a pool it only shows a hint, and channels_loaded is not emitted; a
// failed read does emit it and leaves the old list in place.
void TelegramSystemTab::reload_channels()
{
    const auto live = account();
    if (!live || !m_services.channels || !m_services.pool) {
        m_result->setText(QStringLiteral("Collega l'account Telegram per scegliere un canale."));
        return;
    }
    // Counted before posting, so that idle() is already false when the job is queued and the
    // callback can never decrement first.
    ++m_reads;
    const auto channels = m_services.channels;
    const auto relay = m_relay;
    const auto account_now = *live;
    // The job itself works only on its captured copies. The page pointer is used solely in the
    // inner lambda, which the relay delivers to the GUI side.
    const bool posted = m_services.pool->post([this, relay, channels, account_now] {
        auto found = channels(account_now);
        relay->post([this, found = std::move(found)] {
            --m_reads;
            if (!found.ok()) {
                m_result->setText(QStringLiteral("Canali non letti: ") + q(found.error().message));
                Q_EMIT channels_loaded();
                return;
            }
            const QString kept = m_channel->currentText();
            // Stored before refresh_queue() is called, because the queue table takes its channel
            // names from this list.
            m_channels = found.value();
            {
                // Clearing and refilling would move the current index and fire the change slot,
                // with a queue read each time. With signals blocked, the two refresh calls after
                // this block do that work once.
                const QSignalBlocker block(m_channel);
                m_channel->clear();
                for (const auto& entry : m_channels)
                    m_channel->addItem(q(entry.title), QVariant::fromValue<qlonglong>(entry.channel_id));
                const int at = m_channel->findText(kept);
                // Keeps the former selection if its title is still listed. Otherwise the second
                // entry is taken when there are at least two, and the first when there is one; on
                // an empty list, setCurrentIndex(0) leaves nothing selected.
                m_channel->setCurrentIndex(at >= 0 ? at : (m_channel->count() > 1 ? 1 : 0));
            }
            refresh_queue();
            refresh_controls();
            Q_EMIT channels_loaded();
        });
    });
    if (!posted)
        --m_reads;
}

// Counts the queued captions per channel on the pool, then rebuilds the table, the label and the
// dirty-only box. The callback looks at the channel selected when it arrives, not at the one
// selected when the read began, so a late answer still fits what is on screen.
void TelegramSystemTab::refresh_queue()
{
    if (!m_services.pool || !m_services.index)
        return;
    ++m_reads;
    const auto source = m_services.index;
    const auto relay = m_relay;
    const bool posted = m_services.pool->post([this, relay, source] {
        std::map<std::string, int> counts;
        std::string error;
        // Opening errors, transaction errors and standard exceptions all end up in one string, so
        // the callback is still posted and m_reads goes down again. An exception leaving the job
        // here would skip that decrement, and idle() would stay false.
        try {
            const auto index = source();
            auto db = qv::file_manager::get_db_connection(index.db_path, 45.0);
            if (!db.ok()) {
                error = db.error().message;
            } else {
                auto read = storage::sqlite::write_transaction(**db, [&](storage::sqlite::Database& conn) {
                    counts = ix::dirty_counts_by_channel(conn, true);
                });
                if (!read.ok())
                    error = read.error().message;
            }
        } catch (const std::exception& e) {
            error = e.what();
        }
        relay->post([this, counts, error] {
            --m_reads;
            // The table is emptied even when the read failed, so old counts do not stand beside
            // the error text.
            m_queue->setRowCount(0);
            if (!error.empty()) {
                m_queue_label->setText(QStringLiteral("Coda non letta: ") + q(error));
                Q_EMIT queue_loaded();
                return;
            }
            // Stored ids that reduce to the same bare id are one channel, so their counts are
            // added: 3 under one spelling and 2 under another give a single row with 5.
            std::map<std::string, int> by_bare;
            for (const auto& [stored, count] : counts)
                by_bare[ix::bare_cid(stored)] += count;
            for (const auto& [bare, count] : by_bare) {
                // The bare id stands in as the name when the channel is not in m_channels, for
                // example when the queue arrives before the channel list.
                QString name = q(bare);
                for (const auto& entry : m_channels)
                    if (ix::bare_cid(std::to_string(entry.channel_id)) == bare)
                        name = q(entry.title);
                const int row = m_queue->rowCount();
                m_queue->insertRow(row);
                m_queue->setItem(row, 0, new QTableWidgetItem(name));
                m_queue->setItem(row, 1, new QTableWidgetItem(QString::number(count)));
            }
            const auto it = by_bare.find(ix::bare_cid(current_channel()));
            m_queued = it == by_bare.end() ? 0 : it->second;
            m_queue_label->setText(QStringLiteral("Caption in coda per questo canale: %1").arg(m_queued));
            // Suggests the dirty-only rewrite when something is queued and a full one when nothing
            // is. It is skipped while the channel has a run, so the box does not change under an
            // operation in progress.
            if (!m_runs.contains(ix::bare_cid(current_channel())))
                m_dirty_only->setChecked(m_queued > 0);
            Q_EMIT queue_loaded();
        });
    });
    if (!posted)
        --m_reads;
}

// Books the channel for one operation, or explains the refusal and returns false. After true, the
// caller owes exactly one release() on every path, or the channel stays locked. run_finished is
// emitted for a busy channel or a missing account too, so the signal alone does not prove that a
// run took place.
bool TelegramSystemTab::claim(const std::string& channel, const QString& kind)
{
    if (channel.empty()) {
        prompter().show_box(
            ui::BoxKind::information, this, kTitle, QStringLiteral("Scegli prima un canale."));
        return false;
    }
    // m_runs is keyed by the bare id throughout, so two spellings of one channel cannot be booked
    // side by side.
    const std::string bare = ix::bare_cid(channel);
    if (const auto it = m_runs.find(bare); it != m_runs.end()) {
        const QString note =
            QStringLiteral("Su questo canale è già in corso: %1. Una sola operazione per canale: "
                           "attendi che finisca o interrompila.")
                .arg(it->second.kind);
        append_log(QStringLiteral("[%1] Rifiutata: %2").arg(kind, note));
        prompter().show_box(ui::BoxKind::information, this, kTitle, note);
        Q_EMIT run_finished(note);
        return false;
    }
    if (!account()) {
        const QString note = QStringLiteral("Client Telegram non pronto.");
        prompter().show_box(ui::BoxKind::warning, this, kTitle, note);
        Q_EMIT run_finished(note);
        return false;
    }
    // The entry is made before any worker exists. A rewrite first plans on the pool, and a second
    // start in that gap has to find the channel taken.
    m_runs[bare] = Run{kind, nullptr, false};
    m_result->clear();
    m_rights_link->setVisible(false);
    // Minimum and maximum both 0 give the busy indicator until the first show_progress() call sets
    // a real range.
    m_progress->setRange(0, 0);
    m_progress_label->setText(kind + QStringLiteral(": avvio..."));
    refresh_controls();
    return true;
}

// The common end of every run, also of those that failed before a worker was made. The entry is
// erased before the refresh calls: refresh_controls() unlocks the buttons by its absence, and the
// queue callback then may set the dirty-only box again.
void TelegramSystemTab::release(const std::string& channel, const QString& text)
{
    const std::string bare = ix::bare_cid(channel);
    if (const auto it = m_runs.find(bare); it != m_runs.end()) {
        // Deferred, because release() is usually called from a slot of this worker's own signal,
        // and deleting the sender there would pull the object away while it is still emitting.
        if (it->second.worker)
            it->second.worker->deleteLater();
        m_runs.erase(it);
    }
    // Bar and result label belong to the selected channel, so a run that ends on another one
    // leaves them alone. The log is shared and gets the text either way.
    if (ix::bare_cid(current_channel()) == bare) {
        m_progress->setRange(0, 1);
        m_progress->setValue(1);
        m_result->setText(text);
    }
    append_log(text);
    refresh_controls();
    refresh_queue();
    Q_EMIT run_finished(text);
}

// Progress of a channel that is not selected is dropped, not kept; after switching back, the bar
// moves again with the next report.
void TelegramSystemTab::show_progress(const std::string& channel, int done, int total, const QString& text)
{
    if (ix::bare_cid(current_channel()) != ix::bare_cid(channel))
        return;
    // The total is raised to at least 1, as a range of 0 to 0 would show the busy indicator, and
    // the value is capped at it. So 0 of 0 becomes 0 in a range of 1, and 7 of 5 is drawn as 5.
    m_progress->setRange(0, std::max(total, 1));
    m_progress->setValue(std::min(done, std::max(total, 1)));
    m_progress_label->setText(text);
}

// Shows the state of the selected channel only; a run elsewhere does not lock these buttons.
void TelegramSystemTab::refresh_controls()
{
    const auto it = m_runs.find(ix::bare_cid(current_channel()));
    const bool running = it != m_runs.end();
    // A sync can be neither paused nor stopped from here, as toggle_pause() and stop() only know
    // the other two worker types. The text must equal the kind that start_sync() hands to claim().
    const bool controllable = running && it->second.kind != QStringLiteral("Sincronizzazione");
    m_rewrite->setEnabled(!running);
    m_sync->setEnabled(!running);
    m_clean->setEnabled(!running);
    m_pause->setEnabled(controllable);
    m_stop->setEnabled(controllable);
    m_pause->setText(running && it->second.paused ? QStringLiteral("Riprendi") : QStringLiteral("Pausa"));
}

// First half of a rewrite: books the channel, copies the options and plans the jobs on the pool.
// rewrite_planned() carries on once the plan is back.
void TelegramSystemTab::start_rewrite()
{
    const std::string channel = current_channel();
    if (!claim(channel, QStringLiteral("Riscrittura caption")))
        return;
    // The check boxes are read now, on the GUI side, because the planning job runs on a pool
    // thread, where widgets must not be touched.
    cap::RewriteChoice choice;
    choice.channel = channel;
    choice.dirty_only = m_dirty_only->isChecked();
    choice.media_only = m_media_only->isChecked();
    choice.include_path = m_include_path->isChecked();
    if (current_is_saved())
        choice.self_user_id = channel;
    append_log(QStringLiteral("[caption] Preparo i lavori del canale %1...").arg(m_channel->currentText()));
    const auto source = m_services.index;
    const auto relay = m_relay;
    const bool posted = m_services.pool->post([this, relay, source, choice] {
        auto plan = cap::plan_channel_rewrite(source(), choice);
        // Mutable, so that the job list can be moved out of the captured plan instead of copied.
        // Both early exits release the channel that claim() booked.
        relay->post([this, channel = choice.channel, plan = std::move(plan)]() mutable {
            if (!plan.ok()) {
                release(channel, QStringLiteral("Riscrittura non avviata: ") + q(plan.error().message));
                return;
            }
            if (plan->resume.pending_jobs.empty()) {
                release(channel, QStringLiteral("Nessuna caption da riscrivere."));
                return;
            }
            rewrite_planned(channel,
                            std::move(plan->resume.pending_jobs),
                            plan->resume.session_key,
                            plan->resume.total_jobs);
        });
    });
    // No callback will come from a refused post, so the booking has to be undone here.
    if (!posted)
        release(channel, QStringLiteral("Riscrittura non avviata: la pagina si sta chiudendo."));
}

// Second half of a rewrite, back on the GUI side with a non-empty plan. The account is checked
// again because it may have gone while the pool was planning.
void TelegramSystemTab::rewrite_planned(const std::string& channel,
                                        std::vector<cap::TelegramCaptionJob> jobs,
                                        const std::string& session_key,
                                        int total_jobs)
{
    const auto live = account();
    if (!live) {
        release(channel, QStringLiteral("Client Telegram non pronto."));
        return;
    }
    // Taken before the list is moved into the worker, since the count is needed again for the
    // first progress text. With 120 pending of 300 the log reports a resumed session and the bar
    // starts at 0/120; with equal numbers nothing is logged.
    const int pending = static_cast<int>(jobs.size());
    if (pending < total_jobs)
        append_log(QStringLiteral("[caption] Ripresa della sessione: %1 lavori rimasti di %2.")
                       .arg(pending)
                       .arg(total_jobs));
    // Bots are used only if the box is ticked and the services can supply them. Otherwise the
    // worker receives an empty set and the flag false, so the two always agree.
    const bool use_bots = m_use_bots->isChecked() && m_services.bots;
    identities::BotChannelServices bots =
        use_bots ? m_services.bots(*m_runner) : identities::BotChannelServices{};
    auto* worker = new TelegramCaptionWorker(std::move(jobs),
                                             *live,
                                             m_services.index(),
                                             m_runner,
                                             std::move(bots),
                                             true,
                                             m_include_path->isChecked(),
                                             use_bots,
                                             nullptr,
                                             true,
                                             session_key,
                                             this);
    // The pool's bot limit follows the streams running now: fewer bots while one plays.
    worker->set_active_streams(m_services.active_streams);
    m_runs[ix::bare_cid(channel)].worker = worker;
    connect(worker, &TelegramCaptionWorker::log_line, this, &TelegramSystemTab::append_log);
    // The channel is captured by value: the selection may change during the run, and
    // show_progress() compares the two to decide whether to draw.
    connect(worker, &TelegramCaptionWorker::progress_changed, this, [this, channel](int done, int total) {
        show_progress(channel, done, total, QStringLiteral("Caption %1/%2").arg(done).arg(total));
    });
    connect(worker,
            &TelegramCaptionWorker::finished_result,
            this,
            [this, channel](const cap::RewriteResult& result) { rewrite_finished(channel, result); });
    show_progress(channel, 0, pending, QStringLiteral("Caption 0/%1").arg(pending));
    // Started last, when the worker is already stored in m_runs and its signals are connected, so
    // that an early result finds its slot.
    worker->start();
}

void TelegramSystemTab::rewrite_finished(const std::string& channel, const cap::RewriteResult& result)
{
    const QString text = rewrite_text(result);
    // release() does not touch the link, so it stays visible until the next successful claim()
    // hides it.
    if (result.blocked > 0 && ix::bare_cid(current_channel()) == ix::bare_cid(channel))
        m_rights_link->setVisible(true);
    release(channel, text);
}

void TelegramSystemTab::start_sync()
{
    const std::string channel = current_channel();
    if (!claim(channel, QStringLiteral("Sincronizzazione")))
        return;
    // claim() has just found an account, which is why it is dereferenced without another check;
    // the rewrite cannot rely on that after its detour through the pool.
    auto* worker = new SyncWorker(channel, *account(), m_services.index(), m_runner, {}, this);
    m_runs[ix::bare_cid(channel)].worker = worker;
    connect(worker, &SyncWorker::log_message, this, &TelegramSystemTab::append_log);
    connect(worker, &SyncWorker::progress_signal, this, [this, channel](int done, int total) {
        show_progress(channel, done, total, QStringLiteral("Sincronizzazione %1/%2").arg(done).arg(total));
    });
    // Between batches the sync rests 35 s against flood limits: the bar shows the rest going by.
    connect(worker, &SyncWorker::pause_signal, this, [this, channel](int percent) {
        show_progress(channel, percent, 100, QStringLiteral("Pausa anti-flood: %1%").arg(percent));
    });
    connect(worker, &SyncWorker::finished_result, this, [this, channel](const cap::CaptionSyncResult& r) {
        // Three separate skip counters are shown as one: 2 skipped, 3 in the trash and 1
        // unreliable read as 6.
        release(channel,
                QStringLiteral("Sincronizzazione completata: modificate %1, già corrette %2, fallite %3, "
                               "saltate %4 (su %5).")
                    .arg(r.edited)
                    .arg(r.unchanged)
                    .arg(r.failed)
                    .arg(r.skipped + r.skipped_trash + r.skipped_unreliable)
                    .arg(r.total));
    });
    worker->start();
}

void TelegramSystemTab::start_clean()
{
    const std::string channel = current_channel();
    if (channel.empty())
        return;
    // Asked before claim(), so that a "no" leaves nothing to release. claim() then checks for a
    // running operation after the answer, when the state may have changed.
    if (!prompter().ask_yes_no(
            this,
            QStringLiteral("Pulisci cestino su Telegram"),
            QStringLiteral("Cancellare da Telegram i messaggi dei file nel cestino di %1? I file "
                           "cancellati non saranno più recuperabili.")
                .arg(m_channel->currentText()),
            false))
        return;
    if (!claim(channel, QStringLiteral("Pulizia cestino")))
        return;
    auto* worker = new CleanWorker(channel, *account(), m_services.index(), m_runner, std::nullopt, this);
    m_runs[ix::bare_cid(channel)].worker = worker;
    connect(worker, &CleanWorker::log, this, &TelegramSystemTab::append_log);
    connect(worker, &CleanWorker::progress, this, [this, channel](int percent) {
        show_progress(channel, percent, 100, QStringLiteral("Pulizia %1%").arg(percent));
    });
    connect(worker, &CleanWorker::pause, this, [this, channel](int percent) {
        show_progress(channel, percent, 100, QStringLiteral("Pausa anti-flood: %1%").arg(percent));
    });
    connect(worker, &CleanWorker::finished_result, this, [this, channel](const cap::ChannelCleanResult& r) {
        release(channel,
                QStringLiteral("Pulizia %1: cancellati %2 (già assenti %3), falliti %4, saltati %5 (su %6).")
                    .arg(r.stopped ? QStringLiteral("interrotta") : QStringLiteral("completata"))
                    .arg(r.deleted)
                    .arg(r.already_missing)
                    .arg(r.failed)
                    .arg(r.skipped)
                    .arg(r.total));
    });
    worker->start();
}

// Does nothing while the run has no worker yet, as during the planning of a rewrite.
void TelegramSystemTab::toggle_pause()
{
    const auto it = m_runs.find(ix::bare_cid(current_channel()));
    if (it == m_runs.end() || !it->second.worker)
        return;
    Run& run = it->second;
    run.paused = !run.paused;
    // The rewrite worker is told the wanted state, but the clean worker only gets a toggle. The
    // page's flag matches it only as long as each flip of the flag comes with exactly one toggle.
    if (auto* rewrite = qobject_cast<TelegramCaptionWorker*>(run.worker.data())) {
        if (run.paused)
            rewrite->request_pause();
        else
            rewrite->request_resume();
    } else if (auto* clean = qobject_cast<CleanWorker*>(run.worker.data())) {
        clean->toggle_pause();
    }
    append_log(run.paused ? QStringLiteral("[%1] Pausa richiesta.").arg(run.kind)
                          : QStringLiteral("[%1] Ripresa richiesta.").arg(run.kind));
    refresh_controls();
}

// Only asks the worker to stop. The channel stays booked, and the start buttons locked, until the
// worker's result arrives and release() runs.
void TelegramSystemTab::stop()
{
    const auto it = m_runs.find(ix::bare_cid(current_channel()));
    if (it == m_runs.end() || !it->second.worker)
        return;
    if (auto* rewrite = qobject_cast<TelegramCaptionWorker*>(it->second.worker.data()))
        rewrite->request_stop();
    else if (auto* clean = qobject_cast<CleanWorker*>(it->second.worker.data()))
        clean->stop();
    it->second.paused = false;
    append_log(QStringLiteral("[%1] Stop richiesto.").arg(it->second.kind));
    m_progress_label->setText(QStringLiteral("Interruzione richiesta..."));
}

void TelegramSystemTab::open_library()
{
    if (m_services.open_library)
        m_services.open_library();
}

} // namespace qv::pages::telegram_maintenance
