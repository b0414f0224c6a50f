// ProtoDashExplainer: explains classification rows by example. For each row, or for all rows predicted as one
// class, it picks weighted training rows of that class (prototypes) and weighs each feature by how close the
// prototypes come to the input there. Frame work is pandas; the selection is HeuristicSetSelection.
//
// Helpers and the selection are looked up as module attributes at call time, so a caller may replace them.
#include "interop/errorentry.hpp"
#include "interop/explainerparts.hpp"
#include "interop/imports.hpp"
#include "interop/interop.hpp"
#include "interop/settingkeys.hpp"
#include "interop/values.hpp"

#include <string>

namespace py = pybind11;
namespace nat = orvanta_native;
namespace parts = orvanta_native::explainer_parts;

namespace {

// Goes to nat::private_attr and nat::set_private_attr as the class part of private names. It must
// stay equal to the name given to ClassBuilder and to the prefix spelled out in
// `_ProtoDashExplainer__warned_keys`, or the private lookups miss.
constexpr const char *kClass = "ProtoDashExplainer";
constexpr const char *kUnsupported = "Protodash explainer support is available only for structured classification type";
// Serves both cases of no training data: validate raises it for a null frame, initialize for a
// frame with columns but no rows.
constexpr const char *kNoTraining = "Training data cannot be empty";
// Raised inside evaluate_protodash, so explain_row turns it into the entry of that one unit and
// the other units are still explained.
constexpr const char *kEmptyInput =
    "input_df after dropping NaN is empty , please retry by updating NaNs with valid values";
// The first placeholder takes the row's position, counted from 0. A unit that stands for a
// predicted class has no position and shows None there.
constexpr const char *kUnitFailed = "Unable to get prototype for index:{}.Reason:{}";

using nat::config;

// Wording for messages only. The block itself is found in initialize through the value of
// ExplainabilityMetricType.PROTODASH.
constexpr const char *kBlock = "parameters['protodash']";
// NumPy rounds through 10**places, which no double holds past 308 places.
constexpr long kMostPlaces = 308;

// dict.get for the settings blocks (any mapping with get()).
py::object setting(py::handle block, const char *key) { return block.attr("get")(key); }

// A new list of the elements.
py::list copy_list(py::handle value) {
    // PySequence_List accepts any iterable and returns a new reference, which the steal takes over
    // without another increment. On failure it returns null with the Python error set, hence the
    // throw.
    py::list items = py::reinterpret_steal<py::list>(PySequence_List(value.ptr()));
    if (!items) throw py::error_already_set();
    return items;
}

// The length is asked first because the truth of an array or a pandas Index with several elements
// raises instead of answering. Only a value without a length is judged by its truth.
bool sized_empty(py::handle value) {
    if (PyObject_HasAttrString(value.ptr(), "__len__")) return py::len(value) == 0;
    return !nat::truth(value);
}

// config.features followed by one more column, as a new list.
py::list features_and(py::handle self, py::handle last) {
    // Built element by element into a fresh list, so that the append cannot lengthen the
    // configuration's own feature list and callers may change the result freely.
    py::list columns;
    for (py::handle name : config(self).attr("features")) columns.append(name);
    columns.append(last);
    return columns;
}

// ------------------------------------------------------------------------------------------------------------
// Setup

void construct(py::handle mod, py::object self, py::object explain_config) {
    // The base constructor has to run before initialize, which works on the configured object.
    // initialize is looked up on self, so a subclass's override is the one that runs, and whatever
    // it raises leaves the constructor.
    mod.attr("BaseExplainer").attr("__init__")(self, explain_config);
    self.attr("initialize")();
}

// The input type and problem type are compared by identity with the enum members, so an
// equal-looking text such as "structured" does not count. Regression is the one problem type
// refused here; a problem type of None passes. metric_types is searched only once both earlier
// tests have passed.
bool is_supported(py::handle mod, py::object self) {
    py::object cfg = config(self);
    py::object input_type = cfg.attr("input_data_type"), problem_type = cfg.attr("problem_type");
    if (!input_type.is(mod.attr("InputDataType").attr("STRUCTURED"))) return false;
    if (problem_type.is(mod.attr("ProblemType").attr("REGRESSION"))) return false;
    return nat::contains(cfg.attr("metric_types"), mod.attr("ExplainabilityMetricType").attr("PROTODASH"));
}

// Missing training data is reported at once and alone. The other inputs are collected first, so
// one error names them all: no label column and an empty feature list give ['label_column',
// 'feature_columns']. The type of `features` is tested last, so an empty text counts as missing,
// while "age" passes that test and is refused with TypeError.
void validate(py::object self) {
    py::object cfg = config(self);
    if (cfg.attr("training_data").is_none()) nat::raise(PyExc_AttributeError, kNoTraining);
    py::list missing;
    if (cfg.attr("label_column").is_none()) missing.append("label_column");
    if (cfg.attr("prediction_column").is_none()) missing.append("prediction_column");
    py::object features = cfg.attr("features");
    if (features.is_none() || sized_empty(features)) missing.append("feature_columns");
    if (py::len(missing) > 0) nat::raise(PyExc_AttributeError, nat::format("Missing inputs .Details :{}", missing));
    // A text would be read letter by letter as feature names.
    if (!PyList_Check(features.ptr()) && !PyTuple_Check(features.ptr()))
        nat::raise(PyExc_TypeError, nat::format("features must be a list of column names; got {} {!r:.80}",
                                                nat::type_name(features), features));
}

// The order of the steps matters. Support and presence are checked before anything is read from
// the configuration, the training frame is stored before its labels are taken, and the settings
// are read before the preprocessing that depends on them. Running it again rebuilds the settings,
// labels and encoders from the configuration.
void initialize(py::handle mod, py::object self) {
    if (!nat::truth(self.attr("is_supported")())) nat::raise(PyExc_Exception, kUnsupported);
    self.attr("validate")();
    py::object cfg = config(self);
    py::object parameters = cfg.attr("parameters");
    if (!nat::is_set(parameters)) parameters = py::dict();
    // Only get() is demanded, so any mapping type will do. Without this test a list or a text
    // would fail on the next lookup with an error that does not name the setting.
    if (!py::hasattr(parameters, "get"))
        nat::raise(PyExc_TypeError,
                   nat::format("parameters must be a dict of settings blocks keyed by metric type; got {} {!r:.80}",
                               nat::type_name(parameters), parameters));
    // A missing block is no error: it becomes an empty dict below, and each setting then takes its
    // default.
    py::object block = parameters.attr("get")(mod.attr("ExplainabilityMetricType").attr("PROTODASH").attr("value"));
    if (nat::is_set(block) && !py::hasattr(block, "get"))
        nat::raise(PyExc_TypeError,
                   nat::format("{} must be a dict of settings; got {} {!r:.80}", kBlock, nat::type_name(block), block));
    self.attr("protodash_inputs") = nat::is_set(block) ? block : py::object(py::dict());
    // Converted once and kept on self, since preprocess and evaluate_protodash both read this same
    // frame later.
    py::object training = parts::pandas_frame(mod, cfg.attr("training_data"), "training_data");
    self.attr("training_data") = training;
    // Counts rows, not cells: a frame with all its columns but no rows is refused here, before
    // labels and encoders would be derived from nothing.
    if (py::int_(training.attr("shape")[py::int_(0)]).cast<long long>() == 0)
        nat::raise(PyExc_AttributeError, kNoTraining);
    // The frame's KeyError of a missing column, in the words of the configuration.
    parts::require_columns(mod, training, py::make_tuple(cfg.attr("label_column")), "training_data", "label");
    // The distinct labels in order of first appearance, in their unencoded form. explain_data
    // compares raw predictions with them, so they must not be taken from the encoded frame.
    self.attr("class_labels") = training[cfg.attr("label_column")].attr("unique")().attr("tolist")();
    // Must come before preprocess, which reads drop_na to decide whether the training frame is
    // filled.
    nat::private_attr(self, kClass, "get_protodash_inputs")();
    nat::private_attr(self, kClass, "preprocess")();
}

// Copies the settings to attributes with their defaults. response_type is not among them:
// evaluate_protodash reads it from the block for each unit.
void get_protodash_inputs(py::object self) {
    py::object inputs = self.attr("protodash_inputs");
    // explain() reads the settings again: keys named at construction are not named a second time.
    py::object keys =
        py::hasattr(inputs, "keys") ? py::object(py::list(inputs.attr("keys")())) : py::object(py::none());
    // Unknown keys are warned about when no key list is remembered yet or when the list differs
    // from the remembered one, order included. The list is a snapshot, so a key added to the block
    // later brings a new check. A block without keys() has nothing to compare and is checked on
    // each call.
    py::object warned = py::getattr(self, "_ProtoDashExplainer__warned_keys", py::none());
    if (keys.is_none() || warned.is_none() || !warned.equal(keys)) {
        nat::warn_unknown_keys(inputs, {"explain_row_wise", "prototype_count", "drop_na", "optimizer", "response_type"},
                               kBlock);
        nat::set_private_attr(self, kClass, "warned_keys", keys);
    }
    // Tested for None rather than for truth, because False is a real choice here and must not turn
    // into the default True. drop_na is handled the same way.
    py::object value = setting(inputs, "explain_row_wise");
    self.attr("explain_row_wise") = value.is_none() ? py::object(py::bool_(true)) : value;
    // Tested for truth, so None and 0 both become 5. A negative count or a wrong type is kept as
    // given; evaluate_protodash refuses it per unit, and construction still succeeds.
    value = setting(inputs, "prototype_count");
    self.attr("prototype_count") = nat::truth(value) ? value : py::object(py::int_(5));
    value = setting(inputs, "drop_na");
    self.attr("drop_na") = value.is_none() ? py::object(py::bool_(true)) : value;
    // An empty name counts as not given and becomes "osqp".
    value = setting(inputs, "optimizer");
    self.attr("optimizer") = nat::truth(value) ? value : py::object(py::str("osqp"));
}

// Prepares one unit's frame. The replace_nans branch writes into the frame it is given, so the
// caller passes a copy.
py::object adjust_na(py::handle mod, py::object self, py::object input_df) {
    // A single row cannot lose its row, so it loses the columns that are missing: a row without
    // income is explained by its other features. For a whole class the incomplete rows go and the
    // columns stay: 10 rows of which 2 have gaps leave 8.
    if (nat::truth(self.attr("drop_na")))
        return input_df.attr("dropna")(py::arg("axis") = nat::truth(self.attr("explain_row_wise")) ? 1 : 0);
    // The fill values come from the given frame alone, not from the training data. Object columns
    // take their most frequent value and the other listed columns their mean.
    py::list feature_columns = features_and(self, config(self).attr("prediction_column"));
    py::object categorical =
        input_df[feature_columns].attr("select_dtypes")(py::arg("include") = "object").attr("columns").attr("tolist")();
    // Looked up on the module, like the other helpers, so a replacement set there takes effect.
    return mod.attr("replace_nans")(input_df, feature_columns, categorical);
}

// Training columns of the object type are categorical (the label last, once); the encoded training frame holds the
// features and the label. With drop_na false a filled copy replaces training_data: the configuration's own frame
// keeps its missing values.
void preprocess(py::handle mod, py::object self) {
    // With features [age, city] and a text label risk, where city is text as well, the categorical
    // columns become [city, risk] and the encoded frame has the columns [age, city, risk].
    py::object cfg = config(self);
    py::object training = self.attr("training_data");
    py::list features;
    for (py::handle name : cfg.attr("features")) features.append(name);
    // Checked before the column cut below, so that absent features are reported in the words of
    // the configuration and not by pandas.
    parts::require_columns(mod, training, features, "training_data", "feature");
    py::list categorical(
        training[features].attr("select_dtypes")(py::arg("include") = "object").attr("columns").attr("tolist")());
    py::object label = cfg.attr("label_column");
    // The first test keeps a label that is also a text feature from being listed, and so encoded,
    // twice. A numeric label is left out and is compared by its own value later.
    if (!nat::contains(categorical, label) && py::str(training[label].attr("dtype")).cast<std::string>() == "object")
        categorical.append(label);
    self.attr("categorical_columns") = categorical;
    // The label goes last. evaluate_protodash builds its column lists in the same way and finds
    // the label at position -1.
    py::list protodash_columns = features_and(self, label);
    if (!nat::truth(self.attr("drop_na"))) {
        // Filling has to precede the encoding, so that the encoders are fitted on the filled
        // values. replace_nans works in place, hence the copy.
        training = mod.attr("replace_nans")(training.attr("copy")(), cfg.attr("features"), categorical);
        self.attr("training_data") = training;
    }
    // Encoding overwrites columns, so it gets a copy and training_data keeps its readable values,
    // which evaluate_protodash searches for gaps.
    py::tuple encoded = mod.attr("get_encoded_df")(categorical, training[protodash_columns].attr("copy")());
    self.attr("training_df_encoded") = encoded[0];
    // The fitted encoders by column. The same ones encode the inputs and decode the prototypes;
    // fitting anew on an input would give codes that do not match the training frame.
    self.attr("training_data_di") = encoded[1];
}

// ------------------------------------------------------------------------------------------------------------
// Row loop

py::object explain_row(py::handle mod, py::object self, py::object data_row, py::object index) {
    // Stays unset only until one of the two callbacks fills it: with the explanation, or with the
    // error entry that takes its place in the result list.
    py::object result;
    nat::except_exception([&] { result = self.attr("evaluate_protodash")(data_row); },
                          [&](py::error_already_set &error) {
                              result = nat::error_entry(mod.attr("logger"), error, kUnitFailed, py::make_tuple(index),
                                                        "explain_row");
                          });
    return result;
}

// Problems of the whole frame, such as a wrong type or absent columns, raise out of the call.
// Problems of a single unit become entries in the list. In row mode the list has one element per
// row in row order; in class mode, one per distinct prediction in order of first appearance.
py::list explain_data(py::handle mod, py::object self, py::object data) {
    py::list results;
    py::object cfg = config(self);
    py::object frame = parts::pandas_frame(mod, data, "data");
    py::object prediction = cfg.attr("prediction_column");
    py::list columns = features_and(self, prediction);
    // All absent names are gathered before raising, so the caller learns of them in one go.
    py::list absent;
    for (py::handle name : columns)
        if (!nat::contains(frame.attr("columns"), name)) absent.append(name);
    if (py::len(absent) > 0)
        nat::raise(PyExc_KeyError, nat::format("the rows lack the column(s) {} of the features and the prediction "
                                               "column {}",
                                               absent, columns));
    // Extra columns of the caller's frame end here: each unit holds the features in configured
    // order, then the prediction.
    py::object cut = frame[columns];
    py::object from_records = mod.attr("pd").attr("DataFrame").attr("from_records");
    if (nat::truth(self.attr("explain_row_wise"))) {
        py::ssize_t position = 0;
        // itertuples keeps each column's own type, where a row taken as a Series would force one
        // common type on mixed values. Leaving out the index keeps it from becoming the first
        // value, and name=None yields plain tuples, so column names need not be valid identifiers.
        for (py::handle row : cut.attr("itertuples")(py::arg("index") = false, py::arg("name") = py::none())) {
            py::list records;
            records.append(row);
            // A one-row frame rebuilt from the tuple, so that evaluate_protodash receives the same
            // kind of input in both modes.
            py::object unit = from_records(records, py::arg("columns") = columns);
            // Passes the running position, not the frame's index label: the third row is reported
            // as 2 even if its label is 107.
            results.append(self.attr("explain_row")(unit, py::int_(position++)));
        }
        return results;
    }
    py::object predicted = cut[prediction];
    py::object class_labels = self.attr("class_labels");
    // One unit per distinct prediction: predictions 1, 0, 1 give two units, first class 1 with two
    // rows, then class 0 with one.
    for (py::handle value : predicted.attr("unique")().attr("tolist")()) {
        if (nat::contains(class_labels, value)) {
            // The mask keeps the rows with this prediction, so every row of the unit shares one
            // class. evaluate_protodash relies on this when it reads the class from the first row
            // only.
            py::object unit = cut[predicted.attr("__eq__")(value)].attr("copy")();
            results.append(self.attr("explain_row")(unit));
            continue;
        }
        // A predicted class without training rows is reported, not dropped, so that the caller sees every class.
        nat::except_exception(
            [&] {
                // Raised only to be caught by the handler below, which gives it the same entry
                // form as a failed unit. With training labels 0 and 1, a prediction of 2 ends
                // here.
                nat::raise(PyExc_ValueError,
                           nat::format("the predicted class {!r} is not among the training labels", value));
            },
            [&](py::error_already_set &error) {
                results.append(nat::error_entry(mod.attr("logger"), error, kUnitFailed, py::make_tuple(py::none()),
                                                "explain_data"));
            });
    }
    return results;
}

// ------------------------------------------------------------------------------------------------------------
// Selection

py::tuple details_for_input_df(py::object self, py::object input_df) {
    // Works from the columns the frame still has, since __adjust_na may have dropped some. With
    // features [age, income, city] and income dropped, the result is [age, city], with [city] as
    // categorical if it holds text. The order follows the frame, and evaluate_protodash applies it
    // to the training data too.
    py::object configured = config(self).attr("features");
    py::list features, categorical;
    for (py::handle name : input_df.attr("columns"))
        if (nat::contains(configured, name)) features.append(name);
    for (py::handle name : self.attr("categorical_columns"))
        if (nat::contains(features, name)) categorical.append(name);
    return py::make_tuple(features, categorical);
}

// Exactly three values, as unpacking `a, b, c = result` demands, with the interpreter's messages.
py::list three_values(py::object result) {
    // Copying into a list first lets any iterable be counted, including one that can be walked
    // only once.
    py::list items = copy_list(result);
    py::ssize_t count = py::len(items);
    if (count > 3) nat::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
    if (count < 3) nat::raise(PyExc_ValueError, nat::format("not enough values to unpack (expected 3, got {})", count));
    return items;
}

// Weights rounded to `places` and normalised. When all of them round to 0 the rounded sum is 0, and the unrounded
// weights are normalised instead; weights that sum to 0 even so cannot be normalised and are refused.
//
// Past kMostPlaces NumPy's rounding gives NaN; so many places change no weight above 1e-308, and the weights are
// kept as they are. A finite weight that the rounding overflows (10**308 times a weight above 1.8) keeps its
// value too. Weights that are no finite numbers are refused rather than reported.
py::object normalised_weights(py::handle mod, py::object weights, py::object places) {
    // With 2 places, weights 0.62, 0.31 and 0.004 round to 0.62, 0.31 and 0, sum to 0.93 and
    // become about 0.667, 0.333 and 0. Weights 0.0004 and 0.0002 both round to 0, so the raw sum
    // 0.0006 is used and gives about 0.667 and 0.333. The quotients themselves are not rounded
    // again.
    py::object np = mod.attr("np");
    py::object raw = np.attr("asarray")(weights, py::arg("dtype") = "float64");
    // Tested before any rounding, so that a non-finite value found further down can only come from
    // the rounding itself.
    if (!nat::truth(np.attr("isfinite")(raw).attr("all")()))
        nat::raise(PyExc_ValueError,
                   nat::format("The prototype weights of the selection are not all finite numbers: {}", raw));
    py::object rounded = raw;
    // Compared as Python integers, which have no upper limit; a cast to a C++ integer could
    // overflow for a huge count.
    if (!nat::truth(py::int_(places).attr("__gt__")(kMostPlaces))) {
        rounded = np.attr("around")(weights, places);
        // Element by element: where rounding overflowed, the raw weight is put back, and the
        // others stay rounded.
        rounded = np.attr("where")(np.attr("isfinite")(rounded), rounded, raw);
    }
    py::object total = rounded.attr("sum")();
    if (nat::truth(total.attr("__ne__")(0))) return rounded.attr("__truediv__")(total);
    total = raw.attr("sum")();
    // Stricter than the test of the rounded sum: a raw sum of 0 or below is refused, as dividing
    // by it would give no usable shares.
    if (!nat::truth(total.attr("__gt__")(0)))
        nat::raise(PyExc_ValueError,
                   nat::format("The prototype weights of the selection sum to {}; they cannot be normalised", total));
    return raw.attr("__truediv__")(total);
}

// Explains one unit: it clears gaps, brings the unit into the column names and codes of the
// training data, cuts the training rows to the predicted class, lets the selection pick from them,
// and hands the weighted picks to __format_explanation. It raises on failure; explain_row turns
// that into an entry.
py::object evaluate_protodash(py::handle mod, py::object self, py::object input_df) {
    nat::log(mod.attr("logger"), "info", "evaluate_protodash", py::str("Prototype detection started ...."));
    // Setup takes any count; a unit names the setting rather than leaving the selection to refuse its `m`.
    py::object count = nat::as_whole_number(self.attr("prototype_count"));
    if (count.is_none())
        nat::raise(PyExc_TypeError, nat::format("{}['prototype_count'] must be a positive whole number; got {}", kBlock,
                                                nat::refused_number_text(self.attr("prototype_count"))));
    // A setting of 0 has already become 5 in __get_protodash_inputs, so a setting refused here is
    // negative.
    if (!nat::truth(count.attr("__gt__")(0)))
        nat::raise(PyExc_ValueError,
                   nat::format("{}['prototype_count'] must be a positive whole number; got {}", kBlock, count));
    py::object cfg = config(self);
    // A copy: the missing-value handling fills and the rename relabels the frame they are given, and the caller's
    // frame must stay as it was.
    input_df = nat::private_attr(self, kClass, "adjust_na")(input_df.attr("copy")());
    // The length counts rows. It reaches 0 in class mode when every row of the unit had a gap; a
    // single row that lost columns still counts as 1.
    if (input_df.is_none() || py::len(input_df) == 0) nat::raise(PyExc_Exception, kEmptyInput);
    py::object inputs = self.attr("protodash_inputs");
    // Any value other than "dataframe" leads to the array form, since transform_protdash_output
    // tests only for that one.
    py::object response_type = setting(inputs, "response_type");
    if (!nat::truth(response_type)) response_type = mod.attr("ProtodashResponseType").attr("ARRAY").attr("value");
    py::object prediction = cfg.attr("prediction_column");
    py::object label = cfg.attr("label_column");
    // Taken before the rename below, while the prediction column still bears its own name and
    // cannot be mistaken for the label.
    py::tuple details = nat::private_attr(self, kClass, "get_details_for_input_df")(input_df);
    py::list features = details[0];
    py::list categorical = details[1];
    // The prediction takes the label's name because the training frame and the encoders know the
    // class under that name. One column list then cuts both frames, and a text prediction is
    // encoded by the label's encoder.
    py::dict rename;
    rename[prediction] = label;
    input_df.attr("rename")(py::arg("columns") = rename, py::arg("inplace") = true);
    // A feature named like the label column would stand beside the predictions under one name, and the cut below
    // would take both columns for one.
    py::ssize_t same_name = 0;
    for (py::handle name : input_df.attr("columns")) same_name += nat::equals(name, label) ? 1 : 0;
    if (same_name > 1)
        nat::raise(PyExc_ValueError, nat::format("The label column {!r} is also a feature or input column; the "
                                                 "predictions cannot take its name",
                                                 label));
    // Label last again: the class filter reads column -1, and the formatter takes everything
    // before the last two columns as features.
    py::list protodash_columns = copy_list(features);
    protodash_columns.append(label);
    // Only a text label has a fitted encoder. A numeric one is compared as it is and needs no
    // decoding afterwards.
    if (nat::contains(self.attr("categorical_columns"), label)) categorical.append(label);

    // LabelEncoder refuses values it did not see in fitting, so a category unknown to the training
    // data fails this unit alone. The helper writes in place, hence the copy.
    py::object encoded = mod.attr("get_tranformed_df")(input_df[protodash_columns].attr("copy")(),
                                                       self.attr("training_data_di"), categorical);
    py::object input_df_np = encoded.attr("astype")("double").attr("values");
    // Cut to the unit's columns, so a feature dropped from the input is left out of the training
    // rows as well and both matrices keep the same layout.
    py::object reference = self.attr("training_df_encoded")[protodash_columns].attr("copy")();
    if (nat::truth(self.attr("drop_na"))) {
        // Encoding gives a missing text value a code of its own, so the rows missing a used value are found in the
        // training frame itself (same rows in the same order), not only in the encoded one.
        py::object np = mod.attr("np");
        // Both masks are plain arrays joined by position, so repeated index labels cannot misalign
        // them. Only used columns count: a training row without income stays available to a unit
        // whose income was dropped.
        py::object missing =
            np.attr("logical_or")(self.attr("training_data")[protodash_columns].attr("isna")().attr("to_numpy")().attr(
                                      "any")(py::arg("axis") = 1),
                                  reference.attr("isna")().attr("to_numpy")().attr("any")(py::arg("axis") = 1));
        reference = reference[np.attr("logical_not")(missing)];
    }
    py::object reference_df_np = reference.attr("astype")("double").attr("values");
    // The Python index [:, -1], the label column of every row.
    py::object last = py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(-1));
    // Keeps the training rows whose label equals the class predicted for the unit's first row;
    // with a prediction coded 1, only rows labelled 1 can become prototypes.
    py::object keep = reference_df_np[last].attr("__eq__")(input_df_np[py::make_tuple(0, -1)]);
    reference_df_np = reference_df_np[keep];

