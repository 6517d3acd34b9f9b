#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <QDialog>
#include <QIcon>
#include <QPointer>
#include <QSettings>
#include <QThread>

#include "pages/smartphone/workers/smartphone_import_controller.h"

class QComboBox;
class QFrame;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace qv::ui {
class Prompter;
} // namespace qv::ui

// The phone backup page: a first-run onboarding, then the dashboard with its figures, the device and
// interval boxes, one card per phone, live progress and a six-line activity list. It renders the
// coordinator's state and sends it the person's requests; the only reads it starts itself are the figures',
// on a worker thread. Embedded it is a page of the window's stack; as a window it hides instead of closing.
// Thread: the GUI thread (the worker's run on its own).
namespace qv::pages::smartphone {

class SmartphoneDeviceCard;
class SmartphoneImportCoordinator;
class SmartphoneStore;

/// The figures' query: one catalogue page of limit 1 (only its total is read) and the collections of the
/// chosen devices, then `loaded` with the generation it was started for.
class DashboardSummaryWorker final : public QThread
{
    Q_OBJECT

public:
    DashboardSummaryWorker(int generation,
                           std::shared_ptr<SmartphoneStore> store,
                           std::vector<std::string> device_ids,
                           std::vector<std::string> known_device_ids,
                           QObject* parent = nullptr);

    [[nodiscard]] int generation() const { return m_generation; }

    /// Tests hold the query here until they let it go.
    std::function<void()> before_query;

Q_SIGNALS:
    void loaded(int generation, const qv::pages::smartphone::SmartphoneObject& page, const QString& error);

protected:
    void run() override;

private:
    int m_generation;
    std::shared_ptr<SmartphoneStore> m_store;
    std::vector<std::string> m_device_ids;
    std::vector<std::string> m_known_device_ids;
};

struct SmartphonePageOptions
{
    QIcon smartphone_icon;
    bool embedded = false;
    std::function<void()> on_close;
    std::function<void(const QString& route)> on_navigate;
    /// Where the warning of a failed run goes (windows only); none: the Qt boxes.
    ui::Prompter* prompter = nullptr;
};

class SmartphoneImportDialog final : public QDialog
{
    Q_OBJECT

public:
    SmartphoneImportDialog(SmartphoneImportCoordinator& coordinator,
                           QWidget* parent = nullptr,
                           SmartphonePageOptions options = {});
    ~SmartphoneImportDialog() override;

    void show_and_refresh();
    void set_devices(const std::vector<nlohmann::json>& devices);
    [[nodiscard]] QString current_device_id() const;
    /// Once: hides the page and deletes it when no summary query runs any more.
    void dispose();
    /// The route rule: `backup` nothing; with a callback it gets the route; else `gallery` and
    /// `file_manager` close.
    void navigate(const QString& route);

    // What tests and the window read.
    [[nodiscard]] bool onboarding_shown() const;

    [[nodiscard]] QWidget* action_bar() const { return m_actions; }

    [[nodiscard]] QComboBox* device_box() const { return m_device_box; }

    [[nodiscard]] QComboBox* interval_box() const { return m_interval_box; }

    [[nodiscard]] QPushButton* start_button() const { return m_start_button; }

    [[nodiscard]] QPushButton* import_button() const { return m_import_button; }

    [[nodiscard]] QPushButton* cancel_button() const { return m_cancel_button; }

    [[nodiscard]] QPushButton* open_panel_button() const { return m_open_panel_button; }

    [[nodiscard]] QPushButton* guided_button() const { return m_guided_button; }

    [[nodiscard]] QProgressBar* progress_bar() const { return m_progress; }

    [[nodiscard]] QLabel* percent_label() const { return m_percent; }

    [[nodiscard]] QLabel* state_label() const { return m_state; }

    [[nodiscard]] QLabel* progress_text() const { return m_progress_text; }

    [[nodiscard]] QListWidget* activity_list() const { return m_activity; }

    [[nodiscard]] const std::vector<SmartphoneDeviceCard*>& device_cards() const { return m_device_cards; }

    [[nodiscard]] QLabel* stat_value(int index) const
    {
        return m_stat_values[static_cast<std::size_t>(index)];
    }

    [[nodiscard]] DashboardSummaryWorker* summary_worker() const { return m_summary_worker.data(); }

    [[nodiscard]] int summary_generation() const { return m_summary_generation; }

    [[nodiscard]] int card_columns() const { return m_card_columns; }

    [[nodiscard]] QGridLayout* card_grid() const { return m_card_grid; }

    /// Tests hold every new summary query with this hook.
    std::function<void(DashboardSummaryWorker&)> on_summary_worker;

