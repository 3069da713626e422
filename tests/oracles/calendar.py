"""Plain Python forms of the calendar interval functions.

Each statement sits on the line whose offset from its function's `def` is the
statement number the module reports in its traceback entries, so a failing
line can be compared between the two.  Lines are deliberately left long.
"""
# ruff: noqa: E501

import datetime


def _head(dtstr):
    """dtstr[:8]; a TypeError of its own when the type has no subscript operation."""
    if not any("__getitem__" in vars(klass) for klass in type(dtstr).__mro__):
        raise TypeError("'%.200s' object is unsliceable" % type(dtstr).__name__)
    return dtstr[:8]


def get_wek_interval(dtstr, n):
    if len(dtstr) == 8:
        d = datetime.datetime.strptime(dtstr, "%Y%m%d")
    else:
        d = datetime.datetime.strptime(_head(dtstr), "%Y%m%d")
    date_list = []
    for count in range(n - 2, -1, -1):
        dayscount = datetime.timedelta(days=d.isoweekday() + count * 7)
        dayto = d - dayscount
        sixdays = datetime.timedelta(days=6)
        dayfrom = dayto - sixdays
        date_from = datetime.datetime(dayfrom.year, dayfrom.month, dayfrom.day, 0, 0, 0)
        date_to = datetime.datetime(dayto.year, dayto.month, dayto.day, 23, 59, 59)
        date_list.append((date_from.strftime("%Y-%m-%d %H:%M:%S"), date_to.strftime("%Y-%m-%d %H:%M:%S"), (date_to - date_from).days))
    dayscount = datetime.timedelta(days=d.isoweekday() - 1)
    dayfrom = d - dayscount
    dayto = d
    date_from = datetime.datetime(dayfrom.year, dayfrom.month, dayfrom.day, 0, 0, 0)
    date_to = datetime.datetime(dayto.year, dayto.month, dayto.day, 23, 59, 59)
    date_list.append((date_from.strftime("%Y-%m-%d %H:%M:%S"), date_to.strftime("%Y-%m-%d %H:%M:%S"), (date_to - date_from).days))
    return date_list


def get_mon_interval(dtstr, n):
    if len(dtstr) == 8:
        d = datetime.datetime.strptime(dtstr, "%Y%m%d")
    else:
        d = datetime.datetime.strptime(_head(dtstr), "%Y%m%d")
    date_list = []
    year_now = d.year
    month_now = d.month
    day_now = d.day
    for count in range(n - 2, -1, -1):
        year = d.year
        month = d.month
        if month - count <= 1:
            k = int((abs(month - count) + 1) / 12)
            tem_month = month - count + 11 + k * 12
            year -= 1 + k
        else:
            tem_month = month - count - 1
        if tem_month in (4, 6, 9, 11):
            day = 30
        elif tem_month == 2:
            if year % 4 == 0 and year % 100 != 0 or year % 400 == 0:
                day = 29
            else:
                day = 28
        else:
            day = 31
        date_from = datetime.datetime(year, tem_month, 1, 0, 0, 0)
        date_to = datetime.datetime(year, tem_month, day, 23, 59, 59)
        date_list.append((date_from.strftime("%Y-%m-%d %H:%M:%S"), date_to.strftime("%Y-%m-%d %H:%M:%S"), (date_to - date_from).days))
    date_from = datetime.datetime(year_now, month_now, 1, 0, 0, 0)
    date_to = datetime.datetime(year_now, month_now, day_now, 23, 59, 59)
    date_list.append((date_from.strftime("%Y-%m-%d %H:%M:%S"), date_to.strftime("%Y-%m-%d %H:%M:%S"), (date_to - date_from).days))
    return date_list


def get_yea_interval(dtstr, n):
    if len(dtstr) == 8:
        d = datetime.datetime.strptime(dtstr, "%Y%m%d")
    else:
        d = datetime.datetime.strptime(_head(dtstr), "%Y%m%d")
    date_list = []
    year_now = d.year
    month_now = d.month
    day_now = d.day
    for count in range(n - 2, -1, -1):
        year_temp = year_now - count - 1
        date_from = datetime.datetime(year_temp, 1, 1, 0, 0, 0)
        date_to = datetime.datetime(year_temp, 12, 31, 23, 59, 59)
        date_list.append((date_from.strftime("%Y-%m-%d %H:%M:%S"), date_to.strftime("%Y-%m-%d %H:%M:%S"), (date_to - date_from).days))
    date_from = datetime.datetime(year_now, 1, 1, 0, 0, 0)
    date_to = datetime.datetime(year_now, month_now, day_now, 23, 59, 59)
    date_list.append((date_from.strftime("%Y-%m-%d %H:%M:%S"), date_to.strftime("%Y-%m-%d %H:%M:%S"), (date_to - date_from).days))
    return date_list
