#pragma once

#include <QWidget>

#include "ui/worker_holder.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace qv::identities {
struct SecuritySaveOutcome;
} // namespace qv::identities

namespace qv::pages::settings {

class SettingsTab;

/// "Sicurezza": the identifier encryption switch and its Fernet key (masked). "Salva" checks the key and,
/// off the GUI thread, whether identifiers are already stored encrypted, which forbids a new key or the
/// switch turned off. Thread: the GUI thread only.
class SecurityTab final : public QWidget
{
public:
    explicit SecurityTab(SettingsTab& page);
    ~SecurityTab() override;

    void generate_key();
    /// Starts the save; the outcome's box follows once its check has run.
    void save_security();

    [[nodiscard]] bool save_running() const { return m_save.running(); }

    QCheckBox* chk_db_encryption = nullptr;
    QLineEdit* edit_key = nullptr;
    QPushButton* btn_gen_key = nullptr;
    QPushButton* btn_save = nullptr;

private:
    void finish_save(const identities::SecuritySaveOutcome& outcome);

    SettingsTab& m_page;
    ui::WorkerHolder m_save;
};

} // namespace qv::pages::settings
