#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QFrame>
#include <QString>
#include <QWidget>

#include "media/inspector/inspector_format.h"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

// The inspector's library sidebar with the catalogue filters, and the panels that describe the selected
// item, a series (its header and its state) and an episode. They show repository records and report every
// user action as a signal; the inspector tab fills them and reacts. Thread: the GUI thread (the pure
// functions: any).
namespace qv::pages::inspector {

using media::inspector::Record;
using media::inspector::Records;
class CroppedImageLabel;
class StatusBadge;

/// A key and its value as a panel's grid shows them.
using KeyValue = std::pair<QString, QString>;

// ---- pure rules

/// What of one library record a refill compares.
struct LibraryKey
{
    std::int64_t id = 0;
    std::string name;
    std::string type;
    std::int64_t item_count = 0;
    std::string root_path;
    bool operator==(const LibraryKey&) const = default;
};

[[nodiscard]] std::vector<LibraryKey> library_signature(const Records& libraries);
/// The name, four spaces and the item count with "." thousands separators.
[[nodiscard]] QString library_row_text(const Record& library);

/// The item panel's type text: "Serie TV", "Film", "Stagione", "Episodio", ...; "Media" when empty.
[[nodiscard]] QString detail_type_label(std::string_view type);
/// 100 less 18 for each of metadata, file, poster and backdrop that is missing.
[[nodiscard]] int health_percent(const Record& row);
[[nodiscard]] std::vector<KeyValue> detail_grid(const Record& row);
/// The shortest decimal form that reads back the same, with at least one decimal place; "-" for
/// nothing or 0.
[[nodiscard]] QString rating_text(const Record& value);
[[nodiscard]] QString hero_meta(const Record& series);
[[nodiscard]] std::vector<KeyValue> hero_facts(const Record& series);
[[nodiscard]] std::vector<KeyValue> summary_rows(const Record& summary);
/// "<series title> - S01E05".
[[nodiscard]] QString episode_subtitle(const Record& episode, const std::optional<Record>& series);
[[nodiscard]] QString episode_details(const Record& episode);

// ---- widgets

/// The libraries on the inspector's left with the filters of the catalogue grid below them. A refill that
/// changes nothing is skipped; every other refill ends with exactly one library_selected.
class SidebarLibraries final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SidebarLibraries)

public:
    explicit SidebarLibraries(QWidget* parent = nullptr);

    void set_libraries(const Records& libraries, std::optional<std::int64_t> current = std::nullopt);
    [[nodiscard]] std::optional<std::int64_t> selected_library_id() const;
    /// type_filter, metadata_filter, file_filter, missing_tmdb ("1" or empty), year_from, year_to: texts.
    [[nodiscard]] Record filters() const;
    void reset_filters();

    QListWidget* library_list() const { return m_list; }

    QComboBox* type_combo() const { return m_type; }

    QComboBox* metadata_combo() const { return m_metadata; }

    QComboBox* file_combo() const { return m_file; }

    QCheckBox* missing_tmdb_box() const { return m_missing_tmdb; }

    QLineEdit* year_from_edit() const { return m_year_from; }

    QLineEdit* year_to_edit() const { return m_year_to; }

    QPushButton* add_button() const { return m_add; }

    QPushButton* reset_button() const { return m_reset; }

Q_SIGNALS:
    void library_selected(qint64 id);
    void filters_changed();
    void add_requested();

private:
    QListWidget* m_list;
    QComboBox* m_type;
    QComboBox* m_metadata;
    QComboBox* m_file;
    QCheckBox* m_missing_tmdb;
    QLineEdit* m_year_from;
    QLineEdit* m_year_to;
    QPushButton* m_add;
    QPushButton* m_reset;
    std::vector<LibraryKey> m_signature;
    std::int64_t m_current_id = 0;
};

/// The selected item on the catalogue's right: poster, titles, badges, path, facts, health and actions.
class DetailInspector final : public QFrame
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DetailInspector)

public:
    explicit DetailInspector(QWidget* parent = nullptr);

    void set_row(const Record& row);

    [[nodiscard]] const Record& row() const { return m_row; }

    CroppedImageLabel* const poster;

    QLabel* title() const { return m_title; }

    QLabel* original_title() const { return m_original; }

    QLabel* path() const { return m_path; }

    QLabel* health() const { return m_health; }

    [[nodiscard]] std::vector<StatusBadge*> badges() const;
    /// The grid's rows as shown.
    [[nodiscard]] std::vector<KeyValue> grid_rows() const;

Q_SIGNALS:
    void open_detail_requested();
    void seasons_requested();
    void episodes_requested();
    void edit_requested();

private:
    Record m_row;
    QLabel* m_title;
    QLabel* m_original;
    QHBoxLayout* m_badges;
    QLabel* m_path;
    QGridLayout* m_grid;
    QLabel* m_health;
};

/// The dark band at the top of the series page.
class SeriesHero final : public QFrame
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SeriesHero)

public:
    explicit SeriesHero(QWidget* parent = nullptr);

    void set_series(const Record& series);

    CroppedImageLabel* const poster;
    QPushButton* const actions_btn;

    QLabel* title() const { return m_title; }

    QLabel* meta() const { return m_meta; }

    QLabel* overview() const { return m_overview; }

    /// The fact value labels in order: Fornitore, ID TMDB, Lingua originale, the two air dates, Stato.
    [[nodiscard]] const std::vector<QLabel*>& fact_values() const { return m_facts; }

private:
    QLabel* m_title;
    QLabel* m_meta;
    QLabel* m_overview;
    std::vector<QLabel*> m_facts;
};

/// The series page's right panel: its state line, its counts and its actions.
class SeriesStatusPanel final : public QFrame
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SeriesStatusPanel)

public:
    explicit SeriesStatusPanel(QWidget* parent = nullptr);

    void set_summary(const Record& summary);

    QLabel* state_line() const { return m_state; }

    [[nodiscard]] std::vector<KeyValue> grid_rows() const;

Q_SIGNALS:
    void edit_requested();
    void scan_requested();
    void poster_requested();

private:
    QLabel* m_state;
    QGridLayout* m_grid;
};

/// The episode on the season page's right: thumbnail, name, code and its details as text.
class EpisodeInspector final : public QFrame
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(EpisodeInspector)

public:
    explicit EpisodeInspector(QWidget* parent = nullptr);

    void set_episode(const Record& episode, const std::optional<Record>& series = std::nullopt);

    CroppedImageLabel* const thumb;

    QLabel* name() const { return m_name; }

    QLabel* subtitle() const { return m_subtitle; }

    QPlainTextEdit* details() const { return m_details; }

Q_SIGNALS:
    void open_requested();
    void edit_requested();
    void thumb_requested();

private:
    QLabel* m_name;
    QLabel* m_subtitle;
    QPlainTextEdit* m_details;
};

/// Destroys every widget and nested layout of the layout.
void clear_layout(QLayout* layout);

} // namespace qv::pages::inspector
