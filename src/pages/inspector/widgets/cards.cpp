#include "pages/inspector/widgets/cards.h"

#include <algorithm>
#include <map>

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "base/blocking_check.h"
#include "pages/inspector/inspector_style.h"
#include "pages/inspector/widgets/button_factory.h"
#include "pages/inspector/widgets/row_text.h"
#include "pages/inspector/workers/image_load_worker.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::inspector {

namespace {

namespace mi = media::inspector;
using rows::q;
using ui::px;

const QString kNoImage = QStringLiteral("Nessuna immagine");

QLabel* named_label(const QString& text, const char* name, QWidget* parent = nullptr)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    return label;
}

} // namespace

void repolish(QWidget* widget)
{
    if (widget == nullptr)
        return;
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

// ---- pure rules

QSize cover_size(QSize image, QSize label)
{
    if (image.isEmpty() || label.isEmpty())
        return label;
    return image.scaled(label, Qt::KeepAspectRatioByExpanding);
}

QRect centre_crop(QSize scaled, QSize label)
{
    return {std::max(0, (scaled.width() - label.width()) / 2),
            std::max(0, (scaled.height() - label.height()) / 2),
            label.width(),
            label.height()};
}

PosterCardSize poster_card_size(int width)
{
    PosterCardSize size;
    size.card_width = std::max(width, px(142, 126));
    const int picture_width = std::max(px(112, 96), size.card_width - px(16, 14));
    const int picture_height = static_cast<int>(mi::round_half_even(picture_width * 1.5));
    size.picture = QSize(picture_width, picture_height);
    size.card_height = picture_height + px(102, 88);
    return size;
}

QString poster_type_label(std::string_view type)
{
    if (type == "series")
        return QStringLiteral("Serie");
    if (type == "movie" || type == "video")
        return QStringLiteral("Film");
    if (type == "album")
        return QStringLiteral("Album");
    if (type == "artist")
        return QStringLiteral("Artista");
    if (type == "music")
        return QStringLiteral("Musica");
    if (type == "audio")
        return QStringLiteral("Audio");
    if (type.empty())
        return QStringLiteral("Media");
    return rows::capitalize_words(QString::fromUtf8(type.data(), static_cast<int>(type.size())));
}

std::vector<BadgeSpec> poster_badges(const Record& row)
{
    const auto type = rows::text(row, "type");
    std::vector<BadgeSpec> out{{poster_type_label(type), QStringLiteral("info")}};
    const bool matchable = type == "movie" || type == "video" || type == "series";
    if (!rows::flag(row, "tmdb_ok") && matchable)
        out.push_back({QStringLiteral("TMDB"), QStringLiteral("warning")});
    if (!rows::flag(row, "metadata_ok"))
        out.push_back({QStringLiteral("Metadata"), QStringLiteral("warning")});
    const bool file_ok = rows::flag(row, "file_ok");
    if (!file_ok)
        out.push_back({QStringLiteral("File"), QStringLiteral("error")});
    if (file_ok && !(rows::flag(row, "has_poster") && rows::flag(row, "has_backdrop")))
        out.push_back({QStringLiteral("Art"), QStringLiteral("warning")});
    return out;
}

QString poster_meta(const Record& row)
{
    QString meta = q(rows::text(row, "display_year", "-"));
    if (rows::text(row, "type") == "series")
        meta += QStringLiteral(" - ") + q(mi::fmt_int(rows::number(row, "episode_count"))) +
                QStringLiteral(" episodi");
    return meta;
}

QString season_name(const Record& row)
{
    for (const char* key : {"display_title", "title"}) {
        const auto shown = rows::text(row, key);
        if (!shown.empty())
            return q(shown);
    }
    const auto number = rows::number(row, "season_number");
    return number == 0 ? QStringLiteral("Specials") : QStringLiteral("Season ") + rows::two_digits(number);
}

QString percent_state(std::int64_t percent)
{
    return percent >= 90 ? QStringLiteral("ok") : QStringLiteral("warning");
}

SeasonCardValues season_card_values(const Record& row)
{
    SeasonCardValues values;
    const auto episodes = rows::number(row, "episode_count");
    values.name = season_name(row);
    values.episodes_badge = QString::number(episodes) + QStringLiteral(" episodi");
    values.first_air = q(rows::text(row, "first_air_date", "-"));
    values.last_air = q(rows::text(row, "last_air_date", "-"));
    const auto metadata = rows::number(row, "metadata_percent");
    const auto artwork = rows::number(row, "artwork_percent");
    values.metadata = {QString::number(metadata) + QLatin1Char('%'), percent_state(metadata)};
    values.artwork = {QString::number(artwork) + QLatin1Char('%'), percent_state(artwork)};
    values.missing_metadata =
        QString::number(std::max<std::int64_t>(0, episodes - rows::number(row, "metadata_count")));
    values.file_errors = QString::number(rows::number(row, "file_errors"));
    return values;
}

// ---- CroppedImageLabel

CroppedImageLabel::CroppedImageLabel(double aspect, QWidget* parent)
    : QLabel(parent)
    , m_aspect(aspect)
{
    setAlignment(Qt::AlignCenter);
    setWordWrap(true);
    setText(kNoImage);
    setObjectName(QStringLiteral("imagePlaceholder"));
    setMinimumSize(80, static_cast<int>(80.0 / std::max(m_aspect, 0.1)));
}

QSize CroppedImageLabel::decode_target() const
{
    return ImageLoadWorker::decode_target(size(), minimumSize());
}

void CroppedImageLabel::set_image(const QImage& image)
{
    if (image.isNull())
        return;
    m_image = image;
    setText(QString());
    redraw();
}

void CroppedImageLabel::set_image_path(const QString& path)
{
    assert_may_block("image file");
    set_image(ImageLoadWorker::decode_image(path, decode_target()));
}

void CroppedImageLabel::clear_image()
{
    m_image = QImage();
    setPixmap(QPixmap());
    setText(kNoImage);
}

void CroppedImageLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    redraw();
}

