/*
 * Shows and runs the admin page of a Telegram master channel: settings, action buttons, seven
 * tables and a log. Reads go to a single reader thread, which turns database records into finished
 * texts and colours and posts them to the GUI thread, where they replace the shown data. Actions
 * go through start_worker, which lets one worker run at a time, disables the page meanwhile and
 * reloads everything when it ends. A timer reads the settings on the same reader and may start a
 * backup scan through start_worker too. Widgets belong to the GUI thread, so work for other
 * threads gets copies of their values.
 */
#include "pages/server/tv_admin/tv_admin_tab.h"

#include <map>
#include <utility>

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/logging.h"
#include "base/worker_pool.h"
#include "pages/server/tv_admin/workers/invite_user_dialog.h"
#include "ui/console_style.h"
#include "ui/dialog_utils.h"
#include "ui/icon_helpers.h"
#include "ui/post_to_gui.h"
#include "ui/prompter.h"
#include "ui/table_utils.h"
#include "ui/theme/theme_runtime.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::server::tv_admin {

/// A table's rows as the GUI shows them: every cell's text and the row's colours, made on the reader.
struct TableView
{
    // One inner vector per row, its texts in the column order of the table's TableSpec.
    std::vector<std::vector<QString>> cells;
    // Parallel to cells, one entry per row; nullopt leaves the row in the default colours.
    // fill_table indexes both vectors with the same row number, so their lengths must be equal.
    std::vector<std::optional<StateTokens>> tokens;
};

