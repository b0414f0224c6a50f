// ShapMetric: the SHAP plug-in of the explainability group. In process it explains a pandas (or collected Spark)
// frame with the kernel or the tree explainer; in job mode it ships the background data, the model file and the
// user's model module to the Spark nodes and explains each partition on its executor, the partial global
// importances meeting in an accumulator (ShapMetricAccumulator).
#include "interop/explainerparts.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/plugins.hpp"
#include "interop/shapparts.hpp"
#include "interop/values.hpp"

#include <string>

namespace py = pybind11;
namespace nat = orvanta_native;
namespace parts = orvanta_native::explainer_parts;
namespace sh = orvanta_native::shap;

namespace {

using nat::is_set;

// evaluate and get_compute_explanation both find the SHAP section of the parameters through this
// key, so what one writes the other sees.
py::object shap_key(py::handle module) { return module.attr("ExplainabilityMetricType").attr("SHAP").attr("value"); }

// `is_job` as a switch: a bool, 0 or 1, the texts "true" or "false" (any letter case; an empty text is false), or
// None for in process.
bool job_mode(py::handle value) {
    // An absent keyword arrives as None too, which makes in process the default.
    if (value.is_none()) return false;
    // Tested before the integers because a Python bool is also an int.
    if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
    // Only 0 and 1 count as switches; 2 falls through to the error instead of being read as true.
    if (PyLong_Check(value.ptr()) && (nat::equals(value, py::int_(0)) || nat::equals(value, py::int_(1))))
        return nat::truth(value);
    // Text needs its own reading, since the plain truth of "false" would be true. " TRUE " gives
    // true, a text of blanks gives false, and "yes" ends in the error below.
    if (PyUnicode_Check(value.ptr())) {
        py::object text = value.attr("strip")().attr("lower")();
        if (nat::equals(text, py::str("true"))) return true;
        if (nat::equals(text, py::str("false")) || nat::equals(text, py::str(""))) return false;
    }
    nat::raise(
        PyExc_ValueError,
        nat::format("is_job must be true or false (a bool, or the text \"true\" or \"false\"), not {!r}.", value));
}

// The algorithm is checked in both modes, the file names only in job mode. evaluate calls this
// before it builds an explainer or ships a file, so a wrong configuration costs nothing.
void validate_params(py::handle module, py::object, py::object shap_params, py::object is_job) {
    py::object algorithm = shap_params.attr("get")("algorithm");
    py::object enumeration = module.attr("ShapAlgorithm");
    py::list valid = parts::member_values(enumeration);
    // The value is compared with each valid one first, so that an unknown algorithm gets a message
    // listing the choices. A missing algorithm is None here and gets the same message.
    bool known = false;
    for (py::handle value : valid) known = known || nat::equals(algorithm, value);
    if (!known)
        nat::raise(PyExc_ValueError, nat::format("The shap algorithm value {0} is invalid. Valid values are {1}",
                                                 algorithm, parts::listed(valid)));
    // The conversion follows the check above, so it meets only values the enumeration knows.
    py::object member = enumeration(algorithm);
    // In process the model, scoring function and background arrive as objects, so no file names
    // are needed.
    if (!nat::truth(is_job)) return;
    // Both algorithms need the model module. Beyond that, the kernel needs a background file and
    // the tree a model file; the other file stays optional in each case.
    if (!is_set(shap_params.attr("get")("model_class")))
        nat::raise(PyExc_ValueError, "The model class file name is required for executing SHAP explainer.");
    if (member.is(enumeration.attr("KERNEL")) && !is_set(shap_params.attr("get")("background_data_file")))
        nat::raise(PyExc_ValueError, "The background data file name is required for executing SHAP Kernel explainer.");
    if (member.is(enumeration.attr("TREE")) && !is_set(shap_params.attr("get")("model_file")))
        nat::raise(PyExc_ValueError, "The model file name is required for executing SHAP Tree explainer.");
}

// Both explainers are built before either is asked, so building each must also succeed on a
// configuration meant for the other. The kernel explainer is asked first and wins if both would
// accept.
py::object get_explainer(py::handle module, py::object, py::object shap_algo, py::object config) {
    py::object kernel = module.attr("ShapKernelExplainer")(py::arg("explain_config") = config);
    py::object tree = module.attr("ShapTreeExplainer")(py::arg("explain_config") = config);
    if (nat::truth(kernel.attr("is_supported")())) return kernel;
    if (nat::truth(tree.attr("is_supported")())) return tree;
    // The fallback to the object itself lets the message take both enumeration members and plain
    // values.
    py::object input_type = config.attr("input_data_type");
    nat::raise(PyExc_ValueError,
               nat::format("Could not find an explainer for the shap algorithm {0} and the input data type {1}.",
                           py::getattr(shap_algo, "value", shap_algo), py::getattr(input_type, "value", input_type)));
}

// ------------------------------------------------------------------------------------------------------------
// Job mode: shipped files

// A configured file name: a plain name inside the data folder (no folder part, no "..", not absolute). Not
// nat::check_bare_file_name: these messages name the SHAP parameter and say "without a folder part", as callers
// know them, and the names are only ever joined to the data folder, never written.
py::str plain_file_name(py::handle value, const char *key) {
    // This check must come first: the borrow below only relabels the object as a string and
    // converts nothing.
    if (!PyUnicode_Check(value.ptr()))
        nat::raise(PyExc_ValueError,
                   nat::format("The SHAP parameter \"{}\" must be a file name, not {!r}.", key, value));
    py::str name = py::reinterpret_borrow<py::str>(value);
    // Both separators are refused on every platform. "models/rows.csv" and ".." fail, while
    // "..rows.csv" passes, because the dots are compared with the whole name.
    bool plain = !nat::contains(name, py::str("/")) && !nat::contains(name, py::str("\\")) &&
                 !nat::equals(name, py::str(".")) && !nat::equals(name, py::str(".."));
    if (!plain)
        nat::raise(PyExc_ValueError,
                   nat::format("The SHAP parameter \"{}\" must name a file inside the data folder, without a folder "
                               "part: {!r}.",
                               key, value));
    return name;
}

// The data folder as a local path ("file:" locations included); it must exist.
py::str data_folder(py::handle module, py::handle data_file_path) {
    // An absent keyword arrives here as None and gets this message, as does an empty text.
    if (!PyUnicode_Check(data_file_path.ptr()) || !nat::truth(data_file_path))
        nat::raise(PyExc_ValueError,
                   nat::format("Job mode needs data_file_path, the folder of the background data, model file and model "
                               "module, not {!r}.",
                               data_file_path));
    py::object path = py::reinterpret_borrow<py::object>(data_file_path);
    if (nat::truth(path.attr("startswith")("file://"))) path = path[py::slice(7, py::len(path), 1)];
    else if (nat::truth(path.attr("startswith")("file:"))) path = path[py::slice(5, py::len(path), 1)];
    // The folder is looked up on the driver's machine, so a location on a remote file system is
    // refused here.
    if (!nat::truth(module.attr("os_path").attr("isdir")(path)))
        nat::raise(PyExc_ValueError,
                   nat::format("The data folder {!r} is not a folder on this machine.", data_file_path));
    return py::str(path);
}

// Copies folder/name into the run's staging folder as `staged` and ships it; returns the staged path.
py::object stage(py::handle module, py::handle folder, py::handle name, py::handle staged, py::handle staging) {
    // This function only copies. Handing the returned path to addFile or addPyFile is left to the
    // caller, because data and modules are shipped by different calls.
    py::object os_path = module.attr("os_path");
    py::object source = os_path.attr("join")(folder, name);
    // A folder of that name is refused as well, since only a regular file can be copied and
    // shipped.
    if (!nat::truth(os_path.attr("isfile")(source)))
        nat::raise(PyExc_ValueError, nat::format("The file {!r} is not in the data folder {!r}.", name, folder));
    py::object target = os_path.attr("join")(staging, staged);
    // The caller's file keeps its own name and content; only the copy carries the per-run name
    // under which Spark knows it.
    module.attr("shutil").attr("copyfile")(source, target);
    return target;
}

// A folder for the run's per-run copies; removed when the interpreter exits, since Spark serves the shipped files
// from where they were added for as long as its context lives.
py::object staging_folder(py::handle module) {
    // Each call makes a new folder, so two runs in one process never share copies.
    py::object folder = module.attr("tempfile").attr("mkdtemp")(py::arg("prefix") = "orvanta-shap-");
    // Errors are ignored so that a folder already gone raises nothing at exit.
    module.attr("atexit").attr("register")(module.attr("shutil").attr("rmtree"), folder,
                                           py::arg("ignore_errors") = true);
    return folder;
}

// Works in two halves: first all names are checked, then the background, the model file and the
// module are copied, shipped and loaded on the driver. Returns the background frame, or None, and
// an instance of the user's Model class, which get_compute_explanation puts into the
// configuration.
py::tuple get_background_data_and_model(py::handle module, py::object, py::object spark, py::object parameters,
                                        py::object data_file_path, py::object shap_algo) {
    py::object background_file = parameters.attr("get")("background_data_file");
    py::object model_class = parameters.attr("get")("model_class");
    py::object model_file = parameters.attr("get")("model_file");
    // Every name is checked before anything is shipped or run.
    py::str folder = data_folder(module, data_file_path);
    // An unset name becomes None, which later skips the shipping step. Both branches are wrapped
    // as py::object because the conditional needs one common type.
    py::object background_name = is_set(background_file)
                                     ? py::object(plain_file_name(background_file, "background_data_file"))
                                     : py::object(py::none());
    py::object model_name =
        is_set(model_file) ? py::object(plain_file_name(model_file, "model_file")) : py::object(py::none());
    // There is no test for an unset name here, since validate_params refuses a job without a model
    // class.
    py::str module_file = plain_file_name(model_class, "model_class");
    py::object module_stem = module_file;
    // Both spellings are accepted: "scorer.py" loses its last 3 characters and "scorer" stays as
    // it is.
    if (nat::truth(module_file.attr("endswith")(".py")))
        module_stem = module_file[py::slice(0, py::len(module_file) - 3, 1)];
    // The stem becomes part of a name that is imported. "my-model.py" is refused, and so is
    // "model.v2.py", whose inner dot the import would read as a package path.
    if (!nat::truth(module_stem.attr("isidentifier")()))
        nat::raise(PyExc_ValueError,
                   nat::format("The model class \"{}\" must name a Python module file (a name such as model or "
                               "model.py).",
                               model_class));

    // Per-run names: a later run from another folder in the same Spark context ships its own files, and no module
    // imported earlier is taken for this run's.
    py::object run_id = module.attr("uuid").attr("uuid4")().attr("hex")[py::slice(0, 12, 1)];
    py::object context = spark.attr("sparkContext");
    py::object spark_files = nat::bound(module, "SparkFiles");
    py::object staging = staging_folder(module);
    py::object os_path = module.attr("os_path");
    // The run id goes before the last suffix, so "rows.csv" with the id 3f9a0c1d2e4b becomes
    // "rows_3f9a0c1d2e4b.csv" and keeps its file type. All files of one run share the id.
    auto per_run = [&](py::handle name) {
        py::tuple stem_and_suffix = os_path.attr("splitext")(name);
        return nat::format("{}_{}{}", stem_and_suffix[0], run_id, stem_and_suffix[1]);
    };

    py::object background = py::none();
    if (!background_name.is_none()) {
        py::str staged = per_run(background_name);
        // SparkFiles finds a file by its base name, so the staged name used here and in the lookup
        // below must be the same.
        context.attr("addFile")(stage(module, folder, background_name, staged, staging));
        // The driver reads the shipped copy and not the source file. The file is opened here, so
        // it must be closed on both paths below.
        py::object file = nat::builtin("open")(spark_files.attr("get")(staged));
        try {
            background = module.attr("pd").attr("read_csv")(file);
        } catch (...) {
            // A failed read closes the file first and then passes the original error on unchanged.
            file.attr("close")();
            throw;
        }
        file.attr("close")();
    }
    // Stays None when no model file is configured, as the kernel algorithm allows; the Model class
    // then receives None as its path.
    py::object model_path = py::none();
    if (!model_name.is_none()) {
        py::str staged = per_run(model_name);
        context.attr("addFile")(stage(module, folder, model_name, staged, staging));
        model_path = spark_files.attr("get")(staged);
    }
    // An underscore and hex digits added to an identifier still make an identifier, so the earlier
    // check holds for this name too.
    py::str module_name = nat::format("{}_{}", module_stem, run_id);
    // The suffix is put back when the caller left it out, so the source is looked up as
    // "scorer.py" for either spelling.
    py::str source_name =
        nat::truth(module_file.attr("endswith")(".py")) ? module_file : py::str(module_file + py::str(".py"));
    // Shipped as a Python file and not as data, so that the driver and the executors can import
    // the module under the same per-run name.
    context.attr("addPyFile")(stage(module, folder, source_name, py::str(module_name + py::str(".py")), staging));
    py::object importlib = module.attr("importlib");
    // Python's import system remembers folder listings, so a module file added a moment ago could
    // be missed without this.
    importlib.attr("invalidate_caches")();
    // This runs the user's module on the driver, so its top-level code and any error in it surface
    // before a Spark task starts.
    py::object user_module = importlib.attr("import_module")(module_name);
    if (!py::hasattr(user_module, "Model"))
        nat::raise(PyExc_AttributeError, nat::format("The model module {!r} defines no class Model.", source_name));
    // The constructor must accept exactly this one argument, the local path of the shipped model
    // file or None.
    py::object model = user_module.attr("Model")(model_path);

    py::object algorithms = module.attr("ShapAlgorithm");
    // Checked on the instance and not on the class, so an attribute set in the constructor counts.
    // These checks matter because get_compute_explanation reads both attributes with a None
    // default and would pass a missing one on silently.
    if (shap_algo.is(algorithms.attr("KERNEL")) && !py::hasattr(model, "scoring_fn"))
        nat::raise(PyExc_AttributeError, "The model class does not have 'scoring_fn' method.");
    if (shap_algo.is(algorithms.attr("TREE")) && !py::hasattr(model, "model"))
        nat::raise(PyExc_AttributeError, "The model class does not have 'model' attribute.");
    return py::make_tuple(background, model);
}

// ------------------------------------------------------------------------------------------------------------
// Job mode: the explanation computer and its accumulator

py::object get_compute_explanation(py::handle module, py::object self, py::object spark, py::object shap_algo,
                                   py::object config, py::object df_columns, py::object background_data,
                                   py::object model) {
    // Read before the loaded objects are written into the configuration; only the aggregation
    // methods and the chunk size are taken from it below.
    py::object parameters = sh::parameters(module, config);
    // The loaded objects are stored in the configuration itself, where the explainer built further
    // down finds them. All three keys are written even when the value is None, so in job mode a
    // background_data entry set by the caller is replaced.
    py::object target = config.attr("parameters")[shap_key(module)];
    target["background_data"] = background_data;
    target["scoring_fn"] = py::getattr(model, "scoring_fn", py::none());
    target["model"] = py::getattr(model, "model", py::none());

    py::object methods = parameters.attr("get")("aggregation_methods");
    py::object method_enum = module.attr("ShapAggregationMethod");
    // None and an empty list both mean the mean of absolute values alone, so the accumulator has
    // at least one method to collect.
    if (!nat::truth(methods)) methods = py::list(py::make_tuple(method_enum.attr("MEAN_ABS").attr("value")));
    // Refused here, on the driver, rather than in every executor task.
    parts::member_list(method_enum, methods, "The aggregation methods {0} are invalid. Valid methods are {1}");
    // The starting value has a record count of 0 and an empty list for each method. Its shape must
    // match what add_in_place merges.
    py::dict start, importances;
    // Going through the enumeration turns members and plain values into the same text key, and a
    // method listed twice ends up as one entry.
    for (py::handle method : methods) importances[py::str(method_enum(method).attr("value"))] = py::list();
    start["total_records"] = py::int_(0);
    start["features_importance"] = importances;

    // Created per run, as a class local to this operation, so it travels to the executors by value.
    py::dict body;
    // The qualified name contains "<locals>", which cannot be looked up in a module. A pickler
    // therefore cannot store the class as a mere reference and has to send its definition.
    body["__module__"] = module.attr("__name__");
    body["__qualname__"] = py::str("ShapMetric.__get_compute_explanation.<locals>.ShapMetricSparkAccumulator");
    // The order of the bases matters: _ExecutorZero comes first so that its zero wins over the one
    // of ShapMetricAccumulator, which returns its argument unchanged. addInPlace still comes from
    // ShapMetricAccumulator, because _ExecutorZero defines none.
    py::object parameter_type =
        nat::builtin("type")("ShapMetricSparkAccumulator",
                             py::make_tuple(module.attr("_ExecutorZero"), module.attr("ShapMetricAccumulator"),
                                            nat::bound(module, "AccumulatorParam")),
                             body);
    // The driver's accumulator begins with the start value itself; the zero method serves the
    // copies that tasks begin with.
    py::object accumulator = spark.attr("sparkContext").attr("accumulator")(start, parameter_type());
    // Must follow the writes to the configuration above, since the explainer is built from that
    // same object.
    py::object explainer = nat::private_attr(self, "ShapMetric", "get_explainer")(py::arg("shap_algo") = shap_algo,
                                                                                  py::arg("config") = config);
    return module.attr("ExplanationComputer")(py::arg("config") = config, py::arg("explainer") = explainer,
                                              py::arg("columns") = df_columns, py::arg("accumulator") = accumulator,
                                              py::arg("data_chunk_size") = parameters.attr("get")("data_chunk_size"));
}

// Loads and ships the files, builds the computer and describes the Spark work. mapPartitions is
// lazy, so the accumulator returned still holds its starting value until the caller runs an action
// on the frame of local explanations.
py::dict job(py::handle module, py::object self, py::object spark, py::object shap_params, py::object data_file_path,
             py::object shap_algo, py::object config, py::object data_frame) {
    // The type and session checks come before any file is copied or shipped. A pandas frame is
    // accepted in process but not here, because the work is spread over the partitions of an RDD.
    if (!nat::is_instance(data_frame, nat::bound(module, "DataFrame")))
        nat::raise(PyExc_TypeError,
                   nat::format("Job mode explains a Spark DataFrame, not {}.", py::str(nat::type_name(data_frame))));
    if (spark.is_none()) nat::raise(PyExc_ValueError, "Job mode needs the Spark session.");
    py::tuple loaded = nat::private_attr(self, "ShapMetric", "get_background_data_and_model")(
        py::arg("spark") = spark, py::arg("parameters") = shap_params, py::arg("data_file_path") = data_file_path,
        py::arg("shap_algo") = shap_algo);
    py::object computer = nat::private_attr(self, "ShapMetric", "get_compute_explanation")(
        py::arg("spark") = spark, py::arg("shap_algo") = shap_algo, py::arg("config") = config,
        py::arg("df_columns") = data_frame.attr("columns"), py::arg("background_data") = loaded[0],
        py::arg("model") = loaded[1]);
    // compute is a bound method, so Spark sends the computer along with it to the executors.
    py::object rows = data_frame.attr("rdd").attr("mapPartitions")(computer.attr("compute"));
    // The schema is given and not inferred: inference would have to compute rows, and each
    // computed partition adds to the accumulator.
    py::object frame =
        spark.attr("createDataFrame")(rows, module.attr("ExplanationsStore").attr("get_explanations_schema")());
    // Each partition adds its partials to the accumulator when it is computed: kept (memory, then disk) so that a
    // second action reads the rows instead of computing, and adding, them again.
    frame = frame.attr("persist")(nat::bound(module, "StorageLevel").attr("MEMORY_AND_DISK"));
    // The global part is the accumulator object and not its value, since the value is not complete
    // until the partitions have been computed.
    py::dict inner, result;
    inner["local_explanations"] = frame;
    inner["global_explanation"] = computer.attr("accumulator");
    result[self.attr("get_metric_type")()] = inner;
    return result;
}

// ------------------------------------------------------------------------------------------------------------
// evaluate

py::object evaluate(py::handle module, py::object self, py::object spark, py::object configuration,
                    py::object data_frame, py::object, py::object, py::kwargs kwargs) {
    // The order from here on is: load the configuration, settle the mode, validate, then either
    // hand over to job or explain in process.
    nat::log(module.attr("logger"), "info", "evaluate", py::str("Evaluating shap metric"));
    py::object config = module.attr("ExplainConfig").attr("load")(configuration);
    // Whatever metric types the configuration lists, the explainers see this plug-in's own type
    // alone.
    config.attr("metric_types") = py::list(py::make_tuple(self.attr("get_metric_type")()));
    py::object shap_params = config.attr("parameters").attr("get")(shap_key(module));
    // A missing section becomes an empty dictionary attached to the configuration. It has no
    // algorithm, so validate_params then answers with the list of valid ones instead of a failure
    // on None.
    if (shap_params.is_none()) {
        shap_params = py::dict();
        config.attr("parameters")[shap_key(module)] = shap_params;
    }
    // The code below calls get on this object and writes keys into it, so anything but a
    // dictionary is refused first.
    if (!PyDict_Check(shap_params.ptr()))
        nat::raise(PyExc_ValueError, nat::format("The shap metric configuration must be a dictionary, not {}.",
                                                 py::str(nat::type_name(shap_params))));
    bool is_job = job_mode(kwargs.attr("get")("is_job"));
    nat::private_attr(self, "ShapMetric", "validate_params")(shap_params, py::bool_(is_job));
    // Cannot fail on an unknown value, because validate_params has just accepted it.
    py::object shap_algo = module.attr("ShapAlgorithm")(shap_params["algorithm"]);
    // Job mode leaves here, so the keywords background_data, scoring_fn and model count only in
    // process, while data_file_path counts only in job mode.
    if (is_job)
        return job(module, self, spark, shap_params, kwargs.attr("get")("data_file_path"), shap_algo, config,
                   data_frame);

    // Only the keywords given: a configured background stays unless the caller hands another one.
    for (const char *key : {"background_data", "scoring_fn", "model"})
        if (kwargs.contains(key)) shap_params[key] = kwargs[key];
    // The explainer is chosen before the rows are gathered.
    py::object explainer = nat::private_attr(self, "ShapMetric", "get_explainer")(py::arg("shap_algo") = shap_algo,
                                                                                  py::arg("config") = config);
    // toPandas gathers all rows of a Spark frame in the driver's memory. A pandas frame is used as
    // it is, and any other object must offer toPandas itself.
    py::object data =
        nat::is_instance(data_frame, module.attr("pd").attr("DataFrame")) ? data_frame : data_frame.attr("toPandas")();
    return nat::keyed_result(self, explainer.attr("explain")(py::arg("data") = data));
}

// ------------------------------------------------------------------------------------------------------------
// Accumulator

py::object add_in_place(py::handle module, py::object, py::object dict1, py::object dict2) {
    py::object methods = module.attr("ShapAggregationMethod");
    // The text value is taken because the merge below is given the methods as values, and the
    // callback compares each with this one.
    py::object max_abs = methods.attr("MAX_ABS").attr("value");
    // The shared helper walks the methods and asks the callback to join two importance lists, l1
    // and l2, with their record counts r1 and r2. Spark promises no order for combining task
    // results, so the outcome must not depend on which side comes first.
    return sh::merge_partials(
        module, dict1, dict2, methods.attr("values")(),
        [&](py::handle method, py::handle l1, py::handle l2, py::handle r1, py::handle r2, py::handle) -> py::object {
            // A maximum needs no record counts: 0.4 from 10 rows and 0.7 from 1000 give 0.7 either
            // way. A mean does need them: 0.2 over 100 rows and 0.5 over 300 give (20 + 150) / 400
            // = 0.425, not 0.35.
            if (nat::equals(method, max_abs)) return sh::maximum_merge(module, l1, l2, method);
            return sh::weighted_merge(module, l1, r1.cast<double>(), l2, r2.cast<double>(), method);
        });
}

// The executors' starting value: no records and the same methods with no importances, whatever the driver has
// collected by the time a task is sent (Spark sends zero(<current value>) with every task).
py::dict executor_zero(py::object, py::object value) {
    // Returning the current value instead would start each task with the driver's totals, which
    // would then be added again when the task reports back. A value with 500 records and a filled
    // list for a method becomes 0 records and an empty list for that method.
    py::dict importances;
    // A value that is no dictionary, or that lacks the importances, still gives a well-formed zero
    // with no methods.
    if (PyDict_Check(value.ptr())) {
        py::object map = value.attr("get")("features_importance");
        if (PyDict_Check(map.ptr()))
            for (auto item : py::reinterpret_borrow<py::dict>(map)) importances[item.first] = py::list();
    }
    // A new dictionary is built each time and the argument is only read, so the driver's running
    // total stays as it is.
    py::dict zero;
    zero["total_records"] = py::int_(0);
    zero["features_importance"] = importances;
    return zero;
}

}  // namespace

