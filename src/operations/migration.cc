// The package migration mark on an extension that stowd has taken over.
#include "operations/k8sutil.h"
#include "operations/keys.h"

namespace operations {

// Reads the extension afresh rather than taking the caller's copy, sets both marks and writes the
// object back. Repeating it sets the same two values again.
base::Result<void> k8sutil::updateExtensionMigrationAnn(std::string_view name,
                                                        std::string_view namespace_) {
  const logging::Logger log = logger.WithField("extension_name", std::string(name));
  api::Extension extension;
  kube::ObjectClient& c = k8sClient.DynamicClient();
  if (auto got = c.Get({std::string(namespace_), std::string(name)}, extension); !got) {
    return base::Fail(base::Wrap(got.error(), "get extension object"));
  }
  // Starts from the annotations just read, so those already present are written back along with
  // the marks.
  auto annotations = extension.GetAnnotations();
  annotations[kOrphanResourceAnnotation] = "true";
  annotations[kMigratedToPackageAnnotation] = "true";
  extension.SetAnnotations(annotations);
  if (auto updated = c.Update(extension); !updated) {
    return base::Fail(base::Wrap(updated.error(), "update extension annotation"));
  }
  // Reached only once the update succeeded; both failures return earlier.
  log.Info("extension to package migration completed");
  return base::Ok();
}

}  // namespace operations
