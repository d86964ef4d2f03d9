// The Patcher's own logic: error decoration, the retry loop's counts and
// pauses, the options it hands on, and the fallback's edges. The helper and
// the transport here are in-process recorders; the behaviour against a real
// server is covered by the dynamic client's tests.
#include "client/apply.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "json/json.h"
#include "kube/errors.h"

namespace client {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

kube::Unstructured Obj(std::string_view text) { return kube::Unstructured(*::json::Parse(text)); }

// Builds the error from a Status object as the server would send it. The name x in details lets a
// test see that the payload survives decoration.
base::Error StatusError(int code, std::string_view reason, std::string_view message) {
  return kube::ErrorFromStatus({{"kind", "Status"},
                                {"apiVersion", "v1"},
                                {"status", "Failure"},
                                {"code", code},
                                {"reason", reason},
                                {"message", message},
                                {"details", {{"name", "x"}}}});
}

std::unexpected<base::Error> Status(int code, std::string_view reason, std::string_view message) {
  return base::Fail(StatusError(code, reason, message));
}

// Records every call; answers from queues (the last answer repeats).
class FakeHelper : public helper {
 public:
  // Answers for each kind of call, handed out in order by Next. A test fills only the queues it
  // expects to be used.
  std::deque<base::Result<kube::Unstructured>> patches, gets, creates;
  std::vector<std::string> patch_bodies;
  std::vector<kube::PatchOptions> patch_options;
  std::vector<Json> created;
  std::vector<kube::CreateOptions> create_options;
  // Counts each read, both the re-reads after a conflict and the checks whether a deleted object
  // is gone.
  int get_calls = 0;

  base::Result<kube::Unstructured> Create(std::string_view, bool, const kube::RuntimeObject& obj,
                                          const kube::CreateOptions* options) override {
    created.push_back(obj.ToJson());
    // Missing options are recorded as defaults, so create_options[i] belongs to created[i].
    create_options.push_back(options ? *options : kube::CreateOptions{});
    return Next(creates);
  }
  base::Result<kube::Unstructured> Get(std::string_view, std::string_view, bool) override {
    ++get_calls;
    return Next(gets);
  }
  base::Result<kube::Unstructured> Patch(std::string_view, std::string_view, std::string_view,
                                         std::string_view data,
                                         const kube::PatchOptions* options) override {
    // Copied, because data is only a view of the caller's text.
    patch_bodies.emplace_back(data);
    patch_options.push_back(options ? *options : kube::PatchOptions{});
    return Next(patches);
  }

 private:
  // Hands out the front answer and keeps the last one in place: a queue of A and B gives A, B, B
  // and so on. An empty queue yields an error instead of undefined behaviour, so an unplanned call
  // shows up in the outcome.
  static base::Result<kube::Unstructured> Next(std::deque<base::Result<kube::Unstructured>>& q) {
    if (q.empty()) return base::Fail("no answer queued");
    auto front = q.front();
    if (q.size() > 1) q.pop_front();
    return front;
  }
};

// Answers every request with `answer` (200 unless a test changes it) and
// records it.
class RecordingTransport : public kube::Transport {
 public:
  std::vector<kube::Request> requests;
  kube::Response answer{200, R"({"kind":"Status","status":"Success"})", {}};
  base::Result<kube::Response> Do(const kube::Request& r) override {
    requests.push_back(r);
    return answer;
  }
  std::vector<base::Result<kube::Response>> DoAll(std::span<const kube::Request> rs) override {
    std::vector<base::Result<kube::Response>> out;
    for (const auto& r : rs) out.push_back(Do(r));
    return out;
  }
  kube::TransportStats Stats() const override { return {requests.size(), 0}; }
};

// The recorded configuration agrees with the live data, a being 1 in both, so a patch holds only
// what the test's own configuration changes. The uid u1 marks this object in the results.
const kube::Unstructured kLive = Obj(
    R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"x","namespace":"n","resourceVersion":"7","uid":"u1",
        "annotations":{"kubectl.kubernetes.io/last-applied-configuration":"{\"apiVersion\":\"v1\",\"data\":{\"a\":\"1\"},\"kind\":\"ConfigMap\",\"metadata\":{\"name\":\"x\",\"namespace\":\"n\"}}\n"}},
        "data":{"a":"1"}})");
