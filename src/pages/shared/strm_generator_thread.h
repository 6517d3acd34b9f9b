#pragma once

#include <filesystem>
#include <string>

#include <QString>
#include <QThread>

#include "base/stop_token.h"
#include "streaming/strm/strm_folder.h"

namespace qv::pages {

/// Runs one folder STRM synchronisation on its own thread for the File Manager page. Exactly one of
/// `finished` and `error_occurred` per run, also after a stop; destroying the object waits for the run.
/// Thread: its own; the signals arrive where they are connected (the GUI thread).
class StrmGeneratorThread final : public QThread
{
    Q_OBJECT

public:
    /// The destination is made absolute here, against the working directory of this moment.
    StrmGeneratorThread(QString source_folder_id,
                        const QString& destination_folder,
                        streaming::strm::StrmFolderOptions options = {},
                        QObject* parent = nullptr);
    ~StrmGeneratorThread() override;

    StrmGeneratorThread(const StrmGeneratorThread&) = delete;
    StrmGeneratorThread& operator=(const StrmGeneratorThread&) = delete;

    [[nodiscard]] const std::filesystem::path& destination() const { return m_destination; }

    /// Every counter of the run, sidecars included; set before `finished` is emitted.
    [[nodiscard]] const streaming::strm::StrmFolderResult& result() const { return m_result; }

    /// Asks a running synchronisation to stop after the entry in hand; what it wrote stays.
    void stop();

Q_SIGNALS:
    void progress_updated(int current, int total);
    /// The run's own end, distinct from QThread::finished.
    void finished(int created, int updated, int skipped, int errors, int deleted_stale, int pruned_dirs);
    void error_occurred(const QString& message);

protected:
    void run() override;

private:
    std::string m_source_folder_id;
    std::filesystem::path m_destination;
    streaming::strm::StrmFolderOptions m_options;
    StopSource m_stop;
    streaming::strm::StrmFolderResult m_result;
};

} // namespace qv::pages
