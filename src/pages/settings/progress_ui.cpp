/*
 * Shows the progress of a long operation that runs on the GUI thread. show() resets the counters
 * and creates the dialog if there is none, update() records progress and redraws, and hide() keeps
 * the dialog for the next run. The bar is set through set_range_and_value(), which reads m_total,
 * so the total must be stored before that call. The speed average lives between updates and starts
 * again at zero with each show().
 */
#include "pages/settings/progress_ui.h"

#include <algorithm>
#include <limits>

#include <QCoreApplication>
#include <QEventLoop>
#include <QProgressDialog>

#include "base/clock.h"
#include "pages/settings/settings_format.h"

namespace qv::pages::settings {

namespace {

constexpr std::int64_t kDialogMax = std::numeric_limits<int>::max();

/// The divisor that brings `total` into the dialog's range (1 when it fits).
std::int64_t scale_for(std::int64_t total)
{
    // Rounds up, because rounding down could leave the result too large. For a total of 5000000000
    // the divisor is 3 and the range ends at 1666666666; a divisor of 2 would give 2500000000,
    // more than an int holds.
    return total > kDialogMax ? (total + kDialogMax - 1) / kDialogMax : 1;
}

} // namespace

ProgressUI::ProgressUI(QWidget* parent, const Clock* clock)
    : m_parent(parent)
    , m_clock(clock != nullptr ? clock : &qv::system_clock())
{}

ProgressUI::~ProgressUI()
{
    // The parent widget may have deleted the dialog already; the QPointer is then null and the
    // delete does nothing.
    delete m_dialog.data();
}

QProgressDialog* ProgressUI::dlg() const
{
    return m_dialog.data();
}

double ProgressUI::now_seconds() const
{
    return std::chrono::duration<double>(m_clock->steady_now().time_since_epoch()).count();
}

void ProgressUI::process_events()
{
    // A nested call from a slot that ran in here does not process again; user input waits for the caller.
    if (m_processing)
        return;
    m_processing = true;
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    m_processing = false;
}

void ProgressUI::show(const QString& title, const QString& text, std::int64_t total, bool cancellable)
{
    m_total = std::max<std::int64_t>(0, total);
    m_started = now_seconds();
    m_last_update = m_started;
    m_last_done = 0;
    m_ewma_bps = 0;
    if (!m_dialog) {
        m_dialog = new QProgressDialog(m_parent);
        m_dialog->setWindowModality(Qt::ApplicationModal);
        m_dialog->setMinimumDuration(0);
        // Without these two settings the dialog would hide and reset itself on reaching its
        // maximum, even though the operation may still have steps to report.
        m_dialog->setAutoClose(false);
        m_dialog->setAutoReset(false);
    }
    m_dialog->setWindowTitle(title);
    m_dialog->setLabelText(text);
    if (cancellable) {
        m_dialog->setCancelButtonText(QStringLiteral("Annulla"));
    } else {
        m_dialog->setCancelButton(nullptr);
    }
    set_range_and_value(0);
    m_dialog->show();
    process_events();
}

void ProgressUI::set_range_and_value(std::int64_t done)
{
    if (m_total > 0) {
        const std::int64_t scale = scale_for(m_total);
        m_dialog->setRange(0, static_cast<int>(m_total / scale));
        // Clamped before scaling, so a `done` beyond the total shows a full bar and a negative one
        // an empty bar.
        m_dialog->setValue(static_cast<int>(std::clamp<std::int64_t>(done, 0, m_total) / scale));
    } else {
        // A range of 0 to 0 makes Qt show a busy indicator, used when the total is unknown.
        m_dialog->setRange(0, 0);
    }
}

void ProgressUI::update(std::int64_t done, const std::optional<QString>& text)
{
    if (!m_dialog)
        return;
    const double now = now_seconds();
    // The lower bound avoids a division by zero when two updates read the same time.
    const double elapsed = std::max(1e-6, now - m_last_update);
    const double progress = static_cast<double>(std::max<std::int64_t>(0, done - m_last_done));
    const double inst = progress / elapsed;
    // The first non-zero speed is taken as it is; later ones count for a fifth. After 100 B/s, a
    // reading of 200 gives 0.2 * 200 + 0.8 * 100 = 120.
    m_ewma_bps = m_ewma_bps <= 0 ? inst : 0.2 * inst + 0.8 * m_ewma_bps;
    m_last_update = now;
    m_last_done = done;
    set_range_and_value(done);
    if (text)
        m_dialog->setLabelText(*text);
    process_events();
}

void ProgressUI::update_bytes(std::int64_t done_bytes,
                              std::int64_t total_bytes,
                              const QString& base_text,
                              std::optional<double> speed_bps)
{
    // The average is read before update() refreshes it, so without `speed_bps` the label shows the
    // speed known from earlier updates.
    const double speed = speed_bps.value_or(m_ewma_bps);
    QString label =
        base_text + QLatin1Char('\n') + QString::fromStdString(fmt_size(static_cast<double>(done_bytes)));
    if (total_bytes > 0) {
        const double percent = static_cast<double>(done_bytes) * 100.0 / static_cast<double>(total_bytes);
        label += QStringLiteral(" / ") + QString::fromStdString(fmt_size(static_cast<double>(total_bytes))) +
                 QStringLiteral("  (") + QString::number(percent, 'f', 1) + QStringLiteral("%)");
        m_total = total_bytes;
    } else {
        m_total = 0;
    }
    label += QStringLiteral("  -  ") + QString::fromStdString(fmt_speed(speed));
    update(done_bytes, label);
}

void ProgressUI::hide()
{
    if (m_dialog)
        m_dialog->hide();
}

bool ProgressUI::is_canceled() const
{
    return m_dialog && m_dialog->wasCanceled();
}

} // namespace qv::pages::settings
