/*
 * Runs the three read commands in the same steps: get the result or pass its error on unchanged,
 * then write it as JSON text. The first two hand the resolver on with the path.
 */
#include "files/file_reads/file_commands.hpp"

#include "files/file_reads/directory_entries.hpp"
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

Result<std::string> read_dir_page_command(const ReadablePathResolver& resolve, const ReadDirPageArgs& args,
                                          std::stop_token stop) {
  // Resolved here because list_directory_page takes no resolver; a refused path ends the command
  // before anything is listed.
  auto path = resolve(args.path);
  if (!path) return fail(path.error());
  auto page = list_directory_page(*path, args.offset, args.limit, stop);
  if (!page) return fail(page.error());
  return write_directory_entries_page(*page);
}

}  // namespace vlm::file_reads
