// The module's composition root: the function table, which names every
// body, and the one exported symbol.  Everything below it (the subsystems,
// then the frame, then the interpreter-free cores) knows nothing of this
// file.
#include <array>

#include "calendar/calendar.h"
#include "frame/frame.h"
#include "shaping/shaping.h"
#include "sql/sql.h"
#include "symbols/symbols.h"

namespace normalize {
namespace {

using frame::Constant;
using frame::FunctionDef;
using frame::Name;

const Name kDateFormat{"%Y-%m-%d"};

const Constant kNoneDefaults{[] { return PyTuple_Pack(1, Py_None); }};
const Constant kDateFormatDefaults{[] { return PyTuple_Pack(1, kDateFormat.get()); }};

// One row per module function, in the order in which the functions are
// created and bound.  Adding a function is one row here and its body in its
// subsystem.  Each function owns a block of frame::kLinesPerFunction lines
// of the module's source for its traceback entries, in table order; the
// frame fills in where each block starts.
constexpr FunctionDef kRows[] = {
    {"normalize_symbol", nullptr, symbols::normalize_symbol, nullptr, {"symbol"}, 1, 1, nullptr},
    {"pd_to_namedtuple", nullptr, nullptr, shaping::pd_to_namedtuple, {"frame", "tuple_name"}, 2, 2, nullptr},
    {"dict_to_nametuple", nullptr, nullptr, shaping::dict_to_nametuple, {"dic", "tuple_name"}, 2, 2, nullptr},
    {"pad_nd2", nullptr, nullptr, shaping::pad_nd2, {"a", "count"}, 2, 2, nullptr},
    {"nd2_fromiter",
     "generate numpy array from iterator\n    width: option if passed must single type array, otherwise "
     "struct "
     "array\n    ",
     nullptr,
     shaping::nd2_fromiter,
     {"iterator", "dtype", "width"},
     2,
     3,
     &kNoneDefaults},
    {"dt_replace_compile",
     "编译sqlachemy语句,替换其中的date为适配格式\n    query: sqlalchemy query对象\n    field: "
     "需要检查date的字段, "
     "tuple对象('date')\n    str_mat: 替换的date格式\n    ",
     nullptr,
     sql::dt_replace_compile,
     {"query", "fields", "str_mat"},
     2,
     3,
     &kDateFormatDefaults},
    {"get_symbol_type_rough",
     "简单根据symbol判断股票类型\n    ",
     symbols::get_symbol_type_rough,
     nullptr,
     {"symbol"},
     1,
     1,
     nullptr},
    {"get_wek_interval", nullptr, nullptr, calendar::get_wek_interval, {"dtstr", "n"}, 2, 2, nullptr},
    {"get_mon_interval", nullptr, nullptr, calendar::get_mon_interval, {"dtstr", "n"}, 2, 2, nullptr},
    {"get_yea_interval", nullptr, nullptr, calendar::get_yea_interval, {"dtstr", "n"}, 2, 2, nullptr},
};

constexpr auto kTable = frame::with_lines(kRows);

}  // namespace
}  // namespace normalize

PyMODINIT_FUNC PyInit_normalize(void) {
    return normalize::frame::module_definition(normalize::kTable.data(),
                                               static_cast<int>(normalize::kTable.size()));
}
