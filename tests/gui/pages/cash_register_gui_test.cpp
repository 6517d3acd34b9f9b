// The users page's "Cassa" tab offscreen over a bot_manager.db and a config.json of the test's own: the
// panel by the sales switch, the plan editor's linking, plan writes, the focused rate box, the last 24
// hours, the rate saved, and a slow live balance while the page is destroyed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTest>
#include <QTreeWidget>

#include "base/python_forms.h"
#include "pages/bot_users/user_admin/cash_register_view.h"
#include "pages/bot_users/user_admin/payment_plan_dialog.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_schema.h"
#include "storage/bot/payments.h"
#include "support/fake_prompter.h"
#include "support/page_shot.h"
#include "support/qt_wait.h"
#include "support/temp_data_root.h"

namespace qv::pages::bot_users::user_admin {
namespace {

namespace fs = std::filesystem;
namespace sb = storage::bot;
using ojson = nlohmann::ordered_json;
using qv::test::wait_until;

/// A live refresh that waits until released; it counts its runs.
struct SlowBalance
{
    // Guards released. The run counter is atomic instead, so that tests can read it without the
    // lock.
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::atomic<int> runs{0};

    // The flag stays true, so a refresh that starts waiting only after this call passes at once.
    // To hold a later one, a test must set it back to false under the mutex.
    void release()
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

class CashRegisterGui : public ::testing::Test
{
protected:
    // Creates the tables under this test's root and writes a config with sales on and a rate of
    // 0.01. Unless a test changes the rate, 50 stars read as EUR 0,50.
    CashRegisterGui()
    {
        sb::testing::reset_path_state();
        sb::testing::reset_schema_ready();
        EXPECT_TRUE(sb::create_tables().ok());
        write(R"({"bot_token": "1:abc", "stars_payments_enabled": true, "stars_eur_per_star": 0.01})");
    }

    // The view goes first, and then any refresh still held is let go so that its thread can
    // finish. The storage state is reset last, for the next test.
    ~CashRegisterGui() override
    {
        view.reset();
        slow->release();
        sb::testing::reset_path_state();
        sb::testing::reset_schema_ready();
    }

    // Replaces the whole file, creating its folder when needed. Binary mode keeps the bytes
    // exactly as the test gave them.
    void write(const std::string& bytes)
    {
        fs::create_directories(config.parent_path());
        std::ofstream(config, std::ios::binary | std::ios::trunc) << bytes;
    }

