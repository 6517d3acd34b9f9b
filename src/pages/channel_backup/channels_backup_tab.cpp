#include "pages/channel_backup/channels_backup_tab.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

#include "base/blocking_runner.h"
#include "base/worker_pool.h"
#include "channels/copy/copy_rules.h"
#include "pages/channel_backup/workers/channel_backup_worker.h"
#include "storage/channel_monitor/channel_monitor_store.h"
#include "storage/formats/channel_id_forms.h"
#include "ui/console_style.h"
#include "ui/prompter.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::channel_backup {
namespace {

namespace cp = qv::channels::copy;

const QString kTitle = QStringLiteral("Telegram Backup");

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

std::int64_t bare_of(std::int64_t id)
{
    const std::string bare = storage::bare_channel_id(std::to_string(id));
    try {
        return std::stoll(bare);
    } catch (const std::exception&) {
        return 0;
    }
}

} // namespace

ChannelsBackupTab::ChannelsBackupTab(ChannelBackupServices services, QWidget* parent)
    : QWidget(parent)
    , m_services(std::move(services))
{
    setObjectName(QStringLiteral("channelsBackupTab"));
    if (m_services.pool)
        m_runner = std::make_shared<WorkerPoolRunner>(*m_services.pool);
    build();
    apply_modern_style();
    refresh_tokens();
    reload_channels();
}

ChannelsBackupTab::~ChannelsBackupTab()
{
    m_relay->detach();
}

