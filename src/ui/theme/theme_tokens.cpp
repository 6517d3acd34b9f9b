/*
 * Turns a mode and a scale into colours, font sizes and metrics, and applies them to the whole
 * application. Colours are looked up by token name in one table, through theme_tokens, so the
 * palette, single colours and item colours agree. The current scale and mode live in application
 * properties, with an atomic flag behind the mode for when the property is absent. Items store the
 * token name next to the brush, which lets a later mode change recolour them in place.
 * apply_quiverly_theme writes the shared state first, then sets font and palette, and finally
 * either keeps or replaces the application sheet.
 */
#include "ui/theme/theme_tokens.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <string>

#include <QAbstractItemView>
#include <QApplication>
#include <QFont>
#include <QListWidgetItem>
#include <QScreen>
#include <QStandardItem>
#include <QTableWidgetItem>
#include <QTreeWidgetItem>

#include "base/env.h"
#include "base/text/bool_text.h"
#include "ui/theme/stylesheets.h"
#include "ui/theme/theme_runtime.h"

namespace qv::ui {

namespace {

// One row of the table: a token name and its colour in each mode, as hex text that QColor parses
// where a colour object is needed.
struct ColorToken
{
    std::string_view name;
    std::string_view light;
    std::string_view dark;
};

// The 31 colour tokens; `text` (index 7) is the answer for unknown names.
constexpr std::array<ColorToken, 31> kColorTokens = {{
    {"app_bg", "#f8fbff", "#0f172a"},         {"surface", "#ffffff", "#172033"},
    {"surface_alt", "#f7f9fc", "#111a2d"},    {"surface_soft", "#f8fbff", "#1e2b43"},
    {"hover", "#eef5ff", "#20314e"},          {"border", "#d6e0ec", "#33445f"},
    {"border_soft", "#dfe7f2", "#2d3b55"},    {"text", "#1d2a44", "#e5eefc"},
    {"title", "#10223d", "#f8fbff"},          {"muted", "#40506b", "#c0cdea"},
    {"disabled_text", "#8d9bb0", "#60708a"},  {"disabled_bg", "#f4f7fb", "#121a2a"},
    {"primary", "#1769e8", "#2563eb"},        {"primary_hover", "#0f5fd9", "#1d4ed8"},
    {"primary_soft", "#eef6ff", "#172b4a"},   {"info_text", "#0b61ad", "#93c5fd"},
    {"info_bg", "#eef6ff", "#172b4a"},        {"info_border", "#8cbff4", "#315b96"},
    {"success_text", "#176534", "#86efac"},   {"success_bg", "#eaf7ee", "#123221"},
    {"success_border", "#8ed0a3", "#2f855a"}, {"warning_text", "#9a5b08", "#facc15"},
    {"warning_bg", "#fff6e8", "#3b2a11"},     {"warning_border", "#efbd75", "#a16207"},
    {"danger_text", "#a82929", "#fca5a5"},    {"danger_bg", "#fff0f0", "#3b1518"},
    {"danger_border", "#ef9a9a", "#b91c1c"},  {"table_alt", "#f7f9fc", "#16233a"},
    {"selection_bg", "#dbeafe", "#1d4ed8"},   {"selection_text", "#10223d", "#ffffff"},
    {"scrollbar", "#b8c7dc", "#4b607d"},
}};
// Tied to the row order: a row inserted above `text` shifts it to index 8, and unknown names would
// then get the colour of whatever row sits at 7.
constexpr std::size_t kTextToken = 7;

// Exact, case-sensitive match by linear scan; null for an unknown name, which lets each caller
// choose its own answer.
const ColorToken* find_token(std::string_view name)
{
    for (const ColorToken& t : kColorTokens)
        if (t.name == name)
            return &t;
    return nullptr;
}

// Reads a scale that may be stored as a number or as text. An invalid or null value, or a number
// that is not finite, counts as absent, so the callers' defaults apply.
std::optional<double> variant_number(const QVariant& value)
{
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    if (value.userType() == QMetaType::QString || value.userType() == QMetaType::QByteArray)
        return parse_double_text(value.toString().toStdString());
    bool ok = false;
    const double d = value.toDouble(&ok);
    if (!ok || !std::isfinite(d))
        return std::nullopt;
    return d;
}

double clamp_scale(double s)
{
    return std::clamp(s, UI_SCALE_MIN, UI_SCALE_MAX);
}

/// The applied scale, or nullopt when the application has none (or no application exists).
std::optional<double> property_scale()
{
    const QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr)
        return std::nullopt;
    return variant_number(app->property(kScaleProperty));
}

/// Written by the GUI thread, read by any thread that builds tokens.
std::atomic<bool> g_dark_mode{false};

// Hides the differing argument order of setData: table and list items take the role first,
// QStandardItem takes the value first. For a QStandardItem the plain overload below wins over this
// template.
template <class Item> void put_role(Item* item, int role, const QString& value)
{
    item->setData(role, value);
}

void put_role(QStandardItem* item, int role, const QString& value)
{
    item->setData(value, role);
}

// Stores the token name as well as the brush, because retint_children needs the name to find the
// colour for another mode. An empty token leaves both the stored name and the brush of that side
// untouched. An unknown name is stored too, and is painted in the `text` colour.
template <class Item>
void color_plain_item(Item* item, std::string_view foreground, std::string_view background)
{
    if (item == nullptr)
        return;
    if (!foreground.empty()) {
        // The size is passed explicitly because a string_view need not end in a null character.
        put_role(item, THEME_FOREGROUND_ROLE, QString::fromUtf8(foreground.data(), int(foreground.size())));
        item->setForeground(QBrush(theme_color(foreground)));
    }
    if (!background.empty()) {
        put_role(item, THEME_BACKGROUND_ROLE, QString::fromUtf8(background.data(), int(background.size())));
        item->setBackground(QBrush(theme_color(background)));
    }
}

// Depth-first walk that repaints the cells carrying a token name; cells without one keep the brush
// their page gave them. Row and column counts are read once per level, so the model must not add
// or remove rows in response to these setData calls.
void retint_children(QAbstractItemModel* model, const QModelIndex& parent, bool dark)
{
    const int rows = model->rowCount(parent);
    const int columns = model->columnCount(parent);
    for (int row = 0; row < rows; ++row) {
        for (int column = 0; column < columns; ++column) {
            const QModelIndex cell = model->index(row, column, parent);
            const QString fg = model->data(cell, THEME_FOREGROUND_ROLE).toString();
            if (!fg.isEmpty())
                model->setData(cell, QBrush(theme_color(fg.toStdString(), dark)), Qt::ForegroundRole);
            const QString bg = model->data(cell, THEME_BACKGROUND_ROLE).toString();
            if (!bg.isEmpty())
                model->setData(cell, QBrush(theme_color(bg.toStdString(), dark)), Qt::BackgroundRole);
        }
        // Children are looked for under column 0 only, where Qt's item models conventionally hang
        // them.
        const QModelIndex first = model->index(row, 0, parent);
        if (model->hasChildren(first))
            retint_children(model, first, dark);
    }
}

} // namespace

