/*
 * Checks how technical tags such as resolution, codecs, HDR and channels are found for a file,
 * first from its name and then from ffprobe. A shell script stands in for ffprobe: it logs its
 * arguments and then runs a body chosen by the test, by default printing a JSON fixture. Tests
 * call the probe through the fixture's database, unit and links, then compare the returned values
 * with the logged arguments. A missing log is the proof that no process was started, so the log
 * has to be removed before such a check if an earlier run wrote it.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "file_manager/organiser/media_rename_tech_tags.h"
#include "file_manager/sort_units.h"
#include "fm_fixture.h"
#include "media_rename_links.h"
#include "storage/formats/multipart_group.h"

namespace qv::file_manager::organiser::test {
namespace {

namespace fs = std::filesystem;
using file_manager::test::FmDb;
using nlohmann::json;
using qv::test::ScopedEnv;

// The 3840x1600 picture is below 2160 lines, so "2160p" has to come from the width. The transfer
// curve makes it HDR without saying which kind.
constexpr const char* kUhdHevc = R"({"streams": [
    {"index": 0, "codec_type": "video", "codec_name": "hevc", "width": 3840, "height": 1600,
     "color_transfer": "smpte2084"},
    {"index": 1, "codec_type": "audio", "codec_name": "eac3", "channels": 6}]})";

// A file that cannot be opened gives an empty string, so a log that was never written reads as no
// arguments.
std::string read_text(const fs::path& file)
{
    std::ifstream in(file);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// A newline at the end adds no extra entry, while an empty argument stays visible as an empty
// line.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

bool holds_pair(const std::vector<std::string>& argv, const std::string& a, const std::string& b)
{
    // Comparing i + 1 with the size keeps an empty list out of the loop; size() - 1 would wrap
    // around to a huge number.
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i] == a && argv[i + 1] == b)
            return true;
    return false;
}

/// A database, a data root with a fake ffprobe that logs its arguments, and one plain unit.
class TechTags : public FmDb
{
protected:
    void SetUp() override
    {
        FmDb::SetUp();
        m_log = m_root / "ffprobe.args";
        m_media = m_root / "media" / "Film.2010.mkv";
        fs::create_directories(m_media.parent_path());
        // The content does not matter, because the fake ffprobe prints the fixture whatever file
        // it is given. The file just has to exist as a regular file.
        std::ofstream(m_media) << "not really a film";
        fixture(kUhdHevc);
        script("cat \"" + (m_root / "fixture.json").string() + "\"");
        m_unit.message_id = "7";
        m_unit.channel_id = "-1001";
        m_unit.file_name = "Film.2010.mkv";
        m_unit.parent_id = "0000000000";
        // Differs from the size of the file on disk, so a test can tell which of the two is
        // reported.
        m_unit.size = 1024;
    }

    // The temporary stream is closed at the end of the statement, so the text is on disk before a
    // probe reads it.
    void fixture(const std::string& json_text) { std::ofstream(m_root / "fixture.json") << json_text; }

    /// The fake ffprobe: logs each argument on a line, then runs `body`.
    void script(const std::string& body)
    {
        const auto path = m_root / "ffprobe";
        // The log is opened with ">", so it holds the arguments of the latest run and not a sum of
        // runs. The temporary stream closes before chmod; a script still open for writing could
        // fail to start with "text file busy".
        std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \""
                            << m_log.string() << "\"\n"
                            << body << "\n";
        ::chmod(path.c_str(), 0700);
    }

    std::vector<std::string> argv() { return lines_of(read_text(m_log)); }

    json probe(const SortUnit& unit)
    {
        return media_rename_add_specs_to_values(
            db(), unit, unit.file_name, json{{"title", "Film"}}, true, m_links);
    }

    std::filesystem::path m_log;
    std::filesystem::path m_media;
    SortUnit m_unit;
    FixedLinks m_links;
    // Set while the fixture is constructed, before SetUp writes the script. That works because the
    // variable holds a path, and the file is needed only when a probe starts it.
    ScopedEnv m_bin{"QUIVERLY_FFPROBE_BIN", (m_root / "ffprobe").c_str()};
};

TEST_F(TechTags, FromTheName)
{
    struct Case
    {
        const char* name;
        const char* format;
        const char* video;
        const char* hdr;
        const char* audio;
        const char* channels;
        const char* edition;
    };

    // The rows fix which reading wins. The first resolution counts, so "720p remux from 2160p" is
    // 720p; "HDR10+" is not shortened to "HDR10"; 4K and UHD both mean 2160p. Channels keep the
    // form written in the name, so "5.1" and "5.1ch" stay different.
    const Case cases[] = {
        {"Movie.2010.1080p.DTS-HD.MA.5.1.x265.mkv", "1080p", "h265", "", "DTSHD-MA", "5.1", ""},
        {"Movie.2010.HDR10+.mkv", "", "", "HDR10+", "", "", ""},
        {"Movie.HDR10.mkv", "", "", "HDR10", "", "", ""},
        {"Movie.DV.mkv", "", "", "Dolby Vision", "", "", ""},
        {"movie 720p remux from 2160p", "720p", "", "", "", "", ""},
        {"Movie.6CH.mkv", "", "", "", "", "6ch", ""},
        {"Movie 5.1ch", "", "", "", "", "5.1ch", ""},
        {"Film.4K.H.264.AAC.Directors.Cut.mkv", "2160p", "h264", "", "AAC", "", "Directors Cut"},
        {"Film UHD DolbyVision TrueHD Atmos Extended Edition.mkv",
         "2160p",
         "",
         "Dolby Vision",
         "TrueHD",
         "",
         "Extended"},
        {"Film_DDP_7.1_IMAX.mkv", "", "", "", "EAC3", "7.1", "IMAX"},
        {"Film.2010.mkv", "", "", "", "", "", ""},
    };
    for (const auto& c : cases) {
        const auto specs = media_rename_specs_from_name(c.name, 0);
        EXPECT_EQ(specs.video_format, c.format) << c.name;
        EXPECT_EQ(specs.video_codec, c.video) << c.name;
        EXPECT_EQ(specs.hdr, c.hdr) << c.name;
        EXPECT_EQ(specs.audio_codec, c.audio) << c.name;
        EXPECT_EQ(specs.audio_channels, c.channels) << c.name;
        EXPECT_EQ(specs.edition, c.edition) << c.name;
        // Reading the name is not a probe, so the source is "filename" and the status stays empty.
        EXPECT_EQ(specs.probe_source, "filename");
        EXPECT_EQ(specs.probe_status, "");
    }
    EXPECT_EQ(media_rename_specs_from_name("a.mkv", 1536).filesize, "1.5KB");
}

TEST_F(TechTags, FromStreamFields)
{
    // Wide films are cropped in height, so the width counts too: 1920x800 is 1080p and 1280x536 is
    // 720p. A width of 0 gives no label even with a usable height.
    const std::pair<std::pair<int, int>, const char*> dims[] = {{{3840, 1600}, "2160p"},
                                                                {{1920, 800}, "1080p"},
                                                                {{1280, 536}, "720p"},
                                                                {{640, 480}, "480p"},
                                                                {{720, 576}, "576p"},
                                                                {{7680, 4320}, "4320p"},
                                                                {{0, 480}, ""}};
    for (const auto& [wh, label] : dims)
        EXPECT_EQ(media_rename_resolution_from_dims(wh.first, wh.second), label)
            << wh.first << "x" << wh.second;
    // Numbers may come as text or as floating point. Text that is no number gives an empty label.
    EXPECT_EQ(media_rename_resolution_from_dims("1920", 1080.0), "1080p");
    EXPECT_EQ(media_rename_resolution_from_dims("wide", 1080), "");

    EXPECT_EQ(media_rename_codec_label(" HEVC ", "video"), "h265");
    EXPECT_EQ(media_rename_codec_label("mpeg2video", "video"), "MPEG2");
    EXPECT_EQ(media_rename_codec_label("mlp", "audio"), "TrueHD");
    // A codec without a label of its own is passed on in upper case with "-" turned into "_".
    EXPECT_EQ(media_rename_codec_label("pcm-s16le", "audio"), "PCM_S16LE");
    EXPECT_EQ(media_rename_codec_label("", "audio"), "");

    EXPECT_EQ(media_rename_channels_label(6, ""), "6ch");
    // The layout is used when the count is null or 0, and its parts are added up: "7.1(wide)" is 7
    // + 1 = 8 channels. An unknown layout gives nothing.
    EXPECT_EQ(media_rename_channels_label(nullptr, "7.1(wide)"), "8ch");
    EXPECT_EQ(media_rename_channels_label(0, "Stereo"), "2ch");
    EXPECT_EQ(media_rename_channels_label(nullptr, "quad"), "");

    // HDR10 and HDR10+ share this transfer curve, so the stream alone proves no more than "HDR"
    // and the label from the name refines it. A Dolby Vision profile in the stream overrides the
    // name.
    const json pq{{"color_transfer", "smpte2084"}};
    EXPECT_EQ(media_rename_hdr_from_video_stream(pq, "HDR10"), "HDR10");
    EXPECT_EQ(media_rename_hdr_from_video_stream(pq, ""), "HDR");
    EXPECT_EQ(media_rename_hdr_from_video_stream(json{{"profile", "dvhe.08"}}, "HDR10"), "Dolby Vision");
    EXPECT_EQ(media_rename_hdr_from_video_stream(json{{"color_transfer", "arib-std-b67"}}, ""), "HLG");
    EXPECT_EQ(media_rename_hdr_from_video_stream(json{{"pix_fmt", "yuv420p"}}, ""), "");

    // The marker is joined with "&" when the link already has a query, and with "?" otherwise.
    EXPECT_EQ(media_rename_probe_url("http://127.0.0.1:1/5?chid=-1"),
              "http://127.0.0.1:1/5?chid=-1&qv_probe=1");
    EXPECT_EQ(media_rename_probe_url("http://127.0.0.1:1/multi/t"), "http://127.0.0.1:1/multi/t?qv_probe=1");
    // Labels match regardless of case and extra blanks, and a label with nothing after it is
    // dropped. Quotes are still in the result, so these are candidates and not yet usable paths.
    EXPECT_EQ(media_rename_caption_source_candidates(
                  "FileName: a\n  Percorso   Reale : /x/a.mkv\nsource:\nCopy from:\"/y\""),
              (std::vector<std::string>{"/x/a.mkv", "\"/y\""}));
}

TEST_F(TechTags, LocalFileNamedByTheCaption)
{
    // The caption names just the folder. The probe path checked below is the full file, so the
    // unit's file name was joined to it.
    m_unit.caption = "FileName: Film.2010.mkv\nPercorso reale: " + m_media.parent_path().string();
    const auto values = probe(m_unit);
    EXPECT_EQ(values["video_format"], "2160p");
    EXPECT_EQ(values["videoCodec"], "h265");
    EXPECT_EQ(values["hdr"], "HDR");
    EXPECT_EQ(values["audio_codec"], "EAC3");
    EXPECT_EQ(values["audio_channels"], "6ch");
    // 1024 bytes from the unit, not the 17 bytes of the file on disk.
    EXPECT_EQ(values["fileSize"], "1KB");
    EXPECT_EQ(values["probe_source"], "ffprobe");
    EXPECT_EQ(values["probe_status"], "ffprobe locale");
    EXPECT_EQ(values["probe_path"], m_media.string());
    EXPECT_EQ(values["title"], "Film");
    const auto args = argv();
    // The whitelist and the "file:" prefix belong together: the prefix stops ffprobe from reading
    // a name with a colon as some other protocol, and the whitelist stops the file from pulling in
    // network sources.
    EXPECT_TRUE(holds_pair(args, "-protocol_whitelist", "file"));
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args.back(), "file:" + m_media.string());
    EXPECT_TRUE(holds_pair(args, "-of", "json"));
    EXPECT_EQ(std::count(args.begin(), args.end(), "-headers"), 0);
}

TEST_F(TechTags, MultiPartUnitIsProbedThroughTheLocalMultiLink)
{
    SortUnit unit = m_unit;
    unit.multipart = true;
    unit.message_id = "7";
    unit.parent_id = "f000000001";
    const auto values = probe(unit);
    EXPECT_EQ(values["probe_status"], "ffprobe stream");
    EXPECT_EQ(values["video_format"], "2160p");
    // The token is built from the parent id and the file name, so changing either one changes the
    // link.
    const auto token = storage::encode_token("f000000001", "Film.2010.mkv");
    const auto url = "http://127.0.0.1:18083/multi/" + token + "?qv_probe=1";
    EXPECT_EQ(values["probe_path"], url);
    const auto args = argv();
    // HTTP runs over TCP, and ffprobe needs both names in the whitelist to open the link.
    EXPECT_TRUE(holds_pair(args, "-protocol_whitelist", "http,tcp"));
    // The log is split at newlines, so a header argument ending in CR LF appears here with just
    // the CR at its end.
    EXPECT_TRUE(holds_pair(args, "-headers", "X-Quiverly-Probe: 1\r"));
    EXPECT_TRUE(holds_pair(args, "-user_agent", "Quiverly-Probe/1.0 ffprobe"));
    // ffprobe takes this value in microseconds: 30000000 is 30 seconds.
    EXPECT_TRUE(holds_pair(args, "-rw_timeout", "30000000"));
    EXPECT_EQ(args.back(), url);
}

TEST_F(TechTags, MissingFfprobeKeepsTheNameTags)
{
    // An empty folder for PATH and for the resources, plus a configured binary that does not
    // exist, leaves nowhere to find ffprobe, even on a machine that has it installed.
    fs::create_directories(m_root / "empty");
    ScopedEnv path("PATH", (m_root / "empty").c_str());
    ScopedEnv res("QUIVERLY_RES_DIR", (m_root / "empty").c_str());
    ScopedEnv bin("QUIVERLY_FFPROBE_BIN", (m_root / "absent").c_str());
    m_unit.file_name = "Film.2010.720p.x264.mkv";
    const auto values = probe(m_unit);
    EXPECT_EQ(values["probe_status"], "ffprobe non disponibile");
    EXPECT_EQ(values["probe_source"], "filename");
    EXPECT_EQ(values["video_format"], "720p");
    EXPECT_EQ(values["video_codec"], "h264");
    EXPECT_FALSE(fs::exists(m_log));
}

TEST_F(TechTags, FailuresEndInTheNameTagsWithAStatus)
{
    const auto local = m_media.string();
    // The status carries the last two lines of the error output that are not blank, trimmed and
    // joined: "first" is dropped and "  second  " loses its blanks.
    script("echo 'first' >&2\necho '' >&2\necho '  second  ' >&2\necho third >&2\nexit 1");
    EXPECT_EQ(media_rename_probe_specs(local, "Film.1080p.mkv", 0, m_links).probe_status,
              "ffprobe non riuscito: second third");
    // The script ends with exit code 0, so this failure comes from reading the output. The tags
    // from the name survive it.
    script("echo 'not json'");
    const auto bad = media_rename_probe_specs(local, "Film.1080p.mkv", 0, m_links);
    EXPECT_EQ(bad.probe_status, "ffprobe errore: risposta non JSON");
    EXPECT_EQ(bad.video_format, "1080p");
    {
        // A bad number gives the default instead of failing the analysis; a small one is raised to 3 s.
        ScopedEnv bad_timeout("QUIVERLY_MEDIA_RENAME_FFPROBE_TIMEOUT", "soon");
        script("cat \"" + (m_root / "fixture.json").string() + "\"");
        EXPECT_EQ(media_rename_probe_specs(local, "Film.mkv", 0, m_links).probe_status, "ffprobe locale");
        ScopedEnv short_timeout("QUIVERLY_MEDIA_RENAME_FFPROBE_TIMEOUT", "1");
        // exec replaces the shell, so stopping the process stops the sleep itself and leaves no
        // child holding the output pipe open.
        script("exec sleep 20");
        EXPECT_EQ(media_rename_probe_specs(local, "Film.mkv", 0, m_links).probe_status, "ffprobe timeout 3s");
    }
    // The runs above wrote the log; without removing it the check after the loop would fail.
    fs::remove(m_log);
    // Opening a pipe without a writer would block, so the file type must be checked before
    // anything opens it. The folder and the device are refused with the same status.
    const auto fifo = m_root / "pipe.mkv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& source : {fifo.string(),
                                      (m_root / "media").string(),
                                      std::string("/dev/null"),
                                      std::string("http://example.com/a.mkv"),
                                      std::string("http://127.0.0.1:1/7"),
                                      std::string("")})
        EXPECT_EQ(media_rename_probe_specs(source, "Film.mkv", 0, m_links).probe_status,
                  "file reale non disponibile")
            << source;
    EXPECT_FALSE(fs::exists(m_log)) << "ffprobe never opens what it was not meant to";
    SortUnit no_source = m_unit;
    // With no channel, caption or multi-part link there is nothing to probe, which has a status of
    // its own.
    no_source.channel_id.clear();
    EXPECT_EQ(probe(no_source)["probe_status"], "nessuna sorgente probe disponibile");
}

TEST_F(TechTags, UploadRecordsAreMatchedByNameOrLiteralStem)
{
    db().exec("CREATE TABLE upload (id INTEGER PRIMARY KEY, original_path TEXT, file_name TEXT)");
    const auto other = m_root / "media" / "100xyz.mkv";
    std::ofstream(other) << "x";
    SQLite::Statement insert(db(), "INSERT INTO upload (original_path, file_name) VALUES (?, ?)");
    // As a LIKE pattern "100%_z" would match "100xyz": "%" takes "x" and "_" takes "y". The second
    // row has the right name but a path that does not exist.
    for (const auto& [path, name] : std::vector<std::pair<std::string, std::string>>{
             {other.string(), "100xyz.mkv"}, {"/gone/Film.2010.mkv", "Film.2010.mkv"}}) {
        // SQLite refuses new bindings on a statement that has run until it is reset.
        insert.reset();
        insert.bind(1, path);
        insert.bind(2, name);
        insert.exec();
    }
    SortUnit unit = m_unit;
    unit.file_name = "100%_z.mkv";
    // "%" and "_" of the stem are literal: the other file is not taken for this one.
    EXPECT_FALSE(media_rename_upload_table_path(db(), unit.file_name, unit));
    insert.reset();
    insert.bind(1, m_media.string());
    insert.bind(2, "renamed.mkv");
    insert.exec();
    // The row with the exact name is passed over because its file is gone. The new row is found
    // through its path, although its stored name is "renamed.mkv".
    EXPECT_EQ(media_rename_upload_table_path(db(), "Film.2010.mkv", m_unit), m_media);
    EXPECT_EQ(media_rename_local_probe_path(db(), m_unit, "Film.2010.mkv"), m_media);
    db().exec("DROP TABLE upload");
    // A database without the table gives an empty result and no exception.
    EXPECT_FALSE(media_rename_upload_table_path(db(), "Film.2010.mkv", m_unit));
}

} // namespace
} // namespace qv::file_manager::organiser::test