// Changes a from 1 to 2, which makes the patch {"data":{"a":"2"}}.
const std::string kChanged =
    R"({"apiVersion":"v1","data":{"a":"2"},"kind":"ConfigMap","metadata":{"name":"x","namespace":"n"}})";

// The Patcher is given plain pointers to the helper, clock and dynamic client, so they are
// declared before it and destroyed after it. Reads, patches and creates go to the helper, while
// the delete of the fallback goes through the dynamic client to the recording transport. The fake
// clock records pauses and moves on by them without real waiting.
struct PatcherFixture : ::testing::Test {
  FakeHelper h;
  base::FakeClock clock;
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  DynamicInterface dynamic{transport};
  Patcher p;
  void SetUp() override {
    p.Helper = &h;
    p.BackOff = &clock;
    p.DynamicClient = &dynamic;
    p.Mapping = {{"", "v1", "configmaps"}, {"", "v1", "ConfigMap"}, "namespace"};
    // The window for the fallback's wait and the creates after it; with one check per second it
    // allows checks at 0 to 5 seconds.
    p.Timeout = 5s;
  }
};

// A status error gets a new message and stays a status error with its details; an error that
// merely wraps one gets an extra layer of context, through which the conflict can still be
// recognised.
TEST(AddSourceToErrTest, DecoratesStatusErrorsAndWrapsOthers) {
  const base::Error conflict = StatusError(409, "Conflict", "the object has been modified");
  base::Error decorated = addSourceToErr("applying patch", "dir/a b.yaml", conflict);
  EXPECT_EQ(decorated.Message(),
            "error when applying patch \"dir/a b.yaml\": the object has been modified");
  ASSERT_NE(decorated.Payload<kube::StatusError>(), nullptr);
  EXPECT_EQ(decorated.Payload<kube::StatusError>()->details["name"], "x");
  EXPECT_TRUE(kube::IsConflict(decorated));

  // A status error that is only wrapped is not the error itself.
  const base::Error wrapped = base::Wrap(conflict, "patching");
  EXPECT_EQ(addSourceToErr("v", "-", wrapped).Message(),
            "failed for v \"-\": patching: the object has been modified");
  EXPECT_TRUE(kube::IsConflict(addSourceToErr("v", "-", wrapped)));
  // An empty source leaves the error's message as it is.
  EXPECT_EQ(addSourceToErr("v", "", wrapped).Message(), wrapped.Message());
}

// The patch is parsed, metadata is created if missing, and the version is set beside what is
// already there. A patch or metadata that is not an object is an error, as is text that is not
// JSON.
TEST(AddResourceVersionTest, SetsTheVersionInThePatch) {
  EXPECT_EQ(*addResourceVersion(R"({"data":{"a":"1"}})", "42"),
            R"({"data":{"a":"1"},"metadata":{"resourceVersion":"42"}})");
  EXPECT_EQ(*addResourceVersion(R"({"metadata":{"labels":{"b":"c"}}})", "1"),
            R"({"metadata":{"labels":{"b":"c"},"resourceVersion":"1"}})");
  EXPECT_FALSE(addResourceVersion("[1]", "1").has_value());
  EXPECT_FALSE(addResourceVersion(R"({"metadata":"x"})", "1").has_value());
  EXPECT_FALSE(addResourceVersion("{", "1").has_value());
}

TEST_F(PatcherFixture, NothingToChangeSendsNothing) {
  const std::string same =
      R"({"apiVersion":"v1","data":{"a":"1"},"kind":"ConfigMap","metadata":{"name":"x","namespace":"n"}})";
  // The comparison yields {}, so the live object is returned as it stands and no patch is sent.
  PatchOutcome out = p.Patch(kLive, same, "-", "n", "x");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.patch, "{}");
  EXPECT_EQ(out.object->GetUID(), "u1");
  EXPECT_TRUE(h.patch_bodies.empty());
}

