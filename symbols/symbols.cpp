#include "symbols/symbols.h"

#include <cassert>

#include "frame/compat.h"
#include "frame/text.h"
#include "symbols/chars.h"
#include "symbols/lines.h"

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
constexpr frame::SmallInt kZero{0}, kOne{1};

// ---- normalize_symbol ----

// What normalize_symbol gives when the underscore form could not be made:
// bad input (an Exception other than MemoryError, then cleared) gives the
// argument back as a new reference; anything else leaves null with its error
// still set.
[[gnu::noinline]] PyObject* rescue(PyObject* symbol) {
    if (PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError)) {
        PyErr_Clear();
        return Py_NewRef(symbol);
    }
    return nullptr;
}

// The generic writer: the underscore form of the text `s` (any storage
// width) split into `p`, as a new str stored in the narrowest width its
// characters allow.  New reference, or null with MemoryError set.
template <class Char>
PyObject* new_underscore_form(const Char* s, const Pieces& p) {
    const size_t length = (p.suffix_end - p.suffix_begin) + 1 + (p.code_end - p.code_begin);
    uint32_t widest = 0x7F;
    const uint32_t a = max_char(s, p.code_begin, p.code_end);
    const uint32_t b = max_char(s, p.suffix_begin, p.suffix_end);
    widest = a > widest ? a : widest;
    widest = b > widest ? b : widest;
    Ref result = Ref::steal(PyUnicode_New(static_cast<Py_ssize_t>(length), widest));
    if (!result) return nullptr;
    frame::visit_new_chars(result.get(), [s, &p](auto* out, size_t) { write_underscore_form(s, p, out); });
    return result.release();
}

// The fast writer: the underscore form of the exact compact ASCII `symbol`
// whose code and suffix (running to the end of the stripped text) are given,
// or what rescue() gives when the form cannot be made.  The usual symbol has
// no second dot, so the suffix is copied (and looked at for a dot) once,
// straight into a result sized for it; a second dot hands the call to the
// generic writer with the suffix cut there.  Out of line with the pieces in
// registers, so the leaf before it stays small.
[[gnu::noinline]] PyObject* new_ascii_form(PyObject* symbol, const Py_UCS1* suffix, size_t suffix_len,
                                           const Py_UCS1* code, size_t code_len) {
    Ref result = frame::new_ascii(static_cast<Py_ssize_t>(suffix_len + 1 + code_len));
    if (!result) return rescue(symbol);
    Py_UCS1* out = frame::ascii_chars(result.get());
    if (!copy_ascii_until_dot(suffix, suffix_len, out)) [[unlikely]] {
        result.reset();  // a new str: releasing it runs no Python code
        const Pieces cut{0, code_len, static_cast<size_t>(suffix - code),
                         static_cast<size_t>(find_dot(suffix, suffix + suffix_len) - code)};
        PyObject* form = new_underscore_form(code, cut);
        return form != nullptr ? form : rescue(symbol);
    }
    out[suffix_len] = '_';
    copy_replacing_dashes<true>(code, code_len, out + suffix_len + 1);
    return result.release();
}

// temp = symbol.strip().split("."); return (temp[1] + "_" + temp[0]).replace("-", "_")
[[gnu::noinline]] PyObject* normalize_generic(Call& call, PyObject* symbol) {
    call.at(NormalizeSymbolLine::strip);
    Ref stripped = Ref::steal(PyObject_CallMethodNoArgs(symbol, kStrip.get()));
    if (!stripped) return nullptr;
    call.at(NormalizeSymbolLine::split);
    Ref temp = Ref::steal(PyObject_CallMethodOneArg(stripped.get(), kSplit.get(), kDot.get()));
    if (!temp) return nullptr;
    call.at(NormalizeSymbolLine::join);
    Ref suffix = Ref::steal(PyObject_GetItem(temp.get(), kOne.get()));
    if (!suffix) return nullptr;
    Ref left = Ref::steal(PyNumber_Add(suffix.get(), kUnderscore.get()));
    if (!left) return nullptr;
    Ref code = Ref::steal(PyObject_GetItem(temp.get(), kZero.get()));
    if (!code) return nullptr;
    Ref joined = Ref::steal(PyNumber_Add(left.get(), code.get()));
    if (!joined) return nullptr;
    call.at(NormalizeSymbolLine::replace);
    Ref replace = Ref::steal(PyObject_GetAttr(joined.get(), kReplace.get()));
    if (!replace) return nullptr;
    return PyObject_Call(replace.get(), kReplaceArgs.get(), nullptr);
}

