#include "pages/server/stream_cards/stream_board.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "base/clock.h"
#include "base/logging.h"
#include "pages/exports/page_worker.h"
#include "pages/server/stream_cards/stream_card.h"
#include "streaming/streamer/active_streamers.h"
#include "ui/flow_layout.h"
#include "ui/prompter.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::server {

namespace {

auto logger()
{
    return qv::log::get("server_tab");
}

QString metric_title(const QString& kind)
{
    if (kind == QLatin1String("probe"))
        return QStringLiteral("Probe");
    if (kind == QLatin1String("rclone"))
        return QStringLiteral("Stream rclone");
    if (kind == QLatin1String("fuse"))
        return QStringLiteral("Stream FUSE");
    return QStringLiteral("Stream STRM");
}

QString section_title_for(const QString& kind)
{
    if (kind == QLatin1String("probe"))
        return QStringLiteral("Probe in corso");
    return metric_title(kind);
}

QString id_text(double id)
{
    return QString::number(id, 'g', 17);
}

} // namespace

MetricCard::MetricCard(const QString& title, const QString& value, QWidget* parent)
    : QFrame(parent)
    , title_label(new QLabel(title, this))
    , value_label(new QLabel(value, this))
{
    setObjectName(QStringLiteral("serverMetricCard"));
    setProperty("selected", QStringLiteral("false"));
    setCursor(Qt::PointingHandCursor);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(ui::px(12, 8), ui::px(8, 6), ui::px(12, 8), ui::px(8, 6));
    layout->setSpacing(ui::px(2, 1));
    title_label->setObjectName(QStringLiteral("serverMetricTitle"));
    value_label->setObjectName(QStringLiteral("serverMetricValue"));
    layout->addWidget(title_label);
    layout->addWidget(value_label);
}

void MetricCard::set_value(const QString& value)
{
    if (value_label->text() != value)
        value_label->setText(value);
}

QString MetricCard::value() const
{
    return value_label->text();
}

void MetricCard::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        Q_EMIT clicked();
    QFrame::mousePressEvent(event);
}

