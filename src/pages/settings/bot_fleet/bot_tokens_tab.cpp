/*
 * Builds the Bot Tokens settings page and carries out changes to the token list, the start option
 * and the batch limits. The constructor completes the services, routes scheduler configuration
 * through a one-thread pool, creates the channel regions and then builds the page. A change
 * follows one path: read the stored settings, work out the change, save it on the pool with a
 * bounded wait, then reload the settings into the page and redraw the list. Bot names come from a
 * separate worker whose records are merged into the stored settings. The tab also owns the status
 * line, the busy display and the log that its parts share.
 */
#include "pages/settings/bot_fleet/bot_tokens_tab.h"

#include <filesystem>

#include <QCheckBox>
#include <QDialog>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMovie>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>

#include "base/logging.h"
#include "base/worker_pool.h"
#include "identities/bot_tokens.h"
#include "identities/scheduler/bot_runtime_manager.h"
#include "pages/settings/bot_fleet/bot_channel_regions.h"
#include "pages/settings/bot_fleet/bot_runtime_view.h"
#include "pages/settings/bot_fleet/core_priority_page.h"
#include "pages/settings/bot_fleet/off_gui.h"
#include "pages/settings/bot_fleet/workers/bot_loop_worker.h"
#include "pages/settings/settings_format.h"
#include "pages/settings/settings_style.h"
#include "pages/settings/settings_tab.h"
#include "storage/bot_access/bot_access_db.h"
#include "storage/settings/settings_store.h"
#include "ui/console_style.h"
#include "ui/icon_helpers.h"
#include "ui/prompter.h"
#include "ui/table_utils.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::settings::bot_fleet {

namespace {

using nlohmann::json;
namespace fleet = identities::fleet;

auto logger()
{
    return log::get("settings.bot_tokens");
}

// Cells show a name or a masked form, while the full token is kept under this role.
// selected_token, checked_tokens and the token picker read it from there and not from the visible
// text.
constexpr int kTokenRole = Qt::UserRole;
constexpr std::int64_t kSnapshotHistory = 200;

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

// A null role leaves the qv_role property unset. All these buttons share one object name, so that
// name cannot be used to find a particular one.
QPushButton* flat_button(const QString& text, const char* icon, const char* role, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QStringLiteral("flatToolButton"));
    ui::set_button_icon(button, icon);
    if (role != nullptr)
        button->setProperty("qv_role", QString::fromLatin1(role));
    return button;
}

QVBoxLayout* page_layout(QWidget* page)
{
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(ui::px(8, 6), ui::px(8, 6), ui::px(8, 6), ui::px(8, 6));
    layout->setSpacing(ui::px(8, 6));
    return layout;
}

// Builds a new manager for every call, so the pool thread and the snapshot worker's thread do not
// share one manager object.
identities::scheduler::BotRuntimeManager default_manager()
{
    return identities::scheduler::BotRuntimeManager{storage::bot_access::BotAccessDb()};
}

/// The meta record's name for the log: display name, token id, else "bot".
std::string record_name(const json& record)
{
    // An empty or non-string value falls through to the next key: an empty display_name with
    // token_id "42" gives "42".
    for (const char* key : {"display_name", "token_id"})
        if (const auto it = record.find(key);
            it != record.end() && it->is_string() && !it->get<std::string>().empty())
            return it->get<std::string>();
    return "bot";
}

