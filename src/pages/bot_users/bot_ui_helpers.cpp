/*
 * Builds and styles the widgets shared by the bot pages: sub-tabs, a header band, titled panels
 * and icon buttons. Only the tabs receive a stylesheet here; the others carry object names or a
 * property for style rules to match. The builders return widgets without a parent, so the caller
 * must place them in a layout or delete them.
 */
#include "pages/bot_users/bot_ui_helpers.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace qv::pages::bot_users {

namespace {

// The length is passed explicitly because a string_view need not end in a null character.
QString token(const ui::ThemeTokens& tokens, std::string_view name)
{
    const auto value = tokens.color(name);
    return QString::fromUtf8(value.data(), static_cast<int>(value.size()));
}

} // namespace

// Does nothing on null. The colours are read once and written into the sheet, so it has to be
// called again after a theme change. The object name must stay equal to the one in the selectors,
// or no rule applies.
void apply_bot_tabs_style(QTabWidget* tabs)
{
    if (!tabs)
        return;
    tabs->setObjectName(QStringLiteral("botSubtabs"));
    // Not document mode: Qt stretches a document-mode bar across the whole width, and the bar is centred.
    tabs->setDocumentMode(false);
    const int icon = px(20, 16);
    tabs->setIconSize(QSize(icon, icon));
    const int radius = px(10, 8);
    const int text = px(13, 12);
    const int height = px(42, 36);
    const auto tokens = ui::theme_tokens(ui::is_dark_mode());
    // Each arg() value fills the lowest placeholder number left, so the order of the calls
    // matters: the radius fills both uses of %3, and the last call fills %11 to %14. The hover
    // rule comes after the selected one and, being equally specific, wins on a selected tab under
    // the pointer.
    const QString sheet =
        QStringLiteral(
            "QTabWidget#botSubtabs::pane { border: none; background: transparent; }"
            "QTabWidget#botSubtabs::tab-bar { alignment: center; }"
            "QTabWidget#botSubtabs QTabBar { background: %1; border: 1px solid %2; border-radius: %3px;"
            " padding: %4px; }"
            "QTabWidget#botSubtabs QTabBar::tab { min-height: %5px; background: transparent; color: %6;"
            " border: 1px solid transparent; border-radius: %3px; padding: 0px %7px; margin: %8px %9px;"
            " font-size: %10px; font-weight: 400; }"
            "QTabWidget#botSubtabs QTabBar::tab:selected { color: %11; background: %12; border-color: %13;"
            " font-weight: 400; }"
            "QTabWidget#botSubtabs QTabBar::tab:hover { background: %14; }")
            .arg(token(tokens, "surface"), token(tokens, "border_soft"))
            .arg(radius)
            .arg(px(4))
            .arg(height)
            .arg(token(tokens, "text"))
            .arg(px(18))
            .arg(px(6))
            .arg(px(3))
            .arg(text)
            .arg(token(tokens, "info_text"),
                 token(tokens, "primary_soft"),
                 token(tokens, "info_border"),
                 token(tokens, "hover"));
    tabs->setStyleSheet(sheet);
}

QFrame* bot_header(const QString& title, const QString& subtitle, std::string_view icon_key)
{
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("botHero"));
    frame->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    frame->setMinimumHeight(px(72, 62));
    frame->setMaximumHeight(px(92, 78));
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(px(14), px(12), px(14), px(12));
    row->setSpacing(px(12));
    row->setAlignment(Qt::AlignVCenter);

    const int side = px(42, 34);
    auto* icon = new QLabel;
    icon->setObjectName(QStringLiteral("botHeroIcon"));
    icon->setFixedSize(side, side);
    icon->setAlignment(Qt::AlignCenter);
    const QIcon image = make_icon(icon_key);
    // Without an image the label stays empty but keeps its fixed size, so the titles line up the
    // same way.
    if (!image.isNull())
        icon->setPixmap(image.pixmap(side, side));
    row->addWidget(icon, 0, Qt::AlignVCenter);

    auto* column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(px(3));
    auto* heading = new QLabel(title);
    heading->setObjectName(QStringLiteral("botHeroTitle"));
    auto* sub = new QLabel(subtitle);
    sub->setObjectName(QStringLiteral("botHeroSubtitle"));
    sub->setWordWrap(true);
    column->addWidget(heading);
    column->addWidget(sub);
    row->addLayout(column, 1);
    return frame;
}

// The vertical layout is installed on the frame, so callers add their content through its
// layout(). An empty title adds no label and leaves no gap.
QFrame* panel(const QString& title)
{
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("botPanel"));
    auto* layout = new QVBoxLayout(frame);
    const int margin = px(12);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(px(10));
    if (!title.isEmpty()) {
        auto* label = new QLabel(title);
        label->setObjectName(QStringLiteral("botPanelTitle"));
        layout->addWidget(label);
    }
    return frame;
}

QPushButton* icon_button(const QString& text, std::string_view icon_key, std::string_view role)
{
    auto* button = new QPushButton(text);
    // Set before the button is first shown, so a style rule on the property applies without
    // polishing the widget again.
    button->setProperty("qv_role", QString::fromUtf8(role.data(), static_cast<int>(role.size())));
    set_button_icon(button, icon_key);
    return button;
}

} // namespace qv::pages::bot_users