namespace {

namespace store = storage::index::tv_admin;

constexpr const char* kTitle = "Gestione Canale Master";
constexpr const char* kNoClientLong = "Client Telegram non disponibile: effettua login e riprova.";
constexpr const char* kNoClientShort = "Client Telegram non disponibile.";

// Positions shared by table_specs, table_views, m_tables and m_views. A table added or moved in
// one of them must be added or moved in all, and the size 7 in table_views must follow, else rows
// land under the wrong headers.
enum TableIndex
{
    kUsers,
    kComparison,
    kInvites,
    kBackups,
    kChannels,
    kPermissions,
    kLogs,
};

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

std::string s(const QString& text)
{
    return text.toStdString();
}

/// A cell's text: strings as they are, numbers written out, null empty.
std::string text_of(const Record& row, const char* key)
{
    // A missing key is treated like null, so callers need no check of their own. Strings have
    // their own branch because dump() would wrap them in JSON quotes; a boolean goes through
    // dump() and becomes "true" or "false".
    const auto it = row.find(key);
    if (it == row.end() || it->is_null())
        return {};
    if (it->is_string())
        return it->get<std::string>();
    return it->dump();
}

// Reads flags stored as numbers, text or JSON booleans alike, since text_of brings them to one
// form: 0, "0", false, null and a missing key count as unset; 1, "1" and true count as set.
bool nonzero(const Record& row, const char* key)
{
    const std::string v = text_of(row, key);
    return !v.empty() && v != "0" && v != "false";
}

std::string yes_no(bool value)
{
    return value ? "si" : "no";
}

// One action button. build_actions looks up its slot by the title, so a title changed here must
// change there as well.
struct ActionSpec
{
    // Must equal one of the card names in build_actions; a spec with another name gets no button.
    const char* card;
    const char* title;
    // Becomes the button's variant property, which the selectors in page_style match to pick the
    // colours; action_icon_key gets it too.
    const char* variant;
    const char* description;
};

// Built on the first call and kept until the program ends. The order within a card is the order of
// its buttons.
const std::vector<ActionSpec>& action_specs()
{
    static const std::vector<ActionSpec> specs{
        {"Config",
         "Salva impostazioni",
         "success",
         "Memorizza canale master, canale backup utenti, intervallo automatico e numero massimo di backup "
         "per utente."},
        {"Config",
         "Rileva canali libreria",
         "info",
         "Legge il media DB e registra i canali Telegram usati dalle librerie, così diventano selezionabili "
         "nei permessi."},
        {"Config",
         "Aggiorna nomi canali",
         "info",
         "Interroga Telegram per risolvere titolo e username reali dei canali configurati."},
        {"Sync",
         "Controlla backup ora",
         "warning",
         "Scansiona il canale backup utenti e registra i file DB cifrati trovati."},
        {"Sync",
         "Aggiorna/Sincronizza stato reale",
         "success",
         "Confronta DB locale e Telegram: utenti nei canali, inviti, backup, duplicati e file mancanti."},
        {"Sync",
         "Pulisci backup in eccesso",
         "danger",
         "Elimina o marca i backup più vecchi oltre il limite configurato per ogni utente."},
        {"Sync",
         "Sincronizza utenti canale",
         "info",
         "Legge i membri reali del canale selezionato e aggiorna i permessi locali come joined."},
        {"Inviti",
         "Invita utente con canali",
         "success",
         "Crea link di invito per uno o più canali e prova a inviarli in privato all'utente Telegram."},
        {"Inviti",
         "Reinvia invito",
         "info",
         "Reinvia in privato il link già registrato per l'invito selezionato."},
        {"Inviti",
         "Rigenera invito",
         "warning",
         "Crea un nuovo link per l'invito selezionato e aggiorna il record locale."},
        {"Inviti",
         "Revoca invito",
         "danger",
         "Marca l'invito come revocato e revoca il permesso locale per quel canale."},
        {"Accessi",
         "Associa utente a canale",
         "success",
         "Concede nel DB locale il permesso dell'utente selezionato sul canale selezionato."},
        {"Accessi",
         "Revoca accesso",
         "warning",
         "Revoca nel DB locale l'accesso dell'utente selezionato al canale selezionato."},
        {"Accessi",
         "Rimuovi dal canale",
         "danger",
         "Prova a rimuovere l'utente dal canale Telegram e revoca comunque il permesso locale."},
        {"Accessi",
         "Banna/Sblocca",
         "danger",
         "Blocca o sblocca l'utente nel gestionale Master senza cancellarne storico e backup."},
    };
    return specs;
}

struct TableSpec
{
    const char* title;
    const char* icon;
    // The order must match the cell lists in table_views. selected_user, selected_channel and
    // selected_invite read columns 1, 2 and 9 by number, so moving a column affects them too.
    std::vector<const char*> columns;
};

const std::vector<TableSpec>& table_specs()
{
    static const std::vector<TableSpec> specs{
        {"Utenti Master",
         "users",
         {"Utente",
          "UUID",
          "Telegram ID",
          "Username",
          "Telefono",
          "Licenza",
          "Device",
          "Stato",
          "Ban",
          "Ultimo accesso",
          "Backup",
          "Canali"}},
        {"Confronto utenti",
         "sync",
         {"Utente",
          "Telegram ID",
          "Stato confronto",
          "Master",
          "Canali entrati",
          "Canali pendenti",
          "Inviti aperti",
          "Backup"}},
        {"Inviti",
         "telegram",
         {"Utente",
          "Username",
          "Canale",
          "Stato",
          "Link",
          "Messaggio",
          "Errore",
          "Creato",
          "Aggiornato",
          "UUID invito"}},
        {"Backup cifrati",
         "backup",
         {"Utente", "File", "Canale", "Msg", "Peso", "Valido", "Stato", "Creato", "Rilevato"}},
        {"Canali libreria",
         "library",
         {"Canale", "Username", "ID", "File", "Cartelle", "Primo rilevamento", "Ultimo rilevamento"}},
        {"Accessi utenti",
         "allow",
         {"Utente", "Canale", "Username canale", "Stato", "Invito", "Aggiornato", "UUID", "Telegram ID"}},
        {"Log admin", "info", {"Data", "Livello", "Evento", "Messaggio"}},
    };
    return specs;
}

/// The channel a row names, as the store labels it: its live title, else the one recorded with the row.
Record channel_of(const Record& row, const char* live_title, const char* recorded_title)
{
    // An invite with an empty live title and the recorded title "Film" is labelled from "Film"; if
    // both are empty, channel_label is left with the id and username. recorded_title may be
    // nullptr for rows that have just one title column.
    std::string title = text_of(row, live_title);
    if (title.empty() && recorded_title)
        title = text_of(row, recorded_title);
    Record channel{{"channel_id", text_of(row, "channel_id")},
                   {"title", title},
                   {"username", text_of(row, "channel_username")}};
    // Copied with its JSON type instead of through text_of, and left out when null, so
    // channel_label meets either a real count or no key.
    if (const auto it = row.find("file_count"); it != row.end() && !it->is_null())
        channel["file_count"] = *it;
    return channel;
}

// The selectors rely on names set in code: the variant property on buttons, chip on labels and the
// object name tvAdminCard on frames. Qt evaluates property selectors when it polishes a widget, so
// a property changed on a visible widget needs a new polish to show.
QString page_style()
{
    return QStringLiteral(
        "QPushButton[variant=\"primary\"]{background:#1769e8;border:1px solid #1769e8;color:#ffffff;}"
        "QPushButton[variant=\"success\"]{background:#eaf7ee;border:1px solid #8ed0a3;color:#176534;}"
        "QPushButton[variant=\"danger\"]{background:#fff0f0;border:1px solid #ef9a9a;color:#a82929;}"
        "QPushButton[variant=\"info\"]{background:#eef6ff;border:1px solid #8cbff4;color:#0b61ad;}"
        "QPushButton[variant=\"warning\"]{background:#fff6e8;border:1px solid #efbd75;color:#9a5b08;}"
        "QPushButton:disabled{background:#eeeeee;border:1px solid #d0d0d0;color:#9a9a9a;}"
        "QTabBar::tab:selected{border-bottom:2px solid #1769e8;}"
        "QLabel[chip=\"success\"]{background:#eaf7ee;color:#176534;border-radius:9px;padding:2px 8px;}"
        "QLabel[chip=\"warning\"]{background:#fff6e8;color:#9a5b08;border-radius:9px;padding:2px 8px;}"
        "QLabel[chip=\"danger\"]{background:#fff0f0;color:#a82929;border-radius:9px;padding:2px 8px;}"
        "QLabel[chip=\"info\"]{background:#eef6ff;color:#0b61ad;border-radius:9px;padding:2px 8px;}"
        "QFrame#tvAdminCard{border:1px solid #dde3ea;border-radius:10px;}");
}

QLabel* icon_label(const char* key, QWidget* parent, int size = 18)
{
    auto* label = new QLabel(parent);
    label->setPixmap(ui::make_icon(key).pixmap(ui::px(size, 14), ui::px(size, 14)));
    return label;
}

// The object name ties the frame to the QFrame#tvAdminCard rule in page_style, which draws the
// border.
QFrame* card(QWidget* parent)
{
    auto* frame = new QFrame(parent);
    frame->setObjectName(QStringLiteral("tvAdminCard"));
    return frame;
}

QWidget* titled(const char* icon, const QString& title, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(icon_label(icon, row));
    // Escaped because the label text is HTML: a title with & or < then shows as written.
    auto* label = new QLabel(QStringLiteral("<b>%1</b>").arg(title.toHtmlEscaped()), row);
    layout->addWidget(label, 1);
    return row;
}

/// The stored settings and the page's choices, written in the caller's (worker) thread.
Result<void> save_values(const std::filesystem::path& db,
                         const std::string& master,
                         const std::string& backup,
                         int interval,
                         int max_per_user)
{
    // Each write must succeed before the next is tried, so the log entry is made only once all
    // four values are stored. The numbers are stored as text, which apply parses back.
    QV_TRY_VOID(store::set_setting(db, "master_channel_id", master));
    QV_TRY_VOID(store::set_setting(db, "backup_channel_id", backup));
    QV_TRY_VOID(store::set_setting(db, "check_interval_hours", std::to_string(interval)));
    QV_TRY_VOID(store::set_setting(db, "max_backups_per_user", std::to_string(max_per_user)));
    return store::log_event(db,
                            "INFO",
                            "tv_admin_settings_saved",
                            "Impostazioni canale Master salvate. Master=" + master + " Backup=" + backup);
}

// Runs on the reader as part of reload_all, so the GUI thread only has to compare and place
// finished strings. It uses the loaded records alone and nothing of the page.
std::vector<TableView> table_views(const PageData& loaded)
{
    std::vector<TableView> out(7);
    // Makes one row of texts and one colour entry from each record, which keeps the two vectors
    // equally long. An empty colour function, as given for channels and logs, yields nullopt for
    // its rows.
    const auto view = [](const std::vector<Record>& rows,
                         const std::function<std::vector<std::string>(const Record&)>& cells,
                         const std::function<std::optional<StateTokens>(const Record&)>& colour) {
        TableView table;
        table.cells.reserve(rows.size());
        for (const auto& row : rows) {
            std::vector<QString> texts;
            for (const auto& text : cells(row))
                texts.push_back(QString::fromStdString(text));
            table.cells.push_back(std::move(texts));
            table.tokens.push_back(colour ? colour(row) : std::nullopt);
        }
        return table;
    };
    // Makes a colour function that looks at one state column. The key is captured as a pointer,
    // which stays valid because the callers pass string literals.
    const auto by = [](const char* key) {
        return [key](const Record& row) {
            return state_tokens(text_of(row, key));
        };
    };
    // The colour comes from permissions_summary through user_row_tokens, not from the status
    // column that the row displays.
    out[kUsers] = view(
        loaded.users,
        [](const Record& u) -> std::vector<std::string> {
            // A user without a recorded access shows the time of the last backup instead; with
            // neither, the cell is empty.
            std::string last = text_of(u, "last_access");
            if (last.empty())
                last = text_of(u, "last_backup_at");
            return {store::user_display_name(u),
                    text_of(u, "user_uuid"),
                    text_of(u, "telegram_user_id"),
                    text_of(u, "username"),
                    text_of(u, "phone"),
                    text_of(u, "license_id"),
                    text_of(u, "device_id"),
                    text_of(u, "status"),
                    yes_no(nonzero(u, "banned")),
                    last,
                    text_of(u, "backup_count"),
                    text_of(u, "channels")};
        },
        [](const Record& u) { return user_row_tokens(text_of(u, "permissions_summary")); });
    out[kComparison] = view(
        loaded.comparison,
        [](const Record& u) -> std::vector<std::string> {
            return {store::user_display_name(u),
                    text_of(u, "telegram_user_id"),
                    text_of(u, "sync_state"),
                    text_of(u, "master_state"),
                    text_of(u, "joined_channels"),
                    text_of(u, "pending_channels"),
                    text_of(u, "open_invites"),
                    text_of(u, "active_backups")};
        },
        by("sync_state"));
    // The link is reduced to "si" or "no". Actions that need it find the full record through the
    // UUID, which must stay in column 9 for selected_invite.
    out[kInvites] = view(
        loaded.invites,
        [](const Record& i) -> std::vector<std::string> {
            return {store::user_display_name(i),
                    text_of(i, "username"),
                    store::channel_label(channel_of(i, "live_channel_title", "channel_title")),
                    text_of(i, "status"),
                    yes_no(!text_of(i, "invite_link").empty()),
                    text_of(i, "private_message_id"),
                    text_of(i, "error"),
                    text_of(i, "created_at"),
                    text_of(i, "updated_at"),
                    text_of(i, "invite_uuid")};
        },
        by("status"));
    out[kBackups] = view(
        loaded.backups,
        [](const Record& b) -> std::vector<std::string> {
            return {store::user_display_name(b),
                    text_of(b, "file_name"),
                    text_of(b, "channel_id"),
                    text_of(b, "message_id"),
                    text_of(b, "size_bytes"),
                    yes_no(nonzero(b, "valid_encryption")),
                    text_of(b, "status"),
                    text_of(b, "created_at"),
                    text_of(b, "detected_at")};
        },
        by("status"));
    // Column 2 carries the bare channel id that selected_channel reads, while column 0 is a label
    // for people.
    out[kChannels] = view(loaded.channels,
                          [](const Record& c) -> std::vector<std::string> {
                              return {store::channel_label(c),
                                      text_of(c, "username"),
                                      text_of(c, "channel_id"),
                                      text_of(c, "file_count"),
                                      text_of(c, "folder_count"),
                                      text_of(c, "first_seen"),
                                      text_of(c, "last_seen")};
                          },
                          {});
    out[kPermissions] = view(
        loaded.permissions,
        [](const Record& p) -> std::vector<std::string> {
            return {store::user_display_name(p),
                    store::channel_label(channel_of(p, "channel_title", nullptr)),
                    text_of(p, "channel_username"),
                    text_of(p, "status"),
                    yes_no(!text_of(p, "invite_link").empty()),
                    text_of(p, "updated_at"),
                    text_of(p, "user_uuid"),
                    text_of(p, "telegram_user_id")};
        },
        by("status"));
    out[kLogs] = view(loaded.logs,
                      [](const Record& l) -> std::vector<std::string> {
                          return {text_of(l, "created_at"),
                                  text_of(l, "level"),
                                  text_of(l, "event"),
                                  text_of(l, "message")};
                      },
                      {});
    return out;
}

// Gives the pool and the runner built on it one common lifetime.
struct RunnerHolder
{
    // Declared before runner, so it is constructed first and destroyed last.
    WorkerPool pool{2};
    WorkerPoolRunner runner{pool};
};

} // namespace

