// The TV app's requests in the bot chat: what is a request, the marks on the delivered files, the order of
// the dispatch, and the live scope of media items.

#include <thread>

#include "bot/delivery/batch_copy.h"
#include "bot/delivery/tvapp_requests.h"
#include "bot/library/delivery_markers.h"
#include "bot/runtime/bot_signature.h"
#include "storage/bot/content_refs.h"
#include "storage/bot/download_stats.h"
#include "storage/media/media_db.h"
#include "unit/bot/delivery/delivery_world.h"

namespace qv::test::delivery {
namespace {

TEST(TvAppRequestForms, WhatIsARequest)
{
    // Several rows differ from a neighbour in one detail. A bare number after /file counts, the
    // same number with a trailing word does not, yet qvitem: with that word does. The leading
    // slash may be missing, the command may carry the bot's name, and the source keyword matches
    // in capitals too. "/files 12" shows that the command word has to match whole, not as a
    // prefix.
    const std::pair<const char*, bool> cases[] = {
        {"/file qvitem:42 qvreq:Ab3_xY9-kk", true},
        {"/file 123", true},
        {"/file 123 qvreq:Ab3_xY9-kk", false}, // digits followed by a word: an ordinary command
        {"get 7", true},
        {"/get@qv_main_bot 7", true},
        {"*/start qvsrc:-1001234:5", true},
        {"/start QVSRCS:1:2,1:3", true},
        {"/start hello", false},
        {"/file", false},
        {"/files 12", false},
        {"/search 12", false},
    };
    for (const auto& [text, wanted] : cases)
        EXPECT_EQ(bot::looks_like_app_file_request(text), wanted) << text;
    // The bot's name and the request tag are both gone from the result, so code that needs the tag
    // has to read it from the original text.
    EXPECT_EQ(bot::app_item_request_text("/get@qv_main_bot 7 qvreq:Ab3_xY9-kk"), "/get 7");

    // The key matches in capitals, blanks around the equals sign are accepted, and text after the
    // number is ignored.
    EXPECT_EQ(bot::qvapk_login_media_id("/login qvapk media=15"), 15);
    EXPECT_EQ(bot::qvapk_login_media_id("/login qvapk MEDIA = 15 x"), 15);
    // Zero is a readable number but no media id. It gives nullopt like a missing media id would,
    // so a caller never sees 0 here.
    EXPECT_EQ(bot::qvapk_login_media_id("/login qvapk media=0"), std::nullopt);
    EXPECT_EQ(bot::qvapk_login_media_id("/login media=15"), std::nullopt);

    // This tag has 10 characters and comes back unchanged. A tag of 5 characters, one of 33, and
    // one whose keyword is glued to a preceding letter all give the empty string. The overlong tag
    // is refused whole, not cut to a length that would fit.
    EXPECT_EQ(bot::parse_delivery_request_tag("/file qvitem:42 qvreq:Ab3_xY9-kk"), "Ab3_xY9-kk");
    EXPECT_EQ(bot::parse_delivery_request_tag("/file qvitem:42 qvreq:short"), "");
    EXPECT_EQ(bot::parse_delivery_request_tag("/file qvitem:42 xqvreq:Ab3_xY9-kk"), "");
    EXPECT_EQ(bot::parse_delivery_request_tag("/file qvitem:42 qvreq:" + std::string(33, 'a')), "");
}

TEST(TvAppRequestForms, CaptionsAndMarkers)
{
    // With a tag the marker carries the tag, the part and the total, and item id 42 does not
    // appear. Without a tag the same item gives a QVLIB marker that starts with the id.
    EXPECT_EQ(bot::app_item_caption("Dark.S01E01.mkv", 1, 2, 42, "Ab3_xY9-kk"),
              "Parte 1/2 - Dark.S01E01.mkv\n\nQVREQ:Ab3_xY9-kk:1:2");
    EXPECT_EQ(bot::app_item_caption("Dark.S01E01.mkv", 2, 2, 42, ""),
              "Parte 2/2 - Dark.S01E01.mkv\n\nQVLIB:42:2:2");
    // A single part drops the "Parte" prefix, and item id 0 still gets a marker.
    EXPECT_EQ(bot::app_item_caption("Film.mkv", 1, 1, 0, ""), "Film.mkv\n\nQVLIB:0:1:1");
    const auto cut = bot::append_delivery_marker(std::string(1200, 'x'), "QVLIB:1:1:1");
    // The limit covers body and marker together: the marker has 11 characters and the blank line
    // before it 2, which leaves 986 bytes for the body.
    EXPECT_EQ(cut.size(), 999U);
    EXPECT_TRUE(cut.ends_with("\n\nQVLIB:1:1:1"));

    // 600 emoji: the final caption holds 1024 UTF-16 units with the marker and the signature whole.
    bot::SignatureIdentity identity;
    // The signature text comes from this identity, so it has to be set before a caption is signed.
    identity.set("qv_main_bot", "Quiverly");
    std::string wide;
    // One such emoji is 4 bytes in UTF-8 and 2 units in UTF-16. The name is therefore 1200 units
    // long, over the limit even before prefix, marker and signature are added.
    for (int i = 0; i < 600; ++i)
        wide += "😀";
    // Two steps as in a delivery: the marker is put on first, the signature is added after it. The
    // second step has to shorten the name in the middle and keep what stands behind it.
    const auto marked = bot::app_item_caption(wide, 1, 2, 42, "Ab3_xY9-kk");
    const auto final_caption = bot::signed_delivery_caption(identity, marked);
    EXPECT_LE(bot::utf16_length(final_caption), 1024U);
    // Marker and signature are compared in full at the end, so whatever was cut came out of the
    // name. The next check shows that the prefix survives as well.
    EXPECT_TRUE(final_caption.ends_with("\n\nQVREQ:Ab3_xY9-kk:1:2\n\n" + identity.text())) << final_caption;
    EXPECT_TRUE(final_caption.starts_with("Parte 1/2 - 😀😀"));
    // Without a marker the body alone is cut.
    const auto named = bot::delivery_caption(identity, wide);
    EXPECT_LE(bot::utf16_length(named), 1024U);
    EXPECT_TRUE(named.ends_with("\n\n" + identity.text()));
}

TEST(TvAppRequestForms, DeliveryRefsOfAPackage)
{
    // Three parts, two usable: the one with an empty channel is dropped, and the last has numeric
    // ids, which become strings, and no name, which becomes an empty one. The item's own file 9 is
    // not added, because usable parts take precedence over it.
    const auto parts = nlohmann::json::parse(R"({"item": {"file_message_id": "9", "file_channel_id": "5"},
        "parts": [{"channel_id": "5", "message_id": "1", "file_name": "a"}, {"channel_id": "", "message_id": "2"},
                  {"channel_id": 5, "message_id": 3}]})");
    const auto refs = bot::app_delivery_refs(parts);
    ASSERT_EQ(refs.size(), 2U);
    EXPECT_EQ(refs[0], (bot::DeliveryRef{"1", "a", "5"}));
    EXPECT_EQ(refs[1], (bot::DeliveryRef{"3", "", "5"}));
    // Neither the part nor the item names a channel here, so nothing can be referred to and the
    // list is empty.
    EXPECT_TRUE(
        bot::app_delivery_refs(nlohmann::json::parse(R"({"item": {}, "parts": [{"message_id": "2"}]})"))
            .empty());
    // With an empty part list the item's own file is the fallback.
    EXPECT_EQ(
        bot::app_delivery_refs(nlohmann::json::parse(
            R"({"item": {"file_message_id": "9", "file_channel_id": "5", "file_name": "f"}, "parts": []})")),
        (std::vector<bot::DeliveryRef>{{"9", "f", "5"}}));
    // The fallback does not take a qvmulti id: it stands for a group and not for one message in a
    // channel.
    EXPECT_TRUE(bot::app_delivery_refs(
                    nlohmann::json::parse(
                        R"({"item": {"file_message_id": "qvmulti:x", "file_channel_id": "qvmulti"}})"))
                    .empty());
}

// Adds a media library to the delivery world. Four libraries and four items cover the cases of the
// live scope: item 42 has two parts, 43 lies in a photos library, and 44 and 45 name the same film
// in a disabled and an enabled library. Tests request these by item id or by source, then read the
// chat.
class TvAppRequests : public DeliveryWorld
{
protected:
    TvAppRequests()
    {
        m_media = storage::media::MediaDb();
        // EXPECT and not ASSERT: GoogleTest's fatal checks return from the function, which a
        // constructor does not allow.
        EXPECT_TRUE(m_media.init_media_db().ok());
        // The files have to be stored first, because the rows below are built from the message ids
        // this returns.
        ep1 = stored("s1", "Dark.S01E01.part1.mkv");
        ep2 = stored("s1", "Dark.S01E01.part2.mkv");
        film = stored("matrix", "Matrix.1999.mkv");
        secret = stored("private", "secret.mkv");
        // Libraries 3 and 4 share the type and the root folder and differ in the enabled flag, so
        // a different answer for their items comes from that flag.
        media_sql(
            "INSERT INTO media_libraries (id, name, type, root_folder_id, enabled, created_at, updated_at) "
            "VALUES "
            "(1, 'Serie', 'series', 'serie', 1, 't', 't'), (2, 'Foto', 'photos', 'private', 1, 't', 't'), "
            "(3, 'Spenta', 'movie', 'film', 0, 't', 't'), (4, 'Film', 'movie', 'film', 1, 't', 't')");
        // Item 42 has no channel or message of its own. Its files come from the part rows inserted
        // next, whose names differ from the item's file name, so a caption shows which of the two
        // was used.
        media_sql(
            "INSERT INTO media_items (id, library_id, type, title, file_name, created_at, updated_at) VALUES "
            "(42, 1, 'episode', 'Dark 1x01', 'Dark.S01E01.mkv', 't', 't')");
        media_sql("INSERT INTO media_item_parts (item_id, part_index, channel_id, message_id, file_name, "
                  "created_at, "
                  "updated_at) VALUES (42, 1, '" +
                  std::to_string(archive) + "', '" + std::to_string(ep1) +
                  "', 'Dark.S01E01.part1.mkv', 't', 't'), (42, 2, '" + std::to_string(archive) + "', '" +
                  std::to_string(ep2) + "', 'Dark.S01E01.part2.mkv', 't', 't')");
        item(43, 2, secret, "secret.mkv");
        item(44, 3, film, "Matrix.1999.mkv");
        item(45, 4, film, "Matrix.1999.mkv");
    }

