#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QFrame>
#include <QHash>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>

#include "base/result.h"

class QLabel;
class QScrollArea;
class QTimer;

namespace qv {
class Clock;
}

namespace qv::streaming {
class ActiveStreamers;
class StreamCanceller;
} // namespace qv::streaming

namespace qv::ui {
class Prompter;
}

namespace qv::pages::exports {
class PageWorker;
}

namespace qv::ui {
class FlowLayout;
}

namespace qv::pages::server {

class StreamCard;

/// A channel's name and bot figures for the cards.
struct ChannelInfo
{
    QString channel_name;
    int admin_total = 0;
    int admin_usable = 0;
};

/// What the live cards read and write off the GUI thread (on the board's worker). Empty members: the
/// channel shows its id; a ban cannot be recorded ("blacklist non disponibile").
struct StreamBoardServices
{
    std::function<ChannelInfo(const QString& channel_id)> channel_info;
    std::function<Result<void>(const std::string& ip,
                               const std::string& agent,
                               const std::string& ban_type,
                               std::optional<std::int64_t> minutes)>
        add_ban;
    const Clock* clock = nullptr;                   // empty: the system clock
    streaming::ActiveStreamers* registry = nullptr; // empty: active_streamers()
    ui::Prompter* prompter = nullptr;               // empty: qt_prompter()
    std::function<void(const QString&)> log;        // the page's console
};

/// A counter card ("Stream STRM", ...) or the endpoint card: a title and a value; a click says so.
class MetricCard final : public QFrame
{
    Q_OBJECT
public:
    MetricCard(const QString& title, const QString& value, QWidget* parent = nullptr);
    void set_value(const QString& value);
    [[nodiscard]] QString value() const;
    QLabel* const title_label;
    QLabel* const value_label;
Q_SIGNALS:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

/// The live stream section: one card per client, source and file, fed by the stream events; the four
/// counters and their filter; the pruning of idle cards; the stop with the ban choices. Progress and
/// metadata are shown at most four times a second per card, and the cards reflow only when one comes, goes
/// or changes visibility. Thread: the GUI thread.
class StreamBoard final : public QWidget
{
    Q_OBJECT
public:
    explicit StreamBoard(StreamBoardServices services, QWidget* parent = nullptr);
    ~StreamBoard() override;

    static constexpr std::chrono::milliseconds kPruneEvery{5000};
    static constexpr std::chrono::milliseconds kFlushEvery{250};
    static constexpr std::chrono::seconds kChannelInfoKept{15};

    [[nodiscard]] MetricCard* metric_card(const QString& kind) const;
    void set_stream_filter(const QString& kind);

    [[nodiscard]] const QString& stream_filter() const { return m_filter; }

    void prune_paused_stream_cards();
    void stop_individual_stream(const QString& stream_id_text);
    /// 1, 2, 3 or none, as the options dialog answers.
    [[nodiscard]] std::optional<int>
    show_blacklist_options(const QString& ip, const QString& agent, double stream_id);
    /// Removes every card and forgets every stream (the server stopped).
    void clear_all();
    /// Shows the pending progress and metadata of every card in view now (the flush timer's work); a card
    /// out of view keeps them until it comes into view. The number of cards whose shown texts changed.
    int flush_cards();

    [[nodiscard]] int card_count(const QString& kind) const;

    [[nodiscard]] int card_count() const { return static_cast<int>(m_cards.size()); }

    [[nodiscard]] StreamCard* card(const QString& key) const;
    [[nodiscard]] StreamCard* card_for_stream(double stream_id) const;
    [[nodiscard]] QList<StreamCard*> cards() const;

    [[nodiscard]] QLabel* section_title() const { return m_section_title; }

    [[nodiscard]] QLabel* empty_line() const { return m_empty; }

    /// Times the card area was laid out again (the reflow count the busy-page checks watch).
    [[nodiscard]] int reflows() const;

public Q_SLOTS:
    void on_stream_started(const QString& file_name,
                           const QString& client_ip,
                           const QString& user_agent,
                           const QVariant& thumbnail,
                           double stream_id);
    void on_stream_progress(const QString& file_name,
                            const QString& client_ip,
                            const QVariant& progress,
                            double stream_id);
    void on_stream_metadata(double stream_id, const QVariant& metadata);
    void on_stream_stopped(const QString& file_name,
                           const QString& client_ip,
                           double stream_id,
                           bool force = false);

Q_SIGNALS:
    /// A card came, went or changed its counts: the page refreshes its summary.
    void summary_changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct PendingMetadata;
    [[nodiscard]] std::optional<QString> card_key_for_stream_id(double stream_id) const;
    void remove_stream_card(const QString& key);
    void end_card_streams(const QString& key, double stream_id);
    void apply_filter();
    /// The part of the card area on screen, in the area's coordinates; empty when none is.
    [[nodiscard]] QRect area_in_view() const;
    void log(const QString& line) const;
    [[nodiscard]] std::chrono::steady_clock::time_point now() const;
    /// The cached channel info, or none while it is being read (the card is updated when it arrives).
    [[nodiscard]] std::optional<ChannelInfo> channel_info(const QString& channel_id, double stream_id);
    void apply_record(double stream_id);
    void add_ban_then(const QString& ip,
                      const QString& agent,
                      const std::string& type,
                      std::optional<std::int64_t> minutes,
                      std::function<void()> done);

    StreamBoardServices m_services;
    const Clock& m_clock;
    streaming::ActiveStreamers& m_registry;
    ui::Prompter& m_prompter;
    exports::PageWorker* m_worker;

    std::map<QString, StreamCard*> m_cards;
    std::map<double, std::weak_ptr<streaming::StreamCanceller>> m_streamers;
    std::map<double, QString> m_stream_card_keys;
    std::map<QString, std::set<double>> m_stream_ids_by_card_key;
    std::map<QString, std::pair<std::chrono::steady_clock::time_point, ChannelInfo>> m_channel_cache;
    std::map<QString, std::set<double>> m_channel_waiting; // channel id being read -> streams to update
    std::map<double, QVariantMap> m_records;               // the last metadata record of each stream
    QString m_filter = QStringLiteral("strm");
    std::map<QString, MetricCard*> m_metric_cards;

    QLabel* m_section_title = nullptr;
    QLabel* m_empty = nullptr;
    QWidget* m_area = nullptr;
    QScrollArea* m_scroll = nullptr;
    ui::FlowLayout* m_flow = nullptr;
    QTimer* m_prune_timer = nullptr;
    QTimer* m_flush_timer = nullptr;
};

} // namespace qv::pages::server
