// JSON merge patches (RFC 7386) and the three-way merge patch that apply
// uses to bring a live object to a desired configuration.
//
// The three-way patch combines two two-way patches: what turns the live
// object (current) into the desired configuration (modified), without any
// removals, and what turns the configuration applied last time (original)
// into the desired one, with only the removals. A field that the desired
// configuration no longer names is removed only when the last applied
// configuration named it, so fields that other writers added survive.
//
// All functions work on values from json::Parse; values built in code that
// nest deeper than kMaxDepth are refused with an error.
#ifndef QUILLON_JSON_MERGE_PATCH_H_
#define QUILLON_JSON_MERGE_PATCH_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace json {

// The merge patch (RFC 7386) that turns `original` into `modified`: only the
// members that differ, removed members as null, nested objects compared
// member by member, arrays and other values replaced whole. Both must be JSON
// objects (null counts as the empty object).
base::Result<Json> CreateMergePatch(const Json& original, const Json& modified);

// Applies merge patch `patch` to `doc` (RFC 7386).
base::Result<Json> MergePatch(const Json& doc, const Json& patch);

// Whether two patches disagree: some path where one sets a value and the
// other sets a different one or removes it. Arrays must match element-wise.
bool HasConflicts(const Json& left, const Json& right);

// A test that a computed patch must pass; false fails the computation.
using PreconditionFunc = std::function<bool(const Json& patch)>;
// The patch must not hold the top-level member `key`.
PreconditionFunc RequireKeyUnchanged(std::string key);
// The patch's "metadata", when it is an object, must not hold `key`.
PreconditionFunc RequireMetadataKeyUnchanged(std::string key);

// Payload of the error when a patch fails a precondition.
struct PreconditionFailed : base::ErrorPayload {
  explicit PreconditionFailed(Json patch) : patch(std::move(patch)) {}
  Json patch;
};
// Whether the error (or one it wraps) is a precondition failure.
bool IsPreconditionFailed(const base::Error& err);

// The three-way merge patch on parsed values; null inputs count as {}.
base::Result<Json> CreateThreeWayMergePatch(
    const Json& original, const Json& modified, const Json& current,
    const std::vector<PreconditionFunc>& preconditions = {});

// The same on JSON text, returning the patch in the canonical encoding
// without a line end ("{}" when nothing changes). Empty texts count as {}.
base::Result<std::string> CreateThreeWayJSONMergePatch(
    std::string_view original, std::string_view modified, std::string_view current,
    const std::vector<PreconditionFunc>& preconditions = {});

}  // namespace json

#endif  // QUILLON_JSON_MERGE_PATCH_H_
