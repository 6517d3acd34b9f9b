#include "pages/server/workers/connection_test_worker.h"

#include <utility>

#include "storage/index/index_db.h"
#include "streaming/strm/stream_link.h"

namespace qv::pages::server {

ServerConnectionTestWorker::ServerConnectionTestWorker(
    streaming::http::ConnectionTestInputs inputs,
    std::function<std::filesystem::path()> index_path,
    std::function<streaming::http::ConnectionTestOutcome(const streaming::http::ConnectionTestInputs&)>
        run_test)
    : m_inputs(std::move(inputs))
    , m_index_path(std::move(index_path))
    , m_run(std::move(run_test))
{
    connect(this, &QThread::finished, this, &QObject::deleteLater);
}

void ServerConnectionTestWorker::run()
{
    streaming::http::ConnectionTestOutcome outcome;
    try {
        if (m_inputs.index_db.empty())
            m_inputs.index_db = m_index_path ? m_index_path() : storage::index::get_db_name();
        if (m_inputs.extensions.empty())
            for (const auto& extension : streaming::strm::extension_constant("MULTIMEDIA_EXTENSIONS"))
                m_inputs.extensions.insert(extension.starts_with('.') ? extension.substr(1) : extension);
        outcome = m_run ? m_run(m_inputs) : streaming::http::run_connection_test(m_inputs);
    } catch (const std::exception& e) {
        outcome = {false, std::string("Test connessione non completato: ") + e.what(), 0};
    }
    Q_EMIT test_finished(outcome.ok, QString::fromStdString(outcome.message));
}

} // namespace qv::pages::server
