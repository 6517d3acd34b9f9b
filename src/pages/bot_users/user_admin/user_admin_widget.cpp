/*
 * Builds the users administration page and runs it: a sidebar, counters, a command bar and a
 * hidden-bar tab widget with three paged lists and a cash view. Slots on the GUI thread copy the
 * scope, search, filter and page into a job, a Worker thread runs the storage call, and the reply
 * comes back to the GUI thread to be drawn. Reads go through m_reader and decisions with their
 * message delivery through m_decider, so a slow delivery does not hold up the lists. Generation
 * counters drop replies overtaken by a newer load. build_ui must finish before m_broadcast or the
 * lists are used.
 */
#include "pages/bot_users/user_admin/user_admin_widget.h"

#include <algorithm>

#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QShowEvent>
#include <QTabBar>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "base/clock.h"
#include "base/logging.h"
#include "pages/bot_users/user_admin/broadcast_flow.h"
#include "pages/bot_users/user_admin/premium_duration_dialog.h"
#include "pages/bot_users/user_admin/role_dialog.h"
#include "pages/bot_users/user_admin/user_admin_style.h"
#include "storage/bot/admin_records.h"
#include "storage/bot/users.h"
#include "ui/flow_layout.h"
#include "ui/icon_helpers.h"
#include "ui/page_hooks.h"
#include "ui/post_to_gui.h"
#include "ui/prompter.h"
#include "ui/theme/theme_tokens.h"
#include "ui/worker_holder.h"

namespace qv::pages::bot_users::user_admin {
namespace {

namespace ba = bot::admin;
using ba::UserList;

QString qt(const std::string& text)
{
    return QString::fromStdString(text);
}

// The value is used as an index into m_lists, into the log names of show_list and as the argument
// of list_loaded. The enumerators must therefore run from 0 without gaps in the order requests,
// registered, premium; a new list needs a slot in each of these places.
int index_of(UserList list)
{
    return static_cast<int>(list);
}

auto logger()
{
    return log::get("bot.user_admin");
}

/// The notices' unread counts of the kinds registration, ticket and premium.
Result<std::array<std::int64_t, 3>> unread_counts()
{
    // The slot is the kind's position in kinds: 0 registration, 1 ticket, 2 premium. Callers
    // compare and store the array as a whole and do not look at single slots.
    std::array<std::int64_t, 3> out{};
    const char* kinds[] = {"registration", "ticket", "premium"};
    for (int i = 0; i < 3; ++i) {
        QV_TRY(out[static_cast<std::size_t>(i)], storage::bot::count_unread_admin_notifications(kinds[i]));
    }
    return out;
}

// For text that ends up in a rich text label, where a stray < or & would otherwise be read as
// markup.
QString html_escape(const std::string& text)
{
    return qt(text).toHtmlEscaped();
}

/// "@username", else the name, else the id.
QString user_label(const ba::UserListRow& row)
{
    if (!row.username.empty())
        return QStringLiteral("@") + qt(row.username);
    return qt(ba::user_display_name(row));
}

} // namespace

/// One thread with an event loop running the page's blocking jobs in order. Thread: created, used and
/// destroyed on the GUI thread; the jobs run on its own thread.
class UserAdminWidget::Worker
{
public:
    explicit Worker(const QString& name)
        : m_holder(std::chrono::milliseconds(1500))
    {
        auto* thread = new QThread;
        thread->setObjectName(name);
        // Jobs are queued to this object, so the thread it lives in is the thread that runs them.
        // It has no parent because Qt refuses to move an object with a parent to another thread.
        m_context = new QObject;
        m_context->moveToThread(thread);
        // The context is deleted on its own thread as it ends (also when the holder leaves it running).
        QObject::connect(
            thread, &QThread::finished, m_context, [c = m_context] { delete c; }, Qt::DirectConnection);
        m_holder.reset(thread);
        // Started last, once the context has moved over and its deletion is connected to finished.
        // QThread's default run() enters an event loop, which takes the queued jobs one at a time
        // in the order they were posted.
        thread->start();
    }

    // Stopping belongs to the GUI thread, which also made the holder. A job that is still running
    // can hold the caller here, so long work in a job is felt when the page closes.
    ~Worker() { m_holder.stop(std::chrono::milliseconds(1500), true); }

    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Runs work on the worker's thread and then done on the GUI thread with what work returned.
    // Work must capture values and leave widgets and page members alone, since the GUI thread goes
    // on using them meanwhile; done may touch the page freely. Two calls on the same Worker keep
    // their order, two calls on different Workers do not.
    template <class Work, class Done> void run(QObject* owner, Work work, Done done)
    {
        // The pointer is made and later tested on the GUI thread, where the owner is also
        // destroyed, so the owner cannot vanish between the test and done. If it is gone by then,
        // the outcome is dropped; work has still run to its end, including whatever it wrote to
        // storage.
        QPointer<QObject> self(owner);
        QMetaObject::invokeMethod(
            m_context,
            [self, work = std::move(work), done = std::move(done)]() mutable {
                auto outcome = work();
                // Posted to the application object and not to the owner, because this line runs on
                // the worker's thread, where the owner may be in the middle of its destruction.
                ui::post_to_gui(QCoreApplication::instance(),
                                [self, done = std::move(done), outcome = std::move(outcome)]() mutable {
                                    if (self)
                                        done(std::move(outcome));
                                });
            },
            Qt::QueuedConnection);
    }

private:
    ui::WorkerHolder m_holder;
    QObject* m_context = nullptr;
};

// The order matters: the two workers exist before build_ui queues the first loads, and build_ui
// creates m_broadcast before resume_running uses it. The first refresh_all waits for a turn of the
// event loop, so its work starts after the constructor has returned.
UserAdminWidget::UserAdminWidget(UserAdminServices services, QWidget* parent)
    : QWidget(parent)
    , m_services(std::move(services))
    , m_reader(std::make_unique<Worker>(QStringLiteral("botUsersReader")))
    , m_decider(std::make_unique<Worker>(QStringLiteral("botUsersDecider")))
{
    setObjectName(QStringLiteral("botUsersPage"));
    // A caller may supply its own way of asking; the dialogs are the default for an empty
    // function. Either way an empty optional means that the user cancelled, and open_role_dialog
    // then changes nothing.
    if (!m_services.ask_role)
        m_services.ask_role = [](QWidget* p, int current) -> std::optional<int> {
            RoleDialog dialog(p, current);
            if (dialog.exec() != QDialog::Accepted)
                return std::nullopt;
            return dialog.get_role();
        };
    if (!m_services.ask_premium)
        m_services.ask_premium = [](QWidget* p, const QString& plan) -> std::optional<ba::PremiumTerm> {
            PremiumDurationDialog dialog(p, plan);
            if (dialog.exec() != QDialog::Accepted)
                return std::nullopt;
            return dialog.get_subscription();
        };
    m_search_timer = new QTimer(this);
    // Single shot and restarted on each edit of the search field, so a burst of typing ends in one
    // load. on_search_live passes its own delay to start(), which replaces the interval set here.
    m_search_timer->setSingleShot(true);
    m_search_timer->setInterval(220);
    connect(m_search_timer, &QTimer::timeout, this, &UserAdminWidget::apply_search_filter);
    build_ui();
    m_broadcast->resume_running();
    m_timer = new QTimer(this);
    m_timer->setInterval(m_services.tick_ms);
    connect(m_timer, &QTimer::timeout, this, &UserAdminWidget::background_tick);
    m_timer->start();
    QTimer::singleShot(0, this, &UserAdminWidget::refresh_all);
}

// Defined here and not in the header, because the unique_ptr members can destroy a Worker only
// where that class is complete.
UserAdminWidget::~UserAdminWidget() = default;

// Makes a counter card. The field name is both the object name and the key in m_buttons, by which
// show_stats finds the card again. The title is kept in qv_title because the visible text also
// holds the number: show_stats builds the text anew from title, line break and value instead of
// cutting the old one apart.
QPushButton*
UserAdminWidget::stat_button(const QString& field, const QString& title, const char* icon, const char* role)
{
    auto* button = new QPushButton(title + QStringLiteral("\n0"));
    button->setObjectName(field);
    button->setProperty("qv_kind", QStringLiteral("stat"));
    button->setProperty("qv_role", QString::fromLatin1(role));
    button->setProperty("qv_title", title);
    ui::set_button_icon(button, icon, 16);
    button->setIconSize(QSize(spx(16, 13), spx(16, 13)));
    button->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    m_buttons[field] = button;
    return button;
}

QWidget* UserAdminWidget::build_sidebar()
{
    auto* sidebar = new QFrame;
    sidebar->setObjectName(QStringLiteral("botUsersSidebar"));
    sidebar->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Expanding);
    auto* column = new QVBoxLayout(sidebar);
    column->setContentsMargins(spx(16, 12), spx(16, 12), spx(16, 12), spx(16, 12));
    column->setSpacing(spx(9, 6));
    auto* head = new QHBoxLayout;
    auto* avatar = new QLabel(QStringLiteral("Q"));
    avatar->setObjectName(QStringLiteral("usersHeroAvatar"));
    avatar->setAlignment(Qt::AlignCenter);
    auto* title = new QLabel(
        QStringLiteral("<span style='font-size:%1px;color:#17233c;font-weight:600'>Utenti Bot</span>"
                       "<br><span style='font-size:%2px;color:#245fe8'>Bot admin</span>")
            .arg(font_px(18))
            .arg(font_px(15)));
    title->setObjectName(QStringLiteral("side_title"));
    head->addWidget(avatar);
    head->addWidget(title, 1);
    column->addLayout(head);
    column->addSpacing(spx(18, 10));
    // The group keeps one navigation button lit at a time. on_tab_changed relies on this: it
    // lights one button and expects the others to go out.
    m_nav_group = new QButtonGroup(this);
    m_nav_group->setExclusive(true);

