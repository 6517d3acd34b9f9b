/*
 * Builds one dashboard card for a phone and paints its picture and backdrop in code, with no image
 * files. The constructor creates the widgets once, then runs two steps that can each be repeated
 * later: one sets sizes and the picture for the current scale, the other fills in text, badge and
 * colours from a device's JSON. The palette index is fixed at construction and ties together the
 * picture, the wave and the style sheet. Button clicks leave the card as signals that carry the
 * stored device and the button to anchor on.
 */
#include "pages/smartphone/device_card.h"

#include <algorithm>

#include <QBoxLayout>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>

#include "pages/smartphone/dashboard_format.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::smartphone {

namespace {

// Folds any index into 0..2. C++ keeps the sign of the dividend in %, so -1 % 3 is -1; adding 3
// and taking the remainder again gives 2, while 4 gives 1.
const CardPalette& palette_at(int index)
{
    return DEVICE_CARD_PALETTES[static_cast<std::size_t>(((index % 3) + 3) % 3)];
}

QColor colour(const char* hex)
{
    return QColor(QLatin1String(hex));
}

} // namespace

QPixmap smartphone_card_pixmap(int palette_index, int size)
{
    const int side = std::max(32, size);
    const CardPalette& p = palette_at(palette_index);
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // One unit is a hundredth of the side, so the coordinates below read as percentages and the
    // drawing keeps its proportions at any size. At side 118, u is 1.18 and the 50-unit body is 59
    // pixels wide.
    const double u = side / 100.0;
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour(p.disc));
    painter.drawEllipse(QRectF(0, 0, side, side));

    QLinearGradient body(25 * u, 12 * u, 74 * u, 88 * u);
    body.setColorAt(0.0, colour(p.disc));
    body.setColorAt(0.55, colour(p.border));
    body.setColorAt(1.0, colour(p.accent));
    // The outline has a floor of 2 pixels: at side 32, 3 * u would be only 0.96.
    painter.setPen(QPen(QColor(QStringLiteral("#111827")), std::max(2.0, 3 * u)));
    painter.setBrush(body);
    painter.drawRoundedRect(QRectF(25 * u, 6 * u, 50 * u, 88 * u), 8 * u, 8 * u);

    QPainterPath wave;
    wave.moveTo(27 * u, 55 * u);
    wave.cubicTo(41 * u, 48 * u, 51 * u, 67 * u, 73 * u, 43 * u);
    wave.lineTo(73 * u, 90 * u);
    wave.lineTo(27 * u, 90 * u);
    wave.closeSubpath();
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, 95));
    painter.drawPath(wave);

    const int dot = std::max(2, static_cast<int>(4 * u));
    painter.setBrush(QColor(QStringLiteral("#111827")));
    painter.drawEllipse(static_cast<int>(48 * u), static_cast<int>(10 * u), dot, dot);
    // The painter is declared after the pixmap and would still be active while the return value is
    // formed, so painting is finished explicitly first.
    painter.end();
    return pixmap;
}

DeviceCardWave::DeviceCardWave(QWidget* parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
}

void DeviceCardWave::setColor(const QColor& colour)
{
    m_colour = colour;
    // Only schedules a repaint; the new colour shows at the next paint event.
    update();
}

void DeviceCardWave::paintEvent(QPaintEvent*)
{
    const double w = width();
    const double h = height();
    QPainterPath path;
    path.moveTo(0, 0.54 * h);
    path.cubicTo(0.22 * w, 0.69 * h, 0.46 * w, 0.80 * h, w, 0.73 * h);
    path.lineTo(w, h);
    path.lineTo(0, h);
    path.closeSubpath();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Inside the card's rounded border, so the wave never shows past its corners.
    QPainterPath card;
    const double radius = std::max(1, ui::near(18 * ui::ui_scale()));
    card.addRoundedRect(QRectF(rect()), radius, radius);
    painter.setClipPath(card);
    painter.setPen(Qt::NoPen);
    QColor fill = m_colour;
    fill.setAlpha(118);
    painter.setBrush(fill);
    painter.drawPath(path);
}

