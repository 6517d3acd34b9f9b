/*
 * Gives a test its own data folder and environment, and puts both back when the guard objects end.
 * The constructors record what each variable held before changing it, and the destructors replay
 * that record, unsetting what was unset. The environment belongs to the whole process, so guards
 * over the same variable must end in the reverse order of their creation.
 */
#include "support/temp_data_root.h"

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <system_error>

namespace qv::test {

namespace {
std::filesystem::path make_unique_dir()
{
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (int i = 0; i < 100; ++i) {
        auto candidate = base / ("qv-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::error_code ec;
        // create_directory returns false without an error when the folder already exists, so only
        // a folder made by this very call is returned and two runs cannot share one.
        if (std::filesystem::create_directory(candidate, ec))
            return candidate;
    }
    throw std::runtime_error("cannot create a temporary data root");
}

void set_env(const char* name, const std::string& value)
{
    ::setenv(name, value.c_str(), 1);
}
} // namespace

TempDataRoot::TempDataRoot()
    : m_path(make_unique_dir())
    , m_saved{
          {"QUIVERLY_DATA_DIR", false, {}}, {"QUIVERLY_ROOT", false, {}}, {"QUIVERLY_CONFIG_FILE", false, {}}}
{
    for (auto& saved : m_saved) {
        if (const char* old = std::getenv(saved.name)) {
            saved.had = true;
            // Copied, since the setenv calls below may invalidate the pointer that getenv gave.
            saved.value = old;
        }
    }
    set_env("QUIVERLY_DATA_DIR", m_path.string());
    set_env("QUIVERLY_ROOT", m_path.string());
    // As the launcher exports it: the legacy settings file, read once to seed config.json.
    set_env("QUIVERLY_CONFIG_FILE", (m_path / "backend" / "config.conf").string());
}

TempDataRoot::~TempDataRoot()
{
    for (const auto& saved : m_saved) {
        if (saved.had)
            set_env(saved.name, saved.value);
        else
            ::unsetenv(saved.name);
    }
    std::error_code ec;
    // Owner-only folders made by the code under test must still be removable.
    for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator();
         it.increment(ec)) {
        // Done before increment() steps into the folder, which could not be opened without these
        // rights.
        std::error_code ignored;
        if (it->is_directory(ignored))
            std::filesystem::permissions(
                it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(m_path, ec);
}

// m_had is initialised before m_old, as declared, so a null from getenv never reaches the string.
ScopedEnv::ScopedEnv(const char* name, const char* value)
    : m_name(name)
    , m_had(std::getenv(name) != nullptr)
    , m_old(m_had ? std::getenv(name) : "")
{
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
    if (m_had)
        ::setenv(m_name.c_str(), m_old.c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

} // namespace qv::test
