/*
 * Shows the bot page as a row of tabs whose contents are made on demand and filled by background
 * reads. The constructor lays down empty holders and builds the first section; later tab changes
 * go through ensure_built, which fills each holder at most once. Reads and bot actions go to
 * settings::run_save_thread with two functions, one that does the blocking work on copied inputs
 * and one that puts the result into the widgets. Status, start and stop share m_busy and one
 * worker, so one of them runs at a time. Each log has its own view record and worker, and the
 * ticket and language sections are read once, when built.
 */
#include "pages/bot_users/bot_tab.h"

#include <utility>

#include <nlohmann/json.hpp>

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "base/atomic_file.h"
#include "pages/bot_users/bot_tree_editor.h"
#include "pages/bot_users/bot_ui_helpers.h"
#include "pages/settings/save_thread.h"
#include "storage/bot/action_logs.h"
#include "storage/settings/bot_plugin_config.h"
#include "ui/module_unavailable.h"

namespace qv::pages::bot_users {

namespace {

// Rows in one log page, and also the upper limit of the ticket list, which has no paging.
constexpr int kLogPageSize = 100;

struct SectionEntry
{
    const char* title;
    const char* icon; // resource path, as the window's hover menu shows it
};

// The position here is the tab index, and the same number is used by the switch in ensure_built,
// by select_subtab's key and by the log code (4 and 5). Moving an entry means changing all of them
// together.
constexpr SectionEntry kSectionEntries[BotTab::kSections] = {
    {"Admin", "img/icons/actions/32/telegram.png"},
    {"Utenti", "img/icons/apps/32/system-users.svg"},
    {"Comandi", "img/icons/actions/32/preferences-system-linux.svg"},
    {"Config", "img/icons/mimes/32/application-json.svg"},
    {"Log Admin", "img/icons/status/32/dialog-information.svg"},
    {"Log Users", "img/icons/apps/32/system-file-manager.svg"},
    {"Ticket", "img/icons/actions/32/help-about.svg"},
    {"Lingue", "img/icons/wiki.png"},
};

// Decodes the text as UTF-8, so the strings from services and storage must be in that encoding.
QString qt(const std::string& text)
{
    return QString::fromStdString(text);
}

// Placeholder for a section whose factory is empty. It is created without a parent; the holder's
// layout adopts it in ensure_built.
QLabel* unavailable(const char* module)
{
    auto* label = new QLabel(qt(ui::module_unavailable(module)));
    label->setObjectName(QStringLiteral("botSectionUnavailable"));
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

// `configured` matters only when the bot is not running. A running, ready bot with username "demo"
// gives "Bot attivo (@demo)"; the same bot not yet ready gives "Bot in avvio (@demo)".
QString state_line(const BotRuntimeState& state)
{
    if (state.running) {
        QString line = state.ready ? QStringLiteral("Bot attivo") : QStringLiteral("Bot in avvio");
        if (!state.username.empty())
            line += QStringLiteral(" (@") + qt(state.username) + QLatin1Char(')');
        return line;
    }
    if (!state.configured)
        return QStringLiteral("Bot fermo: configurazione incompleta (token, API ID e API Hash in Config).");
    return QStringLiteral("Bot fermo");
}

// The table starts with no rows and no parent: the caller's layout takes ownership, and the number
// of headers fixes the number of columns.
QTableWidget* read_only_table(const QStringList& headers)
{
    auto* table = new QTableWidget(0, headers.size());
    table->setHorizontalHeaderLabels(headers);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->verticalHeader()->setVisible(false);
    table->horizontalHeader()->setStretchLastSection(true);
    return table;
}

} // namespace

BotTab::BotTab(BotTabServices services, QWidget* parent)
    : QWidget(parent)
    , m_services(std::move(services))
{
    // The config section takes its own prompter from its services, so the page's one is filled in
    // here, before ensure_built(3) can hand those services to ConfigWidget.
    if (!m_services.config.prompter)
        m_services.config.prompter = m_services.prompter;
    setObjectName(QStringLiteral("botTab"));
    setProperty(ui::kNoOuterScrollProperty, true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_tabs = new QTabWidget;
    apply_bot_tabs_style(m_tabs);
    // Every tab gets an empty holder with a layout at once, so all indices exist from the start
    // and ensure_built only has to add the content to the right holder.
    for (const auto& section : kSectionEntries) {
        auto* holder = new QWidget;
        auto* inner = new QVBoxLayout(holder);
        inner->setContentsMargins(0, 0, 0, 0);
        m_tabs->addTab(holder, ui::resource_icon(section.icon), QString::fromUtf8(section.title));
    }
    layout->addWidget(m_tabs);
    // Connected after the tabs are added: the first addTab already made tab 0 current and emitted
    // its signal, so no later signal announces that tab and it has to be built by hand on the next
    // line.
    connect(m_tabs, &QTabWidget::currentChanged, this, [this](int index) { ensure_built(index); });
    ensure_built(0);
}

BotTab::~BotTab() = default;

// The key may be anything QVariant can turn into an int, so both 3 and "3" select Config, while a
// key that does not convert, -1 or 8 leaves the page as it is.
void BotTab::select_subtab(const QVariant& key)
{
    bool ok = false;
    const int index = key.toInt(&ok);
    if (!ok || index < 0 || index >= kSections)
        return;
    m_tabs->setCurrentIndex(index);
    // setCurrentIndex emits nothing when the tab is already current, so the section is requested
    // directly too. When the signal did fire, this second call finds the section built and
    // returns.
    ensure_built(index);
}

// Covers the five workers of the page and the config widget's own work. A config section that has
// not been opened has no widget yet and counts as idle.
bool BotTab::has_running_work() const
{
    if (m_busy || m_runtime.running() || m_tickets_reader.running() || m_languages_reader.running())
        return true;
    for (const auto& log : m_logs)
        if (log.worker.running())
            return true;
    return m_config && !m_config->idle();
}

// The page keeps no outer scroll, so on a short window a section scrolls instead of squeezing its fields
// and lists below their own height and laying them over each other.
static QWidget* scrolled(QWidget* section, const QString& name)
{
    auto* scroll = new QScrollArea;
    scroll->setObjectName(name);
    // Lets the section grow to fill the viewport; it scrolls only once the viewport is smaller
    // than the section's minimum height.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll area takes ownership of the section, so callers keep and place only the returned
    // widget.
    scroll->setWidget(section);
    return scroll;
}

// A filled slot in m_built marks the section as done, which makes repeated calls harmless and
// keeps each background read of a section from being started again by switching tabs.
void BotTab::ensure_built(int index)
{
    if (index < 0 || index >= kSections || m_built[static_cast<std::size_t>(index)])
        return;
    QWidget* content = nullptr;
    switch (index) {
    case 0:
        content = build_admin();
        break;
    case 1:
        // The factory gets this page as parent only for the moment: scrolled() moves the section
        // into its scroll area, which then goes into the tab's holder.
        content = m_services.users_section
                      ? scrolled(m_services.users_section(this), QStringLiteral("botUsersScroll"))
                      : unavailable("bot_users");
        break;
    case 2:
        content = m_services.commands_section
                      ? scrolled(m_services.commands_section(this), QStringLiteral("botCommandsScroll"))
                      : unavailable("bot_commands");
        break;
    case 3:
        // m_config keeps the typed pointer beside the generic one in m_built, because
        // has_running_work has to ask the widget whether it is idle.
        content = m_config = new ConfigWidget(m_services.config);
        break;
    case 4:
    case 5:
        content = build_log(index);
        break;
    case 6:
        content = build_tickets();
        break;
    // After the range check above, only index 7 gets here.
    default:
        content = build_languages();
        break;
    }
    // For a section wrapped by scrolled() this stores the scroll area, so section(index) returns
    // that and not the inner widget.
    m_built[static_cast<std::size_t>(index)] = content;
    m_tabs->widget(index)->layout()->addWidget(content);
}

QWidget* BotTab::build_admin()
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("botAdminSection"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(px(10));
    column->addWidget(
        bot_header(QStringLiteral("Bot Admin"),
                   QStringLiteral("Stato del bot, avvio e arresto, cartelle mostrate agli utenti.")));
    auto* state = panel(QStringLiteral("Stato"));
    m_status = new QLabel(QStringLiteral("Lettura dello stato…"));
    m_status->setObjectName(QStringLiteral("botRuntimeStatus"));
    m_status->setWordWrap(true);
    auto* buttons = new QHBoxLayout;
    m_start = icon_button(QStringLiteral("Avvia bot"), "start", "success");
    m_stop = icon_button(QStringLiteral("Ferma bot"), "stop", "danger");
    auto* refresh = icon_button(QStringLiteral("Aggiorna"), "refresh");
    connect(m_start, &QPushButton::clicked, this, &BotTab::start_bot);
    connect(m_stop, &QPushButton::clicked, this, &BotTab::stop_bot);
    connect(refresh, &QPushButton::clicked, this, &BotTab::refresh_status);
    buttons->addWidget(m_start);
    buttons->addWidget(m_stop);
    buttons->addWidget(refresh);
    buttons->addStretch(1);
    state->layout()->addWidget(m_status);
    // The cast is unchecked: it relies on panel() giving its widget a QVBoxLayout, since QLayout
    // itself has no addLayout.
    static_cast<QVBoxLayout*>(state->layout())->addLayout(buttons);
    column->addWidget(state);
    auto* folders = panel(QStringLiteral("Cartelle del bot"));
    // The prompter is dereferenced here, and this section is built by the constructor, so a null
    // prompter breaks the page as soon as it is created.
    auto* editor = new BotTreeEditor(*m_services.prompter, {}, folders);
    editor->setObjectName(QStringLiteral("botTreeEditor"));
    folders->layout()->addWidget(editor);
    column->addWidget(folders, 1);
    // Has to come after the label and both buttons exist, because it disables the buttons and may
    // write the label before returning.
    refresh_status();
    return scrolled(page, QStringLiteral("botAdminScroll"));
}

// Only Start and Stop are greyed out. The refresh button stays clickable, but refresh_status
// returns at once while m_busy is set.
void BotTab::set_busy(bool busy)
{
    m_busy = busy;
    if (m_start)
        m_start->setEnabled(!busy);
    if (m_stop)
        m_stop->setEnabled(!busy);
}

// Common end of a status read and of a successful start or stop. A failed read also emits
// status_shown, so listeners are told about errors as well as states.
void BotTab::show_state(const Result<BotRuntimeState>& state)
{
    if (!m_status)
        return;
    if (!state.ok())
        m_status->setText(QStringLiteral("Stato del bot non disponibile: ") + qt(state.error().message));
    else
        m_status->setText(state_line(state.value()));
    Q_EMIT status_shown();
}

void BotTab::refresh_status()
{
    if (m_busy)
        return;
    // Without a status service the answer is known at once, so it is shown directly, with no
    // worker and without setting m_busy.
    if (!m_services.status) {
        show_state(Error(ErrorCode::unsupported, ui::module_unavailable("bot")));
        return;
    }
    set_busy(true);
    // The work function holds its own copy of the status callable and does not touch the page,
    // since it runs off the GUI thread; the second function updates widgets.
    settings::run_save_thread(
        m_runtime,
        this,
        QStringLiteral("botRuntimeStatus"),
        [status = m_services.status] { return status(); },
        [this](Result<BotRuntimeState> state) {
            // Cleared before show_state emits status_shown, so a slot on that signal can already
            // start another action.
            set_busy(false);
            show_state(state);
        });
}

// Does nothing, and emits nothing, while another action is in progress or when no start service
// was given.
void BotTab::start_bot()
{
    if (m_busy || !m_services.start_bot)
        return;
    set_busy(true);
    m_status->setText(QStringLiteral("Avvio del bot…"));
    // Start and the status read that follows form one job, so the state shown is the one after the
    // attempt and no other action can slip in between them.
    settings::run_save_thread(
        m_runtime,
        this,
        QStringLiteral("botRuntimeStart"),
        [start = m_services.start_bot, status = m_services.status] {
            auto started = start();
            return std::make_pair(std::move(started),
                                  status ? status() : Result<BotRuntimeState>(BotRuntimeState{}));
        },
        [this](std::pair<Result<std::string>, Result<BotRuntimeState>> outcome) {
            set_busy(false);
            // The status read with a failed start is dropped: the reason for the failure is shown
            // in its place, and status_shown still fires so a listener is not left waiting.
            if (!outcome.first.ok()) {
                m_status->setText(QStringLiteral("Avvio non riuscito: ") + qt(outcome.first.error().message));
                Q_EMIT status_shown();
                return;
            }
            show_state(outcome.second);
        });
}

// Follows the same path as start_bot: refuse while busy, stop and re-read the status in one job,
// then show the new state or the error.
void BotTab::stop_bot()
{
    if (m_busy || !m_services.stop_bot)
        return;
    set_busy(true);
    m_status->setText(QStringLiteral("Arresto del bot…"));
    settings::run_save_thread(
        m_runtime,
        this,
        QStringLiteral("botRuntimeStop"),
        [stop = m_services.stop_bot, status = m_services.status] {
            auto stopped = stop();
            return std::make_pair(std::move(stopped),
                                  status ? status() : Result<BotRuntimeState>(BotRuntimeState{}));
        },
        [this](std::pair<Result<bool>, Result<BotRuntimeState>> outcome) {
            set_busy(false);
            if (!outcome.first.ok()) {
                m_status->setText(QStringLiteral("Arresto non riuscito: ") +
                                  qt(outcome.first.error().message));
                Q_EMIT status_shown();
                return;
            }
            show_state(outcome.second);
        });
}

QString BotTab::status_text() const
{
    return m_status ? m_status->text() : QString();
}

// Builds either log from the same code. `section` must be 4 or 5, which gives m_logs index 0 or 1;
// the widgets are stored there so load_log can reach them later.
QWidget* BotTab::build_log(int section)
{
    auto& view = m_logs[static_cast<std::size_t>(section - 4)];
    const bool admin = section == 4;
    auto* page = new QWidget;
    page->setObjectName(admin ? QStringLiteral("botLogAdmin") : QStringLiteral("botLogUsers"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(px(8));
    column->addWidget(
        admin ? bot_header(QStringLiteral("Log Admin"),
                           QStringLiteral("Le azioni degli amministratori sugli utenti del bot."),
                           "info")
              : bot_header(
                    QStringLiteral("Log Users"), QStringLiteral("Le azioni degli utenti del bot."), "users"));
    auto* bar = new QHBoxLayout;
    view.search = new QLineEdit;
    view.search->setObjectName(QStringLiteral("botLogSearch"));
    view.search->setPlaceholderText(QStringLiteral("Cerca per nome, ID o azione"));
    view.search->setClearButtonEnabled(true);
    auto* find = icon_button(QStringLiteral("Cerca"), "search", "info");
    view.previous = icon_button(QStringLiteral("Precedenti"), "", "neutral");
    view.next = icon_button(QStringLiteral("Successivi"), "next", "neutral");
    view.page_label = new QLabel;
    bar->addWidget(view.search, 1);
    bar->addWidget(find);
    bar->addWidget(view.previous);
    bar->addWidget(view.page_label);
    bar->addWidget(view.next);
    column->addLayout(bar);
    view.table = read_only_table(admin ? QStringList{QStringLiteral("Data"),
                                                     QStringLiteral("Admin"),
                                                     QStringLiteral("Utente"),
                                                     QStringLiteral("Azione")}
                                       : QStringList{QStringLiteral("Data"),
                                                     QStringLiteral("Utente"),
                                                     QStringLiteral("Oggetto"),
                                                     QStringLiteral("Azione")});
    view.table->setObjectName(QStringLiteral("botLogTable"));
    column->addWidget(view.table, 1);
    // A search, by button or Enter, goes back to page 0, since the page being viewed may not exist
    // among the new matches.
    connect(find, &QPushButton::clicked, this, [this, section] { load_log(section, 0); });
    connect(view.search, &QLineEdit::returnPressed, this, [this, section] { load_log(section, 0); });
    // The page number is looked up at the time of the click, not captured, so the button moves
    // relative to the last page loaded.
    connect(view.previous, &QPushButton::clicked, this, [this, section] {
        load_log(section, m_logs[static_cast<std::size_t>(section - 4)].page - 1);
    });
    connect(view.next, &QPushButton::clicked, this, [this, section] {
        load_log(section, m_logs[static_cast<std::size_t>(section - 4)].page + 1);
    });
    // Comes last because load_log reads the search field and returns without loading if the table
    // is not set yet.
    load_log(section, 0);
    return page;
}

// Requests for a page are answered later through log_shown. Sections other than 4 and 5, a log not
// built yet, or a log with a read in progress are ignored without a signal.
void BotTab::load_log(int section, int page)
{
    if (section != 4 && section != 5)
        return;
    auto& view = m_logs[static_cast<std::size_t>(section - 4)];
    if (!view.table || view.loading)
        return;
    // The function is public, so a page below zero is raised to 0 and the row offset cannot become
    // negative.
    page = std::max(0, page);
    // Set per log, so one log can load while the other does; it also keeps a second read off a
    // worker that is still in use.
    view.loading = true;
    const auto which = section == 4 ? storage::bot::ActionLog::admin : storage::bot::ActionLog::users;
    // The search text is copied here on the GUI thread, so the worker does not touch the line
    // edit. Page 2 reads from row 200 and asks for 101 rows.
    settings::run_save_thread(
        view.worker,
        this,
        QStringLiteral("botLogRead"),
        [which, search = view.search->text().toStdString(), page] {
            // One row more than a page tells whether a next page exists.
            return storage::bot::read_action_log(which, search, page * kLogPageSize, kLogPageSize + 1);
        },
        [this, section, page](Result<std::vector<storage::bot::ActionLogRow>> rows) {
            auto& log = m_logs[static_cast<std::size_t>(section - 4)];
            // Reset before the result is examined, so the log accepts new requests after a failed
            // read too.
            log.loading = false;
            log.page = page;
            // Old rows go before the error check, so a failed read does not leave the previous
            // page's rows beside the error text.
            log.table->setRowCount(0);
            if (!rows.ok()) {
                log.page_label->setText(QStringLiteral("Errore lettura log: ") + qt(rows.error().message));
                // The failed page is already stored as the current one, so after a failure on page
                // 3 Previous asks for page 2. Next is off because it is unknown whether more rows
                // exist.
                log.previous->setEnabled(page > 0);
                log.next->setEnabled(false);
                Q_EMIT log_shown(section);
                return;
            }
            const auto& list = rows.value();
            // The extra row is not displayed: with 101 rows read, 100 are shown and Next is
            // enabled; with exactly 100, all are shown and Next is disabled.
            const int shown = std::min<int>(static_cast<int>(list.size()), kLogPageSize);
            log.table->setRowCount(shown);
            for (int r = 0; r < shown; ++r) {
                const auto& row = list[static_cast<std::size_t>(r)];
                const QString cells[4] = {qt(row.timestamp), qt(row.actor), qt(row.object), qt(row.action)};
                for (int c = 0; c < 4; ++c)
                    log.table->setItem(r, c, new QTableWidgetItem(cells[c]));
            }
            // Pages count from 0 in the code and from 1 on screen.
            log.page_label->setText(QStringLiteral("Pagina %1").arg(page + 1));
            log.previous->setEnabled(page > 0);
            log.next->setEnabled(static_cast<int>(list.size()) > kLogPageSize);
            Q_EMIT log_shown(section);
        });
}

// Reads the first 100 tickets once, while the section is built; the list is not read again
// afterwards.
QWidget* BotTab::build_tickets()
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("botTickets"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(8, 8, 8, 8);
    column->addWidget(bot_header(QStringLiteral("Ticket"),
                                 QStringLiteral("Le richieste di supporto degli utenti, in sola lettura."),
                                 "info"));
    auto* table = read_only_table({QStringLiteral("Aperto il"),
                                   QStringLiteral("Utente"),
                                   QStringLiteral("Stato"),
                                   QStringLiteral("Testo")});
    table->setObjectName(QStringLiteral("botTicketTable"));
    auto* note = new QLabel;
    column->addWidget(table, 1);
    column->addWidget(note);
    // The result function captures the two widgets as raw pointers, so it relies on them still
    // being alive when it runs.
    settings::run_save_thread(
        m_tickets_reader,
        this,
        QStringLiteral("botTicketsRead"),
        [] { return storage::bot::read_action_log(storage::bot::ActionLog::tickets, {}, 0, kLogPageSize); },
        [table, note](Result<std::vector<storage::bot::ActionLogRow>> rows) {
            if (!rows.ok()) {
                note->setText(QStringLiteral("Errore lettura ticket: ") + qt(rows.error().message));
                return;
            }
            // Rows must exist before setItem is called, because the table does not keep an item
            // placed outside its row count.
            table->setRowCount(static_cast<int>(rows.value().size()));
            int r = 0;
            for (const auto& row : rows.value()) {
                const QString cells[4] = {qt(row.timestamp), qt(row.actor), qt(row.object), qt(row.action)};
                for (int c = 0; c < 4; ++c)
                    table->setItem(r, c, new QTableWidgetItem(cells[c]));
                ++r;
            }
            note->setText(rows.value().empty() ? QStringLiteral("Nessun ticket.") : QString());
        });
    return page;
}

QWidget* BotTab::build_languages()
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("botLanguages"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(8, 8, 8, 8);
    column->addWidget(bot_header(QStringLiteral("Lingue"),
                                 QStringLiteral("I testi del bot (languages.json), in sola lettura."),
                                 "file"));
    auto* tree = new QTreeWidget;
    tree->setObjectName(QStringLiteral("botLanguageTree"));
    tree->setHeaderLabels({QStringLiteral("Chiave"), QStringLiteral("Testo")});
    tree->setColumnCount(2);
    auto* note = new QLabel;
    column->addWidget(tree, 1);
    column->addWidget(note);
    // Resolved once and copied into both functions below, so the file read and the path shown
    // under the tree are the same.
    const auto path = m_services.languages_path.empty()
                          ? storage::settings::bot_plugin_resource_dir() / "languages.json"
                          : m_services.languages_path;
    settings::run_save_thread(
        m_languages_reader,
        this,
        QStringLiteral("botLanguagesRead"),
        [path]() -> Result<nlohmann::ordered_json> {
            // A failed read leaves the function here with its own error, so "non valido" below is
            // reported only for a file that was read but did not parse.
            QV_TRY(auto bytes, read_file(path));
            try {
                // ordered_json keeps the keys in file order, which is therefore the order of the
                // tree.
                return nlohmann::ordered_json::parse(bytes);
            } catch (const std::exception&) {
                // The parser reports bad input by throwing; the exception is turned into an Error
                // here so that it does not leave the worker function.
                return Error(ErrorCode::corrupt, path.filename().string() + " non valido");
            }
        },
        [tree, note, path](Result<nlohmann::ordered_json> texts) {
            if (!texts.ok()) {
                note->setText(QStringLiteral("Non posso leggere ") + qt(path.string()) +
                              QStringLiteral(": ") + qt(texts.error().message));
                return;
            }
            // A std::function, so that the lambda can call itself by name. Capturing by reference
            // works because the whole walk finishes before this result function returns.
            const std::function<void(QTreeWidgetItem*, const nlohmann::ordered_json&)> add =
                [&](QTreeWidgetItem* parent, const nlohmann::ordered_json& node) {
                    // Objects become branches and everything else becomes a leaf. {"it": {"hello":
                    // "Ciao", "max": 3}} gives a branch "it" with the rows "hello" / "Ciao" and
                    // "max" / "3"; an array is shown as its JSON text in one cell.
                    for (const auto& [key, value] : node.items()) {
                        auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree);
                        item->setText(0, qt(key));
                        if (value.is_object())
                            add(item, value);
                        else
                            item->setText(1, qt(value.is_string() ? value.get<std::string>() : value.dump()));
                    }
                };
            // Valid JSON whose root is not an object leaves the tree empty, with just the path
            // shown below it.
            if (texts.value().is_object())
                add(nullptr, texts.value());
            // Opens the top-level entries only, so their direct children are visible and deeper
            // levels stay folded.
            tree->expandToDepth(0);
            note->setText(qt(path.string()));
        });
    return page;
}

} // namespace qv::pages::bot_users
