#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include <QString>
#include <QVariantMap>
#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;

namespace qv {
class Clock;
}

namespace qv::pages::server {

/// Where a stream comes from, by its user agent: a player on a stream link, a probe, the WebDAV share
/// (rclone) or the FUSE mount.
struct StreamKind
{
    QString kind;  // "strm", "probe", "rclone", "fuse"
    QString badge; // "file strm", "probe", "rclone", "fuse"
};

[[nodiscard]] StreamKind stream_kind_for_agent(const QString& user_agent);
/// The four kinds in the counters' order.
[[nodiscard]] const QStringList& stream_kinds();
/// The agent without the stream side's markers, trimmed; "unknown" when empty.
[[nodiscard]] QString clean_user_agent(const QString& user_agent);
/// The file name without its extension, "@", "-" and "_" as blanks, white space collapsed; else the name
/// without extension, the file name, "Stream".
[[nodiscard]] QString stream_title(const QString& file_name);
/// "address|kind|file": one card for every stream of one client on one file from one source.
[[nodiscard]] QString
stream_card_key(const QString& client_ip, const QString& kind, const QString& file_name);
/// The idle limit of a kind: probe 10 s, rclone and fuse 20 s, strm 120 s.
[[nodiscard]] std::chrono::seconds stream_idle_limit(const QString& kind);

/// The texts a metadata record gives a card (channel info already laid over it).
struct CardTexts
{
    QString bot_text = QStringLiteral("in selezione");
    QString channel_text = QStringLiteral("-");
    QString admin_text = QStringLiteral("-");
    QString metrics_text = QStringLiteral("Stream: - | Bot: - | 15s: - | 60s: - | p95: -");
    QString extra_metrics_text = QStringLiteral("TTFB: - | Cambi: 0 | Timeout: 0");
};

/// Applies one record to the texts; an admin figure of 0 and 0 keeps the earlier admin text.
void apply_metadata(CardTexts& texts, const QVariantMap& record);
/// A progress value as stored: a number clamped to 0..100, 0 for anything that is not one.
[[nodiscard]] double progress_value(const QVariant& value);

/// One live card: a client's streams of one file. Progress and metadata are stored at once and shown at
/// the next flush(), which the page calls at most four times a second, so a busy stream never repaints
/// its card per chunk. Thread: the GUI thread.
class StreamCard final : public QWidget
{
    Q_OBJECT
public:
    StreamCard(const QString& file_name,
               const QString& client_ip,
               const QString& user_agent,
               double stream_id,
               const Clock& clock,
               QWidget* parent = nullptr);

    void touch_stream(double stream_id);
    void mark_stream_stopped(double stream_id);
    void update_progress(const QVariant& value);
    void update_metadata(const QVariantMap& record);
    /// Shows what changed since the last flush; false when nothing shown changed. Only the labels whose
    /// text changed are set, and every changing label has a fixed size, so a flush never lays the card
    /// out again: it repaints those labels and nothing else.
    bool flush();

    /// Progress or metadata are waiting for the next flush.
    [[nodiscard]] bool has_pending() const { return m_progress_dirty || m_details_dirty; }
    [[nodiscard]] bool is_paused_too_long(std::chrono::steady_clock::time_point now,
                                          std::chrono::seconds timeout) const;

    [[nodiscard]] const QString& file_name() const { return m_file_name; }

    [[nodiscard]] const QString& client_ip() const { return m_client_ip; }

    [[nodiscard]] const QString& user_agent() const { return m_user_agent; }

    [[nodiscard]] const QString& source_kind() const { return m_kind.kind; }

    [[nodiscard]] const QString& source_badge() const { return m_kind.badge; }

    [[nodiscard]] const QString& title_text() const { return m_title; }

    [[nodiscard]] double stream_id() const { return m_stream_id; }

    [[nodiscard]] const std::set<double>& active_stream_ids() const { return m_active; }

    [[nodiscard]] double last_progress() const { return m_progress; }

    /// The texts of the records received so far (a record waiting for the flush is read now).
    [[nodiscard]] const CardTexts& texts() const;

    [[nodiscard]] QString progress_text() const;
    [[nodiscard]] int progress_bar_value() const;

    [[nodiscard]] std::chrono::steady_clock::time_point last_activity() const { return m_last_activity; }

Q_SIGNALS:
    void stop_requested(const QString& stream_id);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void touch();
    bool show_details();
    void elide_title();
    void fix_label_sizes(const QMargins& margins);

    const Clock& m_clock;
    QString m_file_name;
    QString m_client_ip;
    QString m_user_agent;
    StreamKind m_kind;
    QString m_title;
    double m_stream_id = 0;
    std::set<double> m_active;
    double m_progress = 0;
    // The last record waiting for the flush: only it is turned into texts, since each record replaces
    // every text but the admin figures, which a waiting record hands on to the next one.
    mutable std::optional<QVariantMap> m_record;
    mutable CardTexts m_texts;
    std::chrono::steady_clock::time_point m_created;
    std::chrono::steady_clock::time_point m_last_activity;
    bool m_progress_dirty = false;
    bool m_details_dirty = false;
    QString m_shown[5]; // the texts behind the first five detail lines, as last set

    QLabel* m_title_label = nullptr;
    QLabel* m_lines[6] = {};
    QLabel* m_percent = nullptr;
    QProgressBar* m_bar = nullptr;
    QPushButton* m_stop = nullptr;
};

} // namespace qv::pages::server
