// The notes on failed calls (frame/notes.h): the call of a row's diagnosis,
// the shortened repr of what an argument got, and the note itself.
//
// Only the diagnosis runs with the exception pending, and it runs no Python
// code.  The text of the note may run some (the repr of a caller's object
// held in a list, say), so it is made with the exception taken out of the
// interpreter and put back afterwards; whatever that code does, raises or
// changes, the exception put back is the one taken out, with a note or
// without.
#include "frame/notes.h"

#include <cassert>
#include <string_view>
#include <utility>

#include "frame/compat.h"
#include "frame/text.h"

namespace normalize::frame {
namespace {

const Name kAddNote{"add_note"};

// A str or bytes longer than this shows its first kMaxText characters.
constexpr Py_ssize_t kMaxText = 30;
// Any other repr longer than this keeps its two ends.
constexpr size_t kMaxRepr = 40;
// A container shows this many items (fewer once the text has kMaxGot
// bytes), and containers nest this deep.
constexpr Py_ssize_t kMaxItems = 4;
constexpr int kMaxDepth = 2;
// The whole text of what an argument got.
constexpr size_t kMaxGot = 80;

// The index at or before `at` where a UTF-8 character starts in `text`.
size_t char_start(const std::string& text, size_t at) {
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return at;
}

// `text` cut to at most about `limit` bytes by keeping its two ends around "...".
void shorten(std::string& text, size_t limit) {
    if (text.size() <= limit) return;
    const size_t head = char_start(text, (limit - 3) / 2);
    size_t tail = text.size() - (limit - 3 - head);
    while (tail < text.size() && (static_cast<unsigned char>(text[tail]) & 0xC0) == 0x80) ++tail;
    // Pointers and lengths, not substr(): its range check would tie the
    // module to a newer libstdc++ than the wheels' platform has.
    std::string cut(text.data(), head);
    cut += "...";
    cut.append(text.data() + tail, text.size() - tail);
    text = std::move(cut);
}

// Appends the UTF-8 text of the str `text` (a new reference, or null with an
// exception set); false, with the exception cleared, when there is none.
bool append_str(std::string& out, Ref text) {
    if (!text) {
        PyErr_Clear();
        return false;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return false;
    }
    out.append(utf8, static_cast<size_t>(size));
    return true;
}

void append_type_fallback(std::string& out, PyObject* obj) {
    out += '<';
    out += Py_TYPE(obj)->tp_name;
    out += " object>";
}

void append_repr(std::string& out, PyObject* obj, int depth);

// repr() of a str, bytes or bytearray `obj` of `length` items, its first
// kMaxText shown when it is longer, with "..." before the closing quote.
void append_text(std::string& out, PyObject* obj, Py_ssize_t length) {
    if (length <= kMaxText) {
        if (!append_str(out, Ref::steal(PyObject_Repr(obj)))) append_type_fallback(out, obj);
        return;
    }
    Ref head = Ref::steal(PySequence_GetSlice(obj, 0, kMaxText));
    std::string text;
    if (!head || !append_str(text, Ref::steal(PyObject_Repr(head.get())))) {
        PyErr_Clear();
        append_type_fallback(out, obj);
        return;
    }
    const size_t quote = text.find_last_of("'\"");
    if (quote == std::string::npos) {
        out += text;
        return;
    }
    out.append(text.data(), quote);
    out += "...";
    out.append(text.data() + quote, text.size() - quote);
}

// The items of the exact list, tuple, set, frozenset or dict `obj`, each
// shortened, between `open` and `close`.  The container may change while
// the items' reprs run: each item is held while it is shown, and the size is
// read again before each one.
void append_items(std::string& out, PyObject* obj, int depth, const char* open, const char* close) {
    out += open;
    if (depth >= kMaxDepth) {
        out += "...";
        out += close;
        return;
    }
    Py_ssize_t shown = 0;
    bool more = false;
    if (PyDict_CheckExact(obj)) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(obj, &pos, &key, &value)) {
            if (shown == kMaxItems || out.size() >= kMaxGot) {
                more = true;
                break;
            }
            Ref k = Ref::borrow(key), v = Ref::borrow(value);
            if (shown++ != 0) out += ", ";
            append_repr(out, k.get(), depth + 1);
            out += ": ";
            append_repr(out, v.get(), depth + 1);
        }
    } else if (PyAnySet_CheckExact(obj)) {
        // The set's own iterator: C code, which stops with RuntimeError
        // when a repr changes the set's size.
        Ref it = Ref::steal(PyObject_GetIter(obj));
        while (Ref key = it ? Ref::steal(PyIter_Next(it.get())) : Ref()) {
            if (shown == kMaxItems || out.size() >= kMaxGot) {
                more = true;
                break;
            }
            if (shown++ != 0) out += ", ";
            append_repr(out, key.get(), depth + 1);
        }
        PyErr_Clear();
    } else {
        const bool list = PyList_CheckExact(obj);
        for (Py_ssize_t i = 0;; ++i) {
            const Py_ssize_t size = list ? PyList_GET_SIZE(obj) : PyTuple_GET_SIZE(obj);
            if (i >= size) break;
            if (i == kMaxItems || out.size() >= kMaxGot) {
                more = true;
                break;
            }
            Ref item = Ref::borrow(list ? PyList_GET_ITEM(obj, i) : PyTuple_GET_ITEM(obj, i));
            if (i != 0) out += ", ";
            append_repr(out, item.get(), depth + 1);
            ++shown;
        }
        if (!list && shown == 1 && !more) out += ',';
    }
    if (more) out += ", ...";
    out += close;
}

