// The drift controls: ControlBox (one set of tuning settings with a default for each), ControlBoxManager (the
// process-wide keeper of each thread's current box, a single object through the Singleton metaclass),
// effective_limitpanel, the box a reader uses: the thread's own, or the defaults when none is installed, and the
// two readings of a numeric control (or setting) that every reader shares: level_control and whole_number.
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/settingkeys.hpp"
#include "interop/values.hpp"

#include <cmath>
#include <cstddef>
#include <iterator>
#include <optional>
#include <utility>

namespace py = pybind11;
namespace nat = orvanta_native;

namespace {

// Tells setting_value what to do with a value once it is found: plain returns it untouched, while
// the two metric kinds pass it through DiscreteMetricName or ContinuousMetricName first. A row's
// kind applies to stored values and defaults alike.
enum class Kind { plain, discrete_metric, continuous_metric };

// One row drives three things: the getter that add_getters puts on ControlBox, the key that
// set_config_map recognises without a warning, and the default that setting_value falls back to. A
// new setting needs a row here and a constant of the same name in bind_constants.
struct Setting {
    const char *getter;
    const char *key;
    // Held as a name rather than a value. A name that bind_constants does not bind compiles, and
    // only fails with an AttributeError when the getter needs the default.
    const char *constant;
    Kind kind;
};

// Getter order; the constants are bound in their own order below.
const Setting kSettings[] = {
    {"get_categorical_multinomial_samples", "categorical_multinomial_samples", "DISCRETE_MULTINOMIAL_SAMPLES",
     Kind::plain},
    {"get_discrete_buffer_alpha", "discrete_buffer_alpha", "DISCRETE_BUFFER_ALPHA", Kind::plain},
    {"get_continuous_interval_alpha", "continuous_interval_alpha", "CONTINUOUS_INTERVAL_ALPHA", Kind::plain},
    {"get_continuous_density_samples", "continuous_density_samples", "CONTINUOUS_DENSITY_SAMPLES", Kind::plain},
    {"get_single_column_operation_limit", "single_column_operation_limit", "SINGLE_COLUMN_OPERATION_LIMIT",
     Kind::plain},
    {"get_two_column_operation_limit", "two_column_operation_limit", "TWO_COLUMN_OPERATION_LIMIT", Kind::plain},
    {"get_model_score_batch_size", "model_score_batch_size", "MODEL_SCORE_BATCH_SIZE", Kind::plain},
    {"get_show_progress_bar", "show_progress_bar", "SHOW_PROGRESS_BAR", Kind::plain},
    {"get_discrete_continuous_operation_threshold", "discrete_continuous_operation_threshold",
     "DISCRETE_CONTINUOUS_OPERATION_THRESHOLD", Kind::plain},
    {"get_discrete_discrete_operation_threshold", "discrete_discrete_operation_threshold",
     "DISCRETE_DISCRETE_OPERATION_THRESHOLD", Kind::plain},
    {"get_interval_count_insights_threshold", "interval_count_insights_threshold", "INTERVAL_COUNT_INSIGHTS_THRESHOLD",
     Kind::plain},
    {"get_intervals_eligible_for_insights_limit", "intervals_eligible_for_insights_limit",
     "INTERVALS_ELIGIBLE_FOR_INSIGHTS_THRESHOLD", Kind::plain},
    {"get_insights_significance_threshold", "insights_significance_threshold", "INSIGHT_SIGNIFICANCE_THRESHOLD",
     Kind::plain},
    {"get_continuous_statistics_plot_samples", "continuous_statistics_plot_samples",
     "CONTINUOUS_STATISTICS_PLOT_SAMPLES", Kind::plain},
    {"get_enable_accuracy_drift", "enable_accuracy_drift", "ENABLE_ACCURACY_DRIFT", Kind::plain},
    {"get_enable_data_quality", "enable_data_quality", "ENABLE_DATA_QUALITY", Kind::plain},
    {"get_meta_model_base_accuracy_threshold", "meta_model_base_accuracy_threshold",
     "META_MODEL_BASE_ACCURACY_THRESHOLD", Kind::plain},
    {"get_meta_model_balance_data_force", "meta_model_balance_data_force", "META_MODEL_BALANCE_DATA_FORCE",
     Kind::plain},
    {"get_meta_model_optimise_force", "meta_model_optimise_force", "META_MODEL_OPTIMISE_FORCE", Kind::plain},
    {"get_discrete_outlier_threshold", "discrete_outlier_threshold", "DISCRETE_OUTLIER_THRESHOLD", Kind::plain},
    {"get_meta_model_classification_lower_limit", "meta_model_classification_lower_limit",
     "META_MODEL_CLASSIFICATION_LOWER_LIMIT", Kind::plain},
    {"get_meta_model_classification_upper_limit", "meta_model_classification_upper_limit",
     "META_MODEL_CLASSIFICATION_UPPER_LIMIT", Kind::plain},
    {"get_concurrent_async_tasks", "concurrent_async_tasks", "CONCURRENT_ASYNC_TASKS", Kind::plain},
    {"get_default_discrete_feature_drift_metric", "default_discrete_feature_drift_metric",
     "DEFAULT_DISCRETE_FEATURE_DRIFT_METRIC", Kind::discrete_metric},
    {"get_default_continuous_feature_drift_metric", "default_continuous_feature_drift_metric",
     "DEFAULT_CONTINUOUS_FEATURE_DRIFT_METRIC", Kind::continuous_metric},
    {"get_default_output_drift_metric", "default_output_drift_metric", "DEFAULT_OUTPUT_DRIFT_METRIC",
     Kind::continuous_metric},
};

// The keys come from the same table as the getters, so a key counts as known exactly when a getter
// reads it.
std::vector<std::string> setting_keys() {
    std::vector<std::string> keys;
    for (const Setting &setting : kSettings) keys.emplace_back(setting.key);
    return keys;
}

// These attributes are the live defaults: the getters look them up by name on the module, so each
// name must match the constant column of kSettings letter for letter.
void bind_constants(py::module_ &m) {
    m.attr("DISCRETE_MULTINOMIAL_SAMPLES") = 10000;
    m.attr("DISCRETE_BUFFER_ALPHA") = 0.05;
    m.attr("CONTINUOUS_INTERVAL_ALPHA") = 0.05;
    m.attr("CONTINUOUS_DENSITY_SAMPLES") = 10000;
    m.attr("SINGLE_COLUMN_OPERATION_LIMIT") = 100;
    m.attr("TWO_COLUMN_OPERATION_LIMIT") = 10;
    m.attr("DISCRETE_CONTINUOUS_OPERATION_THRESHOLD") = 0.01;
    m.attr("DISCRETE_DISCRETE_OPERATION_THRESHOLD") = 0.01;
    m.attr("INTERVAL_COUNT_INSIGHTS_THRESHOLD") = 0.01;
    // The constant's name ends in THRESHOLD while its key and getter end in limit. Only the row in
    // kSettings ties the two together, so renaming one side means editing that row.
    m.attr("INTERVALS_ELIGIBLE_FOR_INSIGHTS_THRESHOLD") = 3;
    m.attr("INSIGHT_SIGNIFICANCE_THRESHOLD") = 0.1;
    m.attr("MODEL_SCORE_BATCH_SIZE") = 10000;
    m.attr("CONTINUOUS_STATISTICS_PLOT_SAMPLES") = 100;
    m.attr("SHOW_PROGRESS_BAR") = false;
    m.attr("ENABLE_ACCURACY_DRIFT") = true;
    m.attr("META_MODEL_BASE_ACCURACY_THRESHOLD") = 0.15;
    m.attr("META_MODEL_BALANCE_DATA_FORCE") = false;
    m.attr("META_MODEL_OPTIMISE_FORCE") = false;
    m.attr("META_MODEL_CLASSIFICATION_LOWER_LIMIT") = 0.2;
    m.attr("META_MODEL_CLASSIFICATION_UPPER_LIMIT") = 0.8;
    m.attr("ENABLE_DATA_QUALITY") = true;
    m.attr("DISCRETE_OUTLIER_THRESHOLD") = 0.0005;
    m.attr("CONCURRENT_ASYNC_TASKS") = 5;
    // The metric defaults are bound as plain text. Their rows in kSettings carry a metric kind, so
    // a getter answers with what the metric class makes of the text, not with the text itself.
    m.attr("DEFAULT_DISCRETE_FEATURE_DRIFT_METRIC") = "jensen_shannon";
    m.attr("DEFAULT_CONTINUOUS_FEATURE_DRIFT_METRIC") = "overlap_coefficient";
    m.attr("DEFAULT_OUTPUT_DRIFT_METRIC") = "overlap_coefficient";
}

// A getter reads the box's own setting, else the module's constant of that name (so that a test or a host that
// changes the constant changes the default).
template <std::size_t index>
py::object setting_value(py::handle module, py::object self) {
    // The row number is a template argument, so each getter is a function of its own and needs no
    // captured state to know its setting.
    const Setting &setting = kSettings[index];
    py::object held = self.attr("drift_controls");
    py::str key(setting.key);
    // Presence of the key decides, not the truth of its value: a stored False, 0 or None is used
    // as it stands and does not fall back to the constant. With show_progress_bar stored as False,
    // the getter answers False even if SHOW_PROGRESS_BAR was changed to True.
    py::object value = nat::contains(held, key) ? py::object(held[key]) : module.attr(setting.constant);
    // Conversion happens at reading time. set_config_map does not check values, so a metric name
    // the class refuses raises here, from the getter, and not when the settings were given.
    if (setting.kind == Kind::discrete_metric) return module.attr("DiscreteMetricName")(value);
    if (setting.kind == Kind::continuous_metric) return module.attr("ContinuousMetricName")(value);
    return value;
}

// The fold over the comma operator makes one builder.method call per index, in table order.
template <std::size_t... index>
void add_getters(nat::ClassBuilder &builder, std::index_sequence<index...>) {
    (builder.method(kSettings[index].getter, nat::module_function(&setting_value<index>), nullptr, py::arg("self")),
     ...);
}

py::object control_box_class(py::module_ &m) {
    nat::ClassBuilder builder("ControlBox", m, "One set of drift controls; a setting left out answers its default.");
    builder.repr({"drift_controls"});
    // Each box gets a dictionary of its own, so merging settings into one box cannot change
    // another.
    builder.method(
        "__init__", [](py::object self) { self.attr("drift_controls") = py::dict(); }, nullptr, py::arg("self"));
    builder.method(
        "set_config_map",
        [](py::object self, py::object drift_controls) {
            nat::check_dict_arg(drift_controls, "drift_controls");
            // None gets a refusal of its own, so passing it is an error and not an empty merge.
            if (drift_controls.is_none()) nat::raise(PyExc_TypeError, "'NoneType' object is not iterable");
            // Kept all the same: a key no getter reads may serve a host's own reader.
            static const std::vector<std::string> known = setting_keys();
            // Comes before the merge, so if the warning is raised as an error the box still holds
            // its old settings.
            nat::warn_unknown_keys(drift_controls, known, "drift_controls");
            // Entries are copied into the box's own dictionary, so keys the caller later adds to
            // the argument do not reach the box. A box holding model_score_batch_size 500 that is
            // given only show_progress_bar keeps the 500.
            self.attr("drift_controls").attr("update")(drift_controls);
        },
        "Merges the given settings into the box; keys not given keep their values. A key that no getter reads is "
        "kept, with a UserWarning that names it.",
        py::arg("self"), py::arg("drift_controls"));
    // The index range is taken from the table's size, so a new row gets its getter without a
    // change here.
    add_getters(builder, std::make_index_sequence<std::size(kSettings)>());
    return builder.build();
}

py::object singleton_class(py::module_ &m) {
    nat::ClassBuilder builder("Singleton", m, "Metaclass: one instance per class built with it.");
    // Deriving from type makes this a metaclass: its __init__ runs when a class is created, its
    // __call__ when that class is called to make an instance.
    builder.base(reinterpret_cast<PyObject *>(&PyType_Type))
        .method(
            "__init__",
            [](py::object cls, py::object name, py::object bases, py::object attrs, py::kwargs) {
                py::handle(reinterpret_cast<PyObject *>(&PyType_Type)).attr("__init__")(cls, name, bases, attrs);
                // The slot is set on every class as it is created. Without this a subclass would
                // find its parent's _instance by inheritance and hand out the parent's object.
                cls.attr("_instance") = py::none();
            },
            nullptr, py::arg("cls"), py::arg("name"), py::arg("bases"), py::arg("attrs"))
        .method(
            "__call__",
            [](py::object cls, py::args args, py::kwargs kwargs) -> py::object {
                // Only the first call constructs. Later calls return the same object and ignore
                // their arguments. If construction raises, the slot stays None and the next call
                // tries again.
                if (cls.attr("_instance").is_none())
                    cls.attr("_instance") =
                        py::handle(reinterpret_cast<PyObject *>(&PyType_Type)).attr("__call__")(cls, *args, **kwargs);
                return cls.attr("_instance");
            },
            nullptr, py::arg("cls"));
    return builder.build();
}

py::object manager_class(py::module_ &m, py::handle singleton) {
    nat::ClassBuilder builder("ControlBoxManager", m, "Keeps the current drift controls of each thread.");
    // One threading.local is made when the class is built and is reached through the single
    // manager; each thread sees only the attributes it set on it itself.
    builder.attr("thread_local", m.attr("threading").attr("local")())
        .method(
            "get_thread_local", [](py::object self) { return py::object(self.attr("thread_local")); }, nullptr,
            py::arg("self"))
        .method(
            "set_limitpanel",
            [](py::object self, py::object limitpanel_obj) {
                // Replaces whatever box the thread had, without checking the type. Installing None
                // has the effect of removing the controls, since effective_limitpanel treats a
                // None answer as nothing installed.
                self.attr("thread_local").attr("limitpanel") = limitpanel_obj;
            },
            "Installs the given box as the calling thread's drift controls.", py::arg("self"),
            py::arg("limitpanel_obj"))
        .method(
            "get_limitpanel",
            [](py::object self) -> py::object {
                py::object holder = self.attr("thread_local");
                // A thread that never installed a box has no such attribute, which is an ordinary
                // case here. The C call returns a new reference, which reinterpret_steal takes
                // over without adding another, or null with a Python error set.
                PyObject *box = PyObject_GetAttrString(holder.ptr(), "limitpanel");
                if (box) return py::reinterpret_steal<py::object>(box);
                // Only a missing attribute means that nothing was installed; another error is
                // passed on.
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
                // The error must be cleared before returning normally, because Python rejects a
                // result that comes with an exception still set.
                PyErr_Clear();
                return py::none();
            },
            "The calling thread's drift controls, or None when none were installed.", py::arg("self"));
    // The class is built with Singleton as its metaclass, so calling ControlBoxManager() anywhere
    // answers the same object.
    return builder.build(singleton);
}

// Readers never fail on a thread where nobody installed controls: they work with the defaults.
py::object effective_limitpanel(py::handle module) {
    py::object box = module.attr("ControlBoxManager")().attr("get_limitpanel")();
    // The box of defaults is made anew on each call and is not installed, so settings merged into
    // it are lost to the next reader.
    return box.is_none() ? module.attr("ControlBox")() : box;
}

// Controls come as the caller or a stored archive held them: a number, or its text ("0.05", as hosts and older
// archives hold it). A boolean is no number here, though Python counts it as one.
bool is_boolean(py::handle module, py::handle value) {
    // NumPy's boolean is a type of its own and not a subclass of Python's, so both need a test.
    return PyBool_Check(value.ptr()) || nat::is_instance(value, module.attr("np").attr("bool_"));
}

// Answers nothing for a value that is no number, leaving the wording of the refusal to the caller.
// NaN and infinities do come through, as floats or as texts such as "nan", so each caller has to
// rule them out.
std::optional<double> as_double(py::handle module, py::handle value) {
    // Has to come before the Real test, which Python's True would pass and then read as 1.0.
    if (is_boolean(module, value)) return std::nullopt;
    if (!PyUnicode_Check(value.ptr()) && !nat::is_instance(value, module.attr("Real"))) return std::nullopt;
    try {
        // Python's float does the reading, so texts follow its rules: " 0.05 " gives 0.05 and
        // "1e-3" gives 0.001, while "5%" raises the ValueError caught below.
        return nat::builtin("float")(value).cast<double>();
    } catch (py::error_already_set &error) {
        // An integer beyond the doubles is out of every range.
        if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_OverflowError)) throw;
        return std::nullopt;
    }
}