void CroppedImageLabel::redraw()
{
    const QSize area = size();
    if (m_image.isNull() || area.isEmpty())
        return;
    const QImage scaled =
        m_image.scaled(cover_size(m_image.size(), area), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    setPixmap(QPixmap::fromImage(scaled.copy(centre_crop(scaled.size(), area))));
}

// ---- Breadcrumb

Breadcrumb::Breadcrumb(QWidget* parent)
    : QFrame(parent)
    , m_row(new QHBoxLayout(this))
{
    setObjectName(QStringLiteral("breadcrumb"));
    m_row->setContentsMargins(0, 0, 0, 0);
    m_row->setSpacing(px(6));
}

void Breadcrumb::set_items(std::vector<Item> items)
{
    m_items = std::move(items);
    rebuild();
}

void Breadcrumb::set_extra_widgets(const std::vector<QWidget*>& widgets)
{
    m_extras.clear();
    for (auto* widget : widgets)
        if (widget != nullptr)
            m_extras.emplace_back(widget);
    rebuild();
}

void Breadcrumb::rebuild()
{
    const auto is_extra = [this](QWidget* widget) {
        return std::any_of(m_extras.begin(), m_extras.end(), [widget](const QPointer<QWidget>& extra) {
            return extra == widget;
        });
    };
    while (QLayoutItem* item = m_row->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            if (!is_extra(widget)) {
                // Later, not now: the crumb being clicked may be the one that asked for the rebuild.
                widget->setParent(nullptr);
                widget->deleteLater();
            }
        }
        delete item;
    }
    for (std::size_t i = 0; i < m_items.size(); ++i) {
        const auto& [label, key] = m_items[i];
        if (i > 0) {
            auto* separator = named_label(QStringLiteral(">"), "muted", this);
            separator->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
            m_row->addWidget(separator, 0, Qt::AlignVCenter);
        }
        auto* crumb = new QPushButton(label, this);
        crumb->setFlat(true);
        crumb->setCursor(Qt::PointingHandCursor);
        crumb->setProperty("breadcrumb", QStringLiteral("true"));
        crumb->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        crumb->setMinimumWidth(QFontMetrics(crumb->font()).horizontalAdvance(label) + px(18, 14));
        connect(crumb, &QPushButton::clicked, this, [this, target = key] { Q_EMIT clicked(target); });
        m_row->addWidget(crumb, 0, Qt::AlignVCenter);
    }
    m_row->addStretch(1);
    for (const auto& extra : m_extras) {
        if (extra.isNull())
            continue;
        m_row->addWidget(extra, 0, Qt::AlignVCenter);
        extra->show();
    }
}

// ---- AdaptiveStackedWidget

QSize AdaptiveStackedWidget::sizeHint() const
{
    const QWidget* page = currentWidget();
    return page != nullptr ? page->sizeHint() : QStackedWidget::sizeHint();
}