    // Must return three values. The first two are used as weights and positions; the third is
    // required but not read.
    py::list selection = three_values(mod.attr("HeuristicSetSelection")(input_df_np, reference_df_np,
                                                                        py::arg("m") = self.attr("prototype_count"),
                                                                        py::arg("optimizer") = self.attr("optimizer")));
    py::object weights = selection[0];
    py::object positions = selection[1];

    // The positions refer to the matrix handed to the selection, so they must index this filtered
    // array and not the full training frame.
    py::object prototype_cols =
        mod.attr("pd")
            .attr("DataFrame")
            .attr("from_records")(reference_df_np[positions], py::arg("columns") = protodash_columns);
    // Added as the last column, after the label; the formatter counts on these two standing at the
    // end. The prototype count also serves as the number of decimal places: 5 prototypes, 5
    // places.
    prototype_cols["Weights"] = normalised_weights(mod, weights, self.attr("prototype_count"));
    // Stable: prototypes of equal weight keep the order in which the selection picked them.
    py::object sorted = prototype_cols.attr("sort_values")(py::arg("by") = "Weights", py::arg("ascending") = false,
                                                           py::arg("kind") = "stable");
    return nat::private_attr(self, kClass, "format_explanation")(sorted, input_df_np, label, categorical,
                                                                 protodash_columns, response_type);
}

