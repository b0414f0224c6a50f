// Accessors for the column names of a model's configuration, each with its fallback.
#include "interop/imports.hpp"
#include "interop/interop.hpp"

namespace py = pybind11;
namespace nat = orvanta_native;

namespace {

struct Accessor {
    const char *name;
    const char *key;
    PyTypeObject *result_type;
    const char *default_text;  // null for the list accessors, whose default is a new empty list per call
};

}  // namespace

ORVANTA_MODULE(settingshelpers, m) {
    nat::imports(m, {{"orvanta.common.utils.corehelpers", "get", "get"}});
    py::handle module = m;

    static const Accessor accessors[] = {
        {"get_feature_columns", "feature_columns", &PyList_Type, nullptr},
        {"get_categorical_columns", "categorical_columns", &PyList_Type, nullptr},
        {"get_label_column", "label_column", &PyUnicode_Type, ""},
        {"get_prediction_column", "prediction_field", &PyUnicode_Type, ""},
        {"get_record_id_column", "record_id_column", &PyUnicode_Type, "scoring_id"},
        {"get_record_timestamp_column", "record_timestamp_column", &PyUnicode_Type, "scoring_timestamp"},
    };
    for (const Accessor &accessor : accessors) {
        m.def(
            accessor.name,
            [module, &accessor](py::object configuration) {
                nat::check_dict_arg(configuration, "configuration");
                py::object fallback =
                    accessor.default_text ? py::object(py::str(accessor.default_text)) : py::object(py::list());
                py::object value = module.attr("get")(configuration, py::str(accessor.key), fallback);
                return nat::check_result(value, accessor.result_type);
            },
            py::arg("configuration"), py::pos_only());
    }
}
