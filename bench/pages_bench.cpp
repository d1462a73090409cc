// Page scale benchmark: the pages at the size a large setup has, in the real window under Xvfb at
// its default size. For each size it makes a game with that many mods (each a lone file installed
// through plan_install and apply_plan), a flat game folder of that many files and that many
// conversations, all through the program's own commands, then measures in the page: how long the
// mods tab, the files tab and the history take to show their first rows, a filter its result, the
// share of scroll frames over 50 ms, the bytes list_installs sends, and the web process's memory.
// Last, a mod folder of 100,000 files in 10 folders opened one after another, with the web
// process's memory after each. Each figure is printed beside its goal. Run by hand:
//   bench_pages [--program <velmora binary>] [sizes... (default: 500 2000 5000)]
// The program defaults to this build's; give another build's binary to measure it the same way.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fakes/started_environment.hpp"
#include "fakes/temp_dir.hpp"
#include "support/desktop_session.hpp"
#include "support/page_helpers.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vlm::e2e::DesktopSession;
using vlm::e2e::kPageWait;

constexpr double kOpenGoalMs = 1000;
constexpr double kFilterGoalMs = 100;
constexpr double kSlowFrameGoal = 0.10;
constexpr int kBigFolders = 10;
constexpr int kBigFolderFiles = 10'000;

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// An empty file made without a stream: a hundred thousand of them are made.
void touch(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  ::close(fd);
}

std::string padded(int i) { return fmt::format("{:05}", i); }

json ok_of(const json& answer) {
  if (!answer.contains("ok")) throw std::runtime_error("command failed: " + answer.dump());
  return answer["ok"];
}

// A page script of the bench may run for minutes on a busy machine (a hundred installs, a slow
// first draw): the driver waits that long for it.
void allow_long_scripts(DesktopSession& session) { session.post("/timeouts", {{"script", 600000}}); }

// Runs `body` (a script that may await) in the page; its value, or the error it threw.
json in_page(DesktopSession& session, const std::string& body) {
  const json answer = session.execute_async(
      "(async () => {\n" + body +
      "\n})().then((v) => done({ok: v}), (e) => done({error: e instanceof Error ? String(e) : JSON.stringify(e)}));");
  if (!answer.contains("ok")) throw std::runtime_error("page script failed: " + answer.dump());
  return answer["ok"];
}

// The page's helpers: waiting for a condition frame by frame, and clicking by visible text.
const std::string kHelpers = R"JS(
const frame = () => new Promise((r) => requestAnimationFrame(() => r(performance.now())));
const until = async (cond, what = String(cond), limit = 240000) => {
  const start = performance.now();
  while (!cond()) {
    if (performance.now() - start > limit) throw new Error('timed out waiting for ' + what);
    await frame();
  }
  return performance.now();
};
const texts = (sel) => [...document.querySelectorAll(sel)].map((e) => e.textContent);
const byText = (sel, text) => [...document.querySelectorAll(sel)].find((e) => e.textContent.trim() === text);
const typeInto = (el, text) => {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, text);
  el.dispatchEvent(new Event('input', {bubbles: true}));
};
// Scrolls the page's main area down and up again, 200 px a frame (a quick turn of the wheel); the
// share of frames over 50 ms.
const scrollFrames = async () => {
  const box = document.querySelector('.main-area');
  const times = [];
  let last = await frame();
  for (let i = 0; i < 120; i++) {
    box.scrollTop += (i < 60 ? 1 : -1) * 200;
    const now = await frame();
    times.push(now - last);
    last = now;
  }
  return times.filter((t) => t > 50).length / times.length;
};
)JS";

// The resident memory of the program's web processes, in MiB.
double web_process_mib(pid_t group) {
  double kib = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    const std::string comm = line.substr(line.find('(') + 1, close - line.find('(') - 1);
    if (comm.find("WebProcess") == std::string::npos && comm.find("WebKitWebProces") == std::string::npos) continue;
    // Fields after the name: state, ppid, pgrp.
    int ppid = 0, pgrp = 0;
    char state = 0;
    if (std::sscanf(line.c_str() + close + 2, "%c %d %d", &state, &ppid, &pgrp) != 3 || pgrp != group) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string field; std::getline(status, field);) {
      if (field.rfind("VmRSS:", 0) == 0) kib += std::stod(field.substr(6));
    }
  }
  return kib / 1024;
}

