/*
 * Fills the main window's tab stack with placeholder labels and swaps one for its real page when
 * that page is first needed. The registry maps a tab position to the entry still to be built;
 * load() takes the entry out and finish_load() runs its factory, either behind a loading notice or
 * silently, with the user's page kept in front. A single-shot timer drives the idle builds: a tick
 * measures the time since the last input, asks whether work is running and takes at most one step.
 * Tab positions are the keys, so a page must return to the slot its placeholder held.
 */
#include "shell/lazy_pages.h"

#include <algorithm>
#include <optional>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QLabel>
#include <QScrollArea>
#include <QTabWidget>
#include <QTimer>

#include "base/clock.h"
#include "base/env.h"
#include "base/text/bool_text.h"
#include "shell/ports.h"
#include "shell/startup_log.h"
#include "ui/page_hooks.h"
#include "ui/theme/theme_runtime.h"
#include "ui/theme/theme_tokens.h"
#include "ui/wheel_focus.h"

namespace qv::shell {

namespace {

constexpr int kVisibleBuildDelayMs = 80;
constexpr int kDownloadAutoloadDelayMs = 1200;

/// The preloader's walk, in priority order.
constexpr const char* kPreloadOrder[] = {"telegram_backup_tab",
                                         "telegram_system_tab",
                                         "upload_tab",
                                         "bot_tab",
                                         "server_tab",
                                         "download_tab",
                                         "strm_manager_tab",
                                         "trash_tab",
                                         "settings_tab"};
constexpr const char* kChildPreloadOrder[] = {"bot_tab", "server_tab", "settings_tab"};
/// Pages whose own running work holds the preloader back.
constexpr const char* kWorkingPages[] = {
    "upload_tab", "telegram_backup_tab", "download_tab", "strm_manager_tab", "settings_tab", "server_tab"};

QLabel* centered_label(const QString& text, const char* object_name)
{
    auto* label = new QLabel(text);
    label->setObjectName(QLatin1String(object_name));
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

} // namespace

QLabel* page_failure_label(const QString& title, const std::exception& failure)
{
    const bool missing = dynamic_cast<const ModuleUnavailable*>(&failure) != nullptr;
    return centered_label(title + QStringLiteral(": ") + QString::fromUtf8(failure.what()),
                          missing ? kNoticeLabelObjectName : kErrorLabelObjectName);
}

const std::vector<LazyPageSpec>& lazy_page_specs()
{
    // Built on the first call and kept until the program ends, so the reference may be held. The
    // attribute names are repeated as plain text in the preload lists, is_heavy_page() and the
    // download checks; a name changed here alone would drop out of them without any error.
    static const std::vector<LazyPageSpec> specs = {
        {"server_tab", "Server", "img/icons/actions/32/network-wireless.svg", true},
        {"telegram_backup_tab", "Telegram Backup", "img/icons/backup.svg", true},
        {"telegram_system_tab", "Telegram System", "img/icons/actions/32/telegram.png", true},
        {"bot_tab", "Bot", "img/icons/actions/32/telegram.png", true},
        {"download_tab", "Download", "img/icons/mimes/32/application-x-partial-download.svg", true},
        {"upload_tab", "Upload", "img/icons/status/32/sync.svg", true},
        {"strm_manager_tab", "Gestione STRM", "img/icons/status/32/sync.svg", false},
        {"trash_tab", "Cestino", "img/icons/places/32/user-trash.svg", false},
        {"settings_tab", "Impostazioni", "img/icons/actions/32/open-menu.svg", true},
    };
    return specs;
}

bool is_heavy_page(const std::string& attr)
{
    return attr == "bot_tab" || attr == "server_tab" || attr == "settings_tab";
}

int idle_preload_delay_ms()
{
    return static_cast<int>(env_int("QUIVERLY_IDLE_PRELOAD_DELAY_MS", 12000, 3000, 300000));
}

int idle_preload_step_delay_ms()
{
    return static_cast<int>(env_int("QUIVERLY_IDLE_PRELOAD_STEP_DELAY_MS", 2500, 750, 60000));
}

int idle_preload_interactive_delay_ms()
{
    // The idle delay is also the lower limit here, so the wait with the window in use is not
    // shorter than the one without. With an idle delay of 60000 ms the default rises from 45000 to
    // 60000; with the usual 12000 it stays 45000.
    const std::int64_t idle = idle_preload_delay_ms();
    return static_cast<int>(env_int(
        "QUIVERLY_IDLE_PRELOAD_INTERACTIVE_DELAY_MS", std::max<std::int64_t>(idle, 45000), idle, 600000));
}

int idle_preload_heavy_delay_ms()
{
    const std::int64_t idle = idle_preload_delay_ms();
    return static_cast<int>(
        env_int("QUIVERLY_IDLE_PRELOAD_HEAVY_DELAY_MS", std::max<std::int64_t>(idle, 90000), idle, 900000));
}

bool idle_preload_heavy_tabs_enabled()
{
    return env_bool("QUIVERLY_IDLE_PRELOAD_HEAVY_TABS", false);
}

bool idle_preload_child_tabs_enabled()
{
    return env_bool("QUIVERLY_IDLE_PRELOAD_CHILD_TABS", false);
}

bool download_queue_autostart_enabled()
{
    const auto value = env_text("QUIVERLY_DOWNLOAD_QUEUE_AUTOSTART");
    if (!value)
        return true;
    // Text that parse_bool() cannot read counts as off; the default of on applies just to an unset
    // variable.
    return text::parse_bool(*value).value_or(false);
}

LazyPages::LazyPages(QTabWidget* stack,
                     Clock& clock,
                     LazyPagesHost& host,
                     std::map<std::string, int>& attr_to_index,
                     bool idle_preload_enabled,
                     QObject* parent)
    : QObject(parent)
    , m_stack(stack)
    , m_clock(clock)
    , m_host(host)
    , m_attr_to_index(attr_to_index)
    , m_idle_enabled(idle_preload_enabled)
    , m_last_activity(clock.steady_now())
{}

void LazyPages::register_pages(std::vector<std::pair<Entry, bool>> entries)
{
    m_registry.clear();
    if (!m_connected) {
        connect(m_stack, &QTabWidget::currentChanged, this, [this](int index) { load(index); });
        m_connected = true;
    }
    for (auto& [entry, show_nav] : entries)
        add(std::move(entry), show_nav);
    m_registered = true;
}

// The registry gets the entry after addTab(), because the first tab of an empty stack becomes
// current at once and emits currentChanged: load() then finds nothing at that position and the
// placeholder stays until a real opening.
void LazyPages::add(Entry entry, bool show_nav)
{
    QLabel* placeholder = centered_label(m_placeholder_text, kPlaceholderObjectName);
    const int index = m_stack->addTab(placeholder, entry.icon, entry.title);
    m_attr_to_index[entry.attr] = index;
    if (show_nav)
        m_host.add_nav_button(entry.attr, entry.title, entry.icon);
    m_registry[index] = std::move(entry);
}

void LazyPages::load(int index, bool silent)
{
    const auto it = m_registry.find(index);
    if (it == m_registry.end())
        return;
    // Taken out before the build starts, so another change to this tab while the build is pending
    // finds no entry and cannot build the page twice.
    Entry entry = std::move(it->second);
    m_registry.erase(it);
    if (silent) {
        finish_load(index, std::move(entry), true);
        return;
    }
    if (m_visible_index) {
        // Another page is being built in front of the user: this one waits for its next opening.
        m_registry[index] = std::move(entry);
        return;
    }
    m_visible_index = index;
    m_host.show_page_loading(
        QStringLiteral("Caricamento %1").arg(entry.title),
        QStringLiteral("Sto preparando questa sezione. Puoi rilassarti un istante: torno subito operativo."));
    auto shared = std::make_shared<Entry>(std::move(entry));
    QTimer::singleShot(
        kVisibleBuildDelayMs, this, [this, index, shared] { finish_load(index, std::move(*shared), false); });
}

// Swaps the widget in one slot and leaves the other positions as they were, which the registry's
// keys and m_attr_to_index depend on. removeTab() does not delete the widget, hence the
// deleteLater(); until control is back in the event loop the old widget still exists, outside the
// stack.
void LazyPages::replace_at(int index, QWidget* widget, const QIcon& icon, const QString& title)
{
    QWidget* old = m_stack->widget(index);
    m_stack->removeTab(index);
    if (old != nullptr)
        old->deleteLater();
    m_stack->insertTab(index, widget, icon, title);
}

// Runs the factory and puts its page, or a label with the failure, into the slot. The entry is not
// registered again after a failure, so opening the tab later shows the same label and makes no new
// attempt.
void LazyPages::finish_load(int index, Entry entry, bool silent)
{
    QPointer<QWidget> previous = m_stack->currentWidget();
    const int previous_index = m_stack->currentIndex();
    const PerfTime started = perf_now();
    const auto restore_previous = [&] {
        // When the replaced page was itself on screen it has left the stack, indexOf() gives -1
        // and the old index is used, which now holds the new page. With 5 tabs and tab 4 both
        // current and replaced, min(4, 4) selects 4 again.
        const int found = previous ? m_stack->indexOf(previous) : -1;
        m_stack->setCurrentIndex(found >= 0 ? found : std::min(previous_index, m_stack->count() - 1));
    };
    try {
        QWidget* page = entry.factory();
        if (page == nullptr)
            throw std::runtime_error("la pagina non e' stata creata");
        // The bare page is stored, not the scroll area that may wrap it, because later lookups
        // cast it to the page hooks.
        m_pages[entry.attr] = page;
        // Removing and inserting tabs can change the current one for a moment; with signals on,
        // load() could start building a page the user did not open.
        if (silent)
            m_stack->blockSignals(true);
        replace_at(index, scrollable_page(page), entry.icon, entry.title);
        if (silent) {
            restore_previous();
            m_stack->blockSignals(false);
        } else {
            m_stack->setCurrentIndex(index);
        }
        m_attr_to_index[entry.attr] = index;
        refresh_loaded_page_theme(page);
        if (!silent) {
            m_host.hide_page_loading();
            m_host.apply_pending_nested_navigation(entry.attr);
        }
        startup_logger()->info("tab lazy '{}' caricata{} in {:.1f} ms",
                               entry.title.toStdString(),
                               silent ? " in idle" : "",
                               ms_since(started));
        Q_EMIT page_built(QString::fromStdString(entry.attr));
    } catch (const std::exception& e) {
        // The exception may have come while signals were blocked; left that way, the stack would
        // no longer report page changes and opening a placeholder would build nothing.
        m_stack->blockSignals(false);
        log_port_failure(*window_logger(), "Error loading lazy tab " + entry.title.toStdString() + ": ", e);
        QLabel* label = page_failure_label(entry.title, e);
        if (silent)
            m_stack->blockSignals(true);
        replace_at(index, label, entry.icon, entry.title);
        if (silent) {
            restore_previous();
            m_stack->blockSignals(false);
        } else {
            m_stack->setCurrentIndex(index);
            m_host.hide_page_loading();
        }
    }
    // Cleared last. replace_at() can make a neighbouring tab current for a moment, and load() on
    // that tab puts its entry back as long as a visible build is marked; cleared earlier, the
    // neighbour would begin to build too.
    if (!silent)
        m_visible_index.reset();
}

QWidget* LazyPages::page(const std::string& attr) const
{
    const auto it = m_pages.find(attr);
    return it == m_pages.end() ? nullptr : it->second.data();
}

std::optional<int> LazyPages::index_of(const std::string& attr) const
{
    const auto it = m_attr_to_index.find(attr);
    if (it == m_attr_to_index.end())
        return std::nullopt;
    return it->second;
}

bool LazyPages::in_registry(const std::string& attr) const
{
    return std::any_of(
        m_registry.begin(), m_registry.end(), [&](const auto& item) { return item.second.attr == attr; });
}

void LazyPages::note_activity()
{
    m_last_activity = m_clock.steady_now();
}

std::int64_t LazyPages::quiet_ms() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.steady_now() - m_last_activity)
        .count();
}

