// BaseExplainer: the contract of every explainer. The abstract marks document what a subclass overrides; they are
// not enforced, so the base and partial subclasses stay constructible and run the defaults.
#include "interop/imports.hpp"
#include "interop/interop.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;

ORVANTA_MODULE(reasonerroot, m) {
    nat::imports(m, {{"orvanta.metrics.explainability.entity.explain_config", "ExplainConfig", "ExplainConfig"}});

    nat::ClassBuilder("BaseExplainer", m, "The contract that every explainer follows.")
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
        .method(
            "explain",
            [](py::object self, py::object data, py::kwargs kwargs) {
                self.attr("initialize")();
                py::dict arguments;
                arguments["data"] = data;
                for (auto item : kwargs) arguments[item.first] = item.second;
                return self.attr("explain_data")(**arguments);
            },
            "Runs initialize, then explain_data with the batch as data and the keyword arguments passed on.",
            py::arg("self"), py::arg("data"))
        .annotate("__init__",
                  {{"explain_config", "orvanta.metrics.explainability.entity.explain_config.ExplainConfig"}})
        .annotate("is_supported", {{"return", "bool | None"}})
        .annotate("initialize", {{"return", "None"}})
        .annotate("explain_data", {{"data", "pandas.DataFrame"}})
        .annotate("explain", {{"data", "pandas.DataFrame"}})
        .build();
}
