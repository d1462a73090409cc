// The parts of the installer's plug-in interface beyond the string stack that this folder's
// libraries use. Windows only.
#pragma once

#include "win32_types.hpp"

namespace vlm::installer_theme {

// The last argument of every plug-in call, as far as it is read here. The installer unloads a
// plug-in after each call unless the plug-in has registered a callback (plug-in API 1.0 and
// later); it then keeps the library until it ends and calls the callback before unloading it.
enum class PluginMessage : int { Unload = 0, GuiUnload = 1 };
using PluginCallbackFn = UINT_PTR(__cdecl*)(PluginMessage);

struct PluginExecFlags {
  int autoclose;
  int all_user_var;
  int exec_error;
  int abort;
  int exec_reboot;
  int reboot_called;
  int cur_insttype;
  int plugin_api_version;
  // Later members are not read.
};

struct PluginExtraParameters {
  PluginExecFlags* exec_flags;
  // Runs the script function whose address (as the script's GetFunctionAddress gives it, minus 1)
  // is given.
  int(WINAPI* execute_code_segment)(int, HWND);
  void(WINAPI* validate_filename)(WCHAR*);
  int(WINAPI* register_plugin_callback)(HMODULE, PluginCallbackFn);
};

inline constexpr int kPluginApiVersion1 = 0x00010000;

// The calling library's own module, found from an address inside it without taking a reference
// (each library compiles its own copy, so the address is its own); null if it cannot be found.
inline HMODULE OwnModule() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&OwnModule), &module)) {
    return nullptr;
  }
  return module;
}

// Asks the installer to keep `module` loaded until it ends; false when the installer is too old
// to offer that or refuses.
inline bool StayLoaded(HMODULE module, const PluginExtraParameters* extra, PluginCallbackFn callback) {
  constexpr int kRegistered = 0;
  constexpr int kAlreadyRegistered = 1;
  if (module == nullptr || extra == nullptr || extra->exec_flags == nullptr ||
      extra->exec_flags->plugin_api_version < kPluginApiVersion1 || extra->register_plugin_callback == nullptr) {
    return false;
  }
  const int registered = extra->register_plugin_callback(module, callback);
  return registered == kRegistered || registered == kAlreadyRegistered;
}

}  // namespace vlm::installer_theme
