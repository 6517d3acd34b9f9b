#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QDialog>
#include <QTextEdit>

#include "base/result.h"
#include "shell/notes/notes_store.h"

class QComboBox;
class QFontComboBox;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QTextCharFormat;
class QTimer;

namespace qv::ui {
class Prompter;
} // namespace qv::ui

namespace qv::shell::notes {

/// The notes editor: rich text whose paste keeps HTML from other programs, turns tab- or comma-separated
/// text into a table and embeds images inline as PNG. Thread: the GUI thread.
class RichNotesEditor final : public QTextEdit
{
    Q_OBJECT

public:
    using QTextEdit::QTextEdit;

    [[nodiscard]] bool canInsertFromMimeData(const QMimeData* source) const override;
    void insertFromMimeData(const QMimeData* source) override;
};

/// The user's notes: a searchable list, a title, a formatting toolbar, the editor and a preview. A note is
/// saved 900 ms after its last change, on switching notes, on a new note, by "Salva" and on closing.
/// Thread: the GUI thread; the file is read and written on the worker pool while the window waits.
class NotesDialog final : public QDialog
{
    Q_OBJECT

public:
    NotesDialog(QWidget* parent, ui::Prompter& prompter, NotesStore store = NotesStore());
    ~NotesDialog() override;

    [[nodiscard]] const std::vector<Note>& notes() const { return m_notes; }

    [[nodiscard]] const std::optional<std::string>& current_id() const { return m_current_id; }

    [[nodiscard]] RichNotesEditor* editor() const { return m_editor; }

    [[nodiscard]] QLineEdit* title_edit() const { return m_title; }

    [[nodiscard]] QListWidget* list() const { return m_list; }

    [[nodiscard]] QTimer* autosave_timer() const { return m_autosave; }

    void refresh_notes();
    void select_note(const std::string& id);
    void create_note();
    void save_current_note(bool refresh_list = false, bool silent = false);
    void delete_current_note();
    void show_preview();
    void paste_rich_clipboard();
    void toggle_bold();
    void toggle_italic();
    void toggle_underline();
    void toggle_strike();
    void insert_bullet_list();
    void insert_numbered_list();
    void insert_link();
    void pick_color();
    void insert_table();

    void done(int result) override;

private:
    void build_ui();
    QWidget* build_toolbar();
    void apply_style();
    void open_notes();
    void on_current_item_changed(QListWidgetItem* current, QListWidgetItem* previous);
    void load_note(const Note& note);
    void mark_changed();
    void merge_format(const QTextCharFormat& format);
    void set_alignment(Qt::Alignment alignment);
    [[nodiscard]] Note* find_note(const std::string& id);
    [[nodiscard]] QListWidgetItem* item_for(const std::string& id) const;
    [[nodiscard]] Result<void> write_notes();
    void fill_item(QListWidgetItem* item, const Note& note) const;

    /// Saves run on the pool one at a time, and one that outlived its wait never overwrites a later one.
    struct SaveOrder
    {
        std::mutex mutex;
        std::uint64_t issued = 0;  // GUI thread only
        std::uint64_t written = 0; // under mutex
    };

    ui::Prompter& m_prompter;
    const NotesStore m_store;
    std::shared_ptr<SaveOrder> m_save_order = std::make_shared<SaveOrder>();
    std::vector<Note> m_notes;
    std::optional<std::string> m_current_id;
    /// Set when the file could be neither read nor moved aside: no write may replace it.
    std::string m_write_blocked;
    bool m_loading = false;
    bool m_saving = false;
    bool m_refreshing_list = false;
    bool m_closing = false;
    QTimer* m_autosave = nullptr;
    QLineEdit* m_search = nullptr;
    QListWidget* m_list = nullptr;
    QLineEdit* m_title = nullptr;
    RichNotesEditor* m_editor = nullptr;
    QFontComboBox* m_font = nullptr;
    QComboBox* m_size = nullptr;
};

} // namespace qv::shell::notes