// One attempt and five retries make six patches. Each retry first reads the object again, giving
// five reads, and the first retry goes at once, giving four pauses of one second. Without Force
// the conflict is returned and nothing is deleted.
TEST_F(PatcherFixture, ConflictsOnEveryAttemptAreRetriedWithPauses) {
  h.patches = {Status(409, "Conflict", "modified")};
  h.gets = {kLive};
  p.Retries = 0;  // means maxPatchRetry
  PatchOutcome out = p.Patch(kLive, kChanged, "-", "n", "x");
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(kube::IsConflict(*out.error));
  // The default is written back into the field, so a later call on the same Patcher sees 5.
  EXPECT_EQ(p.Retries, 5);
  EXPECT_EQ(h.patch_bodies.size(), 6u);
  EXPECT_EQ(h.get_calls, 5);
  EXPECT_EQ(clock.Sleeps(), std::vector<base::Duration>(4, 1s));
  EXPECT_TRUE(transport->requests.empty());
}

TEST_F(PatcherFixture, ResourceVersionAndDryRunReachThePatch) {
  h.patches = {kLive};
  // Put into the patch body, so the server refuses the patch if the object has moved on from
  // version 7.
  p.ResourceVersion = "7";
  p.ServerDryRun = true;
  PatchOutcome out = p.Patch(kLive, kChanged, "-", "n", "x");
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(h.patch_bodies.size(), 1u);
  EXPECT_EQ(h.patch_bodies[0], R"({"data":{"a":"2"},"metadata":{"resourceVersion":"7"}})");
  EXPECT_TRUE(h.patch_options[0].dry_run);
}

TEST_F(PatcherFixture, ChangedKindFailsThePrecondition) {
  const std::string other =
      R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"x","namespace":"n"}})";
  // The patch would change kind from ConfigMap to Secret, so it is refused here, before a request
  // is made.
  PatchOutcome out = p.Patch(kLive, other, "-", "n", "x");
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error->Message().starts_with(
      "failed for at least one of apiVersion, kind and name was changed \"-\": "))
      << out.error->Message();
  EXPECT_TRUE(h.patch_bodies.empty());
}

// An invalid patch is not tried again: with Force the object is deleted, awaited until a read says
// NotFound, and created from the new configuration.
TEST_F(PatcherFixture, InvalidGoesStraightToTheFallback) {
  struct Case {
    // The value -1 leaves gracePeriodSeconds out of the delete options, while 0 is written;
    // cascade chooses between Foreground and Orphan.
    int64_t grace;
    bool cascade;
    bool dry_run;
    std::string want_body;
  };
  const Case cases[] = {
      {-1, true, false,
       R"({"apiVersion":"v1","kind":"DeleteOptions","propagationPolicy":"Foreground"})"},
      {0, false, true,
       R"({"apiVersion":"v1","dryRun":["All"],"gracePeriodSeconds":0,"kind":"DeleteOptions","propagationPolicy":"Orphan"})"},
  };
  for (const Case& c : cases) {
    // Records and queues belong to one row, so each row gets a new helper; the transport is shared
    // and has to be cleared.
    FakeHelper fresh;
    fresh.patches = {Status(422, "Invalid", "field is immutable")};
    fresh.gets = {Status(404, "NotFound", "gone")};
    fresh.creates = {Obj(R"({"kind":"ConfigMap","metadata":{"uid":"u2"}})")};
    transport->requests.clear();
    p.Helper = &fresh;
    p.Force = true;
    p.GracePeriod = c.grace;
    p.Cascade = c.cascade;
    p.ServerDryRun = c.dry_run;
    PatchOutcome out = p.Patch(kLive, kChanged, "-", "n", "x");
    ASSERT_TRUE(out.ok()) << out.error->Message();
    EXPECT_EQ(out.object->GetUID(), "u2");
    // After a re-creation the patch reported is the whole configuration, not the difference.
    EXPECT_EQ(out.patch, kChanged);
    EXPECT_EQ(fresh.patch_bodies.size(), 1u);  // never retried
    ASSERT_EQ(transport->requests.size(), 1u);
    EXPECT_EQ(transport->requests[0].method, "DELETE");
    EXPECT_EQ(transport->requests[0].path, "/api/v1/namespaces/n/configmaps/x");
    EXPECT_EQ(transport->requests[0].body, c.want_body);
    ASSERT_EQ(fresh.created.size(), 1u);
    EXPECT_EQ(fresh.created[0]["data"]["a"], "2");
  }
}

