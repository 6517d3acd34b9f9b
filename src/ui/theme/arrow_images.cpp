#include <mutex>

#include <QtGlobal>

#include "ui/theme/component_layer.h"

// Q_INIT_RESOURCE declares the resource's function where it stands, so it runs outside any namespace.
static void init_theme_arrows()
{
    Q_INIT_RESOURCE(theme_arrows);
}

namespace qv::ui {

void register_arrow_images()
{
    static std::once_flag once;
    std::call_once(once, init_theme_arrows);
}

} // namespace qv::ui
