// How the shell builds a web view (private to the shell and its window tests).
#pragma once

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebView WebKitWebView;

namespace vlm::shell::detail {

// A web view with its settings at construction; `development_policy` may be null. Main thread.
// What WebKit allocates while it builds a view it keeps as long as the process (a leak check finds
// some of it unreachable at the end), and the address run leaves out every leak allocated under
// this function by name (cmake/sanitize/leaks.supp), the view and the objects WebKit makes for it
// here (its settings, its back-forward list) among them: one of them kept too long is no leak found
// by the run, and the window test of the view's release holds the release of each that the shell
// reaches. Out of line, so that its frame is in every stack allocated under it.
WebKitWebView* new_window_web_view(WebKitWebContext* context, WebKitUserContentManager* content, bool automation,
                                   const char* development_policy);

}  // namespace vlm::shell::detail
