/*
 * Turns the dispatcher's callback replies into futures that a test can wait on.
 */
#include "command_client.h"

#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

namespace skiff::test {

std::string rejection_text(const Answer& answer) {
  EXPECT_FALSE(answer.ok) << answer.json;
  // With exceptions off, malformed JSON gives a discarded value, which is not a string and so
  // lands in the failure branch below.
  auto parsed = nlohmann::json::parse(answer.json, nullptr, false);
  if (!parsed.is_string()) {
    ADD_FAILURE() << "a rejection is not a JSON string: " << answer.json;
    return answer.json;
  }
  return parsed.get<std::string>();
}

PendingAnswer start_call(Dispatcher& dispatcher, std::string_view name, std::optional<std::string> args,
                         bool* accepted) {
  // Shared with the callback, which may run after this function has returned. If the callback is
  // destroyed unanswered, the promise goes with it and `get` throws instead of waiting forever.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto count = std::make_shared<std::atomic<int>>(0);
  std::shared_future<Answer> future = promise->get_future().share();
  const bool started = dispatcher.invoke(name, CommandArgs{std::move(args)}, [promise, count](bool ok, std::string json) {
    const int seen = count->fetch_add(1);
    EXPECT_EQ(seen, 0) << "a second reply: " << json;
    // Setting a promise twice throws, so a second reply is only reported.
    if (seen == 0) promise->set_value(Answer{ok, std::move(json)});
  });
  if (accepted) *accepted = started;
  return PendingAnswer(future);
}

Answer call(Dispatcher& dispatcher, std::string_view name, std::optional<std::string> args) {
  return start_call(dispatcher, name, std::move(args)).get();
}

}  // namespace skiff::test