    struct Nav
    {
        const char* field;
        const char* text;
        const char* icon;
    };

    const Nav navs[] = {{"nav_dashboard", "Dashboard", "info"},
                        {"nav_users", "Utenti", "users"},
                        {"nav_premium", "Premium", "allow"},
                        {"nav_banned", "Bannati", "blacklist"},
                        {"nav_expiry", "Scadenze", "info"},
                        {"nav_cash", "Cassa", "database"},
                        {"nav_broadcast", "Broadcast", "telegram"}};
    for (const auto& n : navs) {
        auto* b = new QPushButton(QString::fromUtf8(n.text));
        b->setObjectName(QString::fromLatin1(n.field));
        b->setCheckable(true);
        b->setProperty("qv_kind", QStringLiteral("nav"));
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        b->setMinimumHeight(spx(46, 36));
        ui::set_button_icon(b, n.icon, 17);
        // Broadcast opens a dialogue flow and not a tab. Inside the exclusive group a click on it
        // would put out the button of the tab that is still shown.
        if (std::string_view(n.field) != "nav_broadcast")
            m_nav_group->addButton(b);
        m_buttons[b->objectName()] = b;
        column->addWidget(b);
    }
    // Matches the tab that build_ui opens first, index 1.
    m_buttons[QStringLiteral("nav_users")]->setChecked(true);
    column->addStretch(1);
    auto* admin = new QFrame;
    admin->setObjectName(QStringLiteral("botUsersPanel"));
    auto* admin_row = new QHBoxLayout(admin);
    admin_row->setContentsMargins(spx(10, 8), spx(10, 8), spx(10, 8), spx(10, 8));
    admin_row->addWidget(new QLabel(QStringLiteral("Admin")));
    admin_row->addWidget(new QLabel(QStringLiteral("Admin<br><small>Amministratore</small>")), 1);
    column->addWidget(admin);
    return sidebar;
}

// Builds one list tab and stores its tree, pager buttons and label in view(list), which show_list
// later fills. A given toolbar takes the place of the title, so the premium page passes an empty
// title. The page must be built before load_list is called for that list, since show_list uses the
// tree without a null check.
QWidget* UserAdminWidget::build_list_page(UserList list, const QString& title, QWidget* toolbar)
{
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spx(8, 5));
    if (toolbar != nullptr) {
        column->addWidget(toolbar);
    } else {
        auto* label = new QLabel(title);
        label->setStyleSheet(QStringLiteral("font-weight:600;"));
        column->addWidget(label);
    }
    auto& v = view(list);
    v.tree = new QTreeWidget;
    if (list == UserList::premium) {
        v.tree->setObjectName(QStringLiteral("tree_premium"));
        v.tree->setHeaderLabels({QStringLiteral("Utente"),
                                 QStringLiteral("Scadenza"),
                                 QStringLiteral("Stato"),
                                 QStringLiteral("Azioni")});
        // Column 3 holds the actions with a width of 560, columns 1 and 2 are fixed at 220 and
        // 190, and column 0 takes the rest. apply_modern_style sets the trees up again from its
        // own table, so a width changed here must be changed there too.
        configure_admin_tree(v.tree, 560, {{1, 220}, {2, 190}});
    } else {
        v.tree->setObjectName(list == UserList::requests ? QStringLiteral("tree_pending")
                                                         : QStringLiteral("tree_approved"));
        v.tree->setHeaderLabels({QStringLiteral("Utente"), QStringLiteral("Azioni")});
        configure_admin_tree(v.tree, 660);
    }
    column->addWidget(v.tree, 1);
    auto* pager = new QHBoxLayout;
    pager->setSpacing(spx(6, 4));
    pager->addStretch(1);
    v.previous = new QPushButton(QString::fromUtf8("\u25C0\uFE0E Prec"));
    v.next = new QPushButton(QString::fromUtf8("Succ \u25B6\uFE0E"));
    v.page_label = new QLabel(QStringLiteral("Pag. 1"));
    for (auto* b : {v.previous, v.next}) {
        b->setMinimumHeight(spx(36, 28));
        b->setStyleSheet(QStringLiteral("padding:%1px %2px;").arg(spx(4, 3)).arg(spx(8, 6)));
    }
    // Both buttons go through change_page with the list captured by value. Whether they can be
    // pressed is decided in show_list, from the page number and page count of the last reply.
    connect(v.previous, &QPushButton::clicked, this, [this, list] { change_page(list, -1); });
    connect(v.next, &QPushButton::clicked, this, [this, list] { change_page(list, +1); });
    pager->addWidget(v.previous);
    pager->addWidget(v.page_label);
    pager->addWidget(v.next);
    column->addLayout(pager);
    return page;
}

