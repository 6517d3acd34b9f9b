#pragma once

// A loopback TMDB for the scan tests: the recorded answers of the series Dark (70523) and of the film The
// Matrix (603), with a clear logo added to Dark, and every image address they name answered with a few
// bytes (the image service of the same server).

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fixture_http_server.h"
#include "support/test_data.h"

namespace qv::media::catalog::test {

inline constexpr const char* kDarkLogo = "/dark-logo-it.png";

inline std::vector<std::string> dark_image_paths()
{
    return {"/apbrbWs8M9lyOpJYU5WXrpFbk1Z.jpg", "/3lBDg3i6nn5R2NKFCJ6oKyUo2j5.jpg", kDarkLogo,
            "/5LoHuHWA4H8jElFlZDvsmU2n63b.jpg", "/kVoV1fM1Hpn7qVs8tWqf1dwnYvd.jpg", "/6nmAIk6zOgE6nBr3WbHrWhK7LGa.jpg",
            "/dark-s02e01.jpg",                 "/aOIuZAjPaRIE6CMzbazvcHuHXDc.jpg", "/fNG7i7RqMErkcqhohV2a6cV1Ehy.jpg",
            "/matrix-logo-en.png"};
}

inline qv::test::FixtureRoute fixture_route(std::string path, std::string body, int status = 200)
{
    qv::test::FixtureRoute route;
    route.path = std::move(path);
    route.answer.status = status;
    route.answer.body = std::move(body);
    return route;
}

inline std::string tmdb_file(const std::string& name)
{
    return qv::test::read_text_file(qv::test::test_data_path("media/tmdb/" + name));
}

/// Dark as the scan meets it; `extra_seasons` are appended to its season list.
inline std::vector<qv::test::FixtureRoute> dark_routes(const nlohmann::json& extra_seasons = nlohmann::json::array())
{
    auto series = nlohmann::json::parse(tmdb_file("tv_70523.json"));
    series["images"]["logos"] = nlohmann::json::array(
        {{{"iso_639_1", "en"}, {"file_path", "/dark-logo-en.png"}, {"vote_average", 5.0}},
         {{"iso_639_1", "it"}, {"file_path", kDarkLogo}, {"vote_average", 1.0}}});
    for (const auto& season : extra_seasons)
        series["seasons"].push_back(season);
    std::vector<qv::test::FixtureRoute> routes{
        fixture_route("/3/search/tv", tmdb_file("search_tv_dark.json")),
        fixture_route("/3/tv/70523", series.dump()),
        fixture_route("/3/tv/70523/season/1", tmdb_file("tv_70523_season_1.json")),
        fixture_route("/3/tv/70523/season/2", tmdb_file("tv_70523_season_2.json")),
        fixture_route("/3/search/movie", tmdb_file("search_movie_matrix.json")),
        fixture_route("/3/movie/603", tmdb_file("movie_603.json"))};
    for (const auto& path : dark_image_paths())
        routes.push_back(fixture_route("/t/p/original" + path, "image bytes of " + path));
    return routes;
}

/// How many requests the server saw for `path`.
inline int requests_for(const qv::test::FixtureHttpServer& server, const std::string& path)
{
    int n = 0;
    for (const auto& request : server.requests())
        n += request.path == path ? 1 : 0;
    return n;
}

} // namespace qv::media::catalog::test
