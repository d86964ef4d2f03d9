/*
 * Checks how an HTTP answer becomes an error and how that error is classified afterwards. Most
 * tests build a Response in memory, pass it to ErrorFromResponse and read the result through
 * AsStatus, the Is predicates and the message. A Status body supplies the fields when there is
 * one; otherwise the code, content type, method and resource imply them. The last test makes
 * errors directly and wraps them, to show that classification looks through the wrapping. No
 * server is involved and the tests share no state.
 */
#include "kube/errors.h"

#include <gtest/gtest.h>

namespace kube {
namespace {

// JSON is the default type, so tests about other bodies have to name theirs. The type matters
// because it decides whether an unparsed body may be quoted in the message.
Response Answer(int status, std::string body, std::string content_type = "application/json") {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers = {{"content-type", std::move(content_type)}};
  return r;
}

TEST(ErrorFromResponse, StatusBodyGivesItsCodeReasonMessageAndDetails) {
  const std::string body = R"({"kind":"Status","apiVersion":"v1","metadata":{},
    "status":"Failure","message":"pods \"x\" not found","reason":"NotFound",
    "details":{"name":"x","kind":"pods"},"code":404})";
  base::Error err = ErrorFromResponse(Answer(404, body));
  const StatusError* s = AsStatus(err);
  // AsStatus returns null when there is no status inside, so this has to stop the test before the
  // pointer is used.
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->code, 404);
  EXPECT_EQ(s->reason, "NotFound");
  EXPECT_EQ(s->message, "pods \"x\" not found");
  EXPECT_EQ(s->details["name"], "x");
  // The parsed body is kept whole next to the fields picked out of it, so parts without a field of
  // their own, such as kind, stay readable.
  EXPECT_EQ(s->status["kind"], "Status");
  EXPECT_EQ(err.Message(), "pods \"x\" not found");
  EXPECT_TRUE(IsNotFound(err));
  EXPECT_FALSE(IsConflict(err));
}

TEST(ErrorFromResponse, ServerReasonWinsOverHttpCode) {
  // A 409 whose Status says AlreadyExists is not a plain conflict.
  base::Error err = ErrorFromResponse(Answer(
      409,
      R"({"kind":"Status","status":"Failure","reason":"AlreadyExists","code":409,"message":"m"})"));
  EXPECT_TRUE(IsAlreadyExists(err));
  // The code 409 on its own would imply Conflict, so this fails if the code is consulted before
  // the reason.
  EXPECT_FALSE(IsConflict(err));
}

TEST(ErrorFromResponse, StatusWithoutCodeTakesTheHttpCode) {
  base::Error err = ErrorFromResponse(Answer(422, R"({"kind":"Status","message":"bad"})"));
  ASSERT_NE(AsStatus(err), nullptr);
  // The body has no code, so the 422 of the HTTP answer fills it in.
  EXPECT_EQ(AsStatus(err)->code, 422);
  // No reason given: classified by code.
  EXPECT_TRUE(IsInvalid(err));
}

// Bodies come from outside and may hold any JSON type in any field. A badly typed field is passed
// over while the rest is still used.
TEST(ErrorFromResponse, FieldsOfTheWrongTypeDoNotThrow) {
  // A kind that is not a string: not a Status, so the code decides.
  base::Error other = ErrorFromResponse(Answer(500, R"({"kind":7,"status":"Failure"})"));
  ASSERT_NE(AsStatus(other), nullptr);
  EXPECT_EQ(AsStatus(other)->code, 500);
  EXPECT_TRUE(IsInternalError(other));
  // Here the kind is right and only the status field is a boolean, so the body still counts as a
  // Status and its reason and message are kept.
  base::Error odd_status = ErrorFromResponse(
      Answer(404, R"({"kind":"Status","status":false,"reason":"NotFound","message":"gone"})"));
  EXPECT_TRUE(IsNotFound(odd_status));
  EXPECT_EQ(odd_status.Message(), "gone");
}

