#include "pages/settings/settings_tab.h"

#include <exception>

#include <QCloseEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPixmap>
#include <QScrollArea>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/logging.h"
#include "base/worker_pool.h"
#include "pages/settings/progress_ui.h"
#include "pages/settings/settings_format.h"
#include "pages/settings/workers/cancellable_thread.h"
#include "pages/settings/workers/settings_profile_worker.h"
#include "storage/data_root.h"
#include "storage/settings/settings_store.h"
#include "ui/icon_helpers.h"
#include "ui/prompter.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::settings {

namespace {

auto logger()
{
    return log::get("settings.gui");
}

constexpr const char* kMetricTitles[4] = {"Canali admin", "Canali membro", "Gruppi admin", "Gruppi membro"};
constexpr const char* kMetricNames[4] = {
    "lbl_channels_admin", "lbl_channels_member", "lbl_groups_admin", "lbl_groups_member"};
// The product's name begins the card until a profile arrives.
constexpr char kProductInitial[] = "Q";
constexpr int kAvatarImageSide = 56;
constexpr unsigned long kBackupFirstWaitMs = 1500;
constexpr unsigned long kBackupSecondWaitMs = 1000;

QString token(const ui::ThemeTokens& tokens, const char* name)
{
    const std::string_view value = tokens.color(name);
    return QString::fromUtf8(value.data(), static_cast<int>(value.size()));
}

/// A text setting read afresh; empty when absent or not a text.
QString setting_text(const char* key)
{
    const nlohmann::json config = storage::settings::get_config();
    const auto it = config.find(key);
    return it != config.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

QString metric_text(const char* title, long long value)
{
    return QString::fromUtf8(title) + QStringLiteral(": ") + QString::number(value);
}

void paint_background(QWidget* widget, const QColor& colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Base, colour);
    palette.setColor(QPalette::Window, colour);
    widget->setPalette(palette);
}

} // namespace

SettingsTab::SettingsTab(QWidget* parent, SettingsPageServices services)
    : QWidget(parent)
    , m_services(std::move(services))
    , m_config(storage::settings::get_config())
    , m_progress_ui(std::make_unique<ProgressUI>(this))
{
    setObjectName(QStringLiteral("settingsRoot"));
    m_pool = m_services.pool ? m_services.pool : std::make_shared<WorkerPool>(1);
    build_ui();
    // The settings store is always linked: there is no fallback file of the page's own.
    logger()->debug("[BACKEND] backend.* OK");
    if (m_services.first_profile_delay_ms >= 0)
        QTimer::singleShot(m_services.first_profile_delay_ms, this, [this] { load_user_info(); });
}

SettingsTab::~SettingsTab()
{
    // A profile load still waiting ends by itself (it holds its loop and client, not the page).
    if (m_settings_profile_worker)
        m_settings_profile_worker->disconnect(this);
}

ui::Prompter& SettingsTab::prompter() const
{
    return m_services.prompter != nullptr ? *m_services.prompter : ui::qt_prompter();
}

std::filesystem::path SettingsTab::root_dir() const
{
    std::filesystem::path root = m_services.root_dir ? m_services.root_dir() : storage::data_root();
    if (const auto made = ensure_directory(root); !made.ok())
        logger()->debug("[PATH] ROOT non creata: {}", made.error().message);
    logger()->debug("[PATH] ROOT={}", root.string());
    return root;
}

SettingsProfileWorker* SettingsTab::settings_profile_worker() const
{
    return m_settings_profile_worker.data();
}

std::filesystem::path SettingsTab::backup_dir() const
{
    QString typed;
    if (QWidget* backup = tab_page(SettingsSlot::backup))
        if (const auto* field = backup->findChild<QLineEdit*>(QStringLiteral("edit_backup_dir")))
            typed = field->text().trimmed();
    std::filesystem::path dir =
        typed.isEmpty() ? root_dir() / "backups" : std::filesystem::path(typed.toStdString());
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
    if (!ec)
        dir = absolute;
    if (const auto made = ensure_directory(dir); !made.ok())
        logger()->debug("[BACKUP] cartella non creata: {}", made.error().message);
    return dir;
}

