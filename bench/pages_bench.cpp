// Page scale benchmark: the pages at the size a large setup has, in the real window under Xvfb at
// its default size. For each size it makes a game with that many mods (each a lone file installed
// through plan_install and apply_plan), a flat game folder of that many files and that many
// conversations, all through the program's own commands, then measures in the page: how long the
// mods tab, the files tab, the history and the agent's sidebar take to show their first rows, a
// filter its result, the share of scroll frames over 50 ms, the bytes list_installs sends, and the
// web process's memory. Then a conversation of 1,000 messages, made by turns against a local model
// service, opened and scrolled; last, a mod folder of 100,000 files in 10 folders, each opened, read
// to its end and closed in turn, with the web process's memory after each, and all ten read twice
// more, with the memory after each round. Each figure is printed
// beside its goal, and the machine's load average beside each size. Run by hand:
//   bench_pages [--program <velmora binary>] [sizes... (default: 500 2000 5000)]
// The program defaults to this build's; give another build's binary to measure it the same way.
// A measure that fails prints the figures taken so far, names the step and ends with status 1.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fakes/chat_completions_fake.hpp"
#include "fakes/started_environment.hpp"
#include "fakes/temp_dir.hpp"
#include "support/desktop_session.hpp"
#include "support/page_helpers.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vlm::e2e::DesktopSession;
using vlm::testing::ChatCompletionsFake;

constexpr double kOpenGoalMs = 1000;
constexpr double kFilterGoalMs = 100;
constexpr double kSlowFrameGoal = 0.10;
constexpr int kBigFolders = 10;
// How many times the big mod's folders are read through.
constexpr int kBigRounds = 3;
constexpr int kBigFolderFiles = 10'000;
// A long conversation: half of it the user's messages, half the model's replies.
constexpr int kLongTalkMessages = 1000;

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
// first draw): the driver, and the requests to it, wait that long for it.
void allow_long_scripts(DesktopSession& session) { session.allow_long_scripts(std::chrono::minutes(10)); }

// The step being measured, named in the error a failed measure ends with and shown as the bench goes.
std::string g_step;

