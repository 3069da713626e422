// Calendar intervals: the last weeks, months or years up to a date, each as a
// period tuple (start text, end text, day count), oldest first.
#pragma once

#include "calendar/lines.h"
#include "frame/frame.h"

namespace normalize::calendar {

// The module global the bodies read.
inline constexpr frame::Import kImportDatetime{"datetime", nullptr, "datetime"};

// get_wek_interval(dtstr, n), get_mon_interval(dtstr, n),
// get_yea_interval(dtstr, n): dtstr and n are borrowed.
// Each returns a new list of n period tuples (one when n <= 1), or null with
// the exception of the operation that failed set.
PyObject* get_wek_interval(frame::Call& call, PyObject* dtstr, PyObject* n);
PyObject* get_mon_interval(frame::Call& call, PyObject* dtstr, PyObject* n);
PyObject* get_yea_interval(frame::Call& call, PyObject* dtstr, PyObject* n);

// Their diagnoses (frame/notes.h), calendar/notes.cpp.
void diagnose_weeks(const frame::Failure& failure, frame::Finding& finding, frame::Arg dtstr, frame::Arg n);
void diagnose_months(const frame::Failure& failure, frame::Finding& finding, frame::Arg dtstr, frame::Arg n);
void diagnose_years(const frame::Failure& failure, frame::Finding& finding, frame::Arg dtstr, frame::Arg n);

}  // namespace normalize::calendar
