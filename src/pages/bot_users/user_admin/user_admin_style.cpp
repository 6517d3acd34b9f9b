#include "pages/bot_users/user_admin/user_admin_style.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>
#include <QVariant>

#include "ui/flow_layout.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::bot_users::user_admin {
namespace {

int scaled(double value, int minimum, double factor)
{
    return std::max(minimum, ui::near(value * factor));
}

struct RoleColours
{
    const char* role;
    const char* background;
    const char* text;
    const char* border;
};

constexpr RoleColours kRoles[] = {
    {"success", "#eaf8ef", "#1b7b43", "#a6e4be"},
    {"danger", "#fff0f0", "#c62836", "#ffb5bd"},
    {"warning", "#fff6e8", "#9a5b00", "#ffd495"},
    {"info", "#eef6ff", "#145fd6", "#a9ccff"},
};

const RoleColours& colours_of(const QString& role)
{
    for (const auto& r : kRoles)
        if (role == QLatin1String(r.role))
            return r;
    return kRoles[3];
}

} // namespace

double active_ui_scale()
{
    const auto* app = QCoreApplication::instance();
    const QVariant value = app != nullptr ? app->property(ui::kScaleProperty) : QVariant();
    bool ok = false;
    const double raw = value.isValid() ? value.toDouble(&ok) : 0.0;
    const double s = ok && raw != 0.0 && std::isfinite(raw) ? raw : 1.0;
    return std::clamp(s, ui::UI_SCALE_MIN, ui::UI_SCALE_MAX);
}

double layout_scale()
{
    return std::clamp(1.0 + (active_ui_scale() - 1.0) * 0.38, 0.9, 1.4);
}

double font_scale()
{
    return std::clamp(1.0 + (active_ui_scale() - 1.0) * 0.35, 0.92, 1.32);
}

int spx(double value, int minimum)
{
    return scaled(value, minimum, layout_scale());
}

int font_px(double value, int minimum)
{
    return scaled(value, minimum, font_scale());
}

