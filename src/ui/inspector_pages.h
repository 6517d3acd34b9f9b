#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include "ui/page_hooks.h"

class QPushButton;
class QWidget;

/// The library inspector tab and the tool pages it hosts in its stack (built by factories the composition
/// root hands it), so that neither includes the other. Thread: the GUI thread only.
namespace qv::ui {

class Prompter;

/// What a hosted page reaches of the tab.
class InspectorPageHost
{
public:
    virtual ~InspectorPageHost() = default;

    /// The tab itself: the parent of boxes and dialogs.
    [[nodiscard]] virtual QWidget* host_widget() = 0;
    [[nodiscard]] virtual Prompter& prompter() = 0;
    /// The selected library (from the sidebar when none is set, and then remembered).
    [[nodiscard]] virtual std::optional<std::int64_t> effective_library_id() = 0;
    /// The tab's library, without looking at the sidebar.
    [[nodiscard]] virtual std::optional<std::int64_t> current_library_id() const = 0;
    /// The library's row from the list already loaded (`id`, `name`, `type`, ...); empty when unknown.
    [[nodiscard]] virtual QVariantMap library_record(std::int64_t library_id) const = 0;
    /// "Libreria" without a name, "Tutte le librerie" without a library.
    [[nodiscard]] virtual QString current_library_name() const = 0;
    /// The user's account when it is connected (the window's Telegram login).
    [[nodiscard]] virtual std::optional<CurrentAccount> current_account() const = 0;

    /// `work` runs on a busy thread (an exception is its failure); the answer arrives queued on the GUI
    /// thread. The buttons are disabled meanwhile and enabled again when the thread ends.
    virtual void run_page_task(const QString& text,
                               std::function<QVariant()> work,
                               std::function<void(const QVariant&)> on_success,
                               std::function<void(const QString&)> on_error,
                               std::vector<QPushButton*> buttons) = 0;
    /// The busy label (and the loading window after 180 ms); empty hides them.
    virtual void set_busy(const QString& text) = 0;

    /// Makes the page current: saves the catalogue's view, pauses its posters, hides the right panel,
    /// shows or hides the library sidebar, and shows the status bar with `title`.
    virtual void show_hosted_page(QWidget* page, const QString& title, bool sidebar_visible) = 0;
    [[nodiscard]] virtual bool is_current_page(const QWidget* page) const = 0;
    virtual void on_breadcrumb(const QString& key) = 0;
    /// Plays the item from `start_seconds` (the tab's play operation, in its own busy task).
    virtual void play_media_item(std::int64_t item_id, double start_seconds) = 0;

    /// The catalogue's controls that a hosted page drives or disables; null when the catalogue has none.
    struct CatalogControls
    {
        QPushButton* skip_intro = nullptr;
        // the caption write-back set
        QPushButton* start = nullptr;
        QPushButton* pause = nullptr;
        QPushButton* stop = nullptr;
        /// Where a rate panel goes beside them (a widget with a horizontal layout).
        QWidget* rate_slot = nullptr;
    };

    [[nodiscard]] virtual CatalogControls catalog_controls() = 0;
};

/// A page of the stack that the tab opens, refreshes and closes.
class InspectorHostedPage
{
public:
    virtual ~InspectorHostedPage() = default;
    /// Its entry (a button, a breadcrumb, the server page's shortcut).
    virtual void open_page() = 0;
    /// Another library chosen, or the tab's refresh, while the page is shown.
    virtual void refresh_page() = 0;
    /// The tab closes: the page's threads are asked to stop and waited for a short bound.
    virtual void close_page() = 0;
};

/// Builds a hosted page (a QWidget that also implements InspectorHostedPage) for the tab.
using InspectorPageFactory = std::function<QWidget*(InspectorPageHost& host)>;

} // namespace qv::ui
