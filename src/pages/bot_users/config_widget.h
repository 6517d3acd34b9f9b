#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QThread>
#include <QWidget>

#include "storage/settings/bot_plugin_document.h"
#include "ui/worker_holder.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;

namespace qv::ui {
class Prompter;
}

// The Bot page's "Config" section: every key of the bot plug-in's config.json, saved merged with what other
// writers stored meanwhile, then the token handed to the application and, when asked, the channel check.
// Files and the index are read and written on the editor's own threads. Thread: GUI.
namespace qv::pages::bot_users {

/// The user account's credentials as the index holds them.
struct AccountCredentials
{
    std::string phone;
    std::int64_t api_id = 0;
    std::string api_hash;
    bool encrypted = false; // stored as cipher tokens: never copied into the plain config.json
};

struct CheckOutcome
{
    bool ok = false;
    std::string message;
};

/// (done, total, message) of the channel check, from the check's own thread.
using MembershipProgress = std::function<void(int done, int total, const std::string& message)>;
/// Makes the bot of `token` an administrator of the channels; blocking, on the editor's thread.
using MembershipCheck = std::function<CheckOutcome(
    const std::string& token, const std::vector<std::string>& channels, const MembershipProgress& progress)>;
/// Tests a catalogue base address from this machine; blocking, on the editor's thread.
using CatalogTest = std::function<CheckOutcome(const std::string& base_url)>;

struct ConfigWidgetServices
{
    ui::Prompter* prompter = nullptr; // required
    /// Empty: the plug-in's config.json.
    std::filesystem::path config_path;
    /// Blocking. Empty: the index's telegram_sessions row.
    std::function<std::optional<AccountCredentials>()> read_credentials;
    /// The saved token handed to the application with the start-up switch; blocking. Empty: the primary
    /// bot token of the settings.
    std::function<bool(const std::string& token, bool auto_start)> hand_token;
    /// Empty: "Test connessione" answers that the test is not available.
    CatalogTest catalog_test;
    /// Asked at each save that needs the check; empty, or answering empty: no Telegram client now.
    std::function<MembershipCheck()> membership;
};

class ConfigWidget final : public QWidget
{
    Q_OBJECT

public:
    static constexpr const char* MASK = "**************";

    explicit ConfigWidget(ConfigWidgetServices services, QWidget* parent = nullptr);
    ~ConfigWidget() override;

    /// True while nothing is being read or written and no check runs.
    [[nodiscard]] bool idle() const;

    [[nodiscard]] const storage::settings::LoadedPluginConfig& loaded() const { return m_loaded; }

    /// Reads the file again (and the account's credentials), discarding unsaved edits.
    void reload();

    void on_view_data();
    void toggle_editable();
    void on_toggle_registration(bool checked);
    void on_toggle_daily(bool checked);
    void on_catalog_url_test();
    void on_save();

    /// The status lines: ok true "✅ ", false "⚠️ ", none and busy "⏳ ".
    void set_catalog_status(const QString& message, std::optional<bool> ok, bool busy = false);
    void set_membership_status(const QString& message, std::optional<bool> ok, bool busy = false);

    [[nodiscard]] QString catalog_status() const;
    [[nodiscard]] QString membership_status() const;
    [[nodiscard]] QString banner_text() const;

Q_SIGNALS:
    /// The file was loaded and shown (after the opening, a reload or a save).
    void loaded_changed();
    /// A save ended (written or refused by the disk), and any check it started with it.
    void save_finished(bool written);

private:
    void build();
    void show_config();
    [[nodiscard]] nlohmann::ordered_json collect_fields(QString& error) const;
    void write(nlohmann::ordered_json fields, bool replace_invalid, bool check_after);
    void start_membership_check(const std::string& token, const std::vector<std::string>& channels);
    void on_membership_progress(int done, int total, const QString& message);
    void on_membership_finished(bool ok, const QString& message);
    void on_catalog_finished(bool ok, const QString& message);
    void update_enabled();

    ConfigWidgetServices m_services;
    std::filesystem::path m_path;
    storage::settings::LoadedPluginConfig m_loaded;
    std::optional<AccountCredentials> m_session;
    bool m_loading = false;
    bool m_saving = false;
    bool m_checking = false;
    bool m_testing = false;
    ui::WorkerHolder m_io;
    ui::WorkerHolder m_catalog_worker;
    ui::WorkerHolder m_membership_worker;
    /// What each credential field showed before the user typed (MASK, or the values "Visualizza dati" put).
    QString m_shown_credentials[3];
    /// What each number box showed at the load: an untouched box saves the loaded value, not its rounding.
    std::vector<std::pair<QWidget*, double>> m_shown_numbers;

    QLabel* m_banner = nullptr;
    QLineEdit* m_phone = nullptr;
    QLineEdit* m_api_id = nullptr;
    QLineEdit* m_api_hash = nullptr;
    QLineEdit* m_token = nullptr;
    QLineEdit* m_name = nullptr;
    QCheckBox* m_auto_start = nullptr;
    QComboBox* m_mode = nullptr;
    QCheckBox* m_allow_registration = nullptr;
    QCheckBox* m_auto_approve = nullptr;
    QCheckBox* m_membership_enabled = nullptr;
    QPlainTextEdit* m_channels = nullptr;
    QLabel* m_membership_label = nullptr;
    QProgressBar* m_membership_bar = nullptr;
    QComboBox* m_app_access = nullptr;
    QLineEdit* m_catalog_url = nullptr;
    QPushButton* m_catalog_test = nullptr;
    QLabel* m_catalog_label = nullptr;
    QProgressBar* m_catalog_bar = nullptr;
    QLineEdit* m_tmdb_key = nullptr;
    QSpinBox* m_tmdb_threshold = nullptr;
    QSpinBox* m_poster_cache = nullptr;
    QCheckBox* m_stars = nullptr;
    QDoubleSpinBox* m_eur_per_star = nullptr;
    QCheckBox* m_daily_enabled = nullptr;
    QWidget* m_daily_row = nullptr;
    QSpinBox* m_daily_limit = nullptr;
    std::vector<std::pair<std::string, QWidget*>> m_anti_spam; // key -> its box
    QPushButton* m_save = nullptr;
};

} // namespace qv::pages::bot_users
