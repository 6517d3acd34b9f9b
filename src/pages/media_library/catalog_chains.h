#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <QDialog>
#include <QString>
#include <QVariantMap>

#include "storage/media/libraries.h"

class QTableWidget;

namespace qv::ui {
class Prompter;
} // namespace qv::ui

// The two one-click chains of the library page ("Allinea e pubblica DB", "Aggiorna e rigenera database"):
// their phased progress bar and their tests on an alignment's statistics as pure rules, and the choice of
// the libraries of one catalogue sync. Thread: the GUI thread.
namespace qv::pages::media_library {

/// The bar of "Allinea e pubblica DB": `align` 0-35, `scan` step `index` of `count` 35-85, `backup` 85-100;
/// the percent clamped to 0..100 first, every division rounded down.
[[nodiscard]] int catalog_sync_progress(std::string_view phase, int percent, int index = 0, int count = 0);
/// The bar of "Aggiorna e rigenera database": `metadata` of library `index` of `count` 0-85, `backup` 85-100.
[[nodiscard]] int refresh_all_progress(std::string_view phase, int percent, int index = 0, int count = 0);

/// Whether the library needs incremental scraping after its alignment (new, renamed or unidentified items).
[[nodiscard]] bool catalog_sync_needs_scan(const QVariantMap& stats);
/// Whether the alignment changed the library's catalogue at all.
[[nodiscard]] bool catalog_sync_db_changed(const QVariantMap& stats);

/// The confirmation of "Aggiorna e rigenera database": the first 10 names, then "• ... altre <rest>".
[[nodiscard]] QString refresh_all_question(const std::vector<QString>& names);

/// "Allinea e pubblica DB": the enabled libraries, each ticked; OK needs one.
class CatalogSyncLibrariesDialog final : public QDialog
{
    Q_OBJECT

public:
    CatalogSyncLibrariesDialog(const std::vector<storage::media::MediaLibrary>& libraries,
                               QWidget* parent = nullptr,
                               ui::Prompter* prompter = nullptr);

    /// The ticked rows' ids, top to bottom.
    [[nodiscard]] std::vector<std::int64_t> selected_library_ids() const;

    [[nodiscard]] QTableWidget* table() const { return m_table; }

    void set_all(bool checked);

private:
    void try_accept();

    QTableWidget* m_table = nullptr;
    ui::Prompter* m_prompter = nullptr;
};

} // namespace qv::pages::media_library
