#include "pages/bot_users/user_admin/cash_register_view.h"

#include <QButtonGroup>
#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "base/logging.h"
#include "bot/admin/cash_register.h"
#include "bot/admin/stars_balance.h"
#include "bot/admin/stars_format.h"
#include "bot/delivery/stars/prices.h"
#include "pages/bot_users/user_admin/payment_plan_dialog.h"
#include "pages/bot_users/user_admin/user_admin_style.h"
#include "storage/settings/bot_plugin_config.h"
#include "ui/icon_helpers.h"
#include "ui/post_to_gui.h"
#include "ui/prompter.h"

namespace qv::pages::bot_users::user_admin {

namespace {

namespace ba = bot::admin;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

auto logger()
{
    return log::get("bot.user_admin");
}

QString qt(const std::string& text)
{
    return QString::fromStdString(text);
}

QString text_of(const ojson& row, const char* key)
{
    const auto it = row.find(key);
    return it != row.end() && it->is_string() ? qt(it->get<std::string>()) : QString();
}

std::int64_t count_of(const ojson& row, const char* key)
{
    const auto it = row.find(key);
    return it == row.end() ? 0 : ba::stars_value(*it);
}

QLabel* badge(const QString& text, int base, int minimum, const QString& style)
{
    auto* label = new QLabel(text);
    label->setAlignment(Qt::AlignCenter);
    label->setFixedSize(spx(base, minimum), spx(base, minimum));
    label->setStyleSheet(style);
    return label;
}

QLabel* icon_badge(int base, int minimum, int icon_base, int icon_minimum)
{
    auto* label = badge({},
                        base,
                        minimum,
                        QStringLiteral("background:#fff7df;border:1px solid #ffd98f;border-radius:%1px;")
                            .arg(spx(base / 2.0, minimum / 2)));
    label->setPixmap(
        ui::make_icon("database").pixmap(spx(icon_base, icon_minimum), spx(icon_base, icon_minimum)));
    return label;
}

QString inline_role_style(const char* role)
{
    const bool success = QLatin1String(role) == QLatin1String("success");
    return QStringLiteral("QPushButton{background:%1;color:%2;border:1px solid %3;border-radius:%4px;"
                          "padding:%5px %6px;font-weight:600;}")
        .arg(
            success ? "#eaf8ef" : "#eef6ff", success ? "#1b7b43" : "#145fd6", success ? "#a6e4be" : "#a9ccff")
        .arg(spx(10, 7))
        .arg(spx(8, 5))
        .arg(spx(14, 9));
}

/// The payer cell: a press anywhere on it opens the payer's link.
class PayerCell final : public QWidget
{
public:
    explicit PayerCell(std::function<void()> open)
        : m_open(std::move(open))
    {}

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        if (m_open && event->button() == Qt::LeftButton)
            m_open();
        QWidget::mousePressEvent(event);
    }

private:
    std::function<void()> m_open;
};

} // namespace

/// The tab's one thread with an event loop: reads and writes run there in order; answers come back to the
/// GUI thread only while the view lives.
class CashRegisterView::Jobs
{
public:
    Jobs()
        : m_holder(std::chrono::milliseconds(1500))
    {
        auto* thread = new QThread;
        thread->setObjectName(QStringLiteral("botCashWorker"));
        m_context = new QObject;
        m_context->moveToThread(thread);
        QObject::connect(
            thread, &QThread::finished, m_context, [c = m_context] { delete c; }, Qt::DirectConnection);
        m_holder.reset(thread);
        thread->start();
    }

    ~Jobs() { m_holder.stop(std::chrono::milliseconds(1500), true); }

    Jobs(const Jobs&) = delete;
    Jobs& operator=(const Jobs&) = delete;