// Builds the widgets from the top down and connects them. The sidebar comes first because it fills
// part of m_buttons, which on_tab_changed needs; BroadcastFlow comes near the end because it takes
// the progress row, the broadcast button and the status line as arguments. Handlers connected
// before that reach m_broadcast through this when they are clicked, so its late creation does not
// matter to them.
void UserAdminWidget::build_ui()
{
    auto* root = new QHBoxLayout(this);
    root->setContentsMargins(spx(8, 6), spx(8, 6), spx(8, 6), spx(8, 6));
    root->setSpacing(spx(12, 8));
    auto* sidebar = build_sidebar();

    auto* shell = new QFrame;
    shell->setObjectName(QStringLiteral("botUsersShell"));
    shell->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* content = new QVBoxLayout(shell);
    content->setContentsMargins(spx(14, 10), spx(14, 10), spx(14, 10), spx(14, 10));
    content->setSpacing(spx(10, 7));

    auto* hero = new QFrame;
    hero->setObjectName(QStringLiteral("usersHeroPanel"));
    auto* hero_row = new QHBoxLayout(hero);
    hero_row->setContentsMargins(spx(18, 12), spx(14, 10), spx(18, 12), spx(14, 10));
    hero_row->setSpacing(spx(14, 10));
    auto* avatar = new QLabel(QStringLiteral("Q"));
    avatar->setObjectName(QStringLiteral("usersHeroAvatar"));
    avatar->setAlignment(Qt::AlignCenter);
    hero_row->addWidget(avatar);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(spx(3, 2));
    auto* title = new QLabel(QStringLiteral("Utenti Bot"));
    title->setObjectName(QStringLiteral("usersHeroTitle"));
    auto* subtitle =
        new QLabel(QStringLiteral("Accessi, abbonamenti Premium, scadenze e broadcast agli utenti."));
    subtitle->setObjectName(QStringLiteral("usersHeroSubtitle"));
    subtitle->setWordWrap(true);
    titles->addWidget(title);
    titles->addWidget(subtitle);
    hero_row->addLayout(titles, 1);
    m_updated = new QLabel(QString::fromUtf8("◷ Ultimo aggiornamento: -"));
    m_updated->setObjectName(QStringLiteral("usersUpdatedBadge"));
    m_updated->setAlignment(Qt::AlignCenter);
    m_updated->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    hero_row->addWidget(m_updated);
    content->addWidget(hero);

    auto* metrics = new QFrame;
    metrics->setObjectName(QStringLiteral("usersSummaryStrip"));
    metrics->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* metrics_flow = new ui::FlowLayout(metrics, spx(8, 5), spx(8, 5));
    metrics_flow->addWidget(
        stat_button(QStringLiteral("btn_total"), QStringLiteral("Utenti totali"), "users", "info"));
    metrics_flow->addWidget(
        stat_button(QStringLiteral("btn_pending"), QStringLiteral("In attesa"), "info", "warning"));
    metrics_flow->addWidget(
        stat_button(QStringLiteral("btn_daily"), QStringLiteral("Oggi"), "users", "success"));
    metrics_flow->addWidget(
        stat_button(QStringLiteral("btn_premium_total"), QStringLiteral("Premium attivi"), "allow", "info"));
    metrics_flow->addWidget(
        stat_button(QStringLiteral("btn_banned"), QStringLiteral("Bannati"), "blacklist", "danger"));
    metrics_flow->addWidget(stat_button(
        QStringLiteral("btn_stream_total"), QStringLiteral("Stream totali"), "stream", "success"));
    metrics_flow->addWidget(
        stat_button(QStringLiteral("btn_premium_24"), QStringLiteral("Scade 24h"), "stop", "danger"));
    metrics_flow->addWidget(
        stat_button(QStringLiteral("btn_premium_lifetime"), QStringLiteral("Lifetime"), "allow", "success"));
    // Four cards choose a role filter through on_metric_clicked and three choose a premium view
    // through show_premium_filter. The names must be the ones given to stat_button: operator[] on
    // an unknown key would insert a null button.
    connect(m_buttons[QStringLiteral("btn_total")], &QPushButton::clicked, this, [this] {
        on_metric_clicked("total");
    });
    connect(m_buttons[QStringLiteral("btn_pending")], &QPushButton::clicked, this, [this] {
        on_metric_clicked("pending");
    });
    connect(m_buttons[QStringLiteral("btn_daily")], &QPushButton::clicked, this, [this] {
        on_metric_clicked("daily");
    });
    connect(m_buttons[QStringLiteral("btn_banned")], &QPushButton::clicked, this, [this] {
        on_metric_clicked("banned");
    });
    connect(m_buttons[QStringLiteral("btn_premium_total")], &QPushButton::clicked, this, [this] {
        show_premium_filter("all");
    });
    connect(m_buttons[QStringLiteral("btn_premium_24")], &QPushButton::clicked, this, [this] {
        show_premium_filter("expiring1");
    });
    connect(m_buttons[QStringLiteral("btn_premium_lifetime")], &QPushButton::clicked, this, [this] {
        show_premium_filter("lifetime");
    });
    content->addWidget(metrics);

    // The Premium toolbar's combos.
    m_plan = new QComboBox;
    m_plan->setObjectName(QStringLiteral("subscription_plan_combo"));
    const std::pair<const char*, const char*> plans[] = {{"1 mese", "1m"},
                                                         {"3 mesi", "3m"},
                                                         {"6 mesi", "6m"},
                                                         {"Annuale", "annual"},
                                                         {"Lifetime", "lifetime"},
                                                         {"Custom", "custom"}};
    for (const auto& [text, key] : plans)
        m_plan->addItem(QString::fromUtf8(text), QString::fromLatin1(key));
    m_premium_view = new QComboBox;
    m_premium_view->setObjectName(QStringLiteral("premium_filter_combo"));
    const std::pair<const char*, const char*> views[] = {{"Scadenza 24h", "expiring1"},
                                                         {"Scaduti", "expired"},
                                                         {"Tutti i Premium", "all"},
                                                         {"Lifetime", "lifetime"}};
    for (const auto& [text, key] : views)
        m_premium_view->addItem(QString::fromUtf8(text), QString::fromLatin1(key));
    for (auto* combo : {m_plan, m_premium_view})
        combo->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Fixed);
    // Connected after the items are added: the first addItem moves the index from -1 to 0 and
    // would otherwise start a load while the page is half built. The handler goes back to page 0,
    // because a page number of the old view means nothing in the new one.
    connect(m_premium_view, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] {
        const QString key = m_premium_view->currentData().toString();
        m_premium_filter = key.isEmpty() ? QStringLiteral("expiring1") : key;
        view(UserList::premium).page = 0;
        load_list(UserList::premium);
    });

    // The command bar's widgets.
    m_scope = new QComboBox;
    m_scope->setObjectName(QStringLiteral("scope_combo"));
    // The global scope carries an empty key, which ends up as an empty m_scope_bot_key.
    // load_scopes adds the bots after this item, so it stays at index 0.
    m_scope->addItem(QStringLiteral("Scope: Globale"), QString());
    m_search = new QLineEdit;
    m_search->setObjectName(QStringLiteral("search_edit"));
    m_search->setPlaceholderText(QString::fromUtf8("Cerca per nome, username o ID…"));
    m_search->setClearButtonEnabled(true);
    m_filter = new QComboBox;
    m_filter->setObjectName(QStringLiteral("filter_combo"));
    const std::pair<const char*, const char*> filters[] = {{"Registrati attivi", "all"},
                                                           {"Solo approvati", "approved"},
                                                           {"Solo pendenti", "pending"},
                                                           {"Bannati", "banned"},
                                                           {"Ruolo: Normale", "role1"},
                                                           {"Ruolo: Premium", "role2"},
                                                           {"Ruolo: Moderatore", "role3"},
                                                           {"Ruolo: Admin", "role4"}};
    for (const auto& [text, key] : filters)
        m_filter->addItem(QString::fromUtf8(text), QString::fromLatin1(key));
    for (auto* w : std::initializer_list<QWidget*>{m_scope, m_search, m_filter}) {
        w->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Fixed);
        w->setMinimumHeight(spx(44, 34));
    }
    m_scope->setMinimumWidth(spx(230, 170));
    m_search->setMinimumWidth(spx(280, 210));
    m_filter->setMinimumWidth(spx(190, 140));
    connect(m_search, &QLineEdit::textChanged, this, &UserAdminWidget::on_search_live);
    // Enter skips the typing delay. The timer is stopped first, otherwise it would fire a little
    // later and load the same list a second time.
    connect(m_search, &QLineEdit::returnPressed, this, [this] {
        m_search_timer->stop();
        m_search_text = m_search->text().trimmed();
        for (auto& l : m_lists)
            l.page = 0;
        apply_search_filter();
    });
    // The role filter belongs to the requests and registered lists here, so these two return to
    // page 0 and the premium list keeps its page.
    connect(m_filter, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] {
        m_role_filter = m_filter->currentData().toString();
        view(UserList::requests).page = 0;
        view(UserList::registered).page = 0;
        apply_search_filter();
    });
    // The scope reaches further than the other filters: the counters and the three lists all
    // depend on it. Hence every list returns to page 0 and refresh_all runs instead of a load of
    // the visible tab. The broadcast flow is told before that, so that it works with the same
    // scope.
    connect(m_scope, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] {
        m_scope_bot_key = m_scope->currentData().toString();
        m_broadcast->set_scope(m_scope_bot_key);
        for (auto& l : m_lists)
            l.page = 0;
        refresh_all();
    });
    auto* broadcast = new QPushButton(QStringLiteral("Scrivi a ruoli"));
    broadcast->setObjectName(QStringLiteral("btn_broadcast"));
    broadcast->setProperty("qv_role", QStringLiteral("info"));
    ui::set_button_icon(broadcast, "telegram", 17);
    auto* refresh = new QPushButton(QStringLiteral("Aggiorna"));
    refresh->setObjectName(QStringLiteral("btn_refresh"));
    refresh->setProperty("qv_role", QStringLiteral("info"));
    ui::set_button_icon(refresh, "refresh", 17);
    auto* reset = new QPushButton(QStringLiteral("Reinizia da zero"));
    reset->setObjectName(QStringLiteral("btn_reset_users"));
    reset->setProperty("qv_role", QStringLiteral("danger"));
    reset->setToolTip(
        QStringLiteral("Elimina tutti gli utenti gestiti dal bot mantenendo solo l'admin principale. "
                       "Non invia notifiche Telegram."));
    ui::set_button_icon(reset, "delete", 17);
    for (auto* b : {broadcast, refresh, reset}) {
        b->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
        m_buttons[b->objectName()] = b;
    }
    connect(broadcast, &QPushButton::clicked, this, [this] { m_broadcast->_on_broadcast_clicked(); });
    connect(refresh, &QPushButton::clicked, this, &UserAdminWidget::refresh_all);
    connect(reset, &QPushButton::clicked, this, &UserAdminWidget::on_reset_users_clicked);

    // The broadcast progress row: hidden until the first broadcast, then it keeps the last result.
    auto* progress = new QFrame;
    progress->setObjectName(QStringLiteral("broadcast_progress_row"));
    progress->hide();
    content->addWidget(progress);

    auto* view_panel = new QFrame;
    view_panel->setObjectName(QStringLiteral("usersViewBar"));
    view_panel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* view_flow = new ui::FlowLayout(view_panel, spx(8, 5), spx(8, 5));
    m_view_group = new QButtonGroup(this);
    m_view_group->setExclusive(true);
    const std::pair<const char*, const char*> tabs[] = {
        {"Richieste", "info"}, {"Utenti", "users"}, {"Premium e scadenze", "allow"}, {"Cassa", "database"}};
    for (int i = 0; i < 4; ++i) {
        auto* b = new QPushButton(QString::fromUtf8(tabs[i].first));
        b->setCheckable(true);
        b->setProperty("qv_kind", QStringLiteral("view_tab"));
        b->setCursor(Qt::PointingHandCursor);
        b->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
        ui::set_button_icon(b, tabs[i].second, 16);
        // The button's id is the index of the tab it opens, and on_tab_changed looks the button up
        // by that index. The order of this table must stay that of the addTab calls below: 0
        // requests, 1 registered, 2 premium, 3 cash. Several methods also use these numbers
        // directly.
        m_view_group->addButton(b, i);
        m_view_buttons[i] = b;
        view_flow->addWidget(b);
        connect(b, &QPushButton::clicked, this, [this, i] { select_user_tab(i); });
    }
    m_view_buttons[1]->setChecked(true);
    content->addWidget(view_panel);

    auto* search_panel = new QFrame;
    search_panel->setObjectName(QStringLiteral("usersCommandBar"));
    search_panel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* command_flow = new ui::FlowLayout(search_panel, 0, spx(8, 5));
    command_flow->setContentsMargins(spx(12, 8), spx(10, 7), spx(12, 8), spx(10, 7));
    command_flow->addWidget(new QLabel(QStringLiteral("Scope")));
    command_flow->addWidget(m_scope);
    command_flow->addWidget(new QLabel(QStringLiteral("Cerca utenti")));
    command_flow->addWidget(m_search);
    command_flow->addWidget(m_filter);
    command_flow->addWidget(broadcast);
    command_flow->addWidget(refresh);
    command_flow->addWidget(reset);
    content->addWidget(search_panel);

    m_tabs = new QTabWidget;
    m_tabs->setObjectName(QStringLiteral("usersMainTabs"));
    m_tabs->setDocumentMode(true);
    // The tab widget serves as a stack of pages; switching is done by the view buttons and the
    // sidebar, both through select_user_tab or show_premium_filter.
    m_tabs->tabBar()->hide();
    m_tabs->tabBar()->setExpanding(false);
    m_tabs->tabBar()->setUsesScrollButtons(false);
    m_tabs->addTab(build_list_page(UserList::requests, QStringLiteral("Richieste da approvare")),
                   QStringLiteral("Richieste"));
    m_tabs->addTab(build_list_page(UserList::registered, QStringLiteral("Utenti registrati")),
                   QStringLiteral("Utenti"));
    auto* toolbar = new QFrame;
    toolbar->setObjectName(QStringLiteral("botUsersPanel"));
    auto* toolbar_row = new QHBoxLayout(toolbar);
    toolbar_row->setContentsMargins(spx(14, 9), spx(10, 7), spx(14, 9), spx(10, 7));
    toolbar_row->setSpacing(spx(10, 6));
    auto* plan_label = new QLabel(QStringLiteral("Piano Premium"));
    auto* view_label = new QLabel(QStringLiteral("Vista"));
    for (auto* l : {plan_label, view_label})
        l->setStyleSheet(QStringLiteral("color:#52627a;font-weight:600;"));
    toolbar_row->addWidget(plan_label);
    toolbar_row->addWidget(m_plan);
    toolbar_row->addStretch(1);
    toolbar_row->addWidget(view_label);
    toolbar_row->addWidget(m_premium_view);
    m_tabs->addTab(build_list_page(UserList::premium, {}, toolbar), QStringLiteral("Premium e scadenze"));
    m_cash = new CashRegisterView(m_services.prompter, m_services.cash);
    m_tabs->addTab(m_cash, QStringLiteral("Cassa"));
    connect(m_tabs, &QTabWidget::currentChanged, this, &UserAdminWidget::on_tab_changed);
    // The first addTab made index 0 current, so this is a real change and, with the signal
    // connected, runs on_tab_changed(1), which queues a load of the registered list. The load_list
    // at the end of build_ui raises the generation again, so the first of the two replies is
    // dropped.
    m_tabs->setCurrentIndex(1);
    content->addWidget(m_tabs, 1);

    m_status = new QLabel;
    m_status->setObjectName(QStringLiteral("usersStatusLine"));
    m_status->setWordWrap(true);
    content->addWidget(m_status);
    // Takes widgets that the page has already placed in its layouts, so it can write to the status
    // line and the progress row directly. The constructor calls resume_running on it as soon as
    // build_ui returns.
    m_broadcast = new BroadcastFlow(this,
                                    m_services.prompter,
                                    m_services.broadcast,
                                    m_services.deliver_batch,
                                    progress,
                                    broadcast,
                                    m_status);

    // Dashboard and Utenti open the same tab. Passing the pressed button lets select_user_tab
    // light it before the tab changes, and on_tab_changed then leaves it lit.
    connect(m_buttons[QStringLiteral("nav_dashboard")], &QPushButton::clicked, this, [this] {
        select_user_tab(1, m_buttons[QStringLiteral("nav_dashboard")]);
    });
    connect(m_buttons[QStringLiteral("nav_users")], &QPushButton::clicked, this, [this] {
        select_user_tab(1, m_buttons[QStringLiteral("nav_users")]);
    });
    connect(m_buttons[QStringLiteral("nav_premium")], &QPushButton::clicked, this, [this] {
        show_premium_filter("all");
    });
    connect(m_buttons[QStringLiteral("nav_banned")], &QPushButton::clicked, this, [this] {
        on_metric_clicked("banned");
    });
    connect(m_buttons[QStringLiteral("nav_expiry")], &QPushButton::clicked, this, [this] {
        show_premium_filter("expiring1");
    });
    connect(m_buttons[QStringLiteral("nav_cash")], &QPushButton::clicked, this, [this] {
        select_user_tab(3, m_buttons[QStringLiteral("nav_cash")]);
    });
    connect(m_buttons[QStringLiteral("nav_broadcast")], &QPushButton::clicked, this, [this] {
        // The button is checkable and outside the exclusive group, so a click would leave it lit
        // with nothing to put it out again.
        m_buttons[QStringLiteral("nav_broadcast")]->setChecked(false);
        m_broadcast->_on_broadcast_clicked();
    });
    root->addWidget(sidebar, 0);
    root->addWidget(shell, 1);
    load_scopes();
    // The first load of the Users list: the tab change above ran before the page was connected.
    load_list(UserList::registered);
    // Last, because it looks the widgets up by object name below this page, and they become its
    // children when sidebar and shell join the root layout.
    apply_modern_style();
}

