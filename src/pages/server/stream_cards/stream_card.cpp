/*
 * Turns a stream's file name, client, user agent and metadata record into the texts of one card,
 * and draws that card as a fixed-size widget. The free functions classify the agent, build titles
 * and keys, and format records into CardTexts; StreamCard holds the state and the labels. Updates
 * arrive in two steps: update_progress and update_metadata store the newest value and set a dirty
 * flag, and flush later writes to the labels what really changed. Formatting a record is put off
 * further, to the first call of texts after it came. The card also keeps the time of its last
 * activity, against which is_paused_too_long measures idleness.
 */
#include "pages/server/stream_cards/stream_card.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "base/clock.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::server {

namespace {

// Removal in clean_user_agent is case sensitive, so each marker is listed in both of its
// spellings.
const QStringList kMarkers = {QStringLiteral("[Quiverly-Probe]"),
                              QStringLiteral("[quiverly-probe]"),
                              QStringLiteral("[Quiverly-WebDAV]"),
                              QStringLiteral("[quiverly-webdav]"),
                              QStringLiteral("[Quiverly-FUSE]"),
                              QStringLiteral("[quiverly-fuse]")};

// Any kind other than probe, fuse and rclone, strm included, keeps the green pair set first.
QString gradient_for(const QString& kind)
{
    QString from = QStringLiteral("rgb(68,99,49)"), to = QStringLiteral("rgb(21,31,15)");
    if (kind == QLatin1String("probe") || kind == QLatin1String("fuse")) {
        from = QStringLiteral("rgb(47,65,101)");
        to = QStringLiteral("rgb(18,25,39)");
    } else if (kind == QLatin1String("rclone")) {
        from = QStringLiteral("rgb(35,100,112)");
        to = QStringLiteral("rgb(11,31,35)");
    }
    return QStringLiteral("qradialgradient(cx:1, cy:0, radius:1, fx:1, fy:0, stop:0 %1, stop:1 %2)")
        .arg(from, to);
}

/// A number as the metrics show it: "-" when missing or empty.
QString metric_value(const QVariantMap& record, const char* key)
{
    const QVariant value = record.value(QLatin1String(key));
    if (!value.isValid() || value.isNull() || value.toString().isEmpty())
        return QStringLiteral("-");
    return value.toString();
}

/// Milliseconds as "N ms", "-" when missing, empty or 0.
QString millis_value(const QVariantMap& record, const char* key)
{
    bool ok = false;
    const double value = record.value(QLatin1String(key)).toDouble(&ok);
    if (!ok || value == 0)
        return QStringLiteral("-");
    return QString::number(static_cast<long long>(value)) + QStringLiteral(" ms");
}

// Reads through double, so a number stored as text or with a fraction is accepted and cut towards
// zero: 3.7 gives 3. Missing or unreadable values give 0, which callers cannot tell from a real 0.
long long int_value(const QVariantMap& record, const char* key)
{
    bool ok = false;
    const double value = record.value(QLatin1String(key)).toDouble(&ok);
    return ok ? static_cast<long long>(value) : 0;
}

/// The metrics line as rich text: each label before its ":" and every "|" bold.
QString bold_labels(const QString& text)
{
    struct Label
    {
        QRegularExpression pattern;
        QString replacement;
    };

    // Compiled once: the metrics lines are rebuilt whenever a stream's figures move.
    static const std::vector<Label> labels = [] {
        std::vector<Label> out;
        for (const char* label : {"Stream", "Bot", "15s", "60s", "p95", "TTFB", "Cambi", "Timeout"}) {
            const QString plain = QLatin1String(label) + QLatin1Char(':');
            // The label must stand at the start of the text or right after "| ", so the same word
            // inside a value stays plain. The captured prefix is put back by the replacement.
            out.push_back({QRegularExpression(QStringLiteral("(^|\\| )") + QRegularExpression::escape(plain)),
                           QStringLiteral("\\1<b>") + plain + QStringLiteral("</b>")});
        }
        return out;
    }();
    // Escaping comes first, or it would also escape the bold tags added below. The labels come
    // before the bars because their pattern looks for a bare "| ", which is gone once the bars are
    // wrapped. In "TTFB: 12 ms | Cambi: 2" first "TTFB:" and "Cambi:" turn bold, then the bar, and
    // the last replacement joins the bar and "Cambi:" into one bold run.
    QString html = text.toHtmlEscaped();
    for (const auto& label : labels)
        html.replace(label.pattern, label.replacement);
    html.replace(QStringLiteral(" | "), QStringLiteral(" <b>|</b> "));
    // "|" and the label after it in one bold run: half the runs to lay out, the same look.
    html.replace(QStringLiteral("</b> <b>"), QStringLiteral(" "));
    return html;
}

/// A detail line. QLabel reads a new rich text into its document only when it paints, and the document
/// then asks, from inside that paint, for more paints of the line (and of the card under it) that would show
/// what was just painted: those requests are dropped. Every other repaint (a new text, a selection) is
/// asked for outside a paint and stays.
class DetailLine final : public QLabel
{
public:
    using QLabel::QLabel;

protected:
    bool event(QEvent* event) override
    {
        if (event->type() == QEvent::UpdateLater)
            return true;
        return QLabel::event(event);
    }
};

/// Sets a label's text only when it differs; true when it did.
bool set_text(QLabel* label, const QString& text)
{
    if (label->text() == text)
        return false;
    label->setText(text);
    return true;
}

QString detail_line(const QString& title, const QString& value)
{
    // Both parts are escaped because the line is shown as rich text. The two-argument arg fills
    // both places in one pass, so a "%2" inside the title is not taken for a placeholder.
    return QStringLiteral("<b>%1</b>: %2")
        .arg(title.toHtmlEscaped(), (value.isEmpty() ? QStringLiteral("-") : value).toHtmlEscaped());
}

} // namespace