// Takes prototypes still in codes, already sorted, with the label and "Weights" as the last two
// columns. `prediction_column` receives the label's name here, because the prediction was renamed
// to it. Similarities are computed on the codes, and only then are the prototypes decoded.
py::dict format_explanation(py::handle mod, py::object self, py::object prototype_cols, py::object input_df_np,
                            py::object prediction_column, py::object categorical_columns, py::object protodash_columns,
                            py::object response_type) {
    py::object np = mod.attr("np");
    // The number of features: 3 features, the label and "Weights" make 5 columns, so 3.
    py::object width = py::int_(py::len(prototype_cols.attr("columns")) - 2);
    py::object z = prototype_cols
                       .attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                    py::slice(py::none(), width, py::none()))]
                       .attr("to_numpy")(py::arg("dtype") = "float64");
    // exp(-|x - z| / (s + eps)): x the unit's first row, s the spread of the prototypes in that feature.
    py::object first = input_df_np[py::make_tuple(0, py::slice(py::none(), width, py::none()))];
    // The input row is broadcast against all prototypes, giving one line per prototype and one
    // column per feature. For an encoded text feature this is a difference of codes.
    py::object distance = np.attr("abs")(first.attr("__sub__")(z));
    // The population standard deviation per feature. The small addend avoids a division by 0 when
    // the prototypes agree, as a single one does: an equal input then gives 1, a clearly different
    // one practically 0.
    py::object spread = z.attr("std")(py::arg("axis") = 0).attr("__add__")(1e-10);
    // For an input of 40 and prototypes 38 and 44 the spread is 3 and the distances are 2 and 4,
    // so the weights are exp(-2/3) and exp(-4/3), reported as 0.51 and 0.26.
    py::object fwt = np.attr("exp")(distance.attr("__neg__")().attr("__truediv__")(spread));
    // The weights have no label column, so its name must go for names and columns to match in
    // number. This changes the list passed in; evaluate_protodash does not use it after the call.
    if (nat::contains(protodash_columns, prediction_column)) protodash_columns.attr("remove")(prediction_column);
    py::object dfw = mod.attr("pd")
                         .attr("DataFrame")
                         .attr("from_records")(np.attr("around")(fwt.attr("astype")("float64"), 2),
                                               py::arg("columns") = protodash_columns);

    py::list cols_to_decode = copy_list(categorical_columns);
    py::object decoded_frame = prototype_cols.attr("copy")();
    if (py::len(cols_to_decode) > 0) {
        // Only the encoded columns are cut out, because get_decoded_df casts to int before
        // inverting. The codes are whole numbers held as doubles, so 2.0 becomes 2 and then its
        // text again, while other columns keep their fractions.
        py::object decoded = mod.attr("get_decoded_df")(decoded_frame[cols_to_decode].attr("copy")(),
                                                        self.attr("training_data_di"), cols_to_decode);
        // Written back by name, which leaves the column order of the frame as it was.
        for (py::handle name : cols_to_decode) decoded_frame[name] = decoded[name];
    }
    // The array form holds each frame's value array as it is; the explanation that goes back to the caller holds
    // plain lists and numbers instead, so that it serialises as JSON like every explainer's result. Frames asked
    // for as frames stay frames.
    bool frames = nat::equals(response_type, mod.attr("ProtodashResponseType").attr("DATAFRAME").attr("value"));
    auto shaped = [&](py::object frame) {
        py::object form = mod.attr("transform_protdash_output")(frame, response_type);
        return frames ? form : nat::plain(form);
    };
    py::dict result;
    // Both parts keep the sorted order, so line i of the feature weights belongs to prototype i.
    // With features age and city and label risk, the prototypes have the columns age, city, risk
    // and Weights, and the feature weights have age and city.
    result["prototypes"] = shaped(decoded_frame);
    result["feature_weights"] = shaped(dfw);
    nat::log(mod.attr("logger"), "info", "__format_explanation", py::str("Prototype detection completed ...."));
    return result;
}