TEST(ErrorFromResponse, AnswersWithoutStatusImplyReasonAndMessageFromCode) {
  struct Case {
    int code;
    std::string reason;
    std::string message;
    // Null where no predicate fits the code, as in the 418 row, which also has an empty reason and
    // a message that names the code.
    bool (*is)(const base::Error&);
  };
  const Case cases[] = {
      {400, "BadRequest", "the server rejected our request for an unknown reason", IsBadRequest},
      {401, "Unauthorized", "the server has asked for the client to provide credentials",
       IsUnauthorized},
      {404, "NotFound", "the server could not find the requested resource", IsNotFound},
      {405, "MethodNotAllowed", "the server does not allow this method on the requested resource",
       IsMethodNotSupported},
      {406, "NotAcceptable",
       "the server was unable to respond with a content type that the client supports",
       IsNotAcceptable},
      {409, "Conflict", "the server reported a conflict", IsConflict},
      {410, "Gone", "the server has removed the requested resource", IsGone},
      {422, "Invalid", "the server rejected our request due to an error in our request", IsInvalid},
      {429, "TooManyRequests",
       "the server has received too many requests and has asked us to try again later",
       IsTooManyRequests},
      {500, "InternalError",
       "an error on the server (\"unknown\") has prevented the request from succeeding",
       IsInternalError},
      {503, "ServiceUnavailable", "the server is currently unable to handle the request",
       IsServiceUnavailable},
      {504, "Timeout",
       "the server was unable to return a response in the time allotted, but may still be "
       "processing the request",
       IsTimeout},
      {418, "", "the server responded with the status code 418 but did not return more information",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // An empty object is valid JSON but has no kind, so it is not a Status and everything has to
    // come from the code.
    base::Error err = ErrorFromResponse(Answer(c.code, "{}"));
    const StatusError* s = AsStatus(err);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->code, c.code);
    EXPECT_EQ(s->reason, c.reason);
    EXPECT_EQ(err.Message(), c.message);
    if (c.is != nullptr) {
      // Testing the wrapped error covers the predicate and the walk down the chain at once.
      EXPECT_TRUE(c.is(base::Wrap(err, "outer")));
    }
    EXPECT_EQ(ReasonForCode(c.code), c.reason);
  }
}

TEST(ErrorFromResponse, TextBodyIsQuotedIntoServerErrors) {
  // The text is trimmed at both ends and otherwise quoted as it came, markup included.
  base::Error err =
      ErrorFromResponse(Answer(502, "  upstream <b>down</b>\n", "text/html; charset=utf-8"));
  EXPECT_EQ(err.Message(),
            "an error on the server (\"upstream <b>down</b>\") has prevented the request from "
            "succeeding");
  // A 502 has no row in the table above, yet it counts as an internal error like a 500.
  EXPECT_TRUE(IsInternalError(err));
  // A body that is neither JSON nor text stays out of the message.
  base::Error binary =
      ErrorFromResponse(Answer(500, "\x01\x02garbage", "application/octet-stream"));
  EXPECT_EQ(binary.Message(),
            "an error on the server (\"unknown\") has prevented the request from succeeding");
  // The forbidden message is the server's own explanation.
  EXPECT_EQ(ErrorFromResponse(Answer(403, "no access", "text/plain")).Message(), "no access");
}

