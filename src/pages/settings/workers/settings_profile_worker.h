#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include <QMetaType>
#include <QThread>

#include "identities/account_profile.h"

namespace qv {
class Clock;
class Loop;
} // namespace qv

namespace mtproto {
class Client;
} // namespace mtproto

Q_DECLARE_METATYPE(qv::identities::ProfilePayload)

namespace qv::pages::settings {

/// Collects the account's profile on the account's loop and waits for it at most `bound` (on `clock`);
/// `done` arrives once, with the payload or with the failure as its error. A collection past its bound is
/// not cancelled; its late result is dropped.
class SettingsProfileWorker final : public QThread
{
    Q_OBJECT

public:
    SettingsProfileWorker(std::shared_ptr<Loop> loop,
                          identities::ProfileCollection collection,
                          Clock& clock,
                          std::chrono::milliseconds bound,
                          QObject* parent = nullptr);

Q_SIGNALS:
    void done(const qv::identities::ProfilePayload& payload);

protected:
    void run() override;

private:
    std::shared_ptr<Loop> m_loop;
    identities::ProfileCollection m_collection;
    Clock& m_clock;
    std::chrono::milliseconds m_bound;
};

} // namespace qv::pages::settings