// Shown to Python users as the class's help text. The defaults it quotes are set in
// get_protodash_inputs and evaluate_protodash, so a change there needs one here too.
constexpr const char *kClassDoc = R"(Class to get explanation using protodash explainer

Explains a classifier's decisions by example: for each row (or for all rows predicted as one class) it picks a few
weighted training rows of the predicted class (prototypes) and weighs each feature by how close the prototypes come
to the row there. It needs no scoring function: the decisions are read from the prediction column.

ProtoDashExplainer(explain_config) checks the configuration and encodes the training data at once. The
ExplainConfig needs input_data_type InputDataType.STRUCTURED, a problem type other than regression, metric_types
holding ExplainabilityMetricType.PROTODASH, training_data (a pandas or Spark DataFrame), features, label_column
(the training labels) and prediction_column. Settings, all optional, under parameters["protodash"]:
  "explain_row_wise"  True (default): one explanation per row; False: one per predicted class.
  "prototype_count"   prototypes per explanation, a positive whole number (default 5); the weights are also
                      rounded to this many decimal places (at most 308) before they are normalised. Another
                      value fails each row or class with an entry that names the setting.
  "drop_na"           True (default): rows and features with missing values are left out; False: filled.
  "optimizer"         the selection's optimizer name (default "osqp").
  "response_type"     "array" (default): each frame as {"fields": [...], "values": [[...], ...]};
                      "dataframe": pandas DataFrames.
