#include "commands/dispatcher.h"

#include <nlohmann/json.hpp>

namespace skiff {

Dispatcher::Dispatcher(boost::asio::any_io_executor executor, std::shared_ptr<BlockingPool> blocking,
                       std::shared_ptr<AppHandle> app)
    : executor_(std::move(executor)), blocking_(std::move(blocking)), app_(std::move(app)) {}

void Dispatcher::register_state(std::shared_ptr<AppState> state) {
  std::lock_guard lock(state_mutex_);
  state_ = std::move(state);
}

std::shared_ptr<AppState> Dispatcher::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

bool Dispatcher::invoke(std::string_view name, CommandArgs, CommandReply reply) {
  // The command table lands with the command bodies; until then every name is unknown.
  const nlohmann::json text = "Command " + std::string(name) + " not found";
  reply(false, text.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return false;
}

}  // namespace skiff