// Fills the scope combo once, from the reader thread. Without a registered_bots function, or when
// the call fails, the global scope remains the one choice and the page works on with it.
void UserAdminWidget::load_scopes()
{
    if (!m_services.registered_bots)
        return;
    m_reader->run(this, m_services.registered_bots, [this](Result<std::vector<ScopeBot>> bots) {
        if (!bots.ok()) {
            logger()->debug("Scope bot non caricato: {}", bots.error().message);
            return;
        }
        // Adding items must not look like the user picking a scope, which would reset the pages
        // and reload everything.
        const QSignalBlocker block(m_scope);
        for (const auto& b : bots.value()) {
            // The first non-empty text wins: label, username, token hint, and last the first 8
            // characters of the bot key. A key shorter than 8 is taken whole. The item's data
            // holds the full key, so two bots with the same visible text stay distinct.
            std::string label = !b.label.empty()        ? b.label
                                : !b.username.empty()   ? b.username
                                : !b.token_hint.empty() ? b.token_hint
                                                        : b.bot_key.substr(0, 8);
            m_scope->addItem(
                QStringLiteral("Bot: %1 [%2]").arg(qt(label), qt(b.bot_type.empty() ? "media" : b.bot_type)),
                qt(b.bot_key));
        }
    });
}

UserAdminWidget::ListView& UserAdminWidget::view(UserList list)
{
    return m_lists[static_cast<std::size_t>(index_of(list))];
}

QTreeWidget* UserAdminWidget::tree(UserList list) const
{
    return m_lists[static_cast<std::size_t>(index_of(list))].tree;
}

QLabel* UserAdminWidget::page_label(UserList list) const
{
    return m_lists[static_cast<std::size_t>(index_of(list))].page_label;
}

// Copies the filters into a value on the GUI thread. The job gets this copy, so typing or a scope
// change during the read cannot alter a query under way.
ba::UserListQuery UserAdminWidget::query_for(UserList list) const
{
    ba::UserListQuery q;
    q.list = list;
    q.scope_bot_key = m_scope_bot_key.toStdString();
    q.search = m_search_text.toStdString();
    q.filter = m_role_filter.toStdString();
    q.premium_view = m_premium_filter.toStdString();
    q.page = m_lists[static_cast<std::size_t>(index_of(list))].page;
    return q;
}

// Each load takes the next generation number of its list, and a reply is drawn when its number is
// still the newest. With loads 5 and 6 queued, the counter stands at 6, so the reply to 5 is
// thrown away and rows of an old filter do not flash up. The counter is kept per list, so loading
// one list does not cancel another. The page, search and filters must be set before the call,
// since they are read here.
void UserAdminWidget::load_list(UserList list)
{
    auto& v = view(list);
    const auto generation = ++v.generation;
    const auto query = query_for(list);
    m_reader->run(
        this,
        [query] { return ba::read_user_list(query); },
        [this, list, generation](Result<ba::UserListPage> page) {
            if (view(list).generation != generation)
                return; // a newer load is on its way
            show_list(list, page);
        });
}

// The role is stored as a property as well as applied, because apply_modern_style goes through the
// existing buttons later and styles them again from that property. The object name is how it
// recognises them.
QPushButton* UserAdminWidget::row_action_button(const QString& label, const char* role, const char* icon)
{
    auto* b = new QPushButton(label);
    b->setToolTip(label);
    b->setAccessibleName(label);
    b->setObjectName(QStringLiteral("tableActionButton"));
    b->setProperty("qv_role", QString::fromLatin1(role));
    ui::set_button_icon(b, icon, 17);
    style_action_button(b, QString::fromLatin1(role));
    return b;
}

// Builds the last column of a row, with the buttons that fit the list and the user's state. Adding
// a button to the layout makes it a child of the cell, and that is how run_decision finds the
// buttons to disable and row_button the one to return. The texts matter to row_button, which
// compares them exactly.
QWidget* UserAdminWidget::action_cell(UserList list, const ba::UserListRow& row, int height)
{
    auto* cell = new QWidget;
    cell->setMinimumHeight(height);
    cell->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    cell->setProperty("qv_user", QVariant::fromValue<qlonglong>(row.telegram_id));
    // The buttons wrap onto more lines when the window leaves the column narrower than their row.
    cell->setContentsMargins(spx(10, 7), spx(8, 5), spx(10, 7), spx(8, 5));
    auto* layout = new ui::FlowLayout(cell, 0, spx(10, 6));
    layout->set_row_alignment(Qt::AlignRight | Qt::AlignVCenter);
    auto add = [&](const char* label, const char* role, const char* icon, auto on_click) {
        auto* b = row_action_button(QString::fromUtf8(label), role, icon);
        // The row is captured by value, so a click acts on the row as it was drawn. That is what
        // seen_of needs: the state the user had in view and not a later one.
        connect(b, &QPushButton::clicked, this, [this, row, cell, on_click] { on_click(row, cell); });
        layout->addWidget(b);
        return b;
    };
    using Row = ba::UserListRow;
    auto write = [this](const Row& r, QWidget*) {
        m_broadcast->_write_to_user(r.telegram_id, qt(r.first_name), qt(r.last_name), qt(r.username));
    };
    switch (list) {
    case UserList::requests:
        add("Approva", "success", "allow", [this](const Row& r, QWidget* c) {
            decide(ba::DesktopAction::approve, r, c);
        });
        add("Rifiuta", "danger", "stop", [this](const Row& r, QWidget* c) {
            decide(ba::DesktopAction::reject, r, c);
        });
        add("Elimina", "danger", "delete", [this](const Row& r, QWidget* c) {
            decide(ba::DesktopAction::delete_request, r, c);
        });
        add("Scrivi", "info", "telegram", write);
        break;
    case UserList::registered: {
        if (row.banned != 0)
            add("Sbanna", "success", "allow", [this](const Row& r, QWidget* c) {
                decide(ba::DesktopAction::unban, r, c);
            });
        else
            add("Banna", "warning", "blacklist", [this](const Row& r, QWidget* c) {
                decide(ba::DesktopAction::ban, r, c);
            });
        add("Elimina", "danger", "delete", [this](const Row& r, QWidget* c) {
            decide(ba::DesktopAction::remove, r, c);
        });
        add("Scrivi", "info", "telegram", write);
        // The button shows the user's present role, for example the name of role 1, and so says
        // nothing about what a click does; the tooltip that row_action_button set from the label
        // is therefore replaced. The string is a local because add takes a plain character
        // pointer, which must last until the call has copied it.
        const std::string role_text = ba::role_name(row.role);
        auto* b = add(role_text.c_str(), "info", "users", [this](const Row& r, QWidget* c) {
            open_role_dialog(r, r.role, c);
        });
        b->setToolTip(QStringLiteral("Cambia ruolo"));
        break;
    }
    case UserList::premium:
        // Passes 2, the premium role, as the current role. open_role_dialog lets an unchanged role
        // through in just that case, so confirming 2 goes on to ask for a new term.
        add("Rinnova", "success", "allow", [this](const Row& r, QWidget* c) { open_role_dialog(r, 2, c); });
        add("Scrivi", "info", "telegram", write);
        add("Normale", "warning", "users", [this](const Row& r, QWidget* c) { set_user_normal(r, c); });
        break;
    }
    return cell;
}