void ChannelsBackupTab::build()
{
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(kTitle);
    title->setObjectName(QStringLiteral("channelsBackupTitleLabel"));
    layout->addWidget(title);
    auto* intro =
        new QLabel(QStringLiteral("Copia un intero canale in un altro per riferimento: nessun file viene "
                                  "scaricato, i media vengono inviati di nuovo dal più vecchio."));
    intro->setWordWrap(true);
    intro->setObjectName(QStringLiteral("channelsBackupIntroLabel"));
    layout->addWidget(intro);

    auto* form = new QGridLayout();
    m_source = new QComboBox();
    m_source->setObjectName(QStringLiteral("channelsBackupSourceComboBox"));
    m_destination = new QComboBox();
    m_destination->setObjectName(QStringLiteral("channelsBackupDestinationComboBox"));
    for (auto* box : {m_source, m_destination})
        connect(
            box, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int) { refresh_resume(); });
    form->addWidget(new QLabel(QStringLiteral("Canale sorgente:")), 0, 0);
    form->addWidget(m_source, 0, 1);
    form->addWidget(new QLabel(QStringLiteral("Canale destinazione:")), 1, 0);
    form->addWidget(m_destination, 1, 1);
    m_start_from = new QSpinBox();
    m_start_from->setObjectName(QStringLiteral("channelsBackupStartFromSpinBox"));
    m_start_from->setRange(1, 2147483647);
    m_start_from->setValue(1);
    connect(m_start_from, qOverload<int>(&QSpinBox::valueChanged), this, [this](int) { refresh_resume(); });
    m_rate = new QSpinBox();
    m_rate->setObjectName(QStringLiteral("channelsBackupRateSpinBox"));
    m_rate->setRange(cp::MIN_MSG_PER_MINUTE, cp::MAX_MSG_PER_MINUTE);
    m_rate->setValue(cp::DEFAULT_MSG_PER_MINUTE);
    // The rate changes live: a running copy takes the new value at once.
    connect(m_rate, qOverload<int>(&QSpinBox::valueChanged), this, [this](int value) {
        if (m_worker && m_worker->isRunning())
            m_worker->set_msg_per_minute(value);
    });
    form->addWidget(new QLabel(QStringLiteral("Parti da msg:")), 2, 0);
    form->addWidget(m_start_from, 2, 1);
    form->addWidget(new QLabel(QStringLiteral("Msg/min:")), 3, 0);
    form->addWidget(m_rate, 3, 1);
    auto* folder_row = new QHBoxLayout();
    m_folder_label =
        new QLabel(QStringLiteral("Nessuna cartella: le copie non vengono registrate nel File Manager."));
    m_folder_label->setObjectName(QStringLiteral("channelsBackupFolderLabel"));
    m_folder_label->setWordWrap(true);
    auto* pick = new QPushButton(QStringLiteral("Scegli cartella..."));
    pick->setObjectName(QStringLiteral("channelsBackupFolderPushButton"));
    connect(pick, &QPushButton::clicked, this, [this] {
        if (!m_services.pick_folder)
            return;
        m_folder = m_services.pick_folder(this);
        m_folder_label->setText(m_folder
                                    ? QStringLiteral("Le copie vengono registrate in: ") + m_folder->label
                                    : QStringLiteral("Nessuna cartella: le copie non vengono registrate nel "
                                                     "File Manager."));
    });
    folder_row->addWidget(m_folder_label, 1);
    folder_row->addWidget(pick);
    form->addWidget(new QLabel(QStringLiteral("Cartella (facoltativa):")), 4, 0);
    form->addLayout(folder_row, 4, 1);
    layout->addLayout(form);

    m_resume = new QLabel();
    m_resume->setObjectName(QStringLiteral("channelsBackupResumeLabel"));
    m_resume->setWordWrap(true);
    layout->addWidget(m_resume);
    m_tokens = new QLabel();
    m_tokens->setObjectName(QStringLiteral("channelsBackupTokensLabel"));
    m_tokens->setWordWrap(true);
    connect(m_tokens, &QLabel::linkActivated, this, [this](const QString&) {
        if (m_services.open_bot_tokens)
            m_services.open_bot_tokens();
    });
    layout->addWidget(m_tokens);

    auto* buttons = new QHBoxLayout();
    m_start = new QPushButton(QStringLiteral("Avvia backup"));
    m_start->setObjectName(QStringLiteral("channelsBackupStartPushButton"));
    m_pause = new QPushButton(QStringLiteral("Pausa"));
    m_pause->setObjectName(QStringLiteral("channelsBackupPausePushButton"));
    m_stop = new QPushButton(QStringLiteral("Interrompi"));
    m_stop->setObjectName(QStringLiteral("channelsBackupStopPushButton"));
    auto* reload = new QPushButton(QStringLiteral("Aggiorna canali"));
    reload->setObjectName(QStringLiteral("channelsBackupReloadPushButton"));
    connect(m_start, &QPushButton::clicked, this, &ChannelsBackupTab::start);
    connect(m_pause, &QPushButton::clicked, this, &ChannelsBackupTab::toggle_pause);
    connect(m_stop, &QPushButton::clicked, this, &ChannelsBackupTab::stop);
    connect(reload, &QPushButton::clicked, this, &ChannelsBackupTab::reload_channels);
    for (auto* b : {m_start, m_pause, m_stop, reload})
        buttons->addWidget(b);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    auto* bar = new QHBoxLayout();
    m_progress = new QProgressBar();
    m_progress->setObjectName(QStringLiteral("channelsBackupProgressBar"));
    m_progress->setRange(0, 1);
    m_progress->setValue(0);
    bar->addWidget(m_progress, 1);
    m_counts = new QLabel(QStringLiteral("Copiati: 0"));
    m_counts->setObjectName(QStringLiteral("channelsBackupCountsLabel"));
    bar->addWidget(m_counts);
    layout->addLayout(bar);
    m_result = new QLabel();
    m_result->setObjectName(QStringLiteral("channelsBackupResultLabel"));
    m_result->setWordWrap(true);
    layout->addWidget(m_result);
    m_log = new QPlainTextEdit();
    m_log->setObjectName(QStringLiteral("channelsBackupLogPlainTextEdit"));
    ui::apply_console_style(m_log);
    layout->addWidget(m_log, 1);
    refresh_controls();
}