double level_control(py::handle module, py::object value, py::object key, py::object above_zero_arg) {
    bool above_zero = nat::truth(above_zero_arg);
    std::optional<double> level = as_double(module, value);
    // The empty case is tested first, so the value is never read when there is none. The top end
    // is always included: 1 passes, 1.5 fails, and 0 passes only when above_zero is false.
    bool inside = level && (above_zero ? *level > 0.0 : *level >= 0.0) && *level <= 1.0;  // NaN is inside nothing
    if (!inside)
        nat::raise(PyExc_ValueError, nat::format("The drift control {!r} must be a number {}, got {!r}", key,
                                                 above_zero ? "greater than 0 and at most 1" : "from 0 to 1", value));
    return *level;
}

// The most doubles one NumPy array holds: its size in bytes must fit a signed size.
constexpr Py_ssize_t kMostArrayDoubles = PY_SSIZE_T_MAX / static_cast<Py_ssize_t>(sizeof(double));

// Tries the exact readings first and goes through a double only when they give nothing, then
// checks the range. With minimum 1, the values 5, "5", 5.0 and "5e0" all give 5, while 0, 2.5 and
// True are refused. With array_length the top is 1152921504606846975 where sizes are 64-bit, which
// is the largest signed size divided by 8 bytes.
py::int_ whole_number(py::handle module, py::object value, py::object what, py::object minimum,
                      py::object array_length) {
    // Stays empty for booleans, other types and values with a fraction, so a single refusal
    // further down covers them all.
    std::optional<py::int_> number;
    if (!is_boolean(module, value)) {
        // An integer is taken directly as a Python int, with no double in between to round it.
        if (nat::is_instance(value, module.attr("Integral"))) {
            number = py::int_(value);
        } else if (PyUnicode_Check(value.ptr())) {
            // int() first: a text beyond 2**53 keeps every digit.
            try {
                number = py::int_(nat::builtin("int")(value));
            } catch (py::error_already_set &error) {
                // The text may still hold a whole number in float form, such as "1e3", so a
                // ValueError here only leads on to the double reading.
                if (!error.matches(PyExc_ValueError)) throw;
            }
        }
        // Skipped once an exact integer is found. Read as a double, "9007199254740993" would come
        // out as 9007199254740992.
        std::optional<double> real = number ? std::nullopt : as_double(module, value);
        // The finite test is needed because truncating infinity gives infinity again, and Python's
        // int would then raise an OverflowError in place of the refusal below. "1e3" passes as
        // 1000; "2.5" truncates to 2 and is left out.
        if (real && std::isfinite(*real) && std::trunc(*real) == *real) number = py::int_(nat::builtin("int")(*real));
    }
    bool below = false;
    if (number) {
        // Compared as Python objects, so integers of any size work. The result is 1 for below, 0
        // for not below and -1 when the comparison itself raised, for example with a minimum that
        // cannot be ordered against an int.
        int compared = PyObject_RichCompareBool(number->ptr(), minimum.ptr(), Py_LT);
        if (compared < 0) throw py::error_already_set();
        below = compared == 1;
    }
    // The minimum itself is accepted. The message shows the value as the caller gave it, not the
    // converted number.
    if (!number || below)
        nat::raise(PyExc_ValueError,
                   nat::format("{} must be an integer of at least {}, got {!r}", what, minimum, value));
    // A count that sizes an array: beyond what any array holds, NumPy's refusal would name no setting.
    if (nat::truth(array_length) && *number > py::int_(kMostArrayDoubles))
        nat::raise(PyExc_ValueError, nat::format("{} must be an integer of at most {}, the most values an array "
                                                 "holds, got {!r}",
                                                 what, kMostArrayDoubles, value));
    return *number;
}

}  // namespace