// Redraws a list from a reply: rows are thrown away and built again, not updated in place. A
// failed read is logged and drawn as a default-constructed page, so the old rows do not stay on
// screen as if they were current. list_loaded is emitted in both cases, so a listener must not
// take it as a sign of success.
void UserAdminWidget::show_list(UserList list, const Result<ba::UserListPage>& result)
{
    auto& v = view(list);
    // Read before clear(), which empties the tree and with it the scroll range. The premium list
    // starts at the top again instead.
    v.scroll = v.tree->verticalScrollBar()->value();
    if (list == UserList::premium)
        v.scroll = 0;
    v.tree->clear();
    ba::UserListPage page;
    if (result.ok()) {
        page = result.value();
    } else {
        static const char* names[] = {
            "_load_pending_requests", "_load_approved_users", "_load_premium_users"};
        logger()->error("{}: {}", names[index_of(list)], result.error().message);
    }
    // The page number of the reply replaces the one that was asked for, so the next step of
    // change_page starts from the page really shown.
    v.page = page.page;
    // Pages count from 0 inside and from 1 on screen. Page 0 of 3 reads "Pag. 1 / 3" with Prec
    // disabled and Succ enabled, as 0 < 2; on page 2 it is the other way round.
    v.page_label->setText(QStringLiteral("Pag. %1 / %2").arg(page.page + 1).arg(page.pages));
    v.previous->setEnabled(page.page > 0);
    v.next->setEnabled(page.page < page.pages - 1);
    const auto now =
        m_services.clock != nullptr ? m_services.clock->system_now() : std::chrono::system_clock::now();
    const int base = list == UserList::requests ? 94 : 86;
    // The second argument is the lower limit when the page is scaled down: 94 gives max(48, 65) =
    // 65 and 86 gives max(48, 60) = 60. At a layout factor of 1 the rows are 94 and 86 high.
    // apply_modern_style computes the same heights from its own table, so both places must agree.
    const int height = spx(base, std::max(48, static_cast<int>(base * 0.7)));
    const auto dark = ui::is_dark_mode();
    for (const auto& row : page.rows) {
        auto* item = new QTreeWidgetItem(v.tree);
        // The id is kept on the item so that row_button can find the row without parsing the
        // label's text.
        item->setData(0, Qt::UserRole, QVariant::fromValue<qlonglong>(row.telegram_id));
        for (int c = 0; c < v.tree->columnCount(); ++c)
            item->setSizeHint(c, QSize(spx(100, 80), height));
        const std::string id_text = std::to_string(row.telegram_id);
        QString badge;
        // The captured notices refer to users by text, so the numeric id is compared in its
        // decimal form. The set is filled by refresh_all and emptied by consume_captured once the
        // lists are drawn: the badge shows on that drawing and is gone on the next one.
        if (list != UserList::premium && m_new_registration_refs.count(id_text) != 0)
            badge = QString::fromUtf8("<span style='color:#dc3545;font-weight:700'>🆕 Nuovo</span> ");
        QString html = badge;
        // Escaped because the label below renders rich text: a display name such as a<b would
        // otherwise lose everything after the a.
        const QString name = html_escape(ba::user_display_name(row));
        if (!row.username.empty())
            html += QStringLiteral("<a href='%1'>%2</a> <span style='color:#53627a'>(@%3)</span>")
                        .arg(qt(ba::profile_link(row.username)), name, html_escape(row.username));
        else
            html += name;
        // Both texts go in with one call of arg, which fills the places in a single pass. With two
        // chained calls, a %2 inside the first text would be taken for a place to fill.
        html += QStringLiteral("<br><small style='color:#53627a'>ID: %1 • %2</small>")
                    .arg(qt(id_text), html_escape(ba::user_row_subtitle(list, row, now)));
        if (const auto note = ba::user_row_note(list, row); !note.empty())
            html += QStringLiteral("<br><small style='color:#53627a'>%1</small>").arg(html_escape(note));
        auto* profile = new QLabel(html);
        profile->setObjectName(QStringLiteral("userProfileCell"));
        profile->setTextFormat(Qt::RichText);
        profile->setOpenExternalLinks(true);
        profile->setTextInteractionFlags(Qt::TextBrowserInteraction);
        profile->setWordWrap(true);
        profile->setMinimumHeight(spx(base, std::max(56, static_cast<int>(base * 0.7))));
        profile->setContentsMargins(spx(14, 9), spx(8, 5), spx(12, 8), spx(8, 5));
        const int last = v.tree->columnCount() - 1;
        if (list == UserList::premium) {
            // Status, colours and the status label all use the same now, taken once before the
            // loop, so a subscription that runs out during the drawing cannot show an active label
            // on an expired colour.
            const auto state = ba::premium_state_kind(row.premium_expires_at, row.lifetime, now);
            const auto [bg, fg] = ba::premium_row_theme_tokens(state);
            const QColor background = ui::theme_color(bg, dark);
            const QColor text = ui::theme_color(fg, dark);
            profile->setStyleSheet(
                QStringLiteral("QLabel{background:%1;color:%2;}").arg(background.name(), text.name()));
            item->setText(1, qt(ba::format_premium_expiry(row.premium_expires_at, row.lifetime)));
            item->setText(2, qt(ba::premium_status_label(row.premium_expires_at, row.lifetime, now)));
            for (int c = 0; c <= last; ++c)
                ui::set_item_theme_colors(item, c, fg, bg);
            // The tree's item rule paints plain cells white over their brush: the middle cells carry
            // their row's colour as labels, like the first and the last.
            for (int c : {1, 2}) {
                auto* label = new QLabel(item->text(c));
                label->setContentsMargins(spx(10, 7), 0, spx(10, 7), 0);
                label->setStyleSheet(
                    QStringLiteral("QLabel{background:%1;color:%2;}").arg(background.name(), text.name()));
                v.tree->setItemWidget(item, c, label);
            }
            // The cell's style is set after its buttons have been made and styled, and gives the
            // cell the row's colour so that the band runs unbroken to the last column.
            auto* cell = action_cell(list, row, height);
            cell->setStyleSheet(QStringLiteral("background:%1;").arg(background.name()));
            v.tree->setItemWidget(item, last, cell);
        } else {
            v.tree->setItemWidget(item, last, action_cell(list, row, height));
        }
        v.tree->setItemWidget(item, 0, profile);
    }
    // After the loop, since fitting the columns needs the action cells and the width of their
    // buttons.
    fit_admin_tree(v.tree);
    const int scroll = v.scroll;
    // The scroll range is right again once the tree has laid out the new rows, so setting the old
    // value now would clamp it to a stale range. The tree is the timer's context, so nothing runs
    // if it is destroyed first. A value past the end of a shorter list is clamped by the scroll
    // bar.
    QTimer::singleShot(0, v.tree, [tree = v.tree, scroll] { tree->verticalScrollBar()->setValue(scroll); });
    Q_EMIT list_loaded(index_of(list));
}

// Looks in the page of the list that is drawn at the moment, not in storage. The result is null
// when the user is on another page, when the row has no action cell or when no button has that
// exact text. The pointer holds until the next show_list, which deletes the row's widgets.
QPushButton* UserAdminWidget::row_button(UserList list, std::int64_t user, const QString& text) const
{
    auto* t = tree(list);
    for (int i = 0; i < t->topLevelItemCount(); ++i) {
        auto* item = t->topLevelItem(i);
        if (item->data(0, Qt::UserRole).toLongLong() != user)
            continue;
        auto* cell = t->itemWidget(item, t->columnCount() - 1);
        if (cell == nullptr)
            return nullptr;
        for (auto* b : cell->findChildren<QPushButton*>())
            if (b->text() == text)
                return b;
    }
    return nullptr;
}