// Needs the raw agent, since clean_user_agent strips the markers looked for here. Case is ignored,
// the first match wins, and an agent with none of the markers, an empty one included, counts as
// strm.
StreamKind stream_kind_for_agent(const QString& user_agent)
{
    const QString agent = user_agent.toLower();
    if (agent.contains(QLatin1String("quiverly-probe")))
        return {QStringLiteral("probe"), QStringLiteral("probe")};
    if (agent.contains(QLatin1String("quiverly-fuse")))
        return {QStringLiteral("fuse"), QStringLiteral("fuse")};
    if (agent.contains(QLatin1String("quiverly-webdav")))
        return {QStringLiteral("rclone"), QStringLiteral("rclone")};
    return {QStringLiteral("strm"), QStringLiteral("file strm")};
}

const QStringList& stream_kinds()
{
    static const QStringList kinds = {
        QStringLiteral("strm"), QStringLiteral("probe"), QStringLiteral("rclone"), QStringLiteral("fuse")};
    return kinds;
}

QString clean_user_agent(const QString& user_agent)
{
    QString agent = user_agent;
    for (const auto& marker : kMarkers)
        agent.remove(marker);
    agent = agent.trimmed();
    return agent.isEmpty() ? QStringLiteral("unknown") : agent;
}

QString stream_title(const QString& file_name)
{
    const QFileInfo info(file_name);
    QString stem = file_name;
    // A dot at position 0 does not start an extension, so ".film" keeps its whole name. Only the
    // last dot counts: "a.b.mkv" gives "a.b".
    if (const int dot = file_name.lastIndexOf(QLatin1Char('.')); dot > 0)
        stem = file_name.left(dot);
    // "My_Show--S01.mkv" becomes "My Show S01": each separator turns into a space and simplified()
    // merges the runs. A name made of separators only, such as "___.mkv", would end up empty and
    // falls back to its stem "___"; an empty file name gives "Stream".
    QString title = stem;
    title.replace(QRegularExpression(QStringLiteral("[@\\-_]")), QStringLiteral(" "));
    title = title.simplified();
    if (!title.isEmpty())
        return title;
    if (!stem.isEmpty())
        return stem;
    return file_name.isEmpty() ? QStringLiteral("Stream") : file_name;
}