QString users_stylesheet()
{
    const auto s = [](double a, int b) {
        return QString::number(spx(a, b));
    };
    const auto f = [](double a) {
        return QString::number(font_px(a));
    };
    QString css;
    css += "QFrame#botUsersShell{background:#f7faff;border:1px solid #d7e4f5;border-radius:" + s(18, 12) +
           "px;}";
    css += "QFrame#botUsersSidebar{background:qlineargradient(x1:0,y1:0,x2:0,y2:1,stop:0 #ffffff,stop:1 "
           "#f4f8fe);"
           "border:1px solid #d9e6f7;border-radius:" +
           s(18, 12) + "px;}";
    css +=
        "QFrame#botUsersPanel{background:#ffffff;border:1px solid #dbe7f5;border-radius:" + s(12, 8) + "px;}";
    css +=
        "QFrame#usersHeroPanel{background:qlineargradient(x1:0,y1:0,x2:1,y2:0,stop:0 #ffffff,stop:1 #eef6ff);"
        "border:1px solid #d5e5f8;border-radius:" +
        s(18, 12) + "px;}";
    css += "QFrame#usersSummaryStrip,QFrame#usersViewBar,QFrame#usersCommandBar{background:#ffffff;border:"
           "1px solid "
           "#dbe7f5;border-radius:" +
           s(16, 10) + "px;}";
    css += "QFrame#cashWorkspace,QFrame#cashNavPanel{background:#ffffff;border:1px solid "
           "#dbe7f5;border-radius:" +
           s(14, 9) + "px;}";
    css +=
        "QFrame#cashToolbar{background:#fbfdff;border:1px solid #e2ebf6;border-radius:" + s(14, 9) + "px;}";
    css += "QLabel#usersHeroAvatar{background:#246bfe;color:#ffffff;border-radius:" + s(24, 18) +
           "px;font-size:" + f(24) + "px;font-weight:600;}";
    css += "QLabel#usersHeroTitle{color:#17233c;font-size:" + f(22) + "px;font-weight:600;}";
    css += "QLabel#usersHeroSubtitle{color:#63718b;font-size:" + f(14) + "px;font-weight:500;}";
    css += "QLabel#usersUpdatedBadge{background:#ffffff;border:1px solid #d8e5f4;border-radius:" + s(13, 9) +
           "px;padding:0px " + s(16, 10) + "px;color:#60708a;font-size:" + f(14) + "px;font-weight:500;}";
    css += "QPushButton[qv_kind=\"nav\"]{background:transparent;border:none;border-radius:" + s(13, 8) +
           "px;color:#52627a;font-size:" + f(15) + "px;font-weight:600;min-height:" + s(44, 36) +
           "px;padding:0px " + s(14, 10) + "px;text-align:left;}";
    css += "QPushButton[qv_kind=\"nav\"]:hover{background:#f1f6ff;color:#245fe8;}";
    css += "QPushButton[qv_kind=\"nav\"]:checked{background:#eaf3ff;color:#145fd6;border:1px solid #d5e6ff;"
           "border-right:" +
           s(4, 3) + "px solid #246bfe;}";
    css += "QPushButton[qv_kind=\"stat\"]{background:#ffffff;border:1px solid #dbe7f5;border-radius:" +
           s(13, 8) + "px;color:#17233c;font-size:" + f(14) + "px;font-weight:500;padding:" + s(8, 5) +
           "px " + s(14, 9) + "px;text-align:left;}";
    css += "QPushButton[qv_kind=\"stat\"]:hover{border:1px solid #9fc4ff;background:#fbfdff;}";
    const char* stat_roles[][4] = {{"danger", "#ffd1d6", "#fff4f5", ""},
                                   {"warning", "#ffdca8", "#fff7ec", ""},
                                   {"success", "#bee9d0", "#f0fbf4", ""},
                                   {"info", "#cfe0ff", "#f3f7ff", ""}};
    for (const auto& r : stat_roles)
        css += QStringLiteral("QPushButton[qv_kind=\"stat\"][qv_role=\"%1\"]{border:1px solid %2;"
                              "background:qlineargradient(x1:0,y1:0,x2:1,y2:0,stop:0 %3,stop:1 #ffffff);}")
                   .arg(QLatin1String(r[0]), QLatin1String(r[1]), QLatin1String(r[2]));
    for (const auto& r : kRoles)
        css += QStringLiteral("QPushButton[qv_role=\"%1\"]{background:%2;color:%3;border:1px solid %4;}")
                   .arg(QLatin1String(r.role),
                        QLatin1String(r.background),
                        QLatin1String(r.text),
                        QLatin1String(r.border));
    css += "QPushButton[qv_role]{border-radius:" + s(10, 7) + "px;font-size:" + f(14) +
           "px;font-weight:600;padding:" + s(8, 5) + "px " + s(14, 9) + "px;}";
    css += "QPushButton#tableActionButton{border-radius:" + s(10, 7) + "px;font-size:" + f(14) +
           "px;font-weight:600;padding:" + s(7, 5) + "px " + s(16, 10) + "px;}";
    css += "QPushButton[qv_kind=\"view_tab\"],QPushButton#cashSegmentButton{background:transparent;border:"
           "1px solid "
           "transparent;border-radius:" +
           s(12, 8) + "px;color:#52627a;font-size:" + f(15) + "px;font-weight:600;min-height:" + s(40, 32) +
           "px;padding:0px " + s(22, 12) + "px;}";
    css += "QPushButton[qv_kind=\"view_tab\"]:hover,QPushButton#cashSegmentButton:hover{background:#f3f8ff;"
           "border:1px "
           "solid #cfe0ff;color:#145fd6;}";
    css +=
        "QPushButton[qv_kind=\"view_tab\"]:checked,QPushButton#cashSegmentButton:checked{background:#246bfe;"
        "border:1px solid #246bfe;color:#ffffff;}";
    css +=
        "QLineEdit,QComboBox,QSpinBox,QDoubleSpinBox,QDateEdit{background:#fbfdff;border:1px solid #d6e2f1;"
        "border-radius:" +
        s(10, 7) + "px;color:#24324a;font-size:" + f(14) + "px;font-weight:500;min-height:" + s(42, 34) +
        "px;padding:0px " + s(12, 8) + "px;}";
    css += "QLineEdit:focus,QComboBox:focus,QSpinBox:focus,QDoubleSpinBox:focus,QDateEdit:focus{background:#"
           "ffffff;"
           "border:1px solid #7aa8ff;}";
    css += "QProgressBar{background:#f3f7fc;border:1px solid #d5e2f3;border-radius:" + s(8, 6) +
           "px;color:#ffffff;font-size:" + f(13) + "px;font-weight:650;min-height:" + s(14, 10) +
           "px;text-align:center;}";
    css += "QProgressBar::chunk{background:#246bfe;border-radius:" + s(7, 5) + "px;}";
    css += "QTabWidget#usersMainTabs::pane{border:1px solid #dbe7f5;border-radius:" + s(16, 10) +
           "px;background:#ffffff;top:-1px;}";
    css += "QTreeWidget{background:#ffffff;alternate-background-color:#f8fbff;border:1px solid #e2ebf6;"
           "border-radius:" +
           s(12, 8) + "px;color:#24324a;font-size:" + f(14) + "px;selection-background-color:#e8f1ff;}";
    css += "QTreeWidget::item{border-bottom:1px solid #edf2f8;}";
    css +=
        "QHeaderView::section{background:#f8fbff;border:none;border-bottom:1px solid #dbe7f5;color:#22304a;"
        "font-size:" +
        f(13) + "px;font-weight:600;padding:" + s(9, 6) + "px;}";
    return css;
}

