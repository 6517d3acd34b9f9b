// The skip-intro radar's list of logical episodes over a catalogue of 50 000 episodes (500 series of 10
// seasons of 10 episodes; every tenth episode with a second file, every fifth with metadata and a still,
// every fiftieth split in two parts), made once. The list is reported against its one statement stepped
// bare on the same file.
// The detector on episodes ffmpeg makes once (720 s, a 46 s intro after 10 s; the same intro after 200 s),
// from the local file and through qv-stream-harness (started here on loopback, ended by its pid), each
// against ffmpeg's bare decode of the same span with the same arguments.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/process_runner.h"
#include "bench_dir.h"
#include "media/radar/energy_probe.h"
#include "media/radar/intro_detector.h"
#include "ratio_reporter.h"
#include "storage/media/libraries.h"
#include "storage/media/media_db.h"
#include "storage/media/skip_intro_store.h"

namespace {

namespace fs = std::filesystem;
namespace sm = qv::storage::media;

// The product 500 × 10 × 10 = 50 000 is what BM_LogicalEpisodes50k expects back, so a change to
// one of these three changes the check as well as the data.
constexpr int kSeries = 500;
constexpr int kSeasons = 10;
constexpr int kEpisodes = 10;

struct Fixture
{
    sm::MediaDb media;
    std::int64_t library = 0;
};

// The static is built on the first call and shared by the list benchmarks and detector_setup. If
// the lambda throws, the static stays unset and the next call tries again.
const Fixture& fixture()
{
    static const Fixture built = [] {
        const fs::path& dir = qv::bench::bench_dir("qv_skip_intro_bench");
        Fixture f{sm::MediaDb(dir / sm::kMediaDbFileName), 0};
        sm::LibraryFields fields;
        fields.name = "Serie";
        fields.type = "series";
        fields.root_folder_id = "root";
        f.library = sm::add_library(f.media, fields).value();
        // A second connection to the same file, for raw inserts with reused prepared statements.
        // The library row is added through MediaDb first because every item below binds its id.
        SQLite::Database db(f.media.file().string(), SQLite::OPEN_READWRITE);
        // SQLite then no longer waits for the disk on commit, which suits data that can be made
        // again. It has to come before the transaction, since SQLite refuses to change this
        // setting inside one.
        db.exec("PRAGMA synchronous = OFF");
        // One transaction spares a commit for each of the tens of thousands of inserts. If
        // anything below throws, its destructor rolls the rows back.
        SQLite::Transaction tx(db);
        SQLite::Statement item(
            db,
            "INSERT INTO media_items (library_id, type, title, file_name, series_key, "
            "season_number, episode_number, file_channel_id, file_message_id, size, duration, "
            "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1500, 'x', 'x')");
        SQLite::Statement meta(db,
                               "INSERT INTO media_metadata (item_id, provider, created_at, updated_at) "
                               "VALUES (?, 'tmdb', 'x', 'x')");
        SQLite::Statement still(db,
                                "INSERT INTO media_images (item_id, type, local_path, selected, created_at) "
                                "VALUES (?, 'still', '/s.jpg', 1, 'x')");
        SQLite::Statement part(db,
                               "INSERT INTO media_item_parts (item_id, part_index, channel_id, message_id, "
                               "created_at, updated_at) VALUES (?, ?, '-1002', ?, 'x', 'x')");
        // One counter serves whole files, copies and parts, so no two of them share a message id
        // within the catalogue.
        int message = 0;
        // Inserts one media_items row and returns its row id. The statement is reset first because
        // SQLite refuses new bindings on one that has been stepped. The id must be kept before the
        // meta, still or part inserts run, as those move the connection's last row id on.
        const auto add = [&](const std::string& type,
                             const std::string& title,
                             const std::string& key,
                             int season,
                             int episode,
                             const std::string& channel) {
            item.reset();
            item.bind(1, f.library);
            item.bind(2, type);
            item.bind(3, title);
            item.bind(4, title + ".mkv");
            item.bind(5, key);
            item.bind(6, season);
            item.bind(7, episode);
            item.bind(8, channel);
            item.bind(9, std::to_string(++message));
            // Reads the counter after the line above has raised it, so the size follows the
            // message id: the first row gets message 1 and size 1 000 001.
            item.bind(10, 1'000'000 + message);
            item.exec();
            return db.getLastInsertRowid();
        };
        // Runs across all series and seasons without restarting. As a season has 10 episodes,
        // count % 10 == 0 always falls on episode 10, and count % 5 == 0 on episodes 5 and 10.
        int count = 0;
        for (int s = 0; s < kSeries; ++s) {
            const auto key = fmt::format("series {:03d}", s);
            // The series' own row, with season and episode 0 and no channel. It must not appear in
            // the list: the table ends with 500 series rows, 50 000 episodes and 5 000 copies, and
            // the benchmark accepts only 50 000.
            add("series", fmt::format("Series {:03d}", s), key, 0, 0, "");
            for (int season = 1; season <= kSeasons; ++season)
                for (int e = 1; e <= kEpisodes; ++e) {
                    ++count;
                    // Hits 1 000 episodes, the first being season 5, episode 10 of series 000. As
                    // 50 is a multiple of 5 and 10, each split episode also has metadata, a still
                    // and a plain copy, so these rows exercise every join at once.
                    const bool split = count % 50 == 0;
                    const auto id = add(
                        "episode", fmt::format("Episode {}", e), key, season, e, split ? "qvmulti" : "-1001");
                    if (count % 5 == 0) {
                        meta.reset();
                        meta.bind(1, id);
                        meta.exec();
                        still.reset();
                        still.bind(1, id);
                        still.exec();
                    }
                    if (split)
                        for (int p = 0; p < 2; ++p) {
                            part.reset();
                            part.bind(1, id);
                            part.bind(2, p);
                            part.bind(3, std::to_string(++message));
                            part.exec();
                        }
                    // The copy has the same key, season and episode number and differs in title
                    // and message, so the list has to fold the two rows into one logical episode.
                    if (count % 10 == 0)
                        add("episode", fmt::format("Episode {} copy", e), key, season, e, "-1001");
                }
        }
        // Without the commit the transaction's destructor would undo every insert, and the
        // benchmarks would read a catalogue with no episodes.
        tx.commit();
        return f;
    }();
    return built;
}

void BM_LogicalEpisodes50k(benchmark::State& state)
{
    // Called before the loop so that building the catalogue is not timed.
    const auto& f = fixture();
    for (auto _ : state) {
        auto rows = sm::list_skip_intro_logical_episodes(f.media, f.library);
        // The count guards the timing: a list that failed, kept the copies apart or let series
        // rows in is reported as an error and not as a figure.
        if (!rows.ok() || rows.value().size() != std::size_t(kSeries * kSeasons * kEpisodes))
            state.SkipWithError("logical episodes");
        benchmark::DoNotOptimize(rows);
    }
}

void BM_LogicalEpisodes50k_Sqlite(benchmark::State& state)
{
    const auto& f = fixture();
    for (auto _ : state) {
        // Connecting and preparing happen inside the loop, so their cost belongs to the baseline
        // too.
        auto db = f.media.connect_media_db().value();
        SQLite::Statement q(*db, sm::skip_intro_logical_episodes_statement());
        q.bind(1, f.library);
        // Each column is fetched as text so that SQLite has to produce every value; stepping alone
        // would leave out the cost of reading the rows.
        while (q.executeStep())
            for (int c = 0; c < q.getColumnCount(); ++c)
                benchmark::DoNotOptimize(q.getColumn(c).getText());
    }
}

BENCHMARK(BM_LogicalEpisodes50k_Sqlite)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LogicalEpisodes50k)->Unit(benchmark::kMillisecond)->Iterations(5);

