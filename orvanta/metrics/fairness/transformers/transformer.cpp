// The fairness transformer contract and the factory that builds a transformer from its class name.
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/settingkeys.hpp"
#include "interop/values.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace py = pybind11;
namespace nat = orvanta_native;

namespace {

constexpr const char *kTransformerDoc =
    "Abstract base class for transformers.\n\n"
    "Transformers are an abstraction for any process which acts on a data set and returns a new, modified data "
    "set. This definition covers pre-processing, in-processing and post-processing algorithms.";
constexpr const char *kFitUnsupported = "'fit' is not supported for this class. ";
// Shared by `predict`, `predict_proba` and `score`, so a refused `score` call also names 'predict'
// in its message.
constexpr const char *kPredictUnsupported = "'predict' is not supported for this class. ";
constexpr const char *kFitTransformUnsupported = "'fit_transform' is not supported for this class.";

// A default operation that the transformer does not support: the column mapping is still checked first.
auto refusing(const char *message) {
    // The lambda keeps only the pointer, which is sound because the messages passed in are
    // constants that live as long as the program. Extra keywords are swallowed, so they lead to
    // the same refusal and not to a complaint about the arguments.
    return [message](py::object, py::object, py::object, py::object columns, py::kwargs) {
        // None, the default in most of these operations, passes. A list given as `columns` is
        // reported as a wrong argument before the operation is refused.
        nat::check_dict_arg(columns, "columns");
        nat::raise(PyExc_NotImplementedError, message);
    };
}

// Arguments that the transformer's constructor cannot take, named in the caller's words (the run configuration's
// "params" arrive as keywords): pybind11 would answer with every parameter's type instead. Raises the interpreter's
// TypeError, with the parameter meant for a misspelt one.
void check_arguments(py::handle module, py::handle cls, const py::args &args, const py::kwargs &kwargs) {
    py::object signature;
    try {
        // For a class, `inspect.signature` leaves out `self`, so the caller's arguments can be
        // matched as they are.
        signature = module.attr("signature")(cls);
    } catch (py::error_already_set &error) {
        // A class whose signature cannot be read is left to its constructor.
        if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) throw;
        // Returning is no verdict on the arguments: `create` goes on to call the class, whose
        // constructor then accepts or refuses them.
        return;
    }
    py::object var_keyword = module.attr("Parameter").attr("VAR_KEYWORD");
    std::vector<std::string> names;
    for (py::handle parameter : signature.attr("parameters").attr("values")()) {
        // A constructor with a `**kwargs` parameter may take any keyword, so no name can be called
        // unknown. This return skips the `bind` check below as well.
        if (nat::equals(parameter.attr("kind"), var_keyword)) return;
        names.push_back(parameter.attr("name").cast<std::string>());
    }
    py::object class_name = cls.attr("__name__");
    py::list listed;
    for (const std::string &name : names) listed.append(py::str(name));
    for (auto item : kwargs) {
        // Stops at the first keyword that matches no parameter. For `VEQTextPerturbations`, a
        // misspelt `doc_colnme` gives "got an unexpected keyword argument 'doc_colnme'", then a
        // suggestion if a close name is found, then the parameters in signature order.
        if (std::find(names.begin(), names.end(), py::str(item.first).cast<std::string>()) != names.end()) continue;
        py::object near = nat::closest_name(item.first, names);
        nat::raise(PyExc_TypeError,
                   nat::format("{}() got an unexpected keyword argument {!r}{}; its parameters: {}", class_name,
                               item.first, near.is_none() ? py::str("") : nat::format("; did you mean {!r}?", near),
                               py::str(", ").attr("join")(listed)));
    }
    try {
        // Matches the arguments to the parameters without calling the constructor. Unknown
        // keywords are already ruled out, so this finds missing required arguments, too many
        // positional ones, and a parameter given twice.
        signature.attr("bind")(*args, **kwargs);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_TypeError)) throw;
        nat::HandlingError handling(error);
        // The message from `bind` does not say which class was meant, so the name is put in front,
        // as in "VEQTextPerturbations: missing a required argument: 'doc_colname'". Other kinds of
        // error pass through unchanged.
        nat::raise(PyExc_TypeError, nat::format("{}: {}", class_name, error.value()));
    }
}

