/*
 * Shows and edits the WebDAV share's settings, password and exports, reports the state of the
 * share, and starts or stops its rclone mount. The widgets are filled from a configuration kept in
 * m_loaded; the steps and the save compare the widgets with that copy, so it has to follow what
 * the store holds. Slow work goes through run_job to one worker thread, with copies of the
 * services, and comes back as a closure that touches the widgets on the GUI thread after checking
 * a QPointer. A timer refreshes the mount line alone, while refresh_status gathers the whole
 * status.
 */
#include "pages/exports/webdav_tab.h"

#include <algorithm>
#include <map>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "base/crypto/base64.h"
#include "base/crypto/digest.h"
#include "base/process_runner.h"
#include "exports/fuse/fuse_launch.h"
#include "exports/rclone/rclone_conf.h"
#include "exports/rclone/rclone_mount.h"
#include "exports/webdav/dav_access.h"
#include "exports/webdav/webdav_config.h"
#include "file_manager/index_access.h"
#include "pages/exports/export_editor.h"
#include "pages/exports/page_worker.h"
#include "storage/data_root.h"
#include "storage/formats/channel_id_forms.h"
#include "storage/formats/identifier_crypto.h"
#include "storage/index/fs_tree.h"
#include "storage/settings/settings_rules.h"
#include "storage/settings/settings_store.h"
#include "ui/prompter.h"
#include "ui/wheel_focus.h"

