// The platform key of manager publication: which stored values count as a key, the binding, the
// unchanged-key check, and a session source that can read only its own key.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "core/util/digest.hpp"
#include "fakes/temp_dir.hpp"
#include "model/manager_publication/credential.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/schema/open.hpp"
#include "web/download_tasks/version_order.hpp"

namespace vlm::manager_publication {
namespace {

// A credential store in memory, so the registration check of manager.db is the real one.
class MemorySecrets final : public credentials::SecretBackend {
 public:
  // A missing name is a successful read with no value, which callers can tell apart from a failed
  // read.
  Result<std::optional<std::string>> load_secret_value(std::string_view name) const override {
    const auto found = values_.find(std::string(name));
    if (found == values_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{found->second};
  }
  Status store_secret(std::string_view name, std::string_view value) override {
    values_[std::string(name)] = std::string(value);
    return {};
  }

 private:
  std::map<std::string, std::string> values_;
};

class PlatformKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = schema::open_manager_db(dir_ / "manager.db");
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
  }
  // Each call builds a new service over the same database and backend, so a key stored through one
  // is visible to the next.
  credentials::SecretService secrets() const { return credentials::SecretService(*db_, backend_); }
  void store(const std::string& key) { ASSERT_TRUE(secrets().set_secret_value(download_tasks::kPlatformApiKeyRef, key)); }

  vlm::testing::TempDir dir_;
  std::optional<db::ManagerDb> db_;
  std::shared_ptr<MemorySecrets> backend_ = std::make_shared<MemorySecrets>();
};

// A stored value outside the rules reads as no key and not as an error: 8192 bytes is the longest
// that counts, and 8193 bytes, a tab or a C1 control makes the result empty. The store itself
// accepts these values, so the filter lies in the reading.
TEST_F(PlatformKeys, OnlyBoundedPlainValuesCountAsAKey) {
  auto none = read_marrowick_api_key(secrets());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  store(std::string(8192, 'k'));
  auto longest = read_marrowick_api_key(secrets());
  ASSERT_TRUE(longest && *longest);
  EXPECT_EQ((*longest)->text().size(), 8192u);
  for (const std::string& refused : {std::string(8193, 'k'), std::string(), std::string("ab\tcd"),
                                     std::string("ab\xC2\x85"
                                                 "cd")}) {
    store(refused);
    auto key = read_marrowick_api_key(secrets());
    ASSERT_TRUE(key);
    EXPECT_FALSE(*key) << refused.size();
  }
}

TEST_F(PlatformKeys, TheBindingIsTheLabelledDigestOfTheKeyAndFollowsItBack) {
  // The zero byte between label and key is added as a separate character because a literal
  // converted to std::string ends at its first zero byte.
  const std::string expected = util::hex_encode(
      util::sha256(std::string("vlm.manager-plugin-publication-credential.v1") + '\0' + "key-a"));
  EXPECT_EQ(publication_credential_digest("key-a"), expected);
  store("key-a");
  const std::string binding = publication_credential_digest("key-a");
  EXPECT_TRUE(ensure_publication_credential_unchanged(binding, secrets()));
  store("key-b");
  // The check compares the digest of the key stored now with the binding, so it keeps no memory of
  // changes: going from "key-a" to "key-b" is refused, and putting "key-a" back is accepted again.
  // On success it hands back the key it read.
  auto changed = ensure_publication_credential_unchanged(binding, secrets());
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), AppError::conflict("Marrowick发布凭据已更改，请重新预览"));
  store("key-a");
  auto back = ensure_publication_credential_unchanged(binding, secrets());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text(), "key-a");
}

TEST_F(PlatformKeys, APreviewWithoutSnapshotHasNoBinding) {
  records::ManagerPublicationPreview legacy;
  // Despite its name, the function answers the binding when a snapshot exists and fails only when
  // there is none.
  auto refused = credential_changed_error(legacy);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::conflict("请使用最新流程重新预览此插件发布"));
  legacy.snapshot = records::PublicationSnapshot{.credential_binding = "b"};
  EXPECT_EQ(credential_changed_error(legacy).value_or(""), "b");
}

TEST_F(PlatformKeys, ASessionSourceReadsOnlyItsOwnKeyWhateverTheStoreHoldsNow) {
  store("key-b");
  // The session shares the database but has its own backend, fixed to "key-a", so the "key-b" in
  // the common store does not affect it. Another secret's name reads as absent without an error,
  // while writing is denied even for its own key.
  const credentials::SecretService session(*db_, std::make_shared<download_tasks::ReadOnlyPlatformCredentials>("key-a"));
  auto read = read_marrowick_api_key(session);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->text(), "key-a");
  auto other = session.get_secret("model.api_key");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  EXPECT_EQ(session.set_secret_value(download_tasks::kPlatformApiKeyRef, "x").error(),
            AppError::denied("发布连接使用只读凭据"));
}

// A moved-from std::string has an unspecified value, so emptiness after a move is something the
// key type has to ensure itself; this test holds it to that.
TEST(PlatformKey, IsEmptyOnceWipedOrMovedFrom) {
  PlatformKey key("secret");
  PlatformKey moved = std::move(key);
  EXPECT_EQ(moved.text(), "secret");
  EXPECT_EQ(key.text(), "");  // NOLINT(bugprone-use-after-move): the moved-from key is wiped
  moved.wipe();
  EXPECT_EQ(moved.text(), "");
}

}  // namespace
}  // namespace vlm::manager_publication
