/*
 * Shows the FUSE settings as a form, saves what was changed in it, and mounts, unmounts and polls
 * the mount. Tables of settings drive the form: build makes one field per entry and files it under
 * its key, then show_config and values walk those maps to move data in and out. Blocking work goes
 * through run_job as a job whose first half calls the services and whose returned half touches the
 * widgets. The configuration last shown is kept as the baseline that save compares with. A timer
 * refreshes the status, with at most one status read under way at a time.
 */
#include "pages/exports/fuse_tab.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "exports/fuse/fuse_launch.h"
#include "file_manager/index_access.h"
#include "pages/exports/export_editor.h"
#include "pages/exports/page_worker.h"
#include "storage/settings/settings_rules.h"
#include "storage/settings/settings_store.h"
#include "ui/wheel_focus.h"

namespace qv::pages::exports {

namespace {

using nlohmann::json;
using qv::exports::OkMessage;
using qv::exports::fuse::FuseState;

// The mount's state is read again every two seconds; a tick that finds the previous read
// unfinished is skipped.
constexpr int kPollMs = 2000;

const QString kAllowOtherWarning = QStringLiteral(
    "Attenzione: con allow_other anche gli altri utenti di questo computer potranno leggere i file del drive "
    "attraverso il mount.");
const QString kSharedExportsNote =
    QStringLiteral("Il mount mostra le esportazioni della condivisione WebDAV (pagina \"Supporto Rclone WebDAV\").");

// The kind picks both the field built for a setting and the JSON type it is saved as: a check box
// gives a boolean, a line edit a string, and the two number kinds a spin box that gives an integer
// or a floating-point value.
enum class Kind
{
    flag,
    integer,
    decimal,
    text,
};

// `key` is the name in the configuration and also the key of the field in the Widgets maps. `min`
// and `max` are read for the number kinds alone; flags and texts leave them at zero.
struct KeySetting
{
    const char* key;
    Kind kind;
    const char* label;
    double min = 0;
    double max = 0;
};

// A new row here is enough for a setting to be built, loaded and saved. FUSE_ALLOW_OTHER has to
// stay in the table, because build and update_notes fetch its check box with at(), which throws
// for an unknown key.
const KeySetting kMountKeys[] = {
    {"FUSE_ENABLED", Kind::flag, "FUSE abilitato (WebDAV resta spento)"},
    {"FUSE_MOUNTPOINT", Kind::text, "Cartella di mount"},
    {"FUSE_ALLOW_OTHER", Kind::flag, "Consenti l'accesso agli altri utenti (allow_other)"},
    {"FUSE_AUTO_START", Kind::flag, "Monta all'avvio"},
    {"FUSE_SAFE_NAMES", Kind::flag, "Nomi sicuri per ogni sistema"},
    {"FUSE_SAFE_NAME_MAX_BYTES", Kind::integer, "Lunghezza massima dei nomi (byte)", 80, 255},
    {"FUSE_ENTRY_TIMEOUT", Kind::decimal, "Validità dei nomi nel kernel (s)", 0, 86400},
    {"FUSE_ATTR_TIMEOUT", Kind::decimal, "Validità degli attributi nel kernel (s)", 0, 86400},
    {"FUSE_REVISION_CHECK_INTERVAL_SECONDS", Kind::decimal, "Controllo modifiche dell'indice (s)", 0, 3600},
};

// The ranges are enforced by the spin boxes, which clamp what they are given: a stored
// FUSE_READ_MAX_CONCURRENCY of 500 shows as 256 and then counts as a change at the next save. The
// largest limit, 17179869184 bytes or 16 GiB, does not fit a 32-bit int, which is why the bounds
// are doubles; a double holds it exactly.
const KeySetting kReadKeys[] = {
    {"FUSE_READ_ENABLED", Kind::flag, "Lettura dei file abilitata"},
    {"FUSE_READ_TIMEOUT_SECONDS", Kind::integer, "Tempo massimo di una lettura (s)", 1, 3600},
    {"FUSE_READ_MAX_CONCURRENCY", Kind::integer, "Letture contemporanee", 1, 256},
    {"FUSE_READ_QUEUE_TIMEOUT_SECONDS", Kind::integer, "Attesa massima in coda (s)", 1, 300},
    {"FUSE_PREFETCH_ENABLED", Kind::flag, "Lettura anticipata"},
    {"FUSE_PREFETCH_BYTES", Kind::integer, "Dimensione del blocco (byte)", 65536, 33554432},
    {"FUSE_PREFETCH_CACHE_BYTES", Kind::integer, "Cache dei blocchi (byte)", 0, 17179869184.0},
    {"FUSE_PREFETCH_CONCURRENCY", Kind::integer, "Letture anticipate contemporanee", 1, 128},
    {"FUSE_PREFETCH_QUEUE_LIMIT", Kind::integer, "Coda della lettura anticipata (blocchi)", 16, 200000},
    {"FUSE_PREFETCH_READ_AHEAD_RANGES", Kind::integer, "Blocchi letti in anticipo", 0, 32},
    {"FUSE_PREFETCH_READDIR_LIMIT", Kind::integer, "Anticipo all'elenco delle cartelle (voci)", 0, 10000},
    {"FUSE_PREFETCH_OPEN_SIBLING_LIMIT", Kind::integer, "Anticipo dei file vicini", 0, 512},
    {"FUSE_PREFETCH_MAX_FILE_BYTES", Kind::integer, "File letti interi fino a (byte)", 0, 1073741824},
    {"FUSE_DIR_CACHE_ENTRIES", Kind::integer, "Cache cartelle (voci)", 0, 500000},
    {"FUSE_NODE_CACHE_ENTRIES", Kind::integer, "Cache nodi (voci)", 1000, 2000000},
    {"FUSE_ATTR_CACHE_ENTRIES", Kind::integer, "Cache attributi (voci)", 1000, 2000000},
};

// These go out as trimmed strings, and an empty field is saved as an empty string rather than left
// out.
const KeySetting kPathKeys[] = {
    {"FUSE_INTERNAL_HTTP_BASE_URL", Kind::text, "Indirizzo del bridge (vuoto: il server locale)"},
    {"FUSE_STATUS_PATH", Kind::text, "File di stato (vuoto: predefinito)"},
    {"FUSE_PID_PATH", Kind::text, "File pid (vuoto: predefinito)"},
    {"FUSE_LOG_PATH", Kind::text, "File di log (vuoto: predefinito)"},
};

// A state without a translation is shown under its own name instead of being hidden.
QString state_text(const std::string& state)
{
    if (state == "mounted")
        return QStringLiteral("montato");
    if (state == "stopped")
        return QStringLiteral("fermo");
    if (state == "error")
        return QStringLiteral("errore");
    return QString::fromStdString(state);
}

/// The FUSE exports' folder paths from the index; blocking (the page's worker).
std::map<std::string, std::string> export_paths_of(const json& config,
                                                   const std::function<std::filesystem::path()>& index_path)
{
    // The index path is asked for just when there is a list to resolve. A configuration that is
    // not an object, such as the null one save() has after a failure, gives no paths.
    const auto list = config.is_object() ? config.find("FUSE_EXPORTS") : config.end();
    if (!index_path || !config.is_object() || list == config.end())
        return {};
    return export_folder_paths(*list, index_path());
}

} // namespace

// The pointers do not own their widgets: Qt deletes those through their parents. The maps are
// keyed by setting key, so loading and saving can loop over them without naming single settings.
struct FuseTab::Widgets
{
    std::map<std::string, QCheckBox*> flags;
    std::map<std::string, QDoubleSpinBox*> numbers;
    // Holds the same keys as `numbers`; values() looks each one up here to choose between an
    // integer and a decimal.
    std::map<std::string, Kind> number_kinds;
    std::map<std::string, QLineEdit*> texts;
    QLabel* allow_other_warning = nullptr;
    QLabel* shared_note = nullptr;
    ExportEditor* exports = nullptr;
    QLabel* state = nullptr;
    QLabel* pid = nullptr;
    QLabel* mount_point = nullptr;
    QLabel* last_error = nullptr;
    QPlainTextEdit* log = nullptr;
    QLabel* outcome = nullptr;
    QPushButton* mount = nullptr;
    QPushButton* unmount = nullptr;
};

// The order matters: the services get their defaults first, then build() copies the index path
// function into the export editor, and reload() comes last because its answers are written into
// the finished widgets.
FuseTab::FuseTab(QWidget* parent, FuseTabServices services)
    : QWidget(parent)
    , m_services(std::move(services))
    , m_w(std::make_unique<Widgets>())
    , m_jobs(new PageWorker(this))
{
    setObjectName(QStringLiteral("fuseTabFuseTab"));
    connect(m_jobs, &PageWorker::job_finished, this, &FuseTab::job_finished);
    // A service the caller left empty is replaced by the real one, so the code below can call them
    // all without testing for empty functions.
    auto& s = m_services;
    if (!s.get_config)
        s.get_config = [] { return storage::settings::get_config(); };
    if (!s.save_config)
        s.save_config = [](const json& changes) { return storage::settings::save_config(changes); };
    if (!s.index_path)
        s.index_path = [] { return qv::file_manager::IndexRef::current().db_path; };
    if (!s.start_mount)
        s.start_mount = [] { return qv::exports::fuse::start_configured_fuse_process(); };
    if (!s.stop_mount)
        s.stop_mount = [] { return qv::exports::fuse::stop_configured_fuse_process(); };
    // This default copies the get_config and index_path functions, so it has to come after both
    // have been filled in; taken earlier, the copies could be empty. With a replaced configuration
    // source, the status is read from that same source.
    if (!s.status)
        s.status = [get_config = s.get_config, index_path = s.index_path] {
            qv::exports::fuse::FuseContext context;
            context.settings = get_config;
            context.db_path = index_path();
            return qv::exports::fuse::fuse_status(context);
        };
    build();
    m_poll = new QTimer(this);
    m_poll->setInterval(kPollMs);
    connect(m_poll, &QTimer::timeout, this, &FuseTab::refresh_status);
    m_poll->start();
    reload();
}

FuseTab::~FuseTab()
{
    // The worker's jobs hand their answers back through post_to_gui, which drops them once we are gone.
    m_jobs->stop();
}

// Builds the groups from top to bottom inside a scroll area. The fields must be in the maps before
// the connections and the closing update_notes(), which look them up by key.
void FuseTab::build()
{
    auto* outer = new QVBoxLayout(this);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("fuseScrollArea"));
    scroll->setWidgetResizable(true);
    outer->addWidget(scroll);
    auto* body = new QWidget(scroll);
    auto* column = new QVBoxLayout(body);
    scroll->setWidget(body);