// Missing and non-string values both come back as an empty string, so callers need a single test
// for "not there".
std::string record_text(const json& record, const char* key)
{
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

// The order matters: defaults are filled in first, then the two configuration functions are
// wrapped. That way a function supplied by the caller and a default one both leave the GUI thread.
BotTokensTab::BotTokensTab(SettingsTab& page, BotFleetServices services)
    : m_page(page)
    , m_services(std::move(services))
{
    if (!m_services.read_scheduler_config)
        m_services.read_scheduler_config = [] {
            return default_manager().get_runtime_config();
        };
    if (!m_services.save_scheduler_config)
        m_services.save_scheduler_config = [](const json& change) {
            return default_manager().save_runtime_config(change);
        };
    if (!m_services.runtime_snapshot)
        m_services.runtime_snapshot = [](std::int64_t limit,
                                         const identities::scheduler::SnapshotFilters& filters) {
            return default_manager().runtime_snapshot(limit, false, filters);
        };
    // The scheduler lives in a database: its reads and merges leave the GUI thread, with a bounded wait.
    m_pool = std::make_shared<WorkerPool>(1);
    // The wrappers hold the pool by shared pointer and do not capture the tab, so copies of the
    // services can outlive it without a dangling pointer. As the pool has one thread, its jobs run
    // one after another. A job on this pool must not call the wrapped functions, since it would
    // wait for the very thread it occupies.
    const auto pool = m_pool;
    // The init capture copies the present function before the member is replaced. Calling the
    // member from inside the lambda would make the wrapper call itself.
    m_services.read_scheduler_config = [pool, read = m_services.read_scheduler_config]() -> Result<json> {
        // An empty optional means that no result arrived within the wait; it is turned into a
        // timeout error, so callers handle it like a failed read.
        auto out = off_gui<Result<json>>(*pool, [read] { return read(); });
        return out ? std::move(*out)
                   : Result<json>(Error(ErrorCode::timeout, "configurazione non letta in tempo"));
    };
    m_services.save_scheduler_config =
        [pool, save = m_services.save_scheduler_config](const json& change) -> Result<json> {
        // The change is copied into the job although the parameter is a reference, because the job
        // can still be waiting or running when the caller has stopped waiting.
        auto out = off_gui<Result<json>>(*pool, [save, change] { return save(change); });
        return out ? std::move(*out)
                   : Result<json>(Error(ErrorCode::timeout, "configurazione non salvata in tempo"));
    };
    // Created after the wrapping, so the regions receive the wrapped functions, and before
    // build_tokens_tab, which lets them fill their parts of the page.
    m_regions = new BotChannelRegions(*this, m_services);
    build_tokens_tab();
}

BotTokensTab::~BotTokensTab()
{
    // The pool object can outlive the tab through the copies held by the service lambdas, so it is
    // stopped explicitly instead of relying on its destructor.
    m_pool->stop();
    // A names read still waiting ends by itself and deletes itself; its answer no longer reaches the tab.
    if (m_bot_meta_worker) {
        // Cuts the links to the tab, while the worker's own finished-to-deleteLater link stays and
        // frees it later.
        m_bot_meta_worker->disconnect(this);
        // Takes the worker out of the tab's children; otherwise the tab would delete a thread that
        // may still be running, which Qt treats as fatal.
        m_bot_meta_worker->setParent(nullptr);
        if (m_bot_meta_worker->isFinished())
            m_bot_meta_worker->deleteLater();
    }
}

// Blocks the GUI thread until the save answers or the wait runs out. A timeout says that no answer
// came in time, not that nothing was written. Callers treat both kinds of error alike and leave
// the lists as they were.
Result<void> BotTokensTab::save_settings(json changes)
{
    auto out = off_gui<Result<void>>(
        *m_pool, [changes = std::move(changes)] { return storage::settings::save_config(changes); });
    return out ? std::move(*out)
               : Result<void>(Error(ErrorCode::timeout, "impostazioni non salvate in tempo"));
}

// Used for token changes instead of save_settings, because fleet::save_token_change needs the
// whole change record and not just the changed settings.
Result<void> BotTokensTab::save_change(const fleet::TokenChange& change)
{
    auto out = off_gui<Result<void>>(*m_pool, [change] { return fleet::save_token_change(change); });
    return out ? std::move(*out)
               : Result<void>(Error(ErrorCode::timeout, "impostazioni non salvate in tempo"));
}

// Call it after the change has been saved, with the settings as they were before it, since the
// session folders are read from them. Returns 0 if the change removed no token, and also if the
// wait runs out.
int BotTokensTab::remove_sessions(const fleet::TokenChange& change, const json& settings)
{
    if (change.removed.empty())
        return 0;
    // The list after the change tells the removal which bots are still configured. A change with a
    // removed token must carry BOT_TOKENS, because operator[] on a const JSON value requires the
    // key to exist.
    const auto remaining = change.changes["BOT_TOKENS"].get<std::vector<std::string>>();
    const auto folders = fleet::bot_session_folders(settings);
    const std::string removed = change.removed;
    return off_gui<int>(*m_pool,
                        [removed, remaining, folders] {
                            return fleet::remove_token_sessions(removed, remaining, folders);
                        })
        .value_or(0);
}

BotMetadataWorker* BotTokensTab::bot_meta_worker() const
{
    return m_bot_meta_worker.data();
}

// ---- building ----

void BotTokensTab::build_tokens_tab()
{
    // The page's own object name is the Settings shell's (tab_tokens); the styled root sits inside it.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    bot_tokens_tab_widget = new QWidget(this);
    bot_tokens_tab_widget->setObjectName(QStringLiteral("botTokensTab"));
    outer->addWidget(bot_tokens_tab_widget);
    auto* layout = new QVBoxLayout(bot_tokens_tab_widget);
    layout->setContentsMargins(ui::px(10, 8), ui::px(10, 8), ui::px(10, 8), ui::px(10, 8));
    layout->setSpacing(ui::px(8, 6));
    // The order is also a build order: build_metrics makes the label given to the runtime view
    // below, and build_work_row runs before the status label exists.
    layout->addWidget(build_hero());
    layout->addWidget(build_metrics());
    layout->addWidget(build_work_row());
    layout->addWidget(build_status_row());

    bot_advanced_tabs = new QTabWidget(this);
    bot_advanced_tabs->setObjectName(QStringLiteral("botAdvancedTabs"));
    bot_advanced_tabs->setIconSize(QSize(ui::px(16, 14), ui::px(16, 14)));
    bot_advanced_tabs->tabBar()->setExpanding(false);
    bot_advanced_tabs->setMinimumHeight(ui::px(210, 170));
    bot_advanced_tabs->addTab(build_token_page(), ui::make_icon("bot"), QStringLiteral("Bot token"));
    bot_advanced_tabs->addTab(build_report_page(), ui::make_icon("security"), QStringLiteral("Report"));

    // The priority page reaches the tab through these hooks alone. They capture the tab by
    // pointer, which holds because the page is its child and dies with it.
    CorePriorityPage::Hooks hooks;
    hooks.read_config = m_services.read_scheduler_config;
    hooks.save_config = m_services.save_scheduler_config;
    hooks.info_button = [this](const QString& title, const QString& text) -> QWidget* {
        return info_button(m_page.prompter(), title, text, this);
    };
    hooks.log = [this](const QString& text) {
        log_bot_tokens(text);
    };
    // The priority page is created before the runtime view, so this goes through refresh_runtime,
    // which tests the view for null.
    hooks.refresh_runtime = [this] {
        refresh_runtime(true);
    };
    hooks.prompter = &m_page.prompter();
    m_priority_page = new CorePriorityPage(std::move(hooks), this);
    bot_advanced_tabs->addTab(
        m_priority_page, ui::make_icon("config"), QStringLiteral("Priorità Operazioni"));

    m_runtime_view = new BotRuntimeView(m_services.runtime_snapshot, m_services.now, this);
    // The view writes the card itself after each good snapshot; until then the card shows its
    // starting text.
    m_runtime_view->set_metric_label(lbl_bot_metric_runtime);
    bot_advanced_tabs->addTab(m_runtime_view, ui::make_icon("database"), QStringLiteral("Runtime"));
    bot_advanced_tabs->addTab(build_log_page(), ui::make_icon("file"), QStringLiteral("Log"));
    layout->addWidget(bot_advanced_tabs, 1);

    apply_modern_style();
    // Needs the token table and the token count label, so it comes after all pages are built. The
    // channel regions start after it, when the tab's widgets are complete.
    refresh_tokens_table_with(storage::settings::get_config());
    m_regions->start();
    // A negative delay switches the runtime polling off. With the tab as context object, a timer
    // that is still pending is dropped if the tab is destroyed first.
    if (m_services.runtime_start_delay_ms >= 0)
        QTimer::singleShot(m_services.runtime_start_delay_ms, this, [this] {
            m_runtime_view->start_bot_runtime_refresh(m_services.runtime_interval_ms);
        });
}

QWidget* BotTokensTab::build_hero()
{
    auto* hero = new QFrame(this);
    hero->setObjectName(QStringLiteral("botHero"));
    auto* row = new QHBoxLayout(hero);
    auto* icon = new QLabel(hero);
    const int side = ui::px(40, 32);
    icon->setPixmap(ui::make_icon("bot").pixmap(side, side));
    icon->setFixedSize(side, side);
    row->addWidget(icon);
    auto* texts = new QVBoxLayout();
    auto* title = new QLabel(QStringLiteral("Bot Telegram"), hero);
    title->setObjectName(QStringLiteral("botHeroTitle"));
    auto* text =
        new QLabel(QStringLiteral("Scegli un canale, guarda i bot rilevati e usa l'azione principale per "
                                  "sistemare i permessi messaggi."),
                   hero);
    text->setObjectName(QStringLiteral("botHeroText"));
    text->setWordWrap(true);
    texts->addWidget(title);
    texts->addWidget(text);
    row->addLayout(texts, 1);
    btn_fix_all_bot_permissions = new QPushButton(QStringLiteral("Fixa permessi bot"), hero);
    btn_fix_all_bot_permissions->setObjectName(QStringLiteral("primaryBotFixButton"));
    ui::set_button_icon(btn_fix_all_bot_permissions, "allow", 20);
    btn_fix_all_bot_permissions->setToolTip(
        QStringLiteral("Controlla il canale selezionato e completa invio, modifica e cancellazione sui bot "
                       "che lo gestiscono"));
    // Goes to the regions' method for the selected channel, so the button acts on that one
    // channel.
    connect(btn_fix_all_bot_permissions, &QPushButton::clicked, this, [this] {
        m_regions->fix_selected_channel_bot_permissions();
    });
    row->addWidget(btn_fix_all_bot_permissions);
    row->addWidget(info_button(
        m_page.prompter(),
        QStringLiteral("Fixa permessi bot"),
        QStringLiteral(
            "Prima controlla i bot rilevati nel canale selezionato. Poi completa solo i permessi messaggi "
            "necessari: inviare, modificare e cancellare. Lavora in modalita prudente: una modifica alla "
            "volta e pausa lunga tra le richieste, per ridurre al minimo il rischio FloodWait."),
        hero));
    return hero;
}

QWidget* BotTokensTab::build_metrics()
{
    auto* metrics = new QWidget(this);
    auto* row = new QHBoxLayout(metrics);
    row->setContentsMargins(0, 0, 0, 0);
    // Makes one card and returns its value label for later updates. The object name is shared by
    // all cards for styling, so the individual name goes into the qv_name property.
    const auto card = [&](const char* label, const char* initial, const char* name) {
        auto* frame = new QFrame(metrics);
        frame->setObjectName(QStringLiteral("botMetricCard"));
        auto* column = new QVBoxLayout(frame);
        auto* value = new QLabel(QString::fromUtf8(initial), frame);
        value->setObjectName(QStringLiteral("botMetricValue"));
        value->setProperty("qv_name", QString::fromLatin1(name));
        auto* caption = new QLabel(QString::fromUtf8(label), frame);
        caption->setObjectName(QStringLiteral("botMetricLabel"));
        column->addWidget(value);
        column->addWidget(caption);
        row->addWidget(frame, 1);
        return value;
    };
    lbl_bot_metric_tokens = card("bot configurati", "-", "lbl_bot_metric_tokens");
    lbl_bot_metric_channels = card("canali", "-", "lbl_bot_metric_channels");
    lbl_bot_metric_ready = card("pronti", "-", "lbl_bot_metric_ready");
    // Shows "carico" until the runtime view applies its first good snapshot; a failed one does not
    // change it.
    lbl_bot_metric_runtime = card("runtime", "carico", "lbl_bot_metric_runtime");
    return metrics;
}

QWidget* BotTokensTab::build_work_row()
{
    auto* work = new QWidget(this);
    auto* row = new QHBoxLayout(work);
    row->setContentsMargins(0, 0, 0, 0);
    grp_bot_channels = new QGroupBox(QStringLiteral("1. Canale"), work);
    grp_channel_bots = new QGroupBox(QStringLiteral("2. Bot del canale"), work);
    for (QGroupBox* group : {grp_bot_channels, grp_channel_bots}) {
        group->setObjectName(QStringLiteral("sectionCard"));
        group->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    }
    m_regions->build_channel_group(grp_bot_channels);
    m_regions->build_bots_group(grp_channel_bots);
    // The stretch factors share the free width 5 to 6, so about 1100 px give 500 to the channels
    // and 600 to their bots, as long as the minimum sizes allow it.
    row->addWidget(grp_bot_channels, 5);
    row->addWidget(grp_channel_bots, 6);
    return work;
}

QWidget* BotTokensTab::build_status_row()
{
    auto* status = new QWidget(this);
    auto* row = new QHBoxLayout(status);
    row->setContentsMargins(0, 0, 0, 0);
    lbl_bot_matrix_status = new QLabel(
        QStringLiteral("Pronto. Seleziona un canale e premi Fixa permessi bot quando vedi bot da sistemare."),
        status);
    lbl_bot_matrix_status->setObjectName(QStringLiteral("hintText"));
    lbl_bot_matrix_status->setWordWrap(true);
    row->addWidget(lbl_bot_matrix_status, 1);
    lbl_bot_tokens_loading = new QLabel(status);
    lbl_bot_tokens_loading->setObjectName(QStringLiteral("botTokensLoading"));
    lbl_bot_tokens_loading->setFixedSize(ui::px(28, 24), ui::px(28, 24));
    lbl_bot_tokens_loading->setAlignment(Qt::AlignCenter);
    const std::filesystem::path gif = ui::resource_dir() / "img" / "loading.gif";
    // With the error code overload an unreadable path counts as "no file" instead of throwing, and
    // the label then shows plain dots. m_loading_movie stays null in that case, which is why
    // set_bot_tokens_busy tests it.
    std::error_code ec;
    if (std::filesystem::is_regular_file(gif, ec)) {
        m_loading_movie = new QMovie(qs(gif.string()), QByteArray(), this);
        m_loading_movie->setScaledSize(QSize(ui::px(28, 24), ui::px(28, 24)));
        lbl_bot_tokens_loading->setMovie(m_loading_movie);
    } else {
        lbl_bot_tokens_loading->setText(QStringLiteral("..."));
    }
    lbl_bot_tokens_loading->hide();
    row->addWidget(lbl_bot_tokens_loading);
    return status;
}

QWidget* BotTokensTab::build_token_page()
{
    auto* page = new QWidget(this);
    auto* layout = page_layout(page);
    auto* autostart = new QHBoxLayout();
    chk_bot_auto_start = new QCheckBox(QStringLiteral("Avvia bot all'apertura di Quiverly"), page);
    chk_bot_auto_start->setObjectName(QStringLiteral("chk_bot_auto_start"));
    const auto it = m_page.config().find("BOT_AUTO_START");
    // Only a real JSON true ticks the box. A missing key, the number 1 or the text "true" leaves
    // it clear.
    chk_bot_auto_start->setChecked(it != m_page.config().end() && it->is_boolean() && it->get<bool>());
    auto* save = new QPushButton(QStringLiteral("Salva"), page);
    save->setObjectName(QStringLiteral("btn_save_bot_autostart"));
    ui::set_button_icon(save, "backup");
    autostart->addWidget(chk_bot_auto_start);
    autostart->addWidget(save);
    autostart->addStretch(1);
    layout->addLayout(autostart);

    tbl_tokens = new QTableWidget(0, 4, page);
    tbl_tokens->setObjectName(QStringLiteral("tbl_tokens"));
    tbl_tokens->setHorizontalHeaderLabels(
        {QString(), QStringLiteral("Nome bot"), QStringLiteral("Token"), QStringLiteral("Stato")});
    tbl_tokens->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Two kinds of choice exist side by side: one highlighted row and any number of check marks.
    // selected_token_index takes both into account, while checked_tokens looks at the marks alone.
    tbl_tokens->setSelectionMode(QAbstractItemView::SingleSelection);
    tbl_tokens->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tbl_tokens->setAlternatingRowColors(true);
    tbl_tokens->verticalHeader()->setVisible(false);
    tbl_tokens->setMinimumHeight(ui::px(220, 176));
    ui::configure_responsive_table(tbl_tokens, {QString(), QStringLiteral("stato")});
    layout->addWidget(tbl_tokens, 1);

    auto* actions = new QHBoxLayout();
    btn_add_token = flat_button(QStringLiteral("Aggiungi"), "add", "success", page);
    btn_edit_token = flat_button(QStringLiteral("Modifica"), "edit", nullptr, page);
    btn_delete_token = flat_button(QStringLiteral("Elimina"), "delete", "danger", page);
    auto* all = flat_button(QStringLiteral("Tutti"), "users", nullptr, page);
    auto* none = flat_button(QStringLiteral("Nessuno"), "clear", nullptr, page);
    btn_refresh_bot_names = flat_button(QStringLiteral("Aggiorna nomi"), "refresh", "info", page);
    for (QPushButton* button :
         {btn_add_token, btn_edit_token, btn_delete_token, all, none, btn_refresh_bot_names})
        actions->addWidget(button);
    actions->addStretch(1);
    layout->addLayout(actions);

    connect(save, &QPushButton::clicked, this, [this] { save_bot_autostart(); });
    connect(btn_add_token, &QPushButton::clicked, this, [this] { add_token(); });
    connect(btn_edit_token, &QPushButton::clicked, this, [this] { edit_token(); });
    connect(btn_delete_token, &QPushButton::clicked, this, [this] { delete_token(); });
    connect(all, &QPushButton::clicked, this, [this] { set_table_checks(tbl_tokens, true); });
    connect(none, &QPushButton::clicked, this, [this] { set_table_checks(tbl_tokens, false); });
    connect(btn_refresh_bot_names, &QPushButton::clicked, this, [this] { refresh_bot_names(); });
    return page;
}

QWidget* BotTokensTab::build_report_page()
{
    auto* page = new QWidget(this);
    auto* layout = page_layout(page);
    const fleet::BatchRules shown = fleet::batch_rules_shown(m_page.config());
    auto* rules = new QHBoxLayout();
    // The range is set before the value, because a QSpinBox clamps to its current range and starts
    // with 0 to 99: a pause of 30000 set first would become 99. A stored value outside the new
    // range is moved to the nearest end, so a pause of 500 shows as 1000.
    const auto spin = [&](const char* name, int min, int max, int step, int value, const char* suffix) {
        auto* box = new QSpinBox(page);
        box->setObjectName(QString::fromLatin1(name));
        box->setRange(min, max);
        box->setSingleStep(step);
        box->setValue(value);
        box->setSuffix(QString::fromUtf8(suffix));
        rules->addWidget(box);
        return box;
    };
    spin_bot_batch_limit = spin("spin_bot_batch_limit", 1, 200, 1, shown.bots, " bot max");
    spin_channel_batch_limit = spin("spin_channel_batch_limit", 1, 500, 1, shown.channels, " canali max");
    spin_bot_matrix_concurrency = spin("spin_bot_matrix_concurrency", 1, 6, 1, shown.parallel, " paralleli");
    // Milliseconds, from 1 second to 2 minutes in steps of one second.
    spin_bot_request_delay = spin("spin_bot_request_delay", 1000, 120000, 1000, shown.pause_ms, " ms pausa");
    btn_save_bot_access_rules = new QPushButton(QStringLiteral("Salva limiti prudenti"), page);
    btn_save_bot_access_rules->setObjectName(QStringLiteral("btn_save_bot_access_rules"));
    ui::set_button_icon(btn_save_bot_access_rules, "config");
    rules->addWidget(btn_save_bot_access_rules);
    rules->addStretch(1);
    layout->addLayout(rules);
    connect(btn_save_bot_access_rules, &QPushButton::clicked, this, [this] { save_bot_access_rules(); });

    btn_bot_cancel_operation = new QPushButton(QStringLiteral("Annulla"), page);
    btn_bot_cancel_operation->setObjectName(QStringLiteral("btn_bot_cancel_operation"));
    btn_bot_cancel_operation->setProperty("qv_role", QStringLiteral("danger"));
    // Starts disabled. set_bot_tokens_busy enables it just while a nomination runs.
    btn_bot_cancel_operation->setEnabled(false);
    // The cancel button is made here, because the tab controls its state, but it is handed to the
    // regions, which own the operation that it stops. This method neither places nor connects it.
    m_regions->build_report(layout, btn_bot_cancel_operation);
    return page;
}

QWidget* BotTokensTab::build_log_page()
{
    auto* page = new QWidget(this);
    auto* layout = page_layout(page);
    // This page is built last, so the pointer is null during the rest of the build, and lines
    // logged in that time are dropped by log_bot_tokens.
    bot_tokens_log = new QPlainTextEdit(page);
    bot_tokens_log->setPlaceholderText(QStringLiteral("Log operazioni bot."));
    ui::apply_console_style(bot_tokens_log, true, 3000);
    bot_tokens_log->setProperty("qv_name", QStringLiteral("bot_tokens_log"));
    bot_tokens_console = new ui::ConsolePanel(QStringLiteral("Log Bot"), bot_tokens_log, page);
    bot_tokens_console->setObjectName(QStringLiteral("bot_tokens_console"));
    bot_tokens_console->setMinimumHeight(ui::px(160, 128));
    layout->addWidget(bot_tokens_console, 1);
    return page;
}

// ---- look ----

QString BotTokensTab::bot_tokens_stylesheet() const
{
    // The sheet is made for the object name that build_tokens_tab gives to the inner root widget.
    // Change both names together, or the rules no longer match.
    return settings::bot_tokens_stylesheet(QStringLiteral("botTokensTab"));
}

void BotTokensTab::apply_modern_style()
{
    ui::set_page_stylesheet(bot_tokens_tab_widget, bot_tokens_stylesheet());
}

// ---- token list ----

void BotTokensTab::refresh_bot_channels_from_cache()
{
    // Does nothing until the channel table is built, and leaves a load that is already running to
    // finish. The false below asks for no live refresh.
    if (m_regions == nullptr || m_regions->tbl_bot_channels == nullptr || m_regions->channels_loading())
        return;
    m_regions->load_bot_channels(false);
}

void BotTokensTab::refresh_tokens_table()
{
    refresh_tokens_table_with(storage::settings::get_config());
}

// Stops the polling timer only. A snapshot or names read under way goes on and is dealt with by
// its own handler or by the destructors.
void BotTokensTab::page_closing()
{
    m_runtime_view->stop_bot_runtime_refresh();
}

// Rebuilds all rows, so check marks and the selection are lost except for the preferred token,
// which is selected again. Row numbers serve edit_token and delete_token as indexes into
// fleet::listed_tokens, so the rows must keep that order and the table must not be sorted.
void BotTokensTab::refresh_tokens_table_with(const json& settings, const QString& preferred)
{
    tbl_tokens->setRowCount(0);
    const std::vector<fleet::TokenListRow> rows = fleet::token_list_rows(settings);
    for (const auto& row : rows) {
        const int r = tbl_tokens->rowCount();
        tbl_tokens->insertRow(r);
        const QString token = qs(row.token);
        auto* check = new QTableWidgetItem();
        // Leaves out the editable flag and allows ticking. set_table_checks looks for the
        // checkable flag before it changes a cell.
        check->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
        check->setCheckState(Qt::Unchecked);
        check->setData(kTokenRole, token);
        tbl_tokens->setItem(r, 0, check);
        const std::string cells[3] = {row.name, row.masked, row.status};
        // Column 0 holds the check box, so cells[0] goes to column 1 and cells[2] to column 3.
        for (int c = 0; c < 3; ++c) {
            auto* item = new QTableWidgetItem(qs(cells[c]));
            item->setData(kTokenRole, token);
            tbl_tokens->setItem(r, c + 1, item);
        }
        // An empty preference selects nothing. Otherwise the row is also made current, because
        // selected_token_index passes currentRow() on when it looks for the chosen token.
        if (!preferred.isEmpty() && token == preferred) {
            tbl_tokens->selectRow(r);
            tbl_tokens->setCurrentCell(r, 1);
        }
    }
    lbl_bot_metric_tokens->setText(QString::number(rows.size()));
}

// Collects the ticked rows from top to bottom and leaves the choice between them and the current
// row to the fleet rule. The current row is -1 if there is none. Callers take a negative result as
// "nothing chosen".
int BotTokensTab::selected_token_index() const
{
    std::vector<int> checked;
    for (int r = 0; r < tbl_tokens->rowCount(); ++r)
        if (const QTableWidgetItem* item = tbl_tokens->item(r, 0);
            item != nullptr && item->checkState() == Qt::Checked)
            checked.push_back(r);
    return fleet::selected_token_index(checked, tbl_tokens->currentRow());
}

// Returns an empty string if nothing is chosen or the row has no item. Column 1 can stand in for
// column 0, as every cell of a row carries the token.
QString BotTokensTab::selected_token() const
{
    const int row = selected_token_index();
    if (row < 0 || row >= tbl_tokens->rowCount())
        return {};
    const QTableWidgetItem* item = tbl_tokens->item(row, 0);
    if (item == nullptr)
        item = tbl_tokens->item(row, 1);
    return item == nullptr ? QString() : item->data(kTokenRole).toString();
}

// Counts ticked rows only, in table order; a row that is merely highlighted is left out, unlike in
// selected_token.
std::vector<std::string> BotTokensTab::checked_tokens() const
{
    std::vector<std::string> out;
    for (int r = 0; r < tbl_tokens->rowCount(); ++r) {
        const QTableWidgetItem* item = tbl_tokens->item(r, 0);
        if (item == nullptr || item->checkState() != Qt::Checked)
            continue;
        const QString token = item->data(kTokenRole).toString();
        if (!token.isEmpty())
            out.push_back(token.toStdString());
    }
    return out;
}

// Static, so the token list and the picker dialog can share it. A null table is accepted, and
// cells that cannot be ticked are skipped.
void BotTokensTab::set_table_checks(QTableWidget* table, bool checked)
{
    if (table == nullptr)
        return;
    for (int r = 0; r < table->rowCount(); ++r)
        if (QTableWidgetItem* item = table->item(r, 0);
            item != nullptr && (item->flags() & Qt::ItemIsUserCheckable))
            item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

fleet::IdentityMaps BotTokensTab::configured_bot_tokens_by_identity() const
{
    // Reads the stored settings on each call instead of the page's copy, so a save made elsewhere
    // is already included.
    return fleet::configured_bot_tokens_by_identity(storage::settings::get_config());
}

std::string BotTokensTab::channel_bot_display_name(const json& row)
{
    return fleet::channel_bot_display_name(row);
}

std::vector<fleet::TokenPickerRow> BotTokensTab::configured_bot_token_rows() const
{
    return fleet::token_picker_rows(storage::settings::get_config());
}

// Asks in a modal dialog which bots to assign. An empty result can mean that no token is
// configured, that the user cancelled or that every row was unticked, so callers cannot tell these
// apart and should simply stop.
std::vector<std::string> BotTokensTab::ask_bot_tokens_for_assignment(std::size_t channel_count)
{
    const std::vector<fleet::TokenPickerRow> rows = configured_bot_token_rows();
    if (rows.empty()) {
        m_page.prompter().show_box(
            ui::BoxKind::information,
            this,
            QStringLiteral("Bot Tokens"),
            QStringLiteral("Aggiungi almeno un token bot prima di assegnarlo ai canali."));
        return {};
    }
    // Lives on the stack, so its child widgets are destroyed on return. The ticks have to be read
    // from the table before that.
    QDialog dialog(this);
    dialog.setObjectName(QStringLiteral("botTokenPicker"));
    dialog.setWindowTitle(QStringLiteral("Assegna bot a canale"));
    dialog.resize(ui::px(620, 520), ui::px(470, 380));
    // The dialog is a child of the tab and not of the styled inner widget, so it would not inherit
    // that sheet and gets its own copy.
    dialog.setStyleSheet(bot_tokens_stylesheet());
    auto* layout = new QVBoxLayout(&dialog);
    auto* heading =
        new QLabel(QStringLiteral("Canali selezionati: %1. I bot configurati sono gia selezionati.")
                       .arg(static_cast<qulonglong>(channel_count)),
                   &dialog);
    heading->setObjectName(QStringLiteral("channelBotTitle"));
    auto* note =
        new QLabel(QStringLiteral("Deseleziona solo i bot che non vuoi aggiungere. Procedendo Quiverly li "
                                  "nominera admin con i permessi messaggi necessari."),
                   &dialog);
    note->setObjectName(QStringLiteral("hintText"));
    note->setWordWrap(true);
    auto* table = new QTableWidget(static_cast<int>(rows.size()), 4, &dialog);
    table->setObjectName(QStringLiteral("tbl_token_picker"));
    table->setHorizontalHeaderLabels(
        {QString(), QStringLiteral("Bot"), QStringLiteral("Token"), QStringLiteral("Stato")});
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setAlternatingRowColors(true);
    table->verticalHeader()->setVisible(false);
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        const auto& row = rows[static_cast<std::size_t>(r)];
        auto* check = new QTableWidgetItem();
        check->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
        // All bots start ticked, so accepting the dialog unchanged returns every listed token.
        check->setCheckState(Qt::Checked);
        // Unlike in the main list, just this column carries the token, and the result is read from
        // here.
        check->setData(kTokenRole, qs(row.token));
        table->setItem(r, 0, check);
        table->setItem(r, 1, new QTableWidgetItem(qs(row.name)));
        table->setItem(r, 2, new QTableWidgetItem(qs(row.masked)));
        table->setItem(r, 3, new QTableWidgetItem(qs(row.status)));
    }
    ui::configure_responsive_table(table, {QString(), QStringLiteral("bot"), QStringLiteral("stato")});
    layout->addWidget(heading);
    layout->addWidget(note);
    layout->addWidget(table, 1);
    auto* buttons = new QHBoxLayout();
    auto* all = new QPushButton(QStringLiteral("Tutti"), &dialog);
    ui::set_button_icon(all, "users");
    auto* none = new QPushButton(QStringLiteral("Nessuno"), &dialog);
    ui::set_button_icon(none, "clear");
    auto* cancel = new QPushButton(QStringLiteral("Annulla"), &dialog);
    cancel->setObjectName(QStringLiteral("btn_picker_cancel"));
    ui::set_button_icon(cancel, "stop");
    auto* proceed = new QPushButton(QStringLiteral("Procedi"), &dialog);
    proceed->setObjectName(QStringLiteral("primaryBotFixButton"));
    ui::set_button_icon(proceed, "allow");
    buttons->addWidget(all);
    buttons->addWidget(none);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(proceed);
    layout->addLayout(buttons);
    connect(all, &QPushButton::clicked, &dialog, [table] { set_table_checks(table, true); });
    connect(none, &QPushButton::clicked, &dialog, [table] { set_table_checks(table, false); });
    connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    connect(proceed, &QPushButton::clicked, &dialog, &QDialog::accept);
    // Runs a nested event loop, so timers and worker answers are still handled while the dialog is
    // open.
    if (dialog.exec() != QDialog::Accepted)
        return {};
    std::vector<std::string> out;
    for (int r = 0; r < table->rowCount(); ++r)
        if (const QTableWidgetItem* item = table->item(r, 0);
            item != nullptr && item->checkState() == Qt::Checked)
            out.push_back(item->data(kTokenRole).toString().toStdString());
    return out;
}

// ---- saves ----

void BotTokensTab::save_bot_autostart()
{
    // Saves the setting first, then copies it to the bot plugin's configuration. The box reports
    // success once the first save has worked; a failed copy is only logged.
    const bool enabled = chk_bot_auto_start->isChecked();
    if (!save_settings(json{{"BOT_AUTO_START", enabled}}).ok()) {
        m_page.prompter().show_box(ui::BoxKind::critical,
                                   this,
                                   QStringLiteral("Errore"),
                                   QStringLiteral("Salvataggio config fallito."));
        return;
    }
    m_page.set_config(storage::settings::get_config());
    // Two layers can fail: an empty optional means the wait ran out, and an error inside it means
    // the copy failed. The optional is therefore tested first in each use below, as reading an
    // empty one is undefined.
    const auto mirrored =
        off_gui<Result<void>>(*m_pool, [enabled] { return fleet::mirror_auto_start(enabled); });
    if (!mirrored || !mirrored->ok())
        logger()->warn("Non posso sincronizzare auto_start nel config plugin bot. {}",
                       mirrored ? mirrored->error().message : std::string("tempo scaduto"));
    m_page.prompter().show_box(ui::BoxKind::information,
                               this,
                               QStringLiteral("Bot"),
                               QStringLiteral("Impostazione avvio bot salvata."));
}

// Stores the four limits in the settings and stops there if that fails. The scheduler is told
// afterwards, and a failure in that second step is only logged, since the settings already hold
// the new values.
void BotTokensTab::save_bot_access_rules()
{
    fleet::BatchRules boxes;
    boxes.bots = spin_bot_batch_limit->value();
    boxes.channels = spin_channel_batch_limit->value();
    boxes.parallel = spin_bot_matrix_concurrency->value();
    boxes.pause_ms = spin_bot_request_delay->value();
    if (!save_settings(fleet::batch_rules_changes(boxes)).ok()) {
        log_bot_tokens(QStringLiteral("Errore salvataggio regole bot/canali."));
        lbl_bot_matrix_status->setText(QStringLiteral("Salvataggio regole fallito."));
        return;
    }
    m_page.set_config(storage::settings::get_config());
    // Of the four values just the pause goes to the scheduler, as a change that is merged into its
    // stored configuration.
    if (const auto merged =
            m_services.save_scheduler_config(fleet::batch_rules_scheduler_change(boxes.pause_ms));
        !merged.ok())
        logger()->debug("Runtime settings config non aggiornata: {}", merged.error().message);
    const QString message = qs(fleet::batch_rules_message(boxes));
    log_bot_tokens(message);
    lbl_bot_matrix_status->setText(message);
    // Asks for a fresh snapshot, so the runtime page can reflect the new configuration without
    // waiting for the next tick.
    refresh_runtime(true);
}

// Merges new records into the stored ones by signature. With a and b stored and b and c arriving,
// a stays, b is replaced as a whole and c is added. Nothing is written for an empty or non-object
// argument, and a failed save leaves the page and the list as they are.
void BotTokensTab::save_bot_meta(const json& meta_by_sig)
{
    if (!meta_by_sig.is_object() || meta_by_sig.empty())
        return;
    json meta = fleet::meta_map(storage::settings::get_config());
    for (const auto& [sig, record] : meta_by_sig.items())
        if (!sig.empty())
            meta[sig] = record;
    if (!save_settings(json{{"BOT_TOKEN_META", meta}}).ok())
        return;
    // Read again after the save, so the page and the table show what is really stored and not the
    // map built above.
    const json settings = storage::settings::get_config();
    m_page.set_config(settings);
    refresh_tokens_table_with(settings);
}

// The common last step after a token is added, edited or deleted; call it only after a good save.
// The stored settings come first, and the argument is used only if they read back empty or not as
// an object. The page's copy is updated before the list is redrawn.
void BotTokensTab::after_token_change(const json& settings, const QString& message, const QString& preferred)
{
    json now = storage::settings::get_config();
    if (!now.is_object() || now.empty())
        now = settings;
    m_page.set_config(now);
    refresh_tokens_table_with(now, preferred);
    lbl_bot_matrix_status->setText(message);
    log_bot_tokens(message);
}

void BotTokensTab::log_bot_tokens(const QString& message)
{
    if (bot_tokens_log == nullptr)
        return;
    bot_tokens_log->appendPlainText(QStringLiteral("[") +
                                    QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) +
                                    QStringLiteral("] ") + message);
    if (bot_tokens_console != nullptr)
        bot_tokens_console->scroll_to_bottom();
}

