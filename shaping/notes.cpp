// What the shaping functions' parameters take, for the notes on their
// failures (frame/notes.h), by the statements of shaping/lines.h.
//
//   pd_to_namedtuple   frame: a DataFrame (a builtin value fails in
//                      frame.columns, AttributeError, row_type) whose column
//                      labels are field names (namedtuple's ValueError, with
//                      a good tuple_name, row_type: the labels are read in
//                      the second look);
//                      tuple_name: a type name namedtuple() takes (ValueError
//                      from namedtuple, row_type).
//   dict_to_nametuple  dic: a mapping (dic.keys(), AttributeError) whose keys
//                      are field names (ValueError or TypeError from
//                      namedtuple); tuple_name as above; all its one
//                      statement.
//   pad_nd2            a: a 2-D array (a.shape: AttributeError, or the
//                      unpacking's ValueError, shape); count: an int no
//                      smaller than a's columns (np.full's TypeError or
//                      ValueError, full; the assignment's ValueError,
//                      assign).
//   nd2_fromiter       iterator: an iterable of rows (with a structured
//                      dtype, of as many values as it has fields); dtype:
//                      what np.dtype() reads (told by np.dtype itself in the
//                      second look, which fromiter's errors on a dtype are);
//                      width: None or an int dividing the number of values,
//                      an int where dtype is not structured; one statement,
//                      numpy's errors.
//
// numpy's arrays are recognised by their exact type, numpy.ndarray (a static
// type: a subclass is a heap type), and read through the array struct's
// first fields, which numpy's ABI has kept since 1.0.
#include "frame/notes.h"

#include <cstring>
#include <string>

#include "shaping/lines.h"
#include "shaping/shaping.h"

namespace normalize::shaping {
namespace {

using frame::Arg;
using frame::Failure;
using frame::Finding;

const frame::Name kColumnsName{"columns"}, kDtypeName{"dtype"}, kNamesName{"names"};

// The leading fields of numpy's PyArrayObject.
struct ArrayFields {
    PyObject_HEAD char* data;
    int nd;
    Py_ssize_t* dimensions;
};

bool is_exact_array(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    return !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) &&
           std::strcmp(type->tp_name, "numpy.ndarray") == 0 &&
           type->tp_basicsize >= static_cast<Py_ssize_t>(sizeof(ArrayFields));
}

const ArrayFields& fields_of(PyObject* array) { return *reinterpret_cast<const ArrayFields*>(array); }

// "a 1-D array of shape (3,) (numpy.ndarray)"
std::string describe_array(PyObject* array) {
    const ArrayFields& a = fields_of(array);
    std::string text = "a " + std::to_string(a.nd) + "-D array of shape (";
    for (int i = 0; i < a.nd; ++i) {
        if (i != 0) text += ", ";
        text += std::to_string(a.dimensions[i]);
    }
    text += a.nd == 1 ? ",)" : ")";
    text += " (numpy.ndarray)";
    return text;
}

constexpr const char* kTypeName = "a str that is an identifier and no keyword, such as 'Bar'";

bool bad_type_name(PyObject* tuple_name) {
    return frame::is_builtin_value(tuple_name) && !frame::is_namedtuple_name(tuple_name, false);
}

// The shortened repr of `obj` (a label), or "" with the error cleared.
std::string short_repr(PyObject* obj) {
    Ref text = Ref::steal(PyObject_Repr(obj));
    Py_ssize_t size = 0;
    const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "";
    }
    std::string out(utf8, static_cast<size_t>(size));
    if (out.size() > 40) {
        size_t cut = 30;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out = std::string(out.data(), cut) + "...";
    }
    return out;
}

