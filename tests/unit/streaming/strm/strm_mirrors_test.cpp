// The mirrors file of the STRM page and qvctl strm: order, duplicates, removal and a damaged file.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "streaming/strm/strm_mirrors.h"
#include "support/temp_data_root.h"

namespace qv::streaming::strm {
namespace {

namespace fs = std::filesystem;

// Gives an empty string when the file can't be opened, so a comparison with it fails instead of
// throwing.
std::string text_of(const fs::path& file)
{
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Walks one store through its whole life. Adding reports false for a pair already held, which is
// an ordinary answer and not an error.
TEST(StrmMirrorStore, KeepsTheOrderAddedOncePerPairAndForgetsByNumberOrPair)
{
    qv::test::TempDataRoot root;
    const fs::path file = root / "plugin" / "server" / "strm" / "mirrors.json";
    StrmMirrorStore store(file);
    EXPECT_TRUE(store.load().value().empty()) << "no file yet: no mirror";

    EXPECT_TRUE(store.add("f1", root / "out" / "a").value());
    EXPECT_TRUE(store.add("f2", root / "out" / "b").value());
    EXPECT_TRUE(store.add("f1", root / "out" / "c").value()) << "one folder may go to two directories";
    // Dropping x/.. and the trailing slash leaves out/a, the first pair added. The three-entry
    // list below confirms that nothing was appended.
    EXPECT_FALSE(store.add("f1", root / "out" / "x" / ".." / "a" / "").value())
        << "the same pair, spelled otherwise";
    const std::vector<StrmMirror> three{
        {"f1", root / "out" / "a"}, {"f2", root / "out" / "b"}, {"f1", root / "out" / "c"}};
    EXPECT_EQ(store.load().value(), three);
    // A fresh object has only the path to go on, so this proves the mirrors were written to disk
    // and not just kept in memory.
    EXPECT_EQ(StrmMirrorStore(file).load().value(), three) << "what a second reader sees";

    // Numbers count from zero and removal hands back the mirror taken out, here f2. Two entries
    // remain, so number 5 is out of range and gives an error, whereas removing an absent pair just
    // gives false.
    EXPECT_EQ(store.remove(1).value(), three[1]);
    EXPECT_FALSE(store.remove(5).ok());
    EXPECT_TRUE(store.remove(three[2]).value());
    EXPECT_FALSE(store.remove(three[2]).value()) << "gone already";
    EXPECT_EQ(store.load().value(), std::vector<StrmMirror>{three[0]});
}

TEST(StrmMirrorStore, AFileThatDoesNotReadAsMirrorsIsReportedAndNeverWrittenOver)
{
    qv::test::TempDataRoot root;
    const fs::path file = root / "mirrors.json";
    // From broken syntax to finer damage: not JSON, JSON with the wrong top level, a folder id
    // that is a number, and an empty folder id.
    for (const std::string bad : {"{not json",
                                  "[]",
                                  R"({"mirrors": [{"folder_id": 3}]})",
                                  R"({"mirrors": [{"folder_id": "", "destination": "/x"}]})"}) {
        SCOPED_TRACE(bad);
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the store reads it.
        std::ofstream(file) << bad;
        StrmMirrorStore store(file);
        EXPECT_EQ(store.load().error().code, ErrorCode::corrupt);
        // Both changes would have to rewrite the file from a list that could not be read, so they
        // fail and leave its bytes as they were.
        EXPECT_FALSE(store.add("f1", root / "out").ok());
        EXPECT_FALSE(store.remove(0).ok());
        EXPECT_EQ(text_of(file), bad);
    }
}

TEST(StrmMirrorStore, TheResultTextNamesEveryCounter)
{
    // Ten different values, so two counters swapped in the text would show.
    StrmFolderResult result;
    result.created = 1;
    result.updated = 2;
    result.skipped = 3;
    result.deleted_stale = 4;
    result.pruned_dirs = 5;
    result.sidecar_created = 6;
    result.sidecar_updated = 7;
    result.sidecar_skipped = 8;
    result.total = 9;
    result.errors = 10;
    EXPECT_EQ(describe_sync_result(result),
              "Creati: 1\nAggiornati: 2\nSaltati: 3\nRimossi obsoleti: 4\nCartelle vuote rimosse: 5\n"
              "Sidecar creati: 6\nSidecar aggiornati: 7\nSidecar saltati: 8\nElementi: 9\nErrori: 10");
    result.stopped = true;
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test: the stop notice goes before the counters.
    EXPECT_EQ(describe_sync_result(result).rfind("Interrotto.\nCreati: 1\n", 0), 0u);
}

} // namespace
} // namespace qv::streaming::strm
