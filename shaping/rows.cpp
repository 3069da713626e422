// Row tuples: pd_to_namedtuple and dict_to_nametuple.
//
// Both make a new named-tuple type per call with the module global
// `namedtuple`.  pd_to_namedtuple then builds one instance per row; that
// per-row work is where the time goes, so it has fast paths (RowMaker,
// frame_rows, rows_by_column), each taken only when it provably gives what
// the generic steps give and left for the generic steps otherwise.
#include <Python.h>

#include <utility>

#include "shaping/lines.h"
#include "shaping/pandas_rows.h"
#include "shaping/row_maker.h"
#include "shaping/shaping.h"

namespace normalize::shaping {
namespace {

using frame::Call;
using frame::GlobalSite;
using frame::Name;

const Name kColumns{"columns"}, kItertuples{"itertuples"}, kKeys{"keys"};

GlobalSite namedtuple_site{kImportNamedtuple};

}  // namespace

// return_list = []
// Row = namedtuple(tuple_name, frame.columns)
// for row in frame.itertuples():
//     return_list.append(Row(*row[1:]))
// return return_list
PyObject* pd_to_namedtuple(Call& call, PyObject* frame, PyObject* tuple_name) {
    using Line = PdToNamedtupleLine;
    call.at(Line::return_list);
    Ref return_list = RowMaker::new_list();
    if (!return_list) return nullptr;

    call.at(Line::row_type);
    Ref factory = namedtuple_site.read();
    if (!factory) return nullptr;
    Ref columns = Ref::steal(PyObject_GetAttr(frame, kColumns.get()));
    if (!columns) return nullptr;
    PyObject* const type_args[] = {tuple_name, columns.get()};
    Ref row_type = Ref::steal(PyObject_Vectorcall(factory.get(), type_args, 2, nullptr));
    if (!row_type) return nullptr;
    const RowMaker maker(factory.get(), row_type.get());

    call.at(Line::loop);
    Ref method = Ref::steal(PyObject_GetAttr(frame, kItertuples.get()));
    if (!method) return nullptr;
    FrameRows rows{frame, columns, method.get(), maker, row_type.get(), return_list, call};
    Ref list = frame_rows(rows);
    if (!list) return nullptr;
    return maker.finish(std::move(list));
}

// return namedtuple(tuple_name, dic.keys())(**dic)
//
// No fast path: creating the type costs far more than the call that fills it.
PyObject* dict_to_nametuple(Call& call, PyObject* dic, PyObject* tuple_name) {
    call.at(DictToNametupleLine::result);
    Ref factory = namedtuple_site.read();
    if (!factory) return nullptr;
    Ref keys = Ref::steal(PyObject_CallMethodNoArgs(dic, kKeys.get()));
    if (!keys) return nullptr;
    PyObject* const type_args[] = {tuple_name, keys.get()};
    Ref type = Ref::steal(PyObject_Vectorcall(factory.get(), type_args, 2, nullptr));
    if (!type) return nullptr;
    keys.reset();
    Ref kwargs = Ref::steal(PyDict_CheckExact(dic)
                                ? PyDict_Copy(dic)
                                : PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), dic));
    if (!kwargs) return nullptr;
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (!no_args) return nullptr;
    return PyObject_Call(type.get(), no_args.get(), kwargs.get());
}

}  // namespace normalize::shaping
