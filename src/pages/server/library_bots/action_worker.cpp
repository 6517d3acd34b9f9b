#include "pages/server/library_bots/action_worker.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "base/logging.h"
#include "pages/server/library_bots/models/library_bot_texts.h"

namespace qv::pages::server::library_bots {

ActionWorker::ActionWorker(Body fn, QObject* parent)
    : QThread(parent)
    , m_fn(std::move(fn))
{}

ActionWorker::~ActionWorker() = default;

void ActionWorker::run()
{
    ActionResult result;
    try {
        result = map_action_result(m_fn ? m_fn() : nlohmann::json());
    } catch (const std::exception& e) {
        log::get("library_bot_tab")->error("Operazione Bot Librerie fallita: {}", e.what());
        result = {false, e.what(), nlohmann::json()};
    } catch (...) {
        log::get("library_bot_tab")->error("Operazione Bot Librerie fallita: {}", "errore sconosciuto");
        result = {false, "errore sconosciuto", nlohmann::json()};
    }
    Q_EMIT finished_result(
        result.ok, QString::fromStdString(result.message), QString::fromStdString(result.payload.dump()));
}

} // namespace qv::pages::server::library_bots
