#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QDialog>
#include <QString>

#include "base/result.h"
#include "file_manager/send_collect.h"
#include "identities/channel_cache_db.h"
#include "pages/file_manager/dialogs/folder_pickers.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QTableWidget;

namespace qv::ui {
class Prompter;
} // namespace qv::ui

// The three dialogs of "Invia a canale / utente / gruppo": the channel, the File Manager folder the copies
// are registered under, and the review of every file's caption before anything is sent.
namespace qv::pages::file_manager {

/// "Invia a canale": one channel of the given list.
class SendToChannelSelectDialog final : public QDialog
{
    Q_OBJECT

public:
    SendToChannelSelectDialog(const std::vector<identities::ChannelEntry>& channels, QWidget* parent = nullptr);

    /// (title, channel id) of the current entry; none for an empty list.
    [[nodiscard]] std::optional<std::pair<QString, std::int64_t>> selected_channel() const;

    [[nodiscard]] QComboBox* channel_combo() const { return m_combo; }

private:
    QComboBox* m_combo = nullptr;
};

struct DestinationServices
{
    IndexPath index;
    /// The active child folder of that name below the parent, or a new one: its id. Reading thread.
    std::function<Result<std::string>(const std::string& name, const std::string& parent_id)> create_folder;
    ui::Prompter* prompter = nullptr; // none: Qt's own boxes
};

/// "Percorso File Manager": whether the copies are registered, and below which folder. Its lazy tree is
/// the folder pickers'; its own connection is gone once it closes.
class SendToChannelDestinationDialog final : public FolderTreeDialog
{
    Q_OBJECT

public:
    SendToChannelDestinationDialog(QWidget* parent, DestinationServices services, QString default_folder_id = {});

    /// None when the copies are not registered, else the chosen folder's path ("" for the root).
    [[nodiscard]] std::optional<std::string> selected_path() const { return m_result; }

    /// Selects a folder by id, loading and expanding its ancestors; the root when it is not active.
    void select_folder_by_id(const QString& folder_id);

    [[nodiscard]] QString selected_folder() const { return m_selected_id; }
    [[nodiscard]] QCheckBox* register_box() const { return m_register; }
    [[nodiscard]] QLabel* path_label() const { return m_path_label; }
    [[nodiscard]] QLineEdit* filter_field() const { return m_filter; }
    [[nodiscard]] QPushButton* create_button() const { return m_create; }

    void accept() override;
    void done(int result) override;

private:
    void load_root(std::function<void()> then);
    void filter_changed();
    void item_selected(QTreeWidgetItem* item);
    void walk_to(QTreeWidgetItem* parent, std::vector<qv::file_manager::TreeChild> chain, std::size_t at);
    void create_here();
    [[nodiscard]] std::optional<std::string> result_path() const;
    ui::Prompter& prompter() const;

    DestinationServices m_services;
    QCheckBox* m_register = nullptr;
    QLabel* m_path_label = nullptr;
    QLineEdit* m_filter = nullptr;
    QPushButton* m_create = nullptr;
    QString m_selected_id;
    QString m_display_path;
    QString m_path_of; // the folder m_display_path belongs to
    bool m_accept_pending = false;
    bool m_closed = false;
    std::optional<std::string> m_result = std::string();
};

/// "Rivedi caption": every file to send, its caption editable, and per file whether its copy carries the
/// Path line and the origin line (both off by default: a copy says neither where it was nor where it came
/// from unless the user asks).
class SendToChannelReviewDialog final : public QDialog
{
    Q_OBJECT

public:
    enum Column
    {
        kUse,
        kFile,
        kFolder,
        kPath,
        kOrigin,
        kCaption,
    };

    SendToChannelReviewDialog(std::vector<qv::file_manager::SendJob> items,
                              const QString& destination_label,
                              const std::optional<std::string>& register_base_path,
                              QWidget* parent = nullptr,
                              ui::Prompter* prompter = nullptr,
                              const std::vector<std::string>& uncollected = {});

    /// The ticked rows in row order, each with the caption its copy carries.
    [[nodiscard]] std::vector<qv::file_manager::SendJob> selected_jobs() const;

    [[nodiscard]] QTableWidget* table() const { return m_table; }
    [[nodiscard]] QPlainTextEdit* editor() const { return m_editor; }
    [[nodiscard]] QLabel* summary() const { return m_summary; }

    void accept() override;

private:
    void set_column(int column, bool checked);
    bool confirm_origin();
    void row_changed(int row);
    void caption_edited();
    [[nodiscard]] bool any_origin_ticked() const;
    ui::Prompter& prompter() const;

    std::vector<qv::file_manager::SendJob> m_items;
    std::vector<QString> m_captions;
    QTableWidget* m_table = nullptr;
    QPlainTextEdit* m_editor = nullptr;
    QLabel* m_summary = nullptr;
    ui::Prompter* m_prompter = nullptr;
    int m_row = -1;
    bool m_loading_editor = false;
    bool m_origin_confirmed = false;
};

/// The preview of a caption: its first line, cut to 117 characters and "..." past 120; "(vuota)" when empty.
[[nodiscard]] QString caption_preview(const QString& caption);

} // namespace qv::pages::file_manager