// A shortened repr of `obj`, in the manner of reprlib: long texts and
// numbers cut, at most kMaxItems items of a container and kMaxDepth levels.
// Only the exact builtin containers are walked; the repr of anything else is
// its own, and the type's name in angle brackets when that repr raises.
void append_repr(std::string& out, PyObject* obj, int depth) {
    if (PyUnicode_CheckExact(obj)) return append_text(out, obj, PyUnicode_GET_LENGTH(obj));
    if (PyBytes_CheckExact(obj)) return append_text(out, obj, PyBytes_GET_SIZE(obj));
    if (PyByteArray_CheckExact(obj)) return append_text(out, obj, PyByteArray_GET_SIZE(obj));
    if (PyList_CheckExact(obj)) return append_items(out, obj, depth, "[", "]");
    if (PyTuple_CheckExact(obj)) return append_items(out, obj, depth, "(", ")");
    if (PyDict_CheckExact(obj)) return append_items(out, obj, depth, "{", "}");
    if (PyAnySet_CheckExact(obj)) {
        const bool frozen = PyFrozenSet_CheckExact(obj);
        if (PySet_GET_SIZE(obj) == 0) {
            out += frozen ? "frozenset()" : "set()";
            return;
        }
        return append_items(out, obj, depth, frozen ? "frozenset({" : "{", frozen ? "})" : "}");
    }
    std::string text;
    if (!append_str(text, Ref::steal(PyObject_Repr(obj)))) return append_type_fallback(out, obj);
    shorten(text, kMaxRepr);
    out += text;
}

}  // namespace

bool is_builtin_scalar(PyObject* obj) noexcept {
    return obj == Py_None || PyBool_Check(obj) || PyLong_CheckExact(obj) || PyFloat_CheckExact(obj) ||
           PyComplex_CheckExact(obj);
}

bool is_builtin_value(PyObject* obj) noexcept {
    return is_builtin_scalar(obj) || PyUnicode_CheckExact(obj) || PyBytes_CheckExact(obj) ||
           PyByteArray_CheckExact(obj) || PyTuple_CheckExact(obj) || PyList_CheckExact(obj) ||
           PyDict_CheckExact(obj) || PyAnySet_CheckExact(obj);
}

