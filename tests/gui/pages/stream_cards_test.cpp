/*
 * Tests the stream cards on three levels: the functions that turn an agent, a file name or a
 * metadata record into texts, the flow layout that places cards, and a StreamBoard driven by its
 * stream events. The Board fixture joins the board to a fake clock, a fake prompter and recording
 * callbacks, so a test starts streams, feeds progress and metadata, then flushes or prunes by
 * hand. Results are read back from the card counts, the labels, the logs, the recorded bans and
 * the cancelled ids. Order matters here: a stream gets its id from the registry before the board
 * hears of it, and a label keeps its old text until a flush or until its card comes into view.
 */
#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QWidget>

#include "pages/server/stream_cards/stream_board.h"
#include "pages/server/stream_cards/stream_card.h"
#include "streaming/streamer/active_streamers.h"
#include "support/fake_clock.h"
#include "support/fake_prompter.h"
#include "support/qt_wait.h"
#include "ui/flow_layout.h"

namespace qv::pages::server {
namespace {

using namespace std::chrono_literals;

// Records the cancelled ids in call order instead of ending anything. One instance serves all the
// streams of a fixture, so its size counts cancellations across cards.
struct CountingCanceller final : streaming::StreamCanceller
{
    std::vector<double> cancelled;

    // A cancel without an id is stored as -1, so it still adds to the count.
    void cancel_stream(std::optional<double> id) override { cancelled.push_back(id.value_or(-1)); }
};

// The bracketed marker decides the kind, not the player's name: the same VLC agent is a probe with
// one marker and strm with none. The WebDAV marker gives rclone even when nothing else is in the
// text.
TEST(StreamCards, TheKindComesFromTheAgentAndTheMarkersLeaveIt)
{
    const struct
    {
        const char* agent;
        const char* kind;
        // Differs from the kind in a single row, where strm is badged "file strm".
        const char* badge;
        // The agent without its bracketed marker and outer spaces. A name outside brackets, such
        // as "Quiverly-FUSE/1.0", stays, and an agent made of a marker alone becomes "unknown".
        const char* shown;
    } cases[] = {
        {"VLC/3.0.18 [Quiverly-Probe]", "probe", "probe", "VLC/3.0.18"},
        {"Quiverly-Probe/1.0 ffprobe", "probe", "probe", "Quiverly-Probe/1.0 ffprobe"},
        {"Quiverly-FUSE/1.0", "fuse", "fuse", "Quiverly-FUSE/1.0"},
        {"rclone/v1.60 [Quiverly-WebDAV]", "rclone", "rclone", "rclone/v1.60"},
        {"Kodi [Quiverly-FUSE]", "fuse", "fuse", "Kodi"},
        {"VLC/3.0.18", "strm", "file strm", "VLC/3.0.18"},
        {" [Quiverly-WebDAV] ", "rclone", "rclone", "unknown"},
    };

    for (const auto& c : cases) {
        const auto kind = stream_kind_for_agent(QString::fromUtf8(c.agent));
        // The std::string on the left makes this compare characters; two C strings would be
        // compared by address.
        EXPECT_EQ(kind.kind.toStdString(), c.kind) << c.agent;
        EXPECT_EQ(kind.badge.toStdString(), c.badge) << c.agent;
        EXPECT_EQ(clean_user_agent(QString::fromUtf8(c.agent)).toStdString(), c.shown) << c.agent;
    }
    // An empty first part is written as "unknown", so the key still has its three parts between
    // bars.
    EXPECT_EQ(stream_card_key({}, QStringLiteral("strm"), QStringLiteral("a.mkv")),
              QStringLiteral("unknown|strm|a.mkv"));
}

TEST(StreamCards, TitlesAndTheTextsOfAMetadataRecord)
{
    // Underscore, hyphen and at sign each become a space, and the extension is dropped.
    EXPECT_EQ(stream_title(QStringLiteral("The_Film-2020@HD.mkv")), QStringLiteral("The Film 2020 HD"));
    // Turning these underscores into spaces would leave a blank title, so the name without its
    // extension is kept.
    EXPECT_EQ(stream_title(QStringLiteral("__.mkv")), QStringLiteral("__"));
    EXPECT_EQ(stream_title(QString()), QStringLiteral("Stream"));

    // One object goes through all three records below, which shows what a later record replaces
    // and what it leaves standing.
    CardTexts texts;
    apply_metadata(texts,
                   QVariantMap{{"bot_labels", QVariantList{"bot1", " ", "bot2"}}, {"active_bot_count", 0}});
    // The blank label is dropped, and a count of 0 gives way to the number of labels left, here 2.
    EXPECT_EQ(texts.bot_text, QStringLiteral("bot1, bot2 (2 attivi)"));
    apply_metadata(texts,
                   QVariantMap{{"bot_labels", QVariantList{"a", "b", "c", "d", "e"}},
                               {"active_bot_count", 4},
                               {"target_bot_count", 5},
                               {"stream_mode", "multi"},
                               {"throughput_15s_mib_s", 3.25},
                               {"p95_ms", 812.7},
                               {"first_byte_ms", 120},
                               {"bot_changes", 2},
                               {"channel_id", "-1001"},
                               {"admin_total", 3},
                               {"admin_usable", 2}});
    // At most three labels are listed, while the number in brackets is the record's own count, 4
    // of the five named bots.
    EXPECT_EQ(texts.bot_text, QStringLiteral("a, b, c (4 attivi)"));
    EXPECT_EQ(texts.channel_text, QStringLiteral("-1001"));
    EXPECT_EQ(texts.admin_text, QStringLiteral("3/2 admin"));
    // 812.7 is cut to 812, not rounded to 813, and the 60 s figure, absent from the record, is a
    // dash.
    EXPECT_EQ(texts.metrics_text,
              QStringLiteral("Stream: multi | Bot: 4/5 | 15s: 3.25 | 60s: - | p95: 812 ms"));
    // An absent timeout count reads 0, unlike an absent measurement, which reads as a dash.
    EXPECT_EQ(texts.extra_metrics_text, QStringLiteral("TTFB: 120 ms | Cambi: 2 | Timeout: 0"));
    apply_metadata(texts, QVariantMap{{"admin_total", 0}, {"admin_usable", 0}, {"channel_name", "Film HD"}});
    EXPECT_EQ(texts.admin_text, QStringLiteral("3/2 admin")) << "0 and 0 keep the earlier figures";
    EXPECT_EQ(texts.channel_text, QStringLiteral("Film HD"));
    // The labels of the record before are not carried over: without labels the text goes back to
    // its waiting form.
    EXPECT_EQ(texts.bot_text, QStringLiteral("in selezione"));
    EXPECT_EQ(texts.metrics_text, QStringLiteral("Stream: - | Bot: 0/- | 15s: - | 60s: - | p95: -"));
}

TEST(StreamCards, TheFlowLayoutWrapsAtThreeWidths)
{
    QWidget host;
    auto* flow = new ui::FlowLayout(&host, 10, 10);
    for (int i = 0; i < 3; ++i) {
        auto* item = new QWidget(&host);
        // With fixed sizes the sums below depend on neither font nor style.
        item->setFixedSize(100, 50);
        flow->addWidget(item);
    }
    // One row needs 3 * 100 + 2 * 10 = 320, which fits in 400, so the height is that of one item.
    EXPECT_EQ(flow->heightForWidth(400), 50);
    // Two items take 210 of the 250 and a third would need 320, so it wraps: 50 + 10 + 50 = 110.
    EXPECT_EQ(flow->heightForWidth(250), 110);
    // 90 is narrower than an item, yet each row still takes one: 3 * 50 + 2 * 10 = 170.
    EXPECT_EQ(flow->heightForWidth(90), 170);
    flow->setGeometry(QRect(0, 0, 250, 200));
    // Rows begin at the corner of the given rectangle; the margins count in the minimum size below
    // but do not shift the items.
    EXPECT_EQ(flow->itemAt(0)->geometry(), QRect(0, 0, 100, 50));
    EXPECT_EQ(flow->itemAt(1)->geometry(), QRect(110, 0, 100, 50));
    EXPECT_EQ(flow->itemAt(2)->geometry(), QRect(0, 60, 100, 50));
    EXPECT_EQ(flow->minimumSize(), QSize(120, 70)); // the largest item plus the margins
    EXPECT_FALSE(ui::FlowLayout(nullptr, 10, 10).contentsMargins().left() != 0)
        << "no margin without a parent";
}

// Holds everything the board points to or calls back into. Each test gets a new board with an
// empty registry and a clock that stands still until it is advanced.
class Board : public ::testing::Test
{
protected:
    Board()
    {
        StreamBoardServices services;
        services.clock = &clock;
        services.registry = &registry;
        services.prompter = &prompter;
        services.log = [this](const QString& line) {
            logs.push_back(line.toStdString());
        };
        // Counts its calls, so a test can tell a kept answer from a new lookup. The figures 3 and
        // 1 appear on a card as "3/1 admin".
        services.channel_info = [this](const QString& id) {
            ++lookups;
            return ChannelInfo{QStringLiteral("Canale ") + id, 3, 1};
        };
        services.add_ban = [this](const std::string& ip,
                                  const std::string& agent,
                                  const std::string& type,
                                  std::optional<std::int64_t> minutes) {
            // Flattens a ban into one string for a single comparison; a ban without minutes ends
            // in "-".
            bans.push_back(ip + "|" + agent + "|" + type + "|" + (minutes ? std::to_string(*minutes) : "-"));
            return ok_result();
        };
        board = std::make_unique<StreamBoard>(std::move(services));
    }

