// Feeds arbitrary bytes as the body of a streamed model reply: server-sent event lines through
// the event reader into the reply's assembly and its completeness check, in uneven chunks and
// whole.
#include <cstdlib>

#include "model_reply_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!vlm::fuzz_checks::check_streamed_reply(data, size)) std::abort();
  return 0;
}
