#include "support/fake_drive/fake_drive.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/crypto/base64.h"
#include "base/crypto/digest.h"
#include "base/http/http_client.h"

namespace qv::test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kFolderMime = "application/vnd.google-apps.folder";

std::string lower(std::string text)
{
    for (char& ch : text)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

std::string decode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_params(std::string_view text)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string_view::npos)
            end = text.size();
        const auto pair = text.substr(start, end - start);
        if (!pair.empty()) {
            const auto eq = pair.find('=');
            out.emplace_back(decode(pair.substr(0, eq)),
                             eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1)));
        }
        start = end + 1;
    }
    return out;
}

struct HttpRequest
{
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;
    std::map<std::string, std::string> headers;
    std::string body;

    [[nodiscard]] std::string param(const std::string& name) const
    {
        for (const auto& [k, v] : query)
            if (k == name)
                return v;
        return {};
    }

    [[nodiscard]] bool has(const std::string& name) const
    {
        return std::any_of(query.begin(), query.end(), [&](const auto& p) { return p.first == name; });
    }

    [[nodiscard]] std::string header(const std::string& name) const
    {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct HttpAnswer
{
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool drop = false; // close without answering
};

HttpAnswer json_answer(int status, const json& body)
{
    return {status, {{"Content-Type", "application/json; charset=UTF-8"}}, body.dump()};
}

HttpAnswer
drive_error(int status, const std::string& reason, const std::string& message, const std::string& state)
{
    return json_answer(
        status,
        {{"error",
          {{"errors", json::array({{{"domain", "global"}, {"reason", reason}, {"message", message}}})},
           {"code", status},
           {"message", message},
           {"status", state}}}});
}

bool is_secret_name(const std::string& name)
{
    static const std::set<std::string> names{
        "access_token", "refresh_token", "code", "code_verifier", "client_secret", "upload_id"};
    return names.count(name) != 0;
}

std::string status_text(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 302:
        return "Found";
    case 308:
        return "Resume Incomplete";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 416:
        return "Range Not Satisfiable";
    default:
        return "Status";
    }
}

std::string time_text(std::int64_t ms)
{
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03dZ", text, static_cast<int>(ms % 1000));
    return out;
}

/// One term of a Drive query: name/mimeType comparisons, trashed, and "in parents".
struct Term
{
    std::string field; // name, mimeType, trashed, parents
    std::string op;    // =, !=, in
    std::string value;
};

std::optional<std::string> read_literal(std::string_view text, std::size_t& i)
{
    if (i >= text.size() || text[i] != '\'')
        return std::nullopt;
    std::string out;
    for (++i; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            out += text[++i];
        } else if (text[i] == '\'') {
            ++i;
            return out;
        } else {
            out += text[i];
        }
    }
    return std::nullopt;
}

std::optional<std::vector<Term>> parse_q(std::string_view q)
{
    std::vector<Term> terms;
    std::size_t i = 0;
    auto skip = [&] {
        while (i < q.size() && q[i] == ' ')
            ++i;
    };
    auto word = [&] {
        skip();
        std::size_t start = i;
        while (i < q.size() && q[i] != ' ' && q[i] != '\'')
            ++i;
        return std::string(q.substr(start, i - start));
    };
    while (true) {
        skip();
        if (i >= q.size())
            return std::nullopt;
        Term term;
        if (q[i] == '\'') {
            auto lit = read_literal(q, i);
            if (!lit || word() != "in" || word() != "parents")
                return std::nullopt;
            term = {"parents", "in", *lit};
        } else {
            term.field = word();
            term.op = word();
            skip();
            if (term.field == "trashed") {
                term.value = word();
                if (term.value != "true" && term.value != "false")
                    return std::nullopt;
            } else {
                auto lit = read_literal(q, i);
                if (!lit)
                    return std::nullopt;
                term.value = *lit;
            }
            if ((term.field != "name" && term.field != "mimeType" && term.field != "trashed") ||
                (term.op != "=" && term.op != "!="))
                return std::nullopt;
        }
        terms.push_back(term);
        skip();
        if (i >= q.size())
            return terms;
        if (word() != "and")
            return std::nullopt;
    }
}

struct File
{
    std::string id;
    std::string name;
    std::string mime = "application/octet-stream";
    std::vector<std::string> parents;
    std::int64_t size = 0;
    std::int64_t modified_ms = 0;
    bool trashed = false;
};