namespace qv::pages::exports {

namespace {

using nlohmann::json;
using qv::exports::OkMessage;

// Length of the random salt that set_password draws anew for each password; it is stored base64url
// encoded beside the hash.
constexpr std::size_t kSaltBytes = 16;
// Upper bound for the scheduler table as a whole, shared by all kinds of rows and not granted to
// each kind.
constexpr int kSchedulerRows = 50;
constexpr int kMountPollMs = 2000; // as the FUSE tab: a mount ended elsewhere shows within two seconds

const QString kServerStartFailed = QStringLiteral("Non sono riuscito ad avviare il server Quiverly:\n%1");
const QString kLocalOnlyNote =
    QStringLiteral("Autenticazione disattivata: il server WebDAV risponderà solo ai client di questo computer.");
const QString kLanNote = QStringLiteral(
    "Il server parla HTTP senza cifratura: sulla rete locale nome utente e password viaggiano in chiaro.");
const QString kLanNeedsPassword =
    QStringLiteral("L'accesso dalla rete richiede una password: impostala prima di attivarlo.");
const QString kFuseWins = QStringLiteral(
    "FUSE è abilitato: WebDAV resta spento finché FUSE è attivo (FUSE ha la precedenza).");

// Decides which widget add_keys creates for a setting and which member of Widgets holds it
// afterwards, and so how show_config fills it and values() reads it.
enum class Kind
{
    flag,
    number,
    text,
    // Served by the single cache_mode pointer, which values() writes under one fixed key. A second
    // setting of this kind would replace the pointer, so it needs its own member and not just a
    // table row.
    choice,
};

// One row of the tables below. A flag, number or text row is enough to get a key shown, loaded,
// compared and saved, because those steps walk the maps that add_keys fills. A key may stand in
// one table only: a second entry would overwrite the first widget's pointer and leave that widget
// on the page, unread.
struct KeySetting
{
    const char* key;
    Kind kind;
    // UTF-8 text for the user; it is decoded with fromUtf8, so accented letters are fine here.
    const char* label;
    // Both bounds are inclusive and matter to number rows only. A number row that leaves them out
    // gets the range 0 to 0 and cannot be edited.
    int min = 0;
    int max = 0;
};

// One widget per key, in the groups of the page.
const KeySetting kShareKeys[] = {
    {"WEBDAV_ENABLED", Kind::flag, "Condivisione WebDAV attiva"},
    {"WEBDAV_ALLOW_LAN", Kind::flag, "Consenti l'accesso dalla rete locale"},
    {"WEBDAV_REQUIRE_AUTH", Kind::flag, "Richiedi autenticazione"},
    {"WEBDAV_AUTH_USERNAME", Kind::text, "Nome utente"},
};

// The two figures of a number row limit typing and loading alike: a stored 200 for
// WEBDAV_MAX_CLIENT_REQUESTS is shown as 128, and then counts as an unsaved change because 128
// differs from the loaded 200.
const KeySetting kLimitKeys[] = {
    {"WEBDAV_MAX_GLOBAL_REQUESTS", Kind::number, "Richieste contemporanee (totali)", 1, 512},
    {"WEBDAV_MAX_CLIENT_REQUESTS", Kind::number, "Richieste contemporanee per client", 1, 128},
    {"WEBDAV_MAX_TELEGRAM_STREAMS", Kind::number, "Letture Telegram contemporanee", 1, 128},
    {"WEBDAV_QUEUE_TIMEOUT_SECONDS", Kind::number, "Attesa massima in coda (s)", 1, 120},
    {"WEBDAV_RANGE_CACHE_MB", Kind::number, "Cache intervalli (MB)", 0, 4096},
    {"WEBDAV_RANGE_CACHE_MAX_ITEM_MB", Kind::number, "Cache intervalli: massimo per elemento (MB)", 0, 512},
    {"WEBDAV_DIR_CACHE_UNTIL_CHANGE", Kind::flag, "Cache cartelle fino alla prossima modifica"},
    {"WEBDAV_DIR_CACHE_SECONDS", Kind::number, "Cache cartelle: durata (s, 0 = senza limite)", 0, 3600},
    {"WEBDAV_DIR_CACHE_MB", Kind::number, "Cache cartelle (MB)", 0, 4096},
    {"WEBDAV_DIR_CACHE_MEMORY_MB", Kind::number, "Cache cartelle in memoria (MB)", 0, 1024},
    {"WEBDAV_DIR_CACHE_PERSISTENT", Kind::flag, "Conserva la cache cartelle tra gli avvii"},
    {"WEBDAV_SAFE_NAMES", Kind::flag, "Nomi sicuri per ogni sistema"},
    {"WEBDAV_SAFE_NAME_MAX_BYTES", Kind::number, "Lunghezza massima dei nomi (byte)", 80, 255},
    {"WEBDAV_AUTO_START", Kind::flag, "Monta con rclone all'avvio"},
};

const KeySetting kRcloneKeys[] = {
    {"WEBDAV_RCLONE_REMOTE_NAME", Kind::text, "Nome del remote"},
    {"WEBDAV_RCLONE_MOUNTPOINT", Kind::text, "Cartella di mount"},
    {"WEBDAV_RCLONE_VFS_CACHE_MODE", Kind::choice, "Cache VFS"},
    {"WEBDAV_RCLONE_READ_CHUNK_SIZE", Kind::text, "Blocco di lettura"},
    {"WEBDAV_RCLONE_READ_CHUNK_LIMIT", Kind::text, "Limite del blocco di lettura"},
    {"WEBDAV_RCLONE_BUFFER_SIZE", Kind::text, "Buffer"},
    {"WEBDAV_RCLONE_TRANSFERS", Kind::number, "Trasferimenti", 1, 64},
    {"WEBDAV_RCLONE_CHECKERS", Kind::number, "Controlli", 1, 128},
    {"WEBDAV_RCLONE_DIR_CACHE_TIME", Kind::text, "Durata cache cartelle"},
    {"WEBDAV_RCLONE_POLL_INTERVAL", Kind::text, "Intervallo di controllo"},
    {"WEBDAV_RCLONE_RC_ENABLED", Kind::flag, "Controllo remoto (rc)"},
    {"WEBDAV_RCLONE_RC_ADDR", Kind::text, "Indirizzo rc (solo locale)"},
    {"WEBDAV_RCLONE_DAEMON", Kind::flag, "Separato dall'applicazione"},
    {"WEBDAV_RCLONE_PRELOAD_CACHE", Kind::flag, "Precarica la cache delle cartelle"},
};

// Written to the configuration exactly as spelled here. The combo box is not editable, so a stored
// mode is selected only if it matches one of these entries.
const char* const kCacheModes[] = {"off", "minimal", "writes", "full"};

// Turns a JSON member into display text. Missing and null members both give an empty string,
// strings come without quotes, and other values are dumped, so 42 becomes "42" and true becomes
// "true". A value that is no object has no members to find and also gives an empty string.
QString text_of(const json& value, const char* key)
{
    const auto it = value.find(key);
    if (it == value.end() || it->is_null())
        return {};
    return QString::fromStdString(it->is_string() ? it->get<std::string>() : it->dump());
}

// Missing members and members of another type count as 0, so the number 8 gives 8 but the string
// "8" gives 0. Callers cannot tell an absent number from a real zero.
std::int64_t number_of(const json& value, const char* key)
{
    const auto it = value.find(key);
    return it != value.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

// Makes a read-only item, since the tables only display status. The caller has to hand it to
// setItem, which passes ownership to the table.
QTableWidgetItem* cell(const QString& text)
{
    auto* item = new QTableWidgetItem(text);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

/// The first non-empty text of a row's keys.
QString first_text(const json& row, std::initializer_list<const char*> keys)
{
    // The order of the keys is their priority, and an empty value falls through to the next one:
    // with an empty "bot_label" and "bot_username" set to "reader", the result is "reader".
    for (const char* key : keys)
        if (auto text = text_of(row, key); !text.isEmpty())
            return text;
    return {};
}

/// One channel of the status, however many forms (-100…, bare) the availability listed it under.
struct ChannelReaders
{
    // The highest count seen among the channel's forms, not their sum; 0 means that no bot can
    // read the channel.
    std::int64_t valid = 0;
    std::int64_t available = 0;
    // Bot names in the order they were first met, each one once.
    QStringList labels;
};

// Folds the availability rows of one channel into a single entry, so that the table has one line
// for each channel and a missing reader is counted once. Entries keep the order in which their
// bare form first appears. The search is linear, which suits the few channels a share has.
std::vector<std::pair<std::string, ChannelReaders>> channels_by_bare_form(const json& per_channel)
{
    std::vector<std::pair<std::string, ChannelReaders>> out;
    for (const auto& [ref, row] : per_channel.items()) {
        const std::string bare = storage::bare_channel_id(ref);
        auto at =
            std::find_if(out.begin(), out.end(), [&bare](const auto& seen) { return seen.first == bare; });
        if (at == out.end()) {
            out.emplace_back(bare, ChannelReaders{});
            // emplace_back may move the vector's storage and invalidates the end iterator that the
            // search returned, so the position is taken again before it is used.
            at = std::prev(out.end());
        }
        auto& readers = at->second;
        // Both forms describe the same channel, so their counts overlap and adding them would
        // count bots twice: 2 valid bots under one form and 3 under the other give 3, not 5.
        readers.valid = std::max(readers.valid, number_of(row, "valid_bots"));
        readers.available = std::max(readers.available, number_of(row, "available_bots"));
        if (const auto names = row.find("bot_labels"); names != row.end() && names->is_array())
            for (const auto& name : *names) {
                const auto label =
                    QString::fromStdString(name.is_string() ? name.get<std::string>() : name.dump());
                // A bot listed under both forms would otherwise appear twice in the last column.
                if (!readers.labels.contains(label))
                    readers.labels << label;
            }
    }
    return out;
}

// Gives an empty array when the configuration is no object or lacks the key. Callers rely on the
// first case: after a failed save the configuration is null, and the folder lookup then simply has
// nothing to look up.
json exports_of(const json& config, const char* key)
{
    const auto list = config.is_object() ? config.find(key) : config.end();
    return config.is_object() && list != config.end() ? *list : json::array();
}

std::filesystem::path index_of(const std::function<std::filesystem::path()>& index_path)
{
    return index_path ? index_path() : std::filesystem::path();
}

/// What each kind of scheduler row is called in its table.
struct SchedulerPart
{
    // Name of the array in the scheduler snapshot that holds this kind of row.
    const char* key;
    const char* label;
};

// The order counts: the table is filled in this sequence until it is full, so the kinds at the
// front get their rows first.
const SchedulerPart kSchedulerParts[] = {
    {"leases", "In uso"}, {"cooldowns", "In pausa"}, {"floods", "Flood wait"}, {"states", "Stato"}};

} // namespace

// Pointers to the page's controls, set once by build(). They own nothing: the widgets belong to
// their Qt parents. The three maps are keyed by setting name, which lets loading, reading and
// signal wiring loop over them without naming every control.
struct WebDavTab::Widgets
{
    std::map<std::string, QCheckBox*> flags;
    std::map<std::string, QSpinBox*> numbers;
    std::map<std::string, QLineEdit*> texts;
    // Stands outside the maps because it is the only choice setting; code that walks the maps has
    // to handle it separately.
    QComboBox* cache_mode = nullptr;
    QLabel* auth_note = nullptr;
    QLabel* lan_note = nullptr;
    QLabel* fuse_note = nullptr;
    // Not part of values(), so typed text does not count as an unsaved setting. set_password takes
    // it as the new password, and start_mount uses it to configure the rclone remote.
    QLineEdit* password = nullptr;
    QLineEdit* password_again = nullptr;
    QLabel* password_state = nullptr;
    ExportEditor* exports = nullptr;
    QLabel* address = nullptr;
    QLabel* mount = nullptr;
    QLabel* bots_summary = nullptr;
    QTableWidget* bots = nullptr;
    QLabel* scheduler_summary = nullptr;
    QTableWidget* scheduler = nullptr;
    // Shows the result of starting or stopping the mount, and also the text of an exception thrown
    // by any of the page's jobs.
    QLabel* outcome = nullptr;
    QLabel* steps_title = nullptr;
    // Exactly four labels, in the order of the steps array in update_steps; the two are matched by
    // index.
    std::vector<QLabel*> steps;
    QWidget* save_bar = nullptr;
    QLabel* save_feedback = nullptr;
    // Carries the same text as save_feedback. The page scrolls and has a save button at both ends,
    // so the message appears near whichever was pressed.
    QLabel* save_feedback_bottom = nullptr;
    QLabel* password_feedback = nullptr;
    QPushButton* start = nullptr;
    QPushButton* stop = nullptr;
    QPushButton* bot_tokens = nullptr;
};

// The order matters: the default services are filled in before build(), which hands index_path to
// the export editor, and the widgets exist before the timer and reload() can deliver anything to
// them.
WebDavTab::WebDavTab(QWidget* parent, WebDavTabServices services)
    : QWidget(parent)
    , m_services(std::move(services))
    , m_w(std::make_unique<Widgets>())
    , m_jobs(new PageWorker(this))
{
    setObjectName(QStringLiteral("webdavTabWebDavTab"));
    connect(m_jobs, &PageWorker::job_finished, this, &WebDavTab::job_finished);
    // Each function left empty gets the application's own implementation, so jobs may call these
    // seven without a check. public_base_url, bot_availability, scheduler_snapshot and
    // open_bot_tokens get no default and have to be tested wherever they are used.
    auto& s = m_services;
    if (!s.get_config)
        s.get_config = [] { return storage::settings::get_config(); };
    if (!s.save_config)
        s.save_config = [](const json& changes) { return storage::settings::save_config(changes); };
    if (!s.index_path)
        s.index_path = [] { return qv::file_manager::IndexRef::current().db_path; };
    if (!s.setup_remote)
        s.setup_remote = [](const std::optional<std::string>& password) {
            return qv::exports::rclone::setup_rclone_remote(password);
        };
    if (!s.start_mount)
        s.start_mount = [] { return qv::exports::fuse::start_rclone_mount_after_fuse(); };
    if (!s.stop_mount)
        s.stop_mount = [] { return qv::exports::rclone::stop_configured_rclone_mount(); };
    if (!s.mount_status)
        s.mount_status = [] {
            const auto status = qv::exports::rclone::rclone_mount_status();
            return MountStatus{status.mounted, status.mount_point.string(), status.pid};
        };
    build();
    m_mount_poll = new QTimer(this);
    m_mount_poll->setInterval(kMountPollMs);
    connect(m_mount_poll, &QTimer::timeout, this, &WebDavTab::refresh_mount);
    // The first tick comes only after a full interval; until then the mount line is filled by the
    // status job that reload() queues.
    m_mount_poll->start();
    reload();
}

// Reads only the mount's state, which is cheap enough to repeat on a timer; the bots and the
// scheduler wait for refresh_status.
void WebDavTab::refresh_mount()
{
    // Lets one mount read be outstanding at a time. The worker has a single thread, so while a job
    // runs for 20 seconds the timer fires about ten times, and without this flag each tick would
    // leave another read in the queue.
    if (m_mount_pending)
        return;
    m_mount_pending = true;
    // The job takes its own copy of the function and uses self only in the answer, on the GUI
    // thread; a QPointer may turn null at any moment when it is looked at from the worker.
    run_job([self = QPointer<WebDavTab>(this), read = m_services.mount_status] {
        MountStatus mount = read();
        return std::function<void()>([self, mount = std::move(mount)] {
            if (!self)
                return;
            self->m_mount_pending = false;
            self->show_mount(mount);
        });
    });
}

// Shared by the timer's read and by show_status, so both word the line alike. A mount without a
// known process id leaves out the bracket: "/mnt/share (pid 4321)" becomes just "/mnt/share".
void WebDavTab::show_mount(const MountStatus& mount)
{
    const QString point = QString::fromStdString(mount.mount_point);
    if (mount.mounted)
        m_w->mount->setText(
            QStringLiteral("Mount rclone attivo su %1%2")
                .arg(point, mount.pid ? QStringLiteral(" (pid %1)").arg(*mount.pid) : QString()));
    else
        m_w->mount->setText(QStringLiteral("Nessun mount rclone attivo (%1).").arg(point));
}

// Stops the worker while the members still exist. As a child object it would otherwise be stopped
// only by the QWidget base, after m_w and m_services have been destroyed. The call waits for a
// running job, so closing the page can take as long as that job does.
WebDavTab::~WebDavTab()
{
    // The worker's jobs hand their answers back through post_to_gui, which drops them once we are gone.
    m_jobs->stop();
}

// Uses the injected prompter if there is one and the Qt dialogs otherwise; the page does not own
// either.
ui::Prompter& WebDavTab::prompter() const
{
    return m_services.prompter != nullptr ? *m_services.prompter : ui::qt_prompter();
}

// Creates every control once and wires the signals last. The groups appear on the page in the
// order in which they are created here.
void WebDavTab::build()
{
    auto* outer = new QVBoxLayout(this);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("webdavScrollArea"));
    scroll->setWidgetResizable(true);
    outer->addWidget(scroll);
    auto* body = new QWidget(scroll);
    auto* column = new QVBoxLayout(body);
    scroll->setWidget(body);

    // Taken as a generic reference so that each table keeps its array length and the range loop
    // works for all three. The widgets are created without a parent; adding them to the form gives
    // them one.
    const auto add_keys = [this](QFormLayout* form, const auto& keys) {
        for (const KeySetting& setting : keys) {
            const QString label = QString::fromUtf8(setting.label);
            switch (setting.kind) {
            case Kind::flag: {
                auto* box = new QCheckBox(label);
                box->setObjectName(key_object_name(setting.key, "CheckBox"));
                form->addRow(box);
                // This entry is what makes the setting take part in loading, saving and the steps;
                // a box that is only added to the form would be ignored.
                m_w->flags[setting.key] = box;
                break;
            }
            case Kind::number: {
                auto* spin = new QSpinBox;
                spin->setObjectName(key_object_name(setting.key, "SpinBox"));
                // A QSpinBox starts with the range 0 to 99, so without this call a loaded cache
                // size of 4096 would be cut down to 99.
                spin->setRange(setting.min, setting.max);
                form->addRow(label, spin);
                m_w->numbers[setting.key] = spin;
                break;
            }
            case Kind::text: {
                auto* edit = new QLineEdit;
                edit->setObjectName(key_object_name(setting.key, "LineEdit"));
                form->addRow(label, edit);
                m_w->texts[setting.key] = edit;
                break;
            }
            case Kind::choice: {
                m_w->cache_mode = new QComboBox;
                m_w->cache_mode->setObjectName(key_object_name(setting.key, "ComboBox"));
                for (const char* mode : kCacheModes)
                    m_w->cache_mode->addItem(QString::fromLatin1(mode));
                form->addRow(label, m_w->cache_mode);
                break;
            }
            }
        }
    };
    // Adds a titled box to the end of the column, so the sequence of calls is the layout of the
    // page.
    const auto group = [body, column](const QString& title, const char* name) {
        auto* box = new QGroupBox(title, body);
        box->setObjectName(QString::fromLatin1(name));
        column->addWidget(box);
        return box;
    };

    // The share's steps first: what a new user needs before any client can read.
    auto* steps = group(QStringLiteral("Per usare la condivisione"), "webdavStepsGroupBox");
    auto* steps_layout = new QVBoxLayout(steps);
    m_w->steps_title = new QLabel(steps);
    m_w->steps_title->setObjectName(QStringLiteral("webdavStepsTitleLabel"));
    steps_layout->addWidget(m_w->steps_title);
    // The count has to agree with update_steps, which does nothing unless it finds four labels.
    // The object names count from 1: webdavStep1Label to webdavStep4Label.
    for (int i = 0; i < 4; ++i) {
        auto* step = new QLabel(steps);
        step->setObjectName(QStringLiteral("webdavStep%1Label").arg(i + 1));
        steps_layout->addWidget(step);
        m_w->steps.push_back(step);
    }
    // Only created here; update_steps shows it while the widgets differ from the loaded
    // configuration and hides it otherwise.
    m_w->save_bar = new QWidget(steps);
    m_w->save_bar->setObjectName(QStringLiteral("webdavSaveBarWidget"));
    auto* save_bar = new QHBoxLayout(m_w->save_bar);
    save_bar->setContentsMargins(0, 0, 0, 0);
    save_bar->addWidget(new QLabel(QStringLiteral("Ci sono modifiche non salvate."), m_w->save_bar));
    auto* save_now = new QPushButton(QStringLiteral("Salva"), m_w->save_bar);
    save_now->setObjectName(QStringLiteral("webdavSaveBarPushButton"));
    save_bar->addWidget(save_now);
    save_bar->addStretch(1);
    steps_layout->addWidget(m_w->save_bar);
    m_w->save_feedback = new QLabel(steps);
    m_w->save_feedback->setObjectName(QStringLiteral("webdavSaveFeedbackLabel"));
    m_w->save_feedback->setWordWrap(true);
    steps_layout->addWidget(m_w->save_feedback);

    auto* status = group(QStringLiteral("Stato"), "webdavStatusGroupBox");
    auto* status_layout = new QVBoxLayout(status);
    m_w->address = new QLabel(status);
    m_w->address->setObjectName(QStringLiteral("webdavAddressLabel"));
    // Lets the user select the address and copy it into a client.
    m_w->address->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_w->mount = new QLabel(status);
    m_w->mount->setObjectName(QStringLiteral("webdavMountLabel"));
    m_w->bots_summary = new QLabel(status);
    m_w->bots_summary->setObjectName(QStringLiteral("webdavBotsSummaryLabel"));
    m_w->bots_summary->setWordWrap(true);
    // Starts without rows; show_status fills the four columns by index, so a change to the headers
    // has to be made there too.
    m_w->bots = new QTableWidget(0, 4, status);
    m_w->bots->setObjectName(QStringLiteral("webdavBotsTableWidget"));
    m_w->bots->setHorizontalHeaderLabels({QStringLiteral("Canale"),
                                          QStringLiteral("Letture"),
                                          QStringLiteral("Bot disponibili"),
                                          QStringLiteral("Bot")});
    m_w->bots->horizontalHeader()->setStretchLastSection(true);
    m_w->bots->setMinimumHeight(110);
    m_w->scheduler_summary = new QLabel(status);
    m_w->scheduler_summary->setObjectName(QStringLiteral("webdavSchedulerSummaryLabel"));
    m_w->scheduler_summary->setWordWrap(true);
    m_w->scheduler = new QTableWidget(0, 5, status);
    m_w->scheduler->setObjectName(QStringLiteral("webdavSchedulerTableWidget"));
    m_w->scheduler->setHorizontalHeaderLabels({QStringLiteral("Tipo"),
                                               QStringLiteral("Bot"),
                                               QStringLiteral("Operazione"),
                                               QStringLiteral("Canale"),
                                               QStringLiteral("Stato")});
    m_w->scheduler->horizontalHeader()->setStretchLastSection(true);
    m_w->scheduler->verticalHeader()->setVisible(false);
    m_w->scheduler->setMinimumHeight(110);
    // The table can hold up to kSchedulerRows rows, so beyond this height it scrolls instead of
    // pushing the settings down the page.
    m_w->scheduler->setMaximumHeight(200);
    m_w->outcome = new QLabel(status);
    m_w->outcome->setObjectName(QStringLiteral("webdavOutcomeLabel"));
    m_w->outcome->setWordWrap(true);
    auto* actions = new QHBoxLayout;
    // Each call appends to the same row, so the buttons stand from left to right in the order of
    // the calls.
    const auto button = [status, actions](const QString& text, const char* name) {
        auto* b = new QPushButton(text, status);
        b->setObjectName(QString::fromLatin1(name));
        actions->addWidget(b);
        return b;
    };
    m_w->start = button(QStringLiteral("Avvia mount rclone"), "webdavStartPushButton");
    m_w->stop = button(QStringLiteral("Ferma mount rclone"), "webdavStopPushButton");
    auto* refresh = button(QStringLiteral("Aggiorna stato"), "webdavRefreshPushButton");
    m_w->bot_tokens = button(QStringLiteral("Bot Tokens…"), "webdavBotTokensPushButton");
    // The button has nothing to open without this service, so it stays visible but disabled.
    m_w->bot_tokens->setEnabled(static_cast<bool>(m_services.open_bot_tokens));
    actions->addStretch(1);
    status_layout->addWidget(m_w->address);
    status_layout->addWidget(m_w->mount);
    status_layout->addWidget(m_w->bots_summary);
    status_layout->addWidget(m_w->bots);
    status_layout->addWidget(new QLabel(QStringLiteral("Scheduler dei bot (ultime righe):"), status));
    status_layout->addWidget(m_w->scheduler_summary);
    status_layout->addWidget(m_w->scheduler);
    status_layout->addLayout(actions);
    status_layout->addWidget(m_w->outcome);

    auto* share = group(QStringLiteral("Condivisione"), "webdavShareGroupBox");
    auto* share_form = new QFormLayout(share);
    add_keys(share_form, kShareKeys);
    m_w->fuse_note = new QLabel(kFuseWins, share);
    m_w->fuse_note->setObjectName(QStringLiteral("webdavFuseNoteLabel"));
    m_w->auth_note = new QLabel(kLocalOnlyNote, share);
    m_w->auth_note->setObjectName(QStringLiteral("webdavAuthNoteLabel"));
    m_w->lan_note = new QLabel(kLanNote, share);
    m_w->lan_note->setObjectName(QStringLiteral("webdavLanNoteLabel"));
    // All three notes are form rows from the start, below the share's settings; update_guard_rails
    // later decides which of them are visible.
    for (QLabel* note : {m_w->fuse_note, m_w->auth_note, m_w->lan_note}) {
        note->setWordWrap(true);
        share_form->addRow(note);
    }

    auto* password = group(QStringLiteral("Password"), "webdavPasswordGroupBox");
    auto* password_form = new QFormLayout(password);
    m_w->password = new QLineEdit(password);
    m_w->password->setObjectName(QStringLiteral("webdavPasswordLineEdit"));
    m_w->password->setEchoMode(QLineEdit::Password);
    m_w->password_again = new QLineEdit(password);
    m_w->password_again->setObjectName(QStringLiteral("webdavPasswordAgainLineEdit"));
    m_w->password_again->setEchoMode(QLineEdit::Password);
    m_w->password_state = new QLabel(password);
    m_w->password_state->setObjectName(QStringLiteral("webdavPasswordStateLabel"));
    auto* password_buttons = new QHBoxLayout;
    auto* set = new QPushButton(QStringLiteral("Imposta password"), password);
    set->setObjectName(QStringLiteral("webdavSetPasswordPushButton"));
    auto* clear = new QPushButton(QStringLiteral("Rimuovi password"), password);
    clear->setObjectName(QStringLiteral("webdavClearPasswordPushButton"));
    password_buttons->addWidget(set);
    password_buttons->addWidget(clear);
    password_buttons->addStretch(1);
    password_form->addRow(QStringLiteral("Nuova password"), m_w->password);
    password_form->addRow(QStringLiteral("Ripeti password"), m_w->password_again);
    password_form->addRow(m_w->password_state);
    password_form->addRow(password_buttons);
    m_w->password_feedback = new QLabel(password);
    m_w->password_feedback->setObjectName(QStringLiteral("webdavPasswordFeedbackLabel"));
    m_w->password_feedback->setWordWrap(true);
    password_form->addRow(m_w->password_feedback);

    auto* exported = group(QStringLiteral("Esportazioni"), "webdavExportsGroupBox");
    auto* exports_layout = new QVBoxLayout(exported);
    // Receives the index_path service after the constructor has replaced an empty one with the
    // default.
    m_w->exports = new ExportEditor(exported, QStringLiteral("webdav"), m_services.index_path);
    exports_layout->addWidget(m_w->exports);

    auto* limits = group(QStringLiteral("Limiti e cache"), "webdavLimitsGroupBox");
    add_keys(new QFormLayout(limits), kLimitKeys);
    auto* rclone = group(QStringLiteral("rclone"), "webdavRcloneGroupBox");
    add_keys(new QFormLayout(rclone), kRcloneKeys);

    auto* save_row = new QHBoxLayout;
    auto* save_button = new QPushButton(QStringLiteral("Salva impostazioni"), body);
    save_button->setObjectName(QStringLiteral("webdavSavePushButton"));
    m_w->save_feedback_bottom = new QLabel(body);
    m_w->save_feedback_bottom->setObjectName(QStringLiteral("webdavSaveFeedbackBottomLabel"));
    save_row->addWidget(m_w->save_feedback_bottom, 1);
    save_row->addWidget(save_button);
    column->addLayout(save_row);
    column->addStretch(1);

    // These lookups throw if a key is missing, so the three names must remain flag rows in
    // kShareKeys. Qt calls slots in the order of connection: lan_toggled is connected before the
    // general step update below, so a tick it refuses is already undone when update_steps reads
    // the box.
    connect(m_w->flags.at("WEBDAV_ALLOW_LAN"), &QCheckBox::toggled, this, &WebDavTab::lan_toggled);
    connect(m_w->flags.at("WEBDAV_REQUIRE_AUTH"), &QCheckBox::toggled, this, [this] { update_guard_rails(); });
    connect(m_w->flags.at("WEBDAV_ENABLED"), &QCheckBox::toggled, this, [this] { update_guard_rails(); });
    connect(m_w->start, &QPushButton::clicked, this, &WebDavTab::start_mount);
    connect(m_w->stop, &QPushButton::clicked, this, &WebDavTab::stop_mount);
    connect(refresh, &QPushButton::clicked, this, &WebDavTab::refresh_status);
    connect(m_w->bot_tokens, &QPushButton::clicked, this, [this] {
        if (m_services.open_bot_tokens)
            m_services.open_bot_tokens();
    });
    connect(set, &QPushButton::clicked, this, &WebDavTab::set_password);
    connect(clear, &QPushButton::clicked, this, &WebDavTab::clear_password);
    connect(save_button, &QPushButton::clicked, this, &WebDavTab::save);
    connect(save_now, &QPushButton::clicked, this, &WebDavTab::save);
    // Every edit may tick or untick a step.
    for (auto& [key, box] : m_w->flags)
        connect(box, &QCheckBox::toggled, this, [this] { update_steps(); });
    for (auto& [key, spin] : m_w->numbers)
        connect(spin, &QSpinBox::valueChanged, this, [this] { update_steps(); });
    for (auto& [key, edit] : m_w->texts)
        connect(edit, &QLineEdit::textChanged, this, [this] { update_steps(); });
    connect(m_w->cache_mode, &QComboBox::currentTextChanged, this, [this] { update_steps(); });
    // The editor's table tells about added, removed and changed rows through its model, which
    // covers the exports without a signal of the editor's own.
    auto* rows = m_w->exports->table()->model();
    connect(rows, &QAbstractItemModel::rowsInserted, this, [this] { update_steps(); });
    connect(rows, &QAbstractItemModel::rowsRemoved, this, [this] { update_steps(); });
    connect(rows, &QAbstractItemModel::dataChanged, this, [this] { update_steps(); });
    ui::wheel_needs_focus(*body);
    // Brings the notes, the password line and the steps into a consistent state for the time until
    // the first configuration arrives.
    update_guard_rails();
}

// Hands a job to the worker. The text of an exception ends up in the outcome label, whichever
// action the job belonged to, so a job that should answer elsewhere, such as beside the password,
// has to turn its failures into a text itself.
void WebDavTab::run_job(std::function<std::function<void()>()> job)
{
    m_jobs->run(std::move(job), [self = QPointer<WebDavTab>(this)](const QString& text) {
        if (self)
            self->m_w->outcome->setText(text);
    });
}

bool WebDavTab::idle() const
{
    return m_jobs->idle();
}

// Reads the configuration on the worker and replaces the form's contents with it, including edits
// not saved yet. The folder paths are looked up in the same job because that needs the index. The
// status is read by a job of its own, so the form need not wait for it.
void WebDavTab::reload()
{
    // A copy for the job: the worker must not reach into the page, which belongs to the GUI
    // thread.
    auto services = m_services;
    run_job([self = QPointer<WebDavTab>(this), services] {
        json config = services.get_config();
        auto paths = export_folder_paths(exports_of(config, "WEBDAV_EXPORTS"), index_of(services.index_path));
        return std::function<void()>([self, config = std::move(config), paths = std::move(paths)] {
            if (self)
                self->show_config(config, paths);
        });
    });
    refresh_status();
}

// Fills the form from a complete configuration. m_loaded and m_has_password are set before any
// widget, because the setters below emit signals that run update_steps and update_guard_rails, and
// those compare with the two members.
void WebDavTab::show_config(const json& config, const std::map<std::string, std::string>& paths)
{
    m_loaded = config;
    const auto webdav = qv::exports::webdav::webdav_config_from(config);
    m_has_password = webdav.has_password();
    // Loading is no click by the user, so the LAN box stays silent until this function returns and
    // lan_toggled does not rewrite the note below the share's settings.
    const QSignalBlocker lan_block(m_w->flags.at("WEBDAV_ALLOW_LAN"));
    for (auto& [key, box] : m_w->flags) {
        const auto it = config.find(key);
        // A missing key counts as switched off, and switch_value interprets the stored form of the
        // others.
        box->setChecked(it != config.end() && qv::storage::settings::switch_value(*it, false));
    }
    // setValue clamps to the range from the tables, and a missing or non-numeric setting arrives
    // as 0, so it is shown as the row's minimum.
    for (auto& [key, spin] : m_w->numbers)
        spin->setValue(static_cast<int>(number_of(config, key.c_str())));
    for (auto& [key, edit] : m_w->texts)
        edit->setText(text_of(config, key.c_str()));
    m_w->cache_mode->setCurrentText(text_of(config, "WEBDAV_RCLONE_VFS_CACHE_MODE"));
    const auto list = config.find("WEBDAV_EXPORTS");
    // The paths travel with the list so that the editor can name the folders without reading the
    // index on the GUI thread.
    m_w->exports->set_exports(list != config.end() ? *list : json::array(), paths);
    update_guard_rails();
}

// Collects what the form shows, in the types that the configuration stores: booleans, integers,
// strings and the array of exports. The password's salt and hash are left out on purpose of this
// form, so an ordinary save cannot change them.
json WebDavTab::values() const
{
    json out = json::object();
    for (const auto& [key, box] : m_w->flags)
        out[key] = box->isChecked();
    for (const auto& [key, spin] : m_w->numbers)
        out[key] = spin->value();
    // Surrounding blanks are dropped, so a name typed as " share " is stored as "share" and adding
    // a blank at the end does not count as a change.
    for (const auto& [key, edit] : m_w->texts)
        out[key] = edit->text().trimmed().toStdString();
    out["WEBDAV_RCLONE_VFS_CACHE_MODE"] = m_w->cache_mode->currentText().toStdString();
    out["WEBDAV_EXPORTS"] = m_w->exports->exports();
    return out;
}

// Derives the notes, the password line and the permitted state of the LAN box from the
// authentication box, m_has_password and m_loaded. Call it after changing any of these; it ends by
// refreshing the steps.
void WebDavTab::update_guard_rails()
{
    const bool auth = m_w->flags.at("WEBDAV_REQUIRE_AUTH")->isChecked();
    m_w->auth_note->setVisible(!auth);
    m_w->lan_note->setVisible(true);
    // FUSE_ENABLED has no control on this page, so its value comes from the loaded configuration
    // and changes here only with the next load.
    const auto fuse = m_loaded.find("FUSE_ENABLED");
    m_w->fuse_note->setVisible(fuse != m_loaded.end() && qv::storage::settings::switch_value(*fuse, false));
    m_w->password_state->setText(m_has_password ? QStringLiteral("Password impostata.")
                                                : QStringLiteral("Nessuna password impostata."));
    // LAN access needs a password to ask for, and authentication on.
    auto* lan = m_w->flags.at("WEBDAV_ALLOW_LAN");
    if (lan->isChecked() && (!m_has_password || !auth)) {
        // Without the blocker, unticking would call lan_toggled and update_steps from inside this
        // function; the steps are brought up to date once, at the end. If the loaded configuration
        // had LAN access on, the unticked box now counts as an unsaved change.
        const QSignalBlocker block(lan);
        lan->setChecked(false);
    }
    update_steps();
}

// Answers a change of the LAN box. Switching it off needs no condition; switching it on needs a
// password that has been set and the authentication box ticked, else the tick is taken back at
// once and the note says why.
void WebDavTab::lan_toggled(bool on)
{
    if (!on)
        return;
    if (!m_has_password || !m_w->flags.at("WEBDAV_REQUIRE_AUTH")->isChecked()) {
        // Taking the tick back is not another decision by the user, so it must not call this
        // function again.
        const QSignalBlocker block(m_w->flags.at("WEBDAV_ALLOW_LAN"));
        m_w->flags.at("WEBDAV_ALLOW_LAN")->setChecked(false);
        // The reason stands above the usual warning and remains until the box is ticked with the
        // conditions met.
        m_w->lan_note->setText(kLanNeedsPassword + QStringLiteral("\n") + kLanNote);
        return;
    }
    m_w->lan_note->setText(kLanNote);
}

// The settings in which the form differs from m_loaded, with the form's values. With 64 loaded and
// 80 in the spin box, the result holds that one key with 80; a key absent from m_loaded counts as
// changed. Settings without a control here, such as FUSE_ENABLED, do not appear, so a save from
// this page does not touch them.
json WebDavTab::unsaved() const
{
    json changes = json::object();
    const json now = values();
    for (const auto& [key, value] : now.items()) {
        const auto it = m_loaded.find(key);
        if (it == m_loaded.end() || *it != value)
            changes[key] = value;
    }
    return changes;
}

// Recomputes the checklist from the widgets themselves, so it follows edits before they are saved.
// It runs after every edit and therefore reads only memory, not the configuration store.
void WebDavTab::update_steps()
{
    if (m_w->steps.size() != 4 || m_w->exports == nullptr)
        return;
    const bool on = m_w->flags.at("WEBDAV_ENABLED")->isChecked();
    const bool auth = m_w->flags.at("WEBDAV_REQUIRE_AUTH")->isChecked();
    const auto list = m_w->exports->exports();
    // One usable export is enough. An entry without "enabled" counts as enabled, but an entry
    // without a folder does not count: a list with a disabled folder and an enabled row whose
    // folder is empty leaves the step open.
    const bool exported = std::any_of(list.begin(), list.end(), [](const json& entry) {
        return entry.value("enabled", true) && !entry.value("folder_id", std::string()).empty();
    });
    const bool dirty = !unsaved().empty();
    // The three texts follow the second step's condition: a password that is set, one that is
    // required but missing, and none needed because authentication is off. Only the middle one
    // leaves the step open.
    const QString password = m_has_password ? QStringLiteral("Password impostata")
                             : auth
                                 ? QStringLiteral("Imposta una password (sezione Password)")
                                 : QStringLiteral("Password non richiesta: accesso solo da questo computer");
    // The entries correspond by position to the four labels made in build().
    const std::pair<bool, QString> steps[] = {
        {on, on ? QStringLiteral("Condivisione attiva") : QStringLiteral("Attiva \"Abilita WebDAV\"")},
        {m_has_password || !auth, password},
        {exported,
         exported ? QStringLiteral("Cartella esportata")
                  : QStringLiteral("Aggiungi una cartella in Esportazioni (\"Aggiungi cartella…\")")},
        {!dirty, dirty ? QStringLiteral("Salva le modifiche") : QStringLiteral("Impostazioni salvate")},
    };
    int done = 0;
    // With the share on, authentication required but no password, a folder exported and an edit
    // not saved, the first and third steps are ticked and the title reads 2/4.
    for (std::size_t i = 0; i < 4; ++i) {
        done += steps[i].first ? 1 : 0;
        m_w->steps[i]->setText((steps[i].first ? QStringLiteral("☑ ") : QStringLiteral("☐ ")) +
                               steps[i].second);
    }
    m_w->steps_title->setText(QStringLiteral("Passi completati: %1/4").arg(done));
    m_w->save_bar->setVisible(dirty);
}

// Sends only the differences to the store, so that settings changed elsewhere since the last load
// are not overwritten by this page's older copy of them.
void WebDavTab::save()
{
    const json changes = unsaved();
    if (changes.empty()) {
        show_save_feedback(QStringLiteral("Nessuna modifica da salvare."));
        return;
    }
    auto services = m_services;
    run_job([self = QPointer<WebDavTab>(this), services, changes] {
        const auto saved = services.save_config(changes);
        // After a successful save the configuration is read back, so that m_loaded holds what the
        // store now has and the page no longer counts as changed. After a failure it stays null,
        // which tells settings_done to leave the form and the user's edits alone.
        json config = saved.ok() ? services.get_config() : json();
        const QString text = saved.ok() ? QStringLiteral("Impostazioni WebDAV salvate.")
                                        : QStringLiteral("Salvataggio non riuscito: ") +
                                              QString::fromStdString(saved.error().message);
        auto paths = export_folder_paths(exports_of(config, "WEBDAV_EXPORTS"), index_of(services.index_path));
        return settings_done(self, std::move(config), text, std::move(paths));
    });
}

// Stores a salt and a derived hash, not the password. The two fields are checked on the GUI
// thread; the derivation is slow by design and runs on the worker together with the save.
void WebDavTab::set_password()
{
    const QString first = m_w->password->text();
    // An empty first field is refused even if both fields agree, so this button cannot be used to
    // remove the password.
    if (first.isEmpty() || first != m_w->password_again->text()) {
        m_w->password_feedback->setText(first.isEmpty()
                                            ? QStringLiteral("Scrivi la nuova password due volte.")
                                            : QStringLiteral("Le due password non coincidono."));
        return;
    }
    const std::string password = first.toStdString();
    // Emptied as soon as the text has been taken, whatever the job's result. After a failure it
    // has to be typed again, and a later start of the mount does not find it in the field.
    m_w->password->clear();
    m_w->password_again->clear();
    auto services = m_services;
    run_job([self = QPointer<WebDavTab>(this), services, password] {
        QString text;
        json config;
        const auto salt = crypto::random_bytes(kSaltBytes);
        // A failed salt passes its error on as the hash's error, so the single test below covers
        // both, and the salt is read only when there is one.
        auto hash = salt.ok() ? storage::derive_key_from_password(password, *salt, storage::kDefaultKeyIterations)
                              : Result<std::string>(salt.error());
        if (!hash.ok()) {
            text = QStringLiteral("Password non impostata: ") + QString::fromStdString(hash.error().message);
        } else if (const auto saved = services.save_config(
                       json{{"WEBDAV_AUTH_PASSWORD_SALT", crypto::base64url_encode(*salt)},
                            {"WEBDAV_AUTH_PASSWORD_HASH", *hash}});
                   !saved.ok()) {
            text = QStringLiteral("Password non impostata: ") + QString::fromStdString(saved.error().message);
        } else {
            // Reached only after both values were saved; on the failure paths the configuration
            // stays null and password_done changes nothing but the message.
            config = services.get_config();
            text = QStringLiteral("Password WebDAV impostata.");
            // rclone keeps its own copy of the password: a changed one rewrites our remote.
            if (find_on_path("rclone")) {
                // This is the moment when the plain password is at hand; later the store has only
                // its hash, from which rclone's copy could not be made. The result is merely added
                // to the message, because the WebDAV password is already in force even if the
                // remote could not be rewritten.
                const auto rewritten = services.setup_remote(password);
                text += QStringLiteral(" ") + QString::fromStdString(rewritten.message);
            }
        }
        return password_done(self, std::move(config), text);
    });
}

void WebDavTab::clear_password()
{
    auto services = m_services;
    run_job([self = QPointer<WebDavTab>(this), services] {
        // Without a password LAN access has nothing to ask for: it goes off with it.
        const auto saved = services.save_config(
            json{{"WEBDAV_AUTH_PASSWORD_SALT", ""}, {"WEBDAV_AUTH_PASSWORD_HASH", ""}, {"WEBDAV_ALLOW_LAN", false}});
        // Null after a failed save, so that the page goes on showing the password as set.
        json config = saved.ok() ? services.get_config() : json();
        const QString text = saved.ok() ? QStringLiteral("Password WebDAV rimossa.")
                                        : QString::fromStdString(saved.error().message);
        return password_done(self, std::move(config), text);
    });
}

// Looks through all ancestors, since tab widgets and scroll areas may lie between this page and
// its host. Null means that no ancestor manages a server, and start_mount then goes ahead without
// starting one.
ServerPageHost* WebDavTab::server_page() const
{
    for (QWidget* up = parentWidget(); up != nullptr; up = up->parentWidget()) {
        if (auto* host = dynamic_cast<ServerPageHost*>(up))
            return host;
    }
    return nullptr;
}

// Called at the end of the save job, on the worker: it only packs the results into a closure, and
// the widgets are touched when that closure runs on the GUI thread. It works without a page
// object, which may be gone by then.
std::function<void()> WebDavTab::settings_done(QPointer<WebDavTab> self,
                                               json config,
                                               QString text,
                                               std::map<std::string, std::string> paths)
{
    return [self, config = std::move(config), text = std::move(text), paths = std::move(paths)] {
        if (!self)
            return;
        // A failed save comes with a null configuration; the form then keeps the user's edits and
        // only the message appears.
        if (config.is_object())
            self->show_config(config, paths);
        self->show_save_feedback(text);
    };
}

void WebDavTab::show_save_feedback(const QString& text)
{
    m_w->save_feedback->setText(text);
    m_w->save_feedback_bottom->setText(text);
}

// Packs the result of setting or removing the password for the GUI thread. Unlike settings_done it
// does not reload the form.
std::function<void()> WebDavTab::password_done(QPointer<WebDavTab> self, json config, QString text)
{
    return [self, config = std::move(config), text = std::move(text)] {
        if (!self)
            return;
        // Only what the password job wrote is taken: the other controls may hold edits not saved yet.
        if (config.is_object()) {
            for (const char* key :
                 {"WEBDAV_AUTH_PASSWORD_SALT", "WEBDAV_AUTH_PASSWORD_HASH", "WEBDAV_ALLOW_LAN"}) {
                // m_loaded has to learn of these three as well: after the password is removed LAN
                // access is stored as off, and with the old value still in m_loaded the unticked
                // box would be reported as an unsaved change.
                if (const auto it = config.find(key); it != config.end())
                    self->m_loaded[key] = *it;
            }
            self->m_has_password = qv::exports::webdav::webdav_config_from(config).has_password();
            // Comes after m_has_password has been updated, so that a removed password also unticks
            // the LAN box and reopens its step.
            self->update_guard_rails();
        }
        self->m_w->password_feedback->setText(text);
    };
}

// Takes a pointer to the member and not the button itself, so the button is looked up only after
// the page is known to exist. start_mount passes &Widgets::start and stop_mount &Widgets::stop,
// and each gets back the button it disabled.
std::function<void()> WebDavTab::mount_done(QPointer<WebDavTab> self, QPushButton* Widgets::*button, OkMessage outcome)
{
    return [self, button, outcome = std::move(outcome)] {
        if (!self)
            return;
        (self->m_w.get()->*button)->setEnabled(true);
        self->m_w->outcome->setText(QString::fromStdString(outcome.message));
        // Asks for the real state afterwards instead of deriving it from the outcome, which says
        // only whether the command succeeded.
        self->refresh_status();
    };
}

// Starts the page's server first if a host is present and has none running, since the mount is a
// client of the share it serves. Everything that touches the configuration or rclone then runs in
// one job.
void WebDavTab::start_mount()
{
    if (auto* host = server_page(); host != nullptr && !host->server_thread()) {
        const auto started = host->start_server();
        if (!started.ok) {
            // Nothing has been queued or disabled at this point, so the user can simply try again
            // after closing the box.
            prompter().show_box(ui::BoxKind::critical,
                                this,
                                QStringLiteral("WebDAV"),
                                kServerStartFailed.arg(QString::fromStdString(started.message)));
            return;
        }
    }
    // Read here because widgets may be used on the GUI thread only.
    const std::string typed = m_w->password->text().toStdString();
    auto services = m_services;
    // Prevents a second click from queueing another start while this one is running; mount_done
    // enables the button again.
    m_w->start->setEnabled(false);
    run_job([self = QPointer<WebDavTab>(this), services, typed] {
        // Works from the stored configuration, so edits in the form have no effect on the mount
        // until they are saved.
        const json config = services.get_config();
        const auto webdav = qv::exports::webdav::webdav_config_from(config);
        // Stays a success if no branch below applies: authentication is on, a password is stored,
        // none was typed and rclone already has its remote. The mount then starts with the remote
        // as it is.
        OkMessage outcome{true, {}};
        if (webdav.require_auth && !webdav.has_password()) {
            outcome = OkMessage{false, "Imposta prima una password WebDAV: la condivisione la richiede."};
        } else if (!typed.empty()) {
            // A typed password wins even if a remote exists, which makes it possible to renew
            // rclone's copy from here.
            outcome = services.setup_remote(typed);
        } else if (!webdav.require_auth) {
            // Without authentication there is no password to pass on, so the remote is written on
            // every start without asking the user for anything.
            outcome = services.setup_remote(std::nullopt);
        } else if (!qv::exports::rclone::has_remote_section(
                       qv::exports::rclone::RcloneFiles::under(storage::data_root()).conf, webdav.rclone_remote_name)) {
            // The stored hash cannot be turned back into the password that rclone needs, so a
            // missing remote can only be set up after the user types it.
            outcome = OkMessage{false, "Scrivi la password WebDAV nel campo \"Nuova password\" per configurare rclone."};
        }
        if (outcome.ok)
            outcome = services.start_mount();
        return mount_done(self, &Widgets::start, outcome);
    });
}

void WebDavTab::stop_mount()
{
    auto services = m_services;
    // Disabled until mount_done runs, so that one stop is under way at a time.
    m_w->stop->setEnabled(false);
    run_job([self = QPointer<WebDavTab>(this), services] {
        const auto outcome = services.stop_mount();
        return mount_done(self, &Widgets::stop, outcome);
    });
}

// Gathers the status in one JSON object on the worker; show_status reads nothing but that object.
// Parts that do not apply are left out, and show_status takes a missing "bots", "scheduler" or
// "pid" as its own case.
void WebDavTab::refresh_status()
{
    auto services = m_services;
    run_job([self = QPointer<WebDavTab>(this), services] {
        const json config = services.get_config();
        const auto webdav = qv::exports::webdav::webdav_config_from(config);
        json status = json::object();
        status["local"] = qv::exports::rclone::local_share_url(config);
        std::string base = services.public_base_url ? services.public_base_url() : std::string();
        // All trailing slashes go before the path is added: "host//" becomes "host/webdav/". An
        // empty base stays empty, and the page then shows the local address in its place.
        while (!base.empty() && base.back() == '/')
            base.pop_back();
        status["public"] = base.empty() ? std::string() : base + "/webdav/";
        const auto mount = services.mount_status();
        status["mounted"] = mount.mounted;
        status["mount_point"] = mount.mount_point;
        if (mount.pid)
            status["pid"] = *mount.pid;
        // The exports' channels: those named, else the channels of the exported files.
        std::vector<std::string> refs;
        for (const auto& entry : webdav.exports) {
            std::vector<std::string> channels = entry.channels;
            if (channels.empty()) {
                // The index is searched only for exports that name no channels. If the lookup
                // fails, the export contributes no channels and the rest of the status is still
                // gathered.
                if (auto found = storage::index::read_fs_subtree_channels(services.index_path(), entry.folder_id);
                    found.ok())
                    channels = std::move(found).value();
            }
            // Each channel is asked about once even if several exports share it: {a, b} and {b, c}
            // give a, b, c. The comparison is by spelling; different forms of one channel are
            // merged later, in channels_by_bare_form.
            for (auto& channel : channels)
                if (std::find(refs.begin(), refs.end(), channel) == refs.end())
                    refs.push_back(std::move(channel));
        }
        // With no channel to ask about, "bots" stays absent, which the page reports as nothing to
        // check and not as an error.
        if (services.bot_availability && !refs.empty()) {
            const auto summary = services.bot_availability(refs);
            // A failure travels as an object with the single member "error", so it is shown in its
            // own place and does not cost the user the other parts of the status.
            status["bots"] = summary.ok() ? *summary : json{{"error", summary.error().message}};
        }
        if (services.scheduler_snapshot) {
            const auto snapshot = services.scheduler_snapshot();
            status["scheduler"] = snapshot.ok() ? *snapshot : json{{"error", snapshot.error().message}};
        }
        return std::function<void()>([self, status = std::move(status)] {
            if (self)
                self->show_status(status);
        });
    });
}

// Draws the gathered status from scratch: both tables are emptied first, so rows of an earlier
// status cannot linger.
void WebDavTab::show_status(const json& status)
{
    const QString local = text_of(status, "local");
    const QString public_address = text_of(status, "public");
    // The first line is the address to hand out. Without a public one it repeats the local
    // address, so it is not left blank.
    m_w->address->setText(QStringLiteral("Indirizzo della condivisione: %1\nIndirizzo locale: %2")
                              .arg(public_address.isEmpty() ? local : public_address, local));
    MountStatus mount{status.value("mounted", false), text_of(status, "mount_point").toStdString(), {}};
    // Left unset when the status has no process id, and show_mount then omits it from the text.
    if (const auto pid = status.find("pid"); pid != status.end() && pid->is_number_integer())
        mount.pid = pid->get<long>();
    show_mount(mount);

    m_w->bots->setRowCount(0);
    const auto bots = status.find("bots");
    // Three cases are kept apart: no channels were asked about, the check itself failed, or there
    // is a result to show.
    if (bots == status.end()) {
        m_w->bots_summary->setText(QStringLiteral("Bot di lettura: nessun canale da controllare."));
    } else if (bots->contains("error")) {
        m_w->bots_summary->setText(QStringLiteral("Bot di lettura non verificati: ") + text_of(*bots, "error"));
    } else {
        // Exports are read by bots only, never by the account: a channel without one cannot be read.
        int unread = 0;
        if (const auto per = bots->find("per_channel"); per != bots->end() && per->is_object()) {
            for (const auto& [bare, readers] : channels_by_bare_form(*per)) {
                const int at = m_w->bots->rowCount();
                m_w->bots->insertRow(at);
                // Counts channels that no valid bot can read; a channel whose bots are merely
                // unavailable at the moment is not among them. With valid counts of 2, 0 and 0 the
                // result is 2, and the advice below uses the plural.
                unread += readers.valid == 0 ? 1 : 0;
                m_w->bots->setItem(at, 0, cell(QString::fromStdString(bare)));
                m_w->bots->setItem(at,
                                   1,
                                   cell(readers.valid > 0
                                            ? QStringLiteral("Letture: %1 bot").arg(readers.valid)
                                            : QStringLiteral("Nessun bot può leggerlo")));
                m_w->bots->setItem(at, 2, cell(QString::number(readers.available)));
                m_w->bots->setItem(at, 3, cell(readers.labels.join(QStringLiteral(", "))));
            }
        }
        QString summary = QStringLiteral("Bot di lettura: %1 — %2 (validi %3, disponibili %4)")
                              .arg(text_of(*bots, "state"), text_of(*bots, "detail"))
                              .arg(number_of(*bots, "valid_bots"))
                              .arg(number_of(*bots, "available_bots"));
        if (unread > 0)
            summary +=
                QStringLiteral("\nLe letture delle esportazioni passano solo dai bot: aggiungine uno che "
                               "legga %1 in Impostazioni ▸ Bot Tokens.")
                    .arg(unread == 1 ? QStringLiteral("il canale") : QStringLiteral("i canali"));
        m_w->bots_summary->setText(summary);
        m_w->bots->resizeColumnsToContents(); // a few rows: every text whole
    }

    // Cleared together with the table, so that without a scheduler part neither an old summary nor
    // old rows remain.
    m_w->scheduler->setRowCount(0);
    m_w->scheduler_summary->clear();
    if (const auto scheduler = status.find("scheduler"); scheduler != status.end()) {
        if (scheduler->contains("error")) {
            m_w->scheduler_summary->setText(QStringLiteral("Scheduler non disponibile: ") +
                                            text_of(*scheduler, "error"));
        } else {
            if (const auto summary = scheduler->find("summary");
                summary != scheduler->end() && summary->is_object())
                m_w->scheduler_summary->setText(
                    QStringLiteral("Bot disponibili %1 · in uso %2 · in pausa %3 · in flood wait %4 · "
                                   "operazioni attive %5")
                        .arg(number_of(*summary, "available"))
                        .arg(number_of(*summary, "in_use"))
                        .arg(number_of(*summary, "cooldown"))
                        .arg(number_of(*summary, "flood"))
                        .arg(number_of(*summary, "active_operations")));
            // Walks the kinds in their fixed order and puts them all into one table, with the
            // kind's label in the first column. A kind that the snapshot lacks, or that is no
            // array, is skipped.
            for (const auto& part : kSchedulerParts) {
                const auto rows = scheduler->find(part.key);
                if (rows == scheduler->end() || !rows->is_array())
                    continue;
                for (const auto& row : *rows) {
                    // The limit looks at the rows already in the table, whatever their kind: 30
                    // leases and 25 cooldowns give 30 and 20 rows, and floods and states get none.
                    if (m_w->scheduler->rowCount() >= kSchedulerRows || !row.is_object())
                        break;
                    const int at = m_w->scheduler->rowCount();
                    m_w->scheduler->insertRow(at);
                    m_w->scheduler->setItem(at, 0, cell(QString::fromUtf8(part.label)));
                    // The kinds name their bot under different members, so the most readable name
                    // is tried first and the key comes last.
                    m_w->scheduler->setItem(
                        at,
                        1,
                        cell(first_text(row, {"bot_label", "bot_username", "bot", "label", "bot_key"})));
                    m_w->scheduler->setItem(at, 2, cell(first_text(row, {"operation", "plugin"})));
                    m_w->scheduler->setItem(at, 3, cell(first_text(row, {"channel_id", "channel"})));
                    m_w->scheduler->setItem(at, 4, cell(first_text(row, {"status", "reason", "error"})));
                }
            }
            m_w->scheduler->resizeColumnsToContents(); // at most kSchedulerRows rows
        }
    }
}

} // namespace qv::pages::exports
