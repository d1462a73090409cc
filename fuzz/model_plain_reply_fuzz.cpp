// Feeds arbitrary bytes as the body of a plain (non-streamed) model reply.
#include <cstdlib>

#include "model_reply_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!vlm::fuzz_checks::check_plain_reply(data, size)) std::abort();
  return 0;
}
