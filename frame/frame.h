// What the module frame offers the function bodies.
//
//   * Name / Constant: objects created once by the module's execution step and
//     held for the life of the process.  Declare them at namespace scope in the
//     subsystem that uses them; they register themselves and the execution step
//     creates all of them before any function object exists.
//   * GlobalSite: one place in a body where a module global is read.  Each read
//     looks the global up at that moment (module namespace, then builtins), with
//     the value found kept by a one-step guard (frame/guard.h).
//   * Guard: the library bindings a fast path relies on, declared once where
//     the fast path is (frame/guard.h).
//   * SmallInt / small_int(): the small ints, created once.
//   * Call: the per-call context a body receives; it records the statement being
//     run so that an escaping exception gets a traceback entry on that line.
//   * Import: a module global bound by an import, declared once by the
//     subsystem that reads it.
//   * Lines / Notes (frame/notes.h): the names of a body's statements, and
//     its diagnosis (what its parameters take, read after its body failed,
//     for the note the exception then carries).
//   * FunctionDef: one row of the function table, the whole contract of a
//     function, which the module's composition root (module/normalize.cpp)
//     hands to module_definition().
//
// Conventions: functions returning PyObject* or Ref return null with a Python
// exception set on failure; functions returning int return -1 with an exception
// set.  Bodies never see binding or traceback mechanics.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "frame/guard.h"
#include "frame/ref.h"

namespace normalize::frame {

// The fixed qualified name of the module: `__module__` of every function, the key
// in sys.modules and the prefix of every traceback entry.  The macro is for
// names built on it at compile time (NORMALIZE_MODULE_NAME ".row_generator").
#define NORMALIZE_MODULE_NAME "brontelia.mod.tesvak.utils.normalize"
inline constexpr const char kModuleName[] = NORMALIZE_MODULE_NAME;

// A module global that the execution step binds by an import: `import
// module` as `global` (from null), or `from module import from` as `global`.
// Declared once, in the header of the subsystem whose bodies read it, e.g.
//   inline constexpr frame::Import kImportNp{"numpy", nullptr, "np"};
// the rows of the functions that read it name it (FunctionDef::globals), the
// composition root imports it (its kImports), and each place that reads it
// is built from it (GlobalSite, or a Name for a guard's step on the global),
// so the global's name is written once.
struct Import {
    const char* module;
    const char* from;
    const char* global;
};

namespace detail {
constexpr bool same_text(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return a == b;
    for (; *a != '\0' && *a == *b; ++a) {
        ++b;
    }
    return *a == *b;
}
}  // namespace detail

// The same import: the same module, from-name and global.  By text, so that
// the table's check holds in every build (the sanitizers' null checks make
// the addresses of globals unknown while a table compiles).
constexpr bool operator==(const Import& a, const Import& b) {
    return detail::same_text(a.module, b.module) && detail::same_text(a.from, b.from) &&
           detail::same_text(a.global, b.global);
}

// An interned string constant, e.g. `const frame::Name kStrip{"strip"};`.
class Name {
public:
    explicit Name(const char* text) noexcept;
    // The name of the global `global` binds: `const frame::Name kPd{kImportPd};`.
    explicit Name(const Import& global) noexcept : Name(global.global) {}
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;

    // Borrowed; valid once the module is initialised.
    PyObject* get() const noexcept { return obj_; }
    const char* text() const noexcept { return text_; }

private:
    friend int create_names();
    const char* text_;
    PyObject* obj_ = nullptr;
    Name* next_;
};

// A constant object made by `build` (a new reference, or null with an exception
// set), e.g. a tuple or slice: `const frame::Constant kDash{[] { ... }};`.
// Builders run after every Name exists, in no fixed order among themselves: a
// builder may use Names but never another Constant.
class Constant {
public:
    using Builder = PyObject* (*)();
    explicit Constant(Builder build) noexcept;
    Constant(const Constant&) = delete;
    Constant& operator=(const Constant&) = delete;

