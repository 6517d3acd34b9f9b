#include "pages/file_manager/dialogs/permanent_delete_dialog.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTime>
#include <QVBoxLayout>

namespace qv::pages::file_manager {

namespace {

constexpr int kLogLines = 500;

} // namespace

PermanentTelegramDeleteDialog::PermanentTelegramDeleteDialog(QWidget* parent)
    : QDialog(parent)
    , m_phase(new QLabel(QStringLiteral("Preparazione eliminazione..."), this))
    , m_detail(new QLabel(QStringLiteral("Raccolgo gli elementi selezionati."), this))
    , m_bar(new QProgressBar(this))
    , m_wait_bar(new QProgressBar(this))
    , m_log(new QPlainTextEdit(this))
    , m_pause(new QPushButton(QStringLiteral("Pausa"), this))
    , m_stop(new QPushButton(QStringLiteral("Interrompi"), this))
    , m_close(new QPushButton(QStringLiteral("Chiudi"), this))
{
    setObjectName(QStringLiteral("permanentTelegramDeleteDialog"));
    setWindowTitle(QStringLiteral("Elimina definitivamente"));
    setWindowModality(Qt::ApplicationModal);
    setMinimumSize(680, 440);
    m_phase->setWordWrap(true);
    QFont bold = m_phase->font();
    bold.setWeight(QFont::Bold);
    m_phase->setFont(bold);
    m_detail->setWordWrap(true);
    m_bar->setRange(0, 0);
    m_wait_bar->setRange(0, 100);
    m_wait_bar->hide();
    m_log->setReadOnly(true);
    m_log->setMaximumBlockCount(kLogLines);
    m_pause->setEnabled(false);
    m_close->setEnabled(false);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_pause);
    buttons->addWidget(m_stop);
    buttons->addWidget(m_close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_phase);
    layout->addWidget(m_detail);
    layout->addWidget(m_bar);
    layout->addWidget(m_wait_bar);
    layout->addWidget(m_log, 1);
    layout->addLayout(buttons);
    connect(m_pause, &QPushButton::clicked, this, [this] {
        if (m_finished)
            return;
        m_paused = !m_paused;
        m_pause->setText(m_paused ? QStringLiteral("Riprendi") : QStringLiteral("Pausa"));
        Q_EMIT pause_toggled(m_paused);
    });
    connect(m_stop, &QPushButton::clicked, this, [this] {
        if (m_finished)
            return;
        m_stop->setEnabled(false);
        request_stop();
    });
    connect(m_close, &QPushButton::clicked, this, &QDialog::accept);
}

void PermanentTelegramDeleteDialog::request_stop()
{
    m_detail->setText(QStringLiteral("Interruzione richiesta: attendo il punto sicuro di arresto..."));
    append_log(QStringLiteral("[delete] Stop richiesto dall'utente."));
    Q_EMIT stop_requested();
}

void PermanentTelegramDeleteDialog::set_phase(const QString& phase, const QString& detail)
{
    if (!phase.isEmpty())
        m_phase->setText(phase);
    if (!detail.isEmpty())
        m_detail->setText(detail);
}

void PermanentTelegramDeleteDialog::set_progress(int done, int total)
{
    if (total <= 0) {
        m_bar->setRange(0, 0);
        return;
    }
    m_bar->setRange(0, total);
    m_bar->setValue(std::clamp(done, 0, total));
}

void PermanentTelegramDeleteDialog::append_log(const QString& line)
{
    const QString text = line.trimmed();
    if (text.isEmpty())
        return;
    m_log->appendPlainText(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("  ") + text);
    m_log->verticalScrollBar()->setValue(m_log->verticalScrollBar()->maximum());
}

void PermanentTelegramDeleteDialog::set_delete_running(bool running)
{
    m_delete_running = running;
    m_pause->setEnabled(running && !m_finished);
}

void PermanentTelegramDeleteDialog::set_pause_progress(int percent, const QString& text)
{
    if (!text.isEmpty())
        m_detail->setText(text);
    const int value = std::clamp(percent, 0, 100);
    m_wait_bar->setValue(value);
    m_wait_bar->setVisible(value < 100);
}

void PermanentTelegramDeleteDialog::mark_finished(const QString& text)
{
    m_finished = true;
    m_pause->setEnabled(false);
    m_stop->setEnabled(false);
    m_close->setEnabled(true);
    m_wait_bar->hide();
    m_detail->setText(text.isEmpty() ? QStringLiteral("Operazione conclusa.") : text);
}

void PermanentTelegramDeleteDialog::reject()
{
    if (m_finished) {
        QDialog::reject();
        return;
    }
    request_stop();
}

QString PermanentTelegramDeleteDialog::phase_text() const
{
    return m_phase->text();
}

QString PermanentTelegramDeleteDialog::detail_text() const
{
    return m_detail->text();
}

QString PermanentTelegramDeleteDialog::log_text() const
{
    return m_log->toPlainText();
}

} // namespace qv::pages::file_manager
