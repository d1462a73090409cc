// Finding and verifying one received archive: the receipt folders, the file by its bare name
// directly inside them, and a streaming check of its size, digest and leading bytes while the
// file is held open. Blocking; reads the folders' attributes, the file and (for the Playwright
// folder) manager.db under its lock; holds no other lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "core/platform/file_identity.hpp"
#include "core/platform/unique_fd.hpp"
#include "mods/library/archive_check.hpp"
#include "web/sources/web_links.hpp"

namespace vlm::agent {

inline constexpr std::string_view kReceivedFileMissingText =
    "接收目录没有找到归档；请先确认下载已完成，其他目录中的文件请用桌面选择器";
inline constexpr std::string_view kReceiptInBothText =
    "两个接收目录存在同名文件，无法判定来源；请通过桌面文件选择器明确选择";
inline constexpr std::string_view kReceiptLinkedNameText = "接收归档必须使用真实的非链接文件名";
inline constexpr std::string_view kReceiptChangedText = "接收文件已移动、替换或修改，请重新确认下载";
inline constexpr std::string_view kReceiptSizeText = "接收归档必须非空且不超过 4 GiB";
inline constexpr std::string_view kReceiptNotArchiveText = "接收文件不是声明格式的归档";
inline constexpr std::uint64_t kMaxReceivedBytes = 4294967296;
inline constexpr std::size_t kReceiptChunkBytes = 65536;

enum class ReceiptFolderKind { Incoming, Playwright };
std::string_view receipt_folder_name(ReceiptFolderKind kind);

struct ReceiptFolders {
  std::filesystem::path incoming;
  std::optional<std::filesystem::path> playwright;
};

// The incoming folder must be intact (its checks' errors end the call); the Playwright folder is
// there only while the built-in preset still writes into it.
Result<ReceiptFolders> find_receipt_folders(const mod_library::LibraryContext& context);

struct VerifiedReceipt {
  ReceiptFolderKind folder = ReceiptFolderKind::Incoming;
  std::filesystem::path path;
  platform::UniqueFd fd;
  platform::FileIdentity identity;
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex
  sources::WebArchiveKind kind = sources::WebArchiveKind::Zip;
};

// The file `filename` directly inside one of the folders, opened, hashed in 64 KiB chunks and
// checked against the kind its name declares; the handle stays open at offset 0. `cancel`, or the
// program's end, stops the hash before its next chunk (Cancelled).
Result<VerifiedReceipt> locate_and_verify_receipt(const ReceiptFolders& folders, std::string_view filename,
                                                  sources::WebArchiveKind kind, std::stop_token cancel);

// The handle is still the file at its path, with the identity it was found with.
Status reconfirm_receipt(const VerifiedReceipt& receipt);

}  // namespace vlm::agent