QString stream_card_key(const QString& client_ip, const QString& kind, const QString& file_name)
{
    return (client_ip.isEmpty() ? QStringLiteral("unknown") : client_ip) + QLatin1Char('|') + kind +
           QLatin1Char('|') + file_name;
}

std::chrono::seconds stream_idle_limit(const QString& kind)
{
    if (kind == QLatin1String("probe"))
        return std::chrono::seconds(10);
    if (kind == QLatin1String("rclone") || kind == QLatin1String("fuse"))
        return std::chrono::seconds(20);
    // Any other kind, an unknown one included, gets the longest limit.
    return std::chrono::seconds(120);
}

// Overwrites every text except admin_text, which keeps its former value when the record brings no
// admin counts. Callers must therefore pass the same CardTexts each time, not a fresh one.
void apply_metadata(CardTexts& texts, const QVariantMap& record)
{
    QStringList labels;
    for (const auto& label : record.value(QStringLiteral("bot_labels")).toList())
        if (const QString text = label.toString().trimmed(); !text.isEmpty())
            labels.push_back(text);
    // A missing or zero count falls back to the number of non-blank labels. Four labels A to D
    // without a count give "A, B, C (4 attivi)": at most three names are shown, but the count
    // covers them all.
    long long active = int_value(record, "active_bot_count");
    if (active == 0)
        active = labels.size();
    if (labels.isEmpty())
        texts.bot_text = QStringLiteral("in selezione");
    else {
        texts.bot_text = labels.mid(0, 3).join(QStringLiteral(", "));
        if (active != 0)
            texts.bot_text += QStringLiteral(" (%1 attivi)").arg(active);
    }
    QString channel = record.value(QStringLiteral("channel_name")).toString().trimmed();
    if (channel.isEmpty())
        channel = record.value(QStringLiteral("channel_id")).toString().trimmed();
    texts.channel_text = channel.isEmpty() ? QStringLiteral("-") : channel;
    const long long admin_total = int_value(record, "admin_total");
    const long long admin_usable = int_value(record, "admin_usable");
    // The total comes first: 5 admins of which 3 are usable read "5/3 admin".
    if (admin_total != 0 || admin_usable != 0)
        texts.admin_text = QStringLiteral("%1/%2 admin").arg(admin_total).arg(admin_usable);
    const long long target = int_value(record, "target_bot_count");
    QString mode = record.value(QStringLiteral("stream_mode")).toString();
    texts.metrics_text = QStringLiteral("Stream: %1 | Bot: %2/%3 | 15s: %4 | 60s: %5 | p95: %6")
                             .arg(mode.isEmpty() ? QStringLiteral("-") : mode)
                             .arg(active)
                             .arg(target == 0 ? QStringLiteral("-") : QString::number(target))
                             .arg(metric_value(record, "throughput_15s_mib_s"))
                             .arg(metric_value(record, "throughput_60s_mib_s"))
                             .arg(millis_value(record, "p95_ms"));
    texts.extra_metrics_text = QStringLiteral("TTFB: %1 | Cambi: %2 | Timeout: %3")
                                   .arg(millis_value(record, "first_byte_ms"))
                                   .arg(int_value(record, "bot_changes"))
                                   .arg(int_value(record, "timeouts"));
}

double progress_value(const QVariant& value)
{
    bool ok = false;
    const double number = value.toDouble(&ok);
    // NaN has to be caught here, because clamp would let it through and progress_bar_value would
    // then convert it to int, which is undefined. Out-of-range numbers are clamped: 150 gives 100
    // and -3 gives 0.
    if (!ok || std::isnan(number))
        return 0;
    return std::clamp(number, 0.0, 100.0);
}