    // Returns the file's bytes, or an empty string when it can't be opened.
    std::string read() const
    {
        std::ifstream in(config, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    static void exec(const std::string& sql)
    {
        auto db = sb::connect_bot_db();
        ASSERT_TRUE(db.ok());
        db.value()->exec(sql);
    }

    // Builds and shows the view over fake services. With slow_balance each live refresh is held
    // until the fixture's state is released; otherwise it answers at once.
    CashRegisterView* make(bool slow_balance = false)
    {
        CashServices s;
        // Holds a copy of the path, so a call needs nothing from the fixture.
        s.config_path = [p = config] {
            return p;
        };
        // A fixed time, so that the status line can be compared as a whole.
        s.now_text = [] {
            return QStringLiteral("30/12/2026 04:00");
        };
        // Takes the place of the plan dialog: it keeps the plan it was opened with and answers
        // next_plan, where an empty optional is a cancelled dialog.
        s.ask_plan =
            [this](QWidget*, double, const ojson& plan) -> std::optional<storage::bot::PaymentProduct> {
            asked.push_back(plan);
            return next_plan;
        };
        // Captures the shared state by value and not the fixture. A held run can outlast the view,
        // and its own reference keeps the mutex and the condition alive until it returns.
        s.stars_refresh = [state = slow, slow_balance](const fs::path&) {
            // Counted before the wait, so a test can see that a run has begun while it is still
            // held.
            ++state->runs;
            if (slow_balance) {
                std::unique_lock lock(state->mutex);
                // The predicate covers a release that came before the wait as well as a spurious
                // wakeup.
                state->changed.wait(lock, [&] { return state->released; });
            }
            // The store's own summary, as the live run reads it: the cards agree with the database.
            auto summary = sb::get_star_payments_summary(30);
            // A balance of 12500 with nothing unmatched and nothing missing. If the summary can't
            // be read, an empty object takes its place.
            return ojson{{"ok", true},
                         {"balance", {{"amount", 12500}, {"nanostar_amount", 0}}},
                         {"summary", summary.ok() ? std::move(summary).value() : ojson::object()},
                         {"error", ""},
                         {"ledger",
                          {{"telegram_in", 0},
                           {"db_paid", 0},
                           {"unmatched", ojson::array()},
                           {"missing", ojson::array()}}}};
        };
        view = std::make_unique<CashRegisterView>(&prompter, std::move(s));
        view->resize(1280, 900);
        // isVisible() is true only when the parents are shown too, so the panel checks need the
        // view on screen.
        view->show();
        // Both counters go up on the signals, which lets a test wait for the result of background
        // work instead of guessing a time.
        QObject::connect(view.get(), &CashRegisterView::cash_loaded, view.get(), [this] { ++loads; });
        QObject::connect(view.get(), &CashRegisterView::snapshot_shown, view.get(), [this] { ++snapshots; });
        return view.get();
    }

    // Starts a load and waits until a further cash_loaded has come. Comparing with the count from
    // before keeps an earlier load from ending the wait. False means that the wait timed out.
    bool load()
    {
        const int before = loads;
        view->load_cash_page();
        return wait_until([&] { return loads > before; });
    }

    // The texts of one column from the top-level rows, in the order shown.
    QStringList column(QTreeWidget* tree, int c) const
    {
        QStringList out;
        for (int i = 0; i < tree->topLevelItemCount(); ++i)
            out << tree->topLevelItem(i)->text(c);
        return out;
    }

    qv::test::TempDataRoot root;
    // Computed from root, so it must stay declared after it: members are initialised in the order
    // of declaration.
    fs::path config = root.path() / "plugin" / "bot" / "config.json";
    qv::test::FakePrompter prompter;
    // Shared with the refresh function, which may still hold it after the fixture has let go.
    std::shared_ptr<SlowBalance> slow = std::make_shared<SlowBalance>();
    std::unique_ptr<CashRegisterView> view;
    std::vector<ojson> asked;
    std::optional<storage::bot::PaymentProduct> next_plan;
    int loads = 0;
    int snapshots = 0;
};

TEST_F(CashRegisterGui, ThePanelFollowsTheSalesSwitchAndTheFirstLoadFetchesTheBalanceOnce)
{
    // The sales key is left out, which must count as off.
    write(R"({"bot_token": "1:abc"})");
    make();
    ASSERT_TRUE(load());
    EXPECT_TRUE(view->disabled_panel()->isVisible());
    EXPECT_FALSE(view->enabled_panel()->isVisible());
    view->refresh_stars_balance(true);
    // Longer than the 250 ms after which a load fetches the balance, so a fetch that should not
    // happen would be seen.
    QTest::qWait(400);
    EXPECT_EQ(slow->runs.load(), 0) << "with sales off nothing asks Telegram";
    EXPECT_EQ(view->plans_tree()->topLevelItemCount(), 0);

    // No rate is given here, yet 12.500 stars later read as EUR 125,00, so a missing rate counts
    // as 0.01.
    write(R"({"bot_token": "1:abc", "stars_payments_enabled": true})");
    ASSERT_TRUE(load());
    EXPECT_FALSE(view->disabled_panel()->isVisible());
    EXPECT_TRUE(view->enabled_panel()->isVisible());
    // Five plans exist without any having been written, and none of them is on sale.
    EXPECT_EQ(column(view->plans_tree(), 4),
              QStringList(QVector<QString>(5, QStringLiteral("Nascosto")).toList()));
    ASSERT_TRUE(wait_until([&] { return snapshots == 1; })) << "the balance is fetched 250 ms after the load";
    EXPECT_EQ(view->card("real")->text(), QStringLiteral("12.500 XTR (EUR 125,00)"));
    EXPECT_EQ(view->status_label()->text(),
              QStringLiteral("Saldo aggiornato: 30/12/2026 04:00 · Registro allineato a Telegram"));
    // A second load must not fetch again; the pause gives a delayed fetch the time to show itself
    // in the run count.
    ASSERT_TRUE(load());
    QTest::qWait(400);
    EXPECT_EQ(slow->runs.load(), 1) << "afterwards only the button fetches it";
    // A number as high as 7 ends on index 1 of the stack.
    view->set_cash_view(7);
    EXPECT_EQ(view->stack()->currentIndex(), 1);
}

TEST_F(CashRegisterGui, TheDialogKeepsATypedValueAndAppliesTheOffer)
{
    {
        // 1.00 / 0.013 is 76.9, which gives 77 stars. In the other direction 100 * 0.013 is 1.30.
        PaymentPlanDialog dialog(&prompter, 0.013);
        dialog.eur_box()->setValue(1.00);
        EXPECT_EQ(dialog.stars_box()->value(), 77);
        EXPECT_DOUBLE_EQ(dialog.eur_box()->value(), 1.00) << "the conversion does not convert back";
        dialog.stars_box()->setValue(100);
        EXPECT_DOUBLE_EQ(dialog.eur_box()->value(), 1.30);
    }
    {
        PaymentPlanDialog dialog(&prompter, 0.02);
        // 0.05 / 0.02 is exactly 2.5, the case where rounding to even (2) and rounding up (3)
        // differ.
        dialog.eur_box()->setValue(0.05);
        EXPECT_EQ(dialog.stars_box()->value(), 2) << "halves go to the even number";
    }
    PaymentPlanDialog dialog(
        &prompter, 0.01, ojson{{"code", "premium_1m"}, {"stars", 50}, {"duration_days", 30}});
    EXPECT_FALSE(dialog.code_edit()->isEnabled()) << "an existing plan keeps its code";
    EXPECT_DOUBLE_EQ(dialog.eur_box()->value(), 0.50);
    // An original price alone changes only its own amount in euros. The price to pay follows once
    // the offer has a percentage: 1000 less 20% is 800 stars, or EUR 8.00.
    dialog.original_stars_box()->setValue(1000);
    EXPECT_DOUBLE_EQ(dialog.original_eur_box()->value(), 10.00);
    EXPECT_EQ(dialog.stars_box()->value(), 50) << "no offer yet";
    dialog.offer_edit()->setText(QStringLiteral("-20%"));
    EXPECT_EQ(dialog.stars_box()->value(), 800);
    EXPECT_DOUBLE_EQ(dialog.eur_box()->value(), 8.00);
    // A value typed over the offer does not count: the plan is worked out again from the original
    // price and the offer.
    dialog.stars_box()->setValue(5);
    EXPECT_EQ(dialog.get_plan().stars, 800) << "the discounted price is saved whatever the box shows";

    dialog.enabled_box()->setChecked(true);
    // A plan on sale with no duration and without Lifetime is refused. accept() then leaves the
    // dialog open, and its result stays at QDialog's initial Rejected.
    dialog.duration_box()->setValue(0);
    dialog.accept();
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    ASSERT_FALSE(prompter.boxes.empty());
    EXPECT_EQ(prompter.boxes.back(),
              "Piano Stars | Inserisci una durata maggiore di zero oppure abilita Lifetime.");
}

TEST_F(CashRegisterGui, PlansAreWrittenOnTheWorkerAndTheRateRepricesBothLists)
{
    exec("INSERT INTO users (telegram_id, first_name, username, status, banned, role, request_date) VALUES "
         "(41, 'Anna', 'anna', 1, 0, 2, 'd')");
    // Cuts the time to its first 19 characters, the date and time down to the second, without
    // fraction or offset.
    const auto stamp = [](std::chrono::hours ago) {
        return qv::pyforms::iso_auto(std::chrono::system_clock::now() - ago).substr(0, 19);
    };
    // One payment lies an hour inside the 24-hour limit and one an hour outside. The second
    // belongs to user 0, who has no row in users, so the history can show only the bare number.
    exec("INSERT INTO bot_payments (payload, user_id, product_code, stars, status, created_at, paid_at) "
         "VALUES "
         "('p1', 41, 'premium_1m', 50, 'paid', '" +
         stamp(std::chrono::hours(23)) + "', '" + stamp(std::chrono::hours(23)) +
         "'), ('p2', 0, 'premium_1m', 70, 'paid', '" + stamp(std::chrono::hours(25)) + "', '" +
         stamp(std::chrono::hours(25)) + "')");
    // The balance is held, so no snapshot arrives until the test releases it.
    make(true);
    ASSERT_TRUE(load());
    // The last 24 hours by the clock.
    EXPECT_EQ(view->card("daily")->text(), QStringLiteral("1 / 50 XTR (EUR 0,50)"));
    // The total counts both payments, while the daily card counts only the first.
    EXPECT_EQ(view->card("paid_count")->text(), QStringLiteral("2"));
    const auto payers = column(view->history_tree(), 1);
    EXPECT_EQ(payers, (QStringList{QStringLiteral("Anna (@anna)"), QStringLiteral("0")}));

    // The fields agree with the offer, as 1000 less 20% is 800.
    storage::bot::PaymentProduct promo;
    promo.code = "promo";
    promo.label = "Promo";
    promo.duration_days = 30;
    promo.original_stars = 1000;
    promo.offer_label = "-20%";
    promo.stars = 800;
    promo.enabled = true;
    promo.sort_order = 1;
    // The answer must be in place before the call below, which asks for the plan.
    next_plan = promo;
    view->on_new_payment_plan();
    ASSERT_TRUE(wait_until([&] { return column(view->plans_tree(), 0).contains(QStringLiteral("Promo")); }));
    // Looked up by label, because the sort order decides the place. The same row is read again
    // after the rate has changed.
    const int row = static_cast<int>(column(view->plans_tree(), 0).indexOf(QStringLiteral("Promo")));
    EXPECT_EQ(view->plans_tree()->topLevelItem(row)->text(2), QStringLiteral("800 XTR (EUR 8,00)"));
    EXPECT_EQ(view->plans_tree()->topLevelItem(row)->text(3),
              QStringLiteral("-20% · da 1.000 XTR (EUR 10,00)"));

    // A rate typed in the focused box survives a load; saving it reprices every amount.
    QApplication::setActiveWindow(view.get());
    view->rate_box()->setFocus();
    ASSERT_TRUE(wait_until([&] { return view->rate_box()->hasFocus(); }));
    // Typed but not saved: the config still says 0.01, and the load that follows must not write
    // that over the focused box.
    view->rate_box()->setValue(0.02);
    ASSERT_TRUE(load());
    EXPECT_DOUBLE_EQ(view->rate_box()->value(), 0.02);
    slow->release(); // once a snapshot has arrived a load no longer resets the status line
    ASSERT_TRUE(wait_until([&] { return snapshots == 1; }));
    // Connected before the click, so the signal can't be missed.
    int saved = 0;
    QObject::connect(view.get(), &CashRegisterView::rate_saved, view.get(), [&] { ++saved; });
    QTest::mouseClick(view->rate_save_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return saved == 1; }));
    EXPECT_EQ(view->status_label()->text(), QStringLiteral("Cambio EUR/XTR salvato"));
    // The new rate doubles the amounts without another load() by the test: 800 * 0.02 is 16.00,
    // and the 50 stars in the history become 1.00.
    EXPECT_EQ(view->plans_tree()->topLevelItem(row)->text(2), QStringLiteral("800 XTR (EUR 16,00)"));
    EXPECT_EQ(view->history_tree()->topLevelItem(0)->text(3), QStringLiteral("50 XTR (EUR 1,00)"));
    // Saving the rate rewrites the config, and the keys it does not concern must still be there.
    EXPECT_NE(read().find("\"bot_token\": \"1:abc\""), std::string::npos) << read();

