#pragma once

#include <QColor>
#include <QString>

class QWidget;

// The library inspector's one style sheet: its pages set object names and dynamic properties, and this
// sheet maps them to colours, borders and sizes, in the light and the dark theme. Thread: the GUI thread.
namespace qv::pages::inspector {

/// The base sheet from the tokens of the mode, the inspector's fixed colours and lengths scaled by the
/// interface scale; in dark mode followed by the dark block.
[[nodiscard]] QString inspector_style_sheet(bool dark);

/// Sets the sheet of the active theme on the inspector's root widget; the page calls it again through
/// ui::ThemeAware whenever the theme changes.
void apply_style(QWidget* inspector);

/// A badge's colours for its state (ok, warning, error, info) in one mode, as the sheet gives a badge
/// label: for widgets that paint their badges themselves.
struct BadgeColours
{
    QColor text;
    QColor background;
    QColor border;
};

[[nodiscard]] BadgeColours badge_colours(const QString& state, bool dark);

} // namespace qv::pages::inspector
