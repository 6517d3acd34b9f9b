/*
 * Runs a settings page's jobs on one background thread and brings their results back to the GUI
 * thread. A job counts as pending from run until its answer has run, and the count changes on the
 * GUI thread alone, so it needs no lock.
 */
#include "pages/exports/page_worker.h"

#include <QPointer>

#include "base/worker_pool.h"
#include "ui/post_to_gui.h"

namespace qv::pages::exports {

QString key_object_name(const char* key, const char* suffix)
{
    QString out;
    bool upper = false;
    for (const char* c = key; *c != '\0'; ++c) {
        // Only marks the next letter: WEBDAV_ENABLED with CheckBox gives webdavEnabledCheckBox.
        if (*c == '_') {
            upper = true;
            continue;
        }
        const QChar ch = QChar::fromLatin1(*c).toLower();
        out += upper ? ch.toUpper() : ch;
        upper = false;
    }
    return out + QString::fromLatin1(suffix);
}

PageWorker::PageWorker(QObject* parent)
    : QObject(parent)
    , m_pool(std::make_unique<WorkerPool>(1))
{}

PageWorker::~PageWorker()
{
    stop();
}

void PageWorker::stop()
{
    m_pool->stop();
}

void PageWorker::run(std::function<std::function<void()>()> job, std::function<void(const QString&)> failed)
{
    ++m_pending;
    QPointer<PageWorker> self(this);
    const bool posted = m_pool->post([self, job = std::move(job), failed = std::move(failed)] {
        std::function<void()> answer;
        try {
            answer = job();
        } catch (const std::exception& e) {
            // The text is copied because the exception is gone when the answer runs.
            answer = [failed, text = QString::fromStdString(e.what())] {
                if (failed)
                    failed(text);
            };
        }
        if (self.isNull())
            return;
        ui::post_to_gui(self.data(), [self, answer = std::move(answer)] {
            if (!self)
                return;
            if (answer)
                answer();
            // Counted down before the signal, so a listener sees idle() true after the last job.
            --self->m_pending;
            Q_EMIT self->job_finished();
        });
    });
    if (!posted)
        --m_pending;
}

} // namespace qv::pages::exports