// Reloads everything in a fixed order on the reader: capture the unread registration notices, then
// statistics and the three lists, then mark the captured notices as read. Capturing comes first
// because the badges of new users are drawn from it; marking first would leave nothing to capture.
void UserAdminWidget::refresh_all()
{
    // Capture, counters and the three lists in one job; the captured notices are consumed once drawn.
    struct Snapshot
    {
        std::set<std::string> refs;
        Result<std::array<std::int64_t, 3>> counts = std::array<std::int64_t, 3>{};
    };

    m_reader->run(
        this,
        [after = m_services.after_capture] {
            Snapshot s;
            // Takes at most 100 unread notices of any kind and keeps the registrations that carry
            // a non-empty text reference. The set removes duplicates. If the read fails, the set
            // stays empty and the lists are simply drawn without badges.
            auto unread = storage::bot::fetch_unread_admin_notifications(100);
            if (unread.ok()) {
                for (const auto& n : unread.value()) {
                    if (n.value("kind", std::string()) != "registration")
                        continue;
                    const auto ref = n.find("ref_id");
                    if (ref != n.end() && ref->is_string() && !ref->get<std::string>().empty())
                        s.refs.insert(ref->get<std::string>());
                }
            } else {
                logger()->debug("Lettura notifiche registrazione non riuscita: {}", unread.error().message);
            }
            // Called on the reader's thread between the capture and the reply, so the function
            // must not touch widgets.
            if (after)
                after();
            return s;
        },
        [this](Snapshot s) {
            m_new_registration_refs = std::move(s.refs);
            refresh_stats();
            load_list(UserList::requests);
            load_list(UserList::registered);
            load_list(UserList::premium);
            // Queued behind the three loads on the same worker, so the marks come after the lists were read.
            consume_captured();
            // The cash view is loaded when it is in front; otherwise opening its tab loads it,
            // through on_tab_changed.
            if (m_tabs->currentIndex() == 3)
                m_cash->load_cash_page();
        });
}

// Marks just the references that were captured, one by one, so a registration that arrives while
// the lists are being read stays unread and gets its badge at the next refresh. A failed mark is
// logged and the rest still go through.
void UserAdminWidget::consume_captured()
{
    // A copy for the job: the member belongs to the GUI thread and is cleared in the reply.
    const auto refs = m_new_registration_refs;
    m_reader->run(
        this,
        [refs] {
            for (const auto& ref : refs)
                if (auto marked = storage::bot::mark_admin_notifications_read_by_ref("registration", ref);
                    !marked.ok())
                    logger()->debug("Consumo notifiche registrazione fallito: {}", marked.error().message);
            return unread_counts();
        },
        [this, had = !refs.empty()](Result<std::array<std::int64_t, 3>> counts) {
            // Stores the counts taken after the marking. Without this the next background_tick
            // would take the page's own marking for news and refresh the badges once more. If
            // counting failed, the old values stay and the next tick settles the difference.
            if (counts.ok())
                m_last_auto_counts = counts.value();
            if (had)
                refresh_notification_badges();
            // The replies of the three loads were posted before this one, so the lists have used
            // the set by now.
            m_new_registration_refs.clear();
            Q_EMIT notices_consumed();
        });
}

// One now serves both the expiry counts and the text of today's date, so the two cannot fall on
// different days around midnight. The generation works as in load_list: with two reads queued, for
// instance after a change of scope, the older figures are not shown.
void UserAdminWidget::refresh_stats()
{
    const auto generation = ++m_stats_generation;
    const std::string key = m_scope_bot_key.toStdString();
    const auto now =
        m_services.clock != nullptr ? m_services.clock->system_now() : std::chrono::system_clock::now();
    m_reader->run(
        this,
        [key, now] { return ba::read_user_stats(key, now, ba::local_date_text(now)); },
        [this, generation](Result<ba::UserStats> stats) {
            if (generation == m_stats_generation)
                show_stats(stats);
        });
}

void UserAdminWidget::show_stats(const Result<ba::UserStats>& result)
{
    // A failed read is logged and the cards show the figures of a default UserStats, not those of
    // the previous scope. A failure in the stream count alone is reported by a flag and leaves the
    // other figures valid.
    ba::UserStats s;
    if (result.ok())
        s = result.value();
    else
        logger()->error("_refresh_stats: {}", result.error().message);
    if (s.streams_failed)
        logger()->error("_refresh_stats stream: lettura non riuscita");
    m_stats = s;
    // Rebuilds a card as title, line break and number, for example "Oggi" over "12". The field
    // must be a name given to stat_button, since an unknown key would yield a null button.
    const auto set = [this](const char* field, std::int64_t value) {
        auto* b = m_buttons[QString::fromLatin1(field)];
        b->setText(b->property("qv_title").toString() + QStringLiteral("\n") + QString::number(value));
    };
    set("btn_total", s.total());
    set("btn_pending", s.waiting);
    set("btn_daily", s.today);
    set("btn_premium_total", s.premium_active());
    set("btn_banned", s.banned);
    set("btn_stream_total", s.streams);
    set("btn_premium_24", s.expiring_24h);
    set("btn_premium_lifetime", s.lifetime);
    m_buttons[QStringLiteral("btn_stream_total")]->setToolTip(
        QStringLiteral("Utenti con almeno uno stream: %1").arg(s.stream_users));
    m_buttons[QStringLiteral("nav_users")]->setText(QStringLiteral("Utenti totali  %1").arg(s.total()));
    m_buttons[QStringLiteral("nav_premium")]->setText(QStringLiteral("Premium  %1").arg(s.premium_active()));
    m_buttons[QStringLiteral("nav_banned")]->setText(QStringLiteral("Bannati  %1").arg(s.banned));
    m_buttons[QStringLiteral("nav_expiry")]->setText(QStringLiteral("Scadenze 7g  %1").arg(s.expiring_7d));
    m_updated->setText(QString::fromUtf8("◷ Ultimo aggiornamento: ") +
                       QDateTime::currentDateTime().toString(QStringLiteral("dd/MM/yyyy HH:mm")));
    Q_EMIT stats_loaded();
}

// The light refresh of the timer: counters and unread counts, but not the lists, so the rows under
// the user's pointer do not move and the scroll position stays.
void UserAdminWidget::background_tick()
{
    ++m_ticks;
    refresh_stats();
    m_reader->run(this, unread_counts, [this](Result<std::array<std::int64_t, 3>> counts) {
        if (!counts.ok()) {
            logger()->debug("Refresh leggero badge utenti fallito: {}", counts.error().message);
            return;
        }
        // The badges are refreshed on a change in any of the three counts. From {2, 0, 1} to {3,
        // 0, 1} they are; if the counts stay equal, the window is left alone.
        if (m_last_auto_counts != counts.value()) {
            m_last_auto_counts = counts.value();
            refresh_notification_badges();
        }
    });
}

// The badges belong to the surrounding window, which is found at the time of the call because the
// page can be put into a window after it was built. In a window without that interface the call
// does nothing.
void UserAdminWidget::refresh_notification_badges()
{
    if (auto* badges = dynamic_cast<ui::BotBadges*>(window()))
        badges->refresh_bot_badges();
}

// Runs on each edit of the text. Starting the timer again pushes the load back, so five letters
// typed less than 220 ms apart cause one load. Emptying the field waits 80 ms, since no further
// letters are expected. The pages of all lists go to 0 at once, so a tab opened later also starts
// at the first page of the new search.
void UserAdminWidget::on_search_live(const QString& text)
{
    m_search_text = text.trimmed();
    for (auto& l : m_lists)
        l.page = 0;
    m_search_timer->start(m_search_text.isEmpty() ? 80 : 220);
}

// Loads the list of the visible tab and leaves the others, which load when their tab is opened. It
// serves the search timer, the filter combo and on_tab_changed, so it reads the present state and
// takes no arguments.
void UserAdminWidget::apply_search_filter()
{
    const int index = m_tabs->currentIndex();
    if (index == 3) {
        m_cash->load_cash_page();
        return;
    }
    const UserList list = index == 0   ? UserList::requests
                          : index == 2 ? UserList::premium
                                       : UserList::registered;
    if (list == UserList::premium)
        view(list).scroll = 0;
    load_list(list);
}

// The single way to open a tab so that it is also reloaded. QTabWidget reports a change when the
// index differs, so for the tab already in front on_tab_changed is called by hand; a second click
// on a button thus reloads the list. The button is lit first because on_tab_changed looks at which
// one is lit.
void UserAdminWidget::select_user_tab(int index, QPushButton* checked_button)
{
    if (checked_button != nullptr)
        checked_button->setChecked(true);
    if (m_tabs->currentIndex() == index)
        on_tab_changed(index);
    else
        m_tabs->setCurrentIndex(index);
}

// Brings the view buttons and the sidebar into line with the tab, then loads it. It can run
// through the tab widget's signal or straight from select_user_tab, so it must give the same
// result when repeated.
void UserAdminWidget::on_tab_changed(int index)
{
    if (auto it = m_view_buttons.find(index); it != m_view_buttons.end())
        it->second->setChecked(true);
    if (m_buttons.empty())
        return; // still building
    // Several sidebar buttons lead to the same tab, so the one already lit is kept if it belongs
    // here. After a click on Bannati it stays lit on tab 1; coming from Scadenze through the view
    // button Utenti, neither Bannati nor Dashboard is lit and Utenti is chosen.
    if (index == 0 || index == 1) {
        if (!m_buttons[QStringLiteral("nav_banned")]->isChecked() &&
            !m_buttons[QStringLiteral("nav_dashboard")]->isChecked())
            m_buttons[QStringLiteral("nav_users")]->setChecked(true);
    } else if (index == 2) {
        if (!m_buttons[QStringLiteral("nav_premium")]->isChecked() &&
            !m_buttons[QStringLiteral("nav_expiry")]->isChecked())
            m_buttons[QStringLiteral("nav_premium")]->setChecked(true);
        // Opening the premium tab counts as having read its notices. The window's badges are
        // refreshed if any were marked; opening the tab again with none left marks 0 and changes
        // nothing.
        m_reader->run(
            this,
            [] { return storage::bot::mark_admin_notifications_read_by_kind("premium"); },
            [this](Result<std::int64_t> marked) {
                if (!marked.ok())
                    logger()->debug("Consumo notifiche premium fallito: {}", marked.error().message);
                else if (marked.value() > 0)
                    refresh_notification_badges();
            });
    } else if (index == 3) {
        m_buttons[QStringLiteral("nav_cash")]->setChecked(true);
    }
    if (m_tabs != nullptr)
        apply_search_filter();
}