    const auto group = [body, column](const QString& title, const char* name) {
        auto* box = new QGroupBox(title, body);
        box->setObjectName(QString::fromLatin1(name));
        column->addWidget(box);
        return box;
    };
    // Takes the table by reference to its array, so the loop knows its length. The fields are made
    // without a parent; adding them to the form gives them one, and with it an owner.
    const auto add_keys = [this](QFormLayout* form, const auto& keys) {
        for (const KeySetting& setting : keys) {
            const QString label = QString::fromUtf8(setting.label);
            if (setting.kind == Kind::flag) {
                auto* box = new QCheckBox(label);
                box->setObjectName(key_object_name(setting.key, "CheckBox"));
                // The check box carries its own text, so it takes the whole row and needs no label
                // beside it.
                form->addRow(box);
                m_w->flags[setting.key] = box;
            } else if (setting.kind == Kind::text) {
                auto* edit = new QLineEdit;
                edit->setObjectName(key_object_name(setting.key, "LineEdit"));
                form->addRow(label, edit);
                m_w->texts[setting.key] = edit;
            } else {
                // Whole numbers use the floating-point spin box too, with no decimals, because
                // QSpinBox is limited to int and the block cache may go up to 16 GiB. Decimals
                // keep one place, so 1.26 is shown and saved as 1.3.
                auto* spin = new QDoubleSpinBox;
                spin->setObjectName(key_object_name(setting.key, "SpinBox"));
                spin->setDecimals(setting.kind == Kind::decimal ? 1 : 0);
                spin->setRange(setting.min, setting.max);
                form->addRow(label, spin);
                m_w->numbers[setting.key] = spin;
                m_w->number_kinds[setting.key] = setting.kind;
            }
        }
    };