QString stars_panel_stylesheet()
{
    QString css = "QFrame#cashDashboard{background:#ffffff;border:1px solid #dbe7f5;border-radius:" +
                  QString::number(spx(18, 12)) + "px;}";
    css += "QFrame#cashMetricCard{background:#fbfdff;border:1px solid #dbe7f5;border-radius:" +
           QString::number(spx(14, 9)) + "px;}";
    const char* cards[][3] = {{"success", "#f1fbf5", "#b9e7cc"},
                              {"warning", "#fff8ed", "#ffdba6"},
                              {"danger", "#fff4f5", "#ffd1d6"},
                              {"info", "#f5f8ff", "#cfe0ff"}};
    for (const auto& c : cards)
        css += QStringLiteral("QFrame#cashMetricCard[qv_role=\"%1\"]{background:%2;border:1px solid %3;}")
                   .arg(QLatin1String(c[0]), QLatin1String(c[1]), QLatin1String(c[2]));
    css += "QLabel[qv_kind=\"cashMetricTitle\"]{color:#5f6f8a;font-size:" + QString::number(font_px(13)) +
           "px;font-weight:600;}";
    css += "QLabel[qv_kind=\"cashMetricValue\"]{color:#17233c;font-size:" + QString::number(font_px(21)) +
           "px;font-weight:650;}";
    return css;
}

int action_base_width(const QString& text)
{
    static const std::pair<const char*, int> kWidths[] = {
        {"Approva", 142},
        {"Rifiuta", 128},
        {"Elimina", 136},
        {"Scrivi", 126},
        {"Banna", 126},
        {"Sbanna", 138},
        {"Rinnova", 142},
        {"Normale", 152},
        {"Admin", 132},
        {"Premium", 152},
        {"Modifica", 148},
    };
    for (const auto& [name, width] : kWidths)
        if (text == QString::fromUtf8(name))
            return width;
    return 132;
}

