#pragma once

#include <optional>
#include <string_view>

#include <QColor>
#include <QPalette>
#include <QVariant>

class QAbstractItemView;
class QApplication;
class QCoreApplication;
class QGuiApplication;
class QListWidgetItem;
class QStandardItem;
class QTableWidgetItem;
class QTreeWidgetItem;

/// The theme's core: the interface scale, the light and dark token sets, the palette built from them and
/// the one call that applies a scale and a mode to the whole application.
/// Thread: the GUI thread only (it reads and writes properties of the application and its widgets).
namespace qv::ui {

inline constexpr double UI_SCALE_MIN = 0.85;
inline constexpr double UI_SCALE_MAX = 2.0;

/// Application properties: the single source of truth once the theme has been applied.
inline constexpr char kScaleProperty[] = "quiverly_ui_scale";
inline constexpr char kDarkModeProperty[] = "quiverly_dark_mode";

/// Item roles that keep the token names of an item's colours, so a mode change can recolour it.
inline constexpr int THEME_FOREGROUND_ROLE = Qt::UserRole + 781; // 1037
inline constexpr int THEME_BACKGROUND_ROLE = Qt::UserRole + 782; // 1038

/// x to the nearest integer, a tie going to the even one (12.5 gives 12, 19.5 gives 20).
[[nodiscard]] int near(double x);

/// `value` as a real (a number or numeric text), else `fallback`; clamped to UI_SCALE_MIN..UI_SCALE_MAX.
[[nodiscard]] double normalize_ui_scale(const QVariant& value, double fallback = 1.0);

/// The default scale for an available screen width: 1.15 from 3600 px, 1.08 from 2500 px, else 1.0.
[[nodiscard]] double recommended_scale_for_width(int available_width);

/// The default scale for the primary screen of `app` (nullptr: the running application); 1.0 without one.
[[nodiscard]] double recommended_scale_for_screen(const QGuiApplication* app = nullptr);

[[nodiscard]] int text_px(double scale);
[[nodiscard]] int small_text_px(double scale);

/// The application property `quiverly_ui_scale` as a real clamped to the scale range; unset, empty, zero,
/// unreadable or without an application: 1.0.
[[nodiscard]] double ui_scale();

/// max(minimum, near(value × ui_scale())).
[[nodiscard]] int px(double value, int minimum = 1);

/// A switch property that pages set on widgets: a true boolean, or switch text such as "true".
[[nodiscard]] bool property_is_true(const QObject* object, const char* name);

/// The token map of one mode and scale: metrics as numbers, colours as #rrggbb texts.
struct ThemeTokens
{
    bool dark = false;
    double scale = 1.0;
    int radius = 8;
    int radius_lg = 10;
    int control_h = 32;
    int compact_h = 24;
    int pad_y = 5;
    int pad_x = 10;
    int text_px = 13;
    int small_px = 12;

    /// The colour token's text; an unknown name gives the `text` colour.
    [[nodiscard]] std::string_view color(std::string_view token) const;
    [[nodiscard]] static bool is_color_token(std::string_view token);
};

/// `dark` absent: is_dark_mode(). `scale` absent: the application property, else 1.0. Built on each call.
[[nodiscard]] ThemeTokens theme_tokens(std::optional<bool> dark = std::nullopt,
                                       std::optional<double> scale = std::nullopt);

[[nodiscard]] QPalette quiverly_palette(std::optional<bool> dark = std::nullopt,
                                        std::optional<double> scale = std::nullopt);

/// The mode the theme last applied (apply_quiverly_theme), or was told before it was applied; false
/// before either. Held in memory for the whole process: the GUI thread asks the mode while it paints and
/// never reads the settings file for it.
void remember_dark_mode(bool dark);
[[nodiscard]] bool remembered_dark_mode();

/// The application property `quiverly_dark_mode` when set (whatever its value), else
/// remembered_dark_mode(). `app` nullptr: the running application.
[[nodiscard]] bool is_dark_mode(const QCoreApplication* app = nullptr);

/// The colour of `token` in the mode; `alpha`, when given, is clamped to 0..255 and set.
[[nodiscard]] QColor theme_color(std::string_view token,
                                 std::optional<bool> dark = std::nullopt,
                                 std::optional<int> alpha = std::nullopt);

/// Colours one view item by token names and remembers the names under the theme roles. An empty name
/// counts as absent; a null item is ignored.
void set_item_theme_colors(QTableWidgetItem* item,
                           std::string_view foreground = {},
                           std::string_view background = {});
void set_item_theme_colors(QListWidgetItem* item,
                           std::string_view foreground = {},
                           std::string_view background = {});
void set_item_theme_colors(QStandardItem* item,
                           std::string_view foreground = {},
                           std::string_view background = {});
/// A tree item is coloured in one column only.
void set_item_theme_colors(QTreeWidgetItem* item,
                           int column,
                           std::string_view foreground = {},
                           std::string_view background = {});

/// Recolours every cell of the view whose theme roles hold a token name (column-0 children, depth first).
void retint_item_view(QAbstractItemView* view);

/// Applies scale and mode to the whole application: properties, bridge and hook (once), font, palette, the
/// application style sheet that holds both modes (set only when the scale changes it), the mode on every
/// window's root, then the widgets. When the sheet stays (a mode switch) every widget is switched, hidden
/// ones included, and the answer is true; when it is new, the widgets that would be visible are refreshed
/// and the answer is false (the caller refreshes what it keeps hidden). `scale` absent: the recommended
/// scale; `dark` absent: remembered_dark_mode(). The mode applied is remembered.
bool apply_quiverly_theme(QApplication* app,
                          std::optional<double> scale = std::nullopt,
                          std::optional<bool> dark = std::nullopt);

} // namespace qv::ui
