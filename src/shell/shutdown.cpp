// The window's shut-down, in the order the services depend on each other: the bots first (they use the
// server's streams and the account), then the HTTP server thread (which stops the mounts and the stream
// side), then the account worker whose loop the server shared, and the log file last.
#include <exception>

#include "base/logging.h"
#include "shell/account_worker.h"
#include "shell/header_tools.h"
#include "shell/main_window.h"
#include "shell/startup_log.h"

namespace qv::shell {

void MainWindow::shut_down()
{
    if (m_shutdown_done)
        return;
    m_shutdown_done = true;
    const auto log = window_logger();
    save_window_geometry(); // written before the pool's jobs are awaited below

    // The smartphone import first: its page and coordinator use the account worker stopped below.
    m_header_tools->shutdown_smartphone_import();

    // The end-user bot: its stop waits at most 5 s for the bot thread.
    try {
        if (auto stopped = m_services.ports.bots->stop_bot(); !stopped)
            log_port_failure(*log, "Error stopping bot core: ", stopped.error());
    } catch (const std::exception& e) {
        log->error("Error stopping bot core: {}", e.what());
    }
    // The library bots: at most 8 s.
    try {
        if (auto stopped = m_services.ports.bots->stop_library_bots(); !stopped)
            log_port_failure(*log, "Error stopping library bots: ", stopped.error());
    } catch (const std::exception& e) {
        log->error("Error stopping library bots: {}", e.what());
    }
    // The server thread returns only once it has ended: no bound of our own.
    try {
        if (m_server_thread) {
            m_server_thread->stop();
            m_server_thread.reset();
        }
    } catch (const std::exception& e) {
        log->error("Error stopping server_thread: {}", e.what());
    }
    // The account worker: at most 6000 ms, never terminated; one that hangs is left running.
    try {
        if (m_client_worker)
            static_cast<void>(stop_client_worker(6000));
    } catch (const std::exception& e) {
        log->error("Error stopping client_worker: {}", e.what());
    }
    // The last DARK_MODE save, the geometry and the index creation finish before the log closes.
    if (!m_pool_jobs.wait_idle())
        log->warn("lavori in background ancora attivi alla chiusura");
    if (m_services.close_log_on_shutdown) {
        try {
            log::close_log_file();
        } catch (const std::exception& e) {
            log->error("Errore nella chiusura di un handler: {}", e.what());
        }
    }
    Q_EMIT shutdown_finished();
}

} // namespace qv::shell
