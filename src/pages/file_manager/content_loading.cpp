#include "pages/file_manager/content_loading.h"

#include <exception>
#include <utility>

#include "base/logging.h"
#include "base/worker_pool.h"
#include "pages/file_manager/models/folder_content_model.h"
#include "pages/file_manager/status_texts.h"
#include "storage/formats/multipart_group.h"
#include "ui/gui_relay.h"

namespace qv::pages::file_manager {

namespace {

double ms_since(PerfClock::time_point start)
{
    return std::chrono::duration<double, std::milli>(PerfClock::now() - start).count();
}

std::string folder_or_root(const std::string& id)
{
    return id.empty() ? std::string(kRootId) : id;
}

SortOrder flipped(SortOrder order)
{
    return order == SortOrder::ascending ? SortOrder::descending : SortOrder::ascending;
}

} // namespace

ContentLoader::ContentLoader(FolderContentModel& model,
                             IndexSource index,
                             std::shared_ptr<WorkerPool> pool,
                             Hooks hooks,
                             QObject* parent)
    : QObject(parent)
    , m_model(model)
    , m_index(std::move(index))
    , m_pool(std::move(pool))
    , m_hooks(std::move(hooks))
    , m_relay(ui::GuiRelay::make(this))
{}

ContentLoader::~ContentLoader()
{
    m_relay->detach();
}

bool ContentLoader::alive() const
{
    return !m_hooks.alive || m_hooks.alive();
}

bool ContentLoader::has_running_work() const
{
    return m_loading_page || (m_worker && m_worker->is_running());
}

void ContentLoader::stop()
{
    if (m_worker)
        m_worker->request_interruption();
}

void ContentLoader::load_folder_content(const std::string& folder_id)
{
    if (!alive())
        return;
    m_current = folder_or_root(folder_id);
    ++m_generation; // a further page still being read belongs to the folder left
    m_loading_page = false;
    m_folder_cursor.reset();
    m_file_cursor.reset();
    m_all_folders = false;
    m_all_files = false;
    m_shown_sets.clear();
    m_model.clear();
    Q_EMIT rows_changed();
    Q_EMIT status_changed(QString::fromUtf8(kStatusReadingFolder));
    startup_log()->info("FileManager contenuto cartella: inizio folder={}", m_current);
    if (!start_folder_content_worker(m_current, PerfClock::now(), QStringLiteral("cartella")))
        Q_EMIT status_changed(QString::fromUtf8(kStatusContentError));
}

bool ContentLoader::start_folder_content_worker(const std::string& folder_id,
                                                PerfClock::time_point started,
                                                const QString& label)
{
    if (m_worker && m_worker->is_running())
        m_worker->request_interruption(); // not waited for: its result is dropped by generation
    FolderContentRequest request;
    request.folder_id = folder_or_root(folder_id);
    request.folder_sort = m_folder_sort;
    request.file_sort = m_file_sort;
    request.recursive_totals = !m_hooks.recursive_totals || m_hooks.recursive_totals();
    request.folder_limit = CHUNK_SIZE_FOLDERS;
    request.file_limit = INITIAL_LOAD;
    request.generation = ++m_generation;
    request.started = started;
    m_loading_page = false;
    auto* worker = new InitialFolderContentWorker(std::move(request), m_index, m_pool, this);
    worker->set_label(label.isEmpty() ? QStringLiteral("cartella") : label);
    connect(worker,
            &InitialFolderContentWorker::finished_result,
            this,
            [this, worker](const FolderContentResult&) {
                finish_initial_folder_load(worker->take_result(), worker->label());
            });
    connect(worker, &PoolWorker::finished, worker, &QObject::deleteLater);
    m_worker = worker;
    if (!worker->start()) {
        worker->deleteLater();
        return false;
    }
    return true;
}

void ContentLoader::finish_initial_folder_load(FolderContentResult result, const QString& label_text)
{
    if (!alive())
        return;
    const std::string label = label_text.toStdString();
    const double elapsed = ms_since(result.started);
    if (result.generation != m_generation) {
        startup_log()->info(
            "FileManager contenuto {} ignorato: risultato obsoleto in {:.1f} ms", label, elapsed);
    } else if (!result.ok) {
        startup_log()->warn("FileManager contenuto {} worker fallito: {}",
                            label,
                            result.error.empty() ? std::string("errore lettura contenuto") : result.error);
        Q_EMIT status_changed(QString::fromUtf8(kStatusContentError));
    } else if (folder_or_root(result.folder_id) != m_current) {
        startup_log()->info("FileManager contenuto {} ignorato: cartella cambiata {} -> {}",
                            label,
                            result.folder_id,
                            m_current);
    } else {
        try {
            m_model.clear();
            m_shown_sets.clear();
            m_all_folders = false;
            m_all_files = false;
            append(result);
            m_shown_once = true;
            Q_EMIT status_changed(QString());
            Q_EMIT rows_changed();
        } catch (const std::exception& e) {
            page_log()->error("FileManager contenuto {} applicazione risultati fallita: {}", label, e.what());
            Q_EMIT status_changed(QString::fromUtf8(kStatusContentError));
        }
    }
    startup_log()->info("FileManager contenuto {} in {:.1f} ms (worker_db={} ms)",
                        label,
                        ms_since(result.started),
                        result.elapsed_ms);
    Q_EMIT first_page_done(label_text);
}

void ContentLoader::append(FolderContentResult& result)
{
    if (result.read_folders) {
        m_folder_cursor = result.folder_cursor;
        m_all_folders = !m_folder_cursor;
        m_model.append_folders(std::move(result.folders));
    }
    if (result.read_files) {
        m_file_cursor = result.file_cursor;
        m_all_files = !m_file_cursor;
        std::vector<FileRow> fresh;
        fresh.reserve(result.files.size());
        for (auto& row : result.files) {
            if (row.channel_id == storage::VIRTUAL_CHANNEL_ID && !m_shown_sets.insert(row.message_id).second)
                continue; // a set straddling pages: the page before listed it already
            fresh.push_back(std::move(row));
        }
        m_model.append_files(std::move(fresh));
    }
}

void ContentLoader::load_more()
{
    if (!alive() || m_loading_page || (m_worker && m_worker->is_running()))
        return;
    FolderContentRequest request;
    request.folder_id = m_current;
    request.folder_sort = m_folder_sort;
    request.file_sort = m_file_sort;
    request.recursive_totals = !m_hooks.recursive_totals || m_hooks.recursive_totals();
    request.folder_limit = CHUNK_SIZE_FOLDERS;
    request.file_limit = m_file_page_size;
    request.generation = m_generation;
    request.started = PerfClock::now();
    if (!m_all_folders && m_folder_cursor) {
        request.read_files = false;
        request.folder_cursor = m_folder_cursor;
    } else if (!m_all_files && m_file_cursor) {
        request.read_folders = false;
        request.file_cursor = m_file_cursor;
    } else {
        return;
    }
    m_loading_page = true;
    const bool queued =
        m_pool->post([relay = m_relay, index = m_index, request = std::move(request), self = this] {
            FolderContentResult result;
            try {
                result =
                    read_folder_content(FileManagerBackendAdapter(index), request, std::atomic<bool>(false));
            } catch (const std::exception& e) {
                result.generation = request.generation;
                result.error = e.what();
            }
            relay->post(
                [self, result = std::move(result)]() mutable { self->finish_next_page(std::move(result)); });
        });
    if (!queued)
        m_loading_page = false;
}

void ContentLoader::finish_next_page(FolderContentResult result)
{
    if (result.generation != m_generation)
        return; // the folder was left or read again meanwhile; m_loading_page belongs to the newer load
    m_loading_page = false;
    if (!alive())
        return;
    if (!result.ok) {
        page_log()->warn("FileManager pagina successiva non letta: {}", result.error);
        Q_EMIT status_changed(QString::fromUtf8(kStatusNextPageError));
        return;
    }
    append(result);
    Q_EMIT rows_changed();
}

void ContentLoader::on_header_clicked(int column)
{
    if (!alive())
        return;
    const auto folder_key = [column]() -> std::optional<FolderSortKey> {
        switch (column) {
        case 1:
            return FolderSortKey::name;
        case 2:
            return FolderSortKey::count;
        case 3:
            return FolderSortKey::peso;
        default:
            return std::nullopt;
        }
    }();
    const auto file_key = [column]() -> std::optional<FileSortKey> {
        switch (column) {
        case 1:
            return FileSortKey::file_name;
        case 3:
            return FileSortKey::peso;
        case 4:
            return FileSortKey::ext;
        case 6:
            return FileSortKey::date;
        default:
            return std::nullopt;
        }
    }();
    if (folder_key) {
        if (m_folder_sort.key == *folder_key)
            m_folder_sort.order = flipped(m_folder_sort.order);
        else
            m_folder_sort = {*folder_key,
                             *folder_key == FolderSortKey::name ? SortOrder::ascending
                                                                : SortOrder::descending};
    }
    if (file_key) {
        if (m_file_sort.key == *file_key)
            m_file_sort.order = flipped(m_file_sort.order);
        else
            m_file_sort = {*file_key,
                           *file_key == FileSortKey::file_name || *file_key == FileSortKey::ext
                               ? SortOrder::ascending
                               : SortOrder::descending};
    }
    Q_EMIT sort_changed();
    load_folder_content(m_current);
}

std::pair<int, SortOrder> ContentLoader::sort_indicator(bool files_shown) const
{
    // One indicator for two lists: it names the order of the files when there are any, else the folders'.
    if (files_shown) {
        switch (m_file_sort.key) {
        case FileSortKey::file_name:
            return {1, m_file_sort.order};
        case FileSortKey::peso:
            return {3, m_file_sort.order};
        case FileSortKey::ext:
            return {4, m_file_sort.order};
        case FileSortKey::date:
            return {6, m_file_sort.order};
        }
    }
    switch (m_folder_sort.key) {
    case FolderSortKey::count:
        return {2, m_folder_sort.order};
    case FolderSortKey::peso:
        return {3, m_folder_sort.order};
    case FolderSortKey::name:
        break;
    }
    return {1, m_folder_sort.order};
}

} // namespace qv::pages::file_manager
