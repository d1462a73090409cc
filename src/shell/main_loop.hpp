// Hands work to the GTK main loop from any thread.
#pragma once

#include <functional>

namespace vlm::shell {

// Queues `fn` on the default main context; it runs on the main thread, never inline.
void post_to_main(std::function<void()> fn);

}  // namespace vlm::shell
