#pragma once

#include <optional>

#include <QString>
#include <QThread>

#include "storage/sessions/telegram_sessions.h"

namespace qv::shell {

/// Reads the saved login (telegram_sessions of the index) off the GUI thread; info() holds it once
/// finished_result has been emitted. Thread: constructed on the GUI thread, runs on its own.
class SessionLoadWorker final : public QThread
{
    Q_OBJECT

public:
    explicit SessionLoadWorker(QObject* parent = nullptr);

    [[nodiscard]] const std::optional<storage::sessions::SavedLogin>& info() const { return m_info; }

Q_SIGNALS:
    /// `error` empty on success; `ms` the whole milliseconds the read took.
    void finished_result(const QString& error, int ms);

protected:
    void run() override;

private:
    std::optional<storage::sessions::SavedLogin> m_info;
};

} // namespace qv::shell