void ChannelsBackupTab::apply_modern_style()
{
    const ui::ThemeTokens t = ui::theme_tokens();
    auto c = [&t](const char* token) {
        const auto v = t.color(token);
        return QString::fromUtf8(v.data(), static_cast<int>(v.size()));
    };
    setStyleSheet(QStringLiteral("QWidget#channelsBackupTab{background:%1;color:%2;}"
                                 "QLabel#channelsBackupTitleLabel{color:%3;font-size:%4px;font-weight:700;}"
                                 "QLabel#channelsBackupIntroLabel{color:%5;}"
                                 "QLabel#channelsBackupResumeLabel,QLabel#channelsBackupResultLabel{color:%2;"
                                 "background:%6;border:1px solid %7;border-radius:8px;padding:6px;}"
                                 "QLabel#channelsBackupTokensLabel{color:%8;}"
                                 "QPushButton#channelsBackupStartPushButton{background:%9;color:#ffffff;"
                                 "font-weight:600;}")
                      .arg(c("hover"),
                           c("text"),
                           c("title"),
                           QString::number(t.text_px + 5),
                           c("muted"),
                           c("info_bg"),
                           c("border"),
                           c("warning_text"),
                           c("primary")));
}

ui::Prompter& ChannelsBackupTab::prompter() const
{
    return m_services.prompter != nullptr ? *m_services.prompter : ui::qt_prompter();
}

std::optional<ui::CurrentAccount> ChannelsBackupTab::account() const
{
    return ui::usable_account(m_services.current_account);
}

bool ChannelsBackupTab::has_running_work() const
{
    return running();
}

bool ChannelsBackupTab::running() const
{
    return m_worker != nullptr;
}

bool ChannelsBackupTab::idle() const
{
    return m_reads == 0 && !running();
}

QString ChannelsBackupTab::resume_text() const
{
    return m_resume->text();
}

QString ChannelsBackupTab::tokens_text() const
{
    return m_tokens->text();
}

QString ChannelsBackupTab::result_text() const
{
    return m_result->text();
}

QString ChannelsBackupTab::log_text() const
{
    return m_log->toPlainText();
}

int ChannelsBackupTab::progress_value() const
{
    return m_progress->value();
}

int ChannelsBackupTab::progress_maximum() const
{
    return m_progress->maximum();
}

void ChannelsBackupTab::append_log(const QString& line)
{
    m_log->appendPlainText(line);
}

std::int64_t ChannelsBackupTab::channel_of(const QComboBox* box) const
{
    const QVariant id = box->currentData();
    return id.isValid() ? bare_of(id.toLongLong()) : 0;
}

void ChannelsBackupTab::select(const QString& source, const QString& destination)
{
    const int s = m_source->findText(source);
    const int d = m_destination->findText(destination);
    if (s >= 0)
        m_source->setCurrentIndex(s);
    if (d >= 0)
        m_destination->setCurrentIndex(d);
}

void ChannelsBackupTab::set_start_from(int message_id)
{
    m_start_from->setValue(message_id);
}

void ChannelsBackupTab::set_rate(int per_minute)
{
    m_rate->setValue(per_minute);
}

void ChannelsBackupTab::reload_channels()
{
    const auto live = account();
    if (!live || !m_services.channels || !m_services.pool) {
        m_result->setText(QStringLiteral("Collega l'account Telegram per scegliere i canali."));
        return;
    }
    ++m_reads;
    const auto channels = m_services.channels;
    const auto relay = m_relay;
    const auto now = *live;
    const bool posted = m_services.pool->post([this, relay, channels, now] {
        auto found = channels(now);
        relay->post([this, found = std::move(found)] {
            --m_reads;
            if (!found.ok()) {
                m_result->setText(QStringLiteral("Canali non letti: ") + q(found.error().message));
                Q_EMIT channels_loaded();
                return;
            }
            m_channels.clear();
            // Channels only: Saved Messages is neither a source nor a destination of a channel copy.
            for (const auto& entry : found.value())
                if (entry.title != "Messaggi salvati")
                    m_channels.push_back(entry);
            {
                const QSignalBlocker a(m_source);
                const QSignalBlocker b(m_destination);
                m_source->clear();
                m_destination->clear();
                for (const auto& entry : m_channels) {
                    m_source->addItem(q(entry.title), QVariant::fromValue<qlonglong>(entry.channel_id));
                    m_destination->addItem(q(entry.title), QVariant::fromValue<qlonglong>(entry.channel_id));
                }
                if (m_destination->count() > 1)
                    m_destination->setCurrentIndex(1);
            }
            refresh_resume();
            Q_EMIT channels_loaded();
        });
    });
    if (!posted)
        --m_reads;
}