    auto* status = group(QStringLiteral("Stato"), "fuseStatusGroupBox");
    auto* status_form = new QFormLayout(status);
    const auto status_label = [status](const char* name) {
        auto* label = new QLabel(status);
        label->setObjectName(QString::fromLatin1(name));
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        label->setWordWrap(true);
        return label;
    };
    m_w->state = status_label("fuseStateLabel");
    m_w->pid = status_label("fusePidLabel");
    m_w->mount_point = status_label("fuseMountPointLabel");
    m_w->last_error = status_label("fuseLastErrorLabel");
    m_w->log = new QPlainTextEdit(status);
    m_w->log->setObjectName(QStringLiteral("fuseLogPlainTextEdit"));
    m_w->log->setReadOnly(true);
    m_w->log->setMaximumHeight(180);
    m_w->outcome = status_label("fuseOutcomeLabel");
    auto* actions = new QHBoxLayout;
    m_w->mount = new QPushButton(QStringLiteral("Monta"), status);
    m_w->mount->setObjectName(QStringLiteral("fuseMountPushButton"));
    m_w->unmount = new QPushButton(QStringLiteral("Smonta"), status);
    m_w->unmount->setObjectName(QStringLiteral("fuseUnmountPushButton"));
    actions->addWidget(m_w->mount);
    actions->addWidget(m_w->unmount);
    actions->addStretch(1);
    status_form->addRow(QStringLiteral("Stato"), m_w->state);
    status_form->addRow(QStringLiteral("Pid"), m_w->pid);
    status_form->addRow(QStringLiteral("Cartella di mount"), m_w->mount_point);
    status_form->addRow(QStringLiteral("Ultimo errore"), m_w->last_error);
    status_form->addRow(QStringLiteral("Log (ultime righe)"), m_w->log);
    status_form->addRow(actions);
    status_form->addRow(m_w->outcome);