namespace radar = qv::media::radar;
using namespace std::chrono_literals;

/// The two episodes, and the harness serving the first; made on first use.
struct Episodes
{
    fs::path dir;
    fs::path intro10;
    fs::path intro200;
    // Stays -1 until the harness has started. The destructor's test for a positive value matters,
    // because kill with -1 signals every process the user may signal.
    long harness = -1;
    std::string base;
    std::string message;
    std::string channel;

    // Runs at exit and also when the set-up throws after the start, so the harness is not left
    // behind. SIGKILL takes effect asynchronously, so the child is polled for, 100 times 20 ms at
    // most, and exit waits about 2 s at worst.
    ~Episodes()
    {
        if (harness > 0) {
            ::kill(pid_t(harness), SIGKILL);
            for (int i = 0; i < 100 && !qv::reap_child(harness); ++i)
                std::this_thread::sleep_for(20ms);
        }
    }

    [[nodiscard]] std::string url() const { return base + "/" + message + "?chid=" + channel; }
};

// Writes a 250 Hz tone whose amplitude is 0.5 during the intro and 0.01 elsewhere, a step of about
// 34 dB. A cold_open of 10 makes it loud from 10 to 56 s, and one of 200 from 200 to 246 s; 56 and
// 246 are the ends the detector benchmarks expect. False means that ffmpeg did not run or exited
// with an error.
bool make_episode(const fs::path& file, int cold_open)
{
    // The single quotes are for ffmpeg's filter parser, not a shell: without them the commas
    // inside if() and between() would separate filters.
    const auto expr = fmt::format(
        "aevalsrc='if(between(t,{},{}),0.5,0.01)*sin(2*PI*250*t)':d=720:s=4000", cold_open, cold_open + 46);
    auto run = qv::run_program_capture({"ffmpeg",
                                        "-nostdin",
                                        "-v",
                                        "error",
                                        "-y",
                                        "-f",
                                        "lavfi",
                                        "-i",
                                        expr,
                                        "-c:a",
                                        "flac",
                                        "-compression_level",
                                        "12",
                                        "-f",
                                        "matroska",
                                        "file:" + file.string()},
                                       120s);
    return run && run.value().exit_code == 0;
}

