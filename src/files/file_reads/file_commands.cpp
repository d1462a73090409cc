#include "files/file_reads/file_commands.hpp"

#include "files/file_reads/read_records_json.hpp"

namespace vlm::file_reads {

Result<std::string> read_file_command(const ReadablePathResolver& resolve, const ReadPathArgs& args) {
  auto lines = read_text_file_lines(resolve, args.path);
  if (!lines) return fail(lines.error());
  return write_text_file_lines(*lines);
}

Result<std::string> read_dir_command(const ReadablePathResolver& resolve, const ReadPathArgs& args) {
  auto entries = list_readable_directory(resolve, args.path);
  if (!entries) return fail(entries.error());
  return write_directory_entries(*entries);
}

}  // namespace vlm::file_reads
