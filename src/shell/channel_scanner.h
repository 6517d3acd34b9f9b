#pragma once

#include <functional>
#include <memory>

#include "shell/header_ports.h"

namespace qv {
class BlockingRunner;
class Clock;
} // namespace qv

namespace qv::channels {
class ScanStore;
} // namespace qv::channels

namespace qv::shell {

/// What a scanner needs besides its request.
struct ChannelScanServices
{
    /// Where the index work runs (the worker pool); the scan keeps it alive while it runs.
    std::shared_ptr<BlockingRunner> runner;
    /// The index store of one scan; called on the runner (it reads the settings), never on the GUI thread.
    std::function<std::shared_ptr<channels::ScanStore>()> open_store;
    Clock* clock = nullptr; // nullptr: the system clock
};

/// The Qt face of one channel scan: channels::scan_channel on the account's loop, its events delivered on
/// the GUI thread as this object's signals. Destroyed while the scan runs, it asks the scan to stop and
/// hears no more of it.
class TelegramChannelScanner final : public ChannelScanner
{
    Q_OBJECT

public:
    TelegramChannelScanner(ScanRequest request, ChannelScanServices services, QObject* parent = nullptr);
    ~TelegramChannelScanner() override;

    void start() override;
    [[nodiscard]] bool isRunning() const override;
    [[nodiscard]] bool paused() const override;
    void request_pause() override;
    void request_resume() override;
    void request_stop() override;

private:
    struct Shared;

    ScanRequest m_request;
    ChannelScanServices m_services;
    std::shared_ptr<Shared> m_shared;
};

} // namespace qv::shell
