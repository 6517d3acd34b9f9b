/*
 * Builds the window's header and keeps it fitted to the window's width: a logo block with the
 * theme switch and links, and beside or below it the channel controls with the navigation. The
 * constructor creates the widgets, switches off those that need an account, styles the header and
 * queues a first layout pass. Each pass measures the controls, picks a number of columns and a
 * place for the block, and rebuilds the grid if that choice differs from the last one; the heights
 * are refreshed either way. The buttons keep their whole text apart from the text shown, so
 * measuring uses the former while a narrow button shows a shortened one.
 */
#include "shell/main_window_header.h"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QUrl>
#include <QVBoxLayout>

#include "shell/primary_nav.h"
#include "shell/sp.h"
#include "shell/translations.h"
#include "storage/settings/settings_store.h"
#include "ui/icon_helpers.h"
#include "ui/post_to_gui.h"
#include "ui/theme/theme_runtime.h"
#include "ui/theme/theme_tokens.h"

namespace qv::shell {

namespace {

namespace fs = std::filesystem;

// A maximum width at or above this counts as no maximum. It lies just under Qt's own default of
// 16777215, so a widget whose maximum was never set passes as unlimited too.
constexpr int kUnlimited = 16000000;
// The most columns tried once the controls do not fit in a single row, and also the fewest
// accepted beside the logo before the block moves below it.
constexpr int kControlsPerRow = 4;
// Holds the maximum that set_widths() asked for. let_text_fit() overwrites the widget's real
// maximum, so the wanted one has to be kept apart from it.
constexpr char kMaxWidthProperty[] = "qv_max_width";
constexpr char kLinkColour[] = "#0b63db";
constexpr char kTvLauncherIcon[] = "apps/android-tv/app/src/main/res/mipmap-xxxhdpi/ic_launcher.png";

QString resource_path(const fs::path& relative)
{
    return QString::fromStdString((ui::resource_dir() / relative).string());
}

// The object name is what the style sheets further down select by, so a changed name has to be
// changed in those rules too.
FitTextButton* make_button(const QString& text, const char* object_name, const char* icon, QWidget* parent)
{
    auto* button = new FitTextButton(text, parent);
    button->setObjectName(QLatin1String(object_name));
    button->setProperty("qv_no_text_fit", true);
    button->setIcon(ui::resource_icon(icon));
    const int side = sp(17, 16);
    button->setIconSize(QSize(side, side));
    return button;
}

// Without a `max` the widget's present maximum is left alone, but the property records kUnlimited,
// and the next let_text_fit() then lifts the maximum of a FitTextButton to that.
void set_widths(QWidget* widget, int min, std::optional<int> max)
{
    widget->setMinimumWidth(min);
    if (max)
        widget->setMaximumWidth(*max);
    widget->setProperty(kMaxWidthProperty, max.value_or(kUnlimited));
}

/// A button is never held narrower than its whole text needs by its own maximum: only a window without
/// the room elides it.
void let_text_fit(QWidget* widget)
{
    // The channel list goes through here as well; being no FitTextButton, it keeps the maximum it
    // was given.
    if (auto* button = qobject_cast<FitTextButton*>(widget)) {
        const int max = widget->property(kMaxWidthProperty).isValid()
                            ? widget->property(kMaxWidthProperty).toInt()
                            : kUnlimited;
        // Starts from the recorded maximum, not the current one, so the limit can also come down
        // again. With 145 recorded, a text needing 180 raises the maximum to 180, and a later one
        // needing 120 brings it back to 145.
        widget->setMaximumWidth(std::max(max, button->sizeHint().width()));
    }
}

// The width a control would like, within its own limits: a minimum of 118, a hint of 180 and a
// maximum of 145 give 145. For the buttons let_text_fit() has to run first, or their old maximum
// would cut the result.
int preferred_width(const QWidget* widget)
{
    int width = std::max(widget->minimumWidth(), widget->sizeHint().width());
    if (widget->maximumWidth() < kUnlimited)
        width = std::min(width, widget->maximumWidth());
    return width;
}

QString link_html(const QString& url, const char* icon, const QString& text)
{
    // The four values go in with one arg() call, which replaces all markers in a single pass.
    // Chained calls would search the inserted address again and take an escape such as %20 in it
    // for a marker. The address is escaped for the attribute, while `text` goes in as it is and
    // must already be valid HTML.
    return QStringLiteral(
               "<a href=\"%1\" style=\"color:%2; text-decoration:none;\">"
               "<img src=\"%3\" width=\"20\" height=\"20\" style=\"vertical-align:middle;\"> %4</a>")
        .arg(url.toHtmlEscaped(), QLatin1String(kLinkColour), resource_path(icon).toHtmlEscaped(), text);
}

QLabel*
make_link(const QString& url, const char* icon, const QString& text, const QFont& font, QWidget* parent)
{
    auto* label = new QLabel(link_html(url, icon, text), parent);
    label->setTextFormat(Qt::RichText);
    // The label passes a click straight to the desktop's opener and emits no linkActivated, so an
    // address has to be checked before it gets here; link_address() does that.
    label->setOpenExternalLinks(true);
    label->setFont(font);
    label->setToolTip(url);
    // A link without an address leads nowhere: it is not shown.
    if (url.isEmpty())
        label->hide();
    return label;
}

// Reads one address from the settings. A missing key, a value that is no string and a text that is
// no web address all end as an empty string, which make_link() turns into a hidden label.
QString link_address(const nlohmann::json& config, const char* key)
{
    const auto it = config.find(key);
    if (it == config.end() || !it->is_string())
        return {};
    const QString text = QString::fromStdString(it->get<std::string>()).trimmed();
    // Only web addresses: the link is handed to the system's opener, which would also run other schemes.
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // The host test is needed besides isValid(): a relative text such as "wiki/page" is a valid
    // QUrl, yet it names no server.
    if (!url.isValid() || url.host().isEmpty() ||
        (scheme != QLatin1String("https") && scheme != QLatin1String("http")))
        return {};
    return text;
}

} // namespace

// Finds the largest number of columns, up to kControlsPerRow, whose widths and gaps fit into
// `available`; a width of 0 stands for a hidden control. Take widths 170, 96, 104, 104, 154, 138,
// 0, 0 and spacing 8: four columns need 170+138+104+104+24 = 540. With 500 available that fails,
// and three columns need 170+154+138+16 = 478, so the result is 3.
int channel_controls_per_row(const std::vector<int>& widths, int available, int spacing)
{
    // The grid aligns its columns: each is as wide as its widest control, whatever its row.
    const int count = static_cast<int>(widths.size());
    // Goes from many columns to few, so the first fit is the best one. One column is never
    // measured: it is the answer when nothing else fits, and for an empty list.
    for (int per_row = std::min(kControlsPerRow, count); per_row > 1; --per_row) {
        std::vector<int> columns(static_cast<std::size_t>(per_row), 0);
        for (int i = 0; i < count; ++i) {
            // The controls fill the grid row by row. relayout_channel_controls() places them with
            // the same remainder, and the two must stay in step or the measured columns are not
            // the ones built.
            int& column = columns[static_cast<std::size_t>(i % per_row)];
            column = std::max(column, widths[static_cast<std::size_t>(i)]);
        }
        int total = 0;
        int used = 0;
        for (const int column : columns) {
            if (column <= 0)
                continue; // only hidden controls: the column takes no space
            total += column;
            ++used;
        }
        // There is one gap fewer than there are columns in use. With no column in use the max()
        // keeps the gap count at 0 instead of -1.
        if (total + spacing * std::max(0, used - 1) <= available)
            return per_row;
    }
    return 1;
}

FitTextButton::FitTextButton(const QString& text, QWidget* parent)
    : QPushButton(text, parent)
    , m_full_text(text)
{}

// The way to change the button's label: a plain setText() would last only until the next
// fit_text(), which puts m_full_text back. The layout is told as well, since sizeHint() depends on
// the whole text even when the shortened one looks the same.
void FitTextButton::set_full_text(const QString& text)
{
    m_full_text = text;
    fit_text();
    updateGeometry();
}

void FitTextButton::set_own_tooltip(const QString& tooltip)
{
    m_own_tooltip = tooltip;
    fit_text();
}

QSize FitTextButton::sizeHint() const
{
    // QPushButton's own measure, taken for the whole text rather than the one shown.
    ensurePolished();
    QStyleOptionButton option;
    initStyleOption(&option);
    // The option arrives with the text now shown, which may be shortened. If the hint followed
    // that, a button once cut would ask for less room and not regain its full label.
    option.text = m_full_text;
    int width = 0;
    int height = 0;
    if (!icon().isNull()) {
        // The extra 4 pixels are the gap between icon and text. A 16 pixel icon beside a text of
        // 80 by 15 makes contents of 100 by 16, to which the style then adds padding and frame.
        width += option.iconSize.width() + 4;
        height = option.iconSize.height();
    }
    // An empty label is measured as four letters, so a button without text still gets a usable
    // size.
    const QSize text = fontMetrics().size(Qt::TextShowMnemonic,
                                          m_full_text.isEmpty() ? QStringLiteral("XXXX") : m_full_text);
    width += text.width();
    height = std::max(height, text.height());
    return style()->sizeFromContents(QStyle::CT_PushButton, &option, QSize(width, height), this);
}

// Lets a layout squeeze the button down to its set minimum width. QPushButton's own version
// returns the full size hint, which would leave no occasion for shortening the text.
QSize FitTextButton::minimumSizeHint() const
{
    return QSize(minimumWidth(), sizeHint().height());
}

// The base class handles the event first, so the new size, font or style is in force when
// fit_text() measures.
bool FitTextButton::event(QEvent* event)
{
    const bool handled = QPushButton::event(event);
    switch (event->type()) {
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::FontChange:
    case QEvent::StyleChange:
        fit_text();
        break;
    default:
        break;
    }
    return handled;
}

// Chooses the text and tooltip for the present width. Everything in the size hint that is not text
// counts as taken: a hint of 130 for a text of 80 leaves 50 for icon, padding and frame, so a
// button 110 wide has room for 60 and the text is cut to that.
void FitTextButton::fit_text()
{
    const QFontMetrics metrics = fontMetrics();
    // The room for text: the width less what the icon, the padding and the frame take.
    const int room = width() - (sizeHint().width() - metrics.horizontalAdvance(m_full_text));
    QString shown = m_full_text;
    QString tooltip = m_own_tooltip;
    // A hidden button has no width of its own yet: it keeps its text until it shows.
    if (isVisible() && metrics.horizontalAdvance(m_full_text) > room) {
        // The room is negative when the button is narrower than its icon and padding alone; it is
        // then treated as none.
        shown = metrics.elidedText(m_full_text, Qt::ElideRight, std::max(0, room));
        // A shortened label shows its whole text in the tooltip, with the button's own tooltip on
        // a second line unless it is empty or says the same.
        tooltip = m_own_tooltip.isEmpty() || m_own_tooltip == m_full_text
                      ? m_full_text
                      : m_full_text + QStringLiteral("\n") + m_own_tooltip;
    }
    // A new text makes the layout ask for sizes again. The hint it gets is unchanged, because it
    // comes from m_full_text, so shortening does not lead to a further change of width.
    if (text() != shown)
        setText(shown);
    if (toolTip() != tooltip)
        setToolTip(tooltip);
}

HeaderLinks header_links(const nlohmann::json& config)
{
    return HeaderLinks{link_address(config, "HEADER_CHANNEL_URL"), link_address(config, "HEADER_WIKI_URL")};
}

// An exact fit counts as fitting, just as in channel_controls_per_row().
bool channel_controls_fit_one_row(int required_width, int available_width)
{
    return available_width >= required_width;
}

QPixmap circular_pixmap(const QPixmap& source, int size)
{
    QPixmap out(size, size);
    out.fill(Qt::transparent);
    // An image file that cannot be loaded gives a null pixmap. The result is then a transparent
    // square of the asked size, so the logo's place stays empty but keeps its dimensions.
    if (source.isNull())
        return out;
    // Scales until the square is covered and centres what sticks out. A 200 by 100 image for size
    // 40 becomes 80 by 40 and is drawn from x = -20, so its middle shows.
    const QPixmap scaled =
        source.scaled(size, size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addEllipse(QRectF(0, 0, size, size));
    // The clip has to be set before the image is drawn; it is what cuts off the corners.
    painter.setClipPath(clip);
    painter.drawPixmap((size - scaled.width()) / 2, (size - scaled.height()) / 2, scaled);
    return out;
}

QIcon theme_mode_icon(bool dark)
{
    QPixmap pixmap(24, 24);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    if (dark) {
        QPainterPath moon;
        moon.addEllipse(QRectF(5.0, 3.5, 14.0, 17.0));
        // The moon is one ellipse less another shifted to the right. The first starts at x = 5 and
        // the second at 10.2, which leaves a crescent about 5 wide on the left.
        QPainterPath bite;
        bite.addEllipse(QRectF(10.2, 2.0, 13.5, 18.5));
        painter.setPen(QPen(QColor(QStringLiteral("#93c5fd")), 1.4));
        painter.setBrush(QColor(QStringLiteral("#dbeafe")));
        painter.drawPath(moon.subtracted(bite));
    } else {
        painter.setPen(QPen(QColor(QStringLiteral("#f59e0b")), 1.6));
        painter.setBrush(QColor(QStringLiteral("#fde68a")));
        painter.drawEllipse(QRectF(7, 4, 10, 10));
        painter.setBrush(Qt::NoBrush);
        painter.drawLine(9, 15, 15, 15);
        painter.drawLine(9, 18, 15, 18);
        painter.drawLine(12, 1, 12, 3);
        painter.drawLine(4, 7, 6, 8);
        painter.drawLine(18, 8, 20, 7);
    }
    // Ends the painting before the icon takes its copy, so the pixmap is not shared while a
    // painter is still active on it.
    painter.end();
    return QIcon(pixmap);
}

// `translations` is used during construction only and no reference to it is kept. `window` is
// parent and measure at once: the layout pass reads its width and visibility without a null check,
// so it must be a real widget that outlives the header.
MainWindowHeader::MainWindowHeader(const nlohmann::json& translations, QWidget* window)
    : QFrame(window)
    , m_window(window)
{
    setObjectName(QStringLiteral("qvHeader"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_layout = new QGridLayout(this);
    m_layout->setContentsMargins(sp(8), sp(4), sp(8), sp(4));
    m_layout->setHorizontalSpacing(sp(12));
    m_layout->setVerticalSpacing(sp(8));
    m_layout->setAlignment(Qt::AlignTop);

    // Logo block.
    auto* logo_block = new QWidget(this);
    m_logo_block = logo_block;
    logo_block->setObjectName(QStringLiteral("qvLogoBlock"));
    logo_block->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The layout pass sets aside sp(380, 310) of the window's width for this block and the space
    // around it. A wider block needs that figure raised too.
    logo_block->setFixedWidth(sp(270, 235));
    auto* logo_layout = new QHBoxLayout(logo_block);
    logo_layout->setContentsMargins(0, 0, 0, 0);
    logo_layout->setSpacing(sp(8));
    auto* logo = new QLabel(logo_block);
    logo->setObjectName(QStringLiteral("qvLogo"));
    const int logo_side = sp(46, 40);
    logo->setFixedSize(logo_side, logo_side);
    // With an error code the file test does not throw: a path that cannot be read counts as
    // missing and the other image is used.
    std::error_code ec;
    const fs::path tv_icon = ui::resource_dir() / kTvLauncherIcon;
    const QString logo_file =
        fs::is_regular_file(tv_icon, ec) ? resource_path(kTvLauncherIcon) : resource_path("img/icon.png");
    logo->setPixmap(circular_pixmap(QPixmap(logo_file), logo_side));
    logo_layout->addWidget(logo, 0, Qt::AlignTop);

    auto* text_block = new QWidget(logo_block);
    text_block->setMaximumWidth(sp(230, 200));
    auto* text_layout = new QVBoxLayout(text_block);
    text_layout->setContentsMargins(0, 0, 0, 0);
    text_layout->setSpacing(sp(3));
    auto* title_row = new QHBoxLayout;
    title_row->setSpacing(sp(8, 6));
    auto* title = new QLabel(QStringLiteral("Quiverly"), text_block);
    title->setObjectName(QStringLiteral("qvTitle"));
    title_row->addWidget(title);
    m_dark_button = new QPushButton(text_block);
    m_dark_button->setObjectName(QStringLiteral("qvThemeButton"));
    m_dark_button->setCheckable(true);
    m_dark_button->setCursor(Qt::PointingHandCursor);
    // clicked comes from the user's action and not from setChecked(), so sync_dark_mode_button()
    // can set the button without announcing a change. The header only passes the choice on; the
    // button's look follows ui::is_dark_mode().
    connect(m_dark_button, &QPushButton::clicked, this, [this](bool checked) {
        Q_EMIT dark_mode_toggled(checked);
    });
    title_row->addWidget(m_dark_button);
    title_row->addStretch();
    text_layout->addLayout(title_row);

    // A font sized in pixels reports a point size of -1 and is used unchanged. Otherwise the text
    // is 2 points smaller but not under 9: 12 becomes 10, and 10 becomes 9.
    QFont small = QApplication::font();
    if (small.pointSizeF() > 0)
        small.setPointSizeF(std::max(9.0, small.pointSizeF() - 2.0));
    auto* subtitle = new QLabel(QStringLiteral("Il tuo cloud Telegram"), text_block);
    subtitle->setObjectName(QStringLiteral("qvSubtitle"));
    subtitle->setToolTip(ui_text(
        translations, "client_description", QStringLiteral("Il tuo client telegram orientato al cloud!")));
    subtitle->setWordWrap(false);
    subtitle->setMaximumWidth(sp(300, 240));
    subtitle->setFont(small);
    text_layout->addWidget(subtitle);
    auto* links = new QHBoxLayout;
    links->setSpacing(sp(8));
    // The addresses are read once, while the header is built; a later change of the settings does
    // not reach these labels by itself.
    const HeaderLinks addresses = header_links(storage::settings::get_config());
    QLabel* channel_link =
        make_link(addresses.channel, "img/icons/telegram.png", QStringLiteral("Canale"), small, text_block);
    channel_link->setObjectName(QStringLiteral("qvChannelLink"));
    links->addWidget(channel_link);
    QLabel* wiki_link =
        make_link(addresses.wiki, "img/icons/wiki.png", QStringLiteral("Wiki"), small, text_block);
    wiki_link->setObjectName(QStringLiteral("qvWikiLink"));
    links->addWidget(wiki_link);
    links->addStretch();
    text_layout->addLayout(links);
    logo_layout->addWidget(text_block, 0, Qt::AlignTop);

    // Channel controls.
    m_controls_block = new QWidget(this);
    m_controls_block->setObjectName(QStringLiteral("header_controls_widget"));
    m_controls_block->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* controls_layout = new QVBoxLayout(m_controls_block);
    controls_layout->setContentsMargins(0, 0, 0, 0);
    controls_layout->setSpacing(sp(7, 6));
    m_channel_controls = new QFrame(m_controls_block);
    m_channel_controls->setObjectName(QStringLiteral("qvChannelControls"));
    m_channel_controls->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_channel_grid = new QGridLayout(m_channel_controls);
    m_channel_grid->setContentsMargins(0, 0, 0, 0);
    m_channel_grid->setHorizontalSpacing(sp(10, 8));
    m_channel_grid->setVerticalSpacing(sp(7, 6));
    m_channel_grid->setAlignment(Qt::AlignRight | Qt::AlignTop);

    m_label_channel = new QLabel(ui_text(translations, "channel", QStringLiteral("Canale attivo")));
    m_label_channel->setObjectName(QStringLiteral("qvMeta"));
    m_label_channel->hide();
    m_edit_channel = new QLineEdit;
    m_edit_channel->setObjectName(QStringLiteral("edit_channel"));
    m_edit_channel->setPlaceholderText(ui_text(
        translations, "channel_placeholder", QStringLiteral("username o id canale (es. -100123...)")));
    m_edit_channel->hide();

    m_combo = new QComboBox(m_channel_controls);
    m_combo->setObjectName(QStringLiteral("qvChannelCombo"));
    // Entry 0 is a prompt and no channel, so an index into this list is not an index into a list
    // of channels.
    m_combo->addItem(ui_text(translations, "select_channel", QStringLiteral("Seleziona un canale")));
    m_address_book = make_button(QStringLiteral("Rubriche"),
                                 "qvChannelAddressBook",
                                 "img/icons/apps/32/system-users.svg",
                                 m_channel_controls);
    // The buttons' tooltips are set through set_own_tooltip(), because fit_text() would overwrite
    // one given to setToolTip().
    m_address_book->set_own_tooltip(QStringLiteral("Rubriche Telegram: utenti e gruppi salvati"));
    m_admin = make_button(QStringLiteral("Admin Canali"),
                          "qvChannelAdmin",
                          "img/icons/status/32/security-high.svg",
                          m_channel_controls);
    m_admin->setProperty("qv_primary", QStringLiteral("true"));
    m_scan = make_button(ui_text(translations, "scan_channel", QStringLiteral("Scansiona Canale")),
                         "qvChannelScan",
                         "img/icons/find.svg",
                         m_channel_controls);
    m_smartphone = make_button(QStringLiteral("Importa file smartphone"),
                               "qvSmartphoneImport",
                               "img/icons/apps/64/smartphone-media.svg",
                               m_channel_controls);
    m_smartphone->setAccessibleName(m_smartphone->text());
    m_smartphone->set_own_tooltip(QStringLiteral(
        "Controlla e importa i backup Quiverly Media dai Messaggi salvati dell'account principale"));
    m_smartphone->setLayoutDirection(Qt::LeftToRight);
    m_notes = make_button(
        QStringLiteral("Note"), "qvChannelNotes", "img/icons/mimes/32/text-markdown.svg", m_channel_controls);
    m_notes->set_own_tooltip(QStringLiteral("Apri le note Quiverly con editor formattato, liste e tabelle."));
    m_scan_pause = make_button(QStringLiteral("Pausa"),
                               "qvChannelScanPause",
                               "img/icons/actions/32/preferences-system-power-management.svg",
                               m_channel_controls);
    // Hidden, it still keeps its cell in the grid. Its visibility is part of what the layout pass
    // compares, so showing it leads to a new arrangement at the next pass.
    m_scan_pause->hide();
    m_scan_stop = make_button(QStringLiteral("Stop"),
                              "qvChannelScanStop",
                              "img/icons/status/32/dialog-error.svg",
                              m_channel_controls);
    m_scan_stop->hide();
    m_scan_progress = new QProgressBar(m_channel_controls);
    m_scan_progress->setObjectName(QStringLiteral("qvScanProgressInline"));
    m_scan_progress->setRange(0, 100);
    m_scan_progress->setFormat(QStringLiteral("Scansione canale... %p%"));
    m_scan_progress->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_scan_progress->hide();
    m_finalize_progress = new QProgressBar(m_channel_controls);
    m_finalize_progress->setObjectName(QStringLiteral("qvScanFinalizeProgressInline"));
    m_finalize_progress->setRange(0, 100);
    m_finalize_progress->setFormat(QStringLiteral("Finalizzo scansione..."));
    m_finalize_progress->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_finalize_progress->hide();

    const int h = control_height();
    const QString common = common_button_rule();
    ui::set_page_stylesheet(m_combo, combo_rule());
    // The colours in this and the following sheets are fixed, and apply_modern_style() does not
    // renew them. The channel list's rule takes colours from the theme and is therefore set again
    // there.
    ui::set_page_stylesheet(
        m_address_book,
        common +
            QStringLiteral("QPushButton#qvChannelAddressBook { color: white; background: #16a34a; "
                           "border: 1px solid #12813b; border-radius: %1px; }"
                           "QPushButton#qvChannelAddressBook:hover { background: #15803d; "
                           "border-color: #166534; }"
                           "QPushButton#qvChannelAddressBook:pressed { background: #166534; }"
                           "QPushButton#qvChannelAddressBook:disabled { color: #eef7f1; background: #9fcdb0; "
                           "border-color: #8bbf9f; }")
                .arg(sp(8, 7)));
    ui::set_page_stylesheet(
        m_scan_pause,
        common + QStringLiteral("QPushButton#qvChannelScanPause { color: #7a4700; background: #fff7ed; "
                                "border: 1px solid #fdba74; border-radius: 8px; }"
                                "QPushButton#qvChannelScanPause:hover { background: #ffedd5; }"));
    ui::set_page_stylesheet(
        m_scan_stop,
        common + QStringLiteral("QPushButton#qvChannelScanStop { color: #b91c1c; background: #fef2f2; "
                                "border: 1px solid #fca5a5; border-radius: 8px; }"
                                "QPushButton#qvChannelScanStop:hover { background: #fee2e2; }"));
    ui::set_page_stylesheet(
        m_scan_progress,
        QStringLiteral(
            "QProgressBar#qvScanProgressInline { min-height: %1px; max-height: %1px; "
            "border: 1px solid #b7d3f6; border-radius: %2px; background: #f7fbff; font-weight: bold; "
            "color: #1e2b45; text-align: center; }"
            "QProgressBar#qvScanProgressInline::chunk { border-radius: %3px; background: "
            "qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #1d6fe8, stop:1 #16a34a); }")
            .arg(h)
            .arg(sp(7, 6))
            .arg(sp(6, 5)));
    ui::set_page_stylesheet(
        m_finalize_progress,
        QStringLiteral(
            "QProgressBar#qvScanFinalizeProgressInline { min-height: %1px; max-height: %1px; "
            "border: 1px solid #f3c56b; border-radius: %2px; background: #fffaf0; font-weight: bold; "
            "color: #3b2f12; text-align: center; }"
            "QProgressBar#qvScanFinalizeProgressInline::chunk { border-radius: %3px; background: "
            "qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #f59e0b, stop:1 #10b981); }")
            .arg(h)
            .arg(sp(7, 6))
            .arg(sp(6, 5)));

    m_nav = new PrimaryNav(m_controls_block);
    // A change inside the navigation alters heights only, so the grid of channel controls is not
    // rebuilt for it.
    connect(m_nav, &PrimaryNav::layout_changed, this, &MainWindowHeader::refresh_header_geometry);
    controls_layout->addWidget(m_channel_controls);
    controls_layout->addWidget(m_nav);

    m_layout->addWidget(logo_block, 0, 0, Qt::AlignTop | Qt::AlignLeft);
    m_layout->addWidget(m_controls_block, 0, 1, Qt::AlignTop);
    // Column 1 takes the spare width, while the logo's column keeps to its fixed one.
    m_layout->setColumnStretch(1, 1);
    // These controls stay off until set_authenticated_controls_enabled(true) is called.
    set_authenticated_controls_enabled(false);
    // Has to come after every widget, the navigation included, has been created, since it uses
    // them without null checks.
    apply_modern_style();
    queue_channel_controls_relayout();
}

MainWindowHeader::~MainWindowHeader()
{
    // Parentless by design (the field opens as a window of its own).
    delete m_label_channel;
    delete m_edit_channel;
}

// The single source for the controls' height. Both the fixed heights and the min-height and
// max-height of the style sheets use it, and differing values would work against each other.
int MainWindowHeader::control_height() const
{
    return sp(34, 32);
}

QString MainWindowHeader::combo_rule() const
{
    // The theme's field colours would hide that the list is off until the login.
    return QStringLiteral("QComboBox#qvChannelCombo { min-height: %1px; max-height: %1px; padding-top: 0px; "
                          "padding-bottom: 0px; }"
                          "QComboBox#qvChannelCombo:disabled { color: %2; background: %3; }")
        .arg(control_height())
        .arg(ui::theme_color("disabled_text").name(), ui::theme_color("disabled_bg").name());
}

// The rule names each button by its object name, so the same text can stand before the own rules
// of any of them. The side padding set here is part of the size hint and so reduces the room
// fit_text() finds for text.
QString MainWindowHeader::common_button_rule() const
{
    return QStringLiteral(
               "QPushButton#qvChannelAdmin, QPushButton#qvChannelNotes, QPushButton#qvChannelScan, "
               "QPushButton#qvSmartphoneImport, QPushButton#qvChannelScanPause, "
               "QPushButton#qvChannelScanStop, QPushButton#qvChannelAddressBook { min-height: %1px; "
               "max-height: %1px; padding-top: 0px; padding-bottom: 0px; padding-left: %2px; "
               "padding-right: %2px; }")
        .arg(control_height())
        .arg(sp(12, 10));
}

// The order is the order of the cells, left to right and then down, and the measured widths use
// the same indexes. Hidden controls are included. The channel field is not, as it opens in a
// window of its own.
std::vector<QWidget*> MainWindowHeader::channel_control_widgets() const
{
    return {m_combo, m_address_book, m_admin, m_notes, m_smartphone, m_scan, m_scan_pause, m_scan_stop};
}

// The address book, notes, pause and stop buttons are left out, so code that switches this list
// does not touch them.
std::vector<QWidget*> MainWindowHeader::interactive_loading_controls() const
{
    return {m_nav, m_combo, m_admin, m_scan, m_smartphone, m_edit_channel, m_dark_button};
}

// The notes, pause and stop buttons and the navigation are not switched here and keep their state.
void MainWindowHeader::set_authenticated_controls_enabled(bool enabled)
{
    for (QWidget* control : {static_cast<QWidget*>(m_scan),
                             static_cast<QWidget*>(m_smartphone),
                             static_cast<QWidget*>(m_admin),
                             static_cast<QWidget*>(m_address_book),
                             static_cast<QWidget*>(m_combo)}) {
        if (control != nullptr)
            control->setEnabled(enabled);
    }
}

// Sets the widths back to their starting values, which undoes what let_text_fit() widened. A
// layout pass is needed afterwards; apply_modern_style() queues one.
void MainWindowHeader::apply_control_sizes()
{
    const int h = control_height();
    set_widths(m_combo, sp(190, 170), sp(220, 200));
    set_widths(m_address_book, sp(108, 96), sp(130, 115));
    set_widths(m_admin, sp(118, 104), sp(145, 128));
    set_widths(m_scan, sp(160, 138), sp(175, 150));
    set_widths(m_smartphone, sp(176, 154), sp(225, 195));
    set_widths(m_notes, sp(118, 104), std::nullopt);
    m_notes->setMaximumWidth(sp(125, 110));
    // Neither scan button has a maximum of its own, so a longer label set during a scan can widen
    // it.
    set_widths(m_scan_pause, sp(98, 88), std::nullopt);
    set_widths(m_scan_stop, sp(86, 78), std::nullopt);
    for (QWidget* control : {static_cast<QWidget*>(m_edit_channel),
                             static_cast<QWidget*>(m_combo),
                             static_cast<QWidget*>(m_address_book),
                             static_cast<QWidget*>(m_admin),
                             static_cast<QWidget*>(m_scan),
                             static_cast<QWidget*>(m_smartphone),
                             static_cast<QWidget*>(m_notes),
                             static_cast<QWidget*>(m_scan_pause),
                             static_cast<QWidget*>(m_scan_stop)})
        control->setFixedHeight(h);
    const int icon = sp(17, 16);
    for (QPushButton* b : {m_address_book, m_admin, m_scan, m_notes, m_scan_pause, m_scan_stop})
        b->setIconSize(QSize(icon, icon));
    const int phone_icon = sp(20, 18);
    m_smartphone->setIconSize(QSize(phone_icon, phone_icon));
}

void MainWindowHeader::apply_modern_style()
{
    apply_control_sizes();
    m_dark_button->setFixedSize(sp(98, 84), sp(30, 26));
    const int icon = sp(18, 16);
    m_dark_button->setIconSize(QSize(icon, icon));
    ui::set_page_stylesheet(m_combo, combo_rule());
    const QString common = common_button_rule();
    // The primary colour would win over the kit's disabled look: the button says itself when it is off.
    ui::set_page_stylesheet(m_admin,
                            common + QStringLiteral("QPushButton#qvChannelAdmin:disabled { color: #eef4fe; "
                                                    "background: #a9c5f5; border-color: #97b8f0; }"));
    // This button gets the shared measures only; its colours are left to the theme.
    ui::set_page_stylesheet(m_scan, common);
    ui::set_page_stylesheet(
        m_notes,
        common + QStringLiteral("QPushButton#qvChannelNotes { color: white; background: #f97316; "
                                "border: 1px solid #c2410c; border-radius: %1px; font-weight: 700; }"
                                "QPushButton#qvChannelNotes:hover { background: #ea580c; "
                                "border-color: #9a3412; }"
                                "QPushButton#qvChannelNotes:pressed { background: #c2410c; "
                                "border-color: #7c2d12; }")
                     .arg(sp(8, 7)));
    ui::set_page_stylesheet(
        m_smartphone,
        common +
            QStringLiteral("QPushButton#qvSmartphoneImport { color: white; background: #4c1d95; "
                           "border: 1px solid #3b0764; border-radius: %1px; font-weight: 700; }"
                           "QPushButton#qvSmartphoneImport:hover { color: white; background: #3b0764; "
                           "border-color: #2e1065; }"
                           "QPushButton#qvSmartphoneImport:pressed { color: white; background: #2e1065; "
                           "border-color: #1e0a45; }"
                           "QPushButton#qvSmartphoneImport:disabled { color: #f5f3ff; background: #8b5cf6; "
                           "border-color: #7c3aed; }")
                .arg(sp(8, 7)));
    sync_dark_mode_button();
    m_nav->apply_modern_style(ui::is_dark_mode());
    // New fonts, padding and widths change the size hints, so the arrangement chosen before may no
    // longer fit.
    queue_channel_controls_relayout();
}

void MainWindowHeader::sync_dark_mode_button()
{
    const bool dark = ui::is_dark_mode();
    // Keeps setChecked() from emitting toggled, so showing the current theme is not taken for a
    // new choice.
    const QSignalBlocker block(m_dark_button);
    m_dark_button->setChecked(dark);
    m_dark_button->setText(dark ? QStringLiteral("Dark") : QStringLiteral("Light"));
    m_dark_button->setIcon(theme_mode_icon(dark));
    m_dark_button->setAccessibleName(QStringLiteral("Modalita tema"));
    m_dark_button->setToolTip(dark ? QStringLiteral("Modalita scura attiva")
                                   : QStringLiteral("Modalita chiara attiva"));
}

// Gathers requests: while one pass is waiting, further calls do nothing, so a burst of changes
// costs a single pass. It does not lay out at once, and a caller must not count on new positions
// when it returns.
void MainWindowHeader::queue_channel_controls_relayout()
{
    if (m_relayout_pending || m_channel_grid == nullptr)
        return;
    m_relayout_pending = true;
    ui::post_to_gui(this, [this] { relayout_channel_controls(); });
}

// Chooses the arrangement and applies it. While the block is stacked, the room beside the logo is
// worked out from the window alone, because the controls' own width is then that of the full row
// below. Every pass tries the place beside the logo first, so widening the window brings the block
// back up.
void MainWindowHeader::relayout_channel_controls()
{
    // Cleared before anything else, so that a request made while this pass runs queues another one
    // instead of being dropped.
    m_relayout_pending = false;
    if (m_channel_grid == nullptr || m_channel_controls == nullptr)
        return;
    const std::vector<QWidget*> controls = channel_control_widgets();
    // Comes before the measuring, because preferred_width() is capped by the maximum that is
    // adjusted here.
    for (QWidget* control : controls)
        let_text_fit(control);
    const int spacing = std::max(6, m_channel_grid->horizontalSpacing());
    // Until the window is visible the hidden controls count as well, so the first arrangement is
    // reckoned for more width than may be needed.
    const bool count_all = !m_window->isVisible();
    int required = 0;
    int counted = 0;
    for (QWidget* control : controls) {
        // isHidden() asks whether the control itself was hidden. isVisible() would also be false
        // for a control whose parent is not on screen.
        if (!count_all && control->isHidden())
            continue;
        required += preferred_width(control);
        ++counted;
    }
    required += spacing * std::max(0, counted - 1);
    // Two measures are in use. A single row is taken only if every counted control gets its
    // preferred width; several rows are judged by the minimum widths, at which the buttons may
    // shorten their text.
    std::vector<int> smallest;
    for (QWidget* control : controls)
        smallest.push_back(!count_all && control->isHidden() ? 0 : control->minimumWidth());
    // Beside the logo the controls have the window less the logo block; below it, the whole width.
    const int beside = m_stacked ? m_window->width() - sp(380, 310)
                                 : std::max(m_channel_controls->width(), m_window->width() - sp(380, 310));
    const int below = m_window->width() - sp(40, 34);
    Signature signature;
    signature.one_row = channel_controls_fit_one_row(required, beside);
    signature.per_row = signature.one_row ? static_cast<int>(controls.size())
                                          : channel_controls_per_row(smallest, beside, spacing);
    // Eight controls in four columns make two rows, while three columns would make three. In that
    // case the full width below the logo is measured afresh, and a single row may fit there again.
    if (!signature.one_row && signature.per_row < kControlsPerRow) {
        // Too narrow for two rows beside the logo: the controls and the navigation go below it.
        signature.stacked = true;
        signature.one_row = channel_controls_fit_one_row(required, below);
        signature.per_row = signature.one_row ? static_cast<int>(controls.size())
                                              : channel_controls_per_row(smallest, below, spacing);
    }
    // Visibility belongs to the comparison because a hidden control takes no room: showing one can
    // change the arrangement even when the column count stays the same.
    for (QWidget* control : controls)
        signature.controls.emplace_back(control, !control->isHidden());
    signature.scan_visible = !m_scan_progress->isHidden();
    signature.finalize_visible = !m_finalize_progress->isHidden();
    // With the same arrangement the cells are left as they are. The heights are still refreshed,
    // since fonts or control heights may have changed without altering the signature.
    if (m_signature == signature) {
        refresh_header_geometry();
        return;
    }
    m_signature = signature;
    set_stacked(signature.stacked);
    for (int row = 0; row <= 5; ++row)
        m_channel_grid->setRowStretch(row, 0);
    const int count = static_cast<int>(controls.size());
    for (int col = 0; col < std::max(10, count + 2); ++col)
        m_channel_grid->setColumnStretch(col, 0);
    // This takes the controls out of the grid only. They keep their parent and their visibility
    // and go back in below.
    for (QWidget* control : controls)
        m_channel_grid->removeWidget(control);
    m_channel_grid->removeWidget(m_scan_progress);
    m_channel_grid->removeWidget(m_finalize_progress);
    const int per_row = std::max(1, signature.per_row);
    // With four columns, control 5 lands in row 1, column 1, counted from 0.
    for (int i = 0; i < count; ++i)
        m_channel_grid->addWidget(controls[static_cast<std::size_t>(i)], i / per_row, i % per_row);
    // Rounds up to the first free row: eight controls in three columns fill rows 0 to 2, and (8 +
    // 2) / 3 = 3. In a single row of eight it is 15 / 8 = 1.
    const int progress_row = (count + per_row - 1) / per_row;
    const int span = std::max(1, per_row);
    // Both bars take the same cells across the whole row, so they would lie on top of each other
    // if shown together; one has to be hidden before the other appears.
    m_channel_grid->addWidget(m_scan_progress, progress_row, 0, 1, span);
    m_channel_grid->addWidget(m_finalize_progress, progress_row, 0, 1, span);
    m_channel_grid->invalidate();
    m_channel_grid->activate();
    refresh_header_geometry();
}

// Moves the controls and the navigation, which share one block, between the cell beside the logo
// and a row of their own across both columns.
void MainWindowHeader::set_stacked(bool stacked)
{
    if (m_stacked == stacked)
        return;
    m_stacked = stacked;
    m_layout->removeWidget(m_controls_block);
    if (stacked)
        m_layout->addWidget(m_controls_block, 1, 0, 1, 2, Qt::AlignTop);
    else
        m_layout->addWidget(m_controls_block, 0, 1, Qt::AlignTop);
}

// Passes a changed height upwards: first the two inner frames, then their block, the header and
// last the window's layout. The frames have fixed heights, so without this an added row of
// controls would have no space.
void MainWindowHeader::refresh_header_geometry()
{
    for (QFrame* frame : {m_channel_controls, static_cast<QFrame*>(m_nav)}) {
        QLayout* grid = frame->layout();
        if (grid == nullptr)
            continue;
        // Drops the cached sizes first; otherwise the hint read next could still belong to the
        // former arrangement.
        grid->invalidate();
        grid->activate();
        const int height = std::max(1, grid->sizeHint().height());
        // The height is set only when it differs, which spares the frame a needless round of
        // layout.
        if (frame->minimumHeight() != height || frame->maximumHeight() != height)
            frame->setFixedHeight(height);
        frame->updateGeometry();
    }
    m_controls_block->updateGeometry();
    updateGeometry();
    // Lays the window out at once, so what lies under the header moves together with it and not at
    // a later event.
    if (QLayout* root = m_window->layout()) {
        root->invalidate();
        root->activate();
    }
}

// The field has no parent and starts hidden, so the first call opens it as a separate window and
// the next one hides it again, keeping its text.
void MainWindowHeader::toggle_channel_form()
{
    m_edit_channel->setVisible(m_edit_channel->isHidden());
}

} // namespace qv::shell
