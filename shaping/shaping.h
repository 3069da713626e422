// Record and array shaping: named tuples from frames and mappings, NaN
// padding, arrays straight from iterators of rows.
//
// Each body receives its bound arguments (borrowed), one per parameter, and
// returns a new reference, or null with an exception set; the frame adds the
// traceback entry naming the function.
#pragma once

#include "frame/frame.h"
#include "shaping/lines.h"

namespace normalize::shaping {

// The module globals the bodies read: np (pad_nd2, nd2_fromiter), itertools
// (nd2_fromiter), namedtuple (pd_to_namedtuple, dict_to_nametuple).
inline constexpr frame::Import kImportNp{"numpy", nullptr, "np"};
inline constexpr frame::Import kImportItertools{"itertools", nullptr, "itertools"};
inline constexpr frame::Import kImportNamedtuple{"collections", "namedtuple", "namedtuple"};

// pd_to_namedtuple(frame, tuple_name): a new list with one instance of
// Row = namedtuple(tuple_name, frame.columns) per item of frame.itertuples(),
// built from the item without its first element.
PyObject* pd_to_namedtuple(frame::Call& call, PyObject* frame, PyObject* tuple_name);

// dict_to_nametuple(dic, tuple_name): namedtuple(tuple_name, dic.keys())(**dic).
PyObject* dict_to_nametuple(frame::Call& call, PyObject* dic, PyObject* tuple_name);

// pad_nd2(a, count): a new float64 array of shape (rows of a, count) holding
// a in its first columns and NaN in the rest.
PyObject* pad_nd2(frame::Call& call, PyObject* a, PyObject* count);

// nd2_fromiter(iterator, dtype, width=None): np.fromiter over the flattened
// rows reshaped to `width` columns when width is true, otherwise np.fromiter
// over the rows as tuples (one record per row).
PyObject* nd2_fromiter(frame::Call& call, PyObject* iterator, PyObject* dtype, PyObject* width);

// Their diagnoses (frame/notes.h), shaping/notes.cpp.
void diagnose_pd_rows(const frame::Failure& failure, frame::Finding& finding, frame::Arg frame,
                      frame::Arg tuple_name);
void diagnose_dict_row(const frame::Failure& failure, frame::Finding& finding, frame::Arg dic,
                       frame::Arg tuple_name);
void diagnose_pad(const frame::Failure& failure, frame::Finding& finding, frame::Arg a, frame::Arg count);
void diagnose_fromiter(const frame::Failure& failure, frame::Finding& finding, frame::Arg iterator,
                       frame::Arg dtype, frame::Arg width);

}  // namespace normalize::shaping
