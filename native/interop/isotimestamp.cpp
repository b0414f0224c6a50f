/*
 * Turns a timestamp text into a Python datetime in two stages. The text is first copied into a
 * plain array of code points; a forward-only cursor walks it while the parser fills a record of
 * numbers, giving up at the first character that does not fit. That stage checks the shape alone
 * and touches no Python object. Field ranges are left to the datetime constructors called
 * afterwards, so month 13 gets through the parser and is refused there.
 */
#include "interop/isotimestamp.hpp"

#include <cstddef>
#include <optional>
#include <string>

#include "interop/interop.hpp"
#include "interop/values.hpp"

namespace orvanta_native {

namespace {

// Borrows the characters, so the array must outlive the cursor. position_ stays within length_ as
// long as skip() is called just when a character is left.
class Cursor {
public:
    Cursor(const Py_UCS4 *text, std::size_t length) : text_(text), length_(length) {}

    bool at_end() const { return position_ == length_; }
    bool next_is(Py_UCS4 c) const { return position_ < length_ && text_[position_] == c; }
    void skip() { ++position_; }

    // Exactly `count` ASCII digits.
    std::optional<long> digits(std::size_t count) {
        // Tested before reading, so a text that is too short is a mismatch and not a read past the
        // end. position_ moves only once all the digits have passed.
        if (position_ + count > length_) return std::nullopt;
        long value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            Py_UCS4 c = text_[position_ + i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<long>(c - '0');
        }
        position_ += count;
        return value;
    }

    // A fraction of exactly 3 or 6 digits, as microseconds.
    std::optional<long> fraction(bool six_only) {
        std::size_t count = 0;
        while (position_ + count < length_ && text_[position_ + count] >= '0' && text_[position_ + count] <= '9')
            ++count;
        // The whole run of digits is measured first, so ".1234" is refused instead of being read
        // as ".123" with a "4" left over. ".123" gives 123 * 1000 = 123000 and ".000123" gives
        // 123.
        if (count != 6 && (six_only || count != 3)) return std::nullopt;
        long value = *digits(count);
        return count == 3 ? value * 1000 : value;
    }

private:
    const Py_UCS4 *text_;
    std::size_t length_;
    std::size_t position_ = 0;
};

struct Parsed {
    long year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, microsecond = 0;
    bool has_offset = false;
    int offset_sign = 1;
    long offset_hour = 0, offset_minute = 0, offset_second = 0, offset_microsecond = 0;
};

std::optional<Parsed> parse(Cursor cursor, std::size_t length) {
    Parsed p;
    auto year = cursor.digits(4);
    if (!year || !cursor.next_is('-')) return std::nullopt;
    cursor.skip();
    auto month = cursor.digits(2);
    if (!month || !cursor.next_is('-')) return std::nullopt;
    cursor.skip();
    auto day = cursor.digits(2);
    if (!day) return std::nullopt;
    p.year = *year, p.month = *month, p.day = *day;
    // The date took 4 + 1 + 2 + 1 + 2 = 10 characters, so a text of length 10 is finished here. A
    // longer one has at least one more character, which the unchecked skip() below relies on.
    if (length == 10) return p;
    cursor.skip();  // the separator: any one character
    auto hour = cursor.digits(2);
    if (!hour) return std::nullopt;
    p.hour = *hour;
    if (cursor.next_is(':')) {
        cursor.skip();
        auto minute = cursor.digits(2);
        if (!minute) return std::nullopt;
        p.minute = *minute;
        if (cursor.next_is(':')) {
            cursor.skip();
            auto second = cursor.digits(2);
            if (!second) return std::nullopt;
            p.second = *second;
            if (cursor.next_is('.')) {
                cursor.skip();
                auto fraction = cursor.fraction(false);
                if (!fraction) return std::nullopt;
                p.microsecond = *fraction;
            }
        }
    }
    // Tested after whichever time part came last, so "2024-01-02T10+02:00" is accepted with zero
    // minutes.
    if (cursor.next_is('+') || cursor.next_is('-')) {
        p.has_offset = true;
        p.offset_sign = cursor.next_is('-') ? -1 : 1;
        cursor.skip();
        auto oh = cursor.digits(2);
        if (!oh || !cursor.next_is(':')) return std::nullopt;
        cursor.skip();
        auto om = cursor.digits(2);
        if (!om) return std::nullopt;
        p.offset_hour = *oh, p.offset_minute = *om;
        if (cursor.next_is(':')) {
            cursor.skip();
            auto os = cursor.digits(2);
            if (!os) return std::nullopt;
            p.offset_second = *os;
            if (cursor.next_is('.')) {
                cursor.skip();
                auto fraction = cursor.fraction(true);
                if (!fraction) return std::nullopt;
                p.offset_microsecond = *fraction;
            }
        }
    }
    // Without this test "2024-01-02T10:30Z" would pass as a naive 10:30.
    if (!cursor.at_end()) return std::nullopt;
    return p;
}

}  // namespace

py::object parse_iso_timestamp(py::handle text) {
    if (!PyUnicode_Check(text.ptr()))
        raise(PyExc_TypeError, format("fromisoformat: argument must be str, not {}", Py_TYPE(text.ptr())->tp_name));
    Py_ssize_t length = PyUnicode_GetLength(text.ptr());
    Py_UCS4 *characters = PyUnicode_AsUCS4Copy(text.ptr());
    if (!characters) throw py::error_already_set();
    std::optional<Parsed> parsed =
        length >= 10 ? parse(Cursor(characters, static_cast<std::size_t>(length)), static_cast<std::size_t>(length))
                     : std::nullopt;
    // Freed before the raise below, which throws. parse() reports a mismatch through its return
    // value, so both outcomes reach this line.
    PyMem_Free(characters);
    if (!parsed) raise(PyExc_ValueError, format("Invalid isoformat string: {!r}", text));
    // Late import: an interop helper that the drift group and the query reader call without a module to hand it.
    py::module_ datetime = py::module_::import("datetime");
    py::object tzinfo = py::none();
    if (parsed->has_offset) {
        py::object delta = datetime.attr("timedelta")(
            py::arg("hours") = parsed->offset_hour, py::arg("minutes") = parsed->offset_minute,
            py::arg("seconds") = parsed->offset_second, py::arg("microseconds") = parsed->offset_microsecond);
        // The sign covers the whole offset: "-05:30" is -(5 h 30 min), while negating the hours
        // alone would give -4 h 30 min.
        if (parsed->offset_sign < 0) delta = delta.attr("__neg__")();
        tzinfo = datetime.attr("timezone")(delta);
    }
    return datetime.attr("datetime")(parsed->year, parsed->month, parsed->day, parsed->hour, parsed->minute,
                                     parsed->second, parsed->microsecond, py::arg("tzinfo") = tzinfo);
}

}  // namespace orvanta_native