void LazyPages::start_idle_timer(int delay_ms)
{
    if (m_idle_timer == nullptr) {
        m_idle_timer = new QTimer(this);
        m_idle_timer->setSingleShot(true);
        connect(m_idle_timer, &QTimer::timeout, this, &LazyPages::maybe_idle_preload_next);
    }
    m_idle_timer->start(delay_ms);
}

void LazyPages::schedule_idle_preload()
{
    if (!m_idle_enabled || m_preload_finished)
        return;
    // A tick already pending is left alone, so repeated calls do not push the first step further
    // away.
    if (m_idle_timer != nullptr && m_idle_timer->isActive())
        return;
    start_idle_timer(idle_preload_delay_ms());
}

int LazyPages::idle_preload_required_quiet_ms() const
{
    // With the default delays, a held mouse button or a window in front asks for 45000 ms of
    // quiet, a window in the background for 12000.
    if (m_host.mouse_button_held())
        return idle_preload_interactive_delay_ms();
    if (m_host.window_in_front())
        return std::max(idle_preload_delay_ms(), idle_preload_interactive_delay_ms());
    return idle_preload_delay_ms();
}

int LazyPages::running_download_count() const
{
    const auto* downloads = dynamic_cast<const ui::RunningDownloads*>(page("download_tab"));
    return downloads != nullptr ? downloads->running_download_count() : 0;
}

