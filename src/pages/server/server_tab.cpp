/*
 * Shows the server page: a live view with status pill, stream board, log console and controls,
 * followed by sub-pages that are built on first access. Slow reads and writes of settings go to a
 * worker, which hands back a closure for the GUI thread; these closures hold a QPointer because
 * the tab may be gone by then. Log lines from other threads pass through a locked queue that a
 * timer empties into the console. m_running drives the buttons and the pill and follows the server
 * control's answers and signals. The live page must be built first, since logging and state
 * changes use its widgets.
 */
#include "pages/server/server_tab.h"

#include <deque>
#include <mutex>

#include <nlohmann/json.hpp>

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStyle>
#include <QTabBar>
#include <QTimer>
#include <QVBoxLayout>

#include "base/log_tap.h"
#include "base/logging.h"
#include "pages/exports/page_worker.h"
#include "pages/server/blacklist_dialog.h"
#include "pages/server/server_settings_dialog.h"
#include "pages/server/stream_cards/stream_card.h"
#include "streaming/http/server_config.h"
#include "ui/console_style.h"
#include "ui/icon_helpers.h"
#include "ui/prompter.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::server {

namespace {

auto logger()
{
    return qv::log::get("server_tab");
}

// Upper limit for lines waiting between two drains. When more arrive the oldest are lost, so a
// burst of logging cannot grow memory without end.
constexpr std::size_t kQueuedLogLines = 3000;
constexpr std::chrono::milliseconds kLogDrainEvery{100};

// The variant is stored as a dynamic property and matched by the QPushButton[variant=...] rules in
// apply_modern_style, so a new variant name needs a rule there to get its colours.
QPushButton* control_button(const QString& text, const char* variant, const char* icon, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setProperty("variant", QString::fromLatin1(variant));
    button->setMinimumHeight(ui::px(34, 30));
    button->setCursor(Qt::PointingHandCursor);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    ui::set_button_icon(button, icon);
    return button;
}

// Created without a parent: the tab widget takes ownership when the label is added as a page.
QLabel* centred_label(const QString& text)
{
    auto* label = new QLabel(text);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

/// The sub-pages without their tab bar, which the window's menu replaces: a hidden bar must not make the
/// page taller than the window.
class SubPageStack final : public QTabWidget
{
public:
    using QTabWidget::QTabWidget;

    // Takes the largest minimum width and height over the pages, leaving out the hidden tab bar.
    // Pages of 400x300 and 600x200 give 600x300. A page's explicit minimumSize counts as well as
    // its hint, and with no pages the result is an invalid QSize.
    QSize minimumSizeHint() const override
    {
        QSize size;
        for (int i = 0; i < count(); ++i)
            size = size.expandedTo(widget(i)->minimumSizeHint().expandedTo(widget(i)->minimumSize()));
        return size;
    }

    // Follows the page on display, but does not go below the shared minimum, so a small current
    // page cannot ask for less than the others need.
    QSize sizeHint() const override
    {
        QWidget* current = currentWidget();
        return current != nullptr ? current->sizeHint().expandedTo(minimumSizeHint()) : minimumSizeHint();
    }
};

} // namespace

// The constructor adds these after the live page, which has index 0, so the leading number equals
// the tab index only while the entries stay in order. The FUSE entry comes last, so leaving it out
// on other systems shifts no index. The attribute is the key for factories, built pages and
// "show:" hooks; open_direct_tool also looks for the inspector by its title, so a rename must be
// made in both places.
const std::vector<ServerSubPage>& server_sub_pages()
{
    static const std::vector<ServerSubPage> pages = {
        {1, "media_library_tab", "Gestione Librerie", "library"},
        {2, "media_inspector_tab", "Ispeziona Libreria", "scan"},
        {3, "library_bot_tab", "Bot Librerie", "bot"},
        {4, "quiverly_tv_admin_tab", "Gestione Canale Master", "master"},
        {5, "webdav_tab", "Supporto Rclone WebDAV", "stream"},
#ifdef __linux__
        {6, "fuse_tab", "File System FUSE", "folder"},
#endif
    };
    return pages;
}

// Hides the host but keeps the scheme, port and path: an http address with port 8083 and path
// "api" becomes http, then xxx.xxx.xxx.xxx:8083/api. Text with no "://" is replaced as a whole.
QString mask_endpoint(const QString& endpoint)
{
    const int marker = endpoint.indexOf(QStringLiteral("://"));
    if (endpoint.isEmpty() || marker < 0)
        return QStringLiteral("endpoint nascosto");
    const QString scheme = endpoint.left(marker);
    const QString rest = endpoint.mid(marker + 3);
    const int slash = rest.indexOf(QLatin1Char('/'));
    const QString host_port = slash < 0 ? rest : rest.left(slash);
    const QString path = slash < 0 ? QString() : rest.mid(slash + 1);
    // With no colon there is no port to show, and the path is dropped along with the host.
    if (!host_port.contains(QLatin1Char(':')))
        return scheme + QStringLiteral("://endpoint-nascosto");
    QString masked = scheme + QStringLiteral("://xxx.xxx.xxx.xxx:") +
                     host_port.mid(host_port.lastIndexOf(QLatin1Char(':')) + 1);
    if (!path.isEmpty())
        masked += QLatin1Char('/') + path;
    return masked;
}

/// Lines of every logger, gathered on the logging threads and drained on the GUI thread.
struct ServerTab::LogQueue
{
    // Guards lines. Both the tap and flush_log hold it only to move strings in or out, so a
    // logging thread is not kept waiting by the console.
    std::mutex mutex;
    std::deque<QString> lines;
};

// Builds the widgets first, then connects the log and the server, and only then reads settings and
// schedules the start, because those last steps write to the console and the buttons.
ServerTab::ServerTab(ServerTabServices services, QWidget* parent)
    : QWidget(parent)
    , m_services(std::move(services))
    , m_prompter(m_services.prompter ? *m_services.prompter : ui::qt_prompter())
    , m_config(m_services.config)
    , m_worker(new exports::PageWorker(this))
    , m_log_queue(std::make_shared<LogQueue>())
{
    setObjectName(QStringLiteral("serverRoot"));
    setProperty(ui::kNoOuterScrollProperty, true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    if (!m_config) {
        // The settings are read on the worker; until then the defaults show.
        m_config = std::make_shared<streaming::http::Config>();
        // The closure owns a reference to the config, so the load can finish even if the tab is
        // destroyed meanwhile. The summary is refreshed afterwards because the endpoint shown
        // until then came from the defaults.
        m_worker->run(
            [config = m_config, self = QPointer<ServerTab>(this)]() -> std::function<void()> {
                config->set_values(streaming::http::Config::load_values());
                return [self] {
                    if (self)
                        self->update_live_summary();
                };
            },
            {});
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_tabs = new SubPageStack(this);
    m_tabs->setObjectName(QStringLiteral("serverTabQTabWidget"));
    m_tabs->tabBar()->hide();
    m_tabs->setDocumentMode(true);
    layout->addWidget(m_tabs);
    // The live page scrolls inside the page when the window is shorter than it, so the window's status
    // bar always stays in view.
    auto* live = new QScrollArea();
    live->setObjectName(QStringLiteral("serverLiveScroll"));
    live->setFrameShape(QFrame::NoFrame);
    live->setWidgetResizable(true);
    // Creates the console, board, pill and buttons that append_log, set_running_state and
    // update_live_summary use without a null check, so it has to run before the steps further
    // down.
    live->setWidget(build_live_page());
    m_tabs->addTab(live, ui::make_icon("stream"), QStringLiteral("Server / Stream"));
    for (const auto& sub : server_sub_pages()) {
        const QString attribute = QString::fromLatin1(sub.attribute);
        const QString title = QString::fromUtf8(sub.title);
        SubPageFactory factory;
        // A sub-page with no registered factory still gets its tab. The empty factory is reported
        // as a failure label when the tab is first opened.
        if (const auto it = m_services.sub_pages.find(attribute); it != m_services.sub_pages.end())
            factory = it->second;
        auto* placeholder = centred_label(QStringLiteral("Caricamento al primo accesso..."));
        placeholder->setObjectName(QStringLiteral("serverLazyPlaceholder"));
        const int at = m_tabs->addTab(placeholder, ui::make_icon(sub.icon_key), title);
        // m_lazy holds only tabs still to be built and loses its entry on the first build, while
        // m_attribute_of keeps the index-to-name link for the tab's whole life.
        m_lazy[at] = LazyEntry{attribute, title, std::move(factory)};
        m_attribute_of[at] = attribute;
    }
    // Connected after the tabs are added, because adding the first one makes it current and emits
    // currentChanged.
    connect(m_tabs, &QTabWidget::currentChanged, this, &ServerTab::on_current_changed);

    // Every logger's lines reach the console through the queue (at most one drain every 100 ms).
    m_tap = qv::log::add_tap([queue = m_log_queue](std::chrono::system_clock::time_point time,
                                                   std::string_view name,
                                                   spdlog::level::level_enum level,
                                                   std::string_view message) {
        // Formatted before the lock is taken, which keeps the locked section short.
        QString line = QString::fromStdString(qv::log::format_tap_line(time, name, level, message));
        std::lock_guard lock(queue->mutex);
        queue->lines.push_back(std::move(line));
        if (queue->lines.size() > kQueuedLogLines)
            queue->lines.pop_front();
    });
    m_log_timer = new QTimer(this);
    m_log_timer->setInterval(kLogDrainEvery);
    connect(m_log_timer, &QTimer::timeout, this, &ServerTab::flush_log);
    m_log_timer->start();

    if (m_services.server) {
        // Catches a server that starts or stops without the buttons. The comparison ignores
        // signals for a state that start_server_now or stop_server has already recorded; on a stop
        // the stream cards are cleared, as no stream outlives the server.
        connect(m_services.server.get(), &ServerControl::running_changed, this, [this](bool running) {
            if (running == m_running)
                return;
            set_running_state(running);
            if (!running)
                m_board->clear_all();
        });
        connect(m_services.server.get(), &ServerControl::log_line, this, &ServerTab::append_log);
    }
    apply_modern_style();
    read_saved_settings();
    auto_start_server();
}

ServerTab::~ServerTab()
{
    // The tap goes first so that no further lines are queued for a console that is about to
    // disappear, then the worker is stopped while the members are still alive.
    qv::log::remove_tap(m_tap);
    m_worker->stop();
}

streaming::http::Config& ServerTab::config()
{
    return *m_config;
}

// Returns a page without a parent; the scroll area in the constructor takes ownership. Creation
// order matters in places, because later rows reuse widgets made by earlier ones.
QWidget* ServerTab::build_live_page()
{
    auto* page = new QWidget();
    page->setObjectName(QStringLiteral("serverLivePage"));
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(ui::px(12, 8), ui::px(10, 6), ui::px(12, 8), ui::px(10, 6));
    layout->setSpacing(ui::px(8, 6));

    // Header: title, subtitle, the status pill and the "Multi stream part" box.
    auto* header = new QFrame(page);
    header->setObjectName(QStringLiteral("serverHeader"));
    auto* header_layout = new QHBoxLayout(header);
    header_layout->setContentsMargins(ui::px(14, 10), ui::px(10, 6), ui::px(14, 10), ui::px(10, 6));
    auto* titles = new QVBoxLayout();
    auto* title = new QLabel(QStringLiteral("Server Stream"), header);
    title->setObjectName(QStringLiteral("serverTitle"));
    auto* subtitle = new QLabel(
        QStringLiteral("Controllo del server HTTP, degli stream attivi e della blacklist di accesso."),
        header);
    subtitle->setObjectName(QStringLiteral("serverSubtitle"));
    subtitle->setWordWrap(true);
    titles->addWidget(title);
    titles->addWidget(subtitle);
    header_layout->addLayout(titles, 1);
    m_pill = new QLabel(QStringLiteral("Server in attesa"), header);
    m_pill->setObjectName(QStringLiteral("serverStatusPill"));
    m_pill->setProperty("state", QStringLiteral("idle"));
    header_layout->addWidget(m_pill);
    auto* inline_box = new QFrame(header);
    inline_box->setObjectName(QStringLiteral("serverInlineBox"));
    auto* inline_layout = new QHBoxLayout(inline_box);
    inline_layout->setContentsMargins(ui::px(8, 6), ui::px(4, 3), ui::px(8, 6), ui::px(4, 3));
    inline_layout->addWidget(new QLabel(QStringLiteral("Multi stream part"), inline_box));
    m_threshold = new QSpinBox(inline_box);
    m_threshold->setObjectName(QStringLiteral("serverThresholdSpin"));
    m_threshold->setRange(0, 100);
    m_threshold->setValue(static_cast<int>(streaming::http::kDefaultPartThreshold));
    m_threshold->setToolTip(QStringLiteral(
        "Multipart fino a questo numero di parti usa un solo bot. I probe usano sempre un solo bot."));
    m_threshold->setEnabled(false); // until the saved value is read
    inline_layout->addWidget(m_threshold);
    header_layout->addWidget(inline_box);
    // Connected after the default value is set. Otherwise that assignment could count as a user
    // edit and be saved over the stored value. Later changes from code use a QSignalBlocker for
    // the same reason.
    connect(m_threshold,
            qOverload<int>(&QSpinBox::valueChanged),
            this,
            &ServerTab::save_multi_stream_part_threshold);
    layout->addWidget(header);

    // The board first: its counters sit in the metric row.
    auto streams = m_services.streams;
    // Missing callbacks are filled in with the tab's own. The log callback writes to m_console,
    // which is created further down, so it must not be called before this method has got that far.
    if (!streams.log)
        streams.log = [this](const QString& line) {
            append_log(line);
        };
    if (!streams.prompter)
        streams.prompter = &m_prompter;
    // The board takes the completed services by move; m_services keeps its own unmodified copy.
    m_board = new StreamBoard(std::move(streams), page);
    connect(m_board, &StreamBoard::summary_changed, this, &ServerTab::update_live_summary);

    auto* metrics = new QHBoxLayout();
    metrics->setSpacing(ui::px(10, 6));
    for (const auto& kind : stream_kinds())
        metrics->addWidget(m_board->metric_card(kind), 1);
    m_endpoint = new MetricCard(QStringLiteral("Endpoint"), QString(), page);
    m_endpoint->setObjectName(QStringLiteral("serverEndpointCard"));
    m_endpoint->setToolTip(
        QStringLiteral("Clicca per mostrare/nascondere visivamente l'endpoint nei video."));
    // A label with selectable text handles mouse presses itself. Without interaction the press
    // reaches the card, whose clicked signal switches the masking.
    m_endpoint->value_label->setTextInteractionFlags(Qt::NoTextInteraction);
    connect(m_endpoint, &MetricCard::clicked, this, &ServerTab::toggle_endpoint_hidden);
    metrics->addWidget(m_endpoint, 1);
    layout->addLayout(metrics);

    auto* stream_section = new QFrame(page);
    stream_section->setObjectName(QStringLiteral("serverStreamSection"));
    auto* section_layout = new QVBoxLayout(stream_section);
    section_layout->setContentsMargins(ui::px(10, 6), ui::px(8, 6), ui::px(10, 6), ui::px(8, 6));
    section_layout->addWidget(m_board);
    layout->addWidget(stream_section, 1);

    // Bottom: the console (three parts) and the controls (one part).
    auto* bottom = new QHBoxLayout();
    bottom->setSpacing(ui::px(10, 6));
    m_console_panel = new ui::ConsolePanel(QStringLiteral("Log operativo Server"), nullptr, page);
    m_console = qobject_cast<QPlainTextEdit*>(m_console_panel->console);
    m_console->setObjectName(QStringLiteral("serverConsole"));
    ui::apply_console_style(m_console, true, 3000);
    // Each log line stays on one row and long ones scroll sideways, which keeps the entries
    // aligned.
    m_console->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_console->setPlaceholderText(QStringLiteral("Eventi server, stream e blacklist."));
    m_console_panel->setMinimumHeight(150);
    bottom->addWidget(m_console_panel, 3);

    auto* controls = new QFrame(page);
    controls->setObjectName(QStringLiteral("serverControls"));
    auto* controls_layout = new QVBoxLayout(controls);
    controls_layout->setContentsMargins(ui::px(10, 6), ui::px(6, 4), ui::px(10, 6), ui::px(6, 4));
    controls_layout->setSpacing(ui::px(4, 3));
    auto* controls_title = new QLabel(QStringLiteral("Controlli"), controls);
    controls_title->setObjectName(QStringLiteral("serverSectionTitle"));
    controls_layout->addWidget(controls_title);
    m_start = control_button(QStringLiteral("Avvia Server"), "success", "start", controls);
    m_stop = control_button(QStringLiteral("Ferma Server"), "danger", "stop", controls);
    m_settings = control_button(QStringLiteral("Modifica Impostazioni Server"), "info", "settings", controls);
    m_blacklist = control_button(QStringLiteral("Gestore Blacklist"), "neutral", "blacklist", controls);
    m_start->setObjectName(QStringLiteral("serverStartButton"));
    m_stop->setObjectName(QStringLiteral("serverStopButton"));
    m_settings->setObjectName(QStringLiteral("serverSettingsButton"));
    m_blacklist->setObjectName(QStringLiteral("serverBlacklistButton"));
    // Matches the initial m_running of a tab that has not started anything. From here on
    // set_running_state keeps exactly one of the start and stop buttons enabled.
    m_stop->setEnabled(false);
    for (auto* button : {m_start, m_stop, m_settings, m_blacklist})
        controls_layout->addWidget(button);
    controls_layout->addStretch(1);
    connect(m_start, &QPushButton::clicked, this, &ServerTab::start_server_now);
    connect(m_stop, &QPushButton::clicked, this, &ServerTab::stop_server);
    connect(m_settings, &QPushButton::clicked, this, &ServerTab::modify_server_settings);
    connect(m_blacklist, &QPushButton::clicked, this, &ServerTab::open_blacklist_manager);
    bottom->addWidget(controls, 1);
    layout->addLayout(bottom);
    return page;
}

// Reads the saved threshold on the worker and shows it on the GUI thread. The settings access and
// the config are copied into the job so that it does not touch the tab's members from the other
// thread.
void ServerTab::read_saved_settings()
{
    auto io = m_services.settings;
    auto config = m_config;
    m_worker->run(
        [self = QPointer<ServerTab>(this), io, config]() -> std::function<void()> {
            const auto saved = streaming::http::saved_server_settings(io.read, config.get());
            return [self, saved] {
                if (!self)
                    return;
                // Without the blocker, showing the stored value would emit valueChanged and
                // save_multi_stream_part_threshold would write the same value straight back.
                const QSignalBlocker blocker(self->m_threshold);
                self->m_threshold->setValue(static_cast<int>(saved.threshold));
                self->m_threshold->setEnabled(true);
            };
        },
        [self = QPointer<ServerTab>(this)](const QString&) {
            // If the read fails the box keeps the default but becomes usable, so the user can
            // still set and save a value.
            if (self)
                self->m_threshold->setEnabled(true);
        });
}

// Adopts a server that is already up, which is possible because the control is shared with code
// outside the tab; otherwise it schedules a start after the configured delay.
void ServerTab::auto_start_server()
{
    if (m_running)
        return;
    if (m_services.server && m_services.server->running()) {
        append_log(QStringLiteral("Server già attivo sulla porta %1.").arg(config().get_bind_port()));
        set_running_state(true);
        return;
    }
    // The tab is the timer's context object, so a tab destroyed during the delay gets no call.
    QTimer::singleShot(m_services.auto_start_delay, this, &ServerTab::start_server_now);
    append_log(QStringLiteral("Avvio server programmato dopo startup idle."));
    update_live_summary();
}

// Asks the control to start and turns its answer into a log line and a button state. The state is
// taken from running() and not from the outcome, because a server reported as started may have
// ended already.
void ServerTab::start_server_now()
{
    if (!m_services.server) {
        append_log(QStringLiteral("Modulo server non disponibile."));
        return;
    }
    // Read before the start, so the "already running" message names the port configured at the
    // time of the request.
    const auto port = config().get_bind_port();
    const auto answer = m_services.server->start(this, [this](const QString& line) { append_log(line); });
    switch (answer.outcome) {
    // Leaves the buttons and the log as they are; any explanation comes through the line callback
    // passed to start.
    case ServerControl::Start::refused:
        return;
    case ServerControl::Start::already_running:
        append_log(QStringLiteral("Server già attivo sulla porta %1.").arg(port));
        set_running_state(m_services.server->running());
        return;
    case ServerControl::Start::started:
        append_log(QStringLiteral("Server avviato."));
        // A thread whose set-up failed at once has already said so: its end is the stopped state.
        set_running_state(m_services.server->running());
        return;
    case ServerControl::Start::unavailable:
        // The control's own reason is preferred; the general text appears only when it gave none.
        append_log(answer.message.isEmpty() ? QStringLiteral("Modulo server non disponibile.")
                                            : answer.message);
        set_running_state(m_services.server->running());
        return;
    }
}

// May be called when nothing is running: the server is then left alone, but the buttons, board and
// summary are still reset. If stop() emits running_changed first, the handler does the same work
// and repeating it here changes nothing.
void ServerTab::stop_server()
{
    if (m_services.server && m_services.server->running()) {
        m_services.server->stop();
        append_log(QStringLiteral("Server fermato."));
    }
    set_running_state(false);
    m_board->clear_all();
    update_live_summary();
}

// For callers that need a result instead of log lines. Success means the server is running after
// the attempt, so one that was already up counts as started.
qv::exports::OkMessage ServerTab::start_server()
{
    start_server_now();
    if (!server_thread())
        return qv::exports::OkMessage{false, "il server non è partito (i dettagli sono nel log)"};
    return qv::exports::OkMessage{true, {}};
}

bool ServerTab::server_thread() const
{
    return m_services.server && m_services.server->running();
}

// The one place that writes m_running, so the buttons and the pill cannot disagree with it.
void ServerTab::set_running_state(bool running)
{
    m_running = running;
    m_start->setEnabled(!running);
    m_stop->setEnabled(running);
    update_live_summary();
}

void ServerTab::update_live_summary()
{
    const QString endpoint = QString::fromStdString(config().stream_base_url());
    m_endpoint->set_value(m_endpoint_hidden ? mask_endpoint(endpoint) : endpoint);
    const QString pill = m_running ? QStringLiteral("Server attivo") : QStringLiteral("Server in attesa");
    // The board triggers this method on each summary change, so the pill is restyled only when its
    // text differs.
    if (m_pill->text() != pill) {
        m_pill->setText(pill);
        m_pill->setProperty("state", m_running ? QStringLiteral("ok") : QStringLiteral("idle"));
        // Qt does not re-evaluate property selectors such as [state="ok"] when a property changes;
        // unpolish and polish make it apply the matching rule.
        m_pill->style()->unpolish(m_pill);
        m_pill->style()->polish(m_pill);
    }
}

// Affects only what the card displays. The config keeps the real endpoint, so a second click
// brings it back.
void ServerTab::toggle_endpoint_hidden()
{
    m_endpoint_hidden = !m_endpoint_hidden;
    update_live_summary();
}

// Writes at once, without the queue, so it belongs on the GUI thread. Such a line can appear
// before tapped lines that were logged earlier but still wait for the next drain.
void ServerTab::append_log(const QString& message)
{
    m_console->appendPlainText(message);
    m_console_panel->scroll_to_bottom();
}

void ServerTab::flush_log()
{
    std::deque<QString> lines;
    {
        std::lock_guard lock(m_log_queue->mutex);
        // Swapping empties the queue in one short step; the slower text work happens after the
        // lock is released.
        lines.swap(m_log_queue->lines);
    }
    if (lines.empty())
        return;
    QStringList joined;
    for (auto& line : lines)
        joined.push_back(std::move(line));
    // A whole batch goes in as one append, so 500 waiting lines cost one console update and one
    // scroll.
    m_console->appendPlainText(joined.join(QLatin1Char('\n')));
    m_console_panel->scroll_to_bottom();
}

int ServerTab::current_subtab() const
{
    return m_tabs->currentIndex();
}

// Returns the page made by the factory, not the scroll area that may surround it. The result is
// null while the page is unbuilt and when its build failed.
QWidget* ServerTab::sub_page(const QString& attribute) const
{
    const auto it = m_built.find(attribute);
    return it == m_built.end() ? nullptr : it->data();
}

// Covers the first visit to a tab. Later visits find no entry in m_lazy and do nothing.
void ServerTab::on_current_changed(int index)
{
    if (m_lazy.contains(index))
        build_sub_page(index);
}

// Gives other code a sub-page without the user having to open it, and shows it only on request.
// Null means a bad index, the live page, which has no attribute, or a page that could not be
// built.
QWidget* ServerTab::ensure_sub_page(int index, bool make_current)
{
    if (index < 0 || index >= m_tabs->count())
        return nullptr;
    const QString attribute = m_attribute_of.contains(index) ? m_attribute_of[index] : QString();
    if (!m_lazy.contains(index)) {
        if (make_current)
            m_tabs->setCurrentIndex(index);
        return attribute.isEmpty() ? nullptr : sub_page(attribute);
    }
    // build_sub_page makes the new page current, so the earlier index is remembered and restored.
    // Signals are blocked for the way back because to the user the page has not changed.
    const int current = m_tabs->currentIndex();
    QWidget* built = build_sub_page(index);
    if (!make_current) {
        const QSignalBlocker blocker(m_tabs);
        m_tabs->setCurrentIndex(current);
    }
    return built;
}

QWidget* ServerTab::build_sub_page(int index)
{
    // The entry is taken out before the factory runs, so a nested call for the same tab returns
    // null instead of building twice. It also means one attempt per tab: after a failure the label
    // stays.
    auto node = m_lazy.extract(index);
    if (node.empty())
        return nullptr;
    LazyEntry entry = std::move(node.mapped());
    QWidget* page = nullptr;
    QWidget* shown = nullptr;
    try {
        // A missing factory and a null page are thrown into the same path as a factory's own
        // error, so all three end as a log entry and a label with the reason.
        if (!entry.factory)
            throw std::runtime_error("modulo non in questa build");
        page = entry.factory(this);
        if (page == nullptr)
            throw std::runtime_error("la pagina non e' stata creata");
        m_built[entry.attribute] = page;
        // Pages that scroll by themselves, or ask for no outer scrolling through the property, are
        // inserted directly; wrapping them would give two nested scroll bars. Others get a
        // resizable scroll area.
        if (qobject_cast<QScrollArea*>(page) != nullptr ||
            ui::property_is_true(page, ui::kNoOuterScrollProperty)) {
            shown = page;
        } else {
            auto* area = new QScrollArea();
            area->setFrameShape(QFrame::NoFrame);
            area->setWidgetResizable(true);
            area->setWidget(page);
            shown = area;
        }
        append_log(QStringLiteral("Scheda %1 caricata.").arg(entry.title));
    } catch (const std::exception& e) {
        logger()->error("Errore caricamento scheda {}: {}", entry.title.toStdString(), e.what());
        auto* label = centred_label(QStringLiteral("Scheda non disponibile: ") + QString::fromUtf8(e.what()));
        label->setObjectName(QStringLiteral("serverSubPageFailure"));
        shown = label;
        // Callers learn of the failure from the null result, while the tab shows the label.
        page = nullptr;
    }
    // The placeholder and icon are fetched before the tab is removed, since afterwards the index
    // refers to its neighbour.
    QWidget* placeholder = m_tabs->widget(index);
    const QIcon icon = m_tabs->tabIcon(index);
    {
        // Removing the current tab makes a neighbour current for a moment. With signals on,
        // on_current_changed would then build that neighbour too, though the user did not open it.
        const QSignalBlocker blocker(m_tabs);
        m_tabs->removeTab(index);
        m_tabs->insertTab(index, shown, icon, entry.title);
        m_tabs->setCurrentIndex(index);
    }
    // removeTab does not delete the page widget. The deletion is deferred because this can run
    // inside the tab widget's own currentChanged signal.
    if (placeholder != nullptr)
        placeholder->deleteLater();
    return page;
}

// Accepts a tool name, an integer index or an index as text: "3" opens the third sub-page. Tool
// names are checked first, and the three fixed names go to open_direct_tool even if no tool is
// registered for them. Anything else that is not a valid index is ignored.
void ServerTab::select_subtab(const QVariant& key)
{
    const QString text = key.toString();
    if (m_services.tools.contains(text) || text == QLatin1String("skip_intro") ||
        text == QLatin1String("tmdb_duplicates") || text == QLatin1String("missing_episodes")) {
        open_direct_tool(text);
        return;
    }
    bool ok = false;
    const int index = key.userType() == QMetaType::Int ? key.toInt(&ok) : text.toInt(&ok);
    if (!ok || index < 0 || index >= m_tabs->count())
        return;
    m_tabs->setCurrentIndex(index);
    // Usually the line above has already built the page through currentChanged. That signal is not
    // sent when the tab was current before, and then the page is built here.
    if (m_lazy.contains(index))
        build_sub_page(index);
    const QString attribute = m_attribute_of.contains(index) ? m_attribute_of[index] : QString();
    if (QWidget* page = sub_page(attribute); page != nullptr) {
        // A tool registered as "show:" plus the attribute, such as "show:webdav_tab", is run on
        // each selection made through this method, including when the tab was already open.
        if (const auto hook = m_services.tools.find(QStringLiteral("show:") + attribute);
            hook != m_services.tools.end() && hook->second.open)
            hook->second.open(page);
    }
}

// Opens a tool that works on the inspector page: finds that tab, makes sure it is built, then
// passes the page to the tool. For a name that is not registered, the name itself serves as the
// title of the messages.
void ServerTab::open_direct_tool(const QString& name)
{
    const auto tool = m_services.tools.find(name);
    const QString title = tool != m_services.tools.end() ? tool->second.title : name;
    int inspector = -1;
    for (int i = 0; i < m_tabs->count(); ++i)
        if (m_tabs->tabText(i) == QLatin1String("Ispeziona Libreria"))
            inspector = i;
    if (inspector < 0) {
        m_prompter.show_box(ui::BoxKind::information,
                            this,
                            title,
                            QStringLiteral("Scheda Ispeziona Libreria non disponibile."));
        return;
    }
    m_tabs->setCurrentIndex(inspector);
    if (m_lazy.contains(inspector))
        build_sub_page(inspector);
    QWidget* page = sub_page(QStringLiteral("media_inspector_tab"));
    // Reached when the inspector's factory is missing or failed; the tab then shows the failure
    // label behind this message.
    if (page == nullptr) {
        m_prompter.show_box(ui::BoxKind::information,
                            this,
                            title,
                            QStringLiteral("Inspector libreria non ancora disponibile."));
        return;
    }
    // With no action registered, the user simply ends up on the inspector page.
    if (tool == m_services.tools.end() || !tool->second.open)
        return;
    try {
        // Exceptions stop here, because this call comes from the event loop and Qt does not
        // support letting them pass through it.
        tool->second.open(page);
    } catch (const std::exception& e) {
        logger()->error("Apertura diretta {} fallita: {}", title.toStdString(), e.what());
        m_prompter.show_box(
            ui::BoxKind::warning,
            this,
            title,
            QStringLiteral("Impossibile aprire %1:\n%2").arg(title, QString::fromUtf8(e.what())));
    }
}

// Works in four steps that alternate between threads: the worker reads the saved settings, the GUI
// thread shows the dialog, the worker saves the result, and the GUI thread applies it. Each step
// starts the next, and leaving early at any of them keeps the running configuration as it was.
void ServerTab::modify_server_settings()
{
    auto io = m_services.settings;
    auto config = m_config;
    m_worker->run(
        [self = QPointer<ServerTab>(this), io, config]() -> std::function<void()> {
            const auto saved = streaming::http::saved_server_settings(io.read, config.get());
            return [self, saved, io] {
                if (!self)
                    return;
                std::optional<streaming::http::ServerSettings> edited;
                // A supplied editor replaces the built-in dialog. In both cases an empty optional
                // means the user cancelled.
                if (self->m_services.edit_settings) {
                    edited = self->m_services.edit_settings(self, saved);
                } else {
                    ServerSettingsDialog dialog(saved, self->m_services.index_path, &self->m_prompter, self);
                    if (dialog.exec() == QDialog::Accepted)
                        edited = dialog.settings();
                }
                // The tab is checked again because exec() runs its own event loop, in which the
                // tab may have been destroyed.
                if (!self || !edited)
                    return;
                // Taken after the dialog closes, so a start or stop that happened while it was
                // open is taken into account.
                const bool was_running = self->m_running;
                const auto record = *edited;
                self->m_worker->run(
                    [self, record, io, was_running]() -> std::function<void()> {
                        const bool saved_ok = streaming::http::save_server_settings(record, io).ok();
                        return [self, record, saved_ok, was_running] {
                            if (!self)
                                return;
                            if (!saved_ok) {
                                self->m_prompter.show_box(
                                    ui::BoxKind::warning,
                                    self,
                                    QStringLiteral("Errore aggiornamento"),
                                    QStringLiteral(
                                        "Errore durante il salvataggio delle impostazioni server."));
                                return;
                            }
                            // Applied only after a successful save, so the runtime does not drift
                            // from the stored record, and before the restart, which has to see the
                            // new port and bind address.
                            streaming::http::apply_server_settings_to_runtime(record, self->config());
                            self->append_log(
                                QStringLiteral(
                                    "Impostazioni server salvate: STRM=%1 bind=%2:%3 multi_stream_part=%4")
                                    .arg(QString::fromStdString(record.public_base_url),
                                         QString::fromStdString(record.bind_address))
                                    .arg(record.bind_port)
                                    .arg(record.threshold));
                            {
                                // The new threshold is already saved; without the blocker the box
                                // would trigger a second save.
                                const QSignalBlocker blocker(self->m_threshold);
                                self->m_threshold->setValue(static_cast<int>(record.threshold));
                            }
                            // A running server is stopped before it is started again, since a
                            // start request on a live one can be answered with already_running and
                            // leave the old port in use. Stopping also clears the stream cards.
                            if (was_running) {
                                self->stop_server();
                                self->append_log(
                                    QStringLiteral("Server fermato per applicare le nuove impostazioni."));
                                self->start_server_now();
                            } else {
                                self->update_live_summary();
                            }
                            self->m_prompter.show_box(
                                ui::BoxKind::information,
                                self,
                                QStringLiteral("Impostazioni aggiornate"),
                                QStringLiteral(
                                    "Le impostazioni server sono state salvate per questo dispositivo."));
                        };
                    },
                    {});
            };
        },
        {});
}

// Loads the whole record, changes the threshold and writes everything back, so the address and
// ports are preserved. It runs for each valueChanged: stepping from 2 to 5 with the arrows
// requests three saves, for 3, 4 and 5. The server is not restarted.
void ServerTab::save_multi_stream_part_threshold(int value)
{
    auto io = m_services.settings;
    auto config = m_config;
    m_worker->run(
        [self = QPointer<ServerTab>(this), io, config, value]() -> std::function<void()> {
            auto record = streaming::http::saved_server_settings(io.read, config.get());
            record.threshold = streaming::http::normalize_single_bot_part_threshold(value);
            const bool saved_ok = streaming::http::save_server_settings(record, io).ok();
            return [self, record, saved_ok] {
                if (!self)
                    return;
                if (!saved_ok) {
                    self->append_log(QStringLiteral("Errore nel salvataggio di Multi stream part."));
                    return;
                }
                streaming::http::apply_server_settings_to_runtime(record, self->config());
                self->append_log(QStringLiteral("Multi stream part salvato: %1 (probe sempre a 1 bot).")
                                     .arg(record.threshold));
                self->update_live_summary();
            };
        },
        {});
}

void ServerTab::open_blacklist_manager()
{
    // A supplied callback takes the place of the built-in dialog, which otherwise blocks here
    // until it is closed.
    if (m_services.open_blacklist) {
        m_services.open_blacklist(this);
        return;
    }
    BlacklistManagerDialog dialog(m_services.index_path, &m_prompter, this);
    dialog.exec();
}

// This and the other stream events go straight to the board, which manages the cards; the tab
// keeps no stream data of its own.
void ServerTab::on_stream_started(const QString& file_name,
                                  const QString& client_ip,
                                  const QString& user_agent,
                                  const QVariant& thumbnail,
                                  double stream_id)
{
    m_board->on_stream_started(file_name, client_ip, user_agent, thumbnail, stream_id);
}

void ServerTab::on_stream_progress(const QString& file_name,
                                   const QString& client_ip,
                                   const QVariant& progress,
                                   double stream_id)
{
    m_board->on_stream_progress(file_name, client_ip, progress, stream_id);
}

void ServerTab::on_stream_metadata(double stream_id, const QVariant& metadata)
{
    m_board->on_stream_metadata(stream_id, metadata);
}

void ServerTab::on_stream_stopped(const QString& file_name, const QString& client_ip, double stream_id)
{
    m_board->on_stream_stopped(file_name, client_ip, stream_id, false);
}

// Builds one style sheet from the theme colours and sets it on the tab. Qt passes it down to child
// widgets, so the button variants work in sub-pages as well. The rules select by object name and
// property, so renaming a widget also means changing its rule.
void ServerTab::apply_modern_style()
{
    const auto t = ui::theme_tokens();
    const auto c = [&t](const char* token) {
        return QString::fromUtf8(t.color(token).data(), static_cast<int>(t.color(token).size()));
    };
    const int text = ui::px(13, 12), small = ui::px(12, 11), big = ui::px(18, 16), radius = ui::px(8, 6);
    // arg() fills the lowest-numbered markers still left, so the calls must follow the numbering:
    // %1 to %3 are colours, %4 the radius, %5 to %8 colours, %9 the title size, %10 the muted
    // colour, %11 and %12 the smaller sizes.
    QString sheet =
        QStringLiteral(
            "#serverRoot, #serverLivePage { background: %1; }"
            "#serverHeader, #serverControls, #serverStreamSection, #serverMetricCard, #serverEndpointCard, "
            "QFrame[objectName^=\"serverMetricCard_\"] {"
            " background: %2; border: 1px solid %3; border-radius: %4px; }"
            "#serverInlineBox, #serverStreamArea, #serverStreamScroll { background: %5; border-radius: %4px; "
            "}"
            "QFrame[selected=\"true\"] { background: %6; border: 1px solid %7; }"
            "#serverTitle { color: %8; font-size: %9px; font-weight: bold; }"
            "#serverSubtitle, #serverMetricTitle, #serverStreamEmpty { color: %10; font-size: %11px; }"
            "#serverSectionTitle { color: %8; font-size: %12px; font-weight: bold; }"
            "#serverMetricValue { color: %8; font-size: %12px; font-weight: bold; }")
            .arg(c("app_bg"), c("surface"), c("border_soft"))
            .arg(radius)
            .arg(c("surface_alt"), c("primary_soft"), c("info_border"), c("title"))
            .arg(big)
            .arg(c("muted"))
            .arg(small)
            .arg(text);
    // The first rule is the idle look. The second is more specific and wins once
    // update_live_summary sets the state property to "ok".
    sheet +=
        QStringLiteral(
            "#serverStatusPill { border-radius: %1px; padding: 4px 12px; font-weight: bold; font-size: %2px;"
            " background: %3; color: %4; border: 1px solid %5; }"
            "#serverStatusPill[state=\"ok\"] { background: %6; color: %7; border: 1px solid %8; }")
            .arg(radius)
            .arg(small)
            .arg(c("surface_alt"),
                 c("muted"),
                 c("border_soft"),
                 c("success_bg"),
                 c("success_text"),
                 c("success_border"));
    // Token names are made from the prefix: "danger" gives danger_bg, danger_text and
    // danger_border, so a variant added here needs all three in the theme.
    for (const auto& [variant, prefix] : std::vector<std::pair<QString, QString>>{
             {"success", "success"}, {"danger", "danger"}, {"info", "info"}, {"warning", "warning"}})
        sheet += QStringLiteral(
                     "QPushButton[variant=\"%1\"] { background: %2; color: %3; border: 1px solid %4; "
                     "border-radius: %5px; font-size: %6px; padding: 4px 10px; }"
                     "QPushButton[variant=\"%1\"]:disabled { background: %7; color: %8; border-color: %7; }")
                     .arg(variant,
                          c((prefix + "_bg").toUtf8().constData()),
                          c((prefix + "_text").toUtf8().constData()),
                          c((prefix + "_border").toUtf8().constData()))
                     .arg(radius)
                     .arg(text)
                     .arg(c("disabled_bg"), c("disabled_text"));
    // Kept apart from the loop because it uses the general surface, text and border tokens and has
    // a hover colour in place of a disabled one.
    sheet += QStringLiteral("QPushButton[variant=\"neutral\"] { background: %1; color: %2; border: 1px solid "
                            "%3; border-radius: %4px; font-size: %5px; padding: 4px 10px; }"
                            "QPushButton[variant=\"neutral\"]:hover { background: %6; }")
                 .arg(c("surface"), c("text"), c("border"))
                 .arg(radius)
                 .arg(text)
                 .arg(c("hover"));
    setStyleSheet(sheet);
}

} // namespace qv::pages::server