ORVANTA_MODULE(attributionplug, m) {
    const char *common = "orvanta.common.utils.constants",
               *constants = "orvanta.metrics.explainability.entity.constants";
    // The functions above fetch these names from the module when they are called, so the third
    // item of each entry must match the text they use.
    nat::imports(
        m,
        {{"atexit", nullptr, "atexit"},
         {"copy", nullptr, "copy"},
         {"importlib", nullptr, "importlib"},
         {"numpy", nullptr, "np"},
         {"os.path", nullptr, "os_path"},
         {"pandas", nullptr, "pd"},
         {"shutil", nullptr, "shutil"},
         {"tempfile", nullptr, "tempfile"},
         {"uuid", nullptr, "uuid"},
         {"orvanta.common.utils.tracewriter", "MetricLogger", "MetricLogger"},
         {common, "MetricGroupType", "MetricGroupType"},
         {common, "ExplainabilityMetricType", "ExplainabilityMetricType"},
         {common, "InputDataType", "InputDataType"},
         {constants, "ShapAlgorithm", "ShapAlgorithm"},
         {constants, "ShapAggregationMethod", "ShapAggregationMethod"},
         {constants, "ExplanationType", "ExplanationType"},
         {"orvanta.metrics.explainability.entity.explain_config", "ExplainConfig", "ExplainConfig"},
         {"orvanta.metrics.explainability.store.explanations_store", "ExplanationsStore", "ExplanationsStore"},
         {"orvanta.metrics.explainability.util.explanation_computer", "ExplanationComputer", "ExplanationComputer"},
         {"orvanta.metrics.explainability.explainers.shap.coalitionsampler", "ShapKernelExplainer",
          "ShapKernelExplainer"},
         {"orvanta.metrics.explainability.explainers.shap.forestattribution", "ShapTreeExplainer", "ShapTreeExplainer"},
         {"orvanta.core.metric", "Metric", "Metric"},
         {"servicelocator.lookup", "service_provider", "service_provider"}});
    // The Spark names are kept apart from the imports above and are read through nat::bound rather
    // than directly from the module.
    nat::guarded_imports(m, {{"pyspark", "SparkFiles", "SparkFiles"},
                             {"pyspark", "AccumulatorParam", "AccumulatorParam"},
                             {"pyspark", "StorageLevel", "StorageLevel"},
                             {"pyspark.sql", "DataFrame", "DataFrame"},
                             {"pyspark.sql.session", "SparkSession", "SparkSession"}});
    // Has to follow the imports, which bring in MetricLogger; evaluate reads the logger from this
    // attribute.
    m.attr("logger") = m.attr("MetricLogger")(m.attr("__name__"));

    nat::PluginClass plugin(m, "ShapMetric", {"MetricGroupType", "EXPLAINABILITY"},
                            {"ExplainabilityMetricType", "SHAP"});
    // evaluate, job and get_compute_explanation reach these methods through private_attr by the
    // name without its leading underscores and mostly pass arguments by keyword. Renaming a method
    // or an argument here therefore means changing those calls as well.
    plugin.builder()
        .private_method("__get_explainer", nat::module_function(&get_explainer), nullptr, py::arg("self"),
                        py::arg("shap_algo"), py::arg("config"))
        .private_method("__get_compute_explanation", nat::module_function(&get_compute_explanation), nullptr,
                        py::arg("self"), py::arg("spark"), py::arg("shap_algo"), py::arg("config"),
                        py::arg("df_columns"), py::arg("background_data"), py::arg("model"))
        .private_method("__get_background_data_and_model", nat::module_function(&get_background_data_and_model),
                        nullptr, py::arg("self"), py::arg("spark"), py::arg("parameters"), py::arg("data_file_path"),
                        py::arg("shap_algo"))
        .private_method("__validate_params", nat::module_function(&validate_params), nullptr, py::arg("self"),
                        py::arg("shap_params"), py::arg("is_job"));
    plugin.evaluate(&evaluate, "Kernel or tree SHAP explanations, in process or on the Spark executors.");

    py::dict zero_default;
    // This zero hands its argument back, which suits a direct caller. Spark tasks need an empty
    // start instead, so get_compute_explanation puts _ExecutorZero in front of this class.
    nat::ClassBuilder("ShapMetricAccumulator", m, "Merges partial global SHAP explanations.")
        .method(
            "zero", [](py::object, py::object value) { return value; }, "The starting value, unchanged.",
            py::arg("self"), py::arg("value") = zero_default)
        .method("addInPlace", nat::module_function(&add_in_place),
                "A new merge of two partial explanations; neither argument changes.", py::arg("self"), py::arg("dict1"),
                py::arg("dict2"))
        .build();
    // Offers only zero and is meant to be mixed in: get_compute_explanation finds it on the module
    // by this name and lists it as the first base of the per-run accumulator class.
    nat::ClassBuilder("_ExecutorZero", m, "The empty starting value that Spark hands every task.")
        .method("zero", &executor_zero, nullptr, py::arg("self"), py::arg("value"))
        .build();
}
