// A content card as it reaches the chat: a Bot API rich card for a film or series when the Bot API has the
// method, else a poster photo with the card as its caption, else the card as text.

#include <variant>

#include <QImage>

#include "bot/conversation/background_tasks.h"
#include "bot/conversation/content_cards.h"
#include "bot/conversation/dispatch_context.h"
#include "bot/ports/null_bot_services.h"
#include "bot/runtime/local_media.h"
#include "bot/runtime/run_context.h"
#include "bot/runtime/update_context.h"
#include "mtproto/sim/botapi/bot_api_face.h"
#include "unit/bot/delivery/delivery_world.h"

namespace qv::test::delivery {
namespace {

namespace asio = boost::asio;

/// Local posters resolved inside the data root; no TMDB.
class LocalPosters final : public bot::TmdbCardServices
{
public:
    void configure_poster_cache(std::int64_t) override {}

    qv::Result<std::optional<std::int64_t>> parse_season_number(std::string_view) override
    {
        return qv::Error(qv::ErrorCode::unavailable, "no parser");
    }

    std::string normalize_poster_image(std::string_view path) override { return std::string(path); }

    std::optional<bot::LocalMediaPath> poster_media(std::string_view path) override
    {
        return bot::resolve_local_media(std::filesystem::path(path), roots);
    }

    bot::LocalMediaRoots roots;
};

class ContentCardSends : public DeliveryWorld
{
protected:
    ContentCardSends()
    {
        world.bot_api = true;
        cards.roots.data_root = world.root.path();
        poster = (world.root.path() / "matrix.jpg").string();
        QImage picture(320, 480, QImage::Format_RGB32);
        picture.fill(QColor(120, 30, 60));
        EXPECT_TRUE(picture.save(QString::fromStdString(poster), "JPEG"));
    }

    /// anna's card of Matrix (1999) as `type`, with the local poster when `with_poster`; the new message.
    mtproto::Message card(const std::string& type, bool with_poster)
    {
        bot::Descriptor d{{"content_type", type},
                          {"folder_id", "matrix"},
                          {"title", "Matrix"},
                          {"metadata", {{"overview", "Un hacker scopre la verità."}}}};
        if (with_poster)
            d["metadata"]["poster_local_path"] = poster;
        const auto before = world.messages("anna").size();
        auto services = bot::bot_services();
        services.paths = world.paths.get();
        services.tmdb_cards = &cards;
        probe("anna",
              [&](bot::BotEnv& env, std::shared_ptr<bot::UpdateContext> context) -> asio::awaitable<void> {
                  bot::BackgroundTasks tasks;
                  bot::Conversation c{env, tasks, services, context};
                  std::optional<bot::ViewMessage> none;
                  auto send = bot::send_content_card(c, world.anna, world.anna, d, false, none);
                  co_await std::move(send);
                  co_await tasks.cancel_all(*env.clock);
              });
        (void)world.wait_bot_until(
            "anna", [&](const auto&) { return world.messages("anna").size() > before; }, kBound);
        const auto now = world.messages("anna");
        EXPECT_GT(now.size(), before) << world.transcript("anna");
        return now.size() > before ? now.back() : mtproto::Message{};
    }

    void rich_method(bool on) { ASSERT_TRUE(world.telegram->admin().botapi_features(std::nullopt, on).ok()); }

    LocalPosters cards;
    std::string poster;
};

TEST_F(ContentCardSends, RichThenPhotoThenText)
{
    start(true);
    auto* face = world.face();
    ASSERT_NE(face, nullptr);

    struct Case
    {
        std::optional<bool> rich_on; // the Bot API's switch; none: left as it is
        std::string type;
        bool with_poster;
        std::size_t rich_requests; // sendRichMessage requests after the case
        std::string form;          // "rich", "photo" or "text"
    };

    // In this order: once the method is found missing it is left alone for an hour.
    const std::vector<Case> cases{
        {true, "movie", true, 1, "rich"},
        {std::nullopt, "series", false, 2, "rich"},
        {std::nullopt, "season", true, 2, "photo"}, // rich cards serve films and series only
        {std::nullopt, "folder", false, 2, "text"},
        {false, "movie", true, 3, "photo"},
        {std::nullopt, "series", false, 3, "text"}, // the missing method is not asked again
    };
    for (const auto& c : cases) {
        const auto label = c.type + (c.with_poster ? " with poster" : " without poster");
        if (c.rich_on)
            rich_method(*c.rich_on);
        const auto m = card(c.type, c.with_poster);
        EXPECT_EQ(face->requests("sendRichMessage"), c.rich_requests) << label;
        EXPECT_TRUE(m.text.text.find("Matrix") != std::string::npos) << label << ": " << m.text.text;
        EXPECT_EQ(m.photo() != nullptr, c.form == "photo") << label << "\n" << world.transcript("anna");
        if (c.form != "photo") {
            EXPECT_TRUE(std::holds_alternative<std::monostate>(m.media)) << label;
        }
        // Only the rich card carries the bot's signature line.
        EXPECT_EQ(m.text.text.find("Libreria") != std::string::npos, c.form == "rich")
            << label << ": " << m.text.text;
        // Every form keeps the card's keyboard.
        const auto* keyboard = std::get_if<mtproto::InlineKeyboard>(&m.buttons);
        EXPECT_TRUE(keyboard != nullptr && !keyboard->rows.empty()) << label;
    }
}

} // namespace
} // namespace qv::test::delivery
