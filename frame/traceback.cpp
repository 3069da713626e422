// Traceback entries for exceptions leaving the module's functions.
//
// The entry takes the place a Python function's frame would take: the body's
// callees have already added theirs, and the caller adds its own once the
// exception reaches it.  Code objects are cached per (name, line); frames are
// made anew, as the interpreter does.
#include <array>
#include <cassert>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "frame/compat.h"
#include "frame/internal.h"

namespace normalize::frame {
namespace {

// The module's source path: its qualified name with the dots as slashes.
constexpr auto kFilePath = [] {
    std::array<char, sizeof kModuleName> path{};
    for (std::size_t i = 0; i < sizeof kModuleName; ++i)
        path[i] = kModuleName[i] == '.' ? '/' : kModuleName[i];
    return path;
}();
const Name kFileName{kFilePath.data()};

struct CodeEntry {
    std::string funcname;
    int lineno;
    Ref code;
};

std::vector<CodeEntry>& code_cache() {
    static auto& cache = *new std::vector<CodeEntry>;  // never destroyed: outlives the interpreter
    return cache;
}

// A new reference to the code object for (funcname, lineno); null with an
// exception set on failure.
Ref code_for(const char* funcname, int lineno) {
    const std::string_view wanted(funcname);
    for (const CodeEntry& e : code_cache()) {
        if (e.lineno == lineno && e.funcname == wanted) return Ref::borrow(e.code.get());
    }
    const char* filename = PyUnicode_AsUTF8(kFileName.get());
    if (filename == nullptr) return Ref();
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(filename, funcname, lineno)));
    if (!code) return code;
    code_cache().push_back(CodeEntry{std::string(wanted), lineno, Ref::borrow(code.get())});
    return code;
}

}  // namespace

void add_traceback(const char* funcname, int lineno) noexcept {
    assert(PyErr_Occurred());
    SavedError pending;  // set aside while the entry is made
    Ref code = code_for(funcname, lineno);
    Ref frame;
    if (code) {
        frame = Ref::steal(
            compat::new_frame(reinterpret_cast<PyCodeObject*>(code.get()), state().dict.get(), lineno));
    }
    if (!frame) return;  // the failure's own error replaces the pending exception
    pending.restore();
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace normalize::frame
