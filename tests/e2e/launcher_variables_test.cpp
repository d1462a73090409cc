// The variables a desktop's launcher hands the terminal it starts, which the shell the tests run
// from then keeps (launcher_variables): a window in the test process meets none of them, and the
// test process has them back once the window's test has ended, GDK_NATIVE_WINDOWS with them, the
// one other variable this GTK takes out of the environment. (A program the tests start meets none
// of the shell's variables: program_environment_test.cpp.)
// What GDK copied of them as its library loaded shows only in a process started with them, as
// CTest starts these tests once more (InProcessWindows.InADesktopShellsEnvironment).
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "support/desktop_session.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"

// Last: Xlib's macros (Bool, None, Status) would clash with the headers above.
#include <gdk/gdkx.h>

namespace vlm::e2e {
namespace {

struct Launched {
  const char* name;
  const char* value;
};

// As a terminal started from a desktop's menu holds them.
constexpr Launched kLaunched[] = {
    {"DESKTOP_STARTUP_ID", "xterm-launch_TIME1"},
    {"DESKTOP_AUTOSTART_ID", "10b7c1f3a2d4e5f60917000000004242"},
    {"XDG_ACTIVATION_TOKEN", "terminal-activation-4242"},
};
// The one other variable this GTK takes out of the environment as it starts: GTK 2's, which GTK 3
// warns of. A shell may hold it from those days.
constexpr Launched kNativeWindows{"GDK_NATIVE_WINDOWS", "1"};

// The launch id on the display's leader window, which every window GDK opens there names as its
// group's: empty when it has none. (GDK forgets its own copy once its first window has been shown,
// the window's leader keeps it.)
std::string launch_id_of_the_windows(GdkDisplay* display) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0;
  unsigned long left = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(gdk_x11_display_get_xdisplay(display), gdk_x11_window_get_xid(gdk_display_get_default_group(display)),
                     gdk_x11_get_xatom_by_name_for_display(display, "_NET_STARTUP_ID"), 0, 1024, False, AnyPropertyType,
                     &type, &format, &items, &left, &data);
  std::string id(reinterpret_cast<const char*>(data), data != nullptr ? items : 0);
  if (data != nullptr) XFree(data);
  return id;
}

TEST(LauncherVariables, AWindowInTheTestProcessMeetsNoneAndTheProcessHasThemBackAfterIt) {
  std::vector<Launched> taken(std::begin(kLaunched), std::end(kLaunched));
  taken.push_back(kNativeWindows);
  vlm::testing::ScopedEnv launcher;
  for (const auto& [name, value] : taken) launcher.set(name, value);
  vlm::testing::TempDir dir;
  {
    vlm::testing::ScopedEnv env;
    ASSERT_TRUE(enter_in_process_display(env, dir.path()));
    for (const auto& [name, value] : taken) {
      EXPECT_EQ(std::getenv(name), nullptr) << name << " is in the environment the window and its web processes start with";
    }
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GdkDisplay* display = gdk_display_get_default();
    ASSERT_TRUE(GDK_IS_X11_DISPLAY(display));
    EXPECT_EQ(launch_id_of_the_windows(display), "") << "the windows of this process carry the launch's id";
    EXPECT_EQ(gdk_x11_display_get_user_time(display), 0u) << "the windows of this process take the launch's time";
  }
  for (const auto& [name, value] : taken) {
    EXPECT_STREQ(std::getenv(name), value) << name << " is not back once the window's environment has gone";
  }
}

}  // namespace
}  // namespace vlm::e2e
