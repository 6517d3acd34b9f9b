#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>

#include "base/result.h"
#include "ui/page_hooks.h"

class QLabel;
class QTabWidget;
class QTimer;
class QWidget;

namespace qv {
class Clock;
} // namespace qv

/// The pages of the main window other than the File Manager: registered as placeholders once the account
/// is connected and built on first use (in front of the user, silently for another part of the program,
/// or by the idle preloader while the user is not interacting). Thread: the GUI thread only.
namespace qv::shell {

/// What a page factory receives.
struct PageContext
{
    QWidget* window = nullptr;
    const nlohmann::json* translations = nullptr;
    bool download_autostart = true; // the download-queue switch as it reads when the page is built
    /// The connected account's client and loop, or none; asked when the page needs them, not at its build.
    ui::CurrentAccountSource current_account;
    /// The connection, the header's channel and its last scan, as the window knows them now.
    ui::WindowStatusSource window_status;
};

/// Builds one page; throws (std::exception) when its module is missing or its constructor fails, and the
/// text becomes the page's error label.
using PageMaker = std::function<QWidget*(const PageContext&)>;
/// The composition root's factories by page attribute name ("file_manager_tab" and the nine lazy pages).
using PageFactories = std::map<std::string, PageMaker>;

/// One row of the nine lazy pages, in registration order.
struct LazyPageSpec
{
    std::string attr;
    QString title_fallback; // the title's text key is the attribute name
    QString icon;           // resource path
    bool show_nav = true;
};

[[nodiscard]] const std::vector<LazyPageSpec>& lazy_page_specs();
/// bot_tab, server_tab, settings_tab: left to the idle preloader only when heavy preloading is on.
[[nodiscard]] bool is_heavy_page(const std::string& attr);

/// The environment's delays and switches of the preloader, read again at each use.
[[nodiscard]] int idle_preload_delay_ms();
[[nodiscard]] int idle_preload_step_delay_ms();
[[nodiscard]] int idle_preload_interactive_delay_ms();
[[nodiscard]] int idle_preload_heavy_delay_ms();
[[nodiscard]] bool idle_preload_heavy_tabs_enabled();
[[nodiscard]] bool idle_preload_child_tabs_enabled();
/// QUIVERLY_DOWNLOAD_QUEUE_AUTOSTART: set (even empty), true for 1/true/yes/on/si/sì; unset, true.
[[nodiscard]] bool download_queue_autostart_enabled();

/// "Caricamento al primo accesso..." placeholder, the "<title>: <error>" label of a page that failed, and
/// the same plain notice for a page whose module this build does not have (nothing failed).
inline constexpr char kPlaceholderObjectName[] = "lazyTabPlaceholder";
inline constexpr char kErrorLabelObjectName[] = "lazyTabError";
inline constexpr char kNoticeLabelObjectName[] = "lazyTabNotice";

/// The centred label standing in for a page that could not be built: the notice when `failure` is a
/// ModuleUnavailable, else the error label; its text is the title, a colon, a blank and the failure's text.
[[nodiscard]] QLabel* page_failure_label(const QString& title, const std::exception& failure);

/// What the registry needs of the window.
class LazyPagesHost
{
public:
    virtual ~LazyPagesHost() = default;
    virtual void show_page_loading(const QString& title, const QString& detail) = 0;
    virtual void hide_page_loading() = 0;
    virtual void add_nav_button(const std::string& attr, const QString& title, const QIcon& icon) = 0;
    /// Applies a sub-page that waits for this page (after a visible build).
    virtual void apply_pending_nested_navigation(const std::string& attr) = 0;
    /// A modal widget is active, or one of the window's own workers (maintenance, session loader, channel
    /// list, admin channels, channel scan) runs.
    [[nodiscard]] virtual bool window_busy() const = 0;
    [[nodiscard]] virtual bool mouse_button_held() const = 0;
    /// The window is active, or visible with the pointer inside its frame.
    [[nodiscard]] virtual bool window_in_front() const = 0;
    [[nodiscard]] virtual Result<bool> download_queue_has_work() = 0;
};

/// The preloader's choice.
struct PreloadCandidate
{
    enum class Kind
    {
        nothing,
        main,  // build the page at `index`
        child, // run the page's own idle step
        wait,  // heavy work waits for a longer quiet time
    };
    Kind kind = Kind::nothing;
    std::string attr;
    int index = -1;
};

class LazyPages final : public QObject
{
    Q_OBJECT

public:
    struct Entry
    {
        std::string attr;
        QString title;
        QIcon icon;
        std::function<QWidget*()> factory;
    };

