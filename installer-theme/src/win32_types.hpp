// The Win32 types and calls the window-free logic uses. The plug-in gets them from the system
// headers; the Linux unit tests get the same names from a small shim, so that one copy of the
// logic is compiled into both.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include "win32_shim.hpp"
#endif
