/*
 * Tells whether an id belongs to a transfer held here, asking the tables in memory first and the
 * database only when none of them has it. Each table's access ends with its block, so no two are
 * held at once.
 */
#include "transfer/known_messages.h"

#include "transfer/server/request_checks.h"

namespace skiff {

namespace asio = boost::asio;

asio::awaitable<bool> is_known_message(const TransferTaskContext& context, std::string id) {
  if (!is_valid_transfer_id(id)) co_return false;
  {
    auto access = co_await context.outgoing_jobs->read();
    if (access->count(id) != 0) co_return true;
  }
  {
    auto access = co_await context.receive_sessions->read();
    if (access->count(id) != 0) co_return true;
  }
  {
    auto access = co_await context.device_messages->read();
    if (find_in_any_device(*access, id)) co_return true;
  }
  auto stored = co_await stored_message(context, id);
  co_return !stored || stored->has_value();
}

}  // namespace skiff
