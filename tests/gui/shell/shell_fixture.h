#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QPalette>

#include "shell/account_worker.h"
#include "shell/main_window.h"
#include "shell/ports.h"
#include "shell/startup_log.h"
#include "storage/settings/settings_store.h"
#include "support/fake_clock.h"
#include "support/fake_prompter.h"
#include "support/log_capture.h"
#include "support/qt_wait.h"
#include "support/temp_data_root.h"
#include "ui/prompter.h"
#include "ui/theme/theme_tokens.h"

namespace qv::shell::test {

using qv::test::wait_until;

/// The navigation buttons once the account is connected, in order (STRM and trash have none).
inline const std::vector<std::string> kNavPages = {"file_manager_tab",
                                                   "server_tab",
                                                   "telegram_backup_tab",
                                                   "telegram_system_tab",
                                                   "bot_tab",
                                                   "download_tab",
                                                   "upload_tab",
                                                   "settings_tab"};

/// Every call in order, shared by the fakes so one list shows the order across services.
struct CallLog
{
    std::mutex mutex;
    std::vector<std::string> calls;

    void add(std::string call)
    {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }

    [[nodiscard]] std::vector<std::string> snapshot()
    {
        std::lock_guard lock(mutex);
        return calls;
    }

    [[nodiscard]] int count(const std::string& call)
    {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count(calls.begin(), calls.end(), call));
    }
};

class FakeServerThread final : public ServerThreadHandle
{
public:
    explicit FakeServerThread(std::shared_ptr<CallLog> log)
        : m_log(std::move(log))
    {}

    void stop() override { m_log->add("server.stop"); }

private:
    std::shared_ptr<CallLog> m_log;
};

class FakeStreaming final : public StreamingPort
{
public:
    explicit FakeStreaming(std::shared_ptr<CallLog> log)
        : m_log(std::move(log))
    {}

    Result<int> bind_port() override { return 8083; }

    Result<bool> current_process_uses_port(int) override { return false; }

    Result<bool> ensure_server_port_available(QWidget*, int, const std::function<void(std::string)>&) override
    {
        return true;
    }

    Result<std::unique_ptr<ServerThreadHandle>> start_server_thread(QObject*) override
    {
        m_log->add("server.start");
        return std::unique_ptr<ServerThreadHandle>(std::make_unique<FakeServerThread>(m_log));
    }

    Result<void> set_shared_client(std::shared_ptr<mtproto::Client>, std::shared_ptr<Loop>) override
    {
        m_log->add("set_shared_client");
        return ok_result();
    }

    Result<std::string> stream_link(const std::string&, const std::string&, bool) override
    {
        return module_unavailable_error("streaming");
    }

private:
    std::shared_ptr<CallLog> m_log;
};

class FakeBots final : public BotsPort
{
public:
    explicit FakeBots(std::shared_ptr<CallLog> log)
        : m_log(std::move(log))
    {}

    Result<StartOutcome> start_bot() override
    {
        m_log->add("start_bot");
        return StartOutcome{true, "started"};
    }

    Result<bool> stop_bot() override
    {
        m_log->add("stop_bot");
        if (!built)
            return module_unavailable_error("bot");
        return true;
    }

    Result<StartOutcome> start_library_bots_if_enabled() override
    {
        m_log->add("start_library_bots");
        return StartOutcome{true, "ok"};
    }

    Result<bool> stop_library_bots() override
    {
        m_log->add("stop_library_bots");
        if (!built)
            return module_unavailable_error("bot");
        return true;
    }

    Result<int> count_unread_admin_notifications(std::optional<std::string> kind) override
    {
        return kind ? (*kind == "ticket" ? 2 : 1) : 150;
    }

    bool built = true; // false: the stops answer as the null port of a build without the module

private:
    std::shared_ptr<CallLog> m_log;
};

class FakeTransfers final : public TransfersPort
{
public:
    explicit FakeTransfers(std::shared_ptr<CallLog> log)
        : m_log(std::move(log))
    {}

    Result<bool> has_unfinished_download() override { return unfinished_download; }

    Result<void> ensure_upload_schema(const std::filesystem::path&) override
    {
        m_log->add("ensure_upload_schema");
        if (!built)
            return module_unavailable_error("transfers");
        if (upload_error)
            return Error(ErrorCode::database, *upload_error);
        return ok_result();
    }

