#pragma once

#include <QThread>

namespace qv::pages::settings {

/// A worker thread of the Settings page that can be asked to stop (the backup writer): closing the page
/// asks it and waits a little, never longer.
class CancellableThread : public QThread
{
public:
    using QThread::QThread;
    virtual void request_cancel() = 0;
};

} // namespace qv::pages::settings
