// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "pages/downloads/download_entry_points.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QPointer>
#include <QProgressDialog>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

#include "base/atomic_file.h"
#include "base/blocking_runner.h"
#include "base/logging.h"
#include "base/loop.h"
#include "base/process_runner.h"
#include "base/text/ascii.h"
#include "base/worker_pool.h"
#include "pages/downloads/download_tab.h"
#include "storage/bot_access/bot_access_db.h"
#include "storage/cache_dirs.h"
#include "storage/data_root.h"
#include "storage/index/identifier_keys.h"
#include "storage/index/index_db.h"
#include "streaming/strm/stream_link.h"
#include "transfers/download/download_errors.h"
#include "transfers/download/pool_download.h"
#include "transfers/player/external_player.h"
#include "ui/post_to_gui.h"
#include "ui/prompter.h"

namespace qv::pages::downloads {

namespace fs = std::filesystem;
namespace tr = qv::transfers;

namespace {

/// Where a save or folder dialog opens: the user's download folder, else home. Never the working folder,
/// which is the data root, where a file saved under the name of one of ours (database.db, config.json)
/// would replace it.
QString user_download_folder()
{
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (!downloads.isEmpty() && QDir(downloads).exists())
        return downloads;
    return QDir::homePath();
}

auto logger()
{
    return log::get("download_manager");
}

constexpr auto kOffGuiBound = std::chrono::seconds(15);

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

/// Runs `job` on the pool while the GUI thread keeps painting (user input held back); none past the bound
/// or when the pool refuses it. The job owns what it uses.
template <class T> std::optional<T> off_gui(WorkerPool& pool, std::function<T()> job)
{
    struct State
    {
        std::mutex mutex;
        std::optional<T> result;
        bool done = false;
        QEventLoop* waiting = nullptr;
    };
    auto state = std::make_shared<State>();
    QObject* app = QCoreApplication::instance();
    const bool posted = pool.post([state, job = std::move(job), app] {
        std::optional<T> made;
        try {
            made.emplace(job());
        } catch (const std::exception& e) {
            logger()->error("Operazione download fallita: {}", e.what());
        }
        {
            std::lock_guard lock(state->mutex);
            state->result = std::move(made);
            state->done = true;
        }
        ui::post_to_gui(app, [state] {
            if (state->waiting != nullptr)
                state->waiting->quit();
        });
    });
    if (!posted)
        return std::nullopt;
    {
        std::lock_guard lock(state->mutex);
        if (state->done)
            return std::move(state->result);
    }
    QEventLoop waiting;
    QTimer::singleShot(std::chrono::milliseconds(kOffGuiBound).count(), &waiting, &QEventLoop::quit);
    state->waiting = &waiting;
    {
        std::unique_lock lock(state->mutex);
        if (!state->done) {
            lock.unlock();
            waiting.exec(QEventLoop::ExcludeUserInputEvents);
        }
    }
    state->waiting = nullptr;
    std::lock_guard lock(state->mutex);
    return std::move(state->result);
}

class DialogProgress final : public ProgressUi
{
public:
    DialogProgress(QWidget* parent, const QString& label, int maximum)
        : m_dialog(label, QStringLiteral("Annulla"), 0, maximum, parent)
    {
        m_dialog.setWindowModality(Qt::WindowModal);
        m_dialog.setMinimumDuration(0);
        m_dialog.setValue(0);
        m_dialog.show();
    }

    void set_value(int value) override { m_dialog.setValue(value); }

    [[nodiscard]] bool was_canceled() const override { return m_dialog.wasCanceled(); }

