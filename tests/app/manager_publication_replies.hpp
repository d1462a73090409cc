// What the plug-in publication tests of the commands share: the platform's and the model's
// replies (fakes/maker_platform_replies.hpp) and the platform key they store.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/runtime_services.hpp"
#include "fakes/maker_platform_replies.hpp"
#include "storage/credentials/secret_refs.hpp"
#include "test_app_shell.hpp"
#include "web/download_tasks/version_order.hpp"

namespace vlm::app::testing {

using vlm::testing::kDemoListingTitle;
using vlm::testing::listing_reply;
using vlm::testing::page;
using vlm::testing::plugin;
using vlm::testing::refusal_result;

// Stores `key` as the maker platform's API key, where the settings page keeps it.
inline void store_platform_api_key(shell::App& app, const std::string& key) {
  const auto& runtime = *app.try_state<RuntimeServices>();
  const credentials::SecretService secrets(runtime.db, runtime.credentials);
  ASSERT_TRUE(secrets.set_secret_value(download_tasks::kPlatformApiKeyRef, key));
}

}  // namespace vlm::app::testing