bool LazyPages::is_busy_for_idle_preload() const
{
    if (m_host.window_busy())
        return true;
    return std::any_of(std::begin(kWorkingPages), std::end(kWorkingPages), [this](const char* attr) {
        const auto* work = dynamic_cast<const ui::PageWork*>(page(attr));
        // A page that is not loaded gives a null cast and counts as idle, and so does one whose
        // query throws.
        try {
            return work != nullptr && work->has_running_work();
        } catch (const std::exception&) {
            return false;
        }
    });
}

PreloadCandidate LazyPages::idle_preload_candidate(std::int64_t idle_for_ms) const
{
    const bool heavy_on = idle_preload_heavy_tabs_enabled();
    const int current = m_stack->currentIndex();
    // Remembers that settings_tab was passed over for want of quiet time alone, so the result is
    // `wait` and not `nothing`, which would end the preloading for good.
    bool heavy_waiting = false;
    for (const char* attr : kPreloadOrder) {
        const auto index = index_of(attr);
        if (!index || *index == current)
            continue;
        if (is_heavy_page(attr) && !heavy_on)
            continue;
        if (std::string_view(attr) == "download_tab" && !download_queue_autostart_enabled())
            continue;
        if (m_registry.count(*index) == 0)
            continue;
        // With heavy preloading on and default delays, 50000 ms of quiet still passes settings_tab
        // over, as 50000 < 90000, while bot_tab and server_tab may be built.
        if (std::string_view(attr) == "settings_tab" && idle_for_ms < idle_preload_heavy_delay_ms()) {
            heavy_waiting = true;
            continue;
        }
        return {PreloadCandidate::Kind::main, attr, *index};
    }
    // Inner steps are considered once no main page can be built now. The pages of this list are
    // the heavy ones, so both switches must be on; a page not yet built gives a null cast and is
    // skipped.
    if (idle_preload_child_tabs_enabled()) {
        for (const char* attr : kChildPreloadOrder) {
            if (!heavy_on)
                continue;
            const auto* steps = dynamic_cast<const ui::IdlePreloadSteps*>(page(attr));
            if (steps != nullptr && steps->has_idle_preload_work())
                return {PreloadCandidate::Kind::child, attr, index_of(attr).value_or(-1)};
        }
    }
    if (heavy_waiting)
        return {PreloadCandidate::Kind::wait, {}, -1};
    return {};
}

