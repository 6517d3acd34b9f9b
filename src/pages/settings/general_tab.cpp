#include "pages/settings/general_tab.h"

#include <algorithm>
#include <exception>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "pages/settings/save_thread.h"
#include "pages/settings/settings_tab.h"
#include "storage/settings/settings_rules.h"
#include "storage/settings/settings_store.h"
#include "ui/prompter.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::settings {

namespace {

using nlohmann::json;

constexpr const char* kLanguages[] = {"it", "en", "es", "de", "fr"};

struct Preset
{
    const char* text;
    double scale; // < 0: the recommended scale; 0: none
};

constexpr Preset kPresets[] = {
    {"Auto", -1.0},
    {"Full HD / 1080p", 1.0},
    {"2K / QHD", 1.15},
    {"4K / UHD", 1.45},
    {"Massima / 2x", 2.0},
    {"Personalizzata", 0.0},
};

bool flag(const json& config, const char* key)
{
    const auto it = config.find(key);
    return it != config.end() && storage::settings::switch_value(*it, false);
}

QString text_of(const json& config, const char* key)
{
    const auto it = config.find(key);
    return it != config.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

double stored_scale(const json& config)
{
    const auto it = config.find("UI_SCALE");
    double scale = 1.0;
    if (it != config.end() && it->is_number())
        scale = it->get<double>();
    else if (it != config.end() && it->is_string())
        scale = QString::fromStdString(it->get<std::string>()).toDouble();
    if (scale == 0.0)
        scale = 1.0;
    return std::clamp(scale, ui::UI_SCALE_MIN, ui::UI_SCALE_MAX);
}

} // namespace

GeneralTab::GeneralTab(SettingsTab& page)
    : m_page(page)
{
    const json& config = page.config();
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout();

    chk_enable_cache = new QCheckBox(this);
    chk_enable_cache->setObjectName(QStringLiteral("chk_enable_cache"));
    chk_enable_cache->setChecked(flag(config, "IMAGE_CACHE_ENABLED"));
    form->addRow(QStringLiteral("IMAGE_CACHE_ENABLED"), chk_enable_cache);

    edit_cache_path = new QLineEdit(text_of(config, "IMAGE_CACHE_PATH"), this);
    edit_cache_path->setObjectName(QStringLiteral("edit_cache_path"));
    form->addRow(QStringLiteral("IMAGE_CACHE_PATH"), edit_cache_path);

    combo_lang = new QComboBox(this);
    combo_lang->setObjectName(QStringLiteral("combo_lang"));
    for (const char* language : kLanguages)
        combo_lang->addItem(QString::fromLatin1(language));
    QString language = text_of(config, "lenguages");
    const int language_index = combo_lang->findText(language.isEmpty() ? QStringLiteral("it") : language);
    combo_lang->setCurrentIndex(std::max(0, language_index));
    form->addRow(QStringLiteral("Lingua"), combo_lang);

    combo_ui_preset = new QComboBox(this);
    combo_ui_preset->setObjectName(QStringLiteral("combo_ui_preset"));
    for (const Preset& preset : kPresets)
        combo_ui_preset->addItem(QString::fromUtf8(preset.text));
    combo_ui_preset->setCurrentIndex(0);
    form->addRow(QStringLiteral("Grandezza interfaccia"), combo_ui_preset);

    spin_ui_scale = new QDoubleSpinBox(this);
    spin_ui_scale->setObjectName(QStringLiteral("spin_ui_scale"));
    spin_ui_scale->setRange(ui::UI_SCALE_MIN, ui::UI_SCALE_MAX);
    spin_ui_scale->setSingleStep(0.05);
    spin_ui_scale->setDecimals(2);
    spin_ui_scale->setSuffix(QStringLiteral("x"));
    spin_ui_scale->setValue(stored_scale(config));
    form->addRow(QStringLiteral("Scala UI"), spin_ui_scale);
    // Connected only now: building the tab changes nothing.
    connect(combo_ui_preset,
            qOverload<int>(&QComboBox::currentIndexChanged),
            this,
            &GeneralTab::on_ui_preset_changed);

    chk_require_pass = new QCheckBox(this);
    chk_require_pass->setObjectName(QStringLiteral("chk_require_pass"));
    chk_require_pass->setChecked(flag(config, "ENABLE_PASS"));
    form->addRow(QStringLiteral("Richiedi password all'avvio"), chk_require_pass);

    chk_autostart = new QCheckBox(QStringLiteral("Avvio automatico all’accensione del PC"), this);
    chk_autostart->setObjectName(QStringLiteral("chk_autostart"));
    chk_autostart->setChecked(flag(config, "AUTO_START"));
    form->addRow(QString(), chk_autostart);

    layout->addLayout(form);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* save = new QPushButton(QStringLiteral("Salva"), this);
    m_save_button = save;
    save->setObjectName(QStringLiteral("generalSavePushButton"));
    connect(save, &QPushButton::clicked, this, &GeneralTab::save_settings_general);
    buttons->addWidget(save);
    layout->addLayout(buttons);
    layout->addStretch(1);
}

void GeneralTab::on_ui_preset_changed(int index)
{
    if (index < 0 || index >= static_cast<int>(std::size(kPresets)))
        return;
    const double scale = kPresets[index].scale;
    if (scale < 0)
        spin_ui_scale->setValue(ui::recommended_scale_for_screen());
    else if (scale > 0)
        spin_ui_scale->setValue(scale);
}

struct GeneralTab::SaveOutcome
{
    AutostartResult autostart;
    bool saved = false;
    json config;
    double scale = 1.0;
};

void GeneralTab::save_settings_general()
{
    if (m_save.running())
        return;
    const std::filesystem::path root = m_page.root_dir();
    const bool autostart = chk_autostart->isChecked();
    // What the form holds, read here; the thread only writes it.
    json changes;
    changes["ROOT_DIR"] = root.string();
    changes["IMAGE_CACHE_ENABLED"] = chk_enable_cache->isChecked();
    const QString cache = edit_cache_path->text().trimmed();
    changes["IMAGE_CACHE_PATH"] = cache.isEmpty() ? (root / "cache").string() : cache.toStdString();
    changes["lenguages"] = combo_lang->currentText().toStdString();
    const double scale = std::clamp(spin_ui_scale->value(), ui::UI_SCALE_MIN, ui::UI_SCALE_MAX);
    changes["UI_SCALE"] = scale;
    changes["ENABLE_PASS"] = chk_require_pass->isChecked();

    m_save_button->setEnabled(false);
    run_save_thread(
        m_save,
        this,
        QStringLiteral("settings-general-save"),
        [set_autostart = m_page.services().set_autostart, autostart, changes = std::move(changes), scale] {
            SaveOutcome outcome;
            outcome.scale = scale;
            outcome.autostart = {false, "Autostart non supportato su questo sistema."};
            try {
                if (set_autostart)
                    outcome.autostart = set_autostart(autostart);
                json config = storage::settings::get_config();
                config.update(changes);
                if (outcome.autostart.ok)
                    config["AUTO_START"] = autostart;
                else if (!config.contains("AUTO_START"))
                    config["AUTO_START"] = false;
                outcome.saved = storage::settings::save_config(config).ok();
                outcome.config = std::move(config);
            } catch (const std::exception&) {
                outcome.saved = false;
            }
            return outcome;
        },
        [this](const SaveOutcome& outcome) { finish_save(outcome); });
}

void GeneralTab::finish_save(const SaveOutcome& outcome)
{
    m_save_button->setEnabled(true);
    if (!outcome.autostart.ok)
        m_page.prompter().show_box(ui::BoxKind::warning,
                                   this,
                                   QStringLiteral("Avvio automatico"),
                                   QString::fromStdString(outcome.autostart.message));
    if (!outcome.saved) {
        m_page.prompter().show_box(ui::BoxKind::critical,
                                   this,
                                   QStringLiteral("Errore"),
                                   QStringLiteral("Salvataggio config fallito."));
        return;
    }
    m_page.set_config(outcome.config);
    try {
        if (m_page.services().apply_theme)
            m_page.services().apply_theme(outcome.scale);
        else
            ui::apply_quiverly_theme(qApp, outcome.scale);
    } catch (const std::exception&) {
        // The scale is stored; it shows at the next start.
    }
    m_page.prompter().show_box(
        ui::BoxKind::information, this, QStringLiteral("OK"), QStringLiteral("Impostazioni salvate."));
    if (auto* tokens = dynamic_cast<TokensTableRefresh*>(m_page.tab_page(SettingsSlot::bot_tokens)))
        tokens->refresh_tokens_table();
}

} // namespace qv::pages::settings