// An empty message keeps the present status text. The cancel button depends on a running
// nomination as well as on the flag, so it stays disabled during a names read on its own.
void BotTokensTab::set_bot_tokens_busy(bool active, const QString& message)
{
    if (!message.isEmpty())
        lbl_bot_matrix_status->setText(message);
    if (active) {
        lbl_bot_tokens_loading->show();
        if (m_loading_movie != nullptr)
            m_loading_movie->start();
    } else {
        if (m_loading_movie != nullptr)
            m_loading_movie->stop();
        lbl_bot_tokens_loading->hide();
    }
    btn_bot_cancel_operation->setEnabled(active && m_regions != nullptr && m_regions->nomination_running());
}

// Gives an account only if it has both a client and a loop, so callers can use the two without
// testing them. No account source, no current account or a missing part all come back as nullopt.
std::optional<ui::CurrentAccount> BotTokensTab::telegram_context() const
{
    const auto& source = m_page.services().current_account;
    if (!source)
        return std::nullopt;
    std::optional<ui::CurrentAccount> account = source();
    if (!account || !account->client || !account->loop)
        return std::nullopt;
    return account;
}

// ---- token add, edit, delete and names ----

void BotTokensTab::add_token()
{
    // A cancelled dialog and a blank answer are treated alike: nothing is changed and no message
    // appears.
    const auto answer = m_page.prompter().ask_secret(
        this, QStringLiteral("Nuovo token"), QStringLiteral("Incolla il token del bot:"));
    if (!answer || answer->trimmed().isEmpty())
        return;
    const fleet::TokenChange change =
        fleet::add_token_change(storage::settings::get_config(), answer->toStdString());
    // A refusal is a text meant for the user, so it is shown. A change with neither a refusal nor
    // any changes ends silently just below.
    if (!change.refusal.empty()) {
        m_page.prompter().show_box(
            ui::BoxKind::information, this, QStringLiteral("Bot Tokens"), qs(change.refusal));
        return;
    }
    if (!change.has_changes())
        return;
    if (!save_change(change).ok()) {
        m_page.prompter().show_box(ui::BoxKind::critical,
                                   this,
                                   QStringLiteral("Errore"),
                                   QStringLiteral("Salvataggio config fallito."));
        return;
    }
    after_token_change(
        change.changes, QStringLiteral("Bot aggiunto. Lista aggiornata."), qs(change.preferred));
    // Comes after the save, because the name record is merged into the stored settings. Just the
    // new token is read, and the true makes the status line end with that bot's own result.
    read_bot_names({change.preferred}, true);
}