    // Opens a connection for each call. The ASSERT leaves this helper only; the calling test or
    // constructor goes on after a failure.
    void media_sql(const std::string& sql)
    {
        auto db = m_media.connect_media_db();
        ASSERT_TRUE(db.ok());
        db.value()->exec(sql);
    }

    // Writes an item with a single file held in its own columns, not in part rows. Channel and
    // message ids are stored as text. The type is 'movie' even for item 43, so the photos case
    // rests on the library and not on the item's type.
    void item(int id, int library, mtproto::MessageId message, const std::string& name)
    {
        media_sql("INSERT INTO media_items (id, library_id, type, title, file_name, file_channel_id, "
                  "file_message_id, "
                  "created_at, updated_at) VALUES (" +
                  std::to_string(id) + ", " + std::to_string(library) + ", 'movie', '', '" + name + "', '" +
                  std::to_string(archive) + "', '" + std::to_string(message) + "', 't', 't')");
    }

    /// The bot's documents and texts in `as`'s chat once `count` documents or the text `text` arrived.
    std::vector<mtproto::Message>
    after(const std::string& as, std::size_t documents, const std::string& text = {})
    {
        // A non-empty text switches the document count off. Callers that wait for a text pass 0
        // documents, and without that rule such a wait would end at once.
        return world.wait_bot_until(
            as,
            [&](const auto& messages) {
                std::size_t docs = 0;
                for (const auto& m : messages) {
                    if (!text.empty() && m.text.text.find(text) != std::string::npos)
                        return true;
                    docs += std::holds_alternative<mtproto::Document>(m.media) ? 1 : 0;
                }
                return text.empty() && docs >= documents;
            },
            kBound);
    }