// Does at most one step per tick and then rearms the timer, so input arriving between two steps is
// seen before the next. Every path but `nothing` starts the timer again; without that the
// preloading would stop halfway.
void LazyPages::maybe_idle_preload_next()
{
    if (!m_registered) {
        start_idle_timer(idle_preload_delay_ms());
        return;
    }
    const std::int64_t quiet = quiet_ms();
    if (quiet < idle_preload_required_quiet_ms() || is_busy_for_idle_preload()) {
        start_idle_timer(idle_preload_step_delay_ms());
        return;
    }
    const PreloadCandidate candidate = idle_preload_candidate(quiet);
    switch (candidate.kind) {
    case PreloadCandidate::Kind::nothing:
        startup_logger()->info("idle preload completato: nessuna tab lazy residua.");
        m_preload_finished = true;
        return;
    case PreloadCandidate::Kind::wait:
        start_idle_timer(idle_preload_step_delay_ms());
        return;
    case PreloadCandidate::Kind::main:
        startup_logger()->info("idle preload tab '{}' avviato dopo {} ms di quiete.", candidate.attr, quiet);
        load(candidate.index, true);
        break;
    case PreloadCandidate::Kind::child:
        startup_logger()->info(
            "idle preload interno '{}' avviato dopo {} ms di quiete.", candidate.attr, quiet);
        try {
            auto* steps = dynamic_cast<ui::IdlePreloadSteps*>(page(candidate.attr));
            if (steps != nullptr && !steps->preload_idle_step())
                startup_logger()->info("idle preload interno '{}' gia' completo.", candidate.attr);
        } catch (const std::exception& e) {
            startup_logger()->debug("Idle preload non completato per {}: {}", candidate.attr, e.what());
        }
        break;
    }
    start_idle_timer(idle_preload_step_delay_ms());
}

