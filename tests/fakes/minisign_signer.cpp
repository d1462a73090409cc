/*
 * Drives the minisign command line program through the shell, with keys, data and signatures as
 * files in the signer's own temporary folder. The constructor makes the key pair that every later
 * sign call uses. A failed command is recorded as a test failure and leaves the result empty
 * instead of throwing.
 */
#include "fakes/minisign_signer.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace vlm::testing {
namespace {

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // Four characters for every started group of three bytes, plus the NUL that EVP_EncodeBlock
  // writes: 5 bytes need 8 + 1. The resize below drops the NUL again.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

MinisignSigner::MinisignSigner() {
  const std::string command = "minisign -G -W -p " + quoted(dir_ / "key.pub") + " -s " + quoted(dir_ / "key.sec") +
                              " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "minisign -G failed";
    return;
  }
  const std::string file = read_file(dir_ / "key.pub");
  public_key_base64_ = base64_encode(file);
  // The public key file has a comment on its first line and the key on its second.
  std::istringstream lines(file);
  std::string comment;
  std::getline(lines, comment);
  std::getline(lines, public_key_line_);
}

std::string MinisignSigner::sign(std::string_view data, bool legacy, std::string_view trusted_comment) const {
  // Shared by all signers, so each call gets a file name of its own, even from several threads.
  static std::atomic<int> counter{0};
  const auto name = "data" + std::to_string(counter++);
  write_file(dir_ / name, data);
  std::string command = "minisign -S -s " + quoted(dir_ / "key.sec") + " -m " + quoted(dir_ / name) + " -x " +
                        quoted(dir_ / (name + ".minisig"));
  if (legacy) command += " -l";
  if (!trusted_comment.empty()) command += " -t '" + std::string(trusted_comment) + "'";
  command += " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "minisign -S failed";
    return {};
  }
  return base64_encode(read_file(dir_ / (name + ".minisig")));
}

}  // namespace vlm::testing