const Episodes& episodes()
{
    static const Episodes built = [] {
        Episodes e;
        e.dir = qv::bench::bench_dir("qv_skip_intro_bench") / "audio";
        fs::create_directories(e.dir / "data");
        fs::create_directories(e.dir / "wav");
        e.intro10 = e.dir / "intro10.mkv";
        e.intro200 = e.dir / "intro200.mkv";
        if (!make_episode(e.intro10, 10) || !make_episode(e.intro200, 200))
            throw std::runtime_error("ffmpeg could not make the episodes");
        // The harness's output goes to this file, and the loop below learns the link from it. With
        // port 0 the real port is known only once the harness has printed it.
        const auto out = e.dir / "harness.out";
        auto pid = qv::start_program({QV_STREAM_HARNESS_EXE,
                                      "--data-root",
                                      (e.dir / "data").string(),
                                      "--port",
                                      "0",
                                      "--fixture",
                                      "--bots",
                                      "1",
                                      "--post",
                                      e.intro10.string()},
                                     out);
        if (!pid)
            throw std::runtime_error("the harness did not start");
        // Stored before the wait for the link, so that the throw below still ends the child
        // through the destructor.
        e.harness = pid.value();
        // Captures the base with its port, the message id and the channel id, which may be
        // negative; url() joins the same three again.
        const std::regex link(R"(^link (http://127\.0\.0\.1:[0-9]+)/([0-9]+)\?chid=(-?[0-9]+))");
        // Reads the file afresh every 100 ms, for about two minutes at most, until a link line has
        // filled base.
        for (int i = 0; i < 1200 && e.base.empty(); ++i) {
            std::ifstream in(out);
            for (std::string line; std::getline(in, line);) {
                std::smatch m;
                if (std::regex_search(line, m, link)) {
                    e.base = m[1];
                    e.message = m[2];
                    e.channel = m[3];
                }
            }
            if (e.base.empty())
                std::this_thread::sleep_for(100ms);
        }
        if (e.base.empty())
            throw std::runtime_error("the harness gave no link");
        return e;
    }();
    return built;
}

/// ffmpeg's bare decode of one span, as the detector runs it.
void bare_decode(benchmark::State& state, const std::string& source, double seconds, double start, double cap)
{
    const auto ffmpeg = qv::find_on_path("ffmpeg");
    const auto wav = episodes().dir / "wav" / "bare.wav";
    // Plan, arguments and timeout all come from the radar code, so the baseline follows when the
    // way it decodes changes.
    const auto plan = radar::decode_plan(source, seconds, start, cap);
    auto run = qv::run_program_capture(radar::ffmpeg_energy_argv(*ffmpeg, source, plan, wav),
                                       radar::ffmpeg_timeout(plan));
    if (!run || run.value().exit_code != 0)
        state.SkipWithError("ffmpeg");
    // Removed after each decode, inside the timed span, so the next one writes a new file.
    fs::remove(wav);
}

