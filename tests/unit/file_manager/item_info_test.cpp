/*
 * Checks the texts that the properties dialogs show for files, multipart sets and folders. The
 * tests either store rows in the fixture database and read them back through the dialog readers,
 * or hand values straight to the formatting functions. Single rows are then picked out of the
 * resulting content by their Italian label. The channel name lookup given to the file dialog knows
 * one channel only, so a resolved name and the fallback text can both be seen.
 */
#include "file_manager/item_info.h"
#include "file_manager/navigation.h"
#include "unit/file_manager/fm_fixture.h"

namespace qv::file_manager::test {

namespace {

const std::string kRoot = "0000000000";

class FmInfoDialog : public FmDb
{
protected:
    /// The value of the field `label`, or "<none>".
    static std::string field(const InfoDialogContent& content, const std::string& label)
    {
        // The first field with the label wins. The marker differs from an empty string, so a row
        // that is absent can be told from one that is blank.
        for (const auto& f : content.fields)
            if (f.label == label)
                return f.value;
        return "<none>";
    }

    InfoDialogContent file_dialog(const FileItemRef& item)
    {
        // The lookup answers with an empty string for every id but 1001, which stands for a
        // channel that the local cache doesn't know.
        auto read = read_file_info(index(), item, kRoot, [](const std::string& bare) {
            return bare == "1001" ? std::string("Film") : std::string();
        });
        EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.error().message);
        return read.value_or(InfoDialogContent{});
    }
};

TEST_F(FmInfoDialog, SizesReadAsThePageWritesThem)
{
    // The unit changes exactly at each power of 1024, so 1023 stays in bytes. Text that is no
    // number passes through as it is, a missing value gives an empty text, and 12.9 loses its
    // fraction.
    const std::pair<std::optional<std::string>, std::string> sizes[] = {
        {"1023", "1023 B"},
        {"1024", "1.00 KB"},
        {"1048576", "1.00 MB"},
        {"1073741824", "1.00 GB"},
        {"abc", "abc"},
        {std::nullopt, ""},
        {"12.9", "12 B"},
    };
    for (const auto& [value, text] : sizes)
        EXPECT_EQ(format_size_text(value), text) << value.value_or("<none>");
    // 1536 / 1024 = 1.5, written with two decimals. A value that can't be read as a number gets no
    // byte count in brackets.
    EXPECT_EQ(format_size_with_bytes("1536"), "1.50 KB (1536 byte)");
    EXPECT_EQ(format_size_with_bytes("n/a"), "n/a");
}

TEST_F(FmInfoDialog, MediaRowsComeFromTheCaptionOrTheStoredMediaObject)
{
    EXPECT_TRUE(media_info_projection("just a caption\nline two", "").empty());
    // The caption holds no media fields, so the rows come from the stored object. Sizes have one
    // decimal here, "1.5 KB", where the dialog's own size row would say "1.50 KB".
    const auto rows = media_info_projection(
        "plain words",
        R"({"quiverly_media": {"size": 1536, "device_name": "Pixel", "album_id": "a1", "album_name": "Mare"}})");
    const std::vector<InfoField> expected{
        {"Device-Name", "Pixel"}, {"Album", "Mare (a1)"}, {"Dimensione file", "1.5 KB (1536 byte)"}};
    EXPECT_EQ(rows, expected);
    // Text that isn't valid JSON gives no rows and no exception.
    EXPECT_TRUE(media_info_projection("", "not json").empty());
}

TEST_F(FmInfoDialog, AFileStoredInTheMinusHundredFormIsFoundWhenListedBare)
{
    FileSpec spec{"5", kRoot, std::string("movie.mkv"), 2048};
    spec.channel_id = "-1001001";
    spec.caption = std::string("hello");
    file(spec);
    // The row is stored under "-1001001" and asked for without the minus sign, and the dialog
    // still has to find it and show the stored form.
    const auto content = file_dialog({"5", "1001001", "movie.mkv"});
    EXPECT_EQ(field(content, "Channel ID salvato"), "-1001001");
    EXPECT_EQ(field(content, "Channel ID Telegram"), "-1001001");
    EXPECT_EQ(field(content, "Peso"), "2.00 KB (2048 byte)");
    EXPECT_EQ(field(content, "Estensione"), "mkv");
    EXPECT_EQ(field(content, "Salvato nel DB"), "<none>"); // no SaveOnDb marker
    ASSERT_FALSE(content.sections.empty());
    EXPECT_EQ(content.sections.front(), (InfoSection{"Caption", "hello", 120}));
    // rfind with position 0 matches only at the start, so the copied text must open with the file
    // name.
    EXPECT_EQ(content.copy_text.rfind("Nome file: movie.mkv\n", 0), 0u);
}

TEST_F(FmInfoDialog, ASaveOnDbMarkerWithoutItsBlobSaysSo)
{
    FileSpec spec{"6", kRoot, std::string("notes.txt"), 12};
    spec.channel_id = "1001";
    file(spec);
    // The flag is set while the blob stays NULL, so the dialog has to report the marker and put a
    // dash where the blob's size and type would be.
    db().exec("UPDATE files SET save_on_db = 1, saved_blob = NULL WHERE message_id = '6'");
    const auto content = file_dialog({"6", "1001", "notes.txt"});
    EXPECT_EQ(field(content, "Canale"), "Film");
    EXPECT_EQ(field(content, "Salvato nel DB"), "Marker presente, BLOB non ancora ricostruito");
    EXPECT_EQ(field(content, "Dimensione BLOB"), "-");
    EXPECT_EQ(field(content, "MIME BLOB"), "-");
}

TEST_F(FmInfoDialog, UnderEncryptionBothTheStoredAndTheDecodedFormsShow)
{
    const auto keys = fresh_keys();
    m_index.keys = keys;
    // The tokens are kept in `spec` and used again for the request, because encrypting the same id
    // a second time may give another token.
    FileSpec spec{keys.cipher->encrypt("9").value(), kRoot, std::string("clip.mp4"), 10};
    spec.channel_id = keys.cipher->encrypt("1002").value();
    file(spec);
    const auto content = file_dialog({spec.message_id, spec.channel_id, "clip.mp4"});
    EXPECT_EQ(field(content, "Channel ID salvato"), spec.channel_id);
    // The decoded id 1002 gets the "-100" prefix. The lookup doesn't know this channel, hence the
    // fallback text under "Canale".
    EXPECT_EQ(field(content, "Channel ID Telegram"), "-1001002");
    EXPECT_EQ(field(content, "Message ID"), "9");
    EXPECT_EQ(field(content, "Message ID salvato"), spec.message_id);
    EXPECT_EQ(field(content, "Canale"), "(non trovato nella cache locale)");
}

TEST_F(FmInfoDialog, APartsBoxGrowsWithTheSetWithinItsBounds)
{
    // Two points on the height scale: 2 parts give 150 and 8 parts give 360.
    for (const auto& [parts, height] : {std::pair(2, 150), std::pair(8, 360)}) {
        storage::MultipartGroup group;
        group.base_name = "big.mkv";
        group.parent_id = kRoot;
        // The names get a fixed "00" before the number, which gives three digits only while
        // `parts` stays below 10.
        for (int i = 1; i <= parts; ++i)
            group.parts.push_back({std::to_string(i), "1001", "big.mkv.00" + std::to_string(i), 1000, i});
        const auto content = multipart_info_content({"qvmulti:x", "qvmulti", "big.mkv"}, group, {});
        ASSERT_FALSE(content.sections.empty());
        EXPECT_EQ(content.sections.front().title, "Parti Telegram");
        EXPECT_EQ(content.sections.front().min_height, height) << parts;
        EXPECT_EQ(field(content, "Parti"), std::to_string(parts));
        EXPECT_EQ(field(content, "Canale"), "Multipart virtuale (" + std::to_string(parts) + " parti)");
    }
}

TEST_F(FmInfoDialog, FolderPropertiesOfTheRootAndLiveTotalsWhenTheCountersSayNothing)
{
    folder("f1f1f1f1f1", kRoot, "Film");
    file("1", "f1f1f1f1f1", "a.mkv", 100);
    file("2", "f1f1f1f1f1", "b.mkv", 50);
    // With both counters at zero while files exist, the totals have to come from the file rows:
    // two files, 100 + 50 = 150 bytes.
    db().exec("UPDATE folders SET subtree_files_active_count = 0, subtree_files_active_bytes = 0");
    const auto film = read_folder_info(index(), FolderId{"f1f1f1f1f1"}, "Film");
    ASSERT_TRUE(film.ok());
    EXPECT_EQ(field(*film, "File ricorsivi"), "2");
    EXPECT_EQ(field(*film, "Peso totale ricorsivo"), "150 B (150 byte)");
    EXPECT_EQ(field(*film, "Cartella padre"), kRoot);
    EXPECT_EQ(film->window_title, "Proprietà cartella");

    // An empty id stands for the root. Its title is the stored name, or "Cartella Radice" when
    // that name is empty, and it has no parent to show.
    const auto root = read_folder_info(index(), FolderId{""}, "");
    ASSERT_TRUE(root.ok());
    const std::string stored = text("SELECT name FROM folders WHERE id = '0000000000'");
    EXPECT_EQ(root->title, stored.empty() ? "Cartella Radice" : stored);
    EXPECT_EQ(field(*root, "Percorso"), get_folder_navigation_path(index(), FolderId::root()).value());
    EXPECT_EQ(field(*root, "Cartella padre"), "-");
}

} // namespace

} // namespace qv::file_manager::test
