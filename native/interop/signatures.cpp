/*
 * Builds docstring heads from pybind11's argument records and keeps annotation texts in module
 * tables. While a module loads, annotate fills its table, then give_signatures walks the functions
 * and classes and hands them to give_signature, which rewrites the docstring in place. The table
 * is checked last, through annotated_signature, because inspect needs the finished heads. Entries
 * added after that pass are not checked by it.
 */
#include "interop/signatures.hpp"

#include "interop/interop.hpp"
#include "interop/values.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace orvanta_native {

namespace {

constexpr const char *kAnnotationTable = "__orvanta_annotations__";

// The end of a signature in a builtin's internal docstring: "name(...)\n--\n\n" is followed by the docstring.
constexpr std::string_view kSignatureEnd = "\n--\n\n";

// Reaches the record through the object that a builtin carries as its self. An empty handle, a
// non-builtin or a builtin without a self gives null.
py::detail::function_record *record_of(py::handle function) {
    if (!function || !PyCFunction_Check(function.ptr())) return nullptr;
    PyObject *self = PyCFunction_GET_SELF(function.ptr());
    if (self == nullptr) return nullptr;
    return py::detail::function_record_ptr_from_PyObject(self);
}

// inspect reads a default back with ast.literal_eval; a value whose repr is no literal (an object, nan) shows as
// `...` so that the names, which get_params needs, still come through.
std::string default_text(py::handle value, py::handle literal_eval) {
    std::string text = py::repr(value).cast<std::string>();
    try {
        // Only whether the text parses matters; the value is dropped. A default of 0.5 stays 0.5.
        // The repr is taken outside the try, so an error in it reaches the caller.
        literal_eval(text);
    } catch (py::error_already_set &) {
        return "...";
    }
    return text;
}

std::string signature_text(const py::detail::function_record &rec, const char *first) {
    // Late import: signatures are given while a module loads, for every module; none binds `ast` for them.
    py::object literal_eval = py::module_::import("ast").attr("literal_eval");
    const bool named_starred = rec.args.size() == rec.nargs;  // py::arg given for *args / **kwargs too
    std::string text = "(";
    // Index into rec.args, kept apart from i because starred parameters may have no record: for
    // (a, *args, b) with records for a and b only, b has i = 2 but record = 1.
    size_t record = 0;
    for (size_t i = 0; i < rec.nargs; ++i) {
        const bool star_args = rec.has_args && i == rec.nargs_pos;
        const bool star_kwargs = rec.has_kwargs && i + 1 == rec.nargs;
        if (i > 0) text += ", ";
        if (star_args || star_kwargs) {
            const char *name =
                named_starred && rec.args[record].name ? rec.args[record].name : (star_args ? "args" : "kwargs");
            if (named_starred) ++record;
            text += star_args ? "*" : "**";
            text += name;
            continue;
        }
        // Without a record the name comes from `first` or the position: two such parameters with
        // `first` set to "self" give (self, arg1).
        const py::detail::argument_record *arg = record < rec.args.size() ? &rec.args[record] : nullptr;
        ++record;
        // Keyword-only parameters begin at nargs_pos. A *args parameter already separates them;
        // otherwise a bare star must: a, b, c with nargs_pos 1 give (a, *, b, c).
        if (!rec.has_args && i == rec.nargs_pos) text += "*, ";
        if (arg != nullptr && arg->name != nullptr && arg->name[0] != '\0') {
            text += arg->name;
        } else if (i == 0 && first != nullptr) {
            text += first;
        } else {
            text += "arg" + std::to_string(i);
        }
        if (arg != nullptr && arg->value) text += "=" + default_text(arg->value, literal_eval);
        // With nargs_pos_only 2, the positional parameters a, b, c give (a, b, /, c).
        if (rec.nargs_pos_only > 0 && i + 1 == rec.nargs_pos_only) text += ", /";
    }
    return text + ")";
}

}  // namespace

void give_signature(py::handle function, const char *first) {
    py::detail::function_record *rec = record_of(function);
    // A head describes one parameter list, so a record with another overload behind it is skipped.
    if (rec == nullptr || rec->next != nullptr || rec->def == nullptr) return;
    const char *old_doc = rec->def->ml_doc;
    std::string_view name = rec->def->ml_name;
    // Makes a repeated visit harmless: a docstring that already has its head does not get a second
    // one.
    if (old_doc != nullptr && std::string_view(old_doc).starts_with(std::string(name) + "(") &&
        std::string_view(old_doc).find(kSignatureEnd) != std::string_view::npos)
        return;
    std::string doc = std::string(name) + signature_text(*rec, first) + std::string(kSignatureEnd);
    if (old_doc != nullptr) doc += old_doc;
    char *copy = static_cast<char *>(std::malloc(doc.size() + 1));
    // Thrown before the record changes, so the function keeps its old docstring. That text is
    // freed only once the record points to the copy.
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, doc.c_str(), doc.size() + 1);
    // pybind11 frees ml_doc with std::free when the function goes away.
    rec->def->ml_doc = copy;
    std::free(const_cast<char *>(old_doc));
}

