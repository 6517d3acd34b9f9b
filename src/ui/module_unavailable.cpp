/*
 * Builds the Italian notice for an absent module, with its name inserted verbatim.
 */
#include "ui/module_unavailable.h"

namespace qv::ui {

std::string module_unavailable(std::string_view module)
{
    std::string text = "modulo '";
    text += module;
    text += "' non disponibile in questa build";
    return text;
}

} // namespace qv::ui
