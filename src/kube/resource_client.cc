/*
 * Turns typed calls on one resource into HTTP requests and decodes the answers. The functions in
 * rest build an escaped path and query, and rest::Call checks the path, sends the request and maps
 * a status outside 2xx to an error. Methods that return one object go through Send, which also
 * decodes the JSON into an Unstructured. List and the deletes use rest::Call directly, since they
 * expect a list or discard the answer. A client holds a shared transport, a resource and a
 * namespace, and an empty namespace leaves that part out of the path.
 */
#include "kube/resource_client.h"

#include "base/quote.h"
#include "json/json.h"
#include "kube/errors.h"

namespace kube {

// Returns null when no option is set, which tells the delete methods to send no body at all.
Json DeleteOptions::ToJson() const {
  Json j = Json::object();
  if (propagation_policy) j["propagationPolicy"] = *propagation_policy;
  // Zero is a real value and is sent; a negative period counts as unset.
  if (grace_period_seconds && *grace_period_seconds >= 0) {
    j["gracePeriodSeconds"] = *grace_period_seconds;
  }
  if (dry_run) j["dryRun"] = Json::array({"All"});
  if (precondition_uid || precondition_resource_version) {
    Json p = Json::object();
    if (precondition_uid) p["uid"] = *precondition_uid;
    if (precondition_resource_version) p["resourceVersion"] = *precondition_resource_version;
    j["preconditions"] = std::move(p);
  }
  // The test must come before kind and apiVersion are added, or the object would never be empty.
  if (j.empty()) return nullptr;
  j["kind"] = "DeleteOptions";
  j["apiVersion"] = "v1";
  return j;
}

namespace rest {

// For apps/v1 deployments, namespace "dev", name "web" and subresource "status" this gives
// "/apis/apps/v1/namespaces/dev/deployments/web/status". The core group, whose name is empty,
// lives under "/api" instead. Namespace and name are escaped; the resource and subresource go in
// as given.
std::string Path(const GroupVersionResource& gvr, std::string_view ns, std::string_view name,
                 std::string_view subresource) {
  std::string path =
      gvr.group.empty() ? "/api/" + gvr.version : "/apis/" + gvr.group + "/" + gvr.version;
  if (!ns.empty()) path += "/namespaces/" + QueryEscape(ns);
  path += "/" + gvr.resource;
  if (!name.empty()) path += "/" + QueryEscape(name);
  if (!subresource.empty()) path += "/" + std::string(subresource);
  return path;
}

// Keeps the unreserved URL characters and writes other bytes as "%XX", so "app=web" becomes
// "app%3Dweb" and a space becomes "%20", not "+". It works on bytes, so a multi-byte UTF-8
// character yields several escapes.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: with a signed char, a byte above 127 would give a negative index
  // into kHex.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {

void Add(std::string& query, std::string_view key, std::string_view value) {
  // An empty string means no parameter has been added yet, so callers can append the result to a
  // path even when nothing was set.
  query += query.empty() ? "?" : "&";
  query += std::string(key) + "=" + QueryEscape(value);
}

}  // namespace

std::string ListQuery(const ListOptions& o) {
  std::string q;
  if (!o.label_selector.empty()) Add(q, "labelSelector", o.label_selector);
  if (!o.field_selector.empty()) Add(q, "fieldSelector", o.field_selector);
  // A limit of zero or less is left out, which leaves the page size to the server.
  if (o.limit > 0) Add(q, "limit", std::to_string(o.limit));
  if (!o.continue_.empty()) Add(q, "continue", o.continue_);
  if (!o.resource_version.empty()) Add(q, "resourceVersion", o.resource_version);
  return q;
}

std::string WriteQuery(bool dry_run, std::string_view field_manager,
                       const std::optional<bool>& force) {
  std::string q;
  if (dry_run) Add(q, "dryRun", "All");
  if (!field_manager.empty()) Add(q, "fieldManager", field_manager);
  // `force` has three states: unset sends nothing, whereas an explicit false is sent as
  // "force=false".
  if (force) Add(q, "force", *force ? "true" : "false");
  return q;
}

base::Result<void> CheckPath(const Request& request, std::string_view name) {
  // Escaping keeps "?" and "#" of a name inside its segment, but not all of
  // them: "." and ".." are dot segments that URL normalisation removes (a GET
  // of the object ".." would read, a DELETE delete, the collection's parent),
  // and the server decodes "%2F" back into a segment separator.
  if (name == "." || name == "..") {
    return base::Fail("invalid resource name " + base::GoQuote(name) + ": [may not be '" +
                      std::string(name) + "']");
  }
  if (name.find('/') != std::string_view::npos) {
    return base::Fail("invalid resource name " + base::GoQuote(name) + ": [may not contain '/']");
  }
  std::string_view path(request.path);
  // The query is cut off first because an escaped value there, such as a selector with a slash in
  // its key, may rightly contain "%2F".
  path = path.substr(0, path.find('?'));
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    // This catches what the name checks cannot see, such as a namespace: "a/b" arrives here as the
    // segment "a%2Fb".
    if (segment == "." || segment == ".." || segment.find("%2F") != std::string_view::npos ||
        segment.find("%2f") != std::string_view::npos) {
      return base::Fail("invalid request path " + base::GoQuote(path) +
                        ": a name or namespace may not be '.' or '..' nor contain '/'");
    }
    start = end + 1;
  }
  return base::Ok();
}