StreamBoard::StreamBoard(StreamBoardServices services, QWidget* parent)
    : QWidget(parent)
    , m_services(std::move(services))
    , m_clock(m_services.clock ? *m_services.clock : qv::system_clock())
    , m_registry(m_services.registry ? *m_services.registry : streaming::active_streamers())
    , m_prompter(m_services.prompter ? *m_services.prompter : ui::qt_prompter())
    , m_worker(new exports::PageWorker(this))
{
    setObjectName(QStringLiteral("serverStreamBoard"));
    for (const auto& kind : stream_kinds()) {
        auto* metric = new MetricCard(metric_title(kind), QStringLiteral("0"));
        metric->setObjectName(QStringLiteral("serverMetricCard_") + kind);
        metric->setToolTip(QStringLiteral("Clicca per filtrare la lista sotto."));
        connect(metric, &MetricCard::clicked, this, [this, kind] { set_stream_filter(kind); });
        m_metric_cards[kind] = metric;
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(ui::px(6, 4));
    m_section_title = new QLabel(section_title_for(m_filter), this);
    m_section_title->setObjectName(QStringLiteral("serverSectionTitle"));
    layout->addWidget(m_section_title);
    auto* scroll = m_scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("serverStreamScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The cards scroll inside: the section may shrink to a row's height so the page fits the window.
    scroll->setMinimumHeight(ui::px(48, 40));
    m_area = new QWidget();
    m_area->setObjectName(QStringLiteral("serverStreamArea"));
    m_flow = new ui::FlowLayout(m_area, 10, 10);
    m_empty = new QLabel(QStringLiteral("Nessun elemento in corso per questo filtro."), m_area);
    m_empty->setObjectName(QStringLiteral("serverStreamEmpty"));
    m_empty->setMinimumHeight(ui::px(28, 24));
    m_flow->addWidget(m_empty);
    scroll->setWidget(m_area);
    layout->addWidget(scroll, 1);
    // Scrolling, resizing or showing the area brings other cards into view: they show what they kept.
    m_area->installEventFilter(this);

    m_prune_timer = new QTimer(this);
    m_prune_timer->setInterval(kPruneEvery);
    connect(m_prune_timer, &QTimer::timeout, this, &StreamBoard::prune_paused_stream_cards);
    m_prune_timer->start();
    m_flush_timer = new QTimer(this);
    m_flush_timer->setInterval(kFlushEvery);
    connect(m_flush_timer, &QTimer::timeout, this, &StreamBoard::flush_cards);
    m_flush_timer->start();
    apply_filter();
}

StreamBoard::~StreamBoard()
{
    m_worker->stop();
}

int StreamBoard::reflows() const
{
    return m_flow->placements();
}

MetricCard* StreamBoard::metric_card(const QString& kind) const
{
    const auto it = m_metric_cards.find(kind);
    return it == m_metric_cards.end() ? nullptr : it->second;
}

std::chrono::steady_clock::time_point StreamBoard::now() const
{
    return m_clock.steady_now();
}

void StreamBoard::log(const QString& line) const
{
    if (m_services.log)
        m_services.log(line);
}

int StreamBoard::card_count(const QString& kind) const
{
    int count = 0;
    for (const auto& [key, card] : m_cards) {
        QString card_kind = card->source_kind();
        if (!stream_kinds().contains(card_kind))
            card_kind = QStringLiteral("strm");
        if (card_kind == kind)
            ++count;
    }
    return count;
}

StreamCard* StreamBoard::card(const QString& key) const
{
    const auto it = m_cards.find(key);
    return it == m_cards.end() ? nullptr : it->second;
}

StreamCard* StreamBoard::card_for_stream(double stream_id) const
{
    const auto key = card_key_for_stream_id(stream_id);
    return key ? card(*key) : nullptr;
}

QList<StreamCard*> StreamBoard::cards() const
{
    QList<StreamCard*> out;
    for (const auto& [key, card] : m_cards)
        out.push_back(card);
    return out;
}

void StreamBoard::on_stream_started(const QString& file_name,
                                    const QString& client_ip,
                                    const QString& user_agent,
                                    const QVariant&,
                                    double stream_id)
{
    const auto streamer = m_registry.find(stream_id);
    if (!streamer) {
        log(QStringLiteral(
                "Stream started event ricevuto per stream_id %1 ma nessun streamer attivo trovato.")
                .arg(id_text(stream_id)));
        return;
    }
    const StreamKind kind = stream_kind_for_agent(user_agent);
    const QString key = stream_card_key(client_ip, kind.kind, file_name);
    m_stream_card_keys[stream_id] = key;
    m_stream_ids_by_card_key[key].insert(stream_id);
    if (StreamCard* existing = card(key)) {
        existing->touch_stream(stream_id);
    } else {
        auto* created = new StreamCard(file_name, client_ip, user_agent, stream_id, m_clock, m_area);
        created->setVisible(kind.kind == m_filter);
        connect(created, &StreamCard::stop_requested, this, &StreamBoard::stop_individual_stream);
        created->installEventFilter(this);
        m_flow->addWidget(created);
        m_flow->invalidate(); // the flow places a new card at once, also when the area keeps its size
        m_cards[key] = created;
        apply_filter();
    }
    m_streamers[stream_id] = streamer;
    Q_EMIT summary_changed();
}

void StreamBoard::on_stream_progress(const QString&,
                                     const QString&,
                                     const QVariant& progress,
                                     double stream_id)
{
    if (StreamCard* found = card_for_stream(stream_id))
        found->update_progress(progress);
}

void StreamBoard::on_stream_metadata(double stream_id, const QVariant& metadata)
{
    if (card_for_stream(stream_id) == nullptr)
        return;
    m_records[stream_id] = metadata.toMap();
    apply_record(stream_id);
}

void StreamBoard::apply_record(double stream_id)
{
    StreamCard* found = card_for_stream(stream_id);
    const auto record_it = m_records.find(stream_id);
    if (found == nullptr || record_it == m_records.end())
        return;
    QVariantMap record = record_it->second;
    const QString channel = record.value(QStringLiteral("channel_id")).toString().trimmed();
    if (!channel.isEmpty()) {
        if (const auto info = channel_info(channel, stream_id)) {
            // The record's own values win over the channel info.
            if (!record.contains(QStringLiteral("channel_name")))
                record.insert(QStringLiteral("channel_name"), info->channel_name);
            if (!record.contains(QStringLiteral("admin_total")))
                record.insert(QStringLiteral("admin_total"), info->admin_total);
            if (!record.contains(QStringLiteral("admin_usable")))
                record.insert(QStringLiteral("admin_usable"), info->admin_usable);
        }
    }
    found->update_metadata(record);
}

std::optional<ChannelInfo> StreamBoard::channel_info(const QString& channel_id, double stream_id)
{
    const auto cached = m_channel_cache.find(channel_id);
    if (cached != m_channel_cache.end() && cached->second.first > now())
        return cached->second.second;
    if (!m_services.channel_info)
        return ChannelInfo{channel_id, 0, 0};
    auto& waiting = m_channel_waiting[channel_id];
    const bool reading = !waiting.empty();
    waiting.insert(stream_id);
    if (reading)
        return std::nullopt;
    QPointer<StreamBoard> self(this);
    auto lookup = m_services.channel_info;
    m_worker->run(
        [self, lookup, channel_id]() -> std::function<void()> {
            ChannelInfo info = lookup(channel_id);
            return [self, channel_id, info] {
                if (!self)
                    return;
                self->m_channel_cache[channel_id] = {self->now() + kChannelInfoKept, info};
                const auto ids = std::move(self->m_channel_waiting[channel_id]);
                self->m_channel_waiting.erase(channel_id);
                for (const double id : ids)
                    self->apply_record(id);
            };
        },
        [self, channel_id](const QString&) {
            if (!self)
                return;
            // The defaults: the card shows the channel id and no admin figures.
            self->m_channel_cache[channel_id] = {self->now() + kChannelInfoKept,
                                                 ChannelInfo{channel_id, 0, 0}};
            const auto ids = std::move(self->m_channel_waiting[channel_id]);
            self->m_channel_waiting.erase(channel_id);
            for (const double id : ids)
                self->apply_record(id);
        });
    return std::nullopt;
}

void StreamBoard::on_stream_stopped(const QString&, const QString&, double stream_id, bool force)
{
    const auto key = card_key_for_stream_id(stream_id);
    if (key) {
        if (StreamCard* found = card(*key)) {
            if (force) {
                remove_stream_card(*key);
            } else {
                found->mark_stream_stopped(stream_id);
                if (found->active_stream_ids().empty() && found->source_kind() != QLatin1String("strm"))
                    remove_stream_card(*key);
            }
        }
        if (auto set = m_stream_ids_by_card_key.find(*key); set != m_stream_ids_by_card_key.end())
            set->second.erase(stream_id);
    }
    m_stream_card_keys.erase(stream_id);
    m_streamers.erase(stream_id);
    m_records.erase(stream_id);
    Q_EMIT summary_changed();
}

std::optional<QString> StreamBoard::card_key_for_stream_id(double stream_id) const
{
    if (const auto it = m_stream_card_keys.find(stream_id); it != m_stream_card_keys.end())
        return it->second;
    for (const auto& [key, card] : m_cards)
        if (card->stream_id() == stream_id || card->active_stream_ids().contains(stream_id))
            return key;
    if (const QString text = id_text(stream_id); m_cards.contains(text))
        return text;
    return std::nullopt;
}

void StreamBoard::remove_stream_card(const QString& key)
{
    const auto it = m_cards.find(key);
    if (it == m_cards.end())
        return;
    StreamCard* removed = it->second;
    m_cards.erase(it);
    for (const double id : removed->active_stream_ids())
        m_stream_card_keys.erase(id);
    m_stream_ids_by_card_key.erase(key);
    m_flow->removeWidget(removed);
    removed->hide();
    removed->setParent(nullptr);
    removed->deleteLater();
    apply_filter();
}

void StreamBoard::prune_paused_stream_cards()
{
    if (m_cards.empty())
        return;
    const auto at = now();
    std::vector<QString> stale;
    for (const auto& [key, card] : m_cards)
        if (card->is_paused_too_long(at, stream_idle_limit(card->source_kind())))
            stale.push_back(key);
    for (const auto& key : stale) {
        StreamCard* found = card(key);
        const QString file_name = found->file_name();
        const auto ids = m_stream_ids_by_card_key[key];
        for (const double id : ids) {
            auto streamer = m_streamers.contains(id) ? m_streamers[id].lock() : nullptr;
            if (!streamer)
                streamer = m_registry.find(id);
            try {
                if (streamer)
                    streamer->cancel_stream(id);
            } catch (const std::exception& e) {
                logger()->debug(
                    "Cleanup stream in pausa fallito per {}: {}", id_text(id).toStdString(), e.what());
            }
            m_streamers.erase(id);
            m_stream_card_keys.erase(id);
            m_records.erase(id);
        }
        log(QStringLiteral("Card stream rimossa per inattivita': %1").arg(file_name));
        remove_stream_card(key);
    }
    Q_EMIT summary_changed();
}

QRect StreamBoard::area_in_view() const
{
    if (!m_area->isVisible())
        return {};
    // The area's rectangle clipped by every widget above it, up to the window.
    QRect shown = m_area->rect();
    QPoint offset;
    for (const QWidget* w = m_area; !w->isWindow() && w->parentWidget() != nullptr;) {
        offset -= w->pos();
        w = w->parentWidget();
        shown &= QRect(offset, w->size());
        if (shown.isEmpty())
            return {};
    }
    return shown;
}

int StreamBoard::flush_cards()
{
    const QRect view = area_in_view();
    if (view.isEmpty())
        return 0;
    int changed = 0;
    for (const auto& [key, card] : m_cards)
        if (card->has_pending() && !card->isHidden() && card->geometry().intersects(view) && card->flush())
            ++changed;
    return changed;
}

bool StreamBoard::eventFilter(QObject* watched, QEvent* event)
{
    const auto type = event->type();
    if (type == QEvent::Move || type == QEvent::Resize || type == QEvent::Show) {
        if (watched == m_area) {
            flush_cards();
        } else if (auto* moved = qobject_cast<StreamCard*>(watched);
                   moved != nullptr && moved->has_pending()) {
            if (!moved->isHidden() && moved->geometry().intersects(area_in_view()))
                moved->flush();
        }
    }
    return QWidget::eventFilter(watched, event);
}

void StreamBoard::clear_all()
{
    std::vector<QString> keys;
    for (const auto& [key, card] : m_cards)
        keys.push_back(key);
    for (const auto& key : keys)
        remove_stream_card(key);
    m_streamers.clear();
    m_stream_card_keys.clear();
    m_stream_ids_by_card_key.clear();
    m_records.clear();
    Q_EMIT summary_changed();
}

void StreamBoard::set_stream_filter(const QString& kind)
{
    const QString wanted = kind.trimmed().toLower();
    m_filter = stream_kinds().contains(wanted) ? wanted : QStringLiteral("strm");
    apply_filter();
    Q_EMIT summary_changed();
}

void StreamBoard::apply_filter()
{
    for (const auto& [kind, metric] : m_metric_cards) {
        const QString selected = kind == m_filter ? QStringLiteral("true") : QStringLiteral("false");
        if (metric->property("selected").toString() != selected) {
            metric->setProperty("selected", selected);
            metric->style()->unpolish(metric);
            metric->style()->polish(metric);
        }
        metric->set_value(QString::number(card_count(kind)));
    }
    bool any = false;
    for (const auto& [key, card] : m_cards) {
        const bool visible = card->source_kind() == m_filter;
        // Only a change of visibility makes the area reflow.
        if (card->isHidden() == visible)
            card->setVisible(visible);
        any = any || visible;
    }
    m_section_title->setText(section_title_for(m_filter));
    if (m_empty->isHidden() == !any)
        m_empty->setVisible(!any);
    // With a card on show the section holds one whole card (the page then scrolls inside itself on a
    // short window); without one it shrinks to a line.
    const int minimum = any ? ui::px(252, 224) + 2 * 10 : ui::px(48, 40);
    if (m_scroll->minimumHeight() != minimum)
        m_scroll->setMinimumHeight(minimum);
}

void StreamBoard::end_card_streams(const QString& key, double stream_id)
{
    std::set<double> ids = {stream_id};
    if (const auto it = m_stream_ids_by_card_key.find(key);
        it != m_stream_ids_by_card_key.end() && !it->second.empty())
        ids = it->second;
    for (const double id : ids) {
        if (const auto it = m_streamers.find(id); it != m_streamers.end()) {
            if (auto streamer = it->second.lock())
                streamer->cancel_stream(id);
            m_streamers.erase(it);
        }
    }
    on_stream_stopped({}, {}, stream_id, true);
}

std::optional<int> StreamBoard::show_blacklist_options(const QString&, const QString&, double)
{
    const auto choice = m_prompter.ask_choice(
        ui::BoxKind::warning,
        this,
        QStringLiteral("Opzioni Stop Stream"),
        QStringLiteral("Scegli l'azione da eseguire:"),
        {},
        {{QStringLiteral("Stoppa stream"), ui::ChoiceButton::Role::action},
         {QStringLiteral("Blocca utente momentaneamente"), ui::ChoiceButton::Role::action},
         {QStringLiteral("Blocca utente permanentemente"), ui::ChoiceButton::Role::action}},
        0,
        -1);
    if (!choice)
        return std::nullopt;
    return *choice + 1;
}

void StreamBoard::add_ban_then(const QString& ip,
                               const QString& agent,
                               const std::string& type,
                               std::optional<std::int64_t> minutes,
                               std::function<void()> done)
{
    if (!m_services.add_ban) {
        m_prompter.show_box(ui::BoxKind::warning,
                            this,
                            QStringLiteral("Blacklist"),
                            QStringLiteral("Blacklist non disponibile in questa build."));
        return;
    }
    QPointer<StreamBoard> self(this);
    auto add = m_services.add_ban;
    m_worker->run(
        [self, add, ip = ip.toStdString(), agent = agent.toStdString(), type, minutes, done]()
            -> std::function<void()> {
            auto added = add(ip, agent, type, minutes);
            if (!added.ok())
                throw std::runtime_error(added.error().message);
            return [self, done] {
                if (self && done)
                    done();
            };
        },
        [self](const QString& error) {
            if (self)
                self->m_prompter.show_box(ui::BoxKind::warning,
                                          self,
                                          QStringLiteral("Blacklist"),
                                          QStringLiteral("Non sono riuscito a salvare il ban:\n") + error);
        });
}

void StreamBoard::stop_individual_stream(const QString& stream_id_text)
{
    bool numeric = false;
    const double stream_id = stream_id_text.toDouble(&numeric);
    log(QStringLiteral("Stream %1 interrotto dall'utente.")
            .arg(numeric ? id_text(stream_id) : stream_id_text));
    if (!numeric)
        return;
    const auto key = card_key_for_stream_id(stream_id);
    StreamCard* found = key ? card(*key) : nullptr;
    const QString ip = found ? found->client_ip() : QString();
    const QString agent = found ? found->user_agent() : QString();
    const QString card_key = key.value_or(id_text(stream_id));
    if (found && found->source_kind() == QLatin1String("rclone")) {
        end_card_streams(card_key, stream_id);
        m_prompter.show_box(ui::BoxKind::information,
                            this,
                            QStringLiteral("Stop rclone"),
                            QStringLiteral("Stream rclone interrotto."));
        return;
    }
    const auto choice = show_blacklist_options(ip, agent, stream_id);
    if (!choice) {
        logger()->info("Nessuna opzione scelta per stream_id: {}", id_text(stream_id).toStdString());
        return;
    }
    QPointer<StreamBoard> self(this);
    const auto end_streams = [self, card_key, stream_id] {
        if (self)
            self->end_card_streams(card_key, stream_id);
    };
    if (*choice == 1) {
        m_prompter.show_box(ui::BoxKind::information,
                            this,
                            QStringLiteral("Stop Stream"),
                            QStringLiteral("Concluderai solo questo stream."));
        end_streams();
    } else if (*choice == 2) {
        const auto minutes =
            m_prompter.ask_int(this,
                               QStringLiteral("Ban Temporaneo"),
                               QStringLiteral("Bloccherai l'IP e l'user-agent per quanti minuti?"),
                               1,
                               1,
                               1440);
        if (!minutes)
            return;
        add_ban_then(ip, agent, "temporary", *minutes, [self, minutes = *minutes, end_streams] {
            if (!self)
                return;
            self->m_prompter.show_box(ui::BoxKind::information,
                                      self,
                                      QStringLiteral("Ban Temporaneo"),
                                      QStringLiteral("L'utente verrà bloccato per %1 minuti.").arg(minutes));
            end_streams();
        });
    } else if (*choice == 3) {
        if (!m_prompter.ask_yes_no(
                this,
                QStringLiteral("Ban Permanente"),
                QStringLiteral("Bloccherai permanentemente l'IP e l'user-agent. Confermi?"),
                false))
            return;
        add_ban_then(ip, agent, "permanent", std::nullopt, [self, end_streams] {
            if (!self)
                return;
            self->m_prompter.show_box(ui::BoxKind::information,
                                      self,
                                      QStringLiteral("Ban Permanente"),
                                      QStringLiteral("L'utente è stato bloccato permanentemente."));
            end_streams();
        });
    }
}

} // namespace qv::pages::server
