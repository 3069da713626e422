// Security symbols: rewriting to the suffix-first underscore form and rough
// classification by prefix.
#pragma once

#include "frame/frame.h"
#include "symbols/lines.h"

namespace normalize::symbols {

// normalize_symbol(symbol): 'SH_600000' for '600000.SH'; the argument itself
// when it does not have that shape.  New reference, or null with an exception
// set (only for exceptions that are not bad input: MemoryError, and those that
// do not derive from Exception).
PyObject* normalize_symbol(frame::Call& call, PyObject* symbol);

// get_symbol_type_rough(symbol): one of the constant strings "futures",
// "fund", "repo" and "stock".  New reference, or null with an exception set.
PyObject* get_symbol_type_rough(frame::Call& call, PyObject* symbol);

// Its diagnosis (frame/notes.h), symbols/notes.cpp.
void diagnose_rough_type(const frame::Failure& failure, frame::Finding& finding, frame::Arg symbol);

}  // namespace normalize::symbols