    bool unfinished_download = false;
    bool built = true; // false: answers as the null port of a build without the module
    std::optional<std::string> upload_error;

private:
    std::shared_ptr<CallLog> m_log;
};

class FakeListingIndexes final : public ListingIndexesPort
{
public:
    explicit FakeListingIndexes(std::shared_ptr<CallLog> log)
        : m_log(std::move(log))
    {}

    Result<void> ensure_search_indexes(const std::filesystem::path&) override
    {
        m_log->add("ensure_search_indexes");
        if (!built)
            return module_unavailable_error("file_manager");
        if (error)
            return Error(ErrorCode::database, *error);
        return ok_result();
    }

    bool built = true;
    std::optional<std::string> error;

private:
    std::shared_ptr<CallLog> m_log;
};

class FakeAccountFlows final : public AccountFlowsPort
{
public:
    explicit FakeAccountFlows(std::shared_ptr<CallLog> log)
        : m_log(std::move(log))
    {}

    Result<void> start_worker(std::int64_t, const std::string&, const std::string&) override
    {
        m_log->add("start_worker");
        return ok_result();
    }

    Result<void> show_login_dialog(const std::string&, const std::string&) override
    {
        m_log->add("show_login_dialog");
        return ok_result();
    }

    Result<void> load_channels() override
    {
        m_log->add("load_channels");
        return ok_result();
    }

private:
    std::shared_ptr<CallLog> m_log;
};

/// The null answers of the ports nobody in a test looks at.
class UnusedMounts final : public MountsPort
{
public:
    Result<StartOutcome> start_configured_fuse_process() override
    {
        return module_unavailable_error("exports");
    }

    Result<StartOutcome> start_configured_rclone_mount() override
    {
        return module_unavailable_error("exports");
    }
};

class FakeThumbnails final : public ThumbnailsPort
{
public:
    explicit FakeThumbnails(std::shared_ptr<CallLog> log)
        : m_log(std::move(log))
    {}

    Result<void> schedule_missing_thumbnails(std::shared_ptr<mtproto::Client>, std::shared_ptr<Loop>) override
    {
        m_log->add("thumbnails");
        return ok_result();
    }

private:
    std::shared_ptr<CallLog> m_log;
};

/// An account worker whose thread is simulated: it "ends" on stop() unless told to hang.
class FakeAccountWorker final : public AccountWorker
{
public:
    FakeAccountWorker(std::shared_ptr<CallLog> log, bool hangs, std::shared_ptr<std::atomic<bool>> destroyed)
        : m_log(std::move(log))
        , m_hangs(hangs)
        , m_destroyed(std::move(destroyed))
    {}

    ~FakeAccountWorker() override { m_destroyed->store(true); }

    void stop() override
    {
        m_log->add("worker.stop");
        if (!m_hangs)
            m_running = false;
    }

    bool wait_finished(std::chrono::milliseconds bound) override
    {
        m_log->add("worker.wait " + std::to_string(bound.count()));
        return !m_running;
    }

    bool is_running() const override { return m_running; }

    bool is_connected() const override { return true; }

    std::shared_ptr<mtproto::Client> client() const override { return nullptr; }

    std::shared_ptr<Loop> loop() const override { return nullptr; }

    void emit_connected() { Q_EMIT connected(); }

private:
    std::shared_ptr<CallLog> m_log;
    bool m_hangs;
    bool m_running = true;
    std::shared_ptr<std::atomic<bool>> m_destroyed;
};

using FakePrompter = qv::test::FakePrompter;

/// The messages of the shell's two loggers (start-up channel first) while alive.
class LogCapture final
{
public:
    [[nodiscard]] std::vector<std::string> lines() const
    {
        std::vector<std::string> all = m_startup.messages();
        for (std::string& line : m_window.messages())
            all.push_back(std::move(line));
        return all;
    }

    [[nodiscard]] std::string text() const
    {
        std::string all;
        for (const std::string& line : lines())
            all += line + '\n';
        return all;
    }

    [[nodiscard]] bool has(const std::string& part) const { return text().find(part) != std::string::npos; }

    /// The messages of both loggers written at `level` (spdlog's names: "info", "error", ...).
    [[nodiscard]] std::vector<std::string> at(const std::string& level) const
    {
        std::vector<std::string> all = m_startup.messages_at(level);
        for (std::string& line : m_window.messages_at(level))
            all.push_back(std::move(line));
        return all;
    }