    void finish() override { m_dialog.close(); }

private:
    QProgressDialog m_dialog;
};

/// What the cache download and the GUI share while it runs.
struct CacheDownload
{
    std::unique_ptr<WorkerPoolRunner> runner;
    tr::DownloadEnv env;
    std::atomic<bool> cancel{false};
    std::atomic<std::int64_t> current{0};
    std::atomic<std::int64_t> total{0};
    std::mutex mutex;
    bool done = false;
    std::exception_ptr failure;
    std::string path;
};

/// One job for the page on the runtime's account.
AddDownloadRequest job_request(const ui::CurrentAccount& account,
                               const ui::DownloadItem& item,
                               const std::string& dest,
                               int requested_bot_limit,
                               bool auto_start = true)
{
    AddDownloadRequest request;
    request.client = account.client;
    request.loop = account.loop;
    request.channel_id = item.channel_id;
    request.message_id = item.message_id;
    request.dest_path = dest;
    request.file_name = fs::path(dest).filename().string();
    request.requested_bot_limit = requested_bot_limit;
    request.auto_start = auto_start;
    return request;
}

} // namespace

bool is_executable_or_script(const fs::path& path)
{
    static const std::set<std::string> kPrograms{
        ".desktop", ".sh",  ".bash", ".zsh", ".csh", ".ksh", ".fish", ".command", ".run", ".bin", ".appimage",
        ".jar",     ".exe", ".com",  ".bat", ".cmd", ".msi", ".ps1",  ".vbs",     ".vbe", ".js",  ".jse",
        ".wsf",     ".scr", ".pif",  ".lnk", ".py",  ".pyw", ".pl",   ".rb",      ".php", ".elf", ".out"};
    if (kPrograms.contains(text::to_lower_ascii(path.extension().string())))
        return true;
    std::error_code ec;
    const auto perms = fs::status(path, ec).permissions();
    if (!ec && (perms & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) != fs::perms::none)
        return true;
    std::ifstream in(path, std::ios::binary);
    char head[4] = {};
    in.read(head, sizeof head);
    const auto got = in.gcount();
    if (got >= 2 && head[0] == '#' && head[1] == '!')
        return true;
    return got == 4 && head[0] == '\x7f' && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
}

WindowDownloadEntryPoints::WindowDownloadEntryPoints(EntryPointServices services)
    : m_services(std::move(services))
    , m_pool(std::make_unique<WorkerPool>(2))
{
    if (!m_services.find_player)
        m_services.find_player = [] { return tr::find_video_player_command(tr::process_environment(), tr::lookup_program); };
    if (!m_services.start_player)
        m_services.start_player = [](const std::vector<std::string>& command, const std::string& link, double start) {
            return tr::spawn_external_player(command, link, start);
        };
    if (!m_services.open_url)
        m_services.open_url = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    if (!m_services.xdg_open)
        m_services.xdg_open = [](const std::string& link) {
            return find_on_path("xdg-open").has_value() &&
                   spawn_detached({"xdg-open", link}, [] {
                       std::vector<std::string> env;
                       for (const auto& [name, value] : tr::external_player_env(tr::process_environment()))
                           env.push_back(name + "=" + value);
                       return env;
                   }());
        };
    if (!m_services.open_folder)
        m_services.open_folder = [](const QString& folder) {
            return QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
        };
    if (!m_services.ask_directory)
        m_services.ask_directory = [](QWidget* parent, const QString& title) -> std::optional<QString> {
            const auto dir = QFileDialog::getExistingDirectory(parent, title, user_download_folder());
            if (dir.isEmpty())
                return std::nullopt;
            return dir;
        };
    if (!m_services.progress)
        m_services.progress = [](QWidget* parent, const QString& label, int maximum) {
            return std::unique_ptr<ProgressUi>(std::make_unique<DialogProgress>(parent, label, maximum));
        };
}

WindowDownloadEntryPoints::~WindowDownloadEntryPoints()
{
    m_pool->stop();
}

ui::Prompter& WindowDownloadEntryPoints::prompter() const
{
    return m_services.prompter != nullptr ? *m_services.prompter : ui::qt_prompter();
}

QWidget* WindowDownloadEntryPoints::parent_widget() const
{
    return QApplication::activeWindow();
}

fs::path WindowDownloadEntryPoints::index_db() const
{
    return m_services.index_db.empty() ? storage::index::get_db_name() : m_services.index_db;
}

fs::path WindowDownloadEntryPoints::bot_access_db() const
{
    return m_services.bot_access_db.empty() ? storage::bot_access::bot_access_db_path() : m_services.bot_access_db;
}

Result<WindowDownloadEntryPoints::Runtime> WindowDownloadEntryPoints::download_runtime()
{
    ui::PageAccess* window = m_services.window ? m_services.window() : nullptr;
    if (window == nullptr)
        return Error{ErrorCode::unavailable, "MainWindow non disponibile."};
    const auto account = m_services.current_account ? m_services.current_account() : std::nullopt;
    if (!account || !account->client || !account->loop)
        return Error{ErrorCode::unavailable,
                     "Client Telegram non disponibile. Effettua il login e attendi la connessione."};
    auto* tab = dynamic_cast<DownloadTab*>(window->ensure_page_loaded("download_tab"));
    if (tab == nullptr)
        return Error{ErrorCode::unavailable, "DownloadTab non disponibile nel MainWindow."};
    return Runtime{*account, tab};
}

void WindowDownloadEntryPoints::show_tab()
{
    if (ui::PageAccess* window = m_services.window ? m_services.window() : nullptr)
        window->show_page("download_tab");
}

std::optional<int>
WindowDownloadEntryPoints::ask_download_bot_limit(const std::vector<std::pair<std::string, std::string>>& refs,
                                                  DownloadTab* tab)
{
    const auto index = index_db();
    const auto bots = bot_access_db();
    const auto offer =
        off_gui<tr::BotOffer>(*m_pool, [index, bots, refs] { return tr::download_bot_offer(index, bots, refs); });
    if (offer && offer->unresolved) {
        // Its own error: the bot settings stay as they are.
        prompter().show_box(
            ui::BoxKind::warning,
            parent_widget(),
            QStringLiteral("Bot download"),
            QStringLiteral("Il gruppo multipart non si risolve nell'indice: riferimento non valido o "
                           "parti non trovate. Le impostazioni dei bot restano invariate."));
        return 0;
    }
    if (!offer || offer->saved_messages || offer->channels.empty())
        return 0;
    const int n = offer->common_bots;
    if (n == 0) {
        prompter().show_box(ui::BoxKind::information,
                            parent_widget(),
                            QStringLiteral("Bot download"),
                            QStringLiteral("Nessun bot disponibile per questo %1. Il download usera' solo il client "
                                           "principale.")
                                .arg(offer->channels.size() == 1 ? QStringLiteral("canale") : QStringLiteral("canali")));
        if (tab != nullptr) {
            tab->botLimitSpin()->setValue(0);
            tab->useBotsCheck()->setChecked(false);
        }
        return 0;
    }
    int value = tab != nullptr ? tab->botLimitSpin()->value() : 1;
    value = std::clamp(value, 0, n);
    if (value == 0)
        value = 1;
    const QString detail = offer->channels.size() == 1
                               ? QStringLiteral("Bot salvati e leggibili per questo canale: %1.").arg(n)
                               : QStringLiteral("Canali coinvolti: %1. Massimo comune salvato per canale: %2 bot.")
                                     .arg(static_cast<int>(offer->channels.size()))
                                     .arg(n);
    const QString text = detail + QStringLiteral("\nScegli quanti bot affiancare al client principale.\n") +
                         QStringLiteral("Con %1 bot puoi arrivare fino a %2 download simultanei per canale.\n")
                             .arg(n)
                             .arg(n + 1) +
                         QStringLiteral("0 = solo client principale.");
    const auto chosen = prompter().ask_int(parent_widget(), QStringLiteral("Bot download"), text, value, 0, n);
    if (!chosen)
        return std::nullopt;
    if (tab != nullptr) {
        tab->botLimitSpin()->setValue(*chosen);
        tab->useBotsCheck()->setChecked(*chosen > 0);
    }
    return *chosen;
}

void WindowDownloadEntryPoints::open_file(const ui::DownloadItem& item, double start_seconds)
{
    if (item.file_name.empty()) {
        logger()->error("Formato file_data non valido: nome del file mancante");
        return;
    }
    const auto ext = text::to_lower_ascii(fs::path(item.file_name).extension().string());
    static const auto kVideo = streaming::strm::extension_constant("MULTIMEDIA_EXTENSIONS");
    static const auto kAudio = streaming::strm::extension_constant("AUDIO_EXTENSIONS");
    if (!ext.empty() && (kVideo.contains(ext) || kAudio.contains(ext))) {
        try {
            if (!m_services.stream_link)
                throw std::runtime_error("link di streaming non disponibile");
            const auto link = m_services.stream_link(item.message_id, item.channel_id);
            if (!link.ok())
                throw std::runtime_error(link.error().message);
            open_stream_link(*link, item.file_name, kVideo.contains(ext), start_seconds);
        } catch (const std::exception& e) {
            logger()->error("Errore nell'apertura del file streammabile: {}", e.what());
            prompter().show_box(ui::BoxKind::critical,
                                parent_widget(),
                                QStringLiteral("Errore"),
                                QStringLiteral("Errore nell'apertura del file streammabile: %1").arg(q(e.what())));
        }
        return;
    }
    const auto path = download_file(item);
    if (!path)
        return;
    open_downloaded(*path, item.file_name);
}

void WindowDownloadEntryPoints::open_stream_link(const std::string& link,
                                                 const std::string& file_name,
                                                 bool is_video,
                                                 double start_seconds)
{
    if (is_video) {
        if (const auto command = m_services.find_player(); command && m_services.start_player(*command, link, start_seconds))
            return;
    }
    const auto url = tr::link_with_start(link, start_seconds);
    if (m_services.open_url(QUrl(q(url))))
        return;
    if (storage::current_platform() == storage::Platform::linux_like && m_services.xdg_open(url))
        return;
    throw std::runtime_error("Impossibile aprire lo stream per " + file_name +
                             ". Installa VLC o mpv, oppure configura QUIVERLY_PLAYER.");
}

void WindowDownloadEntryPoints::open_downloaded(const fs::path& path, const std::string& file_name)
{
    const auto checked = off_gui<std::pair<bool, bool>>(*m_pool, [path] {
        std::error_code ec;
        const bool exists = fs::is_regular_file(path, ec);
        return std::pair{exists, exists && is_executable_or_script(path)};
    });
    if (!checked || !checked->first) {
        logger()->error("open_file: impossibile aprire {}", file_name);
        prompter().show_box(ui::BoxKind::critical,
                            parent_widget(),
                            QStringLiteral("Errore"),
                            QStringLiteral("Errore nel download o file non trovato."));
        return;
    }
    // A caption may name any program: a program or a script is never started by opening it.
    if (checked->second) {
        logger()->warn("open_file: {} e' un programma o uno script, apro la cartella", file_name);
        (void)m_services.open_folder(q(path.parent_path().string()));
        prompter().show_box(ui::BoxKind::information,
                            parent_widget(),
                            QStringLiteral("File non avviato"),
                            QStringLiteral("%1 e' un programma o uno script: per sicurezza non viene aperto. "
                                           "Ho aperto la cartella che lo contiene.")
                                .arg(q(file_name)));
        return;
    }
    // The download stands: only the desktop had no program for the file, so say where it is.
    if (!m_services.open_url(QUrl::fromLocalFile(q(path.string())))) {
        logger()->warn("open_file: nessun programma apre {} ({})", file_name, path.string());
        prompter().show_box(ui::BoxKind::warning,
                            parent_widget(),
                            QStringLiteral("File scaricato"),
                            QStringLiteral("Il file e' salvato in %1, ma nessun programma lo apre.")
                                .arg(q(path.string())));
    }
}

std::optional<fs::path> WindowDownloadEntryPoints::download_file(const ui::DownloadItem& item)
{
    auto fail = [&](const std::string& error) -> std::optional<fs::path> {
        logger()->error("Errore nel download del file: {}", error);
        prompter().show_box(ui::BoxKind::critical,
                            parent_widget(),
                            QStringLiteral("Errore"),
                            QStringLiteral("Errore nel download del file: %1").arg(q(error)));
        return std::nullopt;
    };
    const auto runtime = download_runtime();
    if (!runtime.ok())
        return fail(runtime.error().message);
    const auto cache = off_gui<Result<fs::path>>(*m_pool, [] { return storage::get_cache_dir(); });
    if (!cache || !cache->ok())
        return fail(cache ? cache->error().message : std::string("cartella cache non disponibile"));
    const auto local = storage::absolute_path(cache->value() / tr::safe_local_filename(item.file_name));

    auto state = std::make_shared<CacheDownload>();
    state->runner = std::make_unique<WorkerPoolRunner>(*m_pool);
    state->env.runner = state->runner.get();
    state->env.index_db = index_db();
    state->env.keys = storage::index::IdentifierKeys::current();
    tr::PoolDownloadRequest request;
    request.main_client = runtime->account.client;
    request.channel_id = item.channel_id;
    request.message_id = item.message_id;
    request.destination_path = local;
    request.use_bots = false;
    std::weak_ptr<CacheDownload> weak = state;
    request.progress_callback = [weak](std::int64_t current, std::int64_t total, double) {
        const auto s = weak.lock();
        if (!s)
            return;
        s->current = current;
        s->total = total;
        if (s->cancel)
            throw tr::DownloadCancelled();
    };
    QEventLoop waiting;
    QObject* app = QCoreApplication::instance();
    boost::asio::co_spawn(runtime->account.loop->executor(),
                          tr::download_with_pool(state->env, std::move(request)),
                          [state, app](std::exception_ptr failure, tr::DownloadClientResult result) {
                              {
                                  std::lock_guard lock(state->mutex);
                                  state->done = true;
                                  state->failure = failure;
                                  state->path = result.path;
                              }
                              ui::post_to_gui(app, [] {});
                          });
    auto progress = m_services.progress(
        parent_widget(), QStringLiteral("Download di %1...").arg(q(tr::safe_local_filename(item.file_name))), 100);
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &waiting, [&] {
        const auto total = state->total.load();
        if (total > 0)
            progress->set_value(static_cast<int>(std::min<std::int64_t>(99, state->current.load() * 100 / total)));
        // "Annulla" ends the wait at once; a stalled download stops at its next report or its watchdog.
        if (progress->was_canceled()) {
            state->cancel = true;
            waiting.quit();
        }
        std::lock_guard lock(state->mutex);
        if (state->done)
            waiting.quit();
    });
    tick.start(50);
    waiting.exec();
    tick.stop();
    progress->finish();
    std::exception_ptr failure;
    std::string path;
    bool done = false;
    {
        std::lock_guard lock(state->mutex);
        failure = state->failure;
        path = state->path;
        done = state->done;
    }
    if (!done || (state->cancel && failure))
        return std::nullopt;
    if (failure) {
        if (tr::is_user_stop(failure))
            return std::nullopt;
        return fail(tr::error_message(failure));
    }
    // The copy lies in our cache inside the data root: the owner's only, and never executable.
    (void)off_gui<bool>(*m_pool, [path] {
        std::error_code ec;
        fs::permissions(path, kPrivateFileMode, fs::perm_options::replace, ec);
        if (ec)
            tr::strip_execute_bits(path);
        return true;
    });
    return fs::path(path);
}

