// Tables of requests and the exact answers they must get, for the REST
// handlers' tests.
//
//   ExpectAnswers([this](auto&&... a) { return Call(a...); }, {
//       {"POST", "/api/v1/auth/login", "{}", 400, "email is required"},     // an error text
//       {"GET", "/api/v1/rules", "", 200, R"({"rules":[],"total":0})"},     // a whole body
//   });
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/httpclient/client.h"

namespace orvel::controlplane::testing {

struct AnswerCase {
  std::string method;
  std::string path;
  std::string body;
  int status;
  std::string answer;  // an error text, or the whole JSON body when it starts with "{"
};

// {"error":"<text>"} and its line feed, as the handlers write it.
inline std::string ErrorBody(std::string_view text) {
  std::string out = "{\"error\":";
  base::AppendJsonString(out, text);
  return out + "}\n";
}

template <typename CallFn>
void ExpectAnswers(CallFn call, const std::vector<AnswerCase>& cases) {
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    httpclient::Response res = call(c.method, c.path, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.answer.starts_with("{") ? c.answer + "\n" : ErrorBody(c.answer));
    EXPECT_EQ(res.Get("Content-Type"), "application/json");
  }
}

}  // namespace orvel::controlplane::testing