    auto* mount = group(QStringLiteral("Mount"), "fuseMountGroupBox");
    auto* mount_form = new QFormLayout(mount);
    add_keys(mount_form, kMountKeys);
    m_w->allow_other_warning = new QLabel(kAllowOtherWarning, mount);
    m_w->allow_other_warning->setObjectName(QStringLiteral("fuseAllowOtherWarningLabel"));
    m_w->allow_other_warning->setWordWrap(true);
    mount_form->addRow(m_w->allow_other_warning);

    auto* exported = group(QStringLiteral("Esportazioni"), "fuseExportsGroupBox");
    auto* exports_layout = new QVBoxLayout(exported);
    // This switch is built by hand, as it belongs beside the export editor, but it is entered in
    // `flags` so that loading and saving treat it like the table's settings.
    auto* shared = new QCheckBox(QStringLiteral("Usa le esportazioni della condivisione WebDAV"), exported);
    shared->setObjectName(key_object_name("FUSE_USE_WEBDAV_EXPORTS", "CheckBox"));
    m_w->flags["FUSE_USE_WEBDAV_EXPORTS"] = shared;
    m_w->shared_note = new QLabel(kSharedExportsNote, exported);
    m_w->shared_note->setObjectName(QStringLiteral("fuseSharedExportsLabel"));
    m_w->shared_note->setWordWrap(true);
    m_w->exports = new ExportEditor(exported, QStringLiteral("fuse"), m_services.index_path);
    exports_layout->addWidget(shared);
    exports_layout->addWidget(m_w->shared_note);
    exports_layout->addWidget(m_w->exports);

    auto* reads = group(QStringLiteral("Letture e cache"), "fuseReadsGroupBox");
    add_keys(new QFormLayout(reads), kReadKeys);
    auto* paths = group(QStringLiteral("Indirizzo e file"), "fusePathsGroupBox");
    add_keys(new QFormLayout(paths), kPathKeys);

    auto* save_row = new QHBoxLayout;
    auto* save_button = new QPushButton(QStringLiteral("Salva impostazioni"), body);
    save_button->setObjectName(QStringLiteral("fuseSavePushButton"));
    save_row->addStretch(1);
    save_row->addWidget(save_button);
    column->addLayout(save_row);
    column->addStretch(1);

    // Both notes follow the boxes as they are clicked, so the warning appears before anything is
    // saved.
    connect(m_w->flags.at("FUSE_ALLOW_OTHER"), &QCheckBox::toggled, this, [this] { update_notes(); });
    connect(shared, &QCheckBox::toggled, this, [this] { update_notes(); });
    connect(m_w->mount, &QPushButton::clicked, this, &FuseTab::mount);
    connect(m_w->unmount, &QPushButton::clicked, this, &FuseTab::unmount);
    connect(save_button, &QPushButton::clicked, this, &FuseTab::save);
    ui::wheel_needs_focus(*body);
    // Sets the first state while the boxes are still unchecked: the warning and the note are
    // hidden and the editor is enabled until the configuration arrives.
    update_notes();
}

