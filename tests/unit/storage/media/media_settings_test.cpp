// The media library's settings: defaults and the repairs of older files' choices, the image cache folder
// check, the built-in scraper profiles, and the two service secrets kept encrypted at rest.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "storage/media/libraries.h"
#include "storage/media/media_settings.h"
#include "support/log_capture.h"
#include "support/temp_data_root.h"
#include "unit/storage/media/media_fixture.h"

namespace qv::storage::media {
namespace {

namespace fs = std::filesystem;
using test::scalar;

// Reads the column with direct SQL instead of get_setting, so a test sees the raw text: a token
// still encrypted, or a folder not yet checked. The key is pasted between the quotes as it stands,
// so pass plain key names without a quote character.
std::string stored(const MediaDb& media, const std::string& key)
{
    return scalar(media.file(), "SELECT value FROM media_settings WHERE key = '" + key + "'");
}

/// Every file below `folder` whose bytes hold `needle`.
std::vector<std::string> files_holding(const fs::path& folder, const std::string& needle)
{
    // Searching the whole folder, not just the database, also covers side files such as an SQLite
    // journal or log. An empty result means the needle is nowhere on disk.
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        // Stream-buffer iterators on a binary stream keep whitespace and zero bytes, so the search
        // runs over the exact content. The braces keep this from being parsed as a function
        // declaration.
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (bytes.find(needle) != std::string::npos)
            out.push_back(entry.path().string());
    }
    return out;
}

// Each test gets a data root and database of its own, so no setting carries over. m_root must stay
// declared before m_media, which takes its path from it and is destroyed first.
class MediaSettings : public ::testing::Test
{
protected:
    qv::test::TempDataRoot m_root;
    MediaDb m_media{m_root / kMediaDbFileName};
};

TEST_F(MediaSettings, ANewFileHoldsTheDefaultsAndTheSixProfiles)
{
    const auto all = get_settings(m_media);
    ASSERT_TRUE(all.ok());
    // The defaults are asked for per database because the image cache folder among them lies under
    // that database's data root.
    const auto defaults = DEFAULT_SETTINGS(m_media);
    // Fatal on purpose, since front() and back() below need a non-empty list. The count and the
    // two ends together catch an entry added, dropped or moved at either edge.
    ASSERT_EQ(defaults.size(), 35u);
    EXPECT_EQ(defaults.front().first, "default_media_backup_channels");
    EXPECT_EQ(defaults.back().first, "library_bots_auto_start");
    for (const auto& [key, value] : defaults)
        EXPECT_EQ(all->at(key), value) << key;
    // The folder must exist by now although the test never creates it: setting up and reading the
    // settings has to make it.
    const fs::path cache = all->at("image_cache_dir");
    EXPECT_TRUE(cache.is_absolute());
    EXPECT_EQ(cache, m_root.path() / "media_cache" / "images");
    EXPECT_TRUE(fs::is_directory(cache));
    EXPECT_EQ(*get_setting(m_media, "music_tidal_batch_size"), "1");

    const auto profiles = list_scraper_profiles(m_media);
    ASSERT_TRUE(profiles.ok());
    std::vector<std::string> names;
    for (const auto& p : *profiles) {
        names.push_back(p.name + "=" + p.music_provider);
        // Joining the fields compares five at once: "it", "IT", "nfo+tmdb", "nfo+tmdb" and "local"
        // give the text below. Only the name and the music provider differ between profiles.
        EXPECT_EQ(p.language + p.country + p.movie_provider + p.series_provider + p.image_provider,
                  "itITnfo+tmdbnfo+tmdblocal");
        EXPECT_TRUE(p.prefer_local_nfo);
    }
    // Comparing vectors fixes the order as well as the content. It is byte order, with capitals
    // first: "TIDAL" comes before "solo", which a case-insensitive sort would reverse.
    EXPECT_EQ(names,
              (std::vector<std::string>{"Film - NFO + TMDb=tidal+tags",
                                        "Musica - NFO + MusicBrainz=nfo+musicbrainz",
                                        "Musica - TIDAL + tag locali=tidal+tags",
                                        "Musica - solo tag locali=tags",
                                        "Predefinito=tidal+tags",
                                        "Serie TV - NFO + TMDb=tidal+tags"}));
}

TEST_F(MediaSettings, ReadsAndWritesKeepWhatWasStored)
{
    // The fallback serves only a key that has no row. A key stored as empty text, as just below,
    // reads back empty and not as the fallback.
    EXPECT_EQ(*get_setting(m_media, "no_such_key", "dflt"), "dflt");
    ASSERT_TRUE(set_setting(m_media, "blank", "").ok());
    EXPECT_EQ(*get_setting(m_media, "blank", "dflt"), "");
    ASSERT_TRUE(set_setting(m_media, "movie_scraper", std::nullopt).ok());
    EXPECT_EQ(stored(m_media, "movie_scraper"), "");
    ASSERT_TRUE(set_setting(m_media, "metadata_language", "en").ok());
    EXPECT_EQ(get_settings(m_media)->at("metadata_language"), "en");
}

/// The stored choices an older version could have made, and what the next start leaves of them: the
/// repairs belong to a file below version 17 only.
TEST_F(MediaSettings, TheRepairsRunOnOlderFilesOnlyAndKeepAChoiceMadeAtSeventeen)
{
    struct Case
    {
        int version;
        const char* batch;
        const char* predefinito;
        const char* batch_after;
        const char* predefinito_after;
    };

    // At 16, a batch of "8" becomes "1" even with blanks around it, and an empty or
    // "nfo+musicbrainz" provider becomes "tidal+tags"; "16" and "tags" are other choices and stay.
    // At 17 the same "8" and "nfo+musicbrainz" are left alone.
    for (const auto& c : std::vector<Case>{{16, "8", "nfo+musicbrainz", "1", "tidal+tags"},
                                           {16, " 8 ", "", "1", "tidal+tags"},
                                           {16, "16", "tags", "16", "tags"},
                                           {17, "8", "nfo+musicbrainz", "8", "nfo+musicbrainz"},
                                           {17, "16", "tags", "16", "tags"}}) {
        SCOPED_TRACE(std::to_string(c.version) + " " + c.batch + " " + c.predefinito);
        // A new root for each case, so that the repairs of one case cannot show up in the next.
        qv::test::TempDataRoot root;
        const MediaDb media(root / kMediaDbFileName);
        ASSERT_TRUE(media.init_media_db().ok());
        // The first initialisation creates the tables and rows; this then plants the old choices,
        // removes one built-in profile and sets the version last, so the next start takes the file
        // for one of that age.
        test::exec(media.file(),
                   std::string("UPDATE media_settings SET value = '") + c.batch +
                       "' WHERE key = 'music_tidal_batch_size';"
                       "UPDATE scraper_profiles SET music_provider = '" +
                       c.predefinito + "' WHERE name = 'Predefinito';" +
                       "DELETE FROM scraper_profiles WHERE name = 'Musica - solo tag locali';" +
                       "PRAGMA user_version = " + std::to_string(c.version));
        test::touch(media.file());
        ASSERT_TRUE(media.init_media_db().ok());
        EXPECT_EQ(stored(media, "music_tidal_batch_size"), c.batch_after);
        EXPECT_EQ(
            scalar(media.file(), "SELECT music_provider FROM scraper_profiles WHERE name = 'Predefinito'"),
            c.predefinito_after);
        // A built-in profile deleted comes back either way.
        EXPECT_EQ(scalar(media.file(),
                         "SELECT music_provider FROM scraper_profiles "
                         "WHERE name = 'Musica - solo tag locali'"),
                  "tags");
        // Files from 16 are raised to 17, so a later start does not repeat the repairs over a
        // choice the user makes afterwards.
        EXPECT_EQ(scalar(media.file(), "PRAGMA user_version"), "17");
    }
}

TEST_F(MediaSettings, AnUnusableImageCacheFolderFallsBackToTheDefaultWithItsWarning)
{
    ASSERT_TRUE(m_media.init_media_db().ok());
    const std::string fallback = (m_root.path() / "media_cache" / "images").string();
    // A regular file where a folder would be: no folder can be made below it, not even by root.
    const fs::path blocker = m_root.path() / "gone";
    // The temporary stream is closed at the end of this statement, so the file is on disk before
    // any case runs.
    std::ofstream(blocker) << "x";

    struct Case
    {
        std::string value;
        std::string expected;
        std::string warning; // empty: none
    };

    // Neither this folder nor its parent exists yet, so accepting it means creating both levels.
    const std::string writable = (m_root.path() / "altrove" / "immagini").string();
    // Both blocked paths fall back, but with different warnings: the second ends like a default
    // cache folder, in Quiverly/media_cache/images, and is reported as not accessible instead of
    // configured but not writable. Its trailing slash is kept in the message. Blank text counts as
    // no choice and falls back silently.
    const std::vector<Case> cases = {
        {(blocker / "immagini").string(),
         fallback,
         "image_cache_dir configurato ma non scrivibile (" + (blocker / "immagini").string() +
             "), uso il default runtime " + fallback},
        {(blocker / "Quiverly" / "media_cache" / "images/").string(),
         fallback,
         "image_cache_dir non accessibile (" + (blocker / "Quiverly" / "media_cache" / "images/").string() +
             "), uso il default runtime " + fallback},
        {"  ", fallback, ""},
        {writable, writable, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_TRUE(set_setting(m_media, "image_cache_dir", c.value).ok());
        // Started after the write, so only warnings raised by the read below are counted.
        qv::test::LogCapture capture("media_db");
        // Reading this one key checks the folder and returns a usable one, while get_settings
        // further down returns the text untouched.
        EXPECT_EQ(*get_setting(m_media, "image_cache_dir"), c.expected);
        EXPECT_EQ(capture.messages_at("warning"),
                  c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
        // The stored text is what was set; the next initialisation stores the checked folder.
        EXPECT_EQ(get_settings(m_media)->at("image_cache_dir"), c.value);
    }
    EXPECT_TRUE(fs::is_directory(writable));
    // The check for write access must not leave its probe file in the user's folder.
    EXPECT_FALSE(fs::exists(fs::path(writable) / ".quiverly-write-test"));

    // Until here the fallback was only returned by reads. After another initialisation the column
    // itself must hold it, replacing the unusable path.
    ASSERT_TRUE(set_setting(m_media, "image_cache_dir", (blocker / "x").string()).ok());
    test::touch(m_media.file());
    ASSERT_TRUE(m_media.init_media_db().ok());
    EXPECT_EQ(stored(m_media, "image_cache_dir"), fallback);
}

TEST(MediaSettingsFolders, TheDefaultFolderTestReadsOtherDataRootsDefaults)
{
    struct Case
    {
        const char* value;
        bool looks_default;
    };

    // The match looks at the end of the path and ignores case, the kind of slash and trailing
    // slashes, so the Windows spelling passes. A further folder after images, or a parent not
    // called quiverly, fails; empty text counts as default.
    for (const auto& c : std::vector<Case>{{"", true},
                                           {"/home/a/.local/share/Quiverly/media_cache/images", true},
                                           {"C:\\Users\\a\\quiverly\\MEDIA_CACHE\\images\\\\", true},
                                           {"/srv/quiverly/media_cache/images/extra", false},
                                           {"/srv/other/media_cache/images", false}})
        EXPECT_EQ(looks_like_default_image_cache_dir(c.value), c.looks_default) << c.value;
}

TEST_F(MediaSettings, SecretsAreStoredEncryptedAndNeverReachAFileOrALogInTheClear)
{
    const std::string api_key = "tmdb-4f1d9a7e2c";
    const std::string client_secret = "tidal-secret-88b0";
    // Capturing starts before the first write, so messages from encrypting and storing are
    // searched as well as those from reading.
    qv::test::LogCapture capture("media_db");
    ASSERT_TRUE(set_setting(m_media, "tmdb_api_key", api_key).ok());
    ASSERT_TRUE(set_setting(m_media, "tidal_client_secret", client_secret).ok());
    ASSERT_TRUE(set_setting(m_media, "tidal_client_id", "client-id-31").ok());
    EXPECT_EQ(*get_setting(m_media, "tmdb_api_key"), api_key);
    EXPECT_EQ(get_settings(m_media)->at("tidal_client_secret"), client_secret);
    EXPECT_EQ(*get_setting(m_media, "tidal_client_id"), "client-id-31");

    // The prefix tells a token from plain text; the key set above starts with "tmdb-", so storing
    // it unencrypted would fail here.
    EXPECT_TRUE(stored(m_media, "tmdb_api_key").starts_with("gAAAAA"));
    for (const auto& secret : {api_key, client_secret}) {
        EXPECT_EQ(files_holding(m_root.path(), secret), std::vector<std::string>{}) << secret;
        for (const auto& line : capture.messages())
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    // The client id is checked against the log only; nothing here requires it to be encrypted in
    // the file.
    for (const auto& line : capture.messages())
        EXPECT_EQ(line.find("client-id-31"), std::string::npos) << line;

    // The struct keyword is needed because stat also names the function called below.
    struct ::stat key_file
    {
    };

    ASSERT_EQ(::stat(m_media.settings_key_file().c_str(), &key_file), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(key_file.st_mode & 0777, 0600u);

    // Clearing a secret stores empty text, not a token of nothing.
    ASSERT_TRUE(set_setting(m_media, "tidal_client_secret", "").ok());
    EXPECT_EQ(stored(m_media, "tidal_client_secret"), "");
}

TEST_F(MediaSettings, APlainSecretOfAnOlderVersionIsReadAndEncryptedAtItsNextWrite)
{
    test::load_sql_fixture("media_v16", m_media.file());
    // Text that is not a token is returned as it is, and the next line shows that reading does not
    // rewrite it; only a write encrypts.
    EXPECT_EQ(*get_setting(m_media, "tmdb_api_key"), "plain-key-of-v16");
    EXPECT_EQ(stored(m_media, "tmdb_api_key"), "plain-key-of-v16");
    ASSERT_TRUE(set_setting(m_media, "tmdb_api_key", "plain-key-of-v16").ok());
    EXPECT_TRUE(stored(m_media, "tmdb_api_key").starts_with("gAAAAA"));
    // Checking the column would not be enough: SQLite can leave overwritten text in the unused
    // space of a page, so the whole data root is searched for the old value.
    EXPECT_EQ(files_holding(m_root.path(), "plain-key-of-v16"), std::vector<std::string>{});
    EXPECT_EQ(*get_setting(m_media, "tmdb_api_key"), "plain-key-of-v16");
}

TEST_F(MediaSettings, ATokenOfAnotherInstallationReadsEmptyWithOneWarningThatNamesOnlyTheKey)
{
    // This write encrypts under the first key file, which is then replaced by 32 other bytes, so
    // the stored token no longer matches its key.
    ASSERT_TRUE(set_setting(m_media, "tmdb_api_key", "tmdb-elsewhere-77").ok());
    // The database restored where the key file is another installation's.
    fs::remove(m_media.settings_key_file());
    std::ofstream(m_media.settings_key_file(), std::ios::binary) << std::string(32, 'k');
    qv::test::LogCapture capture("media_db");
    // A token that cannot be decrypted gives empty text, not a failed result and not the token
    // itself, so a caller never sends the token as if it were the key.
    EXPECT_EQ(*get_setting(m_media, "tmdb_api_key"), "");
    const auto warnings = capture.messages_at("warning");
    // Fatal, because front() needs an element; it also rules out a second warning for the same
    // read.
    ASSERT_EQ(warnings.size(), 1u);
    const auto& warning = warnings.front();
    EXPECT_NE(warning.find("tmdb_api_key"), std::string::npos) << warning;
    // The warning must not carry the stored token either, even though it is encrypted.
    EXPECT_EQ(warning.find(stored(m_media, "tmdb_api_key")), std::string::npos) << warning;
}

} // namespace
} // namespace qv::storage::media