py::dict annotation_dict(Annotations annotations) {
    py::dict result;
    // Keys and values become Python texts, so the dict outlives the initializer list. A name given
    // twice keeps the later text.
    for (const auto &[name, text] : annotations) result[name] = py::str(text);
    return result;
}

py::object annotated_signature(py::handle function, py::handle annotations) {
    // Late import: as for `ast` above, once per annotated method, while its module loads.
    py::module_ inspect = py::module_::import("inspect");
    // inspect uses this one marker for a parameter and for a result without annotation, so it is
    // the default in both lookups below.
    py::object empty = inspect.attr("Parameter").attr("empty");
    py::object signature = inspect.attr("signature")(function);
    py::object known = signature.attr("parameters");
    for (auto item : py::reinterpret_borrow<py::dict>(annotations))
        if (!equals(item.first, py::str("return")) && !contains(known, item.first))
            raise(PyExc_ValueError,
                  format("annotation of {} names no parameter {}", function.attr("__name__"), item.first));
    py::list parameters;
    for (py::handle parameter : known.attr("values")())
        parameters.append(
            parameter.attr("replace")(py::arg("annotation") = annotations.attr("get")(parameter.attr("name"), empty)));
    return signature.attr("replace")(py::arg("parameters") = parameters,
                                     py::arg("return_annotation") = annotations.attr("get")("return", empty));
}

// A second call for the same name replaces the whole entry. The function may be added later, as
// long as it exists when give_signatures looks it up.
void annotate(py::handle module, const char *name, Annotations annotations) {
    if (!py::hasattr(module, kAnnotationTable)) module.attr(kAnnotationTable) = py::dict();
    module.attr(kAnnotationTable)[name] = annotation_dict(annotations);
}

void annotate_attributes(py::handle module, Annotations annotations) {
    if (!py::hasattr(module, "__annotations__")) module.attr("__annotations__") = py::dict();
    py::object table = module.attr("__annotations__");
    for (const auto &[name, text] : annotations) table[py::str(name)] = py::str(text);
}

void give_signatures(py::handle module) {
    py::object module_name = module.attr("__name__");
    py::handle instance_method = reinterpret_cast<PyObject *>(&PyInstanceMethod_Type);
    py::handle static_method = reinterpret_cast<PyObject *>(&PyStaticMethod_Type);
    py::handle class_method = reinterpret_cast<PyObject *>(&PyClassMethod_Type);
    for (auto item : py::reinterpret_borrow<py::dict>(module.attr("__dict__"))) {
        py::handle value = item.second;
        if (PyCFunction_Check(value.ptr())) {
            give_signature(value);
            continue;
        }
        // Classes imported from other modules also sit in this dict; comparing `__module__` leaves
        // their methods alone.
        if (!PyType_Check(value.ptr()) || !py::hasattr(value, "__module__") ||
            !module_name.equal(py::object(value.attr("__module__"))))
            continue;
        // Methods that ClassBuilder did not create (attributes holding pybind11 functions).
        for (auto member : py::dict(value.attr("__dict__"))) {
            py::handle entry = member.second;
            if (py::isinstance(entry, instance_method)) {
                give_signature(PyInstanceMethod_GET_FUNCTION(entry.ptr()), "self");
            } else if (py::isinstance(entry, class_method)) {
                give_signature(entry.attr("__func__"), "cls");
            } else if (py::isinstance(entry, static_method)) {
                give_signature(entry.attr("__func__"));
            } else if (py::hasattr(entry, "__isabstractmethod__") && py::hasattr(entry, "__func__")) {
                // Class and static methods have both of these attributes too, so this test must
                // follow theirs; placed earlier, it would offer "self" for a class method's first
                // parameter.
                give_signature(entry.attr("__func__"), "self");
            }
        }
    }
    // Once the functions have their signatures: a type for a parameter that a function lacks fails the loading.
    if (py::hasattr(module, kAnnotationTable))
        for (auto item : py::dict(module.attr(kAnnotationTable)))
            annotated_signature(module.attr(item.first), item.second);
}

}  // namespace orvanta_native