std::optional<WindowDownloadEntryPoints::Runtime> WindowDownloadEntryPoints::file_runtime()
{
    auto runtime = download_runtime();
    if (runtime.ok())
        return *runtime;
    prompter().show_box(ui::BoxKind::critical,
                        parent_widget(),
                        QStringLiteral("Errore"),
                        QStringLiteral("Errore nel preparare il download del file: %1").arg(q(runtime.error().message)));
    return std::nullopt;
}

std::optional<std::string> WindowDownloadEntryPoints::download_file_to_destination(const ui::DownloadItem& item)
{
    const auto safe = tr::safe_local_filename(item.file_name);
    const auto chosen = prompter().ask_save_file(parent_widget(),
                                                 QStringLiteral("Salva file"),
                                                 QDir(user_download_folder()).filePath(q(safe)),
                                                 QStringLiteral("All Files (*)"));
    if (!chosen || chosen->isEmpty())
        return std::nullopt;
    auto runtime = file_runtime();
    if (!runtime)
        return std::nullopt;
    const auto bots = ask_download_bot_limit({{item.channel_id, item.message_id}}, runtime->tab);
    if (!bots)
        return std::nullopt;
    auto request = job_request(runtime->account, item, chosen->toStdString(), *bots);
    request.file_name = safe;
    runtime->tab->add_download(request);
    show_tab();
    return request.dest_path;
}