    /// A running stream in the registry, started on the board.
    double start(const QString& file, const QString& ip, const QString& agent, double at)
    {
        // The registry hands out the id, so this has to come before the board's event: a start
        // whose id is no longer registered may leave no card.
        const double id = registry.add(at, canceller);
        board->on_stream_started(file, ip, agent, {}, id);
        return id;
    }

    // Moves by advance() alone, so limits of up to two minutes pass without real waiting.
    FakeClock clock;
    streaming::ActiveStreamers registry;
    std::shared_ptr<CountingCanceller> canceller = std::make_shared<CountingCanceller>();
    test::FakePrompter prompter;
    std::vector<std::string> logs;
    std::vector<std::string> bans;
    int lookups = 0;
    // Declared last and so destroyed first, while the clock, registry and prompter it points to,
    // and the members its callbacks write to, still exist.
    std::unique_ptr<StreamBoard> board;
};

// Cards are shared by streams that agree in file, client address and kind. A player opening
// several ranges of one file therefore gets one card with several stream ids.
TEST_F(Board, RangesOfOnePlayerShareACardAndClientsOrSourcesDoNot)
{
    const double a = start("Film.mkv", "10.0.0.5", "VLC/3.0.18", 100);
    const double b = start("Film.mkv", "10.0.0.5", "VLC/3.0.18", 101);
    const double c = start("Film.mkv", "10.0.0.5", "VLC/3.0.18", 102);
    ASSERT_EQ(board->card_count(), 1);
    EXPECT_EQ(board->cards().front()->active_stream_ids().size(), 3u);
    // Another address makes a second strm card, and the probe marker on the first address makes a
    // third card of another kind.
    start("Film.mkv", "10.0.0.6", "VLC/3.0.18", 103);
    start("Film.mkv", "10.0.0.5", "VLC/3.0.18 [Quiverly-Probe]", 104);
    EXPECT_EQ(board->card_count(), 3);
    EXPECT_EQ(board->card_count(QStringLiteral("strm")), 2);
    EXPECT_EQ(board->metric_card(QStringLiteral("probe"))->value(), QStringLiteral("1"));

    // File and address are left empty: the id alone leads to the card.
    board->on_stream_stopped({}, {}, a);
    board->on_stream_stopped({}, {}, b);
    EXPECT_EQ(board->card_count(QStringLiteral("strm")), 2);
    board->on_stream_stopped({}, {}, c);
    EXPECT_EQ(board->card_count(QStringLiteral("strm")), 2) << "an STRM card stays after its streams end";
}

// The stop can overtake the start. Without a check against the registry, a card would appear for a
// stream that has no stop event left to come.
TEST_F(Board, AProbeEndedBeforeItsStartIsOnlyLogged)
{
    const double id = registry.add(50, canceller);
    registry.remove(id);
    board->on_stream_started("Film.mkv", "10.0.0.5", "x [Quiverly-Probe]", {}, id);
    EXPECT_EQ(board->card_count(), 0);
    ASSERT_EQ(logs.size(), 1u);
    // Compared by its beginning, since the rest of the line depends on the id.
    EXPECT_TRUE(logs[0].starts_with("Stream started event ricevuto per stream_id")) << logs[0];
}

// Four cards, one of each kind, grow idle together on the fake clock. The checks sit on both sides
// of each limit: the probe goes first, then rclone and fuse, and strm last.
TEST_F(Board, IdleCardsArePrunedAfterTheLimitOfTheirKindAndTheirStreamsCancelled)
{
    start("a.mkv", "1.1.1.1", "VLC", 1);
    start("b.mkv", "1.1.1.1", "VLC [Quiverly-Probe]", 2);
    const double rclone = start("c.mkv", "1.1.1.1", "rclone [Quiverly-WebDAV]", 3);
    start("d.mkv", "1.1.1.1", "Quiverly-FUSE/1.0", 4);
    // Idle for 11 s in all: past the probe's limit, within that of the other three.
    clock.advance(11s);
    board->prune_paused_stream_cards();
    EXPECT_EQ(board->card_count(QStringLiteral("probe")), 0);
    EXPECT_EQ(board->card_count(), 3);
    // 21 s in all, which ends the rclone and fuse cards and leaves strm.
    clock.advance(10s);
    board->prune_paused_stream_cards();
    EXPECT_EQ(board->card_count(), 1);
    EXPECT_EQ(board->card_count(QStringLiteral("strm")), 1);
    clock.advance(98s);
    board->prune_paused_stream_cards();
    EXPECT_EQ(board->card_count(), 1) << "119 s: the STRM card still waits";
    // 119 + 2 = 121 s, now past the strm limit too.
    clock.advance(2s);
    board->prune_paused_stream_cards();
    EXPECT_EQ(board->card_count(), 0);
    // None of the four streams was stopped by an event, so each removal had to cancel the one
    // stream of its card.
    EXPECT_EQ(canceller->cancelled.size(), 4u);
    EXPECT_NE(std::find(canceller->cancelled.begin(), canceller->cancelled.end(), rclone),
              canceller->cancelled.end());
    EXPECT_EQ(
        std::count_if(logs.begin(),
                      logs.end(),
                      [](const auto& l) { return l.starts_with("Card stream rimossa per inattivita': "); }),
        4);

    // A non-STRM card goes as soon as its last stream stops.
    const double fuse = start("e.mkv", "1.1.1.1", "Quiverly-FUSE/1.0", 5);
    // Neither a prune nor the clock is involved here; the stop itself removes the card.
    board->on_stream_stopped({}, {}, fuse);
    EXPECT_EQ(board->card_count(), 0);
}

TEST_F(Board, ProgressIsShownAtTheFlushAndNeverReflowsTheArea)
{
    // The board has to be shown and large enough for the card to be in view, since a flush leaves
    // cards out of view for later.
    board->resize(1100, 700);
    board->show();
    const double id = start("Film.mkv", "10.0.0.5", "VLC", 1);
    StreamCard* card = board->card_for_stream(id);
    ASSERT_NE(card, nullptr);
    QTest::qWait(50); // the card takes its place
    auto* percent = card->findChild<QLabel*>(QStringLiteral("streamCardPercent"));
    auto* bar = card->findChild<QProgressBar*>();
    // Read after the card has found its place, so that the first layout is not charged to the
    // progress below.
    const int reflows = board->reflows();
    for (int i = 0; i < 200; ++i)
        board->on_stream_progress({}, {}, QVariant(i % 100 + 0.5), id);
    // Replaces the 200 positions before it, none of which was shown, and lies above the range on
    // purpose: it is held at 100.
    board->on_stream_progress({}, {}, QVariant(150), id);
    EXPECT_EQ(percent->text(), QStringLiteral("0.00%")) << "nothing repaints before the flush";
    board->flush_cards();
    EXPECT_EQ(percent->text(), QStringLiteral("100.00%"));
    // The bar counts hundredths of a percent, so 100.00% is 10000.
    EXPECT_EQ(bar->value(), 10000);
    // A position that is not a number is shown as 0.
    board->on_stream_progress({}, {}, QVariant(QStringLiteral("metà")), id);
    board->flush_cards();
    EXPECT_EQ(percent->text(), QStringLiteral("0.00%"));
    // Delivers posted events first, so that a layout request still in the queue would be counted.
    QCoreApplication::processEvents();
    EXPECT_EQ(board->reflows(), reflows);
}

/// Counts the paint and layout requests a widget receives.
struct EventCounter final : QObject
{
    int paints = 0;
    int layouts = 0;

