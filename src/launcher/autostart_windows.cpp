#include "launcher/autostart_windows.h"

#include <string>
#include <vector>

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <windows.h>

namespace qv::launcher::windows {

namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::wstring wide(std::string_view text)
{
    if (text.empty())
        return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

std::string error_text(long code)
{
    return "codice " + std::to_string(code);
}

struct Step
{
    bool ok = false;
    std::string note;
};

Step set_run_value(bool enabled, const std::wstring& name, const std::wstring& command)
{
    HKEY key = nullptr;
    LONG opened = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &key);
    if (opened != ERROR_SUCCESS)
        return {false, "registro errore: " + error_text(opened)};
    LONG done = ERROR_SUCCESS;
    if (enabled) {
        done = RegSetValueExW(key,
                              name.c_str(),
                              0,
                              REG_SZ,
                              reinterpret_cast<const BYTE*>(command.c_str()),
                              static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    } else {
        done = RegDeleteValueW(key, name.c_str());
        if (done == ERROR_FILE_NOT_FOUND)
            done = ERROR_SUCCESS;
    }
    RegCloseKey(key);
    if (done != ERROR_SUCCESS)
        return {false, "registro errore: " + error_text(done)};
    return {true, enabled ? "registro OK" : "registro rimosso"};
}

std::filesystem::path startup_shortcut_path(std::string_view app_name)
{
    std::filesystem::path base;
    if (const wchar_t* appdata = _wgetenv(L"APPDATA"); appdata != nullptr && *appdata != L'\0')
        base = appdata;
    else if (const wchar_t* home = _wgetenv(L"USERPROFILE"); home != nullptr)
        base = std::filesystem::path(home) / L"AppData" / L"Roaming";
    return base / L"Microsoft" / L"Windows" / L"Start Menu" / L"Programs" / L"Startup" /
           (wide(app_name) + L".lnk");
}

Step set_startup_shortcut(bool enabled, std::string_view app_name, const std::filesystem::path& executable)
{
    const std::filesystem::path shortcut = startup_shortcut_path(app_name);
    std::error_code ec;
    if (!enabled) {
        std::filesystem::remove(shortcut, ec);
        return {true, "collegamento Startup rimosso"};
    }
    std::filesystem::create_directories(shortcut.parent_path(), ec);
    if (ec)
        return {false, "errore collegamento Startup: " + ec.message()};
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IShellLinkW* link = nullptr;
    HRESULT hr = CoCreateInstance(
        CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, reinterpret_cast<void**>(&link));
    if (SUCCEEDED(hr)) {
        link->SetPath(executable.c_str());
        link->SetWorkingDirectory(executable.parent_path().c_str());
        link->SetArguments(L"");
        IPersistFile* file = nullptr;
        hr = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
        if (SUCCEEDED(hr)) {
            hr = file->Save(shortcut.c_str(), TRUE);
            file->Release();
        }
        link->Release();
    }
    if (SUCCEEDED(init))
        CoUninitialize();
    if (FAILED(hr))
        return {false, "errore collegamento Startup: " + error_text(hr)};
    if (!std::filesystem::exists(shortcut, ec))
        return {false, "collegamento Startup non creato"};
    return {true, "collegamento Startup creato"};
}

} // namespace

std::filesystem::path running_executable()
{
    std::vector<wchar_t> buffer(32768);
    const DWORD size = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (size == 0 || size >= buffer.size())
        return {};
    return std::filesystem::path(std::wstring(buffer.data(), size));
}

AutostartOutcome
set_autostart(bool enabled, std::string_view app_name, const std::filesystem::path& executable)
{
    const std::wstring command = L"\"" + executable.wstring() + L"\"";
    const Step registry = set_run_value(enabled, wide(app_name), command);
    const Step shortcut = set_startup_shortcut(enabled, app_name, executable);
    const bool ok = enabled ? (registry.ok || shortcut.ok) : (registry.ok && shortcut.ok);
    const std::string notes = registry.note + "; " + shortcut.note;
    return {ok, (ok ? "Avvio automatico Windows aggiornato: " : "Errore autostart Windows: ") + notes};
}

} // namespace qv::launcher::windows
