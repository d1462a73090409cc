// The environment a program that a test starts begins with, built from nothing rather than from the
// shell the tests were started from: a developer's shell holds its own display backend, proxies,
// theme, text scale, locale and switches of the libraries a program loads, and a program that met
// them would give its test another verdict than the same test has on another machine. The test
// process itself takes the same environment before its first test (take_own_environment), with
// folders of its own.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vlm::testing {

// "NAME=value" entries: this process's PATH and TMPDIR, the locale C.UTF-8 (glibc's own texts)
// and, in a sanitized build, the settings the sanitized run gives every process. A test adds what
// its program needs beyond them (its home, its display) and what it is about.
std::vector<std::string> started_environment();

// The tests' own home, data, configuration and cache folders below `folder` (made here), and its
// runtime folder, the user's alone: HOME and the XDG variables that name them.
std::vector<std::string> own_folders(const std::filesystem::path& folder);

// Gives this process the environment its tests start from, in place of everything it was started
// with: the started one, its own folders below `folder` and a temporary folder there (TMPDIR).
// Nothing of the shell's proxies, locale and language, curl or Git configuration, display or bus
// reaches a test that does not set it itself. Called once, before the first test; the shared test
// main does it for every binary.
void take_own_environment(const std::filesystem::path& folder);

}  // namespace vlm::testing
