#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDialog>
#include <QLabel>
#include <QString>

class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QTabWidget;

namespace qv::ui {
class Prompter;
}

// The icon picker: an emoji from the catalogue (emoji.json, category tabs filled on first show, a search
// by name) or an image file. Thread: GUI.
namespace qv::pages::bot_users {

struct EmojiItem
{
    QString emoji;
    QString name;
};

struct EmojiGroup
{
    QString name;
    std::vector<EmojiItem> items;
};

struct EmojiCategory
{
    QString name;
    std::vector<EmojiGroup> groups; // file order
};

struct EmojiCatalogue
{
    std::vector<EmojiCategory> categories; // file order
    bool fallback = false;                 // the file was missing or malformed: the built-in one
};

/// The plug-in's emoji.json beside its languages.json.
[[nodiscard]] std::filesystem::path default_emoji_json_path();

/// The catalogue of `path` (empty: the default), read once per path and kept: items without a text emoji
/// or name are skipped. Blocking the first time (a file): pages warm it on their own threads.
[[nodiscard]] std::shared_ptr<const EmojiCatalogue> emoji_catalogue(const std::filesystem::path& path = {});

/// One emoji tile; `clicked` on a left-button release.
class ClickableLabel final : public QLabel
{
    Q_OBJECT

public:
    explicit ClickableLabel(const QString& emoji, QWidget* parent = nullptr);

    [[nodiscard]] const QString& emoji() const { return m_emoji; }

Q_SIGNALS:
    void clicked(const QString& emoji);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QString m_emoji;
};

class IconPickerDialog final : public QDialog
{
    Q_OBJECT

public:
    /// `prompter` null: the Qt one.
    explicit IconPickerDialog(QWidget* parent = nullptr,
                              const std::filesystem::path& emoji_json_path = {},
                              ui::Prompter* prompter = nullptr);

    /// Runs the dialog; the chosen emoji or image path when accepted.
    [[nodiscard]] static std::optional<QString> pick(QWidget* parent = nullptr,
                                                     const std::filesystem::path& path = {});

    [[nodiscard]] std::optional<QString> selected() const { return m_selected; }

    [[nodiscard]] QTabWidget* tabs() const { return m_tabs; }

    [[nodiscard]] QLineEdit* search() const { return m_search; }

    [[nodiscard]] QListWidget* results() const { return m_results; }

    [[nodiscard]] QPushButton* ok_button() const { return m_ok; }

    [[nodiscard]] QPushButton* cancel_button() const { return m_cancel; }

    [[nodiscard]] QLabel* file_preview() const { return m_preview; }

    [[nodiscard]] QLabel* file_label() const { return m_file_label; }

    /// Whether the tab at `index` has its tiles.
    [[nodiscard]] bool filled(int index) const;

    /// "Scegli immagine…": the file dialog, then the preview read off the GUI thread.
    void choose_image();

Q_SIGNALS:
    /// The chosen image's preview is shown.
    void preview_shown();

private:
    void fill_tab(int index);
    void on_search(const QString& text);
    void choose(const QString& icon);

    std::shared_ptr<const EmojiCatalogue> m_catalogue;
    ui::Prompter* m_prompter;
    std::vector<int> m_tab_category; // tab index -> category index (-1: the File tab)
    std::vector<bool> m_filled;
    std::optional<QString> m_selected;
    QLineEdit* m_search = nullptr;
    QListWidget* m_results = nullptr;
    QTabWidget* m_tabs = nullptr;
    QPushButton* m_ok = nullptr;
    QPushButton* m_cancel = nullptr;
    QLabel* m_file_label = nullptr;
    QLabel* m_preview = nullptr;
};

} // namespace qv::pages::bot_users
