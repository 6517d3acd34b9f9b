/*
 * Tries to hand a URL to the desktop in two steps, Qt's service first and a detached xdg-open
 * second, and falls back to a message box when both refuse. The opener and the prompter arrive by
 * reference, so open_or_show_url works with any implementation of either.
 */
#include "ui/desktop_opener.h"

#include <QDesktopServices>
#include <QProcess>

#include "ui/prompter.h"

namespace qv::ui {

namespace {

class SystemOpener final : public DesktopOpener
{
public:
    bool open(const QUrl& url) override
    {
        if (!url.isValid())
            return false;
        if (QDesktopServices::openUrl(url))
            return true;
        // The argument is one word of its own: no shell reads it.
        const QString target = url.isLocalFile() ? url.toLocalFile() : url.toString(QUrl::FullyEncoded);
        // True means only that the process started: a failure inside xdg-open later on goes
        // unseen, and no box follows it.
        return QProcess::startDetached(QStringLiteral("xdg-open"), {target});
    }
};

} // namespace

DesktopOpener& system_desktop_opener()
{
    static SystemOpener opener;
    return opener;
}

void open_or_show_url(DesktopOpener& opener,
                      Prompter& prompter,
                      QWidget* parent,
                      const QUrl& url,
                      const QString& title,
                      const QString& intro)
{
    if (opener.open(url))
        return;
    const QString shown = url.isLocalFile() ? url.toLocalFile() : url.toString();
    prompter.show_box(BoxKind::information, parent, title, intro + shown);
}

} // namespace qv::ui
