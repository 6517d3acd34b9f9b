#pragma once

#include <QString>
#include <QUrl>

class QWidget;

namespace qv::ui {

class Prompter;

/// Hands a URL or a folder to the desktop (the browser, the file browser). GUI suites put their own in
/// its place. Thread: the GUI thread only.
class DesktopOpener
{
public:
    virtual ~DesktopOpener() = default;
    /// True when something took the URL.
    [[nodiscard]] virtual bool open(const QUrl& url) = 0;
};

/// The desktop's open action, then `xdg-open <url>` started detached.
[[nodiscard]] DesktopOpener& system_desktop_opener();

/// Opens `url`; when nothing takes it, an information box `title` shows `intro` followed by the URL (or the
/// folder's path) so the person can copy it.
void open_or_show_url(DesktopOpener& opener,
                      Prompter& prompter,
                      QWidget* parent,
                      const QUrl& url,
                      const QString& title,
                      const QString& intro);

} // namespace qv::ui
