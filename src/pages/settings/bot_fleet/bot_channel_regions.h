/*
 * Declares the object that builds the channel parts of the Bot Tokens tab and runs their long
 * jobs. The tab creates it before its own widgets, lets it fill two group boxes and then the
 * report layout, and calls start() once the whole page exists. From then on the operations take
 * their input from the tables, the check marks or the overrides given by the caller. Each kind of
 * job has its own worker slot, and the tab asks about these slots before it starts a cached load
 * or enables its cancel button.
 */
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <QObject>
#include <QPointer>
#include <QString>

#include "pages/settings/bot_fleet/bot_fleet_services.h"
#include "pages/settings/bot_fleet/channel_tables.h"

class QFrame;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTableWidget;
class QTableWidgetItem;
class QVBoxLayout;
class QWidget;

namespace qv {
// A std::shared_ptr member may name an incomplete type, because the deleter is fixed where the
// pool is created. Code that calls the pool needs base/worker_pool.h.
class WorkerPool;
}

namespace qv::identities {
// Named here just as the element type in the return type of records_of, so the declaration is
// enough. Code that calls that method must see the full struct.
struct ChannelRecord;
}

namespace qv::pages::settings::bot_fleet {

class BotTokensTab;
// The header stores QPointers to the workers and asks one of them for isNull(), which works on
// forward declarations. Code that starts, cancels or connects a worker has to include that
// worker's own header.
class BotLoopWorker;
class BotChannelsWorker;
class BotChannelDetectWorker;
class BotChannelMatrixWorker;
class BotSetPrimaryWorker;
class BotPromoteAdminsWorker;
class BotChannelDecorationsWorker;

/// The channel regions of the Bot Tokens tab: the work row ("1. Canale", "2. Bot del canale" with the
/// per-channel progress panel), the report ("Report" sub-tab: matrix actions and four tables, its history
/// in the settings), the operation lock and the long operations (channel load, detection, matrix runs,
/// primary bot, nomination and its cancel).
/// Thread: the GUI thread; the workers call back through queued signals.
class BotChannelRegions final : public QObject
{
    Q_OBJECT

public:
    // Keeps a reference to the tab, so this object must not be used once the tab is gone. The tab
    // passes the services after it has wrapped the scheduler configuration calls, so both of them
    // block the caller for a bounded time and can return a timeout error.
    BotChannelRegions(BotTokensTab& tab, BotFleetServices services);
    ~BotChannelRegions() override;

    // Called from the tab's build_work_row, which runs before build_status_row and
    // build_report_page. Status label, spin boxes and cancel button of the tab are still unset at
    // that point, so the two group builders must not touch them.
    void build_channel_group(QGroupBox* group);
    void build_bots_group(QGroupBox* group);
    /// The matrix actions and the report tables, below the batch rules.
    void build_report(QVBoxLayout* layout, QPushButton* cancel);
    /// The restore and first channel load, after the tab is built.
    void start();

    // The operations.
    void load_bot_channels(bool refresh_live);
    void channels_table_set(const std::vector<nlohmann::json>& channels, bool refresh_decorations = true);
    void refresh_bot_channel_decorations();
    void apply_bot_channel_decorations(const nlohmann::json& maps);
    void update_selected_channel_bot_details();
    void update_bot_overview_metrics();
    void verify_selected_channel_bot_permissions();
    void fix_selected_channel_bot_permissions();
    void remove_selected_channel_bot_access();
    void assign_bots_to_selected_channels();
    void detect_bots_in_channels();
    // For both overrides std::nullopt means that the caller gave no list, while a present but
    // empty vector is a list with nothing in it. Keep the two cases apart when passing values on.
    void run_bot_channel_matrix(const std::string& action,
                                std::optional<std::vector<std::string>> tokens_override = std::nullopt,
                                std::optional<std::vector<nlohmann::json>> channels_override = std::nullopt,
                                bool show_channel_progress = false);
    void set_selected_bot_primary_for_channels();

