/*
 * Adds a media database path under the temporary root to the page fixture and hands it both to the
 * pages and to the job setup, so a job run directly and one run by a page use the same file. It
 * also has helpers to read names back, find child widgets and operate modal dialogs from a timer.
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QTimer>

#include "gui/file_manager/page_fixture.h"
#include "pages/file_manager/workers/rename_job_setup.h"
#include "storage/media/media_db.h"

namespace qv::pages::file_manager::test {

/// A page fixture whose renames keep their presets and journal in the temporary data root.
class RenameFixture : public PageFixture
{
protected:
    void SetUp() override
    {
        PageFixture::SetUp();
        const auto media = media_path();
        // make_page calls this hook, so a test that assigns its own replaces the media path set
        // here.
        m_services_hook = [media](PageServices& services) { services.media_db = [media] { return media; }; };
    }

    [[nodiscard]] std::filesystem::path media_path() const { return m_root.path() / "quiverly_media.db"; }

    [[nodiscard]] RenameJobSetup setup() const
    {
        const auto media = media_path();
        return {CountingIndex::source_of(m_counting),
                [media] { return storage::media::MediaDb(media); },
                no_stream_links()};
    }

    /// ("file", message, "-1001", name)
    static QStringList item(const std::string& message, const std::string& name)
    {
        return {QStringLiteral("file"), QString::fromStdString(message), QStringLiteral("-1001"), QString::fromStdString(name)};
    }

    std::string name_of(const std::string& message)
    {
        return text("SELECT file_name FROM files WHERE message_id = '" + message + "'");
    }

    template <class W> static W* child(QWidget& parent, const char* name)
    {
        auto* found = parent.findChild<W*>(QLatin1String(name));
        // Records the failure but still returns null, so the caller goes on.
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    /// Runs `act` on the first modal dialog of type D that opens, on the next turns of the event loop.
    template <class D> static void when_modal(std::function<void(D&)> act)
    {
        // Has no parent and frees itself only after a matching dialog was found; until then it
        // keeps polling.
        auto* poll = new QTimer;
        poll->setInterval(5);
        QObject::connect(poll, &QTimer::timeout, [poll, act] {
            if (auto* dialog = qobject_cast<D*>(QApplication::activeModalWidget())) {
                // Stopped before act, which may run the event loop again and would otherwise be
                // called twice.
                poll->stop();
                poll->deleteLater();
                act(*dialog);
            }
        });
        poll->start();
    }
};

} // namespace qv::pages::file_manager::test
