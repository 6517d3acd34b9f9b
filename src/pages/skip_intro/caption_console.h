#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include "storage/media/media_db.h"
#include "ui/page_hooks.h"
#include "ui/worker_holder.h"

class QPushButton;
class QSpinBox;
class QWidget;

namespace qv::ui {
class InspectorPageHost;
}

namespace qv::pages::skip_intro {

class CaptionBackfillWorker;

/// The caption write-back console: the one CaptionBackfillWorker and its rate, driven by every control set
/// registered (the catalogue's "Caption TMDB" and the radar page's "Caption skip"), which always show the
/// same state. The queue is prepared (and its pending tasks counted) in a busy task; the worker is held
/// by a ui::WorkerHolder and, when it outlives the page, deleted once it has ended. Thread: the GUI thread.
class CaptionConsole final : public QObject
{
    Q_OBJECT

public:
    using WorkerFactory =
        std::function<CaptionBackfillWorker*(const QString& task_type,
                                             std::int64_t library_id,
                                             const std::optional<ui::CurrentAccount>& account,
                                             int msg_per_minute)>;

    /// No factory: a worker over the data root's databases and the account's client.
    CaptionConsole(ui::InspectorPageHost& host,
                   storage::media::MediaDb media,
                   WorkerFactory factory,
                   QObject* parent = nullptr);
    ~CaptionConsole() override; // close()

    CaptionConsole(const CaptionConsole&) = delete;
    CaptionConsole& operator=(const CaptionConsole&) = delete;

    /// A control set; its buttons are wired here. Either may be null.
    void add_controls(QPushButton* start, QPushButton* pause, QPushButton* stop, const QString& task_type);
    /// The "Msg/min" panel of one page.
    [[nodiscard]] QWidget* build_rate_panel();

    void start_tmdb_caption_backfill();
    void start_skip_caption_backfill();
    void toggle_caption_backfill_pause();
    void stop_caption_backfill();
    void apply_caption_msg_rate(const QVariant& value);
    void on_caption_log_line(const QString& line);
    void on_caption_progress(const QVariantMap& progress);
    void on_caption_finished(bool ok, const QString& message);
    /// Stops a running worker and waits at most 1200 ms.
    void close();

    [[nodiscard]] int rate() const { return m_rate; }

    [[nodiscard]] bool running() const;

    [[nodiscard]] CaptionBackfillWorker* worker() const;

    [[nodiscard]] const std::vector<QPointer<QSpinBox>>& rate_spins() const { return m_rate_spins; }

    /// Where caption lines go besides the program log (the radar page's log while it is shown).
    std::function<void(const QString&)> radar_log;

Q_SIGNALS:
    /// The worker has just started and both control sets show it.
    void worker_started();

private:
    struct Controls
    {
        QPointer<QPushButton> start;
        QPointer<QPushButton> pause;
        QPointer<QPushButton> stop;
    };

    void start_caption(const QString& task_type);
    void start_caption_worker(const QString& task_type,
                              std::int64_t library_id,
                              std::int64_t candidates,
                              std::int64_t pending);
    void sync_caption_rate_controls(int rate);
    void set_caption_controls_running(bool running, bool paused = false);
    void box(int kind, const QString& title, const QString& text);

    ui::InspectorPageHost& m_host;
    storage::media::MediaDb m_media;
    WorkerFactory m_factory;
    ui::WorkerHolder m_holder;
    QPointer<CaptionBackfillWorker> m_worker;
    int m_rate = 60;
    std::vector<Controls> m_controls;
    std::vector<QPointer<QSpinBox>> m_rate_spins;
    std::vector<QPointer<QPushButton>> m_rate_apply_buttons;
};

} // namespace qv::pages::skip_intro
