#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <QString>
#include <QWidget>

#include "media/inspector/inspector_format.h"

class QThread;
class QUrl;

namespace qv::media::inspector {
class InspectorRepository;
}

namespace qv::ui {
class Prompter;
}

// The inspector tab's face for the tool pages it hosts in its page stack (missing episodes, TMDB
// duplicates, skip intro): the pages are built by factories the composition root hands the tab, reach the
// tab only through this face, and never include each other. Thread: the GUI thread.
namespace qv::pages::inspector {

class CroppedImageLabel;

class InspectorPageHost
{
public:
    using Record = media::inspector::Record;
    using Records = media::inspector::Records;

    virtual ~InspectorPageHost() = default;

    [[nodiscard]] virtual std::shared_ptr<media::inspector::InspectorRepository> page_repository() const = 0;
    /// The tab's media libraries as last loaded.
    [[nodiscard]] virtual const Records& page_libraries() const = 0;
    /// Shows the page in the stack with the library sidebar and the right panel hidden, and the status
    /// bar's page text.
    virtual void show_tool_page(QWidget* page, const QString& page_text) = 0;
    [[nodiscard]] virtual bool tool_page_current(const QWidget* page) const = 0;
    /// The page stack's width, the fallback of a card grid whose viewport is not laid out yet.
    [[nodiscard]] virtual int page_stack_width() const = 0;
    virtual void back_to_catalog() = 0;
    /// A page's breadcrumb pressed: the tab goes where the key names (the frame's breadcrumb keys).
    virtual void open_breadcrumb(const QString& key) = 0;
    /// One callable on a busy worker of the tab (its busy text; the tab's closing waits for it); exactly
    /// one of the handlers runs on the GUI thread.
    virtual void run_page_task(const QString& text,
                               std::function<Record()> fn,
                               std::function<void(const Record&)> on_success,
                               std::function<void(const QString&)> on_error) = 0;
    /// A poster into a label, dropped when the image generation moves on.
    virtual void
    load_page_image(CroppedImageLabel* label, const std::string& source, const QString& token) = 0;
    /// A new image generation: loads for older cards are ignored.
    virtual int next_image_generation() = 0;
    [[nodiscard]] virtual ui::Prompter& page_prompter() = 0;
    /// An address handed to the desktop (TMDB pages).
    virtual bool open_page_url(const QUrl& url) = 0;
    /// An item's detail record (item_detail) as the tab shows it: a series, season or episode on its page,
    /// anything else in the detail panel beside the tool page, its poster under `image_token`, with the
    /// status bar's `page_text`.
    virtual void
    show_item_detail(const Record& detail, const QString& page_text, const QString& image_token) = 0;
    /// Plays the item through the tab's play operation.
    virtual void play_page_item(std::int64_t item_id) = 0;
    /// After a page wrote to the catalogue: the tab's views and the repository's caches are emptied and
    /// the libraries read again.
    virtual void page_catalogue_changed() = 0;
};

/// A tool page of the stack. `open` is the tab's entry point to it; `libraries_loaded` follows every load
/// of the tab's libraries; `reflow` every change of the tab's size; `close_page` the tab's closing.
class InspectorToolPage : public QWidget
{
public:
    using QWidget::QWidget;
    virtual void open() = 0;

    virtual void libraries_loaded() {}

    virtual void reflow() {}

    /// The tab is closing: long work is asked to stop and waited for within the page's bound.
    virtual void close_page() {}
};

using InspectorToolPageFactory = std::function<InspectorToolPage*(InspectorPageHost& host)>;

} // namespace qv::pages::inspector
