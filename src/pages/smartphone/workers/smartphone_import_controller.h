#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <QObject>
#include <QString>

#include "base/loop.h"
#include "mtproto/client.h"

namespace qv {
class WorkerPool;
} // namespace qv

// The Qt face of the phone backup import: one discovery or import run at a time of its service on the
// account's loop, a cancel passed on to it, and its progress and outcome as signals. The run is spawned
// onto the loop and never waited for; the signals are emitted on the loop's thread, so receivers on the
// GUI thread get them queued, `devices_updated` always before the `completed` or `cancelled` of its run.
namespace qv::pages::smartphone {

/// A result or device list as the signals carry it: the dictionaries of the import.
struct SmartphoneObject
{
    nlohmann::json value;
};

class SmartphoneImportController final : public QObject
{
    Q_OBJECT

public:
    /// `pool`: where the run's database steps go; none: a small pool of its own.
    SmartphoneImportController(std::shared_ptr<mtproto::Client> client,
                               std::shared_ptr<Loop> loop,
                               std::filesystem::path db_path = {},
                               std::string root_folder_id = {},
                               std::shared_ptr<WorkerPool> pool = nullptr,
                               QObject* parent = nullptr);
    ~SmartphoneImportController() override;

    /// True while a run of this controller has not finished.
    [[nodiscard]] bool is_running() const;
    /// The running service stops at its next message; the flag stays set until the next start.
    void request_cancel();
    /// False, and nothing started, while a run is going.
    bool start_discovery();
    bool start_import(std::vector<std::string> device_ids = {}, bool due_only = false);

    /// The state a run shares with the controller (its own file only).
    struct Shared;

Q_SIGNALS:
    void progress_update(int current, int total, const QString& text);
    void devices_updated(const qv::pages::smartphone::SmartphoneObject& devices);
    void completed(const qv::pages::smartphone::SmartphoneObject& result);
    void cancelled(const qv::pages::smartphone::SmartphoneObject& result);
    void error(const QString& text);

private:
    enum class Kind
    {
        discovery,
        import,
    };
    bool start(Kind kind, std::vector<std::string> device_ids, bool due_only);

    std::shared_ptr<Loop> m_loop;
    std::shared_ptr<Shared> m_shared;
};

} // namespace qv::pages::smartphone

Q_DECLARE_METATYPE(qv::pages::smartphone::SmartphoneObject)