// Finds the class by its lower-cased name, checks the arguments against its signature, then calls
// it. The unnamed parameter is the factory class itself, which plays no part in the lookup.
py::object create(py::handle module, py::object, py::object transformer, py::args args, py::kwargs kwargs) {
    nat::check_str_arg(transformer, "transformer");
    py::object name = transformer.attr("lower")();
    // Asked afresh every time, so a transformer loaded since the last call is found.
    py::object classes = module.attr("get_all_classes")(module.attr("VEQTransformer"));
    // The lookup relies on `get_all_classes` keying its result by lower-case names:
    // "VEQTextPerturbations" is searched for as "veqtextperturbations".
    if (!classes.contains(name))
        nat::raise(PyExc_NotImplementedError, nat::format("Could not find implementation of Transformer {}", name));
    py::object cls = classes[name];
    check_arguments(module, cls, args, kwargs);
    // Errors raised by the constructor's own checks, such as an unsupported attribute, reach the
    // caller as they are.
    return cls(*args, **kwargs);
}

}  // namespace

ORVANTA_MODULE(transformer, m) {
    // `create` and `check_arguments` fetch these names from the module when they run, so renaming
    // a binding here breaks them only at call time.
    nat::imports(m, {{"abc", "ABC", "ABC"},
                     {"orvanta.metrics.fairness.transformers.utils", "get_all_classes", "get_all_classes"},
                     {"inspect", "signature", "signature"},
                     {"inspect", "Parameter", "Parameter"}});

    // Subclasses override just the operations they support and inherit the refusals for the rest:
    // `predict` on the text perturbation transformer raises NotImplementedError. As `__init__` is
    // abstract, a subclass must define its own before it can be instantiated. `score` differs from
    // its neighbours in having no default for `columns`.
    nat::ClassBuilder("VEQTransformer", m, kTransformerDoc)
        .base(m.attr("ABC"))
        .abstract_method(
            "__init__", [](py::object, py::kwargs) {},
            "Algorithm-specific configuration parameters should be passed here.", py::arg("self"))
        .method("fit", refusing(kFitUnsupported),
                "Not supported by the contract itself: raises NotImplementedError.\n\n"
                "spark: the SparkSession.\ndata_frame: the rows, a Spark DataFrame.\n"
                "columns: a dict naming the columns the transformer uses, or None.",
                py::arg("self"), py::arg("spark"), py::arg("data_frame"), py::arg("columns") = py::none())
        .method("predict", refusing(kPredictUnsupported),
                "Not supported by the contract itself: raises NotImplementedError.\n\n"
                "spark: the SparkSession.\ndata_frame: the rows, a Spark DataFrame.\n"
                "columns: a dict naming the columns the transformer uses, or None.",
                py::arg("self"), py::arg("spark"), py::arg("data_frame"), py::arg("columns") = py::none())
        .method("predict_proba", refusing(kPredictUnsupported),
                "Not supported by the contract itself: raises NotImplementedError.\n\n"
                "spark: the SparkSession.\ndata_frame: the rows, a Spark DataFrame.\n"
                "columns: a dict naming the columns the transformer uses, or None.",
                py::arg("self"), py::arg("spark"), py::arg("data_frame"), py::arg("columns") = py::none())
        .method("score", refusing(kPredictUnsupported),
                "Not supported by the contract itself: raises NotImplementedError.\n\n"
                "spark: the SparkSession.\ndf: the rows, a Spark DataFrame.\n"
                "columns: a dict naming the columns the transformer uses, or None.",
                py::arg("self"), py::arg("spark"), py::arg("df"), py::arg("columns"))
        .method(
            "fit_transform",
            [](py::object, py::object, py::object, py::kwargs) {
                // This operation has no `columns` parameter to check, so it refuses at once.
                nat::raise(PyExc_NotImplementedError, kFitTransformUnsupported);
            },
            "Not supported by the contract itself: raises NotImplementedError.\n\n"
            "spark: the SparkSession.\ndata_frame: the rows, a Spark DataFrame.",
            py::arg("self"), py::arg("spark"), py::arg("data_frame"))
        .build();

    // Whatever follows `transformer` in a call to `create` is forwarded to the chosen constructor.
    // The names `cls` and `transformer` belong to `create` itself, so a constructor parameter with
    // either name could not be given by keyword through the factory.
    nat::ClassBuilder("TransformerFactory", m,
                      "Factory that builds instances of the transformer contract VEQTransformer.")
        .class_method("create", nat::module_function(&create),
                      "Creates the transformer whose class name, in any letter case, is `transformer`.", py::arg("cls"),
                      py::arg("transformer"))
        .build();
}
