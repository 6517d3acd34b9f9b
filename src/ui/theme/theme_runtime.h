#pragma once

#include <optional>

#include <QFont>
#include <QObject>
#include <QString>

class QApplication;
class QEvent;
class QWidget;

/// Keeps every widget in line with the active theme without rewriting the pages: page style sheets are
/// adapted as they are set (the application-wide reaction to style changes), widgets shown or polished later
/// are adapted once, and the refresh operations re-apply font, tables, item colours, sheets and button
/// widths when the theme changes. Thread: the GUI thread only; every operation swallows its failures per
/// widget.
namespace qv::ui {

/// A widget that builds its look from the theme tokens. The kit calls apply_modern_style() when the theme
/// is applied or refreshed and when the widget is shown or polished, so a mode change reaches it.
class ThemeAware
{
public:
    virtual ~ThemeAware() = default;
    virtual void apply_modern_style() = 0;
};

/// Widget properties the runtime keeps (internal to the kit).
inline constexpr char kOriginalSheetProperty[] = "_quiverly_original_stylesheet";
inline constexpr char kGeneratedSheetProperty[] = "_quiverly_generated_stylesheet";
inline constexpr char kSettingSheetProperty[] = "_quiverly_setting_stylesheet";
inline constexpr char kAdaptPendingProperty[] = "_quiverly_adapt_pending";
inline constexpr char kFullButtonTextProperty[] = "_quiverly_full_button_text";

/// The event filter on the application: Show and Polish queue one adaptation per widget and turn of the
/// event loop (a combo's popup is restyled then too, so it measures the padding the combo shows); a
/// style change whose text differs from the one the kit gave is new page text and is adapted at once
/// (once the hook is installed). Never consumes an event.
class ThemeRuntimeBridge final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ThemeRuntimeBridge)

public:
    explicit ThemeRuntimeBridge(QObject* parent = nullptr);
    bool eventFilter(QObject* object, QEvent* event) override;
};

/// Creates and installs the bridge once per application object.
void ensure_theme_bridge(QApplication* app);

/// Turns on, for the rest of the process, the adaptation of every style sheet code sets on a widget.
void install_stylesheet_hook();
[[nodiscard]] bool stylesheet_hook_installed();

/// The way for a widget's own code to set its sheet: adapted for the mode before Qt restyles the widget
/// (through setStyleSheet Qt restyles it for the text as given, then the hook restyles it again), and
/// nothing is done when the widget shows that text's adaptation already. A blank text is set as given.
void set_page_stylesheet(QWidget* widget, const QString& css);

/// Sets a widget's sheet past the hook.
void set_stylesheet_raw(QWidget* widget, const QString& css);

/// Re-adapts the widget's sheet for the mode, always from the page's own text; true when it set a new text
/// (Qt has then polished the widget and its descendants again).
bool adapt_widget_local_stylesheet(QWidget* widget, bool dark);

/// The queued adaptation of one widget: its own style, its sheet, its button width.
void safe_adapt_widget(QWidget* widget);

/// Re-applies the theme to one page and its descendants only. `font` absent: the application font;
/// `dark` absent: is_dark_mode(). A widget is polished again only when its look rests on state Qt does
/// not follow by itself (ThemeAware widgets, the layer's dynamic properties); Qt restyles the others when
/// a sheet or the palette changes.
void refresh_widget_tree(QWidget* widget,
                         std::optional<QFont> font = std::nullopt,
                         std::optional<bool> dark = std::nullopt);

/// The same for every widget of the application that would be visible if its window were shown.
void refresh_existing_widgets(QApplication* app, const QFont& font);

/// The refresh of refresh_widget_tree for the widget and those of its descendants that would not be
/// visible if their window were shown (hidden pages and tabs): after apply_quiverly_theme, which refreshed
/// every other widget, that is what a loaded page still needs.
void refresh_hidden_widgets(QWidget* widget,
                            std::optional<QFont> font = std::nullopt,
                            std::optional<bool> dark = std::nullopt);

/// Gives the root of every window the mode the dark rules of the application sheet test (see
/// quiverly_theme_sheet) and takes it from any other widget that still carries it (a former root).
void mark_window_roots(bool dark);

/// A mode switch under an application sheet that holds both modes, which stays: the roots take the mode,
/// the widgets whose look is built from the theme rebuild it (ThemeAware widgets, item colours, page
/// sheets), and every polished widget that Qt did not restyle for a new page sheet is polished once, so Qt
/// resolves its rules against the new mode. Fonts, tables and button widths do not depend on the mode and
/// are left alone. Covers hidden widgets too.
void switch_existing_widgets(bool dark);

/// Sets a dynamic property only when its value differs; true when it changed.
bool set_dynamic_property(QWidget* widget, const char* name, const QVariant& value);

/// Keeps a push or tool button's full label and gives it the minimum width it needs.
void fit_button_text(QWidget* widget);

} // namespace qv::ui