    PyObject* get() const noexcept { return obj_; }

private:
    friend int create_constants();
    Builder build_;
    PyObject* obj_ = nullptr;
    Constant* next_;
};

// One place where a body reads a module global, e.g.
//   frame::GlobalSite np_site{kImportNp};   ...   Ref np = np_site.read();
// read() returns a new reference, or null with the lookup's error or
// NameError "name '%U' is not defined" set.  The value found in the module
// namespace is kept by a one-step guard (frame/guard.h), so a rebinding or
// deletion of the global is seen by the next read.
class GlobalSite {
public:
    explicit GlobalSite(const Import& global) noexcept
        : name_(global), step_{{0, From::globals, Shape::any, Rule::none, &name_}}, guard_(step_) {}
    GlobalSite(const GlobalSite&) = delete;
    GlobalSite& operator=(const GlobalSite&) = delete;

    Ref read();

    // Whether read() would be served by the site's own record of the
    // namespace, running no Python code.
    bool reads_quietly() const noexcept { return guard_.holds_as_walked(); }

private:
    const Name name_;  // the global's, made from its Import
    const Step step_[1];
    Guard<1> guard_;
};

// The ints from kSmallIntMin to kSmallIntMax, created once at initialisation.
inline constexpr int kSmallIntMin = -1;
inline constexpr int kSmallIntMax = 400;
namespace detail {
extern PyObject* small_ints[kSmallIntMax - kSmallIntMin + 1];
}

// The int `value`, kSmallIntMin <= value <= kSmallIntMax (borrowed; valid
// once the module is initialised).
inline PyObject* small_int(int value) noexcept { return detail::small_ints[value - kSmallIntMin]; }

// A small int a body names, e.g. `constexpr frame::SmallInt kSeven{7};`.
class SmallInt {
public:
    explicit constexpr SmallInt(int value) noexcept : value_(value) {}
    PyObject* get() const noexcept { return small_int(value_); }

private:
    int value_;
};

// The builtin `range`, resolved once at initialisation (borrowed).
PyObject* builtin_range() noexcept;

// The module namespace (borrowed); null before initialisation.
PyObject* module_dict() noexcept;

// Adds one traceback entry to the pending exception: function name `funcname`
// (a full name such as "brontelia.mod.tesvak.utils.normalize.nd2_fromiter.genexpr"),
// the module's file name, line `lineno`.  If the entry cannot be made, the error
// of that failure replaces the pending exception.  Call with an exception set.
void add_traceback(const char* funcname, int lineno) noexcept;

// The per-call context.  A body calls `call.at(line)` before each statement,
// `line` being the statement's line counted from the function's definition
// line (0) and named once in its subsystem (e.g. sql/lines.h), so that an
// exception leaving the body is reported on that line.
class Call {
public:
    void at(int statement) noexcept { statement_ = statement; }
    int statement() const noexcept { return statement_; }

private:
    int statement_ = 0;
};

// How a function receives its arguments; the row says which applies.
enum class Convention {
    // f(a, b, c=default): named parameters, bound from the positional tuple
    // and the keyword dictionary exactly as the caller built them
    // (METH_VARARGS | METH_KEYWORDS).
    named,
    // f(symbol, /): exactly one positional argument and no keywords, checked
    // with messages of its own (METH_FASTCALL | METH_KEYWORDS).
    one_object,
};

// The most parameters a function may have, and the most rows the table may
// have: the frame makes entry points for this many.
inline constexpr int kMaxParams = 3;
inline constexpr int kMaxFunctions = 16;

// A function's body, in the shape of argument clinic's `_impl` functions: the
// call context, then one borrowed PyObject* per parameter, named as in the
// row, e.g.
//   PyObject* dt_replace_compile(frame::Call& call, PyObject* query, PyObject* fields, PyObject* str_mat);
// It returns a new reference, or null with an exception set.  The row holds
// it as `frame::body<&sql::dt_replace_compile>`, which keeps the typed
// pointer and its parameter count; the frame's entry point for that count
// passes the bound arguments.
struct Body {
    // One member per parameter count; `params` says which one is set.
    union Impl {
        PyObject* (*p0)(Call& call);
        PyObject* (*p1)(Call& call, PyObject*);
        PyObject* (*p2)(Call& call, PyObject*, PyObject*);
        PyObject* (*p3)(Call& call, PyObject*, PyObject*, PyObject*);
    };
    Impl impl{};
    int params = -1;  // -1: no body
};

namespace detail {

template <class Fn>
struct BodyShape {
    static constexpr bool kValid = false;
};
template <class... P>
struct BodyShape<PyObject* (*)(Call&, P...)> {
    static constexpr bool kValid = (std::is_same_v<P, PyObject*> && ...);
    static constexpr int kParams = static_cast<int>(sizeof...(P));
};

template <auto Impl>
constexpr Body make_body() {
    using Shape = BodyShape<decltype(Impl)>;
    static_assert(Shape::kValid,
                  "a body is PyObject* (*)(frame::Call&, PyObject*...): one PyObject* per parameter");
    static_assert(
        Shape::kParams <= kMaxParams,
        "a body takes more parameters than frame::kMaxParams: raise it and add a member to Body::Impl");
    Body body;
    body.params = Shape::kParams;
    if constexpr (Shape::kParams == 0) body.impl.p0 = Impl;
    if constexpr (Shape::kParams == 1) body.impl.p1 = Impl;
    if constexpr (Shape::kParams == 2) body.impl.p2 = Impl;
    if constexpr (Shape::kParams == 3) body.impl.p3 = Impl;
    return body;
}

}  // namespace detail

// The row's body `Impl`, e.g. `.body = frame::body<&sql::dt_replace_compile>`.
template <auto Impl>
inline constexpr Body body = detail::make_body<Impl>();

// The statements of a body, named once in its subsystem's lines.h by their
// lines counted from the function's definition line (0), e.g.
//   struct PadNd2Line {
//       static constexpr int definition = 121;  // its `def` line in the module's source
//       enum : int { shape = 1, full = 2, assign = 3, result = 4 };
//   };
// The body calls call.at(PadNd2Line::full) before each statement; the row
// names the type as `.lines = frame::lines<shaping::PadNd2Line>`, which
// places the function's block of traceback lines at `definition`.
struct Lines {
    int definition = 0;  // 0: no lines type named
};

template <class L>
inline constexpr Lines lines = [] {
    static_assert(L::definition >= 1, "a function's definition line is a line of the module's source");
    return Lines{L::definition};
}();

// Each function owns this many lines of the module's source for its
// traceback entries: a row's block starts at least this far after the
// block of the row before it.
inline constexpr int kLinesPerFunction = 40;

// A failed call as its diagnosis sees it, and what the diagnosis finds
// (frame/notes.h).
struct Failure;
struct Finding;

// One argument of a failed call, as a diagnosis receives it: a reference to
// the bound argument, so that the diagnosis can name the parameter it finds
// fault with by the argument itself (Finding::blame).
using Arg = PyObject* const&;

// A function of a failed call that reads the call's arguments by name, in
// the shape of the body's: the failure, the finding, then one Arg per
// parameter, named as in the row.  `R` is void for a diagnosis (run with the
// exception pending, no Python code) and bool for a second look (see
// frame/notes.h).
template <class R>
struct ByArgs {
    union Impl {
        R (*p1)(const Failure&, Finding&, Arg);
        R (*p2)(const Failure&, Finding&, Arg, Arg);
        R (*p3)(const Failure&, Finding&, Arg, Arg, Arg);
    };
    Impl impl{};
    int params = -1;  // -1: none
};

namespace detail {

template <class Fn>
struct ArgsShape {
    static constexpr bool kValid = false;
};
template <class R, class... A>
struct ArgsShape<R (*)(const Failure&, Finding&, A...)> {
    using Result = R;
    static constexpr bool kValid = (std::is_same_v<A, Arg> && ...);
    static constexpr int kParams = static_cast<int>(sizeof...(A));
};

template <auto Fn>
constexpr auto make_by_args() {
    using Shape = ArgsShape<decltype(Fn)>;
    static_assert(Shape::kValid,
                  "a diagnosis is R (*)(const frame::Failure&, frame::Finding&, frame::Arg...): one Arg "
                  "per parameter");
    static_assert(Shape::kParams >= 1 && Shape::kParams <= kMaxParams,
                  "a diagnosis takes from 1 to frame::kMaxParams arguments");
    ByArgs<typename Shape::Result> f;
    f.params = Shape::kParams;
    if constexpr (Shape::kParams == 1) f.impl.p1 = Fn;
    if constexpr (Shape::kParams == 2) f.impl.p2 = Fn;
    if constexpr (Shape::kParams == 3) f.impl.p3 = Fn;
    return f;
}

}  // namespace detail

// The notes on a function's failures: its diagnosis, e.g.
// `.notes = frame::notes<&calendar::diagnose_weeks>` (frame/notes.h).
using Notes = ByArgs<void>;
template <auto Fn>
inline constexpr Notes notes = detail::make_by_args<Fn>();

// The most module globals one row names.
inline constexpr int kMaxGlobals = 4;

// One row of the function table, written with designated initialisers in
// the order of the fields:
//   {.name = "dt_replace_compile",
//    .params = {"query", "fields", "str_mat"},
//    .convention = frame::Convention::named,
//    .required = 2,
//    .defaults = &kDateFormatDefaults,
//    .body = frame::body<&sql::dt_replace_compile>,
//    .lines = frame::lines<sql::DtReplaceCompileLine>,
//    .notes = frame::notes<&sql::diagnose_dt_replace_compile>,
//    .globals = {sql::kImportMysqlDialetct, sql::kImportPd},
//    .doc = "..."},
// table() fills in the rest and checks, as the table is compiled, that the
// row names as many parameters as its body (and its diagnosis) takes and
// that its block of lines follows the one before (RowFault).
struct FunctionDef {
    const char* name;
    const char* params[kMaxParams];  // the parameters' names, as callers pass them by keyword
    Convention convention;
    int required = kAllRequired;         // R: how many have no default (kAllRequired: all of them)
    const Constant* defaults = nullptr;  // tuple of the M - R defaults, or null when R == M
    Body body{};
    Lines lines{};                     // the body's statement names, and so its definition line
    Notes notes{};                     // left out: its failures get no note
    Import globals[kMaxGlobals] = {};  // the module globals the body reads (left out: none)
    const char* doc = nullptr;         // null: `__doc__` is None

