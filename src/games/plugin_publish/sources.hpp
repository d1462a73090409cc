// The one gate through which publication code reaches a package: a committed draft by its id, or
// an installed external package by its slug. The reader proves the source publishable and
// unchanged since its validation, reads its two files and runs the caller's step with them while
// the file-transaction lock is held, so no file transaction can change the package meanwhile.
// The step must not take that lock again. Reads the disk and manager.db; writes nothing.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error/app_error.hpp"
#include "files/transaction/context.hpp"
#include "games/adapters/package.hpp"
#include "records/publication.hpp"

namespace vlm::plugin_publish {

// A source proven and read, with the file-transaction lock still held while this lives.
struct OpenedSource {
  std::unique_lock<std::mutex> files_lock;
  records::PublicationSource source;
  std::string slug;
  records::PublicationFiles files;
};

// The draft inspected (under the workflow and file-transaction locks, released after), then: valid
// and committed (else Denied "Only a valid committed draft can be published"), confirmed under the
// file-transaction lock, its folder read, its files equal to the validated ones (Invalid "Draft
// provenance has no hashes", Conflict "Draft changed after validation").
Result<OpenedSource> open_draft_for_publication(const transaction::TransactionContext& ctx, std::string_view draft_id);

// The slug checked; under the file-transaction lock the registry row must be validated, external
// and at the managed folder (Denied "Installed package is unverified or has unknown ownership";
// NotFound "Installed package" without one); the folder read and parsed; the row agreeing with
// it (Conflict "Installed adapter differs from its registry entry"); the committed deployment of
// exactly these files found.
Result<OpenedSource> open_installed_adapter_for_publication(const transaction::TransactionContext& ctx,
                                                            std::string_view slug);

// Runs `step(source, slug, files)` on a draft; the step's result, or the reader's first failure
// without running it.
template <class Step>
auto load_draft_for_publication(const transaction::TransactionContext& ctx, std::string_view draft_id, Step&& step)
    -> std::invoke_result_t<Step, const records::PublicationSource&, const std::string&, const records::PublicationFiles&> {
  auto opened = open_draft_for_publication(ctx, draft_id);
  if (!opened) return fail(std::move(opened.error()));
  return std::forward<Step>(step)(std::as_const(opened->source), std::as_const(opened->slug), std::as_const(opened->files));
}

// The same for an installed package.
template <class Step>
auto load_installed_adapter_for_publication(const transaction::TransactionContext& ctx, std::string_view slug, Step&& step)
    -> std::invoke_result_t<Step, const records::PublicationSource&, const std::string&, const records::PublicationFiles&> {
  auto opened = open_installed_adapter_for_publication(ctx, slug);
  if (!opened) return fail(std::move(opened.error()));
  return std::forward<Step>(step)(std::as_const(opened->source), std::as_const(opened->slug), std::as_const(opened->files));
}

// A package as the publication code uses it.
struct LoadedPublicationSource {
  records::PublicationFiles files;
  adapters::AdapterPackage package;
  records::PublicationSource source;
};

// The step that parses the two texts as the slug's package.
Result<LoadedPublicationSource> load_publication_package(const records::PublicationSource& source, const std::string& slug,
                                                         const records::PublicationFiles& files);

}  // namespace vlm::plugin_publish
