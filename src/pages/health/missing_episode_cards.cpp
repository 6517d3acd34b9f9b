/*
 * Builds the poster card that stands for one series group in a grid, and a title label that copies
 * a prepared text when pressed. The card reads its record in the constructor and makes its child
 * widgets from it; a later width change recomputes the poster, note and total heights, and a
 * selection change flips a style property. A press sends the card's group out as a variant map, so
 * the receiver needs no access to the card itself.
 */
#include "pages/health/missing_episode_cards.h"

#include <cmath>

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QStyle>
#include <QVBoxLayout>

#include "media/inspector/inspector_format.h"
#include "pages/inspector/widgets/cards.h"
#include "pages/shared/json_variant.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::health {

namespace {

using ui::px;

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

// A style sheet rule that tests a dynamic property is matched when the widget is polished, so
// changing the property alone leaves the old look. Dropping and reapplying the style makes the new
// value show.
void repolish(QWidget* w)
{
    w->style()->unpolish(w);
    w->style()->polish(w);
}

} // namespace

MissingEpisodeSeriesCard::MissingEpisodeSeriesCard(Record group, QWidget* parent)
    : QFrame(parent)
    , m_group(std::move(group))
{
    setObjectName(QStringLiteral("missingSeriesCard"));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setMinimumWidth(px(116, 104));
    setProperty("resolved", card_resolved(m_group) ? QStringLiteral("true") : QStringLiteral("false"));
    setProperty("selected", QStringLiteral("false"));
    const bool dark = ui::is_dark_mode();

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(px(6, 5), px(6, 5), px(6, 5), px(6, 5));
    column->setSpacing(px(4, 3));

    m_summary = new QLabel(q(season_summary_text(m_group, dark)));
    m_summary->setObjectName(QStringLiteral("missingSeasonSummary"));
    m_summary->setTextFormat(Qt::RichText);
    m_summary->setWordWrap(true);
    m_summary->setMaximumHeight(px(34, 30));
    m_summary->setProperty("state", q(season_summary_state(m_group)));
    m_summary->setToolTip(q(season_tooltip(m_group)));
    column->addWidget(m_summary);

    m_image = new inspector::CroppedImageLabel(2.0 / 3.0);
    m_image->setFixedSize(px(96, 86), px(144, 129));
    column->addWidget(m_image, 0, Qt::AlignHCenter);

    std::string title = m_group.value("series_title", std::string());
    auto* title_label = new QLabel(q(title.empty() ? std::string("Senza titolo") : title));
    title_label->setObjectName(QStringLiteral("posterTitle"));
    title_label->setWordWrap(true);
    title_label->setFixedHeight(px(32, 28));
    column->addWidget(title_label);

    auto* meta = new QLabel(q(card_meta_text(m_group)));
    meta->setObjectName(QStringLiteral("posterMeta"));
    meta->setFixedHeight(px(28, 24));
    column->addWidget(meta);

    const std::string note = m_group.value("series_note", std::string());
    // m_note stays null for a group without a note, and set_card_width relies on that to leave out
    // the extra height.
    if (!note.empty()) {
        m_note = new QLabel(QStringLiteral("Nota: ") + q(media::inspector::short_note(Record(note), 64)));
        m_note->setObjectName(QStringLiteral("missingSeriesNote"));
        m_note->setWordWrap(true);
        m_note->setToolTip(q(note));
        column->addWidget(m_note);
    }

    auto* badges = new QHBoxLayout;
    badges->setSpacing(px(4, 3));
    for (const auto& badge : card_badges(m_group))
        badges->addWidget(new inspector::StatusBadge(q(badge.text), q(badge.state)));
    badges->addStretch(1);
    column->addLayout(badges);
}

void MissingEpisodeSeriesCard::set_card_width(int width)
{
    width = std::max(px(116, 104), width);
    setFixedWidth(width);
    const int image_width = std::max(px(88, 80), width - px(12, 10));
    // The poster keeps a 2:3 shape. In the default rounding mode nearbyint sends a tie to the even
    // number, so a width of 123 gives 184.5 and then 184, while 125 gives 187.5 and then 188.
    const int image_height = static_cast<int>(std::nearbyint(image_width * 1.5));
    m_image->setFixedSize(image_width, image_height);
    m_extra_height = 0;
    if (m_note != nullptr) {
        const int note_width = std::max(px(70, 62), width - px(12, 10));
        m_note->setFixedWidth(note_width);
        // A wrapped label's height depends on its width, so the width is fixed first.
        // heightForWidth returns -1 for a widget without such a relation, and the size hint then
        // takes over.
        int note_height = m_note->heightForWidth(note_width);
        if (note_height <= 0)
            note_height = m_note->sizeHint().height();
        const int minimum = std::max(px(22, 20), note_height);
        m_note->setMinimumHeight(minimum);
        m_extra_height = minimum + px(4, 3);
    }
    setFixedHeight(image_height + px(112, 100) + m_extra_height);
}

void MissingEpisodeSeriesCard::set_selected(bool selected)
{
    setProperty("selected", selected ? QStringLiteral("true") : QStringLiteral("false"));
    repolish(this);
}

void MissingEpisodeSeriesCard::mousePressEvent(QMouseEvent* event)
{
    QFrame::mousePressEvent(event);
    Q_EMIT selected(variant_map(nlohmann::json(m_group)));
}

CopyableTitleLabel::CopyableTitleLabel(const QString& text, QWidget* parent)
    : QLabel(text, parent)
{
    setCursor(Qt::PointingHandCursor);
}

void CopyableTitleLabel::set_copy_text(const QString& text)
{
    // Text of blanks alone is trimmed to nothing, which turns off both the tooltip and the copying
    // on a press.
    m_copy = text.trimmed();
    setToolTip(m_copy.isEmpty() ? QString() : QStringLiteral("Clicca per copiare titolo e anno"));
}

void CopyableTitleLabel::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && !m_copy.isEmpty())
        QApplication::clipboard()->setText(m_copy);
    QLabel::mousePressEvent(event);
}

} // namespace qv::pages::health