bool is_namedtuple_name(PyObject* name, bool field) noexcept {
    // keyword.kwlist of every interpreter the module is built for.
    static constexpr std::string_view kKeywords[] = {
        "False", "None",     "True",  "and",    "as",   "assert", "async",  "await",    "break",
        "class", "continue", "def",   "del",    "elif", "else",   "except", "finally",  "for",
        "from",  "global",   "if",    "import", "in",   "is",     "lambda", "nonlocal", "not",
        "or",    "pass",     "raise", "return", "try",  "while",  "with",   "yield"};
    if (!PyUnicode_CheckExact(name)) return false;
    {
        // A str made by the old API may need its characters made first,
        // which may fail: with the pending exception out of the way.
        SavedError saved;
        const int ready = compat::unicode_ready(name);
        PyErr_Clear();
        saved.restore();
        if (ready < 0) return false;
    }
    if (PyUnicode_IsIdentifier(name) != 1) return false;
    if (field && char_at(name, 0) == '_') return false;
    if (!PyUnicode_IS_ASCII(name)) return true;
    const std::string_view text = ascii_view(name);
    for (std::string_view keyword : kKeywords) {
        if (text == keyword) return false;
    }
    return true;
}

namespace {

// Calls `fn` with the failure, the finding and the failed call's arguments,
// one per parameter (the table checks that a row's diagnosis takes as many
// as its body; a second look takes the same as the diagnosis that asks for
// it).
template <class R>
R call_by_args(const ByArgs<R>& fn, const Failure& failure, Finding& finding) {
    PyObject* const* a = failure.args;
    assert(fn.params == failure.count);
    switch (fn.params) {
        case 1:
            return fn.impl.p1(failure, finding, a[0]);
        case 2:
            return fn.impl.p2(failure, finding, a[0], a[1]);
        default:
            static_assert(kMaxParams == 3, "one case per parameter count of ByArgs::Impl");
            return fn.impl.p3(failure, finding, a[0], a[1], a[2]);
    }
}

// "name(): param takes ...; got ..." for `finding` on the argument `arg`
// (which may run the repr of objects `arg` holds, with no exception set).
std::string note_text(const FunctionDef& def, const Finding& finding, PyObject* arg) {
    std::string text = def.name;
    text += "(): ";
    text += def.params[finding.param];
    text += " takes ";
    text += finding.takes;
    text += "; got ";
    if (!finding.got.empty()) {
        text += finding.got;
        return text;
    }
    std::string got;
    append_repr(got, arg, 0);
    shorten(got, 2 * kMaxGot);  // a container closes its brackets past kMaxGot
    text += got;
    text += " (";
    text += Py_TYPE(arg)->tp_name;
    text += ')';
    return text;
}

}  // namespace

void add_failure_note(const FunctionDef& def, PyObject* const* args, int statement) noexcept {
    PyObject* const error = PyErr_Occurred();
    if (error == nullptr) return;
    if (def.notes.params < 0) return;
    const Failure failure{args, def.total, statement, error};
    Finding finding(failure);
    call_by_args(def.notes, failure, finding);
    const bool second_look = finding.confirm.params >= 0;
    if (!second_look && (finding.param < 0 || finding.param >= def.total)) return;

    // From here on Python code may run: the arguments are held and the
    // exception taken out, as an instance (which the exception types a
    // diagnosis names make without running Python code).
    Ref held[kMaxParams];
    for (int i = 0; i < def.total; ++i) held[i] = Ref::borrow(args[i]);
    SavedError saved(SavedError::normalized);
    if (saved.value() != nullptr && Py_TYPE(saved.value()) == reinterpret_cast<PyTypeObject*>(error) &&
        (!second_look || call_by_args(finding.confirm, failure, finding)) && !PyErr_Occurred() &&
        finding.param >= 0 && finding.param < def.total) {
        const std::string text = note_text(def, finding, held[finding.param].get());
        Ref note =
            Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
        if (note)
            static_cast<void>(
                Ref::steal(PyObject_CallMethodOneArg(saved.value(), kAddNote.get(), note.get())));
    }
    PyErr_Clear();  // of a repr or a second look, or of the note that could not be made
    for (Ref& arg : held) arg.reset();
    saved.restore();
}

}  // namespace normalize::frame