void style_action_button(QPushButton* button, const QString& role)
{
    if (button == nullptr)
        return;
    const QString chosen = !role.isEmpty() ? role : button->property("qv_role").toString();
    const auto& c = colours_of(chosen.isEmpty() ? QStringLiteral("info") : chosen);
    const int base = action_base_width(button->text());
    const int text_width = QFontMetrics(button->font()).horizontalAdvance(button->text());
    button->setMinimumWidth(
        std::max(spx(base, std::max(94, static_cast<int>(base * 0.74))), text_width + spx(88, 60)));
    button->setMinimumHeight(spx(48, 38));
    button->setMaximumHeight(spx(66, 50));
    button->setIconSize(QSize(spx(18, 14), spx(18, 14)));
    button->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    button->setStyleSheet(
        QStringLiteral("QPushButton{padding:%1px %2px;font-size:%3px;font-weight:600;"
                       "border-radius:%4px;background:%5;color:%6;border:1px solid %7;}")
            .arg(spx(8, 6))
            .arg(spx(18, 12))
            .arg(font_px(14))
            .arg(spx(10, 7))
            .arg(QLatin1String(c.background), QLatin1String(c.text), QLatin1String(c.border)));
}

namespace {

const char* const kFitName = "qv_tree_fit";

/// Refits its tree whenever the viewport is shown or changes width.
class TreeFit final : public QObject
{
public:
    explicit TreeFit(QTreeWidget* tree)
        : QObject(tree)
        , m_tree(tree)
    {
        setObjectName(QLatin1String(kFitName));
        tree->viewport()->installEventFilter(this);
    }

    std::optional<int> action; // the wanted width of the action column, scaled
    std::map<int, int> fixed;  // column: wanted width, scaled

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const auto type = event->type();
        if ((type == QEvent::Resize || type == QEvent::Show) && watched == m_tree->viewport())
            fit_admin_tree(m_tree);
        return false;
    }

private:
    QTreeWidget* m_tree;
};

TreeFit* fit_of(QTreeWidget* tree)
{
    auto* found = tree->findChild<QObject*>(QLatin1String(kFitName), Qt::FindDirectChildrenOnly);
    return found != nullptr ? static_cast<TreeFit*>(found) : new TreeFit(tree);
}

/// What the action column needs: (all of a cell's buttons on one line, its widest button), with the
/// cell's margins, over the tree's rows.
std::pair<int, int> action_floors(QTreeWidget* tree)
{
    const int last = tree->columnCount() - 1;
    int line = 0;
    int widest = 0;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        auto* cell = tree->itemWidget(tree->topLevelItem(i), last);
        if (cell == nullptr)
            continue;
        const QMargins m = cell->contentsMargins();
        const auto* flow = dynamic_cast<const ui::FlowLayout*>(cell->layout());
        const int gap = flow != nullptr ? flow->flow_spacing() : 0;
        int row = -gap;
        for (auto* b : cell->findChildren<QPushButton*>()) {
            const int w = std::max(b->minimumWidth(), b->sizeHint().width());
            widest = std::max(widest, w + m.left() + m.right());
            row += w + gap;
        }
        line = std::max(line, row + m.left() + m.right());
    }
    const int least = spx(180, 140);
    return {std::max(line, least), std::max(widest, least)};
}

} // namespace

int first_column_floor()
{
    return spx(180, 140);
}