// Reads the check boxes, not the loaded configuration. With shared exports the editor is disabled
// but keeps its rows, and values() still includes them, so switching back finds the tab's own list
// again.
void FuseTab::update_notes()
{
    m_w->allow_other_warning->setVisible(m_w->flags.at("FUSE_ALLOW_OTHER")->isChecked());
    const bool shared = m_w->flags.at("FUSE_USE_WEBDAV_EXPORTS")->isChecked();
    m_w->shared_note->setVisible(shared);
    m_w->exports->setEnabled(!shared);
}

// `job` does the blocking part and returns the function that updates the page. Jobs take copies of
// the services they call and a QPointer to the tab, tested in the returned part, so an answer that
// comes after the tab has gone is dropped. A text the worker reports itself goes to the outcome
// label.
void FuseTab::run_job(std::function<std::function<void()>()> job)
{
    m_jobs->run(std::move(job), [self = QPointer<FuseTab>(this)](const QString& text) {
        if (self)
            self->m_w->outcome->setText(text);
    });
}

bool FuseTab::idle() const
{
    return m_jobs->idle();
}

// Reads the configuration anew and replaces what the fields show, including edits not yet saved.
// The folder paths are resolved in the same job, because that lookup reads the index and would
// block the page.
void FuseTab::reload()
{
    auto get_config = m_services.get_config;
    auto index_path = m_services.index_path;
    run_job([self = QPointer<FuseTab>(this), get_config, index_path] {
        json config = get_config();
        auto paths = export_paths_of(config, index_path);
        return std::function<void()>([self, config = std::move(config), paths = std::move(paths)] {
            if (self)
                self->show_config(config, paths);
        });
    });
    refresh_status();
}

void FuseTab::show_config(const json& config, const std::map<std::string, std::string>& paths)
{
    // This becomes the baseline for save(), so it has to be the configuration as read and not the
    // values the fields made of it.
    m_loaded = config;
    for (auto& [key, box] : m_w->flags) {
        // Keeps the toggled signals from running update_notes() for half-loaded settings; the call
        // at the end does it once for all of them.
        const QSignalBlocker block(box);
        const auto it = config.find(key);
        box->setChecked(it != config.end() && qv::storage::settings::switch_value(*it, false));
    }
    for (auto& [key, spin] : m_w->numbers) {
        const auto it = config.find(key);
        // A missing value or one that is not a number is set as 0, which the spin box raises to
        // its minimum: FUSE_SAFE_NAME_MAX_BYTES would show 80.
        spin->setValue(it != config.end() && it->is_number() ? it->get<double>() : 0.0);
    }
    for (auto& [key, edit] : m_w->texts) {
        const auto it = config.find(key);
        edit->setText(it != config.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                            : QString());
    }
    const auto list = config.find("FUSE_EXPORTS");
    // A missing list is passed as an empty array, which clears rows left from an earlier load.
    m_w->exports->set_exports(list != config.end() ? *list : json::array(), paths);
    update_notes();
}

// The counterpart of show_config: it collects every field, changed or not, under its setting key,
// and save() picks out the differences.
json FuseTab::values() const
{
    json out = json::object();
    for (const auto& [key, box] : m_w->flags)
        out[key] = box->isChecked();
    for (const auto& [key, spin] : m_w->numbers) {
        // The spin box gives a double, so an integer setting is rounded and stored as a JSON
        // integer: 8.0 becomes 8.
        if (m_w->number_kinds.at(key) == Kind::integer)
            out[key] = static_cast<std::int64_t>(std::llround(spin->value()));
        else
            out[key] = spin->value();
    }
    for (const auto& [key, edit] : m_w->texts)
        out[key] = edit->text().trimmed().toStdString();
    out["FUSE_EXPORTS"] = m_w->exports->exports();
    return out;
}

