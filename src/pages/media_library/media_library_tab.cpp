/*
 * Runs the media library page: it lists libraries, edits settings and drives scans, alignment,
 * cover uploads, removals, backups and restores. Short database and file work goes through
 * run_job, which works on a pool and brings the result back to the GUI thread; longer operations
 * get a worker kept by a holder, which reports through progress and finished_result. work_started
 * and work_ended keep m_live_work, from which buttons and status follow. The two one-click chains
 * carry a state object from step to step, and their publication waits while another is running.
 */
#include "pages/media_library/media_library_tab.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextOption>
#include <QTimer>
#include <QVBoxLayout>

#include "base/logging.h"
#include "base/loop.h"
#include "base/text/unicode.h"
#include "base/worker_pool.h"
#include "identities/channel_cache_db.h"
#include "identities/profile_cache.h"
#include "pages/media_library/catalog_chains.h"
#include "pages/media_library/help_texts.h"
#include "pages/media_library/library_dialogs.h"
#include "pages/media_library/library_table.h"
#include "pages/media_library/media_library_fields.h"
#include "pages/media_library/page_style.h"
#include "pages/media_library/workers/media_connection_workers.h"
#include "pages/media_library/workers/media_cover_sync_worker.h"
#include "pages/media_library/workers/media_db_workers.h"
#include "pages/media_library/workers/media_library_align_worker.h"
#include "pages/media_library/workers/media_library_delete_worker.h"
#include "pages/media_library/workers/media_scan_worker.h"
#include "storage/index/library_tree.h"
#include "storage/media/media_requests.h"
#include "storage/media/sync_events.h"
#include "ui/console_style.h"
#include "ui/dialog_utils.h"
#include "ui/gui_relay.h"
#include "ui/prompter.h"
#include "ui/table_utils.h"

