/*
 * Writes objects whose kind is known only at run time, and hands the other work to a typed client
 * over the same mapper and transport. A schemaless create records the configuration on the object
 * and posts it; a schemaless update goes through apply, which maps the kind, encodes the wanted
 * state, takes or reads the live state and gives both to a Patcher. The Patcher reaches the server
 * through a dynamicHelper, which comes back to this client for its resource clients. On success
 * the caller's object is replaced by the result, so it then shows what the server holds rather
 * than what was asked for.
 */
#include "client/dynamic_client.h"

#include <typeinfo>

#include "client/dynamic_rest_mapper.h"
#include "client/ignore_fields.h"
#include "client/write_decision.h"
#include "json/json.h"
#include "kube/http_transport.h"

namespace client {

bool IsSchemaless(const kube::RuntimeObject& obj) {
  // typeid on a reference compares the run-time type exactly, so a class derived from Unstructured
  // gives false, where a dynamic_cast would accept it. The static_casts in Create, Update and the
  // status writer rely on this check having passed.
  return typeid(obj) == typeid(kube::Unstructured);
}

void dropNamespace(kube::Unstructured& obj) {
  kube::Json& root = obj.Object();
  // Missing or malformed metadata is left alone: looking it up with operator[] would add a null
  // entry to the object, which would then show in its encoding.
  if (auto meta = root.find("metadata"); meta != root.end() && meta->is_object()) {
    meta->erase("namespace");
  }
}

std::string GroupKindString(const kube::GroupKind& gk) {
  // Without this case a core kind would read "Pod." with a dangling dot.
  if (gk.group.empty()) return gk.kind;
  return gk.kind + "." + gk.group;
}

base::Result<std::unique_ptr<dynamicClient>> newDynamicClient(const kube::RestConfig& config,
                                                              logging::Logger log,
                                                              DynamicClientOptions options) {
  base::Clock& clock = options.clock ? *options.clock : base::RealClock();
  std::shared_ptr<kube::Transport> transport = options.transport;
  if (!transport) {
    auto made = kube::NewHttpTransport(config, clock);
    if (!made) return base::Fail(base::Wrap(made.error(), "create new dynamic rest mapper"));
    transport = std::move(*made);
  }

  auto discovery = std::make_shared<kube::DiscoveryClient>(transport);
  auto mapper =
      dynamicRestMapper::New(discovery, dynamicRestMapperMaxRetries, clock, options.discovered);
  if (!mapper) return base::Fail(base::Wrap(mapper.error(), "create new dynamic rest mapper"));
  // Shared because the typed client and getRestMapping ask the same mapper: discovery data it
  // reloads for one of them also serves the other.
  std::shared_ptr<kube::RESTMapper> shared_mapper(std::move(*mapper));

  auto dynamic_interface = std::make_shared<DynamicInterface>(transport);

  kube::Client::Options typed;
  typed.scheme = options.scheme;
  typed.mapper = shared_mapper;
  typed.transport = transport;
  auto typed_client = kube::Client::New(config, std::move(typed));
  if (!typed_client) {
    return base::Fail(base::Wrap(typed_client.error(), "create default client"));
  }

  // Created after the last step that can fail, so a caller gets either a complete client or an
  // error.
  std::unique_ptr<dynamicClient> c(new dynamicClient(std::move(log)));
  c->defaultClient = std::move(*typed_client);
  c->dynamicInterface = std::move(dynamic_interface);
  c->config = config;
  c->mapper = std::move(shared_mapper);
  c->discoveryInterface = std::move(discovery);
  // A plain pointer to the caller's clock or the real one; the client does not own it.
  c->clock = &clock;
  return c;
}

kube::Scheme& dynamicClient::Scheme() { return defaultClient->Scheme(); }

kube::RESTMapper& dynamicClient::RESTMapper() { return *mapper; }

base::Result<kube::RESTMapping> dynamicClient::getRestMapping(const kube::Unstructured& obj) {
  // Without a kind or a version there is nothing to look up; asking the
  // mapper would only make it reload discovery data in vain.
  const kube::GroupVersionKind gvk = obj.GetGVK();
  if (gvk.kind.empty()) return base::Fail("object has no kind");
  if (gvk.version.empty()) return base::Fail("object has no apiVersion");
  return mapper->RESTMapping(gvk.GK(), {gvk.version});
}

base::Result<kube::ResourceClient> dynamicClient::getResourceInterface(
    const kube::Unstructured& obj) {
  auto mapping = getRestMapping(obj);
  if (!mapping) return base::Fail(base::Wrap(mapping.error(), "get rest mapping"));
  kube::ResourceClient rc = dynamicInterface->Resource(mapping->resource);
  if (mapping->scope == kube::kScopeNamespace) return rc.Namespace(obj.GetNamespace());
  return rc;
}

base::Result<void> dynamicClient::Create(kube::Object& obj, const kube::CreateOptions& options) {
  if (!IsSchemaless(obj)) return defaultClient->Create(obj, options);
  auto& u = static_cast<kube::Unstructured&>(obj);
  auto rc = getResourceInterface(u);
  if (!rc) return base::Fail(base::Wrap(rc.error(), "mapping resource to rest client"));
  // The resource client has no namespace for a cluster-scoped kind. This comes before the
  // annotation is made, so that the recorded configuration does not name a namespace that the
  // server would not keep. For a namespaced kind whose object names no namespace there is nothing
  // to lose.
  if (rc->ns().empty()) dropNamespace(u);
  if (auto annotated = CreateApplyAnnotation(u, SchemalessJSONEncoder()); !annotated) {
    return base::Fail(base::Wrap(annotated.error(), "annotating resource in create"));
  }
  auto created = rc->Create(u, kube::CreateOptions{});
  if (!created) {
    return base::Fail(
        base::Wrap(created.error(), "creating resource interface with dynamic client"));
  }
  // Reached on success alone. After a failed request the caller's object still has the annotation
  // written above, and its namespace stays dropped if it was; a second Create recomputes the
  // annotation without nesting the first.
  u = std::move(*created);
  return base::Ok();
}

base::Result<void> dynamicClient::Delete(kube::Object& obj, const kube::DeleteOptions& options) {
  return defaultClient->Delete(obj, options);
}

base::Result<void> dynamicClient::DeleteAllOf(kube::Object& obj,
                                              const kube::DeleteAllOfOptions& options) {
  return defaultClient->DeleteAllOf(obj, options);
}

base::Result<void> dynamicClient::Get(const kube::NamespacedName& key, kube::Object& obj) {
  return defaultClient->Get(key, obj);
}

void dynamicClient::Prefetch(std::span<const kube::ObjectRef> objects) {
  defaultClient->Prefetch(objects);
}

void dynamicClient::ForgetPrefetched() { defaultClient->ForgetPrefetched(); }

base::Result<void> dynamicClient::List(kube::ObjectList& list, const kube::ListOptions& options) {
  return defaultClient->List(list, options);
}

base::Result<void> dynamicClient::Patch(kube::Object& obj, const kube::PatchData& patch,
                                        const kube::PatchOptions& options) {
  return defaultClient->Patch(obj, patch, options);
}

base::Result<void> dynamicClient::Update(kube::Object& obj, const kube::UpdateOptions&) {
  if (!IsSchemaless(obj)) return defaultClient->Update(obj);
  auto& u = static_cast<kube::Unstructured&>(obj);
  ApplyReport report;
  auto applied = apply(&u, nullptr, &report);
  if (!applied)
    return base::Fail(base::Wrap(applied.error(), "updating resource with dynamic client"));
  // A refusal is not an error here: apply has succeeded and returned the object to keep, so the
  // call ends well with a warning. It is logged before `u` is overwritten, with the name and kind
  // the caller passed in.
  if (report.refused) {
    log.WithFields({{"resource_name", u.GetName()}, {"kind", u.GetKind()}})
        .WithError(*report.refused)
        .Warn(kKeptRefusedMessage);
  }
  u = std::move(*applied);
  return base::Ok();
}

base::Result<ApplyReport> dynamicClient::UpdateOver(kube::Unstructured& obj,
                                                    const kube::Unstructured& live) {
  ApplyReport report;
  // The difference from Update is that no read is made and nothing is logged: the refusal and the
  // kept fields go back to the caller, who decides what to do with them. As in Update, `obj` is
  // replaced on success only.
  auto applied = apply(&obj, &live, &report);
  if (!applied)
    return base::Fail(base::Wrap(applied.error(), "updating resource with dynamic client"));
  obj = std::move(*applied);
  return report;
}

std::unique_ptr<kube::StatusWriter> dynamicClient::Status() {
  // The writer holds a plain pointer to this client, so it must not be used after the client is
  // gone.
  return std::make_unique<statusWriter>(this, log.WithField("operation", "StatusUpdate"));
}

base::Result<kube::Unstructured> dynamicClient::apply(kube::Unstructured* unstructuredObj,
                                                      const kube::Unstructured* live,
                                                      ApplyReport* report) {
  if (unstructuredObj == nullptr) return base::Fail("cannot apply nil object");
  auto mapping = getRestMapping(*unstructuredObj);
  if (!mapping) {
    return base::Fail(
        base::Wrap(mapping.error(),
                   "getting rest mapping for " + GroupKindString(unstructuredObj->GetGVK().GK())));
  }

  // Has to precede GetModifiedConfiguration, or the namespace would be in the wanted state and in
  // the last-applied text inside it. It also precedes the reading of `ns` below, which addresses
  // both the read and the patch.
  if (!mapping->Namespaced()) dropNamespace(*unstructuredObj);

  // The Patcher points at this helper on the stack, so neither may be kept beyond this call. The
  // helper is bound to the kind of this one object.
  dynamicHelper h(this, unstructuredObj->GetGVK());
  Patcher patcher;
  patcher.Force = true;
  patcher.Cascade = true;
  patcher.ServerDryRun = false;
  patcher.GracePeriod = -1;
  patcher.Retries = applyRetries;
  patcher.Timeout = applyTimeout;
  patcher.Mapping = *mapping;
  patcher.Helper = &h;
  patcher.DynamicClient = dynamicInterface.get();
  patcher.BackOff = clock;
  // A failure here ends the apply before the live object is read or patched.
  auto ignored = IgnoredFields(*unstructuredObj);
  if (!ignored) return base::Fail(ignored.error());
  patcher.IgnoreFields = std::move(*ignored);
  patcher.FieldManager = FieldManagerOfUserAgent(config.UserAgent());

  // With `annotate`, the wanted state carries its own configuration in the annotation, so the
  // fields and the record of them reach the Patcher as one document. The caller's object gets its
  // earlier annotation back; the callers that go through Update or UpdateOver then replace it with
  // the result.
  auto modified = GetModifiedConfiguration(*unstructuredObj, true, SchemalessJSONEncoder());
  if (!modified) return base::Fail(base::Wrap(modified.error(), "annotating resource in apply"));

  const std::string name = unstructuredObj->GetName();
  const std::string ns = unstructuredObj->GetNamespace();
  // A given `live` is copied, which leaves the caller's const object as it was. Otherwise the
  // object is read now, and one that cannot be read ends the apply with an error; it is not
  // created instead. A `live` that is out of date makes the patch start from that old state.
  base::Result<kube::Unstructured> current =
      live ? base::Result<kube::Unstructured>(*live) : h.Get(ns, name, false);
  if (!current) return base::Fail(base::Wrap(current.error(), "getting current state"));

  // The three-way patch is computed every time. An object that holds its
  // configuration yields "{}": nothing is sent. Another writer's change to
  // a configured value, also inside a list element or a configured entry it
  // deleted, is in the patch and undone. A configured list that differs
  // from the live one only by what the server filled into its members when
  // this client wrote them (a container's imagePullPolicy, a port's
  // protocol, the token volume mount that admission puts into a Pod's
  // containers) is in the patch as well, but the patch would store no
  // change: it is not sent (client/write_decision.h).
  //
  // A member the server added that another writer owns, and that the
  // server will not take away again, is sent whole and refused. When the
  // configuration is the one last applied, the object is kept as it is
  // rather than deleted and created anew (which would only start the same
  // story again), and the refusal is reported.
  PatchOutcome out = patcher.Patch(*current, *modified, "-", ns, name);
  if (!out.ok()) return base::Fail(base::Wrap(*out.error, "patching resource"));
  // Filled after the error check, so a failed patch leaves the caller's report untouched. A
  // refusal that keeps the object arrives here with ok() true, and without a report it would go
  // unnoticed.
  if (report != nullptr) {
    report->refused = std::move(out.refused);
    report->kept = std::move(out.kept);
  }
  // The callers overwrite their object with this result, so a missing one, or one whose JSON is
  // not a map, has to be stopped here. The test for presence comes first because the second test
  // dereferences it.
  if (!out.object || !out.object->Object().is_object()) {
    return base::Fail("converting to unstructured map: the patcher returned no object");
  }
  return std::move(*out.object);
}

// ---- statusWriter ----

base::Result<void> statusWriter::Update(kube::Object& obj, const kube::UpdateOptions& options) {
  // The temporary writer from Status() lives until the end of the full expression, which is after
  // Update has returned.
  if (!IsSchemaless(obj)) return dClient->defaultClient->Status()->Update(obj, options);
  auto& u = static_cast<kube::Unstructured&>(obj);
  auto rc = dClient->getResourceInterface(u);
  if (!rc) return base::Fail(base::Wrap(rc.error(), "get resource interface for " + u.GetName()));
  // Unlike an update of the object itself, this sends the object as it stands: no last-applied
  // annotation is written and no three-way patch is computed.
  auto updated = rc->UpdateStatus(u, kube::UpdateOptions{});
  if (!updated) {
    return base::Fail(base::Wrap(updated.error(), "update resource interface for " + u.GetName()));
  }
  u = std::move(*updated);
  return base::Ok();
}

base::Result<void> statusWriter::Patch(kube::Object& obj, const kube::PatchData& patch,
                                       const kube::PatchOptions& options) {
  return dClient->defaultClient->Status()->Patch(obj, patch, options);
}

// ---- dynamicHelper ----

base::Result<kube::ResourceClient> dynamicHelper::resourceFor(std::string_view ns) {
  // An object with nothing but a kind and perhaps a namespace is enough for getResourceInterface,
  // so the mapping and scope rules stay in one place. For a Deployment and "web" the result works
  // within "web"; for a cluster-scoped kind the namespace set here has no effect. The kind is
  // mapped again on each call instead of a resource client being kept.
  kube::Unstructured probe;
  probe.SetGVK(gvk);
  if (!ns.empty()) probe.SetNamespace(ns);
  return c->getResourceInterface(probe);
}

// Goes through JSON, so that an object of any type can be sent schemaless. Kind and namespace come
// from the object's own content: the namespace argument and the flag are unnamed and have no
// effect, and the helper's own kind is not consulted.
base::Result<kube::Unstructured> dynamicHelper::Create(std::string_view, bool,
                                                       const kube::RuntimeObject& obj,
                                                       const kube::CreateOptions* options) {
  kube::Unstructured u;
  if (auto converted = u.FromJson(obj.ToJson()); !converted) {
    return base::Fail(base::Wrap(converted.error(), "converting to unstructured"));
  }
  auto rc = c->getResourceInterface(u);
  if (!rc) return base::Fail(base::Wrap(rc.error(), "getting dynamic interface in create"));
  // Null options mean the defaults, here and in Patch.
  auto created = rc->Create(u, options ? *options : kube::CreateOptions{});
  if (!created) return base::Fail(base::Wrap(created.error(), "creating resource"));
  return created;
}

// The last argument is unnamed and changes nothing about the read. Both a failed mapping and a
// failed request come back as errors, told apart by the wrapping text.
base::Result<kube::Unstructured> dynamicHelper::Get(std::string_view ns, std::string_view name,
                                                    bool) {
  auto rc = resourceFor(ns);
  if (!rc) return base::Fail(base::Wrap(rc.error(), "getting dynamic interface in get"));
  auto got = rc->Get(name);
  if (!got) return base::Fail(base::Wrap(got.error(), "getting resource"));
  return got;
}

base::Result<kube::Unstructured> dynamicHelper::Patch(std::string_view ns, std::string_view name,
                                                      std::string_view pt, std::string_view data,
                                                      const kube::PatchOptions* options) {
  auto rc = resourceFor(ns);
  if (!rc) return base::Fail(base::Wrap(rc.error(), "getting dynamic interface in patch"));
  // The patch bytes and their type go through as the caller gave them, and the server's answer is
  // returned for the caller to use as the new state.
  auto patched = rc->Patch(name, pt, data, options ? *options : kube::PatchOptions{});
  if (!patched) return base::Fail(base::Wrap(patched.error(), "patching resource"));
  return patched;
}

}  // namespace client
