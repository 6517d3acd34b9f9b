#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QHash>
#include <QImage>
#include <QPointer>
#include <QString>
#include <QThread>
#include <QVariantMap>
#include <QWidget>

#include "base/result.h"
#include "bot/admin/command_table_doc.h"
#include "pages/bot_users/markdown_editor.h"
#include "ui/worker_holder.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;
class QVBoxLayout;

namespace qv::ui {
class Prompter;
}

// The Bot page's "Comandi" section: the thirteen system commands, read-only, and the custom ones, edited in
// memory and saved into commands.json merged with what the bot or another window wrote meanwhile. The
// load, the registry read and the save run on the page's own threads. Thread: GUI.
namespace qv::pages::bot_users {

/// One bot of the bot registry as the target check boxes show it.
struct RegisteredBot
{
    std::string bot_key;
    std::string bot_type;
    std::string label;
    std::string username;
    std::string token_hint;
};

struct CommandsWidgetServices
{
    ui::Prompter* prompter = nullptr; // required
    /// Empty: the plug-in's commands.json.
    std::filesystem::path commands_path;
    /// The registry, synchronised first; blocking. Empty: no bot of its own.
    std::function<Result<std::vector<RegisteredBot>>()> registered_bots;
    /// Empty: the icon picker.
    IconPick pick_icon;
    /// Empty: the Markdown editor.
    std::function<std::optional<QString>(QWidget* parent, const QString& text)> edit_markdown;
    /// Copies a chosen file into the bot's media folder; blocking. Empty: copy_into_bot_media.
    std::function<Result<std::string>(const std::filesystem::path& source)> copy_media;
    /// Empty: the bot's own rule.
    bot::admin::MediaClassifier classify;
};

class CommandsWidget final : public QWidget
{
    Q_OBJECT

public:
    explicit CommandsWidget(CommandsWidgetServices services,
                            QWidget* parent = nullptr,
                            QVariantMap translations = {});
    ~CommandsWidget() override;

    /// True while nothing is read, copied or written.
    [[nodiscard]] bool idle() const;

    [[nodiscard]] const nlohmann::ordered_json& table() const { return m_table; }

    [[nodiscard]] const bot::admin::CommandTableDocument& document() const { return m_doc; }

    [[nodiscard]] QString status_text() const;
    [[nodiscard]] QString banner_text() const;

    void on_new();
    void on_remove();
    void on_edit_markdown();
    void on_choose_icon();
    void on_choose_media();
    void on_add_button();
    void on_remove_button();
    void on_save();
    void on_cell_double_clicked(int row, int column);

Q_SIGNALS:
    void loaded();
    /// A chosen file was copied in (or the copy failed) and the record updated.
    void media_copied(bool ok);
    void save_finished(bool written);
    /// Previews of files arrived.
    void previews_ready();

private:
    struct Look
    {
        bool exists = false;
        bool image = false;
        QImage picture; // scaled to 64 × 64 at most
    };

    void build();
    void start_load();
    void fill_list(int current);
    void rebuild_bot_boxes();
    void show_command(int row);
    void show_icon_preview(const nlohmann::ordered_json& record);
    void show_media_preview(const nlohmann::ordered_json& record);
    void refresh_entry(int row);
    void on_trigger_edited(const QString& text);
    void on_targets_changed();
    void on_cell_changed(int row, int column);
    void on_type_changed(int row, const QString& type);
    void set_argument_item(int row, const QString& text, const QString& type);
    void probe(const QStringList& texts);
    void copy_in(const QString& file, std::function<void(const std::string&)> apply);
    /// The media file dialog; nullopt when cancelled.
    std::optional<QString> ask_media_file();
    void update_enabled();
    [[nodiscard]] nlohmann::ordered_json* current();
    [[nodiscard]] bool locked(const nlohmann::ordered_json* record) const;
    [[nodiscard]] std::optional<QString> pick_icon();
    [[nodiscard]] std::optional<QString> edit_markdown(const QString& text);

    CommandsWidgetServices m_services;
    QVariantMap m_translations;
    std::filesystem::path m_path;
    bot::admin::CommandTableDocument m_doc;
    nlohmann::ordered_json m_table = nlohmann::ordered_json::array();
    std::vector<RegisteredBot> m_bots;
    QHash<QString, Look> m_looks; // media and icon texts -> what is on the disk
    bool m_loading = false;
    bool m_saving = false;
    int m_copying = 0;
    ui::WorkerHolder m_io;
    ui::WorkerHolder m_copy;

    QLabel* m_banner = nullptr;
    QLabel* m_status = nullptr;
    QListWidget* m_list = nullptr;
    QPushButton* m_new = nullptr;
    QPushButton* m_remove = nullptr;
    QLineEdit* m_trigger = nullptr;
    QPlainTextEdit* m_response = nullptr;
    QPushButton* m_edit_markdown = nullptr;
    QPushButton* m_choose_icon = nullptr;
    QLabel* m_icon_preview = nullptr;
    QPushButton* m_choose_media = nullptr;
    QLabel* m_media_preview = nullptr;
    QGroupBox* m_targets = nullptr;
    QVBoxLayout* m_targets_layout = nullptr;
    QCheckBox* m_all_bots = nullptr;
    QCheckBox* m_media_bots = nullptr;
    QCheckBox* m_library_bots = nullptr;
    std::vector<std::pair<std::string, QCheckBox*>> m_bot_boxes; // bot key -> its box, registry order
    QTableWidget* m_buttons = nullptr;
    class ButtonsDelegate* m_delegate = nullptr;
    QPushButton* m_add_button = nullptr;
    QPushButton* m_remove_button = nullptr;
    QPushButton* m_save = nullptr;
};

} // namespace qv::pages::bot_users