// The second look at a frame whose row type namedtuple() refused with a good
// tuple_name: the first column label it refuses, in namedtuple's order (no
// identifier or a keyword, then a leading '_' or one seen before), named in
// the note; none found (a label whose str() failed, say): no note.
bool confirm_labels(const Failure&, Finding& finding, Arg frame, Arg /*tuple_name*/) {
    Ref columns = Ref::steal(PyObject_GetAttr(frame, kColumnsName.get()));
    Ref labels = columns ? Ref::steal(PySequence_List(columns.get())) : Ref();
    if (!labels) return false;
    const Py_ssize_t n = PyList_GET_SIZE(labels.get());
    Ref names = Ref::steal(PyList_New(n));
    if (!names) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* text = PyObject_Str(PyList_GET_ITEM(labels.get(), i));
        if (text == nullptr || !PyUnicode_CheckExact(text)) {
            Py_XDECREF(text);
            return false;
        }
        PyList_SET_ITEM(names.get(), i, text);
    }
    Py_ssize_t bad = -1;
    const char* why = "";
    for (Py_ssize_t i = 0; i < n && bad < 0; ++i) {
        if (!frame::is_namedtuple_name(PyList_GET_ITEM(names.get(), i), false)) bad = i;
    }
    Ref seen = Ref::steal(PySet_New(nullptr));
    if (!seen) return false;
    for (Py_ssize_t i = 0; i < n && bad < 0; ++i) {
        PyObject* name = PyList_GET_ITEM(names.get(), i);
        const int found = PySet_Contains(seen.get(), name);
        if (found < 0) return false;
        if (found == 1) {
            bad = i;
            why = " twice";
        } else if (!frame::is_namedtuple_name(name, true)) {
            bad = i;
        } else if (PySet_Add(seen.get(), name) < 0) {
            return false;
        }
    }
    if (bad < 0) return false;
    const std::string label = short_repr(PyList_GET_ITEM(labels.get(), bad));
    if (label.empty()) return false;
    finding.blame(frame);
    finding.takes =
        "a pandas DataFrame whose column labels are field names: identifiers, no keyword, none starting "
        "with '_', no two alike";
    finding.got = std::string("a ") + Py_TYPE(frame)->tp_name + " with the column label " + label + why;
    return true;
}

// Whether the exact dict `dic` has a key that namedtuple() refuses as a field
// name, all its keys being builtin values (so that str() of each runs no
// caller code).
bool has_bad_field(PyObject* dic) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    bool bad = false;
    while (PyDict_Next(dic, &pos, &key, &value)) {
        if (!frame::is_builtin_value(key)) return false;
        if (!frame::is_namedtuple_name(key, true)) bad = true;
    }
    return bad;
}

// Whether `iterator` is an exact list or tuple whose rows, up to the first
// that is a builtin scalar, are exact lists or tuples of builtin scalars and
// str: then
// nothing of the caller's ran while numpy read it.  `values` counts the
// values of those rows, `number_row` tells whether a builtin scalar ended the
// walk.
bool builtin_rows(PyObject* iterator, Py_ssize_t& values, bool& number_row) {
    values = 0;
    number_row = false;
    if (!PyList_CheckExact(iterator) && !PyTuple_CheckExact(iterator)) return false;
    PyObject* const* rows = PySequence_Fast_ITEMS(iterator);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(iterator);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* row = rows[i];
        if (frame::is_builtin_scalar(row)) {
            number_row = true;
            return true;
        }
        if (!PyList_CheckExact(row) && !PyTuple_CheckExact(row)) return false;
        PyObject* const* items = PySequence_Fast_ITEMS(row);
        const Py_ssize_t m = PySequence_Fast_GET_SIZE(row);
        for (Py_ssize_t j = 0; j < m; ++j) {
            if (!frame::is_builtin_scalar(items[j]) && !PyUnicode_CheckExact(items[j])) return false;
        }
        values += m;
    }
    return true;
}

constexpr const char* kDtype =
    "a numpy dtype or what np.dtype() reads, such as 'f8' or [('a', 'i8'), ('b', 'f8')]";

// The length of the first row of the exact list or tuple of exact lists and
// tuples `rows` whose length is not `fields`, or -1.
Py_ssize_t row_not_of(PyObject* rows, Py_ssize_t fields) {
    PyObject* const* items = PySequence_Fast_ITEMS(rows);
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(rows); ++i) {
        const Py_ssize_t m = PySequence_Fast_GET_SIZE(items[i]);
        if (m != fields) return m;
    }
    return -1;
}

