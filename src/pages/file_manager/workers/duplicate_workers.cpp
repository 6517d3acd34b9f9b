/*
 * Searches for duplicate files below a folder and moves chosen copies to the trash, each as its
 * own pool job. Both jobs work on copies of their inputs, post progress through the relay, time
 * themselves and return the finishing emission as their GUI step. Backend errors and exceptions
 * are written into the result, so the receiver learns of them through the same signal as a
 * success. The two workers do not call each other: the delete job knows only the entries it was
 * given.
 */
#include "pages/file_manager/workers/duplicate_workers.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>
#include <utility>

#include "base/logging.h"
#include "pages/file_manager/backend_adapter.h"
#include "pages/file_manager/status_texts.h"
#include "ui/gui_relay.h"

namespace qv::pages::file_manager {

namespace fm = qv::file_manager;

namespace {

// The steady clock does not jump when the system time is changed. The cast cuts off fractions, so
// 1.9 ms gives 1.
std::int64_t ms_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

} // namespace

DuplicateScanWorker::DuplicateScanWorker(IndexSource index,
                                         std::string folder_id,
                                         fm::Translations translations,
                                         std::shared_ptr<WorkerPool> pool,
                                         QObject* parent)
    : PoolWorker(std::move(pool), parent)
    , m_index(std::move(index))
    , m_folder(std::move(folder_id))
    , m_translations(std::move(translations))
{}

bool DuplicateScanWorker::start()
{
    return start_job([this, index = m_index, folder = m_folder, translations = m_translations, relay = relay()](
                         const std::atomic<bool>& stop) -> GuiStep {
        std::vector<fm::DuplicateEntry> entries;
        DuplicateScanMeta meta;
        // Moves `entries` and `meta` out of the job's locals, so it may be called only once per
        // run, as the last act, when both are complete.
        const auto deliver = [this, &entries, &meta]() -> GuiStep {
            return [this, entries = std::move(entries), meta = std::move(meta)] {
                Q_EMIT finished_result(entries, meta);
            };
        };
        // Covers a job interrupted before it began: no search is made, `backend` turns false and
        // `ms` stays 0. A stop noticed after the search leaves `backend` true instead.
        if (stop.load()) {
            meta.canceled = true;
            meta.backend = false;
            return deliver();
        }
        const auto start = std::chrono::steady_clock::now();
        relay->post([this] { Q_EMIT progress(-1, QStringLiteral("Analisi duplicati: preparazione…")); });
        try {
            const FileManagerBackendAdapter adapter(index);
            auto found = adapter.find_duplicates(folder);
            if (!found.ok()) {
                meta.backend = false;
                meta.error = found.error().message;
            } else if (stop.load()) {
                meta.canceled = true; // asked while the search ran: its answer is no longer wanted
            } else {
                entries = std::move(found).value();
                // Entries often share a folder, and the set makes each path be looked up once:
                // three entries in two folders cost two lookups.
                std::set<std::string> parents;
                for (const auto& entry : entries)
                    parents.insert(entry.parent_id);
                for (const auto& parent : parents) {
                    auto path = adapter.get_folder_navigation_path(parent, translations);
                    // An unreadable path is not a failure of the scan. The folder's id stands in
                    // for it, so each parent has an entry in the map.
                    meta.folder_paths[parent] = path.ok() ? *path : parent;
                }
                relay->post([this] { Q_EMIT progress(100, QStringLiteral("Analisi duplicati: completata.")); });
            }
        } catch (const std::exception& e) {
            // The throw may come from the path lookups, after the entries were filled in. They are
            // dropped so that a failed scan carries no list.
            entries.clear();
            meta.backend = false;
            meta.error = e.what();
        }
        meta.ms = ms_since(start);
        return deliver();
    });
}

DuplicateDeleteWorker::DuplicateDeleteWorker(IndexSource index,
                                             std::vector<DuplicateDeleteEntry> entries,
                                             std::shared_ptr<WorkerPool> pool,
                                             QObject* parent)
    : PoolWorker(std::move(pool), parent)
    , m_index(std::move(index))
    , m_entries(std::move(entries))
{}

bool DuplicateDeleteWorker::start()
{
    return start_job([this, index = m_index, entries = m_entries, relay = relay()](
                         const std::atomic<bool>&) -> GuiStep {
        const auto start = std::chrono::steady_clock::now();
        // Kept at 1 or more so that the progress range is never empty: with no entries the signals
        // say 0 of 1, then 1 of 1, while `selected_count` still says 0.
        const auto total = std::max<qint64>(1, static_cast<qint64>(entries.size()));
        relay->post([this, total] {
            Q_EMIT progress(0, total, QStringLiteral("Preparazione eliminazione duplicati..."));
        });
        DuplicateDeleteResult result;
        result.selected_count = static_cast<std::int64_t>(entries.size());
        try {
            std::vector<fm::FilePair> pairs;
            for (const auto& entry : entries)
                pairs.push_back(fm::FilePair{ChannelRef{entry.channel_id}, MessageRef{entry.message_id}});
            // All pairs go to the backend in one call. The count it returns can differ from
            // `selected_count`, since a multi-part set is moved whole.
            auto marked = fm::mark_files_deleted(index(), pairs);
            if (marked.ok()) {
                result.ok = true;
                result.deleted = *marked;
            } else {
                result.error = marked.error().message;
            }
        } catch (const std::exception& e) {
            result.error = e.what();
        }
        // `ok` starts false and is set only after the backend's success, so a returned error and
        // an exception both skip the completion message and end up in the log.
        if (result.ok)
            relay->post([this, total] {
                Q_EMIT progress(total, total, QStringLiteral("Eliminazione duplicati completata."));
            });
        else
            page_log()->error("Eliminazione duplicati fallita: {}", result.error);
        result.ms = ms_since(start);
        return [this, result = std::move(result)] { Q_EMIT finished_result(result); };
    });
}

} // namespace qv::pages::file_manager
