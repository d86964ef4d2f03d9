/*
 * Pages through the ownership records of a namespace, keeps them in maps by name and hands them
 * out by moving them from there. The bulk listing and the lookup of a single name share one paging
 * loop, which strips each record before storing it; the lookup merely narrows the request with a
 * field selector. Taking a record also notes its name in a set, and that set, not the map, decides
 * whether a later ask counts as known. List has to succeed before anything can be taken, since it
 * builds the object that holds the maps.
 */
#include "operations/listed_records.h"

#include <utility>

#include "operations/keys.h"

namespace operations {
namespace {

// Lists every record of the list's kind that `options` selects, page by
// page, into `by_name`. Their managed fields are dropped: nothing here
// reads them, an update that omits them keeps the server's, and they are
// most of a small record's size.
template <typename List, typename T>
base::Result<void> ListInto(kube::ObjectClient& client, kube::ListOptions options, int64_t pageSize,
                            std::map<std::string, T>& by_name) {
  options.limit = pageSize;
  do {
    // A fresh page each round, so neither items nor a continue token carry over from the previous
    // one.
    List page;
    // A failure on a later page leaves the earlier records in by_name; the callers here drop the
    // map on error, so no partial list gets out.
    if (auto listed = client.List(page, options); !listed) return listed;
    for (T& item : page.items) {
      kube::Json j = item.ToJson();
      if (auto meta = j.find("metadata"); meta != j.end() && meta->is_object()) {
        meta->erase("managedFields");
      }
      if (auto read = item.FromJson(j); !read) return read;
      // Taken before the item is moved into the map, since the name is the key it is stored under.
      const std::string name = item.GetName();
      by_name.insert_or_assign(name, std::move(item));
    }
    // Only the token changes between requests; selectors and limit stay. With a page size of 500
    // and full pages, 1200 records take three requests, the last returning an empty token.
    options.continue_ = page.GetListMeta().continue_;
  } while (!options.continue_.empty());
  return base::Ok();
}

template <typename List, typename T = typename decltype(List::items)::value_type>
base::Result<std::optional<T>> ListOne(kube::ObjectClient& client, const std::string& namespace_,
                                       const std::string& name) {
  kube::ListOptions options;
  options.namespace_ = namespace_;
  options.field_selector = "metadata.name=" + name;
  std::map<std::string, T> by_name;
  if (auto r = ListInto<List>(client, options, 0, by_name); !r) return base::Fail(r.error());
  auto it = by_name.find(name);
  // No match is a success holding nothing, which callers can tell apart from a failed list.
  if (it == by_name.end()) return std::optional<T>();
  return std::optional<T>(std::move(it->second));
}

template <typename T>
Listed<T> Take(std::map<std::string, T>& by_name, std::set<std::string>& taken,
               const std::string& name) {
  // The name is noted even when no record exists. With only "a" listed, the first ask for "b"
  // gives known without a record, the second gives not known.
  if (!taken.insert(name).second) return {};
  Listed<T> out;
  out.known = true;
  if (auto it = by_name.find(name); it != by_name.end()) {
    out.record = std::move(it->second);
    by_name.erase(it);
  }
  return out;
}

}  // namespace

base::Result<ListedRecords> ListedRecords::List(kube::ObjectClient& client,
                                                const std::string& namespace_, int64_t pageSize) {
  ListedRecords records;
  kube::ListOptions owners;
  // The selector stands in for a namespace on the request: for "prod" it reads
  // "corva-extension-namespace=prod".
  owners.label_selector = std::string(kExtensionNamespaceLabel) + "=" + namespace_;
  if (auto r = ListInto<api::ExtensionResourceOwnerList>(client, owners, pageSize, records.owners_);
      !r) {
    return base::Fail(base::Wrap(r.error(), "list extension resource owners"));
  }
  kube::ListOptions integrations;
  integrations.namespace_ = namespace_;
  if (auto r = ListInto<api::integration::ExtensionIntegrationList>(client, integrations, pageSize,
                                                                    records.integrations_);
      !r) {
    return base::Fail(base::Wrap(r.error(), "list extension integrations"));
  }
  return records;
}

base::Result<std::optional<api::ExtensionResourceOwner>> ListedRecords::ListOwner(
    kube::ObjectClient& client, const std::string& name) {
  // Selects by name alone, so an owner labelled for another extension is returned too, and the
  // caller has to check the labels.
  return ListOne<api::ExtensionResourceOwnerList>(client, "", name);
}

base::Result<std::optional<api::integration::ExtensionIntegration>> ListedRecords::ListIntegration(
    kube::ObjectClient& client, const std::string& namespace_, const std::string& name) {
  return ListOne<api::integration::ExtensionIntegrationList>(client, namespace_, name);
}

Listed<api::ExtensionResourceOwner> ListedRecords::TakeOwner(const std::string& name) {
  // Owners and integrations keep separate sets, so taking an owner leaves an integration of the
  // same name available.
  return Take(owners_, owners_taken_, name);
}

Listed<api::integration::ExtensionIntegration> ListedRecords::TakeIntegration(
    const std::string& name) {
  return Take(integrations_, integrations_taken_, name);
}

}  // namespace operations