void step(const std::string& name) {
  g_step = name;
  std::fprintf(stderr, "bench_pages: %s\n", name.c_str());
}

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
// The nearest box around `element` that scrolls down: where the user's wheel and scroll bar act.
const scrollBoxOf = (element) => {
  for (let at = element.parentElement; at; at = at.parentElement) {
    const overflow = getComputedStyle(at).overflowY;
    if ((overflow === 'auto' || overflow === 'scroll') && at.scrollHeight > at.clientHeight) return at;
  }
  return document.scrollingElement;
};
// Scrolls the box around the rows `rows` picks (each drawn row carries its place in the list in
// `data-index`) as a user does, in two ways: a quick turn of the wheel (120 px a frame, 60 frames
// down and back) and the scroll bar dragged from the top to the bottom and back (60 frames each
// way: every frame shows rows not drawn before). A frame is the time from one animation frame to
// the next, which holds the scroll's event, the rows drawn for it and the page's layout. At the
// bottom the bar is held until `atEnd()` (the list's last item drawn), so that rows read on as the
// list scrolls are counted too. Returns each way's share of frames over 50 ms, the frames counted,
// the distinct rows drawn, the most rows in the page at once and whether the end was reached.
const scrollFrames = async (rows, atEnd) => {
  const first = document.querySelector(rows);
  if (!first) throw new Error('no rows to scroll: ' + rows);
  const box = scrollBoxOf(first);
  const seen = new Set();
  let most = 0;
  const note = () => {
    const drawn = document.querySelectorAll(rows);
    most = Math.max(most, drawn.length);
    for (const row of drawn) seen.add(row.dataset.index);
  };
  const bottom = () => box.scrollHeight - box.clientHeight;
  // `frames` frames, each scrolled to `place(i)`; with `hold`, then held at the bottom until the
  // last item is drawn, those frames counted too.
  const drive = async (frames, place, hold = false) => {
    const times = [];
    const start = performance.now();
    let last = await frame();
    for (let i = 1; i <= frames || (hold && !atEnd()); i++) {
      if (performance.now() - start > 120000) throw new Error('the list never showed its last item');
      box.scrollTop = i <= frames ? place(i) : bottom();
      const now = await frame();
      times.push(now - last);
      last = now;
      note();
    }
    return times;
  };
  const share = (times) => times.filter((t) => t > 50).length / times.length;
  box.scrollTop = 0;
  await frame();
  await frame();
  note();
  const wheel = [
    ...(await drive(60, (i) => i * 120)),
    ...(await drive(60, (i) => (60 - i) * 120)),
  ];
  const down = await drive(60, (i) => Math.round((bottom() * i) / 60), true);
  const reached = atEnd();
  const high = box.scrollTop;
  const up = await drive(60, (i) => Math.round((high * (60 - i)) / 60));
  const bar = [...down, ...up];
  // Where the drag back to the top left the list, once it settled: the top, when nothing moved it.
  await frame();
  await frame();
  if (high === 0) throw new Error('the list did not scroll');
  return {wheel: share(wheel), bar: share(bar), wheelFrames: wheel.length, barFrames: bar.length, seen: seen.size, most, reached, top: box.scrollTop};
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

// The web processes' memory once the page is left alone: the engine collects the garbage of what
// was drawn when it sees fit, so this waits until the figure has not fallen for ten seconds (a
// minute at most) and takes the lowest seen.
double at_rest(pid_t group) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  double lowest = web_process_mib(group);
  auto fell = start;
  while (clock::now() - fell < std::chrono::seconds(10) && clock::now() - start < std::chrono::minutes(1)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const double now = web_process_mib(group);
    if (now < lowest - 1) {
      lowest = now;
      fell = clock::now();
    }
  }
  return lowest;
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

// The scroll's figures: each way's share of slow frames, and what was drawn on the way.
void add_scroll(std::vector<Row>& rows, const std::string& view, const json& scroll) {
  const double wheel = scroll["wheel"];
  const double bar = scroll["bar"];
  rows.push_back({view, fmt::format("wheel scroll: frames over 50 ms (of {})", scroll["wheelFrames"].get<int>()),
                  fmt::format("{:.0f}%", wheel * 100), "< 10%", wheel < kSlowFrameGoal});
  rows.push_back({view, fmt::format("scroll bar dragged: frames over 50 ms (of {})", scroll["barFrames"].get<int>()),
                  fmt::format("{:.0f}%", bar * 100), "< 10%", bar < kSlowFrameGoal});
  rows.push_back({view, "rows drawn while scrolling (most at once)",
                  fmt::format("{} ({})", scroll["seen"].get<int>(), scroll["most"].get<int>()), "the last item shown",
                  scroll["reached"].get<bool>()});
  const double top = scroll["top"];
  rows.push_back(
      {view, "scroll bar dragged back to the top: the list's place", fmt::format("{:.0f} px", top), "0 px", top == 0});
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0;
  in >> one >> five;
  return fmt::format("{:.1f}, {:.1f}", one, five);
}

// The time from `action` (page statements) until `shown` (a page expression) holds, in ms.
double time_to(DesktopSession& session, const std::string& action, const std::string& shown) {
  return in_page(session, kHelpers + "const t0 = performance.now();\n" + action + "\nreturn (await until(() => " + shown +
                              ", " + json(shown).dump() + ")) - t0;")
      .get<double>();
}

// Scrolls the rows `rows` picks (a selector ending in "[data-index]") until the one at `last` is drawn.
json scroll_to_last(DesktopSession& session, const std::string& rows, int last) {
  std::string last_row = rows;
  last_row.replace(last_row.rfind("[data-index]"), std::string("[data-index]").size(),
                   fmt::format("[data-index=\"{}\"]", last));
  return in_page(session, kHelpers + fmt::format("return await scrollFrames({}, () => !!document.querySelector({}));",
                                                 json(rows).dump(), json(last_row).dump()));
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
  const std::string n = std::to_string(size);
  rows.push_back({n, "load average (1, 5 min) at the start", load_average(), "—", true});
  vlm::testing::TempDir work;
  step(n + ": the program's start");
  DesktopSession session(vlm::e2e::SessionOptions{.environment = {"LANGUAGE=en", "LANG=C.UTF-8"}});
  if (program != fs::path(VLM_VELMORA_PATH)) session.start_as(program);
  allow_long_scripts(session);
  if (!vlm::e2e::click_button(session, "Exit setup guide")) throw std::runtime_error("no setup guide");
  step(n + ": the setup, made through the program's commands");
  std::string game_id;
  make_setup(session, work.path() / "Library", size, game_id);
  const std::string last_file = "t" + padded(size - 1) + ".dds";

  step(n + ": list_installs");
  const json installs = in_page(session, "return JSON.stringify(await window.__VLM_IPC__.invoke('list_installs', {gameId: " +
                                             json(game_id).dump() + "})).length;");
  rows.push_back({n + " mods", "list_installs reply", fmt::format("{:.1f} KB", installs.get<double>() / 1024), "—", true});

  // The mods tab: from the game's card to its first rows, the tag filter and back to all. Each
  // step is a script of its own, so that none waits on another's slowness.
  step(n + ": mods tab open");
  const json opened = in_page(session, kHelpers + R"JS(
byText('a, button', 'Library').click();
await until(() => document.querySelectorAll('button.game-card-open').length > 0);
const t0 = performance.now();
[...document.querySelectorAll('button.game-card-open')][0].click();
const t1 = await until(() => document.querySelectorAll('.mod-name-text').length > 0);
await until(() => byText('.mod-tag-bar button', 'Last'));
return t1 - t0;
)JS");
  add_time(rows, n + " mods", "mods tab open", opened, kOpenGoalMs);
  step(n + ": mods tab filter");
  const json filtered = in_page(session, kHelpers + R"JS(
const t0 = performance.now();
byText('.mod-tag-bar button', 'Last').click();
const t1 = await until(() => document.querySelectorAll('.mod-name-text').length === 1);
const t2 = performance.now();
byText('.mod-tag-bar button', 'All tags').click();
const t3 = await until(() => document.querySelectorAll('.mod-name-text').length > 1);
return {filter: t1 - t0, all: t3 - t2};
)JS");
  add_time(rows, n + " mods", "tag filter", filtered["filter"], kFilterGoalMs);
  add_time(rows, n + " mods", "back to all", filtered["all"], kFilterGoalMs);
  step(n + ": mods tab scroll");
  add_scroll(rows, n + " mods", scroll_to_last(session, "tbody tr[data-index]", size - 1));

  // The files tab of a flat folder of `size` files, read on as the list scrolls to its end.
  step(n + ": files tab open");
  const double files = time_to(
      session, "[...document.querySelectorAll('[role=tab]')].find((e) => e.textContent.trim() === 'Files').click();",
      "texts('.file-name-text').includes('Game.exe')");
  add_time(rows, n + " files", "files tab open", files, kOpenGoalMs);
  step(n + ": files tab scroll");
  add_scroll(rows, n + " files",
             in_page(session, kHelpers + fmt::format("return await scrollFrames('.file-tree [data-index]', () => "
                                                     "texts('.file-name-text').includes('{}'));",
                                                     last_file)));
  step(n + ": files tab search");
  const double search = time_to(
      session, fmt::format("typeInto(document.querySelector('input[type=search]'), '{}');", last_file),
      fmt::format("texts('.file-name-text').length > 0 && texts('.file-name-text').every((t) => t.includes('{}'))",
                  last_file));
  add_time(rows, n + " files", "search for the last file", search, kFilterGoalMs);
  rows.push_back(
      {n + " files", "web process memory", fmt::format("{:.0f} MiB", web_process_mib(session.program_pid())), "—", true});

  // The trash, right after the big view.
  step(n + ": files → trash");
  const double trash = time_to(session, "byText('a, button', 'Trash').click();",
                               "document.querySelector('h1')?.textContent.includes('Trash')");
  add_time(rows, n + " files", "files → trash", trash, kOpenGoalMs);

  // The history of `size` conversations.
  step(n + ": history open");
  const double history = time_to(session, "byText('a, button', 'History').click();",
                                 "document.querySelectorAll('.history-row').length > 0");
  add_time(rows, n + " conversations", "history open", history, kOpenGoalMs);
  step(n + ": history scroll");
  add_scroll(rows, n + " conversations", scroll_to_last(session, ".history-list > [data-index]", size - 1));
  step(n + ": history search");
  const double found = time_to(session, "typeInto(document.querySelector('input[type=search]'), 'Talk 00001');",
                               "document.querySelectorAll('.history-row').length === 1");
  add_time(rows, n + " conversations", "search", found, kFilterGoalMs);

  // The agent's sidebar lists the same conversations (it has no filter of its own).
  step(n + ": agent's sidebar open");
  const double sidebar = time_to(session, "byText('a, button', 'Agent').click();",
                                 "document.querySelectorAll('.agent-sidebar [data-index]').length > 0");
  add_time(rows, n + " conversations", "agent's sidebar open", sidebar, kOpenGoalMs);
  step(n + ": agent's sidebar scroll");
  add_scroll(rows, n + " conversations (sidebar)", scroll_to_last(session, ".agent-sidebar [data-index]", size - 1));
  rows.push_back({n + " conversations", "web process memory",
                  fmt::format("{:.0f} MiB", web_process_mib(session.program_pid())), "—", true});
}

// One conversation of kLongTalkMessages messages, made turn by turn against a local model service
// (each reply a few lines of Markdown, as a model writes them), then opened from the agent's
// sidebar and scrolled.
void measure_long_talk(const fs::path& program, std::vector<Row>& rows) {
  const std::string view = fmt::format("{} messages", kLongTalkMessages);
  rows.push_back({view, "load average (1, 5 min) at the start", load_average(), "—", true});
  ChatCompletionsFake model;
  const int turns = kLongTalkMessages / 2;
  for (int i = 0; i < turns; ++i) {
    model.push(ChatCompletionsFake::text_reply({fmt::format("**Step {}**: I looked at the load order.\n\n", i),
                                                fmt::format("- `m{}.pak` is installed\n", padded(i)),
                                                "- its files are in place\n\n", "```ini\n[Mods]\nenabled=true\n```\n"}));
  }
  step(view + ": the program's start");
  DesktopSession session(vlm::e2e::SessionOptions{
      .environment = {"LANGUAGE=en", "LANG=C.UTF-8", "VLM_TEST_MODEL_CATALOG=" + model.catalog_address()}});
  if (program != fs::path(VLM_VELMORA_PATH)) session.start_as(program);
  allow_long_scripts(session);
  if (!vlm::e2e::click_button(session, "Exit setup guide")) throw std::runtime_error("no setup guide");
  step(view + ": the turns, through the program's agent");
  json settings = ok_of(session.invoke("get_settings"));
  settings["base_url"] = model.base_url();
  settings["model"] = "m";
  ok_of(session.invoke("set_settings", {{"settings", settings}}));
  const std::string id = ok_of(session.invoke("create_conversation", {{"title", "Long talk"}}))["id"];
  for (int from = 0; from < turns; from += 50) {
    in_page(session, kHelpers + fmt::format(R"JS(
if (window.__benchTurnsDone === undefined) {{
  window.__benchTurnsDone = 0;
  await window.__VLM_IPC__.listen('agent://done', () => {{ window.__benchTurnsDone += 1; }});
}}
for (let i = {}; i < {}; i++) {{
  const before = window.__benchTurnsDone;
  await window.__VLM_IPC__.invoke('start_turn', {{request: {{conversationId: {}, content: 'What about m' + String(i).padStart(5, '0') + '.pak?'}}}});
  await until(() => window.__benchTurnsDone > before, 'turn ' + i, 60000);
}}
return true;)JS",
                                            from, std::min(turns, from + 50), json(id).dump()));
  }
  step(view + ": open");
  const json opened = in_page(session, kHelpers + fmt::format(R"JS(
byText('a, button', 'History').click();
await until(() => document.querySelectorAll('.history-row').length > 0);
byText('a, button', 'Agent').click();
await until(() => document.querySelector('.agent-sidebar .conversation-open'));
const t0 = performance.now();
[...document.querySelectorAll('.agent-sidebar .conversation-open')].find((e) => e.textContent.includes('Long talk')).click();
const t1 = await until(() => texts('.message-assistant').some((t) => t.includes('Step {}:')));
return t1 - t0;
)JS",
                                                              turns - 1));
  add_time(rows, view, "conversation open", opened, kOpenGoalMs);
  step(view + ": scroll");
  add_scroll(rows, view, scroll_to_last(session, ".transcript-earlier > [data-index]", kLongTalkMessages - 2));
  rows.push_back({view, "web process memory", fmt::format("{:.0f} MiB", web_process_mib(session.program_pid())), "—", true});
}

