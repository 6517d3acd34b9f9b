#include "qvctl/command_table.h"

namespace qv::qvctl {

namespace {

tools::CommandSpec command(const char* group,
                           const char* name,
                           std::set<std::string> flags,
                           std::set<std::string> options)
{
    return tools::CommandSpec{group, name, {}, tools::kAnyWords, std::move(flags), std::move(options), {}};
}

const std::set<std::string> kRename{"db", "folder", "item", "settings", "keys", "media-db"};

} // namespace

const tools::Grammar& grammar()
{
    static const tools::Grammar kGrammar{
        "qvctl",
        "command group",
        false,
        {"json"},
        {},
        {
            command("account", "login", {}, {"phone", "api-id", "api-hash"}),
            command("bot", "identity", {}, {}),
            command("bot", "add", {"primary"}, {}),
            command("bot", "list", {}, {}),
            command("bot", "start", {}, {"session", "api-id", "api-hash", "hold"}),
            command("bot", "detect", {}, {"phone", "channel", "delay-ms"}),
            command("bot", "promote", {}, {"phone", "channel", "delay-ms"}),
            command("bot", "ensure-admin", {}, {"phone", "channel", "bot"}),
            command("channel",
                    "scan",
                    {"accurate", "no-caption-paths", "save-on-db"},
                    {"phone", "channel", "folder"}),
            command("channel", "thumbs", {"force"}, {"phone", "root", "limit", "cursor", "size", "quality"}),
            command("channel", "backup", {}, {"phone", "src", "dst", "start-from", "rate", "folder"}),
            command("channel", "copy", {}, {"phone", "jobs", "to-channel", "to", "register"}),
            command("access", "list", {}, {"channel"}),
            command("download",
                    "get",
                    {"no-main"},
                    {"phone", "channel", "message", "out", "bots", "pause-at"}),
            command("download",
                    "queue",
                    {"all", "keep-partial"},
                    {"phone", "channel", "message", "dest", "bots", "priority", "limit"}),
            command("lease",
                    "acquire",
                    {},
                    {"bot-sig", "plugin", "operation", "channel", "permission", "ttl", "hold-ms"}),
            command("lease", "recover", {}, {"plugin", "operation", "channel"}),
            command("scheduler", "snapshot", {}, {}),
            command("scheduler", "cleanup", {}, {}),
            command("scheduler", "config", {}, {"set"}),
            command("fm", "init", {}, {"db"}),
            command("fm", "info", {}, {"db", "message", "channel", "folder"}),
            command("fm", "ls", {"folders", "direct", "desc", "all"}, {"db", "folder", "sort", "limit", "cursor"}),
            command("fm", "search", {"page"}, {"db", "folder", "limit"}),
            command("fm", "fts", {}, {"db"}),
            command("fm", "path", {}, {"db", "folder"}),
            command("fm", "stats", {}, {"db", "folder"}),
            command("fm", "counters", {}, {"db", "from", "around"}),
            command("fm", "mkdir", {}, {"db", "parent"}),
            command("fm", "rename-folder", {}, {"db", "folder"}),
            command("fm", "rename-file", {}, {"db", "message", "channel"}),
            command("fm", "rm", {}, {"db", "folder", "message", "channel"}),
            command("fm", "mv", {}, {"db", "folder", "message", "channel", "to", "strategy"}),
            command("fm", "merge", {"series-rename"}, {"db", "from", "into"}),
            command("fm", "layout", {}, {"db", "folder", "type", "preset", "keys"}),
            command("fm", "empty-folders", {"delete"}, {"db", "folder"}),
            command("fm", "dupes", {"no-subfolders"}, {"db", "folder"}),
            command("fm", "sort-ext", {}, {"db", "folder"}),
            command("fm", "integrity", {"no-subfolders"}, {"db", "folder", "rowids", "orphans"}),
            command("fm", "restore-tree", {}, {"db", "folder", "phone"}),
            command("fm", "trash", {}, {"db"}),
            command("fm", "paste", {}, {"db", "to", "strategy", "folder", "item"}),
            command("fm", "restore", {}, {"db", "folder", "item"}),
            command("fm", "collect-send", {}, {"db", "folder", "message", "channel"}),
            command("fm", "media-rename", {}, kRename),
            command("fm", "bulk-rename", {}, kRename),
            command("webdav", "password", {"clear"}, {}),
            command("webdav", "tree", {}, {}),
            command("exports", "rclone", {}, {}),
            command("exports", "fuse", {}, {}),
            command("media", "init", {}, {"media-db"}),
            command("media", "settings", {}, {"media-db"}),
            command("media", "profiles", {}, {"media-db"}),
            command("media", "parse", {"classic"}, {"type", "folders", "clean", "album", "track"}),
            command("media",
                    "library",
                    {"no-posters", "no-backdrops", "no-season-images", "no-episode-images", "download-images"},
                    {"db", "media-db", "name", "type", "folder", "root-path", "profile"}),
            command("media", "folder-path", {}, {"db"}),
            command("media", "tmdb", {}, {"media-db", "year", "type", "limit", "min-score"}),
            command("media", "nfo", {}, {"folder"}),
            command("media", "local-images", {}, {}),
            command("media", "align", {"allow-empty-index"}, {"db", "media-db", "library"}),
            command("media", "preview", {}, {"db", "media-db", "library"}),
            command("media", "sync-log", {"summary"}, {"media-db", "library", "operation", "limit"}),
            command("media", "tasks", {}, {"media-db", "type", "library"}),
            command("media", "repair-multipart", {}, {"db", "media-db", "library"}),
            command("upload", "tunables", {}, {}),
            command("upload",
                    "folder",
                    {"no-streamable", "no-path", "tmdb-radar", "tmdb-sanitize", "delete-after", "no-bots"},
                    {"db", "folder", "channel", "channel-name", "include", "skip", "forward", "bot-parallel",
                     "save-on-db"}),
            command("upload", "probe", {}, {"folder"}),
            command("upload", "walk", {"reconcile"}, {"folder"}),
            command("upload", "send", {}, {"lane", "phone", "channel", "part-blocks", "forward", "max-parallel"}),
            command("upload", "bots", {}, {"channel"}),
        }};
    return kGrammar;
}

} // namespace qv::qvctl