// Sends just the keys whose value differs from the loaded one, so the others are not written back.
// If 8 was loaded for FUSE_READ_MAX_CONCURRENCY and the field says 16, that key alone is sent.
void FuseTab::save()
{
    json changes = json::object();
    const json now = values();
    for (const auto& [key, value] : now.items()) {
        const auto it = m_loaded.find(key);
        // A key the configuration did not have counts as changed. Numbers compare by value across
        // JSON number types, so a stored 1 and a field's 1.0 are equal.
        if (it == m_loaded.end() || *it != value)
            changes[key] = value;
    }
    if (changes.empty()) {
        m_w->outcome->setText(QStringLiteral("Nessuna modifica da salvare."));
        return;
    }
    auto services = m_services;
    run_job([self = QPointer<FuseTab>(this), services, changes] {
        const auto saved = services.save_config(changes);
        // After a successful save the configuration is read back, so the fields and the baseline
        // show what the store now returns. After a failure it stays null, which leaves the user's
        // edits and the old baseline in place, and pressing save again sends the differences once
        // more.
        json config = saved.ok() ? services.get_config() : json();
        auto paths = export_paths_of(config, services.index_path);
        const QString text = saved.ok() ? QStringLiteral("Impostazioni FUSE salvate.")
                                        : QStringLiteral("Salvataggio non riuscito: ") +
                                              QString::fromStdString(saved.error().message);
        return std::function<void()>([self, config = std::move(config), text, paths = std::move(paths)] {
            if (!self)
                return;
            if (config.is_object())
                self->show_config(config, paths);
            // Written after show_config(), and on failure too, where the text carries the store's
            // error message.
            self->m_w->outcome->setText(text);
        });
    });
}

// Shared by mounting and unmounting: the call runs on the worker, and its message is shown whether
// it succeeded or not.
void FuseTab::run_mount_job(QPushButton* button, std::function<OkMessage()> call)
{
    // Disabled until the answer is back, so a second click cannot queue the same action again. The
    // other button stays usable.
    button->setEnabled(false);
    QPointer<QPushButton> held(button);
    run_job([self = QPointer<FuseTab>(this), held, call = std::move(call)] {
        const OkMessage outcome = call();
        return std::function<void()>([self, held, outcome] {
            if (!self)
                return;
            if (held)
                held->setEnabled(true);
            self->m_w->outcome->setText(QString::fromStdString(outcome.message));
            // Asks for the new state at once instead of waiting up to two seconds for the timer;
            // if a read is already under way, this request is skipped.
            self->refresh_status();
        });
    });
}

void FuseTab::mount()
{
    run_mount_job(m_w->mount, m_services.start_mount);
}

void FuseTab::unmount()
{
    run_mount_job(m_w->unmount, m_services.stop_mount);
}

// Called by the timer, by reload() and after each mount action. The pending flag is set here and
// cleared in the part of the job that updates the page, so the worker never touches it.
void FuseTab::refresh_status()
{
    if (m_status_pending)
        return; // a slow read is still on its way: polls do not pile up behind it
    m_status_pending = true;
    auto status = m_services.status;
    run_job([self = QPointer<FuseTab>(this), status] {
        FuseState state = status();
        return std::function<void()>([self, state = std::move(state)] {
            if (!self)
                return;
            // Cleared before the state is shown; from here on the next tick may start a new read.
            self->m_status_pending = false;
            self->show_status(state);
        });
    });
}

// Overwrites all the status fields with each answer, so nothing from an earlier state remains. A
// missing pid shows as a dash.
void FuseTab::show_status(const FuseState& state)
{
    m_w->state->setText(state_text(state.state));
    m_w->pid->setText(state.pid ? QString::number(*state.pid) : QStringLiteral("-"));
    m_w->mount_point->setText(QString::fromStdString(state.mount_point.string()) +
                              (state.mounted ? QStringLiteral(" (montato)") : QString()));
    QString error = QString::fromStdString(state.last_error);
    // The note joins the error in one label: on a second line if there is an error, alone if there
    // is none. With both empty the label shows a dash.
    if (!state.note.empty())
        error += (error.isEmpty() ? QString() : QStringLiteral("\n")) + QString::fromStdString(state.note);
    m_w->last_error->setText(error.isEmpty() ? QStringLiteral("-") : error);
    QStringList lines;
    for (const auto& line : state.log_tail)
        lines << QString::fromStdString(line);
    // The log is replaced as a whole by the lines that came with this state, not appended to.
    m_w->log->setPlainText(lines.join(QLatin1Char('\n')));
}

} // namespace qv::pages::exports
