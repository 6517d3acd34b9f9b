/*
 * Turns theme tokens, fixed colours and scaled lengths into the inspector's style sheet text, and
 * hands the badge colours to widgets that paint for themselves. Functions add rules to a Sheet in
 * a set order, and the Sheet is then rendered to text. That order matters: Qt lets the more
 * specific selector win and, between equals, the later one, so many rules here refine an earlier
 * one. In dark mode the same base rules are built with the dark tokens, and a second Sheet
 * appended after them replaces light literals. The colour triples serve both the sheet and
 * badge_colours(), which keeps the two in step.
 */
#include "pages/inspector/inspector_style.h"

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <QWidget>

#include "media/inspector/inspector_format.h"
#include "ui/theme/css_rules.h"
#include "ui/theme/theme_runtime.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::inspector {

namespace {

namespace mi = media::inspector;
using ui::CssRule;
using ui::CssRules;

// Font families in order of preference, ending in a generic one. "Segoe UI" needs its quotes
// because of the space, hence the raw string.
constexpr std::string_view kFont = R"(Inter, "Segoe UI", Arial, sans-serif)";

/// A scaled length as the sheet writes it: "13px".
std::string p(int value, int minimum)
{
    // The design length comes first and the minimum second, so each p(13, 12) below reads as 13
    // scaled, with 12 as the minimum.
    return ui::css_px(ui::px(value, minimum));
}

// Makes an owning string of a view. A string_view does not convert to std::string implicitly, so a
// constant such as kFont passes through here before it stands in a declaration or is joined with
// +.
std::string s(std::string_view text)
{
    return std::string(text);
}

/// Builds the rules of one sheet with the tokens of its mode.
class Sheet
{
public:
    explicit Sheet(const ui::ThemeTokens& tokens)
        : m_t(tokens)
    {}

    // Returns a copy, so that the result can be joined directly, as in "1px solid " +
    // x.t("border").
    std::string t(std::string_view token) const { return std::string(m_t.color(token)); }

    // Each call appends a new rule and merges nothing. Adding a selector a second time is
    // therefore how a later rule overrides single properties of an earlier one while the rest stay
    // in force.
    void add(std::string selectors, ui::CssDeclarationList declarations)
    {
        m_rules.push_back({std::move(selectors), std::move(declarations)});
    }

    /// text / background / border, with the badge geometry given.
    void colours(std::string selectors,
                 const std::string& text,
                 const std::string& background,
                 const std::string& border,
                 ui::CssDeclarationList extra = {})
    {
        // The border is always one pixel and solid here; the caller gives its colour alone.
        // Another width or style has to come in through extra.
        ui::CssDeclarationList d{
            {"color", text}, {"background", background}, {"border", "1px solid " + border}};
        // The extras go last because the later of two declarations of one property wins. This lets
        // a caller take back the border written above, as #busyOverlay does.
        d.insert(d.end(), extra.begin(), extra.end());
        add(std::move(selectors), std::move(d));
    }