std::string SettingsTab::drive_folder_name() const
{
    const QString name = setting_text("DRIVE_BACKUP_FOLDER_NAME").trimmed();
    return name.isEmpty() ? std::string("Quiverly_backup") : name.toStdString();
}

std::filesystem::path SettingsTab::drive_token_path() const
{
    const QString path = setting_text("DRIVE_TOKEN_PATH").trimmed();
    return path.isEmpty() ? root_dir() / "drive_token.json" : std::filesystem::path(path.toStdString());
}

std::filesystem::path SettingsTab::drive_credentials_path() const
{
    std::error_code ec;
    const QString configured = setting_text("DRIVE_CLIENT_SECRET_PATH").trimmed();
    if (!configured.isEmpty() && std::filesystem::is_regular_file(configured.toStdString(), ec))
        return configured.toStdString();
    const std::filesystem::path in_root = root_dir() / "credentials.json";
    if (std::filesystem::is_regular_file(in_root, ec))
        return in_root;
    const std::filesystem::path res = ui::resource_dir();
    for (const auto& shipped : {res / "resources" / "google_drive_credentials.json",
                                res / "resources" / "credentials.json",
                                res / "google_drive_credentials.json",
                                res / "credentials.json"})
        if (std::filesystem::is_regular_file(shipped, ec))
            return shipped;
    return in_root;
}

QWidget* SettingsTab::tab_page(SettingsSlot slot) const
{
    return m_pages.at(static_cast<std::size_t>(slot)).data();
}

void SettingsTab::build_ui()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 8, 10, 10);
    layout->setSpacing(10);
    m_profile_card = build_profile_card();
    layout->addWidget(m_profile_card);

    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("tabs"));
    m_tabs->setUsesScrollButtons(true);
    m_tabs->tabBar()->setExpanding(false);
    m_tabs->tabBar()->hide();

    // Every page first, in slot order, and only then added: a page may look at the state of the others.
    for (int i = 0; i < kSettingsSlotCount; ++i) {
        const auto slot = static_cast<SettingsSlot>(i);
        QWidget* page = nullptr;
        try {
            page = m_services.tabs.factory(slot)(*this);
        } catch (const std::exception& e) {
            logger()->error(
                "[UI] scheda {} non costruita: {}", SettingsTabRegistry::title(slot).toStdString(), e.what());
            page = new QLabel(SettingsTabRegistry::title(slot) + QStringLiteral(": ") +
                              QString::fromUtf8(e.what()));
        }
        page->setObjectName(SettingsTabRegistry::page_name(slot));
        m_pages.at(static_cast<std::size_t>(i)) = page;
    }
    for (int i = 0; i < kSettingsSlotCount; ++i) {
        const auto slot = static_cast<SettingsSlot>(i);
        const int index = m_tabs->addTab(scrollable_tab(m_pages.at(static_cast<std::size_t>(i))),
                                         SettingsTabRegistry::title(slot));
        if (slot == SettingsSlot::bot_tokens)
            m_bot_tokens_tab_index = index;
    }
    connect(m_tabs, &QTabWidget::currentChanged, this, &SettingsTab::on_settings_tab_changed);
    layout->addWidget(m_tabs, 1);
    apply_modern_style();
}

QScrollArea* SettingsTab::scrollable_tab(QWidget* widget)
{
    auto* area = new QScrollArea();
    area->setObjectName(QStringLiteral("settingsScrollArea"));
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    area->setWidget(widget);
    return area;
}

QLabel* SettingsTab::profile_metric(const QString& label, long long value, const char* name)
{
    auto* metric = new QLabel(label + QStringLiteral(": ") + QString::number(value));
    metric->setObjectName(QStringLiteral("settingsMetric"));
    metric->setProperty("qv_name", QString::fromLatin1(name));
    metric->setAlignment(Qt::AlignCenter);
    return metric;
}

