// Notifications through a real session bus: a stand-in org.freedesktop.Notifications service on a
// bus of the binary's own records every Notify call it answers.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/agent_notifications.hpp"
#include "core/util/program_stop.hpp"
#include "fakes/program_stop_lowered.hpp"
#include "fakes/temp_dir.hpp"
#include "shell/plugins.hpp"
#include "test_app_shell.hpp"

namespace vlm::shell {
namespace {

// The in-arguments add up to (susssasa{sv}i), the signature the handler in run() unpacks. The two
// must change together, because GDBus checks an incoming call against this description before the
// handler sees it.
constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
  </interface>
</node>)xml";

// A dbus-daemon of the binary's own, for all of its tests, whose address is the process's session
// bus: never the user's desktop bus, whose real notification service would show the tests' calls.
// Its socket lies in the process's own temporary folder.
class PrivateSessionBus final : public ::testing::Environment {
 public:
  // The daemon writes its address to the pipe once it is listening, so reading that line also
  // waits for it to be ready. The variable is set afterwards, before any test connects.
  void SetUp() override {
    int out[2];
    // Both ends close on exec. The child clears that flag on the write end alone, since the daemon
    // must inherit the descriptor whose number --print-address names.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // Both argument strings are built before the fork, so the child allocates nothing between fork
    // and exec.
    const std::string listen = "--address=unix:dir=" + std::filesystem::temp_directory_path().string();
    const std::string print = "--print-address=" + std::to_string(out[1]);
    pid_ = ::fork();
    // In the child, the death signal ends the daemon if the test binary dies without reaching
    // TearDown. If exec fails, _exit closes the pipe and the parent reads an empty address.
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::fcntl(out[1], F_SETFD, 0);
      ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", listen.c_str(), print.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has already closed its own write end. Were it still open, a daemon that died
    // early would leave this read waiting for ever instead of meeting end of file.
    std::string address;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address.push_back(c);
    ::close(out[0]);
    // Checked after the pipe is closed, so a failure here leaks no descriptor. After a failed fork
    // nobody holds the write end, and the loop above ends at once.
    ASSERT_GT(pid_, 0) << "dbus-daemon could not start";
    ASSERT_FALSE(address.empty()) << "dbus-daemon gave no address";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  void TearDown() override {
    // pid_ is -1 before SetUp and after a failed fork, and kill(-1) would signal every process the
    // user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// Registered during static initialisation, so the bus is up before the first test. GoogleTest owns
// the environment and deletes it.
[[maybe_unused]] const auto* const kBus = ::testing::AddGlobalTestEnvironment(new PrivateSessionBus);

// The parts of a Notify call the tests compare; the icon, replaced id, actions, hints and time-out
// are dropped.
struct Notified {
  std::string app_name;
  std::string title;
  std::string body;
  bool operator==(const Notified&) const = default;
};

// Serves from its own thread, so it can answer while the test's thread is blocked in
// show_notification. The handlers record what happens under mutex_, and changed_ wakes a waiting
// test.
class FakeNotificationService {
 public:
  // A silent service takes every call and answers none until it ends.
  enum class Answers { Each, None };
  // Returns when the name is owned, when starting failed, or after 30 seconds. A test must
  // therefore check owned() before relying on the service.
  explicit FakeNotificationService(Answers answers = Answers::Each) : silent_(answers == Answers::None) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return owned_ || failed_; });
  }
  // Waits until the silent service holds a call; false after the bound.
  bool wait_until_holding() {
    // An answering service never fills held_, so this would wait out the bound and return false.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return !held_.empty(); });
  }
  // Quitting the loop lets run() go on to answer the held calls and close the bus, and the join
  // waits for that. loop_ is still null when run() left early for want of a bus.
  ~FakeNotificationService() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owned() {
    std::lock_guard lock(mutex_);
    return owned_;
  }
  std::vector<Notified> notified() {
    std::lock_guard lock(mutex_);
    return notified_;
  }

