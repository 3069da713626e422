// dt_replace_compile: a sqlalchemy query compiled by the MySQL dialect's own
// statement compiler, its bound values written in as safe MySQL literals.
#include "sql/sql.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "frame/compat.h"
#include "frame/fast.h"
#include "frame/guard.h"
#include "frame/text.h"
#include "sql/dates.h"
#include "sql/escape.h"
#include "sql/lines.h"

namespace normalize::sql {
namespace {

using frame::Call;
using frame::Constant;
using frame::Fast;
using frame::From;
using frame::GlobalSite;
using frame::Name;
using frame::Rule;
using frame::Shape;
using frame::Step;
using Line = DtReplaceCompileLine;

const Name kDialect{"dialect"}, kWithLabels{"with_labels"}, kStatement{"statement"};
const Name kStatementCompiler{"statement_compiler"}, kCompileKwargs{"compile_kwargs"};
const Name kRenderPostcompile{"render_postcompile"}, kCompile{"compile"};
const Name kParams{"params"}, kPositiontup{"positiontup"}, kString{"string"};
const Name kStartswith{"startswith"}, kTimestamp{"Timestamp"}, kStrftime{"strftime"};
const Name kNull{"NULL"}, kTrue{"True"}, kFalse{"False"};
const Name kOrmQueryModule{"sqlalchemy.orm.query"}, kQuery{"Query"}, kSetLabelStyle{"set_label_style"};
const Name kTablenamePlusCol{"LABEL_STYLE_TABLENAME_PLUS_COL"};
const Name kCompilerModule{"sqlalchemy.sql.compiler"}, kCompiled{"Compiled"};
const Name kContainsExpanding{"contains_expanding_parameters"};

const Constant kCompileKwnames{[] { return PyTuple_Pack(1, kCompileKwargs.get()); }};

// One site per place of use, each read at that moment; the global `pd` as
// the date rewrite's guard names it.
GlobalSite mysql_site{kImportMysqlDialetct};
GlobalSite pd_timestamp_site{kImportPd};
const Name kPd{kImportPd};

// ---- date parameters rewritten without pandas ----
//
// pd.Timestamp(v).strftime(str_mat) for an exact str `v` in one of the three
// spellings of sql/dates.h and an exact str format of the directives
// there is that day (and time) written field by field: pandas reads those
// spellings the one obvious way, and its strftime is datetime.strftime, whose
// %Y %m %d %H %M %S are the C library's, taken through time.strftime.  That
// holds while `pd` is pandas as imported, its Timestamp, that type's
// constructor and strftime are pandas' own, and time.strftime is the builtin.

const Name kNew{"__new__"}, kTime{"time"};

struct DateStep {
    enum : int8_t {
        pd_module,
        timestamp_type,
        timestamp_new,
        timestamp_strftime,
        time_module,
        time_strftime
    };
};

constexpr frame::Step kDateSteps[] = {
    {DateStep::pd_module, From::globals, Shape::any, Rule::same, &kPd},  // the global `pd`
    {DateStep::timestamp_type, From::attr, Shape::any, Rule::same, &kTimestamp,
     DateStep::pd_module},  // pd.Timestamp
    {DateStep::timestamp_new, From::attr, Shape::any, Rule::same, &kNew,
     DateStep::timestamp_type},  // Timestamp.__new__
    {DateStep::timestamp_strftime, From::attr, Shape::any, Rule::same, &kStrftime,
     DateStep::timestamp_type},                                                 // Timestamp.strftime
    {DateStep::time_module, From::modules, Shape::module, Rule::none, &kTime},  // sys.modules['time']
    {DateStep::time_strftime, From::attr, Shape::builtin, Rule::c_function, &kStrftime,
     DateStep::time_module},  // time.strftime
};
static_assert(frame::well_formed(kDateSteps));
frame::Guard<sizeof kDateSteps / sizeof kDateSteps[0]> date_guard{kDateSteps};

// pd.Timestamp(v).strftime(str_mat) as a new exact str, when the above
// shows what it is (the guard holds); declined otherwise.
Fast direct_timestamp_text(Call&, PyObject* v, PyObject* str_mat) {
    if (!PyUnicode_CheckExact(v) || !PyUnicode_CheckExact(str_mat)) return Fast::declined();
    if (frame::compat::unicode_ready(v) < 0 || frame::compat::unicode_ready(str_mat) < 0) {
        PyErr_Clear();
        return Fast::declined();
    }
    dates::Stamp stamp{};
    if (!frame::visit_chars(v,
                            [&stamp](const auto* s, size_t n) { return dates::parse_stamp(s, n, stamp); })) {
        return Fast::declined();
    }
    const size_t length =
        frame::visit_chars(str_mat, [](const auto* f, size_t n) { return dates::formatted_length(f, n); });
    if (length == 0) return Fast::declined();
    Ref out = frame::new_ascii(static_cast<Py_ssize_t>(length));
    if (!out) {
        PyErr_Clear();  // left to pandas, whose error is its own
        return Fast::declined();
    }
    frame::visit_chars(str_mat, [&](const auto* f, size_t n) {
        return dates::write_formatted(stamp, f, n, frame::ascii_chars(out.get())) != nullptr;
    });
    return Fast::done(std::move(out));
}

// v = pd.Timestamp(v).strftime(str_mat): a str, or TypeError.
Ref timestamp_text(Call& call, PyObject* v, PyObject* str_mat) {
    call.at(Line::strftime);
    Ref pd = pd_timestamp_site.read();
    if (!pd) return pd;
    Ref timestamp_type = Ref::steal(PyObject_GetAttr(pd.get(), kTimestamp.get()));
    if (!timestamp_type) return timestamp_type;
    Ref stamp = Ref::steal(PyObject_CallOneArg(timestamp_type.get(), v));
    if (!stamp) return stamp;
    Ref text = Ref::steal(PyObject_CallMethodOneArg(stamp.get(), kStrftime.get(), str_mat));
    if (!text) return text;
    call.at(Line::strftime_check);
    if (!PyUnicode_Check(text.get())) {
        call.at(Line::strftime_refused);
        PyErr_SetString(PyExc_TypeError, "strftime() did not return a str");
        return Ref();
    }
    return text;
}

const frame::FastPath<direct_timestamp_text, timestamp_text> date_text{date_guard};

// An exact str of `length` code units of the same width as `model` (a ready
// str), filled by write(out).  The characters written are those of `model`
// plus ASCII, so the new str keeps the canonical width.  New reference, or
// null with MemoryError set.
template <class Char, class W>
Ref new_like(PyObject* model, size_t length, W&& write) {
    if (length > static_cast<size_t>(PY_SSIZE_T_MAX)) {
        PyErr_NoMemory();
        return Ref();
    }
    Ref out = frame::new_str_like(model, static_cast<Py_ssize_t>(length));
    if (!out) return out;
    Char* const chars = frame::chars_as<Char>(out.get());
    [[maybe_unused]] Char* end = write(chars);
    assert(end == chars + length);
    return out;
}

// `text` (a str or a subclass; its own characters, no method of it) as a MySQL
// string literal: a new exact str, or null with an exception set.
Ref quote(PyObject* text) {
    if (frame::compat::unicode_ready(text) < 0) return Ref();
    return frame::visit_chars(text, [text]<class Char>(const Char* s, size_t n) {
        return new_like<Char>(text, quoted_length(s, n),
                              [s, n](Char* out) { return write_quoted(s, n, out); });
    });
}

// The characters of a ready str as an exact str: the object itself when it is
// one, else a copy.  New reference, or null with an exception set.
Ref exact_text(PyObject* text) {
    if (PyUnicode_CheckExact(text)) return Ref::borrow(text);
    return frame::exact_copy(text);
}

// A buffer view, released at the end of its scope.
class BufferView {
public:
    BufferView() noexcept = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() {
        if (held_) PyBuffer_Release(&view_);
    }
    int acquire(PyObject* obj) noexcept {
        if (PyObject_GetBuffer(obj, &view_, PyBUF_FULL_RO) < 0) return -1;
        held_ = true;
        return 0;
    }
    Py_buffer& view() noexcept { return view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// The hex literal X'..' of the bytes of a bytes, bytearray or memoryview (in
// C order, as memoryview.tobytes() gives them).  New exact str, or null with
// an exception set.
Ref hex_literal(PyObject* v) {
    BufferView buffer;
    if (buffer.acquire(v) < 0) return Ref();
    Py_buffer& view = buffer.view();
    const size_t n = static_cast<size_t>(view.len);
    const unsigned char* bytes = static_cast<const unsigned char*>(view.buf);
    Ref copy;
    if (!PyBuffer_IsContiguous(&view, 'C')) {
        copy = Ref::steal(PyBytes_FromStringAndSize(nullptr, view.len));
        if (!copy) return Ref();
        if (PyBuffer_ToContiguous(PyBytes_AS_STRING(copy.get()), &view, view.len, 'C') < 0) return Ref();
        bytes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(copy.get()));
    }
    if (n > (static_cast<size_t>(PY_SSIZE_T_MAX) - 3) / 2) {
        PyErr_NoMemory();
        return Ref();
    }
    const size_t length = hex_literal_length(n);
    Ref out = frame::new_ascii(static_cast<Py_ssize_t>(length));
    if (!out) return out;
    Py_UCS1* const chars = frame::ascii_chars(out.get());
    [[maybe_unused]] Py_UCS1* end = write_hex_literal(bytes, n, chars);
    assert(end == chars + length);
    return out;
}

// ---- values with no MySQL literal ----
//
// Which values have none is decided by their type and their value, never by
// their text: a NaN or infinite float (a float, numpy's float16, float32 and
// longdouble, subclasses included), a Decimal that is not finite, a NaT of
// numpy's datetime64 or timedelta64, and pandas' own NaT and NA.  What that
// reads of the libraries (their classes, Decimal.is_finite, pandas' two
// objects) comes from the modules already imported, each library all or
// nothing: a library not imported has made no value of its own.  The values
// of numpy's scalars are read where numpy keeps them, after the object header.

const Name kNumpy{"numpy"}, kBoolType{"bool_"}, kFloat16{"float16"}, kFloat32{"float32"};
const Name kLongdouble{"longdouble"}, kDatetime64{"datetime64"}, kTimedelta64{"timedelta64"};
const Name kDecimalModule{"decimal"}, kDecimal{"Decimal"}, kIsFinite{"is_finite"};
const Name kMissingModule{"pandas._libs.missing"}, kNA{"NA"};
const Name kNattypeModule{"pandas._libs.tslibs.nattype"}, kNaT{"NaT"};

struct NumpyStep {
    enum : int8_t {
        numpy_module,
        numpy_bool,
        numpy_half,
        numpy_single,
        numpy_longdouble,
        numpy_datetime,
        numpy_timedelta
    };
};
constexpr frame::Step kNumpySteps[] = {
    {NumpyStep::numpy_module, From::modules, Shape::module, Rule::none, &kNumpy},  // sys.modules['numpy']
    {NumpyStep::numpy_bool, From::attr, Shape::type, Rule::none, &kBoolType,
     NumpyStep::numpy_module},  // numpy.bool_
    {NumpyStep::numpy_half, From::attr, Shape::type, Rule::none, &kFloat16,
     NumpyStep::numpy_module},  // numpy.float16
    {NumpyStep::numpy_single, From::attr, Shape::type, Rule::none, &kFloat32,
     NumpyStep::numpy_module},  // numpy.float32
    {NumpyStep::numpy_longdouble, From::attr, Shape::type, Rule::none, &kLongdouble,
     NumpyStep::numpy_module},  // numpy.longdouble
    {NumpyStep::numpy_datetime, From::attr, Shape::type, Rule::none, &kDatetime64,
     NumpyStep::numpy_module},  // numpy.datetime64
    {NumpyStep::numpy_timedelta, From::attr, Shape::type, Rule::none, &kTimedelta64,
     NumpyStep::numpy_module},  // numpy.timedelta64
};
static_assert(frame::well_formed(kNumpySteps));
frame::Guard<sizeof kNumpySteps / sizeof kNumpySteps[0]> numpy_guard{kNumpySteps};

struct DecimalStep {
    enum : int8_t { decimal_module, decimal_type, decimal_is_finite };
};
constexpr frame::Step kDecimalSteps[] = {
    {DecimalStep::decimal_module, From::modules, Shape::module, Rule::none,
     &kDecimalModule},  // sys.modules['decimal']
    {DecimalStep::decimal_type, From::attr, Shape::type, Rule::none, &kDecimal,
     DecimalStep::decimal_module},  // decimal.Decimal
    {DecimalStep::decimal_is_finite, From::attr, Shape::any, Rule::none, &kIsFinite,
     DecimalStep::decimal_type},  // Decimal.is_finite
};
static_assert(frame::well_formed(kDecimalSteps));
frame::Guard<sizeof kDecimalSteps / sizeof kDecimalSteps[0]> decimal_guard{kDecimalSteps};

struct PandasStep {
    enum : int8_t { missing_module, pandas_na, nattype_module, pandas_nat };
};
constexpr frame::Step kPandasSteps[] = {
    {PandasStep::missing_module, From::modules, Shape::module, Rule::none,
     &kMissingModule},  // sys.modules['pandas._libs.missing']
    {PandasStep::pandas_na, From::attr, Shape::any, Rule::none, &kNA, PandasStep::missing_module},  // its NA
    {PandasStep::nattype_module, From::modules, Shape::module, Rule::none,
     &kNattypeModule},  // ...['pandas._libs.tslibs.nattype']
    {PandasStep::pandas_nat, From::attr, Shape::any, Rule::none, &kNaT,
     PandasStep::nattype_module},  // its NaT
};
static_assert(frame::well_formed(kPandasSteps));
frame::Guard<sizeof kPandasSteps / sizeof kPandasSteps[0]> pandas_guard{kPandasSteps};

// What the rule reads of the three libraries, as owned references; a
// library's entries are all empty where it is not there.
struct Libraries {
    Ref numpy[6];  // bool_, float16, float32, longdouble, datetime64, timedelta64
    Ref decimal, is_finite;
    Ref na, nat;
};

// `name` in the namespace of the exact module sys.modules[module], into `out`
// (empty on entry): 1 when found, 0 when there is none (no error set), -1
// with the error of a look-up that raised.
int module_entry(const Name& module, const Name& name, Ref& out) {
    Ref found;
    const int got = dict_lookup(PyImport_GetModuleDict(), module.get(), found);
    if (got <= 0 || !PyModule_CheckExact(found.get())) return got;
    return dict_lookup(PyModule_GetDict(found.get()), name.get(), out);
}

// Fills `libs`: 0, or -1 with an error set (a look-up raised).
int libraries(Libraries& libs) {
    if (numpy_guard.holds()) {
        for (int i = 0; i < 6; ++i) libs.numpy[i] = Ref::borrow(numpy_guard.value(NumpyStep::numpy_bool + i));
    } else {
        constexpr const Name* kNames[] = {&kBoolType,   &kFloat16,    &kFloat32,
                                          &kLongdouble, &kDatetime64, &kTimedelta64};
        bool all = true;
        for (int i = 0; i < 6; ++i) {
            if (module_entry(kNumpy, *kNames[i], libs.numpy[i]) < 0) return -1;
            all = all && libs.numpy[i] && PyType_Check(libs.numpy[i].get());
        }
        if (!all) {
            for (Ref& t : libs.numpy) t.reset();
        }
    }
    if (decimal_guard.holds()) {
        libs.decimal = Ref::borrow(decimal_guard.value(DecimalStep::decimal_type));
        libs.is_finite = Ref::borrow(decimal_guard.value(DecimalStep::decimal_is_finite));
    } else {
        Ref decimal;
        if (module_entry(kDecimalModule, kDecimal, decimal) < 0) return -1;
        if (decimal && PyType_Check(decimal.get())) {
            libs.is_finite = Ref::borrow(
                frame::compat::type_lookup(reinterpret_cast<PyTypeObject*>(decimal.get()), kIsFinite.get()));
            if (libs.is_finite) libs.decimal = std::move(decimal);
        }
    }
    if (pandas_guard.holds()) {
        libs.na = Ref::borrow(pandas_guard.value(PandasStep::pandas_na));
        libs.nat = Ref::borrow(pandas_guard.value(PandasStep::pandas_nat));
    } else {
        if (module_entry(kMissingModule, kNA, libs.na) < 0 ||
            module_entry(kNattypeModule, kNaT, libs.nat) < 0) {
            return -1;
        }
        if (!libs.na || !libs.nat) {
            libs.na.reset();
            libs.nat.reset();
        }
    }
    return 0;
}

bool is_instance_of(PyObject* v, const Ref& type) {
    return type && PyType_IsSubtype(Py_TYPE(v), reinterpret_cast<PyTypeObject*>(type.get()));
}

// A numpy scalar as numpy lays it out: its value right after the header.
template <class T>
struct NumpyScalar {
    PyObject head;
    T value;
};

// The value the numpy scalar `v` holds, as a T, into `out`; false where the
// instance is too small to hold one.
template <class T>
bool numpy_value(PyObject* v, T& out) {
    if (Py_TYPE(v)->tp_basicsize < static_cast<Py_ssize_t>(sizeof(NumpyScalar<T>))) return false;
    std::memcpy(&out, reinterpret_cast<const char*>(v) + offsetof(NumpyScalar<T>, value), sizeof out);
    return true;
}

// 1 when `v` has no MySQL literal, 0 when it has one, -1 with an error set.
int has_no_literal(PyObject* v, const Libraries& libs) {
    if (PyFloat_Check(v)) return std::isfinite(PyFloat_AS_DOUBLE(v)) ? 0 : 1;
    if (is_instance_of(v, libs.numpy[1])) {
        uint16_t half = 0;
        return numpy_value(v, half) && (half & 0x7C00U) == 0x7C00U ? 1 : 0;
    }
    if (is_instance_of(v, libs.numpy[2])) {
        float single = 0;
        return numpy_value(v, single) && !std::isfinite(single) ? 1 : 0;
    }
    if (is_instance_of(v, libs.numpy[3])) {
        long double extended = 0;
        return numpy_value(v, extended) && !std::isfinite(extended) ? 1 : 0;
    }
    if (is_instance_of(v, libs.numpy[4]) || is_instance_of(v, libs.numpy[5])) {
        int64_t stamp = 0;
        return numpy_value(v, stamp) && stamp == std::numeric_limits<int64_t>::min() ? 1 : 0;
    }
    if (is_instance_of(v, libs.decimal)) {
        Ref finite = Ref::steal(PyObject_CallOneArg(libs.is_finite.get(), v));
        if (!finite) return -1;
        const int truth = PyObject_IsTrue(finite.get());
        return truth < 0 ? -1 : truth == 0 ? 1 : 0;
    }
    return libs.na && (v == libs.na.get() || v == libs.nat.get()) ? 1 : 0;
}

// The SQL text for `v`, the value (not a str) of the parameter `k`, by its
// type: NULL for None, True/False for a bool or a numpy bool, X'..' for
// bytes-like values; a value with no literal (above) is refused with
// ValueError naming the parameter; then the text of str(v), unquoted where it
// is a number literal (sql/escape.h), else as a quoted string.  New exact str, or null
// with an exception set.
Ref literal(PyObject* k, PyObject* v) {
    if (v == Py_None) return Ref::borrow(kNull.get());
    if (v == Py_True) return Ref::borrow(kTrue.get());
    if (v == Py_False) return Ref::borrow(kFalse.get());
    // Exact ints always write a number literal; exact finite floats too.
    const bool number_literal =
        PyLong_CheckExact(v) || (PyFloat_CheckExact(v) && std::isfinite(PyFloat_AS_DOUBLE(v)));
    if (!number_literal) {
        Libraries libs;
        if (libraries(libs) < 0) return Ref();
        if (is_instance_of(v, libs.numpy[0])) {
            unsigned char flag = 0;
            numpy_value(v, flag);
            return Ref::borrow(flag != 0 ? kTrue.get() : kFalse.get());
        }
        if (PyBytes_Check(v) || PyByteArray_Check(v) || PyMemoryView_Check(v)) return hex_literal(v);
        const int refused = has_no_literal(v, libs);
        if (refused < 0) return Ref();
        if (refused) {
            Ref text = Ref::steal(PyObject_Str(v));
            if (!text) return text;
            PyErr_Format(
                PyExc_ValueError,
                "cannot write %U for parameter '%S': MySQL has no literal for a missing or infinite value "
                "(pass None for NULL)",
                text.get(), k);
            return Ref();
        }
    }
    Ref text = Ref::steal(PyObject_Str(v));
    if (!text || frame::compat::unicode_ready(text.get()) < 0) return Ref();
    if (frame::visit_chars(text.get(), [](const auto* s, size_t n) { return is_number_literal(s, n); })) {
        return exact_text(text.get());
    }
    return quote(text.get());
}

// k.startswith(fields) as 1 or 0, or -1 with an exception set.  An exact str
// name with an exact str or a tuple of exact strs is matched on its
// characters, as str.startswith does; anything else calls the method.
int starts_with(PyObject* k, PyObject* fields) {
    if (PyUnicode_CheckExact(k)) {
        if (PyUnicode_CheckExact(fields)) {
            return static_cast<int>(PyUnicode_Tailmatch(k, fields, 0, PY_SSIZE_T_MAX, -1));
        }
        if (PyTuple_CheckExact(fields)) {
            const Py_ssize_t n = PyTuple_GET_SIZE(fields);
            bool exact = true;
            for (Py_ssize_t i = 0; i < n && exact; ++i) {
                exact = PyUnicode_CheckExact(PyTuple_GET_ITEM(fields, i));
            }
            if (exact) {
                for (Py_ssize_t i = 0; i < n; ++i) {
                    const Py_ssize_t hit =
                        PyUnicode_Tailmatch(k, PyTuple_GET_ITEM(fields, i), 0, PY_SSIZE_T_MAX, -1);
                    if (hit != 0) return static_cast<int>(hit);
                }
                return 0;
            }
        }
    }
    Ref hit = Ref::steal(PyObject_CallMethodOneArg(k, kStartswith.get(), fields));
    if (!hit) return -1;
    return PyObject_IsTrue(hit.get());
}

// sqlalchemy's Query (1.4 on) and the label style its with_labels() stands
// for, and the method itself where sqlalchemy still offers it (none before
// 1.4: no label style, and the query's own with_labels() is called).
struct QueryStep {
    enum : int8_t { query_module, label_style, query_type, query_with_labels };
};
constexpr frame::Step kQuerySteps[] = {
    {QueryStep::query_module, From::modules, Shape::module, Rule::none, &kOrmQueryModule},
    {QueryStep::label_style, From::attr, Shape::any, Rule::none, &kTablenamePlusCol, QueryStep::query_module},
    {QueryStep::query_type, From::attr, Shape::type, Rule::none, &kQuery, QueryStep::query_module},
    Step{QueryStep::query_with_labels, From::attr, Shape::any, Rule::none, &kWithLabels,
         QueryStep::query_type}
        .may_be_absent(),
};
static_assert(frame::well_formed(kQuerySteps));
frame::Guard<sizeof kQuerySteps / sizeof kQuerySteps[0]> query_guard{kQuerySteps};

// sqlalchemy 1.3's Compiled.compile (later releases have none).
struct CompiledStep {
    enum : int8_t { compiler_module, compiled_type, compiled_compile };
};
constexpr frame::Step kCompiledSteps[] = {
    {CompiledStep::compiler_module, From::modules, Shape::module, Rule::none, &kCompilerModule},
    {CompiledStep::compiled_type, From::attr, Shape::type, Rule::none, &kCompiled,
     CompiledStep::compiler_module},
    {CompiledStep::compiled_compile, From::attr, Shape::any, Rule::none, &kCompile,
     CompiledStep::compiled_type},
};
static_assert(frame::well_formed(kCompiledSteps));
frame::Guard<sizeof kCompiledSteps / sizeof kCompiledSteps[0]> compiled_guard{kCompiledSteps};

// True when `method` is the function `function` (borrowed, compared only)
// bound to `self`.
bool is_bound(PyObject* method, PyObject* self, PyObject* function) {
    return function != nullptr && PyMethod_Check(method) && frame::compat::method_self(method) == self &&
           frame::compat::method_function(method) == function;
}

// query.with_labels().statement, or where that is sqlalchemy's own legacy
// method the same statement without its warning: new reference, or null with
// an exception set.
//
// On sqlalchemy 1.4 and later, Query.with_labels() is a legacy spelling (2.0
// and 2.1 warn at every call) of set_label_style(LABEL_STYLE_TABLENAME_PLUS_COL),
// which it calls on the query.  That call is made directly where the query's
// with_labels is exactly sqlalchemy's own method bound to the query, or where
// the query is a sqlalchemy Query and sqlalchemy no longer offers the method.
// A with_labels() of any other origin (a look-alike's, a subclass's own, an
// instance attribute, sqlalchemy 1.3's own method) is called as it is.
Ref labelled_statement(PyObject* query) {
    Ref style, query_type, with_labels_fn;
    if (query_guard.holds()) {
        style = Ref::borrow(query_guard.value(QueryStep::label_style));
        query_type = Ref::borrow(query_guard.value(QueryStep::query_type));
        with_labels_fn = Ref::borrow(query_guard.value(QueryStep::query_with_labels));
    }
    Ref labelled;
    if (query_type && PyType_IsSubtype(Py_TYPE(query), reinterpret_cast<PyTypeObject*>(query_type.get())) &&
        !with_labels_fn) {
        labelled = Ref::steal(PyObject_CallMethodOneArg(query, kSetLabelStyle.get(), style.get()));
    } else {
        Ref with_labels = Ref::steal(PyObject_GetAttr(query, kWithLabels.get()));
        if (!with_labels) return with_labels;
        if (query_type && is_bound(with_labels.get(), query, with_labels_fn.get())) {
            with_labels.reset();
            labelled = Ref::steal(PyObject_CallMethodOneArg(query, kSetLabelStyle.get(), style.get()));
        } else {
            labelled = Ref::steal(PyObject_CallNoArgs(with_labels.get()));
        }
    }
    if (!labelled) return labelled;
    return Ref::steal(PyObject_GetAttr(labelled.get(), kStatement.get()));
}

// True when `compile`, read from `comp`, is sqlalchemy's own Compiled.compile
// bound to it.  Only sqlalchemy 1.3 has that method, deprecated there: the
// compiler compiles in its constructor and compile() does nothing but warn.
// Never sets an error.
bool is_idle_compile(PyObject* comp, PyObject* compile) {
    return compiled_guard.holds() &&
           is_bound(compile, comp, compiled_guard.value(CompiledStep::compiled_compile));
}

// 0 when the compiler has written every parameter as placeholders, or -1 with
// ValueError set when it left an expanding parameter to the execution
// (sqlalchemy 1.3, which marks that with contains_expanding_parameters and a
// placeholder text of its own that only its engine fills in).
int refuse_unexpanded(PyObject* comp) {
    PyObject* found = nullptr;
    if (frame::compat::get_optional_attr(comp, kContainsExpanding.get(), &found) < 0) return -1;
    Ref flag = Ref::steal(found);
    if (!flag) return 0;
    const int truth = PyObject_IsTrue(flag.get());
    if (truth <= 0) return truth;
    PyErr_SetString(
        PyExc_ValueError,
        "cannot write the values of an expanding parameter: expanding parameters need sqlalchemy 1.4 "
        "or later");
    return -1;
}

// comp = dialect.statement_compiler(dialect, statement, compile_kwargs={"render_postcompile": True})
//
// render_postcompile makes sqlalchemy 1.4 and later expand an IN list into one
// placeholder per value, as 1.3 always does; 1.3 ignores the option.
Ref make_compiler(PyObject* dialect, PyObject* statement) {
    Ref make = Ref::steal(PyObject_GetAttr(dialect, kStatementCompiler.get()));
    if (!make) return make;
    Ref options = Ref::steal(PyDict_New());
    if (!options || PyDict_SetItem(options.get(), kRenderPostcompile.get(), Py_True) < 0) return Ref();
    PyObject* args[] = {dialect, statement, options.get()};
    return Ref::steal(PyObject_Vectorcall(make.get(), args, 2, kCompileKwnames.get()));
}

}  // namespace

PyObject* dt_replace_compile(Call& call, PyObject* query, PyObject* fields, PyObject* str_mat) {
    call.at(Line::dialect);
    Ref dialect;
    {
        Ref mysql_dialetct = mysql_site.read();
        if (!mysql_dialetct) return nullptr;
        dialect = Ref::steal(PyObject_CallMethodNoArgs(mysql_dialetct.get(), kDialect.get()));
        if (!dialect) return nullptr;
    }
    call.at(Line::statement);
    Ref statement = labelled_statement(query);
    if (!statement) return nullptr;
    call.at(Line::comp);
    Ref comp = make_compiler(dialect.get(), statement.get());
    if (!comp) return nullptr;
    // comp.compile() where the compiler has that method and it is not
    // sqlalchemy 1.3's idle one; 1.4 and later have none.
    call.at(Line::compile_attr);
    {
        PyObject* found = nullptr;
        const int got = frame::compat::get_optional_attr(comp.get(), kCompile.get(), &found);
        if (got < 0) return nullptr;
        Ref compile = Ref::steal(found);
        if (compile) {
            call.at(Line::compile_call);
            if (!is_idle_compile(comp.get(), compile.get()) &&
                !Ref::steal(PyObject_CallNoArgs(compile.get()))) {
                return nullptr;
            }
        }
    }
    call.at(Line::unexpanded);
    if (refuse_unexpanded(comp.get()) < 0) return nullptr;
    call.at(Line::comp_params);
    Ref comp_params = Ref::steal(PyObject_GetAttr(comp.get(), kParams.get()));
    if (!comp_params) return nullptr;
    call.at(Line::params);
    Ref params = Ref::steal(PyList_New(0));
    if (!params) return nullptr;
    call.at(Line::loop);
    Ref names = Ref::steal(PyObject_GetAttr(comp.get(), kPositiontup.get()));
    if (!names) return nullptr;
    Ref iter = Ref::steal(PyObject_GetIter(names.get()));
    if (!iter) return nullptr;
    names.reset();
    for (;;) {
        call.at(Line::loop);
        Ref k = Ref::steal(PyIter_Next(iter.get()));
        if (!k) {
            if (PyErr_Occurred()) return nullptr;
            break;
        }
        call.at(Line::value);
        Ref v = Ref::steal(PyObject_GetItem(comp_params.get(), k.get()));
        if (!v) return nullptr;
        Ref text;
        if (PyUnicode_Check(v.get())) {
            call.at(Line::dated);
            const int dated = starts_with(k.get(), fields);
            if (dated < 0) return nullptr;
            if (dated) {
                v = date_text(call, v.get(), str_mat);
                if (!v) return nullptr;
            }
            call.at(Line::quoted);
            text = quote(v.get());
        } else {
            call.at(Line::literal);
            text = literal(k.get(), v.get());
        }
        if (!text) return nullptr;
        call.at(Line::append);
        if (PyList_Append(params.get(), text.get()) < 0) return nullptr;
    }
    call.at(Line::result);
    Ref string = Ref::steal(PyObject_GetAttr(comp.get(), kString.get()));
    if (!string) return nullptr;
    Ref values = Ref::steal(PyList_AsTuple(params.get()));
    if (!values) return nullptr;
    return PyNumber_Remainder(string.get(), values.get());
}

}  // namespace normalize::sql
