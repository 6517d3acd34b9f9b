#pragma once

#include <optional>
#include <vector>

#include <QDialog>

#include "identities/channel_cache_db.h"
#include "storage/index/upload_schema.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QSpinBox;

namespace qv::ui {
class Prompter;
}

namespace qv::pages::uploads {

/// Adds or edits one watched folder: every option of its upload_path row. The channel is one of the
/// account's admin channels or a typed id. Thread: the GUI thread.
class UploadFolderDialog final : public QDialog
{
    Q_OBJECT

public:
    UploadFolderDialog(const storage::index::UploadPathRecord& initial,
                       std::vector<identities::ChannelEntry> channels,
                       ui::Prompter& prompter,
                       QWidget* parent = nullptr);

    /// The row as filled in; none when the folder is empty or the channel is not an id.
    [[nodiscard]] std::optional<storage::index::UploadPathRecord> record() const;

private:
    void browse();
    void try_accept();

    storage::index::UploadPathRecord m_initial;
    std::vector<identities::ChannelEntry> m_channels;
    ui::Prompter& m_prompter;
    QLineEdit* m_folder = nullptr;
    QComboBox* m_channel = nullptr;
    QCheckBox* m_streamable = nullptr;
    QCheckBox* m_insert_path = nullptr;
    QCheckBox* m_exclude_mode = nullptr;
    QLineEdit* m_skip = nullptr;
    QLineEdit* m_include = nullptr;
    QLineEdit* m_forward = nullptr;
    QCheckBox* m_tmdb_radar = nullptr;
    QCheckBox* m_delete_after = nullptr;
    QCheckBox* m_tmdb_sanitize = nullptr;
    QCheckBox* m_fast_scan = nullptr;
    QCheckBox* m_bot_multi = nullptr;
    QSpinBox* m_bot_parallel = nullptr;
    QCheckBox* m_save_on_db = nullptr;
    QLineEdit* m_save_on_db_ext = nullptr;
};

} // namespace qv::pages::uploads