struct Row {
  std::string view;
  std::string measure;
  std::string value;
  std::string goal;
  bool met = true;
};

std::string ms(double v) { return fmt::format("{:.0f} ms", v); }

void add_time(std::vector<Row>& rows, const std::string& view, const std::string& measure, double value, double goal) {
  rows.push_back({view, measure, ms(value), fmt::format("≤ {:.0f} ms", goal), value <= goal});
}

void add_share(std::vector<Row>& rows, const std::string& view, double share) {
  rows.push_back({view, "scroll frames over 50 ms", fmt::format("{:.0f}%", share * 100), "< 10%", share < kSlowFrameGoal});
}

// The sample adapter of the window tests, written as a draft and installed.
void install_sample_adapter(DesktopSession& session) {
  std::ifstream in(fs::path(VLM_E2E_FIXTURES_DIR) / "adapters" / "sample-game.json");
  const std::string adapter((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const json draft = ok_of(session.invoke(
      "write_plugin_draft", {{"slug", "sample-game"},
                             {"adapterJson", adapter},
                             {"skillMarkdown", "---\nname: sample-game\ndescription: Sample.\n---\n\n# Sample\n"}}));
  ok_of(session.invoke("apply_plan", {{"planId", draft["plan"]["id"]}}));
  const json validated = ok_of(session.invoke("validate_plugin", {{"draftId", draft["draft"]["id"]}}));
  if (validated["valid"] != true) throw std::runtime_error("the sample adapter does not validate: " + validated.dump());
  const json installed = ok_of(session.invoke("install_plugin", {{"draftId", draft["draft"]["id"]}}));
  if (installed.contains("plan")) ok_of(session.invoke("apply_plan", {{"planId", installed["plan"]["id"]}}));
}

// The game, its mods, its folder and the conversations of one size.
void make_setup(DesktopSession& session, const fs::path& library, int size, std::string& game_id) {
  const fs::path root = library / "Sample Game";
  write_file(root / "Game.exe", "MZ sample");
  for (int i = 0; i < size; ++i) touch(root / ("t" + padded(i) + ".dds"));
  install_sample_adapter(session);
  ok_of(session.invoke("register_game", {{"directory", root.string()}, {"adapterSlug", "sample-game"}}));
  const json games = ok_of(session.invoke("list_games"));
  game_id = games[0]["id"];
  const fs::path downloads = fs::path(ok_of(session.invoke("get_bootstrap_state"))["dataRoot"].get<std::string>()) /
                             "downloads";
  for (int i = 0; i < size; ++i) write_file(downloads / ("m" + padded(i) + ".pak"), "mod " + std::to_string(i) + "\n");
  // The installs, a hundred to a script: each plan_install and apply_plan as the page calls them.
  for (int from = 0; from < size; from += 100) {
    const int to = std::min(size, from + 100);
    in_page(session, fmt::format(R"JS(
for (let i = {}; i < {}; i++) {{
  const file = 'm' + String(i).padStart(5, '0') + '.pak';
  const plan = await window.__VLM_IPC__.invoke('plan_install', {{request: {{gameId: {}, artifactPath: {} + '/' + file, filename: file, name: 'Mod ' + String(i).padStart(5, '0'), modType: 'data-mod'}}}});
  await window.__VLM_IPC__.invoke('apply_plan', {{planId: plan.plan.id}});
}}
return true;)JS",
                                 from, to, json(game_id).dump(), json(downloads.string()).dump()));
  }
  // One tag on the last mod, for the mods tab's filter.
  const json installs = ok_of(session.invoke("list_installs", {{"gameId", game_id}}));
  const json tag = ok_of(
      session.invoke("save_mod_tag", {{"gameId", game_id}, {"id", nullptr}, {"name", "Last"}, {"color", "#719eff"}}));
  ok_of(session.invoke("set_mod_tags",
                       {{"gameId", game_id}, {"installId", installs[0]["id"]}, {"tagIds", json::array({tag["id"]})}}));
  for (int from = 0; from < size; from += 200) {
    in_page(session, fmt::format(R"JS(
for (let i = {}; i < {}; i++) await window.__VLM_IPC__.invoke('create_conversation', {{title: 'Talk ' + String(i).padStart(5, '0')}});
return true;)JS",
                                 from, std::min(size, from + 200)));
  }
}