// A patch the server refuses for an object whose configuration is the one
// last applied carries only what the server or another writer put on the
// object: the object is kept and the refusal handed back, never deleted.
TEST_F(PatcherFixture, RefusedPatchOfAnUnchangedConfigurationKeepsTheObject) {
  // The live object drifted from its record (a = "9"); the configuration
  // is the recorded one, so the patch puts a = "1" back.
  kube::Unstructured drifted = kLive;
  drifted.Object()["data"]["a"] = "9";
  kube::Unstructured reread = drifted;
  // A different uid shows whether the object handed back is the one passed in, u1, or the one read
  // again after a conflict, u3.
  reread.Object()["metadata"]["uid"] = "u3";
  kube::Unstructured unrecorded = drifted;
  // Without the recorded configuration it cannot be known that nothing changed, so this case goes
  // on to the delete.
  unrecorded.Object()["metadata"].erase("annotations");
  const std::string unchanged =
      R"({"apiVersion":"v1","data":{"a":"1"},"kind":"ConfigMap","metadata":{"annotations":{"kubectl.kubernetes.io/last-applied-configuration":"{\"apiVersion\":\"v1\",\"data\":{\"a\":\"1\"},\"kind\":\"ConfigMap\",\"metadata\":{\"name\":\"x\",\"namespace\":\"n\"}}\n"},"name":"x","namespace":"n"}})";
  struct Case {
    std::string name;
    kube::Unstructured live;
    std::string modified;
    base::Error answer;
    bool force;
    std::string want_refused;  // reason of the refusal handed back; "" for none
    std::string want_uid;      // of the object returned; "" for none
    bool want_delete;
  };
  const base::Error invalid = StatusError(422, "Invalid", "spec: Forbidden: may not change");
  const base::Error conflict = StatusError(409, "Conflict", "the object has been modified");
  const Case cases[] = {
      {"invalid, unchanged", drifted, unchanged, invalid, true, "Invalid", "u1", false},
      {"conflicting on every attempt, unchanged", drifted, unchanged, conflict, true, "Conflict",
       "u3", false},
      {"invalid, changed", drifted, kChanged, invalid, true, "", "u2", true},
      {"invalid, no record on the object", unrecorded, unchanged, invalid, true, "", "u2", true},
      {"invalid, unchanged, without the fallback", drifted, unchanged, invalid, false, "", "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHelper fresh;
    fresh.patches = {base::Fail(c.answer)};
    // With two retries the conflict row reads twice and never reaches NotFound. The rows that
    // delete read only during the wait: three checks still find the object, and the fourth, three
    // seconds into the five-second window, finds it gone.
    fresh.gets = {reread, reread, reread, Status(404, "NotFound", "gone")};
    fresh.creates = {Obj(R"({"kind":"ConfigMap","metadata":{"uid":"u2"}})")};
    transport->requests.clear();
    p.Helper = &fresh;
    p.Force = c.force;
    p.Retries = 2;
    PatchOutcome out = p.Patch(c.live, c.modified, "-", "n", "x");
    // A refusal of an unchanged configuration counts as success under Force, with the refusal
    // given in out.refused; without Force it is an ordinary error.
    EXPECT_EQ(out.ok(), c.force) << (out.ok() ? "" : out.error->Message());
    EXPECT_EQ(std::string(out.refused ? kube::ReasonOf(*out.refused) : ""), c.want_refused);
    EXPECT_EQ(out.object ? out.object->GetUID() : "", c.want_uid);
    EXPECT_EQ(!transport->requests.empty() && transport->requests[0].method == "DELETE",
              c.want_delete);
    EXPECT_EQ(fresh.created.size(), c.want_delete ? 1u : 0u);
    ASSERT_FALSE(fresh.patch_bodies.empty());
    EXPECT_EQ(fresh.patch_bodies[0].find(R"("data":{"a":)"), 1u) << fresh.patch_bodies[0];
  }
}