std::optional<std::string> WindowDownloadEntryPoints::download_file_to_destination_folder(const ui::DownloadItem& item,
                                                                                         const std::string& dest_folder,
                                                                                         int requested_bot_limit)
{
    auto runtime = file_runtime();
    if (!runtime)
        return std::nullopt;
    const auto dest = storage::absolute_path(fs::path(dest_folder) / tr::safe_local_filename(item.file_name));
    const auto request = job_request(runtime->account, item, dest.string(), requested_bot_limit);
    runtime->tab->add_download(request);
    show_tab();
    return request.dest_path;
}

std::vector<std::string>
WindowDownloadEntryPoints::queue_files_to_destination_folder(const std::vector<ui::DownloadItem>& items,
                                                             const std::string& dest_folder)
{
    std::vector<ui::DownloadItem> files;
    for (const auto& item : items)
        if (!item.file_name.empty() && !item.message_id.empty())
            files.push_back(item);
    if (files.empty())
        return {};
    auto failed = [&](const std::string& error) {
        prompter().show_box(ui::BoxKind::critical,
                            parent_widget(),
                            QStringLiteral("Errore"),
                            QStringLiteral("Errore nel preparare i download selezionati: %1").arg(q(error)));
        return std::vector<std::string>();
    };
    auto runtime = download_runtime();
    if (!runtime.ok())
        return failed(runtime.error().message);
    std::vector<std::pair<std::string, std::string>> refs;
    for (const auto& item : files)
        refs.emplace_back(item.channel_id, item.message_id);
    const auto bots = ask_download_bot_limit(refs, runtime->tab);
    if (!bots)
        return {};
    // A batch never replaces a file that is there: each job takes the first free name.
    const auto destinations = off_gui<std::vector<std::string>>(*m_pool, [files, dest_folder] {
        std::set<fs::path> taken;
        std::vector<std::string> out;
        for (const auto& item : files) {
            auto dest = tr::first_free_destination(
                storage::absolute_path(fs::path(dest_folder) / tr::safe_local_filename(item.file_name)), taken);
            taken.insert(dest);
            out.push_back(dest.string());
        }
        return out;
    });
    if (!destinations || destinations->size() != files.size())
        return failed("cartella di destinazione non leggibile");
    for (std::size_t i = 0; i < files.size(); ++i)
        runtime->tab->add_download(job_request(runtime->account, files[i], (*destinations)[i], *bots, false));
    runtime->tab->enable_download_scheduler(QStringLiteral("batch file (%1 job)").arg(static_cast<int>(files.size())));
    runtime->tab->reload_jobs();
    runtime->tab->schedule_jobs();
    show_tab();
    return *destinations;
}

