// Accessors for the column names of a model's configuration, each with its fallback.
#include "interop/imports.hpp"
#include "interop/interop.hpp"

#include <string>

namespace py = pybind11;
namespace nat = orvanta_native;

namespace {

struct Accessor {
    const char *name;
    const char *key;
    PyTypeObject *result_type;
    const char *default_text;  // null for the list accessors, whose default is a new empty list per call
};

const Accessor kFeatureColumns{"get_feature_columns", "feature_columns", &PyList_Type, nullptr};
const Accessor kCategoricalColumns{"get_categorical_columns", "categorical_columns", &PyList_Type, nullptr};
const Accessor kLabelColumn{"get_label_column", "label_column", &PyUnicode_Type, ""};
const Accessor kPredictionColumn{"get_prediction_column", "prediction_field", &PyUnicode_Type, ""};
const Accessor kRecordIdColumn{"get_record_id_column", "record_id_column", &PyUnicode_Type, "scoring_id"};
const Accessor kRecordTimestampColumn{"get_record_timestamp_column", "record_timestamp_column", &PyUnicode_Type,
                                      "scoring_timestamp"};

template <const Accessor &accessor>
py::object accessor_value(py::handle module, py::object configuration) {
    nat::check_dict_arg(configuration, "configuration");
    py::object fallback = accessor.default_text ? py::object(py::str(accessor.default_text)) : py::object(py::list());
    py::object value = module.attr("get")(configuration, py::str(accessor.key), fallback);
    return nat::check_result(value, accessor.result_type);
}

template <const Accessor &accessor>
void define(py::module_ &m) {
    std::string doc = std::string("The \"") + accessor.key + "\" entry of a model configuration, or " +
                      (accessor.default_text ? "\"" + std::string(accessor.default_text) + "\"" : "[]") +
                      " when it is missing.\n\nconfiguration: the configuration, a dict.";
    m.def(accessor.name, nat::with_module(m, &accessor_value<accessor>), doc.c_str(), py::arg("configuration"),
          py::pos_only());
}

}  // namespace

ORVANTA_MODULE(settingshelpers, m) {
    nat::imports(m, {{"orvanta.common.utils.corehelpers", "get", "get"}});
    define<kFeatureColumns>(m);
    define<kCategoricalColumns>(m);
    define<kLabelColumn>(m);
    define<kPredictionColumn>(m);
    define<kRecordIdColumn>(m);
    define<kRecordTimestampColumn>(m);
}
