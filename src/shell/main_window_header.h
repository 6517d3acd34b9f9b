#pragma once

#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <QFrame>
#include <QIcon>
#include <QPixmap>
#include <QPushButton>

class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QProgressBar;

/// The main window's header: logo, title, the light/dark switch and the project links on the left; on
/// the right the channel controls (one row, or rows of up to four by the width) above the primary
/// navigation; in a window too narrow for that, the controls and the navigation go below the logo.
/// Thread: the GUI thread only.
namespace qv::shell {

class PrimaryNav;

/// The addresses of the header's "Canale" and "Wiki" links (settings HEADER_CHANNEL_URL, HEADER_WIKI_URL):
/// empty unless set to an http or https address; a link with an empty address is hidden.
struct HeaderLinks
{
    QString channel;
    QString wiki;
};

[[nodiscard]] HeaderLinks header_links(const nlohmann::json& config);

/// True when the controls go in one row: the available width holds them at their preferred widths.
[[nodiscard]] bool channel_controls_fit_one_row(int required_width, int available_width);

/// How many controls go in each row when one row does not hold them: up to four, fewer when the grid's
/// aligned columns (each as wide as the largest of its `widths`: the controls' smallest widths, 0 for a
/// hidden one) would not fit `available` with `spacing`.
[[nodiscard]] int channel_controls_per_row(const std::vector<int>& widths, int available, int spacing);

/// A header button that asks the layout for the room of its whole text and, given less, shows it elided
/// with the whole text (and its own tooltip) in the tooltip.
class FitTextButton final : public QPushButton
{
    Q_OBJECT

public:
    explicit FitTextButton(const QString& text, QWidget* parent = nullptr);

    void set_full_text(const QString& text);
    void set_own_tooltip(const QString& tooltip);

    [[nodiscard]] const QString& full_text() const { return m_full_text; }

    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;

private:
    void fit_text();

    QString m_full_text;
    QString m_own_tooltip;
};

/// A square picture of `size` with `source` scaled to cover it and cropped to a circle.
[[nodiscard]] QPixmap circular_pixmap(const QPixmap& source, int size);

/// The switch's drawn 24 × 24 icon: a crescent (dark) or a bulb (light).
[[nodiscard]] QIcon theme_mode_icon(bool dark);

class MainWindowHeader final : public QFrame
{
    Q_OBJECT

public:
    MainWindowHeader(const nlohmann::json& translations, QWidget* window);
    ~MainWindowHeader() override;

    [[nodiscard]] PrimaryNav* primary_nav() const { return m_nav; }

    [[nodiscard]] QFrame* channel_controls() const { return m_channel_controls; }

    [[nodiscard]] QGridLayout* channel_controls_layout() const { return m_channel_grid; }

    [[nodiscard]] QComboBox* combo_channels() const { return m_combo; }

    [[nodiscard]] QLineEdit* edit_channel() const { return m_edit_channel; }

    [[nodiscard]] QPushButton* dark_mode_button() const { return m_dark_button; }

    [[nodiscard]] FitTextButton* scan_pause_button() const { return m_scan_pause; }

    [[nodiscard]] FitTextButton* scan_stop_button() const { return m_scan_stop; }

    [[nodiscard]] QProgressBar* scan_progress_bar() const { return m_scan_progress; }

    [[nodiscard]] QProgressBar* finalize_progress_bar() const { return m_finalize_progress; }

    [[nodiscard]] FitTextButton* scan_button() const { return m_scan; }

    [[nodiscard]] FitTextButton* smartphone_button() const { return m_smartphone; }

    [[nodiscard]] FitTextButton* admin_button() const { return m_admin; }

    [[nodiscard]] FitTextButton* address_book_button() const { return m_address_book; }

    [[nodiscard]] FitTextButton* notes_button() const { return m_notes; }

    /// The controls in relayout order: combo, address book, admin, notes, smartphone import, scan, pause,
    /// stop.
    [[nodiscard]] std::vector<QWidget*> channel_control_widgets() const;

    /// The controls the page-loading overlay disables: navigation, combo, admin, scan, smartphone import,
    /// channel field, light/dark switch.
    [[nodiscard]] std::vector<QWidget*> interactive_loading_controls() const;

    /// Scan, smartphone import, admin and address book buttons and the combo (disabled until login).
    void set_authenticated_controls_enabled(bool enabled);

    void queue_channel_controls_relayout();
    void relayout_channel_controls();
    void refresh_header_geometry();
    /// Shows or hides the channel field, a small window of its own.
    void toggle_channel_form();

    /// Re-applies sizes and sheets; the light/dark button follows the mode in force.
    void apply_modern_style();
    void sync_dark_mode_button();

    [[nodiscard]] bool two_rows() const { return m_signature && !m_signature->one_row; }

    /// The controls and the navigation sit below the logo block (a window too narrow for them beside it).
    [[nodiscard]] bool stacked() const { return m_stacked; }

Q_SIGNALS:
    /// The user clicked the light/dark switch.
    void dark_mode_toggled(bool dark);

private:
    struct Signature
    {
        bool one_row = true;
        bool stacked = false;
        int per_row = 0;
        std::vector<std::pair<QWidget*, bool>> controls;
        bool scan_visible = false;
        bool finalize_visible = false;
        bool operator==(const Signature&) const = default;
    };

    [[nodiscard]] int control_height() const;
    void set_stacked(bool stacked);
    [[nodiscard]] QString common_button_rule() const;
    [[nodiscard]] QString combo_rule() const;
    void apply_control_sizes();

    QWidget* m_window;
    QGridLayout* m_layout = nullptr;
    QWidget* m_logo_block = nullptr;
    bool m_stacked = false;
    PrimaryNav* m_nav = nullptr;
    QFrame* m_channel_controls = nullptr;
    QGridLayout* m_channel_grid = nullptr;
    QWidget* m_controls_block = nullptr;
    QLabel* m_label_channel = nullptr;
    QLineEdit* m_edit_channel = nullptr;
    QComboBox* m_combo = nullptr;
    FitTextButton* m_address_book = nullptr;
    FitTextButton* m_admin = nullptr;
    FitTextButton* m_scan = nullptr;
    FitTextButton* m_smartphone = nullptr;
    FitTextButton* m_notes = nullptr;
    FitTextButton* m_scan_pause = nullptr;
    FitTextButton* m_scan_stop = nullptr;
    QProgressBar* m_scan_progress = nullptr;
    QProgressBar* m_finalize_progress = nullptr;
    QPushButton* m_dark_button = nullptr;
    bool m_relayout_pending = false;
    std::optional<Signature> m_signature;
};

} // namespace qv::shell
