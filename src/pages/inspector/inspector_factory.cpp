/*
 * Tries the hierarchical builder first and falls back to the flat one when it is empty, returns
 * null or throws a std::exception.
 */
#include "pages/inspector/inspector_factory.h"

#include <exception>

#include "base/logging.h"

namespace qv::pages::inspector {

QWidget* build_inspector_page(const std::function<QWidget*()>& hierarchical,
                              const std::function<QWidget*()>& flat)
{
    try {
        if (hierarchical)
            if (QWidget* page = hierarchical())
                return page;
        log::get("server_tab")->error("Ispeziona Libreria gerarchica non disponibile: nessuna pagina");
    } catch (const std::exception& e) {
        log::get("server_tab")->error("Ispeziona Libreria gerarchica non disponibile: {}", e.what());
    }
    // Outside the try, so an exception from the flat builder reaches the caller.
    return flat ? flat() : nullptr;
}

} // namespace qv::pages::inspector