    // Every field has a default, so a caller sets just what differs. A default-built request has
    // no overrides, keeps the limits on and asks for no progress display.
    struct Nomination
    {
        std::optional<std::vector<std::string>> tokens_override;
        std::optional<std::vector<nlohmann::json>> channels_override;
        bool apply_limits = true;
        // An absent value means that no delay was given, which is not the same as a delay of 0 ms.
        std::optional<int> safe_delay_ms;
        QString confirm_title = QStringLiteral("Nomina bot amministratori");
        QString confirm_message;
        bool show_channel_progress = false;
    };

    void nominate_selected_bots_as_admins(const Nomination& request);
    void cancel_bot_token_operation();
    void append_matrix_row(const nlohmann::json& row, bool remember_access = true);
    void clear_bot_matrix_tables();
    void restore_bot_matrix_rows();

    // Lookups and selection.
    [[nodiscard]] const ChannelMaps& maps() const { return m_maps; }

    // Returns a reference to the member itself. Its elements can move or vanish when the channel
    // list is replaced, so copy what has to survive a reload.
    [[nodiscard]] const std::vector<nlohmann::json>& channels_cache() const { return m_channels; }

    [[nodiscard]] std::optional<nlohmann::json> selected_bot_channel_data() const;
    [[nodiscard]] std::vector<nlohmann::json> checked_channels() const;
    [[nodiscard]] std::vector<nlohmann::json> selected_or_current_bot_channels() const;
    [[nodiscard]] std::optional<nlohmann::json> selected_channel_bot_access_data() const;
    [[nodiscard]] std::vector<std::string> tokens_for_selected_channel_bots(bool only_missing = false) const;
    // The tab's set_bot_tokens_busy reads this at the moment it is called to decide whether the
    // cancel button is enabled, so the order of filling the worker slot and setting the busy state
    // matters.
    [[nodiscard]] bool nomination_running() const;
    [[nodiscard]] bool any_worker_running() const;
    [[nodiscard]] bool decorations_running() const;

    // True while the slot holds a live worker. The tab's refresh_bot_channels_from_cache returns
    // at once in that case, so a second load is not started over the first.
    [[nodiscard]] bool channels_loading() const { return !m_channels_worker.isNull(); }

    [[nodiscard]] int decorations_generation() const { return m_decorations_generation; }

    void prepare_channel_progress_panel(const std::vector<nlohmann::json>& channels, int steps_per_channel);
    void update_channel_progress(const std::string& channel_id);
    void clear_channel_progress_panel();

    [[nodiscard]] bool channel_progress_active() const { return m_progress_active; }

    [[nodiscard]] int channel_progress_count(const std::string& channel_id) const;

    // Widgets the tab and the tests reach by name.
    QTableWidget* tbl_bot_channels = nullptr;
    // These plain pointers start as null and are of use only after the matching build method has
    // run. The tab tests tbl_bot_channels for null before it asks for a load.
    QPushButton* btn_bot_channels_refresh_cache = nullptr;
    QPushButton* btn_bot_channels_refresh_live = nullptr;
    QPushButton* btn_detect_channel_bots = nullptr;
    QPushButton* btn_assign_bots_to_channels = nullptr;
    QLabel* lbl_channel_bot_detail_title = nullptr;
    QLabel* lbl_channel_bot_detail_summary = nullptr;
    QWidget* channel_bot_progress_panel = nullptr;
    QTableWidget* tbl_channel_bot_details = nullptr;
    QPushButton* btn_verify_selected_channel_bots = nullptr;
    QPushButton* btn_fix_selected_channel_permissions = nullptr;
    QPushButton* btn_remove_selected_channel_bot_access = nullptr;
    QPushButton* btn_bot_matrix_check = nullptr;
    QPushButton* btn_bot_matrix_promote = nullptr;
    QPushButton* btn_bot_nominate_admins = nullptr;
    QPushButton* btn_bot_set_primary = nullptr;
    QTabWidget* bot_matrix_tabs = nullptr;
    QTableWidget* tbl_bot_matrix = nullptr; // "Tutti"
    QTableWidget* tbl_bot_matrix_ok = nullptr;
    QTableWidget* tbl_bot_matrix_todo = nullptr;
    QTableWidget* tbl_bot_matrix_flood = nullptr;

private:
    // The QPointer turns null if its button is destroyed while the entry is still listed, so code
    // that walks the list has to test it before use.
    struct LockedButton
    {
        QPointer<QPushButton> button;
        QString text;
    };