    void load_dashboard_summary();
    void append_activity(const QString& message);
    void relayout_device_cards(bool force = false);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void build();
    QFrame* step_card(const QString& number, const QString& title, const QString& body);
    QWidget* stat_card(const QString& value, const QString& caption, const QString& asset, int index);
    QFrame* divider();
    void show_onboarding();
    void show_dashboard(bool store_flag = true);
    void rebuild_device_cards();
    void sync_selected_device_controls();
    void on_device_selection_changed();
    void on_interval_changed();
    void start_import();
    void show_device_actions(const nlohmann::json& device, QPushButton* anchor);
    void set_busy(bool busy);
    /// The cards' buttons and the active mark for the busy state.
    void render_cards(bool busy);
    void on_progress(int current, int total, const QString& message);
    void on_completed(const nlohmann::json& summary);
    void show_error(const QString& message);
    void on_summary_loaded(int generation, const SmartphoneObject& page, const QString& error);
    void request_close();
    void apply_scaled_metrics(bool force = false);
    void apply_layouts();
    void arrange_controls(bool compact);
    void arrange_summary(bool compact);
    void fit_to_screen();
    [[nodiscard]] QString active_device_id() const;
    [[nodiscard]] int desired_columns() const;

    QPointer<SmartphoneImportCoordinator> m_coordinator;
    std::shared_ptr<SmartphoneStore> m_store;
    bool m_embedded = false;
    std::function<void()> m_on_close;
    std::function<void(const QString&)> m_on_navigate;
    ui::Prompter* m_prompter = nullptr;
    QIcon m_icon;
    std::vector<nlohmann::json> m_devices;
    std::vector<SmartphoneDeviceCard*> m_device_cards;
    int m_card_columns = 0;
    std::optional<bool> m_controls_compact;
    std::optional<bool> m_summary_compact;
    bool m_updating_controls = false;
    int m_summary_generation = 0;
    QPointer<DashboardSummaryWorker> m_summary_worker;
    bool m_summary_reload_pending = false;
    bool m_disposing = false;
    bool m_busy = false;
    bool m_in_metrics = false;
    QSettings m_settings;
    double m_active_ui_scale = 1.0;

    QVBoxLayout* m_shell = nullptr;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_page = nullptr;
    QVBoxLayout* m_page_layout = nullptr;
    QHBoxLayout* m_title_row = nullptr;
    QLabel* m_title_icon = nullptr;
    QStackedWidget* m_stack = nullptr;
    QWidget* m_onboarding = nullptr;
    QFrame* m_onboarding_panel = nullptr;
    QVBoxLayout* m_onboarding_layout = nullptr;
    QHBoxLayout* m_steps_row = nullptr;
    std::vector<QFrame*> m_step_cards;
    QPushButton* m_open_panel_button = nullptr;
    QPushButton* m_guided_button = nullptr;
    QWidget* m_dashboard = nullptr;
    QVBoxLayout* m_dashboard_layout = nullptr;
    QFrame* m_summary_card = nullptr;
    QGridLayout* m_summary_grid = nullptr;
    std::vector<QWidget*> m_stat_segments;
    std::vector<QLabel*> m_stat_icons;
    std::vector<QString> m_stat_assets;
    std::vector<QLabel*> m_stat_values;
    std::vector<QFrame*> m_dividers;
    QFrame* m_controls_card = nullptr;
    QGridLayout* m_controls_grid = nullptr;
    QLabel* m_device_label = nullptr;
    QComboBox* m_device_box = nullptr;
    QLabel* m_interval_label = nullptr;
    QComboBox* m_interval_box = nullptr;
    QPushButton* m_start_button = nullptr;
    QWidget* m_card_area = nullptr;
    QGridLayout* m_card_grid = nullptr;
    QLabel* m_empty_state = nullptr;
    QFrame* m_activity_card = nullptr;
    QVBoxLayout* m_activity_layout = nullptr;
    QHBoxLayout* m_activity_header = nullptr;
    QLabel* m_scan_icon = nullptr;
    QLabel* m_state = nullptr;
    QProgressBar* m_progress = nullptr;
    QLabel* m_percent = nullptr;
    QLabel* m_progress_text = nullptr;
    QPushButton* m_cancel_button = nullptr;
    QListWidget* m_activity = nullptr;
    QWidget* m_actions = nullptr;
    QHBoxLayout* m_actions_layout = nullptr;
    QPushButton* m_close_button = nullptr;
    QPushButton* m_import_button = nullptr;
};

} // namespace qv::pages::smartphone
