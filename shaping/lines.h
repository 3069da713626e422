// The statements of the shaping functions, each named by its line counted
// from the function's `def` line (0), and that line itself (`definition`,
// where the function's block of frame::kLinesPerFunction traceback lines
// starts).  A body calls call.at() with the name before the statement, so
// that an exception leaving it is reported on that line; the notes on
// failures (shaping/notes.cpp) tell the statements apart by the same names.
// Each function's row names its type (frame::lines).
#pragma once

namespace normalize::shaping {

struct PdToNamedtupleLine {
    static constexpr int definition = 41;  // the `def` line: the block of its traceback lines
    enum : int {
        return_list = 1,  // return_list = []
        row_type = 2,     // Row = namedtuple(tuple_name, frame.columns)
        loop = 3,         // for row in frame.itertuples():
        append = 4,       //     return_list.append(Row(*row[1:]))
    };
};

struct DictToNametupleLine {
    static constexpr int definition = 81;  // the `def` line: the block of its traceback lines
    enum : int {
        result = 1,  // return namedtuple(tuple_name, dic.keys())(**dic)
    };
};

struct PadNd2Line {
    static constexpr int definition = 121;  // the `def` line: the block of its traceback lines
    enum : int {
        shape = 1,   // x, y = a.shape
        full = 2,    // pad = np.full((x, count), np.nan)
        assign = 3,  // pad[:x, :y] = a
        result = 4,  // return pad
    };
};

struct Nd2FromiterLine {
    static constexpr int definition = 161;  // the `def` line: the block of its traceback lines
    enum : int {
        // The one statement, after the three lines of the docstring; its
        // generator expression (tuple(x) for x in iterator) reports this line
        // too:
        //   return np.fromiter(itertools.chain.from_iterable(iterator), dtype).reshape(-1, width)
        //       if width else np.fromiter((tuple(x) for x in iterator), dtype)
        result = 4,
    };
};

}  // namespace normalize::shaping