struct Session
{
    std::string file_id; // empty: a new file
    std::string name;
    std::vector<std::string> parents;
    std::int64_t total = 0;
    std::string data;
    bool done = false;
    std::string result_id;
};

struct Code
{
    std::string client_id;
    std::string redirect_uri;
    std::string challenge;
    std::string scope;
    bool used = false;
};

} // namespace

struct FakeDrive::Impl
{
    fs::path dir;
    int ttl = 3600;
    int listen_fd = -1;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    std::mutex mutex;
    std::vector<std::thread> workers;

    std::map<std::string, Code> codes;
    std::map<std::string, std::pair<std::string, std::chrono::steady_clock::time_point>>
        access;                                 // client, expiry
    std::map<std::string, std::string> refresh; // token -> client
    std::vector<File> files;
    std::map<std::string, Session> sessions;
    std::int64_t last_ms = 0;
    int next_id = 1;

    json settings()
    {
        std::ifstream in(dir / "settings.json");
        if (!in)
            return json::object();
        json doc = json::parse(in, nullptr, false);
        return doc.is_object() ? doc : json::object();
    }

    std::string new_id(const char* prefix)
    {
        auto random = crypto::random_bytes(9);
        return std::string(prefix) + std::to_string(next_id++) + "_" +
               crypto::base64url_encode(random ? random.value() : std::string("x"), false);
    }

    std::int64_t now_ms()
    {
        const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
        last_ms = std::max(now, last_ms + 1);
        return last_ms;
    }

    void save_files()
    {
        json list = json::array();
        for (const auto& f : files)
            list.push_back({{"id", f.id},
                            {"name", f.name},
                            {"size", f.size},
                            {"parents", f.parents},
                            {"mimeType", f.mime},
                            {"modifiedTime", time_text(f.modified_ms)},
                            {"trashed", f.trashed}});
        const fs::path tmp = dir / "files.json.tmp";
        {
            std::ofstream out(tmp, std::ios::trunc);
            out << list.dump(2) << "\n";
        }
        fs::rename(tmp, dir / "files.json");
    }

    void log_request(const HttpRequest& r)
    {
        json query = json::object();
        for (const auto& [k, v] : r.query)
            query[k] = is_secret_name(k) ? "***" : v;
        json record = {{"method", r.method}, {"path", r.path}, {"query", query}};
        if (r.header("content-type").rfind("application/x-www-form-urlencoded", 0) == 0) {
            json form = json::object();
            for (const auto& [k, v] : parse_params(r.body))
                form[k] = is_secret_name(k) ? "***" : v;
            record["form"] = form;
        }
        if (!r.header("authorization").empty())
            record["authorization"] = "***";
        if (!r.header("content-range").empty())
            record["content_range"] = r.header("content-range");
        if (!r.header("range").empty())
            record["range"] = r.header("range");
        std::ofstream out(dir / "requests.jsonl", std::ios::app);
        out << record.dump() << "\n";
    }

    File* find_file(const std::string& id)
    {
        for (auto& f : files)
            if (f.id == id)
                return &f;
        return nullptr;
    }

    std::int64_t usage(const json& s)
    {
        if (s.contains("quota_usage"))
            return s["quota_usage"].get<std::int64_t>();
        std::int64_t sum = 0;
        for (const auto& f : files)
            sum += f.size;
        return sum;
    }

    json file_json(const File& f, const json& s)
    {
        json out = {{"id", f.id},
                    {"name", f.name},
                    {"mimeType", f.mime},
                    {"modifiedTime", time_text(f.modified_ms)},
                    {"parents", f.parents}};
        if (f.mime != kFolderMime && s.value("hide_size", 0) == 0)
            out["size"] = std::to_string(f.size);
        return out;
    }

    HttpAnswer handle(const HttpRequest& r, int fd);
    HttpAnswer oauth_consent(const HttpRequest& r);
    HttpAnswer oauth_token(const HttpRequest& r);
    HttpAnswer upload_chunk(const HttpRequest& r, const json& s);
    void serve(int fd);
};