    // Deleting a plan payments name only hides it.
    prompter.yes_no = {true};
    int written = 0;
    QObject::connect(view.get(), &CashRegisterView::plan_written, view.get(), [&] { ++written; });
    view->on_delete_payment_plan(QStringLiteral("premium_1m"));
    ASSERT_TRUE(wait_until([&] { return written == 1; }));
    // The test itself called load() twice, so a count of four needs two more loads by the view
    // after its writes.
    ASSERT_TRUE(wait_until([&] { return loads >= 4; }));
}

TEST_F(CashRegisterGui, TheRefreshButtonWaitsForASlowBalanceAndAGonePageGetsNoSnapshot)
{
    make(true);
    ASSERT_TRUE(load());
    // The run has been counted but is held, so the checks that follow see the view in the middle
    // of a refresh.
    ASSERT_TRUE(wait_until([&] { return slow->runs.load() == 1; }));
    EXPECT_FALSE(view->refresh_button()->isEnabled());
    EXPECT_EQ(view->status_label()->text(), QStringLiteral("Aggiornamento saldo Stars..."));
    view->refresh_stars_balance(true);
    QTest::qWait(300);
    EXPECT_EQ(slow->runs.load(), 1) << "no second worker while one runs";
    slow->release();
    // The snapshot comes through the event loop after the release, and only then is the button
    // enabled again.
    ASSERT_TRUE(wait_until([&] { return snapshots == 1; }));
    EXPECT_TRUE(view->refresh_button()->isEnabled());
    EXPECT_FALSE(view->stars_worker_running());

    // A refresh held by Telegram while the page goes: destroyed within the holder's bound, and the snapshot
    // that comes later reaches nothing.
    {
        // Arms the hold again for the next run. No thread is waiting at this point, so no
        // notification is needed.
        std::lock_guard lock(slow->mutex);
        slow->released = false;
    }
    QTest::mouseClick(view->refresh_button(), Qt::LeftButton);
    // The view may be destroyed only once the second run is known to be held, or the test would
    // not cover that case.
    ASSERT_TRUE(wait_until([&] { return slow->runs.load() == 2; }));
    const auto start = std::chrono::steady_clock::now();
    view.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // Lets the held run finish after its view has gone. The pause then processes events, so a late
    // snapshot would raise the counter above 1.
    slow->release();
    QTest::qWait(300);
    EXPECT_EQ(snapshots, 1);
}

// Under a real display with QV_SHOT_DIR: the six cards and the plans list.
TEST_F(CashRegisterGui, TheCashRegisterOnARealDisplay)
{
    // Priced plans on sale, one with an offer, and a paid payment two hours old.
    const std::int64_t prices[] = {300, 800, 1500, 2500, 6000};
    // The price list is read by the plan's position, so it needs an entry for each default plan.
    for (std::size_t i = 0; i < sb::default_payment_products().size(); ++i) {
        auto plan = sb::default_payment_products()[i];
        plan.stars = prices[i];
        // The third plan stays hidden, which the check of the state column expects.
        plan.enabled = i != 2;
        ASSERT_TRUE(sb::upsert_payment_product(plan).ok());
    }
    // The fourth plan is written a second time under the same code, so 2400 stars, which is 3000
    // less 20%, replace the 2500 from the loop.
    auto offer = sb::default_payment_products()[3];
    offer.original_stars = 3000;
    offer.offer_label = "-20%";
    offer.stars = 2400;
    offer.enabled = true;
    ASSERT_TRUE(sb::upsert_payment_product(offer).ok());
    exec("INSERT INTO users (telegram_id, first_name, username, status, banned, role, request_date) VALUES "
         "(41, 'Anna', 'anna', 1, 0, 2, 'd')");
    // Two hours ago lies well inside the last 24 hours, so the total and the daily card must show
    // the same 800 stars.
    const auto paid_at =
        qv::pyforms::iso_auto(std::chrono::system_clock::now() - std::chrono::hours(2)).substr(0, 19);
    exec("INSERT INTO bot_payments (payload, user_id, product_code, stars, status, created_at, paid_at) "
         "VALUES "
         "('p1', 41, 'premium_3m', 800, 'paid', '" +
         paid_at + "', '" + paid_at + "')");
    make();
    ASSERT_TRUE(load());
    ASSERT_TRUE(wait_until([&] { return snapshots == 1; }));
    EXPECT_EQ(column(view->plans_tree(), 2).first(), QStringLiteral("300 XTR (EUR 3,00)"));
    EXPECT_EQ(column(view->plans_tree(), 4),
              (QStringList{QStringLiteral("Attivo"),
                           QStringLiteral("Attivo"),
                           QStringLiteral("Nascosto"),
                           QStringLiteral("Attivo"),
                           QStringLiteral("Attivo")}));
    EXPECT_EQ(view->card("local_paid")->text(), QStringLiteral("800 XTR (EUR 8,00)"));
    EXPECT_EQ(view->card("paid_count")->text(), QStringLiteral("1"));
    EXPECT_EQ(view->card("daily")->text(), QStringLiteral("1 / 800 XTR (EUR 8,00)"));
    EXPECT_FALSE(view->rate_save_button()->icon().isNull()) << "the config key's icon beside the binary";
    qv::test::save_page_shot(*view, QStringLiteral("bot_cash.png"), QSize(1280, 900));
}

} // namespace
} // namespace qv::pages::bot_users::user_admin