QFrame* SettingsTab::build_profile_card()
{
    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("settingsProfileCard"));
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(ui::px(14, 11), ui::px(12, 10), ui::px(14, 11), ui::px(12, 10));
    row->setSpacing(ui::px(12, 9));

    m_avatar = new QLabel(QString::fromLatin1(kProductInitial), card);
    m_avatar->setObjectName(QStringLiteral("settingsAvatar"));
    m_avatar->setAlignment(Qt::AlignCenter);
    m_avatar->setFixedSize(ui::px(56, 44), ui::px(56, 44));
    row->addWidget(m_avatar);

    auto* column = new QVBoxLayout();
    column->setSpacing(3);
    m_name = new QLabel(QStringLiteral("Account Telegram"), card);
    m_name->setObjectName(QStringLiteral("settingsProfileTitle"));
    m_meta = new QLabel(QStringLiteral("Caricamento dati account..."), card);
    m_meta->setObjectName(QStringLiteral("settingsProfileMuted"));
    column->addWidget(m_name);
    column->addWidget(m_meta);
    row->addLayout(column, 2);

    auto* grid = new QGridLayout();
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(8);
    for (int i = 0; i < 4; ++i) {
        m_metrics.at(static_cast<std::size_t>(i)) =
            profile_metric(QString::fromUtf8(kMetricTitles[i]), 0, kMetricNames[i]);
        grid->addWidget(m_metrics.at(static_cast<std::size_t>(i)), 0, i);
        grid->setColumnStretch(i, 1);
    }
    row->addLayout(grid, 3);
    return card;
}

QString SettingsTab::profile_card_stylesheet() const
{
    const ui::ThemeTokens t = ui::theme_tokens(ui::is_dark_mode());
    const auto n = [](int value) {
        return QString::number(value);
    };
    return QStringLiteral(
               "QFrame#settingsProfileCard { background: %1; border: 1px solid %2; border-radius: %3px; }")
               .arg(token(t, "surface"), token(t, "border_soft"), n(ui::px(8, 6))) +
           QStringLiteral(
               " QLabel#settingsAvatar { background: %1; border-radius: %2px; color: %3; font-size: %4px;"
               " font-weight: 700; }")
               .arg(token(t, "info_bg"), n(ui::px(28, 22)), token(t, "info_text"), n(ui::px(22, 18))) +
           QStringLiteral(" QLabel#settingsProfileTitle { color: %1; font-size: %2px; font-weight: 700; }")
               .arg(token(t, "title"), n(ui::px(18, 15))) +
           QStringLiteral(" QLabel#settingsProfileMuted { color: %1; font-size: %2px; }")
               .arg(token(t, "muted"), n(ui::px(12, 11))) +
           QStringLiteral(
               " QLabel#settingsMetric { background: %1; border: 1px solid %2; border-radius: %3px;"
               " padding: %4px %5px; color: %6; font-weight: 600; }")
               .arg(token(t, "surface_alt"),
                    token(t, "border_soft"),
                    n(ui::px(7, 5)),
                    n(ui::px(9, 7)),
                    n(ui::px(12, 9)),
                    token(t, "title"));
}

void SettingsTab::apply_modern_style()
{
    const ui::ThemeTokens t = ui::theme_tokens(ui::is_dark_mode());
    const QString app_bg = token(t, "app_bg");
    ui::set_page_stylesheet(
        this,
        QStringLiteral("QWidget#settingsRoot { background: %1; color: %2; }"
                       " QScrollArea#settingsScrollArea { background: %1; border: none; }"
                       " QScrollArea#settingsScrollArea > QWidget > QWidget { background: %1; }")
            .arg(app_bg, token(t, "text")));
    if (m_profile_card != nullptr) {
        ui::set_page_stylesheet(m_profile_card, profile_card_stylesheet());
        m_avatar->setFixedSize(ui::px(56, 44), ui::px(56, 44));
    }
    for (const SettingsSlot slot : {SettingsSlot::account, SettingsSlot::bot_tokens})
        if (auto* tab = dynamic_cast<ui::ThemeAware*>(tab_page(slot)))
            tab->apply_modern_style();
    const QColor background(app_bg);
    for (QScrollArea* area : findChildren<QScrollArea*>()) {
        paint_background(area, background);
        if (QWidget* viewport = area->viewport()) {
            paint_background(viewport, background);
            viewport->setAutoFillBackground(true);
            ui::set_page_stylesheet(viewport, QStringLiteral("background: %1;").arg(app_bg));
        }
    }
}