void BotTokensTab::edit_token()
{
    const int index = selected_token_index();
    if (index < 0) {
        m_page.prompter().show_box(ui::BoxKind::information,
                                   this,
                                   QStringLiteral("Bot Tokens"),
                                   QStringLiteral("Seleziona un token da modificare."));
        return;
    }
    // One copy of the settings serves the whole edit: the row index, the old token offered for
    // editing and the change all refer to the same list, even if the stored settings change while
    // the dialog is open.
    const json settings = storage::settings::get_config();
    const std::vector<std::string> tokens = fleet::listed_tokens(settings);
    // The table can be older than the settings just read, so the row may no longer exist in the
    // list.
    if (index >= static_cast<int>(tokens.size()))
        return;
    const auto answer = m_page.prompter().ask_secret_from(this,
                                                          QStringLiteral("Modifica token"),
                                                          QStringLiteral("Aggiorna il token:"),
                                                          qs(tokens[static_cast<std::size_t>(index)]));
    if (!answer || answer->trimmed().isEmpty())
        return;
    const fleet::TokenChange change = fleet::edit_token_change(settings, index, answer->toStdString());
    if (!change.refusal.empty()) {
        m_page.prompter().show_box(
            ui::BoxKind::information, this, QStringLiteral("Bot Tokens"), qs(change.refusal));
        return;
    }
    if (!change.has_changes())
        return;
    // Returns before the old sessions are removed, so a failed save leaves the old token with its
    // sessions intact.
    if (!save_change(change).ok()) {
        m_page.prompter().show_box(ui::BoxKind::critical,
                                   this,
                                   QStringLiteral("Errore"),
                                   QStringLiteral("Salvataggio config fallito."));
        return;
    }
    (void)remove_sessions(change, settings);
    after_token_change(
        change.changes, QStringLiteral("Bot modificato. Lista aggiornata."), qs(change.preferred));
    // The edited token may belong to another bot, so its name is read again. If a names read is
    // already running, the request is just logged.
    read_bot_names({change.preferred}, true);
}

