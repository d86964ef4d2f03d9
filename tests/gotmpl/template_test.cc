#include "gotmpl/template.h"

#include <gtest/gtest.h>

namespace gotmpl {
namespace {

TEST(Template, Smoke) {
  auto t = Template::Parse("t", "a{{.X}}b");
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  auto out = t->Execute(FromJson(nlohmann::json{{"X", 1}}));
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, "a1b");
}

}  // namespace
}  // namespace gotmpl
