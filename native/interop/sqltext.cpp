#include "interop/sqltext.hpp"

#include "interop/interop.hpp"
#include "interop/values.hpp"

#include <string>

namespace orvanta_native::sqltext {

namespace {

// Reads a str code point by code point for the type and number grammars. Only ASCII characters ever match, so any
// other code point, a NUL included, simply stops the grammar short of the end.
class Scanner {
public:
    explicit Scanner(py::handle text)
        : kind_(PyUnicode_KIND(text.ptr())),
          data_(PyUnicode_DATA(text.ptr())),
          size_(PyUnicode_GET_LENGTH(text.ptr())) {}

    bool at_end() const { return pos_ == size_; }
    Py_ssize_t pos() const { return pos_; }
    void reset(Py_ssize_t pos) { pos_ = pos; }
    Py_UCS4 peek() const { return pos_ < size_ ? PyUnicode_READ(kind_, data_, pos_) : 0; }
    bool take(Py_UCS4 c) {
        if (at_end() || peek() != c) return false;
        ++pos_;
        return true;
    }
    Py_ssize_t spaces() {
        Py_ssize_t start = pos_;
        while (take(' ')) {
        }
        return pos_ - start;
    }
    Py_ssize_t digits() {
        Py_ssize_t start = pos_;
        while (!at_end() && is_digit(peek())) ++pos_;
        return pos_ - start;
    }
    // [A-Za-z_][A-Za-z0-9_]*
    bool word() {
        if (at_end() || !(is_letter(peek()) || peek() == '_')) return false;
        while (!at_end() && is_word_char(peek())) ++pos_;
        return true;
    }
    // The word from `start` to here in lower case, for comparing complex kinds (Hive reads them in any case).
    std::string lower_since(Py_ssize_t start) const {
        std::string out;
        for (Py_ssize_t i = start; i < pos_; ++i) {
            auto c = static_cast<char>(PyUnicode_READ(kind_, data_, i));
            out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
        return out;
    }

    static bool is_digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }
    static bool is_letter(Py_UCS4 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    static bool is_word_char(Py_UCS4 c) { return is_letter(c) || is_digit(c) || c == '_'; }

private:
    int kind_;
    const void *data_;
    Py_ssize_t size_;
    Py_ssize_t pos_ = 0;
};

// Deeper nesting than any real schema; it keeps a hostile "array<array<..." from exhausting the stack.
constexpr int kMaxNesting = 64;

// Further words, each after at least one blank.
void more_words(Scanner &s) {
    for (;;) {
        Py_ssize_t save = s.pos();
        if (s.spaces() > 0 && s.word()) continue;
        s.reset(save);
        return;
    }
}

// A size in parentheses: digits, with K, M or G after them for LOB sizes.
bool size(Scanner &s) {
    if (s.digits() == 0) return false;
    for (char unit : {'K', 'M', 'G', 'k', 'm', 'g'})
        if (s.take(static_cast<Py_UCS4>(unit))) break;
    return true;
}

// What a type's parentheses hold, blanks around each part allowed: n, n "," m, or max in any case (varchar(max)).
// A column's "length" is read by the same rule, as it lands in the same place.
bool length_args(Scanner &s) {
    s.spaces();
    Py_ssize_t start = s.pos();
    if (s.word()) {
        if (s.lower_since(start) != "max") return false;
    } else {
        if (!size(s)) return false;
        s.spaces();
        if (s.take(',')) {
            s.spaces();
            if (!size(s)) return false;
        }
    }
    s.spaces();
    return true;
}

// words [ "(" length_args ")" words ]
bool plain_type(Scanner &s) {
    if (!s.word()) return false;
    more_words(s);
    Py_ssize_t save = s.pos();
    s.spaces();
    if (!s.take('(')) {
        s.reset(save);
        return true;
    }
    if (!length_args(s) || !s.take(')')) return false;
    more_words(s);
    return true;
}

// A struct member's name: a word of letters, digits and underscores, or between backquotes with a backquote inside
// doubled.
bool member_name(Scanner &s) {
    if (s.take('`')) {
        for (;;) {
            if (s.at_end()) return false;
            if (s.take('`')) {
                if (!s.take('`')) return true;
            } else {
                s.reset(s.pos() + 1);
            }
        }
    }
    Py_ssize_t start = s.pos();
    while (!s.at_end() && Scanner::is_word_char(s.peek())) s.reset(s.pos() + 1);
    return s.pos() > start;
}

bool hive_type(Scanner &s, int depth);

// T ("," T)*, each T a Hive type; with `members`, each T is preceded by "name:".
bool hive_list(Scanner &s, int depth, bool members, int count) {
    for (int i = 0;; ++i) {
        s.spaces();
        if (members) {
            if (!member_name(s)) return false;
            s.spaces();
            if (!s.take(':')) return false;
            s.spaces();
        }
        if (!hive_type(s, depth + 1)) return false;
        s.spaces();
        if (count > 0 && i + 1 == count) return true;
        if (!s.take(',')) return count == 0;
    }
}

bool hive_type(Scanner &s, int depth) {
    if (depth > kMaxNesting) return false;
    Py_ssize_t start = s.pos();
    if (s.word()) {
        std::string kind = s.lower_since(start);
        s.spaces();
        if (s.take('<')) {
            bool inner = false;
            if (kind == "array") inner = hive_list(s, depth, false, 1);
            else if (kind == "map") inner = hive_list(s, depth, false, 2);
            else if (kind == "struct") inner = hive_list(s, depth, true, 0);
            else if (kind == "uniontype") inner = hive_list(s, depth, false, 0);
            return inner && s.take('>');
        }
    }
    s.reset(start);
    return plain_type(s);
}

bool well_formed(py::handle text, TypeForm form) {
    Scanner s(text);
    if (form == TypeForm::Word) return s.word() && s.at_end();
    s.spaces();
    if (!(form == TypeForm::Hive ? hive_type(s, 0) : plain_type(s))) return false;
    s.spaces();
    return s.at_end();
}

const char *form_description(TypeForm form) {
    switch (form) {
    case TypeForm::Word: return "one word of letters, digits and underscores";
    case TypeForm::Plain:
        return "a type name of letters, digits and underscores, in one or more words, with an optional (n), (n, m) "
               "or (max)";
    case TypeForm::Hive: break;
    }
    return "a type name of letters, digits and underscores, in one or more words, with an optional (n), (n, m) or "
           "(max), or array<T>, map<K,V>, struct<name:T,...> or uniontype<T,...> built of such types";
}

}  // namespace

py::str plain_text(py::handle value) {
    // A str is taken by its characters, not by its __str__; anything else by str(value), itself possibly a subclass.
    py::object text = PyUnicode_Check(value.ptr()) ? py::reinterpret_borrow<py::object>(value) : py::str(value);
    if (PyUnicode_CheckExact(text.ptr())) return py::reinterpret_borrow<py::str>(text);
    PyObject *copy = PyUnicode_FromObject(text.ptr());
    if (copy == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(copy);
}

py::str table_name(py::handle prefix, py::handle suffix, py::handle uuid_module) {
    py::object chosen =
        truth(suffix) ? py::reinterpret_borrow<py::object>(suffix) : py::object(py::str(uuid_module.attr("uuid4")()));
    py::str name = format("{}_table_{}", prefix, chosen);
    return name.attr("replace")("-", "");
}

py::str quoted(py::handle name, const char *quote) {
    py::str q(quote);
    py::object inner = plain_text(name).attr("replace")(q, format("{0}{0}", q));
    return format("{0}{1}{0}", q, inner);
}

py::str escaped(py::handle value) {
    return plain_text(value).attr("replace")("\\", "\\\\").attr("replace")("'", "\\'");
}

py::str type_text(py::handle type, py::handle column, TypeForm form) {
    if (PyUnicode_Check(type.ptr())) {
        py::str text = plain_text(type);
        if (well_formed(text, form)) return text;
    }
    raise(PyExc_ValueError, format("The type of column {!r} is not a well-formed type text ({}): {!r}", column,
                                   form_description(form), type));
}

py::str length_text(py::handle length, py::handle column) {
    if (PyUnicode_Check(length.ptr())) {
        py::str text = plain_text(length);
        Scanner s(text);
        if (length_args(s) && s.at_end()) return text;
    } else if (py::object whole = as_whole_number(length); !whole.is_none()) {
        if (PyObject_RichCompareBool(whole.ptr(), py::int_(0).ptr(), Py_GE) == 1) return py::str(whole);
    }
    raise(PyExc_ValueError, format("The \"length\" of column {!r} must be a non-negative whole number or text such "
                                   "as \"64\", \"10,2\" or \"max\", got {}",
                                   column, refused_number_text(length)));
}

bool is_number_literal(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) return false;
    Scanner s(text);
    if (!s.take('-')) s.take('+');
    Py_ssize_t whole = s.digits();
    if (whole > 0 && s.take('/')) return s.digits() > 0 && s.at_end();
    Py_ssize_t fraction = s.take('.') ? s.digits() : 0;
    if (whole == 0 && fraction == 0) return false;
    if (s.take('e') || s.take('E')) {
        if (!s.take('-')) s.take('+');
        if (s.digits() == 0) return false;
    }
    return s.at_end();
}

void show_markdown(py::handle module, py::handle markdown) {
    if (module.attr("get_ipython")().is_none()) {
        py::print(markdown);
        return;
    }
    module.attr("display")(module.attr("Markdown")(markdown));
}

}  // namespace orvanta_native::sqltext