    // Keeps the order of the chat, so index 0 is the document that arrived first.
    static std::vector<mtproto::Message> documents(const std::vector<mtproto::Message>& messages)
    {
        std::vector<mtproto::Message> out;
        for (const auto& m : messages)
            if (std::holds_alternative<mtproto::Document>(m.media))
                out.push_back(m);
        return out;
    }

    /// Waits until the captions carry the signature (the edits come after the copies).
    std::vector<mtproto::Message> signed_documents(const std::string& as, std::size_t count)
    {
        // The size check has to stand beside all_of, which is true for an empty list. Documents
        // beyond the wanted count must be signed too. The count covers the whole chat, so a second
        // request in the same chat waits for the sum of both deliveries.
        const auto all = world.wait_bot_until(
            as,
            [&](const auto& messages) {
                const auto docs = documents(messages);
                return docs.size() >= count && std::all_of(docs.begin(), docs.end(), [](const auto& m) {
                           return m.text.text.find("@qv_main_bot") != std::string::npos;
                       });
            },
            kBound);
        return documents(all);
    }

    storage::media::MediaDb m_media;
    // Message ids in the archive channel, filled by the constructor and quoted in SQL and in
    // source requests.
    mtproto::MessageId ep1 = 0, ep2 = 0, film = 0, secret = 0;
};

TEST_F(TvAppRequests, AnItemArrivesInPartOrderWithItsMarkers)
{
    start(false);
    world.send("anna", "/file qvitem:42 qvreq:Ab3_xY9-kk");
    const auto docs = signed_documents("anna", 2);
    ASSERT_EQ(docs.size(), 2U) << world.transcript("anna");
    // The body is the part's own file name, not the item's "Dark.S01E01.mkv". Index 0 holding part
    // 1 proves the order of sending.
    EXPECT_TRUE(
        docs[0].text.text.starts_with("Parte 1/2 - Dark.S01E01.part1.mkv\n\nQVREQ:Ab3_xY9-kk:1:2\n\n🤖"))
        << docs[0].text.text;
    EXPECT_TRUE(
        docs[1].text.text.starts_with("Parte 2/2 - Dark.S01E01.part2.mkv\n\nQVREQ:Ab3_xY9-kk:2:2\n\n🤖"))
        << docs[1].text.text;
    // Every role is counted, right after the copies (bounded by real time: the count follows the edits).
    const auto day = storage::bot::download_day(world.telegram->clock);
    // The day comes from the world's clock, but the deadline uses the real steady clock, so the
    // loop ends even if the world's time stands still.
    for (auto until = std::chrono::steady_clock::now() + kBound; std::chrono::steady_clock::now() < until;) {
        const auto read = storage::bot::get_download_count(world.anna, day);
        ASSERT_TRUE(read.ok());
        if (read.value() >= 2)
            break;
        std::this_thread::sleep_for(20ms);
    }
    world.settle();
    // The loop stops as soon as it reads 2. Reading again after the world has settled also catches
    // a file that is counted twice a little later.
    const auto used = storage::bot::get_download_count(world.anna, day);
    ASSERT_TRUE(used.ok());
    EXPECT_EQ(used.value(), 2);
}

TEST_F(TvAppRequests, StableSourcesAndAliasesCarryTheirMarkers)
{
    // Stored without a media item, which is what sends the first request down the stable path.
    const auto extra = stored("matrix", "Matrix.extra.mkv");
    start(false);
    // A source no media item holds: the stable path, marker of item 0.
    world.send("anna", "/start qvsrc:" + std::to_string(archive) + ":" + std::to_string(extra));
    auto docs = signed_documents("anna", 1);
    ASSERT_EQ(docs.size(), 1U) << world.transcript("anna");
    EXPECT_TRUE(docs[0].text.text.starts_with("Matrix.extra.mkv\n\nQVLIB:0:1:1\n\n🤖"))
        << docs[0].text.text;
    // A source an enabled library's item holds: the item path comes first (2.6 before 2.7).
    world.send("anna", "/start qvsrc:" + std::to_string(archive) + ":" + std::to_string(film));
    // The first file is still in the chat, so the wait is for 2 documents and the new one is at
    // index 1. The marker names item 45 and not 44, though both hold this file, because library 3
    // is disabled.
    docs = signed_documents("anna", 2);
    ASSERT_EQ(docs.size(), 2U) << world.transcript("anna");
    EXPECT_TRUE(docs[1].text.text.starts_with("Matrix.1999.mkv\n\nQVLIB:45:1:1\n\n🤖"))
        << docs[1].text.text;

    // An alias id (as app packages carry for files the media library does not know) is a stable request
    // whose marker names the alias.
    const auto alias = storage::bot::remember_app_source_alias(
        nlohmann::json::array({nlohmann::json::array({std::to_string(archive), std::to_string(ep1)}),
                               nlohmann::json::array({std::to_string(archive), std::to_string(ep2)})}));
    ASSERT_TRUE(alias.ok());
    // Id 0 already marks a source without an item, so an alias has to be above it to be told apart
    // in a marker.
    ASSERT_GT(alias.value(), 0);
    world.send("carla", "/get " + std::to_string(alias.value()));
    docs = signed_documents("carla", 2);
    ASSERT_EQ(docs.size(), 2U) << world.transcript("carla");
    // The total is 2, yet the "Parte 1/2" prefix seen on item 42 is absent: on this path the
    // caption starts with the plain file name.
    EXPECT_TRUE(docs[0].text.text.starts_with(
        "Dark.S01E01.part1.mkv\n\nQVLIB:" + std::to_string(alias.value()) + ":1:2"))
        << docs[0].text.text;
    EXPECT_NE(docs[1].text.text.find(":2:2\n\n🤖"), std::string::npos);
}

TEST_F(TvAppRequests, ItemsOutsideTheLiveScopeAreRefusedWhole)
{
    start(false);
    const std::string refused(bot::kStableRefGone);
    world.send("anna", "/file qvitem:43"); // a personal photos library
    // Waits for this refusal before the next requests go out.
    after("anna", 0, refused);
    world.send("anna", "/file qvitem:44"); // a disabled library
    world.send("anna", "/file qvitem:45"); // the same file in an enabled film library goes out
    // The film has to arrive before the index is changed, so this delivery is over when the
    // trashed part comes into play.
    signed_documents("anna", 1);
    index_sql("UPDATE files SET status = 'trash' WHERE message_id = '" + std::to_string(ep2) + "'");
    world.send("anna", "/file qvitem:42 qvreq:Ab3_xY9-kk"); // one part trashed: nothing of it
    // Names the file of item 43 by its source instead of the item id. The answer is the same
    // refusal, so the form of the request does not widen the scope.
    world.send("anna", "/get qvsrc:" + std::to_string(archive) + ":" + std::to_string(secret));
    // Four refusals are due: items 43, 44 and 42 and the source of the secret file. Item 45 is the
    // one request that succeeds.
    const auto chat = world.wait_bot_until(
        "anna",
        [&](const auto& messages) {
            return std::count_if(messages.begin(), messages.end(), [&](const auto& m) {
                       return m.text.text.starts_with(refused);
                   }) >= 4;
        },
        kBound);
    world.settle();
    // Read again after settling, so a document that arrives behind the refusals is counted too.
    const auto docs = documents(world.messages("anna"));
    ASSERT_EQ(docs.size(), 1U) << world.transcript("anna");
    EXPECT_NE(docs[0].text.text.find("QVLIB:45:1:1"), std::string::npos);
    EXPECT_EQ(std::count_if(
                  chat.begin(), chat.end(), [&](const auto& m) { return m.text.text.starts_with(refused); }),
              4)
        << world.transcript("anna");
}

TEST_F(TvAppRequests, UnknownRequestsAndProbesGetOneNotice)
{
    start(false);
    world.send("anna", "/login qvapk media=15");
    // The probe is answered with a text that repeats the media id read from it, here 15; no file
    // is sent for it.
    after("anna", 0, "Accesso Quiverly TV OK per media 15. Ora richiedo il file.");
    // Builds one request with 129 sources, message ids 1 to 129, with a comma before every source
    // but the first.
    std::string many = "/file qvsrcs:";
    for (int i = 1; i <= 129; ++i)
        many += (i > 1 ? "," : "") + std::to_string(archive) + ":" + std::to_string(i);
    world.send("anna", many);
    world.send("anna", "/file qvitem:999");
    const auto chat = after("anna", 0, "contenuto non trovato nel catalogo media");
    world.settle();
    // The count runs over the whole chat after it has settled, so the probe's answer and both
    // requests are covered and a second notice arriving late would fail the test.
    const auto all = world.messages("anna");
    EXPECT_EQ(std::count_if(all.begin(),
                            all.end(),
                            [](const auto& m) {
                                return m.text.text.starts_with(std::string(bot::kAppRequestNotFound));
                            }),
              1)
        << world.transcript("anna");
    EXPECT_TRUE(documents(all).empty());
}

} // namespace
} // namespace qv::test::delivery
