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
// created and bound.  A row is the function's whole contract: its name,
// convention, parameters, defaults and docstring; its body; the type that
// names the body's statements (whose `definition` places the function's
// block of traceback lines); its diagnosis, when its failures get notes; and
// the module globals its body reads.  The table does not compile when a row's
// parameters are more or fewer than its body's (or its diagnosis's), when
// its block starts within the block before it, or when it reads a global that
// kImports below does not import.
//
// Adding a function is six places, each written or checked:
//   1. this row;
//   2. the body in its subsystem (declared in the subsystem's header with one
//      PyObject* per parameter), with its statement names in the subsystem's
//      lines.h;
//   3. its stub in typing/normalize.pyi;
//   4. its plain form in tests/oracles/ (then `python scripts/make_pure.py`);
//   5. its tests;
//   6. its line in the README's table of functions, and an example there
//      (tests/test_readme.py runs them and wants one for every function).
// The other lists of the functions are made from these or checked against
// them: tests/declared.py reads the functions, their order and signatures
// from the stub and their docstrings from the plain forms, for the tests'
// tables (test_frame.py's FUNCTIONS, the binding's signatures in
// tests/oracles/binding.py, test_pure.py's and check_types.py's lists) and
// scripts/make_pure.py's; tests/test_stubs.py holds the module to them and
// the README to the module.  Two more when needed: a diagnosis (in the
// subsystem's notes.cpp, declared in its header, with its cases in
// tests/test_notes.py), and for a library no function read before, a
// frame::Import in the subsystem's header, placed in kImports.  Before the
// row carried its statement names, diagnosis and globals, a function took
// thirteen places (these six, the body's declaration and lines.h counted
// apart from it, and five hand-written lists of the functions), and three
// more when needed.
constexpr FunctionDef kRows[] = {
    {.name = "normalize_symbol",
     .params = {"symbol"},
     .convention = Convention::one_object,
     .body = frame::body<&symbols::normalize_symbol>,
     .lines = frame::lines<symbols::NormalizeSymbolLine>},
    {.name = "pd_to_namedtuple",
     .params = {"frame", "tuple_name"},
     .convention = Convention::named,
     .body = frame::body<&shaping::pd_to_namedtuple>,
     .lines = frame::lines<shaping::PdToNamedtupleLine>,
     .notes = frame::notes<&shaping::diagnose_pd_rows>,
     .globals = {shaping::kImportNamedtuple}},
    {.name = "dict_to_nametuple",
     .params = {"dic", "tuple_name"},
     .convention = Convention::named,
     .body = frame::body<&shaping::dict_to_nametuple>,
     .lines = frame::lines<shaping::DictToNametupleLine>,
     .notes = frame::notes<&shaping::diagnose_dict_row>,
     .globals = {shaping::kImportNamedtuple}},
    {.name = "pad_nd2",
     .params = {"a", "count"},
     .convention = Convention::named,
     .body = frame::body<&shaping::pad_nd2>,
     .lines = frame::lines<shaping::PadNd2Line>,
     .notes = frame::notes<&shaping::diagnose_pad>,
     .globals = {shaping::kImportNp}},
    {.name = "nd2_fromiter",
     .params = {"iterator", "dtype", "width"},
     .convention = Convention::named,
     .required = 2,
     .defaults = &kNoneDefaults,
     .body = frame::body<&shaping::nd2_fromiter>,
     .lines = frame::lines<shaping::Nd2FromiterLine>,
     .notes = frame::notes<&shaping::diagnose_fromiter>,
     .globals = {shaping::kImportNp, shaping::kImportItertools},
     .doc = "generate numpy array from iterator\n"
            "    width: option if passed must single type array, otherwise struct array\n"
            "    "},
    {.name = "dt_replace_compile",
     .params = {"query", "fields", "str_mat"},
     .convention = Convention::named,
     .required = 2,
     .defaults = &kDateFormatDefaults,
     .body = frame::body<&sql::dt_replace_compile>,
     .lines = frame::lines<sql::DtReplaceCompileLine>,
     .notes = frame::notes<&sql::diagnose_dt_replace_compile>,
     .globals = {sql::kImportMysqlDialetct, sql::kImportPd},
     .doc = "编译sqlachemy语句,替换其中的date为适配格式\n"
            "    query: sqlalchemy query对象\n"
            "    field: 需要检查date的字段, tuple对象('date')\n"
            "    str_mat: 替换的date格式\n"
            "    "},
    {.name = "get_symbol_type_rough",
     .params = {"symbol"},
     .convention = Convention::one_object,
     .body = frame::body<&symbols::get_symbol_type_rough>,
     .lines = frame::lines<symbols::RoughTypeLine>,
     .notes = frame::notes<&symbols::diagnose_rough_type>,
     .doc = "简单根据symbol判断股票类型\n"
            "    "},
    {.name = "get_wek_interval",
     .params = {"dtstr", "n"},
     .convention = Convention::named,
     .body = frame::body<&calendar::get_wek_interval>,
     .lines = frame::lines<calendar::WeekLine>,
     .notes = frame::notes<&calendar::diagnose_weeks>,
     .globals = {calendar::kImportDatetime}},
    {.name = "get_mon_interval",
     .params = {"dtstr", "n"},
     .convention = Convention::named,
     .body = frame::body<&calendar::get_mon_interval>,
     .lines = frame::lines<calendar::MonthLine>,
     .notes = frame::notes<&calendar::diagnose_months>,
     .globals = {calendar::kImportDatetime}},
    {.name = "get_yea_interval",
     .params = {"dtstr", "n"},
     .convention = Convention::named,
     .body = frame::body<&calendar::get_yea_interval>,
     .lines = frame::lines<calendar::YearLine>,
     .notes = frame::notes<&calendar::diagnose_years>,
     .globals = {calendar::kImportDatetime}},
};

constexpr auto kTable = frame::table(kRows);

// The libraries imported by the execution step, in this order, each bound to
// its global as soon as it is in: those the rows read, and `compiler`,
// sqlalchemy's statement compiler module, bound beside them.
constexpr frame::Import kImports[] = {sql::kImportPd,
                                      shaping::kImportNp,
                                      calendar::kImportDatetime,
                                      shaping::kImportItertools,
                                      shaping::kImportNamedtuple,
                                      sql::kImportCompiler,
                                      sql::kImportMysqlDialetct};
static_assert(frame::imports_cover(kTable, kImports), "a row reads a global that kImports does not import");

}  // namespace
}  // namespace normalize

PyMODINIT_FUNC PyInit_normalize(void) {
    return normalize::frame::module_definition(normalize::kTable, normalize::kImports);
}
