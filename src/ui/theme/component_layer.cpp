/*
 * Turns a set of theme tokens into the Qt style sheet of the application's widgets. One function
 * builds the general rules and another the small parts inside spin boxes, combo boxes and check
 * boxes; the style sheet is the text of both, in that order, so the second can refine the first.
 * The pictures for arrows and ticks are named by shape and colour and come from a compiled-in
 * resource. The general rules are also read back to find which dynamic widget properties their
 * selectors depend on.
 */
#include "ui/theme/component_layer.h"

#include <algorithm>
#include <cctype>

#include "ui/theme/theme_tokens.h"

namespace qv::ui {

// Depends on the tokens alone and keeps nothing between calls, so a change of theme or scale means
// building the rules again. The selectors tie it to object names and dynamic properties set
// elsewhere: renaming one there silently drops its styling.
CssRules component_rules(const ThemeTokens& t)
{
    // Needed only for sizes written as literals below. The sizes read from the tokens are used as
    // they come, without applying the scale a second time.
    const double s = t.scale;
    // Gives a std::string so that a colour can be joined to other text with +. The tokens are
    // captured by reference, which is fine because the lambda does not outlive this call.
    const auto c = [&t](std::string_view token) {
        return std::string(t.color(token));
    };
    // For literal sizes that have no lower limit. Where a control must not become too small, the
    // rules call floor_scaled themselves inside std::max: a check box indicator, for instance, is
    // never under 18 pixels.
    const auto f = [s](double v) {
        return css_px(floor_scaled(v, s));
    };
    // The full shorthand sets width, style and colour together. State rules such as hover set just
    // border-color, so the line keeps its width and the widget does not shift.
    const auto solid = [&c](std::string_view token) {
        return "1px solid " + c(token);
    };
    // Sizes shared by many rules are turned into CSS text once, here.
    const std::string text = css_px(t.text_px);
    const std::string small = css_px(t.small_px);
    const std::string radius = css_px(t.radius);
    const std::string radius_lg = css_px(t.radius_lg);
    // The minimum height of ordinary buttons and of input fields, which makes them line up when
    // they stand in one row.
    const std::string control_h = css_px(t.control_h);
    // For the small buttons, such as those in tables. The info button uses it as both minimum and
    // maximum in each direction, which fixes it as a square.
    const std::string compact_h = css_px(t.compact_h);
    const std::string pad_x = css_px(t.pad_x);
    // The upper limit of small buttons, cut to a whole pixel: a compact_h of 30 gives 35.4 and so
    // 35. For tableActionButton a later rule replaces this maximum height with 1.15 times
    // control_h.
    const int compact_max = static_cast<int>(1.18 * t.compact_h);
    // Serves as both minimum and maximum, so table action buttons share one width. A control_h of
    // 36 gives 57, while 28 would give 44 and is raised to 48.
    const std::string action_w = css_px(std::max(48, static_cast<int>(1.6 * t.control_h)));
    // The colours of a button that carries a meaning: success, info, warning or danger. Border
    // width, radius and padding still come from the general QPushButton rule, since only
    // border-color is set here.
    const auto role =
        [&c](std::string_view bg, std::string_view border, std::string_view fg) -> CssDeclarationList {
        return {{"background", c(bg)}, {"border-color", c(border)}, {"color", c(fg)}};
    };
    // Order matters: between selectors of equal weight the later rule wins, so general rules stand
    // before the states and variants that refine them. Weight matters too. An object name
    // outweighs a property, so the plain tableActionButton rule would beat [variant="danger"] and
    // paint such a button in neutral colours; that is why its info and danger forms are repeated
    // with the name in the selector. A new variant meant for table buttons needs the same
    // repetition. Many buttons accept two spellings, variant and qv_role, which must be kept in
    // step.
    return {
        {"QWidget", {{"color", c("text")}, {"font-size", text}}},
        {"QDialog, QMessageBox", {{"background", c("app_bg")}, {"color", c("text")}}},
        {"QStackedWidget, QScrollArea, QScrollArea::viewport",
         {{"background", c("app_bg")}, {"color", c("text")}, {"border-color", c("border_soft")}}},
        {"QComboBox QAbstractItemView, QMenu, QToolTip",
         {{"background", c("surface")},
          {"color", c("text")},
          {"border", solid("border")},
          {"selection-background-color", c("selection_bg")},
          {"selection-color", c("selection_text")}}},
        {"QLabel:disabled, QCheckBox:disabled, QRadioButton:disabled", {{"color", c("disabled_text")}}},
        {"QFrame#serverHero, QFrame#serverMetric, QFrame#serverSection, QFrame#libraryBotHero, "
         "QFrame#summaryCard, QFrame#sectionCard, QFrame#flowCard, QFrame#mediaHero, QFrame#inspectorHero, "
         "QFrame#inspectorToolbar, QFrame#masterHero, QFrame#masterSettingsCard, QFrame#masterActionGroup, "
         "QFrame#toolbarGroup, QWidget#uploadPanel, QWidget#uploadOptionCard, QWidget#uploadSavedRow, "
         "QLabel#uploadStatus, QFrame#botHero, QFrame#botPanel, QFrame#botToolbarPanel, "
         "QWidget#botPaginationBar, QGroupBox#sectionCard, QGroupBox#innerCard",
         {{"background", c("surface")}, {"border", solid("border_soft")}, {"border-radius", radius_lg}}},
        {"QLabel#pageTitle, QLabel#serverTitle, QLabel#botHeroTitle, QLabel#sectionTitle, "
         "QLabel#formSectionTitle, QLabel#masterColumnTitle, QLabel#masterActionTitle, "
         "QLabel#toolbarGroupTitle",
         {{"color", c("title")}, {"background", "transparent"}, {"border", "0"}}},
        {"QLabel#pageSubtitle, QLabel#serverSubtitle, QLabel#mutedText, QLabel#metricCaption, "
         "QLabel#summaryCaption, QLabel#botHeroSubtitle, QLabel#masterStatusText, QLabel#masterFieldLabel",
         {{"color", c("muted")}}},
        {"QLabel#botHeroIcon",
         {{"background", c("primary_soft")},
          {"border", solid("info_border")},
          {"border-radius", radius_lg},
          {"padding", css_px(std::max(4, t.pad_y))}}},
        {"QLabel#botHeroTitle",
         {{"font-size", css_px(std::max(16, t.text_px + 4))},
          {"font-weight", "700"},
          {"background", "transparent"}}},
        {"QLabel#botHeroSubtitle",
         {{"font-size", text},
          {"background", "transparent"},
          {"padding", css_px(std::max(2, t.pad_y - 2)) + " 0"}}},
        {"QFrame#botToolbarPanel QLabel, QWidget#botPaginationBar QLabel",
         {{"color", c("muted")}, {"background", "transparent"}, {"border", "0"}}},
        {"QLabel#botPaginationSummary", {{"color", c("text")}, {"font-weight", "600"}}},
        {"QWidget#uploadOptionCard:hover, QWidget#uploadSavedRow:hover, QFrame#toolbarGroup:hover",
         {{"background", c("hover")}, {"border-color", c("info_border")}}},
        {"QLabel#uploadStatus",
         {{"color", c("info_text")},
          {"background", c("info_bg")},
          {"border-color", c("info_border")},
          {"font-weight", "700"},
          {"padding", css_px(std::max(6, t.pad_y + 2)) + " " + pad_x}}},
        {"QScrollArea#uploadProgressScroll",
         {{"background", c("surface")}, {"border", solid("border_soft")}, {"border-radius", radius_lg}}},
        {"QPushButton, QToolButton",
         {{"min-height", control_h},
          {"border", solid("border")},
          {"border-radius", radius},
          {"padding", css_px(t.pad_y) + " " + pad_x},
          {"background", c("surface_soft")},
          {"color", c("text")},
          {"font-size", text},
          {"font-weight", "500"}}},
        {"QPushButton:hover, QToolButton:hover",
         {{"background", c("hover")}, {"border-color", c("info_border")}}},
        {"QPushButton:disabled, QToolButton:disabled",
         {{"color", c("disabled_text")},
          {"background", c("disabled_bg")},
          {"border-color", c("border_soft")}}},
        {"QPushButton#qvThemeButton",
         {{"min-width", f(84)},
          {"max-width", f(104)},
          {"min-height", f(26)},
          {"max-height", f(32)},
          {"padding", "0 " + css_px(std::max(8, t.pad_x))},
          {"color", c("text")},
          {"background", c("surface_soft")},
          {"border", solid("border")},
          {"border-radius", f(16)},
          {"font-size", small},
          {"font-weight", "800"},
          {"text-align", "center"}}},
        {"QPushButton#qvThemeButton:hover", {{"background", c("hover")}, {"border-color", c("info_border")}}},
        {"QPushButton#qvThemeButton:checked",
         {{"color", c("info_text")}, {"background", c("primary_soft")}, {"border-color", c("info_border")}}},
        {"QPushButton[qv_breadcrumb=\"true\"]",
         {{"min-height", css_px(std::max(28, static_cast<int>(0.9 * t.control_h)))},
          {"padding", "0 " + css_px(std::max(10, t.pad_x))},
          {"color", c("text")},
          {"background", "transparent"},
          {"border", "1px solid transparent"},
          {"border-radius", radius},
          {"font-weight", "700"},
          {"text-align", "left"}}},
        {"QPushButton[qv_breadcrumb=\"true\"]:hover, QPushButton[qv_breadcrumb=\"true\"]:focus",
         {{"color", c("title")}, {"background", c("hover")}, {"border-color", c("info_border")}}},
        {"QPushButton[qv_breadcrumb=\"true\"]:pressed",
         {{"color", c("selection_text")}, {"background", c("selection_bg")}, {"border-color", c("primary")}}},
        {"QPushButton[variant=\"primary\"], QPushButton[qv_primary=\"true\"]",
         {{"color", "#ffffff"}, {"background", c("primary")}, {"border-color", c("primary")}}},
        {"QPushButton[variant=\"primary\"]:hover, QPushButton[qv_primary=\"true\"]:hover",
         {{"background", c("primary_hover")}, {"border-color", c("primary_hover")}}},
        {"QPushButton[variant=\"success\"], QPushButton[qv_role=\"success\"]",
         role("success_bg", "success_border", "success_text")},
        {"QPushButton[variant=\"info\"], QPushButton[qv_role=\"info\"]",
         role("info_bg", "info_border", "info_text")},
        {"QPushButton[variant=\"warning\"], QPushButton[qv_role=\"warning\"]",
         role("warning_bg", "warning_border", "warning_text")},
        {"QPushButton[variant=\"danger\"], QPushButton[qv_role=\"danger\"]",
         role("danger_bg", "danger_border", "danger_text")},
        {"QPushButton[qv_text_size=\"small\"], QToolButton[qv_text_size=\"small\"]",
         {{"font-size", small},
          {"padding-left", css_px(std::max(5, t.pad_x - 2))},
          {"padding-right", css_px(std::max(5, t.pad_x - 2))}}},
        {"QPushButton[qv_text_size=\"tiny\"], QToolButton[qv_text_size=\"tiny\"]",
         {{"font-size", css_px(std::max(10, t.small_px - 1))},
          {"padding-left", css_px(std::max(4, t.pad_x - 4))},
          {"padding-right", css_px(std::max(4, t.pad_x - 4))}}},
        {"QPushButton#infoButton, QToolButton#infoButton",
         {{"min-width", compact_h},
          {"max-width", compact_h},
          {"min-height", compact_h},
          {"max-height", compact_h},
          {"padding", "0"},
          {"border", "0"},
          {"background", "transparent"},
          {"color", c("info_text")}}},
        {"QPushButton#infoButton:hover, QToolButton#infoButton:hover",
         {{"border", "0"}, {"background", "transparent"}, {"color", c("title")}}},
        {"QPushButton#tableActionButton, QPushButton#masterIconButton, QPushButton#masterInlineButton",
         {{"min-height", compact_h},
          {"max-height", css_px(compact_max)},
          {"padding", "0"},
          {"background", c("surface")},
          {"color", c("info_text")}}},
        {"QPushButton#masterIconButton, QPushButton#masterInlineButton",
         {{"min-width", compact_h}, {"max-width", css_px(compact_max)}}},
        {"QPushButton#tableActionButton",
         {{"min-width", action_w},
          {"max-width", action_w},
          {"min-height", compact_h},
          {"max-height", css_px(static_cast<int>(1.15 * t.control_h))}}},
        {"QPushButton#tableActionButton[variant=\"info\"], QPushButton#tableActionButton[qv_role=\"info\"]",
         role("info_bg", "info_border", "info_text")},
        {"QPushButton#tableActionButton[variant=\"danger\"], "
         "QPushButton#tableActionButton[qv_role=\"danger\"]",
         role("danger_bg", "danger_border", "danger_text")},
        {"QLineEdit, QComboBox, QSpinBox, QDoubleSpinBox, QTextEdit",
         {{"min-height", control_h},
          {"border", solid("border")},
          {"border-radius", radius},
          {"background", c("surface_alt")},
          {"color", c("text")},
          {"padding", css_px(std::max(4, t.pad_y)) + " " + pad_x},
          {"font-size", text}}},
        {"QLineEdit:focus, QComboBox:focus, QSpinBox:focus, QDoubleSpinBox:focus, QTextEdit:focus",
         {{"border-color", c("primary")}}},
        {"QCheckBox, QRadioButton",
         {{"color", c("text")},
          {"background", "transparent"},
          {"min-height", css_px(std::max(24, floor_scaled(24, s)))},
          {"spacing", css_px(std::max(8, floor_scaled(9, s)))},
          {"font-size", text}}},
        {"QCheckBox::indicator, QRadioButton::indicator",
         {{"width", css_px(std::max(18, floor_scaled(18, s)))},
          {"height", css_px(std::max(18, floor_scaled(18, s)))},
          {"border", "2px solid " + c("info_border")},
          {"background", c("surface_alt")}}},
        {"QCheckBox::indicator", {{"border-radius", css_px(std::max(5, floor_scaled(6, s)))}}},
        {"QRadioButton::indicator", {{"border-radius", css_px(std::max(9, floor_scaled(9, s)))}}},
        {"QCheckBox::indicator:checked, QRadioButton::indicator:checked",
         {{"border-color", c("primary")}, {"background", c("primary")}}},
        {"QCheckBox::indicator:checked", {{"image", "none"}, {"background", c("primary")}}},
        {"QRadioButton::indicator:checked", {{"background", c("primary")}}},
        {"QCheckBox::indicator:hover, QRadioButton::indicator:hover",
         {{"border-color", c("info_text")}, {"background", c("hover")}}},
        {"QCheckBox::indicator:checked:hover, QRadioButton::indicator:checked:hover",
         {{"border-color", c("info_text")}, {"background", c("primary_hover")}}},
        {"QCheckBox::indicator:disabled, QRadioButton::indicator:disabled",
         {{"border-color", c("border_soft")}, {"background", c("disabled_bg")}}},
        {"QTableWidget, QTableView, QTreeWidget, QTreeView, QListWidget, QListView",
         {{"background", c("surface")},
          {"alternate-background-color", c("table_alt")},
          {"color", c("text")},
          {"border", solid("border_soft")},
          {"border-radius", radius_lg},
          {"gridline-color", c("border_soft")},
          {"selection-background-color", c("selection_bg")},
          {"selection-color", c("selection_text")}}},
        {"QTableWidget::item:selected, QTableView::item:selected, QTreeWidget::item:selected, "
         "QTreeView::item:selected, QListWidget::item:selected, QListView::item:selected",
         {{"color", c("selection_text")}, {"background", c("selection_bg")}}},
        {"QHeaderView::section",
         {{"background", c("surface_soft")},
          {"color", c("text")},
          {"border", "0"},
          {"border-bottom", solid("border_soft")},
          {"padding", css_px(std::max(6, t.pad_y + 1))},
          {"font-size", small},
          {"font-weight", "600"}}},
        {"QSplitter#fileManagerSplitter::handle",
         {{"background", "transparent"},
          {"border", "0"},
          {"margin", "0 " + css_px(std::max(3, floor_scaled(4, s)))}}},
        {"QTabWidget::pane", {{"background", "transparent"}, {"border-color", c("border_soft")}}},
        {"QTabBar",
         {{"background", c("surface")}, {"border", solid("border_soft")}, {"border-radius", radius_lg}}},
        {"QTabBar::tab",
         {{"min-height", css_px(static_cast<int>(1.12 * t.control_h))},
          {"color", c("text")},
          {"background", "transparent"},
          {"border", "1px solid transparent"},
          {"border-radius", radius},
          {"padding", "0 " + css_px(static_cast<int>(1.6 * t.pad_x))}}},
        {"QTabBar::tab:selected",
         {{"color", c("info_text")}, {"background", c("primary_soft")}, {"border-color", c("info_border")}}},
        {"QTabBar::tab:hover", {{"background", c("hover")}}},
        {"QProgressBar",
         {{"min-height", css_px(std::max(8, static_cast<int>(0.35 * t.control_h)))},
          {"border", solid("border")},
          {"border-radius", radius},
          {"background", c("surface_soft")},
          {"color", c("text")},
          {"text-align", "center"}}},
        {"QProgressBar::chunk", {{"border-radius", radius}, {"background", c("primary")}}},
        {"QScrollBar::handle",
         {{"background", c("scrollbar")},
          {"border-radius", "6px"},
          {"min-height", "32px"},
          {"min-width", "32px"}}},
    };
}

namespace {

/// The resource URL of a theme picture drawn in one colour.
std::string theme_image(std::string_view name, std::string_view colour)
{
    // The pictures live in a Qt resource that has to be registered before the style sheet refers
    // to it. Repeated calls cost little, as the registration itself runs once.
    register_arrow_images();
    // Drops a leading '#', which is not part of the picture's file name; a colour without one is
    // taken whole.
    std::string hex(colour.substr(colour.starts_with('#') ? 1 : 0));
    // Resource paths are case sensitive, so the digits are brought to lower case. The parameter is
    // unsigned char because std::tolower is undefined for negative values.
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char ch) {
        return static_cast<char>(std::tolower(ch));
    });
    // For the name "arrow-up" and the colour "#8A93A5" the result is
    // url(:/qv-theme/arrow-up-8a93a5.svg). The colour is part of the name and nothing is
    // recoloured at run time, so changing a token used for arrows or ticks also calls for a
    // picture in the new colour.
    return "url(:/qv-theme/" + std::string(name) + "-" + hex + ".svg)";
}