// The second look at a failure of np.fromiter over builtin rows: np.dtype()
// on the dtype, which fromiter reads before any row.  A dtype it refuses
// with the error pending is the dtype's failure.  One it reads decides
// the rest: rows of another length than a structured dtype's fields, or no
// width for a dtype that is not structured, where numpy's ValueError is
// pending; otherwise the exact types' finding, if any, stands.
bool confirm_fromiter(const Failure& failure, Finding& finding, Arg iterator, Arg dtype, Arg width) {
    Ref np = Ref::steal(PyImport_ImportModule("numpy"));
    Ref make = np ? Ref::steal(PyObject_GetAttr(np.get(), kDtypeName.get())) : Ref();
    if (!make) return false;
    Ref read = Ref::steal(PyObject_CallOneArg(make.get(), dtype));
    if (!read) {
        const bool same = PyErr_Occurred() == failure.error;
        PyErr_Clear();
        if (!same) return false;
        finding.blame(dtype);
        finding.takes = kDtype;
        finding.got.clear();
        return true;
    }
    if (finding.param >= 0) return true;
    Py_ssize_t values = 0;
    bool number_row = false;
    if (!failure.raised(PyExc_ValueError) || width != Py_None ||
        !builtin_rows(iterator, values, number_row) || number_row) {
        return false;
    }
    Ref names = Ref::steal(PyObject_GetAttr(read.get(), kNamesName.get()));
    if (!names) return false;
    if (names.get() == Py_None) {
        finding.blame(width);
        finding.takes =
            "an int, the number of columns, where dtype is not structured (such as 3 for rows of 3 "
            "values)";
        return true;
    }
    if (!PyTuple_CheckExact(names.get())) return false;
    const Py_ssize_t fields = PyTuple_GET_SIZE(names.get());
    if (row_not_of(iterator, fields) < 0) return false;
    finding.blame(iterator);
    finding.takes = "an iterable of rows, each of as many values as dtype has fields (" +
                    std::to_string(fields) + " here)";
    return true;
}

}  // namespace

void diagnose_pd_rows(const Failure& failure, Finding& finding, Arg frame, Arg tuple_name) {
    if (failure.statement != PdToNamedtupleLine::row_type) return;
    if (failure.raised(PyExc_AttributeError) && frame::is_builtin_value(frame)) {
        finding.blame(frame);
        finding.takes = "a pandas DataFrame";
    } else if (failure.raised(PyExc_ValueError) && bad_type_name(tuple_name)) {
        finding.blame(tuple_name);
        finding.takes = kTypeName;
    } else if (failure.raised(PyExc_ValueError) && !frame::is_builtin_value(frame) &&
               PyUnicode_CheckExact(tuple_name) && frame::is_namedtuple_name(tuple_name, false)) {
        finding.confirm = frame::second_look<&confirm_labels>;
    }
}

void diagnose_dict_row(const Failure& failure, Finding& finding, Arg dic, Arg tuple_name) {
    if (failure.statement != DictToNametupleLine::result || !frame::is_builtin_value(dic)) return;
    if (!PyDict_CheckExact(dic)) {
        if (failure.raised(PyExc_AttributeError)) {
            finding.blame(dic);
            finding.takes = "a mapping such as a dict";
        }
        return;
    }
    if (!failure.raised(PyExc_ValueError) && !failure.raised(PyExc_TypeError)) return;
    if (bad_type_name(tuple_name)) {
        if (failure.raised(PyExc_ValueError)) {
            finding.blame(tuple_name);
            finding.takes = kTypeName;
        }
    } else if (frame::is_builtin_value(tuple_name) && has_bad_field(dic)) {
        finding.blame(dic);
        finding.takes =
            "a mapping whose keys are field names: identifiers, no keyword, none starting with '_'";
    }
}

