// get_yea_interval: the last n calendar years up to the anchor date.
#include "calendar/calendar.h"
#include "calendar/periods.h"

namespace normalize::calendar {
namespace {

using frame::Call;
using frame::GlobalSite;

static_assert(spans_on_consecutive_lines<YearLine>(),
              "append_span() runs a span's three statements on consecutive lines");

AnchorSites anchor_sites{GlobalSite{kImportDatetime}, GlobalSite{kImportDatetime}};
// One site per statement that reads the global, named after it.
GlobalSite date_from_site{kImportDatetime}, date_to_site{kImportDatetime},
    last_date_from_site{kImportDatetime}, last_date_to_site{kImportDatetime};

Ref generic(Call& call, PyObject* dtstr, PyObject* n, Ref& read) {
    Opening opening;
    if (open_anchored(call, dtstr, n, anchor_sites, std::move(read), opening) < 0) return {};
    while (Ref count = Ref::steal(PyIter_Next(opening.counts.get()))) {
        call.at(YearLine::year_temp);
        Ref before = Ref::steal(PyNumber_Subtract(opening.year_now.get(), count.get()));
        if (!before) return {};
        Ref year_temp = Ref::steal(PyNumber_Subtract(before.get(), kOne.get()));
        if (!year_temp) return {};
        if (append_span(call, YearLine::date_from, date_from_site, date_to_site, opening.date_list.get(),
                        date_values(year_temp.get(), kOne.get(), kOne.get()),
                        date_values(year_temp.get(), kTwelve.get(), kThirtyOne.get())) < 0) {
            return {};
        }
        call.at(OpeningLine::loop);
    }
    return Ref::steal(close_anchored(call, YearLine::last_date_from, last_date_from_site, last_date_to_site,
                                     opening, kOne.get()));
}

// The same list from the calendar: whole years before the anchor's, then
// the anchor's year to date.  The history fits when the oldest year is year 1
// or later.
frame::Fast fill(Call& call, const FastArgs& args) {
    const dates::Ymd anchor = args.anchor;
    const int64_t earlier = args.n - 1;  // the complete years before the anchor's own
    if (earlier >= anchor.year) {
        return frame::Fast::declined();
    }
    call.at(OpeningLine::date_list);
    return fill_periods(earlier, YearStepper{anchor.year - static_cast<int>(earlier)}, anchor,
                        dates::day_of_year(anchor) - 1);
}

const frame::FastPath<fast_interval<fill, anchor_sites>, generic> years{standard_guard()};

}  // namespace

PyObject* get_yea_interval(Call& call, PyObject* dtstr, PyObject* n) {
    Ref read;  // the global as the fast path read it, handed on to the generic path
    return years(call, dtstr, n, read).release();
}

}  // namespace normalize::calendar
