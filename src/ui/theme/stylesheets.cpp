/*
 * Builds the application's Qt style sheets as text from tables of selectors and properties whose
 * lengths depend on a UI scale. Each *_rules function normalises the scale and returns a table,
 * and the sheet functions pass those tables through render_rules and join the results. Joining
 * order carries meaning, because Qt lets the later of two equally specific rules win: the base
 * layer comes first, then the dark overrides, then the component layer. quiverly_stylesheet
 * produces a sheet for one mode, while quiverly_theme_sheet puts the light sheet and a scoped dark
 * one into a single text. The legacy settings sheet stands apart, with its own colours, rounding
 * and point-based font size. No state is kept between calls, so a new scale means building the
 * text again.
 */
#include "ui/theme/stylesheets.h"

#include <algorithm>

#include <QVariant>

#include "ui/theme/component_layer.h"
#include "ui/theme/theme_tokens.h"

namespace qv::ui {

namespace {

// Brings a caller's scale into the form the length helpers work with. The table builders call it
// themselves, and so do the two functions that join layers, so a scale may pass through it twice.
// Normalising a normalised scale must therefore give the same value, or the layers of one sheet
// would differ in size.
double normalized(double scale)
{
    // normalize_ui_scale is called with a QVariant here, hence the wrapping of the plain double.
    return normalize_ui_scale(QVariant(scale));
}

/// Lengths of the base layer and the dark overrides: ⌊v·s⌋ px and the two text sizes.
struct SheetMetrics
{
    // The factor that f() multiplies by. It is stored exactly as passed in, so the caller has to
    // normalise first, as both table builders do.
    double s;
    std::string text;
    std::string small;

    // Computes the two text sizes once, since many rules repeat them. They come from text_px and
    // small_text_px and not from f(), so they follow their own sizing rule and need not equal a
    // floored multiple of the scale. The constructor is explicit, so a bare number cannot turn
    // into metrics by accident.
    explicit SheetMetrics(double scale)
        : s(scale)
        , text(css_px(text_px(scale)))
        , small(css_px(small_text_px(scale)))
    {}