// The kind is taken from the raw agent, while m_user_agent keeps the cleaned one for display. Last
// activity starts at the creation time, so a new card has its full idle limit ahead of it.
StreamCard::StreamCard(const QString& file_name,
                       const QString& client_ip,
                       const QString& user_agent,
                       double stream_id,
                       const Clock& clock,
                       QWidget* parent)
    : QWidget(parent)
    , m_clock(clock)
    , m_file_name(file_name)
    , m_client_ip(client_ip)
    , m_user_agent(clean_user_agent(user_agent))
    , m_kind(stream_kind_for_agent(user_agent))
    , m_title(stream_title(file_name))
    , m_stream_id(stream_id)
    , m_created(clock.steady_now())
    , m_last_activity(m_created)
{
    m_active.insert(stream_id);
    setObjectName(QStringLiteral("streamCard"));
    // Without this attribute a plain QWidget subclass does not paint the background given in its
    // style sheet.
    setAttribute(Qt::WA_StyledBackground, true);
    setFixedSize(ui::px(520, 460), ui::px(252, 224));
    // The rules find their labels by object name, so a name changed below must be changed here as
    // well.
    setStyleSheet(
        QStringLiteral(
            "#streamCard { background: %1; border-radius: %2px; }"
            "#streamCard QLabel { color: #f4f7fb; background: transparent; }"
            "#streamCard QLabel#streamCardBadge { color: white; font-weight: bold; background: "
            "rgba(255,255,255,40);"
            " border: 1px solid rgba(255,255,255,90); border-radius: %3px; padding: 1px 8px; }"
            "#streamCard QLabel#streamCardTitle { font-weight: bold; font-size: %4px; }"
            "#streamCard QLabel#streamCardAgent { color: rgba(244,247,251,150); }"
            "#streamCard QProgressBar { background: rgba(255,255,255,210); border: none; border-radius: 4px; "
            "}"
            "#streamCard QProgressBar::chunk { background: #1f72e6; border-radius: 4px; }"
            "#streamCard QPushButton#streamCardStop { background: #e9252a; color: white; font-weight: bold;"
            " border: none; border-radius: 4px; padding: 0 12px; }"
            "#streamCard QPushButton#streamCardStop:hover { background: #ff353b; }")
            .arg(gradient_for(m_kind.kind))
            .arg(ui::px(9, 7))
            .arg(ui::px(6, 5))
            .arg(ui::px(15, 13)));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(ui::px(14, 10), ui::px(10, 8), ui::px(14, 10), ui::px(10, 8));
    layout->setSpacing(ui::px(3, 2));
    auto* header = new QHBoxLayout();
    auto* badge = new QLabel(m_kind.badge, this);
    badge->setObjectName(QStringLiteral("streamCardBadge"));
    auto* ip = new QLabel(QStringLiteral("IP: ") + client_ip, this);
    ip->setObjectName(QStringLiteral("streamCardIp"));
    header->addWidget(badge);
    header->addStretch(1);
    header->addWidget(ip);
    layout->addLayout(header);
    m_title_label = new QLabel(this);
    m_title_label->setObjectName(QStringLiteral("streamCardTitle"));
    m_title_label->setToolTip(m_title);
    layout->addWidget(m_title_label);
    for (int i = 0; i < 6; ++i) {
        auto* line = new DetailLine(this);
        line->setObjectName(QStringLiteral("streamCardLine%1").arg(i));
        line->setTextInteractionFlags(Qt::TextSelectableByMouse);
        line->setTextFormat(i < 5 ? Qt::RichText : Qt::PlainText);
        QFont font = line->font();
        font.setPixelSize(i < 3 ? ui::px(12, 10) : ui::px(11, 10));
        line->setFont(font);
        layout->addWidget(line);
        m_lines[i] = line;
    }
    m_lines[5]->setObjectName(QStringLiteral("streamCardAgent"));
    m_lines[5]->setText(m_user_agent);
    layout->addStretch(1);
    auto* bottom = new QHBoxLayout();
    m_percent = new QLabel(QStringLiteral("0.00%"), this);
    m_percent->setObjectName(QStringLiteral("streamCardPercent"));
    m_bar = new QProgressBar(this);
    // The bar counts hundredths of a percent, matching the two decimals of the label beside it:
    // 12.5 % is 1250.
    m_bar->setRange(0, 10000);
    m_bar->setTextVisible(false);
    m_bar->setFixedHeight(ui::px(22, 18));
    m_stop = new QPushButton(QStringLiteral("Stoppa"), this);
    m_stop->setObjectName(QStringLiteral("streamCardStop"));
    m_stop->setFixedHeight(m_bar->height());
    m_stop->setCursor(Qt::PointingHandCursor);
    bottom->addWidget(m_percent);
    bottom->addWidget(m_bar, 1);
    bottom->addWidget(m_stop);
    layout->addLayout(bottom);
    connect(m_stop, &QPushButton::clicked, this, [this] {
        // The id is read at the click, so the signal names the stream touched last, not the one
        // the card was created for. Seventeen significant digits let the text be read back as
        // exactly the same double.
        Q_EMIT stop_requested(QString::number(m_stream_id, 'g', 17));
    });
    // The lines need their texts before fix_label_sizes measures them, because their heights are
    // frozen from the size hints.
    show_details();
    fix_label_sizes(layout->contentsMargins());
    elide_title();
}

