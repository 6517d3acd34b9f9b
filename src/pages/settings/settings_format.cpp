/*
 * Supplies the settings pages with text formatting for sizes, speeds, phone numbers and Telegram
 * profiles, and with small builders for round pictures, button grids and info buttons. The
 * functions keep no state between calls. The profile functions accept a null profile and fall back
 * to a fixed text, so callers need no check of their own.
 */
#include "pages/settings/settings_format.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include <QGridLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QSizePolicy>

#include "base/text/unicode.h"
#include "identities/profile_cache.h"
#include "ui/prompter.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::settings {

namespace {

std::string one_decimal(double n, const char* unit)
{
    // to_chars: the locale the GUI installs never turns the point into a comma.
    std::array<char, 64> buffer{};
    const auto end =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), n, std::chars_format::fixed, 1).ptr;
    return std::string(buffer.data(), end) + " " + unit;
}

QString trimmed(const std::string& text)
{
    return QString::fromStdString(text).trimmed();
}

} // namespace

// Divides by 1024 until the value drops below 1024: 1536 becomes "1.5 KB". After TB there is no
// further step, so larger values simply grow in PB.
std::string fmt_size(double n)
{
    for (const char* unit : {"B", "KB", "MB", "GB", "TB"}) {
        if (n < 1024.0)
            return one_decimal(n, unit);
        n /= 1024.0;
    }
    return one_decimal(n, "PB");
}

std::string fmt_speed(double bps)
{
    if (bps <= 0)
        return "0 B/s";
    // A speed of 2621440 gives "2.5 MB/s".
    return fmt_size(bps) + "/s";
}

// Keeps the digits and a plus sign only if it is the first character after trimming: " +39 333-12"
// becomes "+3933312", while "(+39) 333" becomes "39333". No country code is added and no length is
// checked.
std::string normalize_phone_local(std::string_view raw)
{
    const std::string_view text = text::trim_unicode(raw);
    if (text.empty())
        return {};
    std::string out = text.front() == '+' ? "+" : "";
    for (const char c : text)
        if (std::isdigit(static_cast<unsigned char>(c)) != 0)
            out += c;
    return out;
}

// Takes the first and last name, leaving out a blank one so that no stray space appears, then
// "@username", then the fixed text.
QString profile_display_name(const identities::UserProfile* user)
{
    if (user == nullptr)
        return QStringLiteral("Account Telegram");
    QStringList names;
    for (const auto* part : {&user->first_name, &user->last_name})
        if (!trimmed(*part).isEmpty())
            names << trimmed(*part);
    if (!names.isEmpty())
        return names.join(QLatin1Char(' '));
    if (!trimmed(user->username).isEmpty())
        return QLatin1Char('@') + trimmed(user->username);
    return QStringLiteral("Account Telegram");
}

QString profile_meta_line(const identities::UserProfile* user)
{
    QStringList parts;
    if (user != nullptr) {
        if (const QString name = trimmed(user->username); !name.isEmpty())
            parts << QLatin1Char('@') + name;
        // Adds the plus sign only if the stored number lacks it, so "39333" and "+39333" look the
        // same.
        if (QString phone = trimmed(user->phone); !phone.isEmpty())
            parts << (phone.startsWith(QLatin1Char('+')) ? phone : QLatin1Char('+') + phone);
    }
    return parts.isEmpty() ? QStringLiteral("Account Telegram collegato") : parts.join(QStringLiteral(" - "));
}

QString profile_initial(const QString& display_name)
{
    return display_name.isEmpty() ? QString() : display_name.left(1).toUpper();
}

// Returns a transparent pixmap for a null source. Otherwise the picture fills the circle without
// distortion and its overhang is cut off.
QPixmap circular_pixmap(const QPixmap& source, int size)
{
    QPixmap out(size, size);
    out.fill(Qt::transparent);
    if (source.isNull() || size <= 0)
        return out;
    const QPixmap scaled =
        source.scaled(size, size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    QPainterPath circle;
    circle.addEllipse(0, 0, size, size);
    painter.setClipPath(circle);
    // Centres the scaled picture: a 300x200 source at size 100 becomes 150x100 and is drawn at x =
    // -25, so 25 pixels are lost on each side.
    painter.drawPixmap((size - scaled.width()) / 2, (size - scaled.height()) / 2, scaled);
    return out;
}

QPushButton* compact_action_button(QPushButton* button, const QString& tooltip)
{
    button->setMinimumWidth(0);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    if (!tooltip.isEmpty())
        button->setToolTip(tooltip);
    return button;
}

// Fills the grid row by row: with two columns, the button at index 3 lands in row 1, column 1. The
// returned layout has no parent, so the caller must install or delete it.
QGridLayout* action_grid(const std::vector<QPushButton*>& buttons, int columns)
{
    auto* grid = new QGridLayout();
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(ui::px(6, 5));
    grid->setVerticalSpacing(ui::px(6, 5));
    // A count of zero would divide by zero in the loop below.
    columns = std::max(1, columns);
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        const int index = static_cast<int>(i);
        grid->addWidget(compact_action_button(buttons[i]), index / columns, index % columns);
    }
    // Equal stretch gives the columns the same share of spare width, even when the last row is not
    // full.
    for (int c = 0; c < columns; ++c)
        grid->setColumnStretch(c, 1);
    return grid;
}

QPushButton* info_button(ui::Prompter& prompter, const QString& title, const QString& text, QWidget* parent)
{
    auto* button = new QPushButton(QStringLiteral("i"), parent);
    button->setObjectName(QStringLiteral("infoDot"));
    button->setFixedSize(ui::px(28, 24), ui::px(28, 24));
    button->setToolTip(title);
    // `prompter` is captured by reference and must outlive the button. With the button as context,
    // the connection ends when the button is deleted; its window is looked up at the click, since
    // it may be placed in one only later.
    QObject::connect(button, &QPushButton::clicked, button, [&prompter, button, title, text] {
        prompter.show_box(ui::BoxKind::information, button->window(), title, text);
    });
    return button;
}

} // namespace qv::pages::settings
