#include "ui/theme/theme_runtime.h"

#include <algorithm>
#include <atomic>
#include <unordered_set>
#include <vector>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFontMetrics>
#include <QLayout>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QWidget>

#include "ui/table_utils.h"
#include "ui/theme/component_layer.h"
#include "ui/theme/dark_rewrite.h"
#include "ui/theme/theme_tokens.h"

namespace qv::ui {

namespace {

constexpr char kBridgeName[] = "_quiverly_theme_bridge";
constexpr int kUnlimitedWidth = 16777215; // QWIDGETSIZE_MAX

std::atomic<bool> g_hook_installed{false};

/// Buttons whose size their page fixes: the runtime keeps their label but never widens them.
constexpr const char* kProtectedButtons[] = {
    "infoButton",
    "qvChannelScan",
    "qvChannelAdmin",
    "masterIconButton",
    "primaryNavButton",
    "tableActionButton",
    "masterInlineButton",
    "primaryNavDropdownItem",
};

bool is_protected(const QWidget* button)
{
    const QString name = button->objectName();
    for (const char* protected_name : kProtectedButtons)
        if (name == QLatin1String(protected_name))
            return true;
    return property_is_true(button, "qv_no_text_fit") || property_is_true(button, "qv_toolbar") ||
           property_is_true(button, "qv_nav");
}

void repolish(QWidget* widget)
{
    QStyle* style = widget->style();
    style->unpolish(widget);
    style->polish(widget);
    widget->updateGeometry();
    widget->update();
}

QString adapted_text(const QString& page_text, bool dark)
{
    return QString::fromStdString(adapt_local_stylesheet(page_text.toStdString(), dark));
}

/// The hook: a sheet that code set on `widget`, unless the kit set it itself or it is the kit's own text.
void on_style_change(QWidget* widget)
{
    if (widget->property(kSettingSheetProperty).toBool())
        return;
    const QString current = widget->styleSheet();
    if (current.trimmed().isEmpty())
        return;
    if (current == widget->property(kGeneratedSheetProperty).toString())
        return;
    widget->setProperty(kOriginalSheetProperty, current);
    const QString adapted = adapted_text(current, is_dark_mode());
    widget->setProperty(kGeneratedSheetProperty, adapted);
    set_stylesheet_raw(widget, adapted);
    // Qt reports a later change of an unpolished widget's own sheet to nobody; once polished, every change
    // arrives here as a style change.
    widget->ensurePolished();
}

/// Whether the widget's look rests on something Qt re-reads only when it polishes the widget: a dynamic
/// property that the layer's selectors (or a selector of its own page sheet) test. Qt restyles everything
/// else itself when the application sheet, the palette or the widget's own sheet changes.
bool rests_on_state(const QWidget* widget)
{
    const QList<QByteArray> names = widget->dynamicPropertyNames();
    for (const std::string& state : component_state_properties())
        for (const QByteArray& name : names)
            if (name == state.c_str())
                return true;
    return widget->property(kOriginalSheetProperty).toString().contains(QLatin1Char('['));
}

void refresh_one(QWidget* widget, const QFont& font, bool dark)
{
    try {
        if (widget->font() != font)
            widget->setFont(font);
    } catch (...) {
        return;
    }
    try {
        configure_responsive_table(widget);
    } catch (...) {
    }
    try {
        // A widget that builds its own look may have changed what its selectors read.
        bool repolish_needed = false;
        if (auto* aware = dynamic_cast<ThemeAware*>(widget)) {
            aware->apply_modern_style();
            repolish_needed = true;
        }
        if (auto* view = qobject_cast<QAbstractItemView*>(widget))
            retint_item_view(view);
        adapt_widget_local_stylesheet(widget, dark);
        fit_button_text(widget);
        if (repolish_needed || rests_on_state(widget))
            repolish(widget);
    } catch (...) {
    }
}

void refresh_all(const std::vector<QPointer<QWidget>>& widgets, const QFont& font, bool dark)
{
    for (const QPointer<QWidget>& widget : widgets)
        if (widget)
            refresh_one(widget, font, dark);
}

/// The object at the top of the widget's parent chain: what the dark rules' ancestor test ends at.
QObject* style_root(QObject* object)
{
    while (object->parent() != nullptr)
        object = object->parent();
    return object;
}

/// The mode the application applied, absent before the theme was applied.
std::optional<bool> applied_mode()
{
    const QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr)
        return std::nullopt;
    const QVariant value = app->property(kDarkModeProperty);
    if (!value.isValid())
        return std::nullopt;
    return value.toBool();
}

/// Before Qt polishes a widget (the bridge sees the event first), its window's root carries the mode.
void sync_root_mode(QWidget* widget)
{
    const std::optional<bool> dark = applied_mode();
    if (!dark)
        return;
    QObject* root = style_root(widget);
    if (root->property(kDarkModeProperty).toBool() != *dark)
        root->setProperty(kDarkModeProperty, *dark);
}

/// What Qt does for each widget when a style sheet changes: polished again (the style-sheet style then
/// drops the rules it kept for the widget; no unpolish, which would reset and propagate its palette once
/// more), then told, so widgets that keep metrics of their own (a frame's width, a label's size hint, a
/// tab bar's tabs) take the new rules.
void restyle(QWidget* widget)
{
    widget->style()->polish(widget);
    QEvent change(QEvent::StyleChange);
    QCoreApplication::sendEvent(widget, &change);
    widget->update();
}

/// A polished widget that became a root in the dark mode brings its subtree along.
void adopt_new_root(QWidget* widget)
{
    const std::optional<bool> dark = applied_mode();
    if (!dark || widget->parent() != nullptr || !widget->testAttribute(Qt::WA_WState_Polished) ||
        widget->property(kDarkModeProperty).toBool() == *dark)
        return;
    widget->setProperty(kDarkModeProperty, *dark);
    restyle(widget);
    for (QWidget* child : widget->findChildren<QWidget*>())
        if (child->testAttribute(Qt::WA_WState_Polished))
            restyle(child);
}

/// A combo's popup measures its top and bottom margins from the combo's padding when it is made or
/// restyled itself, while opening it measures the padding afresh. Qt makes the popup during the combo's
/// first style change, and a sheet set on a combo not yet polished takes effect when the combo is
/// polished, which the popup is not told of: told once the combo is shown, it leaves room for every row
/// of the list it opens.
void restyle_combo_popup(QWidget* widget)
{
    if (qobject_cast<QComboBox*>(widget) == nullptr)
        return;
    for (QObject* child : widget->children())
        if (child->isWidgetType() && child->inherits("QComboBoxPrivateContainer")) {
            QEvent change(QEvent::StyleChange);
            QCoreApplication::sendEvent(child, &change);
        }
}

void reactivate_layout(QWidget* widget)
{
    if (QLayout* layout = widget->layout()) {
        layout->invalidate();
        layout->activate();
    }
}

} // namespace