    [[nodiscard]] const CssRules& rules() const { return m_rules; }

private:
    // Held by reference: the tokens must outlive the Sheet. inspector_style_sheet() declares them
    // before both of its sheets for that reason.
    const ui::ThemeTokens& m_t;
    CssRules m_rules;
};

// One selector list written as several literals that the compiler joins. Every piece but the last
// must end in ", ", or two names would fuse into one selector. dark_block() reuses the list, so a
// card added here is covered in both modes.
const char* const kCards =
    "#rightPanel, #contentCard, #statCard, #seasonCard, #posterCard, #missingSeriesCard, "
    "#missingMergePanel, #bottomStatus, #skipHeaderPanel, #missingWorkflowShell, "
    "#missingPageHeader, #missingOverviewPanel, #missingSeriesPanel, #missingDetailPanel";
// Panels that lie inside a card. Their light look uses fixed colours, so dark_block() has to
// repaint the whole list.
const char* const kInnerPanels = "#missingLibraryPanel, #missingStatusPanel, #missingDetailHeader, "
                                 "#missingMetricCard, #missingSeasonPanel, #folderDuplicateItem, "
                                 "#folderDuplicateItems, #duplicateItemCard";
// Kept apart from kCards because the light border differs. In dark mode both lists get the same
// surface and border, and dark_block() joins them.
const char* const kDuplicatePanels = "#duplicateGroup, #duplicateToolPanel, #folderDuplicateGroup";
const char* const kReadOnly = "#pathText, #lineItem, #matchResult";
// Pointer hover and the selected property share one look. The attribute part matches when the
// widget's dynamic property reads "true".
const char* const kPosterHover =
    "#posterCard:hover, #posterCard[selected=\"true\"], #missingSeriesCard:hover, "
    "#missingSeriesCard[selected=\"true\"]";

// The part of a badge that does not depend on its state, passed to colours() as the extras. The
// four QLabel[state] rules share it, so a change of size is made once. Padding is written as
// vertical, then horizontal.
ui::CssDeclarationList badge_geometry()
{
    return {{"border-radius", p(9, 8)},
            {"padding", p(3, 2) + " " + p(7, 6)},
            {"font-size", p(11, 10)},
            {"font-weight", "700"}};
}

// Like badge_geometry(), with a smaller radius, more room at the sides and heavier text. It is
// repeated in each episode state rule because #episodeState has no stateless rule to take it from.
ui::CssDeclarationList episode_state_geometry()
{
    return {{"border-radius", p(8, 7)},
            {"padding", p(3, 2) + " " + p(8, 6)},
            {"font-size", p(11, 10)},
            {"font-weight", "800"}};
}

// Used by the stateless #missingSeasonSummary rule alone; the resolved and ignored variants keep
// it, since they restate just colours and border.
ui::CssDeclarationList season_summary_geometry()
{
    return {{"border-radius", p(7, 6)},
            {"padding", p(4, 3) + " " + p(6, 5)},
            {"font-size", p(11, 10)},
            {"font-weight", "800"}};
}

void general_look(Sheet& x)
{
    // A type selector also matches subclasses, so every widget under the inspector gets this
    // opaque background, text colour and font unless another rule says otherwise. That is why so
    // many rules below set "transparent".
    x.add("QWidget",
          {{"background", x.t("app_bg")},
           {"color", x.t("text")},
           {"font-family", s(kFont)},
           {"font-size", p(13, 12)}});
    // QLabel and QWidget are equally specific, so this rule has to come after the one above;
    // placed before it, labels would be painted with the page background over their cards.
    x.add("QLabel", {{"background", "transparent"}, {"border", "none"}});
    x.add(kCards,
          {{"background", x.t("surface")},
           {"border", "1px solid " + x.t("border_soft")},
           {"border-radius", p(8, 7)}});
    // The shell is also in kCards. Both selectors are a single object name and so equal in rank,
    // which means this larger radius takes effect because it comes second.
    x.add("#missingWorkflowShell", {{"border-radius", p(9, 8)}});
    x.add("#sidebar", {{"background", x.t("surface")}, {"border", "none"}, {"border-radius", "0px"}});
    x.add(kInnerPanels,
          {{"background", "#FBFDFF"}, {"border", "1px solid #DDE7F5"}, {"border-radius", p(8, 7)}});
    x.add("#skipInfoPanel",
          {{"background", "#F8FBFF"}, {"border", "1px solid #CFE0F7"}, {"border-radius", p(8, 7)}});
    x.add(kDuplicatePanels,
          {{"background", "#FFFFFF"}, {"border", "1px solid " + s(mi::BORDER)}, {"border-radius", p(8, 7)}});
    x.add("QLineEdit, QTextEdit, QPlainTextEdit, QComboBox",
          {{"background", x.t("surface_alt")},
           {"color", x.t("text")},
           {"border", "1px solid " + x.t("border")},
           {"border-radius", p(7, 6)},
           {"padding", p(7, 6)},
           {"min-height", p(32, 28)}});
    x.add("QTableWidget, QTableView",
          {{"background", x.t("surface")},
           {"color", x.t("text")},
           {"alternate-background-color", x.t("table_alt")},
           {"border", "1px solid " + x.t("border_soft")},
           {"gridline-color", x.t("border_soft")},
           {"border-radius", p(8, 7)},
           {"selection-background-color", x.t("selection_bg")},
           {"selection-color", x.t("selection_text")}});
    x.add("QHeaderView::section",
          {{"background", x.t("surface_soft")},
           {"color", x.t("title")},
           {"border", "none"},
           {"border-bottom", "1px solid " + x.t("border_soft")},
           {"padding", p(7, 6)},
           {"font-weight", "700"}});
    // Without this, a widget placed in a cell would carry the QWidget background and hide the
    // row's alternate and selection colours.
    x.add("#tableCellWidget", {{"background", "transparent"}, {"border", "none"}});
    x.add("QListWidget#libraryList",
          {{"background", "transparent"}, {"border", "none"}, {"outline", "none"}});
    x.add("QListWidget#libraryList::item", {{"min-height", p(36, 32)}, {"border-radius", p(7, 6)}});
    x.add("QListWidget#libraryList::item:selected",
          {{"color", x.t("selection_text")}, {"background", x.t("selection_bg")}});
    // Equal minimum and maximum heights pin the bar to one height, whatever the layout offers. The
    // missing episodes bar below is pinned in the same way.
    x.add("QProgressBar#skipProgressBar",
          {{"min-height", p(24, 22)}, {"max-height", p(24, 22)}, {"text-align", "center"}});
    x.add("QProgressBar#missingProgressBar",
          {{"min-height", p(18, 16)}, {"max-height", p(18, 16)}, {"text-align", "center"}});
    x.add("QProgressBar#skipProgressBar::chunk, QProgressBar#missingProgressBar::chunk",
          {{"background", x.t("primary")}});
    // The hero panel is dark in both modes: dark_block() does not restate its background or its
    // title, and changes the text colour of a few labels only.
    x.add("#seriesHero",
          {{"background", "#17213A"}, {"border", "1px solid #233154"}, {"border-radius", p(8, 7)}});
    x.add("#heroTitle", {{"color", "#FFFFFF"}, {"font-size", p(30, 25)}, {"font-weight", "800"}});
    x.add("#heroMeta, #heroOverview, #heroFactKey", {{"color", "#EAF2FF"}});
    x.add("#heroFactValue", {{"color", "#EAF2FF"}, {"font-weight", "700"}});
    // colours() writes a full border first. The extra "none" removes it and border-top then draws
    // the single line above the overlay, so these two extras must stay in this order.
    x.colours("#busyOverlay",
              "#0F376C",
              "#EAF4FF",
              "#C9DEF8",
              {{"border", "none"}, {"border-top", "1px solid #C9DEF8"}, {"font-weight", "700"}});
    x.add("#imagePlaceholder",
          {{"color", "#7890AD"},
           {"background", "#EEF4FC"},
           {"border", "1px dashed #C7D5EA"},
           {"border-radius", p(7, 6)}});
    x.add("#emptyState",
          {{"color", s(mi::MUTED)},
           {"background", "#FFFFFF"},
           {"border", "1px dashed #C7D5EA"},
           {"border-radius", p(8, 7)},
           {"padding", p(22, 18)}});
    x.add(kReadOnly,
          {{"background", "#F7FAFF"},
           {"border", "1px solid #E7EDF6"},
           {"border-radius", p(6, 5)},
           {"padding", p(7, 6)}});
    x.add("#plainPanel", {{"background", "#FBFDFF"}});
}

void typography(Sheet& x)
{
    // No colour is given here, nor for #statValue and #compactValue, so these labels take the text
    // colour of the QWidget rule.
    x.add("#pageTitle", {{"font-size", p(22, 19)}, {"font-weight", "700"}});
    x.add("#sectionTitle, #cardTitle",
          {{"font-size", p(15, 13)}, {"font-weight", "700"}, {"color", x.t("title")}});
    x.add("#inspectorTitle", {{"font-size", p(17, 15)}, {"font-weight", "700"}, {"color", x.t("title")}});
    x.add("#tableTitle", {{"font-weight", "700"}, {"color", x.t("title")}});
    x.add("#statTitle, #formLabel",
          {{"font-size", p(12, 11)}, {"font-weight", "400"}, {"color", x.t("muted")}});
    x.add("#statValue", {{"font-size", p(22, 18)}, {"font-weight", "800"}});
    x.add("#compactValue", {{"font-size", p(14, 12)}, {"font-weight", "700"}, {"line-height", "1.2"}});
    x.add("#skipMetricValue", {{"font-size", p(19, 16)}, {"font-weight", "800"}, {"color", x.t("title")}});
    // The text colour is a fixed light-design value, as for the season and episode titles below.
    // dark_block() gives those names the title token instead.
    x.add("#missingMetricValue", {{"font-size", p(22, 18)}, {"font-weight", "900"}, {"color", s(mi::TEXT)}});
    x.add("#skipHelpText", {{"font-size", p(13, 12)}, {"line-height", "1.25"}, {"color", x.t("muted")}});
    x.add("#muted, #posterMeta, #statSubtitle, #statusText", {{"color", x.t("muted")}});
    x.add("#episodeCode", {{"font-weight", "800"}, {"color", "#1556C0"}});
    x.add("#missingSeasonTitle", {{"font-size", p(14, 12)}, {"font-weight", "800"}, {"color", s(mi::TEXT)}});
    x.add("#episodeTitle", {{"color", s(mi::TEXT)}});
    x.add("#folderDuplicateSeasonTitle", {{"font-weight", "700"}, {"color", s(mi::TEXT)}});
    x.add("QCheckBox#skipMetricCheck",
          {{"color", "#53627A"}, {"font-size", p(12, 11)}, {"font-weight", "700"}});
    // Width and height are the same scaled length, which keeps the tick box square at every
    // interface scale.
    x.add("QCheckBox#skipMetricCheck::indicator", {{"width", p(14, 12)}, {"height", p(14, 12)}});
}

void buttons(Sheet& x)
{
    // The plain button. The variants below add an attribute or an object name, so they outrank it
    // and need to state only what differs; radius, padding and weight carry over from here.
    x.add("QPushButton",
          {{"color", x.t("info_text")},
           {"background", x.t("info_bg")},
           {"border", "1px solid " + x.t("info_border")},
           {"border-radius", p(7, 6)},
           {"padding", p(7, 6) + " " + p(10, 8)},
           {"font-weight", "600"}});
    // A pseudo-state counts as much as an attribute. The primary and tab rules below are thus
    // equal to this one and win by coming later: a primary button keeps its background and border
    // under the pointer. Moved below them, this rule would repaint them on hover.
    x.add("QPushButton:hover", {{"background", x.t("hover")}, {"border-color", x.t("primary")}});
    x.add("QPushButton[qv_primary=\"true\"]",
          {{"color", "#FFFFFF"}, {"background", x.t("primary")}, {"border", "1px solid " + x.t("primary")}});
    x.add("QPushButton[compactAction=\"true\"]",
          {{"min-height", p(28, 26)}, {"max-height", p(28, 26)}, {"font-size", p(12, 11)}});
    // The order of the two border entries matters: "none" clears all four sides, then
    // border-bottom draws the underline that marks the active tab.
    // MediaLibraryHierarchyInspectorTab::tabs() sets the property as the text "true" or "false".
    x.add("QPushButton[tab_active=\"true\"]",
          {{"color", x.t("info_text")},
           {"background", "transparent"},
           {"border", "none"},
           {"border-bottom", "2px solid " + x.t("primary")},
           {"border-radius", "0px"}});
    // Tells an inactive tab from an ordinary button: a button without the tab_active property
    // matches neither value and keeps the normal look.
    x.add("QPushButton[tab_active=\"false\"], QPushButton[breadcrumb=\"true\"]",
          {{"background", "transparent"}, {"border", "none"}});
    x.add("QPushButton#missingWorkflowTab",
          {{"background", "transparent"},
           {"color", x.t("info_text")},
           {"border", "none"},
           {"font-weight", "900"}});
    // Name plus attribute outranks the name alone, so the active tab is filled while weight and
    // missing border still come from the rule above.
    x.add("QPushButton#missingWorkflowTab[active=\"true\"]",
          {{"color", "#FFFFFF"}, {"background", x.t("primary")}});
    x.add("QTabWidget#duplicateWorkflowTabs::pane", {{"border", "none"}});
    x.colours("QTabWidget#duplicateWorkflowTabs QTabBar::tab", "#1556C0", "#EEF5FF", "#CFE0F7");
    x.add("QTabWidget#duplicateWorkflowTabs QTabBar::tab:selected",
          {{"color", "#FFFFFF"}, {"background", s(mi::PRIMARY)}});
    x.add("#collapseButton, #tmdbLinkButton, #selectorToggle",
          {{"background", "#EEF5FF"}, {"border", "1px solid #CFE0F7"}});
    // Adds the text colour to the toggle alone; its background and border come from the shared
    // rule just above.
    x.add("#selectorToggle", {{"color", "#1556C0"}});
    x.add("#tmdbTextLink",
          {{"color", "#1556C0"},
           {"background", "transparent"},
           {"border", "none"},
           {"text-decoration", "underline"},
           {"font-weight", "800"}});
    x.add("#tmdbTextLink:hover", {{"color", s(mi::PRIMARY)}});
}

/// Text / background / border of the light design, per role.
struct Triple
{
    std::string text;
    std::string background;
    std::string border;
};

// These four triples are the light colours for both the sheet and badge_colours(), so a label
// styled by the sheet and a badge painted by a widget match.
const Triple kOk{"#0B7A3B", "#EAF8EF", "#BFE8CC"};
const Triple kWarning{"#9A5B08", "#FFF6E8", "#F4D197"};
const Triple kError{"#A52525", "#FDECEC", "#F5B7B7"};
const Triple kInfo{"#1556C0", "#EEF5FF", "#D4E4FF"};
// The ignored and note roles use literals in both modes instead of tokens. The ignored pair swaps
// text and border between the modes: #475569 is the light text and the dark border, #CBD5E1 the
// reverse.
const Triple kIgnoredLight{"#475569", "#F1F5F9", "#CBD5E1"};
const Triple kIgnoredDark{"#CBD5E1", "#1E293B", "#475569"};
const Triple kNoteLight{"#8A4B00", "#FFF4D6", "#F0C278"};
const Triple kNoteDark{"#FACC15", "#3A2608", "#F59E0B"};

/// The dark tokens of one role: "<prefix>_text", "_bg", "_border".
Triple tokens_of(const Sheet& x, std::string_view prefix)
{
    // Copied to a std::string because the suffixes are joined with +. For "success" the result is
    // success_text, success_bg and success_border, in the field order of Triple.
    const std::string name(prefix);
    return {x.t(name + "_text"), x.t(name + "_bg"), x.t(name + "_border")};
}

/// The labels whose colours carry meaning, with the colours of one design.
void state_colours(Sheet& x,
                   const Triple& ok,
                   const Triple& warning,
                   const Triple& error,
                   const Triple& info,
                   const Triple& ignored,
                   const Triple& note)
{
    // The general badge rules match any label by its state property. The named labels below also
    // carry an object name, which outranks these, so the same state value can look different
    // there.
    x.colours("QLabel[state=\"ok\"]", ok.text, ok.background, ok.border, badge_geometry());
    x.colours(
        "QLabel[state=\"warning\"]", warning.text, warning.background, warning.border, badge_geometry());
    x.colours("QLabel[state=\"error\"]", error.text, error.background, error.border, badge_geometry());
    x.colours("QLabel[state=\"info\"]", info.text, info.background, info.border, badge_geometry());
    // The text is the fixed primary colour in every mode, since only background and border come
    // from the info triple. dark_block() therefore sets the text again after calling this
    // function.
    x.colours("#duplicateLibrary",
              s(mi::PRIMARY),
              info.background,
              info.border,
              {{"border-radius", p(7, 6)}, {"padding", p(3, 2) + " " + p(7, 6)}, {"font-weight", "700"}});
    x.colours("#healthBar",
              ok.text,
              ok.background,
              ok.border,
              {{"border-radius", p(8, 7)}, {"padding", p(7, 6)}, {"font-weight", "700"}});
    x.colours("#bigOk",
              ok.text,
              ok.background,
              ok.border,
              {{"border-radius", p(8, 7)}, {"padding", p(12, 10)}, {"font-weight", "800"}});
    // Missing is shown in the error colours, resolved in the ok ones and future in the info ones;
    // ignored has a triple of its own because it is neither good nor bad.
    x.colours("QLabel#episodeState[state=\"missing\"]",
              error.text,
              error.background,
              error.border,
              episode_state_geometry());
    x.colours("QLabel#episodeState[state=\"resolved\"]",
              ok.text,
              ok.background,
              ok.border,
              episode_state_geometry());
    x.colours("QLabel#episodeState[state=\"future\"]",
              info.text,
              info.background,
              info.border,
              episode_state_geometry());
    x.colours("QLabel#episodeState[state=\"ignored\"]",
              ignored.text,
              ignored.background,
              ignored.border,
              episode_state_geometry());
    // The stateless form is the error look, so a summary whose state is neither resolved nor
    // ignored shows as missing. It also carries the geometry for all variants.
    x.colours(
        "QLabel#missingSeasonSummary", error.text, error.background, error.border, season_summary_geometry());
    // No geometry is passed: padding, radius and font come from the stateless rule, which still
    // applies to this label.
    x.colours("QLabel#missingSeasonSummary[state=\"resolved\"]", ok.text, ok.background, ok.border);
    x.colours(
        "QLabel#missingSeasonSummary[state=\"ignored\"]", ignored.text, ignored.background, ignored.border);
    x.colours("#missingSeriesNote", note.text, note.background, note.border, {{"font-weight", "900"}});
}

/// background / border / left bar of a row or card by state.
struct RowLook
{
    // Points at string literals in the calls below, so nothing here has to be copied or freed.
    const char* selectors;
    std::string background;
    std::string border;
    // Empty means no separate left bar: the left side then keeps the same one-pixel border as the
    // others.
    std::string bar;
};

void row_looks(Sheet& x, const std::vector<RowLook>& looks)
{
    for (const auto& look : looks) {
        // For the light resolved row this gives background #EAF8EF and border 1px #A7E3BA, and the
        // step below adds a 3px left bar in #22A957.
        ui::CssDeclarationList d{{"background", look.background}, {"border", "1px solid " + look.border}};
        // The bar must follow the border entry. "border" sets all four sides, so a bar written
        // before it would be overwritten by the thin line.
        if (!look.bar.empty())
            d.push_back({"border-left", "3px solid " + look.bar});
        x.add(look.selectors, std::move(d));
    }
}

void light_rows(Sheet& x)
{
    // The missing state keeps the base row and adds its bar only.
    x.add("QFrame#missingEpisodeRow", {{"background", "#ffffff"}, {"border", "1px solid #E2EAF5"}});
    x.add("QFrame#missingEpisodeRow[state=\"missing\"]", {{"border-left", "3px solid #F87171"}});
    // Each state rule has one attribute more than its base row or card and so wins over it. For
    // #skipMetricCard the stateless entry is the look of a card without one of the four colour
    // states.
    row_looks(x,
              {{"QFrame#missingEpisodeRow[state=\"resolved\"]", "#EAF8EF", "#A7E3BA", "#22A957"},
               {"QFrame#missingEpisodeRow[state=\"future\"]", "#EEF5FF", "#BBD4FA", "#60A5FA"},
               {"QFrame#missingEpisodeRow[state=\"ignored\"]", "#F4F8FC", "#D4E4F3", "#94A3B8"},
               {"#missingSeriesCard[resolved=\"true\"]", "#EAF8EF", "#8AD1A3", ""},
               {"QFrame#skipMetricCard", "#F8FAFC", "#D9E3F1", ""},
               {"QFrame#skipMetricCard[state=\"green\"]", "#EAF8EF", "#8AD1A3", ""},
               {"QFrame#skipMetricCard[state=\"blue\"]", "#EEF5FF", "#AFCBFA", ""},
               {"QFrame#skipMetricCard[state=\"orange\"]", "#FFF6E8", "#F0C278", ""},
               {"QFrame#skipMetricCard[state=\"red\"]", "#FDECEC", "#F1A4A4", ""}});
    // Equal in rank to the resolved card rule above, so it has to stay below it: a resolved card
    // that is hovered or selected then shows this look instead of its green one.
    x.add(kPosterHover, {{"background", "#F2F7FF"}, {"border", "2px solid " + s(mi::PRIMARY)}});
    x.add("#duplicateItemCard:hover", {{"background", "#F7FAFF"}, {"border", "1px solid #AFCBFA"}});
    x.add("#folderDuplicateEpilogue", {{"border", "none"}});
    x.add("#folderDuplicateSeason",
          {{"background", "#F7FAFF"}, {"border", "1px solid #E2EBF8"}, {"border-radius", p(7, 6)}});
    x.add("#folderDuplicateEpisode",
          {{"background", "#FFFFFF"}, {"border", "1px solid #E6EEF9"}, {"border-radius", p(6, 5)}});
    x.add("#missingWorkflowNav", {{"background", x.t("surface_alt")}});
    x.add("#missingWorkflowStack", {{"background", "transparent"}, {"border", "none"}});
    x.add("#missingWorkflowHint",
          {{"color", x.t("muted")},
           {"border", "1px dashed " + x.t("border_soft")},
           {"border-radius", p(8, 7)},
           {"padding", p(12, 10)}});
}

// Builds the rules common to both modes. It runs for the dark theme too, where x.t() yields dark
// tokens while the literals, including the light triples passed here, stay light until the dark
// block overrides them.
void base_sheet(Sheet& x)
{
    general_look(x);
    typography(x);
    buttons(x);
    state_colours(x, kOk, kWarning, kError, kInfo, kIgnoredLight, kNoteLight);
    light_rows(x);
}

/// Every rule whose base form carries light literal colours, restated with the dark tokens and literals.
void dark_block(Sheet& x)
{
    // Selectors are repeated exactly as in the base rules. A less specific selector here would
    // lose to the base rule even though it comes later.
    const std::string cards = std::string(kCards) + ", " + kDuplicatePanels;
    x.add(cards,
          {{"background", x.t("surface")},
           {"border", "1px solid " + x.t("border_soft")},
           {"border-radius", p(8, 7)}});
    // No radius is given; the base rules have already set it and it stays in force. Many rules in
    // this block restate colours alone for the same reason.
    x.add(std::string(kInnerPanels) + ", #skipInfoPanel",
          {{"background", x.t("surface_alt")}, {"border", "1px solid " + x.t("border_soft")}});
    x.add("QListWidget#libraryList::item:selected",
          {{"color", x.t("info_text")}, {"background", x.t("primary_soft")}});
    // #heroOverview is left out on purpose of the list: it shares the base rule with these two and
    // keeps the light text that suits the dark hero panel.
    x.add("#heroMeta, #heroFactKey", {{"color", x.t("muted")}});
    // Repeats the none and top pair, because colours() writes a full border here as well and it
    // would otherwise frame the whole overlay.
    x.colours("#busyOverlay",
              x.t("info_text"),
              x.t("info_bg"),
              x.t("info_border"),
              {{"border", "none"}, {"border-top", "1px solid " + x.t("info_border")}});
    x.add("#imagePlaceholder, #emptyState",
          {{"color", x.t("muted")},
           {"background", x.t("surface_alt")},
           {"border", "1px dashed " + x.t("border")}});
    // #plainPanel has no border in the light design; in dark mode it joins the read-only fields
    // and gets one.
    x.add(std::string(kReadOnly) + ", #plainPanel",
          {{"background", x.t("surface_alt")},
           {"color", x.t("text")},
           {"border", "1px solid " + x.t("border_soft")},
           {"border-radius", p(7, 6)}});
    x.add("#pageTitle", {{"color", x.t("title")}});
    x.add("#missingMetricValue, #missingSeasonTitle, #episodeTitle, #folderDuplicateSeasonTitle",
          {{"color", x.t("title")}});
    x.add("#episodeCode", {{"color", x.t("info_text")}});
    x.add("QCheckBox#skipMetricCheck", {{"color", x.t("muted")}});

    // Sets just the colours. Padding, radius and font weight still come from the base button rule.
    x.add("QPushButton",
          {{"background", "transparent"}, {"color", x.t("text")}, {"border", "1px solid " + x.t("border")}});
    // Only the border colour changes. The hover background of the base sheet stays active, because
    // a selector with :hover outranks the plain transparent rule above, and it is already a dark
    // token there.
    x.add("QPushButton:hover", {{"border-color", x.t("info_border")}});
    // Restated although the values equal the base rule: the dark hover rule above is equal in rank
    // and comes later than the base one, so without this a hovered primary button would take the
    // info border.
    x.add("QPushButton[qv_primary=\"true\"]",
          {{"color", "#FFFFFF"}, {"background", x.t("primary")}, {"border", "1px solid " + x.t("primary")}});
    // The dark active tab is a filled, rounded box instead of an underlined label. The full border
    // written here also replaces the thicker bottom line of the base rule.
    x.add("QPushButton[tab_active=\"true\"]",
          {{"color", x.t("info_text")},
           {"background", x.t("primary_soft")},
           {"border", "1px solid " + x.t("info_border")},
           {"border-radius", p(7, 6)}});
    x.add("QPushButton[tab_active=\"false\"], QPushButton[breadcrumb=\"true\"]",
          {{"background", "transparent"}, {"border", "none"}, {"color", x.t("muted")}});
    x.add("QPushButton#missingWorkflowTab",
          {{"background", "transparent"}, {"color", x.t("info_text")}, {"border", "none"}});
    x.add("QPushButton#missingWorkflowTab[active=\"true\"]",
          {{"color", "#FFFFFF"}, {"background", x.t("primary")}});
    x.colours("QTabWidget#duplicateWorkflowTabs QTabBar::tab",
              x.t("info_text"),
              x.t("primary_soft"),
              x.t("info_border"));
    x.add("QTabWidget#duplicateWorkflowTabs QTabBar::tab:selected",
          {{"color", "#FFFFFF"}, {"background", x.t("primary")}});
    x.add("#collapseButton, #tmdbLinkButton, #selectorToggle",
          {{"background", x.t("primary_soft")}, {"border", "1px solid " + x.t("info_border")}});
    x.add("#selectorToggle, #tmdbTextLink", {{"color", x.t("info_text")}});
    x.add("#tmdbTextLink:hover", {{"color", x.t("primary")}});

    // Runs the same rules a second time with token colours. Since the selectors are identical and
    // come later, each one replaces its light counterpart.
    state_colours(x,
                  tokens_of(x, "success"),
                  tokens_of(x, "warning"),
                  tokens_of(x, "danger"),
                  tokens_of(x, "info"),
                  kIgnoredDark,
                  kNoteDark);
    // Must follow state_colours(), which has just written the fixed primary colour as this label's
    // text.
    x.add("#duplicateLibrary", {{"color", x.t("info_text")}});

    x.add("QFrame#missingEpisodeRow",
          {{"background", x.t("surface")}, {"border", "1px solid " + x.t("border_soft")}});
    // The light bar rule for this state outranks the plain dark row above and would stay in force,
    // so the bar has to be restated with the same selector.
    x.add("QFrame#missingEpisodeRow[state=\"missing\"]", {{"border-left", "3px solid #fb7185"}});
    row_looks(x,
              {{"QFrame#missingEpisodeRow[state=\"resolved\"]", "#10351f", "#22c55e", "#86efac"},
               {"QFrame#missingEpisodeRow[state=\"future\"]", "#102b4d", "#38bdf8", "#7dd3fc"},
               {"QFrame#missingEpisodeRow[state=\"ignored\"]", "#111827", "#334155", "#64748b"},
               {"#missingSeriesCard[resolved=\"true\"]", "#10351f", "#22c55e", ""},
               {"QFrame#skipMetricCard", x.t("surface_alt"), x.t("border_soft"), ""},
               {"QFrame#skipMetricCard[state=\"green\"]", "#10351f", "#22c55e", ""},
               {"QFrame#skipMetricCard[state=\"blue\"]", "#102b4d", "#38bdf8", ""},
               {"QFrame#skipMetricCard[state=\"orange\"]", "#3a2608", "#f59e0b", ""},
               {"QFrame#skipMetricCard[state=\"red\"]", "#3b1218", "#fb7185", ""}});
    // Stays below row_looks() for the same reason as in light_rows(): it ties with the resolved
    // card rule and must win.
    x.add(kPosterHover, {{"background", x.t("surface_alt")}, {"border", "2px solid " + x.t("primary")}});
    x.add("#folderDuplicateSeason, #folderDuplicateEpisode",
          {{"background", x.t("surface_alt")}, {"border", "1px solid " + x.t("border_soft")}});
}

} // namespace

