#pragma once

#include <functional>

#include <nlohmann/json_fwd.hpp>

#include <QString>
#include <QThread>

// One long action of the library bots page, run once on a thread of its own.
namespace qv::pages::server::library_bots {

class ActionWorker final : public QThread
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ActionWorker)

public:
    /// The body touches no widget; its result is mapped by map_action_result.
    using Body = std::function<nlohmann::json()>;

    explicit ActionWorker(Body fn, QObject* parent = nullptr);
    ~ActionWorker() override;

Q_SIGNALS:
    /// `payload` is the result's JSON text ("null" when there is none).
    void finished_result(bool ok, const QString& message, const QString& payload);

protected:
    void run() override;

private:
    Body m_fn;
};

} // namespace qv::pages::server::library_bots
