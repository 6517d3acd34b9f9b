// The tab's identification and manual editing: "Associa" opens the guided TMDB identification, "Metadata"
// the manual editor; their reads and writes run on busy workers, the dialogs on the GUI thread.
#include <exception>
#include <stdexcept>

#include <QDialog>
#include <QPushButton>

#include "base/logging.h"
#include "media/inspector/inspector_repository.h"
#include "media/inspector/manual_edit.h"
#include "media/scrapers/tmdb_scraper.h"
#include "pages/inspector/dialogs/manual_identify_dialog.h"
#include "pages/inspector/dialogs/manual_metadata_dialog.h"
#include "pages/inspector/inspector_tab.h"
#include "pages/inspector/widgets/panels.h"
#include "storage/media/tasks.h"
#include "ui/page_hooks.h"
#include "ui/prompter.h"

namespace qv::pages::inspector {

namespace {

namespace mi = media::inspector;
using Record = mi::Record;
using nlohmann::json;

auto logger()
{
    return log::get("media_library_hierarchy_inspector");
}

// Reads a row's numeric id from "id", then "item_id", and gives 0 for none, which callers treat as
// nothing found. A missing key, a value of another type or a string that does not convert moves on
// to the next key: {"id": "n/a", "item_id": "42"} gives 42.
std::int64_t id_in(const Record& row)
{
    if (!row.is_object())
        return 0;
    for (const char* key : {"id", "item_id"}) {
        const auto found = row.find(key);
        if (found == row.end())
            continue;
        if (found->is_number_integer())
            return found->get<std::int64_t>();
        if (found->is_string()) {
            try {
                return std::stoll(found->get<std::string>());
            } catch (const std::exception&) {
            }
        }
    }
    return 0;
}

// Goes through JSON text because the rows and the dialogs use different JSON types; the result is
// an independent copy.
json plain(const Record& row)
{
    return json::parse(row.dump());
}

} // namespace

// Both dialogs opened here pass through this call, so a supplied runner replaces the nested event
// loop for each of them.
int MediaLibraryHierarchyInspectorTab::run_modal(QDialog& dialog)
{
    return m_services.run_dialog ? m_services.run_dialog(dialog) : dialog.exec();
}

void MediaLibraryHierarchyInspectorTab::identify_selected_tmdb()
{
    // A copy, so the row stays the same while the modal dialog runs its event loop.
    Record row = m_selected_row;
    // With nothing selected, the first catalogue row stands in; the message below appears only
    // when the catalogue is empty too or that row holds no data.
    if ((!row.is_object() || row.empty()) && !m_catalog_rows.empty())
        row = m_catalog_rows.front();
    if (!row.is_object() || row.empty()) {
        box(int(ui::BoxKind::information),
            QStringLiteral("TMDB"),
            QStringLiteral("Seleziona un elemento da associare."));
        return;
    }
    try {
        std::vector<json> queue;
        const auto filters = sidebar != nullptr ? sidebar->filters() : Record::object();
        // With the missing-TMDB filter on, all loaded catalogue rows are queued, not just the
        // selected one: 30 rows give a queue of 30, while the id passed to the dialog is still
        // that of the chosen row.
        if (filters.value("missing_tmdb", std::string()) == "1") {
            for (const auto& r : m_catalog_rows)
                queue.push_back(plain(r));
        } else {
            queue.push_back(plain(row));
        }
        IdentifyDialogServices services(m_repo->media());
        services.prompter = m_services.prompter;
        services.media_library = m_services.media_library;
        if (m_services.tmdb_endpoints)
            services.tmdb_endpoints = *m_services.tmdb_endpoints;
        services.cover_sync = m_services.cover_sync;
        // Allocated on the heap because it must outlive this function: it is hidden after the
        // modal run and deletes itself later.
        auto* dialog =
            new ManualIdentifyDialog(std::move(services), m_library_id, id_in(row), this, std::move(queue));
        run_modal(*dialog);
        dialog->hide();
        dialog->delete_when_idle(); // its background workers still report to it
    } catch (const std::exception& e) {
        logger()->error("Associazione TMDB fallita: {}", e.what());
        box(int(ui::BoxKind::warning),
            QStringLiteral("TMDB"),
            QStringLiteral("Impossibile aprire l'associazione TMDB:\n") + QString::fromUtf8(e.what()));
    }
    // Reached after a failure as well as after any dialog result, which is not looked at, so the
    // views are reloaded even when the user cancels.
    clear_catalog_views();
    refresh_current_view();
}

void MediaLibraryHierarchyInspectorTab::edit_selected_metadata()
{
    std::int64_t id = 0;
    // The first non-zero id wins, from the episode down to the season: no current episode, a
    // selected row with id 42 and a series with id 7 edit item 42.
    for (const Record* row : {&m_current_episode, &m_selected_row, &m_current_series, &m_current_season})
        if (id == 0)
            id = id_in(*row);
    if (id == 0) {
        box(int(ui::BoxKind::information),
            QStringLiteral("Metadata"),
            QStringLiteral("Seleziona un elemento da correggere."));
        return;
    }
    const auto media = m_repo->media();
    // The work runs off the GUI thread, so it captures the database handle and id by value and
    // touches no widget; its exceptions become the message given to the error handler.
    run_busy_task(
        QStringLiteral("Preparo modifica metadata..."),
        [media, id] {
            auto row = storage::media::media_item_row(media, id);
            if (!row.ok())
                throw std::runtime_error(row.error().message);
            // A successful read can still find no row, for example when the item was removed after
            // the list was loaded.
            if (!row->has_value())
                throw std::runtime_error("elemento " + std::to_string(id) + " non trovato");
            auto meta = mi::metadata_row_for_dialog(media, id);
            if (!meta.ok())
                throw std::runtime_error(meta.error().message);
            Record out = Record::object();
            out["row"] = Record::parse((**row).dump());
            // Missing metadata is not an error: it travels as a null record, which
            // open_metadata_editor turns into an empty optional.
            out["meta"] = meta->has_value() ? Record::parse((**meta).dump()) : Record();
            return out;
        },
        [this, id](const Record& loaded) { open_metadata_editor(id, loaded); },
        [this](const QString& message) {
            logger()->error("Modifica metadata fallita: {}", message.toStdString());
            box(int(ui::BoxKind::warning),
                QStringLiteral("Metadata"),
                QStringLiteral("Impossibile aprire la modifica metadata:\n") + message);
        },
        {catalog_edit_btn});
}

void MediaLibraryHierarchyInspectorTab::open_metadata_editor(std::int64_t item_id, const Record& loaded)
{
    const json row = json::parse(loaded.value("row", Record::object()).dump());
    const Record meta_value = loaded.value("meta", Record());
    const std::optional<json> meta =
        meta_value.is_object() ? std::optional<json>(json::parse(meta_value.dump())) : std::nullopt;
    ManualMetadataDialog dialog(row, meta, this, m_services.prompter);
    // Any result other than acceptance ends here, before anything is written.
    if (run_modal(dialog) != QDialog::Accepted)
        return;
    // Copied out while the dialog exists, since it is destroyed on return and the save runs later.
    const auto values = dialog.values();
    const auto media = m_repo->media();
    auto repo = m_repo;
    run_busy_task(
        QStringLiteral("Salvo metadata..."),
        [media, repo, item_id, row, values] {
            auto saved = mi::save_manual_values(media, item_id, row, values);
            if (!saved.ok())
                throw std::runtime_error(saved.error().message);
            // Cleared only after a successful save and before the success handler refreshes, which
            // could otherwise show cached data from before the edit.
            repo->clear_cache();
            Record out = Record::object();
            out["warnings"] = saved->warnings;
            return out;
        },
        [this](const Record& result) {
            QStringList warnings;
            for (const auto& warning : result.value("warnings", Record::array()))
                warnings << QString::fromStdString(warning.get<std::string>());
            // Warnings come with a save that succeeded, so they are shown in one box, one per
            // line, and the views are still refreshed.
            if (!warnings.isEmpty())
                box(int(ui::BoxKind::warning), QStringLiteral("Metadata"), warnings.join(QLatin1Char('\n')));
            clear_catalog_views();
            refresh_current_view();
        },
        [this](const QString& message) {
            logger()->error("Modifica metadata fallita: {}", message.toStdString());
            box(int(ui::BoxKind::warning),
                QStringLiteral("Metadata"),
                QStringLiteral("Impossibile aprire la modifica metadata:\n") + message);
        },
        {catalog_edit_btn});
}

} // namespace qv::pages::inspector