QSize AdaptiveStackedWidget::minimumSizeHint() const
{
    const QWidget* page = currentWidget();
    if (page == nullptr)
        return {px(320, 260), px(240, 200)};
    const QSize hint = page->minimumSizeHint();
    return {std::min(hint.width(), px(760, 620)), std::min(hint.height(), px(420, 340))};
}

// ---- StatCard

StatCard::StatCard(
    const QString& title, const QString& value, const QString& subtitle, const QString&, QWidget* parent)
    : QFrame(parent)
    , m_title(named_label(title, "statTitle"))
    , m_value(named_label(value, "statValue"))
    , m_subtitle(named_label(subtitle, "statSubtitle"))
{
    setObjectName(QStringLiteral("statCard"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(px(14), px(9), px(14), px(9));
    column->setSpacing(2);
    column->addWidget(m_title);
    column->addWidget(m_value);
    column->addWidget(m_subtitle);
}

QSize StatCard::minimumSizeHint() const
{
    // A floor, not a fixed minimum: a larger font still gets the height its three lines need.
    return QFrame::minimumSizeHint().expandedTo(QSize(0, px(78, 66)));
}

void StatCard::set_value(const QString& value, const QString& subtitle)
{
    m_value->setText(value);
    if (!subtitle.isEmpty())
        m_subtitle->setText(subtitle);
}

// ---- StatusBadge

StatusBadge::StatusBadge(const QString& text, const QString& state, QWidget* parent)
    : QLabel(text, parent)
{
    setAlignment(Qt::AlignCenter);
    setProperty("state", state);
}

void StatusBadge::set_state(const QString& state)
{
    setProperty("state", state);
    repolish(this);
}

QString StatusBadge::state() const
{
    return property("state").toString();
}

// ---- MediaPosterCard

namespace {

int card_margin()
{
    return px(8);
}

int card_gap()
{
    return px(6);
}

QColor muted_colour(bool dark)
{
    static std::map<bool, QColor> known;
    const auto found = known.find(dark);
    return found != known.end() ? found->second : known[dark] = ui::theme_color("muted", dark);
}

} // namespace

MediaPosterCard::MediaPosterCard(Record row, QWidget* parent)
    : QFrame(parent)
    , m_row(std::move(row))
    , m_poster(new CroppedImageLabel(2.0 / 3.0, this))
    , m_title(q(rows::display_title(m_row)))
    , m_meta(poster_meta(m_row))
    , m_badges(poster_badges(m_row))
{
    setObjectName(QStringLiteral("posterCard"));
    setProperty("selected", QStringLiteral("false"));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setMinimumSize(px(142, 126), px(258, 230));
    m_poster->setFixedSize(px(138, 118), px(184, 156));
    m_poster->move(card_margin(), card_margin());
}

int MediaPosterCard::badge_height() const
{
    return QFontMetrics(badge_font()).height() + 2 * px(3, 2) + 2;
}

std::vector<QRect> MediaPosterCard::badge_rects() const
{
    // The type badge at the left, the state badges packed to the right, on the card's last line.
    const QFontMetrics metrics(badge_font());
    const int height = badge_height();
    const int top = this->height() - card_margin() - height;
    const auto width_of = [&](const BadgeSpec& badge) {
        return metrics.horizontalAdvance(badge.text) + 2 * px(7, 6) + 2;
    };
    std::vector<QRect> out;
    if (m_badges.empty())
        return out;
    out.emplace_back(card_margin(), top, width_of(m_badges.front()), height);
    std::vector<QRect> right;
    int end = width() - card_margin();
    for (std::size_t i = m_badges.size(); i-- > 1;) {
        const int w = width_of(m_badges[i]);
        right.emplace_back(end - w, top, w, height);
        end -= w + px(4);
    }
    out.insert(out.end(), right.rbegin(), right.rend());
    return out;
}

QRect MediaPosterCard::meta_rect() const
{
    // Above the badges; the title takes what is left between the poster and the meta line.
    const int height = fontMetrics().height() + 2;
    const int top = this->height() - card_margin() - badge_height() - px(4) - height;
    return {card_margin(), top, width() - 2 * card_margin(), height};
}

QRect MediaPosterCard::title_rect() const
{
    const int top = m_poster->geometry().bottom() + 1 + card_gap();
    return {card_margin(), top, width() - 2 * card_margin(), std::max(0, meta_rect().top() - px(4) - top)};
}

QFont MediaPosterCard::badge_font() const
{
    QFont badge = font();
    badge.setPixelSize(px(11, 10));
    badge.setWeight(QFont::Bold);
    return badge;
}

void MediaPosterCard::paintEvent(QPaintEvent* event)
{
    QFrame::paintEvent(event); // the sheet's background and border
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(palette().color(foregroundRole()));
    painter.setFont(font());
    painter.drawText(title_rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, m_title);
    const bool dark = ui::is_dark_mode();
    painter.setPen(muted_colour(dark));
    const QRect meta = meta_rect();
    painter.drawText(meta,
                     Qt::AlignLeft | Qt::AlignVCenter,
                     painter.fontMetrics().elidedText(m_meta, Qt::ElideRight, meta.width()));
    painter.setFont(badge_font());
    const auto rects = badge_rects();
    const qreal radius = px(9, 8);
    for (std::size_t i = 0; i < rects.size(); ++i) {
        const BadgeColours colours = badge_colours(m_badges[i].state, dark);
        const QRectF box = QRectF(rects[i]).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(colours.border);
        painter.setBrush(colours.background);
        painter.drawRoundedRect(box, radius, radius);
        painter.setPen(colours.text);
        painter.drawText(rects[i], Qt::AlignCenter, m_badges[i].text);
    }
}

void MediaPosterCard::set_card_width(int width)
{
    const auto size = poster_card_size(width);
    setFixedWidth(size.card_width);
    m_poster->setFixedSize(size.picture);
    setFixedHeight(size.card_height);
    update();
}

void MediaPosterCard::set_selected(bool selected)
{
    const QString value = selected ? QStringLiteral("true") : QStringLiteral("false");
    if (property("selected").toString() == value)
        return; // a repolish of every new card would cost as much as its making
    setProperty("selected", value);
    repolish(this);
}

void MediaPosterCard::mousePressEvent(QMouseEvent* event)
{
    Q_EMIT selected(Record(m_row));
    QFrame::mousePressEvent(event);
}

void MediaPosterCard::mouseDoubleClickEvent(QMouseEvent* event)
{
    Q_EMIT open_requested(Record(m_row));
    QFrame::mouseDoubleClickEvent(event);
}

// ---- SeasonCard

namespace {

void add_key_value(QVBoxLayout* column, const QString& key, QWidget* value)
{
    auto* line = new QHBoxLayout;
    line->addWidget(named_label(key, "muted"));
    line->addStretch(1);
    line->addWidget(value);
    column->addLayout(line);
}

} // namespace

SeasonCard::SeasonCard(Record row, QWidget* parent)
    : QFrame(parent)
    , m_row(std::move(row))
    , m_poster(new CroppedImageLabel(2.0 / 3.0))
{
    setObjectName(QStringLiteral("seasonCard"));
    setMinimumHeight(px(260, 220));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(px(14), px(12), px(14), px(12));
    layout->setSpacing(px(14));
    m_poster->setFixedSize(px(116, 96), px(172, 146));
    layout->addWidget(m_poster, 0, Qt::AlignTop);

    const auto values = season_card_values(m_row);
    auto* column = new QVBoxLayout;
    auto* title_row = new QHBoxLayout;
    auto* title = named_label(values.name, "cardTitle");
    title->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    title_row->addWidget(title, 1);
    title_row->addWidget(new StatusBadge(values.episodes_badge, QStringLiteral("info")));
    column->addLayout(title_row);
    add_key_value(column, QStringLiteral("Prima messa in onda"), named_label(values.first_air, "value"));
    add_key_value(column, QStringLiteral("Ultima messa in onda"), named_label(values.last_air, "value"));
    add_key_value(
        column, QStringLiteral("Metadata"), new StatusBadge(values.metadata.text, values.metadata.state));
    add_key_value(
        column, QStringLiteral("Artwork"), new StatusBadge(values.artwork.text, values.artwork.state));
    add_key_value(
        column, QStringLiteral("Episodi senza metadata"), named_label(values.missing_metadata, "value"));
    add_key_value(column, QStringLiteral("File con errori"), named_label(values.file_errors, "value"));
    column->addStretch(1);
    auto* buttons = new QHBoxLayout;
    auto* open = button(QStringLiteral("Apri stagione"), "folder");
    auto* inspect = button(QStringLiteral("Controlla episodi"), "start");
    connect(open, &QPushButton::clicked, this, [this] { Q_EMIT open_requested(Record(m_row)); });
    connect(inspect, &QPushButton::clicked, this, [this] { Q_EMIT inspect_requested(Record(m_row)); });
    buttons->addWidget(open);
    buttons->addWidget(inspect);
    column->addLayout(buttons);
    layout->addLayout(column, 1);
}

} // namespace qv::pages::inspector