// The initialisers read m_services, because the parameter has been moved from; m_services must
// therefore be declared before m_prompter and m_clock. A service left null is replaced by the Qt
// prompter or the system clock.
QuiverlyTvAdminTab::QuiverlyTvAdminTab(TvAdminServices services, QWidget* parent)
    : QWidget(parent)
    , m_services(std::move(services))
    , m_prompter(m_services.prompter ? *m_services.prompter : ui::qt_prompter())
    , m_clock(m_services.clock ? *m_services.clock : system_clock())
    , m_reader(std::make_unique<WorkerPool>(1))
{
    setObjectName(QStringLiteral("quiverly_tv_admin_tab"));
    setProperty(ui::kNoOuterScrollProperty, true); // the page scrolls inside, around its tables
    auto holder = std::make_shared<RunnerHolder>();
    // An aliasing pointer: it points at the runner but owns the whole holder. env() copies it into
    // each WorkerEnv, so a worker that outlives the page keeps pool and runner alive.
    m_runner = std::shared_ptr<BlockingRunner>(holder, &holder->runner);
    // The widgets must exist before the first reload, since apply fills them. The timer starts
    // last, so the first automatic check comes one interval after the page is created.
    build();
    reload_all();
    m_timer = new QTimer(this);
    m_timer->setInterval(static_cast<int>(m_services.tick.count()));
    connect(m_timer, &QTimer::timeout, this, &QuiverlyTvAdminTab::auto_check_tick);
    m_timer->start();
}

// Cuts off the callers of this page in turn: the timer, a running worker, then the reader. The
// members they use still exist here, as they are destroyed after this body.
QuiverlyTvAdminTab::~QuiverlyTvAdminTab()
{
    m_timer->stop();
    // A worker still waiting on Telegram is left to end by itself; the runner it uses lives on with it.
    if (m_worker && m_worker->isRunning()) {
        // Disconnecting keeps the worker's signals from reaching a destroyed page. Clearing the
        // parent keeps QObject from deleting the worker as a child, since destroying a QThread
        // that is still running aborts the program. The new connection then lets it delete itself
        // when it finishes.
        QThread* thread = m_worker;
        thread->disconnect(this);
        thread->setParent(nullptr);
        connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    }
    m_reader->stop(); // its answers are posted to this page: none may come after it
}

// ---- building ----

void QuiverlyTvAdminTab::build()
{
    ui::set_page_stylesheet(this, page_style()); // adapted to the dark mode by the theme kit
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget(scroll);
    auto* layout = new QVBoxLayout(body);
    layout->setSpacing(ui::px(10));
    // The call order is the order on the page. build_hero must also come before build_tables,
    // because filter_current_table, connected there, reads the m_search created in the hero.
    layout->addWidget(build_hero());
    layout->addWidget(build_settings());
    layout->addWidget(build_actions());
    layout->addWidget(build_tables(), 1);
    m_console = new QPlainTextEdit;
    m_console->setPlaceholderText(QStringLiteral("Log operativo della Gestione Canale Master."));
    m_console_panel =
        new ui::ConsolePanel(QStringLiteral("Log operativo della Gestione Canale Master"), m_console, body);
    ui::apply_console_style(m_console);
    m_console->setFixedHeight(ui::px(180, 145));
    layout->addWidget(m_console_panel);
    scroll->setWidget(body);
    outer->addWidget(scroll);
}

QWidget* QuiverlyTvAdminTab::build_hero()
{
    auto* hero = card(this);
    auto* layout = new QHBoxLayout(hero);
    layout->addWidget(icon_label("master", hero, 40));
    auto* texts = new QVBoxLayout;
    auto* title = new QLabel(QString::fromUtf8(kTitle), hero);
    // A font set in pixels reports a pixel size above 0, one set in points reports -1, so the size
    // is scaled in the unit the font uses: 14 px gives 21 before ui::px, 10 pt gives 15.
    QFont font = title->font();
    if (font.pixelSize() > 0)
        font.setPixelSize(ui::px(font.pixelSize() * 1.5));
    else
        font.setPointSizeF(font.pointSizeF() * 1.5);
    font.setBold(true);
    title->setFont(font);
    texts->addWidget(title);
    auto* subtitle = new QLabel(
        QStringLiteral(
            "Console per canale master, backup cifrati, inviti e permessi reali degli utenti Quiverly."),
        hero);
    subtitle->setWordWrap(true);
    texts->addWidget(subtitle);
    auto* chips = new QHBoxLayout;
    // Each entry holds the label text, then the chip name for the stylesheet and the icon key.
    const std::vector<std::pair<const char*, std::pair<const char*, const char*>>> legend{
        {"Sincronizzato / Accettato", {"success", "allow"}},
        {"Pendente / Invitato", {"warning", "refresh"}},
        {"Errore / Mancante", {"danger", "stop"}},
        {"Da verificare", {"info", "info"}},
    };
    for (const auto& [text, style] : legend) {
        chips->addWidget(icon_label(style.second, hero, 14));
        auto* chip = new QLabel(QString::fromUtf8(text), hero);
        chip->setProperty("chip", style.first);
        chips->addWidget(chip);
    }
    chips->addStretch(1);
    texts->addLayout(chips);
    layout->addLayout(texts, 1);
    m_search = new QLineEdit(hero);
    m_search->setPlaceholderText(QStringLiteral("Cerca utenti, canali, UUID..."));
    m_search->setClearButtonEnabled(true);
    m_search->setMinimumWidth(ui::px(240));
    // Runs at each change of the text. It only hides or shows rows already in the table, so typing
    // causes no database read.
    connect(m_search, &QLineEdit::textChanged, this, &QuiverlyTvAdminTab::filter_current_table);
    layout->addWidget(m_search);
    auto* reload = new QPushButton(hero);
    reload->setToolTip(QStringLiteral("Ricarica dati"));
    ui::set_button_icon(reload, "refresh");
    connect(reload, &QPushButton::clicked, this, &QuiverlyTvAdminTab::reload_all);
    layout->addWidget(reload);
    auto* guide = new QPushButton(hero);
    guide->setToolTip(QStringLiteral("Guida sezione"));
    ui::set_button_icon(guide, "info");
    connect(guide, &QPushButton::clicked, this, &QuiverlyTvAdminTab::show_guide);
    layout->addWidget(guide);
    return hero;
}

// The values set here last until the first reload, when apply overwrites both combos and both spin
// boxes with the stored settings.
QWidget* QuiverlyTvAdminTab::build_settings()
{
    auto* settings = card(this);
    auto* layout = new QHBoxLayout(settings);
    const auto column = [&](const char* icon, const char* title) {
        auto* box = new QVBoxLayout;
        box->addWidget(titled(icon, QString::fromUtf8(title), settings));
        layout->addLayout(box, 1);
        return box;
    };
    const auto field = [&](QVBoxLayout* box, const char* icon, const char* label, QWidget* control) {
        auto* row = new QHBoxLayout;
        row->addWidget(icon_label(icon, settings, 16));
        row->addWidget(new QLabel(QString::fromUtf8(label), settings));
        row->addStretch(1);
        box->addLayout(row);
        box->addWidget(control);
    };
    auto* channels = column("database", "Canali database");
    // Not editable, so a choice comes from the list, where each entry's item data holds the
    // channel id. current_master_channel reads that id, not the label.
    m_master = new QComboBox(settings);
    m_master->setEditable(false);
    field(channels, "database", "Canale master DB app", m_master);
    m_backup = new QComboBox(settings);
    m_backup->setEditable(false);
    field(channels, "backup", "Canale backup DB utenti", m_backup);
    channels->addStretch(1);

    auto* rules = column("security", "Regole automatiche");
    m_interval = new QSpinBox(settings);
    // QSpinBox clamps to this range, so a stored 500 would show as 168 hours, which is 7 x 24. The
    // starting value 6 equals the fallback used by apply and auto_check_decide.
    m_interval->setRange(1, 168);
    m_interval->setSuffix(QStringLiteral(" ore"));
    m_interval->setValue(6);
    field(rules, "sync", "Controllo automatico", m_interval);
    m_max = new QSpinBox(settings);
    m_max->setRange(1, 100);
    m_max->setSuffix(QStringLiteral(" DB per utente"));
    m_max->setValue(5);
    field(rules, "library", "Numero massimo DB", m_max);
    rules->addStretch(1);

    auto* invite = column("telegram", "Invito utente");
    auto* row = new QHBoxLayout;
    row->addWidget(icon_label("users", settings, 16));
    m_nick = new QLineEdit(settings);
    m_nick->setPlaceholderText(QStringLiteral("Cerca per username, ID o telefono..."));
    row->addWidget(m_nick, 1);
    m_nick_check = new QPushButton(settings);
    m_nick_check->setToolTip(QStringLiteral("Controlla nick"));
    ui::set_button_icon(m_nick_check, "search");
    connect(m_nick_check, &QPushButton::clicked, this, &QuiverlyTvAdminTab::check_nick);
    row->addWidget(m_nick_check);
    m_invite = new QPushButton(QStringLiteral("Invita"), settings);
    m_invite->setProperty("variant", "primary");
    ui::set_button_icon(m_invite, "telegram");
    // Stays off until check_nick has found a user. As it is disabled explicitly, set_busy(false)
    // on the page around it does not switch it on.
    m_invite->setEnabled(false);
    connect(m_invite, &QPushButton::clicked, this, &QuiverlyTvAdminTab::invite_verified_user);
    row->addWidget(m_invite);
    invite->addLayout(row);
    auto* status_card = card(settings);
    auto* status_layout = new QHBoxLayout(status_card);
    status_layout->addWidget(icon_label("users", status_card, 16));
    m_status = new QLabel(QStringLiteral("Nessun utente selezionato"), status_card);
    status_layout->addWidget(m_status, 1);
    invite->addWidget(status_card);
    invite->addStretch(1);
    return settings;
}

