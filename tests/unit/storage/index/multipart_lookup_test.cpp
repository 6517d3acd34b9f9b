/*
 * Looks up a file split into numbered parts, starting from a token that carries the folder and the
 * base name. The fixture writes part rows through the same upsert the index uses, then builds the
 * token and asks for the group on the same connection. The tests cover the order and completeness
 * of the parts, the difference between an absent group and an unreadable token, and identifiers
 * stored encrypted.
 */
#include "base/crypto/fernet.h"
#include "storage/formats/identifier_crypto.h"
#include "storage/index/multipart_lookup.h"
#include "unit/storage/index/index_test_db.h"

namespace qv::storage::index::index_test {
namespace {

class MultipartLookup : public IndexDbFixture
{
protected:
    void part(const std::string& message_id,
              const std::string& name,
              double size,
              const std::string& status = "active",
              const std::string& caption = {})
    {
        FileRow row;
        row.message_id = message_id;
        row.channel_id = "-1001";
        row.peso = size;
        row.file_name = name;
        row.parent_id = "0000000000";
        row.status = status;
        // An empty caption is left unset, so the row has no caption instead of an empty one.
        if (!caption.empty()) {
            row.caption = caption;
        }
        const auto r = detail::upsert_file_row(db(), row);
        ASSERT_TRUE(r.ok()) << r.error().message;
    }

    // The folder in the token must equal the parent_id written by part(). Without a cipher the
    // identifiers are taken as they are stored.
    Result<MultipartGroup> fetch(const std::string& base, const crypto::Fernet* cipher = nullptr)
    {
        return fetch_group_from_db(db(), "qvmulti:" + encode_token("0000000000", base), cipher);
    }
};

TEST_F(MultipartLookup, ResolvesTheCompleteGroupInIndexOrder)
{
    // Parts are stored as 002, 001, 003, so the expected order has to come from the number in the
    // name. The base name holds % and _, which are wildcards in SQL LIKE: used unescaped as a
    // pattern, it would match "Film 50xxoff.mkv" too. The total is 10 + 20 + 30 = 60.
    part("12", "Film 50%_off.mkv.002", 20);
    part("11", "Film 50%_off.mkv.001", 10);
    part("13", "Film 50%_off.mkv.003", 30);
    part("20", "Film 50xxoff.mkv.001", 99); // a look-alike set beside it stays out
    part("21", "Film 50xxoff.mkv.002", 99);
    const auto group = fetch("Film 50%_off.mkv");
    ASSERT_TRUE(group.ok()) << group.error().message;
    EXPECT_EQ(group->base_name, "Film 50%_off.mkv");
    ASSERT_EQ(group->parts.size(), 3U);
    EXPECT_EQ(group->parts[0].message_id, "11");
    EXPECT_EQ(group->parts[2].message_id, "13");
    EXPECT_EQ(group->total_size(), 60);
}

TEST_F(MultipartLookup, MissingOrTrashedPartsAndBadTokensAreDistinctErrors)
{
    part("11", "Show.mkv.001", 10);
    // The deleted second part leaves a gap between 001 and 003. The group is refused as a whole
    // instead of being returned with two parts.
    part("12", "Show.mkv.002", 10, "deleted");
    part("13", "Show.mkv.003", 10);
    const auto incomplete = fetch("Show.mkv");
    ASSERT_FALSE(incomplete.ok());
    EXPECT_EQ(incomplete.error().code, ErrorCode::not_found);
    EXPECT_EQ(incomplete.error().message, "Gruppo multipart non trovato o incompleto: Show.mkv");

    // A token that cannot be read is an invalid argument, while a good token for an incomplete
    // group is not_found, so a caller can tell the two apart.
    for (const char* bad : {"qvmulti:", "qvmulti:!!!", "qvmulti:eyJwIjoxfQ", "not base64 at all"}) {
        SCOPED_TRACE(bad);
        const auto result = fetch_group_from_db(db(), bad, nullptr);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().code, ErrorCode::invalid_argument);
    }
}

TEST_F(MultipartLookup, EncryptedIdentifiersAreReadBack)
{
    const auto key = crypto::Fernet::generate_key();
    ASSERT_TRUE(key.ok());
    const auto cipher = crypto::Fernet::from_key(*key);
    ASSERT_TRUE(cipher.ok());
    for (int i = 1; i <= 2; ++i) {
        FileRow row;
        // Fernet gives a different token at each encryption, so the two rows hold different text
        // for the same channel. The file name stays plain and is what ties the parts together.
        row.message_id = encrypt_value(std::to_string(40 + i), *cipher).value();
        row.channel_id = encrypt_value("-1001", *cipher).value();
        row.peso = 5;
        row.file_name = "Clip.mp4.00" + std::to_string(i);
        row.parent_id = "0000000000";
        ASSERT_TRUE(detail::upsert_file_row(db(), row).ok());
    }
    const auto group = fetch("Clip.mp4", &*cipher);
    ASSERT_TRUE(group.ok()) << group.error().message;
    ASSERT_EQ(group->parts.size(), 2U);
    EXPECT_EQ(group->parts[0].message_id, "41");
    EXPECT_EQ(group->parts[1].channel_id, "-1001");
}

} // namespace
} // namespace qv::storage::index::index_test