    LazyPages(QTabWidget* stack,
              Clock& clock,
              LazyPagesHost& host,
              std::map<std::string, int>& attr_to_index,
              bool idle_preload_enabled,
              QObject* parent = nullptr);

    /// Empties the registry, follows the stack's page changes and registers `entries` in order.
    void register_pages(std::vector<std::pair<Entry, bool>> entries);
    void add(Entry entry, bool show_nav = true);

    [[nodiscard]] bool registered() const { return m_registered; }

    /// The placeholder's text (the window's `lazy_tab_placeholder`).
    void set_placeholder_text(const QString& text) { m_placeholder_text = text; }

    /// Builds the page registered at `index`, if any; `silent` keeps the current page.
    void load(int index, bool silent = false);
    void finish_load(int index, Entry entry, bool silent);

    [[nodiscard]] QWidget* page(const std::string& attr) const;
    /// The downloads the Download page runs now; 0 while it is not loaded.
    [[nodiscard]] int running_download_count() const;
    [[nodiscard]] std::optional<int> index_of(const std::string& attr) const;
    [[nodiscard]] bool in_registry(const std::string& attr) const;

    [[nodiscard]] std::optional<int> visible_build_index() const { return m_visible_index; }

    /// The last user input; the window's application-wide filter calls it.
    void note_activity();

    void schedule_idle_preload();
    void maybe_idle_preload_next();
    [[nodiscard]] PreloadCandidate idle_preload_candidate(std::int64_t idle_for_ms) const;
    [[nodiscard]] bool is_busy_for_idle_preload() const;
    [[nodiscard]] int idle_preload_required_quiet_ms() const;

    [[nodiscard]] QTimer* idle_timer() const { return m_idle_timer; }

    /// 1200 ms later: builds the download page silently when the queue holds unfinished work.
    void schedule_download_queue_autostart();
    void run_download_queue_autoload();

    /// Applies the theme to one new page's tree and its own restyle.
    static void refresh_loaded_page_theme(QWidget* page);
    /// After a mode change (apply_quiverly_theme refreshed every widget that shows): the page's hidden
    /// widgets, and its own look.
    static void refresh_loaded_page_after_theme_change(QWidget* page);
    /// The page, or a frameless scroll area around it unless it scrolls itself.
    [[nodiscard]] static QWidget* scrollable_page(QWidget* page);

Q_SIGNALS:
    void page_built(const QString& attr);

private:
    [[nodiscard]] std::int64_t quiet_ms() const;
    void start_idle_timer(int delay_ms);
    void replace_at(int index, QWidget* widget, const QIcon& icon, const QString& title);

    QTabWidget* m_stack;
    Clock& m_clock;
    LazyPagesHost& m_host;
    std::map<std::string, int>& m_attr_to_index;
    const bool m_idle_enabled;
    std::map<int, Entry> m_registry;
    std::map<std::string, QPointer<QWidget>> m_pages;
    bool m_registered = false;
    bool m_connected = false;
    std::optional<int> m_visible_index;
    std::chrono::steady_clock::time_point m_last_activity;
    QTimer* m_idle_timer = nullptr;
    bool m_preload_finished = false;
    QString m_placeholder_text = QStringLiteral("Caricamento al primo accesso...");
};

} // namespace qv::shell
