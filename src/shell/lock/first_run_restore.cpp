#include "shell/lock/first_run_restore.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressDialog>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

#include "base/atomic_file.h"
#include "base/env.h"
#include "base/text/ascii.h"
#include "shell/config_values.h"
#include "shell/ports.h"
#include "shell/sp.h"
#include "storage/data_root.h"
#include "storage/settings/settings_store.h"
#include "ui/icon_helpers.h"
#include "ui/prompter.h"
#include "ui/worker_holder.h"

namespace qv::shell {

namespace {

namespace fs = std::filesystem;

constexpr int kDriveListLimit = 200;
const QString kRestoreUnavailable =
    QStringLiteral("Funzione di ripristino non disponibile (frontend.settings_gui).");
const QString kMissingKey = QStringLiteral("Backup cifrato: manca ENCRYPTION_KEY_ENC.");

bool mentions_loopback(const nlohmann::json& uri)
{
    if (!uri.is_string())
        return false;
    const std::string& text = uri.get_ref<const std::string&>();
    return text.find("localhost") != std::string::npos || text.find("127.0.0.1") != std::string::npos;
}

} // namespace

bool is_encrypted_archive(std::string_view file_name)
{
    return text::to_lower_ascii(file_name).ends_with(".enc");
}

CredentialSearch current_credential_search(const fs::path& data_root)
{
    CredentialSearch search;
    search.configured = config_text(storage::settings::get_config(), "DRIVE_CLIENT_SECRET_PATH");
    search.data_root = data_root;
    search.resource_dir = ui::resource_dir();
    std::error_code ec;
    search.working_dir = fs::current_path(ec);
    if (const auto res = env_text("QUIVERLY_RES_DIR"))
        search.env_res_dir = fs::path(*res);
    return search;
}

std::vector<fs::path> credential_candidates(const CredentialSearch& search)
{
    std::vector<fs::path> out;
    if (!search.configured.empty()) {
        std::error_code ec;
        const fs::path configured = storage::expand_user(search.configured);
        out.push_back(fs::absolute(configured, ec));
    }
    const char* const local[] = {
        "credentials.json", "resources/google_drive_credentials.json", "resources/credentials.json"};
    for (const char* name : local)
        out.push_back(search.data_root / name);
    for (const char* name : local)
        out.push_back(search.resource_dir / name);
    for (const char* name : local)
        out.push_back(search.working_dir / name);
    for (const fs::path& folder : {search.data_root, search.resource_dir, search.working_dir})
        out.push_back(folder / "Credentials.json");
    const char* const bundled[] = {"resources/google_drive_credentials.json",
                                   "resources/credentials.json",
                                   "google_drive_credentials.json",
                                   "credentials.json"};
    for (const std::optional<fs::path>& folder : {search.bundle_dir, search.env_res_dir})
        if (folder)
            for (const char* name : bundled)
                out.push_back(*folder / name);
    return out;
}

bool usable_credentials_file(const fs::path& file)
{
    std::error_code ec;
    if (!fs::is_regular_file(file, ec))
        return false;
    const Result<std::string> text = read_file(file);
    if (!text)
        return false;
    const nlohmann::json parsed = nlohmann::json::parse(text.value(), nullptr, false);
    if (!parsed.is_object())
        return false;
    if (const auto installed = parsed.find("installed"); installed != parsed.end() && installed->is_object())
        return true;
    const auto web = parsed.find("web");
    if (web == parsed.end() || !web->is_object())
        return false;
    const auto uris = web->find("redirect_uris");
    return uris != web->end() && uris->is_array() &&
           std::any_of(uris->begin(), uris->end(), mentions_loopback);
}

QString missing_credentials_text(const std::vector<fs::path>& candidates)
{
    QStringList lines;
    for (const fs::path& candidate : candidates)
        lines << QString::fromStdString(candidate.string());
    return QStringLiteral(
               "Manca un credentials.json Google Drive valido.\nServe un OAuth Client di tipo Desktop "
               "app.\n\nCercato in:\n- ") +
           lines.join(QStringLiteral("\n- "));
}

int drive_download_progress(double percent)
{
    int whole = 0;
    if (std::isfinite(percent))
        whole = static_cast<int>(std::clamp(percent, 0.0, 100.0));
    return 25 + whole * 65 / 100;
}

// --- DriveRestoreWorker ----------------------------------------------------------------------------------

DriveRestoreWorker::DriveRestoreWorker(std::shared_ptr<BackupRestorePort> backups,
                                       std::string folder_name,
                                       fs::path credentials_path,
                                       fs::path token_path,
                                       fs::path dest_path,
                                       QObject* parent)
    : QThread(parent)
    , m_backups(std::move(backups))
    , m_folder_name(std::move(folder_name))
    , m_credentials_path(std::move(credentials_path))
    , m_token_path(std::move(token_path))
    , m_dest_path(std::move(dest_path))
{
    setObjectName(QStringLiteral("DriveRestoreWorker"));
}

void DriveRestoreWorker::run()
{
    try {
        if (const std::optional<fs::path> local = download()) {
            Q_EMIT progressChanged(95);
            Q_EMIT stageChanged(QStringLiteral("Download completato. Preparazione ripristino..."));
            Q_EMIT progressChanged(100);
            Q_EMIT finishedOk(QString::fromStdString(local->string()));
        }
    } catch (const std::exception& e) {
        Q_EMIT errorOccurred(QString::fromUtf8(e.what()));
    }
}

std::optional<fs::path> DriveRestoreWorker::download()
{
    const auto fail = [this](const std::string& message) {
        Q_EMIT errorOccurred(QString::fromStdString(message));
        return std::nullopt;
    };
    Q_EMIT progressChanged(5);
    Q_EMIT stageChanged(QStringLiteral("Connessione a Google Drive..."));
    Result<std::unique_ptr<DriveBackupManager>> made = m_backups->make_drive_manager();
    if (!made)
        return fail(made.error().message);
    DriveBackupManager& drive = *made.value();
    if (auto authorized = drive.authorize(m_credentials_path, m_token_path, true); !authorized)
        return fail(authorized.error().message);

    Q_EMIT progressChanged(15);
    Q_EMIT stageChanged(QStringLiteral("Lettura elenco backup..."));
    Result<std::vector<DriveBackupItem>> listed = drive.list_backups(m_folder_name, kDriveListLimit);
    if (!listed)
        return fail(listed.error().message);
    std::vector<DriveBackupItem> items = std::move(listed).value();
    if (items.empty())
        return fail("Nessun backup trovato su Google Drive.");
    std::stable_sort(items.begin(), items.end(), [](const DriveBackupItem& a, const DriveBackupItem& b) {
        return a.modified_time > b.modified_time;
    });
    const DriveBackupItem& newest = items.front();
    const std::string name = newest.name.empty() ? std::string("drive_backup.zip") : newest.name;
    fs::path local = m_dest_path;
    if (is_encrypted_archive(newest.name))
        local += ".enc";

    Q_EMIT progressChanged(25);
    Q_EMIT stageChanged(QStringLiteral("Scarico backup più recente: %1").arg(QString::fromStdString(name)));
    std::function<void(double)> progress;
    if (drive.reports_progress())
        progress = [this](double percent) {
            Q_EMIT progressChanged(drive_download_progress(percent));
        };
    else
        Q_EMIT progressChanged(30);
    Result<fs::path> downloaded = drive.download_file(newest.id, local, progress);
    if (!downloaded)
        return fail(downloaded.error().message);
    if (!drive.reports_progress())
        Q_EMIT progressChanged(90);
    return local;
}

// --- FirstRunRestoreDialog -------------------------------------------------------------------------------

FirstRunRestoreDialog::FirstRunRestoreDialog(QWidget* parent,
                                             std::shared_ptr<BackupRestorePort> backups,
                                             ui::Prompter& prompter,
                                             fs::path data_root,
                                             bool is_frozen)
    : QDialog(parent)
    , m_backups(std::move(backups))
    , m_prompter(prompter)
    , m_data_root(std::move(data_root))
    , m_is_frozen(is_frozen)
    , m_worker(std::make_unique<ui::WorkerHolder>(ui::kWorkerBound))
{
    setObjectName(QStringLiteral("FirstRunRestoreDialog"));
    setWindowTitle(QStringLiteral("Quiverly - Ripristino Backup"));
    setModal(true);
    setMinimumWidth(sp(560, 460));
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(QStringLiteral("<h2>Ripristino Backup</h2>"), this);
    title->setTextFormat(Qt::RichText);
    layout->addWidget(title);
    auto* text = new QLabel(
        QStringLiteral("Puoi ripristinare un backup locale oppure scaricare il più recente da Google Drive."),
        this);
    text->setWordWrap(true);
    layout->addWidget(text);
    auto* row = new QHBoxLayout;
    m_local = new QPushButton(QStringLiteral("📁 Ripristina da backup locale"), this);
    m_local->setObjectName(QStringLiteral("localRestoreButton"));
    m_drive = new QPushButton(QStringLiteral("☁️ Ripristina da Google Drive"), this);
    m_drive->setObjectName(QStringLiteral("driveRestoreButton"));
    connect(m_local, &QPushButton::clicked, this, &FirstRunRestoreDialog::restore_local);
    connect(m_drive, &QPushButton::clicked, this, &FirstRunRestoreDialog::restore_drive);
    row->addWidget(m_local);
    row->addWidget(m_drive);
    layout->addLayout(row);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    buttons->button(QDialogButtonBox::Close)->setText(QStringLiteral("Chiudi"));
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

FirstRunRestoreDialog::~FirstRunRestoreDialog() = default;

void FirstRunRestoreDialog::set_buttons_enabled(bool enabled)
{
    m_local->setEnabled(enabled);
    m_drive->setEnabled(enabled);
}

QString FirstRunRestoreDialog::find_credentials_path()
{
    const std::vector<fs::path> candidates = credential_candidates(current_credential_search(m_data_root));
    for (const fs::path& candidate : candidates)
        if (usable_credentials_file(candidate))
            return QString::fromStdString(candidate.string());
    m_prompter.show_box(
        ui::BoxKind::warning, this, QStringLiteral("Drive"), missing_credentials_text(candidates));
    return {};
}

std::optional<std::string> FirstRunRestoreDialog::key_for(const fs::path& archive)
{
    if (!is_encrypted_archive(archive.filename().string()))
        return std::string();
    const std::string key = config_text(storage::settings::get_config(), "ENCRYPTION_KEY_ENC");
    if (key.empty()) {
        m_prompter.show_box(ui::BoxKind::critical, this, QStringLiteral("Ripristino"), kMissingKey);
        return std::nullopt;
    }
    return key;
}

void FirstRunRestoreDialog::restore_local()
{
    if (!m_backups || !m_backups->restore_available()) {
        m_prompter.show_box(ui::BoxKind::critical, this, QStringLiteral("Ripristino"), kRestoreUnavailable);
        return;
    }
    const std::optional<QString> chosen =
        m_prompter.ask_open_file(this,
                                 QStringLiteral("Seleziona backup"),
                                 QString::fromStdString(m_data_root.string()),
                                 QStringLiteral("Backup (*.zip *.zip.enc *.enc);;Tutti i file (*)"));
    if (!chosen)
        return;
    const fs::path archive = chosen->toStdString();
    const std::optional<std::string> key = key_for(archive);
    if (!key)
        return;
    m_backups->restore_from_zip_with_pinning(archive, m_data_root, *key, m_is_frozen);
}

void FirstRunRestoreDialog::close_progress()
{
    if (m_progress != nullptr) {
        m_progress->close();
        m_progress->deleteLater();
        m_progress = nullptr;
    }
}

void FirstRunRestoreDialog::restore_drive()
{
    if (!m_backups || !m_backups->restore_available()) {
        m_prompter.show_box(ui::BoxKind::critical, this, QStringLiteral("Drive"), kRestoreUnavailable);
        return;
    }
    if (!m_backups->drive_available()) {
        m_prompter.show_box(ui::BoxKind::critical,
                            this,
                            QStringLiteral("Drive"),
                            QStringLiteral("Google Drive non disponibile (backend.drive_backup mancante)."));
        return;
    }
    const nlohmann::json config = storage::settings::get_config();
    std::string folder = config_text(config, "DRIVE_BACKUP_FOLDER_NAME");
    if (folder.empty())
        folder = "Quiverly_backup";
    const QString credentials = find_credentials_path();
    if (credentials.isEmpty())
        return;
    const std::string token_setting = config_text(config, "DRIVE_TOKEN_PATH");
    const fs::path token = token_setting.empty() ? m_data_root / "drive_token.json" : fs::path(token_setting);
    const fs::path downloads = m_data_root / "backups" / "_drive_downloads";
    if (auto made = ensure_directory(downloads, kPrivateDirMode); !made) {
        m_prompter.show_box(ui::BoxKind::critical,
                            this,
                            QStringLiteral("Drive"),
                            QStringLiteral("Errore:\n%1").arg(QString::fromStdString(made.error().message)));
        return;
    }

    m_progress = new QProgressDialog(QStringLiteral("Avvio..."), QString(), 0, 100, this);
    m_progress->setObjectName(QStringLiteral("driveProgressDialog"));
    m_progress->setCancelButton(nullptr);
    m_progress->setWindowTitle(QStringLiteral("Google Drive"));
    m_progress->setWindowModality(Qt::ApplicationModal);
    m_progress->setMinimumDuration(0);
    m_progress->setValue(0);
    m_progress->show();
    QCoreApplication::processEvents();

    set_buttons_enabled(false);
    auto* worker = new DriveRestoreWorker(
        m_backups, folder, credentials.toStdString(), token, downloads / "drive_backup_latest.zip");
    connect(worker, &DriveRestoreWorker::stageChanged, this, [this](const QString& stage) {
        if (m_progress != nullptr)
            m_progress->setLabelText(stage);
        QCoreApplication::processEvents();
    });
    connect(worker, &DriveRestoreWorker::progressChanged, this, [this](int value) {
        if (m_progress != nullptr)
            m_progress->setValue(std::clamp(value, 0, 100));
        QCoreApplication::processEvents();
    });
    connect(worker, &DriveRestoreWorker::errorOccurred, this, [this](const QString& message) {
        close_progress();
        set_buttons_enabled(true);
        m_prompter.show_box(
            ui::BoxKind::critical, this, QStringLiteral("Drive"), QStringLiteral("Errore:\n%1").arg(message));
    });
    connect(worker, &DriveRestoreWorker::finishedOk, this, &FirstRunRestoreDialog::on_drive_finished);
    m_worker->reset(worker);
    worker->start();
}

void FirstRunRestoreDialog::on_drive_finished(const QString& path)
{
    close_progress();
    const fs::path archive = path.toStdString();
    const std::optional<std::string> key = key_for(archive);
    if (!key) {
        set_buttons_enabled(true);
        return;
    }
    m_backups->restore_from_zip_with_pinning(archive, m_data_root, *key, m_is_frozen);
}

} // namespace qv::shell