A key it does not know gets a UserWarning.

explain(data) takes a pandas or Spark DataFrame holding the features and the prediction column and returns a list:
per row (or per predicted class) {"prototypes": ..., "feature_weights": ...}. "prototypes" has the features, the
label column and "Weights" (normalised to sum to 1, largest first); "feature_weights" has one similarity weight
from 0 to 1 per prototype and feature. A row or class that fails gives {"error_msg": "Unable to get prototype for
index:<i>.Reason:<why>"}; the others are explained.

Raises Exception for an unsupported configuration, AttributeError for missing configuration inputs or empty
training data, TypeError for a settings block or a feature list of the wrong type, FrameTypeError (a TypeError)
for data that is no DataFrame, and KeyError for rows that lack a feature or the prediction column.)";

}  // namespace

ORVANTA_MODULE(exemplarpicker, m) {
    const char *constants = "orvanta.common.utils.constants",
               *helpers = "orvanta.metrics.explainability.explainers.protodash.exemplarmath";
    // Each entry binds a name as a module attribute, and the functions above fetch these by text
    // at call time. Renaming one here therefore compiles, and fails only when the function that
    // asks for it runs.
    nat::imports(m, {{"numpy", nullptr, "np"},
                     {"pandas", nullptr, "pd"},
                     {"orvanta.common.utils.corehelpers", "convert_to_pandas", "convert_to_pandas"},
                     {"orvanta.common.utils.corehelpers", "FrameTypeError", "FrameTypeError"},
                     {"orvanta.common.utils.corehelpers", "MissingColumnError", "MissingColumnError"},
                     {constants, "ExplainabilityMetricType", "ExplainabilityMetricType"},
                     {constants, "InputDataType", "InputDataType"},
                     {constants, "ProblemType", "ProblemType"},
                     {"orvanta.common.utils.tracewriter", "MetricLogger", "MetricLogger"},
                     {"orvanta.metrics.explainability.entity.explain_config", "ExplainConfig", "ExplainConfig"},
                     {"orvanta.metrics.explainability.explainers.reasonerroot", "BaseExplainer", "BaseExplainer"},
                     {"orvanta.metrics.explainability.explainers.protodash.setselection", "HeuristicSetSelection",
                      "HeuristicSetSelection"},
                     {helpers, "ProtodashResponseType", "ProtodashResponseType"},
                     {helpers, "get_decoded_df", "get_decoded_df"},
                     {helpers, "get_encoded_df", "get_encoded_df"},
                     {helpers, "get_tranformed_df", "get_tranformed_df"},
                     {helpers, "replace_nans", "replace_nans"},
                     {helpers, "transform_protdash_output", "transform_protdash_output"}});
    // Needs MetricLogger from the imports above, and must exist before any unit is explained,
    // since the functions read it from the module.
    m.attr("logger") = m.attr("MetricLogger")(m.attr("__name__"));

    // Functions that take the module as first argument are wrapped in module_function; validate,
    // get_protodash_inputs and details_for_input_df take none and are bound directly. Changing
    // such a signature means changing its binding too. The default None for `index` is what class
    // mode relies on when it calls explain_row with the unit alone.
    nat::ClassBuilder("ProtoDashExplainer", m, kClassDoc)
        .base(m.attr("BaseExplainer"))
        .method("__init__", nat::module_function(&construct),
                "Checks the configuration and encodes the training data; nothing is explained yet.\n\n"
                "explain_config: an ExplainConfig with input_data_type InputDataType.STRUCTURED, a problem type other "
                "than regression, metric_types holding ExplainabilityMetricType.PROTODASH, training_data (a pandas or "
                "Spark DataFrame of training rows holding the features and label_column), features, label_column and "
                "prediction_column; the optional settings go under parameters[\"protodash\"] (see the class).\n"
                "Then explain(data), data a pandas or Spark DataFrame with the features and the prediction column, "
                "returns a list with one {\"prototypes\": ..., \"feature_weights\": ...} per row (or per predicted "
                "class), or {\"error_msg\": ...} for one that failed. No scoring function is called.",
                py::arg("self"), py::arg("explain_config"))
        .method("is_supported", nat::module_function(&is_supported),
                "Whether the configuration asks for prototypes of structured classification rows.", py::arg("self"))
        .method("validate", &validate,
                "Raises AttributeError when the training data, label, prediction or feature columns are missing.",
                py::arg("self"))
        .method("initialize", nat::module_function(&initialize),
                "Checks the configuration and derives the settings and the encoded training data from it.",
                py::arg("self"))
        .private_method("__get_protodash_inputs", &get_protodash_inputs, nullptr, py::arg("self"))
        .private_method("__adjust_na", nat::module_function(&adjust_na), nullptr, py::arg("self"), py::arg("input_df"))
        .method("explain_data", nat::module_function(&explain_data),
                "Explains every row, or every predicted class, of the frame.\n\n"
                "data: a pandas or Spark DataFrame with the features and the prediction column. Returns a list: per "
                "row (or per predicted class known to the training data) {'prototypes': ..., 'feature_weights': "
                "...}, or {'error_msg': ...} for a unit that failed. Called by explain(data) after initialize().",
                py::arg("self"), py::arg("data"))
        .method("explain_row", nat::module_function(&explain_row),
                "The prototypes of one unit, or its error entry {'error_msg': text}.", py::arg("self"),
                py::arg("data_row"), py::arg("index") = py::none())
        .private_method("__preprocess", nat::module_function(&preprocess), nullptr, py::arg("self"))
        .private_method("__get_details_for_input_df", &details_for_input_df, nullptr, py::arg("self"),
                        py::arg("input_df"))
        .method("evaluate_protodash", nat::module_function(&evaluate_protodash),
                "Selects and formats the weighted prototypes of one unit.", py::arg("self"), py::arg("input_df"))
        .private_method("__format_explanation", nat::module_function(&format_explanation), nullptr, py::arg("self"),
                        py::arg("prototype_cols"), py::arg("input_df_np"), py::arg("prediction_column"),
                        py::arg("categorical_columns"), py::arg("protodash_columns"), py::arg("response_type"))
        .annotate("is_supported", {{"return", "bool"}})
        .annotate("initialize", {{"return", "None"}})
        .annotate("explain_data", {{"data", "pandas.DataFrame | pyspark.sql.DataFrame"}, {"return", "list"}})
        .build();
}
