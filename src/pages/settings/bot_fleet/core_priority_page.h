#pragma once

#include <functional>

#include <nlohmann/json.hpp>

#include <QString>
#include <QWidget>

#include "base/result.h"
#include "identities/bot_fleet.h"

class QCheckBox;
class QLabel;
class QSpinBox;

namespace qv::ui {
class Prompter;
} // namespace qv::ui

namespace qv::pages::settings::bot_fleet {

/// "Priorità Operazioni": the bot scheduler's switch, the base priorities of five kinds of bot work and
/// the aging step, with a live preview of the order; saved and reset through the scheduler's own merge,
/// which keeps every other field. Thread: the GUI thread (short synchronous database calls).
class CorePriorityPage final : public QWidget
{
    Q_OBJECT

public:
    struct Hooks
    {
        std::function<Result<nlohmann::json>()> read_config;
        std::function<Result<nlohmann::json>(const nlohmann::json& change)> save_config;
        std::function<QWidget*(const QString& title, const QString& text)> info_button;
        std::function<void(const QString&)> log;
        std::function<void()> refresh_runtime; // forced
        ui::Prompter* prompter = nullptr;
    };

    CorePriorityPage(Hooks hooks, QWidget* parent = nullptr);

    [[nodiscard]] identities::fleet::PriorityValues core_bot_recommended_values() const;
    [[nodiscard]] identities::fleet::PriorityValues core_bot_priority_values_from_ui() const;
    void update_core_bot_priority_preview();
    void load_core_bot_settings();
    void save_core_bot_settings();
    void reset_core_bot_settings();

    QCheckBox* chk_core_scheduler_enabled = nullptr;
    QSpinBox* spin_core_priority_streaming = nullptr;
    QSpinBox* spin_core_priority_upload = nullptr;
    QSpinBox* spin_core_priority_caption = nullptr;
    QSpinBox* spin_core_priority_delete = nullptr;
    QSpinBox* spin_core_priority_download = nullptr;
    QSpinBox* spin_core_aging_step = nullptr;
    QLabel* lbl_core_priority_streaming_value = nullptr;
    QLabel* lbl_core_priority_upload_value = nullptr;
    QLabel* lbl_core_priority_messages_value = nullptr;
    QLabel* lbl_core_priority_download_value = nullptr;
    QLabel* lbl_core_bot_order = nullptr;
    QLabel* lbl_core_bot_status = nullptr;

private:
    QSpinBox* priority_box(const char* name, const QString& tooltip, int minimum, int maximum, int step);
    void set_values(const identities::fleet::PriorityValues& values);

    Hooks m_hooks;
};

} // namespace qv::pages::settings::bot_fleet