// The direction becomes part of the name: "down" asks for the picture "arrow-down" in the given
// colour.
std::string arrow_image(std::string_view direction, std::string_view colour)
{
    return theme_image("arrow-" + std::string(direction), colour);
}

std::string check_image(std::string_view colour)
{
    return theme_image("check", colour);
}

} // namespace

// Once a style sheet gives a spin box or combo box its own border and background, Qt no longer
// draws their buttons and arrows natively, so each part gets its look here: the button areas, the
// arrows and their hover, pressed and disabled states.
CssRules field_button_rules(const ThemeTokens& t)
{
    const double s = t.scale;
    const auto c = [&t](std::string_view token) {
        return std::string(t.color(token));
    };
    // Used on the left of the buttons and above the lower spin button, so the areas stay
    // distinguishable although they have no border of their own.
    const std::string separator = "1px solid " + c("border_soft");
    // The full form, picture and size together, for an arrow's normal state. The limits keep it at
    // least 8 by 5 pixels at small scales.
    const auto arrow = [&](std::string_view direction, std::string_view token) -> CssDeclarationList {
        return {{"image", arrow_image(direction, t.color(token))},
                {"width", css_px(std::max(8, floor_scaled(10, s)))},
                {"height", css_px(std::max(5, floor_scaled(6, s)))}};
    };
    // The picture alone, for disabled and end-of-range arrows; their width and height carry over
    // from the normal state's rule.
    const auto image = [&](std::string_view direction, std::string_view token) -> CssDeclarationList {
        return {{"image", arrow_image(direction, t.color(token))}};
    };
    // What the spin box buttons and the combo box's drop-down have in common. "border" must come
    // before "border-left": the shorthand resets all four sides and would erase the separator if
    // it came last.
    CssDeclarationList button = {{"subcontrol-origin", "padding"},
                                 {"width", css_px(std::max(16, floor_scaled(18, s)))},
                                 {"border", "0"},
                                 {"border-left", separator},
                                 {"background", "transparent"}};
    // The copy has to be taken before `button` is moved into the rules below; afterwards its
    // contents could not be relied on.
    CssDeclarationList drop_down = button;
    // The drop-down carries its position in its own rule. The two spin buttons share one rule, so
    // their top and bottom positions follow in separate ones.
    drop_down.push_back({"subcontrol-position", "top right"});
    // The disabled and off arrows stand after the normal ones and swap in the paler picture. The
    // white tick goes with the primary colour that fills a checked box; a box that is checked and
    // disabled gets its own tick, border and background together, so that the tick stays visible
    // on the paler fill.
    return {
        {"QAbstractSpinBox::up-button, QAbstractSpinBox::down-button", std::move(button)},
        {"QAbstractSpinBox::up-button", {{"subcontrol-position", "top right"}}},
        {"QAbstractSpinBox::down-button",
         {{"subcontrol-position", "bottom right"}, {"border-top", separator}}},
        {"QAbstractSpinBox::up-button:hover, QAbstractSpinBox::down-button:hover",
         {{"background", c("hover")}}},
        {"QAbstractSpinBox::up-button:pressed, QAbstractSpinBox::down-button:pressed",
         {{"background", c("primary_soft")}}},
        {"QAbstractSpinBox::up-arrow", arrow("up", "muted")},
        {"QAbstractSpinBox::down-arrow", arrow("down", "muted")},
        // off: the value is at that end of the range.
        {"QAbstractSpinBox::up-arrow:disabled, QAbstractSpinBox::up-arrow:off", image("up", "disabled_text")},
        {"QAbstractSpinBox::down-arrow:disabled, QAbstractSpinBox::down-arrow:off",
         image("down", "disabled_text")},
        {"QComboBox::drop-down", std::move(drop_down)},
        {"QComboBox::down-arrow", arrow("down", "muted")},
        {"QComboBox::down-arrow:disabled", image("down", "disabled_text")},
        // A filled box alone reads as a square, not a tick; a disabled one would otherwise draw empty and
        // read as off.
        {"QCheckBox::indicator:checked", {{"image", check_image("#ffffff")}}},
        {"QCheckBox::indicator:checked:disabled",
         {{"image", check_image(t.color("disabled_text"))},
          {"border-color", c("border_soft")},
          {"background", c("disabled_bg")}}},
    };
}