void SettingsTab::on_settings_tab_changed(int index)
{
    if (index == m_bot_tokens_tab_index)
        QTimer::singleShot(0, this, [this] { refresh_bot_channels_from_cache(); });
}

void SettingsTab::select_subtab(const QVariant& key)
{
    bool ok = false;
    const int index = key.toString().trimmed().toInt(&ok);
    if (!ok || index < 0 || index >= m_tabs->count())
        return;
    m_tabs->setCurrentIndex(index);
}

void SettingsTab::refresh_bot_channels_from_cache()
{
    if (auto* tokens = dynamic_cast<ui::BotChannelsRefresh*>(tab_page(SettingsSlot::bot_tokens)))
        tokens->refresh_bot_channels_from_cache();
}

void SettingsTab::load_user_info()
{
    std::optional<ui::CurrentAccount> account;
    if (m_services.current_account)
        account = m_services.current_account();
    if (!account || !account->client || !account->loop) {
        m_meta->setText(QStringLiteral("Client Telegram non disponibile."));
        return;
    }
    const std::filesystem::path image = root_dir() / "cache" / "settings_profile.jpg";
    if (const auto made = ensure_directory(image.parent_path()); !made.ok())
        logger()->debug("[PROFILE] cartella della foto non creata: {}", made.error().message);
    identities::ProfileCollection collection;
    if (m_services.profile_collection) {
        collection = m_services.profile_collection(*account, image);
    } else {
        collection = [pool = m_pool, client = account->client, image]() {
            return identities::collect_account_profile(*pool, *client, image);
        };
    }
    Clock& clock = m_services.clock != nullptr ? *m_services.clock : qv::system_clock();
    // No parent: a load still waiting when the page goes ends by itself and deletes itself then.
    auto* worker =
        new SettingsProfileWorker(account->loop, std::move(collection), clock, m_services.profile_bound);
    m_settings_profile_worker = worker;
    connect(worker, &SettingsProfileWorker::done, this, &SettingsTab::apply_profile_info);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
}

void SettingsTab::apply_profile_info(const identities::ProfilePayload& payload)
{
    const identities::UserProfile* user = payload.user ? &*payload.user : nullptr;
    if (!payload.error.empty())
        logger()->debug("[PROFILE] caricamento non riuscito: {}", payload.error);
    const QString display = profile_display_name(user);
    m_name->setText(display);
    m_meta->setText(profile_meta_line(user));
    QPixmap photo;
    if (user != nullptr && user->profile_image) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(*user->profile_image, ec))
            photo.load(QString::fromStdString(user->profile_image->string()));
    }
    if (!photo.isNull()) {
        m_avatar->setText(QString());
        m_avatar->setPixmap(circular_pixmap(photo, kAvatarImageSide));
    } else {
        m_avatar->setPixmap(QPixmap());
        m_avatar->setText(profile_initial(display));
    }
    const identities::ProfileStats& s = payload.stats;
    const long long counts[4] = {s.channels_admin, s.channels_member, s.groups_admin, s.groups_member};
    for (int i = 0; i < 4; ++i)
        m_metrics.at(static_cast<std::size_t>(i))->setText(metric_text(kMetricTitles[i], counts[i]));
}

void SettingsTab::set_backup_worker(CancellableThread* worker)
{
    if (worker != nullptr) {
        worker->setParent(nullptr);
        // Once it ends it goes, also after a close left it running.
        connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    }
    m_backup_holder.reset(worker);
}

CancellableThread* SettingsTab::backup_worker() const
{
    return static_cast<CancellableThread*>(m_backup_holder.get());
}

void SettingsTab::closeEvent(QCloseEvent* event)
{
    if (auto* tokens = dynamic_cast<TabClosing*>(tab_page(SettingsSlot::bot_tokens)))
        tokens->page_closing();
    if (CancellableThread* worker = backup_worker(); worker != nullptr && worker->isRunning()) {
        try {
            worker->request_cancel();
            if (!worker->wait(kBackupFirstWaitMs))
                worker->wait(kBackupSecondWaitMs);
            // Still running: the holder keeps it until it ends, and never destroys it while it runs.
        } catch (const std::exception& e) {
            logger()->debug("[APP] worker close fail: {}", e.what());
        }
    }
    event->accept();
}

} // namespace qv::pages::settings