    template <class Work, class Done> void run(QObject* owner, Work work, Done done)
    {
        QPointer<QObject> self(owner);
        QMetaObject::invokeMethod(
            m_context,
            [self, work = std::move(work), done = std::move(done)]() mutable {
                auto outcome = work();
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

StarsBalanceWorker::StarsBalanceWorker(std::function<fs::path()> config_path,
                                       std::function<ojson(const fs::path&)> refresh)
    : m_config_path(std::move(config_path))
    , m_refresh(std::move(refresh))
{
    setObjectName(QStringLiteral("starsBalanceWorker"));
}

void StarsBalanceWorker::run()
{
    ojson snapshot{{"ok", false},
                   {"balance", ojson{{"amount", 0}, {"nanostar_amount", 0}}},
                   {"summary", ojson::object()},
                   {"error", "Telegram Stars non disponibile"}};
    try {
        if (m_refresh)
            snapshot = m_refresh(m_config_path());
    } catch (const std::exception& e) {
        snapshot["error"] = e.what();
    }
    Q_EMIT snapshot_ready(qt(snapshot.dump()));
}

CashRegisterView::CashRegisterView(ui::Prompter* prompter, CashServices services, QWidget* parent)
    : QWidget(parent)
    , m_prompter(prompter)
    , m_services(std::move(services))
    , m_jobs(std::make_unique<Jobs>())
{
    setObjectName(QStringLiteral("cashRegisterPage"));
    if (!m_services.config_path)
        m_services.config_path = [] {
            return storage::settings::get_config_path();
        };
    if (!m_services.ask_plan) {
        m_services.ask_plan = [this](QWidget* owner,
                                     double rate,
                                     const ojson& plan) -> std::optional<storage::bot::PaymentProduct> {
            PaymentPlanDialog dialog(m_prompter, rate, plan, owner);
            if (dialog.exec() != QDialog::Accepted)
                return std::nullopt;
            return dialog.get_plan();
        };
    }
    if (!m_services.open_link)
        m_services.open_link = [](const QString& link) {
            return QDesktopServices::openUrl(QUrl(link));
        };
    if (!m_services.now_text)
        m_services.now_text = [] {
            return QDateTime::currentDateTime().toString(QStringLiteral("dd/MM/yyyy HH:mm"));
        };

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(spx(12, 8));
    m_disabled = build_disabled_panel();
    m_enabled = build_enabled_panel();
    root->addWidget(m_disabled, 1);
    root->addWidget(m_enabled, 1);
    m_enabled->hide();
}

CashRegisterView::~CashRegisterView()
{
    // No snapshot reaches a view that is gone; the holder waits a bounded time, then abandons the thread.
    if (auto* thread = m_stars.get())
        QObject::disconnect(thread, nullptr, this, nullptr);
}

QFrame* CashRegisterView::build_disabled_panel()
{
    auto* panel = new QFrame;
    panel->setObjectName(QStringLiteral("cashWorkspace"));
    auto* col = new QVBoxLayout(panel);
    col->setContentsMargins(spx(24, 16), spx(24, 16), spx(24, 16), spx(24, 16));
    col->setSpacing(spx(10, 7));
    col->addStretch(1);
    col->addWidget(icon_badge(58, 42, 34, 24), 0, Qt::AlignHCenter);
    auto* title = new QLabel(QStringLiteral("Pagamento in stelle non abilitato"));
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet(QStringLiteral("font-size:%1px;font-weight:650;color:#17233c;").arg(font_px(24)));
    auto* hint = new QLabel(QStringLiteral(
        "Abilita Telegram Stars dalla configurazione del bot per usare Cassa, piani e movimenti."));
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("font-size:%1px;color:#6b7890;").arg(font_px(15)));
    col->addWidget(title);
    col->addWidget(hint);
    col->addStretch(1);
    return panel;
}

QPushButton* CashRegisterView::cash_tab_button(const QString& text, const char* icon)
{
    auto* b = new QPushButton(text);
    b->setObjectName(QStringLiteral("cashSegmentButton"));
    b->setCheckable(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    b->setMinimumHeight(spx(40, 32));
    b->setMinimumWidth(std::max(spx(112, 84), b->fontMetrics().horizontalAdvance(text) + spx(76, 52)));
    ui::set_button_icon(b, icon, spx(16, 13));
    return b;
}

QPushButton* CashRegisterView::row_action_button(const QString& label, const char* role, const char* icon)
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

QWidget* CashRegisterView::build_enabled_panel()
{
    auto* panel = new QWidget;
    panel->setObjectName(QStringLiteral("cashEnabledPanel"));
    auto* col = new QVBoxLayout(panel);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(spx(12, 8));
    m_stars_panel = build_stars_panel();
    col->addWidget(m_stars_panel);

    auto* workspace = new QFrame;
    workspace->setObjectName(QStringLiteral("cashWorkspace"));
    auto* ws = new QVBoxLayout(workspace);
    ws->setContentsMargins(0, 0, 0, 0);
    ws->setSpacing(0);
    auto* nav = new QFrame;
    nav->setObjectName(QStringLiteral("cashNavPanel"));
    auto* nav_row = new QHBoxLayout(nav);
    nav_row->setContentsMargins(spx(12, 8), spx(10, 7), spx(12, 8), spx(10, 7));
    nav_row->setSpacing(spx(8, 5));
    auto* nav_title = new QLabel(QStringLiteral("Cassa"));
    nav_title->setStyleSheet(QStringLiteral("color:#17233c;font-size:%1px;font-weight:650;margin-right:%2px;")
                                 .arg(font_px(16))
                                 .arg(spx(10, 6)));
    nav_row->addWidget(nav_title);
    m_plans_view = cash_tab_button(QStringLiteral("Piani"), "database");
    m_history_view = cash_tab_button(QStringLiteral("Movimenti"), "info");
    m_plans_view->setChecked(true);
    m_tab_group = new QButtonGroup(this);
    m_tab_group->setExclusive(true);
    m_tab_group->addButton(m_plans_view, 0);
    m_tab_group->addButton(m_history_view, 1);
    connect(m_plans_view, &QPushButton::clicked, this, [this] { set_cash_view(0); });
    connect(m_history_view, &QPushButton::clicked, this, [this] { set_cash_view(1); });
    nav_row->addWidget(m_plans_view);
    nav_row->addWidget(m_history_view);
    nav_row->addStretch(1);
    ws->addWidget(nav);

    auto toolbar = [](const QString& title_text, const QString& subtitle_text, int weight) {
        auto* bar = new QFrame;
        bar->setObjectName(QStringLiteral("cashToolbar"));
        auto* row = new QHBoxLayout(bar);
        row->setContentsMargins(spx(14, 9), spx(10, 7), spx(14, 9), spx(10, 7));
        row->setSpacing(spx(12, 8));
        auto* head = new QWidget;
        auto* head_row = new QHBoxLayout(head);
        head_row->setContentsMargins(0, 0, 0, 0);
        auto* icon = new QLabel;
        icon->setPixmap(ui::make_icon("database").pixmap(spx(22, 17), spx(22, 17)));
        head_row->addWidget(icon);
        auto* texts = new QVBoxLayout;
        auto* title = new QLabel(title_text);
        title->setStyleSheet(
            QStringLiteral("font-size:%1px;font-weight:%2;color:#17233c;").arg(font_px(17)).arg(weight));
        auto* subtitle = new QLabel(subtitle_text);
        subtitle->setStyleSheet(QStringLiteral("color:#5f6f8a;font-weight:500;"));
        texts->addWidget(title);
        texts->addWidget(subtitle);
        head_row->addLayout(texts, 1);
        row->addWidget(head, 1);
        return std::pair{bar, row};
    };

    m_stack = new QStackedWidget;
    auto* plans_page = new QWidget;
    auto* plans_col = new QVBoxLayout(plans_page);
    plans_col->setContentsMargins(0, 0, 0, 0);
    auto [plans_bar, plans_row] =
        toolbar(QStringLiteral("Piani abbonamento"),
                QStringLiteral("Prezzi, offerte e visibilità del comando /premium."),
                650);
    m_new_plan = new QPushButton(QStringLiteral("Nuovo piano"));
    m_new_plan->setProperty("qv_role", QStringLiteral("success"));
    ui::set_button_icon(m_new_plan, "add", spx(17, 14));
    m_new_plan->setMinimumSize(spx(154, 116), spx(42, 34));
    m_new_plan->setStyleSheet(inline_role_style("success"));
    m_reload = new QPushButton(QStringLiteral("Aggiorna"));
    m_reload->setProperty("qv_role", QStringLiteral("info"));
    ui::set_button_icon(m_reload, "refresh", spx(17, 14));
    m_reload->setMinimumSize(spx(128, 98), spx(42, 34));
    m_reload->setStyleSheet(inline_role_style("info"));
    connect(m_new_plan, &QPushButton::clicked, this, [this] { on_new_payment_plan(); });
    connect(m_reload, &QPushButton::clicked, this, [this] { load_cash_page(); });
    plans_row->addWidget(m_new_plan);
    plans_row->addWidget(m_reload);
    plans_col->addWidget(plans_bar);
    m_plans = new QTreeWidget;
    m_plans->setObjectName(QStringLiteral("tree_cash_plans"));
    m_plans->setHeaderLabels({QStringLiteral("Piano"),
                              QStringLiteral("Durata"),
                              QStringLiteral("Prezzo"),
                              QStringLiteral("Offerta"),
                              QStringLiteral("Stato"),
                              QStringLiteral("Azioni")});
    configure_admin_tree(m_plans, 420, {{1, 150}, {2, 240}, {4, 120}});
    plans_col->addWidget(m_plans, 1);
    m_stack->addWidget(plans_page);

    auto* history_page = new QWidget;
    auto* history_col = new QVBoxLayout(history_page);
    history_col->setContentsMargins(0, 0, 0, 0);
    auto [history_bar, history_row] =
        toolbar(QStringLiteral("Movimenti"),
                QStringLiteral("Pagamenti, stati e payload tecnici degli incassi Stars."),
                700);
    (void)history_row;
    history_col->addWidget(history_bar);
    m_history = new QTreeWidget;
    m_history->setObjectName(QStringLiteral("tree_cash_history"));
    m_history->setHeaderLabels({QStringLiteral("Data"),
                                QStringLiteral("Utente"),
                                QStringLiteral("Piano"),
                                QStringLiteral("Stars / Euro"),
                                QStringLiteral("Stato"),
                                QStringLiteral("Payload")});
    configure_admin_tree(m_history, std::nullopt, {{0, 150}, {3, 210}, {4, 120}});
    history_col->addWidget(m_history, 1);
    m_stack->addWidget(history_page);
    ws->addWidget(m_stack, 1);
    col->addWidget(workspace, 1);
    return panel;
}

QFrame* CashRegisterView::build_stars_panel()
{
    auto* panel = new QFrame;
    panel->setObjectName(QStringLiteral("cashDashboard"));
    panel->setStyleSheet(stars_panel_stylesheet());
    auto* col = new QVBoxLayout(panel);
    col->setContentsMargins(spx(16, 10), spx(14, 9), spx(16, 10), spx(14, 9));
    col->setSpacing(spx(12, 8));

    auto* head = new QHBoxLayout;
    head->setSpacing(spx(12, 8));
    head->addWidget(icon_badge(42, 32, 26, 20));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto* title = new QLabel(QStringLiteral("Cassa Telegram Stars"));
    title->setStyleSheet(QStringLiteral("font-size:%1px;font-weight:650;color:#17233c;").arg(font_px(21)));
    m_status = new QLabel(QStringLiteral("Saldo non aggiornato"));
    m_status->setObjectName(QStringLiteral("lbl_stars_status"));
    m_rate_label = new QLabel;
    m_rate_label->setObjectName(QStringLiteral("lbl_stars_rate"));
    for (auto* l : {m_status, m_rate_label})
        l->setStyleSheet(QStringLiteral("color:#6b7890;font-size:%1px;font-weight:500;").arg(font_px(13)));
    texts->addWidget(title);
    texts->addWidget(m_status);
    texts->addWidget(m_rate_label);
    head->addLayout(texts, 1);

    auto* editor = new QFrame;
    editor->setObjectName(QStringLiteral("cashRateEditor"));
    editor->setStyleSheet(
        QStringLiteral(
            "#cashRateEditor{background:#fbfdff;border:1px solid #dbe7f5;border-radius:%1px;}"
            "#cashRateEditor QLabel{color:#52627a;font-size:%2px;font-weight:600;}"
            "#cashRateEditor QDoubleSpinBox{min-height:%3px;border:1px solid #d6e2f1;border-radius:%4px;"
            "padding:0 %5px;background:white;color:#24324a;font-size:%2px;font-weight:600;}")
            .arg(spx(12, 8))
            .arg(font_px(13))
            .arg(spx(34, 28))
            .arg(spx(8, 6))
            .arg(spx(8, 6)));
    auto* editor_row = new QHBoxLayout(editor);
    editor_row->setContentsMargins(spx(10, 7), spx(6, 4), spx(10, 7), spx(6, 4));
    editor_row->setSpacing(spx(8, 5));
    editor_row->addWidget(new QLabel(QStringLiteral("1 XTR")));
    m_rate_box = new QDoubleSpinBox;
    m_rate_box->setObjectName(QStringLiteral("spin_cash_stars_eur"));
    m_rate_box->setDecimals(4);
    m_rate_box->setRange(0.0001, 100000);
    m_rate_box->setSingleStep(0.01);
    m_rate_box->setSuffix(QStringLiteral(" EUR"));
    m_rate_box->setMinimumWidth(spx(132, 102));
    m_rate_box->setValue(m_rate);
    editor_row->addWidget(m_rate_box);
    m_rate_save = new QPushButton(QStringLiteral("Salva cambio"));
    m_rate_save->setObjectName(QStringLiteral("btn_cash_rate_save"));
    m_rate_save->setProperty("qv_role", QStringLiteral("info"));
    ui::set_button_icon(m_rate_save, "config", spx(15, 12));
    m_rate_save->setMinimumSize(spx(132, 98), spx(36, 30));
    m_rate_save->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(m_rate_save, &QPushButton::clicked, this, [this] { on_cash_rate_save(); });
    editor_row->addWidget(m_rate_save);
    head->addWidget(editor);

    m_refresh = new QPushButton(QStringLiteral("Aggiorna saldo"));
    m_refresh->setObjectName(QStringLiteral("btn_stars_refresh"));
    m_refresh->setProperty("qv_role", QStringLiteral("info"));
    ui::set_button_icon(m_refresh, "refresh", spx(17, 14));
    m_refresh->setMinimumSize(spx(170, 128), spx(42, 34));
    m_refresh->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    m_refresh->setStyleSheet(inline_role_style("info"));
    connect(m_refresh, &QPushButton::clicked, this, [this] { refresh_stars_balance(true); });
    head->addWidget(m_refresh);
    col->addLayout(head);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(spx(10, 6));
    grid->setVerticalSpacing(spx(10, 6));
    auto metric = [&](int row, int column, const QString& label, const char* role, const QString& icon_text) {
        auto* card = new QFrame;
        card->setObjectName(QStringLiteral("cashMetricCard"));
        card->setProperty("qv_role", QString::fromLatin1(role));
        card->setMinimumHeight(spx(72, 52));
        card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        auto* card_row = new QHBoxLayout(card);
        card_row->setContentsMargins(spx(14, 9), spx(10, 7), spx(14, 9), spx(10, 7));
        card_row->setSpacing(spx(12, 8));
        card_row->addWidget(
            badge(icon_text,
                  34,
                  26,
                  QStringLiteral("background:rgba(255,255,255,185);border-radius:%1px;color:#17233c;"
                                 "font-size:%2px;font-weight:650;")
                      .arg(spx(17, 13))
                      .arg(font_px(12))));
        auto* card_texts = new QVBoxLayout;
        card_texts->setSpacing(1);
        auto* title_label = new QLabel(label);
        title_label->setProperty("qv_kind", QStringLiteral("cashMetricTitle"));
        auto* value = new QLabel(QStringLiteral("-"));
        value->setProperty("qv_kind", QStringLiteral("cashMetricValue"));
        card_texts->addWidget(title_label);
        card_texts->addWidget(value);
        card_row->addLayout(card_texts, 1);
        grid->addWidget(card, row, column);
        return value;
    };
    m_real = metric(0, 0, QStringLiteral("Saldo reale Telegram"), "info", QStringLiteral("XTR"));
    m_local_paid = metric(0, 1, QStringLiteral("Incassate nel DB"), "success", QStringLiteral("+"));
    m_local_spent = metric(0, 2, QStringLiteral("Usate per Premium"), "info", QStringLiteral("P"));
    m_paid_count = metric(1, 0, QStringLiteral("Pagamenti riusciti"), "success", QStringLiteral("OK"));
    m_pending = metric(1, 1, QStringLiteral("In attesa / errori"), "warning", QStringLiteral("!"));
    m_daily = metric(1, 2, QStringLiteral("Ultime 24 ore"), "info", QStringLiteral("24"));
    col->addLayout(grid);
    show_rate(m_rate);
    return panel;
}

QLabel* CashRegisterView::card(const char* key) const
{
    const QLatin1String k(key);
    if (k == QLatin1String("real"))
        return m_real;
    if (k == QLatin1String("local_paid"))
        return m_local_paid;
    if (k == QLatin1String("local_spent"))
        return m_local_spent;
    if (k == QLatin1String("paid_count"))
        return m_paid_count;
    if (k == QLatin1String("pending"))
        return m_pending;
    if (k == QLatin1String("daily"))
        return m_daily;
    return nullptr;
}

void CashRegisterView::set_cash_view(int index)
{
    index = std::clamp(index, 0, m_stack->count() - 1);
    m_stack->setCurrentIndex(index);
    if (auto* b = m_tab_group->button(index))
        b->setChecked(true);
}

void CashRegisterView::load_cash_page()
{
    struct Loaded
    {
        bool enabled = false;
        Result<ojson> summary = ojson::object();
    };

    m_jobs->run(
        this,
        [config = m_services.config_path] {
            Loaded out;
            const auto path = config();
            out.enabled = ba::cash_payments_enabled(path);
            if (out.enabled)
                out.summary = ba::cash_summary(path, 30);
            return out;
        },
        [this](Loaded loaded) {
            m_disabled->setVisible(!loaded.enabled);
            m_enabled->setVisible(loaded.enabled);
            if (!loaded.enabled) {
                Q_EMIT cash_loaded();
                return;
            }
            if (!loaded.summary.ok()) {
                const auto& error = loaded.summary.error().message;
                logger()->error("Cassa non caricata: {}", error);
                m_prompter->show_box(ui::BoxKind::warning,
                                     this,
                                     QStringLiteral("Cassa"),
                                     QStringLiteral("Impossibile caricare la Cassa:\n") + qt(error));
                Q_EMIT cash_loaded();
                return;
            }
            const auto& summary = loaded.summary.value();
            m_rate = summary.value("eur_per_star", ba::kDefaultEurPerStar);
            populate_cash_plans(summary.value("products_all", ojson::array()));
            populate_cash_history(summary.value("recent", ojson::array()));
            apply_stars_summary(summary);
            if (!m_loaded_once && !m_refresh_scheduled) {
                m_refresh_scheduled = true;
                QTimer::singleShot(250, this, [this] {
                    m_refresh_scheduled = false;
                    refresh_stars_balance(false);
                });
            }
            Q_EMIT cash_loaded();
        });
}

void CashRegisterView::populate_cash_plans(const ojson& plans)
{
    m_plans->clear();
    const int height = spx(62, 48);
    for (const auto& plan : plans) {
        if (!plan.is_object())
            continue;
        auto* item = new QTreeWidgetItem(m_plans);
        const QString label = text_of(plan, "label");
        item->setText(0, label.isEmpty() ? text_of(plan, "code") : label);
        item->setData(0, Qt::UserRole, qt(plan.dump()));
        item->setText(1, qt(ba::plan_duration_label(plan)));
        item->setText(2, qt(ba::plan_price_text(plan, m_rate)));
        item->setText(3, qt(ba::plan_offer_text(plan, m_rate)));
        item->setText(4, qt(ba::plan_state_text(plan)));
        for (int c = 0; c < 6; ++c)
            item->setSizeHint(c, QSize(spx(100, 80), height));
        auto* cell = new QWidget;
        cell->setMinimumHeight(height);
        cell->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        auto* row = new QHBoxLayout(cell);
        row->setContentsMargins(spx(8, 6), spx(6, 4), spx(8, 6), spx(6, 4));
        row->setSpacing(spx(8, 5));
        row->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        auto* edit = row_action_button(QStringLiteral("Modifica"), "info", "edit");
        auto* remove = row_action_button(QStringLiteral("Elimina"), "danger", "delete");
        const QString code = text_of(plan, "code").trimmed();
        connect(edit, &QPushButton::clicked, this, [this, plan] { on_edit_payment_plan(plan); });
        connect(remove, &QPushButton::clicked, this, [this, code] { on_delete_payment_plan(code); });
        row->addWidget(edit);
        row->addWidget(remove);
        m_plans->setItemWidget(item, 5, cell);
    }
    resize_tree_items(m_plans, height);
}

QWidget* CashRegisterView::payment_user_cell(const ojson& row)
{
    const QString label = qt(ba::payment_user_label(row));
    const QString link = qt(ba::payment_user_link(row));
    auto* cell = new PayerCell(link.isEmpty() ? std::function<void()>()
                                              : [this, link] { open_payment_user_link(link); });
    cell->setObjectName(QStringLiteral("cashPayerCell"));
    cell->setMinimumHeight(spx(58, 44));
    auto* r = new QHBoxLayout(cell);
    r->setContentsMargins(spx(10, 7), spx(5, 4), spx(10, 7), spx(5, 4));
    r->setSpacing(spx(10, 6));
    auto* avatar =
        badge(qt(ba::payment_user_initial(row)),
              34,
              26,
              QStringLiteral("background:#e8f1ff;color:#1f67d8;border:1px solid #bdd6ff;border-radius:%1px;"
                             "font-size:%2px;font-weight:700;")
                  .arg(spx(17, 13))
                  .arg(font_px(13)));
    r->addWidget(avatar, 0, Qt::AlignVCenter);
    const QString escaped = label.toHtmlEscaped();
    const QString name =
        link.isEmpty() ? escaped
                       : QStringLiteral("<a href=\"%1\" style=\"color:#145fd6;text-decoration:none;\">%2</a>")
                             .arg(link.toHtmlEscaped(), escaped);
    const QString id = QString::number(count_of(row, "user_id"));
    auto* text = new QLabel(QStringLiteral("<div style=\"font-size:%1px;font-weight:600;\">%2</div>"
                                           "<div style=\"color:#667792;font-size:%3px;\">ID: %4</div>")
                                .arg(font_px(13))
                                .arg(name)
                                .arg(font_px(12))
                                .arg(id.toHtmlEscaped()));
    text->setTextFormat(Qt::RichText);
    text->setTextInteractionFlags(Qt::TextBrowserInteraction);
    text->setOpenExternalLinks(false);
    text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    r->addWidget(text, 1, Qt::AlignVCenter);
    if (!link.isEmpty()) {
        cell->setCursor(Qt::PointingHandCursor);
        cell->setToolTip(QStringLiteral("Apri profilo Telegram"));
        connect(text, &QLabel::linkActivated, this, [this](const QString& l) { open_payment_user_link(l); });
    }
    return cell;
}

void CashRegisterView::populate_cash_history(const ojson& rows)
{
    m_history->clear();
    const int height = spx(62, 48);
    for (const auto& row : rows) {
        if (!row.is_object())
            continue;
        auto* item = new QTreeWidgetItem(m_history);
        const QString paid = text_of(row, "paid_at");
        item->setText(0,
                      qt(ba::format_stars_datetime(
                          (paid.isEmpty() ? text_of(row, "created_at") : paid).toStdString())));
        item->setText(1, qt(ba::payment_user_label(row)));
        QString plan = text_of(row, "label");
        if (plan.isEmpty())
            plan = text_of(row, "product_code");
        item->setText(2, plan.isEmpty() ? QStringLiteral("-") : plan);
        item->setText(3, qt(ba::format_stars_with_eur(row.value("stars", ojson(0)), m_rate)));
        const QString status = text_of(row, "status");
        item->setText(4, status.isEmpty() ? QStringLiteral("-") : status);
        const QString payload = text_of(row, "payload");
        item->setText(5, payload.isEmpty() ? QStringLiteral("-") : payload);
        for (int c = 0; c < 6; ++c)
            item->setSizeHint(c, QSize(spx(100, 80), height));
        m_history->setItemWidget(item, 1, payment_user_cell(row));
    }
    resize_tree_items(m_history, height);
}

void CashRegisterView::open_payment_user_link(const QString& link)
{
    const QString l = link.trimmed();
    if (l.isEmpty())
        return;
    if (!m_services.open_link(l))
        m_prompter->show_box(
            ui::BoxKind::information,
            this,
            QStringLiteral("Profilo Telegram"),
            QStringLiteral("Non riesco ad aprire il profilo. Se l'utente non ha username pubblico, "
                           "Telegram puo' richiedere l'apertura tramite app desktop."));
}

void CashRegisterView::show_rate(double rate)
{
    m_rate_label->setText(QStringLiteral("Valore: 1 XTR = ") + qt(ba::format_eur_amount(rate)));
    if (!m_rate_box->hasFocus()) {
        const QSignalBlocker block(m_rate_box);
        m_rate_box->setValue(rate);
    }
}

void CashRegisterView::apply_stars_summary(const ojson& summary)
{
    if (!summary.is_object())
        return;
    const auto paid_total = count_of(summary, "total_paid_stars");
    m_local_paid->setText(qt(
        ba::format_stars_with_eur(paid_total != 0 ? paid_total : count_of(summary, "paid_stars"), m_rate)));
    m_local_spent->setText(qt(ba::format_stars_with_eur(count_of(summary, "total_spent_stars"), m_rate)));
    m_paid_count->setText(qt(ba::format_stars(count_of(summary, "paid_count"))));
    m_pending->setText(QStringLiteral("%1 / %2")
                           .arg(count_of(summary, "pending_count"))
                           .arg(count_of(summary, "failed_count")));
    // The last 24 hours by the clock (the store's count), not the UTC day that holds the local date.
    if (const auto day = summary.find("last_24h"); day != summary.end() && day->is_object())
        m_daily->setText(QStringLiteral("%1 / ").arg(count_of(*day, "paid_count")) +
                         qt(ba::format_stars_with_eur(count_of(*day, "stars"), m_rate)));
    show_rate(m_rate);
    if (!m_loaded_once) {
        m_status->setText(QStringLiteral("Dati locali caricati"));
        m_status->setToolTip({});
        m_real->setText(QStringLiteral("-"));
    }
}

void CashRegisterView::refresh_stars_balance(bool force)
{
    if (m_stars.get() != nullptr)
        return;

    struct Gate
    {
        bool enabled = false;
    };

    // Whether sales are on is read on the worker; the refresh starts when it answers.
    m_jobs->run(
        this,
        [config = m_services.config_path] { return Gate{ba::cash_payments_enabled(config())}; },
        [this, force](Gate gate) {
            if (!gate.enabled || m_stars.get() != nullptr)
                return;
            if (force)
                m_loaded_once = false;
            m_status->setText(QStringLiteral("Aggiornamento saldo Stars..."));
            m_status->setToolTip({});
            m_refresh->setEnabled(false);
            auto* worker = new StarsBalanceWorker(m_services.config_path, m_services.stars_refresh);
            connect(worker,
                    &StarsBalanceWorker::snapshot_ready,
                    this,
                    &CashRegisterView::on_stars_snapshot_ready,
                    Qt::QueuedConnection);
            m_stars.reset(worker);
            worker->start();
        });
}

void CashRegisterView::on_stars_snapshot_ready(const QString& text)
{
    m_loaded_once = true;
    m_refresh->setEnabled(true);
    m_stars.reset(); // its run has ended with the emit
    auto snapshot = ojson::parse(text.toStdString(), nullptr, false);
    if (!snapshot.is_object())
        snapshot = ojson::object();
    const auto balance = snapshot.value("balance", ojson::object());
    m_real->setText(qt(ba::format_stars_with_eur(balance.value("amount", ojson(0)), m_rate)));
    const auto summary = snapshot.value("summary", ojson::object());
    apply_stars_summary(summary.is_object() ? summary : ojson::object());
    m_status->setText(qt(ba::stars_status_text(snapshot, m_services.now_text().toStdString())));
    m_status->setToolTip(qt(ba::ledger_tooltip(snapshot)));
    Q_EMIT snapshot_shown();
    if (!isVisible())
        return;
    // Payers named by the run show with their names.
    m_jobs->run(
        this,
        [config = m_services.config_path] { return ba::cash_summary(config(), 30); },
        [this](Result<ojson> fresh) {
            if (!fresh.ok()) {
                logger()->debug("Storico Cassa non aggiornato dopo saldo live: {}", fresh.error().message);
                return;
            }
            populate_cash_history(fresh.value().value("recent", ojson::array()));
        });
}

void CashRegisterView::on_cash_rate_save()
{
    const double value = m_rate_box->value();
    m_jobs->run(
        this,
        [config = m_services.config_path, value]() -> Result<std::pair<double, ojson>> {
            const auto path = config();
            QV_TRY(const double stored, ba::save_stars_eur_rate(path, value));
            QV_TRY(auto summary, ba::cash_summary(path, 30));
            return std::pair{stored, std::move(summary)};
        },
        [this](Result<std::pair<double, ojson>> saved) {
            if (!saved.ok()) {
                const auto& error = saved.error().message;
                logger()->error("Salvataggio cambio EUR/XTR fallito: {}", error);
                m_prompter->show_box(ui::BoxKind::critical,
                                     this,
                                     QStringLiteral("Cassa"),
                                     QStringLiteral("Impossibile salvare il cambio EUR/XTR:\n") + qt(error));
                Q_EMIT rate_saved();
                return;
            }
            auto& [stored, summary] = saved.value();
            m_rate = summary.value("eur_per_star", stored);
            m_rate_label->setText(QStringLiteral("Valore: 1 XTR = ") + qt(ba::format_eur_amount(stored)));
            m_status->setText(QStringLiteral("Cambio EUR/XTR salvato"));
            populate_cash_plans(summary.value("products_all", ojson::array()));
            populate_cash_history(summary.value("recent", ojson::array()));
            apply_stars_summary(summary);
            Q_EMIT rate_saved();
        });
}

void CashRegisterView::on_new_payment_plan()
{
    if (auto plan = m_services.ask_plan(this, m_rate, nullptr))
        save_payment_plan(*plan);
}

void CashRegisterView::on_edit_payment_plan(const ojson& plan)
{
    if (auto edited = m_services.ask_plan(this, m_rate, plan))
        save_payment_plan(*edited);
}

void CashRegisterView::save_payment_plan(const storage::bot::PaymentProduct& plan)
{
    m_jobs->run(
        this,
        [plan] { return ba::save_plan(plan); },
        [this](Result<void> saved) {
            if (!saved.ok()) {
                logger()->error("Salvataggio piano Stars fallito: {}", saved.error().message);
                m_prompter->show_box(ui::BoxKind::critical,
                                     this,
                                     QStringLiteral("Piano Stars"),
                                     QStringLiteral("Impossibile salvare il piano:\n") +
                                         qt(saved.error().message));
            }
            Q_EMIT plan_written();
            if (saved.ok())
                load_cash_page();
        });
}

void CashRegisterView::on_delete_payment_plan(const QString& code)
{
    if (code.trimmed().isEmpty())
        return;
    if (!m_prompter->ask_yes_no(
            this,
            QStringLiteral("Piano Stars"),
            QStringLiteral("Eliminare questo piano? Se ha pagamenti collegati verra' solo nascosto."),
            false))
        return;
    m_jobs->run(
        this,
        [code = code.trimmed().toStdString()] { return ba::delete_plan(code); },
        [this](Result<std::pair<bool, std::string>> deleted) {
            if (!deleted.ok()) {
                logger()->error("Eliminazione piano Stars fallita: {}", deleted.error().message);
                m_prompter->show_box(ui::BoxKind::critical,
                                     this,
                                     QStringLiteral("Piano Stars"),
                                     QStringLiteral("Impossibile eliminare il piano:\n") +
                                         qt(deleted.error().message));
            } else if (!deleted.value().first) {
                m_prompter->show_box(
                    ui::BoxKind::warning, this, QStringLiteral("Piano Stars"), qt(deleted.value().second));
            }
            Q_EMIT plan_written();
            load_cash_page();
        });
}

} // namespace qv::pages::bot_users::user_admin
