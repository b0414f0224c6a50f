#include "interop/fairplugins.hpp"

#include <cmath>

namespace orvanta_native::fairplugins {

namespace {

void bind(py::module_ &m, const ModuleName &name) {
    py::object module = py::module_::import(name.module);
    m.attr(name.as) = name.attr ? module.attr(name.attr) : module;
}

}  // namespace

void imports(py::module_ &m, std::initializer_list<ModuleName> names) {
    for (const ModuleName &name : names) bind(m, name);
}

void contract_imports(py::module_ &m) {
    imports(m, {{"orvanta.common.utils.tracewriter", "MetricLogger", "MetricLogger"},
                {"orvanta.common.utils.constants", "MetricGroupType", "MetricGroupType"},
                {"orvanta.common.utils.constants", "FairnessMetricType", "FairnessMetricType"},
                {"orvanta.core.metric", "Metric", "Metric"},
                {"servicelocator.lookup", "service_provider", "service_provider"}});
}

void settings_imports(py::module_ &m) {
    imports(m, {{"orvanta.metrics.fairness.util.settingsreader", "parse_configuration", "parse_configuration"},
                {"orvanta.metrics.fairness.util.settingsreader", "parse_fairness", "parse_fairness"},
                {"orvanta.common.utils.inputchecks", "validate_elem", "validate_elem"},
                {"orvanta.metrics.fairness.util.tablecruncher", nullptr, "processor"}});
}

void guarded_imports(py::module_ &m, std::initializer_list<ModuleName> names) {
    try {
        for (const ModuleName &name : names) bind(m, name);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_ImportError)) throw;
    }
}

py::object bound(py::handle module, const char *name) {
    if (!py::hasattr(module, name)) raise_format(PyExc_NameError, "name '%.200s' is not defined", name);
    return module.attr(name);
}

void check_evaluate_args(py::handle configuration, py::handle evaluation_request, py::handle sources) {
    check_dict_arg(configuration, "configuration");
    check_dict_arg(evaluation_request, "evaluation_request");
    check_list_arg(sources, "sources");
}

std::string printed(py::handle value) { return py::str(value).cast<std::string>(); }

py::object plain(py::handle value) {
    // A container that holds itself ends in RecursionError, not in an exhausted C stack.
    RecursionGuard guard(" while converting a result to plain values");
    py::module_ np = py::module_::import("numpy");
    if (py::isinstance(value, np.attr("generic")) || py::isinstance(value, np.attr("ndarray")))
        return plain(value.attr("tolist")());
    if (PyDict_Check(value.ptr())) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(value)) {
            // Keys must stay hashable: only NumPy scalars among them become plain values, a tuple stays a tuple.
            py::object key = py::reinterpret_borrow<py::object>(item.first);
            if (py::isinstance(key, np.attr("generic"))) key = key.attr("item")();
            out[key] = plain(item.second);
        }
        return out;
    }
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        py::list out;
        for (py::handle item : value) out.append(plain(item));
        return out;
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::object register_class(py::module_ &m, py::object cls, py::handle contract) {
    py::object registered = m.attr("service_provider")(contract)(cls);
    m.attr(cls.attr("__name__")) = registered;
    return registered;
}

ClassBuilder &fairness_group_type(ClassBuilder &builder, py::handle module) {
    return builder.method(
        "get_measurebundle_type",
        [module](py::object) { return module.attr("MetricGroupType").attr("FAIRNESS").attr("value"); }, nullptr,
        py::arg("self"));
}

PluginClass::PluginClass(py::module_ &m, const char *name, const char *metric_member) : module_(m), builder_(name, m) {
    py::handle module = module_;
    fairness_group_type(builder_.base(module_.attr("Metric")), module)
        .method(
            "get_metric_type",
            [module, metric_member](py::object) {
                return module.attr("FairnessMetricType").attr(metric_member).attr("value");
            },
            nullptr, py::arg("self"));
}

py::object PluginClass::evaluate(EvaluateBody body, const char *doc, bool data_frame_default_none) {
    py::handle module = module_;
    auto run = [module, body](py::object self, py::object spark, py::object configuration, py::object data_frame,
                              py::object evaluation_request, py::object sources, py::kwargs) {
        check_evaluate_args(configuration, evaluation_request, sources);
        return body(module, self, spark, configuration, data_frame, evaluation_request, sources);
    };
    if (data_frame_default_none)
        builder_.method("evaluate", run, doc, py::arg("self"), py::arg("spark"), py::arg("configuration"),
                        py::arg("data_frame") = py::none(), py::arg("evaluation_request") = py::dict(),
                        py::arg("sources") = py::list());
    else
        builder_.method("evaluate", run, doc, py::arg("self"), py::arg("spark"), py::arg("configuration"),
                        py::arg("data_frame"), py::arg("evaluation_request") = py::dict(),
                        py::arg("sources") = py::list());
    return register_class(module_, builder_.build(), module_.attr("Metric"));
}

py::object features_parameter(py::object self, py::object metrics_to_evaluate, bool entry_required) {
    py::object features = py::list();
    if (!metrics_to_evaluate.is_none() && py::len(metrics_to_evaluate) > 0) {
        py::object metric_type = self.attr("get_metric_type")();
        py::object params = entry_required ? py::object(metrics_to_evaluate[metric_type])
                                           : metrics_to_evaluate.attr("get")(metric_type);
        // The interpreter's `in`: a parameter entry that is None fails as a TypeError.
        int found = PySequence_Contains(params.ptr(), py::str("features").ptr());
        if (found < 0) throw py::error_already_set();
        if (found == 1) features = params["features"];
    }
    return features;
}

LabelSettings read_label_settings(py::handle module, py::handle self, py::handle spark, py::handle configuration,
                                  py::handle data_frame) {
    LabelSettings settings;
    settings.frame = module.attr("processor").attr("dataframe_transformation")(spark, data_frame);
    py::tuple parsed = module.attr("parse_configuration")(configuration, self.attr("get_measurebundle_type")());
    settings.label = parsed[1];
    settings.body = parsed[2];
    py::tuple fairness = module.attr("parse_fairness")(settings.body, py::arg("unfavourable_label_enabled") = false);
    settings.metrics_configuration = fairness[0];
    settings.favourable = fairness[2];
    return settings;
}

py::dict keyed_result(py::handle self, py::handle value) {
    py::dict out;
    out[self.attr("get_metric_type")()] = value;
    return out;
}

void reraise_guarded(py::handle logger, py::error_already_set &error, bool attribute_errors_pass,
                     std::source_location where) {
    if (!error.matches(PyExc_Exception)) throw error;
    HandlingError handling(error);
    py::str text(error.value());
    log(logger, "error", "evaluate", text, py::kwargs(), where);
    if (error.matches(PyExc_ValueError) || (attribute_errors_pass && error.matches(PyExc_AttributeError))) throw error;
    raise(PyExc_Exception, text);
}

void log_contained(py::handle logger, py::error_already_set &error, const char *message, py::handle subject,
                   std::source_location where) {
    HandlingError handling(error);
    py::str text(error.value());
    py::str filled = subject ? format(message, subject, text) : format(message, text);
    log(logger, "error", "evaluate", filled, py::kwargs(), where);
}

bool finite_number(py::handle value) {
    if (PyBool_Check(value.ptr())) return false;
    if (PyLong_Check(value.ptr())) return true;
    if (PyFloat_Check(value.ptr())) return std::isfinite(PyFloat_AsDouble(value.ptr()));
    return false;
}

}  // namespace orvanta_native::fairplugins
