// check_for_updates: fetch, verify and compare the release manifest; nothing is kept.

#include "commands/command_rows.h"
#include "update/update_check.h"

namespace skiff {

namespace asio = boost::asio;

namespace {

asio::awaitable<CommandAnswer> check_for_updates_command(CommandCall& call) {
  auto checked = co_await check_for_updates(call.environment->update_check);
  if (!checked) co_return fail(checked.error().text);
  co_return update_check_result_to_json(*checked);
}

}  // namespace

std::vector<CommandRow> update_command_rows() {
  return {
      {"check_for_updates", false, {}, check_for_updates_command},
  };
}

}  // namespace skiff