void StreamCard::fix_label_sizes(const QMargins& margins)
{
    // A label of a size of its own never asks its card for a new layout when its text changes (and the
    // card, of a fixed size too, never asks the flow of cards).
    const int inner = width() - margins.left() - margins.right();
    for (QLabel* line : m_lines) {
        // Polishing applies the style sheet's fonts first; sizes measured before it could be wrong
        // for good. The font height is the lower bound, so a line with little or no text still has
        // room for a full row.
        line->ensurePolished();
        line->setFixedSize(inner, std::max(line->sizeHint().height(), line->fontMetrics().height()));
    }
    m_percent->ensurePolished();
    // Measured on the widest text possible, as progress_value never exceeds 100.
    m_percent->setFixedSize(m_percent->fontMetrics().horizontalAdvance(QStringLiteral("100.00%")) +
                                ui::px(6, 4),
                            std::max(m_bar->height(), m_percent->sizeHint().height()));
}

void StreamCard::touch()
{
    m_last_activity = m_clock.steady_now();
}

// One card can serve several streams at once. The latest one touched becomes the target of the
// stop button, and the others stay in m_active.
void StreamCard::touch_stream(double stream_id)
{
    m_stream_id = stream_id;
    m_active.insert(stream_id);
    touch();
}

// Stopping counts as activity, so the idle time starts again from here. An id that is not active
// is ignored, but the time is still renewed.
void StreamCard::mark_stream_stopped(double stream_id)
{
    m_active.erase(stream_id);
    touch();
}

void StreamCard::update_progress(const QVariant& value)
{
    m_progress = progress_value(value);
    m_progress_dirty = true;
    touch();
}

void StreamCard::update_metadata(const QVariantMap& record)
{
    const auto admin = [](const QVariantMap& r) {
        return int_value(r, "admin_total") != 0 || int_value(r, "admin_usable") != 0;
    };
    // m_record holds a record only until texts() formats it. If a second one without admin counts
    // replaces it before that, the counts would be lost, so they are copied over: 5 and 3 followed
    // by a record without them still show "5/3 admin". Counts already formatted survive in
    // m_texts. Metadata does not renew the activity time, unlike progress.
    if (m_record && admin(*m_record) && !admin(record)) {
        QVariantMap next = record;
        next.insert(QStringLiteral("admin_total"), m_record->value(QStringLiteral("admin_total")));
        next.insert(QStringLiteral("admin_usable"), m_record->value(QStringLiteral("admin_usable")));
        m_record = std::move(next);
    } else {
        m_record = record;
    }
    m_details_dirty = true;
}