TEST(ErrorFromResponse, DeeplyNestedStatusBodyGivesAnErrorNotACrash) {
  // From an aggregated server or a proxy: 100,000 levels below a Status.
  const int depth = 100000;
  std::string body = R"({"kind":"Status","status":"Failure","code":500,"details":)";
  // Opens one object per level, puts 1 in the innermost and closes them all, plus one brace for
  // the Status itself. The JSON is well formed, so only its depth can be a reason to turn it down.
  for (int i = 0; i < depth; ++i) body += R"({"a":)";
  body += "1";
  body.append(depth, '}');
  body += "}";
  base::Error err =
      ErrorFromResponse(Answer(500, body, "application/json"), "GET", {"", "pods"}, "p");
  EXPECT_TRUE(IsInternalError(err));
  // The message has "unknown" in it, so the body was dropped as a whole and the error built from
  // the HTTP code, with the request appended.
  EXPECT_EQ(err.Message(),
            "an error on the server (\"unknown\") has prevented the request from succeeding "
            "(get pods p)");
  // Arrays nest as deeply as objects can, and here the code 503 alone must decide.
  std::string arrays(depth, '[');
  arrays.append(depth, ']');
  EXPECT_TRUE(IsServiceUnavailable(ErrorFromResponse(Answer(503, arrays, "application/json"))));
}

TEST(ErrorFromResponse, MethodAndResourceRefineTheImpliedForm) {
  // The type says JSON but the body does not parse, so the implied form is used.
  Response conflict = Answer(409, "not json");
  base::Error on_post = ErrorFromResponse(conflict, "POST", {"apps", "deployments"}, "web");
  // The same 409 means different things: on a create the name is taken, on an update the object
  // has changed. Only the reason differs, the message text stays the same.
  EXPECT_TRUE(IsAlreadyExists(on_post));
  EXPECT_EQ(on_post.Message(), "the server reported a conflict (post deployments.apps web)");
  base::Error on_put = ErrorFromResponse(conflict, "PUT", {"", "pods"});
  EXPECT_TRUE(IsConflict(on_put));
  // An empty group leaves no dot after the resource, and a missing name is simply left out.
  EXPECT_EQ(on_put.Message(), "the server reported a conflict (put pods)");
}

TEST(Classification, WalksTheWrapChainAndIgnoresOtherErrors) {
  base::Error nf = NewNotFound({"", "pods"}, "p1");
  EXPECT_EQ(nf.Message(), "pods \"p1\" not found");
  base::Error wrapped = base::Wrap(base::Wrap(nf, "getting resource"), "getting current state");
  // Each wrap puts its text in front, so the outermost context is read first.
  EXPECT_EQ(wrapped.Message(), "getting current state: getting resource: pods \"p1\" not found");
  EXPECT_TRUE(IsNotFound(wrapped));
  EXPECT_EQ(ReasonOf(wrapped), "NotFound");
  // The text equals that of the real NotFound error, but there is no status behind it. Messages
  // are never parsed to classify an error.
  EXPECT_FALSE(IsNotFound(base::Error("pods \"p1\" not found")));
  EXPECT_EQ(AsStatus(base::Error("plain")), nullptr);

  EXPECT_EQ(NewAlreadyExists({"apps", "deployments"}, "d").Message(),
            "deployments.apps \"d\" already exists");
  EXPECT_TRUE(IsConflict(NewConflict({"", "configmaps"}, "c", "the object has been modified")));
  EXPECT_EQ(NewConflict({"", "configmaps"}, "c", "the object has been modified").Message(),
            "Operation cannot be fulfilled on configmaps \"c\": the object has been modified");
  // The first argument holds a kind here, not a plural resource as in the calls above, and the
  // message prints it in the same name.group form.
  EXPECT_EQ(NewInvalid({"apps", "Deployment"}, "d", "spec.replicas: must be >= 0").Message(),
            "Deployment.apps \"d\" is invalid: spec.replicas: must be >= 0");
  // A known reason is not overridden by the code.
  base::Error gone_as_404 = ErrorFromStatus({{"code", 404}, {"reason", "Gone"}, {"message", "x"}});
  // The code is a fallback for a missing reason, as with the 422 earlier. Here the reason is
  // known, so 404 does not count.
  EXPECT_FALSE(IsNotFound(gone_as_404));
  EXPECT_TRUE(IsGone(gone_as_404));
}

}  // namespace
}  // namespace kube
