#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "identities/scheduler/bot_runtime_manager.h"
#include "pages/settings/bot_fleet/workers/bot_runtime_snapshot_worker.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QTableWidget;
class QTimer;

namespace qv::pages::settings::bot_fleet {

/// "Runtime": what the bot scheduler does now, read by a snapshot worker every 2500 ms (never two at
/// once) and at once when asked; the flood history narrowed by the filters. Thread: the GUI thread.
class BotRuntimeView final : public QWidget
{
    Q_OBJECT

public:
    BotRuntimeView(BotRuntimeSnapshotWorker::Snapshot snapshot,
                   std::function<std::int64_t()> now,
                   QWidget* parent = nullptr);
    ~BotRuntimeView() override;

    /// The "runtime" card of the tab's metric row; may stay null.
    void set_metric_label(QLabel* label) { m_metric = label; }

    void start_bot_runtime_refresh(int interval_ms);
    void stop_bot_runtime_refresh();
    void refresh_bot_runtime_snapshot(bool force = false);
    [[nodiscard]] identities::scheduler::SnapshotFilters bot_runtime_filters() const;
    void clear_bot_runtime_filters();
    void apply_bot_runtime_snapshot(const nlohmann::json& snapshot, const QString& error);
    [[nodiscard]] static QTableWidget* make_bot_runtime_table(const QStringList& headers);
    static void
    runtime_set_row(QTableWidget* table, const std::vector<std::string>& values, const std::string& status);

    [[nodiscard]] BotRuntimeSnapshotWorker* bot_runtime_worker() const { return m_worker.data(); }

    [[nodiscard]] QTimer* bot_runtime_timer() const { return m_timer; }

    /// How many snapshot workers were started (the tests' view of dropped polls).
    [[nodiscard]] int snapshots_started() const { return m_started; }

    QLabel* lbl_bot_runtime_summary = nullptr;
    QLineEdit* inp_bot_runtime_filter_bot = nullptr;
    QLineEdit* inp_bot_runtime_filter_channel = nullptr;
    QLineEdit* inp_bot_runtime_filter_plugin = nullptr;
    QLineEdit* inp_bot_runtime_filter_operation = nullptr;
    QComboBox* cmb_bot_runtime_filter_status = nullptr;
    QComboBox* cmb_bot_runtime_filter_range = nullptr;
    QTableWidget* tbl_bot_runtime_state = nullptr;
    QTableWidget* tbl_bot_runtime_floods = nullptr;

private:
    BotRuntimeSnapshotWorker::Snapshot m_snapshot;
    std::function<std::int64_t()> m_now;
    QPointer<BotRuntimeSnapshotWorker> m_worker;
    QTimer* m_timer = nullptr;
    QLabel* m_metric = nullptr;
    int m_started = 0;
};

} // namespace qv::pages::settings::bot_fleet
