#pragma once

#include <filesystem>
#include <functional>

#include <QString>
#include <QThread>

#include "streaming/http/server_settings.h"

namespace qv::pages::server {

/// The connection test on a thread of its own: it deletes itself once it has ended, so a dialog closed
/// meanwhile never destroys it (its answer then goes nowhere). Thread: start on the GUI thread.
class ServerConnectionTestWorker final : public QThread
{
    Q_OBJECT
public:
    /// `index_path` (empty: the settings' index) and the multimedia extensions are read on the thread;
    /// `run_test` empty: streaming::http::run_connection_test.
    ServerConnectionTestWorker(
        streaming::http::ConnectionTestInputs inputs,
        std::function<std::filesystem::path()> index_path,
        std::function<streaming::http::ConnectionTestOutcome(const streaming::http::ConnectionTestInputs&)>
            run_test = {});

Q_SIGNALS:
    void test_finished(bool ok, const QString& message);

protected:
    void run() override;

private:
    streaming::http::ConnectionTestInputs m_inputs;
    std::function<std::filesystem::path()> m_index_path;
    std::function<streaming::http::ConnectionTestOutcome(const streaming::http::ConnectionTestInputs&)> m_run;
};

} // namespace qv::pages::server
