// Test builds only: tools the end-to-end tests ask for, so a whole turn with an approval can run
// in the real program before the real tools exist, the addresses of the model catalog and of the
// maker platform's plug-in catalog and publication endpoint that the program started by those
// tests asks instead of the public ones, the CA those fakes' certificates come from, the answers
// of the file chooser, restarts that leave the new start to the test, a hold at the creation of a
// named file, and the folder of the web search's script runtime.
#pragma once

#ifdef VLM_TEST_BUILD
#include <filesystem>
#include <optional>

#include "agent/tools/registry.hpp"

namespace vlm::app {

Status register_test_tools(agent::ToolRegistry& registry);

// Points the model catalog at the address in VLM_TEST_MODEL_CATALOG when that is set.
void apply_test_model_catalog();

// With VLM_TEST_MANAGER_CATALOG set to a loopback base address ("https://127.0.0.1:<port>"), the
// maker platform's catalog is asked there, and with VLM_TEST_MAKER_PLATFORM set to one, its
// publication endpoint and uploads; with VLM_TEST_CA_BUNDLE naming a PEM file, every HTTPS client
// trusts that CA (the fakes' own) in place of the system's.
void apply_test_manager_catalog();

// With VLM_TEST_DIALOG_ANSWERS naming a folder, the file chooser answers "open" from that
// folder's "answers.json" (a JSON array; each call takes and removes the first entry, an empty or
// missing queue answers null) and appends each call's options as one line to "calls.jsonl".
void apply_test_dialog_answers();

// With VLM_TEST_RESTART_EXITS set, a restart request ends the program with the restart code and
// starts none, so that the test's WebDriver starts it again on the same home.
void apply_test_restart();

// With VLM_TEST_HOLD_NEW_FILE naming a file (its last path component), the first thread that
// creates a new file of that name is held just after the creation until the program's stop, so an
// end-to-end test can end the program at that very step of the work, whatever the machine's speed.
void apply_test_new_file_hold();

// The folder in VLM_TEST_SCRIPT_RUNTIME, when set: the web search runs its scripts from there.
std::optional<std::filesystem::path> test_script_runtime_folder();

}  // namespace vlm::app
#endif