// Formats the waiting record on demand, although const, and drops it so the work is done once. The
// dirty flag stays set, so a call from outside does not keep the next flush from showing the new
// texts.
const CardTexts& StreamCard::texts() const
{
    if (m_record) {
        apply_metadata(m_texts, *m_record);
        m_record.reset();
    }
    return m_texts;
}

QString StreamCard::progress_text() const
{
    return QString::number(m_progress, 'f', 2) + QLatin1Char('%');
}

int StreamCard::progress_bar_value() const
{
    // The cut here and the rounding in progress_text can differ at the edge: 99.999 gives a bar of
    // 9999 beside "100.00%".
    return static_cast<int>(m_progress * 100);
}

bool StreamCard::flush()
{
    bool changed = false;
    if (m_progress_dirty) {
        m_progress_dirty = false;
        if (const int value = progress_bar_value(); m_bar->value() != value) {
            // A progress bar paints the whole window at once on a new value; with updates off it only
            // marks itself for the next paint, as every other label does.
            m_bar->setUpdatesEnabled(false);
            m_bar->setValue(value);
            m_bar->setUpdatesEnabled(true);
            changed = true;
        }
        // The call stands left of the "||" so that it runs even when the bar has already changed;
        // the same holds for show_details below.
        changed = set_text(m_percent, progress_text()) || changed;
    }
    // texts() has to run before show_details, which reads m_texts directly and would otherwise
    // show the previous record.
    if (m_details_dirty) {
        m_details_dirty = false;
        (void)texts();
        changed = show_details() || changed;
    }
    return changed;
}

bool StreamCard::is_paused_too_long(std::chrono::steady_clock::time_point now,
                                    std::chrono::seconds timeout) const
{
    // Strictly greater: a card idle for exactly the timeout is not yet too long. The time passed
    // in must come from the same clock as the card's own.
    return now - m_last_activity > timeout;
}

// m_shown remembers the unformatted texts, since the labels hold rich text that cannot be compared
// with the sources. Its entries start null, and the null test makes the first call fill each line
// even when its source is empty.
bool StreamCard::show_details()
{
    static const QString titles[3] = {
        QStringLiteral("Bot in uso"), QStringLiteral("Canale"), QStringLiteral("Bot admin canale")};
    const QString* sources[5] = {&m_texts.bot_text,
                                 &m_texts.channel_text,
                                 &m_texts.admin_text,
                                 &m_texts.metrics_text,
                                 &m_texts.extra_metrics_text};
    bool changed = false;
    for (int i = 0; i < 5; ++i) {
        // The rich text is built and laid out only for a line whose text moved.
        if (m_shown[i] == *sources[i] && !m_shown[i].isNull())
            continue;
        m_shown[i] = *sources[i];
        m_lines[i]->setText(i < 3 ? detail_line(titles[i], m_shown[i]) : bold_labels(m_shown[i]));
        changed = true;
    }
    return changed;
}

void StreamCard::elide_title()
{
    const int width = std::max(80, m_title_label->width() - ui::px(20, 16));
    // Cuts from the full m_title, not from the label's present text, so repeated calls never
    // shorten it further and a wider label gets letters back. The tooltip keeps the whole title.
    m_title_label->setText(m_title_label->fontMetrics().elidedText(m_title, Qt::ElideRight, width));
}

void StreamCard::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    elide_title();
}

// The constructor can elide before the layout has given the label its real width, so the title is
// cut again once the card is shown.
void StreamCard::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    elide_title();
}

} // namespace qv::pages::server