void BotTokensTab::delete_token()
{
    const int index = selected_token_index();
    if (index < 0) {
        m_page.prompter().show_box(ui::BoxKind::information,
                                   this,
                                   QStringLiteral("Bot Tokens"),
                                   QStringLiteral("Seleziona un token da eliminare."));
        return;
    }
    const json settings = storage::settings::get_config();
    // Guards against a row that the stored list no longer has; it is tested before the user is
    // asked.
    if (index >= static_cast<int>(fleet::listed_tokens(settings).size()))
        return;
    if (!m_page.prompter().ask_yes_no(
            this, QStringLiteral("Conferma"), QStringLiteral("Eliminare il token selezionato?"), false))
        return;
    // Uses the settings read before the question, so the index still points to the token that was
    // chosen.
    const fleet::TokenChange change = fleet::delete_token_change(settings, index);
    if (!change.has_changes())
        return;
    // Saved before any session is deleted: if the save fails, the token is still configured and
    // its login must stay.
    if (!save_change(change).ok()) {
        m_page.prompter().show_box(ui::BoxKind::critical,
                                   this,
                                   QStringLiteral("Errore"),
                                   QStringLiteral("Salvataggio config fallito."));
        return;
    }
    // The bot's login goes with its token, unless another configured token is the same bot.
    const int removed = remove_sessions(change, settings);
    // The log gets the masked token and never the full one. Nothing is logged if no session was
    // removed.
    if (removed > 0)
        logger()->info("sessioni del bot {} eliminate: {}", identities::mask_token(change.removed), removed);
    after_token_change(
        change.changes, QStringLiteral("Bot eliminato. Lista aggiornata."), qs(change.preferred));
}

