/*
 * Finds the running control plane through the environment, talks to it with libcurl, and builds on
 * that what tests start from: resource definitions that are already served and a fresh namespace.
 * The state directory is read once, on first use. Requests all pass through RawRequestAs, which
 * reports a transport failure as status 0 and not as an exception, so callers have to check the
 * status.
 */
#include "testing/controlplane.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace testing_support {
namespace {

// A missing file gives an empty string. Line ends are trimmed because the text goes into a URL or
// a header, where a newline would spoil the request.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

const ControlPlane* Load() {
  const char* dir = std::getenv("QUILLON_CONTROLPLANE_DIR");
  if (dir == nullptr || *dir == '\0') return nullptr;
  auto* cp = new ControlPlane;
  cp->dir = dir;
  cp->server = ReadFile(cp->dir + "/server");
  cp->token = ReadFile(cp->dir + "/token");
  cp->kubeconfig = cp->dir + "/kubeconfig";
  cp->ca_file = cp->dir + "/pki/ca.crt";
  cp->client_cert = cp->dir + "/pki/admin.crt";
  cp->client_key = cp->dir + "/pki/admin.key";
  // Requests need both the address and the token, so a directory lacking either counts as no
  // control plane. The other files are not checked here.
  if (cp->server.empty() || cp->token.empty()) {
    delete cp;
    return nullptr;
  }
  return cp;
}

// Curl may deliver a body in several pieces, hence the append. Returning a count other than size *
// n would make it abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

const ControlPlane& GetControlPlane() {
  // The result is kept for the whole process, a null one included, so setting the variable later
  // has no effect. Without a control plane each call records a failure and returns the empty
  // object.
  static const ControlPlane* cp = Load();
  if (cp == nullptr) {
    ADD_FAILURE() << "no local control plane: run through ctest, or set "
                     "QUILLON_CONTROLPLANE_DIR to a started control plane's directory";
    static const ControlPlane empty;
    return empty;
  }
  return *cp;
}

RawResponse RawRequest(const std::string& method, const std::string& path, const std::string& body,
                       const std::string& content_type) {
  return RawRequestAs("", method, path, body, content_type);
}

RawResponse RawRequestAs(const std::string& user, const std::string& method,
                         const std::string& path, const std::string& body,
                         const std::string& content_type) {
  const ControlPlane& cp = GetControlPlane();
  RawResponse out;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return out;
  const std::string url = cp.server + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Names the verb explicitly; left to itself curl would choose GET, or POST as soon as POSTFIELDS
  // is set, and PATCH or DELETE could not be sent.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, cp.ca_file.c_str());
  // The star turns off proxies, those from the environment included, so requests go straight to
  // the server.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_slist* headers = nullptr;
  const std::string auth = "Authorization: Bearer " + cp.token;
  headers = curl_slist_append(headers, auth.c_str());
  const std::string as = "Impersonate-User: " + user;
  if (!user.empty()) headers = curl_slist_append(headers, as.c_str());
  headers = curl_slist_append(headers, "Accept: application/json");
  if (!body.empty()) {
    const std::string ct = "Content-Type: " + content_type;
    headers = curl_slist_append(headers, ct.c_str());
    // Curl keeps only the pointer, so body must stay alive until curl_easy_perform returns. The
    // explicit size stops curl from measuring the body up to its first NUL.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  // Status is set only after a complete transfer; otherwise it stays 0, though body may already
  // hold part of an answer.
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return out;
}

nlohmann::json SimpleCRD(const std::string& group, const std::string& kind,
                         const std::string& plural, bool namespaced) {
  std::string singular;
  // The inner cast is needed because tolower is undefined for negative char values. Kind Widget
  // gives the singular widget.
  for (char c : kind) singular += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const nlohmann::json open = {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}};
  // The API requires the name to be plural.group, and exactly one version to be marked as storage.
  return {{"apiVersion", "apiextensions.k8s.io/v1"},
          {"kind", "CustomResourceDefinition"},
          {"metadata", {{"name", plural + "." + group}}},
          {"spec",
           {{"group", group},
            {"scope", namespaced ? "Namespaced" : "Cluster"},
            {"names", {{"plural", plural}, {"singular", singular}, {"kind", kind}}},
            {"versions",
             {{{"name", "v1"},
               {"served", true},
               {"storage", true},
               {"subresources", {{"status", nlohmann::json::object()}}},
               {"schema", {{"openAPIV3Schema", open}}}}}}}}};
}

void InstallCRD(const nlohmann::json& crd) {
  const RawResponse r =
      RawRequest("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", crd.dump());
  // 409 means the definition exists; its stored content is left as it is, even if crd differs.
  ASSERT_TRUE(r.status == 201 || r.status == 409) << r.status << " " << r.body;
  const std::string group = crd["spec"]["group"];
  const std::string version = crd["spec"]["versions"][0]["name"];
  const std::string plural = crd["spec"]["names"]["plural"];
  // A new definition is not usable at once: requests for its resource give 404 until the server
  // has set it up. Only the first version listed in crd is waited for.
  const bool served = Eventually([&] {
    const RawResponse d = RawRequest("GET", "/apis/" + group + "/" + version);
    if (d.status != 200) return false;
    const auto list = nlohmann::json::parse(d.body, nullptr, false);
    if (!list.is_object()) return false;
    for (const auto& res : list.value("resources", nlohmann::json::array())) {
      if (res.value("name", "") == plural) return true;
    }
    return false;
  });
  ASSERT_TRUE(served) << "resource " << plural << "." << group << " never served";
}

void ControlPlaneTest::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string base = std::string("t-") + info->test_suite_name() + "-" + info->name();
  std::string name;
  // Namespace names allow lower-case letters, digits and dashes only, so suite FixtureTest with
  // test A_b gives t-fixturetest-a-b.
  for (char c : base) {
    const auto u = static_cast<unsigned char>(c);
    name += std::isalnum(u) ? static_cast<char>(std::tolower(u)) : '-';
  }
  // 52 characters, a dash and 6 random ones make at most 59, within the limit of 63 for a
  // namespace name.
  name.resize(std::min<size_t>(name.size(), 52));
  while (!name.empty() && name.back() == '-') name.pop_back();
  std::random_device rd;
  static const char kAlnum[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  name += '-';
  for (int i = 0; i < 6; ++i) name += kAlnum[rd() % 36];
  // Stored before the request, so TearDown, which gtest runs even after a fatal failure in SetUp,
  // still tries to delete the namespace.
  namespace_ = name;
  const RawResponse r = RawRequest(
      "POST", "/api/v1/namespaces",
      nlohmann::json{
          {"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", namespace_}}}}
          .dump());
  ASSERT_EQ(r.status, 201) << "create namespace " << namespace_ << ": " << r.body;
}

void ControlPlaneTest::TearDown() {
  // The answer is not checked, and the server empties the namespace after replying, so its objects
  // may outlive the test for a while.
  if (!namespace_.empty()) RawRequest("DELETE", "/api/v1/namespaces/" + namespace_);
}

}  // namespace testing_support
