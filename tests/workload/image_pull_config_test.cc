// The image pull configuration read from real Secrets on the local control
// plane.
#include "workload/image_pull_config.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kube/builtin_types.h"
#include "kube/client.h"
#include "kube/config.h"
#include "kube/errors.h"
#include "testing/controlplane.h"

namespace workload {
namespace {

class ImagePullConfigTest : public testing_support::ControlPlaneTest {
 protected:
  void SetUp() override {
    // Must come first: the kubeconfig used next belongs to the control plane that the base class
    // provides.
    ControlPlaneTest::SetUp();
    auto config = kube::LoadKubeconfigFile(cp().kubeconfig);
    ASSERT_TRUE(config.has_value());
    // Kept beside the client so that a test can derive a second client with other credentials from
    // it.
    config_ = *config;
    auto made = kube::Client::New(config_);
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    client_ = std::move(*made);
  }

  void CreateSecret(const std::string& name, const std::string& type,
                    const std::map<std::string, std::string>& data) {
    kube::Secret s;
    // Secrets go into the test's own namespace, which the lookup in another namespace relies on.
    s.SetNamespace(ns());
    s.SetName(name);
    s.type = type;
    s.data = data;
    ASSERT_TRUE(client_->Create(s).has_value());
  }

  // Builds only the reference to a Secret; nothing is created, so it can also name one that does
  // not exist.
  std::shared_ptr<ImagePullSecretConfig> Named(const std::string& ns, const std::string& name) {
    auto c = std::make_shared<ImagePullSecretConfig>();
    c->Namespace = ns;
    c->Name = name;
    return c;
  }

  kube::RestConfig config_;
  std::unique_ptr<kube::Client> client_;
};

TEST_F(ImagePullConfigTest, JudgesTheSecretByItsKeysAlone) {
  const std::string docker = R"({"auths":{"registry.quillon.dev":{"auth":"dTpw"}}})";
  const std::string ca = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  struct Case {
    // Also used as the name of the Secret, so it has to be a valid Kubernetes object name and
    // differ from the others, which all live in one namespace.
    std::string name;
    std::string type;
    std::map<std::string, std::string> data;
    bool authenticated;
    std::string docker;
    bool has_ca;
    std::string ca;
  };
  // The presence of a key decides, not the type or the content: an empty .dockerconfigjson still
  // counts as authenticated, and the shortened certificate still counts as a CA. The cases without
  // a usable docker configuration are Opaque because the API server refuses the dockerconfigjson
  // type when that key is missing or is not valid JSON.
  const Case cases[] = {
      {"both",
       "kubernetes.io/dockerconfigjson",
       {{".dockerconfigjson", docker}, {"ca-cert", ca}},
       true,
       docker,
       true,
       ca},
      {"only-docker", "Opaque", {{".dockerconfigjson", docker}}, true, docker, false, ""},
      {"only-ca", "Opaque", {{"ca-cert", ca}}, false, "", true, ca},
      {"empty-docker", "Opaque", {{".dockerconfigjson", ""}}, true, "", false, ""},
      {"neither", "Opaque", {{"other", "x"}}, false, "", false, ""},
      {"no-data", "Opaque", {}, false, "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreateSecret(c.name, c.type, c.data);
    auto named = Named(ns(), c.name);
    auto got = GetImagePullConfig(*client_, named);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    const ImagePullConfig& config = **got;
    // Compares the pointers, so an equal copy would fail.
    EXPECT_EQ(config.ImagePullSecretConfig, named);  // shared, not copied
    EXPECT_EQ(config.IsAuthenticated(), c.authenticated);
    // The free function takes a pointer and must agree with the method; it also accepts null, as a
    // later test shows.
    EXPECT_EQ(IsAuthenticated(got->get()), c.authenticated);
    EXPECT_EQ(config.GetDockerConfigJSON(), c.docker);
    EXPECT_EQ(config.HasCaCert(), c.has_ca);
    EXPECT_EQ(config.GetCaCert(), c.ca);
  }
}

TEST_F(ImagePullConfigTest, ReadsTheNamedSecretWhereverItIs) {
  CreateSecret("pull", "Opaque", {{".dockerconfigjson", "{}"}});
  // A secret of the same name elsewhere is not the one named.
  auto elsewhere = GetImagePullConfig(*client_, Named("default", "pull"));
  ASSERT_TRUE(elsewhere.has_value());
  // The lookup itself succeeds: a Secret that is not found gives a configuration without
  // credentials, not an error.
  EXPECT_FALSE((*elsewhere)->IsAuthenticated());
  auto named = GetImagePullConfig(*client_, Named(ns(), "pull"));
  ASSERT_TRUE(named.has_value());
  EXPECT_TRUE((*named)->IsAuthenticated());
}

TEST_F(ImagePullConfigTest, MissingSecretIsNotAnErrorButOtherFailuresAre) {
  // Nothing in this test creates the Secret, so the read finds none.
  auto missing = GetImagePullConfig(*client_, Named(ns(), "corva-imagepull-secret"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE((*missing)->IsAuthenticated());
  EXPECT_FALSE((*missing)->HasCaCert());
  EXPECT_FALSE(IsAuthenticated(nullptr));

  // A caller without permission: the server's refusal comes back as it is.
  kube::RestConfig anonymous = config_;
  // Every kind of credential is emptied, as one left over could still identify the caller. The
  // rest of the configuration is kept, so the requests reach the same server.
  anonymous.token.clear();
  anonymous.token_file.clear();
  anonymous.client_cert_data.clear();
  anonymous.client_key_data.clear();
  anonymous.username.clear();
  anonymous.password.clear();
  // Discovery runs through the client that has permission, and its result is handed to the
  // anonymous one. The refusal looked for is then that of reading the Secret, not of setting up
  // the client.
  auto discovered = kube::NewMapperFromDiscovery(client_->transport());
  ASSERT_TRUE(discovered.has_value());
  kube::Client::Options options;
  options.mapper = *discovered;
  auto nobody = kube::Client::New(anonymous, options);
  ASSERT_TRUE(nobody.has_value()) << nobody.error().Message();
  // Asks for the same absent Secret as above. Only the caller differs, so a refusal must not be
  // mistaken for a missing Secret.
  auto refused = GetImagePullConfig(**nobody, Named(ns(), "corva-imagepull-secret"));
  ASSERT_FALSE(refused.has_value());
  // Which of the two comes back depends on the server: one that admits anonymous requests answers
  // forbidden, one that does not answers unauthorized.
  EXPECT_TRUE(kube::IsForbidden(refused.error()) || kube::IsUnauthorized(refused.error()))
      << refused.error().Message();
}

}  // namespace
}  // namespace workload