// A mod folder of 100,000 files in ten folders, each opened, scrolled to its end (which reads all
// its entries) and closed again, as a user browsing through them does. Memory should not grow with
// the folders opened: a closed folder's entries may stay at hand for a while, but the page should
// keep no more than those, so the growth from one folder to the next is held to the size of the
// folder's own entries as they come from the program.
void measure_big_mod(const fs::path& program, std::vector<Row>& rows) {
  const std::string view = "100,000 files";
  rows.push_back({view, "load average (1, 5 min) at the start", load_average(), "—", true});
  vlm::testing::TempDir work;
  const fs::path root = work.path() / "Library" / "Sample Game";
  write_file(root / "Game.exe", "MZ sample");
  for (int f = 0; f < kBigFolders; ++f) {
    const fs::path folder = root / "textures" / ("pack" + std::to_string(f));
    fs::create_directories(folder);
    for (int i = 0; i < kBigFolderFiles; ++i) touch(folder / ("tex" + padded(i) + ".dds"));
  }
  step(view + ": the program's start");
  DesktopSession session(vlm::e2e::SessionOptions{.environment = {"LANGUAGE=en", "LANG=C.UTF-8"}});
  if (program != fs::path(VLM_VELMORA_PATH)) session.start_as(program);
  allow_long_scripts(session);
  if (!vlm::e2e::click_button(session, "Exit setup guide")) throw std::runtime_error("no setup guide");
  step(view + ": the game");
  install_sample_adapter(session);
  ok_of(session.invoke("register_game", {{"directory", root.string()}, {"adapterSlug", "sample-game"}}));
  // The entries of one folder as the program sends them: the data a folder's view has to hold.
  const json sent = in_page(session, fmt::format(R"JS(
let bytes = 0;
for (let offset = 0; offset !== undefined;) {{
  const page = await window.__VLM_IPC__.invoke('read_dir_page', {{path: {}, offset, limit: 2000}});
  bytes += JSON.stringify(page.entries).length;
  offset = page.next_offset;
}}
return bytes;)JS",
                                                 json((root / "textures" / "pack0").string()).dump()));
  const double folder_mib = sent.get<double>() / (1024 * 1024);
  rows.push_back({view, "one folder's entries as sent", fmt::format("{:.1f} MiB", folder_mib), "—", true});
  step(view + ": the files tab");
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
  rows.push_back({view, "memory, no pack open", fmt::format("{:.0f} MiB", start), "—", true});
  double first = 0;
  double previous = start;
  // Right after a folder the figure holds the garbage its rows left, which the web engine collects
  // in its own time: it is shown, and the goal is set on the memory the page keeps once at rest.
  // Opens a folder, scrolls it to its end (which reads all its entries) and closes it again.
  const auto read_folder = [&](const std::string& name) {
    return in_page(session, kHelpers + fmt::format(R"JS(
const row = () => [...document.querySelectorAll('.file-row')].find((e) => e.querySelector('.file-name-text')?.textContent === '{0}');
const t0 = performance.now();
row().click();
const t1 = await until(() => texts('.file-name-text').includes('tex00000.dds'));
const scroll = await scrollFrames('.file-tree [data-index]', () => texts('.file-name-text').includes('tex{1}.dds'));
// Closed again, so that the next pack's row is in reach.
await until(() => row(), 'the folder row {0}');
row().click();
await until(() => !texts('.file-name-text').includes('tex00000.dds'));
return {{open: t1 - t0, scroll}};
)JS",
                                                   name, padded(kBigFolderFiles - 1)));
  };
  for (int f = 0; f < kBigFolders; ++f) {
    const std::string name = "pack" + std::to_string(f);
    step(view + ": " + name);
    const json opened = read_folder(name);
    add_time(rows, view, fmt::format("open {} (10,000 files)", name), opened["open"], kOpenGoalMs);
    if (f == 0) add_scroll(rows, view + " (" + name + ")", opened["scroll"]);
    const double now = web_process_mib(session.program_pid());
    rows.push_back({view,
                    fmt::format("memory right after {} was read to its end and closed (+{:.0f})", name, now - previous),
                    fmt::format("{:.0f} MiB", now), "—", true});
    if (f == 0) {
      first = at_rest(session.program_pid());
      rows.push_back({view, "memory at rest after the first folder", fmt::format("{:.0f} MiB", first), "—", true});
    }
    previous = now;
  }
  // Each further folder may leave only its own entries behind (held as objects, about twice their
  // size as sent), whatever garbage its scroll made meanwhile.
  const double last = at_rest(session.program_pid());
  const double bound = first + 2 * folder_mib * (kBigFolders - 1) + 32;
  rows.push_back({view, fmt::format("memory at rest after all {} folders", kBigFolders), fmt::format("{:.0f} MiB", last),
                  fmt::format("≤ {:.0f} MiB", bound), last <= bound});
  // The same folders read again: what the page keeps should not grow with the folders a user goes
  // through, whatever the engine leaves of its garbage between its collections of the whole heap.
  for (int round = 2; round <= kBigRounds; ++round) {
    for (int f = 0; f < kBigFolders; ++f) {
      step(fmt::format("{}: pack{} again (round {})", view, f, round));
      read_folder("pack" + std::to_string(f));
    }
    rows.push_back({view, fmt::format("memory at rest after reading the {} folders {} times", kBigFolders, round),
                    fmt::format("{:.0f} MiB", at_rest(session.program_pid())), "—", true});
  }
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
  std::string failure;
  try {
    for (int size : sizes) measure_size(program, size, rows);
    measure_long_talk(program, rows);
    measure_big_mod(program, rows);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  fmt::print("| size | measure | figure | goal | met |\n| --- | --- | --- | --- | --- |\n");
  for (const auto& row : rows)
    fmt::print("| {} | {} | {} | {} | {} |\n", row.view, row.measure, row.value, row.goal, row.met ? "yes" : "no");
  const auto met = std::count_if(rows.begin(), rows.end(), [](const Row& row) { return row.met; });
  fmt::print("\n{} of {} figures meet their goal; load average at the end {}.\n", met, rows.size(), load_average());
  if (!failure.empty()) {
    fmt::print("\nThe measure failed at \"{}\": {}\n", g_step, failure);
    std::fprintf(stderr, "bench_pages: the measure failed at \"%s\": %s\n", g_step.c_str(), failure.c_str());
    return 1;
  }
  return 0;
}