void ChannelsBackupTab::refresh_tokens()
{
    if (!m_services.pool || !m_services.backup_tokens)
        return;
    ++m_reads;
    const auto read = m_services.backup_tokens;
    const auto relay = m_relay;
    const bool posted = m_services.pool->post([this, relay, read] {
        const auto tokens = read();
        relay->post([this, count = tokens.size()] {
            --m_reads;
            if (count == 0)
                m_tokens->setText(QStringLiteral(
                    "Nessun bot di backup utilizzabile: l'account principale copia da solo, più lentamente. "
                    "<a href=\"tokens\">Aggiungi i token in Impostazioni ▸ Bot Tokens</a> (il token "
                    "BOT_TOKEN "
                    "principale resta al bot utente)."));
            else
                m_tokens->setText(
                    QStringLiteral("Bot di backup disponibili: %1, più l'account principale.").arg(count));
        });
    });
    if (!posted)
        --m_reads;
}

void ChannelsBackupTab::refresh_resume()
{
    const std::int64_t src = channel_of(m_source);
    const std::int64_t dst = channel_of(m_destination);
    if (src == 0 || dst == 0 || !m_services.cursor_db || !m_services.pool) {
        m_resume->clear();
        return;
    }
    if (src == dst) {
        m_resume->setText(QStringLiteral("Sorgente e destinazione sono lo stesso canale."));
        return;
    }
    ++m_reads;
    const auto path = m_services.cursor_db;
    const auto relay = m_relay;
    const int start_from = m_start_from->value();
    const bool posted = m_services.pool->post([this, relay, path, src, dst, start_from] {
        storage::channel_monitor::ChannelMonitorStore store(path());
        std::optional<std::int64_t> cursor;
        std::string error;
        if (auto made = store.init_db(); !made.ok()) {
            error = made.error().message;
        } else if (auto read = store.last_message_id(std::to_string(src), std::to_string(dst)); !read.ok()) {
            error = read.error().message;
        } else {
            cursor = *read;
        }
        relay->post([this, cursor, error, start_from] {
            --m_reads;
            if (!error.empty())
                m_resume->setText(QStringLiteral("Punto di ripresa non letto: ") + q(error));
            else if (cursor)
                m_resume->setText(QStringLiteral("Ripresa dal messaggio %1 (l'ultimo copiato è il %2).")
                                      .arg(*cursor + 1)
                                      .arg(*cursor));
            else if (start_from > 1)
                m_resume->setText(
                    QStringLiteral("Nessun cursore salvato: parte dal messaggio %1.").arg(start_from));
            else
                m_resume->setText(
                    QStringLiteral("Nessun cursore salvato: il backup cerca nella destinazione l'ultimo "
                                   "media copiato e riparte dal successivo."));
            Q_EMIT resume_loaded();
        });
    });
    if (!posted)
        --m_reads;
}

void ChannelsBackupTab::refresh_controls()
{
    const bool busy = running();
    m_start->setEnabled(!busy);
    m_source->setEnabled(!busy);
    m_destination->setEnabled(!busy);
    m_start_from->setEnabled(!busy);
    m_pause->setEnabled(busy);
    m_stop->setEnabled(busy);
    m_pause->setText(busy && m_paused ? QStringLiteral("Riprendi") : QStringLiteral("Pausa"));
}