    /// Starts a worker of one kind: its reference set, the overdue text shown on `button`, deleted at end.
    template <class W> void start_worker(QPointer<W>& slot, W* worker, QPushButton* button);
    void take_operation_lock(bool include_rules = true);
    void release_operation_lock();
    [[nodiscard]] std::vector<QPushButton*> lock_buttons(bool include_rules) const;
    void render_channel_row(int row, const nlohmann::json& data);
    void set_channel_title_cell(int row,
                                const std::string& title,
                                const std::string& channel_id,
                                const nlohmann::json& data);
    void set_channel_bot_count_cell(int row, const std::string& channel_id, const nlohmann::json& data);
    QTableWidgetItem* bot_channel_item(int row, int column, const nlohmann::json& data);
    void set_bot_channel_row_data(int row, const nlohmann::json& data);
    void fit_channel_bot_detail_columns();
    void remember_channel_access(const std::string& channel_id, const std::string& bot_name);
    [[nodiscard]] QTableWidget* make_bot_matrix_table(QWidget* parent);
    void append_matrix_row_to_table(QTableWidget* table, const nlohmann::json& row);
    void compact_and_save(const nlohmann::json& rows);
    void save_history(const nlohmann::json& rows);
    void after_long_operation(bool show_channel_progress);
    void on_channels_done(const nlohmann::json& result, const QString& error, bool live);
    [[nodiscard]] std::vector<identities::ChannelRecord>
    records_of(const std::vector<nlohmann::json>& channels) const;
    [[nodiscard]] std::shared_ptr<const identities::BotChannelServices> channel_services() const;
    // Const for this object but not for its arguments: both vectors are non-const references that
    // can be shortened in place. Pass copies if the full lists are still needed afterwards.
    void cut_to_batch_limits(std::vector<std::string>& tokens,
                             std::vector<nlohmann::json>& channels,
                             const char* line) const;
    [[nodiscard]] int spin_value(const char* name, int fallback) const;
    void info(const QString& text, const QString& title = QStringLiteral("Bot Tokens"));
    void warn(const QString& text, const QString& title = QStringLiteral("Bot Tokens"));
    void critical(const QString& text, const QString& title = QStringLiteral("Bot Tokens"));

    BotTokensTab& m_tab;
    BotFleetServices m_services;
    std::shared_ptr<WorkerPool> m_pool;
    ChannelMaps m_maps;
    std::vector<nlohmann::json> m_channels;
    std::vector<LockedButton> m_locked;
    // A QPointer becomes null by itself when its worker is deleted, so a slot cannot dangle after
    // a worker has removed itself.
    QPointer<BotChannelsWorker> m_channels_worker;
    QPointer<BotChannelDetectWorker> m_detect_worker;
    QPointer<BotChannelMatrixWorker> m_matrix_worker;
    QPointer<BotSetPrimaryWorker> m_primary_worker;
    QPointer<BotPromoteAdminsWorker> m_promote_worker;
    QPointer<BotChannelDecorationsWorker> m_decorations_worker;
    int m_decorations_generation = 0;
    bool m_decorations_pending = false;
    bool m_progress_active = false;
    QVBoxLayout* m_progress_layout = nullptr;
    // Keyed by channel id. The values are plain pointers that do not turn null when a bar is
    // deleted, so an entry has to go together with its bar.
    std::map<std::string, QProgressBar*> m_progress_bars;
    std::map<std::string, int> m_progress_counts;
};

} // namespace qv::pages::settings::bot_fleet