    // Scales one design length and formats it for the sheet. Rounding down means that with s at
    // 1.25 a length of 10 gives 12 (from 12.5) and 7 gives 8 (from 8.75). A larger design length
    // never ends up below a smaller one, so pairs such as min-height f(30) and max-height f(34)
    // stay in order: 37 and 42 at 1.25.
    [[nodiscard]] std::string f(double v) const { return css_px(floor_scaled(v, s)); }
};

} // namespace

// Returns the light look and the geometry that the other layers build on. The dark overrides
// mostly replace colours, so paddings, indicator sizes and most fonts in a dark sheet still come
// from here. Removing a length from this table therefore changes both modes.
CssRules base_layer_rules(double scale)
{
    // Normalising here lets callers pass a raw scale. The metrics object has to stay alive until
    // the table is built, because the two text sizes below are references into it.
    const SheetMetrics m(normalized(scale));
    // The corner radius shared by cards, inputs, buttons, tabs and lists. Smaller parts such as
    // indicators, breadcrumbs and list items ask for their own radius.
    const std::string r = m.f(10);
    const std::string& tp = m.text;
    const std::string& sp = m.small;
    // Order matters among rules of equal weight. A pressed button is usually hovered too, so
    // :pressed follows :hover. The qv_role rules weigh the same as QPushButton:hover and come
    // after it, so a warning button, which has no hover rule of its own here, keeps #fff6e8 under
    // the pointer. The later QFrame#qvBreadcrumbBar rule removes the bottom border and corners
    // that the shared card rule gave it. Rules that set just border-color need an earlier border
    // declaration for width and style. Borders of 1px and the scroll bar lengths do not scale.
    return {
        {"*",
         {{"color", "#162033"}, {"selection-background-color", "#d9eaff"}, {"selection-color", "#0a4fb8"}}},
        {"QWidget", {{"background", "#f8fbff"}, {"font-family", "Inter, \"Segoe UI\", Arial, sans-serif"}}},
        {"QLabel", {{"background", "transparent"}, {"font-size", tp}, {"font-weight", "400"}}},
        {"QWidget#MainWindow", {{"background", "#f8fbff"}}},
        {"QFrame#qvHeader", {{"background", "transparent"}, {"border", "0"}, {"border-radius", "0"}}},
        {"QFrame#qvToolbarCard, QFrame#qvPanel, QFrame#qvContentPanel, QFrame#qvStatsCard, "
         "QFrame#qvStatusBar, "
         "QFrame#qvBreadcrumbBar",
         {{"background", "rgba(255, 255, 255, 0.92)"},
          {"border", "1px solid #dce6f4"},
          {"border-radius", r}}},
        {"QLabel#qvTitle", {{"color", "#101b31"}, {"font-size", m.f(18)}, {"font-weight", "500"}}},
        {"QLabel#qvSubtitle, QLabel#qvMeta", {{"color", "#40506b"}, {"font-size", m.f(13)}}},
        {"QLabel#qvSectionTitle", {{"color", "#162033"}, {"font-size", m.f(13)}, {"font-weight", "400"}}},
        {"QLabel#qvStatsLabel, QLabel#qvStatsUsed",
         {{"color", "#43536c"}, {"font-size", sp}, {"font-weight", "400"}}},
        {"QLabel#qvStatsValue", {{"color", "#1769e8"}, {"font-size", m.f(15)}, {"font-weight", "500"}}},
        {"QLabel#qvStatsIcon", {{"color", "#8d99ad"}, {"font-size", m.f(26)}}},
        {"QLabel#qvOnlineLabel", {{"color", "#0a9f4b"}, {"font-weight", "500"}}},
        {"QLineEdit, QComboBox, QSpinBox, QDoubleSpinBox, QTimeEdit",
         {{"min-height", m.f(36)},
          {"background", "#ffffff"},
          {"border", "1px solid #d7e1ef"},
          {"border-radius", r},
          {"padding", "0 " + m.f(12)},
          {"font-size", tp},
          {"font-weight", "400"}}},
        {"QCheckBox, QRadioButton",
         {{"background", "transparent"},
          {"min-height", m.f(24)},
          {"font-size", tp},
          {"font-weight", "400"},
          {"spacing", m.f(8)}}},
        {"QCheckBox::indicator, QRadioButton::indicator",
         {{"width", m.f(18)},
          {"height", m.f(18)},
          {"border", "2px solid #8cbff4"},
          {"background", "#eef6ff"}}},
        {"QCheckBox::indicator", {{"border-radius", m.f(6)}}},
        {"QRadioButton::indicator", {{"border-radius", m.f(9)}}},
        {"QCheckBox::indicator:checked, QRadioButton::indicator:checked",
         {{"border-color", "#1769e8"}, {"background", "#1769e8"}}},
        {"QLineEdit:focus, QComboBox:focus, QSpinBox:focus, QDoubleSpinBox:focus, QTimeEdit:focus",
         {{"border", "1px solid #1d6eea"}, {"background", "#ffffff"}}},
        {"QPushButton, QToolButton",
         {{"min-height", m.f(36)},
          {"background", "#ffffff"},
          {"border", "1px solid #d7e1ef"},
          {"border-radius", r},
          {"padding", m.f(8) + " " + m.f(12)},
          {"font-size", tp},
          {"font-weight", "400"},
          {"text-align", "center"}}},
        {"QPushButton:hover, QToolButton:hover", {{"background", "#f0f6ff"}, {"border-color", "#a8c7f4"}}},
        {"QPushButton:pressed, QToolButton:pressed", {{"background", "#e4f0ff"}}},
        {"QPushButton[qv_primary=\"true\"]",
         {{"color", "#ffffff"},
          {"background", "#1769e8"},
          {"border-color", "#1769e8"},
          {"font-weight", "500"}}},
        {"QPushButton[qv_primary=\"true\"]:hover", {{"background", "#0f5fd9"}, {"border-color", "#0f5fd9"}}},
        {"QPushButton[qv_role=\"success\"]",
         {{"color", "#166534"},
          {"background", "#eaf8ef"},
          {"border-color", "#9fd7b2"},
          {"font-weight", "600"}}},
        {"QPushButton[qv_role=\"success\"]:hover", {{"background", "#dcf3e5"}, {"border-color", "#70c48d"}}},
        {"QPushButton[qv_role=\"danger\"]",
         {{"color", "#b4232a"},
          {"background", "#fff0f0"},
          {"border-color", "#ffb8b8"},
          {"font-weight", "600"}}},
        {"QPushButton[qv_role=\"danger\"]:hover", {{"background", "#ffe5e5"}, {"border-color", "#ff9494"}}},
        {"QPushButton[qv_role=\"warning\"]",
         {{"color", "#95540b"},
          {"background", "#fff6e8"},
          {"border-color", "#ffc66d"},
          {"font-weight", "600"}}},
        {"QPushButton[qv_role=\"info\"]",
         {{"color", "#0b55bd"},
          {"background", "#eef6ff"},
          {"border-color", "#b9d5fb"},
          {"font-weight", "600"}}},
        {"QCheckBox#qvDarkToggle",
         {{"color", "#172033"},
          {"background", "transparent"},
          {"border", "0"},
          {"padding", "0"},
          {"spacing", m.f(7)},
          {"font-size", sp},
          {"font-weight", "600"}}},
        {"QCheckBox#qvDarkToggle::indicator",
         {{"width", m.f(44)},
          {"height", m.f(22)},
          {"border-radius", m.f(11)},
          {"background", "#dce8f8"},
          {"border", "1px solid #a9bfdc"}}},
        {"QCheckBox#qvDarkToggle::indicator:checked",
         {{"background", "#1769e8"}, {"border-color", "#1769e8"}}},
        {"QPushButton[qv_toolbar=\"true\"], QToolButton[qv_toolbar=\"true\"]",
         {{"background", "#ffffff"},
          {"border-color", "#dde6f2"},
          {"min-height", m.f(30)},
          {"max-height", m.f(34)},
          {"padding", m.f(4) + " " + m.f(10)}}},
        {"QPushButton[qv_toolbar=\"true\"]:disabled, QToolButton[qv_toolbar=\"true\"]:disabled",
         {{"color", "#8d9bb0"}, {"background", "#f4f7fb"}, {"border-color", "#e1e8f2"}}},
        {"QPushButton#qvIconButton",
         {{"min-width", m.f(34)},
          {"max-width", m.f(34)},
          {"min-height", m.f(28)},
          {"max-height", m.f(28)},
          {"padding", "0"}}},
        {"QCheckBox#qvToolbarCheck",
         {{"min-height", m.f(36)},
          {"background", "#ffffff"},
          {"border", "1px solid #d7e1ef"},
          {"border-radius", r},
          {"padding", "0 " + m.f(12)},
          {"font-size", tp},
          {"font-weight", "400"},
          {"spacing", m.f(6)}}},
        {"QCheckBox#qvToolbarCheck::indicator", {{"width", m.f(15)}, {"height", m.f(15)}}},
        {"QPushButton[qv_breadcrumb=\"true\"]",
         {{"min-height", m.f(28)},
          {"background", "transparent"},
          {"border", "0"},
          {"border-radius", m.f(7)},
          {"padding", "0 " + m.f(8)},
          {"font-weight", "500"}}},
        {"QPushButton[qv_breadcrumb=\"true\"]:hover", {{"background", "#edf5ff"}}},
        {"QTabWidget::pane", {{"border", "0"}, {"background", "transparent"}}},
        {"QTabWidget::tab-bar", {{"alignment", "center"}}},
        {"QTabBar",
         {{"background", "#ffffff"},
          {"border", "1px solid #dce6f4"},
          {"border-radius", r},
          {"padding", m.f(4)}}},
        {"QTabBar::tab",
         {{"min-height", m.f(42)},
          {"background", "transparent"},
          {"border", "1px solid transparent"},
          {"border-radius", r},
          {"padding", "0 " + m.f(18)},
          {"margin", m.f(6) + " " + m.f(3)},
          {"color", "#1f2a3e"},
          {"font-size", tp},
          {"font-weight", "400"},
          {"text-align", "center"}}},
        {"QTabBar::tab:selected",
         {{"color", "#0b63db"},
          {"background", "#eef6ff"},
          {"border-color", "#cfe0f7"},
          {"font-weight", "400"}}},
        {"QTabBar::tab:hover", {{"background", "#f4f8ff"}}},
        {"QScrollArea", {{"background", "transparent"}, {"border", "0"}}},
        {"QTableWidget, QTableView, QTreeWidget, QTreeView, QListWidget, QListView, QPlainTextEdit",
         {{"background", "#ffffff"},
          {"alternate-background-color", "#f7fbff"},
          {"border", "1px solid #dce6f4"},
          {"border-radius", r},
          {"gridline-color", "transparent"},
          {"font-size", tp},
          {"font-weight", "400"}}},
        {"QFrame#quiverlyConsolePanel",
         {{"background", "#111827"}, {"border", "1px solid #273244"}, {"border-radius", r}}},
        {"QFrame#botHero, QFrame#botPanel",
         {{"background", "#ffffff"}, {"border", "1px solid #dfe7f2"}, {"border-radius", r}}},
        {"QLabel#botHeroTitle", {{"font-size", m.f(18)}, {"font-weight", "600"}, {"color", "#10223d"}}},
        {"QLabel#botHeroSubtitle, QLabel#botMutedText",
         {{"color", "#657187"}, {"font-size", sp}, {"font-weight", "400"}}},
        {"QLabel#botPanelTitle", {{"color", "#17233b"}, {"font-size", tp}, {"font-weight", "600"}}},
        {"QListWidget#supportBotList, QListWidget#supportUserList, QListWidget#supportTicketList",
         {{"border", "1px solid #dce6f4"}, {"border-radius", r}, {"padding", m.f(4)}}},
        {"QListWidget#supportBotList::item, QListWidget#supportUserList::item, "
         "QListWidget#supportTicketList::item",
         {{"min-height", m.f(34)}, {"padding", m.f(7)}, {"border-radius", m.f(7)}}},
        {"QTextEdit#supportConversation, QTextEdit#supportReplyEditor",
         {{"background", "#ffffff"},
          {"border", "1px solid #dce6f4"},
          {"border-radius", r},
          {"padding", m.f(10)},
          {"font-size", tp}}},
        {"QFrame#quiverlyConsoleHeader",
         {{"background", "#171f2e"},
          {"border", "0"},
          {"border-top-left-radius", r},
          {"border-top-right-radius", r}}},
        {"QLabel#quiverlyConsolePrompt",
         {{"color", "#cbd5e1"}, {"font-family", "monospace"}, {"font-size", sp}, {"font-weight", "600"}}},
        {"QLabel#quiverlyConsoleTitle", {{"color", "#f8fafc"}, {"font-size", sp}, {"font-weight", "600"}}},
        {"QCheckBox#quiverlyConsoleToggle",
         {{"color", "#dbe4f0"}, {"background", "transparent"}, {"font-size", sp}}},
        {"QPushButton#quiverlyConsoleButton",
         {{"min-height", m.f(28)},
          {"background", "#1f2937"},
          {"color", "#f8fafc"},
          {"border", "1px solid #374151"},
          {"border-radius", m.f(7)},
          {"padding", m.f(4) + " " + m.f(10)},
          {"font-size", sp},
          {"font-weight", "500"}}},
        {"QPlainTextEdit#quiverlyConsole, QTextEdit#quiverlyConsole",
         {{"background", "#0b1020"},
          {"color", "#d7e0ef"},
          {"border", "1px solid #263244"},
          {"border-radius", m.f(8)},
          {"padding", m.f(10)},
          {"font-family", "monospace"},
          {"font-size", sp},
          {"selection-background-color", "#1d4ed8"},
          {"selection-color", "#ffffff"}}},
        {"QAbstractItemView", {{"font-size", tp}, {"font-weight", "400"}}},
        {"QFrame#qvContentPanel QTableWidget, QFrame#qvPanel QTreeWidget, QFrame#qvPanel QListWidget",
         {{"border-radius", r}}},
        {"QFrame#qvBreadcrumbBar",
         {{"border-bottom-left-radius", "0"}, {"border-bottom-right-radius", "0"}, {"border-bottom", "0"}}},
        {"QFrame#qvContentPanel QStackedWidget", {{"background", "#ffffff"}, {"border", "0"}}},
        {"QHeaderView::section",
         {{"background", "#f8fbff"},
          {"color", "#1f2a3e"},
          {"border", "0"},
          {"border-bottom", "1px solid #dce6f4"},
          {"padding", m.f(10)},
          {"font-size", sp},
          {"font-weight", "400"}}},
        {"QTableWidget::item",
         {{"min-height", m.f(36)}, {"padding", m.f(7)}, {"border-bottom", "1px solid #eff4fb"}}},
        {"QTreeWidget::item", {{"min-height", m.f(32)}, {"padding", m.f(4)}}},
        {"QTableWidget::item:selected, QTreeWidget::item:selected, QListWidget::item:selected",
         {{"background", "#e8f3ff"}, {"color", "#0f3970"}}},
        {"QSplitter::handle", {{"background", "#eef4fb"}, {"width", "1px"}}},
        {"QScrollBar:vertical, QScrollBar:horizontal",
         {{"background", "transparent"}, {"border", "none"}, {"margin", "2px"}}},
        {"QScrollBar::handle",
         {{"background", "#c6d4e8"},
          {"border-radius", "6px"},
          {"min-height", "32px"},
          {"min-width", "32px"}}},
        {"QScrollBar::add-line, QScrollBar::sub-line", {{"width", "0"}, {"height", "0"}}},
        {"QGroupBox",
         {{"background", "#ffffff"},
          {"border", "1px solid #dce6f4"},
          {"border-radius", r},
          {"margin-top", m.f(12)},
          {"padding", m.f(14)},
          {"font-size", tp},
          {"font-weight", "400"}}},
        {"QGroupBox::title",
         {{"subcontrol-origin", "margin"},
          {"left", m.f(12)},
          {"padding", "0 " + m.f(6)},
          {"font-size", m.f(13)},
          {"font-weight", "400"}}},
        {"QProgressBar",
         {{"min-height", m.f(7)},
          {"max-height", m.f(7)},
          {"border", "0"},
          {"border-radius", m.f(4)},
          {"background", "#e8eef7"}}},
        {"QProgressBar::chunk", {{"border-radius", m.f(4)}, {"background", "#1769e8"}}},
    };
}

// Returns the rules that turn the base layer dark. They are meant to follow the base layer: many
// reuse its selectors and win by coming later, and what they leave out is inherited from it. For
// example, the selected tab sets just border-color here and takes its 1px solid border from the
// base QTabBar::tab rule. The console widgets have no entry because their base colours are already
// dark, and their object-name selectors outweigh the general rules in this table.
CssRules dark_override_rules(double scale)
{
    // Normalised here as well, so the table can be built directly from a raw scale, as
    // dark_theme_overrides does.
    const SheetMetrics m(normalized(scale));
    // Must stay equal to the base layer's radius, since this table sets border-radius again on
    // cards, inputs and buttons. A different number would make corners change shape when the mode
    // changes.
    const std::string r = m.f(10);
    // The same ordering rules apply as in the base table. QMenu appears twice: the group with
    // QTabBar and QGroupBox gives it the border #2d3b55, and the QMenu rule right after replaces
    // that with #33445f. QMenu::item:pressed follows :selected because an item being clicked is
    // normally highlighted too, and the later background has to win. Changing a selector so that
    // it is less specific than its base counterpart would let the light value through, wherever
    // the rule stands.
    return {
        {"*",
         {{"color", "#e5eefc"}, {"selection-background-color", "#2563eb"}, {"selection-color", "#ffffff"}}},
        {"QWidget, QWidget#MainWindow", {{"background", "#0f172a"}}},
        {"QLabel", {{"color", "#e5eefc"}}},
        {"QFrame#qvHeader", {{"background", "transparent"}}},
        {"QFrame#qvToolbarCard, QFrame#qvPanel, QFrame#qvContentPanel, QFrame#qvStatsCard, "
         "QFrame#qvStatusBar, "
         "QFrame#qvBreadcrumbBar, QFrame#botHero, QFrame#botPanel",
         {{"background", "#172033"}, {"border", "1px solid #2d3b55"}, {"border-radius", r}}},
        {"QLabel#qvTitle, QLabel#qvSectionTitle, QLabel#botHeroTitle, QLabel#botPanelTitle",
         {{"color", "#f8fbff"}}},
        {"QLabel#qvSubtitle, QLabel#qvMeta, QLabel#qvStatsLabel, QLabel#qvStatsUsed, QLabel#botHeroSubtitle, "
         "QLabel#botMutedText",
         {{"color", "#c0cdea"}}},
        {"QLabel#qvStatsValue", {{"color", "#7db4ff"}}},
        {"QLineEdit, QComboBox, QSpinBox, QDoubleSpinBox, QTimeEdit, QTextEdit#supportConversation, "
         "QTextEdit#supportReplyEditor",
         {{"min-height", m.f(36)},
          {"background", "#111a2d"},
          {"color", "#e5eefc"},
          {"border", "1px solid #33445f"},
          {"border-radius", r}}},
        {"QLineEdit:focus, QComboBox:focus, QSpinBox:focus, QDoubleSpinBox:focus, QTimeEdit:focus",
         {{"background", "#121f36"}, {"border-color", "#4e91ff"}}},
        {"QPushButton, QToolButton, QCheckBox#qvToolbarCheck",
         {{"background", "#172033"},
          {"color", "#e5eefc"},
          {"border", "1px solid #33445f"},
          {"border-radius", r}}},
        {"QPushButton:hover, QToolButton:hover", {{"background", "#1e2b43"}, {"border-color", "#4e668b"}}},
        {"QPushButton:pressed, QToolButton:pressed, QPushButton:checked", {{"background", "#243550"}}},
        {"QPushButton[qv_primary=\"true\"]",
         {{"color", "#ffffff"}, {"background", "#2563eb"}, {"border-color", "#2563eb"}}},
        {"QPushButton[qv_primary=\"true\"]:hover", {{"background", "#1d4ed8"}, {"border-color", "#1d4ed8"}}},
        {"QPushButton[qv_role=\"info\"]",
         {{"color", "#bfdbfe"}, {"background", "#172b4a"}, {"border-color", "#315b96"}}},
        {"QCheckBox#qvDarkToggle",
         {{"color", "#f8fbff"},
          {"background", "transparent"},
          {"border", "0"},
          {"padding", "0"},
          {"spacing", m.f(7)},
          {"font-size", m.small},
          {"font-weight", "600"}}},
        {"QCheckBox#qvDarkToggle::indicator", {{"background", "#26364f"}, {"border", "1px solid #4a5f80"}}},
        {"QCheckBox#qvDarkToggle::indicator:checked",
         {{"background", "#3b82f6"}, {"border-color", "#60a5fa"}}},
        {"QPushButton[qv_toolbar=\"true\"], QToolButton[qv_toolbar=\"true\"], QCheckBox#qvToolbarCheck",
         {{"background", "#172033"}, {"color", "#e5eefc"}, {"border-color", "#33445f"}}},
        {"QPushButton[qv_toolbar=\"true\"]:disabled, QToolButton[qv_toolbar=\"true\"]:disabled",
         {{"color", "#60708a"}, {"background", "#121a2a"}, {"border-color", "#25334a"}}},
        {"QTabBar, QMenu, QGroupBox",
         {{"background", "#172033"}, {"border", "1px solid #2d3b55"}, {"color", "#e5eefc"}}},
        {"QMenu", {{"background", "#172033"}, {"border", "1px solid #33445f"}, {"color", "#e5eefc"}}},
        {"QMenu::item", {{"background", "transparent"}, {"color", "#e5eefc"}}},
        {"QMenu::item:disabled", {{"color", "#60708a"}}},
        {"QMenu::item:selected", {{"background", "#20314e"}, {"color", "#ffffff"}}},
        {"QMenu::item:pressed", {{"background", "#1d4ed8"}, {"color", "#ffffff"}}},
        {"QMenu::separator", {{"background", "#33445f"}}},
        {"QTabBar::tab",
         {{"color", "#cbd8ea"}, {"background", "transparent"}, {"border-color", "transparent"}}},
        {"QTabBar::tab:selected, QTabBar::tab:hover",
         {{"color", "#ffffff"}, {"background", "#20314e"}, {"border-color", "#3b5d92"}}},
        {"QTableWidget, QTableView, QTreeWidget, QTreeView, QListWidget, QListView, QPlainTextEdit",
         {{"background", "#111a2d"},
          {"alternate-background-color", "#16233a"},
          {"color", "#e5eefc"},
          {"border", "1px solid #2d3b55"},
          {"gridline-color", "#27364f"},
          {"font-size", m.text}}},
        {"QHeaderView::section",
         {{"background", "#172033"},
          {"color", "#dbe7f8"},
          {"border-bottom", "1px solid #2d3b55"},
          {"font-size", m.small}}},
        {"QTableWidget::item", {{"border-bottom", "1px solid #1f2e45"}}},
        {"QTableWidget::item:selected, QTreeWidget::item:selected, QListWidget::item:selected",
         {{"background", "#1d4ed8"}, {"color", "#ffffff"}}},
        {"QSplitter::handle", {{"background", "#26364f"}}},
        {"QScrollBar::handle", {{"background", "#4b607d"}}},
        {"QProgressBar", {{"background", "#202c41"}}},
        {"QProgressBar::chunk", {{"background", "#3b82f6"}}},
    };
}

// Returns a self-contained light table for the legacy settings look. It shares neither
// SheetMetrics nor the base colours, so edits to the base layer do not reach it. Lengths go
// through near() with a lower limit of 1, where the base layer rounds down.
CssRules legacy_settings_rules(double scale)
{
    const double s = normalized(scale);
    // Scales a length and keeps it at 1px or more, so thin gaps such as p(2) do not vanish at
    // small scales. With s at 1.25, p(8) is 10px and p(16) is 20px. Because p(0) would give 1px,
    // zero lengths in the table are written as the literal 0.
    const auto p = [s](double v) {
        // std::max needs both arguments to have one type, so near() has to return an int for this
        // to compile.
        return css_px(std::max(1, near(v * s)));
    };
    // The font size is in points, so its size in pixels also depends on the screen's logical DPI,
    // unlike the px lengths around it. The lower limit keeps small scales readable: at 1.0 the
    // result is 11pt, at 2.0 it is 22pt, and at 0.75 the product 8.25 ends at 9pt.
    const std::string pt = std::to_string(std::max(9, near(11 * s))) + "pt";
    // Equal min-height and max-height pin the height of fields and buttons. Qt applies both to the
    // content box, so at scale 1 a field takes 18 plus 8 of padding plus 2 of border, 28px in
    // total, and a borderless button takes 26px. Change the two values together, since raising
    // just the minimum would put it above the maximum. As elsewhere, :pressed follows :selected
    // for menu items so that its background wins.
    return {
        {"QWidget",
         {{"background-color", "#f0f2f5"}, {"font-family", "\"Segoe UI\", sans-serif"}, {"font-size", pt}}},
        {"QTabWidget::pane", {{"border", "none"}, {"background", "transparent"}}},
        {"QTabBar::tab",
         {{"background", "#e1e4e8"},
          {"padding", p(8) + " " + p(10)},
          {"border-top-left-radius", p(4)},
          {"border-top-right-radius", p(4)},
          {"margin-right", p(2)},
          {"min-height", p(18)}}},
        {"QTabBar::tab:selected", {{"background", "#ffffff"}, {"color", "#333333"}, {"font-weight", "bold"}}},
        {"QGroupBox",
         {{"margin-top", p(16)},
          {"border", "1px solid #d0d0d0"},
          {"border-radius", p(4)},
          {"padding", p(12)},
          {"background", "#ffffff"}}},
        {"QGroupBox::title",
         {{"subcontrol-origin", "margin"},
          {"left", p(12)},
          {"padding", "0 " + p(3)},
          {"font-weight", "bold"}}},
        {"QLineEdit, QComboBox, QCheckBox",
         {{"min-height", p(18)},
          {"max-height", p(18)},
          {"font-size", pt},
          {"padding", p(4) + " " + p(8)},
          {"border", "1px solid #c0c0c0"},
          {"border-radius", p(4)},
          {"background", "white"}}},
        {"QCheckBox", {{"spacing", p(6)}, {"margin", "0"}}},
        {"QPushButton",
         {{"background-color", "#3A779E"},
          {"color", "white"},
          {"border", "none"},
          {"padding", p(4) + " " + p(12)},
          {"border-radius", p(3)},
          {"min-height", p(18)},
          {"max-height", p(18)},
          {"font-size", pt}}},
        {"QPushButton:hover", {{"background-color", "#1D4563"}}},
        {"QPushButton:disabled", {{"background-color", "#a0a0a0"}}},
        {"QTableWidget",
         {{"background", "#ffffff"}, {"border", "1px solid #d0d0d0"}, {"gridline-color", "#e0e0e0"}}},
        {"QHeaderView::section",
         {{"background", "#e1e4e8"}, {"padding", p(4)}, {"border", "none"}, {"font-weight", "bold"}}},
        {"QMenu", {{"background-color", "#ffffff"}, {"border", "1px solid #d0d0d0"}}},
        {"QMenu::item",
         {{"background-color", "transparent"}, {"color", "#333333"}, {"padding", p(4) + " " + p(24)}}},
        {"QMenu::item:selected", {{"background-color", "#3A779E"}, {"color", "white"}}},
        {"QMenu::item:pressed", {{"background-color", "#1D4563"}, {"color", "white"}}},
        {"QMenu::separator", {{"height", "1px"}, {"background", "#d0d0d0"}, {"margin", p(4) + " 0"}}},
    };
}

// Joins the layers for one fixed mode. The dark flag is baked into the text, so changing the mode
// with this sheet means building and setting another one. quiverly_theme_sheet also uses it, with
// dark off, for its unscoped part.
std::string quiverly_stylesheet(double scale, bool dark)
{
    // One normalised value feeds each layer, so text, paddings and component sizes agree within
    // the sheet.
    const double s = normalized(scale);
    std::string sheet = render_rules(base_layer_rules(s));
    // The overrides are added to the base layer and do not replace it, because they lack most of
    // the geometry. Put before the base layer, they would lose to the light colours of the same
    // selectors.
    if (dark)
        sheet += render_rules(dark_override_rules(s));
    // Appended last in both modes, so that at equal specificity the component layer wins over the
    // base and dark tables.
    sheet += component_override_stylesheet(dark, s);
    return sheet;
}

// Gives the attribute selector that marks the dark rules in the combined sheet. It matches a
// widget whose kDarkModeProperty reads as the text true, which a boolean property set to true
// does. Qt evaluates such selectors when it polishes a widget, so after the property changes the
// widget has to be polished again before the new rules show.
std::string dark_scope_attribute()
{
    // Starting from a std::string makes each plus a text concatenation. The quotes belong to the
    // selector and are escaped for that reason.
    return std::string("[") + kDarkModeProperty + "=\"true\"]";
}

// Builds one sheet that serves both modes: the full light sheet without a scope, then the dark
// layers bound to the dark attribute. The mode can then follow a widget property while the sheet
// text stays the same. The price is a longer sheet, as the base layer appears twice.
std::string quiverly_theme_sheet(double scale)
{
    const double s = normalized(scale);
    const std::string scope = dark_scope_attribute();
    // The unscoped part comes first and includes the light component layer. The scoped rules after
    // it gain weight from the attribute and also come later, so they win where the attribute
    // matches.
    std::string sheet = quiverly_stylesheet(s, false);
    // The base layer is repeated in scope to keep the relative weights of the rules. With just the
    // overrides scoped, a dark QPushButton rule would weigh as much as the unscoped
    // QPushButton[qv_role="danger"] and, coming later, would wipe out the role's colours. The
    // scoped copy of the role rule carries both attributes and stays ahead. It also puts base
    // values back above the light component rules before the dark layers follow.
    sheet += render_rules(scope_rules(base_layer_rules(s), scope));
    // Has to follow the scoped base copy, because both now carry the same extra weight and the
    // order decides between them.
    sheet += render_rules(scope_rules(dark_override_rules(s), scope));
    // Asks for the dark tokens outright, whatever mode is active, since this part of the text
    // describes the dark look in either case.
    const ThemeTokens dark_tokens = theme_tokens(true, s);
    // The component rules are taken as tables here, because scope_rules works on rules and not on
    // finished text. They follow the dark overrides, in the same order as in quiverly_stylesheet.
    sheet += render_rules(scope_rules(component_rules(dark_tokens), scope));
    sheet += render_rules(scope_rules(field_button_rules(dark_tokens), scope));
    return sheet;
}

// Renders the dark table alone, without scope, base layer or component layer. Text that uses it
// needs the base layer in front, or borders given just by colour and most paddings are left unset.
// The scale may be raw, as the table builder normalises it.
std::string dark_theme_overrides(double scale)
{
    return render_rules(dark_override_rules(scale));
}

// Renders the legacy table with nothing added: no dark variant and no component layer. The scale
// may be raw here too.
std::string legacy_settings_stylesheet(double scale)
{
    return render_rules(legacy_settings_rules(scale));
}

} // namespace qv::ui
