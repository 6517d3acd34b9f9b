// The digest of an upload taken while its parts arrive: it names the blob, so it must equal the parts'
// own digest whenever it is given, and be withheld whenever it might not.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/digest.h"
#include "mtproto/net/crypto.h"
#include "mtproto/sim/detail/upload_digests.h"
#include "mtproto/sim/detail/upload_parts.h"
#include "support/temp_data_root.h"

namespace {

using mtproto::sim::detail::UploadDigests;

std::string part_bytes(int index, std::size_t size)
{
    return std::string(size, static_cast<char>('a' + index));
}

TEST(UploadDigests, GivenOnlyWhenEveryPartWasStoredOnce)
{
    struct Case
    {
        const char* name;
        std::vector<int> order; // the parts as stored, in that order
        int parts;              // the count the send names
        bool given;
    };

    const std::vector<Case> cases{
        {"in order", {0, 1, 2, 3}, 4, true},
        {"backwards", {3, 2, 1, 0}, 4, true},
        {"shuffled", {1, 3, 0, 2}, 4, true},
        {"a part stored twice", {0, 1, 1, 2, 3}, 4, false},
        {"a hashed part stored again", {0, 1, 2, 3, 0}, 4, false},
        {"a part missing", {0, 1, 3}, 4, false},
        {"more parts than named", {0, 1, 2, 3, 4}, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qv::test::TempDataRoot root;
        UploadDigests digests;
        for (const int index : c.order) {
            // The last part is short, as an upload's last part may be.
            const std::string bytes = part_bytes(index, index == 3 ? 1000 : 4096);
            ASSERT_TRUE(mtproto::sim::detail::write_upload_part(root.path(), index, bytes).ok());
            digests.stored(7, 9, index, bytes, root.path());
        }
        const auto digest = digests.take(7, 9, c.parts);
        ASSERT_EQ(digest.has_value(), c.given);
        EXPECT_FALSE(digests.take(7, 9, c.parts)) << "taken once";
        if (!digest)
            continue;
        qv::mtproto::net::Sha256 sha;
        std::string whole;
        for (int i = 0; i < c.parts; ++i)
            whole += part_bytes(i, i == 3 ? 1000 : 4096);
        EXPECT_EQ(digest->sha256, qv::crypto::to_hex(sha.update(whole).finish()));
        EXPECT_EQ(digest->size, static_cast<std::int64_t>(whole.size()));
    }
}

TEST(UploadDigests, UploadsAreKeptApartAndTheOldestForgotten)
{
    qv::test::TempDataRoot root;
    UploadDigests digests;
    const std::string bytes = part_bytes(0, 100);
    ASSERT_TRUE(mtproto::sim::detail::write_upload_part(root.path(), 0, bytes).ok());
    // Same file id, other account: its own upload.
    digests.stored(1, 5, 0, bytes, root.path());
    digests.stored(2, 5, 0, bytes, root.path());
    EXPECT_TRUE(digests.take(1, 5, 1));
    for (std::int64_t file = 100; file < 100 + static_cast<std::int64_t>(UploadDigests::kMaxUploads); ++file)
        digests.stored(3, file, 0, bytes, root.path());
    EXPECT_FALSE(digests.take(2, 5, 1)) << "the oldest upload is forgotten";
    EXPECT_TRUE(digests.take(3, 100 + UploadDigests::kMaxUploads - 1, 1));
}

} // namespace
