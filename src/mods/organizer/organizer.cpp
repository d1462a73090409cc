#include "mods/organizer/organizer.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json/value.hpp"
#include "core/logging/guarded.hpp"
#include "core/logging/logging.hpp"
#include "core/util/program_stop.hpp"
#include "model/system_skills/system_skills.hpp"
#include "mods/organizer/jobs.hpp"
#include "mods/organizer/request.hpp"

namespace vlm::mod_organizer {

namespace {

// A step that ends abnormally (an exception escaping a library) ends the pass as Other instead of
// ending the task.
template <typename F>
auto guarded(F&& step) -> decltype(step()) {
  return run_guarded("organiser step", std::forward<F>(step));
}

void log_retry(const OrganizationJob& job, const AppError& error) {
  logging::log(logging::Level::Warn, kLogTarget, kRetryLaterText,
               {{"install_id", job.install_id}, {"cause", std::string(organizer_cause_label(error.kind()))}});
}

// The skill's instructions, the next due job and the model settings; none when the skill is off,
// nothing is due or no model is chosen (the job then stays as it is, due).
Result<std::optional<OrganizerWork>> take_work(const OrganizerServices& services) {
  auto instructions = agent::organize_skill_body(services.db);
  if (!instructions) return fail(std::move(instructions.error()));
  if (!*instructions) return std::optional<OrganizerWork>{};
  auto job = [&] {
    auto conn = services.db.lock();
    return next_due_organization_job(conn.conn());
  }();
  if (!job) return fail(std::move(job.error()));
  if (!*job) return std::optional<OrganizerWork>{};
  auto model = load_organizer_model_config(services.db, services.secrets);
  if (!model) return fail(std::move(model.error()));
  if (!*model) return std::optional<OrganizerWork>{};
  return std::optional<OrganizerWork>(OrganizerWork{std::move(**job), std::string(**instructions), std::move(**model)});
}

// The exchange runs on a thread of its own so that the deadline and the stop request can abandon
// it at once: both raise the exchange's stop token, which ends the transfer.
Result<OrganizerOutcome> ask_model(const OrganizerServices& services, const OrganizerWork& work, std::stop_token stop) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable_any done;
    std::optional<Result<OrganizerOutcome>> outcome;
  };
  auto shared = std::make_shared<Shared>();
  std::stop_source abandon;
  std::stop_callback follow_stop(stop, [&abandon] { abandon.request_stop(); });
  auto exchange = threads::start_jthread("organiser", [shared, &work, token = abandon.get_token()] {
    auto outcome = run_guarded("organiser exchange", [&] { return request_mod_organization(work, token); });
    std::lock_guard lock(shared->mutex);
    shared->outcome = std::move(outcome);
    shared->done.notify_all();
  });
  bool finished = false;
  {
    std::unique_lock lock(shared->mutex);
    finished = shared->done.wait_for(lock, stop, services.model_deadline, [&] { return shared->outcome.has_value(); });
  }
  if (!finished) abandon.request_stop();
  exchange.join();
  if (stop.stop_requested()) return fail(AppError::cancelled());
  if (!finished) return fail(AppError::other(std::string(kModelTimeoutText)));
  return std::move(*shared->outcome);
}

// After a failed pass, whatever failed: the job waits for its back-off, at most an hour, and is
// never given up for its attempts.
Status reschedule(db::Connection& conn, const OrganizationJob& job, const AppError& error) {
  log_retry(job, error);
  return reschedule_organization_job(conn, job);
}

// Records the outcome for the job; true when a result was stored and is to be announced.
Result<bool> record_outcome(const OrganizerServices& services, const OrganizationJob& job,
                            const Result<OrganizerOutcome>& outcome) {
  auto locked = services.db.lock();
  db::Connection& conn = locked.conn();
  const auto finish = [](Status status) -> Result<bool> {
    if (!status) return fail(std::move(status.error()));
    return false;
  };
  if (!outcome) return finish(reschedule(conn, job, outcome.error()));
  if (std::holds_alternative<agent::InsufficientEvidence>(*outcome)) {
    auto given_up = mark_organization_unavailable(conn, job);
    if (given_up) return false;
    return finish(reschedule(conn, job, given_up.error()));
  }
  const auto& organized = std::get<agent::OrganizedMod>(*outcome);
  auto stored = store_organizer_result(conn, job, OrganizedReply{organized.display_name, organized.tags});
  if (stored) return *stored;
  return finish(reschedule(conn, job, stored.error()));
}

void announce(const OrganizerServices& services, const OrganizationJob& job) {
  if (!services.emit) return;
  services.emit(std::string(kOrganizedEvent),
                json::compact_text(nlohmann::json{{"gameId", job.game_id}, {"installId", job.install_id}}));
}

// One pass after the backfill: true when the next pass starts at once, false when the task waits.
Result<bool> run_pass(const OrganizerServices& services, std::stop_token stop) {
  auto work = guarded([&] { return take_work(services); });
  if (!work) return fail(std::move(work.error()));
  if (!*work) return false;
  const OrganizerWork& item = **work;
  auto outcome = ask_model(services, item, stop);
  // The program's end cuts the exchange short as a kill would: the job stays as it was, neither
  // counted as a failed attempt nor pushed back.
  if (util::job_stopping(stop)) return fail(AppError::cancelled());
  auto recorded = guarded([&] { return record_outcome(services, item.job, outcome); });
  if (!recorded) return fail(std::move(recorded.error()));
  if (*recorded) announce(services, item.job);
  return true;
}

}  // namespace

std::string_view organizer_cause_label(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Db: return "database";
    case ErrorKind::Net: return "network";
    case ErrorKind::Json:
    case ErrorKind::Invalid: return "invalid result";
    case ErrorKind::Denied: return "denied";
    default: return "request failed";
  }
}

void run_mod_organizer(const OrganizerServices& services, std::stop_token stop) {
  bool backfilled = false;
  while (!util::job_stopping(stop)) {
    Result<bool> pass = false;
    if (!backfilled) {
      auto filled = guarded([&] { return backfill_organization_jobs(services.db); });
      if (filled) {
        backfilled = true;
        continue;
      }
      pass = fail(std::move(filled.error()));
    } else {
      pass = run_pass(services, stop);
    }
    if (pass && *pass) continue;
    if (!pass) {
      if (pass.error().kind() == ErrorKind::Cancelled) return;
      logging::log(logging::Level::Warn, kLogTarget, kPassDeferredText, {{"error", pass.error().display()}});
    }
    services.wake->wait(services.idle_wait, stop);
  }
}

}  // namespace vlm::mod_organizer
