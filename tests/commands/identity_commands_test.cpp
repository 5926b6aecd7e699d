// get_device_info and get_device_presence_info: the live identity, read without waiting.

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "command_fixture.h"
#include "db/settings_rows.h"
#include "discovery/discovery_service.h"

namespace skiff::test {
namespace {

class IdentityCommands : public CommandTest {};

TEST_F(IdentityCommands, AnswerTheLiveIdentityInOrder) {
  const std::string id = state_->discovery->device_id;
  // The whole answer is compared as text, so the order of id, name and address counts, not just
  // the values.
  EXPECT_EQ(call("get_device_info").json, nlohmann::json::array({id, "Local", "127.0.0.1"}).dump());
  // The unknown key in the arguments must change nothing, and the keys of the answer must come in
  // exactly this order.
  EXPECT_EQ(call("get_device_presence_info", R"({"extra":1})").json,
            R"({"device_id":")" + id + R"(","device_name":"Local","ip":"127.0.0.1","port":)" +
                std::to_string(first_port_) + "}");

  // Without any usable interface the address is the fallback and the commands still answer.
  no_interface_ = true;
  EXPECT_EQ(call("get_device_info").json, nlohmann::json::array({id, "Local", "0.0.0.0"}).dump());
  auto presence = call("get_device_presence_info");
  EXPECT_TRUE(presence.ok);
  EXPECT_EQ(nlohmann::json::parse(presence.json).at("ip"), "0.0.0.0");
}

TEST_F(IdentityCommands, TheNameIsEmptyWhileAChangeHoldsItAndNamesKeepTheirBlanks) {
  // A writer holds the name: the commands answer at once with the empty text.
  state_->discovery->device_name.write([&](std::string&) {
    // Both calls run inside the write callback, which ends only after they return. A command that
    // waited for the name would therefore hang here instead of answering with empty text.
    EXPECT_EQ(nlohmann::json::parse(call("get_device_info").json).at(1), "");
    EXPECT_EQ(nlohmann::json::parse(call("get_device_presence_info").json).at("device_name"), "");
  });
  // The name is free again, and its leading, doubled and trailing blanks must survive storing and
  // reading.
  ASSERT_TRUE(call("set_device_name", R"({"name":"  two  blanks "})").ok);
  EXPECT_EQ(nlohmann::json::parse(call("get_device_info").json).at(1), "  two  blanks ");
}

TEST_F(IdentityCommands, ThePortFollowsAGoodChangeOnlyAndThereIsNoStateBeforeRegistration) {
  auto settings = load_settings(*state_->database);
  ASSERT_TRUE(settings);
  const std::uint16_t next = free_loopback_port();
  settings->transfer_port = next;
  ASSERT_TRUE(call("update_settings", R"({"settings":)" + settings_to_json(*settings) + "}").ok);
  EXPECT_EQ(nlohmann::json::parse(call("get_device_presence_info").json).at("port"), next);
  // 1023 is one below the lowest accepted port. The refused update must leave the live port at
  // `next`, not at the value asked for.
  settings->transfer_port = 1023;
  EXPECT_FALSE(call("update_settings", R"({"settings":)" + settings_to_json(*settings) + "}").ok);
  EXPECT_EQ(nlohmann::json::parse(call("get_device_presence_info").json).at("port"), next);

  // This dispatcher shares the runtime and the surface, but nothing has been registered on it, so
  // a command that needs the state is rejected with the missing-state text.
  Dispatcher unregistered(runtime_.executor(), runtime_.blocking(), surface_);
  EXPECT_EQ(rejection_text(test::call(unregistered, "get_device_info")), missing_state_text("get_device_info"));
}

}  // namespace
}  // namespace skiff::test
