/*
 * Opens a real manager database in the test's temporary folder and puts short helpers over it. A
 * helper whose database call fails throws the error's display text, so a broken setup step ends
 * the test there instead of surfacing later as a wrong value. The emitter writes to the recording
 * sink, whose events tests read back on their own thread.
 */
#include "agent_fixture.hpp"
#include "storage/schema/open.hpp"

namespace vlm::agent::testing {
namespace {

db::ManagerDb open_db(const vlm::testing::TempDir& dir) {
  auto db = schema::open_manager_db(dir / "manager.db");
  if (!db) throw std::runtime_error(db.error().display());
  return std::move(*db);
}

}  // namespace

std::vector<std::string> RecordingSink::kinds() const {
  std::vector<std::string> out;
  // events() returns a copy made under the mutex, so this loop holds no lock while another thread
  // records.
  for (const auto& event : events()) out.push_back(event.kind);
  return out;
}

// Members are built in declaration order, so dir_ exists before open_db uses it.
AgentDb::AgentDb() : db_(open_db(dir_)), emitter_{db_, recorded_.sink()} {}

void AgentDb::add_game(const std::string& id) {
  // One parameter fills four columns: id "g" gives root_path '/games/g'.
  exec("INSERT INTO games (id,name,slug,root_path,created_at,updated_at) VALUES (?1,?1,?1,'/games/'||?1,'t','t')", {id});
}

std::string AgentDb::new_conversation(const std::string& title) {
  auto created = insert_conversation(db_, NewConversation{.title = title});
  if (!created) throw std::runtime_error(created.error().display());
  return created->id;
}

std::string AgentDb::add_message(const std::string& conversation_id, NewChatMessage message) {
  auto stored = db_.transaction([&](db::Connection& conn) { return insert_chat_message(conn, conversation_id, message); });
  if (!stored) throw std::runtime_error(stored.error().display());
  return stored->id;
}

std::int64_t AgentDb::count(const std::string& sql, const db::Params& params) {
  auto guard = db_.lock();
  auto value = guard->query_scalar<std::int64_t>(sql, params);
  if (!value) throw std::runtime_error(value.error().display());
  return *value;
}

std::string AgentDb::text(const std::string& sql, const db::Params& params) {
  auto guard = db_.lock();
  auto value = guard->query_scalar<std::optional<std::string>>(sql, params);
  if (!value) throw std::runtime_error(value.error().display());
  // A stored NULL reads as "<null>", which keeps it distinct from an empty string.
  return value->value_or("<null>");
}

void AgentDb::exec(const std::string& sql, const db::Params& params) {
  auto guard = db_.lock();
  auto done = guard->execute(sql, params);
  if (!done) throw std::runtime_error(done.error().display());
}

nlohmann::json wire_call(const std::string& id, const std::string& name, const std::string& arguments) {
  return {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
}

}  // namespace vlm::agent::testing