ThemeRuntimeBridge::ThemeRuntimeBridge(QObject* parent)
    : QObject(parent)
{
    setObjectName(QLatin1String(kBridgeName));
}

bool ThemeRuntimeBridge::eventFilter(QObject* object, QEvent* event)
{
    const QEvent::Type type = event->type();
    if ((type != QEvent::Show && type != QEvent::Polish && type != QEvent::StyleChange &&
         type != QEvent::ParentChange) ||
        !object->isWidgetType())
        return false;
    auto* widget = static_cast<QWidget*>(object);
    if (type == QEvent::ParentChange) {
        adopt_new_root(widget);
        return false;
    }
    if (type == QEvent::Polish)
        sync_root_mode(widget);
    if (type == QEvent::StyleChange) {
        if (g_hook_installed.load())
            on_style_change(widget);
        return false;
    }
    if (widget->property(kAdaptPendingProperty).toBool())
        return false;
    widget->setProperty(kAdaptPendingProperty, true);
    // The widget is the context: a widget destroyed before the turn of the loop never runs the call.
    QTimer::singleShot(0, widget, [widget] { safe_adapt_widget(widget); });
    return false;
}

void ensure_theme_bridge(QApplication* app)
{
    if (app == nullptr || app->findChild<ThemeRuntimeBridge*>(QLatin1String(kBridgeName),
                                                              Qt::FindDirectChildrenOnly) != nullptr)
        return;
    app->installEventFilter(new ThemeRuntimeBridge(app));
}

