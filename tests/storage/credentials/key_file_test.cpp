/*
 * Feeds key files of different content to the opening of the credential store and checks that it
 * either succeeds or gives the exact error text. Each case gets its own temporary folder, with the
 * key file written before the store is opened and no store file present.
 */
#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"
#include "storage/credentials/credential_store.hpp"
#include "storage/credentials/key_file.hpp"

namespace vlm::credentials {
namespace {

using vlm::testing::TempDir;
using vlm::testing::write_file;
namespace fs = std::filesystem;

struct KeyFileCase {
  std::string name;
  std::string content;
  std::string error;  // empty: the key file opens
};

class KeyFileContent : public ::testing::TestWithParam<KeyFileCase> {};

TEST_P(KeyFileContent, OpensOrGivesItsError) {
  TempDir tmp;
  const auto app = fs::canonical(tmp.path());
  fs::create_directory(app / "private");
  // The file has to be there before the opening; otherwise a new key would be generated and the
  // content of the case never read.
  write_file(app / "private" / ".env", GetParam().content);
  auto store = open_credential_store(app, std::nullopt);
  if (GetParam().error.empty()) {
    ASSERT_TRUE(store) << store.error().display();
  } else {
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().display(), GetParam().error);
    // The key is checked before the store file is created, so a bad key leaves no empty store
    // behind.
    EXPECT_FALSE(fs::exists(app / "private" / "credentials.json"));
  }
}

// Exactly 64 hex digits. The cases derive the bad keys from it: substr(1) leaves 63, and a "g"
// added to those makes 64 again, so that only the digit is wrong.
const std::string k64 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kBadKey = "VLM_STORE_ENCRYPTION_KEY 必须是 64 位十六进制随机密钥";

// The oversized file is one byte above 16384 and consists of a single comment line. Its error is
// the one about the file and not about a missing key, so the size is checked before the content.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyFileContent,
    ::testing::Values(
        KeyFileCase{"LowerCaseHexKey", "VLM_STORE_ENCRYPTION_KEY=" + k64 + "\n", ""},
        KeyFileCase{"QuotedKeyAfterCommentAndExport",
                    "# comment\nexport OTHER='x y'\nVLM_STORE_ENCRYPTION_KEY=\"" + k64 + "\"\r\n", ""},
        KeyFileCase{"UpperCaseHexKey",
                    "VLM_STORE_ENCRYPTION_KEY=00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF", ""},
        KeyFileCase{"KeyOneDigitShort", "VLM_STORE_ENCRYPTION_KEY=" + k64.substr(1) + "\n", kBadKey},
        KeyFileCase{"KeyOneDigitLong", "VLM_STORE_ENCRYPTION_KEY=" + k64 + "0\n", kBadKey},
        KeyFileCase{"KeyWithNonHexDigit", "VLM_STORE_ENCRYPTION_KEY=" + k64.substr(1) + "g\n", kBadKey},
        KeyFileCase{"DuplicateKey", "VLM_STORE_ENCRYPTION_KEY=" + k64 + "\nVLM_STORE_ENCRYPTION_KEY=" + k64 + "\n",
                    ".env 中的加密密钥不能重复定义"},
        KeyFileCase{"KeyMissing", "OTHER=1\n", ".env 缺少 VLM_STORE_ENCRYPTION_KEY"},
        KeyFileCase{"LineWithoutEquals", "this line has no equals sign\n", "凭据 .env 格式无效"},
        KeyFileCase{"UnclosedQuote", "VLM_STORE_ENCRYPTION_KEY=\"" + k64 + "\n", "凭据 .env 格式无效"},
        KeyFileCase{"OversizedFile", std::string(16385, '#'), "凭据文件必须是大小受限且未重定向的普通文件"}),
    [](const ::testing::TestParamInfo<KeyFileCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vlm::credentials
