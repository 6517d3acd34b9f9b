#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QObject>
#include <QPointer>
#include <QString>

#include "pages/file_manager/workers/initial_folder_content_worker.h"

namespace qv::ui {
class GuiRelay;
} // namespace qv::ui

namespace qv::pages::file_manager {

class FolderContentModel;

/// The content of the folder shown, page by page: the first page of both lists through
/// InitialFolderContentWorker, further pages when the views scroll near their end, every read on the
/// page's pool. Each load has a generation; a result of an older load, or for a folder no longer shown,
/// is dropped and logged. Lists follow the backend's keyset cursors: a page goes on after the last row of
/// the one before, and a list ends when no cursor comes back. A multi-part set that a later page lists
/// again is shown once. Thread: the GUI thread.
class ContentLoader final : public QObject
{
    Q_OBJECT

public:
    struct Hooks
    {
        std::function<bool()> alive;            // false once the page is closing
        std::function<bool()> recursive_totals; // the "Totali ricorsivi" box
    };

    ContentLoader(FolderContentModel& model,
                  IndexSource index,
                  std::shared_ptr<WorkerPool> pool,
                  Hooks hooks,
                  QObject* parent);
    ~ContentLoader() override;

    [[nodiscard]] const std::string& current_folder_id() const { return m_current; }

    [[nodiscard]] FolderSort folder_sort() const { return m_folder_sort; }

    [[nodiscard]] FileSort file_sort() const { return m_file_sort; }

    [[nodiscard]] std::uint64_t generation() const { return m_generation; }

    [[nodiscard]] bool all_folders_loaded() const { return m_all_folders; }

    [[nodiscard]] bool all_files_loaded() const { return m_all_files; }

    /// A folder's first page has been shown since the page was built.
    [[nodiscard]] bool shown_once() const { return m_shown_once; }

    /// A first page or a further page is being read.
    [[nodiscard]] bool has_running_work() const;

    /// Shows a folder (empty: the root): the rows go, "Lettura cartella..." shows, the first page is read.
    void load_folder_content(const std::string& folder_id);
    /// Starts the first-page read of `folder_id` as load `label` ("iniziale", "cartella"), asking a
    /// running one to stop. False when the pool refused it.
    bool start_folder_content_worker(const std::string& folder_id,
                                     PerfClock::time_point started,
                                     const QString& label);
    /// The next page of the first list that is not complete (folders before files).
    void load_more();
    /// A click on a table header: the sort keys change by their rules and the folder is read again, sorted
    /// by the backend.
    void on_header_clicked(int column);
    /// The header column and order the sort indicator shows: the files' keys when `files_shown`, else the
    /// folders'.
    [[nodiscard]] std::pair<int, SortOrder> sort_indicator(bool files_shown) const;

    /// A further page is being read.
    [[nodiscard]] bool loading_page() const { return m_loading_page; }

    /// Closing: running reads are asked to stop; what they bring is dropped.
    void stop();

Q_SIGNALS:
    void status_changed(const QString& text);
    /// After every first-page result of a load labelled `label` (applied, failed or dropped).
    void first_page_done(const QString& label);
    /// Rows were replaced or appended.
    void rows_changed();
    /// The sort keys changed (before the folder is read again).
    void sort_changed();

private:
    void finish_initial_folder_load(FolderContentResult result, const QString& label);
    void finish_next_page(FolderContentResult result);
    void append(FolderContentResult& result);
    [[nodiscard]] bool alive() const;

    FolderContentModel& m_model;
    const IndexSource m_index;
    const std::shared_ptr<WorkerPool> m_pool;
    const Hooks m_hooks;
    const std::shared_ptr<ui::GuiRelay> m_relay;

    std::string m_current = kRootId;
    FolderSort m_folder_sort;
    FileSort m_file_sort;
    std::uint64_t m_generation = 0;
    QPointer<InitialFolderContentWorker> m_worker;
    std::optional<std::string> m_folder_cursor;
    std::optional<std::string> m_file_cursor;
    bool m_all_folders = false;
    bool m_all_files = false;
    bool m_loading_page = false;
    bool m_shown_once = false;
    int m_file_page_size = CHUNK_SIZE;
    std::set<std::string> m_shown_sets; // virtual message ids of the multi-part sets already shown
};

} // namespace qv::pages::file_manager
