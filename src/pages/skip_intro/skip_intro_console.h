#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QWidget>

#include "pages/skip_intro/caption_console.h"
#include "pages/skip_intro/result_browser.h"
#include "pages/skip_intro/skip_intro_view.h"
#include "storage/media/media_db.h"
#include "ui/inspector_pages.h"
#include "ui/worker_holder.h"

class QCheckBox;
class QFrame;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSplitter;
class QTimer;

namespace qv::pages::skip_intro {

class SkipIntroRadarWorker;
class SkipIntroReport;

struct SkipIntroServices
{
    /// The media database (the data root's by default).
    storage::media::MediaDb media;
    /// None: the radar worker of the data root over the account, with its default detector.
    std::function<SkipIntroRadarWorker*(std::int64_t library_id,
                                        const std::optional<ui::CurrentAccount>& account)>
        make_radar_worker;
    /// None: the caption worker of the data root over the account.
    CaptionConsole::WorkerFactory make_caption_worker;
    /// None: the library snapshot, library bots mirrored from the settings first.
    ResultBrowser::SnapshotLoader load_snapshot;
    /// None: the "Correggi Skip Intro" dialog.
    ResultBrowser::CorrectionInput correction_input;
    /// None: the report folder beside the media database.
    std::function<Result<std::filesystem::path>()> report_folder;
};

/// "Skip Intro Radar", page 7 of the library inspector: the radar of one series library run in the
/// background and followed on six counters, four bars and a live log (also written to a report file), the
/// result browser, and the caption write-back controls. The radar worker is held by a ui::WorkerHolder:
/// closing waits at most 1200 ms, and a worker still running is deleted only once it has ended.
/// Thread: the GUI thread.
class SkipIntroConsole final : public QWidget, public ui::InspectorHostedPage
{
    Q_OBJECT

public:
    SkipIntroConsole(ui::InspectorPageHost& host, SkipIntroServices services, QWidget* parent = nullptr);
    ~SkipIntroConsole() override;

    SkipIntroConsole(const SkipIntroConsole&) = delete;
    SkipIntroConsole& operator=(const SkipIntroConsole&) = delete;

    void open_page() override { open_skip_intro_radar(); }

    void refresh_page() override { refresh_skip_intro_snapshot(); }

    void close_page() override;

    void open_skip_intro_radar();
    void refresh_skip_intro_snapshot();
    void apply_skip_intro_snapshot(const SkipRecord& snapshot);
    void apply_skip_intro_live_stats(const SkipRecord& live);
    void show_skip_intro_help();
    void show_skip_intro_status_help();
    void show_skip_intro_player_help();
    void start_skip_intro_radar();
    void toggle_skip_intro_pause();
    void stop_skip_intro_radar();
    void on_skip_intro_finished(bool ok, const QString& message);
    void update_skip_intro_progress(const QVariantMap& progress);
    void append_skip_intro_log(const QString& line);
    void apply_skip_responsive_layout();

    [[nodiscard]] bool radar_running() const;

    [[nodiscard]] SkipIntroRadarWorker* radar_worker() const;

    [[nodiscard]] const SkipRecord& snapshot() const { return m_snapshot; }

    [[nodiscard]] SkipIntroReport& report() const { return *m_report; }

    [[nodiscard]] int metric_columns() const { return m_metric_columns; }

    struct MetricCard
    {
        QFrame* frame = nullptr;
        QLabel* value = nullptr;
        QLabel* title = nullptr;
        QCheckBox* check = nullptr;
        QString key;
    };

    QWidget* header_panel = nullptr;
    QLabel* badge = nullptr;
    QPushButton* info_btn = nullptr;
    QPushButton* states_btn = nullptr;
    QPushButton* player_btn = nullptr;
    QPushButton* start_btn = nullptr;
    QPushButton* pause_btn = nullptr;
    QPushButton* stop_btn = nullptr;
    QPushButton* caption_start_btn = nullptr;
    QPushButton* caption_pause_btn = nullptr;
    QPushButton* caption_stop_btn = nullptr;
    QPushButton* catalog_btn = nullptr;
    QLabel* summary_label = nullptr;
    QLabel* player_label = nullptr;
    std::vector<MetricCard> cards;
    QProgressBar* library_bar = nullptr;
    QProgressBar* series_bar = nullptr;
    QProgressBar* season_bar = nullptr;
    QProgressBar* episode_bar = nullptr;
    QSplitter* workspace = nullptr;
    QLabel* process_text = nullptr;
    QLabel* log_hint = nullptr;
    QPlainTextEdit* log_view = nullptr;
    ResultBrowser* browser = nullptr;
    CaptionConsole* captions = nullptr;

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build();
    MetricCard make_metric_card(const QString& title, const QString& key);
    void arrange_metric_cards(int columns);
    void set_skip_state(const QString& text, const QString& state);
    void set_skip_metric(const MetricCard& card, std::int64_t value, const QString& state);
    void
    set_skip_progress_bar(QProgressBar* bar, std::int64_t done, std::int64_t total, const QString& label);
    void show_snapshot_texts(const SkipRecord& snapshot);
    void sync_filter_checks();
    void open_checked_library(std::int64_t library_id, const QVariantMap& record);
    void schedule_responsive();
    void box(int kind, const QString& title, const QString& text);
    [[nodiscard]] bool user_connected() const;
    [[nodiscard]] Result<SkipRecord> load_snapshot_now(std::int64_t library_id) const;

    ui::InspectorPageHost& m_host;
    SkipIntroServices m_services;
    std::unique_ptr<SkipIntroReport> m_report;
    ui::WorkerHolder m_holder;
    QPointer<SkipIntroRadarWorker> m_worker;
    SkipRecord m_snapshot;
    QScrollArea* m_scroll = nullptr;
    QGridLayout* m_metric_grid = nullptr;
    QHBoxLayout* m_controls = nullptr;
    QHBoxLayout* m_controls_more = nullptr;
    QWidget* m_caption_group = nullptr;
    QTimer* m_responsive_timer = nullptr;
    int m_metric_columns = 0;
};

} // namespace qv::pages::skip_intro
