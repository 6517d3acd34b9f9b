#include "pages/settings/workers/settings_profile_worker.h"

#include "base/clock.h"
#include "base/loop.h"

namespace qv::pages::settings {

namespace {

// The loop's own wait outlasts the collection's bound a little, so the bound on the clock answers first;
// it only guards against a clock that never moves.
constexpr std::chrono::seconds kSubmitGrace{5};

} // namespace

SettingsProfileWorker::SettingsProfileWorker(std::shared_ptr<Loop> loop,
                                             identities::ProfileCollection collection,
                                             Clock& clock,
                                             std::chrono::milliseconds bound,
                                             QObject* parent)
    : QThread(parent)
    , m_loop(std::move(loop))
    , m_collection(std::move(collection))
    , m_clock(clock)
    , m_bound(bound)
{
    qRegisterMetaType<qv::identities::ProfilePayload>();
    setObjectName(QStringLiteral("settings-profile"));
}

void SettingsProfileWorker::run()
{
    identities::ProfilePayload payload;
    if (!m_loop) {
        payload.error = "loop non disponibile";
    } else {
        auto result = m_loop->submit(identities::bounded_profile_collection(m_clock, m_bound, m_collection),
                                     m_bound + kSubmitGrace);
        if (result.ok())
            payload = std::move(result).value();
        else
            payload.error = result.error().message;
    }
    if (!payload.error.empty()) {
        payload.user.reset();
        payload.stats = {};
    }
    Q_EMIT done(payload);
}

} // namespace qv::pages::settings