// Builds the same path as ResourceClient::Get without options or subresource. Read-ahead answers
// are looked up by exact path, so an answer prefetched with this request can serve that Get.
Request GetRequest(const GroupVersionResource& gvr, std::string_view ns, std::string_view name) {
  Request r;
  r.path = Path(gvr, ns, name);
  return r;
}

// `name` does not alter the request; it is checked and then used in the error. A path that fails
// the check is never sent.
base::Result<Json> Call(Transport& transport, const Request& request, const GroupResource& resource,
                        std::string_view name) {
  if (auto checked = CheckPath(request, name); !checked) return base::Fail(checked.error());
  auto response = transport.Do(request);
  if (!response) return base::Fail(response.error());
  if (response->status < 200 || response->status > 299) {
    return base::Fail(ErrorFromResponse(*response, request.method, resource, name));
  }
  // An empty success body becomes JSON null. The deletes accept that, while Send fails on it
  // because Unstructured takes objects alone.
  if (response->body.empty()) return Json();
  auto parsed = json::Parse(response->body);
  if (!parsed) {
    return base::Fail(base::Wrap(parsed.error(),
                                 "decoding the answer to " + request.method + " " + request.path));
  }
  return parsed;
}

}  // namespace rest

ResourceClient::ResourceClient(std::shared_ptr<Transport> transport, GroupVersionResource resource,
                               std::string ns)
    : transport_(std::move(transport)), resource_(std::move(resource)), ns_(std::move(ns)) {}

// The new client shares this one's transport, and this client keeps its own namespace.
ResourceClient ResourceClient::Namespace(std::string ns) const {
  return ResourceClient(transport_, resource_, std::move(ns));
}

base::Result<Unstructured> ResourceClient::Send(const Request& request, std::string_view name) {
  auto body = rest::Call(*transport_, request, resource_.GR(), name);
  if (!body) return base::Fail(body.error());
  Unstructured u;
  if (auto ok = u.FromJson(*body); !ok) {
    return base::Fail(
        base::Wrap(ok.error(), "decoding the answer to " + request.method + " " + request.path));
  }
  return u;
}

base::Result<Unstructured> ResourceClient::Get(std::string_view name, const GetOptions& options,
                                               std::string_view subresource) {
  // Without this check an empty name would drop out of the path, and the request would read the
  // collection.
  if (name.empty()) return base::Fail("resource name may not be empty");
  Request r;
  r.path = rest::Path(resource_, ns_, name, subresource);
  if (!options.resource_version.empty()) {
    r.path += "?resourceVersion=" + rest::QueryEscape(options.resource_version);
  }
  return Send(r, name);
}