namespace qv::pages::media_library {

namespace {

namespace sm = storage::media;
using nlohmann::json;

auto logger()
{
    return log::get("media_library_tab");
}

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

/// A whole counter of a sync event (a number or the text of one); 0 otherwise.
std::int64_t counter(const json& row, const char* key)
{
    const auto it = row.find(key);
    if (it == row.end())
        return 0;
    // A fraction is cut to its whole part, so 3.7 counts as 3. A boolean is not a number for this
    // test and ends in the final 0, as null does.
    if (it->is_number())
        return it->get<std::int64_t>();
    if (it->is_string()) {
        try {
            // Unlike fmt_count_text, this accepts a number with something behind it: "12 file"
            // counts as 12.
            return std::stoll(it->get<std::string>());
        } catch (const std::exception&) {
        }
    }
    return 0;
}

// Reads a field as display text. A missing key and null both give an empty string, which lets the
// callers test one condition before they show "-" or fall back to another field.
std::string text_of(const json& row, const char* key)
{
    const auto it = row.find(key);
    if (it == row.end() || it->is_null())
        return {};
    // dump would put quotes round a string, so strings are taken directly; a numeric library_id of
    // 7 becomes "7".
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// Compact form keeps the statistics on one log line. QVariantMap is ordered by key, so the
// counters come out alphabetically and two log lines are easy to compare.
QString stats_text(const QVariantMap& stats)
{
    return QString::fromUtf8(QJsonDocument::fromVariant(stats).toJson(QJsonDocument::Compact));
}

// The library rows and the profile names from one pool job, carried to the GUI thread together.
// The two can fail apart: without profiles the map is empty and the profile column falls back to
// "Predefinito", while the rows still count as read.
struct LibraryList
{
    Result<std::vector<sm::MediaLibrary>> rows = std::vector<sm::MediaLibrary>{};
    std::map<std::int64_t, std::string> profiles;
};

// Runs on a pool thread and touches no widget. An error in the rows is kept in the result for the
// caller to judge, since the first load and a later refresh treat it differently.
LibraryList read_library_list(const sm::MediaDb& media)
{
    LibraryList out;
    out.rows = sm::list_libraries(media);
    // Id 0 is left out because profile_display reads it as no profile. Names are trimmed here, so
    // one made of blanks is empty there and shows the default text.
    if (auto profiles = sm::list_scraper_profiles(media); profiles.ok())
        for (const auto& profile : *profiles)
            if (profile.id != 0)
                out.profiles[profile.id] = std::string(text::trim_unicode(profile.name));
    return out;
}

// The events and their totals for the same filters. The GUI step needs both and treats a failure
// of either as a failed read.
struct SyncLogRead
{
    Result<std::vector<json>> rows = std::vector<json>{};
    Result<nlohmann::ordered_json> summary = nlohmann::ordered_json::object();
};

// What the opening job brings back. When ready holds an error the job returns early and the other
// members keep these initial values, which count as successes: the page then shows default
// settings and an empty list rather than staying in its loading state.
struct FirstLoad
{
    Result<void> ready = ok_result();
    Result<MediaSettingsValues> settings = MediaSettingsValues{};
    LibraryList list;
    std::vector<std::int64_t> pending_removals;
};

// Makes a read-only table item. The caller hands it to setItem at once, and the table owns it from
// then on.
QTableWidgetItem* cell(const QString& text, bool right = false)
{
    auto* item = new QTableWidgetItem(text);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    if (right)
        item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return item;
}

// These bound how long a channel look-up may hold the page's pool thread, because submit is called
// from that thread and its result is used on the very next line. The live query gets 90 seconds,
// the cached one 30.
constexpr auto kCachedChannelsBound = std::chrono::seconds(30);
constexpr auto kLiveChannelsBound = std::chrono::seconds(90);

/// The account's channels: the cached list text, or live the channels it runs. Its look-ups run on a pool
/// of their own, so the page's pool thread that waits here never waits on itself.
std::function<Result<std::vector<ChannelChoice>>(const ui::CurrentAccount&, bool)> account_channel_reader()
{
    // Shared by the copies of the returned function and handed to the cached look-up as well, so
    // the thread lives as long as one of them still needs it.
    auto pool = std::make_shared<WorkerPool>(1);
    return [pool](const ui::CurrentAccount& account, bool live) -> Result<std::vector<ChannelChoice>> {
        if (live) {
            // The client comes in as a parameter and not as a capture. A coroutine's frame copies
            // its parameters, while captures stay in the lambda object, which is gone once this
            // block is left and could be gone before the task has ended.
            auto fetch = [](std::shared_ptr<mtproto::Client> c)
                -> mtproto::Task<std::vector<identities::ChannelEntry>> {
                co_return co_await identities::fetch_admin_channels(*c, true);
            };
            auto task = fetch(account.client);
            auto entries = account.loop->submit(std::move(task), kLiveChannelsBound);
            if (!entries.ok())
                return entries.error();
            std::vector<ChannelChoice> out;
            // Entries whose id is zero or negative are dropped; the rest become pairs of title and
            // id, with the id as text because the settings keep the chosen channels as text.
            for (const auto& entry : entries.value())
                if (entry.channel_id > 0)
                    out.emplace_back(entry.title, std::to_string(entry.channel_id));
            return out;
        }
        identities::ChannelCacheDb* cache = identities::process_channel_cache(); // opened here, off the loop
        // Parameters again in place of captures, for the same reason as in the live branch: the
        // frame then holds its own shared pointers to the pool and the client while the look-up is
        // suspended.
        auto read = [](std::shared_ptr<WorkerPool> p,
                       std::shared_ptr<mtproto::Client> c,
                       identities::ChannelCacheDb* db) -> mtproto::Task<std::string> {
            co_return co_await identities::get_channels_info(*p, *c, db);
        };
        auto task = read(pool, account.client, cache);
        auto text = account.loop->submit(std::move(task), kCachedChannelsBound);
        if (!text.ok())
            return text.error();
        return parse_channels_info(text.value());
    };
}

/// The chosen ids trimmed, without "-100", the empty ones dropped.
std::vector<std::string> chosen_channels(const std::vector<std::string>& ids)
{
    // The parser takes one text, so "1" and "2" are joined to "1,2,". The empty piece after the
    // last comma is among those it drops.
    std::string joined;
    for (const auto& id : ids)
        joined += id + ",";
    return parse_backup_channels(joined);
}

QStringList qlist(const std::vector<std::string>& items)
{
    QStringList out;
    for (const auto& item : items)
        out.push_back(QString::fromStdString(item));
    return out;
}

} // namespace

// Fills in the services left unset, builds the widgets, connects the buttons and then posts the
// first load. m_prompter is bound from m_services and not from the parameter, which has been moved
// from by then. Buttons are looked up with at(), which throws for an unknown name, so a button
// connected here must already be in m_buttons.
MediaLibraryTab::MediaLibraryTab(MediaLibraryServices services, QWidget* parent)
    : QWidget(parent)
    , m_services(std::move(services))
    , m_prompter(m_services.prompter != nullptr ? *m_services.prompter : ui::qt_prompter())
    , m_relay(ui::GuiRelay::make(this))
    , m_fields(std::make_unique<SettingsFields>())
{
    setObjectName(QStringLiteral("mediaLibraryTab"));
    // One thread, so jobs of this page do not overlap when the caller gives no pool of its own.
    if (!m_services.pool)
        m_services.pool = std::make_shared<WorkerPool>(1);
    // A function and not a fixed path, since it is called again at each use. The default is a
    // relative path and so resolves against the working directory of the process.
    if (!m_services.index_path)
        m_services.index_path = [] {
            return std::filesystem::path("database.db");
        };
    // Callers may supply their own reader; it gets the account and a flag for a live read, and it
    // is called on the pool.
    if (!m_services.channels)
        m_services.channels = account_channel_reader();
    build_ui();
    // Until the first list: the table says so.
    m_table->setRowCount(1);
    // Column 0, where the id belongs, stays without an item. selected_library_id therefore finds
    // nothing on this row, and the buttons answer that a library must be selected.
    m_table->setItem(0, 1, cell(QStringLiteral("Caricamento librerie...")));
    // The text is spread over columns 1 to 8. show_libraries has to clear this span before real
    // rows arrive.
    m_table->setSpan(0, 1, 1, 8);
    connect(m_buttons.at("add_btn"), &QPushButton::clicked, this, &MediaLibraryTab::add_library);
    connect(m_buttons.at("edit_btn"), &QPushButton::clicked, this, &MediaLibraryTab::edit_library);
    connect(m_buttons.at("remove_btn"), &QPushButton::clicked, this, &MediaLibraryTab::remove_library);
    connect(m_buttons.at("scan_btn"), &QPushButton::clicked, this, &MediaLibraryTab::scan_selected);
    connect(m_buttons.at("refresh_meta_btn"),
            &QPushButton::clicked,
            this,
            &MediaLibraryTab::refresh_metadata_selected);
    connect(m_buttons.at("metadata_refresh_btn"),
            &QPushButton::clicked,
            this,
            &MediaLibraryTab::refresh_metadata_selected);
    // Whichever of the three is pressed, save_settings writes the whole set of fields, not just
    // the group beside the button.
    for (const char* save : {"save_settings_btn", "tidal_save_btn", "image_save_btn"})
        connect(m_buttons.at(save), &QPushButton::clicked, this, &MediaLibraryTab::save_settings);
    connect(m_buttons.at("sync_log_refresh_btn"),
            &QPushButton::clicked,
            this,
            &MediaLibraryTab::refresh_sync_log);
    connect(m_buttons.at("align_btn"), &QPushButton::clicked, this, &MediaLibraryTab::align_selected);
    m_fs_check_timer = new QTimer(this);
    // Starting a running timer begins its interval again, so the check comes 900 ms after the last
    // selection change and not after the first.
    m_fs_check_timer->setSingleShot(true);
    m_fs_check_timer->setInterval(900);
    connect(m_fs_check_timer, &QTimer::timeout, this, &MediaLibraryTab::run_selected_library_fs_check);
    connect(m_table->selectionModel(),
            &QItemSelectionModel::selectionChanged,
            this,
            &MediaLibraryTab::schedule_selected_library_fs_check);
    connect(m_buttons.at("clear_image_cache_btn"),
            &QPushButton::clicked,
            this,
            &MediaLibraryTab::clear_image_cache);
    connect(
        m_buttons.at("backup_tab_btn"), &QPushButton::clicked, this, &MediaLibraryTab::backup_to_telegram);
    connect(m_buttons.at("app_snapshot_tab_btn"),
            &QPushButton::clicked,
            this,
            &MediaLibraryTab::rebuild_app_db_artifacts);
    for (const char* restore : {"restore_btn", "restore_tab_btn"})
        connect(m_buttons.at(restore), &QPushButton::clicked, this, &MediaLibraryTab::restore_from_telegram);
    connect(m_buttons.at("pick_channels_btn"),
            &QPushButton::clicked,
            this,
            &MediaLibraryTab::pick_backup_channels);
    // A lambda because the slot takes two choices: read the channels live, and open the picker
    // when they arrive.
    connect(m_buttons.at("refresh_channels_btn"), &QPushButton::clicked, this, [this] {
        load_available_channels(true, true);
    });
    connect(m_buttons.at("catalog_sync_btn"),
            &QPushButton::clicked,
            this,
            &MediaLibraryTab::sync_align_scan_upload);
    for (const char* refresh : {"refresh_all_app_db_btn", "metadata_refresh_all_btn"})
        connect(m_buttons.at(refresh),
                &QPushButton::clicked,
                this,
                &MediaLibraryTab::refresh_all_metadata_and_rebuild_app_db);
    connect(
        m_buttons.at("cover_sync_btn"), &QPushButton::clicked, this, &MediaLibraryTab::sync_covers_selected);
    connect(m_buttons.at("episode_images_btn"),
            &QPushButton::clicked,
            this,
            &MediaLibraryTab::download_missing_episode_images_selected);
    connect(m_buttons.at("library_bots_btn"),
            &QPushButton::clicked,
            this,
            &MediaLibraryTab::open_library_bots_tab);
    connect(m_buttons.at("stream_bot_check_btn"),
            &QPushButton::clicked,
            this,
            &MediaLibraryTab::refresh_stream_bot_cache);
    connect(m_buttons.at("metadata_test_btn"),
            &QPushButton::clicked,
            this,
            &MediaLibraryTab::test_metadata_connection);
    connect(
        m_buttons.at("test_tidal_btn"), &QPushButton::clicked, this, &MediaLibraryTab::test_tidal_connection);
    // Comes last because it reads the settings widgets at once. The reading of the database itself
    // happens on the pool, so the constructor returns while the table still shows its loading row.
    first_load();
}

// The relay is detached first, because the callbacks that jobs post through it capture this
// object. Then the workers are told to end, and just after that the holders are stopped one by
// one. Telling them all before the first wait lets them wind down side by side instead of in turn.
MediaLibraryTab::~MediaLibraryTab()
{
    m_relay->detach();
    if (m_backup_worker)
        m_backup_worker->abandon();
    if (m_restore_worker)
        m_restore_worker->cancel();
    if (m_scan_worker)
        m_scan_worker->cancel();
    if (m_pending_scrape_worker)
        m_pending_scrape_worker->cancel();
    if (m_cover_worker)
        m_cover_worker->cancel();
    if (m_stream_bot_worker)
        m_stream_bot_worker->cancel();
    // The waits begin here. The alignment, the quick file system check and the two connection
    // tests got no request above, so for those the holder's stop is the only step.
    m_cover_holder.stop(ui::kWorkerBound, true);
    m_stream_bot_holder.stop(ui::kWorkerBound, true);
    m_tidal_holder.stop(ui::kWorkerBound, true);
    m_tmdb_holder.stop(ui::kWorkerBound, true);
    m_scan_holder.stop(ui::kWorkerBound, true);
    // A deletion cut off here is taken up again at the next start: its pending record is read by
    // first_load and handed to finish_pending_removals.
    m_delete_holder.stop(ui::kWorkerBound, true);
    m_align_holder.stop(ui::kWorkerBound, true);
    m_pending_scrape_holder.stop(ui::kWorkerBound, true);
    m_fs_check_holder.stop(ui::kWorkerBound, true);
    m_backup_holder.stop(ui::kWorkerBound, true);
    m_restore_holder.stop(ui::kWorkerBound, true);
}

// Runs job on the pool and then done on the GUI thread with its value. The pool task carries this
// object's pointer but uses it just inside the relayed callback. A job that throws is logged and
// its done is not called, so failures that the caller must react to have to travel inside T, as a
// Result.
template <class T> void MediaLibraryTab::run_job(std::function<T()> job, std::function<void(T)> done)
{
    // Raised before the post and lowered either in the relayed callback or, when the pool refuses,
    // at the end. Both happen on the GUI thread, so the counter needs no lock.
    ++m_pending_jobs;
    const bool posted =
        m_services.pool->post([relay = m_relay, job = std::move(job), done = std::move(done), this] {
            // An empty pointer stands for a job that threw. The pointer also lets T be a type
            // without a default constructor, and keeps the relayed callback copyable when T is
            // not.
            std::shared_ptr<T> value;
            try {
                value = std::make_shared<T>(job());
            } catch (const std::exception& e) {
                logger()->error("Lavoro della pagina librerie fallito: {}", e.what());
            }
            relay->post([this, value, done] {
                --m_pending_jobs;
                if (value)
                    done(std::move(*value));
            });
        });
    // A refused task runs neither the job nor the callback, so the count has to be taken back
    // here.
    if (!posted)
        --m_pending_jobs;
}

// ---- loading and the list

void MediaLibraryTab::first_load()
{
    // Copied for the job. Pool threads work on copies taken on the GUI thread, not on members that
    // may change under them.
    const sm::MediaDb media = m_services.media;
    // Read here and not in the job, because widgets may be touched on the GUI thread only.
    const MediaSettingsValues shown = read_settings_fields();
    run_job<FirstLoad>(
        [media, shown] {
            FirstLoad out;
            // The database is prepared before the reads. If that fails the job ends at once, and
            // no setting, list or pending removal is read.
            out.ready = media.init_media_db();
            if (!out.ready.ok())
                return out;
            // A failure here leaves the list empty: nothing is resumed in this session, and the
            // rest of the page loads as usual.
            if (auto pending = sm::pending_library_removals(media); pending.ok())
                out.pending_removals = *pending;
            out.settings = load_media_settings(media, shown);
            out.list = read_library_list(media);
            return out;
        },
        [this](FirstLoad loaded) {
            // The failure is reported but does not end the step; the lines below still have to
            // take the page out of its loading state.
            if (!loaded.ready.ok()) {
                logger()->error("Media DB non disponibile: {}", loaded.ready.error().message);
                append_log(QStringLiteral("Media DB non disponibile: ") + qs(loaded.ready.error().message));
            }
            if (loaded.settings.ok())
                show_settings(*loaded.settings);
            // A failed read also goes through show_libraries, with nothing in it. That removes the
            // loading row and sets m_loaded, so searches and later refreshes work.
            if (loaded.list.rows.ok())
                show_libraries(std::move(*loaded.list.rows), std::move(loaded.list.profiles));
            else
                show_libraries({}, {});
            // Comes after the first list is shown. At most one removal worker is started here; the
            // others wait their turn.
            finish_pending_removals(std::move(loaded.pending_removals));
            // The cached channel list, without a picker: at start a missing login is passed over
            // silently and a failed read is only logged.
            load_available_channels(false, false);
        });
}

// Reads the list again and redraws. When the read fails the table keeps what it showed, unlike the
// first load, where there is nothing to keep. The call returns before the new list is there, so
// code after it still sees the old m_library_rows.
void MediaLibraryTab::refresh_libraries()
{
    const sm::MediaDb media = m_services.media;
    run_job<LibraryList>([media] { return read_library_list(media); },
                         [this](LibraryList list) {
                             if (!list.rows.ok()) {
                                 logger()->warn("Librerie non leggibili: {}", list.rows.error().message);
                                 return;
                             }
                             show_libraries(std::move(*list.rows), std::move(list.profiles));
                         });
}

// Takes over a new list and redraws what depends on it: the cards, the table, the library filter
// of the sync log and the log itself. Setting m_loaded opens render_library_table, which does
// nothing before the first list.
void MediaLibraryTab::show_libraries(std::vector<sm::MediaLibrary> rows,
                                     std::map<std::int64_t, std::string> profiles)
{
    m_loaded = true;
    m_library_rows = std::move(rows);
    m_profile_name_by_id = std::move(profiles);
    // Removes the span of the loading row. Left in place, it would spread the name of the first
    // library over the columns beside it.
    m_table->clearSpans();
    m_summary_libraries->setText(QString::number(m_library_rows.size()));
    m_summary_items->setText(qs(fmt_count(library_item_total(m_library_rows))));
    m_summary_bots->setText(QString::number(libraries_with_bot(m_library_rows)));
    update_channels_summary();
    render_library_table();
    // Before the log is read, because refresh_sync_log takes its library from this box and the
    // chosen one may have just been removed.
    rebuild_sync_library_filter();
    refresh_sync_log();
}

// Draws one page of the filtered list: rows, page bounds, cells, then the former selection. With
// reset_page it starts from the first page; without it the present page is kept as far as the
// bounds allow.
void MediaLibraryTab::render_library_table(bool reset_page)
{
    if (!m_loaded)
        return;
    if (reset_page)
        m_library_page = 0;
    bool ok = false;
    // A page size that is missing or below 1 is replaced by the default, so the division in
    // library_page works on a real size.
    int size = m_page_size->currentData().toInt(&ok);
    if (!ok || size < 1)
        size = kDefaultLibraryPageSize;
    const auto rows =
        filtered_library_rows(m_library_rows, m_search->text().toStdString(), m_profile_name_by_id);
    const LibraryPage page = library_page(static_cast<int>(rows.size()), m_library_page, size);
    // Stored back after clamping. With page index 4 and a search that leaves 30 rows at 25 per
    // page, max_page is 29 / 25 = 1, so the page becomes 1 and later steps count from there.
    m_library_page = page.page;
    // A refresh keeps what the person had chosen, where those libraries are still on the page.
    const auto kept_current = selected_library_id();
    const auto kept_ids = selected_library_ids();
    // Deletes the items, and the ids are read from the items; the two reads above therefore have
    // to come first.
    m_table->clearContents();
    m_table->setRowCount(page.last - page.first);
    // The page range indexes the filtered rows, while the table counts from 0: on the second page
    // of 25, rows 25 to 49 fill table rows 0 to 24.
    for (int i = page.first; i < page.last; ++i) {
        const sm::MediaLibrary& row = rows[static_cast<std::size_t>(i)];
        const int r = i - page.first;
        // The column is hidden further down but has to be filled: the selection methods and the
        // action button read the library's id from here.
        m_table->setItem(r, 0, cell(QString::number(row.id)));
        m_table->setItem(r, 1, cell(qs(row.name)));
        m_table->setItem(r, 2, cell(qs(row.type)));
        m_table->setItem(r, 3, cell(qs(row.root_path)));
        m_table->setItem(r, 4, cell(qs(profile_display(row, m_profile_name_by_id))));
        m_table->setItem(r, 5, cell(row.bot_label.empty() ? QStringLiteral("Diretto") : qs(row.bot_label)));
        m_table->setItem(r, 6, cell(QString::number(row.item_count)));
        m_table->setItem(r, 7, cell(qs(row.updated_at)));
        auto* action = new QPushButton(QStringLiteral("⋮"));
        action->setObjectName(QStringLiteral("tableActionButton"));
        action->setProperty("variant", QStringLiteral("info"));
        action->setCursor(Qt::PointingHandCursor);
        action->setToolTip(QStringLiteral("Modifica libreria"));
        action->setFixedSize(50, 34);
        // setFixedSize has just set both bounds. Lowering the minimum afterwards lets the button
        // shrink to 44 by 30 without growing beyond 50 by 34; in the reverse order this line would
        // have no effect.
        action->setMinimumSize(44, 30);
        const std::int64_t id = row.id;
        // The button remembers the id and looks for its row at the click. The row is then made the
        // current one, because edit_library takes no argument and works on the current row.
        connect(action, &QPushButton::clicked, this, [this, id] {
            for (int k = 0; k < m_table->rowCount(); ++k)
                if (m_table->item(k, 0) != nullptr && m_table->item(k, 0)->text().toLongLong() == id) {
                    m_table->selectRow(k);
                    m_table->setCurrentCell(k, 1);
                    break;
                }
            edit_library();
        });
        // The table takes ownership of the button, so it is not deleted here.
        m_table->setCellWidget(r, 8, action);
    }
    ui::configure_responsive_table(m_table);
    // Set after the shared table set-up, so that for this table these values hold where both touch
    // the same property.
    m_table->setColumnHidden(0, true);
    m_table->verticalHeader()->setVisible(false);
    m_table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_table->verticalHeader()->setDefaultSectionSize(32);
    m_table->verticalHeader()->setMinimumSectionSize(28);
    m_page_label->setText(qs(page.label));
    m_prev->setEnabled(page.prev_enabled);
    m_next->setEnabled(page.next_enabled);
    // Starts the restored selection from nothing. These changes emit selectionChanged, so a redraw
    // in an idle page can arm the file system check again; the remembered signatures keep it from
    // repeating its question.
    m_table->clearSelection();
    for (int r = 0; r < m_table->rowCount(); ++r) {
        const auto* item = m_table->item(r, 0);
        if (item == nullptr)
            continue;
        const std::int64_t id = item->text().toLongLong();
        // NoUpdate moves the current cell without selecting it. Current row and selection are
        // restored apart, because a row can be current without being selected and the other way
        // round.
        if (kept_current && id == *kept_current)
            m_table->setCurrentCell(r, 1, QItemSelectionModel::NoUpdate);
        // Select adds to the rows already restored. Whole rows are needed because selectedRows,
        // used by selected_library_ids, reports a row only when it is selected in all its columns.
        if (std::find(kept_ids.begin(), kept_ids.end(), id) != kept_ids.end())
            m_table->selectionModel()->select(m_table->model()->index(r, 0),
                                              QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
}

// Refills the library filter of the sync log and puts the former choice back, if that library
// still exists. A library without a name is listed by its id, and a missing type shows "-".
void MediaLibraryTab::rebuild_sync_library_filter()
{
    // Clearing and adding entries moves the current index, which would signal choices that the
    // person did not make.
    const QSignalBlocker blocker(m_sync_library);
    const QVariant chosen = m_sync_library->currentData();
    m_sync_library->clear();
    // The invalid value marks the entry for all libraries; refresh_sync_log then passes no library
    // filter.
    m_sync_library->addItem(QStringLiteral("Tutte le librerie"), QVariant());
    for (const auto& row : m_library_rows) {
        const QString name = row.name.empty() ? QString::number(row.id) : qs(row.name);
        const QString type = row.type.empty() ? QStringLiteral("-") : qs(row.type);
        m_sync_library->addItem(name + QStringLiteral(" (") + type + QLatin1Char(')'),
                                QVariant::fromValue<qlonglong>(row.id));
    }
    // An invalid former choice means the first entry. findData gives -1 for a library that is
    // gone, and the max below turns that into entry 0 as well.
    const int index = chosen.isValid() ? m_sync_library->findData(chosen) : 0;
    m_sync_library->setCurrentIndex(std::max(0, index));
}

// Reads the events and their totals with the same library and operation. The limit goes to the
// list but not to the totals, so the cards can count more events than the table has rows.
void MediaLibraryTab::refresh_sync_log()
{
    bool ok = false;
    std::int64_t limit = m_sync_limit->currentData().toInt(&ok);
    // Used when the box holds no positive number.
    if (!ok || limit <= 0)
        limit = 200;
    std::optional<std::int64_t> library;
    if (m_sync_library->currentData().isValid())
        library = m_sync_library->currentData().toLongLong();
    const std::string operation = m_sync_operation->currentData().toString().toStdString();
    const sm::MediaDb media = m_services.media;
    run_job<SyncLogRead>(
        [media, limit, library, operation] {
            SyncLogRead out;
            out.rows = sm::list_sync_events(media, limit, library, operation);
            out.summary = sm::sync_events_summary(media, library, operation);
            return out;
        },
        [this](SyncLogRead read) {
            // Emptied before the result is looked at, so a failed read does not leave old rows
            // under cards that say 0.
            m_sync_table->setRowCount(0);
            if (!read.rows.ok() || !read.summary.ok()) {
                logger()->warn("Sync Log non leggibile: {}",
                               !read.rows.ok() ? read.rows.error().message : read.summary.error().message);
                for (QLabel* card : m_sync_cards)
                    card->setText(QStringLiteral("0"));
                return;
            }
            // The totals arrive with ordered keys, while counter takes the plain kind; converting
            // loses only the order, which look-ups by key do not need.
            const json summary(*read.summary);
            m_sync_cards[0]->setText(qs(fmt_count(counter(summary, "events"))));
            m_sync_cards[1]->setText(qs(fmt_count(counter(summary, "added_items"))));
            m_sync_cards[2]->setText(
                qs(fmt_count(counter(summary, "moved_items") + counter(summary, "renamed_items"))));
            // Items, orphan seasons and orphan series together, the same sum that the removed
            // column of each row shows.
            m_sync_cards[3]->setText(
                qs(fmt_count(counter(summary, "removed_items") + counter(summary, "removed_orphan_seasons") +
                             counter(summary, "removed_orphan_series"))));
            m_sync_table->setRowCount(static_cast<int>(read.rows->size()));
            int r = 0;
            for (const json& row : *read.rows) {
                const std::string op = text_of(row, "operation");
                // "catalog_sync" is the name that start_catalog_sync gives its alignment worker. A
                // code that is not known here is shown as it is, so a new operation still appears
                // in the table.
                const QString op_text = op == "align"          ? QStringLiteral("Allinea")
                                        : op == "catalog_sync" ? QStringLiteral("Sync completo")
                                        : op.empty()           ? QStringLiteral("-")
                                                               : qs(op);
                std::string library_name = text_of(row, "library_name");
                // The row shows the name, else the id, and "-" when both are missing.
                if (library_name.empty())
                    library_name = text_of(row, "library_id");
                // The logical count is preferred. Zero is treated like a missing value, so an
                // event that carries just filesystem_files still shows its number.
                const std::int64_t fs = counter(row, "logical_filesystem_files") != 0
                                            ? counter(row, "logical_filesystem_files")
                                            : counter(row, "filesystem_files");
                // Shows what was queued for scraping or, if that is zero or missing, what was
                // found without metadata.
                const std::int64_t metadata = counter(row, "queued_scrape") != 0
                                                  ? counter(row, "queued_scrape")
                                                  : counter(row, "missing_metadata");
                const std::string status = text_of(row, "status");
                m_sync_table->setItem(r, 0, cell(qs(text_of(row, "created_at"))));
                m_sync_table->setItem(r, 1, cell(op_text));
                m_sync_table->setItem(
                    r, 2, cell(library_name.empty() ? QStringLiteral("-") : qs(library_name)));
                // The order must match columns 3 to 9. Another counter means a longer loop below
                // and new positions for the status and summary columns after it.
                const std::int64_t counts[] = {fs,
                                               counter(row, "added_items"),
                                               counter(row, "updated_items"),
                                               counter(row, "moved_items"),
                                               counter(row, "renamed_items"),
                                               counter(row, "removed_items") +
                                                   counter(row, "removed_orphan_seasons") +
                                                   counter(row, "removed_orphan_series"),
                                               metadata};
                for (int c = 0; c < 7; ++c)
                    m_sync_table->setItem(r, 3 + c, cell(qs(fmt_count(counts[c])), true));
                m_sync_table->setItem(r, 10, cell(status.empty() ? QStringLiteral("-") : qs(status)));
                m_sync_table->setItem(r, 11, cell(qs(text_of(row, "summary"))));
                ++r;
            }
            ui::configure_responsive_table(m_sync_table);
        });
}

// Gives the id of the current row, read back from the hidden first column. Without a current row,
// or on the loading row, which has no item there, the result is empty, and callers must test it
// before use.
std::optional<std::int64_t> MediaLibraryTab::selected_library_id() const
{
    const int row = m_table->currentRow();
    if (row < 0 || m_table->item(row, 0) == nullptr)
        return std::nullopt;
    bool ok = false;
    const qlonglong id = m_table->item(row, 0)->text().toLongLong(&ok);
    return ok ? std::optional<std::int64_t>(id) : std::nullopt;
}

// Gives the ids of the selected rows from top to bottom. When the selection yields none, the
// current row stands in, so an action for several libraries also works after a single click that
// just moved the current cell.
std::vector<std::int64_t> MediaLibraryTab::selected_library_ids() const
{
    std::vector<int> rows;
    for (const QModelIndex& index : m_table->selectionModel()->selectedRows())
        rows.push_back(index.row());
    // selectedRows promises no order; sorted by row, the libraries are handled and listed as the
    // table shows them.
    std::sort(rows.begin(), rows.end());
    std::vector<std::int64_t> out;
    for (int row : rows) {
        bool ok = false;
        if (m_table->item(row, 0) == nullptr)
            continue;
        const qlonglong id = m_table->item(row, 0)->text().toLongLong(&ok);
        if (ok)
            out.push_back(id);
    }
    if (out.empty())
        if (const auto current = selected_library_id())
            out.push_back(*current);
    return out;
}

// ---- settings

void MediaLibraryTab::show_settings(const MediaSettingsValues& v)
{
    // Must stay the mirror of read_settings_fields. A setting missing here would leave its widget
    // at the old value, and the next save would write that old value back.
    SettingsFields& f = *m_fields;
    // The channels have no widget of their own to hold the ids; the call at the end turns them
    // into the text and the number shown.
    m_selected_backup_channels = v.backup_channels;
    f.remote_name_edit->setText(qs(v.remote_name));
    // A spin box pulls a value outside its range to the nearest bound, so what the next save
    // writes is the bounded value.
    f.keep_spin->setValue(v.keep_versions);
    f.encrypt_check->setChecked(v.encrypt);
    f.publish_full_check->setChecked(v.publish_full);
    f.publish_no_music_check->setChecked(v.publish_no_music);
    f.publish_music_only_check->setChecked(v.publish_music_only);
    f.auto_backup_check->setChecked(v.auto_backup);
    // In a combo box that is not editable, a text outside its list leaves the choice as it was.
    f.language_combo->setCurrentText(qs(v.language));
    f.country_edit->setText(qs(v.country));
    f.movie_scraper_combo->setCurrentText(qs(v.movie_scraper));
    f.series_scraper_combo->setCurrentText(qs(v.series_scraper));
    f.music_scraper_combo->setCurrentText(qs(v.music_scraper));
    f.tmdb_key_edit->setText(qs(v.tmdb_key));
    f.tmdb_manual_queue_check->setChecked(v.tmdb_manual_queue);
    f.tidal_client_id_edit->setText(qs(v.tidal_client_id));
    f.tidal_client_secret_edit->setText(qs(v.tidal_client_secret));
    f.tidal_country_edit->setText(qs(v.tidal_country));
    f.music_tidal_interval_spin->setValue(v.tidal_interval_ms);
    f.music_tidal_batch_spin->setValue(v.tidal_batch);
    f.music_use_tidal_check->setChecked(v.use_tidal_album_id);
    f.music_use_tags_check->setChecked(v.use_local_tags);
    f.music_use_cover_check->setChecked(v.use_local_cover);
    f.music_only_new_check->setChecked(v.only_new_or_incomplete);
    f.music_skip_complete_check->setChecked(v.skip_complete_albums);
    f.image_cache_edit->setText(qs(v.image_cache_dir));
    f.tmdb_threshold_spin->setValue(v.match_threshold);
    f.save_images_check->setChecked(v.save_images_to_telegram);
    f.tmdb_posters_check->setChecked(v.download_posters);
    f.tmdb_backdrops_check->setChecked(v.download_backdrops);
    f.tmdb_live_images_check->setChecked(v.live_scraper_images);
    f.tmdb_season_images_check->setChecked(v.download_season_images);
    f.tmdb_episode_images_check->setChecked(v.download_episode_images);
    update_channels_summary();
}

// Takes the form as it stands, unsaved edits included, with texts as typed and not trimmed. It
// must run on the GUI thread; jobs get the returned copy. A setting added to show_settings has to
// be added here as well, or a save would store its default.
MediaSettingsValues MediaLibraryTab::read_settings_fields() const
{
    const SettingsFields& f = *m_fields;
    MediaSettingsValues v;
    v.backup_channels = m_selected_backup_channels;
    v.remote_name = f.remote_name_edit->text().toStdString();
    v.keep_versions = f.keep_spin->value();
    v.encrypt = f.encrypt_check->isChecked();
    v.publish_full = f.publish_full_check->isChecked();
    v.publish_no_music = f.publish_no_music_check->isChecked();
    v.publish_music_only = f.publish_music_only_check->isChecked();
    v.auto_backup = f.auto_backup_check->isChecked();
    v.language = f.language_combo->currentText().toStdString();
    v.country = f.country_edit->text().toStdString();
    v.movie_scraper = f.movie_scraper_combo->currentText().toStdString();
    v.series_scraper = f.series_scraper_combo->currentText().toStdString();
    v.music_scraper = f.music_scraper_combo->currentText().toStdString();
    v.tmdb_key = f.tmdb_key_edit->text().toStdString();
    v.tmdb_manual_queue = f.tmdb_manual_queue_check->isChecked();
    v.tidal_client_id = f.tidal_client_id_edit->text().toStdString();
    v.tidal_client_secret = f.tidal_client_secret_edit->text().toStdString();
    v.tidal_country = f.tidal_country_edit->text().toStdString();
    v.tidal_interval_ms = f.music_tidal_interval_spin->value();
    v.tidal_batch = f.music_tidal_batch_spin->value();
    v.use_tidal_album_id = f.music_use_tidal_check->isChecked();
    v.use_local_tags = f.music_use_tags_check->isChecked();
    v.use_local_cover = f.music_use_cover_check->isChecked();
    v.only_new_or_incomplete = f.music_only_new_check->isChecked();
    v.skip_complete_albums = f.music_skip_complete_check->isChecked();
    v.image_cache_dir = f.image_cache_edit->text().toStdString();
    v.match_threshold = f.tmdb_threshold_spin->value();
    v.save_images_to_telegram = f.save_images_check->isChecked();
    v.download_posters = f.tmdb_posters_check->isChecked();
    v.download_backdrops = f.tmdb_backdrops_check->isChecked();
    v.live_scraper_images = f.tmdb_live_images_check->isChecked();
    v.download_season_images = f.tmdb_season_images_check->isChecked();
    v.download_episode_images = f.tmdb_episode_images_check->isChecked();
    return v;
}

// Depends on both the chosen ids and the list of known channels, so it has to be called after a
// change to either: after settings are shown, after a new choice and after the channels have
// loaded.
void MediaLibraryTab::update_channels_summary()
{
    m_fields->channels_edit->setText(qs(channels_summary(m_selected_backup_channels, m_available_channels)));
    // Counts the ids after the same cleaning that chosen_channels does, so the card shows how many
    // channels a publication would use; an empty entry does not count.
    m_summary_backup->setText(QString::number(parse_backup_channels([this] {
                                                  std::string joined;
                                                  for (const auto& id : m_selected_backup_channels)
                                                      joined += id + ",";
                                                  return joined;
                                              }())
                                                  .size()));
}

// Saves the form and then calls then with the outcome, on the GUI thread. Operations hang their
// start on this, so that their workers find the settings already written. The callback may be
// empty. The page stays responsive between the call and the callback, which is why callers set a
// flag of their own first.
void MediaLibraryTab::save_settings_then(std::function<void(bool saved)> then)
{
    // A local copy, since resolving the variants may change publish_full. Both the box and the job
    // then use this changed copy.
    MediaSettingsValues values = read_settings_fields();
    // The variants are resolved before the write, and the box ticked again when none was.
    (void)selected_publish_variants(values);
    m_fields->publish_full_check->setChecked(values.publish_full);
    const sm::MediaDb media = m_services.media;
    run_job<Result<void>>(
        [media, values] { return save_media_settings(media, values); },
        [this, then = std::move(then)](Result<void> saved) {
            if (!saved.ok()) {
                // Told before the warning opens, so that the caller's flags, such as
                // m_scan_starting, are already cleared while the box is on the screen.
                if (then)
                    then(false);
                logger()->error("Salvataggio impostazioni media fallito: {}", saved.error().message);
                m_prompter.show_box(ui::BoxKind::warning,
                                    this,
                                    QStringLiteral("Impostazioni media"),
                                    QStringLiteral("Impossibile salvare le impostazioni:\n") +
                                        qs(saved.error().message));
                return;
            }
            append_log(QStringLiteral("Impostazioni media salvate."));
            if (then)
                then(true);
        });
}

// ---- image cache

namespace {

namespace fs = std::filesystem;

// Turns the typed text into a path: "~" is the home folder and "~/cache" is cache inside it. Other
// forms, "~name/cache" among them, are taken literally.
fs::path expanded_folder(std::string text, const fs::path& home)
{
    text = std::string(text::trim_unicode(text));
    if (text == "~")
        return home;
    // Both characters are cut. With the slash left on, the right side would be an absolute path,
    // and joining would discard the home folder.
    if (text.starts_with("~/"))
        return home / text.substr(2);
    return fs::path(text);
}

// Brings two spellings of one folder to the same form, so that they can be compared. Links and
// dots are resolved in the part of the path that exists; if that fails, the text is normalised
// without looking at the disk.
fs::path comparable(const fs::path& path)
{
    std::error_code ec;
    auto out = fs::weakly_canonical(path, ec);
    if (ec)
        out = path.lexically_normal();
    // "/a/b/" and "/a/b" are one folder.
    if (!out.has_filename() && out.has_parent_path() && out != out.root_path())
        out = out.parent_path();
    return out;
}

// Compares part by part and not by characters, so "/data" is an ancestor of "/data/media" but not
// of "/data2". Both paths should come from comparable, since a link or a ".." would mislead it.
bool is_ancestor_or_same(const fs::path& ancestor, const fs::path& path)
{
    auto a = ancestor.begin();
    auto p = path.begin();
    for (; a != ancestor.end(); ++a, ++p)
        if (p == path.end() || *a != *p)
            return false;
    return true;
}

// The findings of the pool job on the typed folder. At most one of the two texts is filled; when
// both are empty the question may be asked.
struct CacheCheck
{
    QString refusal;    // a warning, else empty
    QString missing;    // an information, else empty
    std::string folder; // the folder to empty
};

// Counts the entries directly inside the cache folder: a subfolder that goes with a thousand
// images counts as one removal.
struct CacheClearing
{
    int removed = 0;
    int errors = 0;
};

} // namespace

// Works in three steps: a pool job checks the folder, the GUI thread asks, and a second pool job
// deletes. The folder emptied is the one that was checked, carried along in CacheCheck; the field
// is not read again, so typing in between changes nothing.
void MediaLibraryTab::clear_image_cache()
{
    const fs::path home = QDir::homePath().toStdString();
    const std::string text(text::trim_unicode(m_fields->image_cache_edit->text().toStdString()));
    const QString title = QStringLiteral("Pulisci cache");
    // Turned away before a path is made of it: "." would stand for the working directory.
    if (text.empty() || text == ".") {
        m_prompter.show_box(ui::BoxKind::information,
                            this,
                            title,
                            QStringLiteral("Configura prima una cartella cache immagini."));
        return;
    }
    const sm::MediaDb media = m_services.media;
    run_job<CacheCheck>(
        [media, text, home] {
            CacheCheck out;
            const fs::path folder = expanded_folder(text, home);
            out.folder = folder.string();
            std::error_code ec;
            // The second test follows links, so a cache folder that is itself a link to a folder
            // is accepted. The entries inside it are treated more strictly below.
            if (!fs::is_directory(fs::symlink_status(folder, ec)) && !fs::is_directory(folder, ec)) {
                out.missing = QStringLiteral("La cartella cache immagini non esiste.");
                return out;
            }
            // The checks compare resolved paths, so a link or a ".." that leads to a protected
            // folder is recognised. The messages keep the path as it was typed.
            const fs::path target = comparable(folder);
            const fs::path data_root = comparable(media.file().parent_path());
            const QString named = QString::fromStdString(folder.string());
            // A slip in the field (~, /, the data root or a folder above it) must never be emptied.
            if (target == target.root_path() || target == comparable(home) ||
                is_ancestor_or_same(target, data_root)) {
                out.refusal =
                    QStringLiteral("Pulizia rifiutata: %1 non è una cartella cache immagini.").arg(named);
                return out;
            }
            std::string saved;
            // If the settings cannot be read, saved stays empty, and the typed folder is compared
            // with the default one below.
            if (auto stored = sm::get_settings(media); stored.ok()) {
                if (const auto it = stored->find("image_cache_dir"); it != stored->end())
                    saved = std::string(text::trim_unicode(it->second));
            }
            // With nothing saved, the folder that safe_image_cache_dir gives for an empty text is
            // the one that must match.
            const fs::path saved_folder =
                saved.empty() ? fs::path(sm::safe_image_cache_dir(media, "")) : expanded_folder(saved, home);
            // A path that was typed but not saved is refused too, so a folder has to be stored in
            // the settings before it can be emptied.
            if (comparable(saved_folder) != target)
                out.refusal =
                    QStringLiteral("Pulizia rifiutata: %1 non è la cartella cache immagini salvata. Salva "
                                   "le impostazioni prima di pulirla.")
                        .arg(named);
            return out;
        },
        [this, title](CacheCheck check) {
            if (!check.missing.isEmpty()) {
                m_prompter.show_box(ui::BoxKind::information, this, title, check.missing);
                return;
            }
            if (!check.refusal.isEmpty()) {
                logger()->warn("{}", check.refusal.toStdString());
                m_prompter.show_box(ui::BoxKind::warning, this, title, check.refusal);
                return;
            }
            // Asked after the checks, so a refused folder brings up no question, and with the full
            // path, where "~" has already been expanded.
            if (!m_prompter.ask_yes_no(
                    this,
                    QStringLiteral("Pulisci cache immagini"),
                    QStringLiteral("Svuotare la cache immagini?\n\n%1\n\nLa cartella resta, "
                                   "vengono rimossi solo i contenuti.")
                        .arg(qs(check.folder)),
                    false))
                return;
            run_job<CacheClearing>(
                [folder = check.folder] {
                    CacheClearing out;
                    std::error_code ec;
                    // With an error code, a failed open or step ends the loop instead of throwing.
                    // That failure is counted after the loop, and what was removed before it stays
                    // in the result.
                    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
                        const fs::path entry = it->path();
                        // A code of its own for the entry: a file that cannot be removed is
                        // counted, and the walk goes on with the next one.
                        std::error_code step;
                        const auto status = fs::symlink_status(entry, step);
                        if (!step && fs::is_symlink(status) && fs::is_directory(entry, step)) {
                            // Not followed: a link to a folder could reach anything.
                            ++out.errors;
                            logger()->warn("Pulizia cache immagini fallita per {}: {}",
                                           entry.string(),
                                           "collegamento a una cartella non seguito");
                            continue;
                        }
                        step.clear();
                        // status describes the entry itself and not what it points to. A link to a
                        // file is therefore no folder here and goes to remove, which deletes the
                        // link and leaves its target.
                        if (fs::is_directory(status))
                            fs::remove_all(entry, step);
                        else
                            fs::remove(entry, step);
                        if (step) {
                            ++out.errors;
                            logger()->warn(
                                "Pulizia cache immagini fallita per {}: {}", entry.string(), step.message());
                        } else {
                            ++out.removed;
                        }
                    }
                    if (ec) {
                        ++out.errors;
                        logger()->warn("Pulizia cache immagini fallita per {}: {}", folder, ec.message());
                    }
                    return out;
                },
                [this](CacheClearing done) {
                    append_log(QStringLiteral("Cache immagini pulita: %1 elementi rimossi, errori %2.")
                                   .arg(done.removed)
                                   .arg(done.errors));
                    m_prompter.show_box(ui::BoxKind::information,
                                        this,
                                        QStringLiteral("Pulisci cache"),
                                        QStringLiteral("Elementi rimossi: %1\nErrori: %2")
                                            .arg(done.removed)
                                            .arg(done.errors));
                });
        });
}

void MediaLibraryTab::save_settings()
{
    // No follow-up is needed, and save_settings_then reports success and failure itself.
    save_settings_then({});
}

// ---- adding and editing

void MediaLibraryTab::add_library()
{
    // The dialog offers the scraper profiles, so they are read first, on the pool. If that read
    // fails the dialog still opens, with an empty list of profiles.
    const sm::MediaDb media = m_services.media;
    run_job<Result<std::vector<sm::ScraperProfile>>>(
        [media] { return sm::list_scraper_profiles(media); },
        [this](Result<std::vector<sm::ScraperProfile>> profiles) {
            open_library_dialog(std::nullopt,
                                profiles.ok() ? std::move(*profiles) : std::vector<sm::ScraperProfile>{});
        });
}

// Reads the library again by its id and does not use the row in the table, so the dialog starts
// from what the database holds now.
void MediaLibraryTab::edit_library()
{
    const auto id = selected_library_id();
    if (!id) {
        m_prompter.show_box(ui::BoxKind::information,
                            this,
                            QStringLiteral("Librerie Media"),
                            QStringLiteral("Seleziona una libreria."));
        return;
    }
    const sm::MediaDb media = m_services.media;
    using Read = std::pair<Result<std::optional<sm::MediaLibrary>>, std::vector<sm::ScraperProfile>>;
    run_job<Read>(
        [media, id] {
            auto profiles = sm::list_scraper_profiles(media);
            return Read{sm::get_library(media, *id),
                        profiles.ok() ? *profiles : std::vector<sm::ScraperProfile>{}};
        },
        [this](Read read) {
            // Two cases meet here: the read failed, or it worked and found no such library. In
            // both the table may be out of date, so it is refreshed.
            if (!read.first.ok() || !*read.first) {
                m_prompter.show_box(ui::BoxKind::warning,
                                    this,
                                    QStringLiteral("Librerie Media"),
                                    read.first.ok()
                                        ? QStringLiteral("La libreria non esiste piu' nel media DB.")
                                        : qs(read.first.error().message));
                refresh_libraries();
                return;
            }
            open_library_dialog(**read.first, std::move(read.second));
        });
}

// Shows the dialog and stores its values: a new library when the optional is empty, an update of
// the given one otherwise. The dialog runs its own event loop inside exec, so results of jobs can
// arrive while it is open.
void MediaLibraryTab::open_library_dialog(const std::optional<sm::MediaLibrary>& library,
                                          std::vector<sm::ScraperProfile> profiles)
{
    // Gives the dialog the folders under one folder. It returns at once; the entries come later
    // through done, on the GUI thread. The connection is opened inside the job, so it is used on
    // the thread that opened it. An index that cannot be opened gives no folders.
    FolderLoader folders = [this](const QString& folder_id,
                                  std::function<void(std::vector<FolderEntry>)> done) {
        const auto index = m_services.index_path();
        run_job<std::vector<FolderEntry>>(
            [index, id = folder_id.toStdString()] {
                std::vector<FolderEntry> out;
                auto db = sm::connect_main_db(index);
                if (!db.ok())
                    return out;
                // These calls report trouble by throwing. The list is filled as the loop goes, so
                // the folders gathered before the exception are still returned.
                try {
                    for (const auto& folder : storage::index::list_folders(**db, id))
                        out.push_back({qs(folder.id),
                                       qs(folder.name),
                                       qs(storage::index::folder_path(**db, folder.id))});
                } catch (const std::exception& e) {
                    logger()->warn("Cartelle non leggibili: {}", e.what());
                }
                return out;
            },
            std::move(done));
    };
    LibraryDialog dialog(this, std::move(profiles), std::move(folders), m_prompter, library);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const sm::LibraryFields fields = dialog.values();
    const sm::MediaDb media = m_services.media;
    // Adding needs one write and then offers a scan; editing, further down, needs two writes and
    // starts nothing.
    if (!library) {
        run_job<Result<std::int64_t>>(
            [media, fields] { return sm::add_library(media, fields); },
            [this, name = qs(fields.name)](Result<std::int64_t> added) {
                if (!added.ok()) {
                    m_prompter.show_box(ui::BoxKind::warning,
                                        this,
                                        QStringLiteral("Libreria"),
                                        QStringLiteral("Impossibile creare la libreria:\n") +
                                            qs(added.error().message));
                    return;
                }
                // The list and the listeners are told before the question, so they learn of the
                // new library whatever the answer is.
                refresh_libraries();
                notify_catalogue_changed();
                append_log(QStringLiteral("Libreria creata: ") + name);
                if (m_prompter.ask_yes_no(this,
                                          QStringLiteral("Scansione"),
                                          QStringLiteral("Vuoi scansionare subito questa libreria?"),
                                          true))
                    start_scan(*added, false);
            });
        return;
    }
    const std::int64_t id = library->id;
    // Two writes in a row: QV_TRY_VOID leaves the job with the error of the first, so the image
    // mode is changed only after the update has worked. The number that comes back is the count of
    // realigned records shown in the log.
    run_job<Result<int>>(
        [media, id, fields]() -> Result<int> {
            QV_TRY_VOID(sm::update_library(media, id, fields));
            return sm::set_library_image_source_mode(media, id, fields.live_scraper_images);
        },
        [this, id, live = fields.live_scraper_images](Result<int> rows) {
            // Done before the result is looked at, because the first of the two writes may have
            // gone through even when the second failed.
            refresh_libraries();
            if (!rows.ok()) {
                m_prompter.show_box(ui::BoxKind::warning,
                                    this,
                                    QStringLiteral("Libreria"),
                                    QStringLiteral("Impossibile aggiornare la libreria:\n") +
                                        qs(rows.error().message));
                return;
            }
            notify_catalogue_changed();
            append_log(
                QStringLiteral("Libreria aggiornata: %1. Modalità immagini: %2. Record riallineati: %3")
                    .arg(id)
                    .arg(live ? QStringLiteral("URL scraper/TMDb") : QStringLiteral("file locale/Telegram"))
                    .arg(*rows));
        });
}

// ---- removal

void MediaLibraryTab::remove_library()
{
    // Asks for the library, for a quiet page and for a decision, and leaves the work to
    // start_delete_library. No change is made to the database in this method.
    const auto id = selected_library_id();
    if (!id) {
        m_prompter.show_box(ui::BoxKind::information,
                            this,
                            QStringLiteral("Librerie Media"),
                            QStringLiteral("Seleziona una libreria."));
        return;
    }
    // Asked apart from current_worker below, which does not count a running deletion.
    if (m_delete_holder.running()) {
        m_prompter.show_box(ui::BoxKind::information,
                            this,
                            QStringLiteral("Rimuovi"),
                            QStringLiteral("Una rimozione libreria e' gia' in corso."));
        return;
    }
    if (current_worker() != nullptr) {
        m_prompter.show_box(
            ui::BoxKind::information,
            this,
            QStringLiteral("Rimuovi"),
            QStringLiteral("Attendi il termine dell'operazione in corso prima di rimuovere una libreria."));
        return;
    }
    // Without a name, the question names the library by its id.
    QString name = QString::number(*id);
    QString type;
    std::int64_t items = 0;
    for (const auto& row : m_library_rows)
        if (row.id == *id) {
            if (!row.name.empty())
                name = qs(row.name);
            type = qs(row.type);
            items = row.item_count;
        }
    const QString text =
        QStringLiteral("Rimuovere questa libreria dal media DB?\n\nLibreria: %1\nTipo: %2\nElementi "
                       "indicizzati: %3\n\nI file Quiverly e Telegram non verranno toccati. La "
                       "pulizia del database verra' eseguita in background.\n\nScegli se pubblicare "
                       "subito anche il DB app aggiornato su Telegram.")
            .arg(name, type.isEmpty() ? QStringLiteral("n/d") : type)
            .arg(items);
    // The answer is the index of the button: 0 deletes, 1 deletes and then publishes, 2 cancels.
    // No answer is treated like 2.
    const auto choice =
        m_prompter.ask_choice(ui::BoxKind::warning,
                              this,
                              QStringLiteral("Rimuovi libreria"),
                              text,
                              {},
                              {{QStringLiteral("Solo elimina"), ui::ChoiceButton::Role::accept},
                               {QStringLiteral("Elimina e carica DB"), ui::ChoiceButton::Role::accept},
                               {QStringLiteral("Annulla"), ui::ChoiceButton::Role::reject}},
                              0,
                              2);
    if (!choice || *choice == 2)
        return;
    start_delete_library(*id, name, *choice == 1);
}

// Removes in two stages. A short job first hides the library and records the pending removal; a
// worker then deletes the rows, and on_delete_finished closes the record. publish_after travels
// along to the end, where it decides whether the catalogue is published.
void MediaLibraryTab::start_delete_library(std::int64_t library_id, const QString& name, bool publish_after)
{
    const sm::MediaDb media = m_services.media;
    // The pending removal is recorded with the hide, so a window closed before the deletion ends leaves a
    // record that the next start finishes.
    run_job<Result<bool>>(
        [media, library_id] { return sm::begin_library_removal(media, library_id); },
        [this, library_id, name, publish_after](Result<bool> hidden) {
            if (!hidden.ok()) {
                logger()->error("Impossibile marcare la libreria {} come rimossa: {}",
                                library_id,
                                hidden.error().message);
                m_prompter.show_box(ui::BoxKind::warning,
                                    this,
                                    QStringLiteral("Rimuovi libreria"),
                                    QStringLiteral("Impossibile avviare la rimozione:\n") +
                                        qs(hidden.error().message));
                return;
            }
            // A success that holds false means that no such library was found. There is nothing to
            // delete, so no worker is started.
            if (!*hidden) {
                m_prompter.show_box(ui::BoxKind::warning,
                                    this,
                                    QStringLiteral("Rimuovi libreria"),
                                    QStringLiteral("La libreria non esiste piu' nel media DB."));
                refresh_libraries();
                return;
            }
            // The library is already hidden at this point, so the refreshed table no longer offers
            // it while its rows are being deleted.
            refresh_libraries();
            m_progress->setValue(0);
            auto* worker = new MediaLibraryDeleteWorker(m_services.media, library_id, name);
            // Connected before start, so the first report of the worker is not missed. The same
            // order holds wherever this page starts a worker.
            connect(worker,
                    &MediaLibraryDeleteWorker::progress,
                    this,
                    [this](int percent, const QString& message) {
                        m_progress->setValue(std::clamp(percent, 0, 100));
                        append_log(message);
                    });
            connect(worker,
                    &MediaLibraryDeleteWorker::finished_result,
                    this,
                    [this, publish_after](bool ok, const QString& message, const QVariantMap& stats) {
                        on_delete_finished(ok, message, stats, publish_after);
                    });
            // The holder is what the page asks whether a removal is running and what stops it at
            // the end. The plain pointer beside it is for calls on the worker, such as asking its
            // library id.
            m_delete_holder.reset(worker);
            m_delete_worker = worker;
            work_started(Work::removal, QStringLiteral("Rimozione"));
            worker->start();
            append_log(QStringLiteral("Rimozione libreria avviata: %1 (%2)")
                           .arg(name.isEmpty() ? QString::number(library_id) : name,
                                publish_after ? QStringLiteral("con caricamento DB app")
                                              : QStringLiteral("senza caricamento DB app")));
        });
}

// Ends a removal, whether it was started here or resumed from an earlier session. The pending
// record is settled first, on the pool; the list, the buttons, the publication and the next
// waiting removal follow on the GUI thread.
void MediaLibraryTab::on_delete_finished(bool ok,
                                         const QString& message,
                                         const QVariantMap& stats,
                                         bool publish_after)
{
    // The worker may be gone when this runs, so the id in its statistics serves as a second
    // source.
    const std::int64_t id = m_delete_worker ? m_delete_worker->library_id()
                                            : stats.value(QStringLiteral("library_id")).toLongLong();
    append_log(message);
    if (!stats.isEmpty() && ok)
        append_log(QStringLiteral(
                       "Dettaglio rimozione: record eliminati %1, media %2, artisti %3, album %4, brani %5.")
                       .arg(stats.value(QStringLiteral("deleted_rows")).toLongLong())
                       .arg(stats.value(QStringLiteral("media_items")).toLongLong())
                       .arg(stats.value(QStringLiteral("music_artists")).toLongLong())
                       .arg(stats.value(QStringLiteral("music_albums")).toLongLong())
                       .arg(stats.value(QStringLiteral("music_tracks")).toLongLong()));
    const sm::MediaDb media = m_services.media;
    run_job<Result<void>>(
        [media, id, ok] {
            // The record made by begin_library_removal has to be settled either way: a success
            // finishes it, a failure abandons it.
            return ok ? sm::finish_library_removal(media, id) : sm::abandon_library_removal(media, id);
        },
        [this, ok, message, publish_after](Result<void> recorded) {
            if (!recorded.ok())
                logger()->warn("Rimozione libreria: stato non aggiornato: {}", recorded.error().message);
            refresh_libraries();
            // Comes after the record has been written, so the buttons stay disabled until then and
            // a new removal cannot slip in between.
            work_ended(Work::removal);
            if (!ok) {
                m_prompter.show_box(ui::BoxKind::warning, this, QStringLiteral("Rimuovi libreria"), message);
            } else {
                notify_catalogue_changed();
                // The person chose the upload in the question, so it is forced and does not depend
                // on the automatic backup box.
                if (publish_after)
                    schedule_auto_backup(QStringLiteral("libreria rimossa"), true);
                else
                    append_log(QStringLiteral(
                        "Rimozione completata: DB app non caricato su Telegram per scelta utente."));
            }
            // Removals left over from an earlier session run one after another, and this is where
            // the next one starts. It happens after a failure too, so one library that cannot be
            // deleted does not hold up the others.
            if (!m_resume_removals.empty()) {
                const std::int64_t next = m_resume_removals.front();
                m_resume_removals.erase(m_resume_removals.begin());
                resume_removal(next);
            }
        });
}

// Takes over the removals that an earlier session left unfinished. The first starts now and the
// rest wait in m_resume_removals: of 4, 7 and 9 it starts 4, and on_delete_finished later takes 7
// and then 9.
void MediaLibraryTab::finish_pending_removals(std::vector<std::int64_t> ids)
{
    if (ids.empty())
        return;
    m_resume_removals.assign(ids.begin() + 1, ids.end());
    resume_removal(ids.front());
}

// Goes straight to the worker, without begin_library_removal, because the library was hidden and
// recorded before. No one is there to choose an upload, so it ends with publish_after set to
// false.
void MediaLibraryTab::resume_removal(std::int64_t library_id)
{
    append_log(QStringLiteral("Rimozione libreria %1 rimasta in sospeso: la completo.").arg(library_id));
    auto* worker = new MediaLibraryDeleteWorker(m_services.media, library_id);
    connect(worker, &MediaLibraryDeleteWorker::progress, this, [this](int percent, const QString& message) {
        m_progress->setValue(std::clamp(percent, 0, 100));
        append_log(message);
    });
    connect(worker,
            &MediaLibraryDeleteWorker::finished_result,
            this,
            [this](bool ok, const QString& message, const QVariantMap& stats) {
                on_delete_finished(ok, message, stats, false);
            });
    // reset gives the holder its new worker. When removals are resumed in a row, this happens once
    // for each library.
    m_delete_holder.reset(worker);
    m_delete_worker = worker;
    work_started(Work::removal, QStringLiteral("Rimozione"));
    worker->start();
}

// ---- scans

MediaScanWorker* MediaLibraryTab::scan_worker() const
{
    return m_scan_worker.data();
}

void MediaLibraryTab::scan_selected()
{
    const auto id = selected_library_id();
    if (!id) {
        m_prompter.show_box(ui::BoxKind::information,
                            this,
                            QStringLiteral("Scansione"),
                            QStringLiteral("Seleziona una libreria."));
        return;
    }
    // The ordinary scan; refresh_metadata_selected differs just in passing true, which selects the
    // metadata mode of the worker.
    start_scan(*id, false);
}

void MediaLibraryTab::refresh_metadata_selected()
{
    const auto id = selected_library_id();
    if (!id) {
        m_prompter.show_box(ui::BoxKind::information,
                            this,
                            QStringLiteral("Metadati"),
                            QStringLiteral("Seleziona una libreria."));
        return;
    }
    start_scan(*id, true);
}

void MediaLibraryTab::start_scan(std::int64_t library_id, bool refresh_metadata)
{
    start_scan_with(library_id, false, refresh_metadata);
}

// Refuses beside other work, reads the type of the library, saves the settings and then hands over
// to begin_scan. With sync_covers_after the covers are uploaded when the scan has succeeded.
// Several steps return to the event loop, so the scan is not yet running when this method ends.
void MediaLibraryTab::start_scan_with(std::int64_t library_id, bool sync_covers_after, bool refresh_metadata)
{
    // The flag covers the time in which the library is read and the settings are saved, when the
    // holder has no running worker yet. Without it a second click in that gap would start a second
    // scan.
    if (m_scan_holder.running() || m_scan_starting) {
        m_prompter.show_box(ui::BoxKind::information,
                            this,
                            QStringLiteral("Scansione"),
                            QStringLiteral("Una scansione è già in corso."));
        return;
    }
    if (m_cover_holder.running() || m_cover_starting) {
        m_prompter.show_box(ui::BoxKind::information,
                            this,
                            QStringLiteral("Scansione"),
                            QStringLiteral("Una sincronizzazione copertine è già in corso."));
        return;
    }
    // Callers outside the page (the inspector) meet the same refusals as the page's own disabled buttons.
    if (refuse_beside_alignment(QStringLiteral("Scansione")))
        return;
    // Cleared in two places: by begin_scan, or when the settings could not be saved.
    m_scan_starting = true;
    const sm::MediaDb media = m_services.media;
    run_job<Result<std::optional<sm::MediaLibrary>>>(
        [media, library_id] { return sm::get_library(media, library_id); },
        [this, library_id, sync_covers_after, refresh_metadata](
            Result<std::optional<sm::MediaLibrary>> library) {
            // If the library cannot be read or does not exist, the type is empty and the scan is
            // treated like one of a library that holds no music.
            const std::string type = library.ok() && *library ? (*library)->type : std::string();
            if (type == "music") {
                MediaSettingsValues values = read_settings_fields();
                // The combo box is changed before save_settings_then reads the form, so the
                // provider that the rule chose is the one saved and used by this scan.
                if (ensure_tidal_music_profile(values))
                    m_fields->music_scraper_combo->setCurrentText(qs(values.music_scraper));
            }
            // The scan runs on what the page shows: it starts once the save has committed, not at all when
            // the save failed.
            save_settings_then([this, library_id, sync_covers_after, refresh_metadata, type](bool saved) {
                if (!saved) {
                    m_scan_starting = false;
                    return;
                }
                // Left for on_scan_finished, which starts the upload. It is reset for a plain
                // scan, so a request from an earlier one cannot take effect.
                if (sync_covers_after)
                    m_sync_after_scan_library_id = library_id;
                else
                    m_sync_after_scan_library_id.reset();
                begin_scan(library_id, refresh_metadata, type);
            });
        });
}

// Builds and starts the scan worker, once the settings are written. The library id and type are
// remembered, because the finished signal carries neither as an argument.
void MediaLibraryTab::begin_scan(std::int64_t library_id, bool refresh_metadata, const std::string& type)
{
    // The holder takes over from the flag further down in this same call, so there is no moment in
    // which a second scan would be let through.
    m_scan_starting = false;
    m_active_scan_library_id = library_id;
    // on_scan_finished needs it: a music scan publishes the catalogue even when the automatic
    // backup box is not ticked.
    m_active_scan_type = type;
    m_progress->setValue(0);
    MediaScanSetup setup{m_services.media, m_services.index_path(), m_services.tmdb_endpoints};
    auto* worker = new MediaScanWorker(std::move(setup),
                                       library_id,
                                       refresh_metadata ? QStringLiteral("metadata") : QStringLiteral("deep"),
                                       refresh_metadata);
    connect(worker, &MediaScanWorker::progress, this, [this](int percent, const QString& message) {
        m_progress->setValue(std::clamp(percent, 0, 100));
        append_log(message);
    });
    connect(worker, &MediaScanWorker::finished_result, this, &MediaLibraryTab::on_scan_finished);
    m_scan_holder.reset(worker);
    m_scan_worker = worker;
    worker->start();
    // Started first: Pause and Stop follow the running worker.
    work_started(Work::scan, refresh_metadata ? QStringLiteral("Metadati") : QStringLiteral("Scansione"));
    if (refresh_metadata && type == "music")
        append_log(
            QStringLiteral("Aggiornamento metadati musica avviato per libreria %1. Provider: %2 (TIDAL se "
                           "configurato).")
                .arg(library_id)
                .arg(m_fields->music_scraper_combo->currentText()));
    else if (refresh_metadata)
        append_log(QStringLiteral("Aggiornamento metadati avviato per libreria %1.").arg(library_id));
    else
        append_log(
            QStringLiteral("Scansione avviata per libreria %1. Modalità automatica gestita dal file system.")
                .arg(library_id));
}

// Has three ways out. A failure shows a warning and drops the planned cover upload; a requested
// upload goes on to the covers; otherwise a publication is scheduled. The list is refreshed before
// the split, because a scan that failed part of the way may have changed it as well.
void MediaLibraryTab::on_scan_finished(bool ok, const QString& message, const QVariantMap& stats)
{
    append_log(message + QLatin1Char(' ') + stats_text(stats));
    refresh_libraries();
    notify_catalogue_changed();
    if (!ok) {
        work_ended(Work::scan);
        // Without this, the cover upload asked for with the failed scan would still be pending.
        m_sync_after_scan_library_id.reset();
        m_active_scan_library_id.reset();
        m_prompter.show_box(ui::BoxKind::warning, this, QStringLiteral("Scansione"), message);
        return;
    }
    if (const auto covers = m_sync_after_scan_library_id) {
        // The page stays running from the scan into the upload.
        m_sync_after_scan_library_id.reset();
        m_active_scan_library_id.reset();
        append_log(QStringLiteral("Scansione metadata completata. Avvio sincronizzazione copertine."));
        start_cover_sync(*covers);
        // After start_cover_sync has entered its own work. In the reverse order m_live_work could
        // be empty for a moment and the buttons would come back. If the upload could not start,
        // this call is what makes the page idle.
        work_ended(Work::scan);
        return;
    }
    work_ended(Work::scan);
    if (m_active_scan_type == "music") {
        append_log(
            QStringLiteral("Scansione musica completata: rigenero automaticamente il DB app con indici "
                           "Artisti/Generi/Anni gia pronti per l'APK."));
        // Passing true skips the automatic backup box. A configured channel is still required.
        schedule_auto_backup(QStringLiteral("scansione musica completata"), true);
    } else {
        schedule_auto_backup(QStringLiteral("scansione completata"), false);
    }
    m_active_scan_library_id.reset();
}

// Decides whether a publication follows an operation. It needs the box, unless forced, and a
// channel. While another publication runs, the reason is remembered and on_backup_finished takes
// it up; a further request replaces the reason, so several requests end in one backup.
void MediaLibraryTab::schedule_auto_backup(const QString& reason, bool force)
{
    if (!force && !m_fields->auto_backup_check->isChecked())
        return;
    if (chosen_channels(m_selected_backup_channels).empty()) {
        append_log(QStringLiteral("Backup automatico saltato (%1): nessun canale configurato.").arg(reason));
        return;
    }
    if (publishing()) {
        m_pending_auto_backup_reason = reason;
        append_log(QStringLiteral("Backup automatico già in corso, accodo: %1.").arg(reason));
        return;
    }
    // Started later from the event loop, so the caller can finish first. With this object as its
    // context, the timer does nothing once the page is gone. Account, channels and a running
    // publication are checked again when it fires.
    QTimer::singleShot(800, this, [this, reason] { start_media_db_backup(false, reason); });
}

// ---- alignment with the drive, then incremental scraping

namespace {

// A missing key reads as 0, so callers need not test which counters a worker has sent.
std::int64_t count_in(const QVariantMap& stats, const char* key)
{
    return stats.value(QString::fromLatin1(key)).toLongLong();
}

// True as soon as one of the named counters is above zero; missing ones count as zero.
bool any_positive(const QVariantMap& stats, std::initializer_list<const char*> keys)
{
    return std::any_of(keys.begin(), keys.end(), [&](const char* key) { return count_in(stats, key) > 0; });
}

} // namespace

MediaLibraryAlignWorker* MediaLibraryTab::align_worker() const
{
    return m_align_worker.data();
}

MediaLibraryPendingScrapeWorker* MediaLibraryTab::pending_scrape_worker() const
{
    return m_pending_scrape_worker.data();
}

// Arms the check just while the page is idle and has a current library. The check itself starts
// after the delay, in run_selected_library_fs_check.
void MediaLibraryTab::schedule_selected_library_fs_check()
{
    if (current_worker() == nullptr && !m_align_holder.running() && selected_library_id())
        m_fs_check_timer->start(); // a burst of selection changes gives one check
}

// Asks the conditions again, because work may have begun since the timer was armed. The library is
// taken from the selection now and not from the moment of the first change.
void MediaLibraryTab::run_selected_library_fs_check()
{
    const auto id = selected_library_id();
    if (!id || current_worker() != nullptr || m_align_holder.running() || m_fs_check_holder.running())
        return;
    auto* worker = new MediaLibraryFsCheckWorker(m_services.media, m_services.index_path(), *id);
    connect(worker,
            &MediaLibraryFsCheckWorker::finished_result,
            this,
            &MediaLibraryTab::on_library_fs_check_finished);
    // Not entered in m_live_work, so the buttons stay enabled while the check runs.
    // has_running_work does not count it either.
    m_fs_check_holder.reset(worker);
    m_fs_check_worker = worker;
    worker->start();
}

// Logs the result and, if something has changed on the drive, offers an alignment. A failed check
// is only logged, since the person did not ask for it.
void MediaLibraryTab::on_library_fs_check_finished(bool ok, const QString& message, const QVariantMap& result)
{
    m_fs_check_worker = nullptr;
    if (!ok) {
        append_log(QStringLiteral("Controllo rapido file system non riuscito: ") + message);
        return;
    }
    const std::int64_t id = count_in(result, "library_id");
    // An id of 0 means that the result names no library; without one there is nothing to offer,
    // even if changes are reported.
    if (!result.value(QStringLiteral("has_changes")).toBool() || id == 0) {
        append_log(QStringLiteral(
                       "Controllo rapido file system: libreria %1 gia' allineata (%2 file logici, %3 ms).")
                       .arg(id)
                       .arg(count_in(result, "logical_files"))
                       .arg(count_in(result, "elapsed_ms")));
        return;
    }
    // Library and counters together identify one state that was found. The same six numbers are
    // asked about once; if new_files goes from 3 to 4, the signature differs and the question
    // comes again.
    const std::array<std::int64_t, 6> signature{id,
                                                count_in(result, "new_files"),
                                                count_in(result, "removed_items"),
                                                count_in(result, "updated_items"),
                                                count_in(result, "logical_files"),
                                                count_in(result, "media_items")};
    // insert gives false for a state already in the set, so a person who chose to be reminded
    // later is not asked at each click on the library.
    if (!m_fs_prompted_signatures.insert(signature).second)
        return;
    append_log(
        QStringLiteral("Sono state rilevate modifiche nel file system: nuovi %1, rimossi %2, aggiornati %3.")
            .arg(signature[1])
            .arg(signature[2])
            .arg(signature[3]));
    const QString text =
        QStringLiteral("Sono state rilevate modifiche nel file system.\n\nNuovi contenuti trovati: "
                       "%1\nContenuti rimossi: %2\nContenuti aggiornati: %3\n\nVuoi allineare la "
                       "libreria?")
            .arg(signature[1])
            .arg(signature[2])
            .arg(signature[3]);
    if (m_prompter.ask_ok_cancel(ui::BoxKind::information,
                                 this,
                                 QStringLiteral("Modifiche file system rilevate"),
                                 text,
                                 QStringLiteral("Allinea ora"),
                                 QStringLiteral("Ricordamelo piu' tardi")))
        start_align({id});
}

// Shows why an operation cannot start beside an alignment, a removal or a chain, and returns true;
// the caller then has to leave. It returns false without a box when the way is clear.
bool MediaLibraryTab::refuse_beside_alignment(const QString& title)
{
    QString reason;
    // The queue is asked as well as the two holders. It stays filled from one scraping step to the
    // next, when neither worker may be running.
    if (m_align_holder.running() || m_pending_scrape_holder.running() || !m_align_scan_queue.empty())
        reason = QStringLiteral("Un allineamento è già in corso.");
    else if (m_delete_holder.running())
        reason = QStringLiteral("Una rimozione libreria è già in corso.");
    else if (m_catalog_sync_active || m_refresh_all_active)
        reason = QStringLiteral("Attendi il termine dell'operazione in corso.");
    if (reason.isEmpty())
        return false;
    m_prompter.show_box(ui::BoxKind::information, this, title, reason);
    return true;
}

// Explains the alignment and asks before it starts. Unlike a scan it takes several libraries, in
// the order of the table.
void MediaLibraryTab::align_selected()
{
    const auto ids = selected_library_ids();
    if (ids.empty()) {
        m_prompter.show_box(ui::BoxKind::information,
                            this,
                            QStringLiteral("Allineamento"),
                            QStringLiteral("Seleziona una o più librerie."));
        return;
    }
    QStringList preview;
    // At most eight libraries are named, by id where the list has no name for one.
    for (std::size_t i = 0; i < ids.size() && i < 8; ++i) {
        QString name = QString::number(ids[i]);
        for (const auto& row : m_library_rows)
            if (row.id == ids[i] && !row.name.empty())
                name = qs(row.name);
        preview << QStringLiteral("• ") + name;
    }
    // With ten selected, eight are named and this line adds that there are 2 more.
    if (ids.size() > 8)
        preview << QStringLiteral("• ... altre %1").arg(ids.size() - 8);
    const QString text =
        QStringList{QStringLiteral("Quiverly confronterà il database media con la struttura reale del file system per:"),
                    QStringLiteral("• rimuovere dal DB media gli elementi non più presenti;"),
                    QStringLiteral("• aggiungere nuovi file trovati nelle cartelle libreria;"),
                    QStringLiteral("• aggiornare percorsi, cartelle e nomi dei file spostati o rinominati;"),
                    QStringLiteral("• ripulire serie/stagioni orfane;"),
                    QStringLiteral("• accodare il riscraping dei contenuti senza metadati."),
                    QString(),
                    QStringLiteral("Non verranno toccati file Telegram né il DB principale del FileManager."),
                    QString(),
                    QStringLiteral("Librerie selezionate (%1):").arg(ids.size())}
            .join(QLatin1Char('\n')) +
        QLatin1Char('\n') + preview.join(QLatin1Char('\n')) + QStringLiteral("\n\nAvviare l'allineamento?");
    if (m_prompter.ask_yes_no(this, QStringLiteral("Allinea contenuti col file system"), text, false))
        start_align(ids);
}

// Starts the first phase, the comparison with the drive. on_align_finished may add a second one
// that scrapes the libraries in m_align_scan_queue. Both phases share one entry in m_live_work, so
// the page counts as busy until the last library is done.
void MediaLibraryTab::start_align(const std::vector<std::int64_t>& library_ids)
{
    const auto info = [this](const QString& text) {
        m_prompter.show_box(ui::BoxKind::information, this, QStringLiteral("Allineamento"), text);
    };
    // Asked here again although align_selected has had its question answered: the quick check also
    // calls this method, and other work may have started while a question was open.
    if (m_align_holder.running() || m_pending_scrape_holder.running() || !m_align_scan_queue.empty())
        return info(QStringLiteral("Un allineamento è già in corso."));
    if (m_scan_holder.running() || m_scan_starting)
        return info(QStringLiteral("Una scansione è già in corso."));
    if (m_cover_holder.running() || m_cover_starting)
        return info(QStringLiteral("Una sincronizzazione copertine è già in corso."));
    if (m_delete_holder.running())
        return info(QStringLiteral("Una rimozione libreria è già in corso."));
    m_progress->setValue(0);
    m_align_scan_queue.clear();
    m_align_scan_done = 0;
    auto* worker = new MediaLibraryAlignWorker(m_services.media, m_services.index_path(), library_ids);
    connect(worker, &MediaLibraryAlignWorker::progress, this, [this](int percent, const QString& message) {
        m_progress->setValue(std::clamp(percent, 0, 100));
        append_log(message);
    });
    connect(worker, &MediaLibraryAlignWorker::finished_result, this, &MediaLibraryTab::on_align_finished);
    m_align_holder.reset(worker);
    m_align_worker = worker;
    QStringList shown;
    for (const auto id : worker->library_ids())
        shown << QString::number(id);
    worker->start();
    // current_worker does not count an alignment, so in this phase Pause and Stop stay disabled
    // unless another worker is running.
    work_started(Work::alignment, QStringLiteral("Allineamento"));
    append_log(QStringLiteral("Allineamento filesystem avviato per %1 librerie: [%2]")
                   .arg(worker->library_ids().size())
                   .arg(shown.join(QStringLiteral(", "))));
}

// Logs the counts of each library and collects those that need scraping. With an empty queue the
// operation ends here; otherwise start_next_align_scan goes on and closes it.
void MediaLibraryTab::on_align_finished(bool ok, const QString& message, const QVariantMap& result)
{
    m_align_worker = nullptr;
    append_log(message);
    // Built in a local and moved to the member after the success check. A filled member queue
    // counts as a running alignment, so after a failure it would block new work.
    std::vector<std::pair<std::int64_t, QString>> queue;
    for (const QVariant& entry : result.value(QStringLiteral("results")).toList()) {
        const QVariantMap one = entry.toMap();
        const QVariantMap before = one.value(QStringLiteral("before")).toMap();
        const QVariantMap after = one.value(QStringLiteral("after")).toMap();
        const QVariantMap stats = one.value(QStringLiteral("stats")).toMap();
        std::int64_t fs = count_in(stats, "logical_filesystem_files");
        // The logical count is preferred, with the raw file count when it is zero or missing, as
        // in the sync log.
        if (fs == 0)
            fs = count_in(stats, "filesystem_files");
        const auto removed = count_in(stats, "removed_items") + count_in(stats, "removed_orphan_seasons") +
                             count_in(stats, "removed_orphan_series");
        const QString name = before.value(QStringLiteral("name")).toString();
        append_log(QStringLiteral("  - %1: elementi %2 → %3, filesystem logico %4, aggiunti %5, aggiornati %6 "
                                  "(spostati %7, rinominati %8), rimossi %9, metadata mancanti %10, metadata in "
                                  "coda %11")
                       .arg(name)
                       .arg(before.value(QStringLiteral("items")).toLongLong())
                       .arg(after.value(QStringLiteral("items")).toLongLong())
                       .arg(fs)
                       .arg(count_in(stats, "added_items"))
                       .arg(count_in(stats, "updated_items"))
                       .arg(count_in(stats, "moved_items"))
                       .arg(count_in(stats, "renamed_items"))
                       .arg(removed)
                       .arg(count_in(stats, "missing_metadata"))
                       .arg(count_in(stats, "queued_scrape")));
        const std::int64_t id = before.value(QStringLiteral("id")).toLongLong();
        // The counters of removed content are not in this list: a library that merely lost items
        // has nothing new to scrape. An id of 0 or below is skipped.
        if (id > 0 && any_positive(stats,
                                   {"added_items",
                                    "updated_items",
                                    "renamed_items",
                                    "added_series",
                                    "added_seasons",
                                    "missing_metadata",
                                    "queued_scrape"}))
            queue.emplace_back(id, name);
    }
    refresh_libraries();
    notify_catalogue_changed();
    if (!ok) {
        // A failed alignment ends here, without scraping and without a publication.
        work_ended(Work::alignment);
        m_prompter.show_box(ui::BoxKind::warning, this, QStringLiteral("Allineamento"), message);
        return;
    }
    if (!queue.empty()) {
        m_align_scan_queue = std::move(queue);
        m_align_scan_done = 0;
        append_log(QStringLiteral("Allineamento: avvio scraping incrementale per %1 librerie con novita' o "
                                  "metadata mancanti.")
                       .arg(m_align_scan_queue.size()));
        start_next_align_scan();
        return;
    }
    work_ended(Work::alignment);
    // Removed and moved content does count here, since it changes the published catalogue even
    // when there was nothing to scrape. These are the totals of the whole run, not those of one
    // library.
    if (any_positive(result,
                     {"removed_items",
                      "removed_orphan_seasons",
                      "removed_orphan_series",
                      "added_items",
                      "updated_items",
                      "moved_items",
                      "renamed_items",
                      "queued_scrape"}))
        schedule_auto_backup(QStringLiteral("allineamento filesystem completato"), true);
    m_prompter.show_box(ui::BoxKind::information, this, QStringLiteral("Allineamento completato"), message);
}

// Takes one step of the scraping phase. It is called once after the alignment and again after each
// scraped library, and either starts the next worker or closes the whole operation.
void MediaLibraryTab::start_next_align_scan()
{
    // m_align_scan_done is both the number of libraries done and the index of the next one, so
    // reaching the size means that the queue is finished.
    if (m_align_scan_done >= m_align_scan_queue.size()) {
        // Emptied before anything else, because a filled queue makes start_align and
        // refuse_beside_alignment report an alignment in progress.
        m_align_scan_queue.clear();
        m_align_scan_done = 0;
        refresh_libraries();
        work_ended(Work::alignment);
        schedule_auto_backup(QStringLiteral("allineamento e scraping filesystem completati"), true);
        m_prompter.show_box(ui::BoxKind::information,
                            this,
                            QStringLiteral("Allineamento completato"),
                            QStringLiteral("Allineamento completato: nuovi contenuti importati, rimossi eliminati e "
                                           "scraping incrementale completato."));
        return;
    }
    const auto& [id, name] = m_align_scan_queue[m_align_scan_done];
    // With one of four libraries done, the bar begins at 25. The division is by a size above zero,
    // because the end of the queue was handled above.
    m_progress->setValue(static_cast<int>(m_align_scan_done * 100 / m_align_scan_queue.size()));
    auto* worker = new MediaLibraryPendingScrapeWorker(m_services.media, id, 50, nullptr, m_services.tmdb_endpoints);
    connect(worker, &MediaLibraryPendingScrapeWorker::progress, this, &MediaLibraryTab::on_align_scan_progress);
    connect(worker, &MediaLibraryPendingScrapeWorker::finished_result, this, &MediaLibraryTab::on_align_scan_finished);
    m_pending_scrape_holder.reset(worker);
    m_pending_scrape_worker = worker;
    worker->start();
    set_operation_running(true, QStringLiteral("Allineamento")); // Stop now reaches the scraping step
    append_log(QStringLiteral("Scraping incrementale %1/%2: %3.")
                   .arg(m_align_scan_done + 1)
                   .arg(m_align_scan_queue.size())
                   .arg(name.isEmpty() ? QString::number(id) : name));
}

// Turns the progress of one library into that of the whole queue. In the second of four libraries
// at 50 percent this gives (1 + 0.5) / 4 * 100 = 37.5, shown as 37.
void MediaLibraryTab::on_align_scan_progress(int percent, const QString& message)
{
    // At least 1, so a report that arrives after the queue was emptied does not divide by zero.
    const double count = static_cast<double>(std::max<std::size_t>(1, m_align_scan_queue.size()));
    const double part = static_cast<double>(std::clamp(percent, 0, 100)) / 100.0;
    const int overall = static_cast<int>((static_cast<double>(m_align_scan_done) + part) / count * 100.0);
    m_progress->setValue(std::clamp(overall, 0, 100));
    append_log(QStringLiteral("Scraping incrementale: ") + message);
}

// Logs the result of one library and goes on with the next. A failure ends the alignment and
// leaves the remaining libraries of the queue unscraped.
void MediaLibraryTab::on_align_scan_finished(bool ok, const QString& message, const QVariantMap& result)
{
    // Cleared before work_ended or the next start, so that the buttons are not worked out from a
    // worker that has finished.
    m_pending_scrape_worker = nullptr;
    const std::size_t count = std::max<std::size_t>(1, m_align_scan_queue.size());
    QString name;
    // The index is tested because it is valid only while the queue still holds this library.
    if (m_align_scan_done < m_align_scan_queue.size()) {
        const auto& entry = m_align_scan_queue[m_align_scan_done];
        name = entry.second.isEmpty() ? QString::number(entry.first) : entry.second;
    }
    append_log(QStringLiteral("Scraping incrementale completato %1/%2: %3 - %4 %5")
                   .arg(m_align_scan_done + 1)
                   .arg(count)
                   .arg(name, message, stats_text(result)));
    if (!ok) {
        // Drops the libraries that were still waiting and lets another alignment start.
        m_align_scan_queue.clear();
        m_align_scan_done = 0;
        refresh_libraries();
        work_ended(Work::alignment);
        m_prompter.show_box(ui::BoxKind::warning,
                            this,
                            QStringLiteral("Allineamento"),
                            QStringLiteral("Scraping incrementale fallito su %1: %2").arg(name, message));
        return;
    }
    // Counted before start_next_align_scan, which uses the number as the index of the library to
    // take.
    ++m_align_scan_done;
    refresh_libraries();
    notify_catalogue_changed();
    start_next_align_scan();
}

// ---- covers, episode images, the stream bots, the library bots and the connection tests

MediaCoverSyncWorker* MediaLibraryTab::cover_worker() const
{
    return m_cover_worker.data();
}

StreamBotCacheRefreshWorker* MediaLibraryTab::stream_bot_refresh_worker() const
{
    return m_stream_bot_worker.data();
}

// Runs a scan first and uploads the covers afterwards: the request is kept in
// m_sync_after_scan_library_id, and on_scan_finished starts the upload. A running cover upload or
// alignment is refused further on, by start_scan_with.
void MediaLibraryTab::sync_covers_selected()
{
    const auto id = selected_library_id();
    const auto info = [this](const QString& text) {
        m_prompter.show_box(ui::BoxKind::information, this, QStringLiteral("Copertine"), text);
    };
    if (!id)
        return info(QStringLiteral("Seleziona una libreria."));
    if (m_scan_holder.running() || m_scan_starting)
        return info(QStringLiteral("Una scansione è già in corso."));
    append_log(QStringLiteral("Aggiornamento metadata/copertine avviato prima della sincronizzazione."));
    // start_scan saves the settings itself before the scan starts.
    start_scan_with(*id, true, false);
}

// Prepares an upload in stages: it gets the factory, saves the settings, builds the job on the
// pool and then starts the worker. Work::covers is entered at the beginning, so each way out after
// that has to end it, as the two failure branches do.
void MediaLibraryTab::start_cover_sync(std::int64_t library_id)
{
    const auto not_ready = [this] {
        m_prompter.show_box(ui::BoxKind::warning,
                            this,
                            QStringLiteral("Copertine"),
                            QStringLiteral("Client Telegram non pronto. Effettua il login prima."));
    };
    // An empty function stands for a missing login as well as for a missing cover service, so one
    // message serves both.
    auto make = ui::usable_account(m_services.current_account) && m_services.cover_sync
                    ? m_services.cover_sync()
                    : std::function<std::shared_ptr<media::writeback::CoverSync>(std::int64_t)>();
    if (!make)
        return not_ready();
    if (m_cover_holder.running() || m_cover_starting) {
        m_prompter.show_box(ui::BoxKind::information,
                            this,
                            QStringLiteral("Copertine"),
                            QStringLiteral("Sincronizzazione copertine già in corso."));
        return;
    }
    // Covers the time until the worker runs. start_scan_with, start_align and a second upload ask
    // this flag beside the holder.
    m_cover_starting = true;
    work_started(Work::covers, QStringLiteral("Copertine"));
    // The job reads the account's session on its loop (a bounded wait): on the pool, never here.
    save_settings_then([this, library_id, make, not_ready](bool saved) {
        if (!saved) {
            m_cover_starting = false;
            work_ended(Work::covers);
            return;
        }
        // A second job and not part of the save, because the factory may wait for the account's
        // loop and must not hold up the GUI thread.
        run_job<std::shared_ptr<media::writeback::CoverSync>>(
            [make, library_id] { return make(library_id); },
            [this, library_id, not_ready](std::shared_ptr<media::writeback::CoverSync> job) {
                m_cover_starting = false;
                // The factory may still give nothing after the checks above. The work entered
                // earlier is then ended, and the person sees the same message as without a login.
                if (!job) {
                    work_ended(Work::covers);
                    return not_ready();
                }
                begin_cover_sync(library_id, std::move(job));
            });
    });
}

// Starts the worker for a job that is ready. Work::covers was entered by start_cover_sync, so the
// state of the buttons is just worked out again here; a second entry would be left over after
// work_ended, which removes one.
void MediaLibraryTab::begin_cover_sync(std::int64_t library_id,
                                       std::shared_ptr<media::writeback::CoverSync> job)
{
    m_progress->setValue(0);
    auto* worker = new MediaCoverSyncWorker(std::move(job));
    connect(worker, &MediaCoverSyncWorker::progress, this, [this](int percent, const QString& message) {
        m_progress->setValue(std::clamp(percent, 0, 100));
        append_log(message);
    });
    connect(worker, &MediaCoverSyncWorker::finished_result, this, &MediaLibraryTab::on_cover_finished);
    m_cover_holder.reset(worker);
    m_cover_worker = worker;
    worker->start();
    set_operation_running(true, QStringLiteral("Copertine")); // Pause and Stop now reach the upload
    append_log(QStringLiteral("Sincronizzazione copertine avviata per libreria %1").arg(library_id));
}

// Ends the upload, called when it succeeds and when it fails. No publication follows: the log
// tells the person how to send the database by hand.
void MediaLibraryTab::on_cover_finished(bool ok, const QString& message, const QVariantMap& counts)
{
    append_log(message + QLatin1Char(' ') + stats_text(counts));
    work_ended(Work::covers);
    refresh_libraries();
    if (!ok) {
        m_prompter.show_box(ui::BoxKind::warning, this, QStringLiteral("Copertine"), message);
        return;
    }
    notify_catalogue_changed();
    // The hint is left out while a scan runs.
    if (!m_scan_holder.running())
        append_log(QStringLiteral(
            "Copertine sincronizzate. Usa Backup DB su Telegram se vuoi inviare subito il DB."));
}

// Works for libraries of type "series". It switches on the library's own option for episode images
// and then starts an ordinary scan, which finds the missing ones. Nothing here switches the option
// off again, so later scans keep it.
void MediaLibraryTab::download_missing_episode_images_selected()
{
    const auto info = [this](const QString& text) {
        m_prompter.show_box(ui::BoxKind::information, this, QStringLiteral("Immagini episodi"), text);
    };
    const auto id = selected_library_id();
    if (!id)
        return info(QStringLiteral("Seleziona una libreria Serie TV."));
    const sm::MediaDb media = m_services.media;
    run_job<Result<std::optional<sm::MediaLibrary>>>(
        [media, id] { return sm::get_library(media, *id); },
        [this, id, info, media](Result<std::optional<sm::MediaLibrary>> library) {
            if (!library.ok() || !*library || (*library)->type != "series")
                return info(QStringLiteral("Questa azione è disponibile solo per librerie Serie TV."));
            // Asked after the read, because a scan may have started in the meantime, and before
            // the option is written, so a refused request leaves the library unchanged.
            if (m_scan_holder.running() || m_scan_starting)
                return info(QStringLiteral("Una scansione è già in corso."));
            if (m_cover_holder.running() || m_cover_starting)
                return info(QStringLiteral("Una sincronizzazione copertine è già in corso."));
            run_job<Result<void>>(
                [media, id] { return sm::set_library_download_episode_images(media, *id, true); },
                [this, id](Result<void> set) {
                    if (!set.ok()) {
                        m_prompter.show_box(ui::BoxKind::warning,
                                            this,
                                            QStringLiteral("Immagini episodi"),
                                            qs(set.error().message));
                        return;
                    }
                    refresh_libraries();
                    append_log(QStringLiteral("Scarico solo le immagini episodio mancanti: opzione libreria "
                                              "abilitata e scansione avviata."));
                    // Starts after the option has been written, so the scan reads it as switched
                    // on.
                    start_scan(*id, false);
                });
        });
}

// Reads which channels the files use, asks, and starts the worker that checks the bots. The number
// read here serves the question and the log; the worker is given the reader itself and not this
// list.
void MediaLibraryTab::refresh_stream_bot_cache()
{
    const QString title = QStringLiteral("Aggiorna bot streaming");
    if (current_worker() != nullptr || m_catalog_sync_active || m_refresh_all_active) {
        m_prompter.show_box(ui::BoxKind::information,
                            this,
                            title,
                            QStringLiteral("Attendi il termine dell'operazione in corso."));
        return;
    }
    // The service may be missing, or may be there and return an empty function while it is not
    // ready. Both lead to the warning.
    StreamBotRefresh refresh = m_services.stream_bots ? m_services.stream_bots() : StreamBotRefresh();
    if (!refresh) {
        m_prompter.show_box(ui::BoxKind::warning,
                            this,
                            title,
                            QStringLiteral("StreamBotPool non pronto. Avvia il server e completa il login "
                                           "Telegram prima del check."));
        return;
    }
    StreamingChannelReader channels = m_services.streaming_channels;
    // Without a reader from outside, the channels come from the media database and the index. The
    // path function is captured and not its result, so the path is asked for when the read runs.
    if (!channels)
        channels = [media = m_services.media, index = m_services.index_path] {
            return sm::list_streaming_channel_refs(media, index(), 1000);
        };
    using Read = Result<std::vector<sm::StreamingChannel>>;
    run_job<Read>(
        [channels] { return channels(); },
        [this, title, refresh, channels](Read read) {
            // A failed read and an empty one show the same message; the error itself goes to the
            // log.
            if (!read.ok() || read->empty()) {
                if (!read.ok())
                    logger()->warn("Canali stream non leggibili: {}", read.error().message);
                m_prompter.show_box(ui::BoxKind::information,
                                    this,
                                    title,
                                    QStringLiteral("Non ho trovato canali usati dai file nel DB media o "
                                                   "nel File Manager."));
                return;
            }
            const auto count = read->size();
            if (!m_prompter.ask_yes_no(this,
                                       title,
                                       QStringLiteral("Controllare i bot configurati su %1 canali usati "
                                                      "dai file e aggiornare la cache stream?")
                                           .arg(count),
                                       true))
                return;
            if (current_worker() != nullptr || m_catalog_sync_active || m_refresh_all_active)
                return; // something started while the question was open
            auto* worker = new StreamBotCacheRefreshWorker(refresh, channels);
            connect(worker,
                    &StreamBotCacheRefreshWorker::progress,
                    this,
                    [this](int percent, const QString& message) {
                        m_progress->setValue(std::clamp(percent, 0, 100));
                        if (!message.isEmpty())
                            append_log(message);
                    });
            connect(worker,
                    &StreamBotCacheRefreshWorker::finished_result,
                    this,
                    &MediaLibraryTab::on_stream_bot_cache_finished);
            m_stream_bot_holder.reset(worker);
            m_stream_bot_worker = worker;
            m_progress->setValue(0);
            append_log(QStringLiteral("Aggiorna bot streaming: avvio check su %1 canali.").arg(count));
            worker->start();
            work_started(Work::stream_bots, QStringLiteral("bot streaming"));
        });
}

void MediaLibraryTab::on_stream_bot_cache_finished(bool ok, const QString& message, const QVariantMap& result)
{
    // Cleared before work_ended, because the Stop button is worked out there from the workers that
    // are still known.
    m_stream_bot_worker = nullptr;
    work_ended(Work::stream_bots);
    if (ok)
        m_progress->setValue(100);
    append_log((ok ? QStringLiteral("Aggiorna bot streaming completato: ")
                   : QStringLiteral("Aggiorna bot streaming errore: ")) +
               message);
    // An empty result has no counters, and a line of zeros would say nothing.
    if (!result.isEmpty())
        append_log(QStringLiteral("Report bot streaming: canali=%1 bot=%2 ok=%3")
                       .arg(result.value(QStringLiteral("channels")).toLongLong())
                       .arg(result.value(QStringLiteral("bots")).toLongLong())
                       .arg(result.value(QStringLiteral("ok_count")).toLongLong()));
    m_prompter.show_box(ok ? ui::BoxKind::information : ui::BoxKind::warning,
                        this,
                        QStringLiteral("Aggiorna bot streaming"),
                        message);
}

// Climbs the parent widgets to the nearest one that can select a sub-page, then looks for the tab
// by its title. The title has to match the text of the tab exactly. Without such a parent, as when
// the page stands alone, a message says where to look.
void MediaLibraryTab::open_library_bots_tab()
{
    const QString title = QStringLiteral("Bot Librerie");
    for (QWidget* up = parentWidget(); up != nullptr; up = up->parentWidget()) {
        // Gives null for a parent without this interface, and the climb goes on.
        auto* pages = dynamic_cast<ui::SubPageSelection*>(up);
        if (pages == nullptr)
            continue;
        // The server page: its sub-page stack lists "Bot Librerie" when the build has that page.
        for (QTabWidget* tabs : up->findChildren<QTabWidget*>(QString(), Qt::FindDirectChildrenOnly))
            for (int i = 0; i < tabs->count(); ++i)
                if (tabs->tabText(i) == title) {
                    pages->select_subtab(QVariant(i));
                    return;
                }
        // The nearest parent with the interface decides: if it has no such tab, the search does
        // not go further up.
        m_prompter.show_box(
            ui::BoxKind::information, this, title, QStringLiteral("Scheda Bot Librerie non disponibile."));
        return;
    }
    m_prompter.show_box(ui::BoxKind::information,
                        this,
                        title,
                        QStringLiteral("Apri il tab Server per accedere a Bot Librerie."));
}

// Tests the key as it stands in the field. The values are collected before the save and carried to
// the worker, so the test uses what was typed at the click. The outcome of the save is not looked
// at.
void MediaLibraryTab::test_metadata_connection()
{
    const QString key = m_fields->tmdb_key_edit->text().trimmed();
    if (key.isEmpty()) {
        m_prompter.show_box(ui::BoxKind::information,
                            this,
                            QStringLiteral("Metadata"),
                            QStringLiteral("Inserisci prima una TMDB key."));
        return;
    }
    if (m_tmdb_holder.running())
        return;
    media::scrapers::ScraperContext context;
    context.language = m_fields->language_combo->currentText().toStdString();
    const QString country = m_fields->country_edit->text().trimmed();
    // An empty country falls back to "IT", as in the TIDAL test below.
    context.country = country.isEmpty() ? std::string("IT") : country.toStdString();
    context.tmdb_api_key = key.toStdString();
    context.image_cache_dir = m_fields->image_cache_edit->text().toStdString();
    // Disabled before the save, so that there is no second click while no worker is running yet.
    // on_tmdb_test_finished gives it back.
    m_buttons.at("metadata_test_btn")->setEnabled(false);
    save_settings_then([this, context](bool) {
        // The search runs on its own thread: TMDB may take its whole time-out to answer.
        auto* worker = new TmdbConnectionTestWorker(context, m_services.tmdb_endpoints);
        connect(worker,
                &TmdbConnectionTestWorker::finished_result,
                this,
                &MediaLibraryTab::on_tmdb_test_finished);
        m_tmdb_holder.reset(worker);
        m_tmdb_worker = worker;
        worker->start();
    });
}

// Reports the test in the log and in a box. The result is split by the outcome text: "none" is a
// search that worked but found nothing, "failed" gets a heading before its message, and other
// outcomes show the message as it is.
void MediaLibraryTab::on_tmdb_test_finished(bool ok, const QString& message, const QString& outcome)
{
    m_tmdb_worker = nullptr;
    // Enabled only when no operation is live. set_operation_running keeps this button disabled
    // during work and will enable it when the last operation ends.
    m_buttons.at("metadata_test_btn")->setEnabled(m_live_work.empty());
    const QString title = QStringLiteral("Metadata");
    if (ok) {
        append_log(message);
        m_prompter.show_box(ui::BoxKind::information, this, title, message);
    } else if (outcome == QLatin1String("none")) {
        append_log(QStringLiteral("TMDB: test completato, nessun risultato per Matrix (1999)."));
        m_prompter.show_box(ui::BoxKind::warning, this, title, message);
    } else if (outcome == QLatin1String("failed")) {
        append_log(QStringLiteral("TMDB errore: ") + message);
        m_prompter.show_box(
            ui::BoxKind::warning, this, title, QStringLiteral("Test TMDB non riuscito:\n") + message);
    } else {
        append_log(QStringLiteral("TMDB errore: ") + message);
        m_prompter.show_box(ui::BoxKind::warning, this, title, message);
    }
}

// Saves the credentials and tests them on a worker. m_tidal_starting covers the save, when the
// holder is not running yet, as in the scan and the cover upload.
void MediaLibraryTab::test_tidal_connection()
{
    if (m_tidal_holder.running() || m_tidal_starting) {
        m_prompter.show_box(ui::BoxKind::information,
                            this,
                            QStringLiteral("TIDAL"),
                            QStringLiteral("Test connessione già in corso."));
        return;
    }
    // Before the save, so that a change of the music provider is written together with the
    // credentials.
    apply_tidal_rule();
    m_buttons.at("test_tidal_btn")->setEnabled(false);
    const QString id = m_fields->tidal_client_id_edit->text().trimmed();
    const QString secret = m_fields->tidal_client_secret_edit->text().trimmed();
    // Put in capitals, so "it" and "IT" are the same country for the test. The field keeps what
    // was typed.
    QString country = m_fields->tidal_country_edit->text().trimmed().toUpper();
    if (country.isEmpty())
        country = QStringLiteral("IT");
    m_tidal_starting = true;
    save_settings_then([this, id, secret, country](bool) {
        m_tidal_starting = false;
        append_log(QStringLiteral("TIDAL: credenziali salvate, test connessione avviato."));
        auto* worker = new TidalConnectionTestWorker(id, secret, country, m_services.media);
        connect(worker,
                &TidalConnectionTestWorker::finished_result,
                this,
                &MediaLibraryTab::on_tidal_test_finished);
        m_tidal_holder.reset(worker);
        m_tidal_worker = worker;
        worker->start();
    });
}

void MediaLibraryTab::on_tidal_test_finished(bool ok, const QString& message)
{
    m_tidal_worker = nullptr;
    // Enabled directly: this button is not in the list that set_operation_running switches, so no
    // other place gives it back.
    m_buttons.at("test_tidal_btn")->setEnabled(true);
    if (!ok) {
        append_log(QStringLiteral("TIDAL errore: ") + message);
        m_prompter.show_box(ui::BoxKind::warning, this, QStringLiteral("TIDAL"), message);
        return;
    }
    append_log(QStringLiteral("TIDAL: ") + message);
    // The rule is applied again after a successful test, since the form may have changed while it
    // ran, and the result is saved without a follow-up.
    apply_tidal_rule();
    save_settings_then({});
    m_prompter.show_box(ui::BoxKind::information, this, QStringLiteral("TIDAL"), message);
}

// ---- publication to the backup channels and restore

void MediaLibraryTab::set_selected_backup_channels(std::vector<std::string> ids)
{
    // Changes the choice held by the page. It reaches the database with the next save of the
    // settings.
    m_selected_backup_channels = std::move(ids);
    update_channels_summary();
}

// Collects what a backup or restore worker needs. It is called on the GUI thread before the worker
// starts, so the worker reads nothing from the page. The index path is asked for at this moment.
MediaDbJobSetup MediaLibraryTab::job_setup(const ui::CurrentAccount& account) const
{
    MediaDbJobSetup setup;
    setup.media = m_services.media;
    setup.client = account.client;
    setup.loop = account.loop;
    setup.index_db = m_services.index_path();
    setup.publish = m_services.publish;
    setup.restore = m_services.restore;
    setup.get_me = m_services.library_bot_get_me;
    setup.factory = m_services.telegram;
    return setup;
}

// Fills the list of channels, live when force_refresh is set and from the cache otherwise. With
// open_dialog, problems are shown in a box and the picker opens when the list is there; without
// it, a missing login is silent and an error goes to the log.
void MediaLibraryTab::load_available_channels(bool force_refresh, bool open_dialog)
{
    const auto account = ui::usable_account(m_services.current_account);
    if (!account) {
        if (open_dialog)
            m_prompter.show_box(ui::BoxKind::warning,
                                this,
                                QStringLiteral("Canali backup DB"),
                                QStringLiteral("Client Telegram non pronto. Effettua il login prima."));
        return;
    }
    // Tells a picker opened in the meantime to show that the list is on its way, and keeps
    // open_channel_picker from starting a second read.
    m_channels_loading = true;
    auto reader = m_services.channels;
    // The account is copied into the job, so its client and loop stay the same for this read even
    // if the page's account changes.
    run_job<Result<std::vector<ChannelChoice>>>(
        [reader, account = *account, force_refresh] { return reader(account, force_refresh); },
        [this, open_dialog](Result<std::vector<ChannelChoice>> loaded) {
            // Cleared first, because the branch at the end can open the picker, which takes this
            // flag as its loading state.
            m_channels_loading = false;
            if (!loaded.ok()) {
                logger()->error("Caricamento canali backup media fallito: {}", loaded.error().message);
                // An open picker stops saying it is loading; the list keeps what it had.
                if (m_open_picker)
                    m_open_picker->set_channels(m_available_channels);
                if (open_dialog)
                    m_prompter.show_box(ui::BoxKind::warning,
                                        this,
                                        QStringLiteral("Canali backup DB"),
                                        QStringLiteral("Impossibile caricare i canali:\n") +
                                            qs(loaded.error().message));
                return;
            }
            // After an error this line is not reached, so a failed read leaves the former list in
            // place.
            m_available_channels = std::move(loaded).value();
            update_channels_summary();
            // A picker that is already open is updated where it stands; otherwise one is opened if
            // the caller asked for it.
            if (m_open_picker)
                m_open_picker->set_channels(m_available_channels);
            else if (open_dialog)
                pick_backup_channels();
        });
}

void MediaLibraryTab::pick_backup_channels()
{
    open_channel_picker();
}

// Shows the picker and stores the choice if it is accepted. chosen is called afterwards with the
// answer, so it finds the new ids in m_selected_backup_channels. If a picker is open already, the
// call returns without calling chosen.
void MediaLibraryTab::open_channel_picker(std::function<void(bool accepted)> chosen)
{
    if (m_open_picker)
        return;
    // With no channels known and no read on its way, a cached read is started first. Its result
    // can arrive while exec runs its event loop, and it then reaches the dialog through
    // m_open_picker.
    if (m_available_channels.empty() && !m_channels_loading)
        load_available_channels(false, false);
    ChannelBackupPickerDialog dialog(
        m_available_channels, m_selected_backup_channels, this, m_channels_loading);
    // Points to a dialog on the stack, so it is valid only during exec and has to be cleared as
    // soon as exec returns.
    m_open_picker = &dialog;
    const bool accepted = dialog.exec() == QDialog::Accepted;
    m_open_picker = nullptr;
    if (accepted) {
        std::vector<std::string> ids;
        for (const auto& [title, id] : dialog.selected_channels())
            ids.push_back(id);
        set_selected_backup_channels(std::move(ids));
    }
    if (chosen)
        chosen(accepted);
}

// The settings are written first, so the copy that gets published holds what the form shows. If
// the save fails nothing is published, and save_settings_then has shown the reason.
void MediaLibraryTab::backup_to_telegram()
{
    save_settings_then([this](bool saved) {
        if (saved)
            start_media_db_backup(true, QStringLiteral("backup manuale"));
    });
}

// Publishes the same way as a manual backup, but passes false for encryption whatever the form
// says. start_media_db_backup takes that as a run for the app database and words its label and log
// to match.
void MediaLibraryTab::rebuild_app_db_artifacts()
{
    const QString title = QStringLiteral("Rigenera DB app");
    // A running publication is not refused here; start_media_db_backup queues the request in that
    // case.
    if (current_worker() != nullptr || m_catalog_sync_active) {
        m_prompter.show_box(ui::BoxKind::information,
                            this,
                            title,
                            QStringLiteral("Attendi il termine dell'operazione in corso."));
        return;
    }
    if (chosen_channels(m_selected_backup_channels).empty()) {
        m_prompter.show_box(ui::BoxKind::warning,
                            this,
                            title,
                            QStringLiteral("Configura almeno un canale Telegram per il DB media."));
        return;
    }
    const QStringList lines{
        QStringLiteral("Rigenerare e pubblicare gli artefatti Android/TV dal DB media attuale?"),
        QString(),
        QStringLiteral("Questa operazione NON rifà scraping e NON rifà match metadata."),
        QStringLiteral("Crea e invia soltanto:"),
        QStringLiteral("• snapshot Android ottimizzato completo;"),
        QStringLiteral("• snapshot Android no_music per TV con formula compatta 350-400 MB target;"),
        QStringLiteral("• tabelle app per card, dettaglio, episodi e immagini low/high;"),
        QStringLiteral("• manifest leggero;"),
        QStringLiteral("• patch incrementale se esiste una baseline precedente."),
        QString(),
        QStringLiteral(
            "Prima della pulizia JSON estrae clearlogo, trailer, rating, trama e dati TMDB utili; poi "
            "rimuove cache desktop pesanti non necessarie all'APK."),
        QString(),
        QStringLiteral(
            "Usala dopo un aggiornamento di Quiverly Desktop o quando vuoi riallineare il formato DB app "
            "senza ripassare da scansione lunga."),
    };
    if (!m_prompter.ask_yes_no(this, title, lines.join(QLatin1Char('\n')), false))
        return;
    save_settings_then([this](bool saved) {
        if (saved)
            start_media_db_backup(true, QStringLiteral("rigenera artefatti Android/TV"), false);
    });
}

// Starts a publication. manual decides where a refusal goes: a box for a person, the log for an
// automatic run. encrypted_override replaces the encryption box of the form when set, and an
// explicit false also marks the run as one for the app database.
void MediaLibraryTab::start_media_db_backup(bool manual,
                                            const QString& reason,
                                            std::optional<bool> encrypted_override)
{
    const QString title = QStringLiteral("Backup DB media");
    const auto account = ui::usable_account(m_services.current_account);
    if (!account) {
        if (manual)
            m_prompter.show_box(
                ui::BoxKind::warning,
                this,
                title,
                QStringLiteral("Client Telegram non pronto. Avvia/autentica Quiverly prima."));
        else
            append_log(
                QStringLiteral("Backup automatico saltato (%1): client Telegram non pronto.").arg(reason));
        return;
    }
    const auto channels = chosen_channels(m_selected_backup_channels);
    if (channels.empty()) {
        if (manual)
            m_prompter.show_box(ui::BoxKind::warning,
                                this,
                                title,
                                QStringLiteral("Configura almeno un canale Telegram per il DB media."));
        else
            append_log(
                QStringLiteral("Backup automatico saltato (%1): nessun canale configurato.").arg(reason));
        return;
    }
    if (publishing()) {
        // Remembered for on_backup_finished, which runs one more backup when this one has
        // succeeded. An empty reason would read as nothing queued, so it gets a text.
        m_pending_auto_backup_reason = reason.isEmpty() ? QStringLiteral("backup richiesto") : reason;
        append_log(QStringLiteral("Backup DB media già in corso."));
        return;
    }
    m_progress->setValue(0);
    const bool app_only = encrypted_override.has_value() && !*encrypted_override;
    // value_or reads the form's box even when the override is set, but uses it only without one.
    const bool encrypted = encrypted_override.value_or(m_fields->encrypt_check->isChecked());
    MediaSettingsValues values = read_settings_fields();
    const auto variants = selected_publish_variants(values);
    auto* worker =
        new MediaDbBackupWorker(job_setup(*account), qlist(channels), encrypted, nullptr, qlist(variants));
    connect(worker, &MediaDbBackupWorker::progress, this, &MediaLibraryTab::on_backup_progress);
    connect(worker, &MediaDbBackupWorker::finished_result, this, &MediaLibraryTab::on_backup_finished);
    m_backup_holder.reset(worker);
    m_backup_worker = worker;
    worker->start();
    work_started(Work::backup, app_only ? QStringLiteral("DB app") : QStringLiteral("Backup DB"));
    const QString shown = reason.isEmpty() ? QStringLiteral("manuale") : reason;
    if (app_only)
        append_log(QStringLiteral(
                       "Rigenerazione artefatti Android/TV avviata (%1): pubblico snapshot full/no_music, "
                       "manifest e patch senza backup cifrato.")
                       .arg(shown));
    else
        append_log(
            QStringLiteral("Backup DB media avviato (%1). Verrà caricato il DB .db.gz compatibile app.")
                .arg(shown));
}

void MediaLibraryTab::on_backup_progress(int percent, const QString& message)
{
    m_progress->setValue(std::clamp(percent, 0, 100));
    append_log(message);
}

// Ends a publication that was not started by a chain, then serves those who waited for it: first a
// chain that had reached its own publication, then a queued automatic backup.
void MediaLibraryTab::on_backup_finished(bool ok, const QString& message, const QVariantMap& result)
{
    append_log(message + QLatin1Char(' ') + stats_text(result));
    m_backup_worker = nullptr;
    work_ended(Work::backup);
    // Taken out at once, so that the reason is used a single time and a request made from here on
    // is stored as a new one.
    const QString queued = m_pending_auto_backup_reason;
    m_pending_auto_backup_reason.clear();
    // A chain that reached its publication meanwhile publishes now, with its own worker.
    if (const Chain waiting = std::exchange(m_chain_waiting_backup, Chain::none); waiting != Chain::none)
        QTimer::singleShot(0, this, [this, waiting] {
            // Looked at again when the timer fires, because the chain may have ended since, for
            // example after a stop.
            if (waiting == Chain::catalog_sync && m_catalog_sync_active)
                catalog_sync_publish();
            else if (waiting == Chain::refresh_all && m_refresh_all_active)
                start_refresh_all_app_db_backup();
        });
    // After a failure the queued request is dropped along with it.
    if (!ok) {
        m_prompter.show_box(ui::BoxKind::warning, this, QStringLiteral("Backup DB media"), message);
        return;
    }
    if (!queued.isEmpty()) {
        append_log(QStringLiteral("Eseguo backup accodato: %1").arg(queued));
        // Forced, because the request had passed its own checks when it was queued. If the waiting
        // chain publishes first, schedule_auto_backup finds it running and queues the reason
        // again.
        schedule_auto_backup(queued, true);
    }
}

// Checks the login, refuses beside other work, asks, and then finds the channels to search. With
// configured channels the restore starts at once; without them the person picks the channels first
// and the restore starts from the picker's callback.
void MediaLibraryTab::restore_from_telegram()
{
    const QString title = QStringLiteral("Ripristino DB media");
    if (!ui::usable_account(m_services.current_account)) {
        m_prompter.show_box(ui::BoxKind::warning, this, title, QStringLiteral("Client Telegram non pronto."));
        return;
    }
    // Asked of the workers themselves: a scan left running after an outside backup ended still refuses.
    if (current_worker() != nullptr || m_catalog_sync_active || m_refresh_all_active ||
        m_delete_holder.running() || m_align_holder.running() || !m_align_scan_queue.empty() ||
        publishing() || m_restore_worker != nullptr) {
        m_prompter.show_box(ui::BoxKind::information,
                            this,
                            title,
                            QStringLiteral("Attendi il termine dell'operazione in corso."));
        return;
    }
    if (!m_prompter.ask_yes_no(
            this,
            title,
            QStringLiteral("Ripristinare l'ultimo media DB da Telegram? Il DB attuale verrà "
                           "salvato prima."),
            false))
        return;
    // The configured channels are used without showing the picker.
    const auto channels = chosen_channels(m_selected_backup_channels);
    if (!channels.empty()) {
        start_restore(qlist(channels));
        return;
    }
    // A fresh data root knows no backup channel yet: the person names the one that holds the backup.
    // The cached list of a new machine holds at most Saved Messages: the channels it runs come live.
    if (m_available_channels.size() <= 1)
        load_available_channels(true, false);
    // The picker has stored the choice in m_selected_backup_channels, so it is read again here.
    // Accepting with nothing ticked counts as giving up.
    open_channel_picker([this](bool accepted) {
        const auto picked = chosen_channels(m_selected_backup_channels);
        if (!accepted || picked.empty()) {
            append_log(QStringLiteral("Ripristino DB media annullato: nessun canale scelto."));
            return;
        }
        start_restore(qlist(picked));
    });
}

void MediaLibraryTab::start_restore(const QStringList& channels)
{
    // Asked again, because the login may have ended while the question or the picker was open.
    const auto account = ui::usable_account(m_services.current_account);
    if (!account)
        return;
    m_progress->setValue(0);
    auto* worker = new MediaDbRestoreWorker(job_setup(*account), channels);
    connect(worker, &MediaDbRestoreWorker::progress, this, [this](int percent, const QString& message) {
        m_progress->setValue(std::clamp(percent, 0, 100));
        append_log(message);
    });
    // The run waits for the answer; the page's question is asked here, on the GUI thread.
    connect(worker,
            &MediaDbRestoreWorker::fewer_found,
            this,
            &MediaLibraryTab::on_restore_fewer,
            Qt::BlockingQueuedConnection);
    // From the swap on, the restore is no longer to be stopped. set_operation_running keeps to the
    // same rule by asking swapping(), so a later call does not enable the button again.
    connect(worker, &MediaDbRestoreWorker::swap_started, this, [this] {
        m_stop->setEnabled(false);
        m_pause->setEnabled(false);
    });
    connect(worker, &MediaDbRestoreWorker::finished_result, this, &MediaLibraryTab::on_restore_finished);
    m_restore_holder.reset(worker);
    m_restore_worker = worker;
    worker->start();
    work_started(Work::restore, QStringLiteral("Ripristino DB"));
    append_log(QStringLiteral("Ripristino DB media avviato da %1 canali.").arg(channels.size()));
}

// Runs on the GUI thread while the worker's thread waits inside the blocking signal, so the answer
// is set before the worker goes on. Code here must not wait for that worker, or both would stand
// still.
void MediaLibraryTab::on_restore_fewer(qlonglong live_libraries,
                                       qlonglong live_items,
                                       qlonglong backup_libraries,
                                       qlonglong backup_items)
{
    const bool accept = m_prompter.ask_yes_no(
        this,
        QStringLiteral("Ripristino DB media"),
        QStringLiteral(
            "Il backup contiene meno contenuti del catalogo attuale.\n\nCatalogo attuale: %1 librerie, %2 "
            "elementi\nBackup: %3 librerie, %4 elementi\n\nRipristinare comunque?")
            .arg(live_libraries)
            .arg(live_items)
            .arg(backup_libraries)
            .arg(backup_items),
        false);
    // The question ran an event loop, so the worker is tested again before it gets the answer.
    if (m_restore_worker)
        m_restore_worker->answer_fewer(accept);
    if (!accept)
        append_log(QStringLiteral("Ripristino DB media annullato: il DB attuale resta."));
}

// Ends a restore. After a success the settings are loaded from the restored database first, and
// the list, the listeners and the message follow once the form shows them.
void MediaLibraryTab::on_restore_finished(bool ok, const QString& message, const QVariantMap& details)
{
    m_restore_worker = nullptr;
    // work_ended clears this flag for scans and alignments only, so a restore has to do it itself,
    // and before work_ended works out the buttons.
    m_stop_requested = false;
    work_ended(Work::restore);
    if (!ok) {
        append_log(QStringLiteral("Ripristino media fallito: ") + message);
        m_prompter.show_box(ui::BoxKind::critical, this, QStringLiteral("Ripristino DB media"), message);
        return;
    }
    append_log(QStringLiteral("Media DB ripristinato: ") + details.value(QStringLiteral("live")).toString());
    append_log(QStringLiteral("Librerie %1, elementi %2; copia di sicurezza: %3")
                   .arg(details.value(QStringLiteral("libraries")).toLongLong())
                   .arg(details.value(QStringLiteral("items")).toLongLong())
                   .arg(details.value(QStringLiteral("safety_copy")).toString()));
    // The fields show the restored settings, so the next save cannot write the old ones back.
    load_settings([this, message] {
        refresh_libraries();
        notify_catalogue_changed();
        m_prompter.show_box(ui::BoxKind::information, this, QStringLiteral("Ripristino DB media"), message);
    });
}

// Fills the form from the database and then calls then. The callback also runs when the read
// failed, so the steps that wait on it, such as the refresh after a restore, still happen.
void MediaLibraryTab::load_settings(std::function<void()> then)
{
    const sm::MediaDb media = m_services.media;
    // The present values of the form go into the job as a copy, because the pool must not read
    // widgets.
    const MediaSettingsValues shown = read_settings_fields();
    run_job<Result<MediaSettingsValues>>([media, shown] { return load_media_settings(media, shown); },
                                         [this, then = std::move(then)](Result<MediaSettingsValues> loaded) {
                                             if (loaded.ok())
                                                 show_settings(*loaded);
                                             else
                                                 logger()->error("Impostazioni media non leggibili: {}",
                                                                 loaded.error().message);
                                             if (then)
                                                 then();
                                         });
}

// ---- the two one-click chains

void MediaLibraryTab::apply_tidal_rule()
{
    // Lets ensure_tidal_music_profile judge a copy of the form. When it reports a change, the new
    // provider is shown in the combo box. Nothing is written to the database here, so callers save
    // afterwards.
    MediaSettingsValues values = read_settings_fields();
    if (ensure_tidal_music_profile(values))
        m_fields->music_scraper_combo->setCurrentText(qs(values.music_scraper));
}

// Prepares the chain that aligns, scrapes and publishes. Libraries, channels and login are all
// checked before the first step, so that a long run does not begin without a place to publish to.
void MediaLibraryTab::sync_align_scan_upload()
{
    const QString title = QStringLiteral("Allinea e pubblica DB");
    if (m_catalog_sync_active || m_refresh_all_active || current_worker() != nullptr) {
        m_prompter.show_box(ui::BoxKind::information,
                            this,
                            title,
                            QStringLiteral("Attendi il termine dell'operazione in corso."));
        return;
    }
    const sm::MediaDb media = m_services.media;
    run_job<Result<std::vector<sm::MediaLibrary>>>(
        [media] { return sm::list_libraries(media); },
        [this, title](Result<std::vector<sm::MediaLibrary>> libraries) {
            if (!libraries.ok() || libraries->empty()) {
                m_prompter.show_box(ui::BoxKind::information,
                                    this,
                                    title,
                                    QStringLiteral("Non ci sono librerie configurate."));
                return;
            }
            CatalogSyncLibrariesDialog dialog(*libraries, this, &m_prompter);
            if (dialog.exec() != QDialog::Accepted)
                return;
            const auto ids = dialog.selected_library_ids();
            if (ids.empty())
                return;
            // The dialog gives ids; the full rows are looked up because the chain needs names and
            // types. The order is that of the dialog, and an id missing from the list is left out.
            std::vector<sm::MediaLibrary> chosen;
            for (const auto id : ids)
                for (const auto& library : *libraries)
                    if (library.id == id)
                        chosen.push_back(library);
            if (chosen_channels(m_selected_backup_channels).empty()) {
                m_prompter.show_box(
                    ui::BoxKind::warning,
                    this,
                    title,
                    QStringLiteral(
                        "Configura almeno un canale in Backup e archivio prima di pubblicare il DB."));
                return;
            }
            if (!ui::usable_account(m_services.current_account)) {
                m_prompter.show_box(
                    ui::BoxKind::warning,
                    this,
                    title,
                    QStringLiteral("Client Telegram non pronto. Avvia/autentica Quiverly prima."));
                return;
            }
            // The dialog ran its own loop: another start may have come meanwhile.
            if (m_catalog_sync_active || m_refresh_all_active || current_worker() != nullptr)
                return;
            start_catalog_sync(chosen);
        });
}

// Starts the chain. Alignment, scraping and publication follow one another, each started when the
// one before reports its end, with the progress kept in m_catalog_sync_state. finish_catalog_sync
// is the way out for success, failure and interruption.
void MediaLibraryTab::start_catalog_sync(const std::vector<sm::MediaLibrary>& libraries)
{
    if (std::any_of(libraries.begin(), libraries.end(), [](const auto& l) { return l.type == "music"; }))
        apply_tidal_rule();
    // Set before work_started, since Stop is enabled from this flag even when no worker that
    // current_worker counts is running.
    m_catalog_sync_active = true;
    m_catalog_sync_cancel_requested = false;
    CatalogSyncState state;
    for (const auto& library : libraries) {
        state.library_ids.push_back(library.id);
        // Names and types are copied into the state, so later steps can name a library even if the
        // list on the page changes in between.
        state.libraries[library.id] = library.name.empty() ? QString::number(library.id) : qs(library.name);
        state.types[library.id] = library.type;
    }
    state.started_at = std::chrono::steady_clock::now();
    m_catalog_sync_state = std::move(state);
    m_progress->setValue(0);
    // One entry for the whole chain. The steps call set_operation_running to bring the buttons up
    // to date, but add no entries of their own.
    work_started(Work::catalog_sync, QStringLiteral("Allinea + DB"));
    append_log(QString(72, QLatin1Char('=')));
    append_log(
        QStringLiteral("Allinea e pubblica DB avviato. Librerie selezionate: %1").arg(libraries.size()));
    for (const auto& library : libraries)
        append_log(QStringLiteral("  - %1 [%2] · %3")
                       .arg(qs(library.name), qs(library.type), qs(library.root_path)));
    // A copy for the callback, which runs later, when the state might already have been reset.
    const auto ids = m_catalog_sync_state->library_ids;
    save_settings_then([this, ids](bool saved) {
        // The save takes a turn through the event loop; if the chain has ended by then, no worker
        // may be started for it.
        if (!m_catalog_sync_active)
            return;
        if (!saved) {
            finish_catalog_sync(false, QStringLiteral("Impostazioni media non salvate."), true);
            return;
        }
        // The last argument names the operation "catalog_sync", the text that the sync log shows
        // as a full sync instead of a plain alignment.
        auto* worker = new MediaLibraryAlignWorker(
            m_services.media, m_services.index_path(), ids, nullptr, QStringLiteral("catalog_sync"));
        connect(
            worker, &MediaLibraryAlignWorker::progress, this, [this](int percent, const QString& message) {
                m_progress->setValue(catalog_sync_progress("align", percent));
                append_log(QStringLiteral("[1/3 Allinea] ") + message);
            });
        connect(worker,
                &MediaLibraryAlignWorker::finished_result,
                this,
                &MediaLibraryTab::on_catalog_sync_align_finished);
        m_align_holder.reset(worker);
        m_align_worker = worker;
        worker->start();
        // stop_current_operation does not cancel an alignment. A stop asked for in this step sets
        // the cancel flag, which is looked at when the alignment has ended.
        set_operation_running(true, QStringLiteral("Allinea + DB"));
        append_log(QStringLiteral("Fase 1/3: allineamento file system avviato."));
    });
}

// Ends the first step: it records which libraries changed and which need scraping, then goes on to
// the scraping or straight to the publication. A failure ends the chain.
void MediaLibraryTab::on_catalog_sync_align_finished(bool ok,
                                                     const QString& message,
                                                     const QVariantMap& result)
{
    // Cuts the worker off from the page, so nothing it might still send can reach a later step of
    // the chain.
    if (m_align_worker)
        disconnect(m_align_worker, nullptr, this, nullptr);
    m_align_worker = nullptr;
    append_log(QStringLiteral("[1/3 Allinea] ") + message);
    // The chain may have ended before this signal arrived; without its state there is nothing to
    // go on with.
    if (!m_catalog_sync_state)
        return;
    if (!ok) {
        finish_catalog_sync(false, message, true);
        return;
    }
    CatalogSyncState& state = *m_catalog_sync_state;
    for (const QVariant& entry : result.value(QStringLiteral("results")).toList()) {
        const QVariantMap one = entry.toMap();
        const QVariantMap before = one.value(QStringLiteral("before")).toMap();
        const QVariantMap stats = one.value(QStringLiteral("stats")).toMap();
        const std::int64_t id = before.value(QStringLiteral("id")).toLongLong();
        // Collected over the libraries: one with a change is enough. The flag just decides whether
        // the last step logs that nothing had changed; the publication happens either way.
        state.db_changed = state.db_changed || catalog_sync_db_changed(stats);
        // Only these libraries are scraped. With three aligned and one of them changed, the next
        // step has a queue of one.
        if (id > 0 && catalog_sync_needs_scan(stats))
            state.scan_queue.push_back(id);
        std::int64_t fs = count_in(stats, "logical_filesystem_files");
        if (fs == 0)
            fs = count_in(stats, "filesystem_files");
        const auto removed = count_in(stats, "removed_items") + count_in(stats, "removed_orphan_seasons") +
                             count_in(stats, "removed_orphan_series");
        append_log(QStringLiteral("[1/3 Allinea] %1: file logici FS %2, nuovi %3, aggiornati %4, rimossi %5, "
                                  "metadata in coda %6.")
                       .arg(before.value(QStringLiteral("name")).toString())
                       .arg(fs)
                       .arg(count_in(stats, "added_items"))
                       .arg(count_in(stats, "updated_items"))
                       .arg(removed)
                       .arg(count_in(stats, "queued_scrape")));
    }
    state.align_meta = result;
    refresh_libraries();
    notify_catalogue_changed();
    // Looked at after the counts were logged and the list refreshed, because what the alignment
    // wrote stays in the database even when the chain stops here.
    if (m_catalog_sync_cancel_requested) {
        finish_catalog_sync(false, QStringLiteral("Sincronizzazione interrotta dopo l'allineamento."), true);
        return;
    }
    if (!state.scan_queue.empty()) {
        append_log(QStringLiteral("Fase 2/3: scraping incrementale per %1 librerie con novità o metadati da "
                                  "verificare.")
                       .arg(state.scan_queue.size()));
        start_next_catalog_sync_scan();
        return;
    }
    append_log(QStringLiteral("Fase 2/3: nessuna libreria richiede scraping incrementale."));
    start_catalog_sync_backup_or_finish();
}

// Takes one step of the scraping: it ends the chain after a stop, goes on to the publication when
// the queue is done, or starts the worker for the next library. on_catalog_sync_scan_finished
// calls it again.
void MediaLibraryTab::start_next_catalog_sync_scan()
{
    if (!m_catalog_sync_state)
        return;
    CatalogSyncState& state = *m_catalog_sync_state;
    if (m_catalog_sync_cancel_requested) {
        finish_catalog_sync(
            false, QStringLiteral("Sincronizzazione interrotta durante la fase scansione."), true);
        return;
    }
    // scan_done counts the finished libraries and is at the same time the index of the next one.
    if (state.scan_done >= state.scan_queue.size()) {
        start_catalog_sync_backup_or_finish();
        return;
    }
    const std::int64_t id = state.scan_queue[state.scan_done];
    const auto named = state.libraries.find(id);
    const QString name = named != state.libraries.end() ? named->second : QString::number(id);
    if (state.types[id] == "music") {
        apply_tidal_rule();
        save_settings();
    }
    auto* worker =
        new MediaLibraryPendingScrapeWorker(m_services.media, id, 50, nullptr, m_services.tmdb_endpoints);
    connect(worker,
            &MediaLibraryPendingScrapeWorker::progress,
            this,
            [this](int percent, const QString& message) {
                // A report can arrive after the chain has ended and its state was reset.
                if (!m_catalog_sync_state)
                    return;
                m_progress->setValue(
                    catalog_sync_progress("scan",
                                          percent,
                                          static_cast<int>(m_catalog_sync_state->scan_done),
                                          static_cast<int>(m_catalog_sync_state->scan_queue.size())));
                append_log(QStringLiteral("[2/3 Scraping] ") + message);
            });
    connect(worker,
            &MediaLibraryPendingScrapeWorker::finished_result,
            this,
            &MediaLibraryTab::on_catalog_sync_scan_finished);
    m_pending_scrape_holder.reset(worker);
    m_pending_scrape_worker = worker;
    worker->start();
    set_operation_running(true, QStringLiteral("Allinea + DB"));
    append_log(QStringLiteral("[2/3 Scraping] Avvio incrementale %1/%2: %3.")
                   .arg(state.scan_done + 1)
                   .arg(state.scan_queue.size())
                   .arg(name));
}

// Ends the scraping of one library. A failure ends the whole chain, so no catalogue is published
// with the later libraries left out.
void MediaLibraryTab::on_catalog_sync_scan_finished(bool ok,
                                                    const QString& message,
                                                    const QVariantMap& result)
{
    if (m_pending_scrape_worker)
        disconnect(m_pending_scrape_worker, nullptr, this, nullptr);
    m_pending_scrape_worker = nullptr;
    if (!m_catalog_sync_state)
        return;
    CatalogSyncState& state = *m_catalog_sync_state;
    // scan_done still points to the library that has just ended; it is raised further down, after
    // the result has been stored.
    const std::int64_t id = state.scan_queue[state.scan_done];
    const auto named = state.libraries.find(id);
    const QString name = named != state.libraries.end() ? named->second : QString::number(id);
    append_log(QStringLiteral("[2/3 Scraping] %1: %2 %3").arg(name, message, stats_text(result)));
    if (!ok) {
        finish_catalog_sync(
            false, QStringLiteral("Scraping incrementale fallito su %1: %2").arg(name, message), true);
        return;
    }
    state.scan_results.push_back(QVariantMap{{QStringLiteral("library_id"), static_cast<qlonglong>(id)},
                                             {QStringLiteral("message"), message},
                                             {QStringLiteral("meta"), result}});
    ++state.scan_done;
    refresh_libraries();
    notify_catalogue_changed();
    start_next_catalog_sync_scan();
}

// Goes on to the publication even when nothing has changed, so the channels receive the current
// database in each successful run. The check just adds a line to the log.
void MediaLibraryTab::start_catalog_sync_backup_or_finish()
{
    if (!m_catalog_sync_state)
        return;
    if (!m_catalog_sync_state->db_changed)
        append_log(
            QStringLiteral("Fase 3/3: nessuna variazione rilevata, pubblico comunque il DB media corrente."));
    catalog_sync_publish();
}

// Reached from the chain itself and again from on_backup_finished when it had to wait. The login
// and the channels are therefore checked here, at the moment of use, although they were also
// checked at the start.
void MediaLibraryTab::catalog_sync_publish()
{
    if (!ui::usable_account(m_services.current_account)) {
        finish_catalog_sync(
            false, QStringLiteral("DB aggiornato ma upload saltato: client Telegram non pronto."), true);
        return;
    }
    const auto channels = chosen_channels(m_selected_backup_channels);
    if (channels.empty()) {
        finish_catalog_sync(
            false,
            QStringLiteral("DB aggiornato ma upload saltato: nessun canale backup configurato."),
            true);
        return;
    }
    // Left out when another publication is running, because start_chain_backup then logs that it
    // waits.
    if (!publishing())
        append_log(QStringLiteral("Fase 3/3: carico il DB media aggiornato su %1 canali Telegram.")
                       .arg(channels.size()));
    start_chain_backup(Chain::catalog_sync, channels, m_fields->encrypt_check->isChecked());
}

// Publishes for either chain. It enters no work of its own, since the entry of the chain covers
// it, and its end goes to on_chain_backup_finished. The callers must have found a usable account
// just before, as its value is used without a test.
void MediaLibraryTab::start_chain_backup(Chain chain,
                                         const std::vector<std::string>& channels,
                                         bool encrypted)
{
    // One publication at a time: a backup asked from outside the page is waited for, not doubled.
    if (publishing()) {
        append_log(QStringLiteral("DB in pubblicazione per un'altra richiesta: attendo la fine."));
        // One place is enough, because each chain refuses to start while the other is active.
        // on_backup_finished takes the value out and calls the chain again.
        m_chain_waiting_backup = chain;
        return;
    }
    const auto account = ui::usable_account(m_services.current_account);
    MediaSettingsValues values = read_settings_fields();
    const auto variants = selected_publish_variants(values);
    auto* worker =
        new MediaDbBackupWorker(job_setup(*account), qlist(channels), encrypted, nullptr, qlist(variants));
    // The chain is captured, so the progress goes to the right scale and prefix without asking
    // which chain is active.
    connect(worker, &MediaDbBackupWorker::progress, this, [this, chain](int percent, const QString& message) {
        if (chain == Chain::catalog_sync) {
            m_progress->setValue(catalog_sync_progress("backup", percent));
            append_log(QStringLiteral("[3/3 Upload] ") + message);
        } else {
            m_progress->setValue(refresh_all_progress("backup", percent));
            append_log(QStringLiteral("[2/2 DB app] ") + message);
        }
    });
    connect(worker,
            &MediaDbBackupWorker::finished_result,
            this,
            [this, chain](bool ok, const QString& message, const QVariantMap& result) {
                on_chain_backup_finished(chain, ok, message, result);
            });
    m_backup_holder.reset(worker);
    m_backup_worker = worker;
    worker->start();
}

// Ends the chain that the worker belonged to; which one was fixed when the signal was connected.
// The messages carry the step prefix of that chain.
void MediaLibraryTab::on_chain_backup_finished(Chain chain,
                                               bool ok,
                                               const QString& message,
                                               const QVariantMap& result)
{
    if (m_backup_worker)
        disconnect(m_backup_worker, nullptr, this, nullptr);
    // Cleared before the finish methods run, so that the page no longer treats this publication as
    // going on.
    m_backup_worker = nullptr;
    if (chain == Chain::catalog_sync) {
        append_log(QStringLiteral("[3/3 Upload] ") + message + QLatin1Char(' ') + stats_text(result));
        if (!ok) {
            finish_catalog_sync(false, message, true);
            return;
        }
        m_progress->setValue(100);
        finish_catalog_sync(
            true,
            QStringLiteral("Operazione completata: librerie allineate e DB media caricato su Telegram."));
        return;
    }
    append_log(QStringLiteral("[2/2 DB app] ") + message + QLatin1Char(' ') + stats_text(result));
    if (!ok) {
        finish_refresh_all_app_db(false, message, true);
        return;
    }
    finish_refresh_all_app_db(
        true, QStringLiteral("Metadati aggiornati su tutte le librerie e DB app rigenerato/pubblicato."));
}

namespace {

// Seconds since a moment on the steady clock, which does not jump when the time of day is changed.
double elapsed_since(std::chrono::steady_clock::time_point start)
{
    return std::max(0.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

} // namespace

// The way out of the first chain. The message is logged in each case; a box appears as a warning
// when warning is set, as information after a success, and not at all when neither holds.
void MediaLibraryTab::finish_catalog_sync(bool ok, const QString& message, bool warning)
{
    // Taken before the state is reset, as the start time is kept in it.
    const double elapsed = m_catalog_sync_state ? elapsed_since(m_catalog_sync_state->started_at) : 0.0;
    append_log(
        QStringLiteral("Allinea e pubblica DB concluso in %1s: %2").arg(elapsed, 0, 'f', 1).arg(message));
    // The flags have to be down before work_ended, which enables Stop as long as a chain is marked
    // active.
    m_catalog_sync_active = false;
    m_catalog_sync_cancel_requested = false;
    m_catalog_sync_state.reset();
    // A chain that ends while it waits for another publication gives up its place, so
    // on_backup_finished does not call it later.
    if (m_chain_waiting_backup == Chain::catalog_sync)
        m_chain_waiting_backup = Chain::none;
    refresh_libraries();
    m_stop_requested = false;
    work_ended(Work::catalog_sync);
    if (ok)
        m_progress->setValue(100);
    const QString title = QStringLiteral("Allinea e pubblica DB");
    if (warning)
        m_prompter.show_box(ui::BoxKind::warning, this, title, message);
    else if (ok)
        m_prompter.show_box(ui::BoxKind::information, this, title, message);
}

// Prepares the second chain, which refreshes the metadata of all configured libraries and then
// publishes the app database. There is no choice of libraries; the question names those that were
// read.
void MediaLibraryTab::refresh_all_metadata_and_rebuild_app_db()
{
    const QString title = QStringLiteral("Aggiorna e rigenera database");
    if (m_catalog_sync_active || m_refresh_all_active || current_worker() != nullptr) {
        m_prompter.show_box(ui::BoxKind::information,
                            this,
                            title,
                            QStringLiteral("Attendi il termine dell'operazione in corso."));
        return;
    }
    const sm::MediaDb media = m_services.media;
    run_job<Result<std::vector<sm::MediaLibrary>>>(
        [media] { return sm::list_libraries(media); },
        [this, title](Result<std::vector<sm::MediaLibrary>> libraries) {
            if (!libraries.ok() || libraries->empty()) {
                m_prompter.show_box(ui::BoxKind::information,
                                    this,
                                    title,
                                    QStringLiteral("Non ci sono librerie configurate."));
                return;
            }
            // Checked before the question, because the refresh can take long and would end without
            // a publication if there were no channel.
            if (chosen_channels(m_selected_backup_channels).empty()) {
                m_prompter.show_box(
                    ui::BoxKind::warning,
                    this,
                    title,
                    QStringLiteral("Configura almeno un canale Telegram in Backup e archivio prima di "
                                   "rigenerare il DB app."));
                return;
            }
            if (!ui::usable_account(m_services.current_account)) {
                m_prompter.show_box(
                    ui::BoxKind::warning,
                    this,
                    title,
                    QStringLiteral("Client Telegram non pronto. Avvia/autentica Quiverly prima."));
                return;
            }
            std::vector<QString> names;
            for (const auto& library : *libraries)
                names.push_back(library.name.empty() ? QString::number(library.id) : qs(library.name));
            if (!m_prompter.ask_yes_no(this, title, refresh_all_question(names), false))
                return;
            // Asked again, since other work may have started while the question was open.
            if (m_catalog_sync_active || m_refresh_all_active || current_worker() != nullptr)
                return;
            start_refresh_all(*libraries);
        });
}

// Starts the second chain with the libraries as its queue. Flags, state and the single entry in
// m_live_work follow the pattern of start_catalog_sync, and finish_refresh_all_app_db is the way
// out.
void MediaLibraryTab::start_refresh_all(const std::vector<sm::MediaLibrary>& libraries)
{
    if (std::any_of(libraries.begin(), libraries.end(), [](const auto& l) { return l.type == "music"; }))
        apply_tidal_rule();
    m_refresh_all_active = true;
    m_refresh_all_cancel_requested = false;
    RefreshAllState state;
    for (const auto& library : libraries) {
        state.queue.push_back(library.id);
        state.libraries[library.id] = library.name.empty() ? QString::number(library.id) : qs(library.name);
        state.types[library.id] = library.type;
    }
    state.started_at = std::chrono::steady_clock::now();
    m_refresh_all_state = std::move(state);
    m_progress->setValue(0);
    work_started(Work::refresh_all, QStringLiteral("Aggiorna DB app"));
    append_log(QString(72, QLatin1Char('=')));
    append_log(QStringLiteral("Aggiorna e rigenera database avviato. Librerie: %1").arg(libraries.size()));
    // The first scan waits for the save, so it runs on the settings that the form showed at the
    // start.
    save_settings_then([this](bool saved) {
        if (!m_refresh_all_active)
            return;
        if (!saved) {
            finish_refresh_all_app_db(false, QStringLiteral("Impostazioni media non salvate."), true);
            return;
        }
        start_next_refresh_all_metadata_scan();
    });
}

// Takes one step of the metadata refresh: it ends the chain after a stop, starts the publication
// when the queue is done, or scans the next library. The stop is tested first, so a stop during
// the last library still prevents the publication.
void MediaLibraryTab::start_next_refresh_all_metadata_scan()
{
    if (!m_refresh_all_state)
        return;
    RefreshAllState& state = *m_refresh_all_state;
    if (m_refresh_all_cancel_requested) {
        finish_refresh_all_app_db(
            false, QStringLiteral("Operazione interrotta durante l'aggiornamento metadati."), true);
        return;
    }
    if (state.done >= state.queue.size()) {
        start_refresh_all_app_db_backup();
        return;
    }
    const std::int64_t id = state.queue[state.done];
    QString name = state.libraries[id];
    // The name in the present list is preferred, because the library may have been renamed since
    // the chain began; the stored one serves if it is no longer listed.
    for (const auto& row : m_library_rows)
        if (row.id == id && !row.name.empty())
            name = qs(row.name);
    if (state.types[id] == "music") {
        apply_tidal_rule();
        save_settings();
    }
    const int count = static_cast<int>(state.queue.size());
    // Moves the bar to the beginning of this library's share before its worker has sent a report.
    m_progress->setValue(refresh_all_progress("metadata", 0, static_cast<int>(state.done), count));
    MediaScanSetup setup{m_services.media, m_services.index_path(), m_services.tmdb_endpoints};
    auto* worker = new MediaScanWorker(std::move(setup), id, QStringLiteral("metadata"), true);
    connect(worker, &MediaScanWorker::progress, this, [this](int percent, const QString& message) {
        if (!m_refresh_all_state)
            return;
        m_progress->setValue(refresh_all_progress("metadata",
                                                  percent,
                                                  static_cast<int>(m_refresh_all_state->done),
                                                  static_cast<int>(m_refresh_all_state->queue.size())));
        append_log(QStringLiteral("[1/2 Metadata] ") + message);
    });
    // The end goes to the chain's own method. on_scan_finished would end Work::scan and could
    // schedule a backup after each library.
    connect(
        worker, &MediaScanWorker::finished_result, this, &MediaLibraryTab::on_refresh_all_metadata_finished);
    m_scan_holder.reset(worker);
    m_scan_worker = worker;
    worker->start();
    set_operation_running(true, QStringLiteral("Aggiorna DB app"));
    append_log(QStringLiteral("[1/2 Metadata] Avvio %1/%2: %3.").arg(state.done + 1).arg(count).arg(name));
}

// Ends the refresh of one library, stores its result and goes on to the next. A failure ends the
// chain, so the publication is not reached.
void MediaLibraryTab::on_refresh_all_metadata_finished(bool ok,
                                                       const QString& message,
                                                       const QVariantMap& result)
{
    if (m_scan_worker)
        disconnect(m_scan_worker, nullptr, this, nullptr);
    // Cleared so that current_worker no longer finds this scan when the next step works out Pause
    // and Stop.
    m_scan_worker = nullptr;
    if (!m_refresh_all_state)
        return;
    RefreshAllState& state = *m_refresh_all_state;
    // The index is raised below, so it still names the library that has just ended.
    const std::int64_t id = state.queue[state.done];
    const QString name = state.libraries[id];
    append_log(QStringLiteral("[1/2 Metadata] %1: %2 %3").arg(name, message, stats_text(result)));
    if (!ok) {
        finish_refresh_all_app_db(
            false, QStringLiteral("Aggiornamento metadati fallito su %1: %2").arg(name, message), true);
        return;
    }
    state.results.push_back(QVariantMap{{QStringLiteral("library_id"), static_cast<qlonglong>(id)},
                                        {QStringLiteral("message"), message},
                                        {QStringLiteral("meta"), result}});
    ++state.done;
    refresh_libraries();
    notify_catalogue_changed();
    start_next_refresh_all_metadata_scan();
}

// The last step of the second chain, also called again by on_backup_finished after a wait. Login
// and channels are checked anew, because they may have changed during the long refresh.
void MediaLibraryTab::start_refresh_all_app_db_backup()
{
    if (!ui::usable_account(m_services.current_account)) {
        finish_refresh_all_app_db(
            false,
            QStringLiteral("Metadati aggiornati ma rigenerazione saltata: client Telegram non pronto."),
            true);
        return;
    }
    const auto channels = chosen_channels(m_selected_backup_channels);
    if (channels.empty()) {
        finish_refresh_all_app_db(
            false,
            QStringLiteral("Metadati aggiornati ma rigenerazione saltata: nessun canale backup configurato."),
            true);
        return;
    }
    m_progress->setValue(85);
    if (!publishing())
        append_log(QStringLiteral("[2/2 DB app] Rigenero e pubblico snapshot Android/TV su %1 canali.")
                       .arg(channels.size()));
    // Published without encryption, whatever the form's box says; the first chain passes the box
    // along instead.
    start_chain_backup(Chain::refresh_all, channels, false);
}

// The way out of the second chain, with the same order as finish_catalog_sync: log, flags, state,
// then work_ended. Here a success is looked at before the warning flag, and a failure without that
// flag shows no box.
void MediaLibraryTab::finish_refresh_all_app_db(bool ok, const QString& message, bool warning)
{
    const double elapsed = m_refresh_all_state ? elapsed_since(m_refresh_all_state->started_at) : 0.0;
    append_log(QStringLiteral("Aggiorna e rigenera database concluso in %1s: %2")
                   .arg(elapsed, 0, 'f', 1)
                   .arg(message));
    m_refresh_all_active = false;
    m_refresh_all_cancel_requested = false;
    m_refresh_all_state.reset();
    // Gives up the place in the queue for a publication, so a chain that has ended is not called
    // again.
    if (m_chain_waiting_backup == Chain::refresh_all)
        m_chain_waiting_backup = Chain::none;
    refresh_libraries();
    m_stop_requested = false;
    work_ended(Work::refresh_all);
    const QString title = QStringLiteral("Aggiorna e rigenera database");
    if (ok) {
        m_progress->setValue(100);
        m_prompter.show_box(ui::BoxKind::information, this, title, message);
    } else if (warning) {
        m_prompter.show_box(ui::BoxKind::warning, this, title, message);
    }
}

// ---- running state, pause and stop

QObject* MediaLibraryTab::current_worker() const
{
    // Gives the first worker that is running, which most callers use just to ask whether the page
    // is busy. A deletion, an alignment, a backup, the TMDB test and the quick file system check
    // are not counted; callers that must not run beside those ask their holders as well.
    if (m_scan_worker && m_scan_worker->isRunning())
        return m_scan_worker.data();
    if (m_cover_worker && m_cover_worker->isRunning())
        return m_cover_worker.data();
    if (m_pending_scrape_worker && m_pending_scrape_worker->isRunning())
        return m_pending_scrape_worker.data();
    if (m_tidal_worker && m_tidal_worker->isRunning())
        return m_tidal_worker.data();
    if (m_stream_bot_worker && m_stream_bot_worker->isRunning())
        return m_stream_bot_worker.data();
    if (m_restore_worker && m_restore_worker->isRunning())
        return m_restore_worker.data();
    return nullptr;
}

// A wider question than current_worker: it also counts the deletion, the alignment, the backup and
// the TMDB test, and through m_live_work the gaps between two workers of one operation. The quick
// file system check is left out.
bool MediaLibraryTab::has_running_work() const
{
    return !m_live_work.empty() || m_scan_holder.running() || m_delete_holder.running() ||
           m_align_holder.running() || m_pending_scrape_holder.running() || m_backup_holder.running() ||
           m_restore_holder.running() || m_cover_holder.running() || m_stream_bot_holder.running() ||
           m_tidal_holder.running() || m_tmdb_holder.running();
}

// Enters an operation and shows its label. Each entry needs one work_ended with the same kind, or
// the buttons stay disabled. Entries keep the order in which they began.
void MediaLibraryTab::work_started(Work kind, const QString& label)
{
    m_live_work.emplace_back(kind, label);
    set_operation_running(true, label);
}

// Removes one entry of this kind; if there is none, just the state is worked out again. When a
// backup was started during a scan and the scan ends first, the page stays busy and shows the
// label of the backup.
void MediaLibraryTab::work_ended(Work kind)
{
    const auto it = std::find_if(
        m_live_work.begin(), m_live_work.end(), [kind](const auto& w) { return w.first == kind; });
    if (it != m_live_work.end())
        m_live_work.erase(it);
    // A stop request has been served when a scan or an alignment ends. The restore and the two
    // chains clear the flag in their own finish methods.
    if (kind == Work::scan || kind == Work::alignment)
        m_stop_requested = false;
    // Idle only when nothing is left: another operation still running keeps the page running under its label.
    if (m_live_work.empty())
        set_operation_running(false);
    else
        set_operation_running(true, m_live_work.back().second);
}

// Works out buttons, progress text and status from the present state. It is called again within an
// operation whenever a new worker has started, because Pause and Stop depend on the worker that is
// running at that moment.
void MediaLibraryTab::set_operation_running(bool running, const QString& label)
{
    // Pause and Stop act on a scan only; a removal can be neither paused nor stopped.
    const bool stoppable = running &&
                           (current_worker() != nullptr || m_catalog_sync_active || m_refresh_all_active) &&
                           !m_stop_requested && !(m_restore_worker && m_restore_worker->swapping());
    // Needs a running scan or cover upload, the two kinds of worker that
    // toggle_pause_current_operation can pause.
    const bool pausable = stoppable && ((m_scan_worker && m_scan_worker->isRunning()) ||
                                        (m_cover_worker && m_cover_worker->isRunning()));
    m_pause->setEnabled(pausable);
    m_stop->setEnabled(stoppable);
    // Puts the label back unless a worker is still paused. Otherwise the button would keep
    // offering to resume a worker that has ended.
    if (!(m_scan_worker && m_scan_worker->is_paused()) && !(m_cover_worker && m_cover_worker->is_paused()))
        m_pause->setText(QStringLiteral("⏸️ Pausa"));
    // A new button that must not be used during work has to be added to this list. A name missing
    // from m_buttons is skipped here, while the constructor would throw for it.
    for (const char* attr : {"add_btn",
                             "edit_btn",
                             "remove_btn",
                             "scan_btn",
                             "align_btn",
                             "catalog_sync_btn",
                             "refresh_meta_btn",
                             "refresh_all_app_db_btn",
                             "cover_sync_btn",
                             "episode_images_btn",
                             "restore_btn",
                             "library_bots_btn",
                             "stream_bot_check_btn",
                             "save_settings_btn",
                             "backup_tab_btn",
                             "app_snapshot_tab_btn",
                             "restore_tab_btn",
                             "metadata_refresh_btn",
                             "metadata_refresh_all_btn",
                             "metadata_test_btn",
                             "tidal_save_btn",
                             "image_save_btn",
                             "clear_image_cache_btn"})
        if (const auto it = m_buttons.find(attr); it != m_buttons.end())
            it->second->setEnabled(!running);
    // Without a label the texts are those of an idle page, even if running is true. %p is the
    // place where QProgressBar puts the percentage.
    if (running && !label.isEmpty()) {
        m_progress->setFormat(label + QStringLiteral(": %p%"));
        m_status->setText(QStringLiteral("In corso: ") + label);
    } else {
        m_progress->setFormat(QStringLiteral("%p%"));
        m_status->setText(QStringLiteral("Pronto"));
    }
}

// Pauses or resumes the scan or, if none is running, the cover upload. The button has one slot for
// both, and the worker itself is asked which of the two is due.
void MediaLibraryTab::toggle_pause_current_operation()
{
    MediaScanWorker* worker = m_scan_worker && m_scan_worker->isRunning() ? m_scan_worker.data() : nullptr;
    MediaCoverSyncWorker* covers =
        worker == nullptr && m_cover_worker && m_cover_worker->isRunning() ? m_cover_worker.data() : nullptr;
    if (worker == nullptr && covers == nullptr)
        return;
    // The state comes from the worker and not from the label, so the two cannot drift apart. At
    // this point exactly one of the two pointers is set.
    if (worker != nullptr ? worker->is_paused() : covers->is_paused()) {
        worker != nullptr ? worker->resume() : covers->resume();
        m_pause->setText(QStringLiteral("⏸️ Pausa"));
        append_log(QStringLiteral("Operazione ripresa."));
    } else {
        worker != nullptr ? worker->pause() : covers->pause();
        m_pause->setText(QStringLiteral("▶️ Riprendi"));
        append_log(QStringLiteral("Operazione messa in pausa."));
    }
}

// Asks the running work to end and returns at once. The workers then report through their finished
// signals, and those methods tidy up the page. Deletions, alignments and backups are not cancelled
// here.
void MediaLibraryTab::stop_current_operation()
{
    if (current_worker() == nullptr && !m_catalog_sync_active && !m_refresh_all_active)
        return;
    if (!m_prompter.ask_yes_no(
            this,
            QStringLiteral("Interrompi"),
            QStringLiteral("Interrompere l'operazione in corso? Al prossimo avvio verranno saltati "
                           "gli elementi già completati."),
            false))
        return;
    // The pointers are tested after the question, because a worker can end while it is open.
    if (m_scan_worker)
        m_scan_worker->cancel();
    if (m_cover_worker)
        m_cover_worker->cancel();
    if (m_stream_bot_worker)
        m_stream_bot_worker->cancel();
    if (m_pending_scrape_worker)
        m_pending_scrape_worker->cancel();
    if (m_restore_worker)
        m_restore_worker->cancel();
    // A chain also needs its own flag: cancelling a worker ends one step, and the flag keeps the
    // next one from starting.
    if (m_catalog_sync_active)
        m_catalog_sync_cancel_requested = true;
    if (m_refresh_all_active)
        m_refresh_all_cancel_requested = true;
    // Keeps Stop and Pause disabled when set_operation_running is called again before the worker
    // has ended.
    m_stop_requested = true;
    m_stop->setEnabled(false);
    m_pause->setEnabled(false);
    append_log(QStringLiteral("Interruzione richiesta. Attendo chiusura sicura del worker..."));
}

// ---- small pieces

void MediaLibraryTab::append_log(const QString& text)
{
    m_log->appendPlainText(text);
}

// Adds a listener for changes of the catalogue. It can be called for as long as the page lives, so
// what it captures has to last that long. An empty function is dropped, since calling one would
// throw.
void MediaLibraryTab::on_catalogue_changed(std::function<void()> listener)
{
    if (listener)
        m_catalogue_listeners.push_back(std::move(listener));
}

// Calls the listeners in the order in which they were added, on the GUI thread. A listener must
// not add another one from within its call, because that could move the list during the loop.
void MediaLibraryTab::notify_catalogue_changed()
{
    for (const auto& listener : m_catalogue_listeners)
        listener();
}

// Shows the help text of one button in a dialog of its own. The dialog is on the stack and owns
// its widgets through their parents, so all of it is gone when the method returns.
void MediaLibraryTab::show_button_doc(const QString& key)
{
    const ButtonDoc doc = button_doc(key.toStdString());
    // The length is passed along, so the text does not have to end with a zero byte.
    const QString title = QString::fromUtf8(doc.title.data(), static_cast<int>(doc.title.size()));
    QDialog dialog(this);
    dialog.setObjectName(QStringLiteral("buttonDocDialog"));
    dialog.setWindowTitle(QStringLiteral("Info - ") + title);
    auto* layout = new QVBoxLayout(&dialog);
    auto* heading = new QLabel(title, &dialog);
    heading->setObjectName(QStringLiteral("pageTitle"));
    layout->addWidget(heading);
    auto* body = new QPlainTextEdit(&dialog);
    ui::apply_console_style(body);
    body->setObjectName(QStringLiteral("buttonDocBody"));
    // The sheet selects by the object name of the console. This box has a name of its own, so the
    // name in the sheet is replaced; otherwise those rules would not match it.
    body->setStyleSheet(ui::console_text_stylesheet().replace(QStringLiteral("quiverlyConsole"),
                                                              QStringLiteral("buttonDocBody")));
    body->setPlainText(QString::fromUtf8(doc.body.data(), static_cast<int>(doc.body.size())).trimmed());
    body->setMinimumHeight(page_px(360, 260));
    body->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Long words such as paths are broken too, because the horizontal scroll bar is switched off
    // and their ends could not be reached.
    body->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    body->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layout->addWidget(body);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &dialog);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    layout->addWidget(buttons);
    ui::fit_dialog_to_screen(&dialog, page_px(920, 760), page_px(640, 520), 0.82, 0.82);
    dialog.exec();
}

} // namespace qv::pages::media_library
