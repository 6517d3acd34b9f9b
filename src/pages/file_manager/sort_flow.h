#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>

#include "file_manager/organiser/layout_sort.h"
#include "pages/file_manager/page_data.h"
#include "pages/file_manager/status_texts.h"

namespace qv::ui {
class GuiRelay;
class Prompter;
} // namespace qv::ui

// The File Manager page's reorganisations of the folder shown, all in the index only: the "Ordina" menu's
// sort by extension and media-server layout sort (with the review of the proposed moves), and the end of a
// media rename. The page's one progress bar shows whichever runs. Thread: the GUI thread.
namespace qv::pages::file_manager {

class FileManagerTab;
class RenameMediaThread;
class SortFilesEmbyThread;
class SortFilesThread;
struct MediaRenameRunResult;

/// A file move's target as the review shows it: "Da creare", "Già presente" or "Crea: <missing> / ...".
[[nodiscard]] QString layout_target_state(const std::vector<qv::file_manager::organiser::ExistingPathLevel>& path);

class SortFlow final : public QObject
{
    Q_OBJECT

public:
    SortFlow(FileManagerTab& page, const PageServices& services, const PageTexts& texts);
    ~SortFlow() override;

    /// "Ordina file per estensione": asks, then sorts the folder shown on its own thread.
    void sort_files();
    /// "Ordina Emby/Jellyfin": asks the kind and the scan mode, previews on the pool, reviews, applies.
    void sort_emby_jellyfin();
    /// Shows a started media rename's progress in the page's bar and its end; the flow owns it from now.
    void track_media_rename(RenameMediaThread* thread);

    void update_sort_progress(int percent, const QString& message);
    /// Ends a sort: the outcome box, then the folder (and the tree) read again, since a stopped or failed
    /// sort commits what it moved.
    void finish_sort_progress(const QString& folder_id, bool ok, const QString& error);
    void finish_media_rename_progress(const QString& folder_id, const MediaRenameRunResult& result);

    [[nodiscard]] bool running() const;
    /// The page closes: running sorts are asked to stop.
    void stop();

Q_SIGNALS:
    /// A sort or a media rename ended and its box was closed.
    void flow_finished();

private:
    void review_layout(const qv::file_manager::organiser::LayoutPreview& preview,
                       const std::string& kind,
                       const QString& mode_text,
                       const std::string& mode);
    void start_layout(const std::string& folder, const std::string& kind, const std::string& mode, std::vector<std::string> keys);
    void show_bar();
    void reload_after(const QString& folder_id);
    [[nodiscard]] ui::Prompter& prompter() const;
    [[nodiscard]] QString text(const char* key, const char* fallback) const { return m_texts.text(key, fallback); }

    FileManagerTab& m_page;
    const PageServices& m_services;
    const PageTexts& m_texts;
    const std::shared_ptr<ui::GuiRelay> m_relay;
    QPointer<SortFilesThread> m_sort_thread;
    QPointer<SortFilesEmbyThread> m_sort_emby_thread;
    QPointer<RenameMediaThread> m_rename_media_thread;
    bool m_preview_pending = false;
};

} // namespace qv::pages::file_manager
