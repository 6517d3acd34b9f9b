#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <QDialog>
#include <QPointer>
#include <QStringList>

#include "file_manager/organiser/bulk_rename.h"
#include "file_manager/organiser/bulk_rename_settings.h"
#include "pages/file_manager/workers/rename_job_setup.h"

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QStackedWidget;
class QTableWidget;
class QTimer;
class QVBoxLayout;

namespace qv {
class WorkerPool;
} // namespace qv

namespace qv::ui {
class GuiRelay;
class Prompter;
} // namespace qv::ui

namespace qv::pages::file_manager {

class BulkRenameThread;
class PreviewBulkRenameThread;
struct BulkRenamePreviewResult;

/// The labels of the template's tags that need a real probe of the file, once each, in the order
/// "Formato", "Codec video", "HDR", "Codec audio", "Canali audio".
[[nodiscard]] QStringList template_probe_labels(const QString& template_text);
/// "Edizione" when the template names the edition (estimated from the file name).
[[nodiscard]] QStringList template_estimated_labels(const QString& template_text);
/// A preset card's summary of a settings record.
[[nodiscard]] QString bulk_rename_settings_summary(const nlohmann::json& settings);
/// A preview status as a row shows it: (text, class "ok", "warn" or "error").
[[nodiscard]] std::pair<QString, QString> bulk_rename_status_look(const QString& status);

/// What the dialog works with: the rename jobs' setup, the pool its preset reads and writes run on, and
/// the boxes it shows.
struct BulkRenameServices
{
    RenameJobSetup setup;
    std::shared_ptr<WorkerPool> pool;
    ui::Prompter* prompter = nullptr; // none: Qt's own boxes
    /// The folder the page shows: an interrupted rename of it is offered to be finished. Empty: none asked.
    std::string folder_id;
};

/// "Rinomina in massa": renames the selected files by one rule with a live preview, presets and the last
/// rule used. Every name comes from the backend's preview and apply threads; the dialog computes none. The
/// presets are read and written on the page's pool. Thread: the GUI thread.
/// Owns: its preview and apply threads while they run (a thread still running when the dialog goes is
/// stopped and waited for by its destructor).
class BulkRenameDialog final : public QDialog
{
    Q_OBJECT

public:
    /// Keeps the "file" tuples of `selected_items` (kind, message id, channel id, name); folders drop out.
    BulkRenameDialog(BulkRenameServices services, const std::vector<QStringList>& selected_items, QWidget* parent);
    ~BulkRenameDialog() override;
    Q_DISABLE_COPY_MOVE(BulkRenameDialog)

    /// The 23 keys of the current controls, unnormalised.
    [[nodiscard]] nlohmann::json settings() const;
    /// The keys of the checked preview rows, in table order.
    [[nodiscard]] std::vector<std::string> selected_keys() const;

    /// A debounced preview request (180 ms at least).
    void schedule_preview(int delay_ms = 180);
    /// A preview now, or queued behind the running one; `force` also runs one that needs a probe.
    void refresh_preview(bool force = false);
    /// The preview button: remembers the settings, then a forced preview.
    void start_preview();

    /// The stored presets have been read (or failed to be) and the first settings applied.
    [[nodiscard]] bool presets_ready() const { return m_presets_ready; }

    [[nodiscard]] bool preview_running() const;
    [[nodiscard]] bool apply_running() const;

    /// Whether a request waits for the running preview to end.
    [[nodiscard]] bool preview_pending() const { return m_pending_preview; }

    /// No preview runs, waits or is scheduled.
    [[nodiscard]] bool preview_idle() const;

    /// How many previews were rendered in full (or failed) so far.
    [[nodiscard]] int previews_rendered() const { return m_previews_rendered; }