// Rounds to the nearest integer; under the default rounding mode a tie goes to the even neighbour,
// so 14.5 gives 14 and 15.5 gives 16.
int near(double x)
{
    return static_cast<int>(std::nearbyint(x));
}

// The fallback is clamped as well, so the result is in range whichever source it came from.
double normalize_ui_scale(const QVariant& value, double fallback)
{
    return clamp_scale(variant_number(value).value_or(fallback));
}

// Thresholds are tested from the widest down: 3840 gives 1.15, 2560 gives 1.08 and 1920 gives 1.0.
double recommended_scale_for_width(int available_width)
{
    if (available_width >= 3600)
        return 1.15;
    if (available_width >= 2500)
        return 1.08;
    return 1.0;
}

// The argument only decides whether an application exists; the width comes from the primary
// screen, less the space the desktop reserves. Without an application or a screen the scale is
// 1.0.
double recommended_scale_for_screen(const QGuiApplication* app)
{
    if (app == nullptr)
        app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (app == nullptr)
        return 1.0;
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return 1.0;
    return recommended_scale_for_width(screen->availableGeometry().width());
}

int text_px(double scale)
{
    return std::max(12, near(13.0 * clamp_scale(scale)));
}

int small_text_px(double scale)
{
    return std::max(11, near(12.0 * clamp_scale(scale)));
}

