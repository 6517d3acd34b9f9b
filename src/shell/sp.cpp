#include "shell/sp.h"

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

#include <QCoreApplication>

#include "storage/settings/settings_store.h"
#include "ui/theme/theme_tokens.h"

namespace qv::shell {

double ui_scale()
{
    if (QCoreApplication::instance() != nullptr)
        return ui::ui_scale();
    try {
        const nlohmann::json config = storage::settings::get_config();
        const auto it = config.find("UI_SCALE");
        const double scale = it != config.end() && it->is_number() ? it->get<double>() : 1.0;
        return std::clamp(scale, ui::UI_SCALE_MIN, ui::UI_SCALE_MAX);
    } catch (const std::exception&) {
        return 1.0;
    }
}

int sp(double value, int minimum)
{
    return std::max(minimum, ui::near(value * ui_scale()));
}

} // namespace qv::shell
