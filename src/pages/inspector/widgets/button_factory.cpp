#include "pages/inspector/widgets/button_factory.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>

#include "ui/icon_helpers.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::inspector {

QPushButton* button(const QString& text, std::string_view icon, bool primary)
{
    auto* made = new QPushButton(text);
    made->setCursor(Qt::PointingHandCursor);
    made->setProperty("qv_primary", primary ? QStringLiteral("true") : QStringLiteral("false"));
    made->setProperty("variant", primary ? QStringLiteral("primary") : QStringLiteral("info"));
    made->setMinimumHeight(ui::px(32, 28));
    if (!text.isEmpty())
        made->setMinimumWidth(QFontMetrics(made->font()).horizontalAdvance(text) + ui::px(46, 38));
    made->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    if (!icon.empty())
        ui::set_button_icon(made, icon);
    return made;
}

QLabel* set_label_selectable(QLabel* label)
{
    if (label == nullptr)
        return label;
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard |
                                   Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    return label;
}

void set_widget_labels_selectable(QWidget* widget)
{
    if (widget == nullptr)
        return;
    if (auto* label = qobject_cast<QLabel*>(widget))
        set_label_selectable(label);
    for (auto* label : widget->findChildren<QLabel*>())
        set_label_selectable(label);
}

} // namespace qv::pages::inspector
