// The interpreter's own messages for the errors the module raises in its
// place, each written once (the formats are PyErr_Format's).
#pragma once

namespace normalize::frame {

// `obj[slice]` on an object whose type has no subscript operation; the
// argument is the type's name.
inline constexpr char kUnsliceable[] = "'%.200s' object is unsliceable";

// A global read that finds the name neither in the module nor in builtins;
// the argument is the name (a str).
inline constexpr char kNotDefined[] = "name '%U' is not defined";

}  // namespace normalize::frame