void BotTokensTab::refresh_bot_names()
{
    // A second click during a read is ignored without a message.
    if (m_bot_meta_worker)
        return;
    std::vector<std::string> tokens = fleet::listed_tokens(storage::settings::get_config());
    // Tokens made of spaces alone are dropped, so a list with only such entries counts as empty
    // and leads to the message below.
    std::erase_if(tokens, [](const std::string& t) { return QString::fromStdString(t).trimmed().isEmpty(); });
    if (tokens.empty()) {
        m_page.prompter().show_box(ui::BoxKind::information,
                                   this,
                                   QStringLiteral("Bot Tokens"),
                                   QStringLiteral("Aggiungi almeno un token."));
        log_bot_tokens(QStringLiteral("Nessun token configurato."));
        return;
    }
    // read_bot_names makes the same test but only writes a log line, because it also runs after an
    // add or edit. A direct click gets a visible box here.
    if (!telegram_context()) {
        m_page.prompter().show_box(
            ui::BoxKind::warning, this, QStringLiteral("Bot Tokens"), QString::fromUtf8(kNoTelegramClient));
        log_bot_tokens(QStringLiteral("Client Telegram non disponibile: impossibile leggere i nomi bot."));
        return;
    }
    read_bot_names(tokens, false);
}

// Starts one names read for the given tokens. All the early returns come before the busy display
// is switched on, so none of them can leave it running.
void BotTokensTab::read_bot_names(const std::vector<std::string>& tokens, bool single)
{
    if (tokens.empty())
        return;
    const auto account = telegram_context();
    if (!account) {
        log_bot_tokens(QStringLiteral("Client Telegram non disponibile: impossibile leggere i nomi bot."));
        return;
    }
    // One read at a time: m_bot_meta_worker is the single slot, and a second request is logged and
    // dropped, not queued.
    if (m_bot_meta_worker) {
        log_bot_tokens(QStringLiteral("Lettura nomi bot gia' in corso: usa Aggiorna nomi al termine."));
        return;
    }
    set_bot_tokens_busy(true, QStringLiteral("Lettura nomi bot in corso..."));
    log_bot_tokens(
        QStringLiteral("Lettura nomi bot in corso: %1 token.").arg(static_cast<qulonglong>(tokens.size())));
    auto* worker = new BotMetadataWorker(
        this, account->client, account->loop, m_services.channels, tokens, m_services.metadata_bound);
    // The slot is filled before the thread starts, so the handler and a further request both see
    // this worker.
    m_bot_meta_worker = worker;
    connect(worker,
            &BotLoopWorker::done,
            this,
            [this, worker, single](const json& records, const QString& error) {
                // Frees the slot before the result is handled, and only if it still holds this
                // worker, so a new read can start from then on.
                if (m_bot_meta_worker == worker)
                    m_bot_meta_worker = nullptr;
                on_bot_names_done(records, error, single);
            });
    // Deletion waits for the end of the thread; done arrives while the thread may still be
    // finishing.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
}