void install_stylesheet_hook()
{
    g_hook_installed.store(true);
}

bool stylesheet_hook_installed()
{
    return g_hook_installed.load();
}

void set_page_stylesheet(QWidget* widget, const QString& css)
{
    if (widget == nullptr)
        return;
    if (!g_hook_installed.load() || css.trimmed().isEmpty()) {
        widget->setStyleSheet(css);
        return;
    }
    const QString adapted = adapted_text(css, is_dark_mode());
    if (widget->styleSheet() == adapted && widget->property(kOriginalSheetProperty).toString() == css)
        return;
    widget->setProperty(kOriginalSheetProperty, css);
    widget->setProperty(kGeneratedSheetProperty, adapted);
    set_stylesheet_raw(widget, adapted);
}

void set_stylesheet_raw(QWidget* widget, const QString& css)
{
    const QVariant previous = widget->property(kSettingSheetProperty);
    widget->setProperty(kSettingSheetProperty, true);
    widget->setStyleSheet(css);
    widget->setProperty(kSettingSheetProperty, previous);
}

bool adapt_widget_local_stylesheet(QWidget* widget, bool dark)
{
    if (widget == nullptr)
        return false;
    const QString current = widget->styleSheet();
    if (current.trimmed().isEmpty())
        return false;
    QVariant original = widget->property(kOriginalSheetProperty);
    if (!original.isValid() || current != widget->property(kGeneratedSheetProperty).toString()) {
        original = current;
        widget->setProperty(kOriginalSheetProperty, current);
    }
    const QString adapted = adapted_text(original.toString(), dark);
    widget->setProperty(kGeneratedSheetProperty, adapted);
    if (adapted == current)
        return false;
    set_stylesheet_raw(widget, adapted);
    return true;
}

void safe_adapt_widget(QWidget* widget)
{
    if (widget == nullptr)
        return;
    try {
        if (auto* aware = dynamic_cast<ThemeAware*>(widget))
            aware->apply_modern_style();
        adapt_widget_local_stylesheet(widget, is_dark_mode());
        fit_button_text(widget);
        restyle_combo_popup(widget);
    } catch (...) {
    }
    widget->setProperty(kAdaptPendingProperty, false);
}

void refresh_widget_tree(QWidget* widget, std::optional<QFont> font, std::optional<bool> dark)
{
    if (widget == nullptr)
        return;
    const QFont f =
        font ? *font : (QCoreApplication::instance() != nullptr ? QApplication::font() : widget->font());
    const bool d = dark ? *dark : is_dark_mode();
    std::vector<QPointer<QWidget>> widgets{widget};
    for (QWidget* child : widget->findChildren<QWidget*>())
        widgets.emplace_back(child);
    // Refreshing may rebuild children (a page's own style), so each is held by a guarded pointer.
    refresh_all(widgets, f, d);
    reactivate_layout(widget);
}

void refresh_hidden_widgets(QWidget* widget, std::optional<QFont> font, std::optional<bool> dark)
{
    if (widget == nullptr)
        return;
    const QFont f =
        font ? *font : (QCoreApplication::instance() != nullptr ? QApplication::font() : widget->font());
    const bool d = dark ? *dark : is_dark_mode();
    std::vector<QPointer<QWidget>> widgets;
    if (!widget->isVisibleTo(widget->window()))
        widgets.emplace_back(widget);
    for (QWidget* child : widget->findChildren<QWidget*>())
        if (!child->isVisibleTo(child->window()))
            widgets.emplace_back(child);
    refresh_all(widgets, f, d);
    reactivate_layout(widget);
}

void refresh_existing_widgets(QApplication* app, const QFont& font)
{
    const bool d = is_dark_mode(app);
    std::vector<QPointer<QWidget>> widgets;
    for (QWidget* widget : QApplication::allWidgets())
        if (widget->isVisibleTo(widget->window()))
            widgets.emplace_back(widget);
    refresh_all(widgets, font, d);
    for (QWidget* top : QApplication::topLevelWidgets()) {
        reactivate_layout(top);
        top->update();
    }
}