QWidget* QuiverlyTvAdminTab::build_actions()
{
    using Slot = void (QuiverlyTvAdminTab::*)();
    // Keyed by the exact titles of action_specs. slots.at below throws std::out_of_range for a
    // title without an entry, so a new spec needs a line here too.
    const std::map<std::string, Slot> slots{
        {"Salva impostazioni", &QuiverlyTvAdminTab::save_settings},
        {"Rileva canali libreria", &QuiverlyTvAdminTab::detect_channels},
        {"Aggiorna nomi canali", &QuiverlyTvAdminTab::resolve_channel_titles},
        {"Controlla backup ora", &QuiverlyTvAdminTab::check_backups_now},
        {"Aggiorna/Sincronizza stato reale", &QuiverlyTvAdminTab::sync_real_state},
        {"Pulisci backup in eccesso", &QuiverlyTvAdminTab::cleanup_backups},
        {"Sincronizza utenti canale", &QuiverlyTvAdminTab::sync_channel_users},
        {"Invita utente con canali", &QuiverlyTvAdminTab::invite_user_with_channels},
        {"Reinvia invito", &QuiverlyTvAdminTab::resend_invite},
        {"Rigenera invito", &QuiverlyTvAdminTab::regenerate_invite},
        {"Revoca invito", &QuiverlyTvAdminTab::revoke_invite},
        {"Associa utente a canale", &QuiverlyTvAdminTab::grant_access},
        {"Revoca accesso", &QuiverlyTvAdminTab::revoke_access},
        {"Rimuovi dal canale", &QuiverlyTvAdminTab::remove_from_channel},
        {"Banna/Sblocca", &QuiverlyTvAdminTab::toggle_ban},
    };
    auto* grid_host = new QWidget(this);
    auto* grid = new QGridLayout(grid_host);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    const std::vector<std::pair<const char*, const char*>> cards{
        {"Config", "settings"}, {"Sync", "sync"}, {"Inviti", "telegram"}, {"Accessi", "security"}};
    for (std::size_t i = 0; i < cards.size(); ++i) {
        auto* frame = card(grid_host);
        auto* column = new QVBoxLayout(frame);
        column->addWidget(titled(cards[i].second, QString::fromUtf8(cards[i].first), frame));
        for (const auto& spec : action_specs()) {
            // string_view compares the characters; comparing two const char pointers would compare
            // addresses.
            if (std::string_view(spec.card) != cards[i].first)
                continue;
            const QString title = QString::fromUtf8(spec.title);
            const QString description = QString::fromUtf8(spec.description);
            auto* row = new QHBoxLayout;
            auto* button = new QPushButton(q(short_action_label(spec.title)), frame);
            button->setToolTip(description);
            button->setProperty("variant", spec.variant);
            ui::set_button_icon(button, action_icon_key(spec.title, spec.variant));
            connect(button, &QPushButton::clicked, this, slots.at(spec.title));
            row->addWidget(button, 1);
            auto* info = new QPushButton(frame);
            info->setFlat(true);
            info->setToolTip(QStringLiteral("Info: ") + title);
            ui::set_button_icon(info, "info");
            if (info->icon().isNull())
                info->setText(QStringLiteral("i")); // still visible where the icon files are missing
            // Title and description are captured by value, as the loop's strings are gone when the
            // click comes.
            connect(info, &QPushButton::clicked, this, [this, title, description] {
                show_info_dialog(title, description);
            });
            row->addWidget(info);
            column->addLayout(row);
            // Stored under the full title, not the shortened label on the button; action_button
            // searches by it.
            m_actions.emplace_back(title, button);
        }
        column->addStretch(1);
        // Fills two columns row by row: card 0 goes to (0,0), 1 to (0,1), 2 to (1,0) and 3 to
        // (1,1).
        grid->addWidget(frame, static_cast<int>(i / 2), static_cast<int>(i % 2));
    }
    return grid_host;
}

QWidget* QuiverlyTvAdminTab::build_tables()
{
    m_tabs = new QTabWidget(this);
    m_tabs->setUsesScrollButtons(true);
    m_tabs->tabBar()->setExpanding(false);
    for (const auto& spec : table_specs()) {
        // Starts without rows. The columns are fixed from here on; fill_table changes just the row
        // count and the items.
        auto* table = new QTableWidget(0, static_cast<int>(spec.columns.size()), m_tabs);
        QStringList headers;
        for (const char* column : spec.columns)
            headers << QString::fromUtf8(column);
        table->setHorizontalHeaderLabels(headers);
        // Whole rows, one at a time: this lets the selected_ methods take currentRow() as the
        // person's choice.
        table->setSelectionBehavior(QAbstractItemView::SelectRows);
        table->setSelectionMode(QAbstractItemView::SingleSelection);
        table->setEditTriggers(QAbstractItemView::NoEditTriggers);
        table->setAlternatingRowColors(true);
        table->setWordWrap(false);
        table->setShowGrid(true);
        table->verticalHeader()->setDefaultSectionSize(ui::px(32, 28));
        table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
        table->horizontalHeader()->setStretchLastSection(true);
        table->setMinimumHeight(ui::px(260));
        ui::configure_responsive_table(table);
        m_tabs->addTab(table, ui::make_icon(spec.icon), QString::fromUtf8(spec.title));
        // Appended in table_specs order, which is what makes a TableIndex value a valid index into
        // m_tables.
        m_tables.push_back(table);
    }
    // Connected after the loop because QTabWidget emits currentChanged when the first tab is
    // added. The filter handles one table, so it has to run again for each tab that comes up.
    connect(m_tabs, &QTabWidget::currentChanged, this, &QuiverlyTvAdminTab::filter_current_table);
    return m_tabs;
}

// Without a supplied runner, exec() blocks until the dialog is closed. A supplied one must
// likewise be done with the dialog when it returns, because show_info_dialog keeps the dialog on
// the stack.
void QuiverlyTvAdminTab::run_dialog(QDialog* dialog)
{
    if (m_services.run_dialog)
        m_services.run_dialog(dialog);
    else
        dialog->exec();
}

// The title is escaped, while the body is inserted into rich text as markup. The callers here pass
// fixed texts as the body.
void QuiverlyTvAdminTab::show_info_dialog(const QString& title, const QString& body)
{
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("Info - ") + title);
    auto* layout = new QVBoxLayout(&dialog);
    auto* heading = new QLabel(QStringLiteral("<h3>%1</h3>").arg(title.toHtmlEscaped()), &dialog);
    layout->addWidget(heading);
    auto* text = new QLabel(&dialog);
    text->setTextFormat(Qt::RichText);
    text->setWordWrap(true);
    text->setText(QStringLiteral("<p>%1</p><p></p><p><b>Guida rapida:</b> quando l'azione lavora su utenti, "
                                 "canali, inviti o backup seleziona prima la riga giusta nella tabella "
                                 "collegata. Le operazioni che parlano con Telegram richiedono un client "
                                 "connesso e permessi adeguati sul canale.</p>")
                      .arg(body));
    layout->addWidget(text, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &dialog);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    layout->addWidget(buttons);
    ui::fit_dialog_to_screen(&dialog, 760, 420, 0.70, 0.68);
    run_dialog(&dialog);
}

void QuiverlyTvAdminTab::show_guide()
{
    show_info_dialog(
        QString::fromUtf8(kTitle),
        QStringLiteral(
            "Questa sezione gestisce il canale master del DB dell'app, il canale dei backup cifrati "
            "dei database degli utenti, i canali libreria trovati nel catalogo media, gli inviti "
            "Telegram e lo stato reale degli accessi. Le quattro aree servono per configurazione, "
            "sincronizzazione, inviti e permessi e sicurezza."));
}

// ---- reading and showing ----

void QuiverlyTvAdminTab::reload_all()
{
    // Each call takes a new number, and only the answer with the newest one is shown. With two
    // quick reloads numbered 1 and 2, answer 1 finds m_generation at 2 and is dropped; answer 2 is
    // applied.
    const std::uint64_t generation = ++m_generation;
    // Raised before posting and lowered when the answer reaches the GUI or the post is refused, so
    // idle() sees a reload from request to display.
    ++m_pending_reads;
    auto db = m_services.db;
    const bool posted = m_reader->post([this, db, generation] {
        // Shared pointers carry the results from the reader into the GUI lambda without copying
        // thousands of records. The initial error stands until a read replaces it.
        auto read = std::make_shared<Result<PageData>>(Error(ErrorCode::unknown, "nessuna lettura"));
        auto views = std::make_shared<std::vector<TableView>>();
        try {
            const auto path = db();
            // The explicit init (its write transaction) once per database: the reads after an action
            // only read, and a store call still makes a table that went missing.
            Result<void> ready = ok_result();
            // m_ready_db is used on the reader alone, so it needs no lock. It is set after a
            // successful init only: a failed init is tried again at the next reload, and a changed
            // path gets an init of its own.
            if (path != m_ready_db) {
                ready = store::init_tv_admin_db(path);
                if (ready.ok())
                    m_ready_db = path;
            }
            if (!ready.ok())
                *read = ready.error();
            else
                *read = read_page_data(path);
            if (read->ok())
                *views = table_views(read->value());
        } catch (const std::exception& e) {
            *read = Error(ErrorCode::unknown, e.what());
        }
        ui::post_to_gui(this, [this, read, views, generation] {
            // Comes before the generation check, because a dropped answer has ended too and must
            // leave the count.
            --m_pending_reads;
            if (generation != m_generation)
                return;
            // On a failed read the page keeps its former rows and settings; the error goes to the
            // console and no box is shown.
            if (!read->ok()) {
                append_log(QStringLiteral("Errore: ") + q(read->error().message));
                return;
            }
            apply(std::move(*read).value(), std::move(*views));
        });
    });
    if (!posted)
        --m_pending_reads;
}

