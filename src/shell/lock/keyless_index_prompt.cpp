/*
 * Holds back a start whose encrypted index has no usable key until the key is taken back from a
 * set-aside settings file. The check gives a problem with its list of files; the first one that
 * yields a key is offered to the user, and a yes saves that key and lets the start go on. A
 * refusal, a failed save or a list without a key ends in a critical box and false.
 */
#include "shell/lock/keyless_index_prompt.h"

#include <nlohmann/json.hpp>

#include <QString>

#include "base/logging.h"
#include "storage/index/keyless_index.h"
#include "storage/settings/settings_store.h"
#include "ui/prompter.h"

namespace qv::shell {

namespace {

const QString kTitle = QStringLiteral("Indice cifrato senza chiave");

} // namespace

bool settle_keyless_index(ui::Prompter& prompter,
                          storage::settings::SettingsStore& store,
                          const std::filesystem::path& db_path)
{
    const auto problem =
        storage::index::encrypted_index_without_key(db_path, store.get_config(), store.paths().config_file);
    if (!problem)
        return true;
    const std::string message = storage::index::keyless_index_message(*problem);
    log::get("startup")->error("{}", message);
    for (const auto& aside : problem->set_aside) {
        const auto key = storage::index::key_in_set_aside(aside);
        if (!key)
            continue;
        const QString question =
            QString::fromStdString(message) + QStringLiteral("\n\nRiprendere la chiave da %1?")
                                                  .arg(QString::fromStdString(aside.filename().string()));
        // A refusal ends the search: later files are not offered, and the closing box repeats the
        // problem.
        if (!prompter.ask_yes_no(nullptr, kTitle, question, true))
            break;
        // Key and flag go in one save, so the key does not come back with encryption left off.
        const auto saved =
            store.save_config(nlohmann::json{{"ENCRYPTION_KEY_ENC", *key}, {"ENABLE_DB_ENCRYPTION", true}});
        if (saved.ok()) {
            log::get("startup")->warn("Chiave di cifratura ripresa da {}", aside.filename().string());
            return true;
        }
        prompter.show_box(ui::BoxKind::critical,
                          nullptr,
                          kTitle,
                          QString::fromStdString("Chiave non salvata: " + saved.error().message));
        return false;
    }
    prompter.show_box(ui::BoxKind::critical, nullptr, kTitle, QString::fromStdString(message));
    return false;
}

} // namespace qv::shell
