#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <QFrame>
#include <QString>

#include "pages/skip_intro/skip_intro_view.h"
#include "storage/media/media_db.h"

class QLabel;
class QPushButton;
class QStackedWidget;
class QTableWidget;

namespace qv::ui {
class InspectorPageHost;
}

namespace qv::pages::skip_intro {

/// The central scene of the radar page: the completed series, their seasons and one season's episode
/// results, filtered by the four result categories, with the preview and the review actions. Every store
/// read and write runs in a busy task of the tab and is applied on the GUI thread in order; a review
/// button stays disabled while its own write runs. Thread: the GUI thread.
class ResultBrowser final : public QFrame
{
    Q_OBJECT

public:
    /// Start and end texts (two decimals) in, the texts typed out; none when cancelled.
    using CorrectionInput = std::function<std::optional<std::pair<QString, QString>>(
        QWidget* parent, const QString& start, const QString& end)>;
    using SnapshotLoader = std::function<Result<SkipRecord>(std::int64_t library_id)>;

    /// What the browser uses of its page.
    struct Links
    {
        std::function<void(const QString&)> log;
        std::function<void(const SkipRecord&)> apply_snapshot;
        std::function<void(const QString&)> set_process_text;
        std::function<bool()> radar_running;
    };

    ResultBrowser(ui::InspectorPageHost& host,
                  storage::media::MediaDb media,
                  SnapshotLoader snapshot,
                  CorrectionInput correction,
                  Links links,
                  QWidget* parent = nullptr);

    // ---- scenes
    void show_skip_scene(const QString& scene);
    [[nodiscard]] QString current_scene() const;
    void render_skip_completed_seasons(const std::vector<SkipRecord>& seasons);
    void render_skip_series();
    void render_skip_seasons_for_series(const SkipRecord& series);
    void render_skip_results(const std::vector<SkipRecord>& rows);
    void open_selected_skip_series();
    void open_selected_skip_season();

    // ---- filters
    [[nodiscard]] const SkipFilters& filters() const { return m_filters; }

    void set_filter(const QString& key, bool on);
    void toggle_filter(const QString& key);
    void toggle_skip_doubt_filter();

    // ---- preview and review
    void preview_skip_intro_selection();
    void set_selected_skip_result_status(const QString& status);
    void correct_selected_skip_result();
    void auto_manage_selected_skip_doubts();
    void requeue_selected_skip_doubts_for_deep();

    QLabel* scene_title = nullptr;
    QLabel* scene_hint = nullptr;
    QPushButton* series_btn = nullptr;
    QPushButton* seasons_btn = nullptr;
    QPushButton* episodes_btn = nullptr;
    QPushButton* preview_btn = nullptr;
    QPushButton* approve_btn = nullptr;
    QPushButton* correct_btn = nullptr;
    QPushButton* reject_btn = nullptr;
    QPushButton* doubts_btn = nullptr;
    QPushButton* auto_btn = nullptr;
    QPushButton* deep_btn = nullptr;
    QStackedWidget* scenes = nullptr;
    QTableWidget* skip_series_table = nullptr;
    QLabel* skip_completed_hint = nullptr;
    QTableWidget* skip_completed_table = nullptr;
    QLabel* skip_result_explain = nullptr;
    QTableWidget* skip_results_table = nullptr;

    [[nodiscard]] const std::vector<SkipRecord>& all_results() const { return m_all_results; }

Q_SIGNALS:
    /// The filters changed (the page's result cards follow them).
    void filters_changed();

private:
    void build();
    void refresh_filtered_views();
    void update_result_explain();
    void fill_seasons_table(const std::vector<SkipRecord>& seasons);
    void load_selected_season(std::function<void()> then = {});
    void preview_result(const SkipRecord& row);
    void reload_after_review(std::int64_t library_id,
                             bool with_completed,
                             bool with_snapshot,
                             std::function<void()> then = {});
    void box(int kind, const QString& title, const QString& text);
    [[nodiscard]] std::optional<SkipRecord> selected(QTableWidget* table) const;
    [[nodiscard]] std::int64_t library_of(const SkipRecord& row) const;
    void set_scene_active(QPushButton* active);

    ui::InspectorPageHost& m_host;
    storage::media::MediaDb m_media;
    SnapshotLoader m_snapshot;
    CorrectionInput m_correction;
    Links m_links;

    SkipFilters m_filters;
    std::vector<SkipRecord> m_completed_rows;
    std::vector<SkipRecord> m_series_rows;
    SkipRecord m_series_context;
    std::vector<SkipRecord> m_all_results;
    std::vector<SkipRecord> m_results;
    QString m_result_context_text;
    SkipRecord m_loaded_season; // the season whose results are shown
};

} // namespace qv::pages::skip_intro