 private:
  void run() {
    GMainContext* context = g_main_context_new();
    // GDBus delivers method calls and name callbacks to the context that is thread-default when
    // they are registered, so this push brings them to this thread.
    g_main_context_push_thread_default(context);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A connection of its own rather than GLib's shared one, because run() closes it at the end.
    // The message-bus flag makes it register with the daemon, without which it could own no name.
    GDBusConnection* bus = address == nullptr
                               ? nullptr
                               : g_dbus_connection_new_for_address_sync(
                                     address,
                                     static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                     nullptr, nullptr, nullptr);
    g_free(address);
    if (bus == nullptr) {
      fail_start();
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // The handler captures nothing, as it must convert to a C function pointer; the service
    // arrives as the user data given at registration.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer self) {
          const gchar *app_name = nullptr, *icon = nullptr, *title = nullptr, *body = nullptr;
          guint32 replaces = 0;
          gint32 timeout = 0;
          GVariantIter* actions = nullptr;
          GVariantIter* hints = nullptr;
          // "&s" lends pointers into parameters, so the strings are copied into Notified. The two
          // iterators are new objects, freed below although nothing reads them.
          g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app_name, &replaces, &icon, &title, &body, &actions, &hints,
                        &timeout);
          auto* service = static_cast<FakeNotificationService*>(self);
          {
            std::lock_guard lock(service->mutex_);
            service->notified_.push_back(Notified{app_name, title, body});
            // Stored under the same lock as the notification, so once wait_until_holding() returns
            // true, notified() already lists the held call.
            if (service->silent_) service->held_.push_back(invocation);
          }
          service->changed_.notify_all();
          g_variant_iter_free(actions);
          g_variant_iter_free(hints);
          // Answered after recording, so a test whose show_notification has returned finds the
          // call in notified() without waiting.
          if (!service->silent_) g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
        },
        nullptr,
        nullptr,
        {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    // The name is requested after the object is registered, so a caller that finds the name also
    // finds the method.
    const guint owner = g_bus_own_name_on_connection(
        bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          auto* service = static_cast<FakeNotificationService*>(self);
          std::lock_guard lock(service->mutex_);
          service->owned_ = true;
          service->changed_.notify_all();
        },
        [](GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeNotificationService*>(self)->fail_start(); },
        this, nullptr);
    // The name callbacks are dispatched by this loop, so loop_ is set before owned_ can turn true.
    loop_ = g_main_loop_new(context, FALSE);
    g_main_loop_run(loop_);
    // The loop has stopped, so no handler can add to held_ now. Returning the error also releases
    // the invocation.
    for (GDBusMethodInvocation* held : held_) {
      g_dbus_method_invocation_return_dbus_error(held, "org.freedesktop.DBus.Error.Failed", "the service ended");
    }
    g_bus_unown_name(owner);
    g_main_loop_unref(loop_);
    g_dbus_node_info_unref(node);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
  // Also the name-lost callback, which GDBus calls when the name cannot be acquired; it frees the
  // constructor from its wait.
  void fail_start() {
    std::lock_guard lock(mutex_);
    failed_ = true;
    changed_.notify_all();
  }

  const bool silent_ = false;
  std::vector<GDBusMethodInvocation*> held_;
  // Declared ahead of the mutex and the flags it uses, which works because the constructor's body
  // starts it, after all members exist.
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool owned_ = false;
  bool failed_ = false;
  std::vector<Notified> notified_;
};

TEST(NotificationService, ShowsTheNotificationThroughTheFreedesktopCall) {
  FakeNotificationService service;
  ASSERT_TRUE(service.owned()) << "no session bus: run under dbus-run-session";
  auto shown = show_notification("Velmora", "Velmora", "Agent 正在等待你的回答。");
  ASSERT_TRUE(shown) << shown.error().display();
  EXPECT_EQ(service.notified(), (std::vector<Notified>{{"Velmora", "Velmora", "Agent 正在等待你的回答。"}}));
}

TEST(NotificationService, AnAgentNotificationReachesTheServiceInEnglishWithoutTheApplicationState) {
  FakeNotificationService service;
  ASSERT_TRUE(service.owned());
  vlm::testing::TempDir dir;
  app::testing::TestApp app(dir / "app");
  app::show_native_notification(app, app::AgentNotificationKind::TaskCompleted);
  EXPECT_EQ(service.notified(), (std::vector<Notified>{{"Velmora", "Velmora", "The Agent completed the task."}}));
}

// The program's end cancels a notification whose service never answers, at once rather than after
// the call's time-out, and no notification starts after it.
TEST(NotificationService, TheProgramsEndCancelsACallTheServiceHoldsAndStartsNoOther) {
  const vlm::testing::ProgramStopLowered reset;
  FakeNotificationService service(FakeNotificationService::Answers::None);
  ASSERT_TRUE(service.owned());
  // The call blocks, hence the second thread. Waiting until the service holds it makes the stop
  // meet a call under way, not one that has yet to start.
  auto shown = std::async(std::launch::async, [] { return show_notification("Velmora", "Velmora", "held"); });
  ASSERT_TRUE(service.wait_until_holding());
  util::request_program_stop();
  ASSERT_EQ(shown.wait_for(std::chrono::seconds(2)), std::future_status::ready) << "the call sat out its time-out";
  auto held = shown.get();
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind(), ErrorKind::Cancelled);

  auto later = show_notification("Velmora", "Velmora", "later");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind(), ErrorKind::Cancelled);
  // The list still has one entry, so the second call was refused before it reached the bus.
  EXPECT_EQ(service.notified(), (std::vector<Notified>{{"Velmora", "Velmora", "held"}}));
}

// No fake service is alive here and the bus is private, so no desktop service can answer in its
// place.
TEST(NotificationService, WithoutAServiceShowingFailsAsAValue) {
  auto shown = show_notification("Velmora", "Velmora", "text");
  ASSERT_FALSE(shown.has_value());
  EXPECT_NE(shown.error().display().find("notification refused"), std::string::npos) << shown.error().display();
}

}  // namespace
}  // namespace vlm::shell