TEST_F(PatcherFixture, FailuresOnTheWayToTheFallbackEndTheApply) {
  // Each failure is returned as it came; nothing after it is sent.
  struct Case {
    std::string name;
    std::deque<base::Result<kube::Unstructured>> patches, gets;
    bool force;
    int delete_status;  // 0: the delete succeeds
    bool (*want)(const base::Error&);
    int want_gets;
    size_t want_deletes;
  };
  const std::string refused =
      R"({"kind":"Status","apiVersion":"v1","status":"Failure","code":403,"reason":"Forbidden","message":"no delete"})";
  // In the first row a lasting conflict would lead to the fallback, yet the failed re-read ends
  // the apply with no delete. In the third the first check still finds the object and the second
  // fails, which gives two reads and one delete.
  const Case cases[] = {
      {"re-read in the conflict retry not found",
       {Status(409, "Conflict", "modified")},
       {Status(404, "NotFound", "gone")},
       true,
       0,
       kube::IsNotFound,
       1,
       0},
      {"delete of the fallback refused",
       {Status(422, "Invalid", "immutable")},
       {Status(404, "NotFound", "gone")},
       true,
       403,
       kube::IsForbidden,
       0,
       1},
      {"read while waiting for the deletion fails",
       {Status(422, "Invalid", "immutable")},
       {kLive, Status(500, "InternalError", "etcd down")},
       true,
       0,
       kube::IsInternalError,
       2,
       1},
      {"invalid without force",
       {Status(422, "Invalid", "immutable")},
       {Status(404, "NotFound", "gone")},
       false,
       0,
       kube::IsInvalid,
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHelper fresh;
    fresh.patches = c.patches;
    fresh.gets = c.gets;
    fresh.creates = {kLive};
    transport->requests.clear();
    transport->answer = c.delete_status == 0
                            ? kube::Response{200, R"({"kind":"Status","status":"Success"})", {}}
                            : kube::Response{c.delete_status, refused, {}};
    p.Helper = &fresh;
    p.Force = c.force;
    PatchOutcome out = p.Patch(kLive, kChanged, "-", "n", "x");
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(c.want(*out.error)) << out.error->Message();
    EXPECT_FALSE(out.object.has_value());
    EXPECT_EQ(fresh.get_calls, c.want_gets);
    EXPECT_EQ(transport->requests.size(), c.want_deletes);
    EXPECT_TRUE(fresh.created.empty());
  }
}

TEST_F(PatcherFixture, FallbackReportsBothFailedCreatesAndRestoresWithoutServerFields) {
  h.patches = {Status(422, "Invalid", "immutable")};
  h.gets = {Status(404, "NotFound", "gone")};
  // The first answer is for the new configuration, the second for putting the old object back.
  // When both fail the message names both, the first one as the occasion.
  h.creates = {Status(422, "Invalid", "bad desired"),
               Status(500, "InternalError", "restore broke")};
  p.Force = true;
  PatchOutcome out = p.Patch(kLive, kChanged, "-", "n", "x");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->Message(), "restore object when bad desired occurred: restore broke");
  EXPECT_FALSE(out.object.has_value());
  ASSERT_EQ(h.created.size(), 2u);
  // The restored body keeps name and annotations but not uid and resourceVersion, which belong to
  // the deleted object; a server refuses a create that sets resourceVersion.
  const Json& meta = h.created[1]["metadata"];
  EXPECT_FALSE(meta.contains("resourceVersion"));
  EXPECT_FALSE(meta.contains("uid"));
  EXPECT_EQ(meta["name"], "x");
  EXPECT_TRUE(meta["annotations"].contains("kubectl.kubernetes.io/last-applied-configuration"));
}

