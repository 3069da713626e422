// The statements of the symbol functions, each named by its line counted from
// the function's `def` line (0), and that line itself (`definition`, where
// the function's block of frame::kLinesPerFunction traceback lines starts).
// A body calls call.at() with the name before the statement, so that an
// exception leaving it is reported on that line; the notes on failures
// (symbols/notes.cpp) tell the statements apart by the same names.  Each
// function's row names its type (frame::lines).
#pragma once

namespace normalize::symbols {

// normalize_symbol(symbol), the steps of its generic path (an exception that
// is not bad input leaves from one of them):
struct NormalizeSymbolLine {
    static constexpr int definition = 1;  // the `def` line: the block of its traceback lines
    enum : int {
        strip = 2,    // symbol.strip()
        split = 3,    // temp = ....split(".")
        join = 4,     // temp[1] + "_" + temp[0]
        replace = 5,  // return ....replace("-", "_")
    };
};

// get_symbol_type_rough(symbol), its generic path:
struct RoughTypeLine {
    static constexpr int definition = 241;  // the `def` line: the block of its traceback lines
    enum : int {
        futures = 1,  // if symbol.startswith("I"): return "futures"
        fund = 2,     // if symbol.startswith(("5", "15", "16", "18")): return "fund"
        repo = 3,     // if symbol.startswith(("204", "1318")): return "repo"
    };
};

}  // namespace normalize::symbols