void ChannelsBackupTab::start()
{
    if (running())
        return;
    const std::int64_t src = channel_of(m_source);
    const std::int64_t dst = channel_of(m_destination);
    QString refusal;
    const auto live = account();
    if (!live)
        refusal = QStringLiteral("Client Telegram non pronto: accedi e riprova.");
    else if (src == 0 || dst == 0)
        refusal = QStringLiteral("Scegli il canale sorgente e quello di destinazione.");
    else if (src == dst)
        refusal = QStringLiteral("Sorgente e destinazione devono essere canali diversi.");
    else if (!m_services.run_services || !m_runner)
        refusal = QStringLiteral("Backup non disponibile in questa build.");
    if (!refusal.isEmpty()) {
        prompter().show_box(ui::BoxKind::warning, this, kTitle, refusal);
        Q_EMIT run_finished(refusal);
        return;
    }
    cp::BackupRequest request;
    request.src_channel_id = src;
    request.dst_channel_id = dst;
    request.start_from = m_start_from->value();
    request.msg_per_minute = cp::clamp_rate(m_rate->value());
    if (m_folder)
        request.filemanager_folder_id = m_folder->id;
    cp::BackupServices services = m_services.run_services(*m_runner, m_folder.has_value());
    services.main_client = live->client;
    m_copied = 0;
    m_paused = false;
    m_result->clear();
    m_counts->setText(QStringLiteral("Copiati: 0"));
    m_progress->setRange(0, 0);
    auto* worker = new ChannelBackupWorker(live->loop, std::move(services), m_runner, request, this);
    m_worker = worker;
    connect(worker, &ChannelBackupWorker::log, this, &ChannelsBackupTab::append_log);
    connect(worker, &ChannelBackupWorker::progress_init, this, [this](qint64, qint64, qint64 total) {
        m_progress->setRange(0, static_cast<int>(std::max<qint64>(total, 1)));
        m_progress->setValue(0);
    });
    connect(worker,
            &ChannelBackupWorker::progress,
            this,
            [this](qint64, qint64 scanned, qint64 total, qint64 copied) {
                m_copied = copied;
                m_progress->setRange(0, static_cast<int>(std::max<qint64>(total, 1)));
                m_progress->setValue(static_cast<int>(std::min(scanned, std::max<qint64>(total, 1))));
                m_counts->setText(
                    QStringLiteral("Analizzati: %1/%2 · Copiati: %3").arg(scanned).arg(total).arg(copied));
            });
    connect(worker, &ChannelBackupWorker::rate_changed, this, [this](int rate) {
        if (m_rate->value() != rate) {
            const QSignalBlocker block(m_rate);
            m_rate->setValue(rate);
        }
    });
    connect(worker, &ChannelBackupWorker::finished_result, this, &ChannelsBackupTab::on_result);
    connect(worker, &ChannelBackupWorker::finished, this, [this, worker] {
        worker->deleteLater();
        if (m_worker == worker)
            m_worker = nullptr;
        if (m_result->text().isEmpty())
            m_result->setText(QStringLiteral("Backup non avviato: il client Telegram non è disponibile."));
        m_progress->setRange(0, std::max(1, m_progress->maximum()));
        refresh_controls();
        refresh_resume();
        Q_EMIT run_finished(m_result->text());
    });
    refresh_controls();
    worker->start();
}

void ChannelsBackupTab::on_result(const cp::BackupResult& result)
{
    m_copied = result.copied;
    QString text =
        QStringLiteral("Backup %1: copiati %2, spariti %3, registrati %4, errori %5.")
            .arg(result.failed ? QStringLiteral("interrotto da un errore") : QStringLiteral("concluso"))
            .arg(result.copied)
            .arg(result.gone)
            .arg(result.registered)
            .arg(result.errors);
    if (!result.error.empty())
        text += QStringLiteral("\n") + q(result.error);
    m_result->setText(text);
}

void ChannelsBackupTab::toggle_pause()
{
    if (!m_worker)
        return;
    m_worker->toggle_pause();
    m_paused = !m_paused;
    refresh_controls();
}

void ChannelsBackupTab::stop()
{
    if (m_worker)
        m_worker->stop();
}

} // namespace qv::pages::channel_backup