// A stored zero counts as no scale and yields 1.0 instead of being clamped to the lower limit.
double ui_scale()
{
    const auto s = property_scale();
    if (!s || *s == 0.0)
        return 1.0;
    return clamp_scale(*s);
}

// The minimum is applied after scaling and is not scaled itself: px(1, 2) at scale 1.15 rounds
// 1.15 to 1 and returns 2.
int px(double value, int minimum)
{
    return std::max(minimum, near(value * ui_scale()));
}

// An unset property is false. A value that is not a bool is judged by its text, with false as the
// fallback, so properties set as strings work too.
bool property_is_true(const QObject* object, const char* name)
{
    const QVariant value = object->property(name);
    if (!value.isValid())
        return false;
    if (value.userType() == QMetaType::Bool)
        return value.toBool();
    return text::parse_bool_or(value.toString().toStdString(), false);
}

// The returned view points into the constant table, so it outlives the ThemeTokens object it was
// asked from.
std::string_view ThemeTokens::color(std::string_view token) const
{
    const ColorToken* t = find_token(token);
    if (t == nullptr)
        t = &kColorTokens[kTextToken];
    return dark ? t->dark : t->light;
}

bool ThemeTokens::is_color_token(std::string_view token)
{
    return find_token(token) != nullptr;
}

// Each absent argument is filled from the application's current state, while a given scale is
// clamped like a stored one. The sizes are computed here once, so a token set kept across a theme
// change goes stale.
ThemeTokens theme_tokens(std::optional<bool> dark, std::optional<double> scale)
{
    const double s = clamp_scale(scale ? *scale : property_scale().value_or(1.0));
    ThemeTokens t;
    t.dark = dark ? *dark : is_dark_mode();
    t.scale = s;
    t.radius = floor_scaled(8, s);
    t.radius_lg = floor_scaled(10, s);
    t.control_h = floor_scaled(32, s);
    t.compact_h = floor_scaled(24, s);
    t.pad_y = floor_scaled(5, s);
    t.pad_x = floor_scaled(10, s);
    t.text_px = text_px(s);
    t.small_px = small_text_px(s);
    return t;
}

QPalette quiverly_palette(std::optional<bool> dark, std::optional<double> scale)
{
    const ThemeTokens t = theme_tokens(dark, scale);
    const auto color = [&t](std::string_view token) {
        return QColor(QLatin1String(t.color(token).data(), int(t.color(token).size())));
    };

    struct Role
    {
        QPalette::ColorRole role;
        std::string_view token;
        std::string_view disabled;
    };

    const Role roles[] = {
        {QPalette::Window, "app_bg", "disabled_bg"},
        {QPalette::WindowText, "text", "disabled_text"},
        {QPalette::Base, "surface", "disabled_bg"},
        {QPalette::AlternateBase, "table_alt", "disabled_bg"},
        {QPalette::ToolTipBase, "surface_soft", "disabled_text"},
        {QPalette::ToolTipText, "text", "disabled_text"},
        {QPalette::Text, "text", "disabled_text"},
        {QPalette::Button, "surface_soft", "disabled_bg"},
        {QPalette::ButtonText, "text", "disabled_text"},
        {QPalette::BrightText, "title", "disabled_text"},
        {QPalette::Highlight, "selection_bg", "border_soft"},
        {QPalette::HighlightedText, "selection_text", "disabled_text"},
        {QPalette::Link, "info_text", "disabled_text"},
        {QPalette::LinkVisited, "info_text", "disabled_text"},
        {QPalette::PlaceholderText, "disabled_text", "disabled_text"},
    };
    QPalette palette;
    for (const Role& r : roles) {
        // Active and Inactive get the same colour, so a window looks the same when it loses focus.
        palette.setColor(QPalette::Active, r.role, color(r.token));
        palette.setColor(QPalette::Inactive, r.role, color(r.token));
        palette.setColor(QPalette::Disabled, r.role, color(r.disabled));
    }
    return palette;
}

// Relaxed ordering is enough because the flag stands alone: no other data is published through it.
void remember_dark_mode(bool dark)
{
    g_dark_mode.store(dark, std::memory_order_relaxed);
}

bool remembered_dark_mode()
{
    return g_dark_mode.load(std::memory_order_relaxed);
}

