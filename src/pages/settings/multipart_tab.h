#pragma once

#include <string>
#include <vector>

#include <QWidget>

#include "ui/worker_holder.h"

class QLineEdit;
class QTableWidget;

namespace qv::pages::settings {

class SettingsTab;

/// "Multipart": the user's own part-name suffixes besides the built-in ones. Rows are added and removed
/// in the table and stored only by "Salva Multipart", on a thread of its own. Thread: the GUI thread only.
class MultipartTab final : public QWidget
{
public:
    explicit MultipartTab(SettingsTab& page);

    /// The rows' texts top to bottom, trimmed, empty rows skipped.
    [[nodiscard]] std::vector<std::string> multipart_custom_suffixes_from_table() const;
    void refresh_multipart_suffixes_table();
    void add_multipart_suffix();
    void remove_multipart_suffix();
    void save_multipart_settings();

    [[nodiscard]] bool save_running() const { return m_save.running(); }

    QTableWidget* tbl_multipart_suffixes = nullptr;
    QLineEdit* edit_multipart_suffix = nullptr;

private:
    void append_row(const QString& suffix);

    SettingsTab& m_page;
    ui::WorkerHolder m_save;
};

} // namespace qv::pages::settings
