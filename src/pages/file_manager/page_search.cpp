// The page's search: the search field, its live filter and buttons start a SearchWorker; its results
// replace the folder's rows until the search is cleared or a folder is opened.
#include <algorithm>

#include <QHeaderView>
#include <QLineEdit>
#include <QProgressBar>
#include <QStackedWidget>
#include <QTableView>
#include <QTimer>

#include "base/logging.h"
#include "pages/file_manager/content_loading.h"
#include "pages/file_manager/file_manager_tab.h"
#include "pages/file_manager/models/folder_content_model.h"
#include "pages/file_manager/workers/search_worker.h"

namespace qv::pages::file_manager {

namespace {

namespace fm = qv::file_manager;

QString qt(const std::string& text)
{
    return QString::fromStdString(text);
}

} // namespace

bool FileManagerTab::search_results_active() const
{
    return m_search_results_active;
}

void FileManagerTab::on_search_text_edited()
{
    m_search_timer->start(kLiveFilterDelayMs);
}

void FileManagerTab::apply_live_filter()
{
    if (!ui_alive())
        return;
    if (m_widgets.search_edit->text().trimmed().isEmpty()) {
        if (m_search_results_active)
            clear_search();
        else
            set_status({});
        return;
    }
    perform_search(true);
}

void FileManagerTab::stop_search_worker()
{
    // Not waited for: a stopped run reports canceled, and a late one no longer matches the page.
    if (m_search_worker && m_search_worker->is_running())
        m_search_worker->request_stop();
}

void FileManagerTab::enter_search_mode()
{
    m_search_results_active = true;
    set_table_headers(true);
    m_widgets.file_view_stack->setCurrentWidget(m_widgets.table_list_panel);
    m_model->clear();
}

void FileManagerTab::leave_search_mode()
{
    m_search_results_active = false;
    set_table_headers(false);
}

void FileManagerTab::perform_search(bool automatic)
{
    const QString query = m_widgets.search_edit->text().trimmed();
    if (!ui_alive() || query.isEmpty())
        return;
    stop_search_worker();
    fm::PageSearchRequest request;
    request.query = query.toStdString();
    request.folder_id = m_content->current_folder_id();
    request.include_folders = true;
    request.limit = fm::kPageSearchLimit;
    page_log()->debug(
        "Ricerca {}: '{}' in {}", automatic ? "automatica" : "avviata", request.query, request.folder_id);
    auto* worker = new SearchWorker(m_services.index,
                                    m_services.search_pool ? m_services.search_pool : m_services.pool,
                                    std::move(request),
                                    this);
    connect(worker, &SearchWorker::progress, this, &FileManagerTab::on_search_progress);
    connect(worker, &SearchWorker::results_ready, this, [this, worker](const fm::PageSearchResults& results) {
        display_search_results(results, *worker);
    });
    connect(worker, &PoolWorker::finished, worker, &QObject::deleteLater);
    m_search_worker = worker;
    // Started before the table is emptied and the bar shown: the search runs meanwhile, and what it
    // reports is queued behind this call.
    const bool started = worker->start();
    enter_search_mode();
    QProgressBar* bar = m_widgets.progress_bar;
    if (!started) {
        worker->deleteLater();
        bar->hide();
        set_status(QStringLiteral("Ricerca non riuscita (0 ms)"));
        return;
    }
    set_status(QStringLiteral("Ricerca…"));
    bar->setRange(0, 0);
    bar->setFormat(QStringLiteral("Ricerca in corso…"));
    bar->show();
}

void FileManagerTab::on_search_progress(int percent, const QString& message)
{
    if (!ui_alive() || !m_search_results_active)
        return;
    set_status(message);
    QProgressBar* bar = m_widgets.progress_bar;
    if (percent < 0) {
        bar->setRange(0, 0);
        bar->setFormat(message);
    } else {
        const int value = std::clamp(percent, 0, 100);
        bar->setRange(0, 100);
        bar->setValue(value);
        bar->setFormat(QStringLiteral("%1 (%2%)").arg(message).arg(value));
    }
}

void FileManagerTab::display_search_results(const fm::PageSearchResults& results, SearchWorker& from)
{
    const auto& meta = results.meta;
    if (!ui_alive() || meta.canceled || qt(meta.query) != m_widgets.search_edit->text().trimmed() ||
        meta.folder_id != m_content->current_folder_id())
        return;
    m_search_results_active = true;
    set_table_headers(true);
    m_widgets.file_view_stack->setCurrentWidget(m_widgets.table_list_panel);
    FolderContentModel::SearchRows rows = from.take_rows();
    m_widgets.table_view->setUpdatesEnabled(false);
    m_model->show_search_results(std::move(rows));
    m_widgets.table_view->setUpdatesEnabled(true);
    m_widgets.progress_bar->hide();
    adjust_column_widths();
    refresh_alphabet_index(); // the results' letters, not the folder's
    refresh_stats();
    const auto total = static_cast<std::int64_t>(results.rows.size());
    if (meta.error) {
        set_status(QStringLiteral("Ricerca non riuscita (%1 ms)").arg(meta.ms));
    } else if (total == 0) {
        set_status(QStringLiteral("Nessun risultato (%1 ms)").arg(meta.ms));
    } else {
        const QString suffix =
            meta.truncated
                ? QStringLiteral(" · primi %1").arg(meta.limit > 0 ? meta.limit : fm::kPageSearchLimit)
                : QString();
        set_status(QStringLiteral("Risultati: %1%2 (%3 ms)").arg(total).arg(suffix).arg(meta.ms));
    }
}

void FileManagerTab::clear_search()
{
    if (!ui_alive())
        return;
    m_search_timer->stop();
    stop_search_worker();
    m_widgets.search_edit->clear(); // not an edit: the live filter stays still
    set_status({});
    m_widgets.progress_bar->hide();
    leave_search_mode();
    m_content->load_folder_content(m_content->current_folder_id());
}

} // namespace qv::pages::file_manager
