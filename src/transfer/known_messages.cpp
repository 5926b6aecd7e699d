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
    for (const auto& [device, list] : *access) {
      for (const ChatMessage& message : list) {
        if (message.message_id == id) co_return true;
      }
    }
  }
  auto lookup = [id](TransferStore& store) { return store.get_chat_message(id); };
  auto stored = co_await with_store(context, std::move(lookup));
  co_return !stored || stored->has_value();
}

}  // namespace skiff
