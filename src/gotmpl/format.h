// Go's fmt printing of template values: the operand formatting of Sprint,
// Sprintln and Sprintf, which templates use both for printing the result of
// an action and for the print, printf and println functions.
#ifndef QUILLON_GOTMPL_FORMAT_H_
#define QUILLON_GOTMPL_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "gotmpl/template.h"

namespace gotmpl::internal {

// An operand that is kInvalid or kNil counts as Go's untyped nil. Each
// returns false, having stopped early, when the text would grow longer than
// `limit` (checked before each large write: a string, padding, hex digits,
// so the text ends at most a few bytes past it).
bool Sprint(std::string& out, std::span<const Value> args, size_t limit = SIZE_MAX);
bool Sprintln(std::string& out, std::span<const Value> args, size_t limit = SIZE_MAX);
bool Sprintf(std::string& out, std::string_view format, std::span<const Value> args,
             size_t limit = SIZE_MAX);
// One operand as %v prints it.
void PrintV(std::string& out, const Value& v);
// The Go type name of a value as reflect prints it ("int", "[]interface {}").
std::string TypeName(const Value& v);

}  // namespace gotmpl::internal

#endif  // QUILLON_GOTMPL_FORMAT_H_
