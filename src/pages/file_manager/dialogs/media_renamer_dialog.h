#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <QDialog>
#include <QPointer>

#include "file_manager/organiser/media_rename.h"
#include "pages/file_manager/workers/rename_job_setup.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace qv {
class WorkerPool;
} // namespace qv

namespace qv::ui {
class GuiRelay;
class Prompter;
} // namespace qv::ui

namespace qv::pages::file_manager {

class PreviewMediaRenameThread;
class RenameMediaThread;
struct MediaRenamePreviewResult;

/// One row of "Risolvi dati mancanti" as the user filled it.
struct MediaReviewEntry
{
    std::string title;
    std::string year;
    std::string season;
    std::string episode;
};

/// The override record of a review row and whether the row is complete (every missing field given).
struct MediaReviewOverride
{
    nlohmann::json record;
    bool complete = false;
};

/// Builds the override of one review item from what the user typed: the year is the first 19xx or 20xx
/// in the field, season and episode whole numbers (0 otherwise); a movie ignores season and episode.
[[nodiscard]] MediaReviewOverride media_review_override(const qv::file_manager::organiser::MediaReviewItem& item,
                                                        const MediaReviewEntry& entry);

struct MediaRenamerServices
{
    RenameJobSetup setup;
    std::shared_ptr<WorkerPool> pool;
    ui::Prompter* prompter = nullptr; // none: Qt's own boxes
    /// Takes a started rename over (its progress and end go to the page); the dialog then closes.
    std::function<void(RenameMediaThread*)> start_rename;
};

/// "Rinomina media": plans the media-server folders and names of the films and series below a folder,
/// lets the user complete missing data and tick the actions, then hands the rename to the page. Non-modal;
/// deleted when closed. Thread: the GUI thread; the plan runs on its own thread, presets on the pool.
class MediaRenamerDialog final : public QDialog
{
    Q_OBJECT

public:
    MediaRenamerDialog(MediaRenamerServices services, std::string folder_id, QWidget* parent);
    ~MediaRenamerDialog() override;
    Q_DISABLE_COPY_MOVE(MediaRenamerDialog)

    /// The controls' settings, with the manual overrides when asked.
    [[nodiscard]] nlohmann::json settings(bool with_overrides = true) const;
    /// Starts a plan unless one runs.
    void start_plan();
    /// "Completa dati": the review of the items with missing data.
    void open_review();
    /// "Applica rinomina" / "Rianalizza e applica".
    void apply();

    [[nodiscard]] bool plan_running() const;

    [[nodiscard]] bool dirty() const { return m_dirty; }

    [[nodiscard]] const nlohmann::json& overrides() const { return m_overrides; }

    [[nodiscard]] bool presets_ready() const { return m_presets_ready; }

    /// How many plans have ended (rendered, stale, canceled or failed) so far.
    [[nodiscard]] int plans_finished() const { return m_plans_finished; }

Q_SIGNALS:
    void planRendered();
    void presetsLoaded();

private:
    void build();
    void fill_presets(const QString& select);
    void load_settings(const nlohmann::json& values);
    void mark_stale(const QString& message);
    void set_busy(bool busy, const QString& message = {});
    void on_plan_finished(const MediaRenamePreviewResult& result);
    void render_plan(const qv::file_manager::organiser::MediaRenamePreview& plan, const nlohmann::json& planned);
    void save_preset();
    void use_technical_template();
    void set_all(bool ticked);
    [[nodiscard]] std::vector<std::string> ticked_keys() const;
    [[nodiscard]] ui::Prompter& prompter() const;

    const MediaRenamerServices m_services;
    const std::string m_folder;
    const std::shared_ptr<ui::GuiRelay> m_relay;
    nlohmann::ordered_json m_presets = nlohmann::ordered_json::object();
    std::string m_current_preset;
    bool m_presets_ready = false;

    std::optional<qv::file_manager::organiser::MediaRenamePreview> m_plan;
    nlohmann::json m_plan_settings;
    nlohmann::json m_overrides = nlohmann::json::object();
    std::string m_auto_review_signature;
    bool m_resolving_review = false;
    bool m_dirty = false;
    bool m_closed = false;
    int m_plans_finished = 0;
    std::optional<std::set<std::string>> m_retick; // keys ticked before a plan asked by "apply"
    QPointer<PreviewMediaRenameThread> m_preview_thread;

    QComboBox* m_preset_combo = nullptr;
    QPushButton* m_save_preset = nullptr;
    QComboBox* m_mode = nullptr;
    QComboBox* m_conflict = nullptr;
    QCheckBox* m_recursive = nullptr;
    QCheckBox* m_create_folders = nullptr;
    QCheckBox* m_rename_files = nullptr;
    QCheckBox* m_include_unchanged = nullptr;
    QCheckBox* m_require_year = nullptr;
    QGroupBox* m_advanced = nullptr;
    QWidget* m_advanced_body = nullptr;
    QLineEdit* m_series_folder = nullptr;
    QLineEdit* m_season_folder = nullptr;
    QLineEdit* m_episode_file = nullptr;
    QLineEdit* m_movie_folder = nullptr;
    QLineEdit* m_movie_file = nullptr;
    QPushButton* m_technical = nullptr;
    QLabel* m_summary = nullptr;
    QProgressBar* m_progress = nullptr;
    QTableWidget* m_table = nullptr;
    QPushButton* m_analyse = nullptr;
    QPushButton* m_complete = nullptr;
    QPushButton* m_select_all = nullptr;
    QPushButton* m_select_none = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_apply = nullptr;
};

} // namespace qv::pages::file_manager