void mark_window_roots(bool dark)
{
    for (QWidget* widget : QApplication::allWidgets()) {
        if (widget->parent() == nullptr) {
            if (widget->property(kDarkModeProperty).toBool() != dark)
                widget->setProperty(kDarkModeProperty, dark);
        } else if (widget->property(kDarkModeProperty).isValid()) {
            widget->setProperty(kDarkModeProperty, QVariant());
        }
    }
}

void switch_existing_widgets(bool dark)
{
    mark_window_roots(dark);
    std::vector<QPointer<QWidget>> widgets;
    for (QWidget* widget : QApplication::allWidgets())
        widgets.emplace_back(widget);
    // Their own look first: it may set the page sheets and the properties the rules read.
    for (const QPointer<QWidget>& widget : widgets) {
        if (!widget)
            continue;
        try {
            if (auto* aware = dynamic_cast<ThemeAware*>(widget.data()))
                aware->apply_modern_style();
            if (auto* view = qobject_cast<QAbstractItemView*>(widget))
                retint_item_view(view);
        } catch (...) {
        }
    }
    // A new page sheet on a polished widget restyles it and every descendant: Qt has done those (on an
    // unpolished one Qt restyles nothing).
    std::unordered_set<const QWidget*> restyled;
    for (const QPointer<QWidget>& widget : widgets) {
        if (!widget)
            continue;
        try {
            const bool polished = widget->testAttribute(Qt::WA_WState_Polished);
            if (adapt_widget_local_stylesheet(widget, dark) && polished)
                restyled.insert(widget);
        } catch (...) {
        }
    }
    const auto done_by_qt = [&restyled](const QWidget* widget) {
        for (; widget != nullptr; widget = widget->parentWidget())
            if (restyled.count(widget) != 0)
                return true;
        return false;
    };
    for (const QPointer<QWidget>& widget : widgets) {
        // An unpolished widget resolves its rules when Qt first polishes it, under the new mode.
        if (!widget || !widget->testAttribute(Qt::WA_WState_Polished) || done_by_qt(widget))
            continue;
        try {
            restyle(widget);
        } catch (...) {
        }
    }
}

bool set_dynamic_property(QWidget* widget, const char* name, const QVariant& value)
{
    if (widget->property(name) == value)
        return false;
    widget->setProperty(name, value);
    return true;
}

void fit_button_text(QWidget* widget)
{
    auto* button = qobject_cast<QAbstractButton*>(widget);
    if (button == nullptr ||
        (qobject_cast<QPushButton*>(widget) == nullptr && qobject_cast<QToolButton*>(widget) == nullptr))
        return;
    const QString label = button->text();
    const QVariant stored_value = button->property(kFullButtonTextProperty);
    QString full = stored_value.toString();
    if ((!label.isEmpty() && label != full) || !stored_value.isValid()) {
        button->setProperty(kFullButtonTextProperty, label);
        full = label;
    }
    if (!full.isEmpty() && label != full)
        button->setText(full);
    if (is_protected(button) || full.isEmpty())
        return;

    const ThemeTokens t = theme_tokens();
    button->ensurePolished(); // measure the font the style sheets give the label, not the bare one
    const int icon =
        button->icon().isNull() ? 0 : button->iconSize().width() + static_cast<int>(1.2 * t.pad_x);
    const auto* tool = qobject_cast<QToolButton*>(button);
    const int menu = (tool != nullptr && tool->menu() != nullptr) ? static_cast<int>(0.55 * t.control_h) : 0;
    bool changed = false;
    if (!button->property("qv_text_size").toString().isEmpty())
        changed = set_dynamic_property(button, "qv_text_size", QString()) || changed;
    QFont font = button->font();
    font.setPixelSize(t.text_px);
    const int required = std::max(QFontMetrics(font).horizontalAdvance(full) + icon + menu +
                                      static_cast<int>(2.8 * t.pad_x) + 4,
                                  static_cast<int>(1.5 * t.control_h));
    if (button->minimumWidth() < required) {
        button->setMinimumWidth(required);
        changed = true;
    }
    const int max_width = button->maximumWidth();
    if (max_width > 0 && max_width < required && max_width < kUnlimitedWidth) {
        button->setMaximumWidth(required);
        changed = true;
    }
    if (changed)
        repolish(button);
}

} // namespace qv::ui
