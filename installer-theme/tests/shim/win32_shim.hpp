// The few Win32 types and calls that the plug-in's window-free logic uses, for compiling that
// logic natively on Linux. Only what the logic needs; nothing here touches a window.
#pragma once

#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using UINT = unsigned int;
using BOOL = int;
using WCHAR = wchar_t;
using COLORREF = DWORD;
using UINT_PTR = std::uintptr_t;
using DWORD_PTR = std::uintptr_t;
using HGLOBAL = void*;

inline constexpr BOOL FALSE = 0;
inline constexpr BOOL TRUE = 1;

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};

struct POINT {
  LONG x;
  LONG y;
};

// Releases memory of a plug-in stack entry. The shim frees it with free() (tests allocate entries
// with malloc) and counts the calls, so tests can see that every popped entry was released.
HGLOBAL GlobalFree(HGLOBAL memory);
int shim_global_free_calls();
void shim_reset_global_free_calls();

// (a * b) / c in 64 bits, rounded half away from zero; -1 when c is 0 or the result does not fit.
int MulDiv(int a, int b, int c);