ORVANTA_MODULE(limitpanel, m) {
    // Must run first: manager_class takes threading from the module while it is being built, and
    // the number readers look up np, Integral and Real there on each call.
    nat::imports(m, {{"threading", nullptr, "threading"},
                     {"numpy", nullptr, "np"},
                     {"numbers", "Integral", "Integral"},
                     {"numbers", "Real", "Real"},
                     {"orvanta.metrics.drift_v2.utils.constants", "DiscreteMetricName", "DiscreteMetricName"},
                     {"orvanta.metrics.drift_v2.utils.constants", "ContinuousMetricName", "ContinuousMetricName"}});
    bind_constants(m);
    py::object box_class = control_box_class(m);
    // Built before the manager, which needs it as its metaclass.
    py::object singleton = singleton_class(m);
    py::object manager = manager_class(m, singleton);
    // with_module supplies the leading module parameter, so Python callers pass only the arguments
    // that remain; the same holds for the two functions below.
    m.def("effective_limitpanel", nat::with_module(m, &effective_limitpanel),
          "The calling thread's drift controls, or a new box of defaults when the thread has none.");
    m.def("level_control", nat::with_module(m, &level_control),
          "The drift control `key`'s `value` as a level: a number, or a text that holds one, from 0 to 1 (above 0 "
          "when `above_zero`). Anything else, NaN and booleans included, is a ValueError naming the control.",
          py::arg("value"), py::arg("key"), py::arg("above_zero") = false);
    // Without array_length there is no upper bound at all, so a caller that sizes an array with
    // the result should pass it as true.
    m.def("whole_number", nat::with_module(m, &whole_number),
          "`value` as an int: an integer (NumPy's too), or a float or text that holds one, of at least `minimum`, "
          "and with `array_length` no more than an array of doubles holds. Anything else, booleans included, is a "
          "ValueError that starts with `what` (\"The drift control 'x'\", \"The setting 'y'\") and names the "
          "value given.",
          py::arg("value"), py::arg("what"), py::arg("minimum"), py::arg("array_length") = false);
}