QString inspector_style_sheet(bool dark)
{
    // One set of tokens serves both sheets and lives until the end of the function, as the
    // references inside them require.
    const ui::ThemeTokens tokens = ui::theme_tokens(dark);
    Sheet sheet(tokens);
    base_sheet(sheet);
    std::string css = ui::render_rules(sheet.rules());
    // The dark text is appended, never put first, because its rules win over equal base rules by
    // position. In light mode the result is the base sheet alone.
    if (dark) {
        Sheet block(tokens);
        dark_block(block);
        css += ui::render_rules(block.rules());
    }
    return QString::fromStdString(css);
}

BadgeColours badge_colours(const QString& state, bool dark)
{
    // Painted for every badge of every card: the tokens are read once per mode and state.
    static std::map<std::pair<bool, QString>, BadgeColours> known;
    // A state that was asked for before returns here without touching the tokens. The key holds
    // the mode as well, so a theme change needs no clearing of the cache.
    if (const auto found = known.find({dark, state}); found != known.end())
        return found->second;
    const ui::ThemeTokens tokens = ui::theme_tokens(dark);
    // A lambda called on the spot, so the triple is chosen by early returns. Example: "error" in
    // dark mode reads danger_text, danger_bg and danger_border; in light mode it gives kError.
    const auto triple = [&]() -> Triple {
        const auto token = [&](const char* prefix) {
            const std::string name(prefix);
            return Triple{std::string(tokens.color(name + "_text")),
                          std::string(tokens.color(name + "_bg")),
                          std::string(tokens.color(name + "_border"))};
        };
        if (state == QLatin1String("ok"))
            return dark ? token("success") : kOk;
        if (state == QLatin1String("warning"))
            return dark ? token("warning") : kWarning;
        if (state == QLatin1String("error"))
            return dark ? token("danger") : kError;
        // Any other state, "info" and an empty one included, gets the info colours. It is cached
        // under its own text, so each distinct state takes one entry per mode.
        return dark ? token("info") : kInfo;
    }();
    const auto colour = [](const std::string& text) {
        return QColor(QString::fromStdString(text));
    };
    // Stores the entry and returns a copy of it, so callers hold no reference into the map.
    return known[{dark, state}] = {colour(triple.text), colour(triple.background), colour(triple.border)};
}

void apply_style(QWidget* inspector)
{
    // A null widget is accepted and does nothing.
    if (inspector == nullptr)
        return;
    // The mode is read at the time of the call, so the sheet does not follow a theme change by
    // itself; this has to be called again.
    ui::set_page_stylesheet(inspector, inspector_style_sheet(ui::is_dark_mode()));
}

} // namespace qv::pages::inspector
