// A test-only installer plug-in that gives the smoke test's installer a steady tick on every
// page: `SmokeTimer::Start <function address> <milliseconds>` runs the script function on a timer
// of the installer's main window until the window is gone. A page's own timers end with the
// page, and the standard pages have none. Timer messages are handed out only when no posted
// message and no paint is pending, which is what the smoke test relies on to know that a page
// is painted.
#include "plugin_api.hpp"
#include "theme_logic.hpp"

namespace vlm::installer_theme {
namespace {

constexpr UINT_PTR kTimerId = 0x5EED;

const PluginExtraParameters* g_extra = nullptr;
int g_function = 0;

UINT_PTR __cdecl OnPluginMessage(PluginMessage) { return 0; }

void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) {
  if (g_extra != nullptr && g_function > 0) g_extra->execute_code_segment(g_function - 1, nullptr);
}

}  // namespace
}  // namespace vlm::installer_theme

extern "C" __declspec(dllexport) void __cdecl Start(HWND parent, int, WCHAR*,
                                                    vlm::installer_theme::PluginStackEntry** stacktop, void* extra) {
  using namespace vlm::installer_theme;
  const auto function = static_cast<int>(PopNumber(stacktop));
  const auto interval = static_cast<UINT>(PopNumber(stacktop));
  const auto* parameters = static_cast<const PluginExtraParameters*>(extra);
  // The timer procedure lives here: no timer unless the library stays loaded.
  if (parent == nullptr || function <= 0 || interval == 0 || !StayLoaded(OwnModule(), parameters, OnPluginMessage)) {
    return;
  }
  g_extra = parameters;
  g_function = function;
  SetTimer(parent, kTimerId, interval, Tick);
}

extern "C" BOOL WINAPI DllEntry(HINSTANCE, DWORD, LPVOID) { return TRUE; }