    // Returning false lets the event go on to its widget; returning true would swallow the very
    // paints being counted.
    bool eventFilter(QObject*, QEvent* event) override
    {
        paints += event->type() == QEvent::Paint ? 1 : 0;
        layouts += event->type() == QEvent::LayoutRequest ? 1 : 0;
        return false;
    }
};

TEST_F(Board, AFlushRepaintsOnlyTheCardWhoseTextsChangedAndNeverLaysItOut)
{
    board->resize(1100, 700);
    board->show();
    const double a = start("A.mkv", "10.0.0.5", "VLC", 1);
    const double b = start("B.mkv", "10.0.0.5", "VLC", 2);
    StreamCard* card_a = board->card_for_stream(a);
    StreamCard* card_b = board->card_for_stream(b);
    // Both cards start at the same position and differ once the layout has placed them.
    ASSERT_TRUE(test::wait_until([&] { return card_b->pos() != card_a->pos(); })) << "placed";
    QTest::qWait(50); // the first paints are over
    // Installed after the first paints, so the counts cover the ticks alone.
    EventCounter on_a, on_b;
    card_a->installEventFilter(&on_a);
    card_b->installEventFilter(&on_b);
    // A child widget gets paint events of its own, so watching the card alone would miss a label's
    // repaint.
    for (QWidget* child : card_a->findChildren<QWidget*>())
        child->installEventFilter(&on_a);

    // Each tick changes both the position, 3.5 up to 17.5, and the p95 figure, 181 up to 185, so
    // no flush finds the texts of the last one.
    for (int tick = 1; tick <= 5; ++tick) {
        board->on_stream_progress({}, {}, QVariant(tick * 3.5), a);
        board->on_stream_metadata(a,
                                  QVariantMap{{"bot_labels", QVariantList{"bot1"}}, {"p95_ms", 180 + tick}});
        // The result is the number of cards brought up to date: card A, and not B, which received
        // nothing.
        EXPECT_EQ(board->flush_cards(), 1);
        QCoreApplication::processEvents();
    }
    EXPECT_GT(on_a.paints, 0);
    EXPECT_EQ(on_a.layouts, 0) << "a changing text never lays its card out";
    EXPECT_EQ(on_b.paints, 0) << "a card whose texts stayed is not repainted";
    EXPECT_NE(card_a->findChild<QLabel*>(QStringLiteral("streamCardLine3"))
                  ->text()
                  .indexOf(QStringLiteral("185 ms")),
              -1);

    // The same position and the same figures again: nothing to show, nothing painted.
    on_a.paints = 0;
    // 17.5 is 5 * 3.5, the position of the last tick, and 185 is its figure.
    board->on_stream_progress({}, {}, QVariant(17.5), a);
    board->on_stream_metadata(a, QVariantMap{{"bot_labels", QVariantList{"bot1"}}, {"p95_ms", 185}});
    EXPECT_EQ(board->flush_cards(), 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(on_a.paints, 0);
}

// Two records reach the card with no flush between them. Keeping just the newer one would lose the
// 3/2, because its 0 and 0 mean that the figures are not known.
TEST_F(Board, RecordsWaitingForTheFlushKeepTheAdminFiguresOfTheFirst)
{
    const double id = start("Film.mkv", "10.0.0.5", "VLC", 1);
    StreamCard* card = board->card_for_stream(id);
    card->update_metadata(QVariantMap{{"admin_total", 3}, {"admin_usable", 2}, {"p95_ms", 100}});
    card->update_metadata(QVariantMap{{"admin_total", 0}, {"admin_usable", 0}, {"channel_name", "Film HD"}});
    EXPECT_EQ(card->texts().admin_text, QStringLiteral("3/2 admin"));
    EXPECT_EQ(card->texts().channel_text, QStringLiteral("Film HD"));
    // The p95 of 100 from the first record is gone as well, for the second record does not carry
    // it.
    EXPECT_EQ(card->texts().metrics_text, QStringLiteral("Stream: - | Bot: 0/- | 15s: - | 60s: - | p95: -"))
        << "the last record gives every other text";
}

TEST_F(Board, ACardOutOfViewShowsItsProgressOnceScrolledOrShown)
{
    board->resize(600, 330); // one card a row, the first one in view
    board->show();
    const double first = start("A.mkv", "10.0.0.5", "VLC", 1);
    start("B.mkv", "10.0.0.6", "VLC", 2);
    const double last = start("C.mkv", "10.0.0.5", "VLC", 3);
    // Hidden by the filter, which shows strm cards until it is changed.
    const double hidden = start("D.mkv", "10.0.0.5", "Quiverly-FUSE/1.0", 4);
    // Waits for the layout; a y above 500 lies well below a window 330 high.
    ASSERT_TRUE(test::wait_until([&] { return board->card_for_stream(last)->y() > 500; })) << "third row";
    const auto percent = [this](double id) {
        return board->card_for_stream(id)->findChild<QLabel*>(QStringLiteral("streamCardPercent"))->text();
    };
    for (const double id : {first, last, hidden})
        board->on_stream_progress({}, {}, QVariant(42), id);
    // Three cards have news, but the flush counts just the one that can be seen.
    EXPECT_EQ(board->flush_cards(), 1);
    EXPECT_EQ(percent(first), QStringLiteral("42.00%"));
    EXPECT_EQ(percent(last), QStringLiteral("0.00%")) << "out of view: kept for later";
    EXPECT_EQ(percent(hidden), QStringLiteral("0.00%")) << "filtered out: kept for later";

    auto* scroll = board->findChild<QScrollArea*>(QStringLiteral("serverStreamScroll"));
    ASSERT_NE(scroll, nullptr);
    // Scrolling alone brings the waiting text onto the card, with no further flush.
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    EXPECT_EQ(percent(last), QStringLiteral("42.00%"));
    board->set_stream_filter(QStringLiteral("fuse"));
    QCoreApplication::processEvents();
    EXPECT_EQ(percent(hidden), QStringLiteral("42.00%"));
}

TEST_F(Board, TheChannelIsReadOnceOnTheWorkerAndKeptFifteenSeconds)
{
    const double id = start("Film.mkv", "10.0.0.5", "VLC", 1);
    // The record has a channel id but no name, which makes the board look the name up. The same
    // record follows at once and must not start a second lookup.
    board->on_stream_metadata(id, QVariantMap{{"channel_id", "-1001"}, {"bot_labels", QVariantList{"b1"}}});
    board->on_stream_metadata(id, QVariantMap{{"channel_id", "-1001"}, {"bot_labels", QVariantList{"b1"}}});
    StreamCard* card = board->card_for_stream(id);
    // The answer comes back from the worker later, so the events have to run until the card shows
    // it.
    ASSERT_TRUE(
        test::wait_until([&] { return card->texts().channel_text == QStringLiteral("Canale -1001"); }));
    EXPECT_EQ(card->texts().admin_text, QStringLiteral("3/1 admin"));
    board->on_stream_metadata(id, QVariantMap{{"channel_id", "-1001"}});
    EXPECT_EQ(lookups, 1);
    // One second past the fifteen for which an answer is kept, so the next record asks again.
    clock.advance(16s);
    board->on_stream_metadata(id, QVariantMap{{"channel_id", "-1001"}});
    ASSERT_TRUE(test::wait_until([&] { return lookups == 2; }));
}

TEST_F(Board, AHiddenNewCardIsCountedAndTheFilterNamesTheSection)
{
    // The filter is trimmed and put in lower case before it is compared.
    board->set_stream_filter(QStringLiteral(" FUSE "));
    EXPECT_EQ(board->stream_filter(), QStringLiteral("fuse"));
    EXPECT_EQ(board->section_title()->text(), QStringLiteral("Stream FUSE"));
    const double id = start("Film.mkv", "10.0.0.5", "VLC", 1);
    // isHidden() reads the card's own flag and so works on a board that was never shown, where
    // isVisible() would be false for every card.
    EXPECT_TRUE(board->card_for_stream(id)->isHidden());
    EXPECT_EQ(board->metric_card(QStringLiteral("strm"))->value(), QStringLiteral("1"));
    EXPECT_FALSE(board->empty_line()->isHidden());
    EXPECT_EQ(board->metric_card(QStringLiteral("fuse"))->property("selected").toString(),
              QStringLiteral("true"));
    // An unknown filter falls back to strm, which brings the card above into view and hides the
    // empty line.
    board->set_stream_filter(QStringLiteral("nothing"));
    EXPECT_EQ(board->stream_filter(), QStringLiteral("strm"));
    EXPECT_EQ(board->section_title()->text(), QStringLiteral("Stream STRM"));
    EXPECT_FALSE(board->card_for_stream(id)->isHidden());
    EXPECT_TRUE(board->empty_line()->isHidden());
}

TEST_F(Board, CancelledBanChoicesLeaveTheCardAndRcloneOffersNone)
{
    const double id = start("Film.mkv", "10.0.0.5", "VLC/3.0.18", 1);
    // 17 significant digits are enough for a double to come back from text unchanged; fewer could
    // name another stream.
    const QString text = QString::number(id, 'g', 17);
    prompter.choices = {QStringLiteral("Blocca utente momentaneamente")}; // then the minutes are cancelled
    board->stop_individual_stream(text);
    prompter.choices = {QStringLiteral("Blocca utente permanentemente")};
    // Declines the confirmation that follows the choice of a permanent ban.
    prompter.yes_no = {false};
    board->stop_individual_stream(text);
    prompter.choices = {};
    board->stop_individual_stream(text); // the options closed without a choice
    // Runs what may have been posted, so that a ban or a cancel under way would show in the checks
    // below.
    QCoreApplication::processEvents();
    EXPECT_EQ(board->card_count(), 1);
    EXPECT_TRUE(bans.empty());
    EXPECT_TRUE(canceller->cancelled.empty());

    const double rclone = start("Film.mkv", "10.0.0.5", "rclone [Quiverly-WebDAV]", 2);
    // The dialogs above left boxes too, so the rclone stop is measured from here: one notice and
    // no question.
    const auto asked = prompter.boxes.size();
    board->stop_individual_stream(QString::number(rclone, 'g', 17));
    ASSERT_EQ(prompter.boxes.size(), asked + 1);
    EXPECT_EQ(prompter.boxes.back(), "Stop rclone | Stream rclone interrotto.");
    // The rclone card is gone and the one from the start of the test is left.
    EXPECT_EQ(board->card_count(), 1);
}

TEST_F(Board, ABanRecordsThePairThenEndsTheCardsStreams)
{
    // Both streams are on one card. The stop below names the second, yet the ban has to end the
    // first as well.
    const double a = start("Film.mkv", "10.0.0.5", "VLC/3.0.18 [Quiverly-Probe]", 1);
    const double b = start("Film.mkv", "10.0.0.5", "VLC/3.0.18 [Quiverly-Probe]", 2);
    prompter.choices = {QStringLiteral("Blocca utente momentaneamente")};
    prompter.numbers = {30};
    board->stop_individual_stream(QString::number(b, 'g', 17));
    // The ban is not finished when the call returns, so the card's removal is waited for.
    ASSERT_TRUE(test::wait_until([&] { return board->card_count() == 0; }));
    ASSERT_EQ(bans.size(), 1u);
    // The agent is recorded without its marker, in the form the card shows.
    EXPECT_EQ(bans[0], "10.0.0.5|VLC/3.0.18|temporary|30");
    EXPECT_EQ(prompter.boxes.back(), "Ban Temporaneo | L'utente verrà bloccato per 30 minuti.");
    EXPECT_EQ(canceller->cancelled.size(), 2u);
    (void)a;

    const double c = start("Other.mkv", "10.0.0.7", "Kodi", 3);
    prompter.choices = {QStringLiteral("Stoppa stream")};
    board->stop_individual_stream(QString::number(c, 'g', 17));
    EXPECT_EQ(board->card_count(), 0) << "choice 1 ends the streams at once, without a ban";
    EXPECT_EQ(bans.size(), 1u);
}

} // namespace
} // namespace qv::pages::server