// Fetches one page per call. To go on, the caller passes the continue token in the options of the
// next call.
base::Result<UnstructuredList> ResourceClient::List(const ListOptions& options) {
  Request r;
  r.path = rest::Path(resource_, ns_) + rest::ListQuery(options);
  auto body = rest::Call(*transport_, r, resource_.GR(), "");
  if (!body) return base::Fail(body.error());
  UnstructuredList list;
  if (auto ok = list.FromJson(*body); !ok) return base::Fail(ok.error());
  return list;
}

base::Result<Unstructured> ResourceClient::Create(const Unstructured& obj,
                                                  const CreateOptions& options,
                                                  std::string_view subresource) {
  Request r;
  r.method = "POST";
  // A plain create posts to the collection and carries the name in the body, so the name may be
  // missing there. A subresource hangs below an existing object, so its path needs one.
  const std::string name = subresource.empty() ? std::string() : obj.GetName();
  if (!subresource.empty() && name.empty()) return base::Fail("name is required");
  r.path = rest::Path(resource_, ns_, name, subresource) +
           rest::WriteQuery(options.dry_run, options.field_manager);
  r.body = json::Marshal(obj.Object());
  r.content_type = "application/json";
  r.timeout = options.timeout;
  // Passes the object's own name even when the path leaves it out, so that it is still checked and
  // appears in errors.
  return Send(r, obj.GetName());
}

base::Result<Unstructured> ResourceClient::Update(const Unstructured& obj,
                                                  const UpdateOptions& options,
                                                  std::string_view subresource) {
  const std::string name = obj.GetName();
  // The name comes from the object's metadata, and a PUT without it would address the collection.
  if (name.empty()) return base::Fail("name is required");
  Request r;
  r.method = "PUT";
  r.path = rest::Path(resource_, ns_, name, subresource) +
           rest::WriteQuery(options.dry_run, options.field_manager);
  r.body = json::Marshal(obj.Object());
  r.content_type = "application/json";
  return Send(r, name);
}

base::Result<Unstructured> ResourceClient::UpdateStatus(const Unstructured& obj,
                                                        const UpdateOptions& options) {
  return Update(obj, options, "status");
}

base::Result<Unstructured> ResourceClient::Patch(std::string_view name, std::string_view patch_type,
                                                 std::string_view data, const PatchOptions& options,
                                                 std::string_view subresource) {
  if (name.empty()) return base::Fail("name is required");
  Request r;
  r.method = "PATCH";
  r.path = rest::Path(resource_, ns_, name, subresource) +
           rest::WriteQuery(options.dry_run, options.field_manager, options.force);
  // The patch text is sent as given, without parsing; `patch_type` becomes the Content-Type, which
  // tells the server how to apply it.
  r.body = std::string(data);
  r.content_type = std::string(patch_type);
  return Send(r, name);
}

base::Result<void> ResourceClient::Delete(std::string_view name, const DeleteOptions& options,
                                          std::string_view subresource) {
  // An important guard: with an empty name the path would be that of the collection, and the
  // DELETE would apply to its objects.
  if (name.empty()) return base::Fail("name is required");
  Request r;
  r.method = "DELETE";
  r.path = rest::Path(resource_, ns_, name, subresource);
  const Json body = options.ToJson();
  if (!body.is_null()) {
    r.body = json::Marshal(body);
    r.content_type = "application/json";
  }
  // The decoded answer is discarded, but a success status with a body that is not valid JSON still
  // counts as a failure.
  auto answer = rest::Call(*transport_, r, resource_.GR(), name);
  if (!answer) return base::Fail(answer.error());
  return base::Ok();
}

// Selectors travel in the query and delete options, dry run included, in the body. With no
// selectors the request covers the whole collection, in one namespace or, if the client has none,
// across the resource.
base::Result<void> ResourceClient::DeleteCollection(const DeleteOptions& options,
                                                    const ListOptions& list_options) {
  Request r;
  r.method = "DELETE";
  r.path = rest::Path(resource_, ns_) + rest::ListQuery(list_options);
  const Json body = options.ToJson();
  if (!body.is_null()) {
    r.body = json::Marshal(body);
    r.content_type = "application/json";
  }
  auto answer = rest::Call(*transport_, r, resource_.GR(), "");
  if (!answer) return base::Fail(answer.error());
  return base::Ok();
}

}  // namespace kube
