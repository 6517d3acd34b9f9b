#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "streaming/http/stream_routes.h"

namespace qv::streaming::http {
namespace {

TEST(RangeHeader, ReadsOneRangeAgainstTheFileSizeAndServesAListWhole)
{
    struct Case
    {
        std::optional<std::string> header;
        std::int64_t size;
        std::optional<ByteRange> expected; // nullopt: 416
    };

    const Case cases[] = {
        {std::nullopt, 100, ByteRange{0, 99, false}},
        {"  ", 100, ByteRange{0, 99, false}},
        {std::nullopt, 0, ByteRange{0, 0, false}},
        {"bytes=0-", 5000000, ByteRange{0, 4999999, true}},
        {"bytes=-500", 100, ByteRange{0, 99, true}},
        {"bytes=-10", 100, ByteRange{90, 99, true}},
        {"bytes=90-500", 100, ByteRange{90, 99, true}}, // end trimmed, not refused
        {"BYTES= 10 - 19 ", 100, ByteRange{10, 19, true}},
        {"bytes=99-99", 100, ByteRange{99, 99, true}},
        {"bytes=-0", 100, std::nullopt},
        {"bytes=50-10", 100, std::nullopt},
        {"bytes=0-1,5-6", 100, ByteRange{0, 99, false}},     // a list is answered whole
        {"bytes=200-300, -5", 100, ByteRange{0, 99, false}}, // when one of its ranges can be served
        {"bytes=200-300,400-", 100, std::nullopt},
        {"bytes=0-1,5-6", 0, std::nullopt},
        {"items=0-5", 100, std::nullopt},
        {"bytes=100-", 100, std::nullopt},
        {"bytes=5", 100, std::nullopt},
        {"bytes=a-5", 100, std::nullopt},
        {"bytes=5-b", 100, std::nullopt},
        {"bytes=--5", 100, std::nullopt},
        {"bytes=-", 100, std::nullopt},
        {"bytes=0-10", 0, std::nullopt}, // a range on a file of unknown size
        {"bytes=99999999999999999999-", 100, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto header = c.header ? std::optional<std::string_view>(*c.header) : std::nullopt;
        EXPECT_EQ(parse_http_range(header, c.size), c.expected)
            << (c.header ? *c.header : "<none>") << " size " << c.size;
    }
}

TEST(RangeHeader, TheRefusalNamesTheSize)
{
    for (const auto& [size, content_range] :
         {std::pair<std::int64_t, const char*>{100, "bytes */100"}, {0, "bytes */0"}, {-7, "bytes */0"}}) {
        const Response response = range_not_satisfiable(size);
        EXPECT_EQ(response.result(), beast_http::status::range_not_satisfiable);
        EXPECT_EQ(response[beast_http::field::content_range], content_range);
        EXPECT_EQ(response[beast_http::field::accept_ranges], "bytes");
    }
}

TEST(StreamFileNames, MimeRuleSendsOnlyATypeOfItsTables)
{
    struct Case
    {
        const char* mime;
        const char* name;
        const char* expected;
    };

    const Case cases[] = {
        {"video/x-matroska", "a.m4b", "video/x-matroska"},
        {"", "Book.M4B", "audio/mp4"},
        {"application/octet-stream", "x.opus", "audio/ogg"},
        {"garbage", "x.dts", "audio/vnd.dts"},
        {"  ", "movie.mkv", "video/x-matroska"},
        {"", "movie", "application/octet-stream"},
        {"", "weird.zzz", "application/octet-stream"},
        {" audio/flac ", "x.mp3", "audio/flac"},
        {"VIDEO/MP4", "x", "video/mp4"},
        {"video/x-unknown", "clip.mp4", "video/mp4"}, // outside the tables: the name decides
        {"text/html", "page.html", "application/octet-stream"},
        {"image/svg+xml", "x.svg", "application/octet-stream"},
        {"video/mp4\r\nSet-Cookie: a=b", "clip.mkv", "video/x-matroska"},
        {"video/mp4; codecs=\"avc1\"", "x", "application/octet-stream"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stream_mime_type(c.mime, c.name), c.expected) << c.mime << " " << c.name;
    }
}

TEST(StreamFileNames, ExtensionsAndCaptionNames)
{
    const std::pair<const char*, const char*> extensions[] = {
        {"MKV", ".mkv"},
        {" .Mp4 ", ".mp4"},
        {"", ""},
        {".", ""},
        {"m-4", ""},
        {"abcdefghijk", ""},
        {"abcdefghij", ".abcdefghij"},
        {"è", ""},
    };
    for (const auto& [value, expected] : extensions) {
        EXPECT_EQ(normalized_stream_extension(value), expected) << value;
    }
    const std::pair<const char*, const char*> captions[] = {
        {"Title\nFileName: \"Movie.mkv\"\nSize: 1", "Movie.mkv"},
        {"file name :  a b.mp4  ", "a b.mp4"},
        {"FILE NAME:x.avi\nfilename: y.avi", "x.avi"},
        {"no name here", ""},
        {"", ""},
    };
    for (const auto& [caption, expected] : captions) {
        EXPECT_EQ(caption_stream_file_name(caption), expected) << caption;
    }
}

TEST(StreamFileNames, NameRulePrefersACandidateWithAnExtension)
{
    struct Case
    {
        StreamNameColumns row;
        const char* expected;
    };

    const Case cases[] = {
        {{.file_name = "Great Book", .original_filename = "book.m4b"}, "book.m4b"},
        {{.file_name = "Movie", .ext = "mkv"}, "Movie.mkv"},
        {{.file_name = "Movie", .saved_mime = "video/mp4"}, "Movie.mp4"},
        {{.file_name = "  ", .caption = "filename: cap.mp3"}, "cap.mp3"},
        {{.file_name = ".hidden", .ext = "mp4"}, ".hidden.mp4"}, // a leading dot is no extension
        {{.ext = "mp4"}, "42.mp4"},
        {{}, "42"},
        {{.file_name = "Title", .saved_filename = "dir/part.mkv"}, "dir/part.mkv"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolve_stream_file_name(c.row, 42), c.expected);
    }
}

TEST(StreamFileNames, ContentDispositionKeepsAsciiAndEncodesTheRest)
{
    const std::pair<std::string, std::string> cases[] = {
        {"movie.mkv", "inline; filename=\"movie.mkv\"; filename*=UTF-8''movie.mkv"},
        {"", "inline; filename=\"file\"; filename*=UTF-8''file"},
        {"a \"b\"\\c.mp4", "inline; filename=\"a _b__c.mp4\"; filename*=UTF-8''a%20%22b%22%5Cc.mp4"},
        {"Città è.mp4", "inline; filename=\"Citt_ _.mp4\"; filename*=UTF-8''Citt%C3%A0%20%C3%A8.mp4"},
        {"\xe4\xb8\xad", "inline; filename=\"_\"; filename*=UTF-8''%E4%B8%AD"},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(content_disposition(name), expected) << name;
    }
    const std::string long_value = content_disposition(std::string(300, 'x'));
    EXPECT_NE(long_value.find("filename=\"" + std::string(180, 'x') + "\";"), std::string::npos);
    EXPECT_EQ(content_disposition("notes.txt", false),
              "attachment; filename=\"notes.txt\"; filename*=UTF-8''notes.txt");
}

TEST(StreamFileNames, OnlyMediaTypesAreShownInPlace)
{
    for (const auto& [type, shown] : {std::pair<const char*, bool>{"video/mp4", true},
                                      {"audio/flac", true},
                                      {"image/jpeg", true},
                                      {"image/svg+xml", false},
                                      {"text/plain", false},
                                      {"application/pdf", false},
                                      {"application/octet-stream", false}}) {
        EXPECT_EQ(is_inline_media_type(type), shown) << type;
    }
}

} // namespace
} // namespace qv::streaming::http