TEST_F(PatcherFixture, FallbackAfterARereadRestoresTheObjectReadLast) {
  // The first patch conflicts; the one computed against the fresh read is
  // refused as invalid, the re-creation fails, and the restore brings back
  // what was read last, not the object the apply started from.
  kube::Unstructured reread = kLive;
  reread.Object()["metadata"]["uid"] = "u9";
  reread.Object()["metadata"]["resourceVersion"] = "8";
  reread.Object()["data"]["a"] = "9";
  h.patches = {Status(409, "Conflict", "modified"), Status(422, "Invalid", "immutable")};
  h.gets = {reread, Status(404, "NotFound", "gone")};
  h.creates = {Status(422, "Invalid", "bad desired"),
               Obj(R"({"kind":"ConfigMap","metadata":{"uid":"u3"}})")};
  p.Force = true;
  p.Retries = 3;
  // Has to reach the delete and both creates as well as the patch; a single request without it
  // would change the real object.
  p.ServerDryRun = true;
  PatchOutcome out = p.Patch(kLive, kChanged, "-", "n", "x");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->Message(), "bad desired");
  // The outcome holds an error and an object together here: the apply failed, and the object is
  // the restored one.
  ASSERT_TRUE(out.object.has_value());
  EXPECT_EQ(out.object->GetUID(), "u3");
  EXPECT_EQ(h.patch_bodies.size(), 2u);
  EXPECT_EQ(h.get_calls, 2);  // the re-read, then one check of the wait
  EXPECT_TRUE(clock.Sleeps().empty());
  ASSERT_EQ(h.created.size(), 2u);
  EXPECT_EQ(h.created[0]["data"]["a"], "2");
  EXPECT_EQ(h.created[1]["data"]["a"], "9");
  for (const kube::CreateOptions& o : h.create_options) EXPECT_TRUE(o.dry_run);
  ASSERT_EQ(transport->requests.size(), 1u);
  EXPECT_NE(transport->requests[0].body.find(R"("dryRun":["All"])"), std::string::npos);
}

// Conflicts that outlast the retries lead to the fallback too under Force. The delete is accepted
// but the object never goes away, so nothing may be created while the name is taken.
TEST_F(PatcherFixture, ObjectThatStaysTimesOutWithoutCreating) {
  h.patches = {Status(409, "Conflict", "modified")};
  h.gets = {kLive};
  p.Force = true;
  p.Retries = 1;
  PatchOutcome out = p.Patch(kLive, kChanged, "-", "n", "x");
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(IsWaitTimeout(*out.error));
  EXPECT_TRUE(h.created.empty());
  EXPECT_EQ(h.patch_bodies.size(), 2u);
  // One re-read in the retry loop, then a check at once and one per second.
  EXPECT_EQ(h.get_calls, 1 + 6);
  EXPECT_EQ(clock.Sleeps(), std::vector<base::Duration>(5, 1s));
}

TEST_F(PatcherFixture, CreatesRunInWhatIsLeftOfTheWindow) {
  // Gone at the third check, two seconds in: both creates may take the
  // three seconds left, and no more.
  h.patches = {Status(422, "Invalid", "immutable")};
  // The checks fall at 0, 1 and 2 seconds; 5 minus 2 leaves 3. The fake clock does not move during
  // the first create, so the restoring one gets 3 seconds as well.
  h.gets = {kLive, kLive, Status(404, "NotFound", "gone")};
  h.creates = {Status(422, "Invalid", "bad desired"), kLive};
  p.Force = true;
  PatchOutcome out = p.Patch(kLive, kChanged, "-", "n", "x");
  ASSERT_EQ(h.create_options.size(), 2u);
  for (const kube::CreateOptions& o : h.create_options) EXPECT_EQ(o.timeout, 3s);

  // The option reaches the request.
  kube::Unstructured obj = kLive;
  kube::CreateOptions options;
  options.timeout = 1500ms;
  ASSERT_TRUE(dynamic.Resource({"", "v1", "configmaps"}).Namespace("n").Create(obj, options));
  ASSERT_FALSE(transport->requests.empty());
  EXPECT_EQ(transport->requests.back().timeout, 1500ms);
}

