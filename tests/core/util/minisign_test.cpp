#include "core/util/minisign.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fakes/minisign_signer.hpp"

namespace vlm::util {
namespace {

using testing::MinisignSigner;

const std::string kPackage = "Velmora package bytes\n" + std::string(4096, 'x');

class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signer_ = new MinisignSigner();
    other_ = new MinisignSigner();
  }
  static void TearDownTestSuite() {
    delete signer_;
    delete other_;
  }
  static MinisignPublicKey key() {
    auto read = read_minisign_public_key(signer_->public_key_base64());
    EXPECT_TRUE(read.has_value()) << read.error().display();
    return *read;
  }
  static MinisignSigner* signer_;
  static MinisignSigner* other_;
};
MinisignSigner* MinisignTest::signer_ = nullptr;
MinisignSigner* MinisignTest::other_ = nullptr;

TEST_F(MinisignTest, AcceptsPrehashedAndLegacySignaturesWithTheirTrustedComment) {
  for (const bool legacy : {false, true}) {
    auto verified = verify_minisign(key(), signer_->sign(kPackage, legacy, "version:1.2.0"), kPackage);
    ASSERT_TRUE(verified.has_value()) << (legacy ? "legacy: " : "prehashed: ") << verified.error().display();
    EXPECT_EQ(*verified, "version:1.2.0");
  }
}

TEST_F(MinisignTest, ReadsTheBareKeyLineLikeTheWholeFile) {
  auto from_line = read_minisign_public_key(signer_->public_key_line());
  ASSERT_TRUE(from_line.has_value()) << from_line.error().display();
  EXPECT_EQ(from_line->key_id, key().key_id);
  EXPECT_EQ(from_line->key, key().key);
}

TEST_F(MinisignTest, RefusesAFlippedByteInTheData) {
  const std::string signature = signer_->sign(kPackage);
  for (const std::size_t at : {std::size_t{0}, kPackage.size() / 2, kPackage.size() - 1}) {
    std::string changed = kPackage;
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    auto verified = verify_minisign(key(), signature, changed);
    ASSERT_FALSE(verified.has_value()) << "byte " << at;
    EXPECT_EQ(verified.error().kind(), ErrorKind::Invalid);
  }
}

TEST_F(MinisignTest, RefusesASignatureOfAnotherKey) {
  auto verified = verify_minisign(key(), other_->sign(kPackage), kPackage);
  ASSERT_FALSE(verified.has_value());
  EXPECT_NE(verified.error().display().find("another key"), std::string::npos) << verified.error().display();
}

TEST_F(MinisignTest, RefusesAnAlteredTrustedComment) {
  auto file = base64_decode_text(signer_->sign(kPackage, false, "version:1.2.0"));
  ASSERT_TRUE(file.has_value());
  const auto at = file->find("version:1.2.0");
  ASSERT_NE(at, std::string::npos);
  file->replace(at, 13, "version:9.9.9");
  auto verified = verify_minisign(key(), testing::base64_encode(*file), kPackage);
  ASSERT_FALSE(verified.has_value());
  EXPECT_NE(verified.error().display().find("trusted comment"), std::string::npos) << verified.error().display();
}

TEST_F(MinisignTest, RefusesMalformedKeysAndSignatures) {
  EXPECT_FALSE(read_minisign_public_key("").has_value());
  EXPECT_FALSE(read_minisign_public_key("not base64 at all!").has_value());
  EXPECT_FALSE(read_minisign_public_key(testing::base64_encode("untrusted comment: x\nAAAA\n")).has_value());
  EXPECT_FALSE(verify_minisign(key(), "", kPackage).has_value());
  EXPECT_FALSE(verify_minisign(key(), testing::base64_encode("untrusted comment: x\n"), kPackage).has_value());
}

}  // namespace
}  // namespace vlm::util
