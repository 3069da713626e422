// What the symbol functions' parameters take, for the notes on their
// failures (frame/notes.h).  normalize_symbol gives anything it cannot
// rewrite back unchanged, so only get_symbol_type_rough has a note:
//
//   symbol  a str: anything else fails in symbol.startswith("I"), the first
//           statement (RoughTypeLine::futures), with AttributeError (no such method) or TypeError
//           (bytes and bytearray, whose startswith takes no str).
#include "frame/notes.h"

#include "symbols/symbols.h"

namespace normalize::symbols {

void diagnose_rough_type(const frame::Failure& failure, frame::Finding& finding, frame::Arg symbol) {
    if (failure.statement != RoughTypeLine::futures || !frame::is_builtin_value(symbol) ||
        PyUnicode_CheckExact(symbol))
        return;
    if (failure.raised(PyExc_AttributeError) || failure.raised(PyExc_TypeError)) {
        finding.blame(symbol);
        finding.takes = "a str such as '510050.SH'";
    }
}
}  // namespace normalize::symbols