SmartphoneDeviceCard::SmartphoneDeviceCard(const nlohmann::json& device, int palette_index, QWidget* parent)
    : QFrame(parent)
    , m_device(device)
    , m_palette_index(((palette_index % 3) + 3) % 3)
{
    setObjectName(QStringLiteral("qvDeviceCard"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    // The wave is kept out of the layouts, so it can cover the whole card behind the other
    // children; resizeEvent gives it its geometry.
    m_soft_shape = new DeviceCardWave(this);
    m_soft_shape->lower();

    m_card_shadow = new QGraphicsDropShadowEffect(this);
    m_card_shadow->setColor(QColor(44, 69, 112, 26));
    setGraphicsEffect(m_card_shadow);

    m_row = new QHBoxLayout(this);
    m_phone_disc = new QLabel(this);
    m_phone_disc->setObjectName(QStringLiteral("qvPhoneDisc"));
    m_phone_disc->setAlignment(Qt::AlignCenter);
    m_row->addWidget(m_phone_disc, 0, Qt::AlignTop);

    // Created without a parent; the card's row layout takes ownership when the column is added to
    // it below.
    m_column = new QVBoxLayout;
    m_title_row = new QHBoxLayout;
    m_name_label = new QLabel(this);
    m_name_label->setObjectName(QStringLiteral("qvDeviceName"));
    m_name_label->setWordWrap(true);
    m_title_row->addWidget(m_name_label, 1);
    m_menu_button = new QPushButton(QStringLiteral("⋮"), this);
    m_menu_button->setObjectName(QStringLiteral("qvCardMenu"));
    m_menu_button->setFlat(true);
    m_menu_button->setCursor(Qt::PointingHandCursor);
    m_menu_button->setAccessibleName(QStringLiteral("Azioni dispositivo"));
    m_title_row->addWidget(m_menu_button, 0, Qt::AlignTop);
    m_column->addLayout(m_title_row);

    m_status_label = new QLabel(this);
    m_status_label->setObjectName(QStringLiteral("qvDeviceStatus"));
    m_status_label->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
    m_column->addWidget(m_status_label, 0, Qt::AlignLeft);
    // Walks over the addresses of the three members, so each new label is stored in its field; the
    // list order is the order on the card.
    for (QLabel** meta : {&m_messages_label, &m_interval_label, &m_last_check_label}) {
        *meta = new QLabel(this);
        (*meta)->setObjectName(QStringLiteral("qvDeviceMeta"));
        m_column->addWidget(*meta);
    }
    m_column->addStretch();
    auto* actions = new QHBoxLayout;
    actions->addStretch();
    m_details_button = new QPushButton(QStringLiteral("›"), this);
    m_details_button->setObjectName(QStringLiteral("qvCardArrow"));
    m_details_button->setCursor(Qt::PointingHandCursor);
    m_details_button->setAccessibleName(QStringLiteral("Apri azioni dispositivo"));
    actions->addWidget(m_details_button);
    m_column->addLayout(actions);
    m_row->addLayout(m_column, 1);

    // The device is read at the click, not captured here, so the signal carries what the latest
    // update_device stored.
    connect(m_menu_button, &QPushButton::clicked, this, [this] {
        Q_EMIT menu_requested(m_device, m_menu_button);
    });
    connect(m_details_button, &QPushButton::clicked, this, [this] {
        Q_EMIT details_requested(m_device, m_details_button);
    });

    // Both calls use the widgets, layouts and shadow created above, so they must stay at the end
    // of the constructor.
    apply_scaled_metrics();
    update_device(device);
}

void SmartphoneDeviceCard::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    m_soft_shape->setGeometry(rect());
    m_soft_shape->lower();
}

// Run again after a scale change, since the sizes are stored as pixels. The picture is redrawn
// rather than stretched: at scale 1.45, sp(118) is 171.
void SmartphoneDeviceCard::apply_scaled_metrics()
{
    setMinimumWidth(sp(290));
    setMaximumWidth(sp(540));
    setFixedHeight(sp(228));
    m_card_shadow->setBlurRadius(sp(16));
    m_card_shadow->setOffset(0, sp(4));
    m_row->setContentsMargins(sp(18), sp(18), sp(15), sp(15));
    m_row->setSpacing(sp(16));
    m_column->setSpacing(sp(7));
    m_title_row->setSpacing(sp(6));
    m_phone_disc->setFixedSize(sp(118), sp(118));
    m_phone_disc->setPixmap(smartphone_card_pixmap(m_palette_index, sp(118)));
    m_menu_button->setFixedSize(sp(30), sp(30));
    m_details_button->setFixedSize(sp(42), sp(42));
}

// `active` is not remembered: a refresh during a backup must pass true again, or the badge is
// worked out as for an idle device.
void SmartphoneDeviceCard::update_device(const nlohmann::json& device, bool active)
{
    m_device = device;
    const CardPalette& p = palette_at(m_palette_index);
    m_soft_shape->setColor(colour(p.disc));

    // value() throws on JSON that is not an object, so such a device is passed on as null.
    const QString name = friendly_device_name(
        device.is_object() ? device.value("device_name", nlohmann::json()) : nlohmann::json());
    m_name_label->setText(name);
    m_name_label->setToolTip(name);
    m_menu_button->setAccessibleName(QStringLiteral("Azioni per %1").arg(name));
    m_details_button->setAccessibleName(QStringLiteral("Apri azioni per %1").arg(name));

    QString count = message_range(device);
    // Only a plain number goes through readable_count; a range such as "12 / 40" contains other
    // characters and is shown as it is. The empty check is needed because all_of is true for an
    // empty string.
    const bool digits =
        !count.isEmpty() && std::all_of(count.begin(), count.end(), [](QChar c) { return c.isDigit(); });
    if (digits)
        count = readable_count(count.toStdString());
    m_messages_label->setText(QStringLiteral("▤   %1 messaggi").arg(count));
    const nlohmann::json none;
    // Gives a copy of the field, or null when the device is not an object or lacks the key; at()
    // alone would throw in both cases.
    const auto get = [&device, &none](const char* key) {
        return device.is_object() && device.contains(key) ? device.at(key) : none;
    };
    // The namespace qualifier is required: inside the class, the unqualified name finds the label
    // getter, which hides the free function.
    m_interval_label->setText(
        QStringLiteral("◷   %1").arg(smartphone::interval_label(get("interval_seconds"))));
    m_last_check_label->setText(
        QStringLiteral("▣   Ultimo controllo %1").arg(readable_timestamp(get("last_import_at"))));

    const nlohmann::json result = get("last_result");
    const DeviceStatus status = device_status(result, active);
    m_status_label->setText(status.text);
    // The tooltip carries the result's own text behind the badge's wording, or repeats the badge
    // when that text is empty.
    const QString raw = json_text(result);
    m_status_label->setToolTip(raw.isEmpty() ? status.text : raw);
    setStyleSheet(card_stylesheet(m_palette_index, status));
}

} // namespace qv::pages::smartphone