// ---- get_symbol_type_rough ----

PyObject* answer(RoughType type) {
    switch (type) {
        case RoughType::futures:
            return Py_NewRef(kFutures.get());
        case RoughType::fund:
            return Py_NewRef(kFund.get());
        case RoughType::repo:
            return Py_NewRef(kRepo.get());
        default:
            return Py_NewRef(kStock.get());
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

[[gnu::noinline]] PyObject* rough_type_generic(Call& call, PyObject* symbol) {
    struct Test {
        int line;
        PyObject* prefix;
        RoughType type;
    };
    const Test tests[] = {
        {RoughTypeLine::futures, kLetterI.get(), RoughType::futures},
        {RoughTypeLine::fund, kFundPrefixes.get(), RoughType::fund},
        {RoughTypeLine::repo, kRepoPrefixes.get(), RoughType::repo},
    };
    for (const Test& test : tests) {
        call.at(test.line);
        const int hit = starts_with(symbol, test.prefix);
        if (hit < 0) return nullptr;
        if (hit) return answer(test.type);
    }
    return answer(RoughType::stock);
}

// Everything but an exact str in the compact ASCII form: an exact str of
// another storage through the generic writer, anything else through the str
// methods, either failing through rescue().
[[gnu::noinline]] PyObject* normalize_other(Call& call, PyObject* symbol) {
    PyObject* result;
    if (!PyUnicode_CheckExact(symbol)) {
        result = normalize_generic(call, symbol);
    } else if (frame::compat::unicode_ready(symbol) < 0) {
        result = nullptr;
    } else {
        // The same strip, split, concatenation and replacement as the str
        // methods do; the argument itself when the text has no dot, as the
        // generic path gives it once its indexing fails.
        result = frame::visit_chars(symbol, [symbol](const auto* s, size_t n) -> PyObject* {
            Pieces p;
            if (!split_symbol(s, n, p)) return Py_NewRef(symbol);
            return new_underscore_form(s, p);
        });
    }
    return result != nullptr ? result : rescue(symbol);
}

[[gnu::noinline]] PyObject* rough_type_other(Call& call, PyObject* symbol) {
    if (!PyUnicode_CheckExact(symbol)) return rough_type_generic(call, symbol);
    if (frame::compat::unicode_ready(symbol) < 0) return nullptr;
    return frame::visit_chars(symbol, [](const auto* s, size_t n) { return answer(classify(s, n)); });
}

}  // namespace

[[gnu::noinline]] PyObject* normalize_symbol(Call& call, PyObject* symbol) {
    if (frame::is_exact_compact_ascii(symbol)) [[likely]] {
        const Py_UCS1* s = frame::ascii_chars(symbol);
        Pieces p;
        if (!split_symbol<Py_UCS1, false>(s, static_cast<size_t>(PyUnicode_GET_LENGTH(symbol)), p)) {
            return Py_NewRef(symbol);
        }
        return new_ascii_form(symbol, s + p.suffix_begin, p.suffix_end - p.suffix_begin, s + p.code_begin,
                              p.code_end - p.code_begin);
    }
    return normalize_other(call, symbol);
}

[[gnu::noinline]] PyObject* get_symbol_type_rough(Call& call, PyObject* symbol) {
    if (frame::is_exact_compact_ascii(symbol)) [[likely]] {
        return answer(
            classify(frame::ascii_chars(symbol), static_cast<size_t>(PyUnicode_GET_LENGTH(symbol))));
    }
    return rough_type_other(call, symbol);
}

}  // namespace normalize::symbols
