/*
 * Checks the text given for HTTP status codes: a known code gives its phrase, one without a phrase
 * gives a fixed placeholder, and the status line puts the number in front of either.
 */
#include <gtest/gtest.h>

#include "util/http_status.h"

namespace skiff {
namespace {

TEST(ReasonPhrase, StandardPhrasesAndTheStandIn) {
  const std::pair<unsigned, std::string_view> cases[] = {
      {200, "OK"},
      {206, "Partial Content"},
      {304, "Not Modified"},
      {404, "Not Found"},
      {413, "Payload Too Large"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {503, "Service Unavailable"},
      {0, "<unknown status code>"},
      {299, "<unknown status code>"},
      {418, "I'm a teapot"},
      {999, "<unknown status code>"},
  };
  // The code is added to the message so that a failure names its row.
  for (const auto& [code, phrase] : cases) EXPECT_EQ(reason_phrase(code), phrase) << code;
  EXPECT_EQ(status_line_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_line_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace skiff
