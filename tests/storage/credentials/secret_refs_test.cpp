/*
 * Checks that a secret set through the service reads back after a restart, while the database
 * holds a reference row and the store's file does not show the value in plain text. The fixture
 * opens the database and the credential store on the same temporary folder and builds the service
 * from both. Tests use the service for ordinary calls and the locked connection to inspect or
 * alter rows behind its back.
 */
#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"
#include "storage/credentials/credential_store.hpp"
#include "storage/credentials/secret_refs.hpp"
#include "storage/db/manager_db.hpp"
#include "storage/schema/open.hpp"

namespace vlm::credentials {
namespace {

using vlm::testing::read_file;
using vlm::testing::TempDir;
namespace fs = std::filesystem;

// The two halves of a run: manager.db in the data root and the store in the application folder.
class SecretRefsTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  // A failed ASSERT leaves this function early with db_ and service_ still empty. Both are filled
  // once both halves have opened.
  void start() {
    auto db = schema::open_manager_db(fs::canonical(tmp_.path()) / "manager.db");
    ASSERT_TRUE(db) << db.error().display();
    auto store = open_credential_store(fs::canonical(tmp_.path()), std::nullopt);
    ASSERT_TRUE(store) << store.error().display();
    db_.emplace(*db);
    service_.emplace(*db, *store);
  }
  // Drops the service and the database handle before opening them again, so what is read
  // afterwards comes from the files in the temporary folder.
  void restart() {
    service_.reset();
    db_.reset();
    start();
  }
  std::int64_t ref_rows() {
    auto guard = db_->lock();
    return guard->query_scalar<std::int64_t>("SELECT COUNT(*) FROM secrets_ref").value();
  }

  TempDir tmp_;
  std::optional<db::ManagerDb> db_;
  std::optional<SecretService> service_;
};

TEST_F(SecretRefsTest, StoredSecretReadsBackAfterRestart) {
  ASSERT_TRUE(set_secret(*service_, {"model.api_key", "sk-first"}));
  // Setting the same key twice replaces the value and keeps one row, hence the count of 1.
  ASSERT_TRUE(set_secret(*service_, {"model.api_key", "sk-second"}));
  EXPECT_EQ(ref_rows(), 1);
  restart();
  EXPECT_EQ(service_->get_secret("model.api_key").value(), "sk-second");
  auto guard = db_->lock();
  auto row = guard->query_one("SELECT service, account, updated_at FROM secrets_ref WHERE key='model.api_key'", {},
                              [](const db::Row& r) -> Result<std::string> {
                                return r.get<std::string>(0).value() + "|" + r.get<std::string>(1).value() + "|" +
                                       r.get<std::string>(2).value();
                              });
  // The joined text reads label|account|time. The account equals the key, and 20 is the start of
  // the year in updated_at.
  EXPECT_TRUE(row.value().starts_with(std::string(kSecretSchemeLabel) + "|model.api_key|20")) << row.value();
  EXPECT_EQ(read_file(fs::canonical(tmp_.path()) / "private" / "credentials.json").find("sk-second"), std::string::npos);
}

TEST_F(SecretRefsTest, UnregisteredOrForeignReferencesReadAsNothing) {
  EXPECT_EQ(service_->get_secret("never.stored").value(), std::nullopt);
  ASSERT_TRUE(service_->set_secret_value("a", "va"));
  ASSERT_TRUE(service_->set_secret_value("b", "vb"));
  {
    auto guard = db_->lock();
    // Three ways to break the pairing: another service label, another account, and a row with no
    // stored value behind it. Each reads as an empty optional, not as an error.
    ASSERT_TRUE(guard->execute("UPDATE secrets_ref SET service='other:aes-256-gcm:v1' WHERE key='a'"));
    ASSERT_TRUE(guard->execute("UPDATE secrets_ref SET account='x' WHERE key='b'"));
    ASSERT_TRUE(guard->execute("INSERT INTO secrets_ref VALUES('registered.only',?1,'registered.only','t')",
                               {std::string(kSecretSchemeLabel)}));
    EXPECT_FALSE(secret_ref_exists(guard.conn(), "a").value());
  }
  EXPECT_EQ(service_->get_secret("a").value(), std::nullopt);
  EXPECT_EQ(service_->get_secret("b").value(), std::nullopt);
  EXPECT_EQ(service_->get_secret("registered.only").value(), std::nullopt);
}

TEST_F(SecretRefsTest, RefusedNamesAndValuesRegisterNothing) {
  for (const std::string& bad : {std::string("a b"), std::string(129, 'k'), std::string()}) {
    auto stored = set_secret(*service_, {bad, "v"});
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().display(), "无效输入: 无效的密钥引用");
    auto read = service_->get_secret(bad);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(), "无效输入: 无效的密钥引用");
  }
  // 16 KiB is 16384 bytes, so 16385 is one byte too many.
  auto too_big = set_secret(*service_, {"model.api_key", std::string(16385, 'x')});
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().display(), "凭据超过 16 KiB 上限");
  EXPECT_EQ(ref_rows(), 0);
}

}  // namespace
}  // namespace vlm::credentials
