// BaseExplainer: the contract of every explainer. The abstract marks document what a subclass overrides; they are
// not enforced, so the base and partial subclasses stay constructible and run the defaults.
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/values.hpp"

#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
namespace nat = orvanta_native;

namespace {

// explain(data, scoring_fn=<not given>, **kwargs): `data` and `scoring_fn` by position or keyword; scoring_fn goes
// on to explain_data only when given, so an explainer whose explain_data takes the rows alone still runs.
py::object explain(py::args args, py::kwargs kwargs) {
    // The count includes self, so explainer.explain(rows, fn) gives 3 and
    // explainer.explain(data=rows) gives 1. The thresholds below and the numbers in the error
    // texts are on that same scale.
    py::ssize_t given = py::len(args);
    if (given > 3)
        nat::raise(PyExc_TypeError,
                   nat::format("explain() takes from 2 to 3 positional arguments but {} were given", given));
    py::object self = args[0];
    // A fresh dict gathers what goes to explain_data, so the received kwargs stay unchanged.
    // Everything in it is passed by keyword, which means an override of explain_data must name its
    // rows parameter data.
    py::dict arguments;
    if (given >= 2) {
        // The copy loop further down skips data, so without this check a call such as
        // explain(rows, data=other) would silently drop the keyword value.
        if (kwargs.contains("data")) nat::raise(PyExc_TypeError, "explain() got multiple values for argument 'data'");
        arguments["data"] = args[1];
    } else if (kwargs.contains("data")) {
        arguments["data"] = kwargs["data"];
    } else {
        nat::raise(PyExc_TypeError, "explain() missing 1 required positional argument: 'data'");
    }
    if (given == 3) {
        // Here the risk is the reverse of data: the copy loop would overwrite the positional
        // scoring_fn with the keyword one.
        if (kwargs.contains("scoring_fn"))
            nat::raise(PyExc_TypeError, "explain() got multiple values for argument 'scoring_fn'");
        arguments["scoring_fn"] = args[2];
    }
    // Carries over the remaining keywords, including a scoring_fn given by name. Only presence
    // counts: an explicit scoring_fn=None is forwarded as None, while an omitted one adds no key.
    for (auto item : kwargs)
        if (!nat::equals(item.first, py::str("data"))) arguments[item.first] = item.second;
    // Looked up on the instance, so a subclass override runs. It runs on each explain call and
    // before explain_data, which can therefore rely on the settings it stores; if it raises,
    // explain_data isn't reached. Neither is_supported() nor validate() is called on this path.
    self.attr("initialize")();
    return self.attr("explain_data")(**arguments);
}

// An enumeration member as its value text, anything else as it is.
py::object shown(py::handle value) { return py::getattr(value, "value", value); }

// What identifies an explainer: its configuration's input, problem and metric types and its features. Nothing read
// from a configuration it lacks.
std::vector<std::pair<std::string, py::object>> identity(py::object self) {
    // A vector of pairs keeps the order in which fields are added: input_data_type, problem_type,
    // metric_types, features.
    std::vector<std::pair<std::string, py::object>> fields;
    // The attribute is set in __init__, so an instance whose subclass skipped that call may have
    // none. Missing and None both give an empty list instead of an error.
    py::object config = py::getattr(self, "config", py::none());
    if (config.is_none()) return fields;
    // An attribute that exists but holds None is still listed, as None; only an absent one is left
    // out.
    for (const char *name : {"input_data_type", "problem_type"})
        if (py::hasattr(config, name)) fields.emplace_back(name, shown(config.attr(name)));
    py::object metric_types = py::getattr(config, "metric_types", py::none());
    // Only a list or tuple is unwrapped member by member. With any other value, None included, the
    // field is omitted, while an empty list still yields an empty metric_types entry.
    if (PyList_Check(metric_types.ptr()) || PyTuple_Check(metric_types.ptr())) {
        // The value texts go into a new list, leaving the configuration's own enumeration members
        // untouched.
        py::list values;
        for (py::handle member : metric_types) values.append(shown(member));
        fields.emplace_back("metric_types", values);
    }
    // Features are passed on as the configuration's own object, without a copy or unwrapping, so
    // callers of identity must not modify it.
    if (py::hasattr(config, "features")) fields.emplace_back("features", config.attr("features"));
    return fields;
}

}  // namespace

ORVANTA_MODULE(reasonerroot, m) {
    nat::imports(m, {{"orvanta.metrics.explainability.entity.explain_config", "ExplainConfig", "ExplainConfig"}});

    // The abstract defaults return None, so explain() on a plain BaseExplainer also returns None;
    // the default explain_data absorbs scoring_fn in its kwargs. Since explain is bound with bare
    // args and kwargs, its parameter names are spelled out separately in the signature text, which
    // has to be kept in step with the parsing in explain.
    nat::ClassBuilder("BaseExplainer", m,
                      "The contract that every explainer follows.\n\n"
                      "An explainer is built with one ExplainConfig (explainer = SomeExplainer(config)) and run with "
                      "explain(data, scoring_fn=...), which returns its response, a dict. is_supported() tells "
                      "whether it can handle its configuration.")
        .method(
            "__init__", [](py::object self, py::object explain_config) { self.attr("config") = explain_config; },
            "explain_config: the explainer's configuration (an ExplainConfig), kept as self.config.", py::arg("self"),
            py::arg("explain_config"))
        .abstract_method(
            "is_supported", [](py::object) { return py::none(); },
            "Whether the explainer can handle its configuration.", py::arg("self"))
        .abstract_method(
            "validate", [](py::object) { return py::none(); }, "Checks the configuration.", py::arg("self"))
        .abstract_method(
            "initialize", [](py::object) { return py::none(); },
            "Reads the explainer's settings from its configuration.", py::arg("self"))
        .abstract_method(
            "explain_data", [](py::object, py::object, py::kwargs) { return py::none(); },
            "Explains a batch of rows and returns the explainer's response.", py::arg("self"), py::arg("data"))
        .abstract_method(
            "get_data_to_accumulate", [](py::object, py::object) { return py::none(); },
            "The part of a response that a Spark accumulator collects.", py::arg("self"), py::arg("response"))
        .method("explain", &explain,
                "Explains a batch of rows and returns the explainer's response (a dict; see the explainer's class).\n\n"
                "data: the rows to explain, a pandas DataFrame holding the configured feature columns.\n"
                "scoring_fn: the model, for the explainers that call it (LIME, contrastive, input reduction): a "
                "function of a pandas DataFrame of rows to score returning (predictions, probabilities), one entry "
                "per row. The SHAP explainers read theirs from the SHAP parameters and take no scoring_fn here.\n"
                "**kwargs: passed on to explain_data.\n\n"
                "Runs initialize(), then explain_data(data=data, **kwargs), scoring_fn among the keyword arguments "
                "when given.")
        .signature("explain", "(self, data, scoring_fn=None, **kwargs)")
        .repr(&identity)
        .annotate("__init__",
                  {{"explain_config", "orvanta.metrics.explainability.entity.explain_config.ExplainConfig"}})
        .annotate("is_supported", {{"return", "bool | None"}})
        .annotate("initialize", {{"return", "None"}})
        .annotate("explain_data", {{"data", "pandas.DataFrame"}})
        .annotate("explain", {{"data", "pandas.DataFrame"}, {"scoring_fn", "typing.Callable | None"}})
        .build();
}
