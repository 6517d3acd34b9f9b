// The bulk rename dialog's preview and apply: when a preview runs, its rows as they arrive, the check
// marks kept by unit key, the apply of the checked rows and the closing rules.

#include <algorithm>
#include <cmath>
#include <utility>

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QStyle>
#include <QTableWidget>
#include <QTimer>

#include "pages/file_manager/dialogs/bulk_rename_controls.h"
#include "pages/file_manager/dialogs/bulk_rename_dialog.h"
#include "pages/file_manager/workers/bulk_rename_threads.h"
#include "ui/icon_helpers.h"
#include "ui/prompter.h"

namespace qv::pages::file_manager {
namespace {

namespace org = qv::file_manager::organiser;

// Milliseconds given to each worker in stop_workers_for_close. The waits run one after the other,
// so a preview and an apply that both outlast theirs hold the GUI thread for 3000 ms.
constexpr int kCloseWaitMs = 1500;

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

/// "3/7" of a progress label after `prefix`: (i, n), or none.
std::optional<std::pair<int, int>> step_of(const QString& label, const char* prefix)
{
    // The prefix goes into the pattern unescaped, so it must hold no regex special characters. At
    // least one space must follow it: "Probe file 3/7" with "Probe file" gives (3, 7). A number
    // too large for int reads as 0, which the callers reject by asking for a step of at least 1.
    const QRegularExpression pattern(QLatin1String(prefix) + QStringLiteral(R"(\s+(\d+)/(\d+))"));
    const auto match = pattern.match(label);
    if (!match.hasMatch())
        return std::nullopt;
    return std::pair{match.captured(1).toInt(), match.captured(2).toInt()};
}

// A key that is absent or holds something other than a number counts as 0, so the status line can
// be built from incomplete stats.
std::int64_t stat_of(const nlohmann::ordered_json& stats, const char* key)
{
    const auto it = stats.find(key);
    return it != stats.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

// Only a JSON boolean counts: a number 1 or a string "true" reads as false.
bool flag_of(const nlohmann::ordered_json& stats, const char* key)
{
    const auto it = stats.find(key);
    return it != stats.end() && it->is_boolean() && it->get<bool>();
}

/// The text a row shows for the apply's outcome of its unit.
QString outcome_text(const org::BulkRenameOutcome& outcome)
{
    const QString reason = qs(outcome.reason);
    if (outcome.outcome == "done")
        return QStringLiteral("Fatto");
    // A reason that already opens with the word is shown as it is, so the prefix is not doubled:
    // "disco pieno" becomes "Errore: disco pieno", while "Errore di rete" stays unchanged.
    if (outcome.outcome == "error")
        return reason.startsWith(QLatin1String("Errore")) ? reason : QStringLiteral("Errore: ") + reason;
    // Every outcome other than "done" and "error" ends here as skipped, in step with the "warn"
    // look that mark_outcomes gives it.
    return reason.startsWith(QLatin1String("Saltato")) ? reason : QStringLiteral("Saltato: ") + reason;
}

} // namespace

// Stays true after stop() has been called, until on_preview_finished clears the pointer.
bool BulkRenameDialog::preview_running() const
{
    return !m_preview_thread.isNull();
}

bool BulkRenameDialog::apply_running() const
{
    return !m_apply_thread.isNull();
}

// Looks at the running worker, the rerun queued behind it and the delay timer, so a change that is
// still waiting out its delay already counts as not idle.
bool BulkRenameDialog::preview_idle() const
{
    return !m_preview_thread && !m_pending_preview && !m_preview_timer->isActive();
}

// Worked out from the current operation and template text at each call and never stored, so the
// answer can change between two calls as the user types.
bool BulkRenameDialog::probe_required() const
{
    return operation() == QLatin1String("template") && !template_probe_labels(m_c->template_edit->toPlainText()).isEmpty();
}

// Without stats the notice names only the tags the template uses and where their values come from;
// render_preview passes the stats of a finished preview to add the "Esito" counts. The refresh
// button's text is set before the early return, so it is right even when the notice is hidden.
void BulkRenameDialog::update_probe_notice(const nlohmann::ordered_json* stats)
{
    auto& c = *m_c;
    const bool probe = probe_required();
    c.refresh->setText(probe ? QStringLiteral("Avvia probe") : QStringLiteral("Aggiorna anteprima"));
    const QString templ = c.template_edit->toPlainText();
    const QStringList probed = template_probe_labels(templ);
    const QStringList estimated = template_estimated_labels(templ);
    if (operation() != QLatin1String("template") || (probed.isEmpty() && estimated.isEmpty())) {
        c.probe_notice->hide();
        c.probe_notice->clear();
        fit_controls_stack();
        return;
    }
    QStringList parts;
    if (!probed.isEmpty()) {
        QStringList shown;
        // Three labels are shortened for the notice; the others pass through unchanged.
        for (const QString& label : probed)
            shown << (label == QLatin1String("Codec video")    ? QStringLiteral("Video")
                      : label == QLatin1String("Codec audio")  ? QStringLiteral("Audio")
                      : label == QLatin1String("Canali audio") ? QStringLiteral("Canali")
                                                               : label);
        parts << QStringLiteral("Probe reale: ") + shown.join(QStringLiteral(", ")) + QStringLiteral(" \u00B7 ") +
                     QString::number(m_items.size()) + QStringLiteral(" file.");
    }
    if (!estimated.isEmpty())
        parts << QStringLiteral("Dal nome: ") + estimated.join(QStringLiteral(", ")) + QStringLiteral(".");
    QString text = parts.join(QLatin1Char(' '));
    if (stats != nullptr && !stats->empty())
        text += QStringLiteral(" Esito: ffprobe %1, stimati %2, senza sorgente %3, mancanti %4.")
                    .arg(stat_of(*stats, "probe_ffprobe"))
                    .arg(stat_of(*stats, "probe_estimated"))
                    .arg(stat_of(*stats, "probe_unavailable"))
                    .arg(stat_of(*stats, "probe_missing_values"));
    c.probe_notice->setText(text);
    c.probe_notice->show();
    fit_controls_stack();
}

// Delays the next preview after a change of settings, or, when the template needs a probe, only
// announces that one is ready. Does nothing during an apply, whose rows must not be redrawn under
// it.
void BulkRenameDialog::schedule_preview(int delay_ms)
{
    if (m_applying)
        return;
    // A changed setting ends the "Fatto" state; left set, the flag would keep update_apply_button
    // from enabling the button again.
    m_apply_done = false;
    m_c->refresh->setText(probe_required() ? QStringLiteral("Avvia probe") : QStringLiteral("Aggiorna anteprima"));
    if (probe_required()) {
        // A probe starts only on the user's request, so what would lead to an automatic preview is
        // called off: the timer, the queued rerun and the running worker. The flag is cleared
        // before stop(), or on_preview_finished would start the rerun.
        m_preview_timer->stop();
        if (m_preview_thread) {
            m_pending_preview = false;
            m_preview_thread->stop();
        }
        m_c->status->setText(QStringLiteral("Probe pronto: premi Avvia probe."));
        m_c->apply->setEnabled(false);
        return;
    }
    // Delays below 180 ms, zero and negative ones included, become 180. From 1000 ms on the pause
    // is also announced in rounded seconds: 1500 shows as 2.
    const int delay = std::max(180, delay_ms <= 0 ? 180 : delay_ms);
    if (delay >= 1000)
        m_c->status->setText(QStringLiteral("Anteprima aggiornata dopo %1 secondi di pausa.")
                                 .arg(std::max(1, static_cast<int>(std::lround(delay / 1000.0)))));
    update_apply_button();
    // Starting a running timer restarts its count, so a burst of edits leads to one preview,
    // counted from the last edit.
    m_preview_timer->start(delay);
}

// The forced way in: it is the `force` passed here that lets refresh_preview run a probe instead
// of stopping at the "Probe pronto" message.
void BulkRenameDialog::start_preview()
{
    remember_current_settings();
    refresh_preview(true);
}

void BulkRenameDialog::refresh_preview(bool force)
{
    // Done before the early returns, so the marks are kept even when no preview starts now.
    remember_checks();
    if (m_closing || m_applying)
        return;
    const bool probe = probe_required();
    m_c->refresh->setText(probe ? QStringLiteral("Avvia probe") : QStringLiteral("Aggiorna anteprima"));
    if (probe && !force) {
        m_c->status->setText(QStringLiteral("Probe pronto: premi Avvia probe."));
        m_c->apply->setEnabled(false);
        return;
    }
    // One preview worker runs at a time. The request is noted, the running worker is asked to
    // stop, and on_preview_finished starts the new one. A later request overwrites the `force` of
    // an earlier one, so the last one decides.
    if (m_preview_thread) {
        m_pending_preview = true;
        m_pending_preview_force = force;
        m_preview_thread->stop();
        return;
    }
    // The worker belongs to the dialog's parent when there is one, so it can outlive the dialog if
    // it has not ended within the wait at close. Without a parent the dialog itself owns it.
    auto* worker = new PreviewBulkRenameThread(m_services.setup, m_items, settings(), parent() != nullptr ? parent() : this);
    m_preview_thread = worker;
    m_pending_preview = false;
    m_c->refresh->setEnabled(false);
    m_c->apply->setEnabled(false);
    // Runs after m_preview_thread is set: the update_apply_button calls made here and for each
    // arriving row then see a running preview and keep the button disabled.
    prepare_preview_rows();
    m_c->progress->setValue(0);
    m_c->progress->setFormat(probe ? QStringLiteral("Probe: leggo metadati con ffprobe...") : QStringLiteral("Analisi anteprima..."));
    m_c->progress->show();
    if (probe)
        m_c->status->setText(QStringLiteral("Probe in corso."));
    connect(worker, &PreviewBulkRenameThread::progress, this, &BulkRenameDialog::on_preview_progress);
    // A signal sent from the worker's thread is delivered later through the event loop, when
    // another worker may already be the current one. The comparison drops such late rows, which
    // would otherwise land in the new preview's table.
    connect(worker, &PreviewBulkRenameThread::rowPreview, this, [this, worker](const org::BulkRenameAction& action, int done, int total) {
        if (worker == m_preview_thread)
            on_preview_row(action, done, total);
    });
    connect(worker, &PreviewBulkRenameThread::finishedPreview, this, [this, worker](const BulkRenamePreviewResult& result) {
        if (worker != m_preview_thread)
            return;
        on_preview_finished(result);
    });
    // The object is deleted only after its thread has ended; deleting a QThread that still runs
    // aborts the program.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
}

void BulkRenameDialog::prepare_preview_rows()
{
    // Must come before the cells are replaced, because setItem deletes the old items together with
    // their check marks.
    remember_checks();
    auto* table = m_c->table;
    const bool probe = probe_required();
    table->blockSignals(true);
    table->setUpdatesEnabled(false);
    table->setRowCount(static_cast<int>(m_items.size()));
    for (int row = 0; row < table->rowCount(); ++row) {
        auto* check = new QTableWidgetItem;
        // A placeholder has no key, no tick and no flags, so remember_checks, selected_keys and
        // set_all_checks all pass over it until draw_action puts a real item in its place.
        check->setFlags(Qt::NoItemFlags);
        table->setItem(row, 0, check);
        // Rows follow m_items, so m_item_names must hold a name for each of its entries, in the
        // same order.
        set_name_cell(row, 1, m_item_names[static_cast<std::size_t>(row)], true);
        set_name_cell(row, 2, probe ? QStringLiteral("In attesa probe...") : QStringLiteral("In attesa anteprima..."), false);
        set_row_status(row, QStringLiteral("In attesa"), QStringLiteral("warn"), 0);
    }
    table->resizeRowsToContents();
    table->setUpdatesEnabled(true);
    table->blockSignals(false);
    update_apply_button();
}

// Saves the marks by unit key, not by row, so they survive a redraw in another order. Entries are
// never removed here: a unit that drops out of one preview and returns in a later one gets its
// last mark back through draw_action.
void BulkRenameDialog::remember_checks()
{
    auto* table = m_c->table;
    for (int row = 0; row < table->rowCount(); ++row) {
        const QTableWidgetItem* check = table->item(row, 0);
        if (check == nullptr || check->data(Qt::UserRole).toString().isEmpty())
            continue;
        m_last_checked[check->data(Qt::UserRole).toString().toStdString()] = check->checkState() == Qt::Checked;
    }
}

void BulkRenameDialog::on_preview_progress(int value, const QString& label)
{
    m_c->progress->setValue(std::clamp(value, 0, 100));
    m_c->progress->setFormat(label.isEmpty() ? QStringLiteral("Analisi anteprima...") : label);
    // Step numbers count from 1 and rows from 0: "Probe file 3/7" marks row 2. The bar is held
    // between 10 and 95, so a row being probed looks neither untouched nor complete.
    if (const auto step = step_of(label, "Probe file"); step && step->first >= 1 && step->first <= m_c->table->rowCount())
        set_row_status(step->first - 1, QStringLiteral("Probe in corso..."), QStringLiteral("warn"), std::clamp(value, 10, 95));
}

void BulkRenameDialog::on_preview_row(const org::BulkRenameAction& action, int done, int)
{
    // `done` counts from 1, so the first unit goes to row 0; a value of 0 lands there too. The
    // table grows when more units arrive than prepare_preview_rows made room for.
    const int row = std::max(0, done - 1);
    if (row >= m_c->table->rowCount())
        m_c->table->setRowCount(row + 1);
    m_c->table->blockSignals(true);
    // With an empty original name the name cell written by prepare_preview_rows is left in place
    // instead of being blanked.
    draw_action(row, action, !action.original_name.empty());
    m_c->table->resizeRowToContents(row);
    m_c->table->blockSignals(false);
    update_apply_button();
}

void BulkRenameDialog::on_preview_finished(const BulkRenamePreviewResult& result)
{
    // Cleared first: while it is set, update_apply_button keeps the button disabled and
    // refresh_preview would only queue another request.
    m_preview_thread = nullptr;
    m_c->refresh->setEnabled(true);
    m_c->refresh->setText(probe_required() ? QStringLiteral("Avvia probe") : QStringLiteral("Aggiorna anteprima"));
    m_c->progress->hide();
    // A queued rerun is dropped at close, so no new worker starts for a dialog that is going away.
    if (m_closing)
        m_pending_preview = false;
    if (m_pending_preview) {
        m_pending_preview = false;
        const bool force = m_pending_preview_force;
        // The rerun starts from the event loop, after this handler has returned. With `this` as
        // the context the call is dropped if the dialog is destroyed first.
        QTimer::singleShot(0, this, [this, force] { refresh_preview(force); });
        return;
    }
    // A stopped preview with nothing queued behind it ends here: the rows drawn so far stay, and
    // it does not count as rendered.
    if (result.ok && result.preview.canceled)
        return;
    if (!result.ok) {
        m_c->table->setRowCount(0);
        m_c->status->setText(QStringLiteral("Errore anteprima: ") + qs(result.error));
        update_apply_button();
        // A failed preview counts as rendered too, so a listener waiting for previewRendered hears
        // of a failure as well as of a success.
        ++m_previews_rendered;
        Q_EMIT previewRendered();
        return;
    }
    render_preview(result.preview);
    ++m_previews_rendered;
    Q_EMIT previewRendered();
}

void BulkRenameDialog::render_preview(const org::BulkRenamePreview& preview)
{
    auto* table = m_c->table;
    table->blockSignals(true);
    table->setUpdatesEnabled(false);
    // The finished result decides the row count: rows still waiting beyond it are removed, and all
    // the others are drawn again in the order of `actions`.
    table->setRowCount(static_cast<int>(preview.actions.size()));
    for (std::size_t i = 0; i < preview.actions.size(); ++i)
        draw_action(static_cast<int>(i), preview.actions[i], true);
    table->resizeRowsToContents();
    table->resizeColumnToContents(3);
    // Fits the status column to its content within limits: a measured 90 becomes 140, and 300
    // becomes 220.
    table->setColumnWidth(3, std::clamp(table->columnWidth(3), 140, 220));
    table->setUpdatesEnabled(true);
    table->blockSignals(false);
    const auto& stats = preview.stats;
    update_probe_notice(&stats);
    QString line = QStringLiteral("File: %1 \u00B7 azioni: %2 \u00B7 invariati: %3 \u00B7 conflitti: %4 \u00B7 avvisi: %5 \u00B7 errori: %6")
                       .arg(stat_of(stats, "selected"))
                       .arg(stat_of(stats, "actions"))
                       .arg(stat_of(stats, "unchanged"))
                       .arg(stat_of(stats, "conflicts"))
                       .arg(stat_of(stats, "warnings"))
                       .arg(stat_of(stats, "errors"));
    if (flag_of(stats, "probe_requested"))
        line += QStringLiteral(" \u00B7 probe ffprobe: %1 \u00B7 stimati: %2 \u00B7 senza file: %3")
                    .arg(stat_of(stats, "probe_ffprobe"))
                    .arg(stat_of(stats, "probe_estimated"))
                    .arg(stat_of(stats, "probe_unavailable"));
    if (stat_of(stats, "probe_missing_values") > 0)
        line += QStringLiteral(" \u00B7 tag mancanti: %1").arg(stat_of(stats, "probe_missing_values"));
    m_c->status->setText(line);
    update_apply_button();
}

void BulkRenameDialog::draw_action(int row, const org::BulkRenameAction& action, bool replace_current)
{
    auto* check = new QTableWidgetItem;
    check->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
    // A remembered mark wins over the preview's own proposal: a unit the user unticked stays
    // unticked even if the new action arrives with `selected` true. The proposal counts only for a
    // key not seen before.
    const auto remembered = m_last_checked.find(action.key);
    const bool checked = remembered != m_last_checked.end() ? remembered->second : action.selected;
    check->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    // The key in the check cell is the row's only link to its unit; remember_checks, selected_keys
    // and row_of_key all read it from here.
    check->setData(Qt::UserRole, qs(action.key));
    m_c->table->setItem(row, 0, check);
    if (replace_current)
        set_name_cell(row, 1, qs(action.original_name), true);
    set_name_cell(row, 2, qs(action.final_name), true);
    const auto [text, look] = bulk_rename_status_look(qs(action.status));
    set_row_status(row, text, look, 100);
}

// Builds a new widget at each call; setCellWidget hands it to the table, which deletes the one it
// replaces. A read-only line edit, unlike a label, lets the user scroll through a long name and
// copy it.
void BulkRenameDialog::set_name_cell(int row, int column, const QString& text, bool with_icon)
{
    auto* cell = new QWidget;
    cell->setObjectName(QStringLiteral("qvBulkCell"));
    auto* layout = new QHBoxLayout(cell);
    layout->setContentsMargins(10, 0, 10, 0);
    layout->setSpacing(7);
    if (with_icon) {
        auto* picture = new QLabel(cell);
        picture->setFixedSize(18, 18);
        picture->setPixmap(ui::get_icon_for_file(text.toStdString()).pixmap(16, 16));
        layout->addWidget(picture);
    }
    auto* field = new QLineEdit(text, cell);
    field->setObjectName(QStringLiteral("qvBulkCellText"));
    field->setReadOnly(true);
    field->setFrame(false);
    // Shows the start of a name that is wider than its column; a line edit given its text
    // otherwise keeps the cursor, and so the view, at the end.
    field->setCursorPosition(0);
    field->setToolTip(text);
    layout->addWidget(field, 1);
    m_c->table->setCellWidget(row, column, cell);
}

void BulkRenameDialog::set_row_status(int row, const QString& text, const QString& look, int value)
{
    // The bar is created at the row's first status and reused afterwards, so frequent progress
    // steps only change its value and text.
    auto* bar = qobject_cast<QProgressBar*>(m_c->table->cellWidget(row, 3));
    if (bar == nullptr) {
        bar = new QProgressBar;
        bar->setObjectName(QStringLiteral("qvBulkRowProgress"));
        bar->setRange(0, 100);
        bar->setTextVisible(true);
        bar->setAlignment(Qt::AlignCenter);
        bar->setMinimumWidth(130);
        m_c->table->setCellWidget(row, 3, bar);
    }
    bar->setValue(std::clamp(value, 0, 100));
    bar->setFormat(text);
    bar->setToolTip(text);
    // An invalid QVariant removes the dynamic property, so an empty look leaves no earlier colour
    // rule matching.
    bar->setProperty("status", look.isEmpty() ? QVariant() : QVariant(look));
    // A style sheet does not re-evaluate its property selectors when a property changes; unpolish
    // and polish make the new status visible.
    bar->style()->unpolish(bar);
    bar->style()->polish(bar);
}

// Placeholder rows are skipped because they are not checkable. Signals are blocked during the loop
// and the button is refreshed once at the end.
void BulkRenameDialog::set_all_checks(bool checked)
{
    auto* table = m_c->table;
    table->blockSignals(true);
    for (int row = 0; row < table->rowCount(); ++row)
        if (QTableWidgetItem* check = table->item(row, 0); check != nullptr && (check->flags() & Qt::ItemIsUserCheckable))
            check->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    table->blockSignals(false);
    update_apply_button();
}

// Keys come in table order. start_apply keeps that order in m_apply_keys, where on_apply_progress
// looks up a step number.
std::vector<std::string> BulkRenameDialog::selected_keys() const
{
    std::vector<std::string> keys;
    for (int row = 0; row < m_c->table->rowCount(); ++row) {
        const QTableWidgetItem* check = m_c->table->item(row, 0);
        if (check == nullptr || check->checkState() != Qt::Checked)
            continue;
        const QString key = check->data(Qt::UserRole).toString();
        if (!key.isEmpty())
            keys.push_back(key.toStdString());
    }
    return keys;
}

// Returns -1 when no row holds the key, which happens for units of a resumed run that are not in
// this dialog's table; the callers then skip the row.
int BulkRenameDialog::row_of_key(const std::string& key) const
{
    const QString wanted = qs(key);
    for (int row = 0; row < m_c->table->rowCount(); ++row)
        if (const QTableWidgetItem* check = m_c->table->item(row, 0); check != nullptr && check->data(Qt::UserRole).toString() == wanted)
            return row;
    return -1;
}

// The running apply is tested first, then the finished one, and only then do the ticks count.
// Three ticked rows give "Rinomina 3 file", still disabled while a preview is running.
void BulkRenameDialog::update_apply_button()
{
    auto* apply = m_c->apply;
    if (m_applying) {
        apply->setEnabled(false);
        apply->setText(QStringLiteral("Rinomina in corso..."));
        return;
    }
    if (m_apply_done) {
        apply->setEnabled(false);
        apply->setText(QStringLiteral("Fatto"));
        return;
    }
    const auto count = selected_keys().size();
    apply->setEnabled(count > 0 && !m_preview_thread);
    apply->setText(count > 0 ? QStringLiteral("Rinomina %1 file").arg(count) : QStringLiteral("Rinomina file"));
}

void BulkRenameDialog::apply_selected()
{
    remember_checks();
    // Taken from the table as it stands, so the apply covers the rows ticked at this moment. The
    // full item list goes along with them, and the keys pick out of it.
    const auto keys = selected_keys();
    if (keys.empty()) {
        prompter().show_box(ui::BoxKind::information, this, QStringLiteral("Rinomina in massa"),
                            QStringLiteral("Seleziona almeno un file da rinominare."));
        return;
    }
    if (m_apply_thread)
        return;
    remember_current_settings();
    start_apply(m_items, settings(), keys);
}

void BulkRenameDialog::offer_resume(const org::BulkRenameResume& resume)
{
    // Not offered while an apply runs or the dialog closes, nor when the interrupted run left no
    // keys to finish.
    if (m_apply_thread || m_closing || resume.keys.empty())
        return;
    const QString text =
        QStringLiteral(
            "Una rinomina in massa di questa cartella si è interrotta: %1 di %2 file già rinominati.\n"
            "Completarla ora con i nomi già decisi?")
            .arg(resume.done)
            .arg(resume.total);
    if (!prompter().ask_yes_no(this, QStringLiteral("Rinomina in massa"), text, true))
        return;
    // The run's own selection and settings: only they find its plan again; the dialog's stay as they are.
    m_resuming = true;
    start_apply(resume.selection, resume.settings, resume.keys);
}

void BulkRenameDialog::start_apply(std::vector<org::BulkRenameSelection> items,
                                   nlohmann::json settings,
                                   std::vector<std::string> keys)
{
    auto* worker = new BulkRenameThread(
        m_services.setup, std::move(items), std::move(settings), keys, parent() != nullptr ? parent() : this);
    m_apply_thread = worker;
    // Progress labels name a step by its position in this list, so it must be the same list, in
    // the same order, that the worker received.
    m_apply_keys = keys;
    m_apply_done = false;
    set_applying(true);
    m_c->progress->setRange(0, 100);
    m_c->progress->setValue(0);
    m_c->progress->setFormat(QStringLiteral("Preparazione rinomina..."));
    m_c->progress->show();
    m_c->status->setText(QStringLiteral("Rinomina in corso: preparo il probe e applico le modifiche senza chiudere la finestra."));
    connect(worker, &BulkRenameThread::progress, this, [this, worker](int value, const QString& label) {
        if (worker == m_apply_thread)
            on_apply_progress(value, label);
    });
    connect(worker, &BulkRenameThread::finishedBulkRenaming, this, [this, worker](const org::BulkRenameApplyResult& result) {
        if (worker != m_apply_thread)
            return;
        on_apply_finished(result);
    });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
}

// Labels tell two phases apart. A "Probe file" step is used as a row number, while a "Rinomina"
// step is a position in m_apply_keys and is turned into a row by key. With only rows 1 and 3
// ticked, "Rinomina 2/2" takes the second key and marks row 3. Other labels change only the main
// bar and the status line.
void BulkRenameDialog::on_apply_progress(int value, const QString& label)
{
    const QString text = label.isEmpty() ? QStringLiteral("Rinomina in corso...") : label;
    m_c->progress->setValue(std::clamp(value, 0, 100));
    m_c->progress->setFormat(text);
    m_c->status->setText(text);
    const int shown = std::clamp(value, 8, 95);
    if (const auto probe = step_of(label, "Probe file"); probe && probe->first >= 1 && probe->first <= m_c->table->rowCount()) {
        set_row_status(probe->first - 1, QStringLiteral("Probe in corso..."), QStringLiteral("warn"), shown);
    } else if (const auto step = step_of(label, "Rinomina"); step && step->first >= 1 &&
                                                            step->first <= static_cast<int>(m_apply_keys.size())) {
        if (const int row = row_of_key(m_apply_keys[static_cast<std::size_t>(step->first - 1)]); row >= 0)
            set_row_status(row, QStringLiteral("Rinomina..."), QStringLiteral("warn"), shown);
    }
}

// Outcomes are matched to rows by key, since unticked rows make the two orders differ. Units
// without a row are left out.
void BulkRenameDialog::mark_outcomes(const org::BulkRenameApplyResult& result)
{
    for (const auto& outcome : result.outcomes) {
        const int row = row_of_key(outcome.key);
        if (row < 0)
            continue;
        const QString look = outcome.outcome == "done" ? QStringLiteral("ok")
                             : outcome.outcome == "error" ? QStringLiteral("error")
                                                          : QStringLiteral("warn");
        set_row_status(row, outcome_text(outcome), look, 100);
    }
}

void BulkRenameDialog::on_apply_finished(const org::BulkRenameApplyResult& result)
{
    m_apply_thread = nullptr;
    m_c->progress->hide();
    // Undoes the disabling by cancel_or_close, so the button can close the dialog once the run has
    // ended.
    m_c->cancel->setEnabled(true);
    // Reads the flag and resets it in one step, so the next apply started from the table takes the
    // normal path below.
    if (std::exchange(m_resuming, false)) {
        on_resume_finished(result);
        return;
    }
    // Set before set_applying(false), which reads it to choose between "Chiudi" and "Annulla" and
    // to set the apply button's text.
    m_apply_done = result.ok && !result.canceled;
    set_applying(false);
    mark_outcomes(result);
    // Whatever the end, units renamed before it are in the index: the page must show them.
    const bool changed = result.processed > 0;
    // Tested before `ok`, so a run the user stopped is reported as canceled and opens no error
    // box.
    if (result.canceled) {
        m_c->status->setText(QStringLiteral("Rinomina annullata."));
        m_c->cancel->setText(QStringLiteral("Annulla"));
        m_apply_done = false;
        update_apply_button();
    } else if (!result.ok) {
        const QString text = QStringLiteral("Errore rinomina: ") +
                             (result.error.empty() ? QStringLiteral("operazione non completata") : qs(result.error));
        m_c->status->setText(text);
        m_apply_done = false;
        update_apply_button();
        prompter().show_box(ui::BoxKind::warning, this, QStringLiteral("Rinomina in massa"), text);
    } else {
        m_c->status->setText(QStringLiteral("Fatto: %1 elementi, %2 righe aggiornate, %3 saltati, %4 avvisi, %5 errori.")
                                 .arg(result.processed)
                                 .arg(result.renamed)
                                 .arg(result.skipped)
                                 .arg(result.warnings)
                                 .arg(result.errors));
        m_c->apply->setText(QStringLiteral("Fatto"));
        m_c->apply->setEnabled(false);
        m_c->cancel->setText(QStringLiteral("Chiudi"));
    }
    if (changed)
        Q_EMIT bulkRenameFinished(result);
    // Sent at every end, canceled and failed runs included, whereas bulkRenameFinished needs at
    // least one processed unit and goes out first.
    Q_EMIT applyFinished();
}

void BulkRenameDialog::on_resume_finished(const org::BulkRenameApplyResult& result)
{
    // The resumed run was not this table's selection, so the dialog does not count as done: the
    // apply button must remain usable for the rows shown. For the same reason no outcomes are
    // marked in the table.
    m_apply_done = false;
    // Has to come before the refresh_preview call at the end, which returns at once while
    // m_applying is set.
    set_applying(false);
    QString text;
    if (result.canceled)
        text = QStringLiteral("Rinomina annullata.");
    else if (!result.ok)
        text = QStringLiteral("Errore rinomina: ") +
               (result.error.empty() ? QStringLiteral("operazione non completata") : qs(result.error));
    else
        text = QStringLiteral("Rinomina interrotta completata: %1 righe aggiornate, %2 saltati.")
                   .arg(result.renamed)
                   .arg(result.skipped);
    m_c->status->setText(text);
    if (!result.ok && !result.canceled)
        prompter().show_box(ui::BoxKind::warning, this, QStringLiteral("Rinomina in massa"), text);
    if (result.processed > 0)
        Q_EMIT bulkRenameFinished(result);
    Q_EMIT applyFinished();
    // The selection's names may be among those just written: its preview is computed again.
    refresh_preview();
}

void BulkRenameDialog::set_applying(bool applying)
{
    // Set first, because update_apply_button at the end reads it. The cancel button is missing
    // from the list below on purpose of use: it stays enabled as "Ferma" to stop the run.
    m_applying = applying;
    auto& c = *m_c;
    for (QWidget* widget : std::initializer_list<QWidget*>{c.preset_name, c.save, c.preset_list, c.action, c.target,
                                                          c.conflict, c.stack, c.all, c.none, c.refresh})
        widget->setEnabled(!applying);
    if (applying)
        c.cancel->setText(QStringLiteral("Ferma"));
    else
        c.cancel->setText(m_apply_done ? QStringLiteral("Chiudi") : QStringLiteral("Annulla"));
    update_apply_button();
}

// During an apply this only asks the worker to stop, and the dialog stays open until
// on_apply_finished reports what was done. Without one it closes the dialog.
void BulkRenameDialog::cancel_or_close()
{
    if (m_apply_thread) {
        m_c->cancel->setEnabled(false);
        m_c->cancel->setText(QStringLiteral("Fermo..."));
        m_apply_thread->stop();
        return;
    }
    reject();
}

void BulkRenameDialog::stop_workers_for_close()
{
    // Set before anything else: from here on refresh_preview starts no worker, offer_resume asks
    // nothing and a queued rerun is dropped.
    m_closing = true;
    m_preview_timer->stop();
    remember_current_settings();
    // A bounded wait: a worker still running then finishes alone (it belongs to the page) and reports.
    for (QThread* worker : std::initializer_list<QThread*>{m_preview_thread.data(), m_apply_thread.data()}) {
        if (worker == nullptr)
            continue;
        // stop() belongs to JobThread, not to QThread, hence the cast. It must come before the
        // wait, which would otherwise mostly run out its full time on a worker nobody told to end.
        if (auto* job = qobject_cast<JobThread*>(worker))
            job->stop();
        worker->wait(kCloseWaitMs);
    }
}

void BulkRenameDialog::closeEvent(QCloseEvent* event)
{
    if (!m_closing)
        stop_workers_for_close();
    // QDialog's handler goes on to reject() and so to done(); m_closing, already set, keeps the
    // workers from being stopped and waited for a second time.
    QDialog::closeEvent(event);
}

// accept() and reject() both pass through here, so closing by button or Esc stops the workers just
// as the window's close button does.
void BulkRenameDialog::done(int result)
{
    if (!m_closing)
        stop_workers_for_close();
    QDialog::done(result);
}

} // namespace qv::pages::file_manager
