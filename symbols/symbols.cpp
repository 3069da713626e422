#include "symbols/symbols.h"

#include "frame/compat.h"
#include "symbols/chars.h"

namespace normalize::symbols {
namespace {

using frame::Call;
using frame::Constant;
using frame::Name;

const Name kStrip{"strip"}, kSplit{"split"}, kReplace{"replace"}, kStartswith{"startswith"};
const Name kDot{"."}, kUnderscore{"_"}, kDash{"-"}, kLetterI{"I"};
const Name kFutures{"futures"}, kFund{"fund"}, kRepo{"repo"}, kStock{"stock"};
const Name k5{"5"}, k15{"15"}, k16{"16"}, k18{"18"}, k204{"204"}, k1318{"1318"};

const Constant kReplaceArgs{[] { return PyTuple_Pack(2, kDash.get(), kUnderscore.get()); }};
const Constant kFundPrefixes{[] { return PyTuple_Pack(4, k5.get(), k15.get(), k16.get(), k18.get()); }};
const Constant kRepoPrefixes{[] { return PyTuple_Pack(2, k204.get(), k1318.get()); }};
const Constant kZero{[] { return PyLong_FromLong(0); }};
const Constant kOne{[] { return PyLong_FromLong(1); }};

// ---- normalize_symbol ----

// The underscore form of an exact str, straight from its characters: the
// same strip, split, concatenation and replacement as the str methods do.
// Returns the argument itself when the text has no dot, as the generic path
// does once its indexing fails.
template <class Char>
PyObject* normalize_chars(PyObject* symbol, const Char* s, size_t n) {
    Pieces p;
    if (!split_symbol(s, n, p)) return Ref::borrow(symbol).release();
    const size_t code_len = p.code_end - p.code_begin, suffix_len = p.suffix_end - p.suffix_begin;
    // A new str must be stored in the narrowest width its characters allow.
    uint32_t widest = 0x7F;
    if (sizeof(Char) > 1 || !PyUnicode_IS_ASCII(symbol)) {
        const uint32_t a = max_char(s, p.code_begin, p.code_end);
        const uint32_t b = max_char(s, p.suffix_begin, p.suffix_end);
        widest = a > widest ? a : widest;
        widest = b > widest ? b : widest;
    }
    Ref result = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(suffix_len + 1 + code_len), widest));
    if (!result) return nullptr;
    void* out = PyUnicode_DATA(result.get());
    switch (PyUnicode_KIND(result.get())) {
        case PyUnicode_1BYTE_KIND:
            write_underscore_form(s, p, static_cast<Py_UCS1*>(out));
            break;
        case PyUnicode_2BYTE_KIND:
            write_underscore_form(s, p, static_cast<Py_UCS2*>(out));
            break;
        default:
            write_underscore_form(s, p, static_cast<Py_UCS4*>(out));
            break;
    }
    return result.release();
}

PyObject* normalize_exact_str(PyObject* symbol) {
    if (frame::compat::unicode_ready(symbol) < 0) return nullptr;
    const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(symbol));
    const void* data = PyUnicode_DATA(symbol);
    switch (PyUnicode_KIND(symbol)) {
        case PyUnicode_1BYTE_KIND:
            return normalize_chars(symbol, static_cast<const Py_UCS1*>(data), n);
        case PyUnicode_2BYTE_KIND:
            return normalize_chars(symbol, static_cast<const Py_UCS2*>(data), n);
        default:
            return normalize_chars(symbol, static_cast<const Py_UCS4*>(data), n);
    }
}

// temp = symbol.strip().split("."); return (temp[1] + "_" + temp[0]).replace("-", "_")
PyObject* normalize_generic(Call& call, PyObject* symbol) {
    call.at(2);
    Ref stripped = Ref::steal(PyObject_CallMethodNoArgs(symbol, kStrip.get()));
    if (!stripped) return nullptr;
    call.at(3);
    Ref temp = Ref::steal(PyObject_CallMethodOneArg(stripped.get(), kSplit.get(), kDot.get()));
    if (!temp) return nullptr;
    call.at(4);
    Ref suffix = Ref::steal(PyObject_GetItem(temp.get(), kOne.get()));
    if (!suffix) return nullptr;
    Ref left = Ref::steal(PyNumber_Add(suffix.get(), kUnderscore.get()));
    if (!left) return nullptr;
    Ref code = Ref::steal(PyObject_GetItem(temp.get(), kZero.get()));
    if (!code) return nullptr;
    Ref joined = Ref::steal(PyNumber_Add(left.get(), code.get()));
    if (!joined) return nullptr;
    call.at(5);
    Ref replace = Ref::steal(PyObject_GetAttr(joined.get(), kReplace.get()));
    if (!replace) return nullptr;
    return PyObject_Call(replace.get(), kReplaceArgs.get(), nullptr);
}

// ---- get_symbol_type_rough ----

PyObject* answer(RoughType type) {
    switch (type) {
        case RoughType::futures:
            return Ref::borrow(kFutures.get()).release();
        case RoughType::fund:
            return Ref::borrow(kFund.get()).release();
        case RoughType::repo:
            return Ref::borrow(kRepo.get()).release();
        default:
            return Ref::borrow(kStock.get()).release();
    }
}

// symbol.startswith(prefix) as a truth value: 1, 0, or -1 with an exception.
int starts_with(PyObject* symbol, PyObject* prefix) {
    Ref method = Ref::steal(PyObject_GetAttr(symbol, kStartswith.get()));
    if (!method) return -1;
    Ref result = Ref::steal(PyObject_CallOneArg(method.get(), prefix));
    if (!result) return -1;
    PyObject* r = result.get();
    if (r == Py_True) return 1;
    if (r == Py_False || r == Py_None) return 0;
    return PyObject_IsTrue(r);
}

PyObject* rough_type_generic(Call& call, PyObject* symbol) {
    struct Test {
        PyObject* prefix;
        RoughType type;
    };
    const Test tests[] = {
        {kLetterI.get(), RoughType::futures},
        {kFundPrefixes.get(), RoughType::fund},
        {kRepoPrefixes.get(), RoughType::repo},
    };
    int statement = 1;
    for (const Test& test : tests) {
        call.at(statement++);
        const int hit = starts_with(symbol, test.prefix);
        if (hit < 0) return nullptr;
        if (hit) return answer(test.type);
    }
    return answer(RoughType::stock);
}

}  // namespace

PyObject* normalize_symbol(Call& call, PyObject* symbol) {
    PyObject* result =
        PyUnicode_CheckExact(symbol) ? normalize_exact_str(symbol) : normalize_generic(call, symbol);
    if (result != nullptr) return result;
    // Bad input gives the argument back; what is not bad input propagates.
    if (PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError)) {
        PyErr_Clear();
        return Ref::borrow(symbol).release();
    }
    return nullptr;
}

PyObject* get_symbol_type_rough(Call& call, PyObject* symbol) {
    if (PyUnicode_CheckExact(symbol)) {
        if (frame::compat::unicode_ready(symbol) < 0) return nullptr;
        const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(symbol));
        const void* data = PyUnicode_DATA(symbol);
        switch (PyUnicode_KIND(symbol)) {
            case PyUnicode_1BYTE_KIND:
                return answer(classify(static_cast<const Py_UCS1*>(data), n));
            case PyUnicode_2BYTE_KIND:
                return answer(classify(static_cast<const Py_UCS2*>(data), n));
            default:
                return answer(classify(static_cast<const Py_UCS4*>(data), n));
        }
    }
    return rough_type_generic(call, symbol);
}

}  // namespace normalize::symbols