// An empty base serves the local benchmarks, which name the file in the context. Taking the media
// database from fixture() builds the whole catalogue, even when only the audio benchmarks are
// selected.
radar::DetectorSetup detector_setup(std::string base = {})
{
    radar::DetectorSetup s;
    s.media = fixture().media;
    s.stream_base_url = std::move(base);
    s.temp_dir = episodes().dir / "wav";
    return s;
}

// Allows 2 s either way: for an end of 56, anything from 54 to 58 passes.
void expect_end(benchmark::State& state, const radar::Record& r, double end)
{
    if (std::abs(r["intro_end_s"].get<double>() - end) > 2)
        state.SkipWithError("wrong intro end");
}

void BM_FfmpegDecodeLocal(benchmark::State& state)
{
    (void)episodes(); // made once, outside the timing
    for (auto _ : state)
        bare_decode(state, episodes().intro10.string(), 180, 0, 180);
}

void BM_DetectLocal(benchmark::State& state)
{
    radar::HybridSkipIntroDetector d(detector_setup());
    for (auto _ : state)
        expect_end(
            state,
            d.detect_with_context(radar::Record::object(), {{"source_path", episodes().intro10.string()}}),
            56);
}

void BM_FfmpegDecodeStream(benchmark::State& state)
{
    (void)episodes(); // made once, outside the timing
    for (auto _ : state)
        bare_decode(state, episodes().url(), 180, 0, 180);
}

void BM_DetectStream(benchmark::State& state)
{
    radar::HybridSkipIntroDetector d(detector_setup(episodes().base));
    // Names the episode by channel and message and gives no source_path, so the detector has to go
    // through the stream base URL. The duration of 720 matches the length make_episode gives the
    // file.
    const radar::Record job{{"channel_id", episodes().channel}, {"message_id", episodes().message}};
    for (auto _ : state)
        expect_end(state, d.detect_with_context(job, {{"duration", 720}}), 56);
}

void BM_FfmpegDecodeLocalDeep(benchmark::State& state)
{
    (void)episodes(); // made once, outside the timing
    for (auto _ : state) {
        bare_decode(state, episodes().intro200.string(), 180, 0, 180);
        // The intro at 200 to 246 s lies beyond the first 180 s, so the baseline adds a second
        // span, from 180 to 480 s, which holds it.
        bare_decode(state, episodes().intro200.string(), 300, 180, 300);
    }
}

void BM_DetectLocalDeep(benchmark::State& state)
{
    radar::HybridSkipIntroDetector d(detector_setup());
    for (auto _ : state)
        expect_end(
            state,
            d.detect_with_context(radar::Record::object(), {{"source_path", episodes().intro200.string()}}),
            246);
}

BENCHMARK(BM_FfmpegDecodeLocal)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DetectLocal)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FfmpegDecodeStream)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DetectStream)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FfmpegDecodeLocalDeep)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DetectLocalDeep)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

// The data directory is set before the run because the fixtures and detectors are created lazily,
// inside the benchmarks.
int main(int argc, char** argv)
{
    // The detectors' set-ups resolve a data root: the bench's own, never the user's.
    ::setenv("QUIVERLY_DATA_DIR", qv::bench::bench_dir("qv_skip_intro_bench").c_str(), 1);
    // Google Benchmark appends this to the name of a benchmark with fixed iterations. It must
    // match the Iterations(5) of the registrations, or the pairs below name runs that do not
    // exist. Each pair puts the measured code first and its baseline second.
    const std::string runs = "/iterations:5";
    return qv::bench::run_with_ratios(
        argc,
        argv,
        {{"BM_LogicalEpisodes50k" + runs, "BM_LogicalEpisodes50k_Sqlite" + runs},
         {"BM_DetectLocal" + runs, "BM_FfmpegDecodeLocal" + runs},
         {"BM_DetectStream" + runs, "BM_FfmpegDecodeStream" + runs},
         {"BM_DetectLocalDeep" + runs, "BM_FfmpegDecodeLocalDeep" + runs}});
}
