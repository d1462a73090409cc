// The environment a program that a test starts begins with, built from nothing rather than from the
// shell the tests were started from: a developer's shell holds its own display backend, proxies,
// theme, text scale, locale and switches of the libraries a program loads, and a program that met
// them would give its test another verdict than the same test has on another machine.
#pragma once

#include <string>
#include <vector>

namespace vlm::testing {

// "NAME=value" entries: this process's PATH and TMPDIR, the locale C.UTF-8 (glibc's own texts)
// and, in a sanitized build, the settings the sanitized run gives every process. A test adds what
// its program needs beyond them (its home, its display) and what it is about.
std::vector<std::string> started_environment();

}  // namespace vlm::testing
