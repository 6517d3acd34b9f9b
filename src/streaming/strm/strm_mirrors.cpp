#include "streaming/strm/strm_mirrors.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/process_lock.h"
#include "storage/data_root.h"

namespace qv::streaming::strm {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kMirrorsVersion = 1;

} // namespace

fs::path mirror_destination(const fs::path& destination)
{
    std::error_code ec;
    fs::path absolute = fs::absolute(destination, ec);
    if (ec)
        absolute = destination;
    absolute = absolute.lexically_normal();
    // "/media/strm/" and "/media/strm" are one mirror.
    if (!absolute.has_filename() && absolute.has_parent_path() && absolute != absolute.root_path())
        absolute = absolute.parent_path();
    return absolute;
}

namespace {

Result<std::vector<StrmMirror>> parse_mirrors(const fs::path& file, const std::string& bytes)
{
    const auto bad = [&file](const std::string& why) {
        return Error{ErrorCode::corrupt, "file dei mirror STRM illeggibile (" + file.string() + "): " + why};
    };
    const json doc = json::parse(bytes, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return bad("non è JSON");
    const auto list = doc.find("mirrors");
    if (list == doc.end() || !list->is_array())
        return bad("manca l'elenco \"mirrors\"");
    std::vector<StrmMirror> out;
    for (const auto& entry : *list) {
        if (!entry.is_object() || !entry.contains("folder_id") || !entry["folder_id"].is_string() ||
            !entry.contains("destination") || !entry["destination"].is_string())
            return bad("voce non valida");
        const auto folder = entry["folder_id"].get<std::string>();
        const auto destination = entry["destination"].get<std::string>();
        if (folder.empty() || destination.empty())
            return bad("voce vuota");
        out.push_back({folder, fs::path(destination)});
    }
    return out;
}

Result<std::vector<StrmMirror>> read_mirrors(const fs::path& file)
{
    std::error_code ec;
    if (!fs::exists(file, ec) && !ec)
        return std::vector<StrmMirror>{};
    auto bytes = read_file(file);
    if (!bytes.ok())
        return bytes.error();
    return parse_mirrors(file, *bytes);
}

Result<void> write_mirrors(const fs::path& file, const std::vector<StrmMirror>& mirrors)
{
    json list = json::array();
    for (const auto& mirror : mirrors)
        list.push_back({{"folder_id", mirror.folder_id}, {"destination", mirror.destination.string()}});
    const json doc = {{"version", kMirrorsVersion}, {"mirrors", std::move(list)}};
    return write_file_atomic(file, doc.dump(2) + "\n");
}

/// Runs `edit` on the mirrors under the lock file, and writes them back when it asks to.
template <class T, class Edit> Result<T> edit_mirrors(const fs::path& file, Edit edit)
{
    try {
        if (auto made = ensure_directory(file.parent_path()); !made.ok())
            return made.error();
        const auto lock = process_lock(fs::path(file.string() + ".lock"));
        auto mirrors = read_mirrors(file);
        if (!mirrors.ok())
            return mirrors.error();
        bool changed = false;
        Result<T> outcome = edit(*mirrors, changed);
        if (outcome.ok() && changed)
            if (auto written = write_mirrors(file, *mirrors); !written.ok())
                return written.error();
        return outcome;
    } catch (const std::exception& e) {
        return Error{ErrorCode::io, std::string("file dei mirror STRM non scrivibile: ") + e.what()};
    }
}

} // namespace

fs::path default_mirrors_path()
{
    return storage::data_root() / "plugin" / "server" / "strm" / "mirrors.json";
}

StrmMirrorStore::StrmMirrorStore(fs::path file)
    : m_file(std::move(file))
{}

Result<std::vector<StrmMirror>> StrmMirrorStore::load() const
{
    return read_mirrors(m_file);
}

Result<bool> StrmMirrorStore::add(const std::string& folder_id, const fs::path& destination)
{
    if (folder_id.empty() || destination.empty())
        return Error{ErrorCode::invalid_argument, "cartella e destinazione sono obbligatorie"};
    const StrmMirror mirror{folder_id, mirror_destination(destination)};
    return edit_mirrors<bool>(m_file,
                              [&mirror](std::vector<StrmMirror>& mirrors, bool& changed) -> Result<bool> {
                                  for (const auto& known : mirrors)
                                      if (known.folder_id == mirror.folder_id &&
                                          mirror_destination(known.destination) == mirror.destination)
                                          return false;
                                  mirrors.push_back(mirror);
                                  changed = true;
                                  return true;
                              });
}

Result<StrmMirror> StrmMirrorStore::remove(std::size_t index)
{
    return edit_mirrors<StrmMirror>(
        m_file, [index](std::vector<StrmMirror>& mirrors, bool& changed) -> Result<StrmMirror> {
            if (index >= mirrors.size())
                return Error{ErrorCode::not_found,
                             "nessun mirror STRM numero " + std::to_string(index + 1) + " (ce ne sono " +
                                 std::to_string(mirrors.size()) + ")"};
            StrmMirror gone = mirrors[index];
            mirrors.erase(mirrors.begin() + static_cast<std::ptrdiff_t>(index));
            changed = true;
            return gone;
        });
}

Result<bool> StrmMirrorStore::remove(const StrmMirror& mirror)
{
    return edit_mirrors<bool>(m_file,
                              [&mirror](std::vector<StrmMirror>& mirrors, bool& changed) -> Result<bool> {
                                  const auto it = std::find(mirrors.begin(), mirrors.end(), mirror);
                                  if (it == mirrors.end())
                                      return false;
                                  mirrors.erase(it);
                                  changed = true;
                                  return true;
                              });
}

StrmAnalysis analyze_mirror(const StrmMirror& mirror, const StrmFolderOptions& options, const StopToken& stop)
{
    return analyze_strm_folder(mirror.folder_id, mirror.destination, options, stop);
}

Result<StrmFolderResult> sync_mirror(const StrmMirror& mirror,
                                     StrmFolderOptions options,
                                     const StopToken& stop,
                                     const StrmProgress& progress)
{
    options.skip_existing = true;
    options.sync_existing = true;
    return generate_strm_folder(mirror.folder_id, mirror.destination, options, stop, progress);
}

std::string describe_sync_result(const StrmFolderResult& r)
{
    std::string text = r.stopped ? "Interrotto.\n" : "";
    const std::pair<const char*, std::int64_t> lines[] = {
        {"Creati", r.created},
        {"Aggiornati", r.updated},
        {"Saltati", r.skipped},
        {"Rimossi obsoleti", r.deleted_stale},
        {"Cartelle vuote rimosse", r.pruned_dirs},
        {"Sidecar creati", r.sidecar_created},
        {"Sidecar aggiornati", r.sidecar_updated},
        {"Sidecar saltati", r.sidecar_skipped},
        {"Elementi", r.total},
        {"Errori", r.errors},
    };
    bool first = true;
    for (const auto& [label, value] : lines) {
        text += (first ? "" : "\n") + std::string(label) + ": " + std::to_string(value);
        first = false;
    }
    return text;
}

std::string describe_analysis(const StrmAnalysis& a)
{
    return "STRM " + std::to_string(a.strm_present) + "/" +
           std::to_string(a.source_count - a.sidecar_present - a.sidecar_missing) + ", mancanti " +
           std::to_string(a.missing) + ", non validi " + std::to_string(a.invalid) + ", obsoleti " +
           std::to_string(a.obsolete) + ", sidecar " + std::to_string(a.sidecar_present) + "/" +
           std::to_string(a.sidecar_present + a.sidecar_missing);
}

} // namespace qv::streaming::strm