void measure_size(const fs::path& program, int size, std::vector<Row>& rows) {
  vlm::testing::TempDir work;
  DesktopSession session(vlm::e2e::SessionOptions{.environment = {"LANGUAGE=en", "LANG=C.UTF-8"}});
  if (program != fs::path(VLM_VELMORA_PATH)) session.start_as(program);
  allow_long_scripts(session);
  if (!vlm::e2e::click_button(session, "Exit setup guide")) throw std::runtime_error("no setup guide");
  std::string game_id;
  make_setup(session, work.path() / "Library", size, game_id);
  const std::string n = std::to_string(size);
  const std::string last = "Mod " + padded(size - 1);

  const json installs = in_page(session, "return JSON.stringify(await window.__VLM_IPC__.invoke('list_installs', {gameId: " +
                                             json(game_id).dump() + "})).length;");
  rows.push_back({n + " mods", "list_installs reply", fmt::format("{:.1f} KB", installs.get<double>() / 1024), "—", true});

  // The mods tab: from the game's card to its first rows, the tag filter and back to all.
  const json mods = in_page(session, kHelpers + R"JS(
byText('a, button', 'Library').click();
await until(() => byText('button.game-card-open', 'Sample Game') || [...document.querySelectorAll('button.game-card-open')].length > 0);
const t0 = performance.now();
[...document.querySelectorAll('button.game-card-open')][0].click();
const t1 = await until(() => document.querySelectorAll('.mod-name-text').length > 0);
await until(() => byText('.mod-tag-bar button', 'Last'));
const t2 = performance.now();
byText('.mod-tag-bar button', 'Last').click();
const t3 = await until(() => document.querySelectorAll('.mod-name-text').length === 1);
const t4 = performance.now();
byText('.mod-tag-bar button', 'All tags').click();
const t5 = await until(() => document.querySelectorAll('.mod-name-text').length > 1);
const slow = await scrollFrames();
return {open: t1 - t0, filter: t3 - t2, all: t5 - t4, slow};
)JS");
  add_time(rows, n + " mods", "mods tab open", mods["open"], kOpenGoalMs);
  add_time(rows, n + " mods", "tag filter", mods["filter"], kFilterGoalMs);
  add_time(rows, n + " mods", "back to all", mods["all"], kFilterGoalMs);
  add_share(rows, n + " mods", mods["slow"]);

  // The files tab of a flat folder of `size` files.
  const json files = in_page(session, kHelpers + R"JS(
const t0 = performance.now();
[...document.querySelectorAll('[role=tab]')].find((e) => e.textContent.trim() === 'Files').click();
const t1 = await until(() => texts('.file-name-text').includes('Game.exe'));
const slow = await scrollFrames();
const box = document.querySelector('input[type=search]');
const t2 = performance.now();
typeInto(box, 't00001');
const t3 = await until(() => texts('.file-name-text').length > 0 && texts('.file-name-text').every((t) => t.includes('t00001')));
return {open: t1 - t0, filter: t3 - t2, slow};
)JS");
  add_time(rows, n + " files", "files tab open", files["open"], kOpenGoalMs);
  add_time(rows, n + " files", "search", files["filter"], kFilterGoalMs);
  add_share(rows, n + " files", files["slow"]);
  rows.push_back(
      {n + " files", "web process memory", fmt::format("{:.0f} MiB", web_process_mib(session.program_pid())), "—", true});

  // The trash, right after the big view.
  const json trash = in_page(session, kHelpers + R"JS(
const t0 = performance.now();
byText('a, button', 'Trash').click();
const t1 = await until(() => document.querySelector('h1')?.textContent.includes('Trash'));
return t1 - t0;
)JS");
  add_time(rows, n + " files", "files → trash", trash.get<double>(), kOpenGoalMs);

  // The history of `size` conversations.
  const json history = in_page(session, kHelpers + R"JS(
const t0 = performance.now();
byText('a, button', 'History').click();
const t1 = await until(() => document.querySelectorAll('.history-row').length > 0);
const slow = await scrollFrames();
const box = document.querySelector('input[type=search]');
const t2 = performance.now();
typeInto(box, 'Talk 00001');
const t3 = await until(() => document.querySelectorAll('.history-row').length === 1);
return {open: t1 - t0, filter: t3 - t2, slow};
)JS");
  add_time(rows, n + " conversations", "history open", history["open"], kOpenGoalMs);
  add_time(rows, n + " conversations", "search", history["filter"], kFilterGoalMs);
  add_share(rows, n + " conversations", history["slow"]);
}

