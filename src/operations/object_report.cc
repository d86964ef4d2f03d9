/*
 * Maps each ObjectAction to a string literal, so the returned view never dangles.
 */
#include "operations/object_report.h"

namespace operations {

std::string_view ObjectActionName(ObjectAction action) {
  switch (action) {
    case ObjectAction::kCreated:
      return "created";
    case ObjectAction::kApplied:
      return "applied";
    case ObjectAction::kManagedByStowd:
      return "managed-by-stowd";
    case ObjectAction::kDeleted:
      return "deleted";
    case ObjectAction::kKept:
      return "kept";
    case ObjectAction::kAlreadyDeleted:
      return "already-deleted";
    case ObjectAction::kNotOwned:
      return "not-owned";
  }
  // Only a value outside the enumerators, such as a cast integer, gets here.
  return "unknown";
}

}  // namespace operations