// The application property wins when it is set; the remembered flag answers before the theme is
// applied or when no application exists.
bool is_dark_mode(const QCoreApplication* app)
{
    if (app == nullptr)
        app = QCoreApplication::instance();
    if (app != nullptr) {
        const QVariant value = app->property(kDarkModeProperty);
        if (value.isValid())
            return value.toBool();
    }
    return remembered_dark_mode();
}

// The fixed scale of 1.0 spares the property lookup, since colours do not depend on the scale.
// Alpha is clamped, so 300 becomes 255; without it the colour stays opaque.
QColor theme_color(std::string_view token, std::optional<bool> dark, std::optional<int> alpha)
{
    const std::string_view text = theme_tokens(dark, 1.0).color(token);
    QColor color(QLatin1String(text.data(), int(text.size())));
    if (alpha)
        color.setAlpha(std::clamp(*alpha, 0, 255));
    return color;
}

void set_item_theme_colors(QTableWidgetItem* item, std::string_view foreground, std::string_view background)
{
    color_plain_item(item, foreground, background);
}

void set_item_theme_colors(QListWidgetItem* item, std::string_view foreground, std::string_view background)
{
    color_plain_item(item, foreground, background);
}

void set_item_theme_colors(QStandardItem* item, std::string_view foreground, std::string_view background)
{
    color_plain_item(item, foreground, background);
}

// Same rules as color_plain_item, written out separately because a tree item keeps its data and
// brushes per column.
void set_item_theme_colors(QTreeWidgetItem* item,
                           int column,
                           std::string_view foreground,
                           std::string_view background)
{
    if (item == nullptr)
        return;
    if (!foreground.empty()) {
        item->setData(
            column, THEME_FOREGROUND_ROLE, QString::fromUtf8(foreground.data(), int(foreground.size())));
        item->setForeground(column, QBrush(theme_color(foreground)));
    }
    if (!background.empty()) {
        item->setData(
            column, THEME_BACKGROUND_ROLE, QString::fromUtf8(background.data(), int(background.size())));
        item->setBackground(column, QBrush(theme_color(background)));
    }
}

void retint_item_view(QAbstractItemView* view)
{
    if (view == nullptr || view->model() == nullptr)
        return;
    // One mode for the whole walk: the property does not change while it runs.
    retint_children(view->model(), QModelIndex(), is_dark_mode());
}

// Returns true when the application sheet was kept and only the mode was switched, false when it
// was replaced or there is no application. An absent scale is taken from the screen, not from the
// scale applied before, so a caller that wants to keep a custom scale must pass it. An absent mode
// is the remembered one.
bool apply_quiverly_theme(QApplication* app, std::optional<double> scale, std::optional<bool> dark)
{
    if (app == nullptr)
        return false;
    const double s = clamp_scale(scale ? *scale : recommended_scale_for_screen(app));
    const bool d = dark ? *dark : remembered_dark_mode();
    // Flag and properties are written before anything is restyled, because the style code that
    // runs below reads the mode and scale from them.
    remember_dark_mode(d);
    app->setProperty(kScaleProperty, s);
    app->setProperty(kDarkModeProperty, d);
    ensure_theme_bridge(app);
    install_stylesheet_hook();
    QFont font(QStringLiteral("Inter"));
    font.setPixelSize(text_px(s));
    if (QApplication::font() != font) // a mode switch keeps the font: no font change for every widget
        QApplication::setFont(font);
    QApplication::setPalette(quiverly_palette(d, s));
    // Replacing the application sheet restyles every widget from scratch: a mode switch keeps it.
    const QString sheet = QString::fromStdString(quiverly_theme_sheet(s));
    // The sheet is built from the scale alone and holds both modes, so it matches when just the
    // mode changed; an equal text needs no new polish by Qt, and switch_existing_widgets does the
    // rest.
    if (app->styleSheet() == sheet) {
        switch_existing_widgets(d);
        return true;
    }
    // The roots must carry the mode before the sheet is set, since its dark rules test that
    // property while Qt restyles the widgets.
    mark_window_roots(d);
    app->setStyleSheet(sheet);
    refresh_existing_widgets(app, font);
    return false;
}

} // namespace qv::ui
