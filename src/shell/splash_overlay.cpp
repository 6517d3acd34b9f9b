#include "shell/splash_overlay.h"

#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>

#include "shell/sp.h"
#include "shell/translations.h"
#include "ui/icon_helpers.h"
#include "ui/theme/theme_runtime.h"
#include "ui/theme/theme_tokens.h"

namespace qv::shell {

namespace {

constexpr int kTickMs = 220;

void make_overlay(QWidget* overlay)
{
    overlay->setAttribute(Qt::WA_TranslucentBackground);
    overlay->setWindowFlags(overlay->windowFlags() | Qt::FramelessWindowHint);
    if (QWidget* parent = overlay->parentWidget())
        overlay->setGeometry(parent->rect());
}

void center_in(QWidget* card, const QWidget* overlay)
{
    card->adjustSize();
    const QSize size = card->sizeHint().expandedTo(card->minimumSizeHint());
    card->resize(size);
    card->move((overlay->width() - size.width()) / 2, (overlay->height() - size.height()) / 2);
}

QString file_text(const std::filesystem::path& path)
{
    return QString::fromStdString(path.string());
}

} // namespace

StartupSplashOverlay::StartupSplashOverlay(QWidget* parent,
                                           const QString& gif_path,
                                           const nlohmann::json& translations)
    : QWidget(parent)
    , m_card(new QFrame(this))
    , m_picture(new QLabel(m_card))
    , m_message(new QLabel(m_card))
    , m_progress(new QProgressBar(m_card))
{
    setObjectName(QStringLiteral("startupSplash"));
    make_overlay(this);
    m_card->setObjectName(QStringLiteral("splashFrame"));
    ui::set_page_stylesheet(m_card,
                            QStringLiteral("QFrame#splashFrame { background-color: rgba(30, 30, 30, 230); "
                                           "border-radius: %1px; }")
                                .arg(sp(10, 8)));
    auto* shadow = new QGraphicsDropShadowEffect(m_card);
    shadow->setBlurRadius(sp(25, 18));
    shadow->setOffset(0, 0);
    shadow->setColor(QColor(0, 0, 0, 180));
    m_card->setGraphicsEffect(shadow);

    auto* layout = new QVBoxLayout(m_card);
    const int margin = sp(20, 16);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(sp(12, 10));
    layout->setAlignment(Qt::AlignCenter);

    const int picture_side = sp(100, 82);
    m_picture->setFixedSize(picture_side, picture_side);
    m_picture->setScaledContents(true);
    ui::set_page_stylesheet(m_picture, QStringLiteral("background: transparent;"));
    const QString picture_path =
        gif_path.isEmpty() ? file_text(ui::resource_dir() / "img" / "start.gif") : gif_path;
    const QPixmap picture(picture_path);
    if (!picture.isNull())
        m_picture->setPixmap(
            picture.scaled(picture_side, picture_side, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    layout->addWidget(m_picture, 0, Qt::AlignCenter);

    m_message->setObjectName(QStringLiteral("splashMessage"));
    m_message->setAlignment(Qt::AlignCenter);
    ui::set_page_stylesheet(
        m_message, QStringLiteral("background: transparent; color: white; font-size: %1px;").arg(sp(15, 13)));
    m_message->setText(ui_text(translations, "splash_message", QStringLiteral("Avvio applicazione...")));
    layout->addWidget(m_message);

    m_progress->setObjectName(QStringLiteral("splashProgress"));
    m_progress->setFixedWidth(sp(300, 240));
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    m_progress->setTextVisible(false);
    ui::set_page_stylesheet(m_progress,
                            QStringLiteral("QProgressBar { background-color: rgba(255, 255, 255, 20%); "
                                           "border: none; height: %1px; border-radius: %2px; }"
                                           "QProgressBar::chunk { background-color: rgba(0, 150, 255, 200); "
                                           "border-radius: %2px; }")
                                .arg(sp(6, 5))
                                .arg(sp(3, 2)));
    layout->addWidget(m_progress, 0, Qt::AlignCenter);
    center_card();
}

void StartupSplashOverlay::set_progress(int value, const QString& message)
{
    m_progress->setValue(value);
    m_message->setText(message);
}

void StartupSplashOverlay::fade_out(int duration_ms)
{
    auto* animation = new QPropertyAnimation(m_card, "windowOpacity", this);
    animation->setDuration(duration_ms);
    animation->setStartValue(1.0);
    animation->setEndValue(0.0);
    connect(animation, &QPropertyAnimation::finished, this, &QWidget::hide);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void StartupSplashOverlay::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    center_card();
}

void StartupSplashOverlay::center_card()
{
    center_in(m_card, this);
}

ElegantLoadingOverlay::ElegantLoadingOverlay(QWidget* parent, const nlohmann::json& /*translations*/)
    : QWidget(parent)
    , m_tips({QStringLiteral("Preparo la pagina senza perdere il contesto."),
              QStringLiteral("Carico controlli e dati essenziali."),
              QStringLiteral("Rifinisco layout e tema corrente.")})
    , m_timer(new QTimer(this))
    , m_card(new QFrame(this))
    , m_icon(new QLabel(m_card))
    , m_title(new QLabel(QStringLiteral("Caricamento"), m_card))
    , m_detail(new QLabel(QStringLiteral("Un momento, sto preparando la vista."), m_card))
    , m_progress(new QProgressBar(m_card))
    , m_tip(new QLabel(m_card))
{
    setObjectName(QStringLiteral("pageLoadingOverlay"));
    make_overlay(this);
    setAttribute(Qt::WA_StyledBackground);
    setCursor(Qt::WaitCursor);
    m_timer->setInterval(kTickMs);
    connect(m_timer, &QTimer::timeout, this, &ElegantLoadingOverlay::tick);

    m_card->setObjectName(QStringLiteral("pageLoadingFrame"));
    auto* shadow = new QGraphicsDropShadowEffect(m_card);
    shadow->setBlurRadius(sp(34, 24));
    shadow->setOffset(0, sp(10, 6));
    shadow->setColor(QColor(0, 0, 0, 150));
    m_card->setGraphicsEffect(shadow);
    auto* layout = new QVBoxLayout(m_card);
    layout->setContentsMargins(sp(28, 22), sp(24, 18), sp(28, 22), sp(24, 18));
    layout->setSpacing(sp(10, 8));
    layout->setAlignment(Qt::AlignCenter);

    m_icon->setObjectName(QStringLiteral("pageLoadingIcon"));
    const int icon_side = sp(52, 42);
    m_icon->setFixedSize(icon_side, icon_side);
    m_icon->setAlignment(Qt::AlignCenter);
    const QPixmap icon(file_text(ui::resource_dir() / "img" / "icon.png"));
    if (icon.isNull())
        m_icon->setText(QStringLiteral("Q"));
    else
        m_icon->setPixmap(icon.scaled(icon_side, icon_side, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    layout->addWidget(m_icon, 0, Qt::AlignCenter);

    m_title->setObjectName(QStringLiteral("pageLoadingTitle"));
    m_title->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_title);
    m_detail->setObjectName(QStringLiteral("pageLoadingDetail"));
    m_detail->setAlignment(Qt::AlignCenter);
    m_detail->setWordWrap(true);
    layout->addWidget(m_detail);
    m_progress->setObjectName(QStringLiteral("pageLoadingProgress"));
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    m_progress->setTextVisible(false);
    m_progress->setFixedWidth(sp(320, 260));
    layout->addWidget(m_progress, 0, Qt::AlignCenter);
    m_tip->setObjectName(QStringLiteral("pageLoadingTip"));
    m_tip->setAlignment(Qt::AlignCenter);
    m_tip->setWordWrap(true);
    m_tip->setText(m_tips.front());
    layout->addWidget(m_tip);
    apply_style();
    hide();
}

QString ElegantLoadingOverlay::stylesheet(bool dark)
{
    struct Colours
    {
        const char* backdrop;
        const char* card;
        const char* border;
        const char* title;
        const char* detail;
        const char* tip;
        const char* groove;
        const char* chunk;
        const char* icon;
    };

    static constexpr Colours kDark{"rgba(7, 12, 24, 178)",
                                   "rgba(23, 32, 51, 245)",
                                   "#3b5d92",
                                   "#f8fbff",
                                   "#dbeafe",
                                   "#aebddd",
                                   "#172b4a",
                                   "#3b82f6",
                                   "#10233f"};
    static constexpr Colours kLight{"rgba(232, 242, 255, 162)",
                                    "rgba(255, 255, 255, 248)",
                                    "#b8d4f8",
                                    "#10223d",
                                    "#243552",
                                    "#5b6b86",
                                    "#eef6ff",
                                    "#1769e8",
                                    "#e8f2ff"};
    const Colours& c = dark ? kDark : kLight;
    return QStringLiteral(
               "QWidget#pageLoadingOverlay { background-color: %1; }"
               "QFrame#pageLoadingFrame { background-color: %2; border: 1px solid %3; border-radius: %10px; }"
               "QLabel#pageLoadingIcon { background-color: %9; border: 1px solid %3; border-radius: %11px; "
               "padding: %12px; }"
               "QLabel#pageLoadingTitle { color: %4; font-size: %13px; font-weight: 700; background: "
               "transparent; }"
               "QLabel#pageLoadingDetail { color: %5; font-size: %14px; background: transparent; }"
               "QLabel#pageLoadingTip { color: %6; font-size: %15px; background: transparent; }"
               "QProgressBar#pageLoadingProgress { background-color: %7; border: none; border-radius: %16px; "
               "min-height: %17px; max-height: %17px; }"
               "QProgressBar#pageLoadingProgress::chunk { background-color: %8; border-radius: %16px; }")
        .arg(QLatin1String(c.backdrop),
             QLatin1String(c.card),
             QLatin1String(c.border),
             QLatin1String(c.title),
             QLatin1String(c.detail),
             QLatin1String(c.tip),
             QLatin1String(c.groove),
             QLatin1String(c.chunk),
             QLatin1String(c.icon))
        .arg(sp(18, 14))
        .arg(sp(14, 11))
        .arg(sp(6, 4))
        .arg(sp(20, 16))
        .arg(sp(13, 12))
        .arg(sp(12, 11))
        .arg(sp(4, 3))
        .arg(sp(7, 5));
}

void ElegantLoadingOverlay::apply_style()
{
    ui::set_page_stylesheet(this, stylesheet(ui::is_dark_mode()));
}

void ElegantLoadingOverlay::show_loading(const QString& title, const QString& detail)
{
    apply_style();
    m_title->setText(title.isEmpty() ? QStringLiteral("Caricamento") : title);
    m_detail->setText(detail.isEmpty() ? QStringLiteral("Sto preparando la pagina. Ci vuole solo un momento.")
                                       : detail);
    m_value = 8;
    m_tip_index = 0;
    m_progress->setValue(m_value);
    m_tip->setText(m_tips.front());
    if (QWidget* parent = parentWidget())
        setGeometry(parent->rect());
    center_card();
    show();
    raise();
    m_timer->start();
}

void ElegantLoadingOverlay::finish()
{
    m_timer->stop();
    m_value = 100;
    m_progress->setValue(m_value);
    hide();
}

void ElegantLoadingOverlay::tick()
{
    m_value = std::min(92, m_value + 4);
    if (m_value % 20 == 0) {
        m_tip_index = (m_tip_index + 1) % static_cast<int>(m_tips.size());
        m_tip->setText(m_tips.at(m_tip_index));
    }
    m_progress->setValue(m_value);
}

void ElegantLoadingOverlay::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    center_card();
}

void ElegantLoadingOverlay::center_card()
{
    center_in(m_card, this);
}

} // namespace qv::shell
