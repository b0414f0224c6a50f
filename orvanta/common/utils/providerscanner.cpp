// Plug-in discovery: imports every module in an `impl` folder of the installed package (which registers its
// plug-ins with the service-locator registry) and picks the registered groups and metrics a configuration names.
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/values.hpp"

#include <string>
#include <vector>

namespace py = pybind11;
namespace nat = orvanta_native;

namespace {

bool ends_with(const std::string &text, const std::string &suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The module name inside its folder of an extension file: its name without the longest suffix the interpreter
// recognises, so an untagged `name.so` keeps its own name. When only the bare suffix matches and a dotted piece
// is left (the tag of another interpreter), that piece goes as well, as for every tagged file.
std::string extension_stem(py::handle module, const std::string &file_name) {
    py::list suffixes = module.attr("EXTENSION_SUFFIXES");
    std::string longest;
    for (py::handle item : suffixes) {
        std::string suffix = py::str(item).cast<std::string>();
        if (suffix.size() > longest.size() && ends_with(file_name, suffix)) longest = suffix;
    }
    if (longest.empty()) longest = file_name.substr(file_name.rfind('.'));
    std::string stem = file_name.substr(0, file_name.size() - longest.size());
    if (longest.find('.', 1) == std::string::npos && stem.find('.') != std::string::npos) stem.erase(stem.rfind('.'));
    return stem;
}

// "orvanta." + the relative path with "/" turned into "." and the file suffix removed.
std::string module_name(py::handle module, const std::string &relative_path) {
    std::string folder, file = relative_path;
    if (auto slash = relative_path.rfind('/'); slash != std::string::npos) {
        folder = relative_path.substr(0, slash + 1);
        file = relative_path.substr(slash + 1);
    }
    std::string stem = ends_with(file, "so") ? extension_stem(module, file) : file.substr(0, file.rfind('.'));
    std::string dotted = "orvanta." + folder + stem;
    for (char &c : dotted)
        if (c == '/') c = '.';
    return dotted;
}

void import_plugins(py::handle module) {
    py::object os = module.attr("os");
    py::object path = os.attr("path");
    py::object fnmatchcase = module.attr("fnmatchcase");
    py::object dirname = path.attr("dirname");
    // Names are handled as the file system's bytes, so a name that is not valid UTF-8 anywhere in the tree neither
    // stops the walk nor changes on its way back to the import machinery.
    auto bytes_of = [&os](py::handle name) { return os.attr("fsencode")(name).cast<std::string>(); };

    py::object root = path.attr("abspath")(dirname(dirname(dirname(module.attr("__file__")))));
    std::string root_bytes = bytes_of(root);

    std::vector<std::string> candidates;
    for (py::handle entry : os.attr("walk")(root)) {
        py::tuple step = py::reinterpret_borrow<py::tuple>(entry);
        py::object folder = step[0];
        if (bytes_of(path.attr("basename")(folder)) != "impl") continue;
        std::string folder_bytes = bytes_of(folder);
        // Extension modules first, then source modules, each in listing order.
        for (const char *pattern : {"*.so", "*.py"}) {
            for (py::handle name : step[2]) {
                if (!nat::truth(fnmatchcase(name, pattern))) continue;
                std::string file = bytes_of(name);
                if (file == "__init__.py") continue;
                candidates.push_back(folder_bytes + "/" + file);
            }
        }
    }

    py::object import_module = module.attr("import_module");
    for (const std::string &candidate : candidates)
        import_module(os.attr("fsdecode")(py::bytes(module_name(module, candidate.substr(root_bytes.size() + 1)))));
}

void load_modules(py::handle module) {
    nat::except_exception([&] { import_plugins(module); },
                          [&](py::error_already_set &error) {
                              {
                                  nat::HandlingError handling(error);
                                  module.attr("traceback").attr("print_exc")();
                              }
                              throw error;
                          });
}

py::object configured_groups(py::handle configuration) { return configuration[py::str("configuration")]; }

py::list discover_group_metrics(py::handle module, py::object configuration) {
    nat::check_dict_arg(configuration, "configuration");
    module.attr("load_modules")();
    py::object groups = module.attr("global_lookup").attr("lookup_all")(module.attr("MetricGroup"));
    py::object wanted = configured_groups(configuration);
    // Still the AttributeError that reading its keys raises, and the ValueError of the manager's other refusals of
    // the configuration, in the words of the run configuration.
    if (!py::hasattr(wanted, "keys"))
        nat::raise(module.attr("ConfigurationEntryError"),
                   nat::format("The configuration attribute value {0} is invalid: \"configuration\" must be a "
                               "dictionary from metric group type to that group's settings, got {1} ('{1}' object has "
                               "no attribute 'keys')",
                               wanted, nat::type_name(wanted)));
    py::list found;
    for (py::handle key : wanted.attr("keys")()) {
        // The first registered group of a type wins; the key stands on the left of the comparison.
        for (py::handle group : groups) {
            if (py::reinterpret_borrow<py::object>(key).equal(group.attr("get_measurebundle_type")())) {
                found.append(group);
                break;
            }
        }
    }
    return found;
}

py::list discover_metrics(py::handle module, py::object configuration, py::object group_name) {
    nat::check_dict_arg(configuration, "configuration");
    nat::check_str_arg(group_name, "group_name");
    module.attr("load_modules")();
    py::object plugins = module.attr("global_lookup").attr("lookup_all")(module.attr("Metric"));
    py::object group_entry = configured_groups(configuration)[group_name];
    // Still the AttributeError that a read of these entries raises, in the words of the run configuration.
    auto refuse = [&](const char *place, const char *expected, py::handle value, const char *attribute) {
        nat::raise(PyExc_AttributeError,
                   nat::format("configuration.{}{} must be {}, got {} ('{}' object has no attribute '{}')", group_name,
                               place, expected, nat::type_name(value), nat::type_name(value), attribute));
    };
    if (!py::hasattr(group_entry, "get"))
        refuse("", "a dictionary of the group's settings holding \"metrics_configuration\"", group_entry, "get");
    py::object metrics = group_entry.attr("get")("metrics_configuration", py::none());
    if (!py::hasattr(metrics, "keys"))
        refuse(".metrics_configuration", "a dictionary from metric type to its parameters", metrics, "keys");
    py::list metric_types(metrics.attr("keys")());
    py::list found;
    for (py::handle plugin : plugins) {
        if (!plugin.attr("get_measurebundle_type")().equal(group_name)) continue;
        if (metric_types.contains(plugin.attr("get_metric_type")())) found.append(plugin);
    }
    return found;
}

}  // namespace

ORVANTA_MODULE(providerscanner, m) {
    nat::imports(m, {{"os", nullptr, "os"},
                     {"fnmatch", "fnmatchcase", "fnmatchcase"},
                     {"importlib", "import_module", "import_module"},
                     {"importlib.machinery", "EXTENSION_SUFFIXES", "EXTENSION_SUFFIXES"},
                     {"traceback", nullptr, "traceback"},
                     {"servicelocator.lookup", "global_lookup", "global_lookup"},
                     {"orvanta.core.metric", "Metric", "Metric"},
                     {"orvanta.core.measurebundle", "MetricGroup", "MetricGroup"}});
    nat::ClassBuilder("ConfigurationEntryError", m,
                      "The \"configuration\" entry of a run configuration is no dictionary of group settings: the "
                      "AttributeError that reading its keys gives, and a ValueError as the engine's other refusals of "
                      "a configuration.")
        .base(py::handle(PyExc_AttributeError))
        .base(py::handle(PyExc_ValueError))
        .build();

    m.def("load_modules", nat::with_module(m, &load_modules),
          "Imports every plug-in module in an `impl` folder of the installed package.");

    m.def("discover_group_metrics", nat::with_module(m, &discover_group_metrics),
          "Returns the registered metric groups that the run configuration names, in the configuration's order.",
          py::arg("configuration"), py::pos_only());

    m.def("discover_metrics", nat::with_module(m, &discover_metrics),
          "Returns the registered metrics of a group that the group's part of the run configuration names.",
          py::arg("configuration"), py::arg("group_name"));
}
