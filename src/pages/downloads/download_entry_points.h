#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "base/result.h"
#include "transfers/download/download_plan.h"
#include "ui/page_hooks.h"

class QUrl;
class QWidget;

namespace qv {
class WorkerPool;
} // namespace qv

namespace qv::ui {
class Prompter;
} // namespace qv::ui

namespace qv::pages::downloads {

class DownloadTab;

/// A modal progress the folder queueing and the cache download show; "Annulla" cancels.
class ProgressUi
{
public:
    virtual ~ProgressUi() = default;
    virtual void set_value(int value) = 0;
    [[nodiscard]] virtual bool was_canceled() const = 0;
    virtual void finish() = 0;
};

struct EntryPointServices
{
    ui::Prompter* prompter = nullptr;         // null: Qt's boxes
    std::function<ui::PageAccess*()> window;  // the main window's pages
    ui::CurrentAccountSource current_account; // the account's client and loop
    /// The stream link under the local server (prefer_local).
    std::function<Result<std::string>(const std::string& message_id, const std::string& channel_id)> stream_link;
    std::filesystem::path index_db;      // empty: the settings' index
    std::filesystem::path bot_access_db; // empty: bot_access_db_path()
    /// The video player's command; empty: QUIVERLY_PLAYER, else the usual candidates.
    std::function<std::optional<std::vector<std::string>>()> find_player;
    std::function<bool(const std::vector<std::string>& command, const std::string& link, double start)> start_player;
    /// The desktop's default handler for a URL (a stream link or a local file).
    std::function<bool(const QUrl& url)> open_url;
    /// `xdg-open <link>` as the last resort on Linux.
    std::function<bool(const std::string& link)> xdg_open;
    /// Opens a local folder (the folder of a program that is not run).
    std::function<bool(const QString& folder)> open_folder;
    std::function<std::optional<QString>(QWidget* parent, const QString& title)> ask_directory;
    std::function<std::unique_ptr<ProgressUi>(QWidget* parent, const QString& label, int maximum)> progress;
};

/// The open and download entry points of the window (ui::DownloadEntryPoints). File reads and index
/// queries run on a small pool of their own while the GUI thread keeps painting; downloads into the cache
/// run on the account's loop under the engine's watchdog, with a modal progress whose "Annulla" stops them.
/// Thread: the GUI thread.
class WindowDownloadEntryPoints final : public ui::DownloadEntryPoints
{
public:
    explicit WindowDownloadEntryPoints(EntryPointServices services);
    ~WindowDownloadEntryPoints() override;

    void open_file(const ui::DownloadItem& item, double start_seconds = 0.0) override;
    std::optional<std::string> download_file_to_destination(const ui::DownloadItem& item) override;
    std::vector<std::string> queue_files_to_destination_folder(const std::vector<ui::DownloadItem>& items,
                                                               const std::string& dest_folder) override;
    void download_folders(const std::vector<std::string>& folder_ids) override;

    /// A folder id asked for when none is given; then download_folders.
    void download_folder(const std::optional<std::string>& folder_id = std::nullopt);
    std::optional<std::string> download_file_to_destination_folder(const ui::DownloadItem& item,
                                                                    const std::string& dest_folder,
                                                                    int requested_bot_limit = -1);
    /// Queues every pair of the plan after one bot question; an error of the download runtime is returned.
    [[nodiscard]] Result<int> execute_download_plan(const std::vector<transfers::PlanEntry>& plan);
    /// The file downloaded into the cache folder; none on failure (after its box) or a cancel.
    std::optional<std::filesystem::path> download_file(const ui::DownloadItem& item);
    /// Null when cancelled, 0 without a question for Saved Messages or when no bot can help.
    std::optional<int> ask_download_bot_limit(const std::vector<std::pair<std::string, std::string>>& refs,
                                              DownloadTab* tab);

private:
    struct Runtime
    {
        ui::CurrentAccount account;
        DownloadTab* tab = nullptr;
    };
    [[nodiscard]] Result<Runtime> download_runtime();
    /// download_runtime, its error shown as a queueing failure of one file.
    [[nodiscard]] std::optional<Runtime> file_runtime();
    void open_stream_link(const std::string& link, const std::string& file_name, bool is_video, double start_seconds);
    void open_downloaded(const std::filesystem::path& path, const std::string& file_name);
    void show_tab();
    [[nodiscard]] ui::Prompter& prompter() const;
    [[nodiscard]] QWidget* parent_widget() const;
    [[nodiscard]] std::filesystem::path index_db() const;
    [[nodiscard]] std::filesystem::path bot_access_db() const;

    EntryPointServices m_services;
    std::unique_ptr<WorkerPool> m_pool;
};

/// A program or a script by its name, its first bytes (ELF, "#!") or an execute bit: never handed to the
/// desktop's default application.
[[nodiscard]] bool is_executable_or_script(const std::filesystem::path& path);

} // namespace qv::pages::downloads