namespace {

/// Frees a reload's rows on the reader, the thread that made them: thousands of records cost the GUI
/// thread real time to free, and their memory belongs to the reader's allocator arena.
template <typename T> void free_on(WorkerPool& reader, T spent)
{
    // The job owns the data through the shared pointer, so nothing is copied. If the reader
    // refuses the job, the data is freed on the calling thread instead.
    auto held = std::make_shared<T>(std::move(spent));
    (void)reader.post([held]() mutable { held.reset(); });
}

} // namespace

// Runs on the GUI thread with the result of one complete read, so m_data, the settings widgets and
// the tables change together. Choices in the combos and spin boxes that were not saved are
// replaced by the stored values.
void QuiverlyTvAdminTab::apply(PageData rows, std::vector<TableView> views)
{
    // exchange puts the new records in place and returns the old ones, so `loaded` below refers to
    // the new data.
    free_on(*m_reader, std::exchange(m_data, std::move(rows)));
    const PageData& loaded = m_data;
    std::vector<LibraryChannel> channels;
    for (const auto& row : loaded.channels)
        channels.push_back({text_of(row, "channel_id"), store::channel_label(row)});
    // Signals are blocked so that no listener sees the combo empty or half filled.
    // load_channel_combo returns the entries along with the index to select for the stored id.
    const auto fill_combo = [&](QComboBox* combo, const char* key) {
        const QSignalBlocker block(combo);
        combo->clear();
        const auto entries = load_channel_combo(channels, text_of(loaded.settings, key));
        for (const auto& entry : entries.entries)
            combo->addItem(q(entry.text), q(entry.id));
        combo->setCurrentIndex(entries.selected);
    };
    fill_combo(m_master, "master_channel_id");
    fill_combo(m_backup, "backup_channel_id");
    // Settings are text: "12" gives 12. An empty text gives the fallback, and so do "abc" and a
    // number too big for int, because std::stoi throws for them. The max(1, ...) below raises a
    // stored 0 or negative number to 1.
    const auto number = [&](const char* key, int fallback) {
        const std::string text = text_of(loaded.settings, key);
        try {
            return text.empty() ? fallback : std::stoi(text);
        } catch (const std::exception&) {
            return fallback;
        }
    };
    m_interval->setValue(std::max(1, number("check_interval_hours", 6)));
    m_max->setValue(std::max(1, number("max_backups_per_user", 5)));
    // The filter must follow the fill: a row is hidden by its number, and after new data another
    // record may stand at that number.
    fill_tables(std::move(views));
    filter_current_table();
    // Counts reloads that reached the page; dropped and failed ones are not included.
    ++m_reloads;
}

namespace {

/// Gives a cell the row's colours, or takes them away from a reused item.
void set_row_colors(QTableWidgetItem* item, const std::optional<StateTokens>& tokens)
{
    // Without tokens the roles have to be cleared one by one, since a reused item still carries
    // the colours of the row it showed before. Both the theme's roles and Qt's own are removed.
    if (tokens) {
        ui::set_item_theme_colors(item, tokens->text, tokens->background);
        return;
    }
    for (const int role : {ui::THEME_FOREGROUND_ROLE,
                           ui::THEME_BACKGROUND_ROLE,
                           int(Qt::ForegroundRole),
                           int(Qt::BackgroundRole)})
        item->setData(role, QVariant());
}

/// Brings the table to `rows`, given the rows it shows (`shown`): rows that did not change keep their
/// items untouched, changed cells are rewritten in place, and the view hears of the changed span once.
void fill_table(QTableWidget* table, const TableView& shown, const TableView& rows)
{
    // `shown` must be exactly what the table holds now, else the comparison skips rows that are
    // out of date. fill_tables ensures this by storing each view once it is displayed.
    const int count = static_cast<int>(rows.cells.size());
    const bool sorting = table->isSortingEnabled();
    // With sorting on, setItem could move a row during the loop, and r would no longer match
    // rows.cells[r]. The former state is restored at the end.
    table->setSortingEnabled(false);
    table->setUpdatesEnabled(false);
    // Done before the signals are blocked, so that the view learns of inserted and removed rows.
    // Removed rows lose their items, and rows added later get new ones below.
    if (table->rowCount() != count)
        table->setRowCount(count);
    QAbstractItemModel* model = table->model();
    // The span of changed rows; -1 means none yet.
    int first = -1;
    int last = -1;
    {
        // One change for the view instead of one per cell: thousands of rows fill in one pass.
        const QSignalBlocker quiet(model);
        for (int r = 0; r < count; ++r) {
            const auto row = static_cast<std::size_t>(r);
            const auto& texts = rows.cells[row];
            const auto& tokens = rows.tokens[row];
            const bool known = row < shown.cells.size();
            // Texts and colours must both match before a row is skipped, because the colour can
            // depend on a field the table does not show, as with the users' permissions_summary.
            if (known && shown.cells[row] == texts && shown.tokens[row] == tokens)
                continue;
            if (first < 0)
                first = r;
            last = r;
            // Colours are set per item, so a new colour touches all cells of the row, even those
            // whose text is the same.
            const bool recolor = !known || shown.tokens[row] != tokens;
            for (int c = 0; c < static_cast<int>(texts.size()); ++c) {
                const QString& text = texts[static_cast<std::size_t>(c)];
                QTableWidgetItem* item = table->item(r, c);
                if (item == nullptr) {
                    item = new QTableWidgetItem(text);
                    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
                    // A new item has no colours to take away, so nothing is needed when there are
                    // no tokens.
                    if (tokens)
                        set_row_colors(item, tokens);
                    table->setItem(r, c, item);
                    continue;
                }
                if (item->text() != text)
                    item->setText(text);
                if (recolor)
                    set_row_colors(item, tokens);
            }
        }
    }
    // If rows 4 and 9 changed, one dataChanged covers 4 to 9, with the unchanged rows between. If
    // nothing changed, or rows were only cut from the end, none is sent; setRowCount has already
    // told the view of the cut.
    if (first >= 0)
        Q_EMIT model->dataChanged(model->index(first, 0), model->index(last, model->columnCount() - 1));
    table->setUpdatesEnabled(true);
    table->setSortingEnabled(sorting);
}

} // namespace

void QuiverlyTvAdminTab::fill_tables(std::vector<TableView> views)
{
    // m_views holds what each table displays. At the first load this creates empty views, so all
    // rows count as new.
    m_views.resize(m_tables.size());
    for (std::size_t t = 0; t < views.size() && t < m_tables.size(); ++t) {
        fill_table(m_tables[t], m_views[t], views[t]);
        // Must follow fill_table, which compares against the former view. From here on m_views
        // matches the table again.
        std::swap(m_views[t], views[t]);
    }
    free_on(*m_reader, std::move(views)); // now the rows shown before
}

// Hides the rows of the visible tab in which no cell contains the search text, whatever its case:
// "ROS" finds "Rossi". An empty search shows all rows. Other tabs keep their state until they
// become current.
void QuiverlyTvAdminTab::filter_current_table()
{
    auto* table = qobject_cast<QTableWidget*>(m_tabs->currentWidget());
    if (!table)
        return;
    const QString needle = m_search->text().trimmed().toLower();
    for (int r = 0; r < table->rowCount(); ++r) {
        bool match = needle.isEmpty();
        // Stops at the first cell that matches; a cell without an item counts as no match.
        for (int c = 0; !match && c < table->columnCount(); ++c)
            if (const auto* item = table->item(r, c))
                match = item->text().toLower().contains(needle);
        table->setRowHidden(r, !match);
    }
}

void QuiverlyTvAdminTab::append_log(const QString& text)
{
    m_console->appendPlainText(text);
    m_console_panel->scroll_to_bottom();
}

// ---- running ----

std::optional<ui::CurrentAccount> QuiverlyTvAdminTab::account() const
{
    // Asked for at each use instead of being kept, so that an action works with the account of
    // that moment.
    return ui::usable_account(m_services.current_account);
}

