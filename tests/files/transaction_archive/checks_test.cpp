// The name, format, protected-path and plan-conflict checks of compress and extract entries.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fakes/temp_dir.hpp"
#include "files/transaction/plan.hpp"
#include "files/transaction_archive/archive_checks.hpp"
#include "records/file_plan.hpp"

namespace vlm::transaction_archive {
namespace {

struct NameCase {
  std::string label;
  std::string name;
  std::optional<std::string> refusal;  // none: accepted
};

class EntryName : public ::testing::TestWithParam<NameCase> {};

TEST_P(EntryName, IsAcceptedOrRefusedWithItsText) {
  auto checked = validate_archive_entry_name(GetParam().name);
  // An accepted name has to come back unchanged, so the check may not trim or rewrite it. A
  // refused one must give its exact text.
  if (!GetParam().refusal) {
    ASSERT_TRUE(checked) << checked.error().display();
    EXPECT_EQ(*checked, GetParam().name);
  } else {
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text(), *GetParam().refusal);
  }
}

// The order of the checks shows in the texts: "/a" also contains a separator but is reported as an
// absolute path. "CON.txt" is refused although it has an extension, since Windows reserves the
// device name with any extension. The byte 0xff never occurs in valid UTF-8.
INSTANTIATE_TEST_SUITE_P(Names, EntryName,
                         ::testing::Values(NameCase{"Plain", "Mod.esp", std::nullopt},
                                           NameCase{"Chinese", "模组", std::nullopt},
                                           NameCase{"SlashInside", "a/b", "归档条目名不能包含路径分隔符"},
                                           NameCase{"SlashAtTheEnd", "a/", "归档条目名不能包含路径分隔符"},
                                           NameCase{"Backslash", "a\\b", "归档条目名不能包含路径分隔符"},
                                           NameCase{"LeadingSlash", "/a", "绝对路径条目: /a"},
                                           NameCase{"Empty", "", "空的归档条目名"}, NameCase{"Dot", ".", "无效条目: ."},
                                           NameCase{"DotDot", "..", "路径穿越条目: .."},
                                           NameCase{"Device", "CON.txt", "设备名称条目: CON.txt"},
                                           NameCase{"NotUtf8", "a\xff", "归档条目名必须是 UTF-8"}),
                         [](const auto& info) { return info.param.label; });

struct ExtensionCase {
  std::string label;
  std::string target;
  std::optional<std::string> format;  // none: refused
};

class CompressTarget : public ::testing::TestWithParam<ExtensionCase> {};

// The format comes back in lower case whatever the spelling of the target, so "/g/pack.7Z" gives
// "7z" and callers can compare it directly.
TEST_P(CompressTarget, SelectsItsFormatFromTheExtension) {
  auto format = check_compress_target_extension(GetParam().target);
  if (GetParam().format) {
    ASSERT_TRUE(format) << format.error().display();
    EXPECT_EQ(*format, *GetParam().format);
  } else {
    ASSERT_FALSE(format);
    EXPECT_EQ(format.error().kind(), ErrorKind::Invalid);
    EXPECT_EQ(format.error().text(), "压缩目标必须以 .zip 或 .7z 结尾");
  }
}

// Only the last extension counts: "backup.7Z.part" ends in ".part" and is refused although ".7Z"
// stands before it. "/g/.zip" is refused as well, because a leading dot starts a hidden file's
// name and not an extension.
INSTANTIATE_TEST_SUITE_P(Targets, CompressTarget,
                         ::testing::Values(ExtensionCase{"Zip", "/g/backup.zip", "zip"},
                                           ExtensionCase{"UpperZip", "/g/Backup.ZIP", "zip"},
                                           ExtensionCase{"MixedZip", "/g/out.ZiP", "zip"},
                                           ExtensionCase{"SevenZ", "/g/pack.7Z", "7z"},
                                           ExtensionCase{"TarGz", "/g/backup.tar.gz", std::nullopt},
                                           ExtensionCase{"PartAfter", "/g/backup.7Z.part", std::nullopt},
                                           ExtensionCase{"ZipTmp", "/g/out.zip.tmp", std::nullopt},
                                           ExtensionCase{"NoExtension", "/g/backup", std::nullopt},
                                           ExtensionCase{"OnlyALeadingDot", "/g/.zip", std::nullopt}),
                         [](const auto& info) { return info.param.label; });

// "/" has no last component and ".." names no folder of its own, so both give the text about an
// ordinary folder. "COM1" does name one, but is refused with the device text of the entry name
// check, since the name would become the archive's top entry.
TEST(CompressSourceName, IsTheLastComponentOrRefused) {
  EXPECT_EQ(compress_source_name("/games/My Mod").value(), "My Mod");
  EXPECT_EQ(compress_source_name("/").error().text(), "压缩源必须是普通文件夹");
  EXPECT_EQ(compress_source_name("/games/..").error().text(), "压缩源必须是普通文件夹");
  EXPECT_EQ(compress_source_name("/games/COM1").error().text(), "设备名称条目: COM1");
}

struct ProtectedCase {
  std::string label;
  std::string path;
  bool refused;
};

class ProtectedPath : public ::testing::TestWithParam<ProtectedCase> {};

// Every refusal has the same kind and text, so the message does not tell which component was the
// protected one.
TEST_P(ProtectedPath, IsRefusedByOneOfItsComponents) {
  auto ok = transaction::check_archive_op_paths(GetParam().path);
  EXPECT_EQ(!ok, GetParam().refused);
  if (!ok) {
    EXPECT_EQ(ok.error().kind(), ErrorKind::Denied);
    EXPECT_EQ(ok.error().text(), "归档操作不能访问受保护的路径");
  }
}

// Components are compared as Windows would resolve them: case is ignored, trailing dots and spaces
// drop off and a ":stream" part is cut. "PRIVATE." and "private:data" therefore both count as
// "private". The match covers a whole component, so "privates", ".envrc" and "my.env" pass, and a
// component of three dots matches nothing.
INSTANTIATE_TEST_SUITE_P(Paths, ProtectedPath,
                         ::testing::Values(ProtectedCase{"Private", "/d/private/x.zip", true},
                                           ProtectedCase{"PrivateUpperWithDot", "/d/PRIVATE./x", true},
                                           ProtectedCase{"PrivateWithStream", "/d/private:data/x", true},
                                           ProtectedCase{"EnvLocal", "/d/game/.env.local", true},
                                           ProtectedCase{"RetainedWithSpaces", "/d/.vlm-retained  /x", true},
                                           ProtectedCase{"Privates", "/d/privates/x", false},
                                           ProtectedCase{"Envrc", "/d/.envrc", false},
                                           ProtectedCase{"MyEnv", "/d/my.env", false},
                                           ProtectedCase{"ThreeDots", "/d/.../x", false}),
                         [](const auto& info) { return info.param.label; });

TEST(ArchiveTarget, ADanglingLinkCountsAsExisting) {
  vlm::testing::TempDir dir;
  const auto target = dir.path() / "out.zip";
  // The same path passes while nothing is there, so the link made next is all that changes the
  // answer.
  ASSERT_TRUE(transaction::check_archive_target_absent(target.native()));
  // The link's destination does not exist. A test that follows links would call the target absent,
  // so the check has to look at the link itself.
  std::filesystem::create_symlink(dir.path() / "nowhere", target);
  auto absent = transaction::check_archive_target_absent(target.native());
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(absent.error().text(), "归档操作的目标必须不存在: " + target.native());
}

// Sets nothing but the operation. The conflict check must therefore work from the operations'
// paths, without the impact or source facts that planning would add.
records::PlannedEntry planned(records::FileOp op) {
  records::PlannedEntry entry;
  entry.operation = std::move(op);
  return entry;
}

struct ConflictCase {
  std::string label;
  std::vector<records::FileOp> operations;
  bool refused;
};

class PlanConflicts : public ::testing::TestWithParam<ConflictCase> {};

// The entries are examined as a set, since a conflict lies between two of them: an archive entry
// reads its source as a whole and needs its target absent, and another entry could spoil either.
TEST_P(PlanConflicts, RefuseOtherEntriesAroundAnArchiveSourceOrTarget) {
  std::vector<records::PlannedEntry> entries;
  for (const auto& op : GetParam().operations) entries.push_back(planned(op));
  auto ok = check_archive_op_conflicts(entries);
  EXPECT_EQ(!ok, GetParam().refused);
  if (!ok) {
    EXPECT_EQ(ok.error().kind(), ErrorKind::Conflict);
    EXPECT_EQ(ok.error().text(), "归档的源或目标不能同时被本计划修改");
  }
}

// Paths conflict when they are equal or when one lies inside the other, in either direction:
// writing "/g" touches the source "/g/mod" below it. A move's source counts too, because the
// archive would be gone. Case is folded beyond ASCII, so "ä.zip" meets "Ä.zip". Whole components
// are compared, so "/g/mod-b/a" is not inside "/g/mod". Two copies onto one target pass here
// because no archive entry is involved.
INSTANTIATE_TEST_SUITE_P(
    Plans, PlanConflicts,
    ::testing::Values(
        ConflictCase{"SameTargetInAnotherCase",
                     {records::CopyOp{"/d/a.zip", "/g/a.zip"}, records::CompressOp{"/g/mod", "/g/A.ZIP"}},
                     true},
        ConflictCase{
            "MkdirOfTheTargetsFolder", {records::MkdirOp{"/g/new"}, records::ExtractOp{"/d/a.zip", "/g/new/x"}}, true},
        ConflictCase{"CopyIntoTheCompressedFolder",
                     {records::CopyOp{"/d/a.txt", "/g/mod/a.txt"}, records::CompressOp{"/g/mod", "/g/mod.zip"}},
                     true},
        ConflictCase{"MoveAwayFromTheArchiveToExtract",
                     {records::MoveOp{"/d/a.zip", "/g/b.zip"}, records::ExtractOp{"/d/a.zip", "/g/out"}},
                     true},
        ConflictCase{
            "WriteAroundTheSource", {records::WriteTextOp{"/g", "x"}, records::CompressOp{"/g/mod", "/h/mod.zip"}}, true},
        ConflictCase{
            "WriteInsideTheTarget", {records::WriteTextOp{"/g/out/a", "x"}, records::ExtractOp{"/d/a.zip", "/g/out"}}, true},
        ConflictCase{"UnicodeCaseOfTheTarget",
                     {records::CopyOp{"/d/ä.zip", "/g/ä.zip"}, records::CompressOp{"/g/mod", "/g/Ä.zip"}},
                     true},
        ConflictCase{"UnrelatedCompressAndExtract",
                     {records::CompressOp{"/g/mod", "/g/mod.zip"}, records::ExtractOp{"/d/a.zip", "/g/out"}},
                     false},
        ConflictCase{"NeighbourWithACommonPrefix",
                     {records::CopyOp{"/d/a", "/g/mod-b/a"}, records::CompressOp{"/g/mod", "/g/mod.zip"}},
                     false},
        ConflictCase{"NoArchiveEntry", {records::CopyOp{"/d/a", "/g/a"}, records::CopyOp{"/d/b", "/g/a"}}, false}),
    [](const auto& info) { return info.param.label; });

}  // namespace
}  // namespace vlm::transaction_archive