void diagnose_pad(const Failure& failure, Finding& finding, Arg a, Arg count) {
    const bool array = is_exact_array(a);
    if (failure.statement == PadNd2Line::shape) {
        if (array && fields_of(a).nd != 2 && failure.raised(PyExc_ValueError)) {
            finding.blame(a);
            finding.takes = "a 2-D numpy array";
            finding.got = describe_array(a);
        } else if (!array && frame::is_builtin_value(a) && failure.raised(PyExc_AttributeError)) {
            finding.blame(a);
            finding.takes = "a 2-D numpy array";
        }
        return;
    }
    if ((failure.statement != PadNd2Line::full && failure.statement != PadNd2Line::assign) || !array ||
        fields_of(a).nd != 2 || !frame::is_builtin_value(count)) {
        return;
    }
    const Py_ssize_t rows = fields_of(a).dimensions[0], columns = fields_of(a).dimensions[1];
    const std::string least = std::to_string(columns);
    if (!PyLong_CheckExact(count)) {
        if (failure.raised(PyExc_TypeError)) {
            finding.blame(count);
            finding.takes = "an int, the number of columns (at least a's " + least + ")";
        }
        return;
    }
    if (!failure.raised(PyExc_ValueError) && !failure.raised(PyExc_OverflowError)) return;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(count, &overflow);
    if (overflow < 0 || (overflow == 0 && value < columns)) {
        finding.blame(count);
        finding.takes = "an int no smaller than a's " + least + " columns";
    } else if (overflow > 0 || value > PY_SSIZE_T_MAX / 8 / (rows > 0 ? rows : 1)) {
        finding.blame(count);
        finding.takes = "a number of columns (at least a's " + least + ") that numpy can allocate";
    }
}

void diagnose_fromiter(const Failure& failure, Finding& finding, Arg iterator, Arg dtype, Arg width) {
    // bool(width) runs first; a builtin value's runs no caller code.
    if (!frame::is_builtin_value(width) || !frame::is_builtin_value(iterator)) return;
    const bool type_error = failure.raised(PyExc_TypeError);
    if (type_error && frame::is_builtin_scalar(dtype) && dtype != Py_None) {
        finding.blame(dtype);
        finding.takes = kDtype;
        return;
    }
    // A dtype of builtin parts (a code, a list of fields) may be one numpy
    // refuses: the second look asks np.dtype(), after what the types tell.
    const bool builtin_dtype = frame::is_builtin_value(dtype) && !frame::is_builtin_scalar(dtype);
    if (builtin_dtype && (type_error || failure.raised(PyExc_ValueError)))
        finding.confirm = frame::second_look<&confirm_fromiter>;
    if ((PyBytes_CheckExact(iterator) && PyBytes_GET_SIZE(iterator) > 0) ||
        (PyByteArray_CheckExact(iterator) && PyByteArray_GET_SIZE(iterator) > 0)) {
        if (type_error) {  // its rows are ints
            finding.blame(iterator);
            finding.takes = "an iterable of rows, each a sequence of values";
        }
        return;
    }
    if (frame::is_builtin_scalar(iterator)) {
        if (type_error) {
            finding.blame(iterator);
            finding.takes = "an iterable of rows";
        }
        return;
    }
    Py_ssize_t values = 0;
    bool number_row = false;
    if (!builtin_rows(iterator, values, number_row)) return;
    if (number_row) {
        if (type_error) {
            finding.blame(iterator);
            finding.takes = "an iterable of rows, each a sequence of values";
        }
        return;
    }
    if (width == Py_None) return;
    if (!PyLong_CheckExact(width)) {
        if (type_error && PyObject_IsTrue(width) == 1) {
            finding.blame(width);
            finding.takes = "an int, the number of columns, or None";
        }
        return;
    }
    if (!failure.raised(PyExc_ValueError) && !failure.raised(PyExc_OverflowError)) return;
    int overflow = 0;
    const long long columns = PyLong_AsLongLongAndOverflow(width, &overflow);
    if (overflow < 0 || (overflow == 0 && columns < 0)) {
        finding.blame(width);
        finding.takes = "a positive int, the number of columns, or None";
    } else if (overflow > 0 || (columns > 0 && values % columns != 0)) {
        finding.blame(width);
        finding.takes =
            "an int that divides the number of values (" + std::to_string(values) + " here), or None";
    }
}

}  // namespace normalize::shaping