// A mod folder of 100,000 files in ten folders, each opened in turn: memory should not grow with
// the folders opened.
void measure_big_mod(const fs::path& program, std::vector<Row>& rows) {
  vlm::testing::TempDir work;
  const fs::path root = work.path() / "Library" / "Sample Game";
  write_file(root / "Game.exe", "MZ sample");
  for (int f = 0; f < kBigFolders; ++f) {
    const fs::path folder = root / "textures" / ("pack" + std::to_string(f));
    fs::create_directories(folder);
    for (int i = 0; i < kBigFolderFiles; ++i) touch(folder / ("tex" + padded(i) + ".dds"));
  }
  DesktopSession session(vlm::e2e::SessionOptions{.environment = {"LANGUAGE=en", "LANG=C.UTF-8"}});
  if (program != fs::path(VLM_VELMORA_PATH)) session.start_as(program);
  allow_long_scripts(session);
  if (!vlm::e2e::click_button(session, "Exit setup guide")) throw std::runtime_error("no setup guide");
  install_sample_adapter(session);
  ok_of(session.invoke("register_game", {{"directory", root.string()}, {"adapterSlug", "sample-game"}}));
  in_page(session, kHelpers + R"JS(
byText('a, button', 'Library').click();
await until(() => document.querySelectorAll('button.game-card-open').length > 0);
[...document.querySelectorAll('button.game-card-open')][0].click();
await until(() => [...document.querySelectorAll('[role=tab]')].some((e) => e.textContent.trim() === 'Files'));
[...document.querySelectorAll('[role=tab]')].find((e) => e.textContent.trim() === 'Files').click();
await until(() => texts('.file-name-text').includes('textures'));
[...document.querySelectorAll('.file-row')].find((e) => e.querySelector('.file-name-text')?.textContent === 'textures').click();
await until(() => texts('.file-name-text').includes('pack0'));
return true;
)JS");
  const double start = web_process_mib(session.program_pid());
  rows.push_back({"100,000 files", "memory, no pack open", fmt::format("{:.0f} MiB", start), "—", true});
  for (int f = 0; f < kBigFolders; ++f) {
    const json opened = in_page(session, kHelpers + fmt::format(R"JS(
const name = 'pack{}';
const t0 = performance.now();
[...document.querySelectorAll('.file-row')].find((e) => e.querySelector('.file-name-text')?.textContent === name).click();
const t1 = await until(() => texts('.file-name-text').includes('tex00000.dds'));
// Closed again, so that the next pack's row is in reach.
[...document.querySelectorAll('.file-row')].find((e) => e.querySelector('.file-name-text')?.textContent === name).click();
await until(() => !texts('.file-name-text').includes('tex00000.dds'));
return t1 - t0;
)JS",
                                                                f));
    add_time(rows, "100,000 files", fmt::format("open pack{} (10,000 files)", f), opened.get<double>(), kOpenGoalMs);
  }
  const double end = web_process_mib(session.program_pid());
  rows.push_back({"100,000 files", "memory after 10 packs opened", fmt::format("{:.0f} MiB", end),
                  fmt::format("≈ {:.0f} MiB", start), end < start * 1.5 + 50});
}

}  // namespace

int main(int argc, char** argv) {
  fs::path program = VLM_VELMORA_PATH;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--program" && i + 1 < argc) program = argv[++i];
    else sizes.push_back(std::stoi(arg));
  }
  if (sizes.empty()) sizes = {500, 2000, 5000};
  vlm::testing::take_own_environment(fs::temp_directory_path() / fmt::format("vlm-bench-pages-{}", ::getpid()));
  std::vector<Row> rows;
  try {
    for (int size : sizes) measure_size(program, size, rows);
    measure_big_mod(program, rows);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_pages: %s\n", e.what());
  }
  fmt::print("| size | measure | figure | goal | met |\n| --- | --- | --- | --- | --- |\n");
  for (const auto& row : rows)
    fmt::print("| {} | {} | {} | {} | {} |\n", row.view, row.measure, row.value, row.goal, row.met ? "yes" : "no");
  return 0;
}