    static constexpr int kAllRequired = -1;

    // Filled in by table().
    int total = 0;     // M: the number of parameters (of `params`, and of the body)
    int def_line = 0;  // line of the definition in the module's source (lines.definition)
};

// What table() refuses in a row.
enum class RowFault {
    none,
    no_body,
    other_parameters_than_its_body,    // more or fewer parameter names than the body takes
    more_required_than_parameters,     // `required` beyond the parameters named
    one_object_without_one_parameter,  // a one-object function takes exactly one, required
    no_lines_type,                     // `.lines` left out
    block_within_the_block_before,     // the definition line less than kLinesPerFunction after the last
    notes_of_other_parameters,         // a diagnosis taking another number of arguments than the body
};

// The number of parameter names of `row`.
constexpr int parameter_count(const FunctionDef& row) {
    int total = 0;
    while (total < kMaxParams && row.params[total] != nullptr) ++total;
    return total;
}

// What is wrong with `row`, the block of the row before it ending before
// line `block_end` (1 for the first row).
constexpr RowFault row_fault(const FunctionDef& row, int block_end) {
    const int total = parameter_count(row);
    const int required = row.required == FunctionDef::kAllRequired ? total : row.required;
    if (row.body.params < 0) return RowFault::no_body;
    if (total != row.body.params) return RowFault::other_parameters_than_its_body;
    if (required < 0 || required > total) return RowFault::more_required_than_parameters;
    if (row.convention == Convention::one_object && (total != 1 || required != 1))
        return RowFault::one_object_without_one_parameter;
    if (row.lines.definition == 0) return RowFault::no_lines_type;
    if (row.lines.definition < block_end) return RowFault::block_within_the_block_before;
    if (row.notes.params >= 0 && row.notes.params != total) return RowFault::notes_of_other_parameters;
    return RowFault::none;
}

// The first fault among `rows`, in table order.
template <std::size_t N>
constexpr RowFault table_fault(const FunctionDef (&rows)[N]) {
    int block_end = 1;
    for (const FunctionDef& row : rows) {
        const RowFault fault = row_fault(row, block_end);
        if (fault != RowFault::none) return fault;
        block_end = row.lines.definition + kLinesPerFunction;
    }
    return RowFault::none;
}

namespace detail {
// Reached only by a table that table() refuses: calling a function that is
// not constexpr stops the table's compilation, and the compiler's message
// names the function, which names the fault.
void row_without_a_body();
void row_names_other_parameters_than_its_body_takes();
void row_requires_more_parameters_than_it_has();
void row_of_a_one_object_function_has_not_exactly_one_required_parameter();
void row_without_the_lines_type_of_its_body();
void row_block_starts_within_the_block_before_it();
void row_notes_take_other_parameters_than_its_body_takes();
}  // namespace detail

// The table `rows` with each row's parameter count, required count and
// definition line filled in; it does not compile when table_fault() finds
// a fault.
template <std::size_t N>
constexpr std::array<FunctionDef, N> table(const FunctionDef (&rows)[N]) {
    static_assert(N <= static_cast<std::size_t>(kMaxFunctions),
                  "the function table has more rows than frame::kMaxFunctions: raise it");
    switch (table_fault(rows)) {
        case RowFault::none:
            break;
        case RowFault::no_body:
            detail::row_without_a_body();
            break;
        case RowFault::other_parameters_than_its_body:
            detail::row_names_other_parameters_than_its_body_takes();
            break;
        case RowFault::more_required_than_parameters:
            detail::row_requires_more_parameters_than_it_has();
            break;
        case RowFault::one_object_without_one_parameter:
            detail::row_of_a_one_object_function_has_not_exactly_one_required_parameter();
            break;
        case RowFault::no_lines_type:
            detail::row_without_the_lines_type_of_its_body();
            break;
        case RowFault::block_within_the_block_before:
            detail::row_block_starts_within_the_block_before_it();
            break;
        case RowFault::notes_of_other_parameters:
            detail::row_notes_take_other_parameters_than_its_body_takes();
            break;
    }
    std::array<FunctionDef, N> checked{};
    for (std::size_t i = 0; i < N; ++i) {
        FunctionDef row = rows[i];
        row.total = parameter_count(row);
        if (row.required == FunctionDef::kAllRequired) row.required = row.total;
        row.def_line = row.lines.definition;
        checked[i] = row;
    }
    return checked;
}

// True when every global a row of `table` reads is one of `imports`.
template <std::size_t N, std::size_t M>
constexpr bool imports_cover(const std::array<FunctionDef, N>& table, const Import (&imports)[M]) {
    for (const FunctionDef& row : table) {
        for (const Import& global : row.globals) {
            bool found = global.module == nullptr;
            for (const Import& i : imports) found = found || i == global;
            if (!found) return false;
        }
    }
    return true;
}

// The module definition for the function table `table` (`count` rows, in
// the order the functions are created and bound) and the imports `imports`
// (`import_count` of them, in import order), both in static storage, passed
// through PyModuleDef_Init: what PyInit_normalize returns.
PyObject* module_definition(const FunctionDef* table, int count, const Import* imports,
                            int import_count) noexcept;

template <std::size_t N, std::size_t M>
PyObject* module_definition(const std::array<FunctionDef, N>& table, const Import (&imports)[M]) noexcept {
    static_assert(N <= static_cast<std::size_t>(kMaxFunctions),
                  "the function table has more rows than frame::kMaxFunctions: raise it");
    return module_definition(table.data(), static_cast<int>(N), imports, static_cast<int>(M));
}

}  // namespace normalize::frame
