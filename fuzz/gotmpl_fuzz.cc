// Parses and executes arbitrary template text against a small data record.
// Inputs that could only make the run slow (not wrong) are skipped: long
// number literals, more than two range actions, and recursive templates
// that can grow a string at each level (js, html, urlquery and the print
// functions double or widen it; 2000 levels of that never end).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gotmpl/template.h"

namespace {

bool TooCostly(std::string_view s) {
  int digits = 0;
  int ranges = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    digits = (s[i] >= '0' && s[i] <= '9') ? digits + 1 : 0;
    if (digits > 3) return true;
    if (s.compare(i, 5, "range") == 0 && ++ranges > 2) return true;
  }
  if (s.size() > 4096) return true;
  bool calls =
      s.find("template") != std::string_view::npos || s.find("block") != std::string_view::npos;
  if (!calls) return false;
  for (std::string_view grow : {"js", "html", "urlquery", "print"}) {
    if (s.find(grow) != std::string_view::npos) return true;
  }
  return false;
}

const gotmpl::Value& Data() {
  static const gotmpl::Value* const kData = new gotmpl::Value(gotmpl::Value::MakeMap({
      {"ImageRegistry", gotmpl::StringValue("reg.example")},
      {"Namespace", gotmpl::StringValue("ns1")},
      {"Record", gotmpl::StructValue("main.renderData",
                                     {{"ImageRegistry", gotmpl::StringValue("reg.example")},
                                      {"Namespace", gotmpl::StringValue("ns1")}})},
      {"List", gotmpl::FromJson(nlohmann::json::parse(R"([1, "a", null, 2.5, [true]])"))},
      {"Map", gotmpl::FromJson(nlohmann::json::parse(R"({"a": {"b": 1}, "n": null})"))},
  }));
  return *kData;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (TooCostly(text)) return 0;
  auto t = gotmpl::Template::Parse("extension", text);
  if (!t) return 0;
  auto out = t->Execute(Data());
  (void)out;
  return 0;
}
