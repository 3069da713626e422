// The statements of the interval functions, each named by its line counted
// from the function's `def` line (0), and that line itself (`definition`,
// where the function's block of frame::kLinesPerFunction traceback lines
// starts).  A body calls call.at() with the name before the statement, so
// that an exception leaving it is reported on that line; the notes on
// failures (calendar/notes.cpp) tell the statements apart by the same names.
// Each function's row names its type (frame::lines).
#pragma once

namespace normalize::calendar {

// The statements every body opens with, each named by its line counted from
// the definition (0), and those get_mon_interval and get_yea_interval share
// after them; each function names the rest of its own below.
struct OpeningLine {
    enum : int {
        length = 1,     // if len(dtstr) == 8:
        whole = 2,      //     d = datetime.datetime.strptime(dtstr, "%Y%m%d")
                        // else:
        head = 4,       //     d = datetime.datetime.strptime(dtstr[:8], "%Y%m%d")
        date_list = 5,  // date_list = []
        year_now = 6,   // year_now = d.year            (months and years)
        month_now = 7,  // month_now = d.month
        day_now = 8,    // day_now = d.day
        loop = 9,       // for count in range(n - 2, -1, -1):
    };
};

// get_wek_interval: the statements of the function, each named by its line
// counted from the definition (0); call.at() records the one being run.  Lines 1 to 5 are
// the ones every interval opens with (OpeningLine).
struct WeekLine {
    static constexpr int definition = 281;  // the `def` line: the block of its traceback lines
    enum : int {
        loop = 6,             // for count in range(n - 2, -1, -1):
        dayscount = 7,        //     dayscount = datetime.timedelta(days=d.isoweekday() + count * 7)
        dayto = 8,            //     dayto = d - dayscount
        sixdays = 9,          //     sixdays = datetime.timedelta(days=6)
        dayfrom = 10,         //     dayfrom = dayto - sixdays
        date_from = 11,       //     date_from = datetime.datetime(dayfrom.year, dayfrom.month,
                              //                                   dayfrom.day, 0, 0, 0)
        date_to = 12,         //     date_to = datetime.datetime(dayto.year, dayto.month, dayto.day,
                              //                                 23, 59, 59)
        append = 13,          //     date_list.append((date_from.strftime(F), date_to.strftime(F),
                              //                       (date_to - date_from).days))
        last_dayscount = 14,  // dayscount = datetime.timedelta(days=d.isoweekday() - 1)
        last_dayfrom = 15,    // dayfrom = d - dayscount
        last_dayto = 16,      // dayto = d
        last_date_from = 17,  // date_from = datetime.datetime(dayfrom.year, dayfrom.month, dayfrom.day,
                              //                               0, 0, 0)
        last_date_to = 18,    // date_to = datetime.datetime(dayto.year, dayto.month, dayto.day, 23, 59, 59)
        last_append = 19,     // date_list.append((date_from.strftime(F), date_to.strftime(F),
                              //                   (date_to - date_from).days))
        result = 20,          // return date_list
    };
};

// get_mon_interval: the statements of the function, each named by its line
// counted from the definition (0); call.at() records the one being run.  Lines 1 to 9 are
// the ones it shares with get_yea_interval (OpeningLine).
struct MonthLine {
    static constexpr int definition = 321;  // the `def` line: the block of its traceback lines
    enum : int {
        year = 10,            //     year = d.year
        month = 11,           //     month = d.month
        earlier_year = 12,    //     if month - count <= 1:
        k = 13,               //         k = int((abs(month - count) + 1) / 12)
        tem_month_back = 14,  //         tem_month = month - count + 11 + k * 12
        year_back = 15,       //         year -= 1 + k
        tem_month = 17,       //     else:
                              //         tem_month = month - count - 1
        short_month = 18,     //     if tem_month in (4, 6, 9, 11):
                              //         day = 30
        february = 20,        //     elif tem_month == 2:
        leap = 21,            //         if year % 4 == 0 and year % 100 != 0 or year % 400 == 0:
                              //             day = 29
                              //         else:
                              //             day = 28
                              //     else:
                              //         day = 31
        date_from = 27,       //     date_from = datetime.datetime(year, tem_month, 1, 0, 0, 0)
        date_to = 28,         //     date_to = datetime.datetime(year, tem_month, day, 23, 59, 59)
        append = 29,          //     date_list.append((date_from.strftime(F), date_to.strftime(F),
                              //                       (date_to - date_from).days))
        last_date_from = 30,  // date_from = datetime.datetime(year_now, month_now, 1, 0, 0, 0)
        last_date_to = 31,    // date_to = datetime.datetime(year_now, month_now, day_now, 23, 59, 59)
        last_append = 32,     // date_list.append((date_from.strftime(F), date_to.strftime(F),
                              //                   (date_to - date_from).days))
        result = 33,          // return date_list
    };
};

// get_yea_interval: the statements of the function, each named by its line
// counted from the definition (0); call.at() records the one being run.  Lines 1 to 9 are
// the ones it shares with get_mon_interval (OpeningLine).
struct YearLine {
    static constexpr int definition = 361;  // the `def` line: the block of its traceback lines
    enum : int {
        year_temp = 10,       //     year_temp = year_now - count - 1
        date_from = 11,       //     date_from = datetime.datetime(year_temp, 1, 1, 0, 0, 0)
        date_to = 12,         //     date_to = datetime.datetime(year_temp, 12, 31, 23, 59, 59)
        append = 13,          //     date_list.append((date_from.strftime(F), date_to.strftime(F),
                              //                       (date_to - date_from).days))
        last_date_from = 14,  // date_from = datetime.datetime(year_now, 1, 1, 0, 0, 0)
        last_date_to = 15,    // date_to = datetime.datetime(year_now, month_now, day_now, 23, 59, 59)
        last_append = 16,     // date_list.append((date_from.strftime(F), date_to.strftime(F),
                              //                   (date_to - date_from).days))
        result = 17,          // return date_list
    };
};

}  // namespace normalize::calendar