void LazyPages::schedule_download_queue_autostart()
{
    QTimer::singleShot(kDownloadAutoloadDelayMs, this, &LazyPages::run_download_queue_autoload);
}

void LazyPages::run_download_queue_autoload()
{
    const Result<bool> has_work = m_host.download_queue_has_work();
    if (!has_work) {
        startup_logger()->debug("Controllo coda download persistente fallito: {}", has_work.error().message);
        return;
    }
    startup_logger()->debug("Controllo coda download persistente: {}",
                            has_work.value() ? "lavori non finiti" : "nessun lavoro non finito");
    // The tab is left alone when no work is unfinished, when the page exists, or when load() has
    // already taken its entry for a build still pending.
    if (!has_work.value() || page("download_tab") != nullptr || !in_registry("download_tab"))
        return;
    startup_logger()->info(
        download_queue_autostart_enabled()
            ? "DownloadTab autoload: coda persistente non vuota, avvio scheduler in background."
            : "DownloadTab autoload: coda persistente non vuota, monitor caricato; download "
              "fermi fino a Riprendi.");
    if (const auto index = index_of("download_tab"))
        load(*index, true);
}

namespace {

using TreeRefresh = void (*)(QWidget*, std::optional<QFont>, std::optional<bool>);

// Failures are logged and go no further, because finish_load() calls this inside its try block and
// an exception would replace a working page with the error label.
void refresh_page_with(TreeRefresh refresh, QWidget* page)
{
    try {
        refresh(page, QApplication::font(), ui::property_is_true(qApp, ui::kDarkModeProperty));
        if (auto* aware = dynamic_cast<ui::ThemeAware*>(page))
            aware->apply_modern_style();
    } catch (const std::exception& e) {
        startup_logger()->debug("Refresh tema pagina lazy fallito: {}", e.what());
    }
}

} // namespace

void LazyPages::refresh_loaded_page_theme(QWidget* page)
{
    refresh_page_with(&ui::refresh_widget_tree, page);
}

void LazyPages::refresh_loaded_page_after_theme_change(QWidget* page)
{
    refresh_page_with(&ui::refresh_hidden_widgets, page);
}

// A page that scrolls itself or carries the property is returned as it is. Otherwise the area owns
// the page from setWidget() on, so deleting the tab's widget deletes the page too.
QWidget* LazyPages::scrollable_page(QWidget* page)
{
    if (qobject_cast<QAbstractScrollArea*>(page) != nullptr ||
        ui::property_is_true(page, ui::kNoOuterScrollProperty))
        return page;
    auto* area = new QScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    area->setWidget(page);
    ui::wheel_needs_focus(*page);
    return area;
}

} // namespace qv::shell
