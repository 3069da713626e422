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
using frame::Convention;
using frame::FunctionDef;
using frame::Name;

const Name kDateFormat{"%Y-%m-%d"};

const Constant kNoneDefaults{[] { return PyTuple_Pack(1, Py_None); }};
const Constant kDateFormatDefaults{[] { return PyTuple_Pack(1, kDateFormat.get()); }};

// One row per module function, in the order in which the functions are
// created and bound.  Adding a function is one row here and its body in its
// subsystem: the row's parameter names are the body's, in its order, and the
// table does not compile when their counts differ.  Each function owns a
// block of frame::kLinesPerFunction lines of the module's source for its
// traceback entries, in table order; the frame fills in where each block
// starts.
constexpr FunctionDef kRows[] = {
    {.name = "normalize_symbol",
     .params = {"symbol"},
     .convention = Convention::one_object,
     .body = frame::body<&symbols::normalize_symbol>},
    {.name = "pd_to_namedtuple",
     .params = {"frame", "tuple_name"},
     .convention = Convention::named,
     .body = frame::body<&shaping::pd_to_namedtuple>},
    {.name = "dict_to_nametuple",
     .params = {"dic", "tuple_name"},
     .convention = Convention::named,
     .body = frame::body<&shaping::dict_to_nametuple>},
    {.name = "pad_nd2",
     .params = {"a", "count"},
     .convention = Convention::named,
     .body = frame::body<&shaping::pad_nd2>},
    {.name = "nd2_fromiter",
     .params = {"iterator", "dtype", "width"},
     .convention = Convention::named,
     .required = 2,
     .defaults = &kNoneDefaults,
     .body = frame::body<&shaping::nd2_fromiter>,
     .doc = "generate numpy array from iterator\n"
            "    width: option if passed must single type array, otherwise struct array\n"
            "    "},
    {.name = "dt_replace_compile",
     .params = {"query", "fields", "str_mat"},
     .convention = Convention::named,
     .required = 2,
     .defaults = &kDateFormatDefaults,
     .body = frame::body<&sql::dt_replace_compile>,
     .doc = "编译sqlachemy语句,替换其中的date为适配格式\n"
            "    query: sqlalchemy query对象\n"
            "    field: 需要检查date的字段, tuple对象('date')\n"
            "    str_mat: 替换的date格式\n"
            "    "},
    {.name = "get_symbol_type_rough",
     .params = {"symbol"},
     .convention = Convention::one_object,
     .body = frame::body<&symbols::get_symbol_type_rough>,
     .doc = "简单根据symbol判断股票类型\n"
            "    "},
    {.name = "get_wek_interval",
     .params = {"dtstr", "n"},
     .convention = Convention::named,
     .body = frame::body<&calendar::get_wek_interval>},
    {.name = "get_mon_interval",
     .params = {"dtstr", "n"},
     .convention = Convention::named,
     .body = frame::body<&calendar::get_mon_interval>},
    {.name = "get_yea_interval",
     .params = {"dtstr", "n"},
     .convention = Convention::named,
     .body = frame::body<&calendar::get_yea_interval>},
};

constexpr auto kTable = frame::with_lines(kRows);

// The libraries the subsystems declare (their kGlobals), imported in this
// order by the execution step, each bound to its global as soon as it is in.
constexpr frame::Import kImports[] = {sql::kImportPd,
                                      shaping::kImportNp,
                                      calendar::kImportDatetime,
                                      shaping::kImportItertools,
                                      shaping::kImportNamedtuple,
                                      sql::kImportCompiler,
                                      sql::kImportMysqlDialetct};
static_assert(frame::imports_cover(kImports, shaping::kGlobals) &&
                  frame::imports_cover(kImports, sql::kGlobals) &&
                  frame::imports_cover(kImports, calendar::kGlobals),
              "a global a subsystem reads is missing from kImports");

}  // namespace
}  // namespace normalize

PyMODINIT_FUNC PyInit_normalize(void) {
    return normalize::frame::module_definition(normalize::kTable, normalize::kImports);
}
