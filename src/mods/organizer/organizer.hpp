// The mod organiser task: one per run, it backfills the organisation jobs once, then takes the due
// jobs one at a time, asks the model about each under a deadline, records the outcome (stored,
// given up, or rescheduled with back-off) and tells the page "mod://organized" when an install's
// name and tags changed. With nothing to do it sleeps until woken or until its timer ends. Each
// step's database work takes the connection lock for that step only; no lock is held while the
// model works.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error/app_error.hpp"
#include "mods/organizer/wake.hpp"
#include "storage/credentials/credential_store.hpp"
#include "storage/db/manager_db.hpp"

namespace vlm::mod_organizer {

inline constexpr std::string_view kOrganizedEvent = "mod://organized";
inline constexpr std::string_view kLogTarget = "velmora_lib::mod_organizer";
inline constexpr std::string_view kRetryLaterText = "Mod 整理暂未完成，将重试";
inline constexpr std::string_view kPassDeferredText = "内置 Mod 整理任务暂缓";
inline constexpr std::string_view kModelTimeoutText = "Mod 整理模型响应超时";
inline constexpr std::chrono::milliseconds kModelDeadline = std::chrono::seconds(90);
inline constexpr std::chrono::milliseconds kIdleWait = std::chrono::seconds(30);

struct OrganizerServices {
  db::ManagerDb db;
  // Where the model's API key is kept; none leaves the key out.
  std::shared_ptr<credentials::SecretBackend> secrets;
  std::shared_ptr<OrganizerWake> wake;
  // Sends an event with its JSON payload to every window; a failure is the shell's to drop.
  std::function<void(std::string event, std::string payload)> emit;
  // How long one model exchange may take, and how long an idle task sleeps without a wake-up.
  std::chrono::milliseconds model_deadline = kModelDeadline;
  std::chrono::milliseconds idle_wait = kIdleWait;
};

// The label a failed job pass is logged with; never the error's own text, which may quote the
// model or the evidence.
std::string_view organizer_cause_label(ErrorKind kind);

// The task body: runs passes until `stop` is raised or a step is cancelled.
void run_mod_organizer(const OrganizerServices& services, std::stop_token stop);

}  // namespace vlm::mod_organizer