// Gathers what a worker needs away from the GUI thread. Even with with_account set, client and
// loop keep their defaults if there is no usable account: cleanup_backups, revoke_invite and
// remove_from_channel do not call need_client, so they can pass such an environment.
WorkerEnv QuiverlyTvAdminTab::env(bool with_account) const
{
    WorkerEnv out;
    out.db = m_services.db;
    out.runner = m_runner;
    out.clock = &m_clock;
    if (with_account)
        if (const auto live = account()) {
            out.client = live->client;
            out.loop = live->loop;
        }
    return out;
}

void QuiverlyTvAdminTab::box(bool warning, const QString& title, const QString& text)
{
    m_prompter.show_box(warning ? ui::BoxKind::warning : ui::BoxKind::information, this, title, text);
}

// Shows the box itself, so callers simply return on false. short_text picks the wording without
// the advice to log in.
bool QuiverlyTvAdminTab::need_client(bool short_text)
{
    if (account())
        return true;
    box(true, QStringLiteral("Telegram"), QString::fromUtf8(short_text ? kNoClientShort : kNoClientLong));
    return false;
}

// Covers the time from start_worker until on_worker_ended, not just the time the thread runs.
bool QuiverlyTvAdminTab::worker_running() const
{
    return m_worker != nullptr;
}

// True when nothing is under way that will still change the page: no worker, no reload awaiting
// its answer and no settings read for the automatic check. Jobs that merely free memory do not
// count.
bool QuiverlyTvAdminTab::idle() const
{
    return !worker_running() && m_pending_reads == 0 && !m_auto_reading;
}