// Each path through here ends the busy state that read_bot_names began. An error for the whole
// read saves nothing, so the names stored earlier stay.
void BotTokensTab::on_bot_names_done(const json& records, const QString& error, bool single)
{
    if (!error.isEmpty()) {
        set_bot_tokens_busy(false, QStringLiteral("Nomi bot non aggiornati: ") + error);
        log_bot_tokens(QStringLiteral("Errore lettura nomi bot: ") + error);
        return;
    }
    json filed = json::object();
    QString last_line;
    if (records.is_array()) {
        for (const auto& record : records) {
            if (!record.is_object())
                continue;
            const std::string sig = record_text(record, "token_sig");
            // The signature is the key under which a record is stored, so a record without one is
            // skipped and gets no log line either.
            if (sig.empty())
                continue;
            // Two records with the same signature leave one entry, the later one, so the count
            // shown at the end can be lower than the number of log lines.
            filed[sig] = record;
            std::string status = record_text(record, "status");
            // A record without a status counts as good.
            if (status.empty())
                status = "ok";
            const std::string reason = record_text(record, "error");
            log_bot_tokens(
                qs("Bot " + record_name(record) + ": " + status + (reason.empty() ? "" : " - " + reason)));
            // The row's own words: "ok", or "error: <reason>".
            last_line =
                qs("Bot " + record_name(record) + ": " + status + (reason.empty() ? "" : ": " + reason));
        }
    }
    // Saved before the busy display ends, so the list is already redrawn when the final status
    // text appears. An empty set is ignored by save_bot_meta.
    save_bot_meta(filed);
    // A read for one token ends with that bot's own line. If no usable record came back, last_line
    // is empty and the general count below is shown instead.
    if (single && !last_line.isEmpty()) {
        set_bot_tokens_busy(false, last_line);
        return;
    }
    // Counts the filed records, so three records of which one has no signature give 2.
    const QString done = QStringLiteral("Nomi bot aggiornati: %1").arg(static_cast<qulonglong>(filed.size()));
    set_bot_tokens_busy(false, done);
    log_bot_tokens(done);
}

// Does nothing until the runtime view exists, which matters for the priority page, whose hook is
// set up earlier in the build.
void BotTokensTab::refresh_runtime(bool force)
{
    if (m_runtime_view != nullptr)
        m_runtime_view->refresh_bot_runtime_snapshot(force);
}

} // namespace qv::pages::settings::bot_fleet
