// The hashes a mod site declares for a file, as hexadecimal texts: the program's record. The weak
// ones (SHA-1, MD5) only serve to compare with what some sites declare.
#pragma once

#include "records/download.hpp"

namespace vlm::sources {

using FileHashes = records::FileHashes;

}  // namespace vlm::sources