// Opens the premium tab with the given view. The sidebar button is lit before the tab changes, so
// that on_tab_changed finds Scadenze lit for "expiring1" and does not replace it with Premium.
void UserAdminWidget::show_premium_filter(const QString& key)
{
    m_buttons[key == QLatin1String("expiring1") ? QStringLiteral("nav_expiry")
                                                : QStringLiteral("nav_premium")]
        ->setChecked(true);
    {
        // Without the blocker the combo's own handler would load the list as well, in addition to
        // the load at the end. A key that the combo does not know falls back to its first entry,
        // "expiring1".
        const QSignalBlocker block(m_premium_view);
        const int i = m_premium_view->findData(key);
        m_premium_view->setCurrentIndex(i >= 0 ? i : 0);
    }
    // Read back from the combo and not taken from key, so that the filter is what the combo shows
    // even after the fallback.
    m_premium_filter = m_premium_view->currentData().toString();
    view(UserList::premium).page = 0;
    if (m_tabs->currentIndex() != 2)
        m_tabs->setCurrentIndex(2); // loads the list
    else
        load_list(UserList::premium);
}

// Turns a card into a filter and a tab. "pending" opens tab 0 with the filter "pending"; "banned"
// opens tab 1 with "banned"; "total" and "daily" both open tab 1 with "all", so the daily card
// does not narrow the list to today.
void UserAdminWidget::on_metric_clicked(const QString& key)
{
    const QString filter = key == QLatin1String("pending")  ? QStringLiteral("pending")
                           : key == QLatin1String("banned") ? QStringLiteral("banned")
                                                            : QStringLiteral("all");
    if (key == QLatin1String("banned"))
        m_buttons[QStringLiteral("nav_banned")]->setChecked(true);
    else
        m_buttons[QStringLiteral("nav_users")]->setChecked(true);
    const int i = m_filter->findData(filter);
    {
        // The combo is set silently because select_user_tab loads the list anyway. What its
        // handler would have done is therefore repeated below: store the filter and go back to
        // page 0. With an unchanged filter the page is kept.
        const QSignalBlocker block(m_filter);
        m_filter->setCurrentIndex(i);
    }
    if (m_role_filter != filter) {
        m_role_filter = filter;
        view(UserList::requests).page = 0;
        view(UserList::registered).page = 0;
    }
    select_user_tab(key == QLatin1String("pending") ? 0 : 1);
}

// The lower limit is checked here, the upper one by show_list, which disables Succ on the last
// page. The number moves before the reply is there, so two quick clicks go two pages on and the
// generation check drops the page in between.
void UserAdminWidget::change_page(UserList list, int delta)
{
    auto& v = view(list);
    v.page = std::max(0, v.page + delta);
    load_list(list);
}

namespace {

// The texts of one decision. An empty title means that decide asks nothing and acts at once, as
// for approving; error is the text of the box when the decision fails.
struct Confirmation
{
    ba::DesktopAction action;
    const char* title;
    const char* question;
    const char* error;
};

constexpr Confirmation kConfirmations[] = {
    {ba::DesktopAction::approve, "", "", "Impossibile approvare l'utente."},
    {ba::DesktopAction::reject,
     "Conferma Rifiuto",
     "Rifiutare e bannare l'utente?",
     "Impossibile rifiutare l'utente."},
    {ba::DesktopAction::delete_request,
     "Conferma Eliminazione",
     "Eliminare la richiesta senza bannare?",
     "Impossibile eliminare la richiesta."},
    {ba::DesktopAction::ban, "Conferma Ban", "Bannare questo utente?", "Impossibile bannare l'utente."},
    {ba::DesktopAction::unban,
     "Conferma Sbanna",
     "Sbloccare questo utente?",
     "Impossibile sbloccare l'utente."},
    {ba::DesktopAction::remove,
     "Conferma Eliminazione",
     "Rimuovere l'utente dai registrati e riportarlo nelle richieste da approvare?",
     "Impossibile eliminare l'utente."},
};

// An action without an entry gets the first one, that of approve, and would run without a
// question. A new action in action_cell therefore needs its own entry in the table.
const Confirmation& confirmation_of(ba::DesktopAction action)
{
    for (const auto& c : kConfirmations)
        if (c.action == action)
            return c;
    return kConfirmations[0];
}

// The status, ban flag and role as the row was drawn. It travels with each decision, whose answer
// can come back marked stale; run_decision then shows a text for that instead of a delivery
// result.
ba::SeenRow seen_of(const ba::UserListRow& row)
{
    return {row.status, row.banned, row.role};
}

} // namespace

// Asks where the table has a question, then hands the decision to run_decision. The job captures
// the action, id, scope and seen state as values, because it runs on the decider's thread, where
// the page and the row must not be used.
void UserAdminWidget::decide(ba::DesktopAction action, const ba::UserListRow& row, QWidget* cell)
{
    const auto& c = confirmation_of(action);
    if (*c.title != '\0' && !m_services.prompter->ask_yes_no(
                                this, QString::fromUtf8(c.title), QString::fromUtf8(c.question), false))
        return;
    const std::string key = m_scope_bot_key.toStdString();
    const auto id = row.telegram_id;
    const auto seen = seen_of(row);
    // Set before run_decision, which reads it from the cell at its start. open_role_dialog and
    // set_user_normal pass their error text in the same way.
    cell->setProperty("qv_error_text", QString::fromUtf8(c.error));
    run_decision(
        cell, row, [action, id, key, seen] { return ba::decide_from_desktop(action, id, key, seen); });
}

// Serves both the change of role and the renewal of a subscription. The premium role needs a term,
// and the plan chosen in the toolbar is offered to the dialog as the starting point. Cancelling
// either question leaves the user as they were.
void UserAdminWidget::open_role_dialog(const ba::UserListRow& row, int current_role, QWidget* cell)
{
    const auto role = m_services.ask_role(this, current_role);
    // Choosing the present role is no change, except for 2: there it means a new term. With
    // current role 3, choosing 3 ends here; with current role 2, choosing 2 goes on to the
    // question about the duration.
    if (!role || (*role == current_role && *role != 2))
        return;
    std::optional<ba::PremiumTerm> term;
    if (*role == 2) {
        term = m_services.ask_premium(this, m_plan->currentData().toString());
        if (!term)
            return;
    }
    const std::string key = m_scope_bot_key.toStdString();
    const auto id = row.telegram_id;
    const auto seen = seen_of(row);
    // The job keeps the plain pointer and reads the clock on the decider's thread, so a clock
    // given in the services must outlive the jobs that are queued.
    const Clock* clock = m_services.clock != nullptr ? m_services.clock : &system_clock();
    cell->setProperty("qv_error_text", QStringLiteral("Impossibile aggiornare il ruolo."));
    run_decision(cell, row, [id, key, role = *role, term, clock, seen] {
        return ba::change_role_from_desktop(id, key, role, term, *clock, seen);
    });
}

void UserAdminWidget::set_user_normal(const ba::UserListRow& row, QWidget* cell)
{
    if (!m_services.prompter->ask_yes_no(this,
                                         QStringLiteral("Conferma ruolo"),
                                         QStringLiteral("Riportare questo utente a utente normale?"),
                                         false))
        return;
    const std::string key = m_scope_bot_key.toStdString();
    const auto id = row.telegram_id;
    const auto seen = seen_of(row);
    cell->setProperty("qv_error_text", QStringLiteral("Impossibile riportare l'utente a normale."));
    run_decision(cell, row, [id, key, seen] { return ba::make_normal_from_desktop(id, key, seen); });
}

// The common path of all decisions about one user: disable the row's buttons, decide and deliver
// on the decider's thread, then report and reload on the GUI thread. The buttons are disabled so
// that a second click cannot queue the same decision again while the first is under way.
void UserAdminWidget::run_decision(QWidget* cell,
                                   const ba::UserListRow& row,
                                   std::function<Result<ba::DesktopDecision>()> decision)
{
    for (auto* b : cell->findChildren<QPushButton*>())
        b->setEnabled(false);

    struct Done
    {
        Result<ba::DesktopDecision> decision = ba::DesktopDecision{};
        std::optional<std::pair<bool, std::string>> delivery;
    };

    // A timer or a refresh can redraw the list while the job runs and delete the cell; the guarded
    // pointer is then null. The error text and the user's label are copied now for the same
    // reason.
    const QPointer<QWidget> guarded(cell);
    const QString error_text = cell->property("qv_error_text").toString();
    const QString who = user_label(row);
    auto deliver = m_services.deliver_batch;
    m_decider->run(
        this,
        [decision = std::move(decision), deliver] {
            Done done;
            done.decision = decision();
            // A decision that failed or changed nothing sends no message. Delivery stays empty in
            // that case, and the reply leaves the status line as it is unless the answer is stale.
            if (!done.decision.ok() || done.decision.value().outcome != ba::DecisionOutcome::changed)
                return done;
            // The messages were written with the decision; the sender delivers them, once.
            const auto& d = done.decision.value();
            // Batch 0 means that there is no message for the user. Without a deliver function the
            // decision still stands and the result is a failed delivery with a reason. When there
            // is just a notice batch, deliver is called with 0 and its result dropped, since the
            // status line speaks of the user's message alone.
            if (d.batch != 0)
                done.delivery = deliver
                                    ? deliver(d.batch)
                                    : std::pair<bool, std::string>{false, "Client Telegram non disponibile"};
            else if (d.notice_batch != 0 && deliver)
                (void)deliver(0);
            return done;
        },
        [this, guarded, error_text, who](Done done) {
            // Enabled again before the error box opens: after a failure the list is not reloaded,
            // so these same buttons must be usable for another try.
            if (guarded)
                for (auto* b : guarded->findChildren<QPushButton*>())
                    b->setEnabled(true);
            if (!done.decision.ok()) {
                logger()->error("decisione utente: {}", done.decision.error().message);
                m_services.prompter->show_box(
                    ui::BoxKind::critical, this, QStringLiteral("Errore"), error_text);
                Q_EMIT decision_finished();
                return;
            }
            const auto& d = done.decision.value();
            // A stale answer comes before any delivery text. The list is reloaded in this case
            // too, so the user sees the present state of the row and can decide again.
            if (d.stale) {
                m_status->setText(QString::fromUtf8(ba::kStaleText));
            } else if (done.delivery) {
                if (done.delivery->first)
                    m_status->setText(QStringLiteral("Messaggio consegnato a %1").arg(who));
                else
                    m_status->setText(QStringLiteral("Messaggio non consegnato a %1: %2")
                                          .arg(who, qt(done.delivery->second)));
            }
            if (!d.admin_notice.empty())
                refresh_notification_badges();
            refresh_all();
            Q_EMIT decision_finished();
        });
}

