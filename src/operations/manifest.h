// Manifest rendering and decoding: an extension's objects text is a text
// template whose output is a stream of YAML documents, one Kubernetes object
// each. Nothing here touches a cluster.
#ifndef QUILLON_OPERATIONS_MANIFEST_H_
#define QUILLON_OPERATIONS_MANIFEST_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kube/object.h"

namespace operations {

// Bounds on what rendering and decoding one objects text may take. The text
// comes from whoever may write an Extension, and the run that renders it
// shares a pod limited to 128 MiB with everything else it does. Unbounded,
// three nested range actions on one line took 290 MiB, a template that calls
// itself inside control structures 670 MiB of stack, 1.5 MiB of "(" (about
// the most an Extension can store) 340 MiB to parse, and many small
// documents with aliases 445 bytes per byte of YAML. Past a bound, rendering fails like any
// other template or YAML error, with an error that names the bound. With
// these values rendering and decoding take at most 24 MiB on top of the
// process (bench/render_bench.cc, QUILLON_RENDER_BENCH_RSS=CASE), and a whole
// run with an extension written to reach every bound at once peaks at 49
// MiB, under the 64 MiB a run is meant to stay within.
struct ManifestLimits {
  // Parse nodes of the template, about 200 bytes each with their lists:
  // 100,000 take 19 MiB. A benign 1.5 MiB text with an action every 130
  // bytes has 60,000.
  size_t template_nodes;
  // Bytes of rendered text; apart from it, as many bytes of text made by
  // template functions. 2 MiB: above the 1.5 MiB an objects text can hold,
  // with room for actions that render longer than they are written.
  size_t rendered_bytes;
  // Stack and variables of nested template calls. A template that calls
  // itself last holds none, and runs to Go's limit of 100,000 calls; other
  // chains of calls stop here (one that calls itself before more text after
  // 4,000 calls, inside an {{if}} after 1,500).
  size_t template_stack;
  // Steps of execution (gotmpl::Limits::max_steps), for loops that write
  // nothing: at most about 0.3 s of CPU on the development machines.
  uint64_t template_steps;
  // Memory of the decoded objects, as yaml::DecodeBudget counts it: 24 MiB
  // holds 2 MiB of typical manifests (11 bytes per byte of YAML), and the
  // process takes 0.7 to 1 times what is counted.
  uint64_t decoded_bytes;
};
inline constexpr ManifestLimits kManifestLimits = {
    .template_nodes = 100'000,
    .rendered_bytes = 2u << 20,
    .template_stack = 2u << 20,
    .template_steps = 20'000'000,
    .decoded_bytes = 24u << 20,
};

// Splits `yamls` at every newline followed by "---", skips blank pieces and
// decodes each other piece into one object, in document order. Every piece
// must be a YAML mapping with a non-empty `kind`. Errors read
// "convert kubernetes yaml to json: ..." or "unmarshal kubernetes json: ...";
// the first failing piece ends the call. The decoded objects may take
// `decodedBytes` of memory (kManifestLimits.decoded_bytes by default).
base::Result<std::vector<kube::Unstructured>> FromString(std::string_view yamls);
base::Result<std::vector<kube::Unstructured>> FromString(std::string_view yamls,
                                                         uint64_t decodedBytes);

// Renders `objects` as the template "extension" with the fields
// ImageRegistry (`imageRegistry`, or the default registry when empty) and
// Namespace, then decodes the output with FromString, within `limits`
// (kManifestLimits by default). Template errors read "template parse: ..."
// or "template execute: ...".
base::Result<std::vector<kube::Unstructured>> getKubernetesObjectsFromString(
    std::string_view objects, std::string_view imageRegistry, std::string_view namespace_);
base::Result<std::vector<kube::Unstructured>> getKubernetesObjectsFromString(
    std::string_view objects, std::string_view imageRegistry, std::string_view namespace_,
    const ManifestLimits& limits);

}  // namespace operations

#endif  // QUILLON_OPERATIONS_MANIFEST_H_