// Disabling a direct child disables what is inside it. Enabling it again leaves alone what was
// disabled explicitly, such as m_invite without a verified user.
void QuiverlyTvAdminTab::set_busy(bool busy)
{
    for (auto* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        child->setEnabled(!busy);
}

// Takes over the worker, which is deleted either on refusal or after its thread has finished. With
// the page as context of the connections, done and on_failure run on the GUI thread and may touch
// widgets.
void QuiverlyTvAdminTab::start_worker(TvAdminWorker* worker,
                                      const QString& start_text,
                                      std::function<QString(const Record&)> done,
                                      std::function<void(const QString&)> on_failure)
{
    // The refused worker was built but not started, so it can go to deleteLater at once.
    if (worker_running()) {
        box(false,
            QStringLiteral("Operazione in corso"),
            QStringLiteral("Attendi la fine dell'operazione corrente."));
        worker->deleteLater();
        return;
    }
    m_worker = worker;
    if (!start_text.isEmpty())
        append_log(start_text);
    set_busy(true);
    // A given on_failure replaces the usual log line and box; the automatic check uses this to
    // show fewer boxes.
    connect(worker, &TvAdminWorker::failed, this, [this, on_failure](const QString& error) {
        if (on_failure) {
            on_failure(error);
            return;
        }
        append_log(QStringLiteral("Errore: ") + error);
        box(true, QString::fromUtf8(kTitle), error);
    });
    // done may do more than make a text: check_nick stores the found user in it. An empty text is
    // not logged.
    connect(worker, &TvAdminWorker::finished_ok, this, [this, done](const WorkerResult& result) {
        const QString text = done(result.value);
        if (!text.isEmpty())
            append_log(text);
    });
    // QThread emits finished after success and failure alike, so the page is released here in both
    // cases. The comparison keeps a worker that is no longer the current one from ending another's
    // run.
    connect(worker, &QThread::finished, this, [this, worker] {
        if (m_worker == worker)
            on_worker_ended();
        worker->deleteLater();
    });
    // Started once all connections are in place, so no signal can be missed.
    worker->start();
}

// m_worker is cleared first, so the page already counts as free when its widgets come back. The
// reload also follows a failure, since an action may have stored part of its changes before
// failing.
void QuiverlyTvAdminTab::on_worker_ended()
{
    m_worker = nullptr;
    set_busy(false);
    reload_all();
}

// Runs database work on a worker thread, so the job must own copies of its input and touch no
// widget. The empty start text means the console shows only the outcome.
void QuiverlyTvAdminTab::store_job(std::function<Result<Record>()> job, QString success_text)
{
    auto* worker = new StoreJobWorker("Errore Gestione Canale Master", std::move(job), this);
    start_worker(worker, {}, [success_text](const Record&) { return success_text; });
}

// Reads the widgets now, on the GUI thread, and captures plain values, because the returned
// function is meant for a worker's thread. The database path alone is asked for when it runs.
std::function<Result<void>()> QuiverlyTvAdminTab::saver() const
{
    return [db = m_services.db,
            master = s(current_master_channel()),
            backup = s(current_backup_channel()),
            interval = m_interval->value(),
            max = m_max->value()] {
        return save_values(db(), master, backup, interval, max);
    };
}

// Returns the id from the entry's data; with no current entry the result is empty.
QString QuiverlyTvAdminTab::current_master_channel() const
{
    return m_master->currentData().toString().trimmed();
}

QString QuiverlyTvAdminTab::current_backup_channel() const
{
    return m_backup->currentData().toString().trimmed();
}

// Column 1 holds the UUID. Without a current row, currentRow() is -1 and the result is empty,
// which callers take as no selection.
QString QuiverlyTvAdminTab::selected_user() const
{
    const auto* table = m_tables[kUsers];
    const int row = table->currentRow();
    const auto* item = row >= 0 ? table->item(row, 1) : nullptr;
    return item ? item->text().trimmed() : QString();
}

// Column 2 holds the channel id. With no row selected the backup channel from the settings card
// stands in, so sync_channel_users, grant_access, revoke_access and remove_from_channel then act
// on that channel. If neither is there, the result is empty.
QString QuiverlyTvAdminTab::selected_channel() const
{
    const auto* table = m_tables[kChannels];
    const int row = table->currentRow();
    if (const auto* item = row >= 0 ? table->item(row, 2) : nullptr)
        return item->text().trimmed();
    return current_backup_channel();
}

// Takes the UUID from column 9 and returns the full record, which has the link and other fields
// the table does not show. The search covers recent_invites, not the list that fills the table; a
// UUID absent there gives nullopt, just like no selection.
std::optional<Record> QuiverlyTvAdminTab::selected_invite() const
{
    const auto* table = m_tables[kInvites];
    const int row = table->currentRow();
    const auto* item = row >= 0 ? table->item(row, 9) : nullptr;
    if (!item)
        return std::nullopt;
    const std::string uuid = s(item->text().trimmed());
    for (const auto& invite : m_data.recent_invites)
        if (text_of(invite, "invite_uuid") == uuid)
            return invite;
    return std::nullopt;
}

// Returns a copy, so the record stays usable when a reload replaces m_data.
std::optional<Record> QuiverlyTvAdminTab::user_row(const QString& uuid) const
{
    for (const auto& user : m_data.users)
        if (text_of(user, "user_uuid") == s(uuid))
            return user;
    return std::nullopt;
}

// The combos take precedence over the stored settings, so a channel chosen but not yet saved is
// offered as well. The stored id fills in when a combo has no choice.
std::vector<InviteChannel> QuiverlyTvAdminTab::invite_channels() const
{
    QString master = current_master_channel();
    if (master.isEmpty())
        master = q(text_of(m_data.settings, "master_channel_id")).trimmed();
    QString backup = current_backup_channel();
    if (backup.isEmpty())
        backup = q(text_of(m_data.settings, "backup_channel_id")).trimmed();
    std::vector<LibraryChannel> channels;
    for (const auto& row : m_data.channels)
        channels.push_back({text_of(row, "channel_id"), store::channel_label(row)});
    return available_invite_channels(s(master), s(backup), channels);
}

// nullopt means the person cancelled, and callers then stop without a message. A supplied
// pick_invite takes the place of the dialog and must keep the same meaning.
std::optional<InvitePick> QuiverlyTvAdminTab::pick(const QString& username)
{
    const auto channels = invite_channels();
    if (m_services.pick_invite)
        return m_services.pick_invite(channels, username, this);
    InviteUserDialog dialog(channels, username, this);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return InvitePick{dialog.user_edit()->text(), dialog.selected_channels()};
}

// An index outside the list gives nullptr, so callers must check the result.
QTableWidget* QuiverlyTvAdminTab::table(int index) const
{
    return index >= 0 && index < static_cast<int>(m_tables.size()) ? m_tables[static_cast<std::size_t>(index)]
                                                                   : nullptr;
}

// Expects the full title from action_specs, not the short label on the button, and gives nullptr
// for an unknown one.
QPushButton* QuiverlyTvAdminTab::action_button(const QString& title) const
{
    for (const auto& [name, button] : m_actions)
        if (name == title)
            return button;
    return nullptr;
}

// ---- actions ----

void QuiverlyTvAdminTab::save_settings()
{
    // The values are taken at the click; a later change in the widgets does not affect what is
    // saved.
    auto save = saver();
    store_job(
        [save]() -> Result<Record> {
            QV_TRY_VOID(save());
            return Record::object();
        },
        QStringLiteral("Impostazioni salvate."));
}

void QuiverlyTvAdminTab::detect_channels()
{
    // Works without an account, so neither need_client nor a client in the environment is
    // required.
    start_worker(new DetectChannelsWorker(env(false), this),
                 QStringLiteral("Rilevo canali libreria..."),
                 [](const Record&) { return QStringLiteral("Canali libreria aggiornati."); });
}

// The worker answers with a bare number, not an object, hence get<int>() on the whole record.
void QuiverlyTvAdminTab::resolve_channel_titles()
{
    if (!need_client())
        return;
    start_worker(
        new ResolveChannelTitlesWorker(env(true), this),
        QStringLiteral("Risolvo nomi canali Telegram..."),
        [](const Record& r) { return QStringLiteral("Nomi canali aggiornati: %1.").arg(r.get<int>()); });
}

// Scans the channel chosen on the page, saved or not. saver() goes along so that the worker can
// store the same choice, with the other settings, on its own thread.
void QuiverlyTvAdminTab::check_backups_now()
{
    const QString backup = current_backup_channel();
    if (backup.isEmpty()) {
        box(false, QString::fromUtf8(kTitle), QStringLiteral("Configura prima il canale backup."));
        return;
    }
    // start_worker would refuse a second worker too, but only after the log line below had been
    // written for a run that does not start.
    if (!need_client() || worker_running()) {
        if (worker_running())
            box(false,
                QStringLiteral("Operazione in corso"),
                QStringLiteral("Attendi la fine dell'operazione corrente."));
        return;
    }
    append_log(QStringLiteral("Impostazioni salvate."));
    start_worker(new ScanBackupChannelWorker(env(true), s(backup), 300, this, saver()),
                 QStringLiteral("Controllo backup cifrati..."),
                 [this](const Record& r) {
                     // A successful scan by hand also ends a series of automatic failures: the
                     // waiting time is dropped, and the next automatic failure shows a box again.
                     m_auto_failures = 0;
                     m_auto_retry_after = 0;
                     return QStringLiteral("Rilevati/aggiornati %1 backup.").arg(r.get<int>());
                 });
}

void QuiverlyTvAdminTab::sync_real_state()
{
    if (!need_client())
        return;
    // Tested before logging for the same reason as in check_backups_now.
    if (worker_running()) {
        box(false,
            QStringLiteral("Operazione in corso"),
            QStringLiteral("Attendi la fine dell'operazione corrente."));
        return;
    }
    append_log(QStringLiteral("Impostazioni salvate."));
    start_worker(new SyncRealStateWorker(env(true), this, saver()),
                 QStringLiteral("Sincronizzo stato reale Telegram: utenti, canali, backup e inviti..."),
                 [](const Record& r) {
                     // value() supplies 0 for a count the worker left out. Each arg() replaces the
                     // lowest marker still present, so the calls must stay in the order of %1 to
                     // %5.
                     return QStringLiteral(
                                "Sync reale completata: %1 canali, %2 utenti, %3 backup, %4 mancanti, "
                                "%5 duplicati.")
                         .arg(r.value("channels", 0))
                         .arg(r.value("users", 0))
                         .arg(r.value("backups", 0))
                         .arg(r.value("missing", 0))
                         .arg(r.value("duplicates", 0));
                 });
}

// The limit is the number now in the spin box, whether saved or not.
void QuiverlyTvAdminTab::cleanup_backups()
{
    start_worker(new CleanupBackupsWorker(env(true), m_max->value(), this),
                 QStringLiteral("Pulizia backup vecchi..."),
                 [](const Record& r) {
                     // contains comes first because operator[] on a const JSON object requires the
                     // key to exist. The std::int64_t{0} below makes value() return 64 bits
                     // instead of int.
                     const auto stale = r.contains("stale") ? r["stale"].size() : 0;
                     return q(cleanup_text(r.value("deleted_count", std::int64_t{0}),
                                           static_cast<std::int64_t>(stale)));
                 });
}

void QuiverlyTvAdminTab::sync_channel_users()
{
    const QString channel = selected_channel();
    if (channel.isEmpty()) {
        box(false,
            QStringLiteral("Utenti canale"),
            QStringLiteral("Seleziona un canale libreria o configura il canale backup."));
        return;
    }
    if (!need_client())
        return;
    start_worker(
        new SyncChannelMembersWorker(env(true), s(channel), this),
        QStringLiteral("Sincronizzo utenti reali del canale..."),
        [](const Record& r) { return QStringLiteral("Utenti canale sincronizzati: %1.").arg(r.get<int>()); });
}

namespace {

std::vector<ChannelChoice> choices_of(const std::vector<InviteChannel>& channels)
{
    std::vector<ChannelChoice> out;
    for (const auto& c : channels)
        out.push_back({c.channel_id, c.label});
    return out;
}

// Makes the closing text for both actions that invite to picked channels; a count absent from the
// result is taken as 0.
QString invite_done(const Record& r)
{
    return q(invite_text(
        text_of(r, "username"), r.value("sent_links", 0), r.value("total", 0), r.value("links", 0)));
}

} // namespace

// m_nick only pre-fills the dialog; the name that comes back from it is the one invited. The
// client check follows the dialog, so channels can be picked before the account is tested.
void QuiverlyTvAdminTab::invite_user_with_channels()
{
    const auto picked = pick(m_nick->text());
    if (!picked)
        return;
    const QString user = picked->username.trimmed();
    if (user.isEmpty() || picked->channels.empty()) {
        box(false,
            QStringLiteral("Invito"),
            QStringLiteral("Inserisci un utente e seleziona almeno un canale."));
        return;
    }
    if (!need_client())
        return;
    start_worker(new SendInvitesWorker(env(true), s(user), choices_of(picked->channels), this),
                 QStringLiteral("Creo link e invio messaggio privato..."),
                 invite_done);
}

// Sends the recorded link again and creates none, so the record must have both a link and a
// username.
void QuiverlyTvAdminTab::resend_invite()
{
    const auto invite = selected_invite();
    if (!invite) {
        box(false, QStringLiteral("Inviti"), QStringLiteral("Seleziona un invito."));
        return;
    }
    const std::string link = text_of(*invite, "invite_link");
    const std::string username = text_of(*invite, "username");
    if (link.empty() || username.empty()) {
        box(false,
            QStringLiteral("Inviti"),
            QStringLiteral("Invito senza link o username: rigeneralo prima."));
        return;
    }
    if (!need_client(true))
        return;
    start_worker(new ResendInviteWorker(env(true), text_of(*invite, "invite_uuid"), username, link, this),
                 QStringLiteral("Reinvio invito in privato..."),
                 [](const Record&) { return QStringLiteral("Invito reinviato."); });
}

// Uses the same worker as a new invite, with this one channel, so the old link is not needed. The
// recorded title serves as label, or the channel id when there is no title.
void QuiverlyTvAdminTab::regenerate_invite()
{
    const auto invite = selected_invite();
    if (!invite) {
        box(false, QStringLiteral("Inviti"), QStringLiteral("Seleziona un invito."));
        return;
    }
    const std::string username = text_of(*invite, "username");
    const std::string channel = text_of(*invite, "channel_id");
    if (username.empty() || channel.empty()) {
        box(false, QStringLiteral("Inviti"), QStringLiteral("Invito incompleto."));
        return;
    }
    if (!need_client(true))
        return;
    std::string label = text_of(*invite, "channel_title");
    if (label.empty())
        label = channel;
    start_worker(new SendInvitesWorker(env(true), username, {{channel, label}}, this),
                 QStringLiteral("Rigenero e reinvio invito..."),
                 [](const Record& r) {
                     return QStringLiteral("Invito rigenerato per @%1.").arg(q(text_of(r, "username")));
                 });
}

void QuiverlyTvAdminTab::revoke_invite()
{
    const auto invite = selected_invite();
    if (!invite) {
        box(false, QStringLiteral("Inviti"), QStringLiteral("Seleziona un invito."));
        return;
    }
    // Started without need_client, so the environment may hold no client. The worker supplies the
    // text for the log in its result.
    start_worker(new RevokeInviteWorker(env(true), text_of(*invite, "invite_uuid"), this),
                 QStringLiteral("Revoco invito..."),
                 [](const Record& r) { return q(text_of(r, "text")); });
}

// Stores the permission "allowed" for the selected pair. The job holds copies of both ids, and the
// new state shows after the reload that on_worker_ended starts.
void QuiverlyTvAdminTab::grant_access()
{
    const QString user = selected_user();
    const QString channel = selected_channel();
    if (user.isEmpty() || channel.isEmpty()) {
        box(false, QStringLiteral("Permessi"), QStringLiteral("Seleziona un utente e un canale libreria."));
        return;
    }
    store_job(
        [db = m_services.db, user = s(user), channel = s(channel)]() -> Result<Record> {
            QV_TRY_VOID(store::set_permission(db(), user, channel, "allowed"));
            return Record::object();
        },
        QStringLiteral("Permesso allowed salvato per %1.").arg(user));
}

// Takes the same path as grant_access but writes "revoked". Just the local permission is written,
// while remove_from_channel also involves Telegram.
void QuiverlyTvAdminTab::revoke_access()
{
    const QString user = selected_user();
    const QString channel = selected_channel();
    if (user.isEmpty() || channel.isEmpty()) {
        box(false, QStringLiteral("Permessi"), QStringLiteral("Seleziona un utente e un canale libreria."));
        return;
    }
    store_job(
        [db = m_services.db, user = s(user), channel = s(channel)]() -> Result<Record> {
            QV_TRY_VOID(store::set_permission(db(), user, channel, "revoked"));
            return Record::object();
        },
        QStringLiteral("Permesso revoked salvato per %1.").arg(user));
}

void QuiverlyTvAdminTab::remove_from_channel()
{
    const QString user = selected_user();
    const QString channel = selected_channel();
    if (user.isEmpty() || channel.isEmpty()) {
        box(false,
            QStringLiteral("Rimuovi utente"),
            QStringLiteral("Seleziona un utente e un canale libreria."));
        return;
    }
    // The Telegram id is looked up in the loaded records by UUID. It stays empty if the record is
    // not found or has none, and the worker starts all the same.
    const auto row = user_row(user);
    const std::string telegram_id = row ? text_of(*row, "telegram_user_id") : std::string();
    start_worker(new RemoveFromChannelWorker(env(true), s(user), telegram_id, s(channel), this),
                 QStringLiteral("Rimozione utente dal canale..."),
                 [](const Record& r) { return q(text_of(r, "text")); });
}

// The direction follows the record of the last reload: a banned user is unbanned at once, with an
// empty reason, and another user is banned after a question for the reason.
void QuiverlyTvAdminTab::toggle_ban()
{
    const QString user = selected_user();
    if (user.isEmpty()) {
        box(false, QStringLiteral("Ban"), QStringLiteral("Seleziona prima un utente."));
        return;
    }
    const auto row = user_row(user);
    if (row && nonzero(*row, "banned")) {
        store_job(
            [db = m_services.db, user = s(user)]() -> Result<Record> {
                QV_TRY_VOID(store::ban_user(db(), user, {}, false));
                return Record::object();
            },
            QStringLiteral("Utente sbloccato."));
        return;
    }
    // Cancelling gives no value and stops the ban; an empty text is a value and is accepted as the
    // reason.
    const auto reason = m_prompter.ask_text(this, QStringLiteral("Banna utente"), QStringLiteral("Motivo:"));
    if (!reason)
        return;
    store_job(
        [db = m_services.db, user = s(user), reason = s(*reason)]() -> Result<Record> {
            QV_TRY_VOID(store::ban_user(db(), user, reason, true));
            return Record::object();
        },
        QStringLiteral("Utente bannato."));
}

void QuiverlyTvAdminTab::check_nick()
{
    if (!need_client())
        return;
    // Tested before the reset below, so that a request refused because of another worker does not
    // wipe a user verified earlier.
    if (worker_running()) {
        box(false,
            QStringLiteral("Operazione in corso"),
            QStringLiteral("Attendi la fine dell'operazione corrente."));
        return;
    }
    // The former result is dropped before the search, so a failed search leaves no user to invite
    // and the button off.
    m_verified.reset();
    m_invite->setEnabled(false);
    m_status->setText(QStringLiteral("Controllo utente..."));
    start_worker(new ResolveUserWorker(env(true), s(m_nick->text()), this),
                 QStringLiteral("Controllo nick utente..."),
                 [this](const Record& r) {
                     // Record and button change together, as invite_verified_user needs the
                     // record. The page is still disabled at this point; the button becomes usable
                     // when set_busy(false) enables the widgets around it.
                     m_verified = r;
                     m_invite->setEnabled(true);
                     m_status->setText(QStringLiteral("OK invita: @%1").arg(q(text_of(r, "username"))));
                     return QStringLiteral("Utente trovato: %1 (@%2).")
                         .arg(q(text_of(r, "display_name")), q(text_of(r, "username")));
                 });
}

// Invites the user that check_nick verified, even if the search field was edited since: the worker
// gets the username from m_verified, and just the channels are taken from the pick.
void QuiverlyTvAdminTab::invite_verified_user()
{
    if (!m_verified) {
        m_status->setText(QStringLiteral("Nessun utente selezionato"));
        box(false, QStringLiteral("Invito"), QStringLiteral("Nessun utente selezionato."));
        return;
    }
    const QString username = q(text_of(*m_verified, "username"));
    const auto picked = pick(username.isEmpty() ? m_nick->text() : username);
    if (!picked)
        return;
    if (picked->channels.empty()) {
        box(false, QStringLiteral("Invito"), QStringLiteral("Seleziona almeno un canale."));
        return;
    }
    if (!need_client())
        return;
    start_worker(new SendInvitesWorker(env(true), s(username), choices_of(picked->channels), this),
                 QStringLiteral("Creo link e invio messaggio privato..."),
                 invite_done);
}

// ---- the automatic check ----

void QuiverlyTvAdminTab::auto_check_tick()
{
    // Lets one settings read wait at a time. While the reader is held up by a long reload, further
    // ticks are skipped instead of queueing up behind it.
    if (m_auto_reading)
        return;
    m_auto_reading = true;
    auto db = m_services.db;
    // Reads the database instead of m_data, so the decision rests on what is stored now and not on
    // the last reload. The decision itself is made on the GUI thread, where m_worker and the
    // account are used.
    const bool posted = m_reader->post([this, db] {
        auto settings = std::make_shared<Result<Record>>(Error(ErrorCode::unknown, "nessuna lettura"));
        try {
            *settings = store::all_settings(db());
        } catch (const std::exception& e) {
            *settings = Error(ErrorCode::unknown, e.what());
        }
        ui::post_to_gui(this, [this, settings] {
            // Cleared before the result is looked at, so the next tick can read again after a
            // failure too. Such a failure goes to the logger, not to the page.
            m_auto_reading = false;
            if (settings->ok())
                auto_check_decide(settings->value());
            else
                log::get(kPageLogger)->warn("controllo automatico: {}", settings->error().message);
        });
    });
    if (!posted)
        m_auto_reading = false;
}

// Gathers the facts and leaves the choice to auto_tick; an answer other than AutoTick::scan means
// this tick does nothing.
void QuiverlyTvAdminTab::auto_check_decide(const Record& settings)
{
    AutoTickInput input;
    // A setting that is absent or empty gets the fallback text. Without any stored values,
    // auto_tick is given "6" hours and a last check of "0".
    const auto stored = [&](const char* key, const char* fallback) {
        const std::string value = text_of(settings, key);
        return value.empty() ? std::string(fallback) : value;
    };
    input.interval_hours = stored("check_interval_hours", "6");
    input.last_check = stored("last_backup_check", "0");
    // Whole seconds since the clock's epoch, the unit in which on_auto_check_failed sets
    // m_auto_retry_after, so the two can be compared.
    input.now =
        std::chrono::duration_cast<std::chrono::seconds>(m_clock.system_now().time_since_epoch()).count();
    input.retry_after = m_auto_retry_after;
    // Asked here and not in the tick, because a worker may have started while the settings were
    // being read.
    input.worker_running = worker_running();
    input.backup_channel = text_of(settings, "backup_channel_id");
    input.has_client = account().has_value();
    if (auto_tick(input) != AutoTick::scan)
        return;
    // No saver is passed, so an unattended scan does not store unsaved edits, and it uses the
    // stored backup channel instead of the one shown in the combo.
    start_worker(
        new ScanBackupChannelWorker(env(true), input.backup_channel, 300, this),
        QStringLiteral("Controllo automatico backup Canale Master..."),
        [this](const Record& r) {
            m_auto_failures = 0;
            m_auto_retry_after = 0;
            return QStringLiteral("Controllo automatico: %1 backup aggiornati.").arg(r.get<int>());
        },
        [this](const QString& error) { on_auto_check_failed(error); });
}

void QuiverlyTvAdminTab::on_auto_check_failed(const QString& error)
{
    // Counts failures in a row, since a successful scan sets it back to 0. Only the value 1 shows
    // a box; later ones add log lines.
    ++m_auto_failures;
    // A failure at second 5000 gives 5000 + kAutoCheckRetrySeconds, which auto_check_decide hands
    // to auto_tick. The log text below names 10 minutes in words, so a change to the constant does
    // not reach it.
    m_auto_retry_after =
        std::chrono::duration_cast<std::chrono::seconds>(m_clock.system_now().time_since_epoch()).count() +
        kAutoCheckRetrySeconds;
    append_log(QStringLiteral("Errore: ") + error);
    // One box for a run of failures: the person may be away, and boxes would pile up.
    if (m_auto_failures == 1)
        box(true, QString::fromUtf8(kTitle), error);
    else
        append_log(QStringLiteral("Controllo automatico fallito di nuovo: nuovo tentativo tra 10 minuti."));
}

} // namespace qv::pages::server::tv_admin