HttpAnswer FakeDrive::Impl::oauth_consent(const HttpRequest& r)
{
    if (r.param("response_type") != "code" || r.param("client_id").empty() ||
        r.param("redirect_uri").empty() || r.param("code_challenge").empty() ||
        r.param("code_challenge_method") != "S256")
        return {400, {{"Content-Type", "text/plain"}}, "invalid_request: PKCE S256 required"};
    const std::string code = new_id("code");
    codes[code] = {
        r.param("client_id"), r.param("redirect_uri"), r.param("code_challenge"), r.param("scope")};
    const std::string target =
        http::url_with_query(r.param("redirect_uri"), {{"code", code}, {"state", r.param("state")}});
    return {302, {{"Location", target}}, {}};
}

HttpAnswer FakeDrive::Impl::oauth_token(const HttpRequest& r)
{
    std::map<std::string, std::string> form;
    for (const auto& [k, v] : parse_params(r.body))
        form[k] = v;
    auto refuse = [](const char* error, const char* description) {
        return json_answer(400, {{"error", error}, {"error_description", description}});
    };
    if (form["client_id"].empty() || form["client_secret"].empty())
        return json_answer(401, {{"error", "invalid_client"}, {"error_description", "Unauthorized"}});
    const auto expires = std::chrono::steady_clock::now() + std::chrono::seconds(ttl);
    if (form["grant_type"] == "authorization_code") {
        const auto it = codes.find(form["code"]);
        if (it == codes.end() || it->second.used)
            return refuse("invalid_grant", "Malformed auth code.");
        Code& code = it->second;
        if (code.client_id != form["client_id"])
            return refuse("invalid_grant", "Wrong client.");
        if (code.redirect_uri != form["redirect_uri"])
            return refuse("redirect_uri_mismatch", "Bad Request");
        const std::string expect = crypto::base64url_encode(crypto::sha256(form["code_verifier"]), false);
        if (!crypto::constant_time_equal(expect, code.challenge))
            return refuse("invalid_grant", "Invalid code verifier.");
        code.used = true;
        const std::string token = new_id("ya29.");
        const std::string refresh_token = new_id("1//");
        access[token] = {form["client_id"], expires};
        refresh[refresh_token] = form["client_id"];
        return json_answer(200,
                           {{"access_token", token},
                            {"expires_in", ttl},
                            {"refresh_token", refresh_token},
                            {"scope", code.scope},
                            {"token_type", "Bearer"}});
    }
    if (form["grant_type"] == "refresh_token") {
        const auto it = refresh.find(form["refresh_token"]);
        if (it == refresh.end() || it->second != form["client_id"])
            return refuse("invalid_grant", "Token has been expired or revoked.");
        const std::string token = new_id("ya29.");
        access[token] = {form["client_id"], expires};
        return json_answer(200, {{"access_token", token}, {"expires_in", ttl}, {"token_type", "Bearer"}});
    }
    return refuse("unsupported_grant_type", "Invalid grant_type.");
}

HttpAnswer FakeDrive::Impl::upload_chunk(const HttpRequest& r, const json& s)
{
    const auto it = sessions.find(r.param("upload_id"));
    if (it == sessions.end())
        return drive_error(404, "notFound", "Upload session not found.", "NOT_FOUND");
    Session& session = it->second;
    auto incomplete = [&] {
        HttpAnswer a{308, {}, {}};
        if (!session.data.empty())
            a.headers.emplace_back("Range", "bytes=0-" + std::to_string(session.data.size() - 1));
        return a;
    };
    if (session.done)
        return json_answer(200, {{"id", session.result_id}});
    const std::string range = r.header("content-range");
    if (range.rfind("bytes */", 0) == 0 && r.body.empty()) {
        if (session.total > 0 || std::stoll(range.substr(8)) != 0)
            return incomplete();
    } else {
        std::int64_t first = 0, last = 0, total = 0;
        if (std::sscanf(range.c_str(), "bytes %ld-%ld/%ld", &first, &last, &total) != 3 ||
            last - first + 1 != static_cast<std::int64_t>(r.body.size()) || total != session.total)
            return drive_error(400, "badContentRange", "Invalid Content-Range.", "INVALID_ARGUMENT");
        if (first != static_cast<std::int64_t>(session.data.size()))
            return incomplete();
        session.data += r.body;
    }
    if (static_cast<std::int64_t>(session.data.size()) < session.total)
        return incomplete();
    // The last byte landed: only now does the file exist (or take its new content).
    fs::create_directories(dir / "blobs");
    File* file = session.file_id.empty() ? nullptr : find_file(session.file_id);
    if (file == nullptr) {
        files.push_back(File{new_id("f"), session.name, "application/octet-stream", session.parents});
        file = &files.back();
    }
    file->size = session.total;
    file->modified_ms = now_ms();
    {
        std::ofstream out(dir / "blobs" / file->id, std::ios::binary | std::ios::trunc);
        out << session.data;
    }
    session.done = true;
    session.result_id = file->id;
    session.data.clear();
    save_files();
    (void)s;
    return json_answer(200, {{"id", file->id}, {"name", file->name}});
}

