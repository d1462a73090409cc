/*
 * Exercises the encrypted credential store on real files in a temporary folder: the first start,
 * reopening, limits on names and sizes, damaged or redirected files, and writes that fail halfway.
 * Opening takes the application folder and an optional path of a key file; without that path the
 * key is read from private/.env, next to private/credentials.json. Many tests follow one pattern:
 * open once to get good files, change one thing on disk, open again and compare the exact error
 * text. Several then read the files back, because a refused opening must leave them as they were.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <regex>

#include "fakes/file_modes.hpp"
#include "fakes/temp_dir.hpp"
#include "storage/credentials/credential_store.hpp"
#include "storage/credentials/envelope.hpp"

namespace vlm::credentials {
namespace {

using vlm::testing::read_file;
using vlm::testing::TempDir;
using vlm::testing::write_file;
namespace fs = std::filesystem;
using vlm::testing::mode_of;

class CredentialStoreTest : public ::testing::Test {
 protected:
  // Resolved, so that a link somewhere in the path of the temporary folder has no part in the
  // tests about links.
  fs::path app() const { return fs::canonical(tmp_.path()); }
  fs::path private_dir() const { return app() / "private"; }
  fs::path store_file() const { return private_dir() / "credentials.json"; }
  fs::path key_file() const { return private_dir() / ".env"; }

  // On failure the error is recorded without ending the test, and the caller gets a null pointer.
  std::shared_ptr<CredentialStore> open_ok() {
    auto store = open_credential_store(app(), std::nullopt);
    EXPECT_TRUE(store) << store.error().display();
    return store ? *store : nullptr;
  }
  // Gives an empty string if the store opens after all, so a comparison with an error text fails
  // too and error() is not called on a success.
  std::string open_error(const std::optional<std::string>& env = std::nullopt) {
    auto store = open_credential_store(app(), env);
    EXPECT_FALSE(store);
    return store ? std::string() : store.error().display();
  }

  TempDir tmp_;
};

TEST_F(CredentialStoreTest, FirstStartCreatesPrivateKeyFileAndEmptyStore) {
  open_ok();
  EXPECT_EQ(mode_of(private_dir()), 0700u);
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(mode_of(store_file()), 0600u);
  const auto key_text = read_file(key_file());
  // 25 characters for the name with its equals sign, 64 hex digits and the line feed.
  EXPECT_EQ(key_text.size(), 90u);
  EXPECT_TRUE(std::regex_match(key_text, std::regex("VLM_STORE_ENCRYPTION_KEY=[0-9a-f]{64}\n")));
  EXPECT_EQ(read_file(store_file()), "{}");
  // The second start reads both files and creates nothing new.
  open_ok();
  EXPECT_EQ(read_file(key_file()), key_text);
}

TEST_F(CredentialStoreTest, SecretSurvivesRestartAndNeverStandsInTheClear) {
  const std::string secret = "sk-live-0123456789-unmistakable";
  {
    // The store goes away at the end of this block, so the value read after reopening must come
    // from disk.
    auto store = open_ok();
    ASSERT_TRUE(store->store_secret("model.api_key", secret));
    EXPECT_EQ(store->load_secret_value("model.api_key").value(), secret);
  }
  const auto on_disk = read_file(store_file());
  EXPECT_EQ(on_disk.find(secret), std::string::npos);
  // The part after "sk-live-" is searched as well, in case only the start of the secret were
  // changed.
  EXPECT_EQ(on_disk.find(secret.substr(8)), std::string::npos);
  auto envelope = nlohmann::json::parse(on_disk).at("model.api_key");
  EXPECT_EQ(envelope.at("algorithm"), "AES-256-GCM");
  EXPECT_EQ(envelope.at("version"), 1);

  auto reopened = open_ok();
  EXPECT_EQ(reopened->load_secret_value("model.api_key").value(), secret);
  // A valid name that was never stored is a success without a value, not an error.
  EXPECT_EQ(reopened->load_secret_value("never.stored").value(), std::nullopt);
}

TEST_F(CredentialStoreTest, AnotherKeyFileRefusesToOpenAndChangesNothing) {
  // An entry has to exist, so that opening with the other key has something to decrypt and fails
  // on it.
  ASSERT_TRUE(open_ok()->store_secret("model.api_key", "v"));
  const auto store_before = read_file(store_file());
  fs::remove(key_file());
  write_file(key_file(), "VLM_STORE_ENCRYPTION_KEY=" + std::string(64, 'a') + "\n");
  EXPECT_EQ(open_error(), "凭据解密校验失败：.env 密钥不匹配或密文已损坏，未覆盖原文件");
  EXPECT_EQ(read_file(store_file()), store_before);
}

// A new key is made only when the store is missing too. With a store present it could not decrypt
// the entries, and writing it would hide that the old key is gone.
TEST_F(CredentialStoreTest, MissingKeyFileWithAStoreIsNeverRegenerated) {
  ASSERT_TRUE(open_ok()->store_secret("a", "v"));
  const auto store_before = read_file(store_file());
  fs::remove(key_file());
  EXPECT_EQ(open_error(), "凭据 .env 文件不存在；不会重新生成密钥或读取系统钥匙串");
  EXPECT_FALSE(fs::exists(key_file()));
  EXPECT_EQ(read_file(store_file()), store_before);
}

TEST_F(CredentialStoreTest, UnreadableStoreIsRefusedAndKeptAsItIs) {
  open_ok();
  // Empty text, a wrong top-level type, a cut-off object and a repeated name. The JSON library by
  // itself keeps the last of two equal names without an error, so the store has to look for
  // repeats itself.
  for (const std::string corrupt : {"", "[]", "{\"a\":1,", "{\"a\":{},\"a\":{}}"}) {
    fs::remove(store_file());
    write_file(store_file(), corrupt);
    EXPECT_EQ(open_error(), "凭据 Store 损坏，拒绝用空文件覆盖") << corrupt;
    EXPECT_EQ(read_file(store_file()), corrupt);
  }
}

TEST_F(CredentialStoreTest, LinksInPlaceOfTheFilesOrFolderAreRefused) {
  open_ok();
  TempDir elsewhere;
  write_file(elsewhere / "credentials.json", "{}");
  fs::remove(store_file());
  // The target holds a valid empty store, so the link alone is the reason for the refusal.
  fs::create_symlink(elsewhere / "credentials.json", store_file());
  EXPECT_EQ(open_error(), "凭据文件必须是大小受限且未重定向的普通文件");

  // Puts a plain store file back, which leaves the key file as the one thing wrong in the next
  // step.
  fs::remove(store_file());
  write_file(store_file(), "{}");
  fs::rename(key_file(), elsewhere / ".env");
  fs::create_symlink(elsewhere / ".env", key_file());
  EXPECT_EQ(open_error(), "凭据文件必须是大小受限且未重定向的普通文件");

  fs::remove_all(private_dir());
  fs::create_directory(elsewhere / "real-private");
  fs::create_directory_symlink(elsewhere / "real-private", private_dir());
  EXPECT_EQ(open_error(), "凭据目录必须是未重定向的普通目录");
  // Nothing was created through the link either.
  EXPECT_TRUE(fs::is_empty(elsewhere / "real-private"));
}

TEST_F(CredentialStoreTest, ChosenKeyFileMustBeAbsoluteNamedEnvAndExist) {
  // None of these three files exists, yet the errors speak of the path and the name: both are
  // checked before the file is looked for. The name is compared with case, so ".ENV" is refused.
  EXPECT_EQ(open_error("keys/.env"), "VLM_STORE_ENV_FILE 必须是绝对路径");
  EXPECT_EQ(open_error((app() / "keys.txt").string()), "VLM_STORE_ENV_FILE 必须指向 .env 或 .env.* 文件");
  EXPECT_EQ(open_error((app() / ".ENV").string()), "VLM_STORE_ENV_FILE 必须指向 .env 或 .env.* 文件");
  // A chosen key file is never created by the program.
  EXPECT_EQ(open_error((app() / ".env.local").string()), "凭据 .env 文件不存在；不会重新生成密钥或读取系统钥匙串");
  EXPECT_FALSE(fs::exists(app() / ".env.local"));

  write_file(app() / ".env.local", "OTHER=1\nVLM_STORE_ENCRYPTION_KEY=" + std::string(64, 'B') + "\n");
  auto store = open_credential_store(app(), (app() / ".env.local").string());
  ASSERT_TRUE(store) << store.error().display();
  // With a chosen key file the default one is not created beside it.
  EXPECT_FALSE(fs::exists(key_file()));
}

TEST_F(CredentialStoreTest, EntryNamesFollowTheReferenceRule) {
  auto store = open_ok();
  // 128 characters is the longest name allowed; the list of bad names has the same one with a
  // 129th character.
  const std::string longest(128, 'k');
  for (const std::string& good : {longest, std::string("mcp.local_server.token"), std::string("A-b_c.9")}) {
    EXPECT_TRUE(store->store_secret(good, "v")) << good;
    EXPECT_EQ(store->load_secret_value(good).value(), "v");
  }
  for (const std::string& bad :
       {std::string("a b"), std::string(), longest + "k", std::string("a/b"), std::string("caf\xc3\xa9")}) {
    auto stored = store->store_secret(bad, "v");
    ASSERT_FALSE(stored) << bad;
    EXPECT_EQ(stored.error().display(), "无效输入: 无效的密钥引用");
    // Reading checks the name as well, so a bad name is an error here and not a missing entry.
    auto loaded = store->load_secret_value(bad);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), ErrorKind::Invalid);
  }
}

TEST_F(CredentialStoreTest, ValueSizeAndEntryCountLimits) {
  auto store = open_ok();
  EXPECT_TRUE(store->store_secret("big", std::string(16384, 'x')));
  auto too_big = store->store_secret("big", std::string(16385, 'x'));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().display(), "凭据超过 16 KiB 上限");
  // The refused value did not replace the one stored before.
  EXPECT_EQ(store->load_secret_value("big").value()->size(), 16384u);
  // An empty value is a real entry and is read back as an empty string, distinct from no value.
  EXPECT_TRUE(store->store_secret("empty", ""));
  EXPECT_EQ(store->load_secret_value("empty").value(), "");

  // "big" and "empty" are the first two entries; k2 to k127 add 126 and make exactly 128.
  for (int i = 2; i < 128; ++i) ASSERT_TRUE(store->store_secret("k" + std::to_string(i), "v"));
  auto full = store->store_secret("one.more", "v");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().display(), "凭据存储超过 128 条上限");
  // Replacing an entry does not raise the count, so it still works when the store is full.
  EXPECT_TRUE(store->store_secret("k2", "replaced"));

  // A store that somehow holds 129 entries does not open.
  auto doc = nlohmann::json::parse(read_file(store_file()));
  // An envelope copied to another name would not decrypt, but the error expected is the one about
  // the count, so the count is checked first.
  doc["extra"] = doc["k2"];
  fs::remove(store_file());
  write_file(store_file(), doc.dump());
  EXPECT_EQ(open_error(), "凭据存储条目过多");
}

TEST_F(CredentialStoreTest, SameValueTwiceGetsFreshNonces) {
  auto store = open_ok();
  ASSERT_TRUE(store->store_secret("a", "same"));
  const auto first = nlohmann::json::parse(read_file(store_file())).at("a");
  ASSERT_TRUE(store->store_secret("a", "same"));
  const auto second = nlohmann::json::parse(read_file(store_file())).at("a");
  // AES-GCM loses its protection when a nonce is used twice with one key, so every save of a value
  // needs a new one, even if the value is unchanged.
  EXPECT_NE(first.at("nonce"), second.at("nonce"));
  EXPECT_NE(first.at("ciphertext"), second.at("ciphertext"));
}

TEST_F(CredentialStoreTest, TamperedEnvelopesAreRefusedWithTheirOwnTexts) {
  ASSERT_TRUE(open_ok()->store_secret("a", "secret"));
  const auto good = nlohmann::json::parse(read_file(store_file()));
  struct Case {
    std::function<void(nlohmann::json&)> change;
    std::string text;
  };
  const std::string kOpen = "凭据解密校验失败：.env 密钥不匹配或密文已损坏，未覆盖原文件";
  const std::vector<Case> cases = {
      {[](nlohmann::json& d) {
         // The envelope itself is untouched and only moved to another name. That it no longer
         // opens shows that the name takes part in the check, so entries cannot be swapped.
         d["b"] = d["a"];
         d.erase("a");
       },
       kOpen},
      {[](nlohmann::json& d) {
         auto c = d["a"]["ciphertext"].get<std::string>();
         // Picks a digit that surely differs and is still valid, so the format checks pass and
         // decryption is what fails.
         c[0] = c[0] == '0' ? '1' : '0';
         d["a"]["ciphertext"] = c;
       },
       kOpen},
      {[](nlohmann::json& d) { d["a"]["extra"] = 1; }, "凭据密文格式无效，未覆盖原文件"},
      {[](nlohmann::json& d) { d["a"]["version"] = 2; }, "凭据密文版本或长度无效"},
      {[](nlohmann::json& d) { d["a"]["algorithm"] = "aes-256-gcm"; }, "凭据密文版本或长度无效"},
      {[](nlohmann::json& d) { d["a"]["nonce"] = std::string(22, '0'); }, "凭据密文版本或长度无效"},
      {[](nlohmann::json& d) { d["a"]["ciphertext"] = std::string(30, '0'); }, "凭据密文版本或长度无效"},
      {[](nlohmann::json& d) { d["a"]["nonce"] = std::string(24, 'g'); }, "凭据 nonce 格式无效"},
      {[](nlohmann::json& d) { d["bad name"] = d["a"]; }, "无效输入: 无效的密钥引用"},
  };
  for (const auto& c : cases) {
    // Each case starts from the good document, so changes do not add up.
    auto doc = good;
    c.change(doc);
    fs::remove(store_file());
    write_file(store_file(), doc.dump());
    EXPECT_EQ(open_error(), c.text) << doc.dump();
  }
}

// Writes fail with EFBIG beyond this size while the limit is lowered; works for root as well.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Comes before the limit is lowered: by default SIGXFSZ ends the process, and only when it is
    // ignored does the write return an error.
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor may raise the soft
    // one again without special rights.
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    // Restored after the limit, in the reverse order of the constructor, so the signal is ignored
    // for as long as the low limit holds.
    std::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit saved_{};
  void (*previous_handler_)(int) = nullptr;
};

TEST_F(CredentialStoreTest, FailedSaveLeavesTheOldValueInMemoryAndOnDisk) {
  auto store = open_ok();
  ASSERT_TRUE(store->store_secret("model.api_key", "old"));
  const auto before = read_file(store_file());
  {
    // Ten bytes more than the present file. Going from a value of 3 bytes to one of 200 needs far
    // more than that, so the new file cannot be written whole.
    FileSizeLimit limit(before.size() + 10);
    auto replaced = store->store_secret("model.api_key", std::string(200, 'n'));
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().display(), "加密凭据保存失败，未登记凭据引用");
    auto added = store->store_secret("other", std::string(200, 'n'));
    ASSERT_FALSE(added);
  }
  // The store in memory must agree with the file: a failed save neither replaces the old value nor
  // registers the new name.
  EXPECT_EQ(store->load_secret_value("model.api_key").value(), "old");
  EXPECT_EQ(store->load_secret_value("other").value(), std::nullopt);
  EXPECT_EQ(read_file(store_file()), before);
  // No half-written temporary file is left in the folder.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(private_dir())) ++entries;
  // The key file and the store file.
  EXPECT_EQ(entries, 2u);
  EXPECT_EQ(open_ok()->load_secret_value("model.api_key").value(), "old");
}

// A first start that cannot write the new key file whole must not leave a half key behind: the
// next start would refuse it for good instead of making a new one.
TEST_F(CredentialStoreTest, KeyFileThatCannotBeWrittenWholeIsNotLeftBehind) {
  {
    // Ten bytes cut the key file of 90 bytes short. The limit ends with the block, so the second
    // start can write normally.
    FileSizeLimit limit(10);
    auto store = open_credential_store(app(), std::nullopt);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind(), ErrorKind::Io);
  }
  EXPECT_FALSE(fs::exists(key_file()));
  EXPECT_FALSE(fs::exists(store_file()));
  auto store = open_ok();
  ASSERT_TRUE(store);
  EXPECT_EQ(read_file(key_file()).size(), 90u);
  EXPECT_EQ(read_file(store_file()), "{}");
}

}  // namespace
}  // namespace vlm::credentials