// The names are gathered from the selectors instead of being listed by hand, so a rule with a new
// property in component_rules is picked up without a change here. The result is qv_breadcrumb,
// variant, qv_primary, qv_role and qv_text_size, in order of first appearance. Selectors in
// field_button_rules are not searched: a property used only there would be missing.
const std::vector<std::string>& component_state_properties()
{
    // Filled by the lambda on the first call and kept from then on; C++ guarantees that this
    // happens once even with several threads.
    static const std::vector<std::string> properties = [] {
        std::vector<std::string> out;
        // Any theme and scale would do, because the tokens affect the declarations and never the
        // selectors.
        for (const CssRule& rule : component_rules(theme_tokens(false, 1.0))) {
            // Each "[name=" of a selector list names one property.
            for (std::size_t open = rule.selectors.find('['); open != std::string::npos;
                 open = rule.selectors.find('[', open + 1)) {
                const std::size_t end = rule.selectors.find('=', open);
                // Without a '=' after the bracket there is no further name to cut out, so the
                // search goes on with the next rule.
                if (end == std::string::npos)
                    break;
                // In QPushButton[variant="info"] the bracket is at 11 and the '=' at 19, so 7
                // characters from position 12 are taken: "variant".
                std::string name = rule.selectors.substr(open + 1, end - open - 1);
                // The same property turns up in many selectors, often twice in one list, and is
                // kept once. A linear search is enough for so few names and preserves their order.
                if (std::find(out.begin(), out.end(), name) == out.end())
                    out.push_back(std::move(name));
            }
        }
        return out;
    }();
    return properties;
}

// An absent theme or scale is handed on as it is, so theme_tokens decides what stands in for it.
// The caller gets the text only; applying it to widgets is left to them.
std::string component_override_stylesheet(std::optional<bool> dark, std::optional<double> scale)
{
    // Both sets of rules are built from this one object, so their colours and sizes cannot come
    // from different themes.
    const ThemeTokens tokens = theme_tokens(dark, scale);
    // The field rules must come second. The general rules set "image: none" on a checked check
    // box, and the later rule with the same selector puts the tick back; in the reverse order
    // checked boxes would show a plain filled square.
    return "/* Quiverly component layer */\n" + render_rules(component_rules(tokens)) +
           render_rules(field_button_rules(tokens));
}

} // namespace qv::ui