HttpAnswer FakeDrive::Impl::handle(const HttpRequest& r, int fd)
{
    (void)fd;
    const json s = settings();
    if (r.path == "/o/oauth2/auth" && r.method == "GET")
        return oauth_consent(r);
    if (r.path == "/token" && r.method == "POST")
        return oauth_token(r);

    const std::string auth = r.header("authorization");
    const auto bearer = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
    const auto token = access.find(bearer);
    if (token == access.end() || token->second.second <= std::chrono::steady_clock::now())
        return drive_error(401, "authError", "Invalid Credentials", "UNAUTHENTICATED");

    if (r.path == "/drive/v3/about" && r.method == "GET") {
        json quota = {{"usage", std::to_string(usage(s))},
                      {"usageInDrive", std::to_string(usage(s))},
                      {"usageInDriveTrash", "0"}};
        if (s.value("quota_limit", std::int64_t(0)) > 0)
            quota["limit"] = std::to_string(s["quota_limit"].get<std::int64_t>());
        return json_answer(200, {{"storageQuota", quota}});
    }
    if (r.path == "/drive/v3/files" && r.method == "GET") {
        std::vector<Term> terms;
        if (r.has("q")) {
            auto parsed = parse_q(r.param("q"));
            if (!parsed)
                return drive_error(400, "invalid", "Invalid Value", "INVALID_ARGUMENT");
            terms = *parsed;
        }
        std::vector<const File*> hits;
        for (const auto& f : files) {
            bool ok = true;
            for (const auto& t : terms) {
                bool match = false;
                if (t.field == "name")
                    match = f.name == t.value;
                else if (t.field == "mimeType")
                    match = f.mime == t.value;
                else if (t.field == "trashed")
                    match = f.trashed == (t.value == "true");
                else
                    match = std::find(f.parents.begin(), f.parents.end(), t.value) != f.parents.end();
                if (t.op == "!=")
                    match = !match;
                ok = ok && match;
            }
            if (ok)
                hits.push_back(&f);
        }
        const std::string order = r.param("orderBy");
        if (order == "modifiedTime desc")
            std::stable_sort(
                hits.begin(), hits.end(), [](auto* a, auto* b) { return a->modified_ms > b->modified_ms; });
        else if (!order.empty() && order != "modifiedTime")
            return drive_error(400, "invalid", "Invalid orderBy", "INVALID_ARGUMENT");
        else if (order == "modifiedTime")
            std::stable_sort(
                hits.begin(), hits.end(), [](auto* a, auto* b) { return a->modified_ms < b->modified_ms; });
        std::int64_t page_size = r.has("pageSize") ? std::stoll(r.param("pageSize")) : 100;
        if (page_size < 1 || page_size > 1000)
            return drive_error(400, "invalid", "Invalid pageSize", "INVALID_ARGUMENT");
        const std::size_t offset = r.has("pageToken") ? std::stoull(r.param("pageToken")) : 0;
        json list = json::array();
        for (std::size_t i = offset; i < hits.size() && i < offset + static_cast<std::size_t>(page_size); ++i)
            list.push_back(file_json(*hits[i], s));
        json out = {{"files", list}};
        if (offset + static_cast<std::size_t>(page_size) < hits.size())
            out["nextPageToken"] = std::to_string(offset + static_cast<std::size_t>(page_size));
        return json_answer(200, out);
    }
    if (r.path == "/drive/v3/files" && r.method == "POST") {
        const json meta = json::parse(r.body, nullptr, false);
        if (!meta.is_object() || !meta.contains("name"))
            return drive_error(400, "required", "Required name", "INVALID_ARGUMENT");
        File f;
        f.id = new_id("d");
        f.name = meta["name"].get<std::string>();
        f.mime = meta.value("mimeType", "application/octet-stream");
        if (meta.contains("parents"))
            f.parents = meta["parents"].get<std::vector<std::string>>();
        else
            f.parents = {"root"};
        f.modified_ms = now_ms();
        files.push_back(f);
        save_files();
        return json_answer(200, {{"id", f.id}});
    }
    const std::string files_prefix = "/drive/v3/files/";
    if (r.path.rfind(files_prefix, 0) == 0 && r.method == "GET") {
        const File* f = find_file(r.path.substr(files_prefix.size()));
        if (f == nullptr)
            return drive_error(404, "notFound", "File not found.", "NOT_FOUND");
        if (r.param("alt") != "media")
            return json_answer(200, file_json(*f, s));
        std::ifstream in(dir / "blobs" / f->id, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string range = r.header("range");
        std::int64_t first = 0, last = 0;
        if (range.empty())
            return {200, {{"Content-Type", "application/octet-stream"}}, content};
        if (std::sscanf(range.c_str(), "bytes=%ld-%ld", &first, &last) != 2 || first > last)
            return drive_error(400, "badRange", "Invalid Range", "INVALID_ARGUMENT");
        const auto size = static_cast<std::int64_t>(content.size());
        if (first >= size)
            return {416, {{"Content-Range", "bytes */" + std::to_string(size)}}, {}};
        last = std::min(last, size - 1);
        if (s.value("chunk_delay_ms", 0) > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(s["chunk_delay_ms"].get<int>()));
        HttpAnswer a{
            206, {{"Content-Type", "application/octet-stream"}}, content.substr(first, last - first + 1)};
        a.headers.emplace_back("Content-Range",
                               "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                   (s.value("hide_size", 0) != 0 ? "*" : std::to_string(size)));
        return a;
    }
    const std::string upload = "/upload/drive/v3/files";
    if (r.path.rfind(upload, 0) == 0 && (r.method == "POST" || r.method == "PATCH") &&
        r.param("uploadType") == "resumable") {
        Session session;
        const std::int64_t total = std::stoll(
            r.header("x-upload-content-length").empty() ? "0" : r.header("x-upload-content-length"));
        std::int64_t replaced = 0;
        if (r.method == "PATCH") {
            const File* f = find_file(r.path.size() > upload.size() ? r.path.substr(upload.size() + 1) : "");
            if (f == nullptr)
                return drive_error(404, "notFound", "File not found.", "NOT_FOUND");
            session.file_id = f->id;
            replaced = f->size;
        } else {
            const json meta = json::parse(r.body.empty() ? "{}" : r.body, nullptr, false);
            if (!meta.is_object())
                return drive_error(400, "parseError", "Parse Error", "INVALID_ARGUMENT");
            session.name = meta.value("name", "Untitled");
            session.parents = meta.contains("parents") ? meta["parents"].get<std::vector<std::string>>()
                                                       : std::vector<std::string>{"root"};
        }
        const std::int64_t limit = s.value("quota_limit", std::int64_t(0));
        if (limit > 0 && usage(s) + total - replaced > limit)
            return drive_error(403,
                               "storageQuotaExceeded",
                               "The user's Drive storage quota has been exceeded.",
                               "PERMISSION_DENIED");
        session.total = total;
        const std::string id = new_id("u");
        sessions[id] = session;
        return {
            200,
            {{"Location",
              "http://127.0.0.1:" + std::to_string(port) + upload + "?uploadType=resumable&upload_id=" + id}},
            {}};
    }
    if (r.path == upload && r.method == "PUT") {
        if (s.value("chunk_delay_ms", 0) > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(s["chunk_delay_ms"].get<int>()));
        return upload_chunk(r, s);
    }
    return drive_error(404, "notFound", "Not Found", "NOT_FOUND");
}

namespace {

bool read_some(int fd, std::string& data)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0)
        return false;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
        return false;
    data.append(buffer, static_cast<std::size_t>(n));
    return true;
}

void send_all(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

void FakeDrive::Impl::serve(int fd)
{
    std::string data;
    while (data.find("\r\n\r\n") == std::string::npos)
        if (!read_some(fd, data) || data.size() > 65536) {
            ::close(fd);
            return;
        }
    const auto head_end = data.find("\r\n\r\n");
    HttpRequest r;
    std::string head = data.substr(0, head_end);
    std::string rest = data.substr(head_end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    r.method = line.substr(0, sp1);
    const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const auto q = target.find('?');
    r.path = decode(target.substr(0, q));
    if (q != std::string::npos)
        r.query = parse_params(std::string_view(target).substr(q + 1));
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos)
            end = head.size();
        const std::string h = head.substr(pos, end - pos);
        const auto colon = h.find(':');
        if (colon != std::string::npos) {
            std::string value = h.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            r.headers[lower(h.substr(0, colon))] = value;
        }
        pos = end + 2;
    }
    const std::size_t length =
        r.headers.count("content-length") ? std::stoull(r.headers["content-length"]) : 0;
    if (lower(r.header("expect")) == "100-continue" && rest.size() < length)
        send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");

    std::optional<std::int64_t> drop_after;
    {
        std::lock_guard lock(mutex);
        json s = settings();
        if (r.method == "PUT" && length > 0 && s.contains("drop_after")) {
            drop_after = s["drop_after"].get<std::int64_t>();
            s.erase("drop_after");
            std::ofstream out(dir / "settings.json", std::ios::trunc);
            out << s.dump(2) << "\n";
        }
    }
    const std::size_t wanted =
        drop_after ? std::min<std::size_t>(length, static_cast<std::size_t>(*drop_after)) : length;
    while (rest.size() < wanted)
        if (!read_some(fd, rest)) {
            ::close(fd);
            return;
        }
    r.body = rest.substr(0, wanted);
    HttpAnswer a;
    {
        std::lock_guard lock(mutex);
        log_request(r);
        if (drop_after) {
            // Keep what arrived, as Google's session does, then break the connection mid-chunk.
            auto it = sessions.find(r.param("upload_id"));
            std::int64_t first = 0, last = 0, total = 0;
            if (it != sessions.end() &&
                std::sscanf(r.header("content-range").c_str(), "bytes %ld-%ld/%ld", &first, &last, &total) ==
                    3 &&
                first == static_cast<std::int64_t>(it->second.data.size()))
                it->second.data += r.body;
            a.drop = true;
        } else {
            try {
                a = handle(r, fd);
            } catch (const std::exception& e) {
                a = drive_error(400, "invalid", e.what(), "INVALID_ARGUMENT");
            }
        }
    }
    if (!a.drop) {
        std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + status_text(a.status) + "\r\n";
        for (const auto& [k, v] : a.headers)
            out += k + ": " + v + "\r\n";
        out += "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body;
        send_all(fd, out);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

FakeDrive::FakeDrive(fs::path dir, int token_ttl_seconds)
    : m_impl(std::make_unique<Impl>())
{
    m_impl->dir = std::move(dir);
    m_impl->ttl = token_ttl_seconds;
    fs::create_directories(m_impl->dir);
    m_impl->save_files();
    m_impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_impl->listen_fd, 64) != 0)
        throw std::runtime_error(std::string("qv-fake-drive: cannot listen: ") + std::strerror(errno));
    socklen_t len = sizeof addr;
    ::getsockname(m_impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_impl->port = ntohs(addr.sin_port);
    Impl* impl = m_impl.get();
    m_impl->acceptor = std::thread([impl] {
        while (!impl->stopping) {
            pollfd p{impl->listen_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const int fd = ::accept4(impl->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::lock_guard lock(impl->mutex);
            impl->workers.emplace_back([impl, fd] { impl->serve(fd); });
        }
    });
}

FakeDrive::~FakeDrive()
{
    m_impl->stopping = true;
    m_impl->acceptor.join();
    ::close(m_impl->listen_fd);
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(m_impl->mutex);
        workers.swap(m_impl->workers);
    }
    for (auto& w : workers)
        w.join();
}

std::uint16_t FakeDrive::port() const
{
    return m_impl->port;
}

std::string FakeDrive::base_url() const
{
    return "http://127.0.0.1:" + std::to_string(m_impl->port);
}

void fake_drive_set(const fs::path& dir, const std::string& key, std::int64_t value)
{
    json s = json::object();
    if (std::ifstream in(dir / "settings.json"); in) {
        s = json::parse(in, nullptr, false);
        if (!s.is_object())
            s = json::object();
    }
    s[key] = value;
    fs::create_directories(dir);
    const fs::path tmp = dir / "settings.json.tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << s.dump(2) << "\n";
    }
    fs::rename(tmp, dir / "settings.json");
}

std::string fake_drive_files(const fs::path& dir)
{
    std::ifstream in(dir / "files.json");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace qv::test