TEST_F(PatcherFixture, NoCreateStartsAfterTheWindow) {
  // Gone only at the check on the window's last instant.
  h.patches = {Status(422, "Invalid", "immutable")};
  // Six checks at 0 to 5 seconds; the last sees the object gone with nothing left of the window,
  // so neither the new nor the old object is created.
  h.gets = {kLive, kLive, kLive, kLive, kLive, Status(404, "NotFound", "gone")};
  h.creates = {kLive};
  p.Force = true;
  PatchOutcome out = p.Patch(kLive, kChanged, "-", "n", "x");
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(IsWaitTimeout(*out.error));
  EXPECT_EQ(out.error->Message(),
            "timed out: the time window of 5s ended before the object was created");
  EXPECT_TRUE(h.created.empty());
}

TEST_F(PatcherFixture, FailedPatchOfASecretQuotesNoValue) {
  // The last-applied text is cut off, so no patch can be computed; the
  // message quotes all three configurations.
  const kube::Unstructured live = Obj(
      R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"x","namespace":"n",
          "annotations":{"kubectl.kubernetes.io/last-applied-configuration":"{\"data\":{\"pw\":\"b2xkLXB3\"}"}},
          "data":{"pw":"b2xkLXB3"}})");
  const std::string desired =
      R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"x","namespace":"n"},)"
      R"("data":{"pw":"bmV3LXB3"},"stringData":{"token":"plain-token"}})";
  PatchOutcome out = p.Patch(live, desired, "-", "n", "x");
  ASSERT_FALSE(out.ok());
  const std::string& msg = out.error->Message();
  // The original cannot be parsed and is therefore hidden as a whole, while modified keeps its
  // structure and loses only the values. rfind with position 0 tests for a prefix.
  EXPECT_EQ(msg.rfind("failed for creating patch with original: REDACTED, modified: {", 0), 0u)
      << msg;
  EXPECT_NE(msg.find(R"("pw":"REDACTED")"), std::string::npos) << msg;
  for (const char* value : {"b2xkLXB3", "bmV3LXB3", "plain-token"}) {
    EXPECT_EQ(msg.find(value), std::string::npos) << msg;
  }
  EXPECT_TRUE(h.patch_bodies.empty());

  // A ConfigMap's message still shows its values.
  kube::Unstructured cm = live;
  cm.Object()["kind"] = "ConfigMap";
  std::string cm_desired = desired;
  // Replaces the first occurrence, which is the value of kind; both sides have to change, or the
  // comparison would be of two different kinds.
  cm_desired.replace(cm_desired.find("Secret"), 6, "ConfigMap");
  PatchOutcome plain = p.Patch(cm, cm_desired, "-", "n", "x");
  ASSERT_FALSE(plain.ok());
  EXPECT_NE(plain.error->Message().find("bmV3LXB3"), std::string::npos);
}

TEST(ClearServerAssignedFieldsTest, KeepsTheContent) {
  kube::Unstructured obj = Obj(
      R"({"kind":"X","metadata":{"name":"a","uid":"u","resourceVersion":"1","generation":2,"creationTimestamp":"t",
          "managedFields":[],"selfLink":"/x","labels":{"l":"v"},"finalizers":["f"]},"spec":{"s":1}})");
  // Works on the object in place and removes uid, resourceVersion, generation, creationTimestamp,
  // managedFields and selfLink. Labels and finalizers stay, since they are part of what a restore
  // has to bring back.
  clearServerAssignedFields(obj);
  EXPECT_EQ(
      obj.Object(),
      Json::parse(
          R"({"kind":"X","metadata":{"name":"a","labels":{"l":"v"},"finalizers":["f"]},"spec":{"s":1}})"));
}

}  // namespace
}  // namespace client
