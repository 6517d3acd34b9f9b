#pragma once

#include <cstdint>
#include <vector>

#include <QDialog>
#include <QString>

#include <nlohmann/json.hpp>

#include "file_manager/integrity.h"

class QListWidget;

namespace qv::ui {
class Prompter;
} // namespace qv::ui

// The result of a multi-part integrity scan and the choice of what to repair: index-only copies of one
// message (ticked), damaged part sets (ticked when parts are missing) and orphan parts (never ticked).
// "Ripulisci selezionati" asks for confirmation and closes accepted; the page runs the repair.
// Thread: the GUI thread.
namespace qv::pages::file_manager {

/// "..." and the last 89 characters of a path longer than 92.
[[nodiscard]] QString shorten_integrity_path(const QString& path);

/// What the ticked rows ask for, each row id and pair once, in row order.
struct IntegritySelection
{
    std::vector<std::int64_t> rowids;
    std::vector<qv::storage::index::FilePair> pairs;
    nlohmann::ordered_json entries = nlohmann::ordered_json::array(); // the ticked rows' payloads
};

class MultipartIntegrityDialog final : public QDialog
{
    Q_OBJECT

public:
    /// The row's index into the payloads.
    static constexpr int kPayloadRole = Qt::UserRole + 1;

    MultipartIntegrityDialog(const qv::file_manager::IntegrityReport& report,
                             ui::Prompter& prompter,
                             QWidget* parent = nullptr);

    [[nodiscard]] IntegritySelection selection() const;
    void set_all_checked(bool checked);

    [[nodiscard]] QListWidget* list() const { return m_list; }

Q_SIGNALS:
    /// "Salva JSON": the page offers the scan report.
    void save_report_requested();

private:
    void clean_up_selected();

    ui::Prompter& m_prompter;
    QListWidget* m_list = nullptr;
    std::vector<nlohmann::ordered_json> m_payloads;
};

} // namespace qv::pages::file_manager