    [[nodiscard]] int count(const std::string& part) const
    {
        const std::vector<std::string> all = lines();
        return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const std::string& line) {
            return line.find(part) != std::string::npos;
        }));
    }

    /// The index of the first message holding `part` (messages of one logger keep their order), or npos.
    [[nodiscard]] std::size_t position(const std::string& part) const
    {
        const std::vector<std::string> all = lines();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i].find(part) != std::string::npos)
                return i;
        return std::string::npos;
    }

private:
    qv::test::LogCapture m_startup{"quiverly.startup"};
    qv::test::LogCapture m_window{"quiverly.shell"};
};

/// The application's theme as a test found it (its properties, the remembered mode, sheet, palette and
/// font), put back when it goes, so a test that switches the mode leaves the next one the theme it had.
class AppThemeKeeper final
{
public:
    AppThemeKeeper()
        : m_scale(qApp->property(ui::kScaleProperty))
        , m_dark(qApp->property(ui::kDarkModeProperty))
        , m_remembered(ui::remembered_dark_mode())
        , m_sheet(qApp->styleSheet())
        , m_palette(QApplication::palette())
        , m_font(QApplication::font())
    {}

    ~AppThemeKeeper()
    {
        qApp->setProperty(ui::kScaleProperty, m_scale);
        qApp->setProperty(ui::kDarkModeProperty, m_dark);
        ui::remember_dark_mode(m_remembered);
        // Each of these restyles every widget: only what changed is set again.
        if (qApp->styleSheet() != m_sheet)
            qApp->setStyleSheet(m_sheet);
        if (QApplication::palette() != m_palette)
            QApplication::setPalette(m_palette);
        if (QApplication::font() != m_font)
            QApplication::setFont(m_font);
    }

    AppThemeKeeper(const AppThemeKeeper&) = delete;
    AppThemeKeeper& operator=(const AppThemeKeeper&) = delete;

private:
    const QVariant m_scale;
    const QVariant m_dark;
    const bool m_remembered;
    const QString m_sheet;
    const QPalette m_palette;
    const QFont m_font;
};

/// A fresh data root with its own settings, the fakes of every port, a fake clock, and timers far enough
/// away that nothing but the test moves the window. The theme properties start cleared and the theme the
/// test found is put back afterwards.
class ShellTest : public ::testing::Test
{
protected:
    ShellTest()
    {
        storage::settings::testing::reset_settings_store(
            storage::settings::settings_paths_from_environment(m_root.path()));
        qApp->setProperty(ui::kScaleProperty, QVariant());
        qApp->setProperty(ui::kDarkModeProperty, QVariant());
        // The window's own server and mount timers stay out of the way; tests start what they need.
        EXPECT_TRUE(storage::settings::save_config({{"SERVER_AUTO_START_DELAY_MS", 120000}}));
    }

    [[nodiscard]] ShellPorts ports()
    {
        ShellPorts p;
        p.streaming = std::make_shared<FakeStreaming>(calls);
        p.mounts = std::make_shared<UnusedMounts>();
        p.bots = std::make_shared<FakeBots>(calls);
        p.thumbnails = std::make_shared<FakeThumbnails>(calls);
        p.transfers = transfers;
        p.listing_indexes = indexes;
        p.account = std::make_shared<FakeAccountFlows>(calls);
        return p;
    }

    [[nodiscard]] MainWindowServices services(PageFactories pages = {})
    {
        MainWindowServices s;
        s.ports = ports();
        s.pages = std::move(pages);
        s.prompter = &prompter;
        s.clock = &clock;
        s.db_path = m_root / "database.db";
        s.close_log_on_shutdown = false;
        return s;
    }

    AppThemeKeeper m_theme; // first: put back after the windows a test made are gone
    qv::test::TempDataRoot m_root;
    qv::test::ScopedEnv m_session_delay{"QUIVERLY_SESSION_LOAD_DELAY_MS", "30000"};
    qv::test::ScopedEnv m_maintenance_delay{"QUIVERLY_STARTUP_MAINTENANCE_DELAY_MS", "180000"};
    std::shared_ptr<CallLog> calls = std::make_shared<CallLog>();
    std::shared_ptr<FakeTransfers> transfers = std::make_shared<FakeTransfers>(calls);
    std::shared_ptr<FakeListingIndexes> indexes = std::make_shared<FakeListingIndexes>(calls);
    FakePrompter prompter;
    FakeClock clock;
};

} // namespace qv::shell::test