void fit_admin_tree(QTreeWidget* tree)
{
    if (tree == nullptr)
        return;
    auto* fit = fit_of(tree);
    const int columns = tree->columnCount();
    const int width = tree->viewport()->width();
    // A tree never shown has no width of its own yet: it keeps the widths asked for until it is shown.
    if (columns < 2 || width <= 0 || !tree->isVisible())
        return;
    std::map<int, int> widths = fit->fixed;
    const int last = columns - 1;
    if (fit->action)
        widths[last] = *fit->action;
    int excess = first_column_floor() - width;
    for (const auto& [column, w] : widths)
        excess += w;
    // Who gives way, in turn: the action column down to one line of buttons, the fixed columns to 70 %,
    // the action column down to its widest button (the buttons wrap), the fixed columns to the header's
    // minimum section.
    const auto [one_line, widest] = fit->action ? action_floors(tree) : std::pair<int, int>{0, 0};
    auto shrink = [&](int column, int floor) {
        auto& w = widths[column];
        const int give = std::clamp(w - floor, 0, std::max(0, excess));
        w -= give;
        excess -= give;
    };
    if (fit->action)
        shrink(last, one_line);
    for (const auto& [column, w] : fit->fixed)
        shrink(column, std::max(tree->header()->minimumSectionSize(), w * 7 / 10));
    if (fit->action)
        shrink(last, widest);
    for (const auto& [column, w] : fit->fixed)
        shrink(column, tree->header()->minimumSectionSize());
    for (const auto& [column, w] : widths)
        if (column >= 0 && column < columns && tree->columnWidth(column) != w)
            tree->setColumnWidth(column, w);
    // A cell that wraps its buttons needs a taller row.
    const int base = tree->property("qv_row_height").toInt();
    const int cell_width = tree->columnWidth(last);
    bool changed = false;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        auto* item = tree->topLevelItem(i);
        auto* cell = tree->itemWidget(item, last);
        if (cell == nullptr)
            continue;
        const int wanted = base > 0 ? base : item->sizeHint(0).height();
        const int height = std::max(wanted, cell->hasHeightForWidth() ? cell->heightForWidth(cell_width) : 0);
        if (item->sizeHint(0).height() == height && cell->minimumHeight() == height &&
            cell->maximumHeight() == height)
            continue;
        // The view bounds a row by its cell's height limits (the cell's own hint measures its buttons at
        // their narrowest): those go first.
        cell->setFixedHeight(height);
        for (int c = 0; c < columns; ++c)
            item->setSizeHint(c, QSize(item->sizeHint(c).width(), height));
        changed = true;
    }
    if (changed)
        tree->doItemsLayout();
}

void configure_admin_tree(QTreeWidget* tree,
                          std::optional<int> action_width,
                          const std::map<int, int>& fixed_columns)
{
    if (tree == nullptr)
        return;
    tree->setProperty("qv_table_fixed_width", false);
    tree->setRootIsDecorated(false);
    tree->setAlternatingRowColors(true);
    tree->setWordWrap(true);
    tree->setTextElideMode(Qt::ElideMiddle);
    tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tree->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    auto* header = tree->header();
    header->setHighlightSections(false);
    header->setStretchLastSection(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setFixedHeight(spx(44, 34));
    header->setMinimumSectionSize(spx(112, 80));
    const int columns = tree->columnCount();
    for (int c = 0; c < columns; ++c)
        header->setSectionResizeMode(c, QHeaderView::Interactive);
    if (columns > 0)
        header->setSectionResizeMode(0, QHeaderView::Stretch);
    for (const auto& [column, width] : fixed_columns) {
        if (column < 0 || column >= columns)
            continue;
        header->setSectionResizeMode(column, QHeaderView::Fixed);
        tree->setColumnWidth(column, spx(width, std::max(80, static_cast<int>(width * 0.7))));
    }
    if (action_width && columns > 1) {
        header->setSectionResizeMode(columns - 1, QHeaderView::Fixed);
        tree->setColumnWidth(columns - 1,
                             spx(*action_width, std::max(180, static_cast<int>(*action_width * 0.7))));
    }
    auto* fit = fit_of(tree);
    fit->fixed.clear();
    for (const auto& [column, width] : fixed_columns)
        if (column >= 0 && column < columns)
            fit->fixed[column] = tree->columnWidth(column);
    fit->action =
        action_width && columns > 1 ? std::optional<int>(tree->columnWidth(columns - 1)) : std::nullopt;
    fit_admin_tree(tree);
}

void resize_tree_items(QTreeWidget* tree, int row_height)
{
    if (tree == nullptr)
        return;
    const int columns = tree->columnCount();
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        auto* item = tree->topLevelItem(i);
        for (int c = 0; c < columns; ++c)
            item->setSizeHint(c, QSize(spx(100, 80), row_height));
        if (auto* cell = tree->itemWidget(item, columns - 1))
            cell->setMinimumHeight(row_height);
    }
    tree->setProperty("qv_row_height", row_height);
    fit_admin_tree(tree);
}

} // namespace qv::pages::bot_users::user_admin