    void done(int result) override;

Q_SIGNALS:
    /// An apply ended having reached at least one unit (whether it finished, stopped or failed): the
    /// index may have changed.
    void bulkRenameFinished(const qv::file_manager::organiser::BulkRenameApplyResult& result);
    void presetsLoaded();
    /// A preview was rendered in full, or failed.
    void previewRendered();
    void applyFinished();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    struct Controls;
    using Presets = qv::file_manager::organiser::BulkRenamePresets;

    // window and presets (bulk_rename_dialog.cpp)
    void build();
    QWidget* build_tools_panel();
    QWidget* build_preview_panel();
    void build_pages();
    void connect_controls();
    void apply_settings(const nlohmann::json& values);
    void on_operation_changed();
    void fit_controls_stack();
    void on_presets_read(std::optional<Presets> presets);
    void offer_resume(const qv::file_manager::organiser::BulkRenameResume& resume);
    void start_apply(std::vector<qv::file_manager::organiser::BulkRenameSelection> items,
                     nlohmann::json settings,
                     std::vector<std::string> keys);
    void refresh_preset_cards(const QString& active);
    void update_save_button();
    void load_preset(const QString& name);
    void save_current_preset();
    void delete_preset(const QString& name);
    void remember_current_settings();
    void take_payload(const Presets& payload, const QString& fallback_current, bool keep_last);
    [[nodiscard]] ui::Prompter& prompter() const;
    [[nodiscard]] QString operation() const;

    // preview and apply (bulk_rename_preview.cpp)
    [[nodiscard]] bool probe_required() const;
    void update_probe_notice(const nlohmann::ordered_json* stats = nullptr);
    void prepare_preview_rows();
    void remember_checks();
    void on_preview_progress(int value, const QString& label);
    void on_preview_row(const qv::file_manager::organiser::BulkRenameAction& action, int done, int total);
    void on_preview_finished(const BulkRenamePreviewResult& result);
    void render_preview(const qv::file_manager::organiser::BulkRenamePreview& preview);
    void draw_action(int row, const qv::file_manager::organiser::BulkRenameAction& action, bool replace_current);
    void set_row_status(int row, const QString& text, const QString& look, int value);
    void set_name_cell(int row, int column, const QString& text, bool with_icon);
    void set_all_checks(bool checked);
    void update_apply_button();
    void apply_selected();
    void on_apply_progress(int value, const QString& label);
    void on_apply_finished(const qv::file_manager::organiser::BulkRenameApplyResult& result);
    void on_resume_finished(const qv::file_manager::organiser::BulkRenameApplyResult& result);
    void mark_outcomes(const qv::file_manager::organiser::BulkRenameApplyResult& result);
    void set_applying(bool applying);
    void cancel_or_close();
    void stop_workers_for_close();
    [[nodiscard]] int row_of_key(const std::string& key) const;

    const BulkRenameServices m_services;
    const std::shared_ptr<ui::GuiRelay> m_relay;
    std::vector<qv::file_manager::organiser::BulkRenameSelection> m_items;
    std::vector<QString> m_item_names;

    nlohmann::ordered_json m_presets = nlohmann::ordered_json::object();
    QString m_current_preset;
    nlohmann::json m_last_settings;
    bool m_presets_ready = false;

    std::map<std::string, bool> m_last_checked; // unit key -> check state, for the dialog's life
    QPointer<PreviewBulkRenameThread> m_preview_thread;
    QPointer<BulkRenameThread> m_apply_thread;
    std::vector<std::string> m_apply_keys;
    std::optional<qv::file_manager::organiser::BulkRenameResume> m_resume; // read with the presets
    bool m_resuming = false; // the running apply finishes an interrupted run
    bool m_pending_preview = false;
    bool m_pending_preview_force = false;
    bool m_closing = false;
    bool m_applying = false;
    bool m_apply_done = false;
    int m_previews_rendered = 0;

    QTimer* m_preview_timer = nullptr;
    std::unique_ptr<Controls> m_c;
};

} // namespace qv::pages::file_manager