void WindowDownloadEntryPoints::download_folders(const std::vector<std::string>& folder_ids)
{
    std::vector<std::string> ids;
    for (const auto& id : folder_ids)
        if (!text::trim_ascii(id).empty())
            ids.emplace_back(text::trim_ascii(id));
    if (ids.empty())
        return;
    const auto parent =
        m_services.ask_directory(parent_widget(), QStringLiteral("Scegli cartella di destinazione per il download ricorsivo"));
    if (!parent || parent->isEmpty())
        return;
    auto failed = [&](const std::string& error) {
        logger()->error("Errore durante il download ricorsivo: {}", error);
        prompter().show_box(ui::BoxKind::critical,
                            parent_widget(),
                            QStringLiteral("Errore"),
                            QStringLiteral("Errore durante il download ricorsivo: %1").arg(q(error)));
    };
    struct Job
    {
        ui::DownloadItem item;
        std::string dest;
        std::string relative;
    };
    struct FolderBatch
    {
        std::string batch_id;
        std::string root_name;
        std::string root_path;
        std::vector<Job> jobs;
    };
    const auto index = index_db();
    const auto dest_parent = storage::absolute_path(fs::path(parent->toStdString()));
    // Planning creates the local folders (empty ones too) and picks a free name for every file.
    const auto batches = off_gui<std::vector<FolderBatch>>(*m_pool, [ids, index, dest_parent] {
        std::vector<FolderBatch> out;
        std::set<fs::path> taken;
        for (const auto& id : ids) {
            const auto plan = tr::build_download_plan(index, id, dest_parent);
            if (plan.empty())
                continue;
            FolderBatch batch;
            batch.root_name = tr::safe_folder_name(tr::get_folder_name_from_db(index, id));
            const auto root = storage::absolute_path(dest_parent / batch.root_name);
            batch.root_path = root.string();
            batch.batch_id = tr::folder_batch_id(id);
            for (const auto& entry : plan) {
                auto dest = tr::first_free_destination(entry.folder / tr::safe_local_filename(entry.item.file_name), taken);
                taken.insert(dest);
                const auto below = entry.folder.lexically_relative(root);
                const auto relative =
                    below.empty() || below == "." ? dest.filename() : below / dest.filename();
                batch.jobs.push_back({{entry.item.message_id, entry.item.channel_id, entry.item.file_name},
                                      dest.string(),
                                      relative.generic_string()});
            }
            out.push_back(std::move(batch));
        }
        return out;
    });
    if (!batches)
        return failed("lettura dell'indice non riuscita");
    std::size_t total = 0;
    for (const auto& batch : *batches)
        total += batch.jobs.size();
    if (total == 0) {
        prompter().show_box(ui::BoxKind::information,
                            parent_widget(),
                            QStringLiteral("Info"),
                            QStringLiteral("Nessun file trovato per il download ricorsivo."));
        return;
    }
    auto runtime = download_runtime();
    if (!runtime.ok())
        return failed(runtime.error().message);
    std::vector<std::pair<std::string, std::string>> refs;
    for (const auto& batch : *batches)
        for (const auto& job : batch.jobs)
            refs.emplace_back(job.item.channel_id, job.item.message_id);
    const auto bots = ask_download_bot_limit(refs, runtime->tab);
    if (!bots)
        return;
    auto progress = m_services.progress(
        parent_widget(), QStringLiteral("Aggiungo i file alla coda di download..."), static_cast<int>(total));
    int queued = 0;
    bool stop = false;
    for (const auto& batch : *batches) {
        for (const auto& job : batch.jobs) {
            if (progress->was_canceled()) {
                stop = true;
                break;
            }
            auto request = job_request(runtime->account, job.item, job.dest, *bots, false);
            request.batch_id = batch.batch_id;
            request.root_name = batch.root_name;
            request.root_path = batch.root_path;
            request.relative_path = job.relative;
            runtime->tab->add_download(request);
            ++queued;
            progress->set_value(queued);
            QCoreApplication::processEvents();
        }
        if (stop)
            break;
    }
    progress->finish();
    runtime->tab->enable_download_scheduler(QStringLiteral("batch cartella (%1 job)").arg(queued));
    runtime->tab->reload_jobs();
    runtime->tab->schedule_jobs();
    show_tab();
    prompter().show_box(ui::BoxKind::information,
                        parent_widget(),
                        QStringLiteral("Download in corso"),
                        QStringLiteral("Sono stati aggiunti %1 file alla coda di download.").arg(queued));
}

void WindowDownloadEntryPoints::download_folder(const std::optional<std::string>& folder_id)
{
    std::string id = folder_id.value_or(std::string());
    if (id.empty()) {
        const auto typed = prompter().ask_text(
            parent_widget(), QStringLiteral("ID Cartella"), QStringLiteral("Inserisci l'ID della cartella da scaricare:"));
        if (!typed || typed->trimmed().isEmpty())
            return;
        id = typed->trimmed().toStdString();
    }
    download_folders({id});
}

Result<int> WindowDownloadEntryPoints::execute_download_plan(const std::vector<transfers::PlanEntry>& plan)
{
    if (plan.empty())
        return 0;
    QV_TRY(auto runtime, download_runtime());
    std::vector<std::pair<std::string, std::string>> refs;
    for (const auto& entry : plan)
        refs.emplace_back(entry.item.channel_id, entry.item.message_id);
    const auto bots = ask_download_bot_limit(refs, runtime.tab);
    if (!bots)
        return 0;
    int queued = 0;
    for (const auto& entry : plan)
        if (download_file_to_destination_folder(
                {entry.item.message_id, entry.item.channel_id, entry.item.file_name}, entry.folder.string(), *bots))
            ++queued;
    return queued;
}

} // namespace qv::pages::downloads