// Works in three steps: find the administrator to keep, ask, then reset. The lookup runs on the
// decider's thread, after decisions already queued there, so a role change made just before is
// taken into account. When none is found the reset is refused, since nobody would be left to
// administer the bot.
void UserAdminWidget::on_reset_users_clicked()
{
    m_decider->run(
        this,
        [] { return storage::bot::find_primary_admin_id(); },
        [this](Result<std::optional<std::int64_t>> found) {
            const QString title = QStringLiteral("Reinizia da zero");
            if (!found.ok()) {
                logger()->error("reset find admin: {}", found.error().message);
                m_services.prompter->show_box(ui::BoxKind::critical,
                                              this,
                                              title,
                                              QStringLiteral("Impossibile individuare l'admin principale."));
                return;
            }
            if (!found.value()) {
                m_services.prompter->show_box(
                    ui::BoxKind::warning,
                    this,
                    title,
                    QStringLiteral(
                        "Nessun utente Admin trovato. Promuovi prima l'admin principale e riprova."));
                return;
            }
            // The same id is shown in the question and given to the reset. It is not looked up a
            // second time, so what the user confirms is what is kept.
            const auto keep = *found.value();
            const QString text =
                QString::fromUtf8("Questa operazione eliminerà dal DB del bot tutti gli utenti, ticket, "
                                  "statistiche e log interattivi collegati agli utenti rimossi.\n\n"
                                  "Verrà mantenuto solo l'admin principale: %1\n\n"
                                  "Non verrà inviata alcuna notifica Telegram.\n\nProcedere?")
                    .arg(keep);
            if (!m_services.prompter->ask_yes_no(this, QStringLiteral("Conferma reset utenti"), text, false))
                return;
            m_decider->run(
                this,
                [keep] { return storage::bot::reset_users_keep_primary_admin(keep); },
                [this, title](Result<storage::bot::Row> reset) {
                    if (!reset.ok()) {
                        logger()->error("reset users: {}", reset.error().message);
                        m_services.prompter->show_box(ui::BoxKind::critical,
                                                      this,
                                                      title,
                                                      QStringLiteral("Reset utenti non riuscito:\n") +
                                                          qt(reset.error().message));
                        return;
                    }
                    // The old page numbers may lie far past the end of the shortened lists.
                    view(UserList::requests).page = 0;
                    view(UserList::registered).page = 0;
                    refresh_all();
                    const auto& r = reset.value();
                    m_services.prompter->show_box(
                        ui::BoxKind::information,
                        this,
                        title,
                        QStringLiteral("Reset completato.\nAdmin mantenuto: %1\nUtenti eliminati: %2")
                            .arg(r.value("kept_admin_id", std::int64_t{0}))
                            .arg(r.value("users_deleted", std::int64_t{0})));
                });
        });
}

// The styling waits for the next turn of the event loop, when the show event has been dealt with.
// It runs on each showing, so a changed application scale takes effect when the page is opened
// again.
void UserAdminWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    QTimer::singleShot(0, this, [this] { apply_modern_style(); });
}

// Computes sizes afresh from the current scale and may be repeated at will: it sets values and
// does not add to earlier ones. Widgets are found by object name or by qv_kind, so renaming one
// here or in the builders silently takes it out of the styling.
void UserAdminWidget::apply_modern_style()
{
    // Publishes the scale if the application has none yet; a value already set by others is left
    // alone.
    if (auto* app = QCoreApplication::instance();
        app != nullptr && !app->property(ui::kScaleProperty).isValid())
        app->setProperty(ui::kScaleProperty, active_ui_scale());
    setStyleSheet(users_stylesheet());
    if (auto* sidebar = findChild<QFrame*>(QStringLiteral("botUsersSidebar"))) {
        sidebar->setMinimumWidth(spx(330, 260));
        sidebar->setMaximumWidth(spx(430, 330));
    }
    // The sidebar and the hero panel each have a label of this name, so all matches are taken and
    // not just the first.
    for (auto* avatar : findChildren<QLabel*>(QStringLiteral("usersHeroAvatar")))
        avatar->setFixedSize(spx(48, 38), spx(48, 38));
    // Each entry holds the least and the greatest height, both as a value with its lower limit. At
    // a layout factor of 1 the summary strip may be 72 to 190 high, which leaves its flow layout
    // room for further lines of cards in a narrow window.
    const std::pair<const char*, std::pair<std::pair<int, int>, std::pair<int, int>>> bars[] = {
        {"usersSummaryStrip", {{72, 56}, {190, 140}}},
        {"usersCommandBar", {{64, 50}, {150, 112}}},
        {"usersViewBar", {{58, 46}, {130, 96}}}};
    for (const auto& [name, bounds] : bars)
        if (auto* bar = findChild<QFrame*>(QString::fromLatin1(name))) {
            bar->setMinimumHeight(spx(bounds.first.first, bounds.first.second));
            bar->setMaximumHeight(spx(bounds.second.first, bounds.second.second));
        }
    m_updated->setMinimumHeight(spx(44, 34));
    m_updated->setMinimumWidth(spx(260, 190));
    for (auto* b : findChildren<QPushButton*>()) {
        const QString kind = b->property("qv_kind").toString();
        const QFontMetrics metrics(b->font());
        if (kind == QLatin1String("stat")) {
            const QString first = b->text().section(QLatin1Char('\n'), 0, 0);
            // Measured from the title line alone, so the card does not change its width as the
            // number grows. At a factor of 1 a title 100 wide gives max(138, 158) = 158, and one
            // 60 wide gives max(138, 118) = 138.
            b->setMinimumWidth(std::max(spx(138, 98), metrics.horizontalAdvance(first) + spx(58, 42)));
            b->setMinimumHeight(spx(54, 42));
            b->setMaximumHeight(spx(72, 56));
            b->setIconSize(QSize(spx(16, 13), spx(16, 13)));
        } else if (kind == QLatin1String("nav")) {
            b->setMinimumHeight(spx(46, 36));
            b->setIconSize(QSize(spx(17, 14), spx(17, 14)));
        } else if (kind == QLatin1String("view_tab")) {
            b->setMinimumHeight(spx(40, 32));
            b->setIconSize(QSize(spx(16, 13), spx(16, 13)));
            int width = std::max(spx(112, 84), metrics.horizontalAdvance(b->text()) + spx(76, 52));
            if (b->text().contains(QLatin1String("Premium")))
                width = std::max(width, spx(230, 170));
            b->setMinimumWidth(width);
        } else if (b->objectName() == QLatin1String("tableActionButton")) {
            style_action_button(b, b->property("qv_role").toString());
        }
    }
    const std::pair<const char*, std::pair<int, int>> sizes[] = {
        {"btn_broadcast", {150, 44}}, {"btn_refresh", {124, 44}}, {"btn_reset_users", {172, 44}}};
    for (const auto& [name, wh] : sizes)
        if (auto* b = findChild<QPushButton*>(QString::fromLatin1(name)))
            b->setMinimumSize(spx(wh.first, std::max(86, static_cast<int>(wh.first * 0.72))),
                              spx(wh.second, std::max(30, static_cast<int>(wh.second * 0.76))));
    // List, action width, fixed columns and row height of each tree. These repeat the values in
    // build_list_page and show_list; if they differ, the page looks different after its next
    // showing than after a reload.
    const std::tuple<UserList, int, std::map<int, int>, int> trees[] = {
        {UserList::requests, 660, {}, 94},
        {UserList::registered, 660, {}, 86},
        {UserList::premium, 560, {{1, 220}, {2, 190}}, 86}};
    for (const auto& [list, action, fixed, r] : trees) {
        configure_admin_tree(tree(list), action, fixed);
        // Rows already drawn keep the height they were made with, so they are resized here; rows
        // drawn later get theirs in show_list.
        resize_tree_items(tree(list), spx(r, std::max(48, static_cast<int>(r * 0.7))));
    }
    if (auto* l = layout()) {
        // Minimum sizes have changed all over the page, so the cached layout is discarded and
        // computed at once instead of at some later event.
        l->invalidate();
        l->activate();
    }
    updateGeometry();
    update();
}

} // namespace qv::pages::bot_users::user_admin
